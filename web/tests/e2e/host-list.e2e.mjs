// The host's share list when it is long: only the rows in view are mounted,
// every row is reached by scrolling, a single event changes only its entry,
// and "清空列表" empties it. Chromium with the stand-in bridge, the real server
// behind the headless host.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { CHROMIUM, LAUNCH_ARGS, HeadlessHost, freePort, hostBin, repo, serverConfig } from './support.mjs'
import { StandInDesktop, serveDist } from './host-bridge.mjs'

const dist = join(repo, 'web', 'dist')
const screens = join(repo, 'build', 'screens')
const missing = !existsSync(hostBin) ? `no ${hostBin}` : !existsSync(join(dist, 'index.html')) ? 'no web/dist' : false
const COUNT = 400

describe('a long host share list', { skip: missing }, () => {
  let tmp, host, desktop, site, browser, page, api, names
  const pageErrors = []

  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), 'harbolite-host-list-'))
    const uploads = join(tmp, 'uploads')
    const local = join(tmp, 'photos')
    mkdirSync(uploads)
    mkdirSync(local)
    mkdirSync(screens, { recursive: true })
    names = []
    for (let i = 0; i < COUNT; i++) {
      const name = `photo-${String(i).padStart(4, '0')}.jpg`
      writeFileSync(join(local, name), 'x'.repeat(i + 1))
      names.push(join(local, name))
    }
    const data = join(tmp, 'data')
    host = new HeadlessHost(hostBin, { ...process.env, XDG_DATA_HOME: data, NO_COLOR: '1' })
    desktop = new StandInDesktop({ host, appData: join(data, 'com.harbolite.desktop'), downloads: null })
    desktop.uploadDir = uploads
    const port = await freePort()
    api = `http://127.0.0.1:${port}`
    desktop.stores.set('settings.json', { config: serverConfig(uploads, { port }) })
    site = await serveDist(dist)
    browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS })
    const context = await browser.newContext({ viewport: { width: 880, height: 680 } })
    page = await context.newPage()
    page.on('pageerror', (e) => pageErrors.push(e.message))
    await desktop.install(page)
    await page.goto(site.url + '/')
    await page.getByTestId('start').click()
    await page.getByTestId('list-empty').waitFor({ timeout: 15000 })
  })

  after(async () => {
    await browser?.close()
    await site?.close()
    if (host) assert.equal(await host.close(), 0, host.stderr)
    if (tmp) rmSync(tmp, { recursive: true, force: true })
  })

  const until = (fn, arg, what, timeout = 30000) =>
    page.waitForFunction(fn, arg, { timeout }).catch(async (e) => {
      const shown = await page.evaluate(() => document.querySelector('[data-testid=share-list]')?.textContent)
      throw new Error(`${what}: ${e.message}\nlist: ${shown?.slice(0, 300)}\nerrors: ${pageErrors.join('; ')}`)
    })
  const title = (section) => page.locator(`[data-testid=${section}] .section-title`).textContent()
  const mountedNames = () => page.$$eval('[data-testid=file-row] .name', (els) => els.map((e) => e.textContent))

  // Scrolls the console from top to bottom, a view at a time; every file name seen on the way.
  async function namesByScrolling() {
    const seen = new Set()
    await page.evaluate(() => (document.scrollingElement.scrollTop = 0))
    for (;;) {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
      for (const n of await mountedNames()) seen.add(n)
      const atEnd = await page.evaluate(() => {
        const box = document.scrollingElement
        if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) return true
        box.scrollTop += box.clientHeight * 0.8
        return false
      })
      if (atEnd) return seen
    }
  }

  it('shows every entry of a long list, newest first, mounting only the rows in view', async () => {
    const answer = await page.evaluate((paths) => window.__HARBOLITE__.invoke('share_local_files', { paths }), names)
    assert.equal(answer.added.length, COUNT)
    await until((n) => document.body.textContent.includes(`文件 (${n})`), COUNT, 'all files counted')
    const first = await mountedNames()
    assert.ok(first.length > 0 && first.length < COUNT / 2, `rows mounted: ${first.length} of ${COUNT}`)
    // Shared in one command, within a second or two: the last one shared is newest.
    assert.equal(first[0], `photo-${String(COUNT - 1).padStart(4, '0')}.jpg`)
    for (const [w, h] of [
      [880, 680],
      [720, 560],
    ]) {
      await page.setViewportSize({ width: w, height: h })
      await page.evaluate(() => (document.scrollingElement.scrollTop = 600))
      await page.waitForTimeout(300)
      await page.screenshot({ path: join(screens, `host-long-list-${w}x${h}.png`) })
    }
    await page.setViewportSize({ width: 880, height: 680 })
    const seen = await namesByScrolling()
    assert.equal(seen.size, COUNT)
    assert.ok((await mountedNames()).includes('photo-0000.jpg'), 'the oldest row at the bottom')
  })

  it('a single event changes only its entry', async () => {
    const { ok: status } = await desktop.send('get_server_status', {})
    const headers = { Authorization: `Bearer ${status.ownerToken}` }
    const list = await (await fetch(`${api}/api/list`, { headers })).json()
    const gone = list.files.find((f) => f.name === 'photo-0200.jpg')
    const del = await fetch(`${api}/api/file/${encodeURIComponent(gone.id)}`, { method: 'DELETE', headers })
    assert.ok(del.ok, `delete: ${del.status}`)
    await until((n) => document.body.textContent.includes(`文件 (${n})`), COUNT - 1, 'one file fewer')
    const post = await fetch(`${api}/api/text`, {
      method: 'POST',
      headers: { ...headers, 'Content-Type': 'application/json' },
      body: JSON.stringify({ content: 'after the long list' }),
    })
    assert.ok(post.ok, `post: ${post.status}`)
    await page.locator('[data-testid=text-row]', { hasText: 'after the long list' }).waitFor({ timeout: 15000 })
    assert.equal(await title('texts-section'), '文本 (1)')
    const seen = await namesByScrolling()
    assert.equal(seen.size, COUNT - 1)
    assert.ok(!seen.has('photo-0200.jpg'))
  })

  it('clears the whole list', async () => {
    await page.evaluate(() => (document.scrollingElement.scrollTop = 0))
    await page.getByTestId('clear-all').click()
    await page.locator('.n-dialog .n-button', { hasText: '清空' }).click()
    await page.getByTestId('list-empty').waitFor({ timeout: 60000 })
    await page.locator('.n-message', { hasText: '已清空' }).first().waitFor({ timeout: 10000 })
    const { ok: status } = await desktop.send('get_server_status', {})
    const left = await (
      await fetch(`${api}/api/list`, { headers: { Authorization: `Bearer ${status.ownerToken}` } })
    ).json()
    assert.deepEqual([left.files.length, left.texts.length], [0, 0])
    assert.deepEqual(pageErrors, [])
  })
})
