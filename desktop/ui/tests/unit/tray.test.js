import { describe, expect, it, vi } from 'vitest'
import { AGENT_DOWN_TEXT, agentDownResult, bulkResult, countRows, createAgentClient, listsOf, shownLists } from '../../src/tray/tray.js'
import { createTrayState } from '../../src/tray/trayState.js'

const STATUS = {
  webServers: [
    { id: 'w1', name: 'Apache', running: true },
    { id: 'w2', name: 'Shop', running: true },
  ],
  databases: [{ id: 'd1', name: 'MariaDB', running: true }],
  mailServers: [{ id: 'm1', running: true }],
  cacheServers: [{ id: 'c1', running: true }],
  sites: [{ id: 's1', WebServerID: 'w1' }],
}

// A fetch in front of an agent that answers `STATUS` until `down()`, then
// refuses every connection, as a killed agent's port does.
function fakeAgent() {
  let up = true
  const sent = []
  const fetchFn = vi.fn(async (url, init) => {
    sent.push(`${init?.method || 'GET'} ${url.replace('http://a', '')}`)
    if (!up) throw new TypeError('Failed to fetch')
    return { ok: true, status: 200, json: async () => STATUS }
  })
  return { client: createAgentClient('http://a', fetchFn), sent, down: () => (up = false), up: () => (up = true) }
}

function tray(agent, invoke = vi.fn(async () => null)) {
  return createTrayState({ agent: agent.client, invoke, desktopAvailable: async () => false })
}

describe('tray with the agent down', () => {
  it('shows no server running once the agent stops answering, and its counts again when it is back', async () => {
    const agent = fakeAgent()
    const t = tray(agent)
    await t.fetchStatus()
    expect(t.agentDown.value).toBe(false)
    expect(t.rows.value.map((r) => r.on)).toEqual([true, true, true, true, true])
    agent.down()
    await t.fetchStatus()
    expect(t.agentDown.value).toBe(true)
    expect(t.rows.value.map((r) => r.text)).toEqual(['0 web servers running', '0 databases running', '0 inboxes running', '0 caches running', '1 site'])
    expect(t.rows.value.every((r) => !r.on)).toBe(true)
    t.showPanel('webServers')
    expect(t.panelList.value.map((s) => s.running)).toEqual([false, false])
    agent.up()
    await t.fetchStatus()
    expect(t.agentDown.value).toBe(false)
    expect(t.rows.value[0].text).toBe('2 web servers running')
    t.stop()
  })

  it.each([
    ['stop', 'The agent is not running: nothing stopped. Start it first.'],
    ['start', 'The agent is not running: nothing started. Start it first.'],
    ['restart', 'The agent is not running: nothing restarted. Start it first.'],
  ])('%s all with the agent down sends nothing and names the reason', async (action, text) => {
    const agent = fakeAgent()
    const t = tray(agent)
    await t.fetchStatus()
    agent.down()
    await t.fetchStatus()
    agent.sent.length = 0
    await t.bulk(action)
    // One more status request (the agent may be back), no engine call.
    expect(agent.sent).toEqual(['GET /v1/status'])
    expect(t.actionMsg.value).toEqual({ ok: false, text })
    expect(agentDownResult(action).text).toBe(text)
    t.stop()
  })

  it('a bulk action the agent stops answering during names it', async () => {
    const agent = fakeAgent()
    const t = tray(agent)
    await t.fetchStatus()
    agent.down()
    await t.bulk('stop')
    expect(t.actionMsg.value).toEqual({ ok: false, text: '0/3 stopped.  3 failed. The agent is not running' })
    expect(t.agentDown.value).toBe(true)
    t.stop()
  })

  it("the popup's Start starts the agent and reads the status again", async () => {
    const agent = fakeAgent()
    const invoke = vi.fn(async (command) => {
      if (command === 'start_agent') agent.up()
      return null
    })
    const t = tray(agent, invoke)
    agent.down()
    await t.fetchStatus()
    await t.startAgent()
    expect(invoke).toHaveBeenCalledWith('start_agent')
    expect(t.agentDown.value).toBe(false)
    expect(t.rows.value[0].text).toBe('2 web servers running')
    t.stop()
  })

  it.each([
    ['no connection', async () => Promise.reject(new TypeError('Failed to fetch')), false, AGENT_DOWN_TEXT],
    ['an error reply', async () => ({ ok: false, status: 500, statusText: 'Internal Server Error' }), true, 'Internal Server Error'],
    ['a reply that is no JSON', async () => ({ ok: true, status: 200, json: async () => JSON.parse('<') }), true, 'the reply is not JSON'],
  ])('a status request with %s: answered %s', async (_, fetchFn, answered, message) => {
    const err = await createAgentClient('http://a', fetchFn)
      .get('/v1/status')
      .catch((e) => e)
    expect([err.answered === true, err.message]).toEqual([answered, message])
  })

  it('names the one reason of every failure', () => {
    expect(bulkResult('stop', 0, 2, 2, AGENT_DOWN_TEXT).text).toBe('0/2 stopped.  2 failed. The agent is not running')
    expect(bulkResult('stop', 1, 2, 1, '').text).toBe('1/2 stopped.  1 failed')
  })

  it('keeps the lists as they are while the agent answers', () => {
    const lists = listsOf(STATUS)
    expect(shownLists(lists, false)).toBe(lists)
    expect(countRows(shownLists(lists, true), 0)[0]).toEqual({ panel: 'webServers', on: false, text: '0 web servers running' })
  })
})
