// The UI's symbols as 24x24 stroke paths, drawn inline by AppIcon: the
// machine may lack a font with the emoji and symbols they stand for.
const CIRCLE = 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z'

export const ICON_SHAPES = {
  copy: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'], // ⧉
  check: ['M5 12.5l4.5 4.5L19 7.5'], // ✓
  close: ['M6 6l12 12', 'M18 6L6 18'], // ×
  'chevron-down': ['M6 9l6 6 6-6'], // ▼
  'chevron-up': ['M6 15l6-6 6 6'], // ▲
  'arrow-right': ['M5 12h14', 'M13 6l6 6-6 6'], // →
  monitor: ['M3 4h18v12H3z', 'M8 20h8', 'M12 16v4'], // 🖥️
  globe: [CIRCLE, 'M3 12h18', 'M12 3c3.5 3.5 3.5 14.5 0 18c-3.5-3.5-3.5-14.5 0-18z'], // 🌐
  folder: ['M3 6h6l2 2h10v11H3z'], // 📁
  'folder-open': ['M3 19V6h6l2 2h8v3', 'M3 19l3-8h16l-3 8z'], // 📂
  cancelled: [CIRCLE, 'M5.6 5.6l12.8 12.8'], // ⊘
  alert: [CIRCLE, 'M12 7v6', 'M12 16.5v.5'], // !
  warning: ['M12 3L2 20h20z', 'M12 10v4', 'M12 17v.5'], // ⚠
  retry: ['M20 12a8 8 0 1 1-2.3-5.7', 'M20 4v4h-4'], // ↻
  'chevron-left': ['M15 6l-6 6 6 6'], // ‹
  'chevron-right': ['M9 6l6 6-6 6'], // ›
  sun: ['M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8z', 'M12 2v2', 'M12 20v2', 'M2 12h2', 'M20 12h2', 'M4.9 4.9l1.4 1.4', 'M17.7 17.7l1.4 1.4', 'M4.9 19.1l1.4-1.4', 'M17.7 6.3l1.4-1.4'],
  moon: ['M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z'],
  minimize: ['M5 12h14'],
  maximize: ['M5 5h14v14H5z'],
  restore: ['M8 8h11v11H8z', 'M5 16V5h11'],
  plus: ['M12 5v14', 'M5 12h14'], // +
  minus: ['M5 12h14'], // −
  search: ['M10.5 4a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z', 'M15.5 15.5L20 20'], // magnifier
  terminal: ['M3 4h18v16H3z', 'M7 9l3 3-3 3', 'M12 15h5'],
  code: ['M8 7l-5 5 5 5', 'M16 7l5 5-5 5', 'M13.5 5l-3 14'],
  edit: ['M4 20h4L19 9l-4-4L4 16z', 'M13.5 6.5l4 4'],
  settings: ['M4 7h10', 'M18 7h2', 'M4 17h4', 'M12 17h8', 'M14 4v6', 'M8 14v6'],
  package: ['M12 3l8 4.5v9L12 21l-8-4.5v-9z', 'M4 7.5l8 4.5 8-4.5', 'M12 12v9'],
  file: ['M6 3h8l4 4v14H6z', 'M14 3v4h4'],
  download: ['M12 4v11', 'M7 10l5 5 5-5', 'M5 20h14'],
  grip: ['M12 6v.5', 'M12 12v.5', 'M12 18v.5'],
  play: ['M7 5l12 7-12 7z'], // ▶
  stop: ['M6 6h12v12H6z'], // ■
  restart: ['M4 12a8 8 0 1 0 2.3-5.7', 'M4 4v4h4'], // ↺
  database: ['M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3z', 'M4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6', 'M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3'], // 🗄️
  mail: ['M3 5h18v14H3z', 'M3 6l9 7 9-7'], // ✉
  server: ['M4 4h16v7H4z', 'M4 13h16v7H4z', 'M8 7.5h.5', 'M8 16.5h.5'], // 🗄
  external: ['M14 4h6v6', 'M20 4l-9 9', 'M18 14v6H4V6h6'], // ↗
  gear: ['M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z', 'M12 2v3', 'M12 19v3', 'M2 12h3', 'M19 12h3', 'M4.9 4.9l2.1 2.1', 'M17 17l2.1 2.1', 'M4.9 19.1L7 17', 'M17 7l2.1-2.1'], // ⚙
  link: ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'],
}

export const ICON_NAMES = Object.keys(ICON_SHAPES)
