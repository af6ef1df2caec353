import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, ref } from 'vue'
import { installApi } from '../../src/main/api/client.js'
import { useAgentCall } from '../../src/main/composables/useAgentCall.js'
import { APP_ACTIONS_KEY } from '../../src/main/composables/useAppFrame.js'
import { fakeApi, newStore, replyError, settle } from './helpers.js'

let apps = []
afterEach(() => {
  for (const app of apps) app.unmount()
  apps = []
})

// The composable as a component of a page sees it: store, client and the
// root's actions.
function agentCall(routes) {
  const store = newStore()
  const api = fakeApi(routes)
  const actions = { refresh: vi.fn(async () => null) }
  let call = null
  const app = createApp({
    setup() {
      call = useAgentCall()
      return () => h('div')
    },
  })
  app.use(store)
  installApi(app, api)
  app.provide(APP_ACTIONS_KEY, actions)
  app.mount(document.createElement('div'))
  apps.push(app)
  return { store, api, actions, call }
}

describe('agent call rules', () => {
  const refused = () => {
    throw replyError(409, 'Conflict', 'port 80 is in use\n')
  }

  it.each([
    // name, route answer, options, toast wanted, error box wanted, refreshed
    ['success refreshes when asked', () => ({ ok: 1 }), { refresh: true }, false, null, true],
    ['success without refresh', () => ({ ok: 1 }), {}, false, null, false],
    ['refusal toasts the reply body', refused, { refresh: true, failedText: 'Failed' }, { type: 'error', text: 'port 80 is in use' }, null, false],
    ['no answer toasts the fallback', null, { failedText: 'Failed' }, { type: 'error', text: 'Failed' }, null, false],
    ['refusal goes into the error box', refused, { withBox: true }, false, 409, false],
    ['a quiet refusal is left to the caller', refused, { quiet: true, failedText: 'Failed' }, false, null, false],
    ['no answer to a quiet call is left to the caller', null, { quiet: true, failedText: 'Failed' }, false, null, false],
  ])('%s', async (_, answer, { withBox, ...options }, toast, boxStatus, refreshed) => {
    const routes = answer ? { 'POST /v1/x': answer } : {}
    const { store, actions, call } = agentCall(routes)
    const errorRef = withBox ? ref('stale') : null
    const done = call((api) => api.post('/v1/x'), { ...options, errorRef })
    expect(store.state.spinner.spinnerVisible).toBe(true)
    if (errorRef) expect(errorRef.value).toBe(null)
    const result = await done
    await settle()
    expect(result.ok).toBe(!!answer && answer !== refused)
    expect(store.state.spinner.spinnerVisible).toBe(false)
    expect(store.state.global_messaging.message).toEqual(toast)
    if (errorRef) expect(errorRef.value.response.status).toBe(boxStatus)
    expect(actions.refresh.mock.calls.length > 0).toBe(refreshed)
  })

  it('says what the wait is for when given a text', async () => {
    const { store, call } = agentCall({ 'POST /v1/x': () => ({}) })
    const done = call((api) => api.post('/v1/x'), { spinner: 'Adding shop.test: its name, certificate and web server…' })
    expect(store.state.spinner.spinnerVisible).toBe(true)
    expect(store.state.spinner.spinnerText).toBe('Adding shop.test: its name, certificate and web server…')
    await done
    expect(store.state.spinner.spinnerVisible).toBe(false)
  })

  it('leaves the spinner alone when told', async () => {
    const { store, call } = agentCall({ 'POST /v1/x': () => ({}) })
    const done = call((api) => api.post('/v1/x'), { spinner: false })
    expect(store.state.spinner.spinnerVisible).toBe(false)
    await done
  })
})
