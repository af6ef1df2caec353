import { ref } from 'vue'

export const ZOOM_LEVELS = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2]
export const ZOOM_MIN = 0.5
export const ZOOM_MAX = 2
export const ZOOM_KEY = 'zentrova.zoom'
const EPS = 0.001

export const clampZoom = (f) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, f))
export const zoomPercent = (f) => `${Math.round(f * 100)}%`
export const canZoomIn = (f) => f < ZOOM_MAX - EPS
export const canZoomOut = (f) => f > ZOOM_MIN + EPS

// The table entry one step in (+1) or out (-1) from `level`, clamped to the
// table. A level between two entries (a stored 0.7) counts as the lower one.
export function stepZoom(level, dir) {
  const above = ZOOM_LEVELS.findIndex((l) => l > level + EPS)
  const base = above < 0 ? ZOOM_LEVELS.length - 1 : Math.max(0, above - 1)
  const at = Math.min(ZOOM_LEVELS.length - 1, Math.max(0, base + dir))
  return ZOOM_LEVELS[at]
}

// The stored factor: missing, zero or not a number gives 1.
export function storedZoom(text) {
  const n = Number.parseFloat(text)
  return Number.isFinite(n) && n !== 0 ? n : 1
}

// What a key press with Ctrl does to the zoom: 'in', 'out', 'reset' or null
// (the browser keeps the key).
export function zoomKey(e) {
  if (!e.ctrlKey || e.altKey) return null
  if (e.key === '=' || e.key === '+') return 'in'
  if (e.key === '-' || e.key === '_') return 'out'
  if (e.key === '0') return 'reset'
  return null
}

function readStorage(key) {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}
function writeStorage(key, value) {
  try {
    if (value === null) window.localStorage.removeItem(key)
    else window.localStorage.setItem(key, value)
  } catch {
    // Storage refused: the value lives for this page only.
  }
}
export { readStorage, writeStorage }

// The main window's zoom: the level, stored under "zentrova.zoom" and set on
// the web view through the desktop program. `changes` counts the changes the
// user made (the title bar shows its zoom bar on each).
export function createZoom({ invoke = () => Promise.reject(new Error('no desktop')), log = console } = {}) {
  const level = ref(1)
  const changes = ref(0)

  function apply(factor, byUser) {
    const f = clampZoom(factor)
    level.value = f
    writeStorage(ZOOM_KEY, String(f))
    Promise.resolve()
      .then(() => invoke('webview:set-zoom', { value: f }))
      .catch((err) => log.error('Zoom failed:', err))
    if (byUser) changes.value += 1
  }

  const zoomIn = () => apply(stepZoom(level.value, +1), true)
  const zoomOut = () => apply(stepZoom(level.value, -1), true)
  const reset = () => apply(1, true)

  function onKey(e) {
    const what = zoomKey(e)
    if (!what) return
    e.preventDefault()
    ;({ in: zoomIn, out: zoomOut, reset })[what]()
  }
  // The desktop program hands Ctrl+wheel and pinches to the page as a wheel
  // event with ctrlKey; the page never scrolls on them.
  function onWheel(e) {
    if (!e.ctrlKey) return
    e.preventDefault()
    if (e.deltaY < 0) zoomIn()
    else if (e.deltaY > 0) zoomOut()
  }

  function start() {
    apply(storedZoom(readStorage(ZOOM_KEY)), false)
    window.addEventListener('keydown', onKey)
    window.addEventListener('wheel', onWheel, { passive: false })
  }
  function stop() {
    window.removeEventListener('keydown', onKey)
    window.removeEventListener('wheel', onWheel, { passive: false })
  }

  return { level, changes, apply, zoomIn, zoomOut, reset, onKey, onWheel, start, stop }
}
