// The phpMyAdmin dialog's rules as plain functions: how a path is drawn, the
// files it lists, the runtime's controls.

import { joinPath } from './serviceCards.js'

// A path drawn as its folder (with the separator) and its file name.
export function splitPath(path) {
  const p = String(path || '')
  const at = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'))
  return { folder: p.slice(0, at + 1), name: p.slice(at + 1) }
}

// The runtime's files, from its status.
export function runtimeFiles(status) {
  const s = status || {}
  return [
    { label: 'php.ini', path: s.phpIniPath || '', create: false },
    { label: 'config.inc.php', path: s.configIncPath || '', create: false },
    { label: 'Runtime log', path: s.runtimeLogPath || '', create: true },
    { label: 'Runtime error log', path: s.errorLogPath || '', create: true },
  ]
}

// The database server's files, from the entry the dialog was opened with.
export function databaseFiles(db) {
  const rows = []
  if (db.myIniPath) rows.push({ label: 'my.ini', path: db.myIniPath, create: false })
  if (db.logsDir) rows.push({ label: 'mysql-error.log', path: joinPath(db.logsDir, 'mysql-error.log'), create: true })
  return rows
}

// The runtime's controls: one start, stop or restart at a time.
export function runtimeControls(status, busy) {
  const running = !!status && status.running === true
  return { start: !running && !busy, stop: running && !busy, restart: !busy }
}
