import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick, ref } from 'vue'
import GlobalMessaging from '../../src/main/components/frame/GlobalMessaging.vue'
import ApiErrorMessage from '../../src/main/components/common/ApiErrorMessage.vue'
import DropdownMenu from '../../src/main/components/common/DropdownMenu.vue'
import ScrollFade from '../../src/main/components/common/ScrollFade.vue'
import { errorSummary } from '../../src/main/api/errors.js'
import { fakeApi, replyError, settle, mountApp, unmountAll } from './helpers.js'

const mount = mountApp

afterEach(() => {
  unmountAll()
  vi.useRealTimers()
})

const NGINX_BIND = `nginx (pid=4242) exited during startup: exit code 1
--- nginx stderr ---
nginx: [emerg] bind() to 0.0.0.0:8080 failed (98: Address already in use)
nginx: [emerg] bind() to 0.0.0.0:8080 failed (98: Address already in use)
nginx: [emerg] still could not bind()`

describe('error summary', () => {
  it.each([
    ['one line stays whole', 'port 8080 is already in use by PID 7 (x)\n', 'port 8080 is already in use by PID 7 (x)', false],
    ["nginx's bind failure", NGINX_BIND, 'nginx did not start: bind() to 0.0.0.0:8080 failed (98: Address already in use)', true],
    [
      "Apache's",
      'apache (pid=12) exited during startup: exit code 1\n--- apache stderr ---\n(98)Address already in use: AH00072: make_sock: could not bind to address 0.0.0.0:8080\nno listening sockets available, shutting down',
      'apache did not start: (98)Address already in use: AH00072: make_sock: could not bind to address 0.0.0.0:8080',
      true,
    ],
    ['a start report without error output: its first line', 'mysqld (pid=3) exited during startup: exit code 3\n--- mysqld stderr ---\n', 'mysqld (pid=3) exited during startup: exit code 3', false],
    ['lines with no cause: the first', 'first\nsecond', 'first', true],
    ['a very long cause is cut', `x\nerror: ${'a'.repeat(400)}`, `error: ${'a'.repeat(232)}…`, true],
    ['nothing', '', '', false],
  ])('%s', (_name, text, summary, hasDetail) => {
    const got = errorSummary(text)
    expect(got.summary).toBe(summary)
    expect(got.detail !== '').toBe(hasDetail)
  })
})

describe('toast bar', () => {
  beforeEach(() => vi.useFakeTimers())

  it('shows a badge and colour edge for a record, neither for a text', async () => {
    const { el, store } = mount(() => h(GlobalMessaging))
    store.dispatch('global_messaging/setMessage', { type: 'error', text: 'port in use' })
    await nextTick()
    expect(el.querySelector('.toast__badge').textContent).toBe('Error')
    expect(el.querySelector('.toast').classList.contains('toast--error')).toBe(true)
    expect(el.querySelector('.toast__text').textContent).toBe('port in use')
    store.dispatch('global_messaging/setMessage', 'plain words')
    await nextTick()
    expect(el.querySelector('.toast__badge')).toBeNull()
    expect(el.querySelector('.toast').className).toBe('toast toast--open')
  })

  it('hides 5,000 ms after the last message and clears the store', async () => {
    const { el, store } = mount(() => h(GlobalMessaging))
    store.dispatch('global_messaging/setMessage', { type: 'info', text: 'one' })
    await nextTick()
    await vi.advanceTimersByTimeAsync(4000)
    store.dispatch('global_messaging/setMessage', { type: 'info', text: 'two' })
    await nextTick()
    await vi.advanceTimersByTimeAsync(4000)
    expect(el.querySelector('.toast--open .toast__text').textContent).toBe('two')
    await vi.advanceTimersByTimeAsync(1000)
    expect(el.querySelector('.toast--open')).toBeNull()
    await vi.advanceTimersByTimeAsync(150)
    expect(store.state.global_messaging.message).toBe(false)
  })

  it('keeps an error until its close button, however long', async () => {
    const { el, store } = mount(() => h(GlobalMessaging))
    store.dispatch('global_messaging/setMessage', { type: 'error', text: 'site created but failed to restart web server' })
    await nextTick()
    await vi.advanceTimersByTimeAsync(60000)
    expect(el.querySelector('.toast--open .toast__text').textContent).toBe('site created but failed to restart web server')
    el.querySelector('.toast__close').click()
    await vi.advanceTimersByTimeAsync(150)
    expect(el.querySelector('.toast--open')).toBeNull()
    expect(store.state.global_messaging.message).toBe(false)
  })

  it("shows a server's error output as the one line of its cause, the whole on demand", async () => {
    const { el, store } = mount(() => h(GlobalMessaging))
    store.dispatch('global_messaging/setMessage', { type: 'error', text: NGINX_BIND })
    await nextTick()
    expect(el.querySelector('.toast__text').textContent).toBe('nginx did not start: bind() to 0.0.0.0:8080 failed (98: Address already in use)')
    expect(el.querySelector('[data-test="toast-detail"]')).toBeNull()
    const more = el.querySelector('[data-test="toast-details"]')
    expect(more.getAttribute('aria-expanded')).toBe('false')
    more.click()
    await nextTick()
    expect(el.querySelector('[data-test="toast-detail"]').textContent).toBe(NGINX_BIND)
    expect(more.textContent).toBe('Hide details')
    // A one-line message has nothing more to show.
    store.dispatch('global_messaging/setMessage', { type: 'error', text: 'port in use' })
    await nextTick()
    expect(el.querySelector('[data-test="toast-details"]')).toBeNull()
  })

  it('opens the action overlay from its button', async () => {
    const { el, store } = mount(() => h(GlobalMessaging))
    store.dispatch('global_messaging/setMessage', { type: 'info', text: 'x', action: { label: 'Install', overlay: { type: 'binaries-modal' } } })
    await nextTick()
    el.querySelector('.toast__action').click()
    expect(store.state.global_overlay.global_overlay.type).toBe('binaries-modal')
  })
})

describe('ApiErrorMessage', () => {
  const text = (el) => [el.querySelector('.api-error__status')?.textContent, el.querySelector('.api-error__message')?.textContent]

  it('heads a 409 in words, not its reason phrase, over the trimmed body', () => {
    const { el } = mount(() => h(ApiErrorMessage, { error: replyError(409, 'Conflict', 'port 8080 is in use\n') }))
    expect(text(el)).toEqual(['The agent did not accept this', 'port 8080 is in use'])
  })

  it.each([
    ['a text', 'bad name', ['Something went wrong', 'bad name']],
    ['no reply', new Error('Network Error'), ['The agent is not running', 'Nothing was changed. Start the agent (“Start” in the agent bar), then try again.']],
    ['empty reason', replyError(500, '', { error: 'e1', message: 'm1' }), ['The agent could not do this', 'e1']],
    ['message field', replyError(400, 'Bad Request', { message: 'm1' }), ['The agent did not accept this', 'm1']],
    ['no body', replyError(502, 'Bad Gateway', ''), ['The agent could not do this', 'Bad Gateway']],
  ])('%s', (_, error, want) => {
    const { el } = mount(() => h(ApiErrorMessage, { error }))
    expect(text(el)).toEqual(want)
  })

  it('shows nothing for null', () => {
    const { el } = mount(() => h(ApiErrorMessage, { error: null }))
    expect(el.querySelector('.api-error')).toBeNull()
  })
})

describe('dropdown menu', () => {
  const options = [
    { name: 'Access log', value: '/logs/access.log' },
    { name: 'Nothing', value: '' },
  ]
  const panels = () => [...document.body.querySelectorAll('.dropdown__panel')]
  const isOpen = (panel) => panel.style.display !== 'none'

  it('keeps its panel in the page body and removes it when it goes away', async () => {
    const show = ref(true)
    mount(() => (show.value ? h(DropdownMenu, { name: 'Logs', options }) : null))
    await nextTick()
    expect(panels()).toHaveLength(1)
    expect(panels()[0].parentElement).toBe(document.body)
    show.value = false
    await nextTick()
    expect(panels()).toHaveLength(0)
  })

  it('opens one menu at a time and closes on Escape and on scroll', async () => {
    const { el } = mount(() => [h(DropdownMenu, { name: 'A', options }), h(DropdownMenu, { name: 'B', options })])
    const [a, b] = el.querySelectorAll('.dropdown__trigger')
    a.click()
    await settle()
    expect(panels().map(isOpen)).toEqual([true, false])
    b.click()
    await settle()
    expect(panels().map(isOpen)).toEqual([false, true])
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(panels().map(isOpen)).toEqual([false, false])
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })) // nothing open: nothing happens
    a.click()
    await settle()
    window.dispatchEvent(new Event('scroll'))
    await nextTick()
    expect(panels().map(isOpen)).toEqual([false, false])
  })

  it('does nothing for an empty value and reports a custom choice', async () => {
    const chosen = vi.fn()
    const { el } = mount(() => h(DropdownMenu, { name: 'A', options, mode: 'custom', onSelect: chosen }))
    el.querySelector('.dropdown__trigger').click()
    await settle()
    const [access, nothing] = panels()[0].querySelectorAll('.dropdown__option')
    nothing.click()
    await nextTick()
    expect(isOpen(panels()[0])).toBe(true)
    expect(chosen).not.toHaveBeenCalled()
    access.click()
    await nextTick()
    expect(chosen).toHaveBeenCalledWith('/logs/access.log')
    expect(isOpen(panels()[0])).toBe(false)
  })

  it('opens a file through the agent; a refusal opens the dialog naming the path', async () => {
    const api = fakeApi({
      'POST /v1/openfile': () => {
        throw replyError(404, 'Not Found', 'file not found\n')
      },
    })
    const { el, store } = mount(() => h(DropdownMenu, { name: 'Config', options, createIfMissing: true }), { api })
    store.dispatch('status/setStatus', { preferences: { preferredApps: { logsEditor: { id: 'gedit', name: 'gedit', path: '' } } } })
    el.querySelector('.dropdown__trigger').click()
    await settle()
    expect(panels()[0].textContent).toContain('Opens in gedit')
    panels()[0].querySelector('.dropdown__option').click()
    expect(store.state.spinner.spinnerVisible).toBe(true)
    await settle()
    expect(api.post).toHaveBeenCalledWith('/v1/openfile', { path: '/logs/access.log', create: true })
    expect(store.state.global_overlay.global_overlay).toMatchObject({ type: 'open-failed', data: { path: '/logs/access.log', reason: 'file not found', folder: false } })
    expect(store.state.spinner.spinnerVisible).toBe(false)
  })

  it('places the panel right-aligned below the trigger, or above it near the bottom', async () => {
    const { el } = mount(() => h(DropdownMenu, { name: 'A', options }))
    const trigger = el.querySelector('.dropdown__trigger')
    const panel = panels()[0]
    const box = (r) => () => ({ ...r, width: r.right - r.left, height: r.bottom - r.top, x: r.left, y: r.top })
    panel.getBoundingClientRect = box({ top: 0, left: 0, right: 200, bottom: 100 })
    trigger.getBoundingClientRect = box({ top: 100, left: 300, right: 400, bottom: 120 })
    trigger.click()
    await settle()
    expect([panel.style.top, panel.style.left]).toEqual(['124px', '200px'])
    trigger.click()
    trigger.getBoundingClientRect = box({ top: window.innerHeight - 30, left: 0, right: 50, bottom: window.innerHeight - 10 })
    trigger.click()
    await settle()
    expect([panel.style.top, panel.style.left]).toEqual([`${window.innerHeight - 134}px`, '8px'])
  })
})

describe('scroll fade', () => {
  function fade(sizes) {
    const { el } = mount(() => h(ScrollFade, { color: '#000' }, () => h('p', 'content')))
    const box = el.querySelector('.scroll-fade__box')
    Object.defineProperty(box, 'scrollHeight', { configurable: true, get: () => sizes.scrollHeight })
    Object.defineProperty(box, 'clientHeight', { configurable: true, get: () => sizes.clientHeight })
    const shades = async (scrollTop) => {
      box.scrollTop = scrollTop
      box.dispatchEvent(new Event('scroll'))
      await nextTick()
      return [...el.querySelectorAll('.scroll-fade__shade')].map((s) => s.classList.contains('is-on'))
    }
    return shades
  }

  it('shows no shade when the content fits', async () => {
    expect(await fade({ scrollHeight: 100, clientHeight: 100 })(0)).toEqual([false, false])
  })

  it('shows the bottom shade at the top and only the top shade at the bottom', async () => {
    const shades = fade({ scrollHeight: 300, clientHeight: 100 })
    expect(await shades(0)).toEqual([false, true])
    expect(await shades(200)).toEqual([true, false])
  })
})

describe('overlay host', () => {
  beforeEach(() => vi.useFakeTimers())

  it('fades in 10 ms after opening and closes 300 ms after the backdrop click', async () => {
    const { default: GlobalOverlay } = await import('../../src/main/components/frame/GlobalOverlay.vue')
    const { overlayComponents } = await import('../../src/main/dialogs.js')
    overlayComponents['test-dialog'] = { render: () => h('p', 'a dialog') }
    const { el, store } = mount(() => h(GlobalOverlay))
    expect(el.querySelector('.overlay')).toBeNull()
    store.dispatch('global_overlay/setOverlay', { type: 'test-dialog', data: { a: 1 } })
    await nextTick()
    expect(el.querySelector('.overlay').classList.contains('overlay--active')).toBe(false)
    await vi.advanceTimersByTimeAsync(10)
    expect(el.querySelector('.overlay').classList.contains('overlay--active')).toBe(true)
    expect(el.querySelector('.overlay__close')).not.toBeNull()
    el.querySelector('.overlay__backdrop').click()
    await nextTick()
    expect(el.querySelector('.overlay').classList.contains('overlay--active')).toBe(false)
    await vi.advanceTimersByTimeAsync(299)
    expect(store.state.global_overlay.global_overlay.type).toBe('test-dialog')
    await vi.advanceTimersByTimeAsync(1)
    expect(store.state.global_overlay.global_overlay.type).toBe(null)
  })

  it('shows nothing for a type no dialog is written for yet', async () => {
    const { default: GlobalOverlay } = await import('../../src/main/components/frame/GlobalOverlay.vue')
    const { el, store } = mount(() => h(GlobalOverlay))
    store.dispatch('global_overlay/setOverlay', { type: 'unknown-type', data: { a: 1 } })
    await vi.advanceTimersByTimeAsync(10)
    expect(el.querySelector('.overlay')).toBeNull()
  })
})
