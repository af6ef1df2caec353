import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createJobTray, jobDuration, jobLine, jobState, jobProgress } from '../../src/main/composables/jobTray.js'
import { fakeApi, newStore, replyError, settle } from './helpers.js'

const T0 = '2026-12-14T10:00:00Z'
const running = { id: 'j1', kind: 'install-binary', title: 'Installing php-8.3', message: 'Downloading…', done: false, cancelable: true, started: T0 }
const finished = { ...running, message: 'Success!', done: true, finished: '2026-12-14T10:00:30Z' }

function setup(routes) {
  const store = newStore()
  const api = fakeApi(routes)
  const tray = createJobTray({ store, api })
  return { store, api, tray }
}
const listCalls = (api) => api.post.mock.calls.filter(([p]) => p === '/v1/jobs/list').length
const message = (store) => store.state.global_messaging.message

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('job tray polling', () => {
  it.each([
    ['no job', []],
    ['one finished success and one finished failure', [
      { ...running, id: 'j1', done: true, message: 'Success!', finished: '2026-12-14T10:00:30Z' },
      { ...running, id: 'j2', error: 'download failed', finished: '2026-12-14T10:00:40Z' },
    ]],
  ])('with %s asks once and then not again, until the window is shown again', async (_, jobs) => {
    const { store, api, tray } = setup({ 'POST /v1/jobs/list': () => ({ jobs }) })
    await tray.start()
    await settle()
    expect(store.state.status.jobs).toEqual(jobs)
    await vi.advanceTimersByTimeAsync(41000)
    expect(listCalls(api)).toBe(1)
    expect(tray.polling).toBe(false)
    expect(tray.ticking).toBe(false)
    // A job another client started shows once the window is shown again.
    jobs = [running]
    document.dispatchEvent(new Event('visibilitychange'))
    await settle()
    expect(listCalls(api)).toBe(3) // that request, then the fast poll's first
    expect(store.state.status.jobs).toEqual([running])
    expect(tray.polling).toBe(true)
    tray.stop()
    const ended = listCalls(api)
    await vi.advanceTimersByTimeAsync(20000)
    document.dispatchEvent(new Event('visibilitychange'))
    expect(listCalls(api)).toBe(ended)
  })

  it('polls every second while a job is unfinished and stops when all are done', async () => {
    let jobs = [running]
    const { store, api, tray } = setup({ 'POST /v1/jobs/list': () => ({ jobs }) })
    await tray.start()
    await settle()
    expect(tray.polling).toBe(true)
    expect(tray.ticking).toBe(true)
    const afterStart = listCalls(api) // the start request and the poll's immediate one
    expect(afterStart).toBe(2)
    await vi.advanceTimersByTimeAsync(3000)
    expect(listCalls(api)).toBe(afterStart + 3)
    jobs = [finished]
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.state.status.jobs).toEqual([finished])
    expect(tray.polling).toBe(false)
    expect(tray.ticking).toBe(false)
    const stopped = listCalls(api)
    await vi.advanceTimersByTimeAsync(30000)
    expect(listCalls(api)).toBe(stopped) // no poll once every job has finished
    tray.stop()
  })

  it('asks for the first list only once the agent has answered', async () => {
    let answered
    const { store, api, tray } = setup({ 'POST /v1/jobs/list': () => ({ jobs: [] }) })
    const started = tray.start(new Promise((resolve) => (answered = resolve)))
    await vi.advanceTimersByTimeAsync(3000)
    expect(listCalls(api)).toBe(0)
    expect(message(store)).toBeFalsy()
    answered()
    await started
    expect(listCalls(api)).toBe(1)
    tray.stop()
  })

  it('starts polling when anyone puts an unfinished job into the store', async () => {
    const { store, api, tray } = setup({ 'POST /v1/jobs/list': () => ({ jobs: [] }) })
    await tray.start()
    expect(tray.polling).toBe(false)
    store.dispatch('status/setJobs', [running])
    expect(tray.polling).toBe(true)
    await settle()
    expect(store.state.status.jobs).toEqual([]) // the agent's answer wins
    expect(tray.polling).toBe(false)
    expect(listCalls(api)).toBe(2)
    tray.stop()
  })

  it('keeps the list and the timers after a failed poll and toasts every time', async () => {
    let fail = false
    const { store, tray } = setup({
      'POST /v1/jobs/list': () => {
        if (fail) throw replyError(500, 'Internal Server Error', 'boom\n')
        return { jobs: [running] }
      },
    })
    await tray.start()
    await settle()
    fail = true
    await vi.advanceTimersByTimeAsync(1000)
    expect(message(store)).toEqual({ type: 'error', text: 'Failed to check jobs' })
    expect(store.state.status.jobs).toEqual([running])
    expect(tray.polling).toBe(true)
    tray.stop()
  })

  it('shows the error key of a JSON failure instead of the fixed text', async () => {
    const { store, tray } = setup({
      'POST /v1/jobs/list': () => {
        throw replyError(500, 'Internal Server Error', { error: 'table broken' })
      },
    })
    await tray.start()
    expect(message(store)).toEqual({ type: 'error', text: 'table broken' })
  })

  it('cancels and removes by jobID and takes the reply list', async () => {
    const { store, api, tray } = setup({
      'POST /v1/jobs/list': () => ({ jobs: [finished] }),
      'POST /v1/jobs/remove': () => ({ ok: true, jobs: [] }),
      'POST /v1/jobs/cancel': () => {
        throw replyError(404, 'Not Found', 'job not found or not cancelable\n')
      },
    })
    await tray.start()
    await tray.cancel('j1')
    expect(message(store)).toEqual({ type: 'error', text: 'Failed to cancel job' })
    expect(store.state.status.jobs).toEqual([finished])
    await tray.remove('j1')
    expect(api.post).toHaveBeenCalledWith('/v1/jobs/remove', { jobID: 'j1' })
    expect(store.state.status.jobs).toEqual([])
    tray.stop()
  })
})

describe('job rows', () => {
  const at = (s) => Date.parse(T0) + s * 1000
  it.each([
    [59, '59s'],
    [60, '1:00'],
    [125, '2:05'],
    [3725, '62:05'],
  ])('%i s reads %s', (s, want) => {
    expect(jobDuration(running, at(s))).toBe(want)
  })

  it('uses the finish time of a finished job and clamps negative spans', () => {
    expect(jobDuration(finished, at(999))).toBe('30s')
    expect(jobDuration({ ...finished, finished: '2026-12-14T09:59:00Z' }, at(5))).toBe('0s')
    expect(jobDuration({ ...running, started: 'not a time' }, at(5))).toBe('')
    expect(jobDuration({ ...running, started: undefined }, at(5))).toBe('')
  })

  it('picks the state icon', () => {
    expect(jobState(running).icon).toBe('spinner')
    expect(jobState({ ...running, error: 'x' })).toEqual({ icon: 'alert', tooltip: 'Job failed', tone: 'error' })
    expect(jobState({ ...finished, cancelled: true, error: 'x' })).toEqual({ icon: 'cancelled', tooltip: 'Job cancelled', tone: 'cancelled' })
    expect(jobState(finished)).toEqual({ icon: 'check', tooltip: 'Job completed', tone: 'success' })
  })

  it('shows the error, else the message, else Working…', () => {
    expect(jobLine({ error: 'disk full', message: 'm' })).toBe('Error: disk full')
    expect(jobLine({ message: 'm' })).toBe('m')
    expect(jobLine({})).toBe('Working…')
  })
})

describe('job progress', () => {
  it.each([
    ['a download', { message: 'Downloading zip file… 45% (12.0 MB of 27.0 MB)' }, 45],
    ['a fraction', { message: 'Extracting 12.5%' }, 12.5],
    ['no percentage', { message: 'Downloading zip file… 3.0 MB' }, null],
    ['no message', {}, null],
    ['above 100', { message: 'at 250%' }, 100],
    ['a finished job', { message: 'Downloading 99%', done: true, finished: '2026-12-14T10:00:30Z' }, null],
    ['a failed job', { message: 'Downloading 40%', error: 'network down' }, null],
  ])('%s', (_, job, want) => {
    expect(jobProgress({ id: 'j', ...job })).toBe(want)
  })
})
