// What the service pages derive from the status document's instance
// entries: file menu options, port cells, pills, chips, button states and
// the overlays the cards open. Plain functions, so the tests take them as
// case tables. Paths are the agent's own (Linux) paths: joined with "/".
// What each kind's page says comes from its engine's module (engines/).
import { engineOf } from '../engines/index.js'

// A file in a folder: empty without a folder, one separator between.
export function joinPath(dir, name) {
  const folder = String(dir || '')
  if (!folder) return ''
  return folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`
}

// The last element of a path ("\" counts too: a path written on Windows
// still names its file).
export function fileName(path) {
  const parts = String(path || '').split(/[\\/]/)
  return parts[parts.length - 1]
}

// The path without its last element ('' when it has none).
export function folderOf(path) {
  const p = String(path || '')
  const at = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'))
  return at < 0 ? '' : p.slice(0, at)
}

const option = (name, value) => ({ name, value })
const when = (cond, ...options) => (cond ? options : [])

export function webConfigOptions(ws) {
  const config = (ws && ws.configPath) || ''
  const vhosts = (ws && ws.vhostsPath) || ''
  return [
    ...when(config, option(fileName(config) || 'httpd.conf', config)),
    ...when(vhosts, option(fileName(vhosts) || 'vhosts.conf', vhosts)),
    ...when(fileName(config).toLowerCase() === 'httpd.conf', option('php.conf', joinPath(folderOf(config), 'php.conf'))),
  ]
}

// The logs the server writes: Apache's main file names apache-error.log
// and apache-access.log, nginx's error.log and access.log.
export function webLogNames(ws) {
  const apache = String((ws && ws.type) || '').trim().toLowerCase() === 'apache'
  return apache ? ['apache-error.log', 'apache-access.log'] : ['error.log', 'access.log']
}

export function webLogOptions(ws) {
  const logs = (ws && ws.logsDir) || ''
  return when(logs, ...webLogNames(ws).map((name) => option(name, joinPath(logs, name))))
}

// The sites a web server's removal leaves without one, by name (their
// first domain, else their name), from the status document's sites.
export function sitesOfWebServer(sites, webId) {
  if (!Array.isArray(sites) || !webId) return []
  return sites
    .filter((site) => site && site.WebServerID === webId)
    .map((site) => (Array.isArray(site.domains) && site.domains[0]) || site.name || site.id || '')
}

// The folder of a web server's PHP runtime: that of its php.ini, else that
// of its program.
export function phpFolder(php) {
  if (!php) return ''
  if (php.iniPath) return folderOf(php.iniPath)
  return php.binPath ? folderOf(php.binPath) : ''
}

export function phpConfigOptions(ws) {
  const php = (ws && ws.php) || {}
  const folder = phpFolder(php)
  return when(
    folder,
    option('php.ini', php.iniPath || joinPath(folder, 'php.ini')),
    option('php.ini-development', joinPath(folder, 'php.ini-development')),
    option('php.ini-production', joinPath(folder, 'php.ini-production')),
  )
}

export function phpLogOptions(ws) {
  const logs = (ws && ws.logsDir) || ''
  return when(logs, option('php_error.log', joinPath(logs, 'php_error.log')))
}

export function dbConfigOptions(db) {
  return when(db && db.myIniPath, option('my.ini', db && db.myIniPath))
}

// The option reads "error.log"; the file is the server's mysql-error.log.
export function dbLogOptions(db) {
  const logs = (db && db.logsDir) || ''
  return when(logs, option('error.log', joinPath(logs, 'mysql-error.log')))
}

export function mailLogOptions(mail) {
  const logs = (mail && mail.logsDir) || ''
  return when(logs, option('mailpit.log', joinPath(logs, 'mailpit.log')))
}

export const isRedis = (cache) => !!cache && cache.engine === 'redis'

export function cacheLogOptions(cache) {
  const logs = (cache && cache.logsDir) || ''
  const dir = (cache && cache.instanceDir) || ''
  const name = `${(cache && cache.engine) || ''}.log`
  return [
    ...when(logs, option(name, joinPath(logs, name))),
    ...when(cache && cache.engine === 'memcached' && dir, option('launch-command.txt', joinPath(dir, 'launch-command.txt'))),
  ]
}

// Redis only; Memcached has no Config menu at all.
export function cacheConfigOptions(cache) {
  return when(cache && cache.confPath, option('redis.conf', cache && cache.confPath))
}

// A port as a cell shows it: "—" for none.
export function portText(port) {
  const n = Number(port)
  return Number.isInteger(n) && n > 0 ? String(n) : '—'
}

export function mailPortLines(mail) {
  return [`smtp ${portText(mail && mail.smtpPort)}`, `http ${portText(mail && mail.httpPort)}`]
}

export function cacheEngineName(cache) {
  return isRedis(cache) ? 'Redis' : 'Memcached'
}

export function cacheEngineNote(cache) {
  return isRedis(cache) ? 'In-memory cache · see redis.conf for persistence' : 'In-memory cache'
}

// The status pill: running exactly when `running` is true.
// A stopped server whose port another program holds says which (the
// agent's "heldBy": "port 8080 held by node (PID 42)").
export const ENDED_BY_ITSELF_TEXT = 'Ended by itself, not stopped by Zentrova: it may have crashed. Its log says why.'
export function statusPill(instance) {
  if (instance && instance.running === true) return { text: 'running', state: 'running', detail: '' }
  const held = instance && typeof instance.heldBy === 'string' ? instance.heldBy : ''
  // A server the agent saw end without being asked (a crash, a kill behind
  // its back) says so, as a failed start does; what holds its port now
  // says more than that.
  if (instance && instance.endedByItself === true) return { text: 'stopped', state: 'ended', detail: held || ENDED_BY_ITSELF_TEXT }
  return { text: 'stopped', state: 'stopped', detail: held }
}

// Start only while stopped, stop only while running, restart always.
export function controlStates(instance) {
  const running = !!instance && instance.running === true
  return { start: !running, stop: running, restart: true }
}

// The web servers whose mail() goes to this inbox, in the store's order.
export function mailChips(mail, webServers) {
  if (!mail || !Array.isArray(webServers)) return []
  return webServers.filter((ws) => ws && ws.mailServerId === mail.id).map((ws) => ({ id: ws.id, name: ws.name, color: ws.color }))
}

// A list from the store; anything else (no status yet) counts as empty.
export const instancesOf = (value) => (Array.isArray(value) ? value : [])

// The port dialog's data for a card of `kind`: its engine's service word
// (every web server is "apache" and every database "mysql" to that dialog,
// whatever its engine), the port, and the id under the engine's key; null
// for a kind whose port is not changed from its card.
export function changePortData(kind, instance) {
  const port = engineOf(kind)?.port
  if (!port) return null
  const current = Number(port.current(instance))
  return { service: port.service, currentPort: current > 0 ? current : undefined, [port.idKey]: instance.id }
}

// The label on a card's top edge: the instance's colour, text black or
// white by contrast, black a little heavier.
export function labelStyle(color, contrast) {
  const bg = color || '#6b7280'
  const fg = contrast(bg)
  return { background: bg, color: fg, fontWeight: fg === '#000000' ? 500 : 400 }
}

// What a kind's page says and offers when it has no instance, and below its
// list.
export const pageTexts = (kind) => engineOf(kind)?.cards
