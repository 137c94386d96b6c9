// A small WebDriver client for WebKitWebDriver driving Debian's MiniBrowser:
// WebKitGTK is the engine of phones' Safari, so the guest pages are tried
// there too. Needs a display (run under xvfb-run -a).
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe } from 'node:test'
import { DESKTOP, webkitGuest } from './guest-page.mjs'
import { hostBin, repo } from './support.mjs'

export const WEBKIT_DRIVER = '/usr/bin/WebKitWebDriver'
export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
export const webkitMissing =
  (!existsSync(WEBKIT_DRIVER) && `no ${WEBKIT_DRIVER}`) ||
  (!existsSync(MINIBROWSER) && `no ${MINIBROWSER}`) ||
  (!process.env.DISPLAY && 'no display: run under xvfb-run -a') ||
  false

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.on('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

export class WebKitDriver {
  static async start() {
    const port = await freePort()
    const proc = spawn(WEBKIT_DRIVER, [`--port=${port}`, '--host=127.0.0.1'], { stdio: ['ignore', 'pipe', 'pipe'] })
    const d = new WebKitDriver(proc, `http://127.0.0.1:${port}`)
    proc.stderr.on('data', (b) => (d.log += b))
    proc.stdout.on('data', (b) => (d.log += b))
    const end = Date.now() + 10000
    for (;;) {
      try {
        const status = await d.call('GET', '/status')
        if (status?.ready !== false) return d
      } catch {
        // Not listening yet.
      }
      if (Date.now() > end) throw new Error(`WebKitWebDriver did not come up:\n${d.log}`)
      await new Promise((r) => setTimeout(r, 100))
    }
  }

  constructor(proc, url) {
    this.proc = proc
    this.url = url
    this.log = ''
  }

  async call(method, path, body) {
    const res = await fetch(this.url + path, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    })
    const data = await res.json().catch(() => ({}))
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(data.value ?? data)}`)
    return data.value
  }

  async session() {
    const value = await this.call('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          browserName: 'MiniBrowser',
          'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] },
        },
      },
    })
    return new Session(this, value.sessionId)
  }

  async stop() {
    this.proc.kill('SIGTERM')
    await new Promise((r) => (this.proc.exitCode !== null ? r() : this.proc.on('exit', r)))
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver
    this.id = id
  }

  call(method, path, body) {
    return this.driver.call(method, `/session/${this.id}${path}`, body)
  }

  goto(url) {
    return this.call('POST', '/url', { url })
  }

  refresh() {
    return this.call('POST', '/refresh', {})
  }

  currentUrl() {
    return this.call('GET', '/url')
  }

  // Runs a function body in the page; `args` arrive as `arguments`.
  run(body, ...args) {
    return this.call('POST', '/execute/sync', { script: body, args })
  }

  setWindowRect(width, height) {
    return this.call('POST', '/window/rect', { width, height })
  }

  async find(css) {
    const value = await this.call('POST', '/element', { using: 'css selector', value: css })
    return value[ELEMENT]
  }

  // Files for an <input type=file>: their paths as keys, one per line.
  async sendKeys(css, text) {
    const id = await this.find(css)
    return this.call('POST', `/element/${id}/value`, { text })
  }

  screenshot() {
    return this.call('GET', '/screenshot')
  }

  close() {
    return this.call('DELETE', '')
  }
}

// A suite of guest-page scenarios in one MiniBrowser window at desktop size:
// `register(ctx)` adds the tests, `ctx()` giving { tmp, open, label } once the
// window is up. Each scenario's server has an origin of its own, so none sees
// another's storage. Screenshots land in build/screens/.
export function webkitSuite(title, register) {
  const screens = join(repo, 'build', 'screens')
  const skip = (!existsSync(hostBin) && `no ${hostBin}: run ./scripts/build`) || webkitMissing
  describe(title, { skip }, () => {
    let tmp, driver, session
    const label = 'webkit'
    const open = (url) => webkitGuest(session, url, { screens, label })

    before(async () => {
      tmp = mkdtempSync(join(tmpdir(), 'harbolite-webkit-'))
      mkdirSync(screens, { recursive: true })
      driver = await WebKitDriver.start()
      session = await driver.session()
      await session.setWindowRect(DESKTOP.width, DESKTOP.height)
    })

    after(async () => {
      await session?.close().catch(() => {})
      await driver?.stop()
      if (tmp) rmSync(tmp, { recursive: true, force: true })
    })

    register(() => ({ tmp, open, label }))
  })
}
