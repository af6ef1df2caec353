import { useStore } from 'vuex'

// The toast bar's actions. A message is a plain text or a record
// { type: 'error' | 'success' | 'info', text, action?: { label, overlay } }.
export function useToast() {
  const store = useStore()
  const show = (message) => store.dispatch('global_messaging/setMessage', message)
  return {
    show,
    error: (text) => show({ type: 'error', text }),
    success: (text) => show({ type: 'success', text }),
    info: (text) => show({ type: 'info', text }),
    clear: () => show(false),
  }
}
