// The instance dialogs against the real agent and the real servers of an
// installation: new database, Redis, Memcached and inbox instances, a Redis
// server moved to another port while it runs, a web server switched to
// another PHP runtime and connected to the inbox, a label edited, the three
// connection-info blocks, and a stopped instance removed through its label
// dialog. Each dialog is opened from the service pages' buttons and shot in
// both themes.

import { cpSync, readFileSync } from 'node:fs'
import { connect, createServer } from 'node:net'
import { join } from 'node:path'
import { agentCall, check, dispatch, shot, sleep, waitFor } from './kit.mjs'

// A second PHP runtime folder beside the installed one (the same programs
// under another version's name), so a web server has one to switch to.
const SECOND_PHP = 'php-8.2.99'
export const options = {
  beforeAgent: async (ctx) => {
    const bin = join(ctx.root, 'bin')
    const yaml = readFileSync(join(ctx.root, 'binaries.yaml'), 'utf8')
    const php = /id: (php-[0-9.]+)/.exec(yaml)[1]
    cpSync(join(bin, php), join(bin, SECOND_PHP), { recursive: true, verbatimSymlinks: true })
  },
}

const freePort = () =>
  new Promise((ok) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => ok(port))
    })
  })

// Redis's answer to PING on a port, or the connection's failure.
function redisPing(port) {
  return new Promise((ok, fail) => {
    const sock = connect(port, '127.0.0.1')
    let got = ''
    sock.setTimeout(3000, () => sock.destroy(new Error('no answer')))
    sock.on('connect', () => sock.write('PING\r\n'))
    sock.on('data', (d) => {
      got += d
      if (got.includes('\r\n')) {
        sock.end()
        ok(got.trim())
      }
    })
    sock.on('error', fail)
  })
}

const status = () => agentCall('GET', '/v1/status')
const storeState = (page) => page.evaluate(() => JSON.parse(JSON.stringify(document.querySelector('#app').__vue_app__.config.globalProperties.$store.state.status)))

export default async function run(ctx) {
  const page = await ctx.newMainPage()
  await waitFor('the page to have the status', async () => Array.isArray((await storeState(page)).webServers))
  const dialogBox = page.locator('.overlay--active .overlay__dialog')
  const setTheme = (theme) => page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
  async function shootBoth(name) {
    await dispatch(page, 'global_messaging/setMessage', false) // an earlier copy's toast
    await sleep(350) // the fade-in
    for (const theme of ['light', 'dark']) {
      await setTheme(theme)
      await shot(page, `dialog-${name}-${theme}`)
    }
    await setTheme('light')
  }
  const closed = (timeout = 15000) => page.locator('.overlay').waitFor({ state: 'detached', timeout })
  const button = (name) => dialogBox.getByRole('button', { name, exact: true })
  // The pages open the dialogs, as a user does: a tab, then a card's button.
  const TAB = { webServer: 'Web Servers', database: 'Database Servers', mailServer: 'Mail Inboxes', cacheServer: 'Redis / Cache Servers' }
  const tab = (kind) => page.getByRole('tab', { name: TAB[kind] }).click()
  const card = (id) => page.locator(`.card[data-instance="${id}"]`)
  async function fromCard(kind, id, test) {
    await tab(kind)
    await card(id).locator(`[data-test="${test}"]`).click()
    await dialogBox.waitFor()
  }

  await agentCall('GET', '/v1/runtimes/search-installed')
  const runtimes = (await agentCall('GET', '/v1/runtimes/list-with-remote')).binaries
  const runtime = (engine) => runtimes.find((r) => String(r.Engine).toLowerCase() === engine && r.RootDir)
  const ids = Object.fromEntries(['mariadb', 'redis', 'memcached', 'mailpit', 'php'].map((e) => [e, runtime(e) && runtime(e).ID]))
  check(ids.mariadb && ids.redis && ids.memcached && ids.mailpit, `the installation has the runtimes (${JSON.stringify(ids)})`)
  check(runtimes.some((r) => r.ID === SECOND_PHP && r.RootDir), 'the second PHP runtime is registered')

  // New instances through "add-instance", one of each kind.
  async function addInstance(kind, name, runtimeId, color, shotName) {
    await tab(kind)
    const pageOf = page.locator(`[data-page-kind="${kind}"]`)
    await pageOf.locator('[data-test="add-first"], [data-test="add-instance"]').first().click()
    const submit = dialogBox.locator('[data-test="add-instance-submit"]')
    await submit.waitFor()
    check(await submit.isDisabled(), `${kind}: Submit waits for a name and a runtime`)
    await dialogBox.locator('[data-test="label-name"]').fill(name)
    if (color) await dialogBox.getByRole('button', { name: `Colour ${color}` }).click()
    await dialogBox.locator(`[data-runtime="${runtimeId}"]`).click()
    check(await dialogBox.locator(`[data-runtime="${runtimeId}"]`).evaluate((b) => b.classList.contains('is-chosen')), `${kind}: the chosen runtime shows chosen`)
    if (shotName) await shootBoth(shotName)
    await submit.click()
    await closed(180000)
  }
  const byName = (list, name) => (list || []).find((x) => x.name === name)

  await addInstance('database', 'Shop DB', ids.mariadb, '#307241', 'add-instance-database')
  let doc = await status()
  const db = byName(doc.databases, 'Shop DB')
  check(db && db.color === '#307241' && db.type.toLowerCase() === 'mariadb', `the agent made the database server (${db && db.id}, port ${db && db.port})`)

  await addInstance('cacheServer', 'Sessions', ids.redis, '#eab308', 'add-instance-cache')
  await addInstance('cacheServer', 'Fragments', ids.memcached, null, null)
  await addInstance('mailServer', 'Inbox', ids.mailpit, '#3245b1', 'add-instance-mail')
  doc = await status()
  const redis = byName(doc.cacheServers, 'Sessions')
  const memcached = byName(doc.cacheServers, 'Fragments')
  const inbox = byName(doc.mailServers, 'Inbox')
  check(redis && redis.engine === 'redis' && memcached && memcached.engine === 'memcached' && memcached.color === '#64748b', 'the agent made both cache servers')
  check(inbox && inbox.smtpPort > 0, `the agent made the inbox (SMTP ${inbox && inbox.smtpPort})`)
  await waitFor('the page to show the new instances', async () => {
    const s = await storeState(page)
    return byName(s.cacheServers, 'Fragments') && byName(s.mailServers, 'Inbox') && byName(s.databases, 'Shop DB')
  })
  check(true, 'the page reloaded the configuration after each creation')

  // A web server's dialog with the engines and PHP runtimes to choose from.
  await tab('webServer')
  await page.locator('[data-page-kind="webServer"] [data-test="add-instance"]').click()
  await dialogBox.locator('[data-runtime]').first().waitFor()
  check((await dialogBox.locator('h3').allInnerTexts()).join('|') === 'Installed Web Server Engines|Installed Back End Languages', 'a web server offers engines and back-end languages')
  await dialogBox.locator('[data-test="label-name"]').fill('  ')
  await dialogBox.locator('[data-runtime]').first().click()
  await dialogBox.locator(`[data-runtime="${SECOND_PHP}"]`).click()
  await dialogBox.locator('[data-test="add-instance-submit"]').click()
  await dialogBox.locator('.api-error').waitFor()
  check((await dialogBox.locator('.api-error').innerText()).includes('name is required'), 'a blank name gets the agent\'s 400 in the dialog, which stays')
  await shootBoth('add-instance-web-refused')
  await button('Cancel').click()
  await closed()

  // Redis moved while it runs: the agent restarts it on the new port.
  await agentCall('POST', `/v1/cacheengine/start?cacheId=${encodeURIComponent(redis.id)}`)
  check((await redisPing(redis.port)) === '+PONG', `Redis answers on its port ${redis.port}`)
  const newPort = await freePort()
  await tab('cacheServer')
  await waitFor('the card to show Redis running', async () => (await card(redis.id).getAttribute('data-running')) === 'true')
  await fromCard('cacheServer', redis.id, 'change-port')
  const portInput = dialogBox.locator('[data-test="port-input"]')
  await portInput.waitFor()
  check((await dialogBox.locator('h2').innerText()) === 'Change Redis Port', 'the port dialog is titled for Redis')
  check((await portInput.inputValue()) === String(redis.port), 'the field starts with the current port')
  const selectedInField = () => portInput.evaluate((el) => document.activeElement === el && el.selectionStart === 0 && el.selectionEnd === el.value.length && el.value.length > 0)
  await waitFor('the current port selected in the field', selectedInField)
  check(true, 'the dialog opens with the keyboard in the field and its value selected')
  // Typing replaces the value; a port another server has is refused, the
  // reason under the field, the keyboard still in it, the value selected.
  const taken = (await status()).databases[0].port
  await page.keyboard.type(String(taken))
  check((await portInput.inputValue()) === String(taken), `typing replaces the port (${await portInput.inputValue()})`)
  await portInput.press('Enter')
  const refusal = dialogBox.locator('[data-test="port-refusal"] .api-error')
  await refusal.waitFor({ timeout: 30000 })
  check((await refusal.innerText()).includes(String(taken)), `the agent's refusal names the port (${(await refusal.innerText()).replace(/\s+/g, ' ')})`)
  await waitFor('the keyboard back in the field', selectedInField)
  check(true, 'after the refusal the keyboard is in the field with its value selected')
  const placed = await dialogBox.evaluate((box) => {
    const error = box.querySelector('[data-test="port-refusal"]').getBoundingClientRect()
    const actions = box.querySelector('.dlg__actions').getBoundingClientRect()
    const field = box.querySelector('[data-test="port-input"]').getBoundingClientRect()
    return error.top >= field.bottom && error.bottom <= actions.top
  })
  check(placed, 'the refusal sits under the field, above Cancel and Save')
  await shootBoth('change-port-refused')
  await portInput.fill('70000')
  check(await dialogBox.locator('[data-test="port-save"]').isDisabled(), 'a number above 65535 cannot be saved')
  await portInput.fill(String(newPort - 1))
  await dialogBox.locator('[data-test="port-up"]').click()
  check((await portInput.inputValue()) === String(newPort), 'the up arrow adds one')
  await shootBoth('change-port')
  await portInput.press('Enter')
  await closed(60000)
  doc = await status()
  check(byName(doc.cacheServers, 'Sessions').port === newPort, `the agent's status has the new port ${newPort}`)
  check((await waitFor('Redis on the new port', () => redisPing(newPort))) === '+PONG', 'Redis answers on the new port')
  await waitFor('the card to show the new port', async () => (await card(redis.id).locator('[data-test="port-cell"]').innerText()).includes(String(newPort)))
  check(true, "the card's port cell follows the change")
  await agentCall('POST', `/v1/cacheengine/stop?cacheId=${encodeURIComponent(redis.id)}`)

  // Another PHP runtime for the web server.
  const web = doc.webServers[0]
  await fromCard('webServer', web.id, 'switch-php')
  const current = dialogBox.locator(`[data-runtime="${web.php.binaryId || ids.php}"]`)
  await current.waitFor()
  check((await current.innerText()).includes('(current)'), `the web server's runtime is marked current (${web.php.binaryId || web.php.version})`)
  const switchButton = dialogBox.locator('[data-test="switch-php-submit"]')
  check(await switchButton.isDisabled(), 'Switch PHP waits for another runtime')
  await dialogBox.locator(`[data-runtime="${SECOND_PHP}"]`).click()
  await shootBoth('change-php')
  await switchButton.click()
  await closed(60000)
  doc = await status()
  const switched = doc.webServers.find((w) => w.id === web.id)
  check(switched.php.binaryId === SECOND_PHP && switched.php.binPath.includes(SECOND_PHP), 'the agent switched the web server to the other runtime')

  // The first inbox made took the web server's mail; taken off and added
  // back from its dialog.
  await fromCard('mailServer', inbox.id, 'manage-webservers')
  const row = dialogBox.locator(`[data-web="${web.id}"]`)
  await row.waitFor()
  check((await row.getAttribute('data-state')) === 'connected', 'the first inbox made is connected to the web server')
  await row.getByRole('button', { name: 'Remove' }).click()
  await waitFor('the row to show no connection', async () => (await row.getAttribute('data-state')) === 'none', 30000)
  check(!(await status()).webServers.find((w) => w.id === web.id).mailServerId, 'Remove takes the connection off')
  await row.getByRole('button', { name: 'Add' }).click()
  await waitFor('the row to show the connection', async () => (await row.getAttribute('data-state')) === 'connected', 30000)
  check((await row.innerText()).includes('Connected'), 'the row shows "Connected" after the refresh, and the dialog stays')
  doc = await status()
  check(doc.webServers.find((w) => w.id === web.id).mailServerId === inbox.id, "the agent's status holds the connection")
  await shootBoth('manage-mail-webservers')
  await button('Done').click()
  await closed()
  const chips = card(inbox.id).locator('[data-test="mail-chip"]')
  await waitFor('the chip', async () => (await chips.allInnerTexts()).includes(web.name))
  check(true, "the inbox's card shows the web server's chip")

  // A label edited.
  await fromCard('cacheServer', memcached.id, 'card-edit')
  const nameField = dialogBox.locator('[data-test="label-name"]')
  await nameField.waitFor()
  check((await nameField.inputValue()) === 'Fragments', 'the label starts with the name')
  await nameField.fill('Fragment cache')
  await dialogBox.getByRole('button', { name: 'Colour #cf0000' }).click()
  await shootBoth('edit-metadata')
  await nameField.press('Enter')
  await closed()
  doc = await status()
  const edited = doc.cacheServers.find((c) => c.id === memcached.id)
  check(edited.name === 'Fragment cache' && edited.color === '#cf0000', 'Enter saved the new name and colour')
  await fromCard('cacheServer', redis.id, 'card-edit')
  await dialogBox.locator('[data-test="redis-hint"]').waitFor()
  await shootBoth('edit-metadata-redis')
  await button('Cancel').click()
  await closed()

  // The connection blocks, as shown and as copied.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'])
  const password = readFileSync(join(ctx.root, 'conf/database-password'), 'utf8').trim()
  const cases = [
    ['mail-env-info', ['mailServer', inbox.id, 'mail-env'], [`MAIL_MAILER=smtp\nMAIL_HOST=127.0.0.1\nMAIL_PORT=${inbox.smtpPort}\nMAIL_USERNAME=null\nMAIL_PASSWORD=null\nMAIL_ENCRYPTION=null`, `MAILER_DSN=smtp://127.0.0.1:${inbox.smtpPort}`]],
    ['cache-env-info', ['cacheServer', redis.id, 'cache-env'], [`REDIS_HOST=127.0.0.1\nREDIS_PASSWORD=null\nREDIS_PORT=${newPort}`]],
    ['db-env-info', ['database', db.id, 'db-connection-info'], [
      `DB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_PORT=${db.port}\nDB_DATABASE=your_database\nDB_USERNAME=zentrova\nDB_PASSWORD=${password}`,
      `define( 'DB_NAME', 'your_database' );\ndefine( 'DB_USER', 'zentrova' );\ndefine( 'DB_PASSWORD', '${password}' );\ndefine( 'DB_HOST', '127.0.0.1:${db.port}' );`,
    ]],
  ]
  for (const [type, opener, blocks] of cases) {
    await fromCard(...opener)
    const texts = dialogBox.locator('[data-test="env-text"]')
    await texts.first().waitFor()
    if (type === 'db-env-info') await waitFor('the account password', async () => (await texts.first().innerText()).includes(password))
    check(JSON.stringify(await texts.allInnerTexts()) === JSON.stringify(blocks), `${type}: the blocks read as a project needs them`)
    await shootBoth(type)
    await dialogBox.locator('[data-test="env-copy"]').last().click()
    await waitFor('the clipboard', async () => (await page.evaluate(() => navigator.clipboard.readText())) === blocks[blocks.length - 1])
    check(true, `${type}: Copy puts the shown block on the clipboard`)
    await button('Close').click()
    await closed()
  }
  check((await dialogBox.count()) === 0, 'the connection dialogs closed')

  // A stopped instance removed from its label dialog.
  await fromCard('cacheServer', memcached.id, 'card-edit')
  await button('Remove Cache Server').click()
  await dialogBox.locator('[data-test="dialog-remove-confirmation"]').waitFor()
  await shootBoth('remove-from-edit')
  await button('Remove cache server').click()
  await closed()
  doc = await status()
  check(!doc.cacheServers.some((c) => c.id === memcached.id), 'the agent no longer has the removed cache server')
  await card(memcached.id).waitFor({ state: 'detached' })
  check(true, 'its card left the page')
}
