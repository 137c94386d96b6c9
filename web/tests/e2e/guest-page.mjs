// One guest page behind one interface, whether Chromium (playwright-core) or
// WebKit (WebDriver) drives it: the edge scenarios run unchanged in both.
// Everything a scenario looks for is found by page script, by the texts and
// labels a guest sees.
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'

export const WAIT = 20000

// Runs in the page: elements whose own text is exactly `text`, and visible.
const FIND_TEXT = `
  const [text, scope] = arguments
  const root = scope ? document.querySelector('article[aria-label="' + CSS.escape(scope) + '"]') : document
  if (!root) return false
  const all = root.querySelectorAll('body *, article *')
  for (const el of all) {
    if (el.textContent.trim() !== text) continue
    if ([...el.children].some((c) => c.textContent.trim() === text)) continue
    if (el.getClientRects().length) return true
  }
  return false`

const CLICK = `
  const [name, scope] = arguments
  const root = scope ? document.querySelector('article[aria-label="' + CSS.escape(scope) + '"]') : document
  if (!root) return false
  for (const b of root.querySelectorAll('button')) {
    const label = b.getAttribute('aria-label') || b.textContent.trim()
    if (label === name && b.getClientRects().length && !b.disabled) {
      b.click()
      return true
    }
  }
  return false`

const FILL = `
  const [placeholder, value] = arguments
  const el = [...document.querySelectorAll('input, textarea')].find((e) => e.placeholder === placeholder)
  if (!el) return false
  el.focus()
  el.value = value
  el.dispatchEvent(new Event('input', { bubbles: true }))
  return true`

// A websocket that never opens nor closes: the page then learns of a dead
// token only from its own requests.
const MUTE_SYNC = `
  window.WebSocket = class {
    static CONNECTING = 0
    static OPEN = 1
    static CLOSING = 2
    static CLOSED = 3
    constructor() { this.readyState = 0 }
    close() {}
  }
  return true`

export class GuestPage {
  constructor({ run, pick, shot, reload, goto, close, url, resize }, screens, label) {
    Object.assign(this, { run, pick, reload, goto, close, url, resize })
    this.shotRaw = shot
    this.screens = screens
    this.label = label
  }

  async until(what, fn, timeout = WAIT) {
    const end = Date.now() + timeout
    for (;;) {
      const v = await fn()
      if (v) return v
      if (Date.now() > end) {
        // What the page showed instead, for the one who reads the failure.
        const shot = await this.shot('timed-out').catch(() => 'none')
        throw new Error(`${this.label}: timed out waiting for ${what} (screen: ${shot})`)
      }
      await new Promise((r) => setTimeout(r, 100))
    }
  }

  hasText(text, scope) {
    return this.run(FIND_TEXT, text, scope ?? null)
  }

  seen(text, { scope, timeout } = {}) {
    return this.until(`"${text}"`, () => this.hasText(text, scope), timeout)
  }

  click(name, scope) {
    return this.until(`button "${name}"`, () => this.run(CLICK, name, scope ?? null))
  }

  fill(placeholder, value) {
    return this.until(`field "${placeholder}"`, () => this.run(FILL, placeholder, value))
  }

  muteSync() {
    return this.run(MUTE_SYNC)
  }

  storage(key) {
    return this.run('return localStorage.getItem(arguments[0])', key)
  }

  // The contents of the text cards, top to bottom.
  textsShown() {
    return this.run(
      `return [...document.querySelectorAll('section[aria-label="文本"] article .content')].map((c) => c.textContent)`,
    )
  }

  mainShown() {
    return this.seen('局域网文件共享')
  }

  loginShown() {
    return this.seen('向分享者询问访问密码')
  }

  async login(password) {
    await this.loginShown()
    await this.fill('请输入密码', password)
    await this.click('进入')
    await this.mainShown()
  }

  async shot(name) {
    const path = join(this.screens, `${this.label}-${name}.png`)
    writeFileSync(path, await this.shotRaw())
    return path
  }

  // The state on screen at desktop and at phone width, then back.
  async shots(name) {
    await this.shot(`${name}-desktop`)
    await this.resize(PHONE)
    await new Promise((r) => setTimeout(r, 300))
    await this.shot(`${name}-phone`)
    await this.resize(DESKTOP)
  }
}

export const DESKTOP = { width: 1280, height: 860 }
export const PHONE = { width: 390, height: 844 }

// `context` opens the page beside the others of that browser context (a
// second tab of the same guest, sharing its storage).
export async function chromiumGuest(browser, url, { viewport = DESKTOP, screens, label = 'chromium', context } = {}) {
  const own = !context
  context ??= await browser.newContext({ viewport })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  const run = (body, ...args) => page.evaluate(({ body, args }) => new Function(body)(...args), { body, args })
  await page.goto(url)
  const g = new GuestPage(
    {
      run,
      pick: (paths) => page.locator('input[type=file]').setInputFiles(paths),
      shot: () => page.screenshot(),
      reload: () => page.reload(),
      goto: (u) => page.goto(u),
      close: () => (own ? context.close() : page.close()),
      url: () => page.url(),
      resize: (v) => page.setViewportSize(v),
    },
    screens,
    label,
  )
  g.page = page
  g.errors = errors
  return g
}

export async function webkitGuest(session, url, { screens, label = 'webkit' } = {}) {
  const run = (body, ...args) => session.run(body, ...args)
  await session.goto(url)
  const g = new GuestPage(
    {
      run,
      pick: (paths) => session.sendKeys('input[type=file]', [].concat(paths).join('\n')),
      shot: async () => Buffer.from(await session.screenshot(), 'base64'),
      reload: () => session.refresh(),
      goto: (u) => session.goto(u),
      close: async () => {},
      url: () => session.currentUrl(),
      // MiniBrowser keeps a minimum width of its own, a little above a phone's.
      resize: (v) => session.setWindowRect(v.width, v.height),
    },
    screens,
    label,
  )
  g.errors = []
  return g
}
