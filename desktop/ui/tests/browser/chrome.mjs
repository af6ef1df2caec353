// The main window's frame: the page against the running agent, the job
// tray, the title bar, sidebar, widget, tabs and links, and the small
// dialogs, with port 443 held by another program since before the agent.

import { existsSync, readFileSync } from 'node:fs'
import { agentCall, check, desktopCalls, dispatch, holdTimeouts, shot, sleep, waitFor } from './kit.mjs'

export const options = { blockPort443: true }

// The small dialogs against the real agent. Their callers (cards, the site
// dialogs, the title bar) open them through the store's overlay, as here.
// Each dialog is shot in both themes.
async function checkSmallDialogs(page) {
  const openOverlay = (type, data = null) => dispatch(page, 'global_overlay/setOverlay', { type, data })
  const dialogBox = page.locator('.overlay--active .overlay__dialog')
  const setTheme = (theme) => page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
  async function shootBoth(name) {
    await sleep(350) // the fade-in
    for (const theme of ['light', 'dark']) {
      await setTheme(theme)
      await shot(page, `dialog-${name}-${theme}`)
    }
    await setTheme('light')
  }
  async function closedBy(action) {
    await action()
    await page.locator('.overlay').waitFor({ state: 'detached' })
  }
  await page.setViewportSize({ width: 1130, height: 700 })

  // A refusal of the agent stays in the dialog's error box.
  await openOverlay('remove-confirmation', { instance: { id: 'no-such-server', name: 'Nginx', color: '#3245b1' }, kind: 'webServer' })
  await dialogBox.getByRole('button', { name: 'Remove web server' }).click()
  const refusal = dialogBox.locator('.api-error')
  await refusal.waitFor()
  check((await refusal.innerText()).includes('web server instance not found'), 'a refused removal shows the agent\'s text in the dialog')
  check(await dialogBox.isVisible(), 'the dialog stays open after a refusal')
  await shootBoth('remove-refused')
  await closedBy(() => dialogBox.getByRole('button', { name: 'Cancel' }).click())

  // Removing a site takes it out of the configuration and its web server's vhost file.
  const status = await agentCall('GET', '/v1/status')
  const site = status.sites.find((s) => (s.domains || []).includes('zentrova.test'))
  check(!!site, 'the installation has the site zentrova.test')
  const server = status.webServers.find((w) => w.id === site.WebServerID)
  const vhostText = () => (server && existsSync(server.vhostsPath) ? readFileSync(server.vhostsPath, 'utf8') : '')
  check(vhostText().includes('zentrova.test'), `the vhost file names zentrova.test (${server && server.vhostsPath})`)
  await openOverlay('remove-confirmation', { instance: { domain: 'zentrova.test', path: site.path, id: site.id }, kind: 'site' })
  check((await dialogBox.locator('h2').innerText()) === 'Remove Site', 'the site removal dialog is titled "Remove Site"')
  check((await dialogBox.innerText()).includes(`The folder ${site.path} will remain`), 'it names the folder that stays')
  await shootBoth('remove-site')
  await closedBy(() => dialogBox.getByRole('button', { name: 'Remove site' }).click())
  const after = await agentCall('GET', '/v1/status')
  check(!after.sites.some((s) => s.id === site.id), 'the agent no longer lists the site')
  check(!vhostText().includes('zentrova.test'), 'the vhost file no longer names zentrova.test')
  await waitFor('the page to drop the site', () =>
    page.evaluate((id) => {
      const sites = document.querySelector('#app').__vue_app__.config.globalProperties.$store.state.status.sites
      return Array.isArray(sites) && !sites.some((s) => s.id === id)
    }, site.id),
  )
  check(true, 'the page reloaded the configuration and shows the site gone')

  // The close dialog offers its three choices.
  await openOverlay('close-zentrova')
  await dialogBox.locator('[data-test="dialog-close-zentrova"]').waitFor()
  const closeButtons = await dialogBox.locator('.dlg__actions button').allInnerTexts()
  check(closeButtons.join('|') === 'Cancel|Minimize to Tray|Close and stop all servers', 'the close dialog offers Cancel, Minimize to Tray, Close and stop all servers')
  await shootBoth('close-zentrova')
  await closedBy(() => dialogBox.getByRole('button', { name: 'Cancel' }).click())

  // The notice tells the agent it was seen, also when Escape closes it.
  await openOverlay('analytics-notice')
  await dialogBox.locator('[data-test="dialog-analytics-notice"]').waitFor()
  await shootBoth('analytics-notice')
  const seen = page.waitForRequest((r) => r.url().endsWith('/v1/analytics/notice-seen') && r.method() === 'POST')
  await closedBy(() => page.keyboard.press('Escape'))
  await seen
  check(true, 'Escape on the notice sends "seen"')

  // The raw status box: from the Tools menu when the page has one.
  const tools = page.getByRole('button', { name: 'Tools' })
  if ((await tools.count()) > 0) {
    await tools.first().click()
    await page.getByRole('menuitem', { name: 'Aura Farming Box' }).click()
    check(true, 'Tools -> Aura Farming Box opens the raw status box')
  } else {
    await openOverlay('aura-farming')
  }
  const raw = dialogBox.locator('[data-test="aura-text"]')
  await raw.waitFor()
  const shownStatus = JSON.parse(await raw.innerText())
  check(shownStatus.preferences && Array.isArray(shownStatus.sites) && !shownStatus.sites.some((s) => s.id === site.id), 'the raw status box shows the status as JSON')
  await shootBoth('aura-farming')
  await agentCall('POST', '/v1/preferences/close/update', { closeAction: 'tray' })
  await waitFor('the raw status to follow the poll', async () => JSON.parse(await raw.innerText()).preferences.closeAction === 'tray', 20000)
  check(true, 'the raw status box follows the status poll')
  // Copy once the poll has brought the reset back: nothing changes the
  // status after that, so the text shown before the click is the one copied.
  await agentCall('POST', '/v1/preferences/close/update', { closeAction: '' })
  await waitFor('the raw status to show the reset', async () => JSON.parse(await raw.innerText()).preferences.closeAction !== 'tray', 20000)
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'])
  const copyButton = dialogBox.locator('[data-test="aura-copy"]')
  const shown = await raw.innerText()
  await copyButton.click()
  await copyButton.filter({ hasText: 'Copied' }).waitFor()
  const clip = await page.evaluate(() => navigator.clipboard.readText())
  check(clip === shown, 'Copy puts the shown text on the clipboard')
  await closedBy(() => dialogBox.getByRole('button', { name: 'Close', exact: true }).click())
}

// The main window's frame as a user meets it: the title bar and its window
// buttons, the sites sidebar with its web-server pill and menus, the agent
// widget's counters following a server started through the API, the
// warning for the blocked port 443, the tabs, the Tools menu and the links.
async function checkChrome(page, { blocker }) {
  await page.setViewportSize({ width: 1130, height: 700 })
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
  await page.locator('[data-test="titlebar"]').waitFor()
  check((await page.locator('[data-test="titlebar"]').innerText()).includes('Zentrova'), 'the title bar names the product')
  await page.getByRole('button', { name: 'Minimize' }).click()
  await page.getByRole('button', { name: 'Maximize' }).click()
  await waitFor('the window operations', async () => (await desktopCalls(page, 'window:minimize')).length === 1 && (await desktopCalls(page, 'window:maximize')).length === 1)
  check(true, 'Minimize and Maximize reach the window')
  check((await desktopCalls(page, 'window:set-min-size')).some((a) => a.width === 900 && a.height === 500), 'the window gets its 900 x 500 minimum')
  // The move is asked once the pointer moves with the button down: a press
  // alone (the first click of a double click) leaves the pointer to the page.
  await page.locator('.titlebar__brand').dispatchEvent('mousedown', { button: 0, buttons: 1, screenX: 300, screenY: 10 })
  check((await desktopCalls(page, 'window:start-drag')).length === 0, 'a press alone on the title bar does not move the window')
  await page.locator('.titlebar__brand').dispatchEvent('mousemove', { buttons: 1, screenX: 304, screenY: 12 })
  check((await desktopCalls(page, 'window:start-drag')).length === 1, 'a press and a move on the title bar lets the window be moved')
  await page.locator('.edge--bottom-right').dispatchEvent('mousedown', { button: 0 })
  check((await desktopCalls(page, 'window:start-resize')).some((a) => a.edge === 'bottom-right'), 'a press on a corner resizes the window')

  // Sidebar: the site with its web server's pill.
  const status = await agentCall('GET', '/v1/status')
  const site = status.sites.find((s) => (s.domains || []).includes('zentrova.test'))
  const web = status.webServers.find((w) => w.id === site.WebServerID)
  const row = page.locator(`.site[data-site="${site.id}"]`)
  await row.waitFor()
  check((await row.locator('.site__domain').innerText()) === 'zentrova.test', 'the sidebar lists zentrova.test')
  check((await row.locator('[data-test="site-server"]').innerText()) === web.name, `its pill names the web server "${web.name}"`)

  // Hover shows the actions; Open -> In Browser goes to the system browser.
  await row.hover()
  await row.getByRole('button', { name: 'Open' }).click()
  await page.getByRole('menuitem', { name: 'In Browser' }).click()
  await waitFor('the browser link', async () => (await desktopCalls(page, 'opener:open-url')).some((a) => a.url === 'http://zentrova.test'))
  check(true, 'Open -> In Browser opens http://zentrova.test')
  await row.hover()
  await row.getByRole('button', { name: 'Logs' }).click()
  const logs = page.getByRole('menu', { name: 'Logs' })
  const accessTitle = await logs.getByRole('menuitem', { name: 'access.log' }).getAttribute('title')
  check(accessTitle === `${status.preferences.approot}/logs/sites/zentrova.test/access.log`, `the Logs menu points into the root's logs folder (${accessTitle})`)
  await page.keyboard.press('Escape')

  // The counters follow a web server started through the API.
  const counters = page.locator('[data-test="agent-counters"]')
  await counters.waitFor()
  const webCounter = counters.locator('[data-kind="webServers"]')
  // Each counter is "<n> <word>", counting the running servers.
  const webWords = (n) => `${n} web server${n === 1 ? '' : 's'}`
  // Their words: shown in a wide window, the tooltip in a narrow one.
  const words = async (counter) => (await counter.locator('.agent__count-text').textContent()).trim()
  check((await words(webCounter)) === webWords(0), `no web server running: "${webWords(0)}"`)
  check((await webCounter.getAttribute('title')) === webWords(0), 'the counter\'s tooltip has its words')
  check((await words(counters.locator('[data-kind="sites"]'))) === `${status.sites.length} site${status.sites.length === 1 ? '' : 's'}`, 'the site counter')
  await agentCall('POST', `/v1/webengine/start?webId=${web.id}`)
  await counters.locator(`[data-kind="webServers"][title="${webWords(1)}"]`).waitFor({ timeout: 30000 })
  check(await webCounter.locator('.agent__dot.is-on').isVisible(), `a started web server reads "${webWords(1)}" with a green dot`)

  // The listener of port 443 is held by another process since before the agent started.
  const warning = page.locator('[data-test="router-warning"][data-port="443"]')
  await warning.waitFor()
  const warningText = await warning.innerText()
  check(warningText.includes(`(PID ${blocker.pid})`) && warningText.includes("Sites won't load over HTTPS until it's free."), `port 443 shows its warning (${warningText.split('\n')[0]})`)

  // Zoom: Ctrl and + by key, then the program's synthetic Ctrl+wheel out;
  // the bar shows the level and the level is stored. The bar stays until
  // the checks are done.
  const releaseZoomBar = await holdTimeouts(page, 3000)
  await page.keyboard.press('Control+Equal')
  const zoomBar = page.locator('[data-test="zoom-bar"].is-shown')
  await zoomBar.waitFor()
  check((await zoomBar.innerText()).includes('110%'), 'Ctrl and + zooms to 110% and shows the zoom bar')
  await sleep(300) // the fade-in
  await shot(page, 'main-1130x700-light-zoom-bar')
  await page.evaluate(() => window.dispatchEvent(new WheelEvent('wheel', { deltaY: 120, ctrlKey: true, cancelable: true })))
  check((await zoomBar.innerText()).includes('100%'), 'Ctrl+wheel out goes back to 100%')
  const zooms = (await desktopCalls(page, 'webview:set-zoom')).map((a) => a.value)
  check(zooms.slice(-2).join(',') === '1.1,1' && (await page.evaluate(() => localStorage.getItem('zentrova.zoom'))) === '1', `the web view follows the zoom (${zooms})`)
  await releaseZoomBar()

  // The Tools menu opens above its button.
  await page.getByRole('button', { name: 'Tools' }).click()
  await page.getByRole('menuitem', { name: 'Refresh UI Data' }).waitFor()
  await shot(page, 'main-1130x700-light-tools')
  await page.getByRole('menuitem', { name: 'Refresh UI Data' }).click()
  check((await page.getByRole('menuitem').count()) === 0, 'choosing an item closes the Tools menu')

  // The program reports the agent down: the widget says so and offers Start.
  await page.evaluate(() => (window.__agentDown = true))
  const widget = page.locator('[data-test="agent-widget"][data-state="Not Running"]')
  await widget.waitFor({ timeout: 20000 })
  check((await widget.innerText()).includes('Agent is not running. Use “Start” to launch it.'), 'a stopped agent reads "Not Running" with its hint')
  check(await widget.getByRole('button', { name: 'Start' }).isEnabled(), '"Start" is offered')
  const stop = widget.getByRole('button', { name: 'Stop' })
  const stopOpacity = await stop.evaluate((button) => Number(getComputedStyle(button).opacity))
  check((await stop.isDisabled()) && stopOpacity < 1, `"Stop" is disabled and looks it (opacity ${stopOpacity})`)
  // A toast (a failed action) does not lie over the widget's buttons.
  const releaseToast = await holdTimeouts(page, 5000)
  await dispatch(page, 'global_messaging/setMessage', { type: 'error', text: 'Start failed' })
  await page.locator('.toast--open').waitFor()
  await sleep(400) // the slide
  for (const name of ['Start', 'Stop']) {
    const hit = await widget.getByRole('button', { name }).evaluate((button) => {
      const r = button.getBoundingClientRect()
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return button.contains(at) ? 'the button' : at && at.className
    })
    check(hit === 'the button', `with a toast up, the widget's "${name}" is what a click at its centre hits (${hit})`)
  }
  await shot(page, 'main-1130x700-light-agent-not-running')
  await page.locator('.toast__close').click()
  await releaseToast()
  await page.evaluate(() => (window.__agentDown = false))
  await page.locator('[data-test="agent-counters"]').waitFor({ timeout: 20000 })

  // Tabs: each shows its own page.
  await page.getByRole('tab', { name: 'Database Servers' }).click()
  check((await page.locator('[role="tabpanel"] [data-page="Databases"]').count()) === 1, 'the Database Servers tab shows its page')
  await page.getByRole('tab', { name: 'Web Servers' }).click()

  // A link of the bottom row opens in the system browser.
  await page.getByRole('link', { name: 'Changelog' }).click()
  await waitFor('the link', async () => (await desktopCalls(page, 'opener:open-url')).some((a) => a.url.endsWith('/docs/other/changelog')))
  check(true, 'Changelog opens in the system browser')

  for (const [w, h] of [[1130, 700], [1600, 1000]]) {
    await page.setViewportSize({ width: w, height: h })
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
      await sleep(100)
      await shot(page, `main-${w}x${h}-${theme}`)
    }
  }
  await row.hover()
  await shot(page, 'main-1600x1000-dark-site-hover')
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
  await page.setViewportSize({ width: 1130, height: 700 })
  await agentCall('POST', `/v1/webengine/stop?webId=${web.id}`)
}

export default async function run(ctx) {
  // The page loads and shows the agent running and the configured sites.
  const page = await ctx.newMainPage()
  await page.locator('[data-test="agent-counters"]').waitFor()
  check(true, 'main page shows the running agent\'s counters')
  const sites = page.locator('[data-test="site-list"]')
  await sites.waitFor()
  const sitesText = await sites.innerText()
  check(sitesText.includes('zentrova.test'), 'site list shows zentrova.test')
  check((await page.locator('.job-tray').count()) === 0, 'no job tray without jobs')
  check(
    (await page.locator('html').getAttribute('data-theme')) === 'light' && (await page.locator('body').getAttribute('class')).includes('light'),
    'theme from the preferences ("light")',
  )

  // A job started through the API (another client) appears in the tray while
  // it runs, without the page being loaded again: the tray asks for the list
  // when the window is shown again (no timer runs while no job does).
  ctx.site.hold()
  const started = await agentCall('POST', '/v1/runtimes/install-binary', { binaryId: 'php-ui-test' })
  const jobId = started.jobs[0].id
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')))
  const toggle = page.locator('.job-tray__toggle')
  await toggle.waitFor({ timeout: 20000 })
  check((await toggle.innerText()).startsWith('Downloads (1)'), 'tray button reads "Downloads (1)"')
  const row = page.locator('.job-tray__row', { hasText: 'Installing php-ui-test' })
  await row.waitFor()
  await row.locator('.job-tray__spinner').waitFor()
  check(true, 'running job shows a spinner')
  check((await row.locator('button', { hasText: 'Cancel' }).count()) === 1, 'running cancelable job offers "Cancel"')

  // The job ends (the catalogue lacks the entry); the polling tray shows it.
  ctx.site.release()
  await row.locator('.job-tray__icon [data-icon="alert"]').waitFor({ timeout: 20000 })
  check((await row.innerText()).includes('Error: binary "php-ui-test" not found'), 'failed job shows its error')
  // Every job has finished: the list is asked for no more (the timers ran
  // every second while the job did).
  let listRequests = 0
  const countList = (req) => {
    if (req.method() === 'POST' && req.url().endsWith('/v1/jobs/list')) listRequests++
  }
  page.on('request', countList)
  await page.waitForTimeout(6000)
  page.off('request', countList)
  check(listRequests === 0, `no job list request in the 6 s after every job finished (${listRequests})`)
  const line = row.locator('.job-tray__line')
  check(((await line.getAttribute('title')) || '').startsWith('Error: binary "php-ui-test" not found'), 'error line carries its whole text as a tooltip')
  await line.click()
  check((await line.evaluate((el) => getComputedStyle(el).whiteSpace)) === 'pre-wrap', 'a click shows the whole error line')
  await shot(page, 'main-1130x700-light-job-error')
  // The open list leaves the buttons at the bottom of the sidebar and the
  // page where a click reaches them.
  for (const sel of ['[data-test="add-site"]', '[data-test="hosts-file"]', '[data-test="add-instance"]']) {
    const hit = await page.locator(sel).evaluate((el) => {
      const r = el.getBoundingClientRect()
      return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))
    })
    check(hit, `the open job list leaves ${sel} uncovered`)
  }

  // Under the spinner the page takes no keyboard: Tab reaches nothing of it.
  await dispatch(page, 'spinner/setSpinner', true)
  await page.locator('.app-spinner').waitFor()
  check(await page.locator('.app__page').evaluate((el) => el.inert === true), 'the page is inert under the spinner')
  await page.keyboard.press('Tab')
  await page.keyboard.press('Tab')
  check(await page.evaluate(() => !document.querySelector('.app__page').contains(document.activeElement)), 'Tab reaches nothing under the spinner')
  await dispatch(page, 'spinner/setSpinner', false)
  check(await page.locator('.app__page').evaluate((el) => el.inert === false), 'the page takes input again after the spinner')

  // An error toast is announced, sits below the toolbar row, and a
  // repeated message is counted instead of holding it open. It stays open
  // until its close button closes it.
  const releaseToast = await holdTimeouts(page, 5000)
  for (let i = 0; i < 3; i++) await dispatch(page, 'global_messaging/setMessage', { type: 'error', text: 'Failed to check jobs' })
  const toast = page.locator('.toast--open[role="alert"]')
  await toast.waitFor()
  const toolbarBottom = await page.locator('.toolbar').evaluate((el) => el.getBoundingClientRect().bottom)
  let top = null
  await waitFor('the toast to slide in below the toolbar', async () => {
    const box = await toast.boundingBox()
    top = box && box.y
    return top !== null && top >= toolbarBottom - 0.5
  }, 5000).catch(() => {})
  check(top !== null && top >= toolbarBottom - 0.5, `toast below the toolbar row (top ${top}, toolbar ends at ${toolbarBottom})`)
  check((await toast.locator('.toast__count').innerText()) === '×3', 'a repeated toast is counted')
  check((await toast.locator('svg[data-icon="copy"]').count()) === 1, 'the copy button draws its symbol as SVG')
  await shot(page, 'main-1130x700-light-toast')
  await toast.locator('.toast__close').click()
  await page.locator('.toast--open').waitFor({ state: 'detached' })
  check(true, 'the close button closes the toast')
  await releaseToast()
  const close = row.locator('button', { hasText: 'Close' })
  check((await close.count()) === 1, 'finished job offers "Close"')

  // Closing removes it from the agent and the tray disappears.
  await close.click()
  await page.locator('.job-tray').waitFor({ state: 'detached' })
  check(true, 'tray disappears after removal')
  const after = await agentCall('POST', '/v1/jobs/list')
  check(!after.jobs.some((j) => j.id === jobId), 'agent no longer lists the job')

  // The tray popup shows the agent's counts too, at the popup's size.
  const tray = await ctx.browser.newPage({ viewport: { width: 217, height: 292 } })
  await tray.goto(`${ctx.site.origin}/tray.html`)
  await tray.locator('[data-test="tray-count-webServers"]', { hasText: 'web server' }).waitFor()
  check(true, 'tray popup shows the web servers count')
  await tray.locator('html[data-theme="light"]').waitFor()
  check(true, 'tray popup follows the light theme')
  const overflow = await tray.evaluate(() => ({
    body: getComputedStyle(document.body).overflow,
    scrolls: document.documentElement.scrollHeight > window.innerHeight || document.documentElement.scrollWidth > window.innerWidth,
  }))
  check(overflow.body === 'hidden' && !overflow.scrolls, 'tray popup has no scrollbar')
  // Every kind of server has its count, and Exit still fits the popup.
  for (const [panel, word] of [['mailServers', 'inbox'], ['cacheServers', 'cache']]) {
    check((await tray.locator(`[data-test="tray-count-${panel}"]`).innerText()).includes(word), `tray popup counts the running ${word} servers`)
  }
  const exitBox = await tray.locator('[data-test="tray-exit"]').boundingBox()
  check(exitBox && exitBox.y + exitBox.height <= 292, `tray popup's Exit lies inside its 292 px (${exitBox && exitBox.y + exitBox.height})`)
  await shot(tray, 'tray-light')

  // The main window in the dark theme and at the larger size.
  await page.setViewportSize({ width: 1600, height: 1000 })
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'))
  await shot(page, 'main-1600x1000-dark')

  await checkChrome(page, { blocker: ctx.blocker })

  await checkSmallDialogs(page)
}
