import { afterEach, describe, expect, it, vi } from 'vitest'
import { chooseTargets, createFirstRun, NGINX_MISSING_TEXT, PHP_MISSING_TEXT, versionHasPrefix, failureAdvice, GENERAL_ADVICE, NETWORK_ADVICE } from '../../src/main/composables/firstRun.js'
import { fakeApi, newStore, replyError, settle } from './helpers.js'

const php = (version, extra = {}) => ({ ID: `php-${version}`, Kind: 'php', Engine: 'php', Version: version, ...extra })
const nginx = (version, extra = {}) => ({ ID: `nginx-${version}`, Kind: 'webserver', Engine: 'nginx', Version: version, ...extra })
const url = { sourceUrl: 'http://127.0.0.1:1/a.zip' }

describe('first-run targets', () => {
  it.each([
    ['8.4', '8.4', true],
    ['8.4.12', '8.4', true],
    ['8.40', '8.4', false],
    ['8.40.1', '8.4', false],
    ['8.3.9', '8.4', false],
    ['1.29.4', '1.29.4', true],
    ['1.29.41', '1.29.4', false],
  ])('%s has the prefix %s: %s', (version, prefix, want) => {
    expect(versionHasPrefix(version, prefix)).toBe(want)
  })

  it.each([
    ['the exact version before a patch release listed first', [php('8.4.12'), php('8.4'), nginx('1.29.4')], 'php-8.4', 'nginx-1.29.4'],
    ['a patch release when the exact one is missing', [php('8.3.1'), php('8.4.12'), nginx('1.29.4.1')], 'php-8.4.12', 'nginx-1.29.4.1'],
    ['8.40 is not 8.4: the newest is taken instead', [php('8.40'), php('8.41'), nginx('1.29.4')], 'php-8.41', 'nginx-1.29.4'],
    ['the catalogue of the distribution: its newest', [php('8.1.2'), php('8.2.29'), nginx('1.22.1')], 'php-8.2.29', 'nginx-1.22.1'],
    ['of equal versions the first listed (the catalogue comes first)', [php('8.2.1', { ID: 'official' }), php('8.2.1', { ID: 'user' }), nginx('1.22.1')], 'official', 'nginx-1.22.1'],
    ['nginx by engine, case aside; apache is not nginx', [php('8.4'), { ID: 'a', Kind: 'webserver', Engine: 'apache', Version: '1.29.4' }, { id: 'n', kind: 'WebServer', engine: 'NGINX', version: '1.20' }], 'php-8.4', 'n'],
    ['nothing of a kind', [nginx('1.29.4')], null, 'nginx-1.29.4'],
  ])('%s', (_name, records, phpId, nginxId) => {
    const t = chooseTargets(records)
    expect(t.php ? t.php.ID : null).toBe(phpId)
    expect(t.nginx ? t.nginx.ID || t.nginx.id : null).toBe(nginxId)
  })
})

// The chain against a stand-in agent: `catalogue` is what the list route
// answers; installs answer with one job the test then finishes.
function chain(catalogue, routes = {}) {
  const store = newStore()
  const calls = []
  const api = fakeApi({
    'GET /v1/runtimes/list-with-remote': () => ({ binaries: catalogue() }),
    'POST /v1/runtimes/install-binary': (body) => {
      calls.push(['install', body.binaryId])
      return { jobs: [...store.state.status.jobs, { id: `job-${body.binaryId}-${calls.length}`, title: `Installing ${body.binaryId}`, started: 'x' }] }
    },
    'POST /v1/instances/add-new': (body) => {
      calls.push(['add', body.postData])
      return { ok: true }
    },
    ...routes,
  })
  const actions = { reloadBinaries: vi.fn(async () => null), reloadConfig: vi.fn(async () => null) }
  const writeText = vi.fn(async () => true)
  const run = createFirstRun({ store, api, actions, writeText })
  const finish = async (id, extra = {}) => {
    const jobs = store.state.status.jobs.map((j) => (j.title === `Installing ${id}` && !j.finished ? { ...j, finished: 'y', ...extra } : j))
    await store.dispatch('status/setJobs', jobs)
    await settle()
    await settle()
  }
  return { store, api, actions, run, calls, finish, writeText }
}

const states = (run) => Object.fromEntries(Object.entries(run.state.steps).map(([k, v]) => [k, v.state]))

describe('first-run chain', () => {
  let current
  afterEach(() => current && current.run.dispose())

  it('installs PHP, then nginx, then makes the web server of both', async () => {
    const installed = new Set()
    const catalogue = () => [php('8.2.29', { ...url, RootDir: installed.has('php-8.2.29') ? '/r/php' : '' }), nginx('1.22.1', url)]
    current = chain(catalogue)
    const { run, calls, finish } = current
    await run.start()
    expect(states(run)).toEqual({ php84: 'running', nginx: 'pending', server: 'pending', done: 'pending' })
    expect(calls).toEqual([['install', 'php-8.2.29']])
    installed.add('php-8.2.29')
    await finish('php-8.2.29')
    expect(run.state.steps.php84).toEqual({ state: 'success', sub: 'Installed.' })
    expect(calls.at(-1)).toEqual(['install', 'nginx-1.22.1'])
    await finish('nginx-1.22.1')
    expect(calls.at(-1)).toEqual([
      'add',
      { name: 'Default Web Server', color: '#1f3c7f', kind: 'webServer', selectedWebServer: 'nginx-1.22.1', selectedBackendLanguage: 'php-8.2.29' },
    ])
    expect(states(run)).toEqual({ php84: 'success', nginx: 'success', server: 'success', done: 'success' })
    expect(run.state.complete).toBe(true)
    expect(current.actions.reloadConfig).toHaveBeenCalledWith(true)
    expect(current.store.state.spinner.spinnerVisible).toBe(false)
  })

  it.each([
    ['PHP 8.4 not found in catalog.', NETWORK_ADVICE],
    ['download https://zentrova.dev/php.zip: HTTP 404', NETWORK_ADVICE],
    ['connect to 127.0.0.1:9 failed: connection refused', NETWORK_ADVICE],
    ['checksum verification failed', GENERAL_ADVICE],
    ['Missing PHP/Nginx binary IDs for instance creation.', GENERAL_ADVICE],
  ])('a step failing with %j is advised', (message, advice) => {
    expect(failureAdvice(message)).toBe(advice)
  })

  it('skips what is installed and creates the server at once', async () => {
    current = chain(() => [php('8.4', { RootDir: '/r/php' }), nginx('1.29.4', { RootDir: '/r/ngx' })])
    await current.run.start()
    await settle()
    expect(current.run.state.steps.php84.sub).toBe('Already installed (/r/php)')
    expect(current.calls.map((c) => c[0])).toEqual(['add'])
    expect(current.run.state.complete).toBe(true)
  })

  it.each([
    ['no PHP at all', () => [nginx('1.29.4', url)], 'php84', PHP_MISSING_TEXT],
    ['no nginx: the PHP step already fails', () => [php('8.4', url)], 'php84', NGINX_MISSING_TEXT],
    ['not installable', () => [php('8.4'), nginx('1.29.4', url)], 'php84', 'Binary not installable: PHP 8.4'],
  ])('%s', async (_name, catalogue, step, message) => {
    current = chain(catalogue)
    await current.run.start()
    expect(current.run.state.steps[step]).toEqual({ state: 'error', sub: message })
    expect(current.run.state.error).toBe(message)
    expect(current.calls).toEqual([])
  })

  it('a failed job stops the chain; a retry follows the new job, not the old failure', async () => {
    current = chain(() => [php('8.4', url), nginx('1.29.4', url)])
    const { run, calls, finish, store } = current
    await run.start()
    await finish('php-8.4', { error: 'checksum verification failed' })
    expect(run.state.steps.php84).toEqual({ state: 'error', sub: 'checksum verification failed' })
    expect(calls).toEqual([['install', 'php-8.4']])
    await run.retry()
    expect(states(run)).toEqual({ php84: 'running', nginx: 'pending', server: 'pending', done: 'pending' })
    // A list refresh that still holds the failed job changes nothing.
    await store.dispatch('status/setJobs', [...store.state.status.jobs])
    await settle()
    expect(run.state.steps.php84.state).toBe('running')
    await finish('php-8.4')
    expect(run.state.steps.php84.state).toBe('success')
    expect(calls.at(-1)).toEqual(['install', 'nginx-1.29.4'])
  })

  it('closed during the PHP download: the job goes on, nothing more is started', async () => {
    current = chain(() => [php('8.4', url), nginx('1.29.4', url)])
    await current.run.start()
    current.run.dispose()
    await current.finish('php-8.4')
    expect(current.calls).toEqual([['install', 'php-8.4']])
    expect(current.run.state.steps.nginx.state).toBe('pending')
  })

  it('a cancelled job stops the chain with its own text', async () => {
    current = chain(() => [php('8.4', url), nginx('1.29.4', url)])
    await current.run.start()
    await current.finish('php-8.4', { cancelled: true })
    expect(current.run.state.steps.php84).toEqual({ state: 'error', sub: 'Installation cancelled.' })
  })

  it('a refused server creation fails the server step with the agent text', async () => {
    current = chain(() => [php('8.4', { RootDir: '/p' }), nginx('1.29.4', { RootDir: '/n' })], {
      'POST /v1/instances/add-new': () => {
        throw replyError(400, 'Bad Request', 'web server binary not found')
      },
    })
    await current.run.start()
    await settle()
    expect(current.run.state.steps.server).toEqual({ state: 'error', sub: 'web server binary not found' })
    expect(current.run.state.complete).toBe(false)
    expect(current.store.state.spinner.spinnerVisible).toBe(false)
  })

  it('copies its state for support', async () => {
    current = chain(() => [nginx('1.29.4', url)])
    await current.run.start()
    const info = JSON.parse(current.run.debugInfo(new Date('2026-01-02T03:04:05.678Z')))
    expect(info.steps.php84).toEqual({ state: 'error', sub: PHP_MISSING_TEXT })
    expect(info.phpBin).toBe(null)
    expect(info.nginxBin).toEqual({ ID: 'nginx-1.29.4', Kind: 'webserver', Engine: 'nginx', Version: '1.29.4', RootDir: '' })
    expect(info.binariesCount).toBe(1)
    expect(info.ts).toBe('2026-01-02T03:04:05.678Z')
    await current.run.copyDebugInfo()
    expect(current.writeText).toHaveBeenCalledOnce()
    expect(current.store.state.global_messaging.message).toEqual({ type: 'success', text: 'Copied debug info.' })
  })
})
