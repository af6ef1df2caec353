// One function per agent route the pages use, each taking the client
// (`$api`), so a route's path and method are written only here. Each returns
// the client's promise: `{ data }` or a rejection (see client.js).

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
export const openTerminal = (api, siteId) => api.post('/v1/terminals/open', { siteId, terminalId: 'auto' })
export const openProject = (api, path) => api.post('/v1/openproject', { path })
