import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, h } from 'vue'
import TrayPopup from '../../src/tray/TrayPopup.vue'
import UpdatesModal from '../../src/main/components/settings/UpdatesModal.vue'
import { fakeApi, mountApp, noAnswer, settle, resetPage } from './helpers.js'

afterEach(() => {
  resetPage()
  vi.unstubAllGlobals()
})

// The agent as the tray page's fetch sees it: a status document, and start
// and stop routes that answer 200 unless their id is in `failing`.
function fakeAgent(doc, failing = []) {
  const posts = []
  const reply = (ok, body) => ({ ok, status: ok ? 200 : 500, statusText: ok ? 'OK' : 'Internal Server Error', json: async () => body, text: async () => (typeof body === 'string' ? body : JSON.stringify(body)) })
  const fetchFn = vi.fn(async (url, init = {}) => {
    const path = url.replace('http://127.0.0.1:39055', '')
    if (path === '/v1/status') return reply(true, doc)
    posts.push([init.method, path])
    return reply(!failing.some((id) => path.endsWith(`=${id}`)), 'start failed')
  })
  return { fetchFn, posts }
}

async function mountTray(agent) {
  vi.stubGlobal('fetch', agent.fetchFn)
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp({ render: () => h(TrayPopup) })
  app.mount(el)
  await settle()
  return { el, app }
}

// Real timers here: the waits allow for a busy machine.
describe('tray popup', { timeout: 30000 }, () => {
  const doc = {
    webServers: [
      { id: 'w1', name: 'Nginx', running: true },
      { id: 'w2', name: 'Apache', running: false },
    ],
    databases: [{ id: 'd1', name: 'MariaDB', running: false }],
    sites: [{ id: 's1', WebServerID: 'w1', domains: ['a.test'] }],
    preferences: { theme: 'light' },
  }
  const text = (el, test) => el.querySelector(`[data-test="${test}"]`)?.textContent.trim()

  it.each([
    ['every stopped server started', [], 'Started 2/2', [['POST', '/v1/webengine/start?webId=w2'], ['POST', '/v1/dbengine/start?dbId=d1']]],
    ['one start refused: its reason named', ['d1'], '1/2 started.  1 failed. start failed', [['POST', '/v1/webengine/start?webId=w2'], ['POST', '/v1/dbengine/start?dbId=d1']]],
  ])('Start All Services: %s', async (_, failing, result, posts) => {
    const agent = fakeAgent(doc, failing)
    const { el } = await mountTray(agent)
    expect(text(el, 'tray-count-webServers')).toBe('1 web server running')
    expect(text(el, 'tray-count-sites')).toBe('1 site')
    expect(document.documentElement.getAttribute('data-theme')).toBe('light')
    el.querySelector('[data-test="tray-start-all"]').click()
    await vi.waitFor(() => expect(text(el, 'tray-result')).toBe(result), { timeout: 10000 })
    expect(agent.posts).toEqual(posts)
  })

  it('sends nothing when everything already runs', async () => {
    const agent = fakeAgent({ ...doc, webServers: [doc.webServers[0]], databases: [] })
    const { el } = await mountTray(agent)
    el.querySelector('[data-test="tray-start-all"]').click()
    await vi.waitFor(() => expect(text(el, 'tray-result')).toBe('All services already running'), { timeout: 10000 })
    expect(agent.posts).toEqual([])
  })

  it('two hundred sites: each name whole in its row, a filter finds one', async () => {
    const sites = Array.from({ length: 200 }, (_, i) => ({ id: `s${i}`, WebServerID: 'w1', domains: [`project-${String(i).padStart(3, '0')}-app.test`] }))
    const webServers = [{ id: 'w1', name: 'Nginx', type: 'nginx', ports: { http: 8081 }, running: true }]
    const { el } = await mountTray(fakeAgent({ ...doc, sites, webServers }))
    el.querySelector('[data-test="tray-count-sites"]').click()
    await settle()
    expect(el.querySelectorAll('.item--site').length).toBe(200)
    expect(el.querySelector('[data-test="tray-site-s7"] .item__name').textContent).toBe('project-007-app.test')
    const filter = el.querySelector('[data-test="tray-site-filter"]')
    filter.value = '042'
    filter.dispatchEvent(new Event('input'))
    await settle()
    expect([...el.querySelectorAll('.item--site .item__name')].map((n) => n.textContent)).toEqual(['project-042-app.test'])
    el.querySelector('.panel__header').click()
    await settle()
    el.querySelector('[data-test="tray-count-webServers"]').click()
    await settle()
    expect([...el.querySelectorAll('[data-test="tray-server-detail"]')].map((n) => n.textContent)).toEqual(['nginx · :8081'])
  })

  it('a refused start of one server flashes its row and says why', async () => {
    const agent = fakeAgent(doc, ['w2'])
    const { el } = await mountTray(agent)
    el.querySelector('[data-test="tray-count-webServers"]').click()
    await settle()
    el.querySelector('[data-test="tray-server-w2"] [aria-label="Start Apache"]').click()
    await vi.waitFor(() => expect(text(el, 'tray-result')).toBe('Apache: start failed'), { timeout: 10000 })
    expect(el.querySelector('[data-test="tray-result"]').classList.contains('is-bad')).toBe(true)
    expect(el.querySelector('[data-test="tray-server-w2"]').classList.contains('is-error')).toBe(true)
  })
})

describe('updates dialog polling', () => {
  const reply = (over = {}) => ({
    current: { version: '1.8.2' },
    latest: { latest: { version: '1.9.0', linuxInstaller: { url: 'http://127.0.0.1/z.run' } } },
    updateAvailable: true,
    ...over,
  })
  it.each([
    ['an update waiting for its download checks every second', () => reply(), 4, 'Download', false],
    ['the latest installer downloaded stops checking', () => reply({ downloaded: { version: '1.9.0', localPath: '/r/z.run' } }), 1, 'Download Complete. Ready to Install.', true],
    ['a failed first check does not check again', () => Promise.reject(noAnswer()), 1, null, false],
    ['no update does not check again', () => reply({ updateAvailable: false }), 1, null, false],
  ])('%s', async (_, answer, checks, shown, canInstall) => {
    vi.useFakeTimers()
    const api = fakeApi({ 'GET /v1/updates/check': answer })
    const { el } = mountApp(() => h(UpdatesModal), { api })
    await vi.advanceTimersByTimeAsync(3500)
    expect(api.get.mock.calls.length).toBe(checks)
    const hint = el.querySelector('[data-test="updates-hint"]')
    if (shown === 'Download') expect(el.querySelector('[data-test="updates-download"]').disabled).toBe(false)
    else if (shown) expect(hint.textContent).toBe(shown)
    const install = el.querySelector('[data-test="updates-install"]')
    expect(!!install && install.title === 'Install the downloaded update').toBe(canInstall)
  })

  it('a failed check shows its error, not "Checking for updates..." beside it', async () => {
    vi.useFakeTimers()
    const api = fakeApi({ 'GET /v1/updates/check': () => Promise.reject(noAnswer()) })
    const { el } = mountApp(() => h(UpdatesModal), { api })
    await vi.advanceTimersByTimeAsync(100)
    expect(el.textContent).not.toContain('Checking for updates...')
    expect(el.querySelector('[data-test="updates-download"]')).toBe(null)
  })
})
