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
  agentAnswered,
  agentDownResult,
  bulkResult,
  bulkTargets,
  countRows,
  engineCall,
  isRunning,
  listsOf,
  reachableSites,
  shownLists,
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
  const agentDown = ref(false)
  const agentStarting = ref(false)
  const serviceWorking = reactive({})
  const serviceError = reactive({})
  let resultTimer = null

  const lists = computed(() =>
    shownLists({ webServers: webServers.value, databases: databases.value, mailServers: mailServers.value, cacheServers: cacheServers.value, sites: sites.value }, agentDown.value),
  )
  const reachable = computed(() => reachableSites(lists.value.webServers, lists.value.sites))
  const reachableIds = computed(() => new Set(reachable.value.map((s) => s.id)))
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
      agentDown.value = false
      applyTheme(themeOf(doc))
    } catch (err) {
      // An agent that answered with an error keeps the last lists; one
      // that did not answer runs no server.
      if (!agentAnswered(err)) agentDown.value = true
    }
  }

  // The agent's start from the popup (the program waits until it answers).
  async function startAgent() {
    if (agentStarting.value) return
    agentStarting.value = true
    dismiss()
    try {
      await invoke('start_agent')
    } catch (err) {
      showResult(false, `Could not start the agent: ${typeof err === 'string' ? err : err?.message || 'it did not start'}`)
    }
    await fetchStatus()
    agentStarting.value = false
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

  async function bulk(action) {
    if (working.value) return
    dismiss()
    // A down agent may be back since the last poll: asked once more first.
    if (agentDown.value) await fetchStatus()
    if (agentDown.value) {
      const down = agentDownResult(action)
      showResult(down.ok, down.text)
      return
    }
    working.value = true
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
    const settled = await Promise.allSettled(targets.map((t) => engineCall(t.kind, verb)(agent, t.server.id)))
    const s = settled.filter((r) => r.status === 'fulfilled').length
    const failures = settled.filter((r) => r.status === 'rejected').map((r) => r.reason)
    await fetchStatus()
    working.value = false
    // One cause for every failure is named: the agent that stopped
    // answering, or the one reason the agent gave for all of them.
    const reasons = [...new Set(failures.map((err) => err?.message || ''))]
    const reason = failures.length && reasons.length === 1 ? reasons[0] : ''
    const result = bulkResult(action, s, targets.length, failures.length, reason)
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
      if (!agentAnswered(err)) agentDown.value = true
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
    agentDown,
    agentStarting,
    startAgent,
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
