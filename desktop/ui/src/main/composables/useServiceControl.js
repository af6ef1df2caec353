import {
  startCacheServer,
  startDatabase,
  startMailServer,
  startWebServer,
  stopCacheServer,
  stopDatabase,
  stopMailServer,
  stopWebServer,
} from '../api/routes.js'
import { useAgentCall } from './useAgentCall.js'
import { useAppActions } from './useAppFrame.js'

// Each kind's start and stop route.
export const SERVICE_ROUTES = {
  webServer: { start: startWebServer, stop: stopWebServer },
  database: { start: startDatabase, stop: stopDatabase },
  mailServer: { start: startMailServer, stop: stopMailServer },
  cacheServer: { start: startCacheServer, stop: stopCacheServer },
}

// Start, stop and restart of a card: the spinner while it runs, the status
// refreshed afterwards whether it worked or not (the cards then show the
// agent's view), and a failure as an error toast with the agent's reply.
// A restart is a stop and, only when that worked, a start.
export function useServiceControl(kind) {
  const call = useAgentCall()
  const actions = useAppActions()
  const routes = SERVICE_ROUTES[kind]

  async function run(request, failedText) {
    const result = await call(request, { refresh: true, failedText })
    if (!result.ok && actions) await actions.refresh(true)
    return result
  }

  return {
    start: (id) => run((api) => routes.start(api, id), 'Start failed'),
    stop: (id) => run((api) => routes.stop(api, id), 'Stop failed'),
    restart: (id) => run((api) => routes.stop(api, id).then(() => routes.start(api, id)), 'Restart failed'),
  }
}
