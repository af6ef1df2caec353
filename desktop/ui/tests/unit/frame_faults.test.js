import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick, ref } from 'vue'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { compileScript, parse } from 'vue/compiler-sfc'
import GlobalOverlay from '../../src/main/components/frame/GlobalOverlay.vue'
import GlobalMessaging from '../../src/main/components/frame/GlobalMessaging.vue'
import JobStatus from '../../src/main/components/frame/JobStatus.vue'
import DropdownMenu from '../../src/main/components/common/DropdownMenu.vue'
import AppIcon from '../../src/main/components/common/icons/AppIcon.vue'
import { ICON_NAMES } from '../../src/main/components/common/icons/shapes.js'
import MainWindow from '../../src/main/MainWindow.vue'
import { overlayComponents } from '../../src/main/dialogs.js'
import { fakeApi, newStore, settle, mountApp, unmountAll } from './helpers.js'

const mount = mountApp

afterEach(() => {
  unmountAll()
  document.body.innerHTML = ''
  vi.useRealTimers()
})

overlayComponents['dialog-a'] = { render: () => h('div', [h('h2', 'Dialog A'), h('button', { class: 'a-ok' }, 'OK')]) }
overlayComponents['dialog-b'] = { render: () => h('p', 'dialog B') }

// An element is inert when it or one of its ancestors carries the attribute.
const isInert = (el) => el.closest('[inert]') !== null

describe('overlay host opens and closes through one path', () => {
  beforeEach(() => vi.useFakeTimers())

  // Open A, close it, and during its 300 ms fade open `next`: the new dialog
  // shows and stays, and the old fade's timer closes nothing.
  it.each([['another type', 'dialog-b'], ['the same type again', 'dialog-a']])('opening %s during the fade', async (_, next) => {
    const { el, store } = mount(() => h(GlobalOverlay))
    store.dispatch('global_overlay/setOverlay', { type: 'dialog-a', data: null })
    await vi.advanceTimersByTimeAsync(10)
    el.querySelector('.overlay__close').click()
    await vi.advanceTimersByTimeAsync(100)
    expect(el.querySelector('.overlay--active')).toBeNull()
    store.dispatch('global_overlay/setOverlay', { type: next, data: null })
    await vi.advanceTimersByTimeAsync(10)
    expect(el.querySelector('.overlay').classList.contains('overlay--active')).toBe(true)
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.state.global_overlay.global_overlay.type).toBe(next)
    expect(el.querySelector('.overlay').classList.contains('overlay--active')).toBe(true)
  })

  it('is a modal dialog: focus moves in and back, Escape closes', async () => {
    const opener = document.createElement('button')
    document.body.appendChild(opener)
    opener.focus()
    const { el, store } = mount(() => h(GlobalOverlay))
    store.dispatch('global_overlay/setOverlay', { type: 'dialog-a', data: null })
    await vi.advanceTimersByTimeAsync(10)
    await nextTick()
    const dialog = el.querySelector('[role="dialog"]')
    expect(dialog.getAttribute('aria-modal')).toBe('true')
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')).textContent).toBe('Dialog A')
    expect(el.querySelector('.overlay__close').getAttribute('aria-label')).toBe('Close dialog')
    expect(document.activeElement.className).toBe('a-ok')
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await vi.advanceTimersByTimeAsync(300)
    await nextTick()
    expect(store.state.global_overlay.global_overlay.type).toBe(null)
    expect(document.activeElement).toBe(opener)
  })
})

// Dialogs whose content arrives late: nothing until `arrived` is set, then
// first a button and, a moment later, the field.
const arrived = ref(0)
overlayComponents['dialog-late'] = {
  render: () =>
    h('div', [
      h('h2', 'Late'),
      arrived.value > 0 ? h('button', { class: 'late-more' }, 'More') : null,
      arrived.value > 1 ? h('input', { class: 'late-field', type: 'text' }) : null,
    ]),
}
const dialogOf = (children) => ({ render: () => h('div', [h('h2', 'D'), ...children()]) })
overlayComponents['dialog-field'] = dialogOf(() => [h('button', { class: 'pick' }, 'Open'), h('input', { class: 'start', type: 'text' }), h('button', 'Cancel')])
overlayComponents['dialog-marked'] = dialogOf(() => [h('button', 'Cancel'), h('button', { class: 'start', 'data-autofocus': '' }, 'Minimize'), h('button', 'Stop all')])
overlayComponents['dialog-buttons'] = dialogOf(() => [h('button', { class: 'start' }, 'OK'), h('button', 'Cancel')])
overlayComponents['dialog-number'] = dialogOf(() => [h('input', { type: 'text', readonly: true }), h('input', { class: 'start', type: 'number' }), h('button', 'Save')])

describe('the keyboard starts on the dialog\'s start control, every time it opens', () => {
  beforeEach(() => vi.useFakeTimers())

  it.each([
    ['a text field after a button', 'dialog-field'],
    ['the control the dialog marks, before any other', 'dialog-marked'],
    ['the first control without a field', 'dialog-buttons'],
    ['a number field after a read-only one', 'dialog-number'],
  ])('%s', async (_, type) => {
    const { el, store } = mount(() => h(GlobalOverlay))
    for (let time = 0; time < 2; time++) {
      store.dispatch('global_overlay/setOverlay', { type, data: null })
      await vi.advanceTimersByTimeAsync(10)
      await nextTick()
      expect(document.activeElement.className, `opening #${time + 1}`).toBe('start')
      store.dispatch('global_overlay/requestClose')
      await vi.advanceTimersByTimeAsync(300)
      await nextTick()
      expect(el.querySelector('.overlay')).toBeNull()
    }
  })

  it('content that arrives late: the frame, then its button, then its field', async () => {
    arrived.value = 0
    const { store } = mount(() => h(GlobalOverlay))
    store.dispatch('global_overlay/setOverlay', { type: 'dialog-late', data: null })
    await vi.advanceTimersByTimeAsync(10)
    await nextTick()
    expect(document.activeElement.classList.contains('overlay__dialog')).toBe(true)
    arrived.value = 1
    await nextTick()
    await nextTick()
    expect(document.activeElement.className).toBe('late-more')
    arrived.value = 2
    await nextTick()
    await nextTick()
    expect(document.activeElement.className).toBe('late-field')
  })

  it('a user who acted keeps the focus where they put it', async () => {
    arrived.value = 1
    const { el, store } = mount(() => h(GlobalOverlay))
    store.dispatch('global_overlay/setOverlay', { type: 'dialog-late', data: null })
    await vi.advanceTimersByTimeAsync(10)
    await nextTick()
    const close = el.querySelector('.overlay__close')
    close.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    close.focus()
    arrived.value = 2
    await nextTick()
    await nextTick()
    expect(document.activeElement).toBe(close)
  })
})

describe('what the spinner and a dialog leave reachable', () => {
  beforeEach(() => vi.useFakeTimers())

  it.each([
    // state, page inert (all of it, or all but the job tray), dialog and toast layers inert
    ['nothing', {}, false, false],
    ['the spinner', { spinner: true }, true, true],
    ['a dialog', { dialog: 'dialog-b' }, 'all but the job tray', false],
    // A toolbar button whose dialog is not built yet must not leave the
    // page unusable.
    ['an overlay type without its dialog', { dialog: 'no-such-dialog' }, false, false],
  ])('under %s', async (_, { spinner, dialog }, pageInert, layersInert) => {
    const api = fakeApi({
      'GET /v1/status': () => ({}),
      'GET /v1/preferences/startup-restore/status': () => ({ running: false }),
      'POST /v1/jobs/list': () => ({ jobs: [] }),
    })
    const { el, store } = mount(() => h(MainWindow), { api })
    await settle() // the first status request, made under the spinner
    if (spinner) store.dispatch('spinner/setSpinner', true)
    if (dialog) store.dispatch('global_overlay/setOverlay', { type: dialog, data: null })
    await nextTick()
    const parts = ['.toolbar', '.main', '.app__tools', '.links'].map((sel) => isInert(el.querySelector(sel)))
    const jobs = isInert(el.querySelector('.app__jobs'))
    if (pageInert === 'all but the job tray') expect([...parts, jobs]).toEqual([true, true, true, true, false])
    else expect([...parts, jobs]).toEqual(Array(5).fill(pageInert))
    expect(isInert(el.querySelector('.app__layers'))).toBe(layersInert)
    expect(el.querySelector('.app-spinner') !== null).toBe(!!spinner)
  })
})

describe('the keyboard across the spinner', () => {
  beforeEach(() => vi.useFakeTimers())

  // The spinner makes the page inert, which drops the keyboard to the body
  // (done by hand here: the test page does not); the control gets it back
  // when the spinner goes.
  it('comes back to the control that had it', async () => {
    const api = fakeApi({
      'GET /v1/status': () => ({}),
      'GET /v1/preferences/startup-restore/status': () => ({ running: false }),
      'POST /v1/jobs/list': () => ({ jobs: [] }),
    })
    const { el, store } = mount(() => h(MainWindow), { api })
    await settle()
    el.querySelector('[data-test="preferences"]').focus()
    store.dispatch('spinner/setSpinner', true)
    await nextTick()
    document.activeElement.blur()
    expect(document.activeElement).toBe(document.body)
    store.dispatch('spinner/setSpinner', false)
    await nextTick()
    await nextTick()
    expect(document.activeElement).toBe(el.querySelector('[data-test="preferences"]'))
  })
})

describe('the window\'s own title bar', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => delete window.__ZENTROVA_DESKTOP__)

  it.each([['a dialog'], ['the spinner']])('stays usable under %s, which starts below it', async (under) => {
    window.__ZENTROVA_DESKTOP__ = { invoke: async () => null, listen: async () => () => {} }
    const api = fakeApi({
      'GET /v1/status': () => ({}),
      'GET /v1/preferences/startup-restore/status': () => ({ running: false }),
      'POST /v1/jobs/list': () => ({ jobs: [] }),
    })
    const { el, store } = mount(() => h(MainWindow), { api })
    await settle()
    if (under === 'a dialog') store.dispatch('global_overlay/setOverlay', { type: 'dialog-b', data: null })
    else store.dispatch('spinner/setSpinner', true)
    await nextTick()
    const header = el.querySelector('[data-test="titlebar"]')
    expect(header).not.toBe(null)
    expect(el.querySelector('.app__page').contains(header)).toBe(false)
    expect(header.closest('[inert]')).toBe(null)
    expect(el.querySelector('.app').style.getPropertyValue('--chrome-top')).toBe('var(--titlebar-height)')
  })
})

describe('toast bar repeats', () => {
  beforeEach(() => vi.useFakeTimers())

  it.each([
    ['an error: counted, and open until closed', 'error', 'alert', true],
    ['news: counted, and gone 5 s after the first', 'info', 'status', false],
  ])('a repeated message is %s', async (_, type, role, stays) => {
    const { el, store } = mount(() => h(GlobalMessaging))
    const again = () => store.dispatch('global_messaging/setMessage', { type, text: 'Failed to check jobs' })
    again()
    await nextTick()
    expect(el.querySelector('.toast').getAttribute('role')).toBe(role)
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(1000)
      again()
    }
    await nextTick()
    expect(el.querySelector('.toast__count').textContent).toBe('×5')
    await vi.advanceTimersByTimeAsync(1000) // 5 s after the first
    expect(!!el.querySelector('.toast--open')).toBe(stays)
    store.dispatch('global_messaging/setMessage', { type: 'info', text: 'Previous services restored.' })
    await nextTick()
    expect(el.querySelector('.toast').getAttribute('role')).toBe('status')
    expect(el.querySelector('.toast__count')).toBeNull()
  })
})

describe('job tray error line', () => {
  it('carries the whole text and opens on click', async () => {
    const store = newStore()
    const error = 'binary "php-8.3" not found in the catalogue at https://example.invalid/binaries-remote.json'
    store.dispatch('status/setJobs', [{ id: 'j1', title: 'Installing php-8.3', done: true, error, finished: '2026-12-14T10:00:30Z' }])
    const tray = { now: { value: Date.now() }, cancel: vi.fn(), remove: vi.fn() }
    const { el } = mount(() => h(JobStatus, { tray }), { store })
    const line = el.querySelector('.job-tray__line')
    expect(line.getAttribute('title')).toBe(`Error: ${error}`)
    expect(line.getAttribute('aria-expanded')).toBe('false')
    line.click()
    await nextTick()
    expect(line.classList.contains('job-tray__line--open')).toBe(true)
    expect(el.querySelector('.job-tray__icon svg').getAttribute('aria-label')).toBe('Job failed')
  })
})

describe('dropdown menu from the keyboard', () => {
  it('opens with ArrowDown, moves with arrows, Escape gives focus back', async () => {
    const options = [
      { name: 'One', value: 'a', icon: 'folder' },
      { name: 'Two', value: 'b', icon: '<img src=x onerror=alert(1)>' },
    ]
    const chosen = vi.fn()
    const { el } = mount(() => h(DropdownMenu, { name: 'Open', options, mode: 'custom', onSelect: chosen }))
    const trigger = el.querySelector('.dropdown__trigger')
    trigger.focus()
    trigger.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }))
    await settle()
    expect(trigger.getAttribute('aria-expanded')).toBe('true')
    const panel = document.querySelector('.dropdown__panel')
    expect(panel.getAttribute('role')).toBe('menu')
    const items = [...panel.querySelectorAll('[role="menuitem"]')]
    expect(document.activeElement).toBe(items[0])
    expect(items[0].querySelector('svg[data-icon="folder"]')).not.toBeNull()
    expect(items[1].querySelector('img')).toBeNull() // an icon is a name, never markup
    for (const [key, at] of [['ArrowDown', 1], ['ArrowDown', 0], ['ArrowUp', 1], ['Home', 0], ['End', 1]]) {
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }))
      expect(document.activeElement).toBe(items[at])
    }
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await nextTick()
    expect(panel.style.display).toBe('none')
    expect(document.activeElement).toBe(trigger)
  })
})

describe('symbols', () => {
  it.each(ICON_NAMES)('%s is an inline SVG', (name) => {
    const { el } = mount(() => h(AppIcon, { name }))
    expect(el.querySelector('svg path')).not.toBeNull()
  })

  it('draws nothing for an unknown name', () => {
    const { el } = mount(() => h(AppIcon, { name: 'nope' }))
    expect(el.querySelector('svg')).toBeNull()
  })

  // Symbols a machine may lack a font for are drawn, and agent data is
  // never markup: neither appears in the pages' templates.
  it('no page source uses font symbols or v-html', () => {
    const files = []
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name)
        if (statSync(path).isDirectory()) walk(path)
        else if (/\.(vue|js)$/.test(name) && !path.includes('/icons/')) files.push(path)
      }
    }
    walk(join(import.meta.dirname, '../../src'))
    const bad = /[\u2190-\u2bff\u{1f300}-\u{1faff}]|v-html/u
    const offenders = files.filter((f) => bad.test(readFileSync(f, 'utf8')))
    expect(offenders).toEqual([])
  })

  // A template name its component does not define renders as undefined, or
  // throws once that branch shows (a part split off a larger component
  // that lacks one of the helpers its template calls).
  it('every component defines the names its template uses', () => {
    const files = []
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name)
        if (statSync(path).isDirectory()) walk(path)
        else if (name.endsWith('.vue')) files.push(path)
      }
    }
    walk(join(import.meta.dirname, '../../src'))
    const undefinedNames = files.flatMap((file) => {
      const { descriptor } = parse(readFileSync(file, 'utf8'), { filename: file })
      if (!descriptor.scriptSetup) return []
      const { content } = compileScript(descriptor, { id: 'check', inlineTemplate: true })
      return [...new Set([...content.matchAll(/_ctx\.(\w+)/g)].map((m) => `${relative(join(import.meta.dirname, '../../src'), file)}: ${m[1]}`))]
    })
    expect(undefinedNames).toEqual([])
    // Compiling every component takes a while on a loaded machine.
  }, 30000)
})
