import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { h } from 'vue'
import GlobalMessaging from '../../src/main/components/frame/GlobalMessaging.vue'
import GlobalOverlay from '../../src/main/components/frame/GlobalOverlay.vue'
import { cacheBlocks, cacheEngineLabel, databaseBlocks, databaseEngineLabel, mailBlocks } from '../../src/main/composables/connectionInfo.js'
import { NEW_INSTANCE_COLOR, addInstanceBody, canAddInstance, isCustomColor, labelReady, mailRows } from '../../src/main/composables/instanceForms.js'
import { currentPhpId, hasOffer, phpOffers, runtimeOffers } from '../../src/main/composables/instanceOffers.js'
import { checkPort, portRequest, portTitle, stepPort } from '../../src/main/composables/portChange.js'
import { APP_ACTIONS_KEY } from '../../src/main/composables/useAppFrame.js'
import { overlayComponents } from '../../src/main/dialogs.js'
import { fakeApi, mountApp, replyError, settle, unmountAll } from './helpers.js'

const rec = (id, kind, engine, version, extra = {}) => ({ ID: id, Kind: kind, Engine: engine, Version: version, RootDir: `/r/bin/${id}`, ...extra })
const NGINX = rec('nginx-1.22.1', 'webserver', 'nginx', '1.22.1')
const PHP82 = rec('php-8.2.7', 'php', 'php', '8.2.7')
const PHP83 = rec('php-8.3.1', 'PHP', '', '8.3.1')
const PY = rec('python-3.11', 'python', 'python', '3.11.2')
const MARIA = rec('mariadb-10.11.6', 'database', 'mariadb', '10.11.6')
const REDIS = rec('redis-7.0.15', 'cacheserver', 'redis', '7.0.15')
const MAIL = rec('mailpit-2.1', 'mailserver', 'mailpit', '2.1.0')
const REMOTE = { ID: 'php-8.4.0', Kind: 'php', Engine: 'php', Version: '8.4.0', sourceUrl: 'https://x/php.zip' }
const NODE = rec('node-20', 'node', 'node', '20.11.1')
const INSTALLING = [{ title: 'Installing php-8.4.0', started: '2026-01-01T00:00:00Z' }]

describe('runtime offers', () => {
  const all = [NGINX, PHP82, PHP83, PY, MARIA, REDIS, MAIL, REMOTE, NODE]
  it.each([
    ['no job', [], { webServers: [NGINX], languages: [PHP82, PHP83, PY], databases: [MARIA], mailServers: [MAIL], cacheServers: [REDIS] }],
    ['a catalogue entry being installed', INSTALLING, { languages: [PHP82, PHP83, PY, REMOTE] }],
    ['its job finished', [{ ...INSTALLING[0], finished: '2026-01-01T00:01:00Z' }], { languages: [PHP82, PHP83, PY] }],
  ])('%s', (_, jobs, want) => {
    const offers = runtimeOffers(all, jobs)
    for (const [key, list] of Object.entries(want)) expect(offers[key]).toEqual(list)
  })

  it.each([
    ['webServer', { webServers: [NGINX], languages: [PHP82] }, true],
    ['webServer', { webServers: [NGINX], languages: [] }, false],
    ['webServer', { webServers: [], languages: [PHP82] }, false],
    ['database', { databases: [MARIA] }, true],
    ['mailServer', { mailServers: [] }, false],
    ['cacheServer', { cacheServers: [REDIS] }, true],
    ['nonsense', { cacheServers: [REDIS] }, false],
  ])('%s can be made from %o: %s', (kind, offers, want) => {
    expect(hasOffer(kind, offers)).toBe(want)
  })

  it('PHP runtimes by kind, engine or executable name, installed or on their way', () => {
    const byExe = { ID: 'custom-php', Kind: 'lang', Executable: '/opt/x/bin/php', RootDir: '/opt/x' }
    const byWinExe = { ID: 'win-php', Kind: '', Executable: 'C:\\php\\PHP.EXE', RootDir: 'C:\\php' }
    const notPhp = { ID: 'phpx', Kind: 'tool', Executable: '/opt/phpx', RootDir: '/opt' }
    expect(phpOffers([PHP82, PHP83, byExe, byWinExe, notPhp, REMOTE, NGINX], []).map((r) => r.ID)).toEqual(['php-8.2.7', 'php-8.3.1', 'custom-php', 'win-php'])
    expect(phpOffers([REMOTE], INSTALLING)).toEqual([REMOTE])
  })

  it.each([
    ['its binaryId', { binaryId: 'php-8.3.1', version: '8.2.7' }, 'php-8.3.1'],
    ['BinaryID spelling', { BinaryID: 'php-8.3.1' }, 'php-8.3.1'],
    ['a gone id falls back to the version', { binaryId: 'gone', version: '8.2.7' }, 'php-8.2.7'],
    ['only a version', { version: '8.3.1' }, 'php-8.3.1'],
    ['nothing matching', { version: '7.4.0' }, ''],
    ['no PHP section', undefined, ''],
  ])('current PHP runtime: %s', (_, php, want) => {
    expect(currentPhpId({ id: 'w', php }, [PHP82, PHP83])).toBe(want)
  })
})

// WCAG's contrast ratio of two #rrggbb colours.
function contrast(a, b) {
  const lum = (hex) => {
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
    return 0.2126 * r + 0.7152 * g + 0.0722 * b
  }
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}

describe('label and creation', () => {
  // A new instance's frame and label are drawn in its colour on the page's
  // background: it has to stand out in both themes.
  const sheet = readFileSync(join(import.meta.dirname, '../../src/shared/base.css'), 'utf8')
  const themeColour = (theme, name) => new RegExp(`\\[data-theme='${theme}'\\] \\{[^}]*--${name}: (#[0-9a-f]{6})`).exec(sheet)[1]
  it.each([
    ['dark', 'bg'],
    ['dark', 'bg-raised'],
    ['light', 'bg'],
    ['light', 'bg-raised'],
  ])('the new-instance colour stands out on the %s theme\'s --%s', (theme, name) => {
    expect(contrast(NEW_INSTANCE_COLOR, themeColour(theme, name))).toBeGreaterThanOrEqual(3)
  })

  it.each([
    ['', '#333333', false],
    ['a', '#333333', false],
    ['  ', '#333333', true],
    ['ab', '', false],
    ['ab', '#', false],
    ['ab', '#cf0000', true],
  ])('name %j colour %j ready: %s', (name, color, want) => {
    expect(labelReady(name, color)).toBe(want)
  })

  it.each([
    ['#3245B1', false],
    ['#333333', true],
    ['', true],
  ])('colour %s is custom: %s', (color, want) => {
    expect(isCustomColor(color, ['#3245b1', '#eab308'])).toBe(want)
  })

  it.each([
    ['webServer', { webServers: 'nginx-1.22.1', languages: 'php-8.2.7' }, true, { selectedWebServer: 'nginx-1.22.1', selectedBackendLanguage: 'php-8.2.7' }],
    ['webServer', { webServers: 'nginx-1.22.1' }, false, { selectedWebServer: 'nginx-1.22.1', selectedBackendLanguage: '' }],
    ['database', { databases: 'mariadb-10.11.6' }, true, { selectedDatabase: 'mariadb-10.11.6' }],
    ['mailServer', { mailServers: 'mailpit-2.1' }, true, { selectedMailServer: 'mailpit-2.1' }],
    ['cacheServer', {}, false, { selectedCacheServer: '' }],
  ])('%s with %o: Submit %s, body', (kind, choices, ready, fields) => {
    expect(canAddInstance(kind, { name: 'My server', color: '#333333', choices })).toBe(ready)
    expect(canAddInstance(kind, { name: 'M', color: '#333333', choices })).toBe(false)
    expect(addInstanceBody(kind, { name: 'My server', color: '#333333', choices })).toEqual({ postData: { name: 'My server', color: '#333333', kind, ...fields } })
  })
})

describe('port change', () => {
  it.each([
    ['', 1, 1],
    [null, 1, 1],
    ['8080', 8081, 8079],
    [1, 2, 1],
    ['0', 1, 1],
  ])('from %j: up %d, down %d', (value, up, down) => {
    expect(stepPort(value, 1)).toBe(up)
    expect(stepPort(value, -1)).toBe(down)
  })

  const RANGE = 'A port is a whole number from 1 to 65535.'
  it.each([
    ['', false, ''],
    ['0', false, RANGE],
    ['-5', false, RANGE],
    ['80.5', false, RANGE],
    ['65536', false, RANGE],
    ['abc', false, RANGE],
    ['8e3', false, RANGE],
    ['0x50', false, RANGE],
    [' 8080 ', true, ''],
    ['1', true, ''],
    [65535, true, ''],
  ])('%j: sendable %s', (value, ok, message) => {
    expect(checkPort(value)).toEqual({ ok, message })
  })

  const ids = { webId: 'web-1', dbId: 'db-1', cacheId: 'cache-1' }
  it.each([
    ['apache', 'Change Apache Port', '/v1/webengine/port', { webId: 'web-1', dbId: null, cacheId: null }],
    ['nginx', 'Change Apache Port', '/v1/webengine/port', { webId: 'web-1', dbId: null, cacheId: null }],
    ['mysql', 'Change MySQL Port', '/v1/dbengine/port', { webId: null, dbId: 'db-1', cacheId: null }],
    ['redis', 'Change Redis Port', '/v1/cacheengine/port', { webId: null, dbId: null, cacheId: 'cache-1' }],
  ])('%s: title, route and body', async (service, title, path, idKeys) => {
    expect(portTitle(service)).toBe(title)
    const api = fakeApi({ [`POST ${path}`]: () => ({ ok: true }) })
    await portRequest(service, ids, '6380').send(api)
    expect(api.post).toHaveBeenCalledWith(path, { port: 6380, ...idKeys })
    expect(Object.keys(api.post.mock.calls[0][1])).not.toContain('restart')
  })
})

describe('connection info blocks', () => {
  const texts = (blocks) => blocks.map((b) => [b.heading, b.file, b.text])
  it('mail', () => {
    expect(texts(mailBlocks({ name: 'Inbox', smtpPort: 1025 }))).toEqual([
      ['Laravel', '.env', 'MAIL_MAILER=smtp\nMAIL_HOST=127.0.0.1\nMAIL_PORT=1025\nMAIL_USERNAME=null\nMAIL_PASSWORD=null\nMAIL_ENCRYPTION=null'],
      ['Symfony', '.env', 'MAILER_DSN=smtp://127.0.0.1:1025'],
    ])
  })
  it.each([
    ['redis', 'Redis', 'REDIS_HOST=127.0.0.1\nREDIS_PASSWORD=null\nREDIS_PORT=6390'],
    ['memcached', 'Memcached', 'MEMCACHED_HOST=127.0.0.1\nMEMCACHED_PORT=6390'],
    ['', 'Memcached', 'MEMCACHED_HOST=127.0.0.1\nMEMCACHED_PORT=6390'],
  ])('cache %j: %s', (engine, label, text) => {
    expect(cacheEngineLabel({ engine })).toBe(label)
    expect(texts(cacheBlocks({ engine, port: 6390 }))).toEqual([['Laravel', '.env', text]])
  })
  it.each([
    ['MariaDB', 'MariaDB'],
    ['mysql', 'MySQL'],
    ['', 'MySQL'],
  ])('database %j: %s, still DB_CONNECTION=mysql', (type, label) => {
    expect(databaseEngineLabel({ type })).toBe(label)
    expect(texts(databaseBlocks({ type, port: 3307 }, 'pw1'))).toEqual([
      ['Laravel', '.env', 'DB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_PORT=3307\nDB_DATABASE=your_database\nDB_USERNAME=zentrova\nDB_PASSWORD=pw1'],
      [
        'WordPress',
        'wp-config.php',
        "define( 'DB_NAME', 'your_database' );\ndefine( 'DB_USER', 'zentrova' );\ndefine( 'DB_PASSWORD', 'pw1' );\ndefine( 'DB_HOST', '127.0.0.1:3307' );",
      ],
    ])
  })
  it("a quote or backslash in the password stays inside wp-config.php's string", () => {
    expect(databaseBlocks({ port: 1 }, "a'b\\")[1].text).toContain("define( 'DB_PASSWORD', 'a\\'b\\\\' );")
  })
})

describe('mail rows', () => {
  const webs = [
    { id: 'w1', name: 'A', mailServerId: 'm1' },
    { id: 'w2', name: 'B', mailServerId: 'm2' },
    { id: 'w3', name: 'C' },
    { id: 'w4', name: 'D', mailServerId: 'gone' },
  ]
  it('per server: connected, on another inbox (by name, else id), none', () => {
    const rows = mailRows(webs, [{ id: 'm1', name: 'Inbox 1' }, { id: 'm2', name: 'Inbox 2' }], 'm1')
    expect(rows.map((r) => [r.server.id, r.state, r.tag, r.button, r.target])).toEqual([
      ['w1', 'connected', 'Connected', 'Remove', ''],
      ['w2', 'elsewhere', 'On Inbox 2', 'Move here', 'm1'],
      ['w3', 'none', '', 'Add', 'm1'],
      ['w4', 'elsewhere', 'On gone', 'Move here', 'm1'],
    ])
    expect(mailRows(false, false, 'm1')).toEqual([])
  })
})

// The dialogs themselves, through the overlay host with a stand-in agent.
const TYPES = ['add-instance', 'edit-metadata', 'change-php', 'change-port', 'manage-mail-webservers', 'mail-env-info', 'cache-env-info', 'db-env-info']
beforeAll(async () => {
  for (const type of TYPES) await overlayComponents[type].__asyncLoader()
})

describe('instance dialogs', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    unmountAll()
    document.body.innerHTML = ''
    vi.useRealTimers()
  })

  function mount(routes) {
    const actions = { refresh: vi.fn(async () => null), reloadConfig: vi.fn(async () => null) }
    const api = fakeApi(routes)
    const app = mountApp(() => [h(GlobalOverlay), h(GlobalMessaging)], { api, provide: [[APP_ACTIONS_KEY, actions]] })
    return { ...app, actions }
  }
  async function open(store, type, data) {
    store.dispatch('global_overlay/setOverlay', { type, data })
    await vi.advanceTimersByTimeAsync(10)
    await settle()
  }
  const button = (el, text) => [...el.querySelectorAll('.overlay button')].find((b) => b.textContent.trim() === text)
  const typeOf = (store) => store.state.global_overlay.global_overlay.type
  async function type(input, value) {
    input.value = value
    input.dispatchEvent(new Event('input'))
    await settle()
  }

  it('add-instance: message while nothing to offer, then lists with the only choices made; Submit once named, saying why until then; failure stays', async () => {
    let list = [NGINX]
    const { el, store, api, actions } = mount({
      'GET /v1/runtimes/list-with-remote': () => ({ binaries: list }),
      'POST /v1/instances/add-new': () => {
        throw replyError(400, 'Bad Request', 'name is required\n')
      },
    })
    await open(store, 'add-instance', { kind: 'webServer' })
    expect(el.querySelector('h2').textContent).toBe('Add New Web Server')
    expect(el.querySelector('[data-test="add-instance-empty"]').textContent).toContain('No web server engine and/or backend language')
    list = [NGINX, PHP82, REMOTE]
    store.dispatch('status/setJobs', INSTALLING)
    await settle()
    expect(el.querySelector('[data-test="add-instance-empty"]')).toBeNull()
    const pending = el.querySelector('[data-runtime="php-8.4.0"]')
    expect(pending.disabled).toBe(true)
    expect(pending.textContent).toContain('Installing…')
    const submit = el.querySelector('[data-test="add-instance-submit"]')
    const waits = () => el.querySelector('[data-test="add-instance-waits"]')?.textContent
    // The one choosable runtime of each list starts chosen; Submit says it
    // waits for the name.
    for (const id of ['nginx-1.22.1', 'php-8.2.7']) expect(el.querySelector(`[data-runtime="${id}"]`).classList.contains('is-chosen')).toBe(true)
    expect(submit.disabled).toBe(true)
    expect(waits()).toBe('Give it a name of two characters or more.')
    await type(el.querySelector('[data-test="label-name"]'), '  ')
    await settle()
    expect(el.querySelector('[data-test="label-custom"]').getAttribute('aria-pressed')).toBe('true')
    expect(submit.disabled).toBe(false)
    expect(waits()).toBeUndefined()
    submit.click()
    await settle()
    expect(api.post).toHaveBeenCalledWith('/v1/instances/add-new', {
      postData: { name: '  ', color: NEW_INSTANCE_COLOR, kind: 'webServer', selectedWebServer: 'nginx-1.22.1', selectedBackendLanguage: 'php-8.2.7' },
    })
    expect(el.querySelector('.api-error').textContent).toContain('name is required')
    expect(typeOf(store)).toBe('add-instance')
    expect(actions.reloadConfig).not.toHaveBeenCalled()
  })

  it('add-instance: while the runtime list loads it says so, not that nothing is installed', async () => {
    let answer
    const { el, store } = mount({ 'GET /v1/runtimes/list-with-remote': () => new Promise((ok) => (answer = ok)) })
    await open(store, 'add-instance', { kind: 'mailServer' })
    expect(el.querySelector('[data-test="add-instance-empty"]')).toBeNull()
    expect(el.querySelector('[data-test="add-instance-loading"]').textContent).toContain('Looking for the installed runtimes')
    answer({ binaries: [] })
    await settle()
    expect(el.querySelector('[data-test="add-instance-loading"]')).toBeNull()
    expect(el.querySelector('[data-test="add-instance-empty"]').textContent).toContain('No mail catcher installed yet')
  })

  it('edit-metadata: no colour keeps Submit off; a preset enables it; success reloads and closes; the remove link leads on', async () => {
    const { el, store, api, actions } = mount({ 'POST /v1/instances/edit-metadata': () => ({ ok: true }) })
    const instance = { id: 'cache-1', name: 'Cache', engine: 'redis' }
    await open(store, 'edit-metadata', { instance, kind: 'cacheServer' })
    expect(el.querySelector('[data-test="redis-hint"] code').textContent).toBe('redis.conf')
    const submit = el.querySelector('[data-test="edit-submit"]')
    expect(submit.disabled).toBe(true)
    el.querySelector('[aria-label="Colour #cf0000"]').click()
    await settle()
    expect(submit.disabled).toBe(false)
    submit.click()
    await settle()
    expect(api.post).toHaveBeenCalledWith('/v1/instances/edit-metadata', { name: 'Cache', color: '#cf0000', ID: 'cache-1', kind: 'cacheServer' })
    expect(actions.reloadConfig).toHaveBeenCalledWith(true)
    expect(store.state.global_overlay.closing).toBe(true)

    await open(store, 'edit-metadata', { instance, kind: 'cacheServer' })
    button(el, 'Remove Cache Server').click()
    await settle()
    expect(store.state.global_overlay.global_overlay).toMatchObject({ type: 'remove-confirmation', data: { instance, kind: 'cacheServer' } })
  })

  it('change-php: the version-only server gets its current runtime; Switch PHP only for another', async () => {
    const { el, store, api } = mount({
      'GET /v1/runtimes/list-with-remote': () => ({ Binaries: [PHP82, PHP83, NGINX] }),
      'POST /v1/instances/php/switch': () => ({ ok: true }),
    })
    await open(store, 'change-php', { currentServer: { id: 'web-1', name: 'Web', php: { version: '8.2.7' } } })
    const submit = el.querySelector('[data-test="switch-php-submit"]')
    expect(el.querySelector('[data-runtime="php-8.2.7"]').textContent).toContain('(current)')
    expect(el.querySelector('[data-runtime="php-8.3.1"]').textContent).toContain('PHP 8.3.1')
    expect(submit.disabled).toBe(true)
    el.querySelector('[data-runtime="php-8.3.1"]').click()
    await settle()
    expect(submit.disabled).toBe(false)
    submit.click()
    await settle()
    expect(api.post).toHaveBeenCalledWith('/v1/instances/php/switch', { webId: 'web-1', phpBinaryId: 'php-8.3.1' })
  })

  it('change-port: arrows, Save off for 0 and fractions, a refusal shows under the field with the keyboard in it', async () => {
    const { el, store, api, actions } = mount({
      'POST /v1/cacheengine/port': () => {
        throw replyError(409, 'Conflict', 'port 6380 is already in use by PID 7 (redis-server)\n')
      },
    })
    await open(store, 'change-port', { service: 'redis', currentPort: 0, cacheId: 'cache-1' })
    const input = el.querySelector('[data-test="port-input"]')
    const save = el.querySelector('[data-test="port-save"]')
    expect(input.value).toBe('')
    expect(save.disabled).toBe(true)
    el.querySelector('[data-test="port-down"]').click()
    await settle()
    expect(input.value).toBe('1')
    await type(input, '6379.5')
    expect(save.disabled).toBe(true)
    expect(el.querySelector('.port__problem').textContent).toContain('1 to 65535')
    await type(input, '6379')
    el.querySelector('[data-test="port-up"]').click()
    await settle()
    expect(input.value).toBe('6380')
    save.click()
    await settle()
    expect(api.post).toHaveBeenCalledWith('/v1/cacheengine/port', { port: 6380, dbId: null, webId: null, cacheId: 'cache-1' })
    const box = el.querySelector('.api-error')
    expect(box.textContent).toContain('already in use by PID 7')
    // By the field, above Cancel and Save, named by the field; the keyboard
    // back in the field with the value selected for the next try.
    expect(box.closest('.field').contains(input)).toBe(true)
    expect(input.getAttribute('aria-describedby')).toContain('new-port-refusal')
    expect(document.activeElement).toBe(input)
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 4])
    expect(actions.refresh).not.toHaveBeenCalled()
    expect(typeOf(store)).toBe('change-port')
    // Another port typed: the refusal of the one sent goes.
    await type(input, '6381')
    expect(el.querySelector('.api-error')).toBeNull()
    expect(typeOf(store)).toBe('change-port')
  })

  it('change-port: opens with the current port selected, so typing replaces it', async () => {
    const { el, store } = mount({})
    await open(store, 'change-port', { service: 'mysql', currentPort: 8080, dbId: 'db-1' })
    const input = el.querySelector('[data-test="port-input"]')
    expect(document.activeElement).toBe(input)
    expect([input.value, input.selectionStart, input.selectionEnd]).toEqual(['8080', 0, 4])
  })

  it('manage-mail-webservers: rows follow the store; Move here sends this inbox', async () => {
    const { el, store, api, actions } = mount({ 'POST /v1/instances/mail/assign': () => ({ ok: true }) })
    store.dispatch('status/setStatus', {
      webServers: [
        { id: 'w1', name: 'A', type: 'nginx', version: '1.22.1', mailServerId: 'm2' },
        { id: 'w2', name: 'B', type: 'apache', version: '2.4.57' },
      ],
      mailServers: [{ id: 'm1', name: 'Inbox 1' }, { id: 'm2', name: 'Inbox 2' }],
    })
    await open(store, 'manage-mail-webservers', { mailServer: { id: 'm1', name: 'Inbox 1' } })
    expect(el.querySelector('h2').textContent).toBe('Web serversInbox 1')
    const row = () => el.querySelector('[data-web="w1"]')
    expect(row().textContent).toContain('On Inbox 2')
    expect(row().textContent).toContain('nginx 1.22.1')
    button(el, 'Move here').click()
    await settle()
    expect(api.post).toHaveBeenCalledWith('/v1/instances/mail/assign', { webId: 'w1', mailServerId: 'm1' })
    expect(actions.reloadConfig).toHaveBeenCalled()
    store.dispatch('status/setStatus', { webServers: [{ id: 'w1', name: 'A', mailServerId: 'm1' }] })
    await settle()
    expect(row().dataset.state).toBe('connected')
    expect(typeOf(store)).toBe('manage-mail-webservers')
  })

  it.each([
    ['mail-env-info', { mailServer: { name: 'Inbox', smtpPort: 1025 } }, 'Copied .env block.', 'MAILER_DSN=smtp://127.0.0.1:1025'],
    ['cache-env-info', { cacheServer: { name: 'Mem', engine: 'memcached', port: 11211 } }, 'Copied .env block.', 'MEMCACHED_HOST=127.0.0.1\nMEMCACHED_PORT=11211'],
    ['db-env-info', { database: { name: 'Maria', type: 'mariadb', port: 3307 } }, 'Copied connection block.', 'DB_PASSWORD=s3cret'],
  ])('%s: the shown block is what is copied, with its toast', async (kind, data, toast, part) => {
    const writeText = vi.fn(async () => {})
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    const { el, store } = mount({ 'GET /v1/instances/database-account': () => ({ user: 'zentrova', password: 's3cret' }) })
    await open(store, kind, data)
    const shown = el.querySelectorAll('[data-test="env-text"]')
    const last = shown[shown.length - 1].textContent
    expect([...shown].map((s) => s.textContent).join('\n')).toContain(part)
    const copies = el.querySelectorAll('[data-test="env-copy"]')
    copies[copies.length - 1].click()
    await settle()
    expect(writeText).toHaveBeenLastCalledWith(last)
    expect(last.endsWith('\n')).toBe(false)
    expect(store.state.global_messaging.message).toMatchObject({ type: 'success', text: toast })
  })
})

// Vue's scoped styles keep only what is inside :global(...), so a selector
// going on after it would style the page itself (a theme rule for a badge
// becoming one for <html>).
describe('scoped styles', () => {
  it('no :global(...) is followed by more selector', async () => {
    const { readdirSync, readFileSync, statSync } = await import('node:fs')
    const { join } = await import('node:path')
    const files = []
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name)
        if (statSync(path).isDirectory()) walk(path)
        else if (name.endsWith('.vue')) files.push(path)
      }
    }
    walk(join(import.meta.dirname, '../../src'))
    const styles = (text) => [...text.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1].replace(/\/\*[\s\S]*?\*\//g, ''))
    const offenders = files.filter((f) => styles(readFileSync(f, 'utf8')).some((css) => /:global\([^)]*\)\s*[^\s{,]/.test(css)))
    expect(offenders).toEqual([])
  })
})
