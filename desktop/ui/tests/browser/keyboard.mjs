// The dialogs from the keyboard, on their first opening in a fresh page:
// the control that opens each one, and where the keyboard is right after
// (each shot in both themes); a file whose opener fails, which the dialog
// names with its path; and the words of another system that no page or
// dialog shows on Linux.

import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { agentCall, check, desktopCalls, log, shot, sleep, waitFor } from './kit.mjs'

// The agent finds a desktop opener that fails as xdg-open does on a desktop
// whose program for text needs a terminal there is none of. The agent
// starts only a program whose folders no other account may write to: the
// folder is under /run, not /tmp, and goes when the scenario ends.
let openerBin = ''
export const options = {
  beforeAgent: async () => {
    const bin = (openerBin = mkdtempSync('/run/zentrova-ui-opener-'))
    chmodSync(bin, 0o755)
    const opener = join(bin, 'xdg-open')
    writeFileSync(opener, "#!/bin/sh\necho 'x-terminal-emulator: not found' >&2\nexit 4\n")
    chmodSync(opener, 0o755)
    options.agentEnv = { PATH: `${bin}:${process.env.PATH}`, DISPLAY: ':99' }
  },
}

// Words of another system, each with the pattern that finds it in what a
// page shows: its text, tooltips, labels and placeholders.
const FOREIGN_WORDS = [
  ['.exe', /\.exe\b/i],
  ['Notepad', /notepad/i],
  ['a drive letter', /\b[A-Za-z]:\\/],
  ['Windows', /\bWindows\b/],
]

async function foreignWords(page, where) {
  const text = await page.evaluate(() => {
    const parts = [document.body.innerText]
    for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
      for (const attr of ['title', 'aria-label', 'placeholder']) if (el.hasAttribute(attr)) parts.push(el.getAttribute(attr))
    }
    return parts.join('\n')
  })
  for (const [word, pattern] of FOREIGN_WORDS) {
    const hit = pattern.exec(text)
    check(!hit, `no "${word}" on ${where}${hit ? ` (found "${text.slice(Math.max(0, hit.index - 40), hit.index + 20)}")` : ''}`)
  }
}

// What has the keyboard: a short description to compare.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement
    if (!el) return ''
    if (el.id) return `#${el.id}`
    if (el.dataset.test) return `[${el.dataset.test}]`
    if (el.dataset.sectionLink) return `section ${el.dataset.sectionLink}`
    return `${el.tagName.toLowerCase()} "${(el.textContent || '').trim()}"`
  })

async function shootBoth(page, name) {
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
    await sleep(200) // the colour transitions
    await shot(page, `keyboard-${name}-${theme}`)
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
}

export default async function run(ctx) {
  try {
    await scenario(ctx)
  } finally {
    if (openerBin) rmSync(openerBin, { recursive: true, force: true })
  }
}

async function scenario(ctx) {
  const status = await agentCall('GET', '/v1/status')
  check(!status.preferences.closeAction, 'no close action is set: Close asks')
  const page = await ctx.newMainPage()
  await page.locator('[data-test="agent-counters"]').waitFor()
  const tab = (name) => page.locator(`.tabs__tab[data-page="${name}"]`).click()

  // The control that opens each dialog, reached and pressed from the
  // keyboard on the page's first opening of that dialog, and the control
  // that has the keyboard once the dialog shows.
  const FIRST_OPENINGS = [
    ['add site', null, '[data-test="add-site"]', '#site-domain', 'add-site'],
    ['add web server', 'web-servers', '[data-test="add-instance"]', '[label-name]', 'add-web-server'],
    ['change port', 'web-servers', '[data-test="change-port"]', '#new-port', 'change-port'],
    ['Close', null, '[data-test="titlebar"] [data-test="close"]', 'button "Minimize to Tray"', 'close'],
    ['Preferences', null, '[data-test="preferences"]', 'section theme', 'preferences'],
  ]
  const dialogBox = page.locator('.overlay--active .overlay__dialog')
  for (const [what, onTab, control, want, name] of FIRST_OPENINGS) {
    if (onTab) await tab(onTab)
    await page.locator(control).first().focus()
    await page.keyboard.press('Enter')
    await dialogBox.waitFor()
    // The dialog's content loads on first use: the keyboard gets there
    // within a moment, or the check fails.
    let at = ''
    await waitFor(`the keyboard on ${want} in the ${what} dialog`, async () => (at = await focused(page)) === want, 5000).catch(() => {})
    check(at === want, `${what}: its first opening from the keyboard puts the keyboard on ${want} (${at})`)
    if (what === 'add site') {
      await page.keyboard.type('shop.test')
      check((await page.locator('#site-domain').inputValue()) === 'shop.test', 'typing right away lands in Domain')
    }
    if (what === 'change port') {
      await page.keyboard.press('Control+A')
      const selected = await page.evaluate(() => String(window.getSelection()))
      const value = await page.locator('#new-port').inputValue()
      check(selected === value, `Ctrl+A selects the port field's "${value}", not the dialog's text ("${selected.slice(0, 60)}")`)
    }
    await sleep(300) // the fade-in
    await shootBoth(page, name)
    await foreignWords(page, `the ${what} dialog`)
    if (what === 'Preferences') {
      // The section's pickers come with the detected programs' lists; a
      // click before then may be taken by the section's own layout.
      const picker = dialogBox.locator('[data-section="preferred-apps"] [data-test="app-picker"]').first()
      const menu = page.locator('.picker-menu').first()
      await waitFor('the program picker\'s menu', async () => {
        if (!(await menu.isVisible())) await picker.click()
        await sleep(300)
        return menu.isVisible()
      }, 20000)
      check((await menu.innerText()).includes('Choose a program…'), 'a program picker offers "Choose a program…"')
      await foreignWords(page, 'the program picker')
      await shot(page, 'keyboard-preferences-picker')
      await page.keyboard.press('Escape')
    }
    await page.keyboard.press('Escape')
    await page.locator('.overlay').waitFor({ state: 'detached' })
  }

  // Every service page.
  for (const name of ['web-servers', 'databases', 'mail-servers', 'cache-servers']) {
    await tab(name)
    await sleep(100)
    await foreignWords(page, `the ${name} page`)
  }

  // A site's log through the desktop's opener, which fails: the dialog says
  // why and names the file, whose folder it opens.
  const site = status.sites[0]
  const row = page.locator(`.site[data-site="${site.id}"]`)
  await row.hover()
  await row.getByRole('button', { name: 'Logs' }).click()
  await page.getByRole('menu', { name: 'Logs' }).getByRole('menuitem', { name: 'access.log' }).click()
  const failed = page.locator('.overlay--active [data-test="dialog-open-failed"]')
  await failed.waitFor({ timeout: 10000 })
  const logPath = `${status.preferences.approot}/logs/sites/${site.domains[0]}/access.log`
  check((await failed.locator('[data-test="open-failed-path"]').innerText()) === logPath, `the dialog names the file (${logPath})`)
  const reason = await failed.locator('[data-test="open-failed-reason"]').innerText()
  check(reason.includes('xdg-open exited with 4: x-terminal-emulator: not found'), `the dialog says why (${reason})`)
  check((await failed.innerText()).includes('“Logs & config editor” chosen in Preferences'), 'the dialog points to the editor preference')
  await sleep(300)
  await shootBoth(page, 'open-failed')
  await foreignWords(page, 'the failed-open dialog')
  await failed.locator('[data-test="open-failed-folder"]').click()
  await waitFor('the folder opened', async () => (await desktopCalls(page, 'opener:open-path')).some((a) => a.path === logPath.slice(0, logPath.lastIndexOf('/'))))
  check(true, 'Open folder opens the folder that holds the file')
  await failed.locator('[data-test="open-failed-preferences"]').click()
  await page.locator('.overlay--active [data-test="dialog-preferences"]').waitFor()
  await waitFor('the preferred apps section', async () => (await focused(page)) === 'section preferred-apps', 5000)
  check(true, '"Choose an editor…" opens the preferences at Preferred Apps, with the keyboard there')
  await page.keyboard.press('Escape')
  await page.locator('.overlay').waitFor({ state: 'detached' })
  log('keyboard scenario done')
}
