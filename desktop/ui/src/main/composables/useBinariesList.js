import { computed, inject, provide, reactive, ref, watch } from 'vue'
import { useStore } from 'vuex'
import { replyBodyText, replyErrorKey } from '../api/errors.js'
import {
  disableCatalogUrl,
  getCatalogConfig,
  getCustomCatalog,
  initCustomCatalog,
  installBinary,
  listRuntimes,
  listRuntimesWithoutCustom,
  openFile,
  setCatalogUrl,
} from '../api/routes.js'
import { customInstallRunning, displayName, groupRecords, isInstallable } from './binariesList.js'
import { isUnfinished } from './jobTray.js'
import { recordId, recordsOf } from './runtimeRecords.js'
import { useApi } from './useApi.js'
import { useAppActions } from './useAppFrame.js'
import { useToast } from './useToast.js'

// The binaries dialog's list and what changes it, for the dialog and its
// parts: every runtime the agent knows (installed, the official
// catalogue's, the custom catalogue's), the custom catalogue's source, and
// installs as agent jobs. The official list comes first (`fullLoad`); the
// custom part, which may wait on a slow address, follows (`customRefresh`).
// While a custom install runs the custom part is read on every job-list
// change; any install of a listed runtime that ends reads the list once.
// The dialog makes it with `provideBinariesList()`; its parts take the same
// one with `injectBinariesList()`.
const KEY = Symbol('binaries-list')

export function provideBinariesList() {
  const list = createBinariesList()
  provide(KEY, list)
  return list
}

export const injectBinariesList = () => inject(KEY)

function createBinariesList() {
  const store = useStore()
  const api = useApi()
  const actions = useAppActions()
  const toast = useToast()

  const records = ref([])
  const loading = ref(false)
  const error = ref(null)
  const custom = reactive({ exists: false, path: '', error: '', warning: '', loading: false })
  const catalog = reactive({ enabled: false, input: '', error: '', busy: false })

  const jobs = computed(() => (Array.isArray(store.state.status.jobs) ? store.state.status.jobs : []))
  const officialGroups = computed(() => groupRecords(records.value))
  const customGroups = computed(() => groupRecords(records.value, { custom: true }))
  const customCount = computed(() => customGroups.value.reduce((n, g) => n + g.records.length, 0))
  const addressUsable = computed(() => catalog.input.trim().length >= 4)
  const setSpinner = (on) => store.dispatch('spinner/setSpinner', on)

  async function customRefresh(silent = false) {
    if (!silent) custom.loading = true
    try {
      const { data } = await listRuntimes(api)
      records.value = recordsOf(data)
      custom.error = (data && data.customCatalogError) || ''
      custom.warning = (data && data.customCatalogWarning) || ''
    } catch {
      // The official list stays; the next refresh may do better.
    } finally {
      if (!silent) custom.loading = false
    }
  }

  async function fullLoad(silent = false) {
    if (!silent) {
      loading.value = true
      error.value = null
    }
    if (actions) await actions.reloadBinaries(false)
    if (!silent) setSpinner('Loading the runtimes…')
    try {
      const { data } = await listRuntimesWithoutCustom(api)
      records.value = recordsOf(data)
    } catch (err) {
      error.value = err
    } finally {
      if (!silent) {
        loading.value = false
        setSpinner(false)
      }
    }
    customRefresh()
    getCustomCatalog(api)
      .then(({ data }) => {
        custom.exists = !!(data && data.exists)
        custom.path = (data && data.path) || ''
      })
      .catch(() => {})
    getCatalogConfig(api)
      .then(({ data }) => {
        catalog.enabled = !!(data && data.enabled)
        if (data && data.url) catalog.input = data.url
      })
      .catch(() => {})
  }

  const runningIds = (list) => new Set(list.filter((j) => j && isUnfinished(j)).map((j) => j.id))
  let running = runningIds(jobs.value)
  watch(jobs, (list) => {
    const nowRunning = runningIds(list)
    const ended = list.some((j) => j && running.has(j.id) && !isUnfinished(j) && records.value.some((r) => recordId(r) && String(j.title || '').includes(recordId(r))))
    running = nowRunning
    if (customInstallRunning(records.value, list)) {
      custom.loading = true
      customRefresh(true)
    } else if (custom.loading || ended) {
      customRefresh()
    }
  })

  async function install(record) {
    const id = recordId(record)
    if (!id || !isInstallable(record)) return
    try {
      const { data } = await installBinary(api, id)
      if (data && Array.isArray(data.jobs)) store.dispatch('status/setJobs', data.jobs)
    } catch (err) {
      error.value = err
      toast.error(replyErrorKey(err) || `Failed to install ${displayName(record)}.`)
    }
  }

  // The custom source switches only when the agent agrees; a switch already
  // in force, or under way, does nothing.
  async function switchSource(toAddress) {
    if (catalog.enabled === toAddress || catalog.busy || (toAddress && !addressUsable.value)) return
    catalog.busy = true
    catalog.error = ''
    try {
      if (toAddress) await setCatalogUrl(api, catalog.input.trim())
      else await disableCatalogUrl(api)
      catalog.enabled = toAddress
      customRefresh()
    } catch (err) {
      catalog.error = replyBodyText(err) || (toAddress ? 'Failed to load that catalog URL.' : 'Failed to switch to custom-binaries.json.')
    } finally {
      catalog.busy = false
    }
  }

  // The file opens in the editor of the preferences through the agent.
  async function openCustomFile() {
    if (!custom.path) return
    try {
      await openFile(api, custom.path, false)
    } catch {
      toast.error('Could not open custom-binaries.json.')
    }
  }
  async function createCustomFile() {
    try {
      const { data } = await initCustomCatalog(api)
      custom.exists = true
      if (data && data.path) custom.path = data.path
    } catch (err) {
      toast.error(replyErrorKey(err) || 'Failed to create custom-binaries.json.')
      return
    }
    openCustomFile()
  }

  return {
    records,
    loading,
    error,
    custom,
    catalog,
    jobs,
    officialGroups,
    customGroups,
    customCount,
    addressUsable,
    fullLoad,
    install,
    switchSource,
    openCustomFile,
    createCustomFile,
  }
}
