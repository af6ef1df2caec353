import { computed, inject } from 'vue'

export const APP_ACTIONS_KEY = 'appActions'
export const AGENT_STATE_KEY = 'agentState'

// The root component's actions (`refresh`, `reloadConfig`,
// `reloadBinaries`, each taking `withSpinner`; `statusArrived`, taking a
// status document fetched elsewhere) and the agent's state
// ('unknown', 'running', 'unreachable').
export function useAppActions() {
  return inject(APP_ACTIONS_KEY, null)
}
export function useAgentState() {
  return inject(AGENT_STATE_KEY)
}

// Whether the agent does not answer (its last status request got no reply):
// what needs it is disabled meanwhile.
export function useAgentDown() {
  const state = useAgentState()
  return computed(() => !!state && state.value === 'unreachable')
}
