import { ref } from 'vue'
import { replyBodyText } from '../api/errors.js'
import * as routes from '../api/routes.js'

export const STATUS_POLL_MS = 5000

// Whether the page is out of sight (its window hidden or minimised).
export function pageHidden() {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden'
}
export const BOOT_GRACE_MS = 4000
export const RESTORE_POLL_MS = 750

export const REFRESH_FAILED_TEXT = 'Could not refresh status. Start the agent if it is not running.'
export const AGENT_UNREACHABLE_TEXT = 'Could not reach the agent. Start the agent if it is not running.'
export const RESTORE_RUNNING_TEXT = 'Starting previous services...'
export const RESTORE_DONE_TEXT = 'Previous services restored.'

function hasAny(list) {
  return Array.isArray(list) && list.length > 0
}

// The root component's behaviour without its drawing: the app actions, the
// status poll with its boot grace, the first-run and analytics checks and
// the start-up restore watch. `start` runs the mount steps, `stop` removes
// every timer.
export function createFrame({ store, api, log = console }) {
  const timers = { poll: null, grace: null, restore: null }
  let bootGrace = true
  let firstRunPending = true
  let analyticsPending = true
  let restoreSeenRunning = false
  let restoreMessageShown = false
  let stopped = false

  // 'unknown' until the first answer, then 'running' or 'unreachable'.
  const agentState = ref('unknown')

  const spinnerVisible = () => store.state.spinner.spinnerVisible
  const setSpinner = (v) => store.dispatch('spinner/setSpinner', v)
  const toast = (message) => store.dispatch('global_messaging/setMessage', message)
  const errorToast = (text) => toast({ type: 'error', text })

  function endGrace() {
    bootGrace = false
    if (timers.grace !== null) {
      clearTimeout(timers.grace)
      timers.grace = null
    }
  }

  function firstRunCheck(doc) {
    if (!firstRunPending) return
    firstRunPending = false
    const fresh = !hasAny(doc.sites) && !hasAny(doc.webServers) && !hasAny(doc.databases) && !hasAny(doc.mailServers)
    if (fresh) {
      analyticsPending = false
      store.dispatch('global_overlay/setOverlay', { type: 'no-binaries', data: null })
    }
  }

  async function analyticsCheck() {
    if (!analyticsPending) return
    analyticsPending = false
    try {
      const { data } = await routes.getAnalyticsSettings(api)
      if (data && data.noticePending === true && !store.state.global_overlay.global_overlay.type) {
        store.dispatch('global_overlay/setOverlay', { type: 'analytics-notice', data: null })
      }
    } catch {
      // The notice is offered again in the next page life.
    }
  }

  // When the agent widget's probe last brought a status document.
  let lastArrivedAt = -Infinity

  function took(data) {
    agentState.value = 'running'
    store.dispatch('status/setStatus', data)
    endGrace()
    if (data && data.build && data.build.version) {
      firstRunCheck(data)
      analyticsCheck()
    }
  }

  // The document the agent widget's probe brought (the desktop program asks
  // the agent for it to answer `agent_status`): taken as the poll's own, so
  // the page asks for the document once a period, not twice. Not while the
  // spinner shows, as the poll.
  function statusArrived(data) {
    if (stopped || spinnerVisible() || !data || typeof data !== 'object') return
    lastArrivedAt = Date.now()
    took(data)
  }

  // Whether the widget brought a document within the last period (and a
  // second for the two timers' drift): the poll then has nothing to ask.
  const fresh = () => Date.now() - lastArrivedAt < STATUS_POLL_MS + 1000

  // Resolves with the status document, or null when it did not run or failed.
  async function refresh(withSpinner) {
    if (!withSpinner && spinnerVisible()) return null
    if (withSpinner) setSpinner(true)
    try {
      const { data } = await routes.getStatus(api)
      took(data)
      return data
    } catch (err) {
      const answered = !!(err && err.response)
      agentState.value = answered ? 'running' : 'unreachable'
      // An agent that does not answer is what the agent widget already says
      // (with its Start button, which a toast must not cover); only an
      // answer that is an error is news.
      if (!bootGrace && answered) errorToast(replyBodyText(err) || REFRESH_FAILED_TEXT)
      return null
    } finally {
      if (withSpinner) setSpinner(false)
    }
  }

  function reloadVia(route) {
    return async (withSpinner) => {
      if (withSpinner) setSpinner(true)
      try {
        await route(api)
      } catch (err) {
        setSpinner(false)
        errorToast(replyBodyText(err) || AGENT_UNREACHABLE_TEXT)
        return null
      }
      return refresh(withSpinner)
    }
  }
  const reloadConfig = reloadVia(routes.reloadConfig)
  const reloadBinaries = reloadVia(routes.searchInstalledRuntimes)

  async function watchRestore() {
    timers.restore = null
    if (stopped) return
    let data
    try {
      ;({ data } = await routes.getStartupRestoreStatus(api))
    } catch (err) {
      log.error('Failed to check startup restore status', err)
      return
    }
    if (stopped) return
    if (data && data.running === true) {
      if (!restoreSeenRunning) {
        restoreSeenRunning = true
        toast({ type: 'info', text: RESTORE_RUNNING_TEXT })
      }
      timers.restore = setTimeout(watchRestore, RESTORE_POLL_MS)
      return
    }
    if (restoreSeenRunning && data && data.hasRun === true && !restoreMessageShown) {
      restoreMessageShown = true
      await refresh()
      toast({ type: 'success', text: RESTORE_DONE_TEXT })
    }
  }

  // The mount steps of the page: grace timer, first refresh (then the
  // restore watch), status poll.
  function start() {
    stopped = false
    timers.grace = setTimeout(() => {
      timers.grace = null
      bootGrace = false
    }, BOOT_GRACE_MS)
    const first = refresh(true).then(() => watchRestore())
    // A window hidden to the tray asks for nothing (the status document
    // grows with the sites); it catches up the moment it is shown.
    timers.poll = setInterval(() => {
      if (!pageHidden() && !fresh()) refresh()
    }, STATUS_POLL_MS)
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onVisible)
    return first
  }

  function onVisible() {
    if (!stopped && !pageHidden()) refresh()
  }

  function stop() {
    stopped = true
    if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', onVisible)
    clearInterval(timers.poll)
    clearTimeout(timers.grace)
    clearTimeout(timers.restore)
    timers.poll = timers.grace = timers.restore = null
  }

  return {
    agentState,
    refresh,
    reloadConfig,
    reloadBinaries,
    start,
    stop,
    statusArrived,
    appActions: { refresh, reloadConfig, reloadBinaries, statusArrived },
    get bootGrace() {
      return bootGrace
    },
  }
}
