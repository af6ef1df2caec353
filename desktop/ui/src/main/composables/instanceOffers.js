// Which installed runtimes the instance dialogs offer: the new-instance
// dialog groups them by what they can become, the PHP switch keeps the PHP
// runtimes and finds the one a web server uses now. Reading a record and
// telling installed from being installed are runtimeRecords.js's rules.
import { ENGINES, byKind } from '../engines/index.js'
import { field, isInstalled, isInstalling, recordId } from './runtimeRecords.js'

const lower = (record, name) => String(field(record, name) ?? '').toLowerCase()

// Offered at all: installed, or on its way.
export const isOffered = (record, jobs) => isInstalled(record) || isInstalling(record, jobs)
// Shown but not choosable until its installation is done.
export const isPending = (record, jobs) => !isInstalled(record) && isInstalling(record, jobs)

// The lists (heading and the offers' key, and the body key its choice goes
// to) each kind of instance is made from, from its engine.
export const KIND_LISTS = byKind((engine) => engine.add.lists.map(({ key, heading, field }) => ({ key, heading, field })))

// The offers' key of each runtime kind the engines' lists hold.
const LIST_OF_KIND = Object.fromEntries(ENGINES.flatMap((engine) => engine.add.lists.flatMap((list) => list.runtimeKinds.map((kind) => [kind, list.key]))))
const LIST_KEYS = [...new Set(Object.values(LIST_OF_KIND))]

// { webServers, languages, databases, mailServers, cacheServers } (the
// engines' lists, in their order), each in the reply's order; records of
// other kinds are dropped.
export function runtimeOffers(records, jobs) {
  const offers = Object.fromEntries(LIST_KEYS.map((key) => [key, []]))
  for (const record of Array.isArray(records) ? records : []) {
    const list = LIST_OF_KIND[lower(record, 'kind')]
    if (list && isOffered(record, jobs)) offers[list].push(record)
  }
  return offers
}

export const listsOf = (kind) => KIND_LISTS[kind] || []

// A kind can be made only when each of its lists offers something.
export function hasOffer(kind, offers) {
  const lists = listsOf(kind)
  return lists.length > 0 && lists.every((list) => (offers?.[list.key] || []).length > 0)
}

// "nginx 1.22.1": engine, blank, version.
export const runtimeLabel = (record) => `${String(field(record, 'engine') ?? '')} ${String(field(record, 'version') ?? '')}`.trim()

// The PHP runtimes a web server can switch to: kind or engine "php", or an
// executable named php, installed or on its way.
export function phpOffers(records, jobs) {
  return (Array.isArray(records) ? records : []).filter((record) => {
    const exe = lower(record, 'executable')
    const php = lower(record, 'kind') === 'php' || lower(record, 'engine') === 'php' || /(php\.exe|[/\\]php)$/.test(exe)
    return php && isOffered(record, jobs)
  })
}

// The runtime a web server uses now, among `offers`: the id its PHP section
// names, else the first of the same version; '' when none matches.
export function currentPhpId(server, offers) {
  const php = (server && server.php) || {}
  const id = String(php.binaryId ?? php.BinaryID ?? php.ID ?? php.id ?? '')
  if (id && offers.some((record) => recordId(record) === id)) return id
  const version = String(php.version ?? '')
  const same = version ? offers.find((record) => String(field(record, 'version') ?? '') === version) : null
  return same ? recordId(same) : ''
}

// "PHP 8.2.7": the engine's name, PHP when it has none.
export const phpLabel = (record) => `${String(field(record, 'engine') ?? '') || 'PHP'} ${String(field(record, 'version') ?? '')}`.trim()
