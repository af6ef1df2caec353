// The main window at its 900 x 500 minimum and at the default 1130 x 650
// size, at every zoom level the zoom bar offers. A zoom factor z of the
// program's web view lays the page out in a viewport z times smaller drawn
// z times larger: the same as a page of that size at device scale z, which
// is how each level is shown here. Every level gets a screenshot, and what
// a user would see broken is measured: the toolbar, tabs, card buttons and
// footer stay on their rows without spilling, and the content keeps room.

import { ZOOM_LEVELS } from '../../src/main/composables/zoom.js'
import { agentCall, check, log, shot, sleep } from './kit.mjs'

// What the page looks like at one size, in CSS pixels of the page, with its
// frame scrolled to the bottom (a window too short for it scrolls below the
// title bar).
function measure() {
  const page = document.querySelector('.app__page')
  page.scrollTop = page.scrollHeight
  const box = (el) => el && el.getBoundingClientRect()
  const q = (sel) => document.querySelector(sel)
  const all = (sel) => [...document.querySelectorAll(sel)]
  const rows = (els) => new Set(els.map((el) => Math.round(box(el).top))).size
  const spills = (el) => !!el && el.scrollWidth > el.clientWidth + 1
  const inside = (el) => {
    const r = box(el)
    return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth + 0.5 && r.bottom <= window.innerHeight + 0.5
  }
  const overlaps = (a, b) => {
    const r = box(a)
    const s = box(b)
    return r.left < s.right && s.left < r.right && r.top < s.bottom && s.top < r.bottom
  }
  const card = q('.card')
  const php = q('[data-test="php-row"]')
  const phpMenus = php ? [...php.querySelectorAll('.dropdown')] : []
  const sw = q('[data-test="switch-php"]')
  return {
    pageWider: document.documentElement.scrollWidth > window.innerWidth,
    titlebarFits: all('.titlebar button').every(inside),
    toolbarFits: !spills(q('.toolbar')) && all('.toolbar button').every(inside),
    toolbarButtonRows: rows(all('.toolbar__buttons button')),
    counterRows: rows(all('.agent__counter')),
    tabRows: rows(all('.tabs__tab')),
    panelHeight: Math.round(box(q('.tab-panel')).height),
    cardControlRows: rows([...card.querySelectorAll('.controls button')]),
    cardFits: !spills(card) && ![...card.querySelectorAll('.svc-cell')].some(spills),
    phpMenusRows: rows(phpMenus),
    switchPhpClear: !!sw && phpMenus.every((m) => !overlaps(sw, m)) && box(sw).right <= box(card).right,
    footerFits: !spills(q('.app__bottom')) && all('.app__bottom a, .app__bottom button').every(inside),
  }
}

// The tab panel keeps at least this many CSS pixels of height at every
// level (a card's row is 48).
const MIN_PANEL = 140

export default async function run(ctx) {
  const status = await agentCall('GET', '/v1/status')
  check(status.webServers.length > 0, 'the installation has a web server to draw a card for')
  for (const [w, h] of [
    [900, 500],
    [1130, 650],
  ]) {
    for (const z of ZOOM_LEVELS) {
      const name = `zoom-${w}x${h}-${Math.round(z * 100)}`
      const page = await ctx.newMainPage({ width: Math.floor(w / z), height: Math.floor(h / z) }, { deviceScaleFactor: z })
      await page.locator('[data-test="agent-counters"]').waitFor()
      await page.locator('.card').first().waitFor()
      await sleep(200)
      await shot(page, name)
      const m = await page.evaluate(measure)
      log(name, JSON.stringify(m))
      check(
        !m.pageWider && m.titlebarFits && m.toolbarFits && m.footerFits,
        `${name}: nothing wider than the window; title bar, toolbar and footer buttons and links all in view`,
      )
      check(m.toolbarButtonRows === 1 && m.counterRows === 1 && m.tabRows === 1, `${name}: toolbar buttons, counters and tabs each on one row`)
      check(m.cardControlRows === 1 && m.phpMenusRows === 1 && m.cardFits && m.switchPhpClear, `${name}: ▶ ■ ↺ on one row, the menus side by side, "Switch PHP" clear of them`)
      check(m.panelHeight >= MIN_PANEL, `${name}: the content keeps ${m.panelHeight} px (at least ${MIN_PANEL})`)
      await page.close()
    }
  }
}
