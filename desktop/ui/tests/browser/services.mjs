// The four service pages and the phpMyAdmin dialog against the real agent
// and the real servers of the installation: instances made through the
// API, then started, restarted, refused, opened in phpMyAdmin and removed
// from their cards as a user would.

import { readFileSync } from 'node:fs'
import { createServer, connect } from 'node:net'
import { join } from 'node:path'
import { agentCall, check, desktopCalls, holdTimeouts, shot, sleep, waitFor } from './kit.mjs'

// The runtimes the installation recorded: engine -> id.
function installedRuntimes(root) {
  const text = readFileSync(join(root, 'binaries.yaml'), 'utf8')
  const ids = {}
  for (const block of text.split(/\n\s*- id: /).slice(1)) {
    const id = block.split('\n')[0].trim()
    const engine = /\n\s*engine: (\S+)/.exec(block)
    if (engine && !ids[engine[1]]) ids[engine[1]] = id
  }
  return ids
}

// Connects to a loopback port, optionally writes, and resolves with what
// the server answered first (bounded).
function talk(port, send = null, ms = 5000) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1')
    let got = ''
    const timer = setTimeout(() => {
      socket.destroy()
      reject(new Error(`no answer on port ${port}`))
    }, ms)
    socket.on('connect', () => send && socket.write(send))
    socket.on('data', (d) => {
      got += d.toString('latin1')
      clearTimeout(timer)
      socket.destroy()
      resolve(got)
    })
    socket.on('error', (err) => {
      clearTimeout(timer)
      reject(err)
    })
  })
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1')
    socket.on('connect', () => {
      socket.destroy()
      resolve(true)
    })
    socket.on('error', () => resolve(false))
  })
}

const addInstance = (postData) => agentCall('POST', '/v1/instances/add-new', { postData })
const setTheme = (page, theme) => page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)

async function shootBoth(page, name) {
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme)
    await sleep(100)
    await shot(page, `${name}-${theme}`)
  }
  await setTheme(page, 'light')
}

export default async function run(ctx) {
  const rt = installedRuntimes(ctx.root)
  check(['mariadb', 'redis', 'memcached', 'mailpit', 'nginx', 'php'].every((e) => rt[e]), `the installation has the runtimes (${Object.keys(rt)})`)

  // Instances of every kind, beside the installation's own web server.
  await addInstance({ kind: 'database', name: 'Main DB', color: '#2563eb', selectedDatabase: rt.mariadb })
  await addInstance({ kind: 'database', name: 'Archive DB', color: '#f59e0b', selectedDatabase: rt.mariadb })
  await addInstance({ kind: 'cacheServer', name: 'Sessions', color: '#dc2626', selectedCacheServer: rt.redis })
  await addInstance({ kind: 'cacheServer', name: 'Fragments', color: '#a3e635', selectedCacheServer: rt.memcached })
  await addInstance({ kind: 'mailServer', name: 'Inbox', color: '#7c3aed', selectedMailServer: rt.mailpit })
  await addInstance({ kind: 'mailServer', name: 'Staging mail', color: '#0ea5e9', selectedMailServer: rt.mailpit })
  await addInstance({ kind: 'webServer', name: 'Nginx', color: '#16a34a', selectedWebServer: rt.nginx, selectedBackendLanguage: rt.php })
  let status = await agentCall('GET', '/v1/status')
  const byName = (list, name) => status[list].find((i) => i.name === name)
  const web = status.webServers[0]
  const db = byName('databases', 'Main DB')
  const redis = byName('cacheServers', 'Sessions')
  const memcached = byName('cacheServers', 'Fragments')
  const inbox = byName('mailServers', 'Inbox')
  check(web && db && redis && memcached && inbox, 'the agent lists the new instances and the default web server')
  await agentCall('POST', '/v1/instances/mail/assign', { webId: web.id, mailServerId: inbox.id })

  const page = await ctx.newMainPage()
  await setTheme(page, 'light')
  const tab = (name) => page.getByRole('tab', { name }).click()
  const card = (id) => page.locator(`article.card[data-instance="${id}"]`)
  const button = (id, name) => card(id).getByRole('button', { name, exact: true })
  const pillOf = (id) => card(id).locator('[data-test="status-pill"]')
  async function startFromCard(id, what) {
    await button(id, 'Start').click()
    await pillOf(id).filter({ hasText: 'running' }).waitFor({ timeout: 60000 })
    check((await card(id).getAttribute('data-running')) === 'true', `${what} reads "running" after ▶`)
    check(await button(id, 'Start').isDisabled(), `${what}: ▶ is disabled while it runs, ■ enabled`)
    check(await button(id, 'Stop').isEnabled(), `${what}: ■ is enabled while it runs`)
  }

  // Web servers: another program on the stopped server's port is named on
  // its card; then the default one starts and answers HTTP.
  await card(web.id).waitFor()
  check((await pillOf(web.id).innerText()) === 'stopped', 'the web server reads "stopped"')
  const squatter = createServer()
  await new Promise((resolve) => squatter.listen(web.ports.http, '127.0.0.1', resolve))
  const heldBy = card(web.id).locator('[data-test="held-by"]')
  await heldBy.waitFor({ timeout: 30000 })
  const held = await heldBy.innerText()
  check(held.startsWith(`port ${web.ports.http} held by `) && held.endsWith(`(PID ${process.pid})`), `the card names the program on its port (${held})`)
  check((await pillOf(web.id).innerText()) === 'stopped', 'it still reads "stopped"')
  await shootBoth(page, 'services-web-server-held')
  await new Promise((resolve) => squatter.close(resolve))
  await heldBy.waitFor({ state: 'detached', timeout: 30000 })
  check(await button(web.id, 'Stop').isDisabled(), 'a stopped server has ■ disabled')
  check((await card(web.id).locator('[data-test="port-cell"]').innerText()).startsWith(String(web.ports.http)), `the port cell shows ${web.ports.http}`)
  await startFromCard(web.id, 'the web server')
  check(await connects(web.ports.http), `the web server accepts connections on ${web.ports.http}`)
  await button(web.id, 'Config').first().click()
  const configMenu = page.getByRole('menu', { name: 'Config' }).filter({ visible: true })
  const configTitles = await configMenu.getByRole('menuitem').evaluateAll((els) => els.map((e) => e.getAttribute('title')))
  check(configTitles[0] === web.configPath && configTitles[1] === web.vhostsPath, `the Config menu offers the server's own files (${configTitles})`)
  await page.keyboard.press('Escape')
  await button(web.id, 'Logs').first().click()
  const opened = page.waitForResponse((r) => r.url().endsWith('/v1/openfile'))
  // No desktop session here: the agent's refusal opens the dialog that names
  // the file, closed again.
  await page.getByRole('menu', { name: 'Logs' }).filter({ visible: true }).getByRole('menuitem', { name: 'apache-error.log', exact: true }).click()
  const openRequest = (await opened).request()
  check(JSON.parse(openRequest.postData()).path === `${web.logsDir}/apache-error.log` && JSON.parse(openRequest.postData()).create === true, 'Logs -> apache-error.log asks the agent to open (and create) the log Apache writes, <logsDir>/apache-error.log')
  const openFailed = page.locator('.overlay--active [data-test="dialog-open-failed"]')
  await openFailed.waitFor()
  check((await openFailed.locator('[data-test="open-failed-path"]').innerText()) === `${web.logsDir}/apache-error.log`, 'the refusal opens the dialog naming the log file')
  check((await openFailed.locator('[data-test="open-failed-reason"]').innerText()).includes('no graphical session'), 'and the agent\'s reason')
  await openFailed.locator('[data-test="open-failed-close"]').click()
  await page.locator('.overlay').waitFor({ state: 'detached' })
  await sleep(400)
  await shootBoth(page, 'services-web-servers')

  // Databases: start, the MySQL port greets, then phpMyAdmin.
  await tab('Database Servers')
  await card(db.id).waitFor()
  check(await button(db.id, 'phpMyAdmin').isDisabled(), 'phpMyAdmin is disabled while the database is stopped')
  await startFromCard(db.id, 'the database')
  const greeting = await talk(db.port)
  check(/mariadb|mysql_native_password/i.test(greeting), `the database port answers with the MySQL greeting (port ${db.port})`)
  check(await button(db.id, 'phpMyAdmin').isEnabled(), 'phpMyAdmin is enabled while the database runs')
  await shootBoth(page, 'services-databases')

  await button(db.id, 'phpMyAdmin').click()
  const dialogBox = page.locator('.overlay--active .overlay__dialog')
  await dialogBox.locator('[data-test="dialog-phpmyadmin"]').waitFor()
  await dialogBox.locator('[data-test="pma-state"]').waitFor({ timeout: 90000 })
  check((await dialogBox.locator('[data-test="pma-state"]').innerText()) === 'running', 'the prepared phpMyAdmin runtime reads "running"')
  check((await dialogBox.locator('[data-test="pma-php"]').innerText()).startsWith('PHP 8.'), 'the dialog shows the runtime\'s PHP version')
  check(/^port \d+$/.test(await dialogBox.locator('[data-test="pma-port"]').innerText()), 'the dialog shows the runtime\'s port')
  check((await dialogBox.locator('[data-test="pma-database"]').innerText()).includes('mysql-error.log'), 'the database section offers mysql-error.log')
  await sleep(350)
  await shootBoth(page, 'dialog-phpmyadmin')
  await dialogBox.getByRole('button', { name: 'Open phpMyAdmin' }).click()
  const pmaPage = await waitFor('the opener', async () => (await desktopCalls(page, 'opener:open-path')).map((a) => a.path).find((p) => /\/page-[0-9a-f]{64}\.html$/.test(p)))
  check(/\/conf\/phpmyadmin\/access\/page-[0-9a-f]{64}\.html$/.test(pmaPage), `"Open phpMyAdmin" opens the page that posts the key (${pmaPage.replace(/[0-9a-f]{64}/, '<hash>')}): no address with the key on a command line`)
  check(!(await desktopCalls(page, 'opener:open-url')).some((a) => /zentrova_open/.test(a.url)), 'no address with the key is handed to the opener')
  const pma = await ctx.browser.newPage()
  await pma.goto('file://' + pmaPage)
  // The form posts, phpMyAdmin's own page goes on to the address, and its
  // page fills in as it loads.
  await waitFor('phpMyAdmin logged in', async () => {
    const html = await pma.content().catch(() => '')
    return html.includes('zentrova@127.0.0.1') && html.includes('information_schema')
  }, 30000)
  check(true, 'the page shows phpMyAdmin logged in as zentrova with the databases listed')
  check(/^http:\/\/127\.0\.0\.1:\d+\/index\.php\?route=\/&server=\d+$/.test(pma.url()), `the browser goes on to the address without the key (${pma.url()})`)
  const strangers = await ctx.browser.newContext()
  const stranger = await strangers.newPage()
  await stranger.goto('file://' + pmaPage)
  await stranger.getByText('expired or was already used').waitFor({ timeout: 30000 })
  check(true, 'the used page lets no other browser in')
  await strangers.close()
  await pma.close()
  await dialogBox.getByRole('button', { name: 'Close dialog' }).click()
  await page.locator('.overlay').waitFor({ state: 'detached' })

  // Cache servers: Redis answers PING, is restarted from its card and
  // answers again; Memcached answers "version".
  await tab('Redis / Cache Servers')
  await card(redis.id).waitFor()
  check(!(await button(memcached.id, 'Config').count()), 'Memcached has no Config menu')
  check((await card(memcached.id).locator('[data-test="change-port"]').count()) === 0, 'Memcached has no port button')
  await startFromCard(redis.id, 'Redis')
  check((await talk(redis.port, 'PING\r\n')).startsWith('+PONG'), `Redis answers PING on ${redis.port}`)
  await startFromCard(memcached.id, 'Memcached')
  check((await talk(memcached.port, 'version\r\n')).startsWith('VERSION'), `Memcached answers on ${memcached.port}`)
  const restarted = page.waitForRequest((r) => r.url().includes(`/v1/cacheengine/start?cacheId=${redis.id}`))
  await button(redis.id, 'Restart').click()
  await restarted
  check((await page.locator('.app-spinner').count()) === 0, 'a restart leaves the window usable (no page spinner)')
  await pillOf(redis.id).filter({ hasText: /^running$/ }).waitFor({ timeout: 30000 })
  check((await pillOf(redis.id).innerText()) === 'running', 'Redis reads "running" after ↺')
  check((await talk(redis.port, 'PING\r\n')).startsWith('+PONG'), 'the restarted Redis answers PING')
  await shootBoth(page, 'services-cache-servers')

  // A start the agent refuses: another program holds Memcached's port.
  await button(memcached.id, 'Stop').click()
  await pillOf(memcached.id).filter({ hasText: 'stopped' }).waitFor({ timeout: 30000 })
  check(!(await connects(memcached.port)), 'the stopped Memcached no longer listens')
  const blocker = createServer()
  await new Promise((ok, fail) => blocker.once('error', fail).listen(memcached.port, '127.0.0.1', ok))
  try {
    // The refusal's toast stays open until its close button closes it.
    const releaseToast = await holdTimeouts(page, 5000)
    await button(memcached.id, 'Start').click()
    const toast = page.locator('.toast--open[role="alert"]')
    await toast.waitFor({ timeout: 30000 })
    const text = await toast.locator('.toast__text').innerText()
    check(text.includes(`port ${memcached.port}`) && text.includes('in use'), `the refusal shows the agent's text (${text})`)
    await page.locator('.app-spinner').waitFor({ state: 'detached', timeout: 30000 })
    await sleep(400) // the slide-in
    await shot(page, 'services-cache-refused-light')
    await toast.locator('.toast__close').click()
    await page.locator('.toast--open').waitFor({ state: 'detached' })
    await releaseToast()
  } finally {
    blocker.close()
  }
  // The status counts a server by its port answering: once the other
  // program lets it go, the card reads "stopped" again.
  await pillOf(memcached.id).filter({ hasText: 'stopped' }).waitFor({ timeout: 15000 })
  check(true, 'the refused server reads "stopped" once the port is free')

  // Remove the stopped Memcached through its card and the confirmation.
  await button(memcached.id, 'Remove').click()
  await dialogBox.getByRole('button', { name: 'Remove cache server' }).click()
  await card(memcached.id).waitFor({ state: 'detached', timeout: 15000 })
  status = await agentCall('GET', '/v1/status')
  check(!status.cacheServers.some((c) => c.id === memcached.id), 'the agent no longer lists the removed Memcached')

  // Mail: the inbox starts and its SMTP port greets; the web servers
  // connected to it (the default one, and Nginx, made after the first inbox
  // and given it) show as chips there and nowhere else.
  await tab('Mail Inboxes')
  await card(inbox.id).waitFor()
  const nginxWeb = byName('webServers', 'Nginx')
  const chips = (await card(inbox.id).locator('[data-test="mail-chip"]').allInnerTexts()).sort()
  const connected = [web.name, nginxWeb.name].sort()
  check(JSON.stringify(chips) === JSON.stringify(connected), `the inbox shows its connected web servers as chips (${chips.join(', ')})`)
  const other = byName('mailServers', 'Staging mail')
  check((await card(other.id).innerText()).includes('No web servers connected'), 'the other inbox reads "No web servers connected"')
  check(await button(inbox.id, 'Open Inbox').isDisabled(), '"Open Inbox" is disabled while the inbox is stopped')
  await startFromCard(inbox.id, 'the inbox')
  check((await talk(inbox.smtpPort)).startsWith('220'), `the inbox's SMTP port greets (${inbox.smtpPort})`)
  await button(inbox.id, 'Open Inbox').click()
  const inboxPage = await waitFor('the inbox opener', async () => (await desktopCalls(page, 'opener:open-path')).map((a) => a.path).find((p) => p.includes(`/instances/mail/${inbox.id}/access/page-`)))
  check(/\/access\/page-[0-9a-f]{64}\.html$/.test(inboxPage), '"Open Inbox" opens the page that posts the inbox\'s one-time key: no address with the key on a command line')
  check(!(await desktopCalls(page, 'opener:open-url')).some((a) => /zentrova_open/.test(a.url)), 'no inbox address with the key is handed to the opener')
  const mailTab = await ctx.browser.newPage()
  await mailTab.goto('file://' + inboxPage)
  // The form posts, the inbox's answer goes on to its own address, and
  // maildev's page loads its list through the session.
  await waitFor('the inbox page', async () => mailTab.url() === `http://127.0.0.1:${inbox.httpPort}/` && (await mailTab.title().catch(() => '')).includes('MailDev'), 30000)
  const listed = await mailTab.evaluate(async () => (await fetch('/email')).status)
  check(listed === 200, `the browser the inbox was opened in reads its mail (${listed})`)
  const mailStrangers = await ctx.browser.newContext()
  const mailStranger = await mailStrangers.newPage()
  await mailStranger.goto(`http://127.0.0.1:${inbox.httpPort}/`)
  await mailStranger.getByText('open only to the browser Zentrova opened it in').waitFor({ timeout: 30000 })
  check(true, 'another browser gets no inbox without a key')
  await mailStrangers.close()
  await mailTab.close()
  await shootBoth(page, 'services-mail-servers')

  // Stop what was started, from the cards.
  await button(inbox.id, 'Stop').click()
  await pillOf(inbox.id).filter({ hasText: 'stopped' }).waitFor({ timeout: 30000 })
  check(true, 'the inbox stops from its card')
  for (const [kind, id] of [['cacheengine', 'cacheId=' + redis.id], ['dbengine', 'dbId=' + db.id], ['webengine', 'webId=' + web.id]]) {
    await agentCall('POST', `/v1/${kind}/stop?${id}`)
  }
  await agentCall('POST', '/v1/databases/phpmyadmin-stop')
}
