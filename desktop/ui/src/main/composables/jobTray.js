import { ref } from 'vue'
import { replyErrorKey } from '../api/errors.js'
import * as routes from '../api/routes.js'

export const JOB_POLL_MS = 1000
export const CLOCK_TICK_MS = 1000

export const LIST_FAILED_TEXT = 'Failed to check jobs'
export const CANCEL_FAILED_TEXT = 'Failed to cancel job'
export const REMOVE_FAILED_TEXT = 'Failed to remove job'

export function isUnfinished(job) {
  return !job || job.finished === undefined || job.finished === null || job.finished === ''
}

// "59s", "1:00", "62:05"; '' when `started` is missing or unreadable.
export function jobDuration(job, nowMs) {
  if (!job || !job.started) return ''
  const start = Date.parse(job.started)
  if (Number.isNaN(start)) return ''
  let end = nowMs
  if (!isUnfinished(job)) {
    const finished = Date.parse(job.finished)
    if (!Number.isNaN(finished)) end = finished
  }
  const seconds = Math.max(0, Math.floor((end - start) / 1000))
  if (seconds < 60) return `${seconds}s`
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`
}

// What a row shows for a job's state: icon (a name of
// components/common/icons, or 'spinner'), tooltip and colour class.
export function jobState(job) {
  if (!job.done && !job.error) return { icon: 'spinner', tooltip: '', tone: 'running' }
  if (job.cancelled) return { icon: 'cancelled', tooltip: 'Job cancelled', tone: 'cancelled' }
  if (job.error) return { icon: 'alert', tooltip: 'Job failed', tone: 'error' }
  return { icon: 'check', tooltip: 'Job completed', tone: 'success' }
}

export function jobLine(job) {
  if (job.error) return `Error: ${job.error}`
  return job.message || 'Working…'
}

// The share done of a running job, 0..100, read from the first percentage
// in its message ("Downloading zip file… 45% (12.0 MB of 27.0 MB)"); null
// when the message holds none or the job has ended.
export function jobProgress(job) {
  if (!job || job.done || job.error || !isUnfinished(job) || typeof job.message !== 'string') return null
  const m = /(\d{1,3}(?:\.\d+)?)\s*%/.exec(job.message)
  if (!m) return null
  return Math.min(100, Math.max(0, Number.parseFloat(m[1])))
}

// The job tray's behaviour: it keeps the status store's job list current by
// asking the agent every second while some job lacks `finished`, whoever put
// the list into the store; once every job has finished both timers stop,
// and the next unfinished job to reach the store starts them again. A job
// another client started shows when the window is shown again (one request
// then, no timer). `start` begins watching the store and sends the first
// list request once `agentAnswered` (a promise; default: at once)
// resolves, so a page that opens before its agent does shows no failure;
// `stop` ends everything.
export function createJobTray({ store, api }) {
  const now = ref(Date.now())
  const timers = { tick: null, poll: null }
  let unwatch = null

  const toast = (text) => store.dispatch('global_messaging/setMessage', { type: 'error', text })
  const replace = (data) => {
    if (data && Array.isArray(data.jobs)) store.dispatch('status/setJobs', data.jobs)
  }

  async function poll() {
    try {
      const { data } = await routes.listJobs(api)
      replace(data)
    } catch (err) {
      // An agent that does not answer is the agent widget's to say.
      if (err && err.response) toast(replyErrorKey(err) || LIST_FAILED_TEXT)
    }
  }
  function onShown() {
    if (timers.poll !== null || stopped || !answered) return // the fast poll runs
    if (document.visibilityState !== 'hidden') poll()
  }

  async function act(route, jobId, failedText) {
    try {
      const { data } = await route(api, jobId)
      replace(data)
    } catch (err) {
      toast(replyErrorKey(err) || failedText)
    }
  }
  const cancel = (jobId) => act(routes.cancelJob, jobId, CANCEL_FAILED_TEXT)
  const remove = (jobId) => act(routes.removeJob, jobId, REMOVE_FAILED_TEXT)

  function stopTimers() {
    clearInterval(timers.tick)
    clearInterval(timers.poll)
    timers.tick = timers.poll = null
  }

  function onJobsReplaced(jobs) {
    const unfinished = Array.isArray(jobs) && jobs.some(isUnfinished)
    if (!unfinished) {
      stopTimers()
      return
    }
    if (timers.tick === null) {
      now.value = Date.now()
      timers.tick = setInterval(() => {
        now.value = Date.now()
      }, CLOCK_TICK_MS)
    }
    if (timers.poll === null) {
      timers.poll = setInterval(poll, JOB_POLL_MS)
      poll()
    }
  }

  let stopped = false
  let answered = false
  async function start(agentAnswered = Promise.resolve()) {
    stopped = false
    unwatch = store.watch((state) => state.status.jobs, onJobsReplaced, { flush: 'sync' })
    onJobsReplaced(store.state.status.jobs)
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onShown)
    await agentAnswered
    if (stopped) return
    answered = true
    await poll()
  }

  function stop() {
    stopped = true
    if (unwatch) unwatch()
    unwatch = null
    stopTimers()
    if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', onShown)
  }

  return {
    now,
    start,
    stop,
    poll,
    cancel,
    remove,
    get polling() {
      return timers.poll !== null
    },
    get ticking() {
      return timers.tick !== null
    },
  }
}
