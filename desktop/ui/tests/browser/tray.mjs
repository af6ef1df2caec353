// The tray popup against the real agent: the web servers' panel (rows
// apart, buttons named with their server, the keyboard into the panel and
// back); the database server killed behind the agent's back says so on its
// card; then the agent killed behind the popup's back: a bulk action names
// it, the popup shows the agent as down and no server as running, and its
// Start brings the agent back.

import { readFileSync, readdirSync, readlinkSync } from 'node:fs'
import { agentCall, check, shot, waitFor } from './kit.mjs'

// The database server of this installation (its command line names the
// installation's root): never another one on the machine.
function databaseServerOf(root) {
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const exe = readlinkSync(`/proc/${pid}/exe`)
      if (!/\/(mariadbd|mysqld)$/.test(exe)) continue
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(root)) return Number(pid)
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return 0
}

export default async function run(ctx) {
  try {
    await scenario(ctx)
  } catch (err) {
    for (const page of ctx.browser.contexts().flatMap((c) => c.pages())) await shot(page, 'tray-failed').catch(() => {})
    throw err
  }
}

async function scenario(ctx) {
  // Two web servers and the database, running.
  const before = await agentCall('GET', '/v1/status')
  const runtimes = (await agentCall('GET', '/v1/runtimes/search-installed')).binaries
  const idOf = (kind, engine) => runtimes.find((b) => b.Kind === kind && (!engine || b.Engine === engine)).ID
  await agentCall('POST', '/v1/instances/add-new', {
    postData: { name: 'Shop Nginx', color: '#0f766e', kind: 'webServer', selectedWebServer: idOf('webserver', 'nginx'), selectedBackendLanguage: idOf('php') },
  })
  const web = (await agentCall('GET', '/v1/status')).webServers
  check(web.length === 2, 'two web servers')
  for (const w of web) await agentCall('POST', `/v1/webengine/start?webId=${encodeURIComponent(w.id)}`)
  const db = before.databases[0]
  await agentCall('POST', `/v1/dbengine/start?dbId=${encodeURIComponent(db.id)}`)

  // The popup's 5 s status poll waits while window.__pollHeld is set: the
  // bulk action below is the first to meet the killed agent.
  const tray = await ctx.newTrayPage(() => {
    const realSetInterval = window.setInterval
    window.setInterval = (fn, ms, ...args) => realSetInterval(() => window.__pollHeld || fn(...args), ms)
  })
  const row = (panel) => tray.locator(`[data-test="tray-count-${panel}"]`)
  await row('webServers').filter({ hasText: '2 web servers running' }).waitFor({ timeout: 20000 })
  check(true, 'the popup counts two running web servers')

  // The panel: the keyboard moves into it, each row's buttons are named
  // with their server, the rows lie apart.
  await row('webServers').focus()
  await tray.keyboard.press('Enter')
  const panel = tray.locator('[data-test="tray-panel-webServers"]')
  await panel.waitFor()
  await waitFor('the keyboard in the panel', () => tray.evaluate(() => document.activeElement?.dataset.test === 'tray-panel-back'))
  check(true, 'the opened panel has the keyboard')
  const labels = await panel.locator('.item__actions button').evaluateAll((buttons) => buttons.map((b) => b.getAttribute('aria-label')))
  const wanted = web.flatMap((w) => ['Start', 'Stop', 'Restart'].map((verb) => `${verb} ${w.name}`))
  check(JSON.stringify(labels) === JSON.stringify(wanted), `the row buttons are named with their server (${labels.join(', ')})`)
  await tray.waitForTimeout(250) // the slide-in
  const boxes = await panel.locator('.item--server').evaluateAll((rows) =>
    rows.map((r) => {
      const box = r.getBoundingClientRect()
      return { top: box.top, bottom: box.bottom, pill: r.querySelector('.item__pill').getBoundingClientRect().top, detail: r.querySelector('.item__detail').getBoundingClientRect().bottom }
    }),
  )
  check(
    boxes.length === 2 && boxes.every((b) => b.detail <= b.bottom + 0.5) && boxes[0].detail < boxes[1].pill,
    `the rows lie apart (${JSON.stringify(boxes)})`,
  )
  const tabbable = await tray.evaluate(() => !!document.querySelector('[data-test="tray-count-sites"]').closest('[inert]'))
  check(tabbable, 'the rows behind the panel take no keyboard')
  await shot(tray, 'tray-panel-web-servers')
  await tray.keyboard.press('Escape')
  await panel.waitFor({ state: 'detached' })
  await waitFor('the keyboard back on its row', () => tray.evaluate(() => document.activeElement?.dataset.test === 'tray-count-webServers'))
  check(true, 'Escape closes the panel and gives the keyboard back to its row')

  // The database server killed behind the agent's back: its card says it
  // ended by itself; one stopped through the agent does not.
  const mysqld = databaseServerOf(ctx.root)
  check(mysqld > 0, `the installation's database server runs (PID ${mysqld})`)
  process.kill(mysqld, 'SIGKILL')
  const ended = await waitFor('the status to say the database ended by itself', async () => {
    const entry = (await agentCall('GET', '/v1/status')).databases.find((d) => d.id === db.id)
    return entry.running === false && entry.endedByItself === true && entry
  })
  check(!!ended, 'the status marks the killed database server endedByItself')
  const main = await ctx.newMainPage()
  await main.getByRole('tab', { name: 'Database Servers' }).click()
  const dbCard = main.locator(`article.card[data-instance="${db.id}"]`)
  await dbCard.locator('[data-test="held-by"]', { hasText: 'Ended by itself' }).waitFor({ timeout: 20000 })
  check(true, "the database's card says it ended by itself")
  await shot(main, 'services-database-ended-by-itself')
  await main.close()

  // The agent killed behind the popup's back: the next bulk action names it.
  await tray.evaluate(() => (window.__pollHeld = true))
  await ctx.killAgent()
  await tray.locator('[data-test="tray-stop-all"]').click()
  const result = tray.locator('[data-test="tray-result"]')
  await result.filter({ hasText: 'The agent is not running' }).waitFor({ timeout: 20000 })
  const said = await result.innerText()
  check(/^0\/\d+ stopped\.\s+\d+ failed\. The agent is not running/.test(said.trim()), `Stop All names the agent (${said.trim()})`)

  // The popup shows the agent as down, no server as running, and its Start.
  await tray.evaluate(() => (window.__pollHeld = false))
  const down = tray.locator('[data-test="tray-agent-down"]')
  await down.waitFor()
  const counts = await Promise.all(['webServers', 'databases', 'mailServers', 'cacheServers'].map((p) => row(p).innerText()))
  check(
    counts.every((t) => t.trim().startsWith('0 ')),
    `no server counts as running (${counts.map((t) => t.trim()).join(' | ')})`,
  )
  check((await tray.locator('.dot.is-on').count()) === 0, 'no green dot')
  check((await tray.locator('[data-test="tray-stop-all"]').count()) === 0, "the agent's Start takes the bulk actions' place")
  await shot(tray, 'tray-agent-down-result')
  await result.locator('.tray__dismiss').click()
  await shot(tray, 'tray-agent-down')
  await row('webServers').click()
  await panel.waitFor()
  const pills = await panel.locator('.item .dot').evaluateAll((dots) => dots.map((d) => d.classList.contains('is-on')))
  check(pills.length === 2 && pills.every((on) => !on), 'the panel shows no web server running')
  await tray.keyboard.press('Escape')
  await panel.waitFor({ state: 'detached' })

  // Start brings the agent back; the popup reads its status again.
  await tray.locator('[data-test="tray-start-agent"]').click()
  await down.waitFor({ state: 'detached', timeout: 90000 })
  await tray.locator('[data-test="tray-stop-all"]').waitFor()
  check(true, "the popup's Start brings the agent back and the bulk actions with it")
}
