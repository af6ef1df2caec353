// The texts and checks of the dialogs that create and relabel instances,
// and the rows of an inbox's web-server list, as plain data and functions.
import cache from '../engines/cache.js'
import { byKind } from '../engines/index.js'
import { listsOf } from './instanceOffers.js'

export const NEW_INSTANCE_PRESETS = ['#3245b1', '#eab308', '#307241', '#9f3a04']
export const EDIT_LABEL_PRESETS = ['#3245b1', '#eab308', '#307241', '#cf0000']
// A mid grey that reads on the light and the dark theme alike.
export const NEW_INSTANCE_COLOR = '#64748b'

// Each kind's title, its text when nothing can be offered, and its label
// dialog's way to removal, from its engine.
export const ADD_TITLES = byKind((engine) => engine.add.title)
export const NOTHING_TO_OFFER = byKind((engine) => engine.add.nothing)
export const REMOVE_LINKS = byKind((engine) => engine.removeLink)

// The colour of a preset is chosen without regard to case; any other colour
// is the custom one.
export const sameColor = (a, b) => String(a ?? '').toLowerCase() === String(b ?? '').toLowerCase()
export const isCustomColor = (color, presets) => !presets.some((preset) => sameColor(preset, color))

// A name and a colour each of at least two characters, blanks counted: the
// agent has the last word on a name of only blanks.
export const labelReady = (name, color) => String(name ?? '').length >= 2 && String(color ?? '').length >= 2

// Why Submit waits, in words, or '' when it does not: the name first, then
// each list without a choice.
export function addInstanceBlocker(kind, { name, color, choices }) {
  if (!labelReady(name, color)) return 'Give it a name of two characters or more.'
  const open = listsOf(kind).find((list) => !choices?.[list.key])
  return open ? `Choose one of the ${open.heading.toLowerCase()}.` : ''
}

// The runtime a list starts with chosen: its one choosable runtime, when it
// has exactly one; null otherwise.
export function onlyChoice(records, choosable) {
  const open = (Array.isArray(records) ? records : []).filter(choosable)
  return open.length === 1 ? open[0] : null
}

export function canAddInstance(kind, { name, color, choices }) {
  const lists = listsOf(kind)
  return lists.length > 0 && labelReady(name, color) && lists.every((list) => Boolean(choices?.[list.key]))
}

// The body of the creation request: the label, the kind and the runtime id
// of each of the kind's lists.
export function addInstanceBody(kind, { name, color, choices }) {
  const postData = { name, color, kind }
  for (const list of listsOf(kind)) postData[list.field] = choices?.[list.key] || ''
  return { postData }
}

export const REDIS_HINT_BEFORE = 'To change persistence or other Redis settings, edit '
export const REDIS_HINT_AFTER = ' directly from the Config menu on the Redis / Cache Servers page, then restart this instance.'
export const isRedis = (kind, entry) => kind === cache.kind && String(entry?.engine ?? '') === 'redis'

// One row per web server, in the status document's order, with what the
// inbox `inboxId` offers for it: 'connected' (Remove), 'elsewhere' (Move
// here, tagged with the other inbox's name, or its id when it is gone) or
// 'none' (Add).
export function mailRows(webServers, mailServers, inboxId) {
  const inboxes = Array.isArray(mailServers) ? mailServers : []
  return (Array.isArray(webServers) ? webServers : []).map((server) => {
    const assigned = String(server?.mailServerId ?? '')
    const base = { server, assigned }
    if (!assigned) return { ...base, state: 'none', tag: '', button: 'Add', target: inboxId }
    if (assigned === inboxId) return { ...base, state: 'connected', tag: 'Connected', button: 'Remove', target: '' }
    const other = inboxes.find((inbox) => inbox && inbox.id === assigned)
    return { ...base, state: 'elsewhere', tag: `On ${other ? other.name : assigned}`, button: 'Move here', target: inboxId }
  })
}
