// One function per agent route the pages use, each taking the client
// (`$api`, or the tray page's fetch client of the same shape: `get(path)`,
// `post(path, body)`), so a route's path and method are written only here.
// Each returns the client's promise: `{ data }` or a rejection (see
// client.js). An id put in a query is encoded.

const q = encodeURIComponent

export const getStatus = (api) => api.get('/v1/status')
export const reloadConfig = (api) => api.get('/v1/config/reload')
export const searchInstalledRuntimes = (api) => api.get('/v1/runtimes/search-installed')
export const getAnalyticsSettings = (api) => api.get('/v1/analytics/settings')
export const getStartupRestoreStatus = (api) => api.get('/v1/preferences/startup-restore/status')

export const listJobs = (api) => api.post('/v1/jobs/list')
export const cancelJob = (api, jobId) => api.post('/v1/jobs/cancel', { jobID: jobId })
export const removeJob = (api, jobId) => api.post('/v1/jobs/remove', { jobID: jobId })

// Opens a file in the desktop's editor; `create` makes it when missing.
export const openFile = (api, path, create) => api.post('/v1/openfile', { path, create })

// Removes a server instance of any kind ("webServer", "database",
// "mailServer", "cacheServer"); the route's name is historical.
export const removeInstance = (api, id, kind) => api.post('/v1/instances/remove-webserver', { ID: id, kind })
// The agent finds the site by either key.
export const removeSite = (api, domain, siteId) => api.post('/v1/sites/remove', { domain, siteID: siteId })
export const markAnalyticsNoticeSeen = (api) => api.post('/v1/analytics/notice-seen')

export const checkUpdates = (api) => api.get('/v1/updates/check')
export const downloadUpdate = (api) => api.post('/v1/updates/download', {})

export const changeTheme = (api, theme) => api.post('/v1/theme/change-theme', { theme })
export const updateStartupPreference = (api, restorePreviousServices) => api.post('/v1/preferences/startup/update', { restorePreviousServices })
export const updateClosePreference = (api, closeAction) => api.post('/v1/preferences/close/update', { closeAction })
export const updateLanPreference = (api, enabled) => api.post('/v1/preferences/lan/update', { enabled })
export const updateLocalhostPreference = (api, { enabled, path, webServerID }) => api.post('/v1/preferences/localhost/update', { enabled, path, webServerID })
// `category`: "terminal", "logsEditor" or "codeEditor"; an empty id unsets it.
export const updatePreferredApp = (api, category, { id, name, path }) => api.post('/v1/preferences/preferred-apps/update', { category, id, name, path })
export const listTerminals = (api) => api.get('/v1/apps/terminals')
export const listLogsEditors = (api) => api.get('/v1/apps/logs-editors')
export const listCodeEditors = (api) => api.get('/v1/apps/code-editors')
// Only the changed key is sent: `enabled` or `longTermEnabled`.
export const saveAnalyticsSettings = (api, change) => api.post('/v1/analytics/settings', change)
export const getAnalyticsPreview = (api) => api.get('/v1/analytics/preview')
export const ensureCliOnPath = (api) => api.post('/v1/terminals/cli/install-path')
export const openTerminal = (api, siteId) => api.post('/v1/terminals/open', { siteId, terminalId: 'auto' })
export const openProject = (api, path) => api.post('/v1/openproject', { path })

// An engine's start and stop routes, from its segment ("webengine") and
// the query key of its id ("webId"): POST, empty body, the id in the query.
// Each engine's module (engines/) holds its pair.
export const engineRoutes = (segment, idKey) => ({
  start: (api, id) => api.post(`/v1/${segment}/start?${idKey}=${q(id)}`),
  stop: (api, id) => api.post(`/v1/${segment}/stop?${idKey}=${q(id)}`),
})
// An engine's port route: the body names the port and the ids (see
// composables/portChange.js); it restarts the server only when it was
// running.
export const enginePortRoute = (segment) => (api, body) => api.post(`/v1/${segment}/port`, body)

// phpMyAdmin for a database server: `prepare` lays out its files and starts
// its runtime before the status answers; open also starts the runtime.
export const getPhpMyAdminStatus = (api, dbId = '') =>
  api.get('/v1/databases/phpmyadmin-status', dbId ? { params: { prepare: 1, dbId } } : undefined)
export const openPhpMyAdmin = (api, dbId) => api.post('/v1/databases/phpmyadmin-open', { dbId })
// The inbox of a mail server: a one-time key to its page; `page` is a file
// that posts the key (the address with the key would be on the opening
// programs' command lines, where any account reads it).
export const openMailInbox = (api, mailId) => api.post(`/v1/mailengine/inbox-open?mailId=${q(mailId)}`)
export const stopPhpMyAdmin = (api) => api.post('/v1/databases/phpmyadmin-stop')
export const restartPhpMyAdmin = (api) => api.post('/v1/databases/phpmyadmin-restart')

// The instance dialogs. The runtime list holds the catalogue's entries too;
// the dialogs keep the installed ones.
export const listRuntimes = (api) => api.get('/v1/runtimes/list-with-remote')
export const addInstance = (api, body) => api.post('/v1/instances/add-new', body)
// The route spells the id `id`; the agent matches keys without regard to case.
export const editInstanceMetadata = (api, { id, kind, name, color }) => api.post('/v1/instances/edit-metadata', { name, color, ID: id, kind })
export const switchPhp = (api, webId, phpBinaryId) => api.post('/v1/instances/php/switch', { webId, phpBinaryId })
// An empty `mailServerId` disconnects the web server.
export const assignMail = (api, webId, mailServerId) => api.post('/v1/instances/mail/assign', { webId, mailServerId })
// The product's account on every database server: { user, password }.
export const getDatabaseAccount = (api) => api.get('/v1/instances/database-account')

// The site dialogs. The edit body spells the id `siteID`; an empty
// `nodeBinaryId` clears the site's Node runtime.
export const addSite = (api, body) => api.post('/v1/sites/add-new', body)
export const editSite = (api, body) => api.post('/v1/sites/edit', body)
export const switchSiteNode = (api, siteId, nodeBinaryId) => api.post('/v1/sites/node/switch', { siteId, nodeBinaryId })

// The binaries dialog and the first-run setup. `skipCustom` leaves the
// custom catalogue out (it may be a slow address).
export const listRuntimesWithoutCustom = (api) => api.get('/v1/runtimes/list-with-remote', { params: { skipCustom: 1 } })
export const installBinary = (api, binaryId) => api.post('/v1/runtimes/install-binary', { binaryId })
export const removeBinary = (api, binaryId) => api.post('/v1/runtimes/remove-binary', { binaryId })
export const getCustomCatalog = (api) => api.get('/v1/runtimes/custom-catalog')
export const initCustomCatalog = (api) => api.post('/v1/runtimes/custom-catalog/init')
export const getCatalogConfig = (api) => api.get('/v1/runtimes/catalog-config')
// The agent fetches and checks the address before it keeps it.
export const setCatalogUrl = (api, url) => api.post('/v1/runtimes/catalog-config/set', { url })
export const disableCatalogUrl = (api) => api.post('/v1/runtimes/catalog-config/disable')
