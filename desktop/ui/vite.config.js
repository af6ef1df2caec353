import { resolve } from 'node:path'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const here = import.meta.dirname

// Two pages: the main window (index.html) and the tray popup (tray.html).
// During development the desktop program loads them from port 1420.
// Where the bottom row's links go: the product web site (the host of the
// update feed, as the agent's build has it) and the source repository.
const siteUrl = process.env.ZENTROVA_SITE_URL || 'https://zentrova.dev'
const repoUrl = process.env.ZENTROVA_REPO_URL || 'https://github.com/zentrova/zentrova'

export default defineConfig({
  plugins: [vue()],
  define: {
    __ZENTROVA_SITE_URL__: JSON.stringify(siteUrl),
    __ZENTROVA_REPO_URL__: JSON.stringify(repoUrl),
  },
  base: '/',
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rollupOptions: {
      input: {
        main: resolve(here, 'index.html'),
        tray: resolve(here, 'tray.html'),
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
    // The suite shares the machine with the native tests under ctest -j:
    // loading a dialog's chunk can take seconds there, which is no fault.
    hookTimeout: 60000,
    testTimeout: 30000,
  },
})
