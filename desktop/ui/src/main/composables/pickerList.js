import { nextTick, ref } from 'vue'

export const SCROLL_AGAIN_MS = 1

// The open/closed state of a dialog's drop-down list. Opening scrolls the
// dialog's scroll area to its end, and once more a moment later when the
// list has its height, so the list is in view. Arrow keys move between the
// options; Escape closes the list and stays inside the dialog.
export function usePickerList() {
  const open = ref(false)
  const root = ref(null)

  function scrollDialog() {
    const area = root.value && root.value.closest('.overlay__content')
    if (area) area.scrollTop = area.scrollHeight
  }

  function toggle() {
    open.value = !open.value
    if (!open.value) return
    nextTick(() => {
      scrollDialog()
      setTimeout(scrollDialog, SCROLL_AGAIN_MS)
    })
  }

  function close() {
    open.value = false
  }

  function onKeydown(e) {
    if (!open.value) return
    if (e.key === 'Escape') {
      e.preventDefault()
      close()
      root.value?.querySelector('.picker__control')?.focus()
      return
    }
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return
    const options = [...(root.value?.querySelectorAll('.picker__option:not(:disabled)') || [])]
    if (!options.length) return
    e.preventDefault()
    const at = options.indexOf(document.activeElement)
    const next = e.key === 'ArrowDown' ? (at + 1) % options.length : (at <= 0 ? options.length : at) - 1
    options[next].focus()
  }

  return { open, root, toggle, close, onKeydown }
}
