import { ref } from 'vue'
import { checkUpdates } from '../api/routes.js'
import { readStorage, writeStorage } from './zoom.js'

export const UPDATE_CHECK_KEY = 'zentrova_last_update_check'
export const UPDATE_CHECK_EVERY_MS = 3600000
export const UPDATE_CHECK_MIN_AGE_MS = 86400000

// Whether a check is due at `now` after the last successful one (stored
// text: missing or unreadable counts as never).
export function updateCheckDue(storedText, now) {
  const last = Number.parseInt(storedText, 10)
  return now - (Number.isFinite(last) ? last : 0) >= UPDATE_CHECK_MIN_AGE_MS
}

// The title bar's update check: at start and hourly, at most once a day
// after a success. A failure is silent and asks again next hour. The flag
// lives only in memory.
export function createUpdateCheck({ api, now = () => Date.now() }) {
  const available = ref(false)
  let timer = null

  async function run() {
    if (!updateCheckDue(readStorage(UPDATE_CHECK_KEY), now())) return
    try {
      const { data } = await checkUpdates(api)
      available.value = !!data && data.updateAvailable === true
      writeStorage(UPDATE_CHECK_KEY, String(now()))
    } catch {
      // Asked again at the next hourly run.
    }
  }
  function start() {
    timer = setInterval(run, UPDATE_CHECK_EVERY_MS)
    return run()
  }
  function stop() {
    clearInterval(timer)
    timer = null
  }
  return { available, run, start, stop }
}
