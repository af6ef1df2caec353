import { SITE_URL } from './links.js'

// The updates dialog's derived values, as plain functions of the agent's
// check reply (GET /v1/updates/check).

export const POLL_MS = 1000
export const RECHECK_AFTER_DOWNLOAD_MS = 800
export const PLACEHOLDER_SHA256 = 'REPLACE_WITH_REAL_SHA256'

export const HINTS = {
  ready: 'Download Complete. Ready to Install.',
  upToDate: 'You are already up to date.',
  noUrl: 'Installer URL missing.',
  downloading: 'Downloading update in the background…',
  failed: 'Failed to start update download.',
  cancelled: 'Download cancelled.',
}

const text = (v) => (typeof v === 'string' ? v : '')
export const latestRelease = (reply) => reply?.latest?.latest || null

// This system's installer: the agent passes the feed's Linux installer as
// `linuxInstaller` beside the Windows `installer`, which stands in when the
// feed has no Linux one.
export function releaseInstaller(latest) {
  const own = latest?.linuxInstaller
  return own && typeof own === 'object' && text(own.url) ? own : latest?.installer || null
}

// Install is possible when an update is there and the installer downloaded
// is the one of the latest release.
export function installPossible(reply) {
  const latest = latestRelease(reply)
  const downloaded = reply?.downloaded
  return !!(reply?.updateAvailable && text(latest?.version) && downloaded && downloaded.version === latest.version)
}

// The texts of the status lines: each "unknown" when missing.
export function shownVersions(reply) {
  const current = reply?.current || {}
  return {
    current: text(current.version) || 'unknown',
    commit: text(current.commit).slice(0, 8) || 'unknown',
    buildDate: text(current.buildDate) || 'unknown',
    latest: text(latestRelease(reply)?.version) || 'unknown',
  }
}

export function changelogAddress(reply, site = SITE_URL) {
  return text(reply?.changelogUrl) || `${site.replace(/\/+$/, '')}/docs/other/changelog`
}

// The product site the agent reads its feed from: the reply's changelogUrl
// without its page (the agent builds it on the site it is configured with),
// else the site built in.
export function siteOf(reply, site = SITE_URL) {
  const page = '/docs/other/changelog'
  const url = text(reply?.changelogUrl)
  if (url.endsWith(page) && /^https?:\/\/[^/]/i.test(url)) return url.slice(0, -page.length)
  return site
}

// An image or link of a changelog entry: absolute http(s) as is, anything
// else a path on the product site, nothing for an empty value.
export function siteAddress(value, site = SITE_URL) {
  const v = text(value)
  if (!v) return ''
  if (/^https?:\/\//i.test(v)) return v
  return `${site.replace(/\/+$/, '')}${v.startsWith('/') ? '' : '/'}${v}`
}

const UNITS = ['B', 'KB', 'MB', 'GB']
export function formatSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return ''
  if (bytes <= 0) return '0 B'
  let unit = 0
  let value = bytes
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${UNITS[unit]}`
}

// Whether the digest is one worth showing.
export const realDigest = (sha) => !!text(sha) && sha !== PLACEHOLDER_SHA256

export function bulletCount(entry) {
  return (Array.isArray(entry?.sections) ? entry.sections : []).reduce((n, s) => n + (Array.isArray(s?.bullets) ? s.bullets.length : 0), 0)
}

// The last download-update job of the store's list.
export function downloadJob(jobs) {
  const list = Array.isArray(jobs) ? jobs.filter((j) => j && j.kind === 'download-update') : []
  return list.length ? list[list.length - 1] : null
}

// What "Download" does now: a hint without a request, or 'start'.
export function downloadDecision(reply) {
  if (!reply?.updateAvailable) return { hint: HINTS.upToDate }
  if (!text(releaseInstaller(latestRelease(reply))?.url)) return { hint: HINTS.noUrl }
  return { start: true }
}
