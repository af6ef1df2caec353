import { describe, expect, it } from 'vitest'
import { newStore } from './helpers.js'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { getContrastTextColor, luminance } from '../../src/shared/color.js'

describe('status store', () => {
  it('starts empty', () => {
    const s = newStore().state.status
    expect(s).toMatchObject({ preferences: false, jobs: [], sites: false, webServers: false, statusText: 'Loading...', build: null })
  })

  it('replaces only the keys the document has with a value', () => {
    const store = newStore()
    store.dispatch('status/setStatus', { sites: [{ id: 'a' }], webServers: [{ id: 'w' }], build: { version: '1.8.2' } })
    store.dispatch('status/setStatus', { webServers: null, databases: [] })
    const s = store.state.status
    expect(s.sites).toEqual([{ id: 'a' }])
    expect(s.webServers).toEqual([{ id: 'w' }])
    expect(s.databases).toEqual([])
    expect(s.build).toEqual({ version: '1.8.2' })
  })

  it('empties the sites for an empty list and keeps them when absent', () => {
    const store = newStore()
    store.dispatch('status/setStatus', { sites: [{ id: 'a' }] })
    store.dispatch('status/setStatus', {})
    expect(store.state.status.sites).toEqual([{ id: 'a' }])
    store.dispatch('status/setStatus', { sites: [] })
    expect(store.state.status.sites).toEqual([])
  })

  it('ignores router and daemon and leaves the job list alone', () => {
    const store = newStore()
    store.dispatch('status/setJobs', [{ id: 'j' }])
    store.dispatch('status/setStatus', { router: { http: { ok: true } }, daemon: { apiPort: 1 }, jobs: [] })
    expect(store.state.status.router).toBeUndefined()
    expect(store.state.status.daemon).toBeUndefined()
    expect(store.state.status.jobs).toEqual([{ id: 'j' }])
  })

  it('writes statusText in the fixed key order, indented by two spaces', () => {
    const store = newStore()
    store.dispatch('status/setStatus', { build: { version: '1' }, sites: [], preferences: { theme: 'light' } })
    const text = store.state.status.statusText
    expect(Object.keys(JSON.parse(text))).toEqual([
      'preferences', 'jobs', 'webServers', 'databases', 'mailServers', 'cacheServers', 'sites', 'build',
    ])
    expect(text.split('\n')[1]).toBe('  "preferences": {')
  })
})

describe('overlay store', () => {
  it('keeps the previous record and the body class', () => {
    const store = newStore()
    store.dispatch('global_overlay/setOverlay', { type: 'add-site', data: { name: 'x' } })
    store.dispatch('global_overlay/setOverlay', { type: 'binaries-modal' })
    const o = store.state.global_overlay.global_overlay
    expect(o).toEqual({ type: 'binaries-modal', data: null, previous: { type: 'add-site', data: { name: 'x' } } })
    expect(document.body.classList.contains('no-scroll')).toBe(true)
    store.dispatch('global_overlay/closeOverlay')
    expect(store.state.global_overlay.global_overlay).toEqual({ type: null, data: null, previous: null })
    expect(document.body.classList.contains('no-scroll')).toBe(false)
  })
})

describe('getContrastTextColor', () => {
  it.each([
    ['#eab308', '#000000'],
    ['#3245b1', '#ffffff'],
    // Mid tones where a brightness rule picks white at under 4.5:1.
    ['#3b82f6', '#000000'],
    ['#ef4444', '#000000'],
    ['#2563eb', '#ffffff'],
    ['ffffff', '#000000'],
    ['#zzz', '#ffffff'],
    ['', '#ffffff'],
  ])('%s gives %s', (color, want) => {
    expect(getContrastTextColor(color)).toBe(want)
  })
})

// The base sheet's colours meet WCAG AA (4.5:1) in both themes: each text
// colour on each background, white on each fill.
describe('theme colours', () => {
  const sheet = readFileSync(join(import.meta.dirname, '../../src/shared/base.css'), 'utf8')
  const block = (selector) => {
    const body = sheet.slice(sheet.indexOf(selector)).split('}')[0]
    return Object.fromEntries([...body.matchAll(/--([\w-]+): (#[0-9a-f]{6});/g)].map((m) => [m[1], m[2]]))
  }
  const dark = block(":root,\n[data-theme='dark'] {")
  const themes = { dark, light: { ...dark, ...block("[data-theme='light'] {") } }
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a.slice(1)), luminance(b.slice(1))].sort((x, y) => y - x)
    return (hi + 0.05) / (lo + 0.05)
  }
  const cases = []
  for (const theme of ['dark', 'light']) {
    for (const text of ['fg', 'muted', 'accent', 'error', 'success', 'warn', 'info'])
      for (const bg of ['bg', 'bg-raised', 'bg-sunken']) cases.push([theme, `--${text}`, `--${bg}`, themes[theme][text], themes[theme][bg]])
    for (const fill of ['accent-fill', 'error-fill', 'success-fill', 'neutral-fill']) cases.push([theme, 'white', `--${fill}`, '#ffffff', themes[theme][fill]])
  }
  it.each(cases)('%s: %s on %s reaches 4.5:1', (_, __, ___, fg, bg) => {
    expect(ratio(fg, bg)).toBeGreaterThanOrEqual(4.5)
  })
})

describe('theme memory', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', null],
  ])('applying %s keeps %s for the next launch', async (theme, kept) => {
    const { applyTheme, storedTheme } = await import('../../src/shared/theme.js')
    localStorage.clear()
    applyTheme(theme)
    expect(document.documentElement.getAttribute('data-theme')).toBe(theme)
    expect(storedTheme()).toBe(kept)
  })
})
