import { computed, reactive, ref } from 'vue'
import { getStatus, openProject, openTerminal as openSiteTerminal } from '../main/api/routes.js'
import { applyTheme } from '../shared/theme.js'
import {
  DESIGN_HEIGHT,
  DESIGN_WIDTH,
  EDITOR_FAILED_TEXT,
  FLASH_MS,
  RESULT_SHOW_MS,
  TERMINAL_FAILED_TEXT,
  bulkResult,
  bulkTargets,
  countRows,
  engineCall,
  isRunning,
  listsOf,
  reachableSites,
  siteUrl,
  themeOf,
} from './tray.js'

// The tray popup's state and actions, for the popup and its panel: the
// lists of the last status document, the counts, the result bar, the bulk
// and per-server actions and the sites' open actions. `agent` is the
// agent's client (createAgentClient), `invoke` runs a command of the
// program, `desktopAvailable()` says whether there is one. `stop()` ends
// the result bar's timer.
export function createTrayState({ agent, invoke, desktopAvailable }) {
  const webServers = ref([])
  const databases = ref([])
  const mailServers = ref([])
  const cacheServers = ref([])
  const sites = ref([])
  const working = ref(false)
  const exiting = ref(false)
  const actionMsg = ref(null)
  const activePanel = ref(null)
  const serviceWorking = reactive({})
  const serviceError = reactive({})
  let resultTimer = null

  const reachable = computed(() => reachableSites(webServers.value, sites.value))
  const reachableIds = computed(() => new Set(reachable.value.map((s) => s.id)))
  const lists = computed(() => ({ webServers: webServers.value, databases: databases.value, mailServers: mailServers.value, cacheServers: cacheServers.value, sites: sites.value }))
  const rows = computed(() => countRows(lists.value, reachable.value.length))
  const panelList = computed(() => lists.value[activePanel.value] || [])

  async function fetchStatus() {
    try {
      const { data: doc } = await getStatus(agent)
      const lists = listsOf(doc)
      webServers.value = lists.webServers
      databases.value = lists.databases
      mailServers.value = lists.mailServers
      cacheServers.value = lists.cacheServers
      sites.value = lists.sites
      applyTheme(themeOf(doc))
    } catch {
      // The agent may be down: the counts keep their last values.
    }
  }

  async function fitToTextScale() {
    // Outside the program (a plain browser) there is no window to size.
    if (!(await desktopAvailable())) return
    try {
      const scale = await invoke('window:scale-factor')
      if (!scale) return
      const ratio = window.devicePixelRatio / scale
      if (!Number.isFinite(ratio) || ratio <= 0) return
      await invoke('window:set-size', { width: Math.round(DESIGN_WIDTH * ratio), height: Math.round(DESIGN_HEIGHT * ratio) })
    } catch (err) {
      console.warn('Tray fitToTextScale failed:', err)
    }
  }

  function showResult(ok, text) {
    clearTimeout(resultTimer)
    actionMsg.value = { ok, text }
    resultTimer = setTimeout(dismiss, RESULT_SHOW_MS)
  }
  function dismiss() {
    clearTimeout(resultTimer)
    resultTimer = null
    actionMsg.value = null
  }

  const settledOk = (promises) => Promise.allSettled(promises).then((all) => all.filter((r) => r.status === 'fulfilled').length)

  async function bulk(action) {
    if (working.value) return
    working.value = true
    dismiss()
    const targets = bulkTargets(action, webServers.value, databases.value)
    if (!targets.length) {
      working.value = false
      showResult(true, bulkResult(action, 0, 0, 0).text)
      return
    }
    if (action === 'restart') {
      await Promise.allSettled(targets.filter((t) => isRunning(t.server)).map((t) => engineCall(t.kind, 'stop')(agent, t.server.id)))
    }
    const verb = action === 'stop' ? 'stop' : 'start'
    const s = await settledOk(targets.map((t) => engineCall(t.kind, verb)(agent, t.server.id)))
    await fetchStatus()
    working.value = false
    const result = bulkResult(action, s, targets.length, targets.length - s)
    showResult(result.ok, result.text)
  }

  function flash(id) {
    serviceError[id] = true
    setTimeout(() => delete serviceError[id], FLASH_MS)
  }

  async function serverAction(kind, server, action) {
    const id = server.id
    if (serviceWorking[id]) return
    serviceWorking[id] = { start: 'starting', stop: 'stopping', restart: 'restarting' }[action]
    try {
      if (action === 'restart') {
        await engineCall(kind, 'stop')(agent, id)
        await engineCall(kind, 'start')(agent, id)
      } else {
        await engineCall(kind, action)(agent, id)
      }
    } catch (err) {
      // The row flashes, and the agent's reason shows above the panel: a
      // flash alone says that it failed, never why.
      flash(id)
      showResult(false, `${server.name || id}: ${err.message || 'failed'}`)
    }
    delete serviceWorking[id]
    await fetchStatus()
  }

  function openInBrowser(site) {
    const url = siteUrl(site)
    if (url) invoke('opener:open-url', { url }).catch(() => {})
  }
  function openFolder(site) {
    if (site.path) invoke('opener:open-path', { path: site.path }).catch(() => {})
  }
  async function openTerminal(site) {
    if (!site.id) return
    try {
      await openSiteTerminal(agent, site.id)
    } catch (err) {
      showResult(false, err.message || TERMINAL_FAILED_TEXT)
    }
  }
  async function openEditor(site) {
    if (!site.path) return
    try {
      await openProject(agent, site.path)
    } catch (err) {
      showResult(false, err.message || EDITOR_FAILED_TEXT)
    }
  }

  function openApp() {
    invoke('window:hide').catch(() => {})
    invoke('open_main_window').catch(() => {})
  }

  async function exitApp() {
    if (exiting.value) return
    exiting.value = true
    invoke('window:hide').catch(() => {})
    try {
      await invoke('stop_agent')
      await invoke('app_close')
    } catch {
      exiting.value = false
    }
  }

  // `name`: a list's panel, or null to close the panel.
  const showPanel = (name) => (activePanel.value = name)

  function onBlur() {
    activePanel.value = null
    dismiss()
  }

  return {
    working,
    exiting,
    actionMsg,
    activePanel,
    serviceWorking,
    serviceError,
    reachableIds,
    rows,
    panelList,
    fetchStatus,
    fitToTextScale,
    dismiss,
    bulk,
    serverAction,
    openInBrowser,
    openFolder,
    openTerminal,
    openEditor,
    openApp,
    exitApp,
    showPanel,
    onBlur,
    stop: () => clearTimeout(resultTimer),
  }
}
