import { afterEach, describe, expect, it, vi } from 'vitest'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { h, nextTick, ref } from 'vue'
import ServiceTabs from '../../src/main/components/frame/ServiceTabs.vue'
import { REMOVE_TEXTS } from '../../src/main/components/common/RemoveConfirmationModal.vue'
import { agentCounters } from '../../src/main/composables/agentWidget.js'
import { ADD_TITLES, NOTHING_TO_OFFER, REMOVE_LINKS, addInstanceBody } from '../../src/main/composables/instanceForms.js'
import { hasOffer, runtimeOffers } from '../../src/main/composables/instanceOffers.js'
import { portRequest, portTitle } from '../../src/main/composables/portChange.js'
import { changePortData, pageTexts } from '../../src/main/composables/serviceCards.js'
import { AGENT_STATE_KEY } from '../../src/main/composables/useAppFrame.js'
import { SERVICE_ROUTES } from '../../src/main/composables/useServiceControl.js'
import { overlayComponents } from '../../src/main/dialogs.js'
import { fakeApi, mountApp, newStore, resetPage } from './helpers.js'

// The window's shared parts as a fifth engine sees them: the engines' list
// gets a queue server after the four real ones, and every table built from
// the list must hold it, in the last place, without naming it.
vi.mock('../../src/main/engines/index.js', async (importOriginal) => {
  const actual = await importOriginal()
  const { enginePortRoute, engineRoutes } = await import('../../src/main/api/routes.js')
  const queue = {
    kind: 'queueServer',
    statusKey: 'queueServers',
    tab: { page: 'queue-servers', text: 'Queue Servers', short: 'Queues', pageFile: 'CacheServersPage.vue' },
    cards: { icon: 'server', empty: 'No queues yet', first: 'Start your first queue', add: 'Add another queue' },
    menuNotes: {},
    counter: { words: ['queue', 'queues'], icon: 'server' },
    routes: engineRoutes('queueengine', 'queueId'),
    port: { service: 'amqp', label: 'AMQP', idKey: 'queueId', current: (q) => q.port, route: enginePortRoute('queueengine') },
    add: {
      title: 'Start New Queue',
      nothing: 'No queue server installed yet.',
      lists: [{ key: 'queueServers', runtimeKinds: ['queueserver'], heading: 'Installed Queue Servers', field: 'selectedQueueServer' }],
    },
    removeLink: 'Remove Queue',
    removal: { title: 'Remove Queue', question: 'Remove this queue?', consequences: ['Queued messages are lost.'], button: 'Remove queue' },
    dialogs: { 'queue-env-info': async () => ({ default: { render: () => null } }) },
  }
  const ENGINES = [...actual.ENGINES, queue]
  return {
    ENGINES,
    engineOf: (kind) => ENGINES.find((engine) => engine.kind === kind) || null,
    byKind: (pick) => Object.fromEntries(ENGINES.map((engine) => [engine.kind, pick(engine)])),
  }
})

afterEach(resetPage)

const REAL = ['webServer', 'database', 'mailServer', 'cacheServer']

describe('the engines list', () => {
  it('holds the four engines in the order of the tabs, each described whole', async () => {
    const { ENGINES } = await vi.importActual('../../src/main/engines/index.js')
    expect(ENGINES.map((e) => e.kind)).toEqual(REAL)
    expect(ENGINES.map((e) => e.statusKey)).toEqual(['webServers', 'databases', 'mailServers', 'cacheServers'])
    for (const e of ENGINES) {
      expect(Object.keys(e).sort()).toEqual(['add', 'cards', 'counter', 'dialogs', 'kind', 'menuNotes', 'port', 'removal', 'removeLink', 'routes', 'statusKey', 'tab'])
      expect([typeof e.routes.start, typeof e.routes.stop]).toEqual(['function', 'function'])
      expect(e.add.lists.length).toBeGreaterThan(0)
      // The tabs find its page by this name: a wrong one would draw nothing.
      expect(existsSync(join(import.meta.dirname, '../../src/main/components/services', e.tab.pageFile))).toBe(true)
    }
    // An overlay type, a tab and a status key each belong to one engine.
    const types = ENGINES.flatMap((e) => Object.keys(e.dialogs))
    expect(new Set(types).size).toBe(types.length)
    expect(new Set(ENGINES.map((e) => e.tab.page)).size).toBe(ENGINES.length)
  })
})

describe('a fifth engine', () => {
  it('gets its tab after the others, drawn with the page its engine names', async () => {
    const { el } = mountApp(() => h(ServiceTabs), { store: newStore(), provide: [[AGENT_STATE_KEY, ref('running')]] })
    const tabs = [...el.querySelectorAll('.tabs__tab')]
    expect(tabs.map((t) => t.dataset.page)).toEqual(['web-servers', 'databases', 'mail-servers', 'cache-servers', 'queue-servers'])
    expect(tabs[4].textContent).toBe('Queue ServersQueues')
    tabs[4].click()
    await nextTick()
    expect(el.querySelector('[role="tabpanel"] [data-page="CacheServers"]')).not.toBeNull()
  })

  it('gets its counter, status key and status box place', () => {
    const counters = agentCounters({ sites: [], queueServers: [{ running: true }, { running: false }] })
    expect(counters.map((c) => c.kind)).toEqual(['sites', 'webServers', 'databases', 'mailServers', 'cacheServers', 'queueServers'])
    expect(counters[5]).toEqual({ kind: 'queueServers', n: 1, text: '1 queue', short: '1', icon: 'server' })
    const store = newStore()
    expect(store.state.status.queueServers).toBe(false)
    store.dispatch('status/setStatus', { queueServers: [{ id: 'q1' }], sites: [] })
    expect(store.state.status.queueServers).toEqual([{ id: 'q1' }])
    expect(Object.keys(JSON.parse(store.state.status.statusText))).toEqual(['preferences', 'jobs', 'webServers', 'databases', 'mailServers', 'cacheServers', 'queueServers', 'sites', 'build'])
  })

  it('gets its texts in the page, the add, label and removal dialogs, and its own dialog', () => {
    expect(pageTexts('queueServer').empty).toBe('No queues yet')
    expect([ADD_TITLES.queueServer, NOTHING_TO_OFFER.queueServer, REMOVE_LINKS.queueServer]).toEqual(['Start New Queue', 'No queue server installed yet.', 'Remove Queue'])
    expect(Object.keys(REMOVE_TEXTS)).toEqual([...REAL, 'queueServer', 'site'])
    expect(REMOVE_TEXTS.queueServer.button).toBe('Remove queue')
    expect(overlayComponents['queue-env-info']).toBeTruthy()
  })

  it('gets its runtime offers and its choice into the creation body', () => {
    const record = { ID: 'rabbit-4', Kind: 'queueserver', Engine: 'rabbitmq', Version: '4.0', RootDir: '/r/bin/rabbit-4' }
    const offers = runtimeOffers([record], [])
    expect(Object.keys(offers)).toEqual(['webServers', 'languages', 'databases', 'mailServers', 'cacheServers', 'queueServers'])
    expect(offers.queueServers).toEqual([record])
    expect(hasOffer('queueServer', offers)).toBe(true)
    const choices = { queueServers: 'rabbit-4' }
    expect(addInstanceBody('queueServer', { name: 'Q1', color: '#123456', choices })).toEqual({
      postData: { name: 'Q1', color: '#123456', kind: 'queueServer', selectedQueueServer: 'rabbit-4' },
    })
  })

  it('gets its start, stop and port routes', async () => {
    const api = fakeApi({
      'POST /v1/queueengine/start?queueId=q%201': () => ({ ok: true }),
      'POST /v1/queueengine/stop?queueId=q%201': () => ({ ok: true }),
      'POST /v1/queueengine/port': () => ({ ok: true }),
    })
    await SERVICE_ROUTES.queueServer.start(api, 'q 1')
    await SERVICE_ROUTES.queueServer.stop(api, 'q 1')
    const data = changePortData('queueServer', { id: 'q 1', port: 5672 })
    expect(data).toEqual({ service: 'amqp', currentPort: 5672, queueId: 'q 1' })
    expect(portTitle(data.service)).toBe('Change AMQP Port')
    await portRequest(data.service, data, '5673').send(api)
    expect(api.post.mock.calls.map((c) => c[0])).toEqual(['/v1/queueengine/start?queueId=q%201', '/v1/queueengine/stop?queueId=q%201', '/v1/queueengine/port'])
    expect(api.post.mock.calls[2][1]).toEqual({ port: 5673, webId: null, dbId: null, cacheId: null, queueId: 'q 1' })
  })
})
