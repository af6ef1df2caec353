import { afterEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick } from 'vue'
import AgentWidget from '../../src/main/components/frame/AgentWidget.vue'
import SitesSidebar from '../../src/main/components/sites/SitesSidebar.vue'
import ToolsMenu from '../../src/main/components/frame/ToolsMenu.vue'
import { APP_ACTIONS_KEY } from '../../src/main/composables/useAppFrame.js'
import { fakeApi, replyError, settle, mountApp, unmountAll } from './helpers.js'

function mount(component, props = {}, { store, api, actions = null } = {}) {
  const provide = [[APP_ACTIONS_KEY, actions || { refresh: vi.fn(), reloadConfig: vi.fn(), reloadBinaries: vi.fn() }]]
  return mountApp(() => h(component, props), { store, api, provide })
}
afterEach(() => {
  unmountAll()
  document.body.innerHTML = ''
  vi.useRealTimers()
})

const SITE = { id: 's1', domains: ['shop.test'], path: '/srv/shop', WebServerID: 'gone', ssl: { enabled: false } }

describe('sites sidebar', () => {
  it('is empty before the first status, then offers the first site for an empty list', async () => {
    const { el, store } = mount(SitesSidebar, { invoke: vi.fn() })
    expect(el.querySelector('[data-test="sites-empty"]')).toBe(null)
    expect(el.querySelectorAll('.site').length).toBe(0)
    store.dispatch('status/setStatus', { sites: [] })
    await nextTick()
    expect(el.querySelector('[data-test="sites-empty"]').textContent).toContain('No sites yet')
    el.querySelector('[data-test="sites-empty"] button').click()
    expect(store.state.global_overlay.global_overlay.type).toBe('add-site')
  })

  it('shows "unset" on #555 in white for a site whose web server is gone', async () => {
    const { el, store } = mount(SitesSidebar, { invoke: vi.fn() })
    store.dispatch('status/setStatus', { sites: [SITE], webServers: [{ id: 'w', name: 'nginx', color: '#ffffff' }] })
    await nextTick()
    const pill = el.querySelector('[data-test="site-server"]')
    expect(pill.textContent).toBe('unset')
    expect(pill.style.color).toMatch(/#ffffff|rgb\(255, 255, 255\)/)
    expect(String(pill.style.fontWeight)).toBe('400')
  })

  it.each([
    ['browser', { ...SITE, domains: [] }, null, { type: 'error', text: 'Site has no domain configured.' }],
    ['folder', { ...SITE, path: '' }, null, { type: 'error', text: 'Site has no folder path configured.' }],
    [
      'terminal',
      SITE,
      () => {
        throw new Error('Network Error')
      },
      {
        type: 'error',
        text: 'Could not open a terminal for this site. Pick a terminal in Preferences.',
        action: { label: 'Open Preferences', overlay: { type: 'preferences-modal', data: { initialSection: 'preferred-apps' } } },
      },
    ],
    [
      'code',
      SITE,
      () => {
        throw replyError(400, 'Bad Request', 'no code editor selected - pick one in Preferences\n')
      },
      { type: 'error', text: 'no code editor selected - pick one in Preferences' },
    ],
  ])('Open -> %s fails with its toast', async (how, site, handler, toast) => {
    const api = fakeApi(handler ? { 'POST /v1/terminals/open': handler, 'POST /v1/openproject': handler } : {})
    const invoke = vi.fn(async () => null)
    const { el, store } = mount(SitesSidebar, { invoke }, { api })
    store.dispatch('status/setStatus', { sites: [site], webServers: [] })
    await nextTick()
    el.querySelector('.site').dispatchEvent(new Event('mouseenter'))
    await settle()
    el.querySelector('.site__actions .dropdown__trigger').click()
    await settle()
    const option = [...document.querySelectorAll('.dropdown__option')].find((b) => b.textContent.includes({ browser: 'In Browser', folder: 'In Folder', terminal: 'In Terminal', code: 'In Code Editor' }[how]))
    option.click()
    await settle()
    expect(store.state.global_messaging.message).toEqual(toast)
    expect(invoke).not.toHaveBeenCalled()
    expect(el.querySelector('.site.is-hovered')).toBe(null)
  })

  it('"hosts file" opens /etc/hosts through the agent', async () => {
    const api = fakeApi({ 'POST /v1/openfile': () => ({ ok: true }) })
    const { el } = mount(SitesSidebar, { invoke: vi.fn() }, { api })
    el.querySelector('[data-test="hosts-file"]').click()
    await settle()
    expect(api.post).toHaveBeenCalledWith('/v1/openfile', { path: '/etc/hosts', create: undefined })
  })
})

describe('agent widget', () => {
  // The program rejects a failed start with its error text; the widget shows
  // it with what to do, and keeps Stop off while the agent is not running.
  it.each([
    ['its text', 'port 39055 is held by another program (nginx, PID 812)', 'port 39055 is held by another program (nginx, PID 812)'],
    ['an Error', new Error('the agent binary is missing: /opt/zentrova/agent/zentrova-agent'), 'the agent binary is missing: /opt/zentrova/agent/zentrova-agent'],
    ['nothing', undefined, 'The agent did not start.'],
  ])('a start rejected with %s shows the reason', async (_, rejection, reason) => {
    vi.useFakeTimers()
    const invoke = vi.fn(async (command) => {
      if (command === 'start_agent') throw rejection
      return { running: false }
    })
    const actions = { refresh: vi.fn(), reloadConfig: vi.fn(), reloadBinaries: vi.fn() }
    const { el, store } = mount(AgentWidget, { invoke }, { actions })
    expect(el.querySelector('[data-test="agent-label"]')).toBe(null)
    await vi.advanceTimersByTimeAsync(4000)
    expect(el.querySelector('[data-test="agent-label"]').textContent).toBe('Not Running')
    const [start, stop] = el.querySelectorAll('.agent__row button')
    expect(stop.disabled).toBe(true)
    start.click()
    await vi.advanceTimersByTimeAsync(0)
    const box = el.querySelector('[data-test="agent-start-error"]')
    expect(box.getAttribute('role')).toBe('alert')
    expect(box.textContent).toContain(`Could not start the agent: ${reason}`)
    expect(box.textContent).toContain('use “Start” again')
    expect(store.state.spinner.spinnerVisible).toBe(false)
    expect(invoke).toHaveBeenCalledWith('start_agent')
  })
})

describe('Tools menu', () => {
  const labels = (el) => [...el.querySelectorAll('.tools__panel button')].map((b) => [b.textContent.trim(), b.disabled])

  it('disables the three reloads under the spinner but never the raw status box', async () => {
    const { el, store } = mount(ToolsMenu, {})
    el.querySelector('.tools__toggle').click()
    await nextTick()
    expect(labels(el).map(([, d]) => d)).toEqual([false, false, false, false])
    store.dispatch('spinner/setSpinner', true)
    await nextTick()
    expect(labels(el)).toEqual([
      ['Refresh UI Data', true],
      ['Reload Config', true],
      ['Reload Binaries', true],
      ['Aura Farming Box', false],
    ])
    el.querySelector('[data-test="aura-farming"]').click()
    await nextTick()
    expect(store.state.global_overlay.global_overlay.type).toBe('aura-farming')
    expect(el.querySelector('.tools__panel')).toBe(null)
  })

  it('runs a reload with the spinner, and closes on an outside click from the next turn on', async () => {
    vi.useFakeTimers()
    const actions = { refresh: vi.fn(), reloadConfig: vi.fn(), reloadBinaries: vi.fn() }
    const { el } = mount(ToolsMenu, {}, { actions })
    el.querySelector('.tools__toggle').click()
    await nextTick()
    document.body.click()
    await nextTick()
    expect(el.querySelector('.tools__panel')).not.toBe(null)
    vi.advanceTimersByTime(0)
    document.body.click()
    await nextTick()
    expect(el.querySelector('.tools__panel')).toBe(null)
    el.querySelector('.tools__toggle').click()
    await nextTick()
    ;[...el.querySelectorAll('.tools__item')].find((b) => b.textContent === 'Reload Binaries').click()
    expect(actions.reloadBinaries).toHaveBeenCalledWith(true)
  })

  it('shows the zoom row with its limits inside the desktop window', async () => {
    const zoom = { level: { value: 2 }, zoomIn: vi.fn(), zoomOut: vi.fn(), reset: vi.fn() }
    const { el } = mount(ToolsMenu, { zoom })
    el.querySelector('.tools__toggle').click()
    await nextTick()
    const [out, level, inn] = el.querySelectorAll('.tools__zoom button')
    expect([out.disabled, level.textContent.trim(), inn.disabled]).toEqual([false, '200%', true])
  })
})
