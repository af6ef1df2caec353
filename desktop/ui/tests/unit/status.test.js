import { describe, expect, it } from 'vitest'
import { newStore } from './helpers.js'
import { getContrastTextColor } from '../../src/shared/color.js'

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
    ['ffffff', '#000000'],
    ['#zzz', '#ffffff'],
    ['', '#ffffff'],
  ])('%s gives %s', (color, want) => {
    expect(getContrastTextColor(color)).toBe(want)
  })
})
