// The site dialogs against the real agent: a site added with HTTPS through
// the add dialog answers by its name over HTTPS with the installation's own
// authority; the edit dialog moves it to another web server and folder; its
// "Remove Site" takes it away. The add dialog's draft survives a trip to the
// binaries dialog and back; it starts from the default web server and the
// Node the site gets, saves the Node it shows, and keeps the user's web
// server across the agent's death and return.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { request } from 'node:https'
import { join } from 'node:path'
import { agentCall, check, shot, sleep, waitFor } from './kit.mjs'

export const options = { privateHosts: true }

// GET https://<domain>/ from the router on 127.0.0.1:443, trusting only the
// installation's authority; resolves { status, body }.
function fetchSite(ctx, domain) {
  const ca = readFileSync(join(ctx.root, 'certs/ca/zentrova-root-ca.pem'))
  return new Promise((ok, fail) => {
    const req = request(
      { host: domain, servername: domain, port: 443, path: '/', ca, lookup: (_h, o, cb) => (o && o.all ? cb(null, [{ address: '127.0.0.1', family: 4 }]) : cb(null, '127.0.0.1', 4)), timeout: 5000 },
      (res) => {
        let body = ''
        res.on('data', (d) => (body += d))
        res.on('end', () => ok({ status: res.statusCode, body }))
      },
    )
    req.on('timeout', () => req.destroy(new Error('timed out')))
    req.on('error', fail)
    req.end()
  })
}

const siteOf = async (domain) => (await agentCall('GET', '/v1/status')).sites.find((s) => (s.domains || []).includes(domain))

export default async function run(ctx) {
  try {
    await scenario(ctx)
  } catch (err) {
    // What the page showed when a step failed, for the test output.
    for (const page of ctx.browser.contexts().flatMap((c) => c.pages())) await shot(page, 'sites-failed').catch(() => {})
    throw err
  }
}

async function scenario(ctx) {
  const folders = { first: join(ctx.tmp, 'shop'), second: join(ctx.tmp, 'shop-next') }
  for (const [name, dir] of Object.entries(folders)) {
    mkdirSync(dir, { recursive: true })
    writeFileSync(join(dir, 'index.html'), `<h1>shop ${name}</h1>\n`)
  }

  // Two web servers to choose from, both running: the installation's
  // Apache and an nginx one made here.
  const before = await agentCall('GET', '/v1/status')
  const apache = before.webServers[0]
  const runtimes = (await agentCall('GET', '/v1/runtimes/search-installed')).binaries
  const idOf = (kind, engine) => runtimes.find((b) => b.Kind === kind && (!engine || b.Engine === engine)).ID
  await agentCall('POST', '/v1/instances/add-new', {
    postData: { name: 'Shop Nginx', color: '#0f766e', kind: 'webServer', selectedWebServer: idOf('webserver', 'nginx'), selectedBackendLanguage: idOf('php') },
  })
  const nginx = (await agentCall('GET', '/v1/status')).webServers.find((w) => w.name === 'Shop Nginx')
  check(!!nginx, 'a second web server (nginx) exists')
  for (const w of [apache, nginx]) await agentCall('POST', `/v1/webengine/start?webId=${encodeURIComponent(w.id)}`)

  const page = await ctx.newMainPage()
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
  const dialogBox = page.locator('.overlay--active .overlay__dialog')
  const shootBoth = async (name) => {
    await sleep(350) // the fade-in
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
      await shot(page, `${name}-${theme}`)
    }
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
  }
  await page.evaluate((dir) => (window.__pickedFolder = dir), folders.first)

  // Add: the draft survives the trip to the binaries dialog.
  await page.locator('[data-test="add-site"]').click()
  const form = dialogBox.locator('[data-test="dialog-add-site"]')
  await form.waitFor()
  const submit = form.locator('[data-test="submit-site"]')
  await form.locator('#site-domain').fill('s')
  check(await submit.isDisabled(), 'Submit stays disabled with a one-character domain and no folder')
  await form.locator('#site-domain').fill('Shop.test')
  await form.getByRole('button', { name: 'Browse' }).click()
  await waitFor('the picked folder', async () => (await form.locator('#site-root').inputValue()) === folders.first)
  check(await submit.isEnabled(), 'Submit is enabled with a domain and a folder')
  const pickerText = (f, name) => f.locator(`[data-test="${name}"] .picker__control`).innerText()
  check((await pickerText(form, 'web-server-select')).trim() === apache.name, `with two web servers the picker starts at the default one (${apache.name})`)
  await form.locator('[data-test="use-https"]').check()
  await form.locator('[data-test="force-https"]').check()
  await form.locator('[data-test="use-https"]').uncheck()
  check(!(await form.locator('[data-test="force-https"]').isChecked()) && (await form.locator('[data-test="force-https"]').isDisabled()), 'turning HTTPS off clears and disables Force HTTPS')
  await form.locator('[data-test="use-https"]').check()

  await form.locator('[data-test="node-select"] .picker__control').click()
  const nodeOptions = await form.locator('[data-test="node-select"] [role="option"]').allInnerTexts()
  check(nodeOptions.some((t) => t.startsWith('Node ') && /Installed|User installed/.test(t)), `the Node picker offers the installed Node (${nodeOptions.join(' | ')})`)
  const badgesWhole = await form.locator('[data-test="node-select"] .runtime-badge').evaluateAll((badges) =>
    badges.map((b) => b.scrollWidth <= b.clientWidth && b.getBoundingClientRect().right <= b.closest('button').getBoundingClientRect().right),
  )
  check(badgesWhole.length > 0 && badgesWhole.every(Boolean), 'the Node picker shows its badges whole')
  await form.locator('[data-test="node-add-more"]').click()
  await dialogBox.locator('[data-test="dialog-binaries"]').waitFor()
  await dialogBox.locator('[data-test="go-back"]').click()
  const back = dialogBox.locator('[data-test="dialog-add-site"]')
  await back.waitFor()
  check((await back.locator('#site-domain').inputValue()) === 'Shop.test', 'the domain typed before the binaries dialog is back')
  check((await back.locator('#site-root').inputValue()) === folders.first && (await back.locator('[data-test="use-https"]').isChecked()), 'the folder and HTTPS came back too')

  // The Node the site gets shows before Submit (once the dialog, made anew,
  // has its runtime list again).
  let shownNode = ''
  await waitFor('the Node picker to show the Node the site gets', async () =>
    /^Node \d/.test((shownNode = (await pickerText(back, 'node-select')).trim())),
  )
  check(/^Node \d/.test(shownNode), `the Node picker shows the Node the site gets (${shownNode})`)
  // Apache, chosen by the user too.
  await back.locator('[data-test="web-server-select"] .picker__control').click()
  await sleep(50)
  await shot(page, 'dialog-add-site-web-servers')
  await back.locator(`[data-test="web-server-select"] [data-id="${apache.id}"]`).click()
  await back.locator('[data-test="node-select"] .picker__control').click()
  await sleep(50)
  await shot(page, 'dialog-add-site-node')
  await back.locator('[data-test="node-select"] .picker__control').click()
  await shootBoth('dialog-add-site')
  await back.locator('[data-test="submit-site"]').click()
  await page.locator('.overlay').waitFor({ state: 'detached' })
  const added = await waitFor('the new site', () => siteOf('shop.test'))
  check(added.WebServerID === apache.id && added.ssl && added.ssl.enabled === true && added.ssl.forceHttps === false, 'the agent keeps the site on Apache with HTTPS, not forced')
  check(!!added.node.binaryId && shownNode.includes(added.node.version), `the saved Node (${added.node.version}) is the one shown (${shownNode})`)
  check(readFileSync(ctx.hostsFile, 'utf8').includes('shop.test'), 'the private hosts file names shop.test')
  const first = await waitFor('shop.test over HTTPS', async () => {
    const res = await fetchSite(ctx, 'shop.test')
    return res.status === 200 && res.body.includes('shop first') && res
  })
  check(!!first, 'https://shop.test/ answers from the first folder, trusted by the local authority')
  await page.locator(`[data-site="${added.id}"]`).waitFor()

  // Edit: another web server and another folder.
  await page.evaluate((dir) => (window.__pickedFolder = dir), folders.second)
  const edit = dialogBox.locator('[data-test="dialog-edit-site"]')
  // The row's buttons show while the pointer is over it.
  const openEdit = () =>
    waitFor('the edit dialog', async () => {
      if (await edit.isVisible()) return true
      const row = page.locator(`[data-site="${added.id}"]`)
      await row.hover({ timeout: 5000 })
      await row.getByRole('button', { name: 'Edit' }).click({ timeout: 5000 })
      await edit.waitFor({ timeout: 5000 })
      return true
    }, 45000)
  await openEdit()
  check((await edit.locator('#site-domain').inputValue()) === 'shop.test' && (await edit.locator('[data-test="use-https"]').isChecked()), 'the edit dialog starts from the site')
  await edit.getByRole('button', { name: 'Select' }).click()
  await waitFor('the second folder', async () => (await edit.locator('#site-root').inputValue()) === folders.second)
  await edit.locator('[data-test="web-server-select"] .picker__control').click()
  await edit.locator(`[data-test="web-server-select"] [data-id="${nginx.id}"]`).click()
  await shootBoth('dialog-edit-site')
  await edit.locator('[data-test="submit-site"]').click()
  await page.locator('.overlay').waitFor({ state: 'detached' })
  const edited = await waitFor('the edited site', async () => {
    const s = await siteOf('shop.test')
    return s && s.WebServerID === nginx.id && s
  })
  check(edited.path === folders.second, 'the agent keeps the new folder and web server')
  await waitFor('shop.test from the second folder', async () => {
    const res = await fetchSite(ctx, 'shop.test')
    return res.status === 200 && res.body.includes('shop second')
  })
  check(true, 'https://shop.test/ now answers from the second folder through nginx')

  // A refusal stays in the dialog: a domain another site holds.
  await openEdit()
  await edit.locator('#site-domain').fill('zentrova.test')
  await edit.locator('[data-test="submit-site"]').click()
  await edit.locator('.api-error').waitFor()
  check((await edit.locator('.api-error').innerText()).includes('domain already exists'), "the agent's refusal shows in the error box")

  // Remove.
  await edit.locator('[data-test="remove-site"]').click()
  const confirm = dialogBox.locator('[data-test="dialog-remove-confirmation"]')
  await confirm.waitFor()
  await confirm.getByRole('button', { name: 'Remove site' }).click()
  // The removal answers once its web server serves its new files: a loaded
  // machine's graceful restart takes longer than a dialog's usual wait.
  await page.locator('.overlay').waitFor({ state: 'detached', timeout: 90000 })
  await waitFor('the site gone', async () => !(await siteOf('shop.test')))
  await page.locator(`[data-site="${added.id}"]`).waitFor({ state: 'detached' })
  check(!readFileSync(ctx.hostsFile, 'utf8').includes('shop.test'), 'the hosts file no longer names shop.test')
  check(true, 'the site is removed from the agent and the sidebar')

  // The agent dies while the dialog is open and comes back through the
  // dialog's own Start: the user's web server (not the default) and Node
  // "none" stay, and are what the agent saves.
  await page.evaluate((dir) => (window.__pickedFolder = dir), folders.first)
  await page.locator('[data-test="add-site"]').click()
  const again = dialogBox.locator('[data-test="dialog-add-site"]')
  await again.waitFor()
  await again.locator('#site-domain').fill('restart.test')
  await again.getByRole('button', { name: 'Browse' }).click()
  await waitFor('the picked folder', async () => (await again.locator('#site-root').inputValue()) === folders.first)
  await again.locator('[data-test="web-server-select"] .picker__control').click()
  await again.locator(`[data-test="web-server-select"] [data-id="${nginx.id}"]`).click()
  await waitFor('the Node default', async () => /^Node \d/.test((await pickerText(again, 'node-select')).trim()))
  await again.locator('[data-test="node-select"] .picker__control').click()
  await again.locator('[data-test="node-select"] [role="option"]', { hasText: 'none' }).click()
  check((await pickerText(again, 'node-select')).trim() === 'none', 'Node none chosen')
  await ctx.killAgent()
  const note = again.locator('[data-test="agent-down"]')
  await note.waitFor({ timeout: 30000 })
  check((await pickerText(again, 'web-server-select')).trim() === nginx.name, 'with the agent down the dialog still shows the chosen web server')
  await shot(page, 'dialog-add-site-agent-down')
  await note.locator('[data-test="agent-down-start"]').click()
  await note.waitFor({ state: 'detached', timeout: 90000 })
  check((await pickerText(again, 'web-server-select')).trim() === nginx.name, `after the agent's return the dialog still shows ${nginx.name}`)
  check((await pickerText(again, 'node-select')).trim() === 'none', 'and Node none')
  await again.locator('[data-test="submit-site"]').click()
  await page.locator('.overlay').waitFor({ state: 'detached', timeout: 90000 })
  const restarted = await waitFor('the site added after the restart', () => siteOf('restart.test'))
  check(restarted.WebServerID === nginx.id, 'the site is saved with the chosen web server')
  check(!restarted.node.binaryId, 'Node none saves none')
}
