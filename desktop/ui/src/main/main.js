import { createApp } from 'vue'
import MainWindow from './MainWindow.vue'
import DropdownMenu from './components/common/DropdownMenu.vue'
import { createAppStore } from './store/index.js'
import { createApi, installApi } from './api/client.js'
import '../shared/base.css'

const app = createApp(MainWindow)
app.use(createAppStore())
installApi(app, createApi())
app.component('DropdownMenu', DropdownMenu)
app.mount('#app')
