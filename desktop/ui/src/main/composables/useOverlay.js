import { computed } from 'vue'
import { useStore } from 'vuex'

// The one open dialog: `current` is { type, data, previous }; `open` shows
// the dialog of a type (dialogs.js), `close` fades it out through the
// overlay host.
export function useOverlay() {
  const store = useStore()
  return {
    current: computed(() => store.state.global_overlay.global_overlay),
    open: (type, data = null) => store.dispatch('global_overlay/setOverlay', { type, data }),
    openRecord: (record) => store.dispatch('global_overlay/setOverlay', record),
    updateData: (data) => store.dispatch('global_overlay/updateOverlayData', data),
    close: () => store.dispatch('global_overlay/requestClose'),
  }
}
