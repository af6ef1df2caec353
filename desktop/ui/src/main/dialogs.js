import { defineAsyncComponent } from 'vue'
import { ENGINES } from './engines/index.js'

// The one table of dialogs: overlay type -> component, each a file in its
// domain's folder under components/, loaded when first opened; an engine's
// own dialogs come from its module (engines/). A type without an entry
// shows nothing (an empty modal would only block the page).
export const dialog = (loader) => defineAsyncComponent(loader)

const engineDialogs = Object.fromEntries(ENGINES.flatMap((engine) => Object.entries(engine.dialogs).map(([type, loader]) => [type, dialog(loader)])))

export const overlayComponents = {
  'remove-confirmation': dialog(() => import('./components/common/RemoveConfirmationModal.vue')),
  'open-failed': dialog(() => import('./components/common/OpenFailedModal.vue')),
  'add-site': dialog(() => import('./components/sites/AddSiteModal.vue')),
  'edit-site': dialog(() => import('./components/sites/EditSiteModal.vue')),
  'binaries-modal': dialog(() => import('./components/binaries/BinariesModal.vue')),
  'no-binaries': dialog(() => import('./components/binaries/FirstRunSetupModal.vue')),
  'close-zentrova': dialog(() => import('./components/frame/CloseZentrovaModal.vue')),
  'analytics-notice': dialog(() => import('./components/settings/AnalyticsNoticeModal.vue')),
  'aura-farming': dialog(() => import('./components/frame/StatusPayloadModal.vue')),
  'add-instance': dialog(() => import('./components/instances/NewInstanceModal.vue')),
  'edit-metadata': dialog(() => import('./components/instances/EditLabelModal.vue')),
  'change-port': dialog(() => import('./components/instances/PortChangeModal.vue')),
  ...engineDialogs,
  'updates-modal': dialog(() => import('./components/settings/UpdatesModal.vue')),
  'preferences-modal': dialog(() => import('./components/settings/PreferencesModal.vue')),
  'terminal-modal': dialog(() => import('./components/settings/TerminalModal.vue')),
}

export function overlayComponent(type) {
  return (type && Object.hasOwn(overlayComponents, type) && overlayComponents[type]) || null
}
