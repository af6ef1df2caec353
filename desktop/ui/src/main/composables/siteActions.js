// Where a site's things are. The root folder's paths use "/" here.
export const HOSTS_FILE = '/etc/hosts'

// The log folder of a site under the root folder: "<approot>/logs/sites/
// <first domain>" ("site" without one).
export function siteLogFolder(approot, site) {
  const domain = (site && Array.isArray(site.domains) && site.domains[0]) || 'site'
  return `${String(approot || '').replace(/\/+$/, '')}/logs/sites/${domain}`
}

export function siteLogOptions(approot, site) {
  const folder = siteLogFolder(approot, site)
  return [
    { name: 'access.log', value: `${folder}/access.log` },
    { name: 'error.log', value: `${folder}/error.log` },
  ]
}

export function siteUrl(site) {
  const domain = site && Array.isArray(site.domains) ? site.domains[0] : ''
  if (!domain) return ''
  return `${site.ssl && site.ssl.enabled === true ? 'https' : 'http'}://${domain}`
}

// The web server a site is bound to, as its pill shows it.
export function siteServerPill(site, webServers) {
  const ws = Array.isArray(webServers) ? webServers.find((w) => w && w.id === site.WebServerID) : null
  return ws ? { name: ws.name, color: ws.color || '#555' } : { name: 'unset', color: '#555' }
}

// The line under a file menu: the logs editor chosen in the preferences by
// name; without one the agent takes the first one installed, else the
// desktop's opener.
export function logsEditorNote(preferences) {
  const chosen = preferences && preferences.preferredApps && preferences.preferredApps.logsEditor
  const name = chosen && (chosen.name || chosen.id)
  return name ? `Opens in ${name}` : 'Opens in your installed text editor'
}
