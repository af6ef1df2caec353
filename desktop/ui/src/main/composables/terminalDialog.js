import { SITE_URL } from './links.js'

// The terminal dialog's view of the status document: per site its web
// server, versions and whether a terminal can open there.

export const PATH_CHECK_FAILED_TEXT = 'Could not verify whether zova is on PATH.'
export const NO_PHP_TOOLTIP = 'This site has no PHP enabled on its web server'

export function siteRow(site, webServers) {
  const list = Array.isArray(webServers) ? webServers : []
  const hasKey = site && Object.hasOwn(site, 'WebServerID')
  const web = hasKey ? list.find((w) => w && w.id === site.WebServerID) || null : null
  const php = web?.php?.enabled === true ? web.php : null
  return {
    site,
    serverName: web?.name || 'no server',
    color: web?.color || 'transparent',
    phpVersion: php ? php.version || '' : null,
    phpMode: php ? php.mode || '' : null,
    nodeVersion: site?.node?.enabled === true ? site.node.version || '' : null,
    canOpen: !!web && web.php?.enabled === true,
  }
}

export function terminalName(preferences) {
  const choice = preferences?.preferredApps?.terminal
  return choice?.name || choice?.id || 'Zentrova default'
}

export const docsAddress = (page, site = SITE_URL) => `${site.replace(/\/+$/, '')}${page}`

// Opens an address: in the system browser inside the program, else a new
// window of the browser the page runs in.
export function openAddress(url, invoke) {
  return invoke('opener:open-url', { url }).catch(() => {
    window.open(url, '_blank', 'noopener')
  })
}
