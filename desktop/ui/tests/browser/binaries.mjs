// The binaries dialog against the real agent and a catalogue served here:
// groups with their counts, an install followed from "Installing…" to
// "Installed" in the row's badge and in the job tray, the removal, and a
// custom catalogue address that the agent checks before it keeps it.

import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { archiveRuntime, gate, publishCatalogue } from './catalogue.mjs'
import { check, shot, sleep, waitFor } from './kit.mjs'

const ID = 'memcached-1.6.18'

export const options = {
  async beforeAgent(ctx) {
    const memcached = archiveRuntime(ctx, ID, { kind: 'cacheServer', engine: 'memcached', version: '1.6.18' })
    ctx.archiveGate = gate()
    publishCatalogue(ctx, [memcached], { [ID]: ctx.archiveGate.promise })
    ctx.site.routes.set('/custom/binaries-catalog.json', (_req, res) => {
      const custom = [{ id: 'redis-custom-7', kind: 'cacheServer', engine: 'redis', version: '7.9.9', sourceUrl: `${ctx.site.origin}/archives/none.zip` }]
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(custom))
    })
  },
}

export default async function run(ctx) {
  const page = await ctx.newMainPage()
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
  await page.locator('[data-test="binaries"]').click()
  const dialog = page.locator('.overlay--active [data-test="dialog-binaries"]')
  await dialog.waitFor()
  const groupTitles = dialog.locator('.bins__main > .group > .group__title')
  await waitFor('the groups', async () => (await groupTitles.count()) >= 5)
  const titles = (await groupTitles.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim())
  check(titles.slice(0, 5).join(' | ') === 'PHP Runtimes (1) | Node.js Runtimes (1) | Web Servers (2) | Databases (1) | Caches (2)', `groups in order with counts (${titles.join(' | ')})`)
  check(titles.at(-1) === 'Custom Binaries (0)', 'the custom section closes the list')
  check((await dialog.locator('.row').count()) === 0, 'every group starts closed')
  for (let i = 0; i < (await groupTitles.count()); i++) await groupTitles.nth(i).click()

  const row = dialog.locator(`.row[data-id="${ID}"]`)
  await row.waitFor()
  check((await row.locator('.row__name').innerText()) === 'memcached 1.6.18', 'the catalogue entry is named by engine and version')
  await sleep(350)
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
    await shot(page, `dialog-binaries-${theme}`)
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))

  // Install: the archive is held back, so the job stays running for a while.
  await row.getByRole('button', { name: 'Install' }).click()
  await row.locator('.runtime-badge', { hasText: 'Installing…' }).waitFor()
  check(await row.getByRole('button', { name: 'Installing...' }).isDisabled(), 'the row shows Installing… with its button disabled')
  await page.locator('.job-tray__title', { hasText: `Installing ${ID}` }).waitFor()
  check(true, 'the job tray follows the installation')
  // The tray stays readable above the dialog's backdrop, and the dialog ends
  // above the tray's list.
  const trayOnTop = await page.evaluate(() =>
    [...document.querySelectorAll('.job-tray__title, .job-tray__toggle')].map((el) => {
      const r = el.getBoundingClientRect()
      return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))
    }),
  )
  check(trayOnTop.length >= 2 && trayOnTop.every(Boolean), 'with the binaries dialog open the job tray lies above its backdrop')
  const clear = await page.evaluate(() => document.querySelector('.overlay__dialog').getBoundingClientRect().bottom <= document.querySelector('.job-tray__list').getBoundingClientRect().top + 0.5)
  check(clear, "the dialog ends above the tray's list")
  await shot(page, 'dialog-binaries-installing')
  ctx.archiveGate.open()
  await row.locator('.runtime-badge', { hasText: /^Installed$/ }).waitFor({ timeout: 30000 })
  check(existsSync(join(ctx.root, 'bin', ID, 'memcached')), 'the runtime lies in bin/ of the installation')
  check((await row.getByRole('button', { name: 'Remove' }).count()) === 1, 'an installed runtime offers Remove')

  // Remove, through the confirmation, which Escape closes on its own.
  await row.getByRole('button', { name: 'Remove' }).click()
  const confirm = page.locator('.overlay--active .confirm__box')
  await confirm.waitFor()
  await page.keyboard.press('Escape')
  await confirm.waitFor({ state: 'detached' })
  check(await dialog.isVisible(), 'Escape closes the confirmation, not the dialog')
  await row.getByRole('button', { name: 'Remove' }).click()
  await confirm.waitFor()
  check((await confirm.innerText()).includes(`${join(ctx.root, 'bin', ID)} will be deleted`), 'the confirmation names the folder it deletes')
  await shot(page, 'dialog-binaries-remove')
  await confirm.getByRole('button', { name: 'Remove Binary' }).click()
  await confirm.waitFor({ state: 'detached' })
  await page.locator('.toast, [role="status"], [role="alert"]', { hasText: 'Removed memcached 1.6.18.' }).first().waitFor()
  await row.getByRole('button', { name: 'Install' }).waitFor()
  check(!existsSync(join(ctx.root, 'bin', ID)), 'the folder is gone and the entry can be installed again')

  // A custom catalogue address: a failing one is refused with the agent's
  // reason, a good one lists its entries as custom.
  const url = dialog.getByRole('textbox', { name: 'Catalog URL address' })
  const radio = dialog.getByRole('radio', { name: 'Catalog URL' })
  await url.fill('abc')
  check(await radio.isDisabled(), 'the address radio waits for four characters')
  await url.fill(`${ctx.site.origin}/custom/missing.json`)
  await radio.click()
  await dialog.locator('.custom .api-error').first().waitFor()
  check((await dialog.locator('.custom .api-error').first().innerText()).includes('404'), "a missing catalogue shows the agent's reason")
  await url.fill(`${ctx.site.origin}/custom/binaries-catalog.json`)
  await radio.click()
  const customTitle = dialog.locator('.group--custom > .group__title')
  await waitFor('the custom entry', async () => (await customTitle.innerText()).includes('(1)'))
  await dialog.locator('.custom .group__title').first().click()
  const customRow = dialog.locator('.row[data-id="redis-custom-7"]')
  check((await customRow.locator('.runtime-badge').innerText()) === 'Custom · catalog', 'the address entry is badged as a custom catalog one')
  await shot(page, 'dialog-binaries-custom')

  // Opened from the toolbar, "go back" closes the dialog.
  await dialog.locator('[data-test="go-back"]').click()
  await page.locator('.overlay').waitFor({ state: 'detached' })
  check(true, 'go back with nothing before closes the dialog')
}
