import { computed, ref, watch } from 'vue'
import { useStore } from 'vuex'
import { listRuntimes } from '../api/routes.js'
import { recordsOf } from './runtimeRecords.js'
import { useAgentCall } from './useAgentCall.js'

// The runtime list a dialog offers from: fetched once under the spinner when
// the dialog opens, then again, quietly, whenever the job list changes, so a
// runtime whose installation ends becomes choosable in place. Each fetch
// clears the failure the last one left in `errorRef`; the last reply to
// arrive sets the list. `first` settles after the first fetch.
export function useRuntimeList(errorRef) {
  const store = useStore()
  const call = useAgentCall()
  const records = ref([])
  const loaded = ref(false)
  const jobs = computed(() => (Array.isArray(store.state.status.jobs) ? store.state.status.jobs : []))

  async function fetch(spinner) {
    const { ok, data } = await call(listRuntimes, { spinner, errorRef })
    if (ok) records.value = recordsOf(data)
    return ok
  }

  const first = fetch(true).finally(() => {
    loaded.value = true
  })
  watch(jobs, () => fetch(false))
  return { records, jobs, loaded, first }
}
