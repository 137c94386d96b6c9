// The built web app as a browser sees it: the headless host starts the real
// LAN server (with the web app embedded at build time), and Debian's Chromium
// loads it. Run after ./scripts/build:  npm run test:e2e
// HARBOLITE_HEADLESS overrides the host binary (default: <repo>/build/harbolite-headless).
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { CHROMIUM, LAUNCH_ARGS, HeadlessHost, hostBin, serverConfig } from './support.mjs'

describe('web app in Chromium', { skip: !existsSync(hostBin) && `no ${hostBin}: run ./scripts/build` }, () => {
  let tmp, host, browser, base

  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), 'harbolite-e2e-'))
    host = new HeadlessHost(hostBin, { ...process.env, XDG_DATA_HOME: join(tmp, 'data'), NO_COLOR: '1' })
    const answer = await host.send('start_server', {
      config: serverConfig(join(tmp, 'uploads')),
    })
    assert.ok(answer.ok, `start_server failed: ${JSON.stringify(answer)}\n${host.stderr}`)
    assert.equal(answer.ok.running, true)
    assert.ok(answer.ok.port > 0)
    base = `http://127.0.0.1:${answer.ok.port}`
    browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS })
  })

  after(async () => {
    await browser?.close()
    if (host) assert.equal(await host.close(), 0, host.stderr)
    if (tmp) rmSync(tmp, { recursive: true, force: true })
  })

  async function open(path) {
    const page = await browser.newPage()
    const errors = []
    const warnings = []
    page.on('pageerror', (e) => errors.push(e.message))
    page.on('console', (m) => {
      if (m.type() === 'warning') warnings.push(m.text())
    })
    const res = await page.goto(base + path, { waitUntil: 'load' })
    await page.waitForFunction(() => {
      const el = document.querySelector('#app')
      return !!el && !!el.__vue_app__ && el.children.length > 0
    })
    return { page, res, errors, warnings }
  }

  it('mounts the app on #app and sends a browser from "/" to "/s"', async () => {
    const { page, res, errors, warnings } = await open('/')
    assert.equal(res.status(), 200)
    assert.equal(res.headers()['content-type'], 'text/html')
    assert.equal(res.headers()['cache-control'], 'no-cache, no-store')
    await page.waitForURL(`${base}/s`)
    assert.equal(await page.title(), 'Harbolite 文件共享(局域网)')
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN')
    // No desktop bridge in a browser: the settings store cannot load, quietly.
    assert.ok(
      warnings.some((w) => w.startsWith('config init failed:')),
      warnings.join('\n'),
    )
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('lands any unrouted path on "/s" and serves the hashed scripts as immutable', async () => {
    const { page, errors } = await open('/no/such/page?x=1')
    await page.waitForURL((u) => u.pathname === '/s')
    assert.deepEqual(errors, [])

    const scripts = await page.$$eval('script[type="module"][src], link[rel="modulepreload"]', (els) =>
      els.map((e) => e.getAttribute('src') ?? e.getAttribute('href')),
    )
    assert.equal(scripts.length, 4)
    for (const src of scripts) {
      const r = await page.request.get(base + src)
      assert.equal(r.status(), 200, src)
      assert.equal(r.headers()['content-type'], 'text/javascript', src)
      assert.equal(r.headers()['cache-control'], 'public, max-age=31536000, immutable', src)
    }
    await page.close()
  })
})
