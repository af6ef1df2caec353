import { ref } from 'vue'
import { ENGINES } from '../engines/index.js'
import { pageHidden } from './frame.js'

export const AGENT_POLL_MS = 5000
export const AGENT_GRACE_MS = 4000

// The words of each counter, by the status document's key: the sites',
// then each engine's.
const WORDS = { sites: ['site', 'sites'], ...Object.fromEntries(ENGINES.map((engine) => [engine.statusKey, engine.counter.words])) }

// The symbol a counter shows in its compact form (a narrow or zoomed window),
// where its text becomes the tooltip.
const COUNTER_ICONS = { sites: 'globe', ...Object.fromEntries(ENGINES.map((engine) => [engine.statusKey, engine.counter.icon])) }

export function countText(n, kind) {
  const [one, many] = WORDS[kind]
  return `${n} ${n === 1 ? one : many}`
}

const listLength = (list) => (Array.isArray(list) ? list.length : 0)
const runningCount = (list) => (Array.isArray(list) ? list.filter((x) => x && x.running === true).length : 0)

// The strip of the running agent: the sites, then each kind of server,
// counting its running ones ("1 web server", "0 caches"). The compact form
// (a narrow or zoomed window) shows `short`, the number, beside the kind's
// symbol.
export function agentCounters(status) {
  const sites = listLength(status.sites)
  const out = [{ kind: 'sites', n: sites, text: countText(sites, 'sites'), short: String(sites), icon: COUNTER_ICONS.sites }]
  for (const { statusKey: kind } of ENGINES) {
    const n = runningCount(status[kind])
    out.push({ kind, n, text: countText(n, kind), short: String(n), icon: COUNTER_ICONS[kind] })
  }
  return out
}

export const AGENT_HINTS = {
  Starting: 'Starting the agent, this only takes a moment…',
  'Not Running': 'Agent is not running. Use “Start” to launch it.',
  Error: 'Could not reach the agent. Make sure the desktop app is running.',
}
export const agentHint = (label) => AGENT_HINTS[label] || 'Agent status unknown.'

export const START_FAILED_TEXT = 'The agent did not start.'
export const START_ADVICE = 'Fix what the message names (a program holding the port, a missing file), then use “Start” again.'

// The reason a refused start carries: the program rejects with its error
// text (or an Error around it).
export function startFailure(err) {
  const text = typeof err === 'string' ? err : err && typeof err.message === 'string' ? err.message : ''
  return text.trim() || START_FAILED_TEXT
}

const OWN_AGENT = new Set(['zentrova-agent', 'zentrova-agent.exe'])

// One warning for each router listener that could not bind, http (80)
// first. A blocker that is this product's own agent is a previous instance
// shutting down: the router retries on its own.
export function routerWarnings(router) {
  if (!router || typeof router !== 'object') return []
  const out = []
  for (const [key, port] of [['http', 80], ['https', 443]]) {
    const l = router[key]
    if (!l || typeof l !== 'object' || l.ok !== false) continue
    const process = typeof l.blockedProcess === 'string' ? l.blockedProcess : ''
    const pid = typeof l.blockedPid === 'number' ? l.blockedPid : 0
    const own = OWN_AGENT.has(process.trim().toLowerCase())
    out.push({
      port,
      own,
      headline: process ? `Port ${port} is in use by ${process} (PID ${pid})` : `Zentrova can't bind port ${port}`,
      text: own
        ? `That's a previous Zentrova agent instance still shutting down. Zentrova is automatically retrying and will pick up port ${port} as soon as it's released - no action needed.`
        : `Sites won't load over ${port === 443 ? 'HTTPS' : 'HTTP'} until it's free. Close whatever's using it. Zentrova will pick it back up automatically.`,
    })
  }
  return out
}

// The agent widget's state, asked from the desktop program: the label ('' until
// the first answer, so a launch shows no guess), the boot grace and the
// router's listener health. The first "Running" scans the installed runtimes
// once. A refused start keeps its reason until the agent runs or the next
// start.
export function createAgentWidget({ invoke, desktopAvailable, actions, setSpinner }) {
  const label = ref('')
  const startError = ref('')
  const router = ref(null)
  // Another account's listener on the agent's port, as the desktop program
  // found it (nothing is sent there); '' when none.
  const heldBy = ref('')
  const hasDesktop = ref(false)
  let grace = true
  let sawRunning = false
  const timers = { poll: null, grace: null }

  async function refresh() {
    try {
      const st = await invoke('agent_status')
      heldBy.value = st && typeof st.heldBy === 'string' ? st.heldBy : ''
      if (st && st.running === true) {
        label.value = 'Running'
        startError.value = ''
        grace = false
        if (!sawRunning) {
          sawRunning = true
          actions.reloadBinaries()
        }
      } else {
        label.value = grace ? 'Starting' : 'Not Running'
      }
      const details = st && st.details
      router.value = details && typeof details === 'object' && details.router ? details.router : null
      // The probe's document is the page's status too: the main page's poll
      // then need not ask the agent for it again.
      if (st && st.running === true && details && typeof details === 'object' && actions.statusArrived) {
        actions.statusArrived(details)
      }
    } catch {
      label.value = grace ? 'Starting' : hasDesktop.value ? 'Not Running' : 'Error'
      router.value = null
      heldBy.value = ''
    }
  }

  async function startAgent() {
    startError.value = ''
    setSpinner('Starting the agent…')
    try {
      await invoke('start_agent')
    } catch (err) {
      // The refresh below shows the state; the reason stays beside it.
      startError.value = startFailure(err)
      grace = false
    }
    setSpinner(false)
    await refresh()
    await actions.reloadConfig(true)
  }

  async function stopAgent() {
    setSpinner('Stopping the agent…')
    try {
      await invoke('stop_agent')
      await refresh()
    } catch {
      // The label follows at the next refresh.
    } finally {
      setSpinner(false)
    }
  }

  async function start() {
    hasDesktop.value = await desktopAvailable()
    timers.grace = setTimeout(() => {
      timers.grace = null
      grace = false
      refresh()
    }, AGENT_GRACE_MS)
    // Like the main page's poll, nothing while the window is out of sight.
    timers.poll = setInterval(() => {
      if (!pageHidden()) refresh()
    }, AGENT_POLL_MS)
    return refresh()
  }
  function stop() {
    clearInterval(timers.poll)
    clearTimeout(timers.grace)
    timers.poll = timers.grace = null
  }
  return { label, startError, router, heldBy, hasDesktop, refresh, startAgent, stopAgent, start, stop }
}
