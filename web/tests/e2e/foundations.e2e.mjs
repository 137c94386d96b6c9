// The foundation modules (API client, chunked uploader, live sync, stores) in
// Debian's Chromium against the real LAN server of the headless host. A small
// test page (foundations-harness/) is built with Vite into a temporary folder
// and served from a loopback origin of its own, so nothing test-only enters
// dist/ and every call to the LAN server is cross-origin, as from the desktop
// window.
import { createServer } from 'node:http'
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join } from 'node:path'
import { chromium } from 'playwright-core'
import { build } from 'vite'
import vue from '@vitejs/plugin-vue'
import { CHROMIUM, LAUNCH_ARGS, HeadlessHost, hostBin, serverConfig } from './support.mjs'
import { StandInBridge } from './stand-in-bridge.mjs'

const harnessSrc = join(import.meta.dirname, 'foundations-harness')
const MIB = 1024 * 1024

async function startHost(tmp, name, over) {
  const host = new HeadlessHost(hostBin, { ...process.env, XDG_DATA_HOME: join(tmp, name), NO_COLOR: '1' })
  const answer = await host.send('start_server', { config: serverConfig(join(tmp, 'uploads'), over) })
  assert.ok(answer.ok?.running, `start_server failed: ${JSON.stringify(answer)}\n${host.stderr}`)
  return { host, status: answer.ok, base: `http://127.0.0.1:${answer.ok.port}` }
}

// Polls a page-side condition with a bound; fails with what it last saw.
async function until(page, fn, arg, what, timeout = 20000) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 50 })
  } catch (e) {
    throw new Error(`timed out waiting for ${what}: ${e.message}`, { cause: e })
  }
}

function sha256(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex')
}

function findFiles(dir, name) {
  if (!existsSync(dir)) return []
  return readdirSync(dir).flatMap((entry) => {
    const p = join(dir, entry)
    if (statSync(p).isDirectory()) return findFiles(p, name)
    return entry === name ? [p] : []
  })
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' }

describe('web foundations in Chromium', { skip: !existsSync(hostBin) && `no ${hostBin}: run ./scripts/build` }, () => {
  let tmp, browser, main, harnessOut, statics, origin

  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), 'harbolite-foundations-'))
    harnessOut = join(tmp, 'harness')
    await build({
      configFile: false,
      root: harnessSrc,
      base: '/__harness/',
      logLevel: 'warn',
      plugins: [vue()],
      build: { outDir: harnessOut, emptyOutDir: true, minify: false },
    })
    statics = createServer((req, res) => {
      const rel = new URL(req.url, 'http://x').pathname.replace(/^\/__harness\//, '') || 'index.html'
      const file = join(harnessOut, rel)
      if (rel.includes('..') || !existsSync(file) || statSync(file).isDirectory()) {
        res.writeHead(404).end()
        return
      }
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file))
    })
    await new Promise((r) => statics.listen(0, '127.0.0.1', r))
    origin = `http://localhost:${statics.address().port}`
    main = await startHost(tmp, 'main')
    browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS })
  })

  after(async () => {
    await browser?.close()
    statics?.close()
    if (main) assert.equal(await main.host.close(), 0, main.host.stderr)
    if (tmp) rmSync(tmp, { recursive: true, force: true })
  })

  // Opens the harness at `origin` (the real server's, or one of its own).
  async function harness({ init, bridge } = {}) {
    const page = await browser.newPage()
    const errors = []
    page.on('pageerror', (e) => errors.push(e.message))
    if (bridge) await bridge.install(page)
    if (init) await page.addInitScript(init.fn, init.arg)
    await page.goto(`${origin}/__harness/index.html`)
    await until(page, () => window.hbReady === true, null, 'the harness')
    page.reopen = async () => {
      await page.reload()
      await until(page, () => window.hbReady === true, null, 'the harness after reload')
    }
    return { page, errors }
  }

  it('uploads 64 MiB in chunks, pauses and continues, resumes after a reload mid-chunk sending only the missing chunks', async () => {
    const src = join(tmp, 'big.bin')
    writeFileSync(src, randomBytes(64 * MIB))
    const { page, errors } = await harness()
    const posted = []
    page.on('request', (r) => {
      const m = r.method() === 'POST' && r.url().match(/\/api\/upload\/[^/]+\/chunk\/(\d+)$/)
      if (m) posted.push(Number(m[1]))
    })

    // Runs the page's uploader until it holds `stopAt` chunks (or to the end).
    const run = (stopAt) =>
      page.evaluate(
        async ({ base, stopAt }) => {
          if (!window.up) {
            window.inits = []
            window.up = new hb.uploads.ChunkUploader(hb.pickedFile(), {
              base,
              onInit: (id, resumed) => window.inits.push({ id, resumed }),
              onProgress: () => {
                if (window.stopAt && up.uploaded.size >= window.stopAt && up.status === 'uploading') up.pause()
              },
            })
          }
          window.stopAt = stopAt
          const out = await up.start().then(
            (item) => ({ item }),
            (e) => ({ err: e.message }),
          )
          return {
            ...out,
            status: up.status,
            held: [...up.uploaded].sort((a, b) => a - b),
            count: up.chunkCount,
            inits,
          }
        },
        { base: main.base, stopAt },
      )

    await page.setInputFiles('#pick', src)
    const first = await run(3)
    assert.equal(first.err, '已暂停')
    assert.equal(first.status, 'paused')
    assert.equal(first.count, 16)
    assert.deepEqual(first.held, [0, 1, 2])
    assert.deepEqual(
      first.inits.map((i) => i.resumed),
      [false],
    )

    const second = await run(7)
    assert.equal(second.status, 'paused')
    assert.deepEqual(second.held, [0, 1, 2, 3, 4, 5, 6])
    assert.deepEqual(posted, [0, 1, 2, 3, 4, 5, 6])

    // Continue, and reload the page while chunk 9 is on its way: the torn
    // chunk must not count, and the resume record brings the upload back.
    await page.evaluate(() => {
      window.stopAt = 0
      up.start().catch(() => {})
    })
    const deadline = Date.now() + 20000
    while (!posted.includes(9)) {
      assert.ok(Date.now() < deadline, `chunk 9 never sent: ${posted}`)
      await new Promise((r) => setTimeout(r, 5))
    }
    await page.reopen()
    const id = first.inits[0].id
    const probe = await (await fetch(`${main.base}/api/upload/${encodeURIComponent(id)}`, { cache: 'no-store' })).json()
    const held = new Set(probe.uploaded)
    for (let i = 0; i <= 8; i++) assert.ok(held.has(i), `chunk ${i} not held: ${probe.uploaded}`)
    const missing = [...Array(16).keys()].filter((i) => !held.has(i))
    posted.length = 0
    await page.setInputFiles('#pick', src)
    const third = await run(0)
    assert.equal(third.status, 'success', third.err)
    assert.deepEqual(third.inits, [{ id, resumed: true }])
    assert.deepEqual(posted, missing)
    assert.equal(third.item.name, 'big.bin')
    assert.equal(third.item.size, 64 * MIB)
    assert.equal(await page.evaluate(() => hb.uploads.lookupResumeRecord(hb.pickedFile())), null)

    const stored = findFiles(join(tmp, 'uploads'), 'big.bin')
    assert.equal(stored.length, 1, `stored copies: ${stored}`)
    assert.equal(sha256(stored[0]), sha256(src))
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('pause mid-chunk aborts it without an error, and cancel sends its DELETE', async () => {
    const src = join(tmp, 'cancel.bin')
    writeFileSync(src, randomBytes(9 * MIB))
    const { page } = await harness()
    await page.setInputFiles('#pick', src)
    const deletes = []
    page.on('response', (r) => {
      if (r.request().method() === 'DELETE') deletes.push({ url: r.url(), status: r.status() })
    })
    const out = await page.evaluate(async (base) => {
      const up = new hb.uploads.ChunkUploader(hb.pickedFile(), { base })
      // Pause inside the first chunk, while its request is out. (Progress
      // inside a chunk comes at the next frame, maybe after the chunk.)
      const watch = setInterval(() => {
        if (!up.currentXhr || up.uploaded.size > 0) return
        clearInterval(watch)
        up.pause()
      }, 0)
      const err = await up.start().then(
        () => null,
        (e) => e.message,
      )
      const paused = { err, status: up.status, error: up.error, held: up.uploaded.size }
      await up.cancel()
      return { paused, status: up.status, id: up.uploadId }
    }, main.base)
    assert.equal(out.paused.status, 'paused')
    assert.equal(out.paused.error, null)
    assert.match(out.paused.err, /^(aborted|已暂停)$/)
    assert.equal(out.status, 'cancelled')
    assert.deepEqual(deletes, [{ url: `${main.base}/api/upload/${encodeURIComponent(out.id)}`, status: 204 }])
    const probe = await fetch(`${main.base}/api/upload/${encodeURIComponent(out.id)}`)
    assert.equal(probe.status, 404)
    await page.close()
  })

  it('live sync: sees another client, reconnects with its back-off across a server stop and start, hello reloads', async () => {
    const { page, errors } = await harness({
      init: {
        // Records every connection attempt and close of the page's sockets.
        fn: () => {
          const Native = window.WebSocket
          window.wsLog = []
          window.WebSocket = class extends Native {
            constructor(...a) {
              super(...a)
              window.wsLog.push({ at: performance.now(), kind: 'attempt' })
              this.addEventListener('open', () => window.wsLog.push({ at: performance.now(), kind: 'open' }))
              this.addEventListener('close', () => window.wsLog.push({ at: performance.now(), kind: 'close' }))
            }
          }
        },
      },
    })
    const wsUrl = main.base.replace('http:', 'ws:') + '/api/sync'
    await page.evaluate(
      ({ base, wsUrl }) => {
        window.events = []
        window.loads = 0
        window.list = hb.useShareList(() => {
          window.loads++
          return hb.api.fetchList(base)
        })
        window.sync = hb.useSyncSocket({
          url: wsUrl,
          onEvent: (m) => {
            events.push(m.type)
            list.applyEvent(m)
          },
        })
      },
      { base: main.base, wsUrl },
    )
    await until(page, () => window.events.includes('hello') && window.loads === 1, null, 'the first hello')

    const posted = await (
      await fetch(`${main.base}/api/text`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ content: 'from another client' }),
      })
    ).json()
    await until(page, (id) => list.texts.value.some((t) => t.id === id), posted.id, 'the textAdded event')
    const del = await fetch(`${main.base}/api/text/${posted.id}`, {
      method: 'DELETE',
      headers: { Authorization: `Bearer ${main.status.ownerToken}` },
    })
    assert.equal(del.status, 204)
    await until(page, (id) => !list.texts.value.some((t) => t.id === id), posted.id, 'the textRemoved event')

    // Server down: three failed attempts, then back on the same port.
    const port = main.status.port
    assert.ok((await main.host.send('stop_server')).ok !== undefined)
    await until(
      page,
      () => window.wsLog.filter((e) => e.kind === 'attempt').length >= 4,
      null,
      'three reconnection attempts',
    )
    const restarted = await main.host.send('start_server', { config: serverConfig(join(tmp, 'uploads'), { port }) })
    assert.ok(restarted.ok?.running, JSON.stringify(restarted))
    main.status = restarted.ok
    await until(page, () => window.events.filter((t) => t === 'hello').length >= 2, null, 'hello after the restart')
    await until(page, () => window.loads >= 2, null, 'the list reload')

    const log = await page.evaluate(() => window.wsLog)
    const attempts = log.filter((e) => e.kind === 'attempt').map((e) => e.at)
    const dropped = log.filter((e) => e.kind === 'close')[0].at
    const waits = [attempts[1] - dropped, attempts[2] - attempts[1], attempts[3] - attempts[2]]
    const expected = [1500, 2250, 3375]
    waits.forEach((w, i) => {
      assert.ok(w >= expected[i] - 20 && w < expected[i] + 1000, `wait ${i}: ${w} ms, expected about ${expected[i]}`)
    })
    assert.equal(log.at(-1).kind, 'open')

    // The successful open started the sequence over: the next drop waits 1500 ms again.
    const before = attempts.length
    assert.ok((await main.host.send('stop_server')).ok !== undefined)
    await until(
      page,
      (n) => window.wsLog.filter((e) => e.kind === 'attempt').length > n,
      before,
      'the first attempt after a second stop',
    )
    const log2 = await page.evaluate(() => window.wsLog)
    const again = await main.host.send('start_server', { config: serverConfig(join(tmp, 'uploads'), { port }) })
    assert.ok(again.ok?.running, JSON.stringify(again))
    main.status = again.ok
    await page.evaluate(() => sync.close())
    const lastOpen = log2.findLastIndex((e) => e.kind === 'open')
    const dropAt = log2.slice(lastOpen).find((e) => e.kind === 'close').at
    const next = log2.filter((e) => e.kind === 'attempt')[before].at
    assert.ok(next - dropAt >= 1480 && next - dropAt < 2500, `wait after reset: ${next - dropAt} ms`)
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('stops for good with the token cleared when refresh_server_auth rotates the secret', async () => {
    const locked = await startHost(tmp, 'locked', { passwordEnabled: true, password: 'first-pass' })
    try {
      const { page } = await harness()
      const wsUrl = locked.base.replace('http:', 'ws:') + '/api/sync'
      const token = await page.evaluate(
        async ({ base, wsUrl }) => {
          window.expired = 0
          window.addEventListener(hb.api.AUTH_EXPIRED_EVENT, () => window.expired++)
          const bad = await hb.api.loginWithPassword('wrong', base).catch((e) => e.message)
          if (bad !== '密码错误') throw new Error(`wrong password gave ${bad}`)
          await hb.api.loginWithPassword('first-pass', base)
          window.events = []
          window.sync = hb.useSyncSocket({ url: wsUrl, onEvent: (m) => events.push(m.type) })
          return hb.api.getToken()
        },
        { base: locked.base, wsUrl },
      )
      assert.ok(token)
      await until(page, () => window.events.includes('hello'), null, 'hello with the guest token')
      const rotated = await locked.host.send('refresh_server_auth', {
        config: serverConfig(join(tmp, 'uploads'), {
          passwordEnabled: true,
          password: 'second-pass',
          port: locked.status.port,
        }),
      })
      assert.equal(rotated.ok?.rotated, true, JSON.stringify(rotated))
      await until(page, () => window.expired === 1, null, 'the auth-expired event', 15000)
      const after = await page.evaluate(
        (key) => ({ token: hb.api.getToken(), stored: localStorage.getItem(key), events }),
        'harbolite.guest_token.v1',
      )
      assert.deepEqual(after, { token: '', stored: null, events: ['hello'] })
      // The old token is refused now; the list call clears nothing more and fails as unauthorised.
      const list = await page.evaluate(
        (base) =>
          hb.api.fetchList(base).then(
            () => 'ok',
            (e) => `${e.message} ${e.code}`,
          ),
        locked.base,
      )
      assert.equal(list, 'UNAUTHORIZED 401')
      await page.close()
    } finally {
      assert.equal(await locked.host.close(), 0, locked.host.stderr)
    }
  })

  const standIn = (commands) => new StandInBridge({ downloads: join(tmp, 'Downloads'), commands })

  it('desktop mode: settings round trip without the password in settings.json, owner token to the loopback server', async () => {
    const bridge = standIn()
    bridge.stores.set('settings.json', {
      config: { port: 18000, uploadDir: '', password: 'legacy', passwordEnabled: true, extra: 1 },
    })
    const { page: p } = await harness({ bridge })
    const first = await p.evaluate(async () => {
      const c = hb.config()
      await c.init()
      return { desktop: hb.isDesktop, loaded: c.loaded, config: { ...c.config } }
    })
    assert.equal(first.desktop, true)
    assert.equal(first.loaded, true)
    assert.deepEqual(first.config, {
      autoStart: false,
      uploadDir: bridge.downloads,
      port: 18000,
      passwordEnabled: true,
      password: 'legacy',
      httpsEnabled: false,
      bindIpv6: false,
      diskMinFreeMb: 500,
      extra: 1,
    })
    assert.deepEqual(bridge.names(), ['store:load', 'store:get', 'credential:get', 'path:download_dir'])
    assert.equal(bridge.stores.get('settings.json').config.uploadDir, '')

    await p.evaluate(() => hb.config().save({ password: 'new-secret', port: 18001 }))
    const saved = bridge.stores.get('settings.json').config
    assert.equal('password' in saved, false)
    assert.equal(JSON.stringify(bridge.stores.get('settings.json')).includes('secret'), false)
    assert.equal(JSON.stringify(bridge.stores.get('settings.json')).includes('legacy'), false)
    assert.deepEqual(saved, {
      autoStart: false,
      uploadDir: bridge.downloads,
      port: 18001,
      passwordEnabled: true,
      httpsEnabled: false,
      bindIpv6: false,
      diskMinFreeMb: 500,
      extra: 1,
    })
    assert.equal(bridge.credential, 'new-secret')

    await p.reload()
    await until(p, () => window.hbReady === true, null, 'the harness after reload')
    const second = await p.evaluate(async () => {
      const c = hb.config()
      await c.init()
      return { ...c.config }
    })
    assert.equal(second.password, 'new-secret')
    assert.equal(second.port, 18001)

    // The server store puts the owner token into the slot; calls to the
    // loopback origin carry it, cross-origin, preflight included.
    const auth = []
    p.on('request', (r) => {
      if (r.url().startsWith(main.base)) auth.push([r.method(), r.headers().authorization])
    })
    const out = await p.evaluate(async (status) => {
      const s = hb.server()
      s.applyStatus(status)
      s.setCurrentIp('127.0.0.1')
      const base = hb.api.loopbackBase(s.port)
      const text = await hb.api.postText('from the host window', base)
      const list = await hb.api.fetchList(base)
      await hb.api.deleteSharedText(text.id, s.ownerToken, base)
      const forbidden = await hb.api.deleteSharedText(text.id, 'not-the-owner', base).catch((e) => e.message)
      return {
        token: hb.api.getToken(),
        stored: localStorage.getItem('harbolite.guest_token.v1'),
        url: s.url,
        listed: list.texts.some((t) => t.id === text.id),
        forbidden,
      }
    }, main.status)
    assert.equal(out.token, main.status.ownerToken)
    assert.equal(out.stored, main.status.ownerToken)
    assert.equal(out.url, main.base)
    assert.equal(out.listed, true)
    assert.match(out.forbidden, /^delete (403|404)$/)
    const bearer = `Bearer ${main.status.ownerToken}`
    assert.ok(
      auth.some(([m, a]) => m === 'GET' && a === bearer),
      JSON.stringify(auth),
    )
    assert.ok(
      auth.some(([m, a]) => m === 'POST' && a === bearer),
      JSON.stringify(auth),
    )
    await p.close()
  })

  it('desktop mode in the production page: hash route "/", settings loaded through the bridge, the theme switch', async () => {
    const bridge = standIn({
      get_server_status: () => ({ running: false, port: 0, bindIpv6: false, ownerToken: '', startedAt: 0 }),
      get_network_interfaces: () => [],
      is_launched_by_autostart: () => false,
      list_audit_logs: () => [],
    })
    const page = await browser.newPage()
    const errors = []
    page.on('pageerror', (e) => errors.push(e.message))
    await bridge.install(page)
    await page.goto(`${main.base}/index.html`)
    await page.waitForFunction(() => location.hash === '#/', null, { timeout: 10000 })
    await page.waitForFunction(() => document.querySelector('#app')?.__vue_app__, null, { timeout: 10000 })
    const deadline = Date.now() + 10000
    while (!bridge.names().includes('path:download_dir')) {
      if (Date.now() > deadline) throw new Error(`no settings init: ${bridge.names()}`)
      await new Promise((r) => setTimeout(r, 50))
    }
    assert.deepEqual(
      bridge
        .names()
        .filter((c) => c.includes(':'))
        .slice(0, 4),
      ['store:load', 'store:get', 'credential:get', 'path:download_dir'],
    )

    // The theme switch: its menu, then dark mode on the root and in the palette.
    await page.emulateMedia({ colorScheme: 'light' })
    await page.click('.hb-theme-switch button')
    await page.waitForSelector('.hb-theme-entry', { timeout: 10000 })
    const labels = await page.$$eval('.hb-theme-entry-label', (els) => els.map((e) => e.textContent))
    assert.deepEqual(labels, ['浅色', '深色', '跟随系统'])
    if (process.env.HARBOLITE_SHOTS)
      await page.screenshot({ path: join(process.env.HARBOLITE_SHOTS, 'theme-menu.png') })
    await page.click('.hb-theme-entry:has-text("深色")')
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'), null, { timeout: 5000 })
    const dark = await page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      stored: localStorage.getItem('harbolite:theme-mode'),
      link: getComputedStyle(document.documentElement).getPropertyValue('--hb-text-link').trim(),
    }))
    assert.deepEqual(dark, { theme: 'dark', stored: 'dark', link: '#6ba9ff' })
    if (process.env.HARBOLITE_SHOTS) await page.screenshot({ path: join(process.env.HARBOLITE_SHOTS, 'host-dark.png') })
    // Following the system: the OS preference flips the page at once.
    await page.click('.hb-theme-switch button')
    await page.click('.hb-theme-entry:has-text("跟随系统")')
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'), null, { timeout: 5000 })
    await page.emulateMedia({ colorScheme: 'dark' })
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, { timeout: 5000 })
    assert.deepEqual(errors, [])
    await page.close()
  })
})
