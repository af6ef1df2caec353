import { defineAsyncComponent } from 'vue'

// The one table of dialogs: overlay type -> component, each a file of this
// folder loaded when first opened:
//   'remove-confirm': dialog(() => import('./RemoveConfirm.vue')),
// A type without an entry shows nothing (an empty modal would only block
// the page).
export const dialog = (loader) => defineAsyncComponent(loader)

export const overlayComponents = {}

export function overlayComponent(type) {
  return (type && Object.hasOwn(overlayComponents, type) && overlayComponents[type]) || null
}
