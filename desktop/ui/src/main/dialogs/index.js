import { defineAsyncComponent } from 'vue'

// The one table of dialogs: overlay type -> component, each a file of this
// folder loaded when first opened. A type without an entry shows nothing
// (an empty modal would only block the page).
export const dialog = (loader) => defineAsyncComponent(loader)

export const overlayComponents = {
  'remove-confirmation': dialog(() => import('./RemoveConfirmationModal.vue')),
  'add-site': dialog(() => import('./AddSiteModal.vue')),
  'edit-site': dialog(() => import('./EditSiteModal.vue')),
  'binaries-modal': dialog(() => import('./BinariesModal.vue')),
  'no-binaries': dialog(() => import('./BootstrapSetup.vue')),
  'close-zentrova': dialog(() => import('./CloseZentrovaModal.vue')),
  'analytics-notice': dialog(() => import('./AnalyticsNoticeModal.vue')),
  'aura-farming': dialog(() => import('./AuraFarmingModal.vue')),
  'add-instance': dialog(() => import('./NewInstanceModal.vue')),
  'edit-metadata': dialog(() => import('./EditeMetadataModal.vue')),
  'change-php': dialog(() => import('./SwitchPhpModal.vue')),
  'change-port': dialog(() => import('./PortChangeModal.vue')),
  'manage-mail-webservers': dialog(() => import('./ManageMailWebServersModal.vue')),
  'mail-env-info': dialog(() => import('./MailEnvInfoModal.vue')),
  'cache-env-info': dialog(() => import('./CacheEnvInfoModal.vue')),
  'db-env-info': dialog(() => import('./DbEnvInfoModal.vue')),
  phpmyadmin: dialog(() => import('./PhpMyAdminModal.vue')),
  'updates-modal': dialog(() => import('./UpdatesModal.vue')),
  'preferences-modal': dialog(() => import('./PreferencesModal.vue')),
  'terminal-modal': dialog(() => import('./TerminalModal.vue')),
}

export function overlayComponent(type) {
  return (type && Object.hasOwn(overlayComponents, type) && overlayComponents[type]) || null
}
