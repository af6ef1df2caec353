import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick } from 'vue'
import GlobalOverlay from '../../src/main/components/frame/GlobalOverlay.vue'
import GlobalMessaging from '../../src/main/components/frame/GlobalMessaging.vue'
import { APP_ACTIONS_KEY } from '../../src/main/composables/useAppFrame.js'
import { overlayComponents } from '../../src/main/dialogs.js'
import { REMOVE_TEXTS } from '../../src/main/components/common/RemoveConfirmationModal.vue'
import { fakeApi, newStore, noAnswer, replyError, settle, mountApp, resetPage } from './helpers.js'
import { NO_AGENT_REASON, folderOf, openFailedOverlay } from '../../src/main/composables/openFailure.js'

const TYPES = ['remove-confirmation', 'close-zentrova', 'analytics-notice', 'aura-farming', 'open-failed']

// The table's async components, loaded once so a dialog draws at once.
beforeAll(async () => {
  for (const type of TYPES) await overlayComponents[type].__asyncLoader()
})

function mount({ store, api, actions = { refresh: vi.fn(), reloadConfig: vi.fn(async () => null) } } = {}) {
  const mountedApp = mountApp(() => [h(GlobalOverlay), h(GlobalMessaging)], { store, api, provide: [[APP_ACTIONS_KEY, actions]] })
  return { ...mountedApp, actions }
}

afterEach(resetPage)

async function open(store, type, data = null) {
  store.dispatch('global_overlay/setOverlay', { type, data })
  await vi.advanceTimersByTimeAsync(10)
}
const typeOf = (store) => store.state.global_overlay.global_overlay.type
const button = (el, text) => [...el.querySelectorAll('.overlay button')].find((b) => b.textContent.trim() === text)
const lines = (el) => [...el.querySelectorAll('.remove__list li')].map((li) => li.textContent.trim())

describe('dialog table', () => {
  it.each(TYPES)('maps %s to a dialog', (type) => {
    expect(overlayComponents[type]).toBeTruthy()
  })
})

describe('remove confirmation', () => {
  beforeEach(() => vi.useFakeTimers())

  const instance = { id: 'ws-1', name: 'Nginx 1.26', color: '#eab308' }
  it.each([
    ['webServer', 'Remove Web Server', 'Remove web server', 3],
    ['database', 'Remove Database Server', 'Remove database server', 3],
    ['mailServer', 'Remove Mail Inbox', 'Remove inbox', 3],
    ['cacheServer', 'Remove Cache Server', 'Remove cache server', 2],
  ])('%s: title, pill, question, consequences, button', async (kind, title, removeLabel, count) => {
    const { el, store } = mount()
    await open(store, 'remove-confirmation', { instance, kind })
    expect(el.querySelector('.overlay h2').textContent).toBe(title)
    const pill = el.querySelector('.pill')
    expect(pill.textContent).toBe('Nginx 1.26')
    expect(pill.style.color).toMatch(/^(#000000|rgb\(0, 0, 0\))$/)
    expect(String(pill.style.fontWeight)).toBe('500')
    expect(el.querySelector('.dlg__text').textContent).toBe(REMOVE_TEXTS[kind].question)
    expect(lines(el)).toEqual(REMOVE_TEXTS[kind].consequences)
    expect(lines(el)).toHaveLength(count)
    expect(button(el, removeLabel).classList.contains('btn--danger')).toBe(true)
  })

  it('site: underlined domain, the folder in bold', async () => {
    const { el, store } = mount()
    await open(store, 'remove-confirmation', { instance: { domain: 'shop.test', path: '/srv/shop', id: 'site-1' }, kind: 'site' })
    expect(el.querySelector('.overlay h2').textContent).toBe('Remove Site')
    expect(el.querySelector('.remove__domain').textContent).toBe('shop.test')
    expect(lines(el)).toEqual(['Only the vhost will be deleted', 'The folder /srv/shop will remain'])
    expect(el.querySelector('.remove__list strong').textContent).toBe('/srv/shop')
    expect(button(el, 'Remove site')).toBeTruthy()
  })

  // A web server's removal names the sites it leaves without one.
  it.each([
    ['two sites', [{ id: 's1', WebServerID: 'ws-1', domains: ['a.test'] }, { id: 's2', WebServerID: 'ws-1', name: 'Blog', domains: [] }, { id: 's3', WebServerID: 'ws-2', domains: ['c.test'] }], 'These sites will have no web server: a.test, Blog'],
    ['one site', [{ id: 's1', WebServerID: 'ws-1', domains: ['a.test'] }], 'This site will have no web server: a.test'],
    ['none', [{ id: 's3', WebServerID: 'ws-2', domains: ['c.test'] }], null],
  ])('webServer with %s: named before confirming', async (_, sites, line) => {
    const { el, store } = mount()
    store.dispatch('status/setStatus', { sites })
    await open(store, 'remove-confirmation', { instance, kind: 'webServer' })
    const shown = el.querySelector('[data-test="remove-detached"]')
    expect(shown ? shown.textContent.replace(/\s+/g, ' ').trim() : null).toBe(line)
    expect(lines(el).slice(0, 3)).toEqual(REMOVE_TEXTS.webServer.consequences)
  })

  it('Cancel closes without a request', async () => {
    const { el, store, api } = mount()
    await open(store, 'remove-confirmation', { instance, kind: 'webServer' })
    button(el, 'Cancel').click()
    await vi.advanceTimersByTimeAsync(300)
    expect(typeOf(store)).toBeNull()
    expect(api.post).not.toHaveBeenCalled()
  })

  // The request each kind sends; success closes and reloads the configuration.
  it.each([
    ['webServer', instance, ['/v1/instances/remove-webserver', { ID: 'ws-1', kind: 'webServer' }]],
    ['cacheServer', { id: 'c-1', name: 'Redis' }, ['/v1/instances/remove-webserver', { ID: 'c-1', kind: 'cacheServer' }]],
    ['site', { domain: 'shop.test', path: '/srv/shop', id: 'site-1' }, ['/v1/sites/remove', { domain: 'shop.test', siteID: 'site-1' }]],
    ['site', { domains: ['a.test', 'b.test'], path: '/srv/a', id: 'site-2' }, ['/v1/sites/remove', { domain: 'a.test', siteID: 'site-2' }]],
  ])('%s: sends its request, then reloads and closes', async (kind, entry, request) => {
    const api = fakeApi({ 'POST /v1/instances/remove-webserver': () => ({ ok: true }), 'POST /v1/sites/remove': () => 'site removed but some cleanups failed: x' })
    const { el, store, actions } = mount({ api })
    await open(store, 'remove-confirmation', { instance: entry, kind })
    el.querySelector('[data-test="remove-confirm"]').click()
    await settle()
    expect(api.post).toHaveBeenCalledWith(...request)
    expect(actions.reloadConfig).toHaveBeenCalledWith(true)
    await vi.advanceTimersByTimeAsync(300)
    expect(typeOf(store)).toBeNull()
  })

  // The agent's refusal stays in the dialog's error box; a second attempt
  // clears it first.
  it.each([
    [409, 'Conflict', 'This web server is currently running. Stop it before removing.\n'],
    [404, 'Not Found', 'web server instance not found'],
  ])('a %s refusal shows in the error box and the dialog stays', async (status, statusText, body) => {
    let answer = () => {
      throw replyError(status, statusText, body)
    }
    const api = fakeApi({ 'POST /v1/instances/remove-webserver': () => answer() })
    const { el, store, actions } = mount({ api })
    await open(store, 'remove-confirmation', { instance, kind: 'webServer' })
    el.querySelector('[data-test="remove-confirm"]').click()
    await settle()
    await vi.advanceTimersByTimeAsync(1000)
    expect(el.querySelector('.overlay .api-error__status').textContent).toBe('The agent did not accept this')
    expect(el.querySelector('.overlay .api-error__message').textContent).toBe(body.trim())
    expect(el.querySelector('.toast--open')).toBeNull()
    expect(store.state.spinner.spinnerVisible).toBe(false)
    expect(actions.reloadConfig).not.toHaveBeenCalled()
    expect(typeOf(store)).toBe('remove-confirmation')
    let answered
    answer = () => new Promise((resolve) => (answered = resolve))
    el.querySelector('[data-test="remove-confirm"]').click()
    await nextTick()
    expect(el.querySelector('.overlay .api-error')).toBeNull()
    answered({ ok: true })
    await settle()
    expect(actions.reloadConfig).toHaveBeenCalledWith(true)
  })
})

describe('close dialog', () => {
  beforeEach(() => vi.useFakeTimers())

  it.each([
    ['every running server of every kind', true, ['Nginx', 'MariaDB', 'Mailpit', 'Redis']],
    ['nothing running', false, []],
  ])('%s', async (_, anyRunning, pills) => {
    const store = newStore()
    store.dispatch('status/setStatus', {
      webServers: [
        { id: 'w1', name: 'Nginx', color: '#3245b1', running: anyRunning },
        { id: 'w2', name: 'Apache', color: '#3245b1', running: false },
      ],
      databases: [{ id: 'd1', name: 'MariaDB', color: '#eab308', running: anyRunning }],
      // The same id in two kinds is two servers.
      mailServers: [{ id: 'd1', name: 'Mailpit', running: anyRunning }],
      cacheServers: [{ id: 'c1', name: 'Redis', running: anyRunning }, { id: 'c2', name: 'Memcached', running: false }],
    })
    const { el } = mount({ store })
    await open(store, 'close-zentrova')
    expect([...el.querySelectorAll('.pill')].map((p) => p.textContent)).toEqual(pills)
    expect(el.textContent.includes('Zentrova is still running:')).toBe(anyRunning)
    expect(el.textContent).toContain('Choose what should happen when you close the app.')
  })

  function fakeDesktop(failing = []) {
    const invoke = vi.fn(async (command) => {
      if (failing.includes(command)) throw new Error(`${command} failed`)
      return {}
    })
    window.__ZENTROVA_DESKTOP__ = { invoke, listen: async () => () => {} }
    return invoke
  }

  it('Minimize to Tray hides the window and closes, even when hiding fails', async () => {
    const invoke = fakeDesktop(['hide_window'])
    const { el, store } = mount()
    await open(store, 'close-zentrova')
    button(el, 'Minimize to Tray').click()
    await vi.advanceTimersByTimeAsync(300)
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['hide_window'])
    expect(typeOf(store)).toBeNull()
  })

  it.each([
    ['stop_agent fails', ['stop_agent'], ['stop_agent']],
    ['app_close fails', ['app_close'], ['stop_agent', 'app_close']],
  ])('Close and stop all servers: when %s the error line shows and the dialog stays', async (_, failing, calls) => {
    const invoke = fakeDesktop(failing)
    const { el, store } = mount()
    await open(store, 'close-zentrova')
    button(el, 'Close and stop all servers').click()
    await vi.advanceTimersByTimeAsync(1000)
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(calls)
    expect(el.querySelector('.close__error').textContent).toBe('Could not stop all servers and exit.')
    expect(store.state.spinner.spinnerVisible).toBe(false)
    expect([...el.querySelectorAll('.overlay .dlg__actions button')].every((b) => !b.disabled)).toBe(true)
    expect(typeOf(store)).toBe('close-zentrova')
  })

  it('Close and stop all servers stops the agent, then ends the program', async () => {
    const invoke = fakeDesktop()
    const { el, store } = mount()
    await open(store, 'close-zentrova')
    button(el, 'Close and stop all servers').click()
    await vi.advanceTimersByTimeAsync(100)
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['stop_agent', 'app_close'])
    expect([...el.querySelectorAll('.overlay .dlg__actions button')].every((b) => b.disabled)).toBe(true)
  })
})

describe('usage-statistics notice', () => {
  beforeEach(() => vi.useFakeTimers())

  // Every way out tells the agent once that the notice was seen.
  it.each([
    ['its Close button', (el) => button(el, 'Close').click(), null],
    ['Privacy settings', (el) => button(el, 'Privacy settings').click(), 'preferences-modal'],
    ['the host close mark', (el) => el.querySelector('.overlay__close').click(), null],
    ['the backdrop', (el) => el.querySelector('.overlay__backdrop').click(), null],
    ['Escape', (el) => el.querySelector('.overlay__dialog').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })), null],
  ])('%s sends "seen"', async (_, leave, after) => {
    const api = fakeApi({ 'POST /v1/analytics/notice-seen': () => ({ noticePending: false }) })
    const { el, store } = mount({ api })
    await open(store, 'analytics-notice')
    expect(el.textContent).toContain('Zentrova now sends minimal anonymous usage statistics')
    expect(api.post).not.toHaveBeenCalled()
    leave(el)
    await vi.advanceTimersByTimeAsync(300)
    expect(api.post.mock.calls).toEqual([['/v1/analytics/notice-seen']])
    expect(typeOf(store)).toBe(after)
    if (after) expect(store.state.global_overlay.global_overlay.data).toEqual({ initialSection: 'privacy' })
  })

  it('Escape closes it with the focus outside the dialog too', async () => {
    const api = fakeApi({ 'POST /v1/analytics/notice-seen': () => ({ noticePending: false }) })
    const { store } = mount({ api })
    await open(store, 'analytics-notice')
    document.body.focus()
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await vi.advanceTimersByTimeAsync(300)
    expect(typeOf(store)).toBe(null)
  })

  it('a failed "seen" request is ignored', async () => {
    const { el, store, api } = mount()
    await open(store, 'analytics-notice')
    button(el, 'Close').click()
    await vi.advanceTimersByTimeAsync(300)
    expect(api.post).toHaveBeenCalledTimes(1)
    expect(el.querySelector('.toast--open')).toBeNull()
  })
})

describe('raw status box', () => {
  beforeEach(() => vi.useFakeTimers())
  const shownText = (el) => el.querySelector('[data-test="aura-text"]').textContent

  it('shows "Loading..." first, then follows every status refresh', async () => {
    const { el, store } = mount()
    await open(store, 'aura-farming')
    expect(shownText(el)).toBe('Loading...')
    store.dispatch('status/setStatus', { sites: [{ id: 's1' }], build: { version: '1.0.0' } })
    await nextTick()
    expect(JSON.parse(shownText(el)).sites).toEqual([{ id: 's1' }])
    expect(shownText(el)).toBe(store.state.status.statusText)
    store.dispatch('status/setStatus', { sites: [] })
    await nextTick()
    expect(JSON.parse(shownText(el)).sites).toEqual([])
    store.state.status.statusText = ''
    await nextTick()
    expect(shownText(el)).toBe('Nothing reported yet.')
  })

  function fakeClipboard(works) {
    const writeText = vi.fn(async () => {
      if (!works) throw new Error('denied')
    })
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    document.execCommand = vi.fn(() => false)
    return writeText
  }

  it('copies the shown text; "Copied" lasts 1,600 ms after the last copy', async () => {
    const writeText = fakeClipboard(true)
    const { el, store } = mount()
    store.dispatch('status/setStatus', { sites: [] })
    await open(store, 'aura-farming')
    const copy = el.querySelector('[data-test="aura-copy"]')
    copy.click()
    await vi.advanceTimersByTimeAsync(1000)
    expect(writeText).toHaveBeenCalledWith(store.state.status.statusText)
    expect(copy.textContent.trim()).toBe('Copied')
    expect(copy.querySelector('[data-icon="check"]')).toBeTruthy()
    copy.click()
    await vi.advanceTimersByTimeAsync(1000)
    expect(copy.textContent.trim()).toBe('Copied')
    await vi.advanceTimersByTimeAsync(600)
    expect(copy.textContent.trim()).toBe('Copy')
    expect(copy.querySelector('[data-icon="copy"]')).toBeTruthy()
  })

  it('a refused clipboard shows the error toast and leaves the button', async () => {
    fakeClipboard(false)
    const { el, store } = mount()
    await open(store, 'aura-farming')
    el.querySelector('[data-test="aura-copy"]').click()
    await vi.advanceTimersByTimeAsync(100)
    expect(el.querySelector('.toast--open .toast__text').textContent).toBe('Could not copy to clipboard.')
    expect(el.querySelector('[data-test="aura-copy"]').textContent.trim()).toBe('Copy')
  })

  it('falls back to the copy command without the asynchronous clipboard', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true })
    let copied = null
    document.execCommand = vi.fn(() => {
      copied = document.querySelector('textarea')?.value
      return true
    })
    const { el, store } = mount()
    await open(store, 'aura-farming')
    el.querySelector('[data-test="aura-copy"]').click()
    await vi.advanceTimersByTimeAsync(100)
    expect(document.execCommand).toHaveBeenCalledWith('copy')
    expect(copied).toBe('Loading...')
    expect(el.querySelector('[data-test="aura-copy"]').textContent.trim()).toBe('Copied')
    expect(document.querySelectorAll('textarea')).toHaveLength(0)
  })
})

describe('a file or folder that did not open', () => {
  beforeEach(() => vi.useFakeTimers())

  it.each([
    ['the agent\'s reason', replyError(500, 'Internal Server Error', 'the desktop could not open /r/php.ini (xdg-open exited with 4: x-terminal-emulator: not found); pick a logs editor in Preferences\n'), false,
      'the desktop could not open /r/php.ini (xdg-open exited with 4: x-terminal-emulator: not found); pick a logs editor in Preferences'],
    ['no agent', noAnswer(), false, NO_AGENT_REASON],
    ['the opener\'s text', 'cannot open /r/logs: xdg-open exited with 3', true, 'cannot open /r/logs: xdg-open exited with 3'],
  ])('%s', (_, failure, folder, reason) => {
    expect(openFailedOverlay('/r/php.ini', failure, { folder })).toEqual({ type: 'open-failed', data: { path: '/r/php.ini', reason, folder } })
  })

  it.each([
    ['/srv/app/php.ini', false, '/srv/app'],
    ['/php.ini', false, '/'],
    ['/srv/app/logs/', true, '/srv/app/logs'],
  ])('the folder of %s (a folder: %s) is %s', (path, isFolder, want) => {
    expect(folderOf(path, isFolder)).toBe(want)
  })

  it('names the path, copies it, opens its folder, leads to the editor choice, and goes back to the dialog it replaced', async () => {
    const invoke = vi.fn(async () => null)
    window.__ZENTROVA_DESKTOP__ = { invoke, listen: async () => () => {} }
    const writeText = vi.fn(async () => {})
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    const { el, store } = mount()
    await open(store, 'aura-farming')
    const record = openFailedOverlay('/srv/app/php.ini', 'xdg-open exited with 4: x-terminal-emulator: not found')
    await open(store, record.type, record.data)
    expect(el.querySelector('[data-test="open-failed-path"]').textContent).toBe('/srv/app/php.ini')
    expect(el.querySelector('[data-test="open-failed-reason"]').textContent).toContain('x-terminal-emulator: not found')
    expect(el.textContent).toContain('“Logs & config editor” chosen in Preferences')
    expect(document.activeElement.dataset.test).toBe('open-failed-close')
    el.querySelector('[data-test="open-failed-copy"]').click()
    await settle()
    expect(writeText).toHaveBeenCalledWith('/srv/app/php.ini')
    el.querySelector('[data-test="open-failed-folder"]').click()
    await settle()
    expect(invoke).toHaveBeenCalledWith('opener:open-path', { path: '/srv/app' })
    el.querySelector('[data-test="open-failed-close"]').click()
    await vi.advanceTimersByTimeAsync(20)
    expect(typeOf(store)).toBe('aura-farming')
    await open(store, record.type, record.data)
    el.querySelector('[data-test="open-failed-preferences"]').click()
    expect(store.state.global_overlay.global_overlay).toMatchObject({ type: 'preferences-modal', data: { initialSection: 'preferred-apps' } })
  })
})
