import { describe, expect, it } from 'vitest'
import { customInstallRunning, displayName, groupRecords, isInstallable } from '../../src/main/composables/binariesList.js'
import { runtimeBadge, statusLabel } from '../../src/main/composables/runtimeRecords.js'

const r = (ID, Kind, Version, extra = {}) => ({ ID, Kind, Engine: extra.Engine || Kind, Version, ...extra })

describe('binaries dialog groups', () => {
  const records = [
    r('redis-7', 'cacheServer', '7.0.15', { Engine: 'redis', RootDir: '/b/redis' }),
    r('php-8.9', 'php', '8.9.0', { sourceUrl: 'u' }),
    r('php-8.10', 'php', '8.10.1', { sourceUrl: 'u' }),
    r('php-8.2', 'php', '8.2.36', { RootDir: '/b/php' }),
    r('mail', 'mailserver', '2.2.1', { RootDir: '/b/mail' }),
    r('x', '', '1'),
    r('nginx', 'webserver', '1.22.1', { Engine: 'nginx' }),
    r('node-20', 'node', '20.1.0', { NpmVersion: '10.2.4', RootDir: '/b/node' }),
    r('c-php', 'php', '8.3.0', { isCustom: true, sourceUrl: 'u' }),
    r('c-tool', 'tool', '1.0', { isCustom: true }),
  ]

  it('orders the groups by kind, then the others alphabetically, with counts', () => {
    const groups = groupRecords(records)
    expect(groups.map((g) => [g.key, g.label, g.records.length])).toEqual([
      ['php', 'PHP Runtimes', 3],
      ['node', 'Node.js Runtimes', 1],
      ['webserver', 'Web Servers', 1],
      ['cacheserver', 'Caches', 1],
      ['mailserver', 'Mailserver', 1],
      ['other', 'Other', 1],
    ])
    expect(groupRecords(records, { custom: true }).map((g) => [g.key, g.records.length])).toEqual([
      ['custom:php', 1],
      ['custom:tool', 1],
    ])
  })

  it('puts installed records first, then the newest (8.10 before 8.9)', () => {
    expect(groupRecords(records)[0].records.map((x) => x.ID)).toEqual(['php-8.2', 'php-8.10', 'php-8.9'])
  })

  it.each([
    [r('p', 'php', ''), 'PHP unknown'],
    [r('p', 'PHP', '8.2.1'), 'PHP 8.2.1'],
    [r('n', 'node', '20.1.0', { NpmVersion: '10.2.4' }), 'Node 20.1.0 (npm 10.2.4)'],
    [r('n', 'node', ''), 'Node unknown'],
    [{ Kind: 'webserver', Version: '1.0' }, 'Web 1.0'],
    [{ Kind: 'database', Engine: 'mariadb', Version: '10.11.19' }, 'mariadb 10.11.19'],
    [{ Kind: 'database' }, 'DB'],
    [{ Kind: 'cacheServer', Engine: 'redis', Version: '7' }, 'redis 7'],
    [{ Kind: 'tool' }, 'tool'],
    [{}, 'Binary'],
  ])('%j is named %s', (record, name) => {
    expect(displayName(record)).toBe(name)
  })

  it.each([
    ['installed', { RootDir: '/b' }, false],
    ['with an address', { sourceUrl: 'http://x/a.zip' }, true],
    ['neither: only Remove is offered', {}, false],
  ])('installable when %s: %s', (_name, record, want) => {
    expect(isInstallable(record)).toBe(want)
  })

  it.each([
    ['custom installed', { ID: 'c', isCustom: true, RootDir: '/b/c' }, 'Custom · local · Installed'],
    ['custom not installed', { ID: 'c', isCustom: true, catalogSource: 'https://c.test/x.json' }, 'Custom · catalog'],
    ['installing', { ID: 'php-8' }, 'Installing…'],
  ])('the dialog badge: %s', (_name, record, text) => {
    const jobs = [{ title: 'Installing php-8.4' }]
    expect(runtimeBadge(record, jobs, { customInstalled: true }).text).toBe(text)
  })

  it('the pickers keep the custom badge without the suffix', () => {
    expect(statusLabel({ ID: 'c', isCustom: true, RootDir: '/b/c' }, [])).toBe('Custom · local')
  })

  it('follows custom installs only', () => {
    const jobs = [{ title: 'Installing c-php' }]
    expect(customInstallRunning(records, jobs)).toBe(true)
    expect(customInstallRunning(records, [{ title: 'Installing php-8.9' }])).toBe(false)
    expect(customInstallRunning(records, [{ title: 'Installing c-php', finished: 'x' }])).toBe(false)
  })
})
