// Text colour for a label drawn on an instance's colour: black on light
// colours, white on dark ones and on anything that does not parse.
export function getContrastTextColor(color) {
  const hex = String(color ?? '').replace(/^#/, '')
  const m = /^([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})/.exec(hex)
  if (!m) return '#ffffff'
  const [r, g, b] = [m[1], m[2], m[3]].map((p) => parseInt(p, 16))
  return (299 * r + 587 * g + 114 * b) / 1000 > 125 ? '#000000' : '#ffffff'
}
