// The preferences dialog's rules as plain functions: its sections and which
// one the scroll position makes active, the save of a control that shows
// its new value at once, the LAN status line, the localhost settings'
// checks, and what an application picker offers.

import { replyBodyText } from '../api/errors.js'

export const SECTIONS = [
  { id: 'theme', label: 'Theme' },
  { id: 'startup', label: 'Startup' },
  { id: 'close', label: 'Close behaviour' },
  { id: 'lan', label: 'LAN access' },
  { id: 'preferred-apps', label: 'Preferred Apps' },
  { id: 'localhost', label: 'Custom localhost app' },
  { id: 'privacy', label: 'Privacy' },
]
export const NAV_LOCK_MS = 600
export const FLASH_MS = 1200
export const FLASH_REDUCED_MS = 200
export const COPIED_MS = 1600
export const BROWSE = '__browse__'

export const TOASTS = {
  autostartRead: 'Failed to read autostart status.',
  autostartUpdate: 'Failed to update autostart status.',
  restore: 'Failed to update autostart services.',
  close: 'Failed to save close preference.',
  lan: 'Failed to update LAN access.',
  app: 'Failed to save preferred app.',
  detect: 'Failed to detect installed apps.',
  privacyRead: 'Failed to read privacy settings.',
  privacySave: 'Failed to save privacy settings.',
}
// A failure's toast with the agent's own reason when the reply carries one
// ("Failed to save preferred app: the program and its folders must belong to
// root or alice ..."), else the text alone.
export function failedWithReason(text, error) {
  const reason = replyBodyText(error)
  return reason ? `${text.replace(/\.$/, '')}: ${reason}` : text
}

// A control that saves at once: `state[key]` shows `want` while `save`
// runs; when the save's `{ ok, error }` says it failed, `failed(error)`
// reports it and the control shows again what it showed before. Resolves
// with the save's result.
export async function saveOptimistically(state, key, want, save, failed) {
  const before = state[key]
  state[key] = want
  const res = await save()
  if (!res.ok) {
    failed(res.error)
    state[key] = before
  }
  return res
}

export const PREVIEW_LOADING = 'Building snapshot...'
export const PREVIEW_FAILED = 'Could not build the snapshot. Is the Zentrova agent running?'

// The fades of a scroll area: { top, bottom }.
export function fades({ scrollTop, scrollHeight, clientHeight }) {
  const overflow = scrollHeight - clientHeight
  return { top: overflow > 1 && scrollTop > 0, bottom: scrollHeight - scrollTop - clientHeight > 1 }
}

// The active section for a scroll position, or null when nothing changes
// (the content does not overflow). `tops` are the sections' offsets inside
// the scrolled content, in order; the probe line lies at the visible top
// plus the scrolled fraction of the visible height.
export function activeSectionAt({ scrollTop, scrollHeight, clientHeight }, tops, ids) {
  const scrollable = scrollHeight - clientHeight
  if (scrollable <= 1) return null
  const f = Math.min(Math.max(scrollTop / scrollable, 0), 1)
  const probe = scrollTop + f * clientHeight
  let active = ids[0]
  tops.forEach((top, i) => {
    if (top <= probe) active = ids[i]
  })
  return active
}

// The status line after a LAN change's reply: { good, text }.
export function lanStatus(reply) {
  const len = (v) => (Array.isArray(v) ? v.length : 0)
  const d = len(reply?.attemptedRestart)
  const r = len(reply?.restarted)
  const f = len(reply?.failedRestart)
  const s = d === 1 ? '' : 's'
  if (d === 0) return { good: true, text: 'Saved. No running servers needed a restart.' }
  if (f === 0) return { good: true, text: `Saved. Restarted ${r} of ${d} running server${s}.` }
  return { good: false, text: `Saved, but ${f} of ${d} server${s} failed to restart. Restart it manually to apply the change.` }
}

export function localhostValid({ enabled, path, webServerID }) {
  return !enabled || (String(path).length >= 2 && String(webServerID).length >= 2)
}
export function localhostChanged(now, saved) {
  return now.enabled !== saved.enabled || now.path !== saved.path || now.webServerID !== saved.webServerID
}

// The last segment of a path after "/" or "\".
export const fileNameOf = (path) => String(path ?? '').split(/[\\/]/).pop()

// A preference choice as the dialog keeps it: texts, never missing.
export function choiceOf(value) {
  return { id: String(value?.id ?? ''), name: String(value?.name ?? ''), path: String(value?.path ?? '') }
}

// The executable of a choice: its own path for "custom", else the listed
// application's.
export function choiceExe(choice, apps) {
  if (choice.id === 'custom') return choice.path
  const app = (apps || []).find((a) => a.id === choice.id)
  return app?.exe || ''
}

// The picker's entries, in order: { key, label, value, icon, current, kind }.
// `value` is what selecting it reports ('' unset, an id, BROWSE); the
// custom entry reports nothing (it only closes the menu).
export function pickerEntries({ choice, apps, offerUnset = true, unsetLabel = 'Unset', browseLabel = 'Choose a program…' }) {
  const available = (apps || []).filter((a) => a && a.available)
  const entries = []
  if (offerUnset) entries.push({ key: 'unset', label: unsetLabel, value: '', current: choice.id === '', kind: 'unset' })
  for (const app of available) entries.push({ key: `app:${app.id}`, label: app.name, value: app.id, exe: app.exe || '', current: choice.id === app.id, kind: 'app' })
  if (choice.id === 'custom') entries.push({ key: 'custom', label: fileNameOf(choice.path), value: null, exe: choice.path, current: true, kind: 'custom' })
  entries.push({ key: 'browse', label: browseLabel, value: BROWSE, current: false, kind: 'browse' })
  return entries
}

// The label on the picker's trigger.
export function pickerLabel(choice, apps, unsetLabel = 'Unset') {
  if (!choice.id) return unsetLabel
  if (choice.id === 'custom') return fileNameOf(choice.path)
  const app = (apps || []).find((a) => a && a.available && a.id === choice.id)
  return app?.name || choice.name || unsetLabel
}

// Whether the unset entry is offered: for an unset choice, or when nothing
// of the list is available.
export const offerUnset = (choice, apps) => choice.id === '' || !(apps || []).some((a) => a && a.available)

// The choice a picker's selection saves, or null for nothing to save.
export function choiceForSelection(value, apps) {
  if (value === '') return { id: '', name: '', path: '' }
  const app = (apps || []).find((a) => a.id === value)
  return app ? { id: app.id, name: app.name, path: app.exe || '' } : null
}

// The menu's place: below the trigger, left-aligned, inside the window.
export function menuPlace(trigger, menu, viewport) {
  const EDGE = 8
  const GAP = 4
  const width = Math.min(Math.max(trigger.width, menu.width), 340)
  let left = Math.min(trigger.left, viewport.width - EDGE - width)
  left = Math.max(left, EDGE)
  let top = trigger.bottom + GAP
  if (top + menu.height > viewport.height - EDGE) top = trigger.top - GAP - menu.height
  top = Math.max(top, EDGE)
  return { top, left, minWidth: trigger.width }
}
