// Applies a theme preference ('light' or 'dark') to the page: the base
// sheet's variables follow `data-theme` on the root element.
export function applyTheme(value) {
  document.documentElement.setAttribute('data-theme', value)
  document.body.classList.remove('light', 'dark')
  if (value === 'light' || value === 'dark') document.body.classList.add(value)
}
