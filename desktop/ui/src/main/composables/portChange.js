// The port dialog's rules: its label and route per service, the arrows, and
// which values may be sent.
import { ENGINES } from '../engines/index.js'

// The engines whose port moves, each with its service word, label, route
// and id key; an unknown service is the first one's (the web servers').
const PORTED = ENGINES.map((engine) => engine.port).filter(Boolean)
const portOf = (service) => PORTED.find((port) => port.service === service) || PORTED[0]

export const PORT_LABELS = Object.fromEntries(PORTED.map((port) => [port.service, port.label]))
// Every web server's dialog says Apache and every database server's MySQL,
// whatever the engine: the labels name the service, not the program.
export const portTitle = (service) => `Change ${portOf(service).label} Port`

export const PORT_RANGE_TEXT = 'A port is a whole number from 1 to 65535.'

// The field's text as a number; NaN when empty or not written in digits
// ("8e3" and "0x50" are no ports here, whatever Number makes of them).
export function portNumber(value) {
  if (value === '' || value === null || value === undefined) return NaN
  if (typeof value === 'number') return value
  const text = String(value).trim()
  return /^\d+$/.test(text) ? Number(text) : NaN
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

// The id keys of the dialog's data ("webId", "dbId", "cacheId").
export const PORT_ID_KEYS = PORTED.map((port) => port.idKey)

// The request for `service` and the id of the overlay data (`ids`, by id
// key); the body names every engine's id key, the others null.
export function portRequest(service, ids, port) {
  const target = portOf(service)
  const body = { port: portNumber(port), ...Object.fromEntries(PORT_ID_KEYS.map((key) => [key, null])) }
  body[target.idKey] = ids?.[target.idKey] ?? null
  const { route } = target
  return { route, body, send: (api) => route(api, body) }
}
