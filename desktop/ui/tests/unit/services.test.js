import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { h, nextTick, ref } from 'vue'
import GlobalMessaging from '../../src/main/components/frame/GlobalMessaging.vue'
import GlobalOverlay from '../../src/main/components/frame/GlobalOverlay.vue'
import { AGENT_STATE_KEY, APP_ACTIONS_KEY } from '../../src/main/composables/useAppFrame.js'
import {
  cacheConfigOptions,
  cacheLogOptions,
  changePortData,
  controlStates,
  dbConfigOptions,
  dbLogOptions,
  mailChips,
  mailLogOptions,
  mailPortLines,
  phpConfigOptions,
  phpLogOptions,
  portText,
  statusPill,
  ENDED_BY_ITSELF_TEXT,
  webConfigOptions,
  webLogOptions,
  sitesOfWebServer,
} from '../../src/main/composables/serviceCards.js'
import { overlayComponents } from '../../src/main/dialogs.js'
import { databaseFiles, runtimeControls, splitPath } from '../../src/main/composables/phpMyAdminDialog.js'
import CacheServersPage from '../../src/main/components/services/CacheServersPage.vue'
import DatabasesPage from '../../src/main/components/services/DatabasesPage.vue'
import MailServersPage from '../../src/main/components/services/MailServersPage.vue'
import WebServersPage from '../../src/main/components/services/WebServersPage.vue'
import { fakeApi, mountApp, newStore, replyError, resetPage, settle, unmountAll } from './helpers.js'

afterEach(resetPage)

const names = (options) => options.map((o) => `${o.name}=${o.value}`)

describe('sites of a web server', () => {
  const sites = [
    { id: 's1', WebServerID: 'w1', domains: ['a.test', 'www.a.test'] },
    { id: 's2', WebServerID: 'w2', domains: ['b.test'] },
    { id: 's3', WebServerID: 'w1', name: 'Blog' },
    { id: 's4', WebServerID: 'w1' },
  ]
  it.each([
    ['by first domain, else name, else id', sites, 'w1', ['a.test', 'Blog', 's4']],
    ['another server', sites, 'w2', ['b.test']],
    ['no id', sites, '', []],
    ['no status yet', false, 'w1', []],
  ])('%s', (_, list, id, want) => {
    expect(sitesOfWebServer(list, id)).toEqual(want)
  })
})

describe('file menus', () => {
  const apache = { configPath: '/r/instances/web/w1/conf/httpd.conf', vhostsPath: '/r/instances/web/w1/conf/sites-enabled/vhosts.conf', logsDir: '/r/logs/w1' }
  it.each([
    ['apache: its files and php.conf beside httpd.conf', webConfigOptions(apache), [
      'httpd.conf=/r/instances/web/w1/conf/httpd.conf',
      'vhosts.conf=/r/instances/web/w1/conf/sites-enabled/vhosts.conf',
      'php.conf=/r/instances/web/w1/conf/php.conf',
    ]],
    ['nginx: no php.conf', webConfigOptions({ configPath: '/r/w2/conf/nginx.conf', vhostsPath: '/r/w2/conf/vhosts.conf' }), [
      'nginx.conf=/r/w2/conf/nginx.conf',
      'vhosts.conf=/r/w2/conf/vhosts.conf',
    ]],
    ['HTTPD.CONF counts as httpd.conf', webConfigOptions({ configPath: '/r/HTTPD.CONF' }), ['HTTPD.CONF=/r/HTTPD.CONF', 'php.conf=/r/php.conf']],
    ['no paths, no options', webConfigOptions({}), []],
    ['nginx logs', webLogOptions({ type: 'nginx', logsDir: '/r/logs/w2' }), ['error.log=/r/logs/w2/error.log', 'access.log=/r/logs/w2/access.log']],
    ['Apache logs: the files its main file names', webLogOptions({ ...apache, type: 'apache' }), [
      'apache-error.log=/r/logs/w1/apache-error.log',
      'apache-access.log=/r/logs/w1/apache-access.log',
    ]],
    ['" Apache " counts as Apache', webLogOptions({ type: ' Apache ', logsDir: '/r/l' }), ['apache-error.log=/r/l/apache-error.log', 'apache-access.log=/r/l/apache-access.log']],
    ['a logsDir ending in "/" gets one separator', webLogOptions({ logsDir: '/r/logs/' }), ['error.log=/r/logs/error.log', 'access.log=/r/logs/access.log']],
    ['an empty logsDir gives no Logs options', webLogOptions({ logsDir: '' }), []],
    ['PHP by its php.ini', phpConfigOptions({ php: { iniPath: '/r/bin/php-8.2/php.ini', binPath: '/elsewhere/php' } }), [
      'php.ini=/r/bin/php-8.2/php.ini',
      'php.ini-development=/r/bin/php-8.2/php.ini-development',
      'php.ini-production=/r/bin/php-8.2/php.ini-production',
    ]],
    ['PHP by its program', phpConfigOptions({ php: { binPath: '/r/bin/php-8.2/php-cgi' } }), [
      'php.ini=/r/bin/php-8.2/php.ini',
      'php.ini-development=/r/bin/php-8.2/php.ini-development',
      'php.ini-production=/r/bin/php-8.2/php.ini-production',
    ]],
    ['PHP without paths', phpConfigOptions({ php: { version: '8.2' } }), []],
    ['PHP log', phpLogOptions(apache), ['php_error.log=/r/logs/w1/php_error.log']],
    ['my.ini', dbConfigOptions({ myIniPath: '/r/db/my.ini' }), ['my.ini=/r/db/my.ini']],
    ['no my.ini', dbConfigOptions({}), []],
    ['database "error.log" opens mysql-error.log', dbLogOptions({ logsDir: '/r/db/logs' }), ['error.log=/r/db/logs/mysql-error.log']],
    ['mailpit.log', mailLogOptions({ logsDir: '/r/mail/logs' }), ['mailpit.log=/r/mail/logs/mailpit.log']],
    ['redis.log', cacheLogOptions({ engine: 'redis', logsDir: '/r/c/logs', instanceDir: '/r/c' }), ['redis.log=/r/c/logs/redis.log']],
    ['memcached.log and its launch command', cacheLogOptions({ engine: 'memcached', logsDir: '/r/c/logs', instanceDir: '/r/c' }), [
      'memcached.log=/r/c/logs/memcached.log',
      'launch-command.txt=/r/c/launch-command.txt',
    ]],
    ['memcached without instanceDir', cacheLogOptions({ engine: 'memcached', logsDir: '/r/c/logs' }), ['memcached.log=/r/c/logs/memcached.log']],
    ['redis.conf', cacheConfigOptions({ engine: 'redis', confPath: '/r/c/redis.conf' }), ['redis.conf=/r/c/redis.conf']],
    ['Redis without confPath', cacheConfigOptions({ engine: 'redis' }), []],
  ])('%s', (_, options, expected) => {
    expect(names(options)).toEqual(expected)
  })
})

describe('derived texts', () => {
  it.each([
    [8080, '8080'],
    [0, '—'],
    [undefined, '—'],
    [null, '—'],
    [-1, '—'],
  ])('port %s reads %s', (port, text) => {
    expect(portText(port)).toBe(text)
  })

  it.each([
    [{ smtpPort: 1025, httpPort: 8025 }, ['smtp 1025', 'http 8025']],
    [{ smtpPort: 1025, httpPort: 0 }, ['smtp 1025', 'http —']],
  ])('mail ports %j', (mail, lines) => {
    expect(mailPortLines(mail)).toEqual(lines)
  })

  it.each([
    ['webServer', { id: 'w1', ports: { http: 8080 } }, { service: 'apache', currentPort: 8080, webId: 'w1' }],
    ['webServer', { id: 'w2', type: 'nginx', ports: { http: 0 } }, { service: 'apache', currentPort: undefined, webId: 'w2' }],
    ['database', { id: 'd1', type: 'mariadb', port: 3307 }, { service: 'mysql', currentPort: 3307, dbId: 'd1' }],
    ['cacheServer', { id: 'c1', port: 6380 }, { service: 'redis', currentPort: 6380, cacheId: 'c1' }],
  ])('%s port dialog data', (kind, instance, data) => {
    expect(changePortData(kind, instance)).toEqual(data)
  })

  it.each([
    [{ running: true }, 'running', { start: false, stop: true, restart: true }],
    [{ running: false }, 'stopped', { start: true, stop: false, restart: true }],
    [{ running: 'true' }, 'stopped', { start: true, stop: false, restart: true }],
    [{}, 'stopped', { start: true, stop: false, restart: true }],
    [{ running: false, heldBy: 'port 8080 held by node (PID 42)' }, 'stopped', { start: true, stop: false, restart: true }],
  ])('%j: pill %s, buttons %j', (instance, pill, states) => {
    expect(statusPill(instance).text).toBe(pill)
    expect(statusPill(instance).detail).toBe(instance.heldBy || '')
    expect(controlStates(instance)).toEqual(states)
  })

  it.each([
    ['ended by itself', { running: false, endedByItself: true }, 'ended', ENDED_BY_ITSELF_TEXT],
    ['ended, its port held now', { running: false, endedByItself: true, heldBy: 'port 3306 held by mysqld (PID 9)' }, 'ended', 'port 3306 held by mysqld (PID 9)'],
    ['running again (a stale flag)', { running: true, endedByItself: true }, 'running', ''],
    ['stopped through Zentrova', { running: false }, 'stopped', ''],
  ])('a server %s', (_name, instance, state, detail) => {
    expect(statusPill(instance)).toMatchObject({ state, detail })
  })

  it('a web server shows as a chip on its own inbox only', () => {
    const web = [
      { id: 'w1', name: 'Apache', color: '#ff0000', mailServerId: 'm1' },
      { id: 'w2', name: 'Nginx', color: '#00ff00', mailServerId: 'm2' },
      { id: 'w3', name: 'Other', color: '#0000ff', mailServerId: '' },
      { id: 'w4', name: 'Second', color: '#000000', mailServerId: 'm1' },
    ]
    expect(mailChips({ id: 'm1' }, web).map((c) => c.name)).toEqual(['Apache', 'Second'])
    expect(mailChips({ id: 'm3' }, web)).toEqual([])
    expect(mailChips({ id: 'm1' }, false)).toEqual([])
  })

  it.each([
    ['/r/conf/phpmyadmin/php.ini', { folder: '/r/conf/phpmyadmin/', name: 'php.ini' }],
    ['php.ini', { folder: '', name: 'php.ini' }],
    ['', { folder: '', name: '' }],
  ])('phpMyAdmin file row %s', (path, parts) => {
    expect(splitPath(path)).toEqual(parts)
  })

  it.each([
    [{ running: true }, false, { start: false, stop: true, restart: true }],
    [{ running: false }, false, { start: true, stop: false, restart: true }],
    [{ running: true }, true, { start: false, stop: false, restart: false }],
  ])('phpMyAdmin runtime %j busy %s', (status, busy, states) => {
    expect(runtimeControls(status, busy)).toEqual(states)
  })

  it.each([
    [{ myIniPath: '/r/db/my.ini', logsDir: '/r/db/logs/' }, ['my.ini', 'mysql-error.log=/r/db/logs/mysql-error.log']],
    [{}, []],
  ])('phpMyAdmin database rows %j', (db, rows) => {
    expect(databaseFiles(db).map((r) => (r.label === 'my.ini' ? r.label : `${r.label}=${r.path}`))).toEqual(rows)
  })
})

// A page with the overlay host and the toast bar, the app actions faked.
function mountPage(page, doc, routes = {}) {
  const store = newStore()
  if (doc) store.dispatch('status/setStatus', doc)
  const api = fakeApi(routes)
  const actions = { refresh: vi.fn(async () => null), reloadConfig: vi.fn(async () => null) }
  const app = mountApp(() => [h(page), h(GlobalOverlay), h(GlobalMessaging)], { store, api, provide: [[APP_ACTIONS_KEY, actions]] })
  return { ...app, actions }
}
const cardOf = (el, id) => el.querySelector(`article.card[data-instance="${id}"]`)
const buttonOf = (root, test) => root.querySelector(`[data-test="${test}"]`)
const toastText = (el) => el.querySelector('.toast--open .toast__text')?.textContent
const overlayOf = (store) => store.state.global_overlay.global_overlay

const WEB = { id: 'w1', name: 'Apache', color: '#ffff00', type: 'apache', version: '2.4', running: false, ports: { http: 8080 }, php: { version: '8.2' } }

// Real timers here: the waits allow for a busy machine.
describe('service pages', { timeout: 30000 }, () => {
  it.each([
    [WebServersPage, 'webServers', 'No web servers yet', 'Add your first web server', 'webServer'],
    [DatabasesPage, 'databases', 'No database servers yet', 'Add your first database server', 'database'],
    [MailServersPage, 'mailServers', 'No mail inboxes yet', 'Start your first inbox', 'mailServer'],
    [CacheServersPage, 'cacheServers', 'No cache servers yet', 'Start your first cache server', 'cacheServer'],
  ])('%#: loading before the first status, empty with an empty list; its button adds', async (page, key, text, button, kind) => {
    const before = mountPage(page, null)
    expect(before.el.querySelector('[data-test="service-unknown"] p').textContent).toBe('Loading…')
    expect(before.el.querySelector('[data-test="service-empty"]')).toBe(null)
    expect(buttonOf(before.el, 'add-first')).toBe(null)
    unmountAll()
    const { el, store } = mountPage(page, { [key]: [] })
    expect(el.querySelector('[data-test="service-empty"] p').textContent).toBe(text)
    const add = buttonOf(el, 'add-first')
    expect(add.textContent).toBe(button)
    add.click()
    expect(overlayOf(store)).toMatchObject({ type: 'add-instance', data: { kind } })
    unmountAll()
  })

  it('with the agent down: the last known cards greyed and out of reach, or an unknown state', async () => {
    const down = ref('unreachable')
    const mount = (doc) => {
      const store = newStore()
      if (doc) store.dispatch('status/setStatus', doc)
      return mountApp(() => [h(WebServersPage)], {
        store,
        api: fakeApi({}),
        provide: [[APP_ACTIONS_KEY, {}], [AGENT_STATE_KEY, down]],
      })
    }
    const known = mount({ webServers: [{ ...WEB, running: true }] })
    expect(buttonOf(known.el, 'service-stale').textContent).toContain('last known state')
    const cards = known.el.querySelector('.service-page__cards')
    expect(cards.classList.contains('is-stale')).toBe(true)
    expect(cards.hasAttribute('inert')).toBe(true)
    unmountAll()
    const unknown = mount(null)
    expect(unknown.el.querySelector('[data-test="service-unknown"] p').textContent).toContain('not known')
    unmountAll()
  })

  it('a card per instance with its pill, buttons by state, and its label on its colour', async () => {
    const { el } = mountPage(WebServersPage, { webServers: [WEB, { ...WEB, id: 'w2', name: 'Nginx', color: '#111111', type: 'nginx', running: true }] })
    const stopped = cardOf(el, 'w1')
    const running = cardOf(el, 'w2')
    expect(buttonOf(stopped, 'status-pill').textContent).toBe('stopped')
    expect(buttonOf(running, 'status-pill').textContent).toBe('running')
    expect([buttonOf(stopped, 'start').disabled, buttonOf(stopped, 'stop').disabled, buttonOf(stopped, 'restart').disabled]).toEqual([false, true, false])
    expect([buttonOf(running, 'start').disabled, buttonOf(running, 'stop').disabled, buttonOf(running, 'restart').disabled]).toEqual([true, false, false])
    const label = buttonOf(stopped, 'card-label')
    expect(label.style.color).toMatch(/^(#000000|rgb\(0, 0, 0\))$/)
    expect(String(label.style.fontWeight)).toBe('500')
    expect(String(buttonOf(running, 'card-label').style.fontWeight)).toBe('400')
    expect(el.querySelector('[data-test="add-instance"]').textContent).toContain('add web server')
  })

  it('a site rules file nginx refused is named with its message on its server', () => {
    const refused = { file: '/r/conf/site-rules/shop.test.conf', message: 'nginx: [emerg] unknown directive "x"', siteId: 's1' }
    const { el } = mountPage(WebServersPage, {
      webServers: [{ ...WEB, running: true, siteRulesErrors: [refused] }, { ...WEB, id: 'w2', name: 'Other', siteRulesErrors: [] }],
    })
    const said = cardOf(el, 'w1').querySelectorAll('[data-test="site-rules-error"]')
    expect(said.length).toBe(1)
    expect(said[0].textContent).toContain(refused.file)
    expect(said[0].textContent).toContain(refused.message)
    expect(cardOf(el, 'w2').querySelector('[data-test="site-rules-error"]')).toBeNull()
  })

  it('a web server whose last start failed says so while it is stopped', () => {
    const failed = 'webengine start: apache start: (24) Too many open files'
    const { el } = mountPage(WebServersPage, {
      webServers: [
        { ...WEB, lastStartError: failed },
        { ...WEB, id: 'w2', name: 'Other', running: true, lastStartError: 'an older failure' },
        { ...WEB, id: 'w3', name: 'Third', lastStartError: '' },
      ],
    })
    expect(cardOf(el, 'w1').querySelector('[data-test="last-start-error"]').textContent).toContain(failed)
    expect(cardOf(el, 'w2').querySelector('[data-test="last-start-error"]')).toBeNull()
    expect(cardOf(el, 'w3').querySelector('[data-test="last-start-error"]')).toBeNull()
  })

  it('a start shows on its own card, not under the page spinner; a refusal shows the agent\'s text and refreshes; a success refreshes', async () => {
    let refuse
    const { el, api, actions, store } = mountPage(WebServersPage, { webServers: [WEB] }, {
      'POST /v1/webengine/start?webId=w1': () =>
        new Promise((_, fail) => (refuse = () => fail(replyError(409, 'Conflict', 'port 8080 is already in use by PID 42 (nc)\n')))),
    })
    buttonOf(cardOf(el, 'w1'), 'start').click()
    await settle()
    await nextTick()
    expect(cardOf(el, 'w1').querySelector('[data-test="status-pill"]').textContent).toBe('starting…')
    expect(['start', 'stop', 'restart'].map((b) => buttonOf(cardOf(el, 'w1'), b).disabled)).toEqual([true, true, true])
    expect(store.state.spinner.spinnerVisible).toBe(false)
    refuse()
    await settle()
    await nextTick()
    expect(api.post).toHaveBeenCalledWith('/v1/webengine/start?webId=w1')
    expect(toastText(el)).toBe('port 8080 is already in use by PID 42 (nc)')
    expect(cardOf(el, 'w1').querySelector('[data-test="status-pill"]').textContent).toBe('stopped')
    expect(actions.refresh).toHaveBeenCalledWith(false)
    api.routes['POST /v1/webengine/start?webId=w1'] = () => ({ ok: true })
    actions.refresh.mockClear()
    buttonOf(cardOf(el, 'w1'), 'start').click()
    await settle()
    expect(actions.refresh).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['the stop fails: no start, the stop\'s text', () => {
      throw replyError(500, 'Internal Server Error', 'redis stop timeout: busy')
    }, 0, 'redis stop timeout: busy'],
    ['no reply at all', null, 0, 'Restart failed'],
    ['both work', () => ({ ok: true }), 1, undefined],
  ])('restart: %s', async (_, stop, starts, toast) => {
    const routes = { 'POST /v1/cacheengine/start?cacheId=c1': vi.fn(() => ({ ok: true })) }
    if (stop) routes['POST /v1/cacheengine/stop?cacheId=c1'] = stop
    const { el, actions } = mountPage(CacheServersPage, { cacheServers: [{ id: 'c1', name: 'R', engine: 'redis', running: true, port: 6379 }] }, routes)
    buttonOf(cardOf(el, 'c1'), 'restart').click()
    await settle()
    await nextTick()
    expect(routes['POST /v1/cacheengine/start?cacheId=c1']).toHaveBeenCalledTimes(starts)
    expect(toastText(el)).toBe(toast)
    expect(actions.refresh).toHaveBeenCalled()
  })

  it.each([
    ['inbox start', MailServersPage, { mailServers: [{ id: 'm1', name: 'Inbox', running: false }] }, 'm1', 'start', 'Start failed'],
    ['cache stop', CacheServersPage, { cacheServers: [{ id: 'c1', name: 'M', engine: 'memcached', running: true }] }, 'c1', 'stop', 'Stop failed'],
    ['web server start', WebServersPage, { webServers: [WEB] }, 'w1', 'start', 'Start failed'],
  ])('%s without any reply reads "%5$s"', async (_, page, doc, id, button, text) => {
    const { el } = mountPage(page, doc)
    buttonOf(cardOf(el, id), button).click()
    await settle()
    await nextTick()
    expect(toastText(el)).toBe(text)
  })

  it('the cards open their dialogs with the data those dialogs take', async () => {
    const db = { id: 'd1', name: 'DB', color: '#2563eb', type: 'mariadb', running: false, port: 3307 }
    const { el, store } = mountPage(DatabasesPage, { databases: [db] })
    const card = cardOf(el, 'd1')
    expect(buttonOf(card, 'phpmyadmin').disabled).toBe(true)
    for (const [test, type, data] of [
      ['change-port', 'change-port', { service: 'mysql', currentPort: 3307, dbId: 'd1' }],
      ['db-connection-info', 'db-env-info', { database: db }],
      ['card-edit', 'edit-metadata', { instance: db, kind: 'database' }],
      ['card-remove', 'remove-confirmation', { instance: db, kind: 'database' }],
    ]) {
      buttonOf(card, test).click()
      expect(overlayOf(store)).toMatchObject({ type, data })
    }
    store.dispatch('status/setStatus', { databases: [{ ...db, running: true }] })
    await nextTick()
    const pma = buttonOf(cardOf(el, 'd1'), 'phpmyadmin')
    expect(pma.disabled).toBe(false)
    pma.click()
    expect(overlayOf(store)).toMatchObject({ type: 'phpmyadmin', data: { ...db, running: true } })
  })

  it('web, mail and cache cards: Switch PHP, chips, Open Inbox, Redis-only port and Config', async () => {
    const nginx = { ...WEB, id: 'w2', name: 'Nginx', mailServerId: 'm1' }
    const doc = {
      webServers: [WEB, nginx],
      mailServers: [{ id: 'm1', name: 'Inbox', running: false, smtpPort: 1025, httpPort: 0 }, { id: 'm2', name: 'Other', running: true, smtpPort: 1026, httpPort: 8026 }],
      cacheServers: [{ id: 'c1', name: 'R', engine: 'redis', port: 6379 }, { id: 'c2', name: 'M', engine: 'memcached', port: 0 }],
    }
    const routes = { 'POST /v1/mailengine/inbox-open?mailId=m2': vi.fn(() => ({ ok: true, url: 'http://127.0.0.1:8026/?zentrova_open=' + 'a'.repeat(64), page: '/r/instances/mail/m2/access/page-b.html' })) }
    let mounted = mountPage(WebServersPage, doc)
    buttonOf(cardOf(mounted.el, 'w2'), 'switch-php').click()
    expect(overlayOf(mounted.store)).toMatchObject({ type: 'change-php', data: { currentServer: nginx } })
    buttonOf(cardOf(mounted.el, 'w2'), 'change-port').click()
    expect(overlayOf(mounted.store).data).toEqual({ service: 'apache', currentPort: 8080, webId: 'w2' })
    unmountAll()

    mounted = mountPage(MailServersPage, doc, routes)
    const inbox = cardOf(mounted.el, 'm1')
    expect([...inbox.querySelectorAll('[data-test="mail-chip"]')].map((c) => c.textContent)).toEqual(['Nginx'])
    expect(cardOf(mounted.el, 'm2').textContent).toContain('No web servers connected')
    expect(buttonOf(inbox, 'port-cell').textContent).toBe('smtp 1025http —')
    expect(buttonOf(inbox, 'open-inbox').disabled).toBe(true)
    expect(buttonOf(inbox, 'change-port')).toBeNull()
    const calls = []
    window.__ZENTROVA_DESKTOP__ = { invoke: async (command, args) => calls.push([command, args]) }
    buttonOf(cardOf(mounted.el, 'm2'), 'open-inbox').click()
    // The page that posts the inbox's one-time key: the address with the key is on no command line.
    await vi.waitFor(() => expect(calls).toEqual([['opener:open-path', { path: '/r/instances/mail/m2/access/page-b.html' }]]), { timeout: 10000 })
    expect(mounted.api.post).toHaveBeenCalledWith('/v1/mailengine/inbox-open?mailId=m2')
    buttonOf(inbox, 'manage-webservers').click()
    expect(overlayOf(mounted.store)).toMatchObject({ type: 'manage-mail-webservers', data: { mailServer: doc.mailServers[0] } })
    unmountAll()

    mounted = mountPage(CacheServersPage, doc)
    const redis = cardOf(mounted.el, 'c1')
    const memcached = cardOf(mounted.el, 'c2')
    const menus = (card) => [...card.querySelectorAll('.dropdown__trigger')].map((b) => b.textContent.trim())
    expect(menus(redis)).toEqual(['Logs', 'Config'])
    expect(menus(memcached)).toEqual(['Logs'])
    expect(buttonOf(memcached, 'change-port')).toBeNull()
    expect(buttonOf(memcached, 'port-cell').textContent).toBe('port —')
    expect(memcached.textContent).toContain('Memcached')
    buttonOf(redis, 'change-port').click()
    expect(overlayOf(mounted.store).data).toEqual({ service: 'redis', currentPort: 6379, cacheId: 'c1' })
  })
})

// Real timers here: the waits allow for a busy machine.
describe('phpMyAdmin dialog', { timeout: 30000 }, () => {
  beforeAll(async () => {
    await overlayComponents.phpmyadmin.__asyncLoader()
  })
  const DB = { id: 'd1', name: 'Main DB', color: '#2563eb', running: true, myIniPath: '/r/db/my.ini', logsDir: '/r/db/logs', port: 3307, type: 'mariadb' }
  const STATUS = {
    running: true,
    port: 41873,
    phpVersion: '8.2.36',
    needsRestart: false,
    phpIniPath: '/r/conf/phpmyadmin/php.ini',
    configIncPath: '/r/conf/phpmyadmin/config.inc.php',
    runtimeLogPath: '/r/logs/phpmyadmin-runtime.log',
    errorLogPath: '/r/logs/phpmyadmin-runtime-error.log',
    uploadsDir: '/r/uploads',
  }
  function mountDialog(routes, db = DB) {
    const mounted = mountPage({ render: () => null }, null, routes)
    mounted.store.dispatch('global_overlay/setOverlay', { type: 'phpmyadmin', data: db })
    return mounted
  }
  const text = (el, test) => el.querySelector(`[data-test="${test}"]`)?.textContent.trim()

  it('prepares, shows the runtime, stops it and opens phpMyAdmin in the browser', async () => {
    let status = { ...STATUS }
    const routes = {
      'GET /v1/databases/phpmyadmin-status': vi.fn(() => status),
      'POST /v1/databases/phpmyadmin-stop': vi.fn(() => {
        status = { ...STATUS, running: false, port: undefined }
        return { ok: true }
      }),
      'POST /v1/databases/phpmyadmin-open': vi.fn(() => ({ ok: true, url: 'http://127.0.0.1:41873/index.php?route=/&server=2&zentrova_open=' + 'a'.repeat(64), page: '/r/conf/phpmyadmin/access/page-b.html' })),
    }
    const calls = []
    window.__ZENTROVA_DESKTOP__ = { invoke: async (command, args) => calls.push([command, args]) }
    const { el, api, store } = mountDialog(routes)
    await vi.waitFor(() => expect(text(el, 'pma-state')).toBe('running'), { timeout: 10000 })
    expect(api.get).toHaveBeenCalledWith('/v1/databases/phpmyadmin-status', { params: { prepare: 1, dbId: 'd1' } })
    expect(store.state.spinner.spinnerVisible).toBe(false)
    expect(text(el, 'pma-php')).toBe('PHP 8.2.36')
    expect(text(el, 'pma-port')).toBe('port 41873')
    expect(el.querySelector('[data-test="pma-database"]').textContent).toContain('/r/db/logs/mysql-error.log')
    expect(el.querySelector('[data-test="pma-start"]').disabled).toBe(true)

    el.querySelector('[data-test="pma-stop"]').click()
    await vi.waitFor(() => expect(text(el, 'pma-state')).toBe('stopped'), { timeout: 10000 })
    expect(el.querySelector('[data-test="pma-port"]')).toBeNull()
    expect(el.querySelector('[data-test="pma-start"]').disabled).toBe(false)
    expect(el.querySelector('[data-test="pma-stop"]').disabled).toBe(true)

    el.querySelector('[data-test="pma-start"]').click()
    await vi.waitFor(() => expect(routes['POST /v1/databases/phpmyadmin-open']).toHaveBeenCalledTimes(1), { timeout: 10000 })
    await settle()
    expect(calls).toEqual([])

    el.querySelector('[data-test="pma-open"]').click()
    // The page that posts the key is opened: the address with the key is on no command line.
    await vi.waitFor(() => expect(calls).toEqual([['opener:open-path', { path: '/r/conf/phpmyadmin/access/page-b.html' }]]), { timeout: 10000 })
    expect(api.post).toHaveBeenCalledWith('/v1/databases/phpmyadmin-open', { dbId: 'd1' })
  })

  it('a failed preparation shows the agent\'s text and "Try again", which prepares again', async () => {
    let fail = true
    const routes = {
      'GET /v1/databases/phpmyadmin-status': vi.fn(() => {
        if (fail) throw replyError(500, 'Internal Server Error', { error: 'cannot prepare phpMyAdmin: no php runtime' })
        return STATUS
      }),
    }
    const { el } = mountDialog(routes, { ...DB, running: false, myIniPath: '', logsDir: '' })
    await vi.waitFor(() => expect(el.querySelector('[data-test="pma-retry"]')).not.toBeNull(), { timeout: 10000 })
    expect(el.querySelector('.api-error').textContent).toContain('cannot prepare phpMyAdmin: no php runtime')
    expect(el.querySelector('[data-test="pma-state"]')).toBeNull()
    fail = false
    el.querySelector('[data-test="pma-retry"]').click()
    await vi.waitFor(() => expect(text(el, 'pma-state')).toBe('running'), { timeout: 10000 })
    expect(routes['GET /v1/databases/phpmyadmin-status']).toHaveBeenCalledTimes(2)
    expect(el.querySelector('.api-error')).toBeNull()
    expect(el.querySelector('[data-test="pma-open"]').disabled).toBe(true)
    expect(el.textContent).toContain('Database server is not running. Turn it on first.')
    expect(el.querySelector('[data-test="pma-database"]')).toBeNull()
  })

  it('a runtime log is opened with create on, php.ini without', async () => {
    const routes = {
      'GET /v1/databases/phpmyadmin-status': () => ({ ...STATUS, needsRestart: true }),
      'POST /v1/openfile': vi.fn(() => ({ ok: true })),
    }
    const { el, api } = mountDialog(routes)
    await vi.waitFor(() => expect(text(el, 'pma-state')).toBe('running'), { timeout: 10000 })
    expect(text(el, 'pma-needs-restart')).toBe('Config changes are waiting for a restart to take effect.')
    el.querySelector('[aria-label="Open php.ini"]').click()
    el.querySelector('[aria-label="Open Runtime log"]').click()
    await settle()
    expect(api.post).toHaveBeenCalledWith('/v1/openfile', { path: '/r/conf/phpmyadmin/php.ini', create: false })
    expect(api.post).toHaveBeenCalledWith('/v1/openfile', { path: '/r/logs/phpmyadmin-runtime.log', create: true })
  })
})
