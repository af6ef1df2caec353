// The port dialog's rules: its label and route per service, the arrows, and
// which values may be sent.
import { changeCachePort, changeDatabasePort, changeWebPort } from '../api/routes.js'

export const PORT_LABELS = { mysql: 'MySQL', redis: 'Redis' }
// Every web server's dialog says Apache and every database server's MySQL,
// whatever the engine: the labels name the service, not the program.
export const portTitle = (service) => `Change ${PORT_LABELS[service] || 'Apache'} Port`

export const PORT_RANGE_TEXT = 'A port is a whole number from 1 to 65535.'

// The field's text as a number; NaN when empty or not a number.
export function portNumber(value) {
  if (value === '' || value === null || value === undefined) return NaN
  return Number(value)
}

// The arrows: one up or down from the field's number, never below 1; an empty
// field becomes 1 either way.
export function stepPort(value, delta) {
  const n = portNumber(value)
  if (!Number.isFinite(n)) return 1
  return Math.max(1, n + delta)
}

// Whether the value may be sent, and why not: an empty field needs no
// words (Save is simply off), anything else that is no port says so.
export function checkPort(value) {
  if (String(value ?? '').trim() === '') return { ok: false, message: '' }
  const n = portNumber(value)
  if (!Number.isInteger(n) || n < 1 || n > 65535) return { ok: false, message: PORT_RANGE_TEXT }
  return { ok: true, message: '' }
}

const ROUTES = { mysql: changeDatabasePort, redis: changeCachePort }

// The request for `service` and the id of the overlay data; the body names
// all three ids, the two others null.
export function portRequest(service, { webId = null, dbId = null, cacheId = null }, port) {
  const route = ROUTES[service] || changeWebPort
  const body = { port: portNumber(port), dbId: null, webId: null, cacheId: null }
  if (service === 'mysql') body.dbId = dbId
  else if (service === 'redis') body.cacheId = cacheId
  else body.webId = webId
  return { route, body, send: (api) => route(api, body) }
}
