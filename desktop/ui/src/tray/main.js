import { createApp } from 'vue'
import TrayPopup from './TrayPopup.vue'
import '../shared/base.css'
import './tray.css'

createApp(TrayPopup).mount('#tray-app')
