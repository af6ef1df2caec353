import { openFile } from '../api/routes.js'
import { openFailedOverlay } from './openFailure.js'
import { useAgentCall } from './useAgentCall.js'
import { useOverlay } from './useOverlay.js'

// Opening a file (through the agent, in the logs editor of the preferences
// or the desktop's program for its type) or a folder (through the desktop
// program's opener); a failure opens the dialog that names the path
// (OpenFailedModal). Each resolves true when it opened.
export function useOpenFile() {
  const call = useAgentCall()
  const overlay = useOverlay()
  return {
    async file(path, create) {
      const r = await call((api) => openFile(api, path, create), { quiet: true })
      if (!r.ok) overlay.openRecord(openFailedOverlay(path, r.error))
      return r.ok
    },
    async folder(invoke, path) {
      try {
        await invoke('opener:open-path', { path })
        return true
      } catch (err) {
        overlay.openRecord(openFailedOverlay(path, err, { folder: true }))
        return false
      }
    },
  }
}
