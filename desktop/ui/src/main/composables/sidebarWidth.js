import { computed, ref } from 'vue'
import { readStorage, writeStorage } from './zoom.js'

export const SIDEBAR_KEY = 'zentrova.sidebarWidth'
export const SIDEBAR_DEFAULT = 240
export const SIDEBAR_MIN = 140
export const SIDEBAR_MAX = 620
export const RESIZER_PX = 12

export function sidebarMax(viewportWidth) {
  return Math.max(SIDEBAR_MIN, Math.min(SIDEBAR_MAX, 0.28 * viewportWidth))
}
export function shownSidebarWidth(preferred, viewportWidth) {
  return Math.round(Math.min(sidebarMax(viewportWidth), Math.max(SIDEBAR_MIN, preferred)))
}
// A stored width counts when it is a finite number above 0.
export function storedSidebarWidth(text) {
  const n = Number.parseFloat(text)
  return Number.isFinite(n) && n > 0 ? n : SIDEBAR_DEFAULT
}

// The sidebar's width: the preferred width (stored at the end of a drag) and
// the width shown in the current window. A narrower window does not change
// the preferred width, so widening it again brings it back.
export function createSidebarWidth() {
  const preferred = ref(storedSidebarWidth(readStorage(SIDEBAR_KEY)))
  const viewport = ref(typeof window !== 'undefined' && window.innerWidth ? window.innerWidth : 1130)
  const shown = computed(() => shownSidebarWidth(preferred.value, viewport.value))
  const columns = computed(() => `${shown.value}px ${RESIZER_PX}px 1fr`)
  let drag = null

  const onResize = () => (viewport.value = window.innerWidth)
  function onMove(e) {
    if (!drag) return
    preferred.value = shownSidebarWidth(drag.width + (e.clientX - drag.x), viewport.value)
  }
  function onUp() {
    if (!drag) return
    drag = null
    document.body.classList.remove('is-resizing-sidebar')
    writeStorage(SIDEBAR_KEY, String(preferred.value))
  }
  function begin(e) {
    if (e.button !== 0) return
    e.preventDefault()
    drag = { x: e.clientX, width: shown.value }
    document.body.classList.add('is-resizing-sidebar')
  }
  function reset() {
    preferred.value = SIDEBAR_DEFAULT
    writeStorage(SIDEBAR_KEY, null)
  }
  function start() {
    window.addEventListener('resize', onResize)
    window.addEventListener('pointermove', onMove)
    window.addEventListener('pointerup', onUp)
  }
  function stop() {
    window.removeEventListener('resize', onResize)
    window.removeEventListener('pointermove', onMove)
    window.removeEventListener('pointerup', onUp)
    document.body.classList.remove('is-resizing-sidebar')
  }
  return { preferred, viewport, shown, columns, begin, reset, start, stop, onMove, onUp }
}
