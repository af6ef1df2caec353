// The first-run setup against the real agent: an installation whose
// configuration holds no site and no server, and whose PHP and nginx are
// offered only by the catalogue served here, gets them installed and a web
// server made of the two, which then starts and answers. The first PHP
// download fails, so the failed state, its Retry and the retry's own job are
// seen too.

import { readFileSync, writeFileSync } from 'node:fs'
import { request } from 'node:http'
import { join } from 'node:path'
import { archiveRuntime, gate, publishCatalogue } from './catalogue.mjs'
import { agentCall, check, shot, sleep, waitFor } from './kit.mjs'

const PHP = 'php-8.2.36'
const NGINX = 'nginx-1.22.1'

export const options = {
  async beforeAgent(ctx) {
    // Only the preferences and the agent's own settings stay.
    const yaml = readFileSync(join(ctx.root, 'Zentrova.yaml'), 'utf8')
    writeFileSync(join(ctx.root, 'Zentrova.yaml'), yaml.slice(0, yaml.indexOf('\nsites:') + 1))
    const php = archiveRuntime(ctx, PHP, { kind: 'php', engine: 'php', version: '8.2.36' })
    const nginx = archiveRuntime(ctx, NGINX, { kind: 'webserver', engine: 'nginx', version: '1.22.1' })
    publishCatalogue(ctx, [php, nginx])
    // The first PHP download fails; the second waits until the scenario has
    // looked at the running step.
    ctx.phpGate = gate()
    let attempts = 0
    const serve = ctx.site.routes.get(`/archives/${PHP}.zip`)
    ctx.site.routes.set(`/archives/${PHP}.zip`, async (req, res) => {
      attempts += 1
      if (attempts === 1) return res.writeHead(500).end('mirror down')
      await ctx.phpGate.promise
      return serve(req, res)
    })
  },
}

function httpGet(port) {
  return new Promise((ok, fail) => {
    const req = request({ host: '127.0.0.1', port, path: '/', timeout: 5000 }, (res) => {
      res.resume()
      res.on('end', () => ok({ status: res.statusCode, server: String(res.headers.server || '') }))
    })
    req.on('timeout', () => req.destroy(new Error('timed out')))
    req.on('error', fail)
    req.end()
  })
}

export default async function run(ctx) {
  const page = await ctx.newMainPage()
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
  const setup = page.locator('.overlay--active [data-test="dialog-first-run"]')
  await setup.waitFor()
  check(true, 'an empty configuration opens the first-run setup')
  const step = (key) => setup.locator(`[data-step="${key}"]`)
  const shootBoth = async (name) => {
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
      await shot(page, `${name}-${theme}`)
    }
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
  }

  // The failed download stops the chain with Retry and the debug copy.
  await waitFor('the PHP step to fail', async () => (await step('php84').getAttribute('data-state')) === 'error', 30000)
  check((await step('php84').innerText()).includes('Downloading PHP 8.2.36'), 'the step names the PHP the catalogue offers')
  check((await step('nginx').getAttribute('data-state')) === 'pending', 'nginx waits')
  await setup.getByRole('button', { name: 'Retry setup' }).waitFor()
  await setup.getByRole('button', { name: 'Copy debug info' }).waitFor()
  check((await setup.locator('.api-error').count()) === 0, 'the failure shows once, in its step, not again in a box above')
  check(await setup.locator('[data-test="first-run-advice"]').isVisible(), `the failure comes with what to do (${await setup.locator('[data-test="first-run-advice"]').innerText()})`)
  await sleep(350)
  await shootBoth('firstrun-failed')

  // Retry follows the new job, not the failed one still in the job list.
  await setup.getByRole('button', { name: 'Retry setup' }).click()
  await waitFor('the PHP download running again', async () => (await step('php84').getAttribute('data-state')) === 'running' && (await step('php84').innerText()).includes('8.2.36'))
  await page.locator('.app-spinner').waitFor({ state: 'detached' })
  check((await setup.locator('.api-error').count()) === 0, 'the retry clears the error')
  await shootBoth('firstrun-running')
  ctx.phpGate.open()
  await waitFor('All set', async () => (await step('done').getAttribute('data-state')) === 'success', 90000)
  check((await step('done').innerText()).includes('Zentrova is ready.'), 'the chain ends at "All set"')
  check((await step('php84').innerText()).includes('Installed.') && (await step('nginx').innerText()).includes('Installed.'), 'both runtimes were installed by jobs')
  await setup.getByRole('button', { name: 'Continue' }).waitFor()
  await sleep(200)
  await shootBoth('firstrun-complete')

  const status = await agentCall('GET', '/v1/status')
  check(status.webServers.length === 1 && status.webServers[0].name === 'Default Web Server', 'the agent has the default web server')
  const server = status.webServers[0]
  await agentCall('POST', `/v1/webengine/start?webId=${encodeURIComponent(server.id)}`)
  const port = server.ports && server.ports.http
  const res = await waitFor('the new web server to answer', () => httpGet(port))
  check(/nginx/i.test(res.server), `the web server answers on port ${port} as nginx (${res.status} ${res.server})`)

  await setup.getByRole('button', { name: 'Continue' }).click()
  await page.locator('.overlay').waitFor({ state: 'detached' })
  check(true, 'Continue closes the setup')
}
