// The updates, preferences and terminal dialogs and the tray popup against
// the real agent: an update feed and its installer served on loopback, the
// theme switched for every page, a preferred terminal picked by file and
// started by the agent, and the tray's "Start All Services".

import { createHash } from 'node:crypto'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'
import { AGENT, agentCall, check, desktopCalls, desktopStandIn, shot, sleep, waitFor } from './kit.mjs'

const VERSION = '1.9.0'
const INSTALLER = '#!/bin/sh\necho "an installer of Zentrova 1.9.0"\n'
const SHA256 = createHash('sha256').update(INSTALLER).digest('hex')

// The agent starts session programs only from folders nobody but root can
// change: /tmp does not qualify, a fresh folder under /run does.
const termDir = mkdtempSync('/run/zentrova-ui-term-')
const terminal = join(termDir, 'recording-terminal')
const record = join(termDir, 'started')

export const options = {
  agentEnv: { DISPLAY: ':99' },
  beforeAgent: async (ctx) => {
    chmodSync(termDir, 0o755)
    writeFileSync(terminal, `#!/bin/sh\n{ pwd; for a in "$@"; do echo "$a"; done; } > '${record}.tmp'\nmv '${record}.tmp' '${record}'\n`, { mode: 0o755 })
    chmodSync(terminal, 0o755)
    const home = join(ctx.tmp, 'home')
    mkdirSync(home, { recursive: true })
    options.agentEnv.ZENTROVA_SESSION_HOME = home
    serveFeed(ctx)
  },
}

function serveFeed(ctx) {
  const json = (body) => (req, res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body))
  ctx.site.routes.set(
    '/latest.json',
    json({
      product: 'zentrova',
      channel: 'stable',
      latest: {
        version: VERSION,
        releaseDate: '2026-12-01',
        summary: 'Faster starts and a tray popup.',
        installer: { url: 'https://example.invalid/Zentrova-Installer.exe' },
        linuxInstaller: { url: `${ctx.site.origin}/Zentrova-${VERSION}.run`, sha256: SHA256, sizeBytes: INSTALLER.length },
        notesUrl: '/docs/other/changelog',
      },
    }),
  )
  ctx.site.routes.set(
    '/changelog.json',
    json([
      {
        version: VERSION,
        title: 'The tray popup',
        subtitle: 'Control from the tray',
        date: '2026-12-01',
        link: '/blog/1-9',
        sections: [
          { name: 'New', bullets: ['Tray popup', 'Start all services'] },
          { name: 'Fixed', bullets: ['Theme follows the preference'] },
        ],
      },
      { version: '1.8.3', title: 'Small fixes', date: '2026-11-10', sections: [{ name: 'Fixed', bullets: ['Ports freed on exit'] }] },
    ]),
  )
  ctx.site.routes.set(`/Zentrova-${VERSION}.run`, (req, res) => res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(INSTALLER))
}

async function newPage(ctx, path, viewport) {
  const page = await ctx.browser.newPage({ viewport })
  page.on('pageerror', (e) => ctx.pageErrors.push(String(e)))
  await page.addInitScript(desktopStandIn, AGENT)
  // The file dialog of the program answers with the recording terminal.
  await page.addInitScript((exe) => {
    const bridge = window.__ZENTROVA_DESKTOP__
    const invoke = bridge.invoke
    bridge.invoke = async (command, args = {}) => {
      if (command === 'pick_exe_file') {
        window.__desktopCalls.push([command, args])
        return exe
      }
      if (command === 'pick_site_root_folder') {
        window.__desktopCalls.push([command, args])
        return window.__localhostFolder || null
      }
      if (command === 'autostart:is-enabled') {
        window.__desktopCalls.push([command, args])
        return !!window.__autostart
      }
      if (command === 'autostart:enable' || command === 'autostart:disable') {
        window.__desktopCalls.push([command, args])
        window.__autostart = command === 'autostart:enable'
        return null
      }
      return invoke(command, args)
    }
  }, terminal)
  await page.goto(`${ctx.site.origin}/${path}`)
  return page
}

const themeOf = (page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'))

async function shootBoth(page, name, setTheme) {
  for (const theme of ['light', 'dark']) {
    await setTheme(theme)
    await sleep(200)
    await shot(page, `${name}-${theme}`)
  }
}

export default async function run(ctx) {
  try {
    await scenario(ctx)
  } finally {
    rmSync(termDir, { recursive: true, force: true })
  }
}

async function scenario(ctx) {
  const page = await newPage(ctx, 'index.html', { width: 1130, height: 700 })
  const dialogBox = page.locator('.overlay--active .overlay__dialog')
  const setTheme = (theme) => page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
  await page.locator('[data-test="preferences"]').waitFor()
  const status = await agentCall('GET', '/v1/status')

  // A section link of the preferences scrolls its section smoothly to the
  // middle of the area (or as far as the area goes) and flashes it for a
  // moment. Any scroll closes a picker's menu, so this waits until the
  // scroll has ended where it goes; the flash is noted as it comes, however
  // late the scenario looks. Answers whether the section flashed.
  const area = dialogBox.locator('[data-test="prefs-area"]')
  async function goToSection(id) {
    await area.evaluate((el, name) => {
      const section = el.querySelector(`[data-section="${name}"]`)
      const goal = Math.min(Math.max(section.offsetTop - (el.clientHeight - section.offsetHeight) / 2, 0), el.scrollHeight - el.clientHeight)
      const probe = { goal, flashed: false, ended: Math.abs(el.scrollTop - goal) <= 1 }
      el.__sectionProbe = probe
      el.addEventListener('scroll', () => (probe.ended = false))
      el.addEventListener('scrollend', () => (probe.ended = true))
      new MutationObserver((_, observer) => {
        if (!section.classList.contains('is-flashed')) return
        probe.flashed = true
        observer.disconnect()
      }).observe(section, { attributes: true, attributeFilter: ['class'] })
    }, id)
    await dialogBox.locator(`[data-section-link="${id}"]`).click()
    await waitFor(`the scroll to the section "${id}"`, () => area.evaluate((el) => el.__sectionProbe.ended && Math.abs(el.scrollTop - el.__sectionProbe.goal) <= 1))
    return area.evaluate((el) => el.__sectionProbe.flashed)
  }

  // --- Updates: the feed's release, its download as a job, then Install.
  await page.locator('[data-test="update"]').click()
  await dialogBox.getByText(`${VERSION} is ready`).waitFor()
  check((await dialogBox.locator('.pill').first().innerText()) === 'Update available', 'the dialog shows "Update available"')
  check((await dialogBox.innerText()).includes('Current: 1.8.2'), 'it names the running build')
  check(await dialogBox.getByText('Start all services', { exact: true }).isVisible(), 'the first changelog group is open')
  check((await dialogBox.innerText()).includes(`SHA-256: ${SHA256}`), 'it shows the installer digest')
  await shootBoth(page, 'dialog-updates', setTheme)
  await dialogBox.locator('[data-test="updates-download"]').click()
  await page.locator('.job-tray__title', { hasText: 'Downloading Zentrova update' }).waitFor({ timeout: 10000 })
  const install = dialogBox.locator('[data-test="updates-install"]')
  await install.waitFor({ timeout: 20000 })
  await waitFor('the hint of a finished download', async () => (await dialogBox.locator('[data-test="updates-hint"]').innerText()) === 'Download Complete. Ready to Install.')
  check(await dialogBox.locator('[data-test="updates-download"]').isDisabled(), 'Download is disabled once the installer is there')
  const jobs = await agentCall('POST', '/v1/jobs/list')
  check((jobs.jobs || []).some((j) => j.kind === 'download-update'), 'the download ran as a job of the agent')
  check(await page.getByText('Downloading Zentrova update').first().isVisible(), 'the job tray shows the download job')
  await shootBoth(page, 'dialog-updates-downloaded', setTheme)
  const checked = await agentCall('GET', '/v1/updates/check')
  await install.click()
  await waitFor('the installer start', async () => (await desktopCalls(page, 'app_close')).length === 1)
  const started = await desktopCalls(page, 'run_installer')
  check(started.length === 1 && started[0].installerPath === checked.downloaded.localPath && started[0].installDir === status.preferences.approot, 'Install starts the downloaded installer in the root folder')
  check((await desktopCalls(page, 'stop_agent')).length === 1, 'then stops the agent and closes the program')
  await page.keyboard.press('Escape')
  await page.locator('.overlay').waitFor({ state: 'detached' })

  // --- Preferences: every section, the theme for every page.
  const tray = await newPage(ctx, 'tray.html', { width: 217, height: 292 })
  await tray.locator('[data-test="tray-count-webServers"]').waitFor()
  // The popup applies the preference once it has read it.
  await waitFor('the tray following the light preference', async () => (await themeOf(tray)) === 'light')
  await page.locator('[data-test="preferences"]').click()
  await dialogBox.locator('[data-test="dialog-preferences"]').waitFor()
  await shootBoth(page, 'dialog-preferences', setTheme)
  await setTheme('light')
  await dialogBox.locator('[data-theme-card="dark"]').click()
  await waitFor('the dark theme on the main page', async () => (await themeOf(page)) === 'dark')
  check((await agentCall('GET', '/v1/status')).preferences.theme === 'dark', 'the agent stored the dark theme')
  await tray.evaluate(() => window.dispatchEvent(new Event('focus')))
  await waitFor('the dark theme on the tray page', async () => (await themeOf(tray)) === 'dark')
  check(await page.evaluate(() => document.body.classList.contains('dark') && !document.body.classList.contains('light')), 'the body carries the class "dark" only')
  await shot(page, 'preferences-after-dark')
  await dialogBox.locator('[data-theme-card="light"]').click()
  await waitFor('the light theme on the main page', async () => (await themeOf(page)) === 'light')
  await tray.evaluate(() => window.dispatchEvent(new Event('focus')))
  await waitFor('the light theme on the tray page', async () => (await themeOf(tray)) === 'light')
  check(true, 'the theme switch turns every page dark and back')

  // Start at login through the program's autostart.
  const autostart = dialogBox.locator('[data-test="autostart"]')
  await waitFor('autostart readable', () => autostart.isEnabled())
  await autostart.check()
  await waitFor('autostart enabled', async () => (await desktopCalls(page, 'autostart:enable')).length === 1)

  // The close behaviour saves at once.
  await dialogBox.getByLabel('Minimize to tray').check()
  await waitFor('the close action stored', async () => (await agentCall('GET', '/v1/status')).preferences.closeAction === 'tray')

  // The terminal picked by file is the one the agent starts.
  check(await goToSection('preferred-apps'), 'the chosen section flashes')
  const field = dialogBox.locator('[data-field="terminal"]')
  await field.locator('[data-test="app-picker"]').click()
  await page.locator('.picker-menu [data-entry="browse"]').click()
  await waitFor('the terminal saved', async () => (await agentCall('GET', '/v1/status')).preferences.preferredApps?.terminal?.path === terminal)
  const saved = (await agentCall('GET', '/v1/status')).preferences.preferredApps.terminal
  check(saved.id === 'custom' && saved.name === 'recording-terminal', 'the choice is saved as "custom" named by its file')
  await waitFor('the picker label', async () => (await field.locator('[data-test="app-picker"]').innerText()).includes('recording-terminal'))
  check((await field.locator('[data-test="app-path"]').innerText()) === terminal, 'the field shows the chosen path')
  await field.locator('[data-test="app-picker"]').click()
  await page.locator('.picker-menu').waitFor()
  await shot(page, 'dialog-preferences-picker-light')
  await page.keyboard.press('Escape')

  // The custom localhost app waits for its own button.
  await goToSection('localhost')
  const saveLocal = dialogBox.locator('[data-test="localhost-save"]')
  await dialogBox.locator('[data-test="localhost-enabled"]').check()
  check(await saveLocal.isDisabled(), 'Save Localhost Settings waits for a folder and a web server')
  const appFolder = join(ctx.root, 'sites/default')
  await page.evaluate((f) => (window.__localhostFolder = f), appFolder)
  await dialogBox.getByRole('button', { name: 'Select', exact: true }).click()
  await dialogBox.locator('[data-test="web-server-select"] button').first().click()
  await dialogBox.locator(`[data-test="web-server-select"] [data-id="${status.webServers[0].id}"]`).click()
  await saveLocal.click()
  await dialogBox.getByText('Saved', { exact: true }).waitFor()
  const localhost = (await agentCall('GET', '/v1/status')).preferences.localhost
  check(localhost.enabled === true && localhost.path === appFolder && localhost.webServerID === status.webServers[0].id, 'the agent stored the custom localhost app')
  await shootBoth(page, 'dialog-preferences-localhost', setTheme)
  await setTheme('light')

  // Privacy: the snapshot preview.
  await goToSection('privacy')
  check((await dialogBox.locator('.prefs__nav-item.is-active').innerText()) === 'Privacy', 'the last section is the active one')
  await dialogBox.locator('[data-test="preview-toggle"]').click()
  await waitFor('the snapshot', async () => (await dialogBox.locator('[data-test="preview"]').innerText()).trim().startsWith('{'))
  await shootBoth(page, 'dialog-preferences-privacy', setTheme)
  await setTheme('light')
  await dialogBox.getByRole('button', { name: 'Close', exact: true }).last().click()
  await page.locator('.overlay').waitFor({ state: 'detached' })

  // --- Terminal dialog: the zova PATH entry, then a site's terminal.
  await page.locator('[data-test="terminal"]').click()
  await dialogBox.locator('[data-test="dialog-terminal"]').waitFor()
  await waitFor('the PATH answer', async () => (await dialogBox.locator('[data-test="zova-status"]').innerText()).length > 0)
  const profile = join(options.agentEnv.ZENTROVA_SESSION_HOME, '.profile')
  check(existsSync(profile) && readFileSync(profile, 'utf8').includes(join(ctx.root, 'cli')), 'opening the dialog put the cli folder on the PATH of the session profile')
  check((await dialogBox.locator('[data-test="preferred-terminal"]').innerText()) === 'recording-terminal', 'it names the preferred terminal')
  await shootBoth(page, 'dialog-terminal', setTheme)
  await setTheme('light')
  const site = (status.sites || []).find((s) => (status.webServers || []).some((w) => w.id === s.WebServerID && w.php?.enabled))
  check(!!site, 'the installation has a site on a web server with PHP')
  await dialogBox.locator(`[data-test="terminal-site-${site.id}"] button`).click()
  await waitFor('the recording terminal', () => existsSync(record), 15000)
  const lines = readFileSync(record, 'utf8').trim().split('\n')
  check(lines[0] === site.path, `the preferred terminal started in the site's folder (${lines[0]})`)
  await page.locator('.overlay').waitFor({ state: 'detached' })
  check(true, 'the dialog closed after the terminal opened')

  // --- Tray popup: the stopped web server and database start together.
  // Saving the localhost app may have started its web server: stop what runs.
  for (const w of (await agentCall('GET', '/v1/status')).webServers.filter((x) => x.running)) {
    await agentCall('POST', `/v1/webengine/stop?webId=${encodeURIComponent(w.id)}`)
  }
  const now = await agentCall('GET', '/v1/status')
  const stopped = [...now.webServers, ...now.databases].filter((s) => !s.running)
  check(now.webServers.length === 1 && now.databases.length === 1 && stopped.length === 2, 'one web server and one database, both stopped')
  await tray.evaluate(() => window.dispatchEvent(new Event('focus')))
  await waitFor('the counts', async () => (await tray.locator('[data-test="tray-count-webServers"]').innerText()).includes('0 web servers running'))
  await shootBoth(tray, 'tray-popup', (t) => tray.evaluate((v) => document.documentElement.setAttribute('data-theme', v), t))
  const starts = []
  tray.on('request', (r) => r.url().includes('/start?') && starts.push(r.url()))
  await tray.locator('[data-test="tray-start-all"]').click()
  await waitFor('the result', async () => (await tray.locator('[data-test="tray-result"]').innerText()).trim() === 'Started 2/2', 120000)
  check(starts.length === 2, 'two start requests went out')
  await shot(tray, 'tray-popup-started')
  const after = await agentCall('GET', '/v1/status')
  check([...after.webServers, ...after.databases].every((s) => s.running), 'the web server and database run')
  check((await tray.locator('[data-test="tray-count-webServers"]').innerText()).includes('1 web server running'), 'the tray counts 1 web server running')
  await tray.locator('[data-test="tray-count-webServers"]').click()
  await tray.locator('[data-test="tray-panel-webServers"]').waitFor()
  await sleep(300)
  await shootBoth(tray, 'tray-popup-web-servers', (t) => tray.evaluate((v) => document.documentElement.setAttribute('data-theme', v), t))
  await tray.locator('.panel__header').click()
  await tray.locator('[data-test="tray-count-sites"]').click()
  await sleep(300)
  await shot(tray, 'tray-popup-sites-dark')
  // A site's actions show over the end of its name while it is pointed at.
  const siteRow = tray.locator('.item--site').first()
  const editorButton = siteRow.locator('[title="Open in code editor"]')
  check((await editorButton.evaluate((el) => getComputedStyle(el.parentElement).opacity)) === '0', "a site's actions stay hidden until its row is pointed at")
  await siteRow.hover()
  await waitFor('the actions to show', async () => (await editorButton.evaluate((el) => getComputedStyle(el.parentElement).opacity)) === '1')
  await shot(tray, 'tray-popup-sites-hover')
  // A failure from the open panel (no editor can start here: no display) is
  // seen above the panel, not behind it.
  await editorButton.click()
  await waitFor('the editor failure', async () => (await tray.locator('[data-test="tray-result"].is-bad').count()) === 1, 20000)
  const seen = await tray.evaluate(() => {
    const bar = document.querySelector('[data-test="tray-result"]')
    const r = bar.getBoundingClientRect()
    return bar.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))
  })
  check(seen, 'a failure in the Sites panel is shown above the panel')
  await shot(tray, 'tray-popup-sites-failure')
  await tray.locator('.tray__dismiss').click()
  await tray.locator('.panel__header').click()
  await tray.locator('[data-test="tray-stop-all"]').click()
  await waitFor('the stop result', async () => (await tray.locator('[data-test="tray-result"]').innerText()).trim() === 'Stopped 2/2', 60000)
  check(true, 'Stop All Services stops both')

  // A refused start in the web servers panel (another program holds the
  // server's port) says why, above the panel.
  const web = (await agentCall('GET', '/v1/status')).webServers[0]
  const squatter = createServer()
  await new Promise((resolve) => squatter.listen(web.ports.http, '127.0.0.1', resolve))
  try {
    await tray.locator('[data-test="tray-count-webServers"]').click()
    await tray.locator(`[data-test="tray-server-${web.id}"] [title="Start"]`).click()
    await waitFor('the refused start', async () => (await tray.locator('[data-test="tray-result"].is-bad').count()) === 1, 30000)
    const reason = await tray.locator('[data-test="tray-result"]').innerText()
    check(reason.includes('already in use'), `the refusal's reason is shown (${reason.trim()})`)
    const over = await tray.evaluate(() => {
      const bar = document.querySelector('[data-test="tray-result"]')
      const r = bar.getBoundingClientRect()
      return bar.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))
    })
    check(over, 'a failure in the web servers panel is shown above the panel')
    const whole = await tray.locator('.tray__result-text').evaluate((el) => el.scrollWidth <= el.clientWidth)
    check(whole, 'the reason is not cut off at the side')
    await shot(tray, 'tray-popup-web-servers-failure')
  } finally {
    squatter.close()
  }
}
