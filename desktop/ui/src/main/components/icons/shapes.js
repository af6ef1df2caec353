// The UI's symbols as 24x24 stroke paths, drawn inline by AppIcon: the
// machine may lack a font with the emoji and symbols they stand for.
const CIRCLE = 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z'

export const ICON_SHAPES = {
  copy: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'], // ⧉
  check: ['M5 12.5l4.5 4.5L19 7.5'], // ✓
  close: ['M6 6l12 12', 'M18 6L6 18'], // ×
  'chevron-down': ['M6 9l6 6 6-6'], // ▼
  'chevron-up': ['M6 15l6-6 6 6'], // ▲
  monitor: ['M3 4h18v12H3z', 'M8 20h8', 'M12 16v4'], // 🖥️
  globe: [CIRCLE, 'M3 12h18', 'M12 3c3.5 3.5 3.5 14.5 0 18c-3.5-3.5-3.5-14.5 0-18z'], // 🌐
  folder: ['M3 6h6l2 2h10v11H3z'], // 📁
  'folder-open': ['M3 19V6h6l2 2h8v3', 'M3 19l3-8h16l-3 8z'], // 📂
  cancelled: [CIRCLE, 'M5.6 5.6l12.8 12.8'], // ⊘
  alert: [CIRCLE, 'M12 7v6', 'M12 16.5v.5'], // !
}

export const ICON_NAMES = Object.keys(ICON_SHAPES)
