// The guest pages in Chromium when the network, the token or the host change
// under them. Screenshots land in build/screens/ at desktop and phone width.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { CHROMIUM, LAUNCH_ARGS, hostBin, repo } from './support.mjs'
import { chromiumGuest } from './guest-page.mjs'
import { pickAgainNotice } from '../../src/lib/chunkUploader.js'
import {
  MiB,
  behindRelay,
  bigFile,
  edgeTests,
  listed,
  loginHttp,
  onDisk,
  postTextHttp,
  sha,
  withHost,
} from './edges.mjs'

const screens = join(repo, 'build', 'screens')

describe(
  'guest pages at the edges, in Chromium',
  { skip: !existsSync(hostBin) && `no ${hostBin}: run ./scripts/build` },
  () => {
    let tmp, browser
    const label = 'chromium'
    const open = (url, opts = {}) => chromiumGuest(browser, url, { screens, label, ...opts })

    before(async () => {
      tmp = mkdtempSync(join(tmpdir(), 'harbolite-edges-'))
      mkdirSync(screens, { recursive: true })
      browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS })
    })

    after(async () => {
      await browser?.close()
      if (tmp) rmSync(tmp, { recursive: true, force: true })
    })

    edgeTests(() => ({ tmp, open, label }))

    it('leaving for the login form pauses the uploads; picked again after logging in, they carry on', async () => {
      return behindRelay({ tmp, name: 'leave', password: 'pw one', rate: 1 * MiB }, async (srv, relay) => {
        const g = await open(`${relay.base}/s`)
        await g.login('pw one')
        const files = [bigFile(tmp, 'leave-a.bin', 12 * MiB), bigFile(tmp, 'leave-b.bin', 12 * MiB)]
        // B starts halfway through A's second chunk, so when A's next chunk
        // meets the rotated token and sends the page to log in, B's first
        // chunk, let in under the old token, still runs.
        await g.pick(files[0].path)
        await g.until("A's second chunk under way", () => relay.chunks.length === 2)
        await new Promise((r) => setTimeout(r, 2000))
        await g.pick(files[1].path)
        await g.until("B's first chunk under way", () => relay.chunks.length === 3)
        await srv.host.send('refresh_server_auth', { config: { ...srv.config, password: 'pw two' } })
        await g.loginShown()
        const sent = relay.chunks.length
        // A chunk in flight at 1 MiB/s ends within four seconds; an uploader
        // still running would then ask for the next one.
        await new Promise((r) => setTimeout(r, 5000))
        assert.equal(relay.chunks.length, sent, 'no chunk request after the page left')
        assert.equal(await g.hasText('失败：UNAUTHORIZED'), false)
        for (const f of files) {
          assert.equal(await g.hasText(`${f.name}: UNAUTHORIZED`), false)
          assert.equal(await g.hasText(`${f.name}: 未授权`), false)
        }
        const records = JSON.parse(await g.storage('harbolite.chunks.v1'))
        assert.equal(Object.keys(records).length, 2, 'both resume records stay')

        relay.rate = 0
        await g.login('pw two')
        await g.seen(pickAgainNotice(files.map((f) => f.name)))
        await g.pick(files.map((f) => f.path))
        for (const f of files) await g.seen(`${f.name} 已从中断处继续`)
        for (const f of files) await g.seen(`${f.name} 上传成功`, { timeout: 60000 })
        const token = await loginHttp(srv.base, 'pw two')
        for (const f of files)
          assert.equal(sha(onDisk(srv.uploads, await listed(srv.base, f.name, token))), sha(f.data))
        assert.deepEqual(g.errors, [])
        await g.close()
      })
    })

    it('skips the password form when the host switched the password off', async () => {
      return withHost({ tmp, name: 'switch-off', password: 'secret' }, async (srv) => {
        const g = await open(`${srv.base}/s`)
        await g.login('secret')
        const off = await srv.host.send('refresh_server_auth', {
          config: { ...srv.config, passwordEnabled: false, password: '' },
        })
        assert.equal(off.ok?.rotated, true, JSON.stringify(off))
        // The event makes the sync notice the change and send "authInvalid".
        await postTextHttp(srv.base, 'after the switch')
        await g.until('the token dropped', async () => (await g.storage('harbolite.guest_token.v1')) === null)
        // The page stays, and its live list comes back: a text posted elsewhere
        // shows without a refresh.
        await postTextHttp(srv.base, 'live again')
        await g.seen('live again')
        assert.equal(await g.hasText('向分享者询问访问密码'), false)
        assert.equal(await g.hasText('登录已失效，请重新登录'), false)
        // A page sent to log in later asks first too: a reload goes straight in.
        await g.reload()
        await g.mainShown()
        assert.deepEqual(g.errors, [])
        await g.close()
      })
    })

    it('says 网络错误 when the host is gone, and the live list reconnects once it is back', async () => {
      return withHost({ tmp, name: 'gone' }, async (srv) => {
        const g = await open(`${srv.base}/s`)
        await g.mainShown()
        assert.deepEqual(await srv.host.send('stop_server'), { ok: null })
        await g.click('分享文本')
        await g.fill('输入要分享到局域网的文本...', 'into the void')
        await g.click('发送')
        await g.seen('网络错误')
        assert.equal(await g.hasText('Failed to fetch'), false)
        await g.shots('host-gone-text')
        await g.click('取消')

        const again = await srv.host.send('start_server', { config: { ...srv.config, port: srv.port } })
        assert.ok(again.ok?.running, JSON.stringify(again))
        await postTextHttp(srv.base, 'back again')
        await g.seen('back again', { timeout: 30000 })
        assert.deepEqual(g.errors, [])
        await g.close()
      })
    })

    it('does not start a file a second time while it is uploading here', async () => {
      return behindRelay({ tmp, name: 'twice', rate: 8 * MiB }, async (srv, relay) => {
        const g = await open(`${relay.base}/s`)
        await g.mainShown()
        const f = bigFile(tmp, 'twice.bin', 16 * MiB)
        await g.pick(f.path)
        await g.pick(f.path)
        await g.seen('上传任务 (1)')
        await g.seen(`${f.name} 上传成功`, { timeout: 60000 })
        assert.equal(await g.hasText(`${f.name} 已从中断处继续`), false)
        await g.until('the task cleared', async () => !(await g.hasText('上传任务 (1)')))
        assert.equal(await g.hasText(/* a second, red task */ '失败：upload 已被清理'), false)
        assert.equal(sha(onDisk(srv.uploads, await listed(srv.base, f.name))), sha(f.data))
        assert.deepEqual(g.errors, [])
        await g.close()
      })
    })

    it('a second tab picking a file that the first one sends follows it and ends with the file arrived', async () => {
      return behindRelay({ tmp, name: 'two-tabs', rate: 4 * MiB }, async (srv, relay) => {
        const a = await open(`${relay.base}/s`, { label: 'chromium-tab-a' })
        const b = await open(`${relay.base}/s`, { label: 'chromium-tab-b', context: a.page.context() })
        await a.mainShown()
        await b.mainShown()
        // Toasts fade: tab B notes every text that ever shows.
        await b.run(`
          window.__texts = []
          new MutationObserver((ms) => {
            for (const m of ms) for (const n of m.addedNodes) window.__texts.push(n.textContent)
          }).observe(document.body, { childList: true, subtree: true, characterData: true })
          return true`)
        const f = bigFile(tmp, 'two-tabs.bin', 24 * MiB)
        await a.pick(f.path)
        await a.until("A's second chunk under way", () => relay.chunks.length >= 2)
        await b.pick(f.path)
        await b.seen('上传任务 (1)')
        await b.shots('two-tabs-following')
        await a.seen(`${f.name} 上传成功`, { timeout: 60000 })
        await b.seen(`${f.name} 上传成功`, { timeout: 30000 })
        const texts = await b.run('return window.__texts')
        assert.equal(
          texts.some((t) => t.includes('已从中断处继续') || t.includes('失败')),
          false,
          texts.join(' | '),
        )
        assert.ok(new Set(relay.chunks).size === relay.chunks.length, `each chunk sent once: ${relay.chunks}`)
        const list = (await (await fetch(`${srv.base}/api/list`)).json()).files.filter((x) => x.name === f.name)
        assert.equal(list.length, 1)
        assert.equal(sha(onDisk(srv.uploads, list[0])), sha(f.data))
        assert.deepEqual([...a.errors, ...b.errors], [])
        await b.close()
        await a.close()
      })
    })

    it('gives the body the page font stack, and keeps the query when redirecting an unknown path', async () => {
      return withHost({ tmp, name: 'font' }, async (srv) => {
        const g = await open(`${srv.base}/nowhere/deep?from=qr&lang=zh#top`)
        await g.mainShown()
        const url = new URL(g.url())
        assert.equal(url.pathname, '/s')
        assert.equal(url.search, '?from=qr&lang=zh')
        assert.equal(url.hash, '#top')
        const font = await g.run('return getComputedStyle(document.body).fontFamily')
        assert.match(
          font,
          /^-apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Hiragino Sans GB", "Microsoft YaHei"/,
        )
        assert.deepEqual(g.errors, [])
        await g.close()
      })
    })
  },
)
