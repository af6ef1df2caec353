import { vi } from 'vitest'
import { createAppStore } from '../../src/main/store/index.js'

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
