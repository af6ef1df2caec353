// The first-run setup without its drawing: it installs a PHP and an nginx
// runtime from the catalogue as agent jobs, one after the other, then makes
// a web server instance of the two. The steps' state is a reactive record
// the dialog shows; the job list of the status store drives the installs.
import { reactive } from 'vue'
import { replyBodyText } from '../api/errors.js'
import { addInstance, installBinary, listRuntimes } from '../api/routes.js'
import { isUnfinished } from './jobTray.js'
import { field, isInstalled, recordId, recordsOf } from './runtimeRecords.js'

export const STEP_KEYS = ['php84', 'nginx', 'server', 'done']
export const WANTED = { php: '8.4', nginx: '1.29.4' }

export const PHP_MISSING_TEXT = `PHP ${WANTED.php} not found in catalog.`
export const NGINX_MISSING_TEXT = `Nginx ${WANTED.nginx} not found in catalog.`
export const IDS_MISSING_TEXT = 'Missing PHP/Nginx binary IDs for instance creation.'
export const CANCELLED_TEXT = 'Installation cancelled.'

const text = (record, name) => {
  const value = field(record, name)
  return value === undefined ? '' : String(value)
}
const lower = (record, name) => text(record, name).toLowerCase()

// A version "begins with" a wanted one only at a part boundary: 8.4.12
// counts as 8.4, 8.40 does not.
export function versionHasPrefix(version, prefix) {
  return version === prefix || version.startsWith(`${prefix}.`)
}

const newest = (records) =>
  records.reduce((best, r) => (!best || text(r, 'version').localeCompare(text(best, 'version'), undefined, { numeric: true }) > 0 ? r : best), null)

// The wanted version exactly, else one of its patch releases, else the
// newest of the catalogue: the Linux catalogue carries the distribution's
// builds (PHP 8.2, nginx 1.22), so the exact versions are not on offer
// there. Ties keep the list's order, in which the agent puts the
// catalogue's own entries first.
function chooseOf(records, version) {
  return records.find((r) => text(r, 'version') === version) || records.find((r) => versionHasPrefix(text(r, 'version'), version)) || newest(records)
}

export function chooseTargets(records) {
  const list = Array.isArray(records) ? records : []
  const php = chooseOf(
    list.filter((r) => lower(r, 'kind') === 'php'),
    WANTED.php,
  )
  const nginx = chooseOf(
    list.filter((r) => lower(r, 'kind') === 'webserver' && lower(r, 'engine').includes('nginx')),
    WANTED.nginx,
  )
  return { php, nginx }
}

export function displayName(record) {
  if (lower(record, 'kind') === 'php') return `PHP ${text(record, 'version') || 'unknown'}`
  return `${text(record, 'engine') || text(record, 'kind') || 'Binary'} ${text(record, 'version')}`.trim()
}

// The step labels name the version that is installed once it is known.
export function stepLabel(key, targets) {
  if (key === 'php84') return `Downloading PHP ${(targets.php && text(targets.php, 'version')) || WANTED.php}`
  if (key === 'nginx') return `Downloading Nginx ${(targets.nginx && text(targets.nginx, 'version')) || WANTED.nginx}`
  if (key === 'server') return 'Creating your first web server'
  return 'All set'
}

// A failure's text: the reply's `error` member, else its body, else the
// error's own message, else its text form.
export function failureText(err) {
  if (typeof err === 'string') return err
  return replyBodyText(err) || (err && err.message) || String(err)
}

// What to do about a failed step, beside its message (which the step
// shows): a download or catalogue failure points at the network, anything
// else at Retry, the binaries dialog and the debug copy.
export const NETWORK_ADVICE =
  'Zentrova could not fetch a runtime. Check that this machine reaches the network, then use “Retry setup”.'
export const GENERAL_ADVICE =
  'Use “Retry setup” to try again. If it fails the same way, install PHP and nginx under “Manage Binaries”, or copy the debug info into a bug report.'
export function failureAdvice(message) {
  return /catalog|download|fetch|network|resolve|connect|timed? ?out|HTTP [45]\d\d|\b[45]\d\d\b/i.test(String(message ?? '')) ? NETWORK_ADVICE : GENERAL_ADVICE
}

class StepFailure extends Error {}

const freshSteps = () => Object.fromEntries(STEP_KEYS.map((key) => [key, { state: 'pending', sub: '' }]))

export const DEFAULT_SERVER = { name: 'Default Web Server', color: '#1f3c7f', kind: 'webServer' }

// `actions` are the root's app actions (reloadBinaries, reloadConfig);
// `writeText` puts text on the clipboard
// and resolves whether it did. `start` runs the chain; `retry`
// starts it again from the top; `dispose` stops following the job list.
export function createFirstRun({ store, api, actions, writeText }) {
  const state = reactive({
    loading: false,
    error: null,
    records: [],
    targets: { php: null, nginx: null },
    currentInstall: null,
    steps: freshSteps(),
    complete: false,
  })
  let run = 0 // a retry makes the earlier chain's late replies stale
  let seenJobIds = new Set()

  const jobs = () => (Array.isArray(store.state.status.jobs) ? store.state.status.jobs : [])
  const setStep = (key, stepState, sub = '') => Object.assign(state.steps[key], { state: stepState, sub })
  const setSpinner = (on) => store.dispatch('spinner/setSpinner', on)

  function reset() {
    Object.assign(state, { loading: false, error: null, records: [], targets: { php: null, nginx: null }, currentInstall: null, complete: false })
    state.steps = freshSteps()
  }

  async function loadList(first) {
    if (first) {
      state.loading = true
      state.error = null
    }
    try {
      if (actions) await actions.reloadBinaries(first)
      const { data } = await listRuntimes(api)
      state.records = recordsOf(data)
    } catch (err) {
      state.error = err
    } finally {
      state.loading = false
    }
    state.targets = chooseTargets(state.records)
  }

  function targetsOrFail() {
    if (!state.targets.php) throw new StepFailure(PHP_MISSING_TEXT)
    if (!state.targets.nginx) throw new StepFailure(NGINX_MISSING_TEXT)
  }

  // Resolves true when the runtime is there already, false when its job
  // was started (the job list then moves the chain on).
  async function install(key, record) {
    const id = recordId(record)
    if (!id) throw new StepFailure(`Missing binary ID for ${key}`)
    if (isInstalled(record)) {
      setStep(key, 'success', `Already installed (${text(record, 'rootDir')})`)
      return true
    }
    if (text(record, 'sourceUrl') === '') throw new StepFailure(`Binary not installable: ${displayName(record)}`)
    seenJobIds = new Set(jobs().map((job) => job && job.id))
    state.currentInstall = { stepKey: key, binaryId: id }
    setStep(key, 'running', 'Starting download…')
    try {
      const { data } = await installBinary(api, id)
      if (data && Array.isArray(data.jobs)) store.dispatch('status/setJobs', data.jobs)
    } catch (err) {
      state.currentInstall = null
      throw new StepFailure(replyBodyText(err) || `Failed to install ${displayName(record)}.`)
    }
    return false
  }

  function fail(err, key) {
    const message = failureText(err)
    const step = key || ['php84', 'nginx'].find((k) => ['running', 'pending'].includes(state.steps[k].state)) || 'server'
    setStep(step, 'error', message)
    state.error = message
    state.loading = false
    state.currentInstall = null
  }

  async function phpStep(mine) {
    setStep('php84', 'running', 'Checking catalog…')
    await loadList(true)
    if (mine !== run) return
    targetsOrFail()
    if (await install('php84', state.targets.php)) await nginxStep(mine)
  }

  async function nginxStep(mine) {
    setStep('nginx', 'running', 'Preparing…')
    await loadList(false)
    if (mine !== run) return
    targetsOrFail()
    if (await install('nginx', state.targets.nginx)) await serverStep(mine)
  }

  async function serverStep(mine) {
    setStep('server', 'running', 'Preparing server configuration…')
    await loadList(false)
    if (mine !== run) return
    const phpId = recordId(state.targets.php)
    const nginxId = recordId(state.targets.nginx)
    if (!phpId || !nginxId) return fail(IDS_MISSING_TEXT, 'server')
    setSpinner('Creating the web server…')
    try {
      await addInstance(api, { postData: { ...DEFAULT_SERVER, selectedWebServer: nginxId, selectedBackendLanguage: phpId } })
      if (actions) await actions.reloadConfig(true)
      if (mine !== run) return
      setStep('server', 'success', 'Created.')
      setStep('done', 'success', 'Zentrova is ready.')
      state.complete = true
      state.loading = false
    } catch (err) {
      fail(err, 'server')
    } finally {
      setSpinner(false)
    }
  }

  // Runs a step of the chain and turns what it throws into the failed step.
  function go(step, mine) {
    return step(mine).catch((err) => {
      if (mine === run) fail(err)
    })
  }

  function start() {
    run += 1
    reset()
    state.loading = true
    return go(phpStep, run)
  }

  // The last job naming the followed runtime moves the chain: a failed or
  // cancelled one stops it, a finished one starts the next step. Jobs that
  // were listed before this install began belong to an earlier attempt.
  function onJobs(list) {
    const current = state.currentInstall
    if (!current || !Array.isArray(list)) return
    const matches = list.filter((job) => job && !seenJobIds.has(job.id) && String(job.title || '').includes(current.binaryId))
    const job = matches[matches.length - 1]
    if (!job) return
    if (isUnfinished(job)) {
      if (job.message) state.steps[current.stepKey].sub = job.message
      return
    }
    state.currentInstall = null
    if (job.error || job.cancelled) {
      fail(job.error || CANCELLED_TEXT, current.stepKey)
      return
    }
    setStep(current.stepKey, 'success', 'Installed.')
    go(current.stepKey === 'php84' ? nginxStep : serverStep, run)
  }

  const unwatch = store.watch((s) => s.status.jobs, onJobs)

  function debugInfo(now = new Date()) {
    const pick = (r) =>
      r ? { ID: recordId(r), Kind: text(r, 'kind'), Engine: text(r, 'engine'), Version: text(r, 'version'), RootDir: text(r, 'rootDir') } : null
    return JSON.stringify(
      {
        steps: Object.fromEntries(STEP_KEYS.map((k) => [k, { state: state.steps[k].state, sub: state.steps[k].sub }])),
        currentInstall: state.currentInstall ? { ...state.currentInstall } : null,
        phpBin: pick(state.targets.php),
        nginxBin: pick(state.targets.nginx),
        binariesCount: state.records.length,
        jobs: jobs().slice(0, 30),
        ts: now.toISOString(),
      },
      null,
      2,
    )
  }

  async function copyDebugInfo() {
    // Nothing to say when the clipboard refuses.
    if (await writeText(debugInfo())) store.dispatch('global_messaging/setMessage', { type: 'success', text: 'Copied debug info.' })
  }

  // Closing the dialog leaves a running job to the agent but runs no later
  // step, also not one a reply still on its way would start.
  function dispose() {
    run += 1
    unwatch()
  }

  return { state, start, retry: start, onJobs, debugInfo, copyDebugInfo, dispose }
}
