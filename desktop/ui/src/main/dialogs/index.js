import { defineAsyncComponent } from 'vue'

// The one table of dialogs: overlay type -> component, each a file of this
// folder loaded when first opened. A type without an entry shows nothing
// (an empty modal would only block the page).
export const dialog = (loader) => defineAsyncComponent(loader)

export const overlayComponents = {
  'remove-confirmation': dialog(() => import('./RemoveConfirmationModal.vue')),
  'close-zentrova': dialog(() => import('./CloseZentrovaModal.vue')),
  'analytics-notice': dialog(() => import('./AnalyticsNoticeModal.vue')),
  'aura-farming': dialog(() => import('./AuraFarmingModal.vue')),
  phpmyadmin: dialog(() => import('./PhpMyAdminModal.vue')),
  'updates-modal': dialog(() => import('./UpdatesModal.vue')),
  'preferences-modal': dialog(() => import('./PreferencesModal.vue')),
  'terminal-modal': dialog(() => import('./TerminalModal.vue')),
}

export function overlayComponent(type) {
  return (type && Object.hasOwn(overlayComponents, type) && overlayComponents[type]) || null
}
