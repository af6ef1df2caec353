import { ENGINES } from '../engines/index.js'

export const STOP_FAILED_TEXT = 'Could not stop all servers and exit.'

// What the title bar's Close does, by the preference `closeAction`: 'tray'
// hides the window, 'stop' stops the agent and ends the program, anything
// else asks (the close dialog).
export function closeActionKind(preferences) {
  const v = preferences && typeof preferences === 'object' ? preferences.closeAction : ''
  return v === 'tray' || v === 'stop' ? v : 'ask'
}

// What the spinner says while everything stops before the program closes.
export const STOPPING_TEXT = 'Stopping the servers and the agent…'

export async function runCloseAction(preferences, { invoke, setSpinner, openOverlay, toastError }) {
  const kind = closeActionKind(preferences)
  if (kind === 'tray') {
    await invoke('hide_window').catch(() => {})
    return kind
  }
  if (kind === 'ask') {
    openOverlay('close-zentrova')
    return kind
  }
  setSpinner(STOPPING_TEXT)
  try {
    await invoke('stop_agent')
    await invoke('app_close').catch(() => {})
  } catch {
    toastError(STOP_FAILED_TEXT)
  } finally {
    setSpinner(false)
  }
  return kind
}

// What the close dialog names as still running: every running server of
// every kind (web servers, databases, inboxes, caches), in the tabs' order,
// each with a key unique across the kinds.
export function runningInstances(status) {
  const out = []
  for (const engine of ENGINES) {
    const list = status && Array.isArray(status[engine.statusKey]) ? status[engine.statusKey] : []
    list.forEach((instance, i) => {
      if (instance && instance.running === true) out.push({ key: `${engine.kind}:${instance.id ?? i}`, instance })
    })
  }
  return out
}
