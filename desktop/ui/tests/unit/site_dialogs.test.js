import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { h, ref } from 'vue'
import GlobalOverlay from '../../src/main/components/frame/GlobalOverlay.vue'
import { AGENT_STATE_KEY, APP_ACTIONS_KEY } from '../../src/main/composables/useAppFrame.js'
import { overlayComponents } from '../../src/main/dialogs.js'
import { fakeApi, mountApp, newStore, replyError, resetPage } from './helpers.js'

// The site dialogs inside the overlay host, against a stand-in agent.
beforeAll(async () => {
  for (const type of ['add-site', 'edit-site', 'binaries-modal']) await overlayComponents[type].__asyncLoader()
})
beforeEach(() => vi.useFakeTimers())
afterEach(resetPage)

const NODE = { ID: 'node-20', Kind: 'node', Engine: 'node', Version: '20.1.0', RootDir: '/r/node' }

function mount(routes = {}, agentState = ref('running')) {
  const store = newStore()
  store.dispatch('status/setStatus', { webServers: [{ id: 'w1', name: 'Main', color: '#2563eb' }] })
  const sent = []
  const api = fakeApi({
    'GET /v1/runtimes/list-with-remote': () => ({ binaries: [NODE] }),
    'GET /v1/runtimes/search-installed': () => ({ binaries: [] }),
    'GET /v1/runtimes/custom-catalog': () => ({ exists: false, path: '' }),
    'GET /v1/runtimes/catalog-config': () => ({ enabled: false, url: '' }),
    'POST /v1/sites/add-new': (body) => (sent.push(['add', body]), { siteId: 'new-site' }),
    'POST /v1/sites/edit': (body) => (sent.push(['edit', body]), 'site updated but some vhosts updates failed: x'),
    'POST /v1/sites/node/switch': (body) => (sent.push(['node', body]), { ok: true }),
    ...routes,
  })
  const actions = { refresh: vi.fn(), reloadConfig: vi.fn(async () => null), reloadBinaries: vi.fn(async () => null) }
  const { el } = mountApp(() => h(GlobalOverlay), { store, api, provide: [[APP_ACTIONS_KEY, actions], [AGENT_STATE_KEY, agentState]] })
  return { el, store, sent, actions }
}

async function open(store, type, data = null) {
  store.dispatch('global_overlay/setOverlay', { type, data })
  await vi.advanceTimersByTimeAsync(20)
}
const type = (el, selector, value) => {
  const input = el.querySelector(selector)
  input.value = value
  input.dispatchEvent(new Event('input'))
}
const click = async (el, selector) => {
  el.querySelector(selector).click()
  await vi.advanceTimersByTimeAsync(20)
}
const overlayOf = (store) => store.state.global_overlay.global_overlay

describe('add site', () => {
  it('keeps its draft across the trip to the binaries dialog and back', async () => {
    const { el, store } = mount()
    window.__ZENTROVA_DESKTOP__ = { invoke: async (command) => (command === 'pick_site_root_folder' ? '/srv/shop' : null) }
    await open(store, 'add-site')
    expect(el.querySelector('[data-test="web-server-select"]').textContent).toContain('Main')
    type(el, '#site-domain', 'shop.test')
    await click(el, '[data-test="pick-folder"]')
    await click(el, '[data-test="use-https"]')
    expect(overlayOf(store).data.formDraft).toMatchObject({ domainInput: 'shop.test', siteRoot: '/srv/shop', useHttps: true, webServerID: 'w1' })

    await click(el, '[data-test="node-select"] .picker__control')
    await click(el, '[data-test="node-add-more"]')
    expect(overlayOf(store).type).toBe('binaries-modal')
    await click(el, '[data-test="go-back"]')
    expect(overlayOf(store).type).toBe('add-site')
    expect(el.querySelector('#site-domain').value).toBe('shop.test')
    expect(el.querySelector('#site-root').value).toBe('/srv/shop')
    expect(el.querySelector('[data-test="use-https"]').checked).toBe(true)
  })

  it('sends the site, then its Node runtime, then reloads and closes', async () => {
    const { el, store, sent, actions } = mount()
    await open(store, 'add-site', { formDraft: { domainInput: 'a.test', siteRoot: '/srv/a', useHttps: false, forceHttps: true, selectedNodeBinaryId: 'node-20' } })
    await click(el, '[data-test="submit-site"]')
    expect(sent).toEqual([
      ['add', { domain: 'a.test', siteRoot: '/srv/a', webServerID: 'w1', ssl: { enabled: false, forceHttps: false }, allowDirectoryListing: false }],
      ['node', { siteId: 'new-site', nodeBinaryId: 'node-20' }],
    ])
    expect(actions.reloadConfig).toHaveBeenCalledWith(true)
    expect(store.state.global_overlay.closing).toBe(true)
  })

  it('keeps the dialog and its fields on a refusal, with no Node switch', async () => {
    const { el, store, sent, actions } = mount({
      'POST /v1/sites/add-new': () => {
        throw replyError(409, 'Conflict', 'domain already exists in Zentrova.yaml')
      },
    })
    await open(store, 'add-site', { formDraft: { domainInput: 'a.test', siteRoot: '/srv/a', selectedNodeBinaryId: 'node-20' } })
    await click(el, '[data-test="submit-site"]')
    expect(el.querySelector('.api-error').textContent).toContain('domain already exists in Zentrova.yaml')
    expect(sent).toEqual([])
    expect(actions.reloadConfig).not.toHaveBeenCalled()
    expect(el.querySelector('#site-domain').value).toBe('a.test')
    expect(store.state.spinner.spinnerVisible).toBe(false)
  })

  it.each([
    ['add', 'add-site', null, 'POST /v1/sites/add-new', 'site created but failed to restart web server: webengine stop failed'],
    ['edit', 'edit-site', { domain: 'b.test', path: '/srv/b', id: 's1', webServerID: 'w1' }, 'POST /v1/sites/edit', 'site updated but failed to update local system settings (retried at the next site change or agent start): timed out'],
  ])('%s: a change saved before a later step failed closes, reloads and shows the step', async (_name, type, data, route, text) => {
    const { el, store, actions } = mount({
      [route]: () => {
        throw replyError(500, 'Internal Server Error', text)
      },
    })
    await open(store, type, data || { formDraft: { domainInput: 'a.test', siteRoot: '/srv/a' } })
    await click(el, '[data-test="submit-site"]')
    expect(el.querySelector('.api-error')).toBeNull()
    expect(actions.reloadConfig).toHaveBeenCalledWith(true)
    expect(store.state.global_overlay.closing).toBe(true)
    expect(JSON.stringify(store.state)).toContain(text)
  })
})

describe('edit site', () => {
  it.each([
    ['a chosen runtime', { binaryId: 'node-20' }, 'node-20'],
    ['a version only: the installed runtime of that version', { version: '20.1.0' }, 'node-20'],
    ['none: the switch clears it', null, ''],
  ])('always sends the Node switch (%s)', async (_name, node, nodeBinaryId) => {
    const { el, store, sent } = mount()
    await open(store, 'edit-site', { domain: 'b.test', path: '/srv/b', id: 's1', webServerID: 'w1', ssl: { enabled: true, forceHttps: true }, allowDirectoryListing: false, node })
    await click(el, '[data-test="submit-site"]')
    expect(sent).toEqual([
      ['edit', { domain: 'b.test', siteRoot: '/srv/b', webServerID: 'w1', ssl: { enabled: true, forceHttps: true }, allowDirectoryListing: false, siteID: 's1' }],
      ['node', { siteId: 's1', nodeBinaryId }],
    ])
  })

  it.each([
    ['https while ticked, with the domain as changed', true, 'c.test', 'https://c.test'],
    ['http when not', false, 'd.test', 'http://d.test'],
  ])('Open: %s', async (_name, https, domain, url) => {
    const { el, store } = mount()
    const calls = []
    window.__ZENTROVA_DESKTOP__ = { invoke: async (command, args) => (calls.push([command, args]), null) }
    await open(store, 'edit-site', { domain: 'b.test', path: '/srv/b', id: 's1', ssl: { enabled: https } })
    type(el, '#site-domain', domain)
    await click(el, '[data-test="open-site"]')
    await click(el, '[data-test="open-folder"]')
    expect(calls).toEqual([
      ['opener:open-url', { url }],
      ['opener:open-path', { path: '/srv/b' }],
    ])
  })

  it('hands the site to the removal confirmation', async () => {
    const { el, store } = mount()
    const site = { domain: 'b.test', path: '/srv/b', id: 's1', webServerID: '', ssl: {}, allowDirectoryListing: false, node: null }
    await open(store, 'edit-site', site)
    await click(el, '[data-test="remove-site"]')
    expect(overlayOf(store).type).toBe('remove-confirmation')
    expect(overlayOf(store).data).toEqual({ instance: site, kind: 'site' })
  })
})

describe('the add-site dialog while the agent does not answer', () => {
  it('says so with Start, keeps Submit disabled, and enables it once the agent answers', async () => {
    const state = ref('unreachable')
    const invoke = vi.fn(async () => null)
    window.__ZENTROVA_DESKTOP__ = { invoke, listen: async () => () => {} }
    const { el, store, sent, actions } = mount({}, state)
    await open(store, 'add-site', { formDraft: { domainInput: 'a.test', siteRoot: '/srv/a', useHttps: false } })
    expect(el.querySelector('[data-test="agent-down"]').textContent).toContain('The agent is not running.')
    const submit = el.querySelector('[data-test="submit-site"]')
    expect(submit.disabled).toBe(true)
    await click(el, '[data-test="submit-site"]')
    expect(sent).toEqual([])
    await click(el, '[data-test="agent-down-start"]')
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['start_agent'])
    expect(actions.reloadConfig).toHaveBeenCalledWith(true)
    state.value = 'running'
    await vi.advanceTimersByTimeAsync(20)
    expect(el.querySelector('[data-test="agent-down"]')).toBeNull()
    expect(el.querySelector('[data-test="submit-site"]').disabled).toBe(false)
  })
})
