// Writes text to the system clipboard; resolves true when it took it.
// Inside the desktop program and on a secure page the asynchronous
// clipboard works; a plain browser on an http origin may lack it, so a
// hidden text area and the copy command stand in.
export async function copyText(text) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text)
      return true
    }
  } catch {
    // Refused (no focus, no permission): try the older path below.
  }
  return copyThroughSelection(text)
}

function copyThroughSelection(text) {
  if (typeof document.execCommand !== 'function') return false
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.opacity = '0'
  area.style.pointerEvents = 'none'
  const back = document.activeElement
  document.body.appendChild(area)
  area.focus()
  area.select()
  let ok = false
  try {
    ok = document.execCommand('copy') === true
  } catch {
    ok = false
  }
  area.remove()
  if (back && typeof back.focus === 'function') back.focus()
  return ok
}
