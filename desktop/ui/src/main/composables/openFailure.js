import { replyBodyText } from '../api/errors.js'

// A file or folder that did not open: the dialog that names its path (to
// copy, or to find through its folder) and the preference that picks the
// program. `failure` is what failed: an agent call's error, or the
// program's error text for its opener.
export const OPEN_FAILED_TYPE = 'open-failed'
export const NO_AGENT_REASON = 'The agent is not running, so nothing could open it.'

export function openFailureReason(failure) {
  if (typeof failure === 'string') return failure.trim()
  if (failure && failure.response) return replyBodyText(failure) || failure.response.statusText || ''
  if (failure && typeof failure.message === 'string' && !failure.isAxiosError && failure.message !== 'Network Error') return failure.message
  return NO_AGENT_REASON
}

// The folder that holds `path` ('/' for a file at the top); the path itself
// when it names a folder.
export function folderOf(path, isFolder = false) {
  const p = String(path || '').replace(/\/+$/, '')
  if (isFolder) return p || '/'
  const cut = p.lastIndexOf('/')
  return cut <= 0 ? '/' : p.slice(0, cut)
}

// The overlay record of the dialog.
export function openFailedOverlay(path, failure, { folder = false } = {}) {
  return { type: OPEN_FAILED_TYPE, data: { path: String(path || ''), reason: openFailureReason(failure), folder } }
}
