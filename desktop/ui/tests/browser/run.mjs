// Browser scenarios against the real agent: the built pages load from a
// small static server on loopback, the agent runs from a temporary root in a
// private network namespace (it binds ports 80 and 443), and headless
// Chromium drives the pages as a user would. Each scenario gets its own
// installation and agent (kit.mjs).
//
//   node tests/browser/run.mjs [scenario...]   (default: all of them)
//
// Run with `npm run test:browser` (builds dist/ first). Re-runs itself inside
// scripts/in-netns.sh unless ZENTROVA_UI_IN_NETNS is set. Environment: see
// kit.mjs.

import { spawnSync } from 'node:child_process'
import { join } from 'node:path'
import { log, repoDir, withInstallation } from './kit.mjs'

// One entry per scenario file; each exports `default async (ctx) => {}` and
// may export `options` for withInstallation.
const SCENARIOS = {
  chrome: () => import('./chrome.mjs'),
  zoom: () => import('./zoom.mjs'),
  instances: () => import('./instances.mjs'),
  sites: () => import('./sites.mjs'),
  binaries: () => import('./binaries.mjs'),
  firstrun: () => import('./firstrun.mjs'),
  services: () => import('./services.mjs'),
  settings: () => import('./settings.mjs'),
  a11y: () => import('./a11y.mjs'),
  keyboard: () => import('./keyboard.mjs'),
  tray: () => import('./tray.mjs'),
}

if (!process.env.ZENTROVA_UI_IN_NETNS) {
  const r = spawnSync(join(repoDir, 'scripts/in-netns.sh'), [process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, ZENTROVA_UI_IN_NETNS: '1' },
  })
  process.exit(r.status ?? 1)
}

async function main() {
  const names = process.argv.slice(2)
  for (const name of names) if (!SCENARIOS[name]) throw new Error(`no scenario "${name}" (have: ${Object.keys(SCENARIOS).join(', ')})`)
  for (const name of names.length ? names : Object.keys(SCENARIOS)) {
    log(`scenario ${name}`)
    const scenario = await SCENARIOS[name]()
    await withInstallation(scenario.options || {}, scenario.default)
    log(`PASS ${name}`)
  }
}

main().catch((err) => {
  console.error('[browser] FAIL:', err && err.stack ? err.stack : err)
  process.exit(1)
})
