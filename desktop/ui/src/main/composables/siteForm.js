// The site dialogs' form without its drawing: the seven fields, where their
// start values come from, the one check the page makes and the request
// bodies. The agent checks the domain's and the folder's form itself.

export const SITE_FIELDS = ['domainInput', 'siteRoot', 'webServerID', 'useHttps', 'forceHttps', 'allowDirectoryListing', 'selectedNodeBinaryId']

const FLAGS = new Set(['useHttps', 'forceHttps', 'allowDirectoryListing'])

export function emptySiteForm() {
  const form = {}
  for (const name of SITE_FIELDS) form[name] = FLAGS.has(name) ? false : ''
  return form
}

// Keeps only a draft's known fields, each of its own type; a missing or
// mistyped value gives the empty start value.
export function formFromDraft(draft) {
  const form = emptySiteForm()
  if (!draft || typeof draft !== 'object') return form
  for (const name of SITE_FIELDS) {
    const value = draft[name]
    if (FLAGS.has(name) ? typeof value === 'boolean' : typeof value === 'string') form[name] = value
  }
  form.forceHttps = form.useHttps && form.forceHttps
  return form
}

// The add dialog opens from the draft it left in the overlay data (a trip to
// the binaries dialog and back) and, with no web server chosen, takes the
// only web server there is.
export function addFormFrom(overlayData, webServers) {
  const form = formFromDraft(overlayData && overlayData.formDraft)
  const servers = Array.isArray(webServers) ? webServers : []
  if (!form.webServerID && servers.length === 1 && servers[0] && servers[0].id) form.webServerID = String(servers[0].id)
  return form
}

// The edit dialog opens from the site as the sidebar handed it over.
export function editFormFrom(site) {
  const s = site && typeof site === 'object' ? site : {}
  const ssl = s.ssl && typeof s.ssl === 'object' ? s.ssl : {}
  const node = s.node && typeof s.node === 'object' ? s.node : {}
  return formFromDraft({
    domainInput: s.domain,
    siteRoot: s.path,
    webServerID: s.webServerID,
    useHttps: ssl.enabled === true,
    forceHttps: ssl.forceHttps === true,
    allowDirectoryListing: s.allowDirectoryListing === true,
    selectedNodeBinaryId: node.binaryId,
  })
}

export const MIN_FIELD_LENGTH = 2

export const DOMAIN_HINT = 'A name like shop.test'

// What is wrong with a typed domain, in the agent's own terms (two or more
// dot-separated labels of letters, digits and "-", none starting or ending
// with "-", at most 63 characters each and 253 in all, no IP address), or
// '' when it will pass. Blank is no problem yet: Submit waits for it.
export function domainProblem(text) {
  const domain = String(text ?? '').trim().toLowerCase()
  if (!domain) return ''
  if (!/^[a-z0-9.-]+$/.test(domain)) return 'Use only letters, digits, "-" and dots: a name like shop.test.'
  const labels = domain.split('.')
  if (labels.length < 2) return `Add an ending after a dot: ${domain}.test, for example.`
  if (labels.some((l) => !l)) return 'A dot needs a name on both sides: a name like shop.test.'
  if (labels.some((l) => l.startsWith('-') || l.endsWith('-'))) return 'No part of the name may start or end with "-".'
  if (labels.some((l) => l.length > 63)) return 'Each part between dots is at most 63 characters long.'
  if (domain.length > 253) return 'The name is at most 253 characters long.'
  if (labels.every((l) => /^[0-9]+$/.test(l))) return 'An IP address is not a site name: use a name like shop.test.'
  return ''
}

export function canSubmit(form) {
  const domain = String(form.domainInput || '')
  return domain.length >= MIN_FIELD_LENGTH && !domainProblem(domain) && String(form.siteRoot || '').length >= MIN_FIELD_LENGTH
}

// Turning HTTPS off also turns forcing it off, so a stored site never asks
// for a redirect to a listener it does not have.
export function setUseHttps(form, on) {
  form.useHttps = !!on
  if (!form.useHttps) form.forceHttps = false
}

// The add and edit bodies; edit names its site. The domain goes as typed:
// the agent trims and lower-cases it.
export function siteBody(form, siteId = null) {
  const body = {
    domain: form.domainInput,
    siteRoot: form.siteRoot,
    webServerID: form.webServerID || '',
    ssl: { enabled: !!form.useHttps, forceHttps: !!form.useHttps && !!form.forceHttps },
    allowDirectoryListing: !!form.allowDirectoryListing,
  }
  if (siteId !== null) body.siteID = siteId
  return body
}

// What "Open" in the edit dialog opens: the domain as typed, https only
// while "Use HTTPS" is ticked.
export const siteAddress = (form) => `${form.useHttps ? 'https' : 'http'}://${form.domainInput}`

// Why Submit waits, in words, or '' when it does not.
export function submitBlocker(form) {
  const domain = String(form.domainInput || '').trim()
  if (!domain) return 'Enter a domain to add the site.'
  if (domainProblem(domain) || domain.length < MIN_FIELD_LENGTH) return 'Fix the domain first.'
  if (String(form.siteRoot || '').length < MIN_FIELD_LENGTH) return "Choose the site's folder."
  return ''
}
