import { useAgentCall } from './useAgentCall.js'
import { useAppActions } from './useAppFrame.js'

// What the preferences dialog's sections save with: `quiet(request)` makes
// an agent call whose failure the section reports itself (no spinner unless
// asked), `call` the plain agent call, and `reload(withSpinner)` reloads the
// configuration after a saved change.
export function usePreferenceSave() {
  const call = useAgentCall()
  const actions = useAppActions()
  return {
    call,
    quiet: (request, spinner = false) => call(request, { spinner, quiet: true }),
    reload: (withSpinner) => (actions ? actions.reloadConfig(withSpinner) : Promise.resolve()),
  }
}
