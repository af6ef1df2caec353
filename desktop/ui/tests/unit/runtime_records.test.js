import { describe, expect, it } from 'vitest'
import {
  binaryTooltip,
  catalogSourceDetail,
  installProgress,
  isInstalling,
  recordsOf,
  runtimeTitle,
  statusLabel,
} from '../../src/main/composables/runtimeRecords.js'

const installing = [{ id: 'j1', title: 'Installing php-8.3.4', started: '2026-01-01T00:00:00Z' }]
const finished = [{ id: 'j1', title: 'Installing php-8.3.4', finished: '2026-01-01T00:01:00Z' }]

describe('runtime badges', () => {
  it.each([
    ['catalogue entry, nothing running', { ID: 'php-8.3.4' }, [], ''],
    ['catalogue entry being installed', { ID: 'php-8.3.4' }, installing, 'Installing…'],
    ['installation finished but list not refreshed', { ID: 'php-8.3.4' }, finished, ''],
    ['installed while a job still names it', { ID: 'php-8.3.4', RootDir: '/r/php', ManagedByZentrova: true }, installing, 'Installed'],
    ['custom from the local file', { ID: 'x', isCustom: true, catalogSource: '' }, [], 'Custom · local'],
    ['custom from a catalogue address', { ID: 'x', isCustom: true, catalogSource: 'https://c.test/c.json' }, [], 'Custom · catalog'],
    ['installed by the user', { ID: 'p', RootDir: '/opt/php' }, [], 'User installed'],
    ["laid out from the distribution's packages", { ID: 'php-8.2.x', RootDir: '/r/bin/php-8.2.x', Platform: 'linux' }, [], 'Installed'],
    ['managed and installed', { ID: 'p', RootDir: '/r/p', ManagedByZentrova: true }, [], 'Installed'],
    ['lowerCamelCase keys', { id: 'p', rootDir: '/r/p', managedByZentrova: true }, [], 'Installed'],
    ['a job of another runtime', { ID: 'php-8.2.1' }, installing, ''],
  ])('%s', (_name, record, jobs, label) => {
    expect(statusLabel(record, jobs)).toBe(label)
  })

  it.each([
    ['bytes and percent', [{ ...installing[0], message: 'Downloading zip file… 45% (12.0 MB of 27.0 MB)' }], { text: 'Downloading zip file… 45% (12.0 MB of 27.0 MB)', percent: 45 }],
    ['bytes only (no size known)', [{ ...installing[0], message: 'Downloading zip file… 12.0 MB' }], { text: 'Downloading zip file… 12.0 MB', percent: null }],
    ['no words yet', installing, { text: 'Starting…', percent: null }],
    ['the job has ended', finished, null],
  ])('install progress: %s', (_, jobs, want) => {
    expect(installProgress({ ID: 'php-8.3.4' }, jobs)).toEqual(want)
  })

  it('installing needs an id', () => {
    expect(isInstalling({}, [{ title: 'Installing ' }])).toBe(false)
  })
})

describe('runtime tooltips and titles', () => {
  it.each([
    ['installed', { RootDir: '/r/php' }, '/r/php'],
    ['installed custom', { RootDir: '/r/php', isCustom: true, catalogSource: 'local' }, '/r/php\nSource: custom-binaries.json'],
    ['not installed with an address', { sourceUrl: 'https://s.test/php.zip', isCustom: true }, 'https://s.test/php.zip'],
    ['not installed custom', { isCustom: true, CatalogSource: 'https://c.test/c.json' }, 'Source: https://c.test/c.json'],
    ['nothing known', {}, ''],
  ])('%s', (_name, record, tooltip) => {
    expect(binaryTooltip(record)).toBe(tooltip)
  })

  it('reads the list under either key and names npm when known', () => {
    expect(recordsOf({ Binaries: [{ ID: 'a' }] })).toHaveLength(1)
    expect(recordsOf({})).toEqual([])
    expect(catalogSourceDetail({ catalogSource: 'local' })).toBe('custom-binaries.json')
    expect(runtimeTitle({ Version: '20.11.1', NpmVersion: '10.2.4' }, 'Node')).toBe('Node 20.11.1 (npm 10.2.4)')
    expect(runtimeTitle({ Version: '20.11.1' }, 'Node')).toBe('Node 20.11.1')
  })
})
