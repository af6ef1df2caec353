// The site dialogs' form without its drawing: the seven fields, where their
// start values come from, the one check the page makes and the request
// bodies. The agent checks the domain's and the folder's form itself.
import { field, isInstalled, recordId } from './runtimeRecords.js'

export const SITE_FIELDS = ['domainInput', 'siteRoot', 'webServerID', 'useHttps', 'forceHttps', 'allowDirectoryListing', 'selectedNodeBinaryId']
// Whether the user picked the web server and the Node version themselves
// ("none" too): until then the add dialog shows the defaults, filled in as
// the lists arrive. Kept in the draft with the fields, never sent.
export const CHOICE_FLAGS = ['webServerChosen', 'nodeChosen']

const FLAGS = new Set(['useHttps', 'forceHttps', 'allowDirectoryListing', ...CHOICE_FLAGS])
const FORM_FIELDS = [...SITE_FIELDS, ...CHOICE_FLAGS]

export function emptySiteForm() {
  const form = {}
  for (const name of FORM_FIELDS) form[name] = FLAGS.has(name) ? false : ''
  return form
}

// Keeps only a draft's known fields, each of its own type; a missing or
// mistyped value gives the empty start value.
export function formFromDraft(draft) {
  const form = emptySiteForm()
  if (!draft || typeof draft !== 'object') return form
  for (const name of FORM_FIELDS) {
    const value = draft[name]
    if (FLAGS.has(name) ? typeof value === 'boolean' : typeof value === 'string') form[name] = value
  }
  form.forceHttps = form.useHttps && form.forceHttps
  return form
}

// The web server a new site is tied to unless the user picks another: the
// first run's web server, else the first one running, else the first one;
// '' without any.
export const FIRST_RUN_WEB_SERVER_ID = 'web-default'
export function defaultWebServerId(webServers) {
  const servers = (Array.isArray(webServers) ? webServers : []).filter((w) => w && w.id)
  const pick = servers.find((w) => w.id === FIRST_RUN_WEB_SERVER_ID) || servers.find((w) => w.running === true) || servers[0]
  return pick ? String(pick.id) : ''
}

// Compares dotted versions by their numbers ("20.10.0" after "20.9.1").
function versionParts(version) {
  return String(version ?? '')
    .trim()
    .split('.')
    .map((part) => {
      const digits = /^\D*?(\d+)/.exec(part)
      return digits ? Number(digits[1]) : 0
    })
}
function compareVersions(a, b) {
  const x = versionParts(a)
  const y = versionParts(b)
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? -1) - (y[i] ?? -1)
    if (d) return d
  }
  return 0
}

// The Node runtime the agent gives a new site on its own (the newest
// installed one), from the runtime list's records; '' without any.
export function defaultNodeId(records) {
  let best = null
  for (const r of Array.isArray(records) ? records : []) {
    const kind = String(field(r, 'kind') ?? field(r, 'engine') ?? '').toLowerCase()
    if (kind !== 'node' || !isInstalled(r) || !recordId(r)) continue
    if (!best || compareVersions(field(best, 'version'), field(r, 'version')) < 0) best = r
  }
  return best ? recordId(best) : ''
}

// Fills in what the user has not chosen: the default web server once the
// web servers are known, the default Node once the runtimes are. A choice,
// "none" included, stays; so does a value that is already there.
export function applySiteDefaults(form, { webServers, nodeRecords } = {}) {
  if (!form.webServerChosen && !form.webServerID && webServers) form.webServerID = defaultWebServerId(webServers)
  if (!form.nodeChosen && !form.selectedNodeBinaryId && nodeRecords) form.selectedNodeBinaryId = defaultNodeId(nodeRecords)
  return form
}

// The add dialog opens from the draft it left in the overlay data (a trip to
// the binaries dialog and back) and, without the user's choice of web
// server, with the default one.
export function addFormFrom(overlayData, webServers) {
  return applySiteDefaults(formFromDraft(overlayData && overlayData.formDraft), { webServers })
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
    webServerChosen: true,
    nodeChosen: true,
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
