import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createFrame, REFRESH_FAILED_TEXT } from '../../src/main/composables/frame.js'
import { createAgentWidget } from '../../src/main/composables/agentWidget.js'
import { fakeApi, newStore, replyError, settle } from './helpers.js'

const DOC = {
  build: { version: '1.8.2' },
  sites: [{ id: 'site-default', name: 'Default', domains: ['zentrova.test'] }],
  webServers: [{ id: 'web-default' }],
  databases: [],
  mailServers: [],
  cacheServers: [],
  preferences: { theme: 'light' },
}
const FRESH = { build: { version: '1.8.2' }, sites: [], webServers: [], databases: [], mailServers: [], cacheServers: [{ id: 'c' }] }

function setup(routes) {
  const store = newStore()
  const api = fakeApi(routes)
  const log = { error: vi.fn() }
  const frame = createFrame({ store, api, log })
  return { store, api, log, frame }
}

const message = (store) => store.state.global_messaging.message
const restoreAnswers = (...answers) => {
  let i = 0
  return () => answers[Math.min(i++, answers.length - 1)]
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('status poll', () => {
  it('stores the document and shows the spinner for the first refresh', async () => {
    const { store, frame } = setup({ 'GET /v1/status': () => DOC, 'GET /v1/preferences/startup-restore/status': () => ({ running: false, hasRun: false }), 'GET /v1/analytics/settings': () => ({}) })
    const first = frame.start()
    expect(store.state.spinner.spinnerVisible).toBe(true)
    await first
    expect(store.state.spinner.spinnerVisible).toBe(false)
    expect(store.state.status.sites).toEqual(DOC.sites)
    expect(frame.agentState.value).toBe('running')
    frame.stop()
  })

  it('shows no error toast for an agent that does not answer: the agent widget says it', async () => {
    const { store, frame } = setup({})
    frame.start()
    await settle()
    await vi.advanceTimersByTimeAsync(10000)
    expect(message(store)).toBe(false)
    expect(frame.agentState.value).toBe('unreachable')
    frame.stop()
  })

  it('shows no error toast during the boot grace, then one per poll the agent answers with an error', async () => {
    const { store, api, frame } = setup({})
    api.get.mockImplementation(async () => {
      throw Object.assign(new Error('500'), { response: { status: 500, data: '' } })
    })
    frame.start()
    await settle()
    expect(message(store)).toBe(false)
    await vi.advanceTimersByTimeAsync(3999)
    expect(message(store)).toBe(false)
    await vi.advanceTimersByTimeAsync(1001) // the 5,000 ms poll after the grace
    expect(message(store)).toEqual({ type: 'error', text: REFRESH_FAILED_TEXT })
    expect(frame.agentState.value).toBe('running')
    store.dispatch('global_messaging/setMessage', false)
    await vi.advanceTimersByTimeAsync(5000)
    expect(message(store)).toEqual({ type: 'error', text: REFRESH_FAILED_TEXT })
    expect(api.get.mock.calls.filter(([p]) => p === '/v1/status')).toHaveLength(3)
    frame.stop()
  })

  it('ends the grace at the first successful refresh', async () => {
    let up = true
    const { store, frame } = setup({
      'GET /v1/status': () => {
        if (!up) throw replyError(500, 'Internal Server Error', 'status broke\n')
        return DOC
      },
      'GET /v1/preferences/startup-restore/status': () => ({ running: false }),
      'GET /v1/analytics/settings': () => ({}),
    })
    await frame.start()
    up = false
    await frame.refresh()
    expect(message(store)).toEqual({ type: 'error', text: 'status broke' })
    frame.stop()
  })

  it('asks nothing while the window is hidden and catches up when it is shown', async () => {
    const { api, frame } = setup({ 'GET /v1/status': () => DOC, 'GET /v1/preferences/startup-restore/status': () => ({ running: false }), 'GET /v1/analytics/settings': () => ({}) })
    let state = 'visible'
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => state)
    const polls = () => api.get.mock.calls.filter(([p]) => p === '/v1/status').length
    await frame.start()
    expect(polls()).toBe(1)
    state = 'hidden'
    await vi.advanceTimersByTimeAsync(20000)
    expect(polls()).toBe(1)
    state = 'visible'
    document.dispatchEvent(new Event('visibilitychange'))
    await settle()
    expect(polls()).toBe(2)
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls()).toBe(3)
    frame.stop()
    visibility.mockRestore()
  })

  it('skips the poll while the spinner shows', async () => {
    const { store, api, frame } = setup({ 'GET /v1/status': () => DOC })
    store.dispatch('spinner/setSpinner', true)
    expect(await frame.refresh()).toBeNull()
    expect(api.get).not.toHaveBeenCalled()
    expect(await frame.refresh(true)).toEqual(DOC)
    expect(store.state.spinner.spinnerVisible).toBe(false)
  })

  it('reloadConfig refreshes after the reload and toasts the agent text on failure', async () => {
    const { store, api, frame } = setup({ 'GET /v1/status': () => DOC, 'GET /v1/config/reload': () => ({ ok: true }) })
    expect(await frame.reloadConfig(true)).toEqual(DOC)
    expect(api.get.mock.calls.map(([p]) => p).slice(0, 2)).toEqual(['/v1/config/reload', '/v1/status'])
    api.routes['GET /v1/runtimes/search-installed'] = () => {
      throw replyError(409, 'Conflict', 'busy\n')
    }
    expect(await frame.reloadBinaries(true)).toBeNull()
    expect(store.state.spinner.spinnerVisible).toBe(false)
    expect(message(store)).toEqual({ type: 'error', text: 'busy' })
  })
})

describe('one status document for the page', () => {
  // The agent widget's probe brings the document (the desktop program asks
  // the agent for it): the main page's poll takes it instead of asking again.
  it('feeds the store and the widget from one fetch a period, and asks for nothing while hidden', async () => {
    const { store, api, frame } = setup({
      'GET /v1/status': () => DOC,
      'GET /v1/preferences/startup-restore/status': () => ({ running: false, hasRun: false }),
      'GET /v1/analytics/settings': () => ({}),
    })
    let probes = 0
    const later = { ...DOC, sites: [], router: { https: { ok: false } } }
    const invoke = vi.fn(async (command) => {
      expect(command).toBe('agent_status')
      probes += 1
      return { running: true, via: 'http', details: probes === 1 ? DOC : later }
    })
    const widget = createAgentWidget({
      invoke,
      desktopAvailable: async () => true,
      actions: { ...frame.appActions, reloadBinaries: vi.fn(), reloadConfig: vi.fn() },
      setSpinner: () => {},
    })
    const statusGets = () => api.get.mock.calls.filter(([p]) => p === '/v1/status').length
    await frame.start()
    await widget.start()
    expect(statusGets()).toBe(1) // the page's first refresh

    await vi.advanceTimersByTimeAsync(30000)
    // The widget's probes (at its start, at the end of its grace, then one
    // a period) were the only fetches.
    expect(statusGets()).toBe(1)
    expect(probes).toBe(1 + 1 + 6)
    const fetches = statusGets() + probes
    expect(store.state.status.sites).toEqual([])
    expect(widget.router.value).toEqual({ https: { ok: false } })

    // Out of sight, neither asks.
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true })
    await vi.advanceTimersByTimeAsync(30000)
    expect(statusGets() + probes).toBe(fetches)
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true })

    // With no document from the widget (a probe without details), the page asks itself.
    invoke.mockImplementation(async () => ({ running: true, via: 'http', details: null }))
    await vi.advanceTimersByTimeAsync(15000)
    expect(statusGets()).toBeGreaterThanOrEqual(2)
    widget.stop()
    frame.stop()
  })
})

describe('start-up checks', () => {
  it('opens the first-run dialog for a fresh installation and skips the analytics notice', async () => {
    const { store, api, frame } = setup({ 'GET /v1/status': () => FRESH, 'GET /v1/analytics/settings': () => ({ noticePending: true }) })
    await frame.refresh()
    await frame.refresh()
    await settle()
    expect(store.state.global_overlay.global_overlay.type).toBe('no-binaries')
    expect(api.get.mock.calls.map(([p]) => p)).not.toContain('/v1/analytics/settings')
  })

  it('offers the analytics notice once, and not over an open dialog', async () => {
    const { store, api, frame } = setup({ 'GET /v1/status': () => DOC, 'GET /v1/analytics/settings': () => ({ noticePending: true }) })
    store.dispatch('global_overlay/setOverlay', { type: 'add-site' })
    await frame.refresh()
    await settle()
    expect(store.state.global_overlay.global_overlay.type).toBe('add-site')
    store.dispatch('global_overlay/closeOverlay')
    await frame.refresh()
    await settle()
    expect(store.state.global_overlay.global_overlay.type).toBe(null)
    expect(api.get.mock.calls.filter(([p]) => p === '/v1/analytics/settings')).toHaveLength(1)
  })

  it('waits for a document with a build version', async () => {
    const { store, frame } = setup({ 'GET /v1/status': () => ({ sites: [] }) })
    await frame.refresh()
    expect(store.state.global_overlay.global_overlay.type).toBe(null)
  })
})

describe('start-up restore watch', () => {
  it('asks every 750 ms while the restore runs, then refreshes and reports success', async () => {
    const restore = vi.fn(restoreAnswers({ running: true, hasRun: false }, { running: true, hasRun: false }, { running: false, hasRun: true }))
    const { store, api, frame } = setup({ 'GET /v1/status': () => DOC, 'GET /v1/preferences/startup-restore/status': restore, 'GET /v1/analytics/settings': () => ({}) })
    await frame.start()
    expect(message(store)).toEqual({ type: 'info', text: 'Starting previous services...' })
    await vi.advanceTimersByTimeAsync(749)
    expect(restore).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(restore).toHaveBeenCalledTimes(2)
    const statusCalls = api.get.mock.calls.filter(([p]) => p === '/v1/status').length
    await vi.advanceTimersByTimeAsync(750)
    expect(restore).toHaveBeenCalledTimes(3)
    expect(api.get.mock.calls.filter(([p]) => p === '/v1/status').length).toBe(statusCalls + 1)
    expect(message(store)).toEqual({ type: 'success', text: 'Previous services restored.' })
    await vi.advanceTimersByTimeAsync(3000)
    expect(restore).toHaveBeenCalledTimes(3)
    frame.stop()
  })

  it('shows nothing for a restore that finished before the page asked', async () => {
    const restore = vi.fn(() => ({ running: false, hasRun: true }))
    const { store, frame } = setup({ 'GET /v1/status': () => DOC, 'GET /v1/preferences/startup-restore/status': restore, 'GET /v1/analytics/settings': () => ({}) })
    await frame.start()
    await vi.advanceTimersByTimeAsync(2000)
    expect(restore).toHaveBeenCalledTimes(1)
    expect(message(store)).toBe(false)
    frame.stop()
  })

  it('writes a failure to the console only', async () => {
    const { store, log, frame } = setup({ 'GET /v1/status': () => DOC, 'GET /v1/analytics/settings': () => ({}) })
    await frame.start()
    expect(log.error).toHaveBeenCalledWith('Failed to check startup restore status', expect.any(Error))
    expect(message(store)).toBe(false)
    frame.stop()
  })
})
