import { describe, expect, it } from 'vitest'
import { addFormFrom, applySiteDefaults, canSubmit, defaultNodeId, defaultWebServerId, domainProblem, editFormFrom, emptySiteForm, setUseHttps, siteAddress, siteBody } from '../../src/main/composables/siteForm.js'

describe('site form', () => {
  it.each([
    ['both empty', '', '', false],
    ['one-character domain', 'a', '/srv/a', false],
    ['one-character folder', 'ab', '/', false],
    ['two characters each', 'ab', '/s', false],
    ['a short full name', 'a.b', '/s', true],
    ['a full site', 'shop.test', '/srv/shop', true],
    ['a domain the agent refuses', 'shop', '/srv/shop', false],
  ])('Submit with %s: %s', (_name, domainInput, siteRoot, want) => {
    expect(canSubmit({ ...emptySiteForm(), domainInput, siteRoot })).toBe(want)
  })

  // The field says what is wrong before the agent is asked.
  it.each([
    ['', ''],
    ['shop.test', ''],
    [' Shop.Test ', ''],
    ['api.shop-1.test', ''],
    ['shop', 'Add an ending after a dot: shop.test, for example.'],
    ['my_site.test', 'Use only letters, digits, "-" and dots: a name like shop.test.'],
    ['shop..test', 'A dot needs a name on both sides: a name like shop.test.'],
    ['shop.test.', 'A dot needs a name on both sides: a name like shop.test.'],
    ['blog-.test', 'No part of the name may start or end with "-".'],
    [`${'a'.repeat(64)}.test`, 'Each part between dots is at most 63 characters long.'],
    [`${'a'.repeat(50)}.`.repeat(5) + 'test', 'The name is at most 253 characters long.'],
    ['10.0.0.1', 'An IP address is not a site name: use a name like shop.test.'],
  ])('domain %j: %j', (text, want) => {
    expect(domainProblem(text)).toBe(want)
  })

  it.each([
    ['no draft, one web server: it is chosen', null, [{ id: 'w1' }], { webServerID: 'w1' }],
    ['no draft, two web servers: the first run\'s', null, [{ id: 'w1' }, { id: 'web-default' }], { webServerID: 'web-default' }],
    ['no draft, two web servers: the running one', null, [{ id: 'w1' }, { id: 'w2', running: true }], { webServerID: 'w2' }],
    ['no draft, two stopped web servers: the first', null, [{ id: 'w1' }, { id: 'w2' }], { webServerID: 'w1' }],
    ['no web servers yet (status not there, agent down)', null, false, { webServerID: '' }],
    ['the user chose none: it stays none', { formDraft: { webServerID: '', webServerChosen: true } }, [{ id: 'w1' }], { webServerID: '', webServerChosen: true }],
    [
      'the draft of the trip to the binaries dialog comes back whole',
      { formDraft: { domainInput: 'a.test', siteRoot: '/s', webServerID: 'w2', useHttps: true, forceHttps: true, allowDirectoryListing: true, selectedNodeBinaryId: 'node-20' } },
      [{ id: 'w1' }],
      { domainInput: 'a.test', siteRoot: '/s', webServerID: 'w2', useHttps: true, forceHttps: true, allowDirectoryListing: true, selectedNodeBinaryId: 'node-20' },
    ],
    ['a draft with a missing or mistyped field gives the start value', { formDraft: { domainInput: 7, siteRoot: '/s' } }, [], { domainInput: '', siteRoot: '/s' }],
    ['a draft cannot force HTTPS without HTTPS', { formDraft: { useHttps: false, forceHttps: true } }, [], { useHttps: false, forceHttps: false }],
  ])('%s', (_name, data, servers, want) => {
    expect(addFormFrom(data, servers)).toMatchObject(want)
  })

  it('the edit form starts from the site', () => {
    const form = editFormFrom({ domain: 'x.test', path: '/srv/x', id: 's1', webServerID: 'w1', ssl: { enabled: true, forceHttps: true }, allowDirectoryListing: true, node: { binaryId: 'n1' } })
    expect(form).toEqual({ domainInput: 'x.test', siteRoot: '/srv/x', webServerID: 'w1', useHttps: true, forceHttps: true, allowDirectoryListing: true, selectedNodeBinaryId: 'n1', webServerChosen: true, nodeChosen: true })
    expect(editFormFrom({ domain: 'y.test', node: { version: '20.1.0' } }).selectedNodeBinaryId).toBe('')
  })

  // The defaults the add dialog shows are the ones the site gets: the Node
  // the agent would give it by itself (its newest installed one).
  const node = (id, version, rootDir = '/n') => ({ ID: id, Kind: 'node', Version: version, RootDir: rootDir })
  it.each([
    ['none installed', [], ''],
    ['the only one', [node('node-18', '18.20.1')], 'node-18'],
    ['the newest by numbers, not text', [node('node-9', '9.11.2'), node('node-20', '20.20.2'), node('node-18', '18.20.1')], 'node-20'],
    ['a listed but not installed one is left out', [node('node-22', '22.1.0', ''), node('node-20', '20.20.2')], 'node-20'],
    ['another kind is left out', [{ ID: 'php-8', Kind: 'php', Version: '8.4.1', RootDir: '/p' }, node('node-20', '20.1.0')], 'node-20'],
    ['a patch level decides', [node('a', '20.9.0'), node('b', '20.10.0')], 'b'],
  ])('default Node: %s', (_name, records, want) => {
    expect(defaultNodeId(records)).toBe(want)
  })

  it.each([
    ['nothing chosen: both defaults', {}, { webServerID: 'w2', selectedNodeBinaryId: 'node-20' }],
    ['Node none chosen by the user', { nodeChosen: true }, { webServerID: 'w2', selectedNodeBinaryId: '' }],
    ['web server none chosen by the user', { webServerChosen: true }, { webServerID: '', selectedNodeBinaryId: 'node-20' }],
    ['values already there stay', { webServerID: 'w1', selectedNodeBinaryId: 'node-18' }, { webServerID: 'w1', selectedNodeBinaryId: 'node-18' }],
  ])('defaults: %s', (_name, start, want) => {
    const form = { ...emptySiteForm(), ...start }
    applySiteDefaults(form, { webServers: [{ id: 'w1' }, { id: 'w2', running: true }], nodeRecords: [node('node-20', '20.20.2')] })
    expect(form).toMatchObject(want)
    expect(siteBody(form)).not.toHaveProperty('webServerChosen')
  })

  it('a default web server is none only without web servers', () => {
    expect([defaultWebServerId([]), defaultWebServerId(null), defaultWebServerId([{ name: 'no id' }])]).toEqual(['', '', ''])
  })

  it.each([
    ['on then force then off', [true, 'force', false], { enabled: false, forceHttps: false }],
    ['on and force', [true, 'force'], { enabled: true, forceHttps: true }],
    ['on only', [true], { enabled: true, forceHttps: false }],
    ['force without https (a stale flag)', ['force'], { enabled: false, forceHttps: false }],
  ])('HTTPS %s', (_name, steps, ssl) => {
    const form = { ...emptySiteForm(), domainInput: 'a.test', siteRoot: '/s' }
    for (const step of steps) {
      if (step === 'force') form.forceHttps = true
      else setUseHttps(form, step)
    }
    expect(siteBody(form).ssl).toEqual(ssl)
  })

  it('the bodies the agent takes', () => {
    const form = { ...emptySiteForm(), domainInput: ' Shop.Test ', siteRoot: '/srv/shop', useHttps: true, allowDirectoryListing: true }
    expect(siteBody(form)).toEqual({ domain: ' Shop.Test ', siteRoot: '/srv/shop', webServerID: '', ssl: { enabled: true, forceHttps: false }, allowDirectoryListing: true })
    expect(siteBody(form, 's1').siteID).toBe('s1')
    expect(siteAddress(form)).toBe('https:// Shop.Test ')
    expect(siteAddress({ ...form, useHttps: false, domainInput: 'b.test' })).toBe('http://b.test')
  })
})
