import { createApp } from 'vue'
import ZentrovaMvp from './ZentrovaMvp.vue'
import DropdownMenu from './components/DropdownMenu.vue'
import { createAppStore } from './store/index.js'
import { createApi, installApi } from './api/client.js'
import '../shared/base.css'

const app = createApp(ZentrovaMvp)
app.use(createAppStore())
installApi(app, createApi())
app.component('DropdownMenu', DropdownMenu)
app.mount('#app')
