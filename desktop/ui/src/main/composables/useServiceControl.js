import { reactive } from 'vue'
import { byKind } from '../engines/index.js'
import { useAgentCall } from './useAgentCall.js'
import { useAppActions } from './useAppFrame.js'

// Each kind's start and stop route, from its engine.
export const SERVICE_ROUTES = byKind((engine) => engine.routes)

// What each instance is doing now, by id ('starting', 'stopping',
// 'restarting'): shown on its own card while the rest of the window stays
// usable. One table for the page, so a card drawn again finds it.
export const serviceBusy = reactive({})

export const BUSY_TEXTS = { starting: 'starting…', stopping: 'stopping…', restarting: 'restarting…' }

// Start, stop and restart of a card: its own card shows the step while it
// runs (no page-wide spinner), the status is refreshed afterwards whether it
// worked or not (the cards then show the agent's view), and a failure is an
// error toast with the agent's reply. A restart is a stop and, only when
// that worked, a start.
export function useServiceControl(kind) {
  const call = useAgentCall()
  const actions = useAppActions()
  const routes = SERVICE_ROUTES[kind]

  async function run(id, step, request, failedText) {
    if (serviceBusy[id]) return { ok: false }
    serviceBusy[id] = step
    try {
      const result = await call(request, { spinner: false, refresh: true, failedText })
      if (!result.ok && actions) await actions.refresh(false)
      return result
    } finally {
      delete serviceBusy[id]
    }
  }

  return {
    start: (id) => run(id, 'starting', (api) => routes.start(api, id), 'Start failed'),
    stop: (id) => run(id, 'stopping', (api) => routes.stop(api, id), 'Stop failed'),
    restart: (id) => run(id, 'restarting', (api) => routes.stop(api, id).then(() => routes.start(api, id)), 'Restart failed'),
  }
}
