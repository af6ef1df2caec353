// Text colour for a label drawn on an instance's colour: black or white,
// whichever stands out more by the WCAG contrast ratio (one of the two always
// reaches 4.5:1); white on anything that does not parse.
const channel = (c) => {
  const v = c / 255
  return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4
}

export function luminance(hex) {
  const [r, g, b] = [hex.slice(0, 2), hex.slice(2, 4), hex.slice(4, 6)].map((p) => channel(parseInt(p, 16)))
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}

export function getContrastTextColor(color) {
  const hex = String(color ?? '').replace(/^#/, '')
  if (!/^[0-9a-fA-F]{6}/.test(hex)) return '#ffffff'
  const l = luminance(hex)
  const onWhite = 1.05 / (l + 0.05)
  const onBlack = (l + 0.05) / 0.05
  return onBlack > onWhite ? '#000000' : '#ffffff'
}
