// Applies a theme preference ('light' or 'dark') to the page: the base
// sheet's variables follow `data-theme` on the root element. The last one
// applied is kept in the page's storage, so the next launch draws in it from
// the first frame (index.html reads it before anything else), before the
// agent's preferences arrive.
export const THEME_KEY = 'zentrova.theme'

export function storedTheme() {
  try {
    const value = window.localStorage.getItem(THEME_KEY)
    return value === 'light' || value === 'dark' ? value : null
  } catch {
    return null
  }
}

export function applyTheme(value) {
  document.documentElement.setAttribute('data-theme', value)
  document.body.classList.remove('light', 'dark')
  if (value === 'light' || value === 'dark') {
    document.body.classList.add(value)
    try {
      window.localStorage.setItem(THEME_KEY, value)
    } catch {
      // No storage: the next launch starts in the default theme.
    }
  }
}
