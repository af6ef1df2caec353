// The tray popup's rules, kept apart from its component so the tests drive
// them without a page: the result texts of the bulk actions, the counts,
// the status document's lists and the client its agent calls go through.

import cache from '../main/engines/cache.js'
import database from '../main/engines/database.js'
import mail from '../main/engines/mail.js'
import web from '../main/engines/web.js'

export const DESIGN_WIDTH = 217
export const DESIGN_HEIGHT = 292
export const RESULT_SHOW_MS = 4000
export const POLL_MS = 5000
export const FLASH_MS = 650

export const TERMINAL_FAILED_TEXT = 'Could not open a terminal for this site.'
export const EDITOR_FAILED_TEXT = 'No code editor selected. Pick one in Preferences.'

// The words of each bulk action: what it does, and what it says when there
// is nothing to do.
export const BULK_WORDS = {
  start: { done: 'Started', lower: 'started', none: 'All services already running' },
  stop: { done: 'Stopped', lower: 'stopped', none: 'All services already stopped' },
  restart: { done: 'Restarted', lower: 'restarted', none: 'No services configured' },
}

export const AGENT_DOWN_TEXT = 'The agent is not running'

// The result bar after a bulk action over n targets with s successes and f
// failures: { ok, text }. `reason` names why they failed when one cause
// explains them all (the agent did not answer).
export function bulkResult(action, s, n, f, reason = '') {
  const words = BULK_WORDS[action]
  if (n === 0) return { ok: true, text: words.none }
  if (f === 0) return { ok: true, text: `${words.done} ${s}/${n}` }
  return { ok: false, text: `${s}/${n} ${words.lower}.  ${f} failed${reason ? `. ${reason}` : ''}` }
}

// The result bar of a bulk action asked while the agent is known to be down:
// nothing is sent.
export const agentDownResult = (action) => ({ ok: false, text: `${AGENT_DOWN_TEXT}: nothing ${BULK_WORDS[action].lower}. Start it first.` })

// Whether a failed call reached the agent: a reply outside 2xx did, a
// refused connection (the agent is down) did not.
export const agentAnswered = (err) => !!err && err.answered === true

// The panel of each list: its title, its text when empty, the engine of its
// servers.
export const PANELS = {
  webServers: { title: 'Web Servers', empty: 'No web servers configured', kind: 'web' },
  databases: { title: 'Databases', empty: 'No databases configured', kind: 'db' },
  mailServers: { title: 'Mail Inboxes', empty: 'No mail inboxes configured', kind: 'mail' },
  cacheServers: { title: 'Cache Servers', empty: 'No cache servers configured', kind: 'cache' },
  sites: { title: 'Sites', empty: 'No sites configured' },
}

export const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`

const listOf = (v) => (Array.isArray(v) ? v : [])
export const isRunning = (server) => !!server && server.running === true

// The lists a status document gives the popup: every kind of server, and
// the sites.
export function listsOf(doc) {
  return {
    webServers: listOf(doc?.webServers),
    databases: listOf(doc?.databases),
    mailServers: listOf(doc?.mailServers),
    cacheServers: listOf(doc?.cacheServers),
    sites: listOf(doc?.sites),
  }
}

// The lists as the popup shows them: while the agent does not answer no
// server runs (its servers end with it), whatever the last document said.
export function shownLists(lists, agentDown) {
  if (!agentDown) return lists
  const stopped = (list) => list.map((server) => ({ ...server, running: false }))
  return { ...lists, webServers: stopped(lists.webServers), databases: stopped(lists.databases), mailServers: stopped(lists.mailServers), cacheServers: stopped(lists.cacheServers) }
}

// The popup's count rows: the running servers of each kind, then the sites
// (green while one is served).
export function countRows(lists, reachableCount) {
  const running = (key) => lists[key].filter(isRunning).length
  const row = (panel, one, many) => {
    const n = running(panel)
    return { panel, on: n > 0, text: `${plural(n, one, many)} running` }
  }
  return [
    row('webServers', 'web server', 'web servers'),
    row('databases', 'database', 'databases'),
    row('mailServers', 'inbox', 'inboxes'),
    row('cacheServers', 'cache', 'caches'),
    { panel: 'sites', on: reachableCount > 0, text: plural(lists.sites.length, 'site', 'sites') },
  ]
}

// The theme the agent's preference asks for: light only when it says so.
export const themeOf = (doc) => (doc?.preferences?.theme === 'light' ? 'light' : 'dark')

// Sites served by a running web server.
export function reachableSites(webServers, sites) {
  const running = new Set(webServers.filter(isRunning).map((w) => w.id))
  return sites.filter((s) => running.has(s.WebServerID))
}

// Each server to act on, web servers first: { kind, server }.
export function bulkTargets(action, webServers, databases) {
  const all = [...webServers.map((server) => ({ kind: 'web', server })), ...databases.map((server) => ({ kind: 'db', server }))]
  if (action === 'start') return all.filter((t) => !isRunning(t.server))
  if (action === 'stop') return all.filter((t) => isRunning(t.server))
  return all
}

// The engine call of one server: `engineCall(kind, verb)(client, id)`.
const ENGINE_CALLS = { web: web.routes, db: database.routes, mail: mail.routes, cache: cache.routes }
export const engineCall = (kind, verb) => ENGINE_CALLS[kind][verb]

// The engine and port a server row shows under its name: "nginx · :8080".
const ENGINE_NAMES = { apache: 'Apache', nginx: 'nginx', mariadb: 'MariaDB', mysql: 'MySQL', redis: 'Redis', memcached: 'Memcached', maildev: 'maildev' }
export function serverDetail(server) {
  const type = String(server?.type ?? server?.engine ?? '').toLowerCase()
  const engine = ENGINE_NAMES[type] || type
  const port = Number(server?.ports?.http ?? server?.port ?? server?.httpPort ?? 0)
  return [engine, port > 0 ? `:${port}` : ''].filter(Boolean).join(' · ')
}

// The sites a filter keeps: every one whose domain holds the typed text.
export const FILTER_FROM = 8
export function filterSites(sites, text) {
  const needle = String(text ?? '').trim().toLowerCase()
  if (!needle) return sites
  return sites.filter((site) => listOf(site?.domains).some((d) => String(d).toLowerCase().includes(needle)))
}

// The address a site opens at in the browser, or '' without a domain.
export function siteUrl(site) {
  const domain = listOf(site?.domains)[0]
  if (!domain) return ''
  return `${site?.ssl?.enabled === true ? 'https' : 'http'}://${domain}`
}

// The agent's client for the routes of api/routes.js, on fetch: `get(path)`
// resolves with `{ data }` (the reply's JSON), `post(path, body)` sends the
// body as JSON, or nothing (no body, no headers) without one, and resolves
// with `{ data: null }`. A reply outside 2xx fails with its text (or its
// status text when the body cannot be read) and `answered` set; no reply at
// all fails with the agent-down text.
export function createAgentClient(base, fetchFn = (...a) => fetch(...a)) {
  const answeredError = (text) => Object.assign(new Error(text), { answered: true })
  async function send(...args) {
    try {
      return await fetchFn(...args)
    } catch {
      throw new Error(AGENT_DOWN_TEXT)
    }
  }
  async function check(res) {
    if (res.ok) return res
    let text = ''
    try {
      text = await res.text()
    } catch {
      text = ''
    }
    throw answeredError(text.trim() || res.statusText)
  }
  return {
    get: async (path) => {
      const res = await send(base + path)
      if (!res.ok) throw answeredError(res.statusText)
      try {
        return { data: await res.json() }
      } catch {
        throw answeredError('the reply is not JSON')
      }
    },
    post: async (path, body) => {
      const init = body === undefined ? { method: 'POST' } : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }
      await check(await send(base + path, init))
      return { data: null }
    },
  }
}
