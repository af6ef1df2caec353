import { describe, expect, it, vi } from 'vitest'
import { bulkResult, bulkTargets, countRows, createAgentClient, engineCall, filterSites, listsOf, reachableSites, serverDetail, siteUrl, themeOf } from '../../src/tray/tray.js'
import { openProject, openTerminal } from '../../src/main/api/routes.js'
import cache from '../../src/main/engines/cache.js'
import mail from '../../src/main/engines/mail.js'
import {
  BROWSE,
  activeSectionAt,
  choiceForSelection,
  failedWithReason,
  fades,
  lanStatus,
  localhostChanged,
  localhostValid,
  offerUnset,
  pickerEntries,
  pickerLabel,
  saveOptimistically,
} from '../../src/main/composables/preferencesDialog.js'
import { changelogAddress, downloadDecision, formatSize, installPossible, releaseInstaller, shownVersions, siteAddress, siteOf } from '../../src/main/composables/updatesDialog.js'
import { siteRow, terminalName } from '../../src/main/composables/terminalDialog.js'

describe('tray result bar', () => {
  it.each([
    ['start', 0, 0, 0, true, 'All services already running'],
    ['start', 2, 2, 0, true, 'Started 2/2'],
    ['start', 1, 2, 1, false, '1/2 started.  1 failed'],
    ['stop', 0, 0, 0, true, 'All services already stopped'],
    ['stop', 3, 3, 0, true, 'Stopped 3/3'],
    ['stop', 0, 2, 2, false, '0/2 stopped.  2 failed'],
    ['restart', 0, 0, 0, true, 'No services configured'],
    ['restart', 2, 2, 0, true, 'Restarted 2/2'],
    ['restart', 1, 3, 2, false, '1/3 restarted.  2 failed'],
  ])('%s s=%i n=%i f=%i', (action, s, n, f, ok, text) => {
    expect(bulkResult(action, s, n, f)).toEqual({ ok, text })
  })

  const web = [
    { id: 'w1', running: true },
    { id: 'w2', running: false },
    { id: 'w3' },
  ]
  const db = [
    { id: 'd1', running: false },
    { id: 'd2', running: true },
  ]
  it.each([
    ['start', ['w2', 'w3', 'd1']],
    ['stop', ['w1', 'd2']],
    ['restart', ['w1', 'w2', 'w3', 'd1', 'd2']],
  ])('%s targets web servers first', (action, ids) => {
    expect(bulkTargets(action, web, db).map((t) => t.server.id)).toEqual(ids)
  })

  it('reads the lists, the theme and the reachable sites of a status document', () => {
    expect(listsOf({ webServers: web, sites: 'x' })).toEqual({ webServers: web, databases: [], mailServers: [], cacheServers: [], sites: [] })
    expect([themeOf({ preferences: { theme: 'light' } }), themeOf({ preferences: { theme: '' } }), themeOf(null)]).toEqual(['light', 'dark', 'dark'])
    const sites = [
      { id: 'a', WebServerID: 'w1' },
      { id: 'b', WebServerID: 'w2' },
    ]
    expect(reachableSites(web, sites).map((s) => s.id)).toEqual(['a'])
    expect(siteUrl({ domains: ['shop.test', 'x.test'], ssl: { enabled: true } })).toBe('https://shop.test')
    expect(siteUrl({ domains: ['shop.test'] })).toBe('http://shop.test')
    expect(siteUrl({ domains: [] })).toBe('')
  })
})

describe('tray rows', () => {
  it('counts the running servers of every kind, mail and caches too, then the sites', () => {
    const lists = listsOf({
      webServers: [{ running: true }, { running: false }],
      databases: [{ running: false }],
      mailServers: [{ running: true }],
      cacheServers: [{ running: true }, { running: true }],
      sites: [{ id: 'a' }, { id: 'b' }],
    })
    expect(countRows(lists, 1)).toEqual([
      { panel: 'webServers', on: true, text: '1 web server running' },
      { panel: 'databases', on: false, text: '0 databases running' },
      { panel: 'mailServers', on: true, text: '1 inbox running' },
      { panel: 'cacheServers', on: true, text: '2 caches running' },
      { panel: 'sites', on: true, text: '2 sites' },
    ])
  })

  it.each([
    [{ type: 'nginx', ports: { http: 8081 } }, 'nginx · :8081'],
    [{ type: 'apache', ports: { http: 80 } }, 'Apache · :80'],
    [{ type: 'mariadb', port: 3307 }, 'MariaDB · :3307'],
    [{ type: 'apache', ports: { http: 0 } }, 'Apache'],
    [{ engine: 'redis', port: 6379 }, 'Redis · :6379'],
    [{ type: 'maildev', httpPort: 8025 }, 'maildev · :8025'],
    [{}, ''],
  ])('server %j reads %j', (server, want) => {
    expect(serverDetail(server)).toBe(want)
  })

  const many = Array.from({ length: 200 }, (_, i) => ({ id: `s${i}`, domains: [`project-${String(i).padStart(3, '0')}-app.test`] }))
  it.each([
    ['', 200],
    ['  ', 200],
    ['042', 1],
    ['PROJECT-1', 100],
    ['nothing', 0],
  ])('filter %j keeps %i of 200 sites', (text, n) => {
    expect(filterSites(many, text).length).toBe(n)
  })
})

describe('tray agent client', () => {
  // Each call against a fetch that records what goes out: [url, init].
  it.each([
    ['a web server start, its id encoded', (c) => engineCall('web', 'start')(c, 'a b&c'), ['http://a/v1/webengine/start?webId=a%20b%26c', { method: 'POST' }]],
    ['a database stop', (c) => engineCall('db', 'stop')(c, 'd/1'), ['http://a/v1/dbengine/stop?dbId=d%2F1', { method: 'POST' }]],
    ['a mail server start', (c) => mail.routes.start(c, 'm=1'), ['http://a/v1/mailengine/start?mailId=m%3D1', { method: 'POST' }]],
    ['a mail server stop', (c) => mail.routes.stop(c, 'm#1'), ['http://a/v1/mailengine/stop?mailId=m%231', { method: 'POST' }]],
    ['a cache server start', (c) => cache.routes.start(c, 'c?1'), ['http://a/v1/cacheengine/start?cacheId=c%3F1', { method: 'POST' }]],
    [
      "a site's terminal, a JSON body",
      (c) => openTerminal(c, 's1'),
      ['http://a/v1/terminals/open', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"siteId":"s1","terminalId":"auto"}' }],
    ],
    ['a project', (c) => openProject(c, '/p'), ['http://a/v1/openproject', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"path":"/p"}' }]],
  ])('%s', async (_, run, sent) => {
    const fetchFn = vi.fn(async () => ({ ok: true, status: 200 }))
    await expect(run(createAgentClient('http://a', fetchFn))).resolves.toEqual({ data: null })
    expect(fetchFn.mock.calls).toEqual([sent])
  })

  it('fails with the reply text, else the status text', async () => {
    const refusing = (text) => createAgentClient('http://a', async () => ({ ok: false, status: 500, statusText: 'Internal Server Error', text: async () => text }))
    await expect(openProject(refusing('no code editor selected\n'), '/p')).rejects.toThrow(/^no code editor selected$/)
    await expect(openProject(refusing(''), '/p')).rejects.toThrow('Internal Server Error')
  })
})

describe('preferences section tracking', () => {
  const ids = ['a', 'b', 'c']
  const tops = [0, 400, 800]
  it.each([
    ['no overflow keeps the section', { scrollTop: 0, scrollHeight: 500, clientHeight: 500 }, null],
    ['one pixel of overflow is none', { scrollTop: 0, scrollHeight: 501, clientHeight: 500 }, null],
    ['top', { scrollTop: 0, scrollHeight: 1200, clientHeight: 400 }, 'a'],
    ['half way: probe at 400 + 0.5 * 400', { scrollTop: 400, scrollHeight: 1200, clientHeight: 400 }, 'b'],
    ['three quarters: probe at 600 + 0.75 * 400', { scrollTop: 600, scrollHeight: 1200, clientHeight: 400 }, 'c'],
    ['a quarter: probe at 200 + 0.25 * 400', { scrollTop: 200, scrollHeight: 1200, clientHeight: 400 }, 'a'],
    ['just past b', { scrollTop: 320, scrollHeight: 1200, clientHeight: 400 }, 'b'],
    ['bottom', { scrollTop: 800, scrollHeight: 1200, clientHeight: 400 }, 'c'],
  ])('%s', (_, area, active) => {
    expect(activeSectionAt(area, tops, ids)).toBe(active)
  })

  it.each([
    [{ scrollTop: 0, scrollHeight: 400, clientHeight: 400 }, { top: false, bottom: false }],
    [{ scrollTop: 0, scrollHeight: 800, clientHeight: 400 }, { top: false, bottom: true }],
    [{ scrollTop: 200, scrollHeight: 800, clientHeight: 400 }, { top: true, bottom: true }],
    [{ scrollTop: 399, scrollHeight: 800, clientHeight: 400 }, { top: true, bottom: false }],
  ])('fades of %o', (area, shown) => {
    expect(fades(area)).toEqual(shown)
  })

  it.each([
    [{}, true, 'Saved. No running servers needed a restart.'],
    [{ attemptedRestart: ['a'], restarted: ['a'], failedRestart: [] }, true, 'Saved. Restarted 1 of 1 running server.'],
    [{ attemptedRestart: ['a', 'b'], restarted: ['a', 'b'], failedRestart: [] }, true, 'Saved. Restarted 2 of 2 running servers.'],
    [{ attemptedRestart: ['a', 'b'], restarted: ['a'], failedRestart: ['b'] }, false, 'Saved, but 1 of 2 servers failed to restart. Restart it manually to apply the change.'],
  ])('LAN status of %o', (reply, good, text) => {
    expect(lanStatus(reply)).toEqual({ good, text })
  })

  it('checks and compares the localhost settings', () => {
    const saved = { enabled: false, path: '/srv/app', webServerID: 'web-1' }
    expect(localhostValid({ enabled: true, path: '/srv/app', webServerID: '' })).toBe(false)
    expect(localhostValid({ enabled: false, path: '', webServerID: '' })).toBe(true)
    expect(localhostChanged({ ...saved }, saved)).toBe(false)
    expect(localhostChanged({ ...saved, enabled: true }, saved)).toBe(true)
  })
})

describe('application picker', () => {
  const apps = [
    { id: 'xterm', name: 'XTerm', available: true, exe: '/usr/bin/xterm' },
    { id: 'kitty', name: 'Kitty', available: false },
  ]
  const entries = (choice, extra = {}) => pickerEntries({ choice, apps, ...extra }).map((e) => [e.key, e.label, e.value, e.current])

  it.each([
    ['unset', { id: '', name: '', path: '' }, [['unset', 'Unset', '', true], ['app:xterm', 'XTerm', 'xterm', false], ['browse', 'Choose a program…', BROWSE, false]]],
    ['a detected one', { id: 'xterm', name: 'XTerm', path: '' }, [['unset', 'Unset', '', false], ['app:xterm', 'XTerm', 'xterm', true], ['browse', 'Choose a program…', BROWSE, false]]],
    ['a custom one', { id: 'custom', name: 'my-term', path: '/opt/t/my-term' }, [['unset', 'Unset', '', false], ['app:xterm', 'XTerm', 'xterm', false], ['custom', 'my-term', null, true], ['browse', 'Choose a program…', BROWSE, false]]],
  ])('offers for %s', (_, choice, want) => {
    expect(entries(choice)).toEqual(want)
  })

  it.each([
    [{ id: '', name: '', path: '' }, apps, 'Unset'],
    [{ id: 'custom', name: 'x', path: 'C:\\Tools\\wt.exe' }, apps, 'wt.exe'],
    [{ id: 'xterm', name: 'Old', path: '' }, apps, 'XTerm'],
    [{ id: 'kitty', name: 'Kitty (saved)', path: '' }, apps, 'Kitty (saved)'],
    [{ id: 'gone', name: '', path: '' }, apps, 'Unset'],
  ])('labels %o', (choice, list, label) => {
    expect(pickerLabel(choice, list)).toBe(label)
  })

  it('offers unset when the choice is unset or nothing is available, and maps a selection to a choice', () => {
    expect(offerUnset({ id: 'xterm' }, apps)).toBe(false)
    expect(offerUnset({ id: 'xterm' }, [{ id: 'kitty', available: false }])).toBe(true)
    expect(offerUnset({ id: '' }, apps)).toBe(true)
    expect(pickerEntries({ choice: { id: 'xterm', name: '', path: '' }, apps, offerUnset: false }).map((e) => e.key)).toEqual(['app:xterm', 'browse'])
    expect(choiceForSelection('', apps)).toEqual({ id: '', name: '', path: '' })
    expect(choiceForSelection('xterm', apps)).toEqual({ id: 'xterm', name: 'XTerm', path: '/usr/bin/xterm' })
    expect(choiceForSelection('nope', apps)).toBe(null)
  })
})

describe('updates dialog', () => {
  const reply = (over = {}) => ({
    current: { version: '1.8.2', commit: 'abcdef0123456', buildDate: '2026-11-01' },
    latest: { latest: { version: '1.9.0', installer: { url: 'https://x/w.exe' }, linuxInstaller: { url: 'https://x/l.run', sha256: 'aa' } } },
    updateAvailable: true,
    ...over,
  })
  it.each([
    ['nothing downloaded', reply(), false],
    ['the latest downloaded', reply({ downloaded: { version: '1.9.0' } }), true],
    ['an older one downloaded', reply({ downloaded: { version: '1.8.9' } }), false],
    ['no update available', reply({ updateAvailable: false, downloaded: { version: '1.9.0' } }), false],
    ['no latest version', reply({ latest: { latest: { version: '' } }, downloaded: { version: '' } }), false],
    ['no reply', null, false],
  ])('install possible: %s', (_, r, want) => {
    expect(installPossible(r)).toBe(want)
  })

  it.each([
    [reply(), { current: '1.8.2', commit: 'abcdef01', buildDate: '2026-11-01', latest: '1.9.0' }],
    [{}, { current: 'unknown', commit: 'unknown', buildDate: 'unknown', latest: 'unknown' }],
  ])('shown versions', (r, want) => {
    expect(shownVersions(r)).toEqual(want)
  })

  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1536, '1.5 KB'],
    [1572864, '1.5 MB'],
    [5 * 1024 ** 4, '5120.0 GB'],
    [undefined, ''],
  ])('size %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })

  it('builds addresses on the product site and picks this system\'s installer', () => {
    const site = 'https://site.example/'
    expect(siteAddress('HTTPS://cdn.example/a.png', site)).toBe('HTTPS://cdn.example/a.png')
    expect(siteAddress('img/a.png', site)).toBe('https://site.example/img/a.png')
    expect(siteAddress('/blog/x', site)).toBe('https://site.example/blog/x')
    expect(siteAddress('', site)).toBe('')
    expect(changelogAddress({}, site)).toBe('https://site.example/docs/other/changelog')
    expect(changelogAddress({ changelogUrl: 'https://c/x' }, site)).toBe('https://c/x')
    // Entries' relative addresses go to the site the agent reads, as its
    // changelogUrl names it, not to the site built in.
    expect(siteOf({ changelogUrl: 'http://127.0.0.1:4100/docs/other/changelog' }, site)).toBe('http://127.0.0.1:4100')
    expect(siteAddress('img/a.png', siteOf({ changelogUrl: 'http://127.0.0.1:4100/docs/other/changelog' }, site))).toBe(
      'http://127.0.0.1:4100/img/a.png',
    )
    expect(siteOf({ changelogUrl: 'https://c/x' }, site)).toBe(site)
    expect(siteOf(null, site)).toBe(site)
    expect(releaseInstaller(reply().latest.latest).url).toBe('https://x/l.run')
    expect(releaseInstaller({ installer: { url: 'https://x/w.exe' } }).url).toBe('https://x/w.exe')
    expect(downloadDecision(reply({ updateAvailable: false }))).toEqual({ hint: 'You are already up to date.' })
    expect(downloadDecision(reply({ latest: { latest: { version: '1.9.0' } } }))).toEqual({ hint: 'Installer URL missing.' })
    expect(downloadDecision(reply())).toEqual({ start: true })
  })
})

describe('terminal dialog', () => {
  const webServers = [
    { id: 'w1', name: 'Nginx', color: '#123456', php: { enabled: true, version: '8.2.1', mode: 'cgi' } },
    { id: 'w2', name: 'Apache', color: '#fff', php: { enabled: false, version: '8.1' } },
  ]
  it.each([
    ['PHP on its server', { WebServerID: 'w1', node: { enabled: true, version: '20' } }, ['Nginx', '#123456', '8.2.1', 'cgi', '20', true]],
    ['no PHP', { WebServerID: 'w2' }, ['Apache', '#fff', null, null, null, false]],
    ['an unknown server', { WebServerID: 'gone' }, ['no server', 'transparent', null, null, null, false]],
    ['no server key', {}, ['no server', 'transparent', null, null, null, false]],
  ])('%s', (_, site, want) => {
    const r = siteRow(site, webServers)
    expect([r.serverName, r.color, r.phpVersion, r.phpMode, r.nodeVersion, r.canOpen]).toEqual(want)
  })
  it.each([
    [{ preferredApps: { terminal: { id: 'xterm', name: 'XTerm' } } }, 'XTerm'],
    [{ preferredApps: { terminal: { id: 'xterm', name: '' } } }, 'xterm'],
    [{}, 'Zentrova default'],
  ])('terminal name', (prefs, name) => {
    expect(terminalName(prefs)).toBe(name)
  })
})

describe('a control that saves at once', () => {
  it.each([
    // name, the save's result, what the control shows after, failures reported
    ['a saved change stays', { ok: true, data: 1 }, true, []],
    ['a refused change goes back and is reported', { ok: false, error: 'refused' }, false, ['refused']],
  ])('%s', async (_, result, after, reported) => {
    const state = { on: false }
    const failures = []
    let shownDuringSave = null
    const res = await saveOptimistically(
      state,
      'on',
      true,
      async () => {
        shownDuringSave = state.on
        return result
      },
      (error) => failures.push([error, state.on]),
    )
    expect(res).toBe(result)
    expect(shownDuringSave).toBe(true)
    expect(state.on).toBe(after)
    // A failure is reported while the new value still shows, then put back.
    expect(failures).toEqual(reported.map((e) => [e, true]))
  })
})

describe('preferences failures', () => {
  it.each([
    ['the agent\'s reason', { response: { data: 'the program and its folders must belong to root or alice\n' } }, 'Failed to save preferred app: the program and its folders must belong to root or alice'],
    ['a JSON error', { response: { data: { error: 'refused' } } }, 'Failed to save preferred app: refused'],
    ['no reply', new Error('Network Error'), 'Failed to save preferred app.'],
  ])('%s', (_, error, want) => {
    expect(failedWithReason('Failed to save preferred app.', error)).toBe(want)
  })
})
