import { describe, expect, it } from 'vitest'
import { addFormFrom, canSubmit, domainProblem, editFormFrom, emptySiteForm, setUseHttps, siteAddress, siteBody } from '../../src/main/composables/siteForm.js'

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
    ['no draft, two web servers: none chosen', null, [{ id: 'w1' }, { id: 'w2' }], { webServerID: '' }],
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
    expect(form).toEqual({ domainInput: 'x.test', siteRoot: '/srv/x', webServerID: 'w1', useHttps: true, forceHttps: true, allowDirectoryListing: true, selectedNodeBinaryId: 'n1' })
    expect(editFormFrom({ domain: 'y.test', node: { version: '20.1.0' } }).selectedNodeBinaryId).toBe('')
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
