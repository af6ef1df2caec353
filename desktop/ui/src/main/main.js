import { createApp } from 'vue'
import ZentrovaMvp from './ZentrovaMvp.vue'
import DropdownMenu from './components/DropdownMenu.vue'
import { createAppStore } from './store/index.js'
import { createApi } from './api.js'
import '../shared/base.css'
import './main.css'

const app = createApp(ZentrovaMvp)
app.use(createAppStore())
app.config.globalProperties.$api = createApi()
app.component('DropdownMenu', DropdownMenu)
app.mount('#app')
