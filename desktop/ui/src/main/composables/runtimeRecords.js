// How a runtime record of the agent's runtime routes is read and shown: the
// site dialogs, the instance dialogs and the binaries dialog all offer
// runtimes with the same badges and tooltips, so the rules live here once.
import { isUnfinished } from './jobTray.js'

// The routes write most keys capitalised and a few in lowerCamelCase; older
// replies used the other spelling, so each key is read under both.
const KEYS = {
  id: ['ID', 'id'],
  kind: ['Kind', 'kind'],
  engine: ['Engine', 'engine'],
  version: ['Version', 'version'],
  npmVersion: ['NpmVersion', 'npmVersion'],
  rootDir: ['RootDir', 'rootDir'],
  isCustom: ['isCustom', 'IsCustom'],
  managedByZentrova: ['ManagedByZentrova', 'managedByZentrova'],
  catalogSource: ['catalogSource', 'CatalogSource'],
  sourceUrl: ['sourceUrl', 'SourceURL'],
  executable: ['Executable', 'executable'],
  platform: ['Platform', 'platform'],
}

export function field(record, name) {
  if (!record) return undefined
  for (const key of KEYS[name] || [name]) {
    if (record[key] !== undefined && record[key] !== null) return record[key]
  }
  return undefined
}

const text = (record, name) => {
  const value = field(record, name)
  return value === undefined ? '' : String(value)
}

// The list reply's records, whichever spelling the reply used.
export function recordsOf(reply) {
  const list = reply && (reply.binaries || reply.Binaries)
  return Array.isArray(list) ? list : []
}

export const recordId = (record) => text(record, 'id')
export const isInstalled = (record) => text(record, 'rootDir') !== ''
export const isCustom = (record) => field(record, 'isCustom') === true
// A runtime folder someone put under bin/ by hand. On Linux the installation
// lays out every runtime folder from the distribution's packages: those are
// installed, not the user's own.
export const isUserInstalled = (record) =>
  isInstalled(record) && field(record, 'managedByZentrova') !== true && text(record, 'platform').toLowerCase() !== 'linux'

// The agent titles an installation job "Installing <id>".
export function isInstalling(record, jobs) {
  const id = recordId(record)
  if (!id || !Array.isArray(jobs)) return false
  return jobs.some((job) => job && isUnfinished(job) && String(job.title || '').includes(id))
}

export function catalogSourceLabel(record) {
  const source = text(record, 'catalogSource')
  return source === '' || source === 'local' ? 'local' : 'catalog'
}

export function catalogSourceDetail(record) {
  const source = text(record, 'catalogSource')
  return source === '' || source === 'local' ? 'custom-binaries.json' : source
}

// One badge per record, the first rule that applies; `kind` names the
// colour (blue, amber, violet, green), which the stylesheet maps per theme.
// The binaries dialog lists custom records installed or not, so there a
// custom badge also says "Installed" (`customInstalled`).
export function runtimeBadge(record, jobs, { customInstalled = false } = {}) {
  if (isInstalling(record, jobs) && !isInstalled(record)) return { text: 'Installing…', kind: 'installing' }
  if (isCustom(record)) {
    const suffix = customInstalled && isInstalled(record) ? ' · Installed' : ''
    return { text: `Custom · ${catalogSourceLabel(record)}${suffix}`, kind: 'custom' }
  }
  if (isUserInstalled(record)) return { text: 'User installed', kind: 'user' }
  if (isInstalled(record)) return { text: 'Installed', kind: 'installed' }
  return null
}

// How far the installation of a record has come: the running job's words
// ("Downloading zip file… 45% (12.0 MB of 27.0 MB)") and its share done
// (0..100, null when the words hold no percentage); null when none runs.
export function installProgress(record, jobs) {
  const id = recordId(record)
  if (!id || !Array.isArray(jobs)) return null
  const running = jobs.filter((job) => job && isUnfinished(job) && String(job.title || '').includes(id))
  const job = running[running.length - 1]
  if (!job) return null
  const words = typeof job.message === 'string' ? job.message.trim() : ''
  const m = /(\d{1,3}(?:\.\d+)?)\s*%/.exec(words)
  return { text: words || 'Starting…', percent: m ? Math.min(100, Number.parseFloat(m[1])) : null }
}

export const statusLabel = (record, jobs) => runtimeBadge(record, jobs)?.text || ''
export const badgeClass = (record, jobs) => {
  const badge = runtimeBadge(record, jobs)
  return badge ? `runtime-badge--${badge.kind}` : ''
}

export function binaryTooltip(record) {
  if (isInstalled(record)) {
    const root = text(record, 'rootDir')
    return isCustom(record) ? `${root}\nSource: ${catalogSourceDetail(record)}` : root
  }
  const url = text(record, 'sourceUrl')
  if (url) return url
  if (isCustom(record)) return `Source: ${catalogSourceDetail(record)}`
  return ''
}

// "Node 20.11.1 (npm 10.2.4)", or without the npm part when unknown.
export function runtimeTitle(record, name) {
  const npm = text(record, 'npmVersion')
  const base = `${name} ${text(record, 'version')}`
  return npm ? `${base} (npm ${npm})` : base
}
