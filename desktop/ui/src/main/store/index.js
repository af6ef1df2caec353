import { createStore } from 'vuex'
import spinner from './spinner.js'
import global_overlay from './global_overlay.js'
import global_messaging from './global_messaging.js'
import status from './status.js'

// The main window's central store; modules are addressed "module/action".
export function createAppStore() {
  return createStore({
    strict: false,
    modules: { spinner, global_overlay, global_messaging, status },
  })
}
