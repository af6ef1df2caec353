// The binaries dialog's view of the runtime list: which records may be
// installed, their names, and the groups they are shown in. Reading a
// record and its badge are runtimeRecords.js's rules.
import { field, isCustom, isInstalled, isInstalling, recordId } from './runtimeRecords.js'

const text = (record, name) => {
  const value = field(record, name)
  return value === undefined ? '' : String(value)
}
const lowerKind = (record) => text(record, 'kind').toLowerCase()

export const isInstallable = (record) => !isInstalled(record) && text(record, 'sourceUrl') !== ''

export function displayName(record) {
  const kind = lowerKind(record)
  const version = text(record, 'version')
  const engine = text(record, 'engine')
  if (kind === 'php') return `PHP ${version || 'unknown'}`
  if (kind === 'node') {
    const npm = text(record, 'npmVersion')
    return `Node ${version || 'unknown'}${npm ? ` (npm ${npm})` : ''}`
  }
  if (kind === 'webserver') return `${engine || 'Web'} ${version}`.trim()
  if (kind === 'database') return `${engine || 'DB'} ${version}`.trim()
  return `${engine || text(record, 'kind') || 'Binary'} ${version}`.trim()
}

const GROUP_ORDER = ['php', 'node', 'webserver', 'database', 'cacheserver', 'tool']
const GROUP_LABELS = {
  php: 'PHP Runtimes',
  node: 'Node.js Runtimes',
  webserver: 'Web Servers',
  database: 'Databases',
  cacheserver: 'Caches',
  tool: 'Tools',
}

export const groupLabel = (kind) => GROUP_LABELS[kind] || kind.charAt(0).toUpperCase() + kind.slice(1)

// Digit runs compare as numbers: 8.10 is newer than 8.9.
export const compareVersions = (a, b) => a.localeCompare(b, undefined, { numeric: true })

function orderKinds(a, b) {
  const ia = GROUP_ORDER.indexOf(a)
  const ib = GROUP_ORDER.indexOf(b)
  if (ia >= 0 || ib >= 0) return (ia < 0 ? GROUP_ORDER.length : ia) - (ib < 0 ? GROUP_ORDER.length : ib)
  return a.localeCompare(b)
}

// [{ key, kind, label, records }] of the official records (custom false) or
// of the custom ones (keys "custom:<kind>"): known kinds in their fixed
// order, others after them alphabetically; installed records first, then
// newest first; the sort is stable, so equal records keep the list's order.
export function groupRecords(records, { custom = false } = {}) {
  const byKind = new Map()
  for (const record of Array.isArray(records) ? records : []) {
    if (isCustom(record) !== custom) continue
    const kind = lowerKind(record) || 'other'
    if (!byKind.has(kind)) byKind.set(kind, [])
    byKind.get(kind).push(record)
  }
  return [...byKind.keys()].sort(orderKinds).map((kind) => ({
    key: custom ? `custom:${kind}` : kind,
    kind,
    label: groupLabel(kind),
    records: byKind
      .get(kind)
      .slice()
      .sort((a, b) => Number(isInstalled(b)) - Number(isInstalled(a)) || compareVersions(text(b, 'version'), text(a, 'version'))),
  }))
}

// A custom record whose installation is running: the dialog reloads the
// custom part of the list while there is one.
export function customInstallRunning(records, jobs) {
  return (Array.isArray(records) ? records : []).some((r) => isCustom(r) && recordId(r) && isInstalling(r, jobs))
}
