import { vi } from 'vitest'
import { createApp } from 'vue'
import { installApi } from '../../src/main/api/client.js'
import { createAppStore } from '../../src/main/store/index.js'
import { forgetDesktopInvoke } from '../../src/shared/desktop.js'

// A stand-in for `$api`: routes answer from a table of handlers
// `(body) => data` or throw; anything unrouted fails as if no agent answered.
export function fakeApi(routes = {}) {
  const call = (method) =>
    vi.fn(async (path, body) => {
      const handler = routes[`${method} ${path}`]
      if (!handler) throw noAnswer()
      return { data: await handler(body) }
    })
  return { routes, get: call('GET'), post: call('POST') }
}

export function noAnswer() {
  return new Error('Network Error')
}

export function replyError(status, statusText, data) {
  const err = new Error(`Request failed with status code ${status}`)
  err.response = { status, statusText, data }
  return err
}

export function newStore() {
  return createAppStore()
}

// Lets pending promise callbacks run under fake timers.
export async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve()
}

let mounted = []

// Mounts `render` as an app of its own with the store, the API stand-in and
// what `provide` lists ([key, value] pairs), in a fresh element of the page.
// unmountAll() takes every one of them away again.
export function mountApp(render, { store = newStore(), api = fakeApi(), provide = [] } = {}) {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp({ render })
  app.use(store)
  installApi(app, api)
  for (const [key, value] of provide) app.provide(key, value)
  app.mount(el)
  mounted.push({ app, el })
  return { el, store, api, app }
}

export function unmountAll() {
  for (const { app, el } of mounted) {
    app.unmount()
    el.remove()
  }
  mounted = []
}

// What every mounting test file does after each test: the mounted apps and
// the page go, the desktop bridge is forgotten and real time comes back.
export function resetPage() {
  unmountAll()
  document.body.innerHTML = ''
  delete window.__ZENTROVA_DESKTOP__
  forgetDesktopInvoke()
  vi.useRealTimers()
}
