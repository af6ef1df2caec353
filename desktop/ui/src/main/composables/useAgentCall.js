import { useStore } from 'vuex'
import { replyBodyText, savedDespiteFailure } from '../api/errors.js'
import { useApi } from './useApi.js'
import { useAppActions } from './useAppFrame.js'
import { useToast } from './useToast.js'

// The common rules of an agent call made from a page or dialog, applied
// once: the spinner while it runs, a failure shown in the dialog's error box
// (`errorRef`, which ApiErrorMessage draws) or else as an error toast with
// the agent's reply body (`failedText` when it has none), or not at all with
// `quiet` (the caller reports the returned `error` its own way), and the
// status refreshed after a success when `refresh` is set. A change the agent saved
// before a later step of it failed counts as made: the call succeeds (with
// `saved` holding the agent's text, shown as an error toast) so the dialog
// closes and the page reloads what was saved, and a retry cannot meet its
// own change as a conflict; `quiet` keeps that toast, since only it tells of
// the failed step.
//
//   const call = useAgentCall()
//   const { ok, data, error } = await call((api) => openFile(api, path), { failedText })
export function useAgentCall() {
  const store = useStore()
  const api = useApi()
  const actions = useAppActions()
  const toast = useToast()

  return async function call(request, { spinner = true, errorRef = null, quiet = false, failedText = '', refresh = false } = {}) {
    // A text says what the wait is for; true shows the spinner alone.
    if (spinner) store.dispatch('spinner/setSpinner', spinner)
    if (errorRef) errorRef.value = null
    try {
      const { data } = await request(api)
      if (refresh && actions) await actions.refresh(spinner)
      return { ok: true, data }
    } catch (error) {
      if (savedDespiteFailure(error)) {
        const saved = replyBodyText(error)
        toast.error(saved)
        if (refresh && actions) await actions.refresh(spinner)
        return { ok: true, data: null, saved }
      }
      if (errorRef) errorRef.value = error
      else if (!quiet) toast.error(replyBodyText(error) || failedText)
      return { ok: false, error }
    } finally {
      if (spinner) store.dispatch('spinner/setSpinner', false)
    }
  }
}
