// What every browser scenario shares: a real installation under /tmp with
// the real agent started from it, a small static server on loopback that
// serves the built pages (and, as the product site, the runtime catalogue),
// headless Chromium, and the helpers the scenarios check the page with.
//
// Environment:
//   ZENTROVA_AGENT_BINARY    the built zentrova-agent
//   ZENTROVA_INSTALL_BINARY  the built zentrova-install
//   ZENTROVA_HOSTS_BINARY    the built zentrova-hosts (scenarios with privateHosts)
//   CHROMIUM                 the browser (default /usr/bin/chromium)
//   ZENTROVA_UI_SHOTS        where the screenshots go (default /tmp/zentrova-ui-shots)
// The installer places the agent (and the hosts helper) from links to the
// built programs.

import { spawn, spawnSync } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { createServer as createTcpServer } from 'node:net'
import { dirname, extname, join, normalize, resolve } from 'node:path'
import { chromium } from 'playwright-core'

const here = import.meta.dirname
export const uiDir = resolve(here, '../..')
export const repoDir = resolve(uiDir, '../..')
export const distDir = join(uiDir, 'dist')
export const AGENT = 'http://127.0.0.1:39055'

function firstExisting(paths) {
  return paths.find((p) => p && existsSync(p))
}

export const agentBinary = firstExisting([
  process.env.ZENTROVA_AGENT_BINARY,
  join(repoDir, 'build/test/backend/apps/zentrova-agent/zentrova-agent'),
])
export const installBinary = firstExisting([
  process.env.ZENTROVA_INSTALL_BINARY,
  join(repoDir, 'build/test/backend/apps/zentrova-install/zentrova-install'),
])
export const hostsBinary = firstExisting([
  process.env.ZENTROVA_HOSTS_BINARY,
  join(repoDir, 'build/test/backend/apps/zentrova-hosts/zentrova-hosts'),
])
export const browserPath = process.env.CHROMIUM || '/usr/bin/chromium'
export const shotsDir = process.env.ZENTROVA_UI_SHOTS || '/tmp/zentrova-ui-shots'

export const log = (...a) => console.log('[browser]', ...a)
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`)
  log('ok:', what)
}

const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.json': 'application/json' }

// Serves dist/ and, as the product site, an empty remote runtime catalogue
// unless a scenario puts its own handler for a path into `routes`.
// After hold() the catalogue's answers wait until release(), which keeps an
// installation job running (the agent also reads the catalogue at start-up).
export function startServer() {
  let held = Promise.resolve()
  let release = () => {}
  const hold = () => {
    held = new Promise((r) => (release = r))
  }
  const routes = new Map()
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    if (routes.has(path)) return routes.get(path)(req, res)
    if (path === '/binaries-remote.json') {
      await held
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('[]')
      return
    }
    const file = normalize(join(distDir, path === '/' ? 'index.html' : path))
    if (!file.startsWith(distDir) || !existsSync(file)) {
      res.writeHead(404).end('not found')
      return
    }
    res.writeHead(200, { 'Content-Type': MIME[extname(file)] || 'application/octet-stream' }).end(readFileSync(file))
  })
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () => ok({ server, origin: `http://127.0.0.1:${server.address().port}`, hold, release: () => release(), routes })),
  )
}

export async function shot(page, name) {
  mkdirSync(shotsDir, { recursive: true })
  await page.screenshot({ path: join(shotsDir, `${name}.png`) })
  log('screenshot', join(shotsDir, `${name}.png`))
}

// The main window's store, for what no control of the page reaches yet
// (the spinner, a toast): the checks below look at the page's answer.
export function dispatch(page, action, payload) {
  return page.evaluate(([a, p]) => document.querySelector('#app').__vue_app__.config.globalProperties.$store.dispatch(a, p), [action, payload])
}

// Holds the page's timeouts of exactly `ms` (the toast's 5 s, the zoom bar's
// 3 s) until the returned release() runs them: what hides itself after a
// while stays until the scenario has looked at it and closed it, however
// slowly a loaded machine gets through the steps in between. A held timeout
// cleared before the release never runs.
export async function holdTimeouts(page, ms) {
  await page.evaluate((length) => {
    const realSet = window.setTimeout
    const realClear = window.clearTimeout
    const held = new Map()
    let next = -1 // below every id the browser hands out
    window.setTimeout = function (fn, delay, ...args) {
      if (delay !== length || typeof fn !== 'function') return realSet(fn, delay, ...args)
      const id = next--
      held.set(id, () => fn(...args))
      return id
    }
    window.clearTimeout = function (id) {
      if (!held.delete(id)) realClear(id)
    }
    window.__releaseTimeouts = () => {
      window.setTimeout = realSet
      window.clearTimeout = realClear
      for (const run of held.values()) realSet(run, 0)
      held.clear()
    }
  }, ms)
  return () => page.evaluate(() => window.__releaseTimeouts())
}

export async function agentCall(method, path, body) {
  const res = await fetch(AGENT + path, { method, body: body === undefined ? undefined : JSON.stringify(body) })
  const text = await res.text()
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`)
  return JSON.parse(text)
}

export async function waitFor(what, fn, ms = 15000) {
  const end = Date.now() + ms
  for (;;) {
    try {
      const v = await fn()
      if (v) return v
    } catch (err) {
      if (Date.now() > end) throw err
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

// The desktop program's side of the page, for a page in plain Chromium: the
// program answers `agent_status` from the agent's status document (its
// probe passes the document on as `details`), window operations do nothing
// here, and every call is recorded in window.__desktopCalls.
export function desktopStandIn(agent) {
  const calls = []
  window.__desktopCalls = calls
  window.__ZENTROVA_DESKTOP__ = {
    async invoke(command, args = {}) {
      calls.push([command, args])
      if (command === 'agent_status') {
        if (window.__agentDown) return { running: false, via: '', details: null }
        try {
          const res = await fetch(`${agent}/v1/status`)
          return { running: res.ok, via: 'api', details: await res.json() }
        } catch {
          return { running: false, via: '', details: null }
        }
      }
      // The program starts the agent and answers once it answers: the
      // scenario's own start (ctx.startAgent), when it gave one.
      if (command === 'start_agent') {
        if (!window.__zentrovaStartAgent) throw 'no agent to start here'
        await window.__zentrovaStartAgent()
        return null
      }
      if (command === 'window:is-maximized') return false
      // The folder picker answers what the scenario put here (null: cancelled).
      if (command === 'pick_site_root_folder') return window.__pickedFolder ?? null
      return null
    },
    async listen() {
      return () => {}
    },
  }
}

export const desktopCalls = (page, command) =>
  page.evaluate((c) => window.__desktopCalls.filter(([name]) => name === c).map(([, args]) => args), command)

// The programs the installer places, as links under their installed names
// in a folder of their own (zentrova-install --programs): the agent, the
// zova its build puts beside it and, only for scenarios with privateHosts,
// the hosts helper, which site changes run (elsewhere it would rewrite the
// machine's hosts file).
function programsFolder(ctx, options) {
  const dir = join(ctx.tmp, 'programs')
  mkdirSync(dir)
  const programs = [
    [agentBinary, 'zentrova-agent'],
    [join(dirname(installBinary), 'zova'), 'zova'],
  ]
  if (options.privateHosts) {
    if (!hostsBinary) throw new Error('set ZENTROVA_HOSTS_BINARY')
    programs.push([hostsBinary, 'zentrova-hosts'])
  }
  for (const [file, name] of programs) if (existsSync(file)) symlinkSync(resolve(file), join(dir, name))
  return dir
}

// The environment that keeps the hosts helper's work inside the
// installation: ctx.hostsFile is the hosts file it rewrites, the local
// authority lands in a trust folder of its own.
function privateHostsHelper(ctx) {
  const dir = join(ctx.tmp, 'system')
  for (const sub of ['tasks', 'trust']) mkdirSync(join(dir, sub), { recursive: true })
  ctx.hostsFile = join(dir, 'hosts')
  writeFileSync(ctx.hostsFile, '127.0.0.1 localhost\n')
  writeFileSync(join(dir, 'bundle.crt'), '')
  return {
    ZENTROVA_HOSTS_FILE: ctx.hostsFile,
    ZENTROVA_TASK_DIR: join(dir, 'tasks'),
    ZENTROVA_TRUST_DIR: join(dir, 'trust'),
    ZENTROVA_TRUST_BUNDLE: join(dir, 'bundle.crt'),
    ZENTROVA_TRUST_UPDATE: '/bin/true',
  }
}

// Runs `fn(ctx)` against a fresh installation and its running agent, then
// stops everything and removes the installation. Options:
//   blockPort443  another program holds port 443 from before the agent starts
//   agentEnv      extra environment for the agent
//   beforeAgent   async (ctx) => {} after the installation, before the agent
//   privateHosts  the hosts helper beside the agent, with a hosts file, task
//                 store and trust folder of the installation's own (site
//                 changes run it), never the machine's
// ctx: { tmp, root, site (origin, hold(), release(), routes), agent,
//        agentLog, blocker, browser, pageErrors, newMainPage(viewport, options),
//        newTrayPage(init), killAgent(), startAgent() }.
// `site.routes` maps a path to a handler `(req, res) => void` the scenario
// adds, for catalogues, feeds and downloads on the same loopback server.
export async function withInstallation(options, fn) {
  check(existsSync(join(distDir, 'index.html')) && existsSync(join(distDir, 'tray.html')), 'dist/ holds both pages')
  if (!agentBinary || !installBinary) throw new Error('set ZENTROVA_AGENT_BINARY and ZENTROVA_INSTALL_BINARY')
  if (!existsSync(browserPath)) throw new Error(`${browserPath} missing: apt-get install -y chromium`)

  const tmp = mkdtempSync('/tmp/zentrova-ui-')
  chmodSync(tmp, 0o755)
  const ctx = { tmp, root: join(tmp, 'root'), agent: null, agentLog: [], blocker: null, browser: null, site: null, pageErrors: [] }
  try {
    const inst = spawnSync(installBinary, ['--programs', programsFolder(ctx, options), ctx.root], { encoding: 'utf8' })
    if (inst.status !== 0) throw new Error(`zentrova-install failed: ${inst.stderr}`)

    ctx.site = await startServer()
    log('pages at', ctx.site.origin, 'root', ctx.root)

    if (options.blockPort443) {
      ctx.blocker = createTcpServer()
      await new Promise((ok, fail) => ctx.blocker.once('error', fail).listen(443, '0.0.0.0', ok))
      ctx.blocker.pid = process.pid
    }
    const hostsEnv = options.privateHosts ? privateHostsHelper(ctx) : {}
    if (options.beforeAgent) await options.beforeAgent(ctx)

    // The session account's home is a folder of the scenario's: nothing a
    // scenario clicks (the command-line PATH entry, browser trust) reaches
    // the real one's ~/.profile or certificate databases.
    const sessionHome = join(ctx.tmp, 'session-home')
    mkdirSync(sessionHome, { recursive: true })
    // The agent of the installation, started (again) as the program starts
    // it; resolves once it answers. ctx.killAgent() ends it as `kill -9`
    // would, its servers with it.
    ctx.startAgent = async () => {
      const agent = spawn(join(ctx.root, 'agent/zentrova-agent'), [], {
        env: { ...process.env, ZENTROVA_PAGE_ORIGIN: ctx.site.origin, ZENTROVA_SITE_URL: ctx.site.origin, ZENTROVA_SESSION_HOME: sessionHome, ...hostsEnv, ...(options.agentEnv || {}) },
        stdio: ['ignore', 'pipe', 'pipe'],
      })
      ctx.agent = agent
      agent.stdout.on('data', (d) => ctx.agentLog.push(String(d)))
      agent.stderr.on('data', (d) => ctx.agentLog.push(String(d)))
      agent.on('exit', (code) => code && log('agent exited', code, ctx.agentLog.join('')))
      // A minute, as the C++ tests wait (testing::kAgentStart): the first
      // start runs the migrations before the API listens, seconds more on a
      // loaded machine.
      await waitFor('the agent', () => agentCall('GET', '/v1/status'), 60000).catch((err) => {
        throw new Error(`agent not answering: ${err.message}\n${ctx.agentLog.join('')}`)
      })
    }
    ctx.killAgent = async () => {
      const agent = ctx.agent
      if (!agent || agent.exitCode !== null || agent.signalCode !== null) return
      const gone = new Promise((r) => agent.on('exit', r))
      agent.kill('SIGKILL')
      await gone
      await waitFor('the agent gone', async () => {
        try {
          await agentCall('GET', '/v1/status')
          return false
        } catch {
          return true
        }
      })
    }
    await ctx.startAgent()

    // The analytics notice would open over the page of a fresh root.
    await agentCall('POST', '/v1/analytics/notice-seen', {})

    ctx.browser = await chromium.launch({
      executablePath: browserPath,
      headless: true,
      args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
    })
    // The main page with the desktop program's stand-in, loaded. `options`
    // go to the browser's newPage (e.g. deviceScaleFactor).
    // `page` ('index.html' or 'tray.html') with the program's stand-in,
    // whose start_agent starts the installation's agent again, and the
    // scenario's own `init` script, when given, before the page's.
    const newPage = async (name, viewport, options, init) => {
      const page = await ctx.browser.newPage({ ...options, viewport })
      page.on('pageerror', (e) => ctx.pageErrors.push(String(e)))
      await page.exposeFunction('__zentrovaStartAgent', () => ctx.startAgent())
      await page.addInitScript(desktopStandIn, AGENT)
      if (init) await page.addInitScript(init)
      await page.goto(`${ctx.site.origin}/${name}`)
      return page
    }
    ctx.newMainPage = (viewport = { width: 1130, height: 700 }, options = {}) => newPage('index.html', viewport, options)
    ctx.newTrayPage = (init) => newPage('tray.html', { width: 217, height: 292 }, {}, init)
    await fn(ctx)
    check(ctx.pageErrors.length === 0, `no page errors (${ctx.pageErrors.join('; ')})`)
  } finally {
    if (ctx.browser) await ctx.browser.close().catch(() => {})
    const agent = ctx.agent
    if (agent && agent.exitCode === null) {
      agent.kill('SIGTERM')
      await Promise.race([new Promise((r) => agent.on('exit', r)), sleep(10000)])
      if (agent.exitCode === null) agent.kill('SIGKILL')
    }
    if (ctx.site) ctx.site.server.close()
    if (ctx.blocker) ctx.blocker.close()
    rmSync(tmp, { recursive: true, force: true })
  }
}
