import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createZoom, stepZoom, storedZoom, zoomKey, zoomPercent, canZoomIn, canZoomOut } from '../../src/main/composables/zoom.js'
import { shownSidebarWidth, storedSidebarWidth, createSidebarWidth } from '../../src/main/composables/sidebarWidth.js'
import { createUpdateCheck, updateCheckDue } from '../../src/main/composables/updateCheck.js'
import { runCloseAction, STOP_FAILED_TEXT, STOPPING_TEXT } from '../../src/main/composables/closeAction.js'
import { agentCounters, countText, createAgentWidget, routerWarnings } from '../../src/main/composables/agentWidget.js'
import { siteLogOptions, siteServerPill, siteUrl, logsEditorNote } from '../../src/main/composables/siteActions.js'
import { bottomLinks } from '../../src/main/composables/links.js'
import { fakeApi, settle } from './helpers.js'

beforeEach(() => localStorage.clear())
afterEach(() => vi.useRealTimers())

describe('zoom', () => {
  it.each([
    [1, +1, 1.1],
    [1, -1, 0.9],
    [0.7, +1, 0.75],
    [0.7, -1, 0.5],
    [2, +1, 2],
    [0.5, -1, 0.5],
    [0.67, +1, 0.75],
    [1.75, +1, 2],
    [0.5, +1, 0.67],
  ])('from %s a step %s gives %s', (level, dir, want) => {
    expect(stepZoom(level, dir)).toBe(want)
  })

  it.each([
    [null, 1],
    ['', 1],
    ['0', 1],
    ['abc', 1],
    ['1.25', 1.25],
  ])('stored %j starts at %s', (text, want) => expect(storedZoom(text)).toBe(want))

  it.each([
    ['0.3', 0.5, '50%'],
    ['3', 2, '200%'],
    ['0.7', 0.7, '70%'],
    ['0.67', 0.67, '67%'],
  ])('a stored %s is applied as %s (%s) and stored back', async (stored, level, shown) => {
    localStorage.setItem('zentrova.zoom', stored)
    const invoke = vi.fn(async () => null)
    const zoom = createZoom({ invoke })
    zoom.start()
    zoom.stop()
    await settle()
    expect(zoom.level.value).toBe(level)
    expect(zoomPercent(zoom.level.value)).toBe(shown)
    expect(localStorage.getItem('zentrova.zoom')).toBe(String(level))
    expect(invoke).toHaveBeenCalledWith('webview:set-zoom', { value: level })
    expect(zoom.changes.value).toBe(0)
  })

  it.each([
    [{ key: '=', ctrlKey: true }, 'in'],
    [{ key: '+', ctrlKey: true }, 'in'],
    [{ key: '-', ctrlKey: true }, 'out'],
    [{ key: '_', ctrlKey: true }, 'out'],
    [{ key: '0', ctrlKey: true }, 'reset'],
    [{ key: '+', ctrlKey: true, altKey: true }, null],
    [{ key: '+', ctrlKey: false }, null],
    [{ key: 'a', ctrlKey: true }, null],
  ])('key %j means %s', (e, want) => expect(zoomKey(e)).toBe(want))

  it('keys and Ctrl+wheel zoom and count each change; plain wheel is left alone', async () => {
    const zoom = createZoom({ invoke: async () => null })
    zoom.start()
    const key = new KeyboardEvent('keydown', { key: '+', ctrlKey: true, cancelable: true })
    window.dispatchEvent(key)
    expect(key.defaultPrevented).toBe(true)
    expect(zoom.level.value).toBe(1.1)
    const wheel = (deltaY, ctrlKey) => {
      const e = new WheelEvent('wheel', { deltaY, ctrlKey, cancelable: true })
      // happy-dom drops the modifier keys of a WheelEvent's init.
      Object.defineProperty(e, 'ctrlKey', { value: ctrlKey })
      window.dispatchEvent(e)
      return e.defaultPrevented
    }
    expect(wheel(100, true)).toBe(true)
    expect(zoom.level.value).toBe(1)
    expect(wheel(-100, true)).toBe(true)
    expect(zoom.level.value).toBe(1.1)
    expect(wheel(0, true)).toBe(true)
    expect(wheel(-100, false)).toBe(false)
    expect(zoom.level.value).toBe(1.1)
    expect(zoom.changes.value).toBe(3)
    const plain = new KeyboardEvent('keydown', { key: '+', ctrlKey: true, altKey: true, cancelable: true })
    window.dispatchEvent(plain)
    expect(plain.defaultPrevented).toBe(false)
    zoom.stop()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '0', ctrlKey: true }))
    expect(zoom.level.value).toBe(1.1)
  })

  it('at 2 a step in applies 2 again (a change) and only the menu test says no', () => {
    const zoom = createZoom({ invoke: async () => null })
    zoom.apply(2, false)
    zoom.zoomIn()
    expect(zoom.level.value).toBe(2)
    expect(zoom.changes.value).toBe(1)
    expect([canZoomIn(2), canZoomOut(2), canZoomIn(0.5), canZoomOut(0.5)]).toEqual([false, true, true, false])
  })

  it('a refused web-view zoom only logs; the level and stored value keep it', async () => {
    const log = { error: vi.fn() }
    const zoom = createZoom({ invoke: async () => Promise.reject(new Error('no')), log })
    zoom.zoomOut()
    await settle()
    expect(log.error).toHaveBeenCalledWith('Zoom failed:', expect.any(Error))
    expect(localStorage.getItem('zentrova.zoom')).toBe('0.9')
  })
})

describe('sidebar width', () => {
  it.each([
    [240, 400, 140],
    [600, 400, 140],
    [600, 1130, 316],
    [240, 1130, 240],
    [100, 1130, 140],
    [900, 2215, 620],
    [900, 3000, 620],
    [300.6, 1600, 301],
  ])('preferred %s in a %s px window shows %s px', (preferred, viewport, shown) => {
    expect(shownSidebarWidth(preferred, viewport)).toBe(shown)
  })

  it.each([
    ['abc', 240],
    ['0', 240],
    ['-5', 240],
    [null, 240],
    ['300.6', 300.6],
  ])('stored %j is taken as %s', (text, want) => expect(storedSidebarWidth(text)).toBe(want))

  it('a drag stores the width at release; a double-click resets and removes it', () => {
    const s = createSidebarWidth()
    s.viewport.value = 1600
    s.begin({ button: 0, clientX: 100, preventDefault() {} })
    expect(document.body.classList.contains('is-resizing-sidebar')).toBe(true)
    s.onMove({ clientX: 160.4 })
    expect(s.preferred.value).toBe(300)
    expect(localStorage.getItem('zentrova.sidebarWidth')).toBe(null)
    s.onMove({ clientX: 2000 })
    expect(s.preferred.value).toBe(448)
    s.onUp()
    expect(document.body.classList.contains('is-resizing-sidebar')).toBe(false)
    expect(localStorage.getItem('zentrova.sidebarWidth')).toBe('448')
    s.viewport.value = 1130
    expect(s.columns.value).toBe('316px 12px 1fr')
    s.viewport.value = 1600
    expect(s.shown.value).toBe(448)
    s.reset()
    expect(s.preferred.value).toBe(240)
    expect(localStorage.getItem('zentrova.sidebarWidth')).toBe(null)
  })
})

describe('update check', () => {
  const HOUR = 3600000
  it.each([
    [null, 1.7e12, true],
    ['abc', 1.7e12, true],
    [String(0), 24 * HOUR, true],
    [String(HOUR), 24 * HOUR, false],
    [String(HOUR), 25 * HOUR, true],
  ])('last %j at %s: due %s', (stored, now, due) => expect(updateCheckDue(stored, now)).toBe(due))

  it('a check 23 h ago waits; the first hourly run after 24 h asks and shows the badge', async () => {
    vi.useFakeTimers()
    const start = 100 * HOUR
    vi.setSystemTime(start)
    localStorage.setItem('zentrova_last_update_check', String(start - 23 * HOUR))
    const api = fakeApi({ 'GET /v1/updates/check': () => ({ updateAvailable: true }) })
    const check = createUpdateCheck({ api })
    await check.start()
    expect(api.get).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(HOUR)
    await settle()
    expect(api.get).toHaveBeenCalledTimes(1)
    expect(check.available.value).toBe(true)
    expect(localStorage.getItem('zentrova_last_update_check')).toBe(String(start + HOUR))
    await vi.advanceTimersByTimeAsync(HOUR)
    expect(api.get).toHaveBeenCalledTimes(1)
    check.stop()
  })

  it('a failed check is silent, stores nothing and asks again next hour', async () => {
    vi.useFakeTimers()
    const api = fakeApi({})
    const check = createUpdateCheck({ api })
    await check.start()
    expect(api.get).toHaveBeenCalledTimes(1)
    expect(localStorage.getItem('zentrova_last_update_check')).toBe(null)
    await vi.advanceTimersByTimeAsync(3600000)
    expect(api.get).toHaveBeenCalledTimes(2)
    expect(check.available.value).toBe(false)
    check.stop()
  })
})

describe('close action', () => {
  const run = async (prefs, failing = []) => {
    const calls = []
    const invoke = vi.fn(async (cmd) => {
      calls.push(cmd)
      if (failing.includes(cmd)) throw new Error(`${cmd} failed`)
      return null
    })
    const spinner = []
    const opened = []
    const toasts = []
    await runCloseAction(prefs, {
      invoke,
      setSpinner: (v) => spinner.push(v),
      openOverlay: (t) => opened.push(t),
      toastError: (t) => toasts.push(t),
    })
    return { calls, spinner, opened, toasts }
  }
  it.each([
    [{ closeAction: 'tray' }, [], ['hide_window'], [], [], []],
    [{ closeAction: 'stop' }, [], ['stop_agent', 'app_close'], [STOPPING_TEXT, false], [], []],
    [{ closeAction: 'stop' }, ['app_close'], ['stop_agent', 'app_close'], [STOPPING_TEXT, false], [], []],
    [{ closeAction: 'stop' }, ['stop_agent'], ['stop_agent'], [STOPPING_TEXT, false], [], [STOP_FAILED_TEXT]],
    [{ closeAction: '' }, [], [], [], ['close-zentrova'], []],
    [{ closeAction: 'Tray' }, [], [], [], ['close-zentrova'], []],
    [{}, [], [], [], ['close-zentrova'], []],
    [false, [], [], [], ['close-zentrova'], []],
  ])('%j (failing %j): commands %j, spinner %j, dialog %j, toast %j', async (prefs, failing, calls, spinner, opened, toasts) => {
    expect(await run(prefs, failing)).toEqual({ calls, spinner, opened, toasts })
  })
})

describe('agent widget', () => {
  it.each([
    [0, 'sites', '0 sites'],
    [1, 'sites', '1 site'],
    [2, 'webServers', '2 web servers'],
    [1, 'webServers', '1 web server'],
    [1, 'databases', '1 database server'],
    [3, 'databases', '3 database servers'],
    [1, 'mailServers', '1 inbox'],
    [0, 'mailServers', '0 inboxes'],
    [1, 'cacheServers', '1 cache'],
    [0, 'cacheServers', '0 caches'],
  ])('%s %s reads "%s"', (n, kind, text) => expect(countText(n, kind)).toBe(text))

  it.each([
    ['two sites, one of three web servers and both databases running', {
      sites: [{ id: 'a' }, { id: 'b' }],
      webServers: [{ running: true }, { running: false }, { running: false }],
      databases: [{ running: true }, { running: true }],
      mailServers: false,
      cacheServers: [],
    }, [['2 sites', '2'], ['1 web server', '1'], ['2 database servers', '2'], ['0 inboxes', '0'], ['0 caches', '0']]],
    ['ten stopped web servers count none', { webServers: Array.from({ length: 10 }, () => ({ running: false })) },
      [['0 sites', '0'], ['0 web servers', '0'], ['0 database servers', '0'], ['0 inboxes', '0'], ['0 caches', '0']]],
    ['one running inbox and cache, a stopped one beside each', {
      sites: [{ id: 'a' }],
      mailServers: [{ running: true }, { running: false }],
      cacheServers: [{ running: false }, { running: true }],
    }, [['1 site', '1'], ['0 web servers', '0'], ['0 database servers', '0'], ['1 inbox', '1'], ['1 cache', '1']]],
  ])('counts the sites and the running servers of each kind: %s', (_, status, want) => {
    expect(agentCounters(status).map((c) => [c.text, c.short])).toEqual(want)
  })

  const OWN = (port) =>
    `That's a previous Zentrova agent instance still shutting down. Zentrova is automatically retrying and will pick up port ${port} as soon as it's released - no action needed.`
  it.each([
    ['both fine', { http: { ok: true }, https: { ok: true } }, []],
    ['none', null, []],
    [
      'both held by an old agent',
      { https: { ok: false, blockedProcess: 'Zentrova-Agent.EXE ', blockedPid: 7 }, http: { ok: false, blockedProcess: 'Zentrova-Agent.EXE ', blockedPid: 7 } },
      [
        [80, true, 'Port 80 is in use by Zentrova-Agent.EXE  (PID 7)', OWN(80)],
        [443, true, 'Port 443 is in use by Zentrova-Agent.EXE  (PID 7)', OWN(443)],
      ],
    ],
    [
      '443 by no name',
      { http: { ok: true }, https: { ok: false } },
      [[443, false, "Zentrova can't bind port 443", "Sites won't load over HTTPS until it's free. Close whatever's using it. Zentrova will pick it back up automatically."]],
    ],
    [
      '80 by nginx',
      { http: { ok: false, blockedProcess: 'nginx', blockedPid: 812 }, https: { ok: true } },
      [[80, false, 'Port 80 is in use by nginx (PID 812)', "Sites won't load over HTTP until it's free. Close whatever's using it. Zentrova will pick it back up automatically."]],
    ],
  ])('router %s', (_, router, want) => {
    expect(routerWarnings(router).map((w) => [w.port, w.own, w.headline, w.text])).toEqual(want)
  })

  it('starts in its grace, runs the scan at the first "Running" only, then tells a stopped agent from a missing program', async () => {
    vi.useFakeTimers()
    const answers = [new Error('down'), { running: true, details: { router: { https: { ok: false } } } }, { running: false }, { running: true }]
    let i = 0
    const invoke = vi.fn(async () => {
      const a = answers[Math.min(i++, answers.length - 1)]
      if (a instanceof Error) throw a
      return a
    })
    const actions = { reloadBinaries: vi.fn(), reloadConfig: vi.fn() }
    const w = createAgentWidget({ invoke, desktopAvailable: async () => true, actions, setSpinner: () => {} })
    await w.start()
    expect(w.label.value).toBe('Starting')
    await vi.advanceTimersByTimeAsync(4000)
    expect(w.label.value).toBe('Running')
    expect(w.router.value).toEqual({ https: { ok: false } })
    expect(actions.reloadBinaries).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(w.label.value).toBe('Not Running')
    expect(w.router.value).toBe(null)
    await vi.advanceTimersByTimeAsync(5000)
    expect(w.label.value).toBe('Running')
    expect(actions.reloadBinaries).toHaveBeenCalledTimes(1)
    w.stop()

    // Another account on the agent's port: not running, and who holds it.
    const held = 'Port 39055 is held by the account nobody, not by Zentrova\'s agent'
    const squatted = createAgentWidget({ invoke: async () => ({ running: false, heldBy: held }), desktopAvailable: async () => true, actions, setSpinner: () => {} })
    await squatted.start()
    await vi.advanceTimersByTimeAsync(4000)
    expect(squatted.label.value).toBe('Not Running')
    expect(squatted.heldBy.value).toBe(held)
    squatted.stop()

    const lost = createAgentWidget({ invoke: async () => Promise.reject(new Error('x')), desktopAvailable: async () => false, actions, setSpinner: () => {} })
    await lost.start()
    expect(lost.label.value).toBe('Starting')
    await vi.advanceTimersByTimeAsync(4000)
    expect(lost.label.value).toBe('Error')
    lost.stop()
  })
})

describe('sites', () => {
  it.each([
    ['/opt/zentrova', { domains: ['shop.test'] }, '/opt/zentrova/logs/sites/shop.test'],
    ['/opt/zentrova/', { domains: ['shop.test'] }, '/opt/zentrova/logs/sites/shop.test'],
    ['/opt/zentrova', { domains: [] }, '/opt/zentrova/logs/sites/site'],
    ['', { domains: ['a.test'] }, '/logs/sites/a.test'],
  ])('logs of %j %j are under %s', (approot, site, folder) => {
    expect(siteLogOptions(approot, site)).toEqual([
      { name: 'access.log', value: `${folder}/access.log` },
      { name: 'error.log', value: `${folder}/error.log` },
    ])
  })

  it.each([
    [{ domains: ['a.test'], ssl: { enabled: true } }, 'https://a.test'],
    [{ domains: ['a.test'], ssl: { enabled: false } }, 'http://a.test'],
    [{ domains: ['a.test'] }, 'http://a.test'],
    [{ domains: [] }, ''],
  ])('%j opens at %j', (site, url) => expect(siteUrl(site)).toBe(url))

  it.each([
    ['web-1', { name: 'nginx', color: '#22c55e' }],
    ['nope', { name: 'unset', color: '#555' }],
  ])('a site on %s shows the pill %j', (id, pill) => {
    expect(siteServerPill({ WebServerID: id }, [{ id: 'web-1', name: 'nginx', color: '#22c55e' }])).toEqual(pill)
  })

  it.each([
    [{ preferredApps: { logsEditor: { id: 'gedit', name: 'gedit' } } }, 'Opens in gedit'],
    [{ preferredApps: { logsEditor: { id: 'kate', name: '' } } }, 'Opens in kate'],
    [{ preferredApps: { logsEditor: { id: '', name: '' } } }, 'Opens in your installed text editor'],
    [false, 'Opens in your installed text editor'],
  ])('file menus with %j say %j', (prefs, text) => expect(logsEditorNote(prefs)).toBe(text))

  it('the bottom links go to the product site and the repository', () => {
    expect(bottomLinks('https://site.example/', 'https://code.example/org/repo').map((l) => l.url)).toEqual([
      'https://site.example/docs/getting-started/what-is-zentrova',
      'https://site.example/docs/other/changelog',
      'https://code.example/org/repo/issues/new',
      'https://code.example/org/repo/discussions/new?category=ideas',
      'https://code.example/org/repo',
      'https://site.example/contact',
      'https://site.example/support-us',
    ])
  })
})
