// The main window from the keyboard and under axe-core: Tab reaches the
// site list, the arrows move between sites, Enter opens a site's menu, a
// dialog keeps the focus while it is open and gives it back to the control
// that opened it; axe-core, run inside the page, finds no serious or
// critical violation on the four service pages and the dialogs, in the
// light and the dark theme.

import { mkdirSync, readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { AGENT, agentCall, check, desktopStandIn, dispatch, log, shot, sleep, waitFor } from './kit.mjs'

// A launch with the light theme stored and the agent's first status held
// back: the first frame is light, and the widget says nothing until the
// status comes.
async function launch(ctx) {
  const page = await ctx.browser.newPage({ viewport: { width: 1130, height: 700 } })
  page.on('pageerror', (e) => ctx.pageErrors.push(String(e)))
  await page.addInitScript(desktopStandIn, AGENT)
  await page.addInitScript(() => {
    localStorage.setItem('zentrova.theme', 'light')
    document.addEventListener('DOMContentLoaded', () => (window.__firstTheme = document.documentElement.getAttribute('data-theme')))
    const bridge = window.__ZENTROVA_DESKTOP__
    const invoke = bridge.invoke
    const held = new Promise((resolve) => (window.__releaseStatus = resolve))
    bridge.invoke = async (command, args) => {
      if (command === 'agent_status') await held
      return invoke(command, args)
    }
  })
  await page.goto(`${ctx.site.origin}/index.html`)
  await page.locator('[data-test="agent-widget"]').waitFor({ state: 'attached' })
  await page.locator('[data-test="add-site"]').waitFor()
  await sleep(1000)
  check((await page.evaluate(() => window.__firstTheme)) === 'light', 'the first frame draws in the stored (light) theme')
  check((await page.locator('[data-test="agent-widget"]').innerText()).trim() === '', 'before its first status the widget says nothing about the agent')
  await page.evaluate(() => window.__releaseStatus())
  await page.locator('[data-test="agent-counters"]').waitFor()
  check(true, 'the first status shows the running agent at once')
  await page.close()
}

// A second site is added through the agent: its hosts change runs the
// installation's own helper.
export const options = { privateHosts: true }

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')
const THEMES = ['light', 'dark']

// Runs axe-core in the page as it is now; the serious and critical
// violations, one line per node.
async function seriousViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource })
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] })
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')} - ${(n.failureSummary || '').split('\n').slice(1).join(' ').trim()}`))
  })
}

// The page's landmarks under axe-core, whatever their impact: everything in
// a landmark, one main, one level-one heading, no landmark twice.
const LANDMARK_RULES = ['region', 'landmark-one-main', 'page-has-heading-one', 'landmark-unique', 'landmark-no-duplicate-banner', 'landmark-no-duplicate-main', 'landmark-no-duplicate-contentinfo']
async function landmarkViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource })
  return page.evaluate(async (rules) => {
    const result = await window.axe.run(document, { runOnly: { type: 'rule', values: rules }, resultTypes: ['violations'] })
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')}`))
  }, LANDMARK_RULES)
}

async function axeInBothThemes(page, what) {
  for (const theme of THEMES) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
    await sleep(200) // the colour transitions
    const found = await seriousViolations(page)
    for (const line of found) log(`  ${what} [${theme}] ${line}`)
    check(found.length === 0, `axe: no serious or critical violation on ${what} in the ${theme} theme`)
  }
}

const focusInfo = (page) =>
  page.evaluate(() => {
    const el = document.activeElement
    return {
      inDialog: !!(el && el.closest('.overlay__dialog')),
      row: el && el.classList.contains('site') ? el.dataset.site : null,
      inRow: el && el.closest('.site') ? el.closest('.site').dataset.site : null,
      text: el ? (el.getAttribute('aria-label') || el.textContent || '').trim().slice(0, 40) : '',
      tag: el ? el.tagName : '',
    }
  })

export default async function run(ctx) {
  try {
    await scenario(ctx)
  } catch (err) {
    for (const page of ctx.browser.contexts().flatMap((c) => c.pages())) await shot(page, 'a11y-failed').catch(() => {})
    throw err
  }
}

async function scenario(ctx) {
  await launch(ctx)

  // Two sites on the installation's web server.
  const before = await agentCall('GET', '/v1/status')
  const folder = join(ctx.tmp, 'shop')
  mkdirSync(folder, { recursive: true })
  await agentCall('POST', '/v1/sites/add-new', {
    domain: 'shop.test',
    siteRoot: folder,
    webServerID: before.webServers[0].id,
    ssl: { enabled: false, forceHttps: false },
    allowDirectoryListing: false,
  })

  const page = await ctx.newMainPage()
  const rows = page.locator('.site')
  await waitFor('both sites in the sidebar', async () => (await rows.count()) === 2)
  await page.locator('[data-test="agent-counters"]').waitFor()
  const [firstId, secondId] = await rows.evaluateAll((els) => els.map((e) => e.dataset.site))

  // Tab from the last toolbar button reaches the site list, the arrows move
  // between its rows, and Enter opens the row's Open menu.
  await page.locator('[data-test="binaries"]').focus()
  await page.keyboard.press('Tab')
  let at = await focusInfo(page)
  check(at.row === firstId, `Tab from "Manage Binaries" reaches the first site row (${at.tag} ${at.text})`)
  check(await rows.first().getByRole('button', { name: 'Edit' }).isVisible(), 'the focused row shows its actions')
  await page.keyboard.press('ArrowDown')
  at = await focusInfo(page)
  check(at.row === secondId, 'ArrowDown moves to the second row')
  await page.keyboard.press('ArrowUp')
  check((await focusInfo(page)).row === firstId, 'ArrowUp moves back')
  await page.keyboard.press('Enter')
  const menu = page.getByRole('menu', { name: 'Open' })
  await menu.waitFor()
  at = await focusInfo(page)
  check(at.text === 'In Browser', `Enter on the row opens its Open menu, focus on its first entry (${at.text})`)
  await shot(page, 'a11y-site-menu')
  await page.keyboard.press('Escape')
  await menu.waitFor({ state: 'hidden' })
  at = await focusInfo(page)
  check(at.inRow === firstId && at.text.startsWith('Open'), 'Escape closes the menu and the focus goes back to Open')

  // Tab goes on into the row's actions: Edit opens the site's dialog.
  await page.keyboard.press('Tab')
  at = await focusInfo(page)
  check(at.inRow === firstId && at.text === 'Edit', `Tab from Open reaches Edit (${at.text})`)
  await page.keyboard.press('Enter')
  const dialogBox = page.locator('.overlay--active .overlay__dialog')
  await dialogBox.locator('[data-test="dialog-edit-site"]').waitFor()
  await sleep(350) // the fade-in
  check(await dialogBox.evaluate((el) => el.getAttribute('aria-labelledby') && document.getElementById(el.getAttribute('aria-labelledby')).textContent === 'Edit Site'), 'the dialog is named by its heading "Edit Site"')
  check((await focusInfo(page)).inDialog, 'the dialog takes the focus')

  // The focus goes round the dialog: never onto the page or the title bar.
  const stops = new Set()
  for (const [key, presses] of [['Tab', 30], ['Shift+Tab', 30]]) {
    for (let i = 0; i < presses; i++) {
      await page.keyboard.press(key)
      at = await focusInfo(page)
      if (!at.inDialog) throw new Error(`check failed: ${key} #${i + 1} left the dialog for ${at.tag} "${at.text}"`)
      stops.add(at.text)
    }
  }
  check(stops.size > 3, `Tab and Shift+Tab go round the dialog's ${stops.size} controls and stay in it`)
  await axeInBothThemes(page, 'the edit-site dialog')
  await page.keyboard.press('Escape')
  await page.locator('.overlay').waitFor({ state: 'detached' })
  at = await focusInfo(page)
  check(at.inRow === firstId && at.text === 'Edit', `closing gives the focus back to the row's Edit (${at.tag} ${at.text})`)

  // The same for a dialog opened from the sidebar's foot.
  await page.locator('[data-test="add-site"]').focus()
  await page.keyboard.press('Enter')
  await dialogBox.locator('[data-test="dialog-add-site"]').waitFor()
  for (let i = 0; i < 20; i++) await page.keyboard.press('Tab')
  check((await focusInfo(page)).inDialog, 'twenty Tabs later the focus is still in Add Site')
  await page.keyboard.press('Escape')
  await page.locator('.overlay').waitFor({ state: 'detached' })
  check(await page.locator('[data-test="add-site"]').evaluate((el) => el === document.activeElement), 'closing Add Site gives the focus back to "add site"')

  // The service pages under their tabs.
  for (const tab of ['web-servers', 'databases', 'mail-servers', 'cache-servers']) {
    await page.locator(`.tabs__tab[data-page="${tab}"]`).click()
    await sleep(100)
    await axeInBothThemes(page, `the ${tab} page`)
    const landmarks = await landmarkViolations(page)
    for (const line of landmarks) log(`  the ${tab} page: ${line}`)
    check(landmarks.length === 0, `axe: the ${tab} page is all in landmarks, with one main and one h1`)
    await shot(page, `a11y-page-${tab}`)
  }
  check((await page.getByRole('main').getByRole('heading', { level: 1 }).textContent()) === 'Zentrova', 'the window\'s level-one heading is "Zentrova"')
  check((await page.getByRole('separator', { name: 'Resize the sites sidebar' }).count()) === 1, 'the sidebar resizer is a labelled separator')

  // The dialogs, each named, each without a serious violation.
  const status = await agentCall('GET', '/v1/status')
  const site = status.sites.find((s) => s.id === firstId)
  const DIALOGS = [
    ['analytics-notice', null],
    ['aura-farming', null],
    ['close-zentrova', null],
    ['add-site', null],
    ['binaries-modal', null],
    ['preferences-modal', null],
    ['terminal-modal', null],
    ['add-instance', { kind: 'webServer' }],
    ['add-instance', { kind: 'mailServer' }],
    ['db-env-info', { database: status.databases[0] }],
    ['remove-confirmation', { instance: { domain: site.domains[0], path: site.path, id: site.id }, kind: 'site' }],
    ['edit-metadata', { instance: status.webServers[0], kind: 'webServer' }],
    ['change-php', { currentServer: status.webServers[0] }],
    ['change-port', { service: 'mysql', currentPort: status.databases[0].port, dbId: status.databases[0].id }],
    ['phpmyadmin', { ...status.databases[0] }],
    ['mail-env-info', { mailServer: { id: 'm1', name: 'Inbox', smtpPort: 1025, httpPort: 8025 } }],
    ['cache-env-info', { cacheServer: { id: 'c1', name: 'Cache', engine: 'redis', port: 6379 } }],
    ['manage-mail-webservers', { mailServer: { id: 'm1', name: 'Inbox' } }],
    ['updates-modal', null],
  ]
  for (const [type, data] of DIALOGS) {
    await dispatch(page, 'global_overlay/setOverlay', { type, data })
    await page.locator('.overlay--active .overlay__dialog').waitFor()
    await sleep(500) // the fade-in and the dialog's own first loads
    const name = await page.evaluate(() => {
      const box = document.querySelector('.overlay__dialog')
      const id = box.getAttribute('aria-labelledby')
      return (id && document.getElementById(id) ? document.getElementById(id).textContent : box.getAttribute('aria-label') || '').trim()
    })
    check(name.length > 0, `the ${type} dialog is named ("${name}")`)
    await axeInBothThemes(page, `the ${type} dialog`)
    await shot(page, `a11y-dialog-${type}${data && data.kind ? `-${data.kind}` : ''}`)
    await dispatch(page, 'global_overlay/requestClose')
    await page.locator('.overlay').waitFor({ state: 'detached' })
  }
}
