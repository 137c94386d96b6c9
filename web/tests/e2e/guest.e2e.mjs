// The guest pages as a guest's browser sees them, against the real LAN server
// run by the headless host: login, uploads (pause, resume after a reload),
// texts, downloads and a password rotation. Screenshots land in build/screens/.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { CHROMIUM, LAUNCH_ARGS, hostBin, repo, startHost } from './support.mjs'

const MiB = 1024 * 1024
const WAIT = 20000
const screens = join(repo, 'build', 'screens')
const DESKTOP = { width: 1280, height: 860 }
const PHONE = { width: 390, height: 844 }

const sha = (buf) => createHash('sha256').update(buf).digest('hex')

// Polls a condition with a bound, so a missing effect fails instead of hanging.
async function until(what, fn, timeout = WAIT) {
  const end = Date.now() + timeout
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

const seen = (page, text, timeout = WAIT) => page.getByText(text, { exact: true }).first().waitFor({ timeout })
const gone = (locator, timeout = WAIT) => locator.first().waitFor({ state: 'detached', timeout })

// Chunk requests of a page, by index: how many were sent and how many the
// server acknowledged with 200.
function watchChunks(page) {
  const log = []
  const index = (url) => Number(/\/chunk\/(\d+)$/.exec(url)?.[1] ?? NaN)
  page.on('requestfinished', async (req) => {
    const i = index(req.url())
    if (Number.isNaN(i)) return
    const res = await req.response()
    log.push({ i, ok: res?.status() === 200 })
  })
  page.on('requestfailed', (req) => {
    const i = index(req.url())
    if (!Number.isNaN(i)) log.push({ i, ok: false })
  })
  return {
    log,
    acked: () => log.filter((e) => e.ok).map((e) => e.i),
  }
}

// Uploads crawl at a few MiB/s, so a pause or a reload lands mid-file.
async function throttle(context, page, bytesPerSecond = 8 * MiB) {
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.enable')
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: bytesPerSecond,
  })
  return cdp
}

async function listed(base, name, token = '') {
  const headers = token ? { Authorization: `Bearer ${token}` } : {}
  const list = await (await fetch(`${base}/api/list`, { headers })).json()
  return list.files.find((f) => f.name === name)
}

function onDisk(uploads, item) {
  return readFileSync(join(uploads, item.id, item.name))
}

describe('guest pages in Chromium', { skip: !existsSync(hostBin) && `no ${hostBin}: run ./scripts/build` }, () => {
  let tmp, browser

  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), 'harbolite-guest-'))
    mkdirSync(screens, { recursive: true })
    browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS })
  })

  after(async () => {
    await browser?.close()
    if (tmp) rmSync(tmp, { recursive: true, force: true })
  })

  async function guest(base, { viewport = DESKTOP, colorScheme = 'light', init } = {}) {
    const context = await browser.newContext({ viewport, colorScheme, acceptDownloads: true })
    if (init) await context.addInitScript(init)
    const page = await context.newPage()
    const errors = []
    page.on('pageerror', (e) => errors.push(e.message))
    await page.goto(`${base}/s`)
    return { context, page, errors }
  }

  const mainShown = (page) => page.getByRole('heading', { name: 'Harbolite', exact: true }).waitFor({ timeout: WAIT })
  const fileInput = (page) => page.locator('input[type=file]')

  describe('without a password', () => {
    let srv

    before(async () => {
      srv = await startHost(tmp, 'open')
    })
    after(async () => {
      if (srv) assert.equal(await srv.host.close(), 0, srv.host.stderr)
    })

    it('goes straight to the main page, whatever token the browser holds', async () => {
      const { context, page, errors } = await guest(srv.base, {
        init: () => localStorage.setItem('harbolite.guest_token.v1', 'left-over'),
      })
      await mainShown(page)
      await seen(page, '局域网文件共享')
      await seen(page, '拖拽文件到此或点击选择')
      await seen(page, '支持多文件，单文件不限大小')
      await seen(page, '还没有文件，来上传第一个吧')
      await seen(page, 'Harbolite · 仅限局域网使用')
      assert.ok(await page.getByRole('heading', { name: '文件 (0)', exact: true }).isVisible())
      assert.equal(await page.getByPlaceholder('请输入密码').count(), 0)
      assert.deepEqual(errors, [])
      await context.close()
    })

    it('uploads three files picked at once, each whole on disk, and clears the finished tasks', async () => {
      const { context, page, errors } = await guest(srv.base)
      await mainShown(page)
      const files = [
        { name: 'alpha.bin', mimeType: 'application/octet-stream', buffer: randomBytes(5 * MiB + 17) },
        { name: 'beta photo.png', mimeType: 'image/png', buffer: randomBytes(300 * 1024) },
        { name: '说明.txt', mimeType: 'text/plain', buffer: Buffer.from('一行中文\nsecond line\n') },
      ]
      await fileInput(page).setInputFiles(files)
      await page.getByRole('heading', { name: '上传任务 (3)', exact: true }).waitFor({ timeout: WAIT })
      for (const f of files) await seen(page, `${f.name} 上传成功`)
      // Each finished task leaves 1.5 s after its toast.
      await gone(page.getByRole('heading', { name: /^上传任务/ }))
      await page.getByRole('heading', { name: '文件 (3)', exact: true }).waitFor({ timeout: WAIT })
      for (const f of files) {
        await page.getByRole('article', { name: f.name }).waitFor({ timeout: WAIT })
        const item = await listed(srv.base, f.name)
        assert.equal(item.size, f.buffer.length)
        assert.equal(sha(onDisk(srv.uploads, item)), sha(f.buffer), f.name)
      }
      assert.deepEqual(errors, [])
      await context.close()
    })

    it('uploads dropped files and refuses an empty one (or a folder) with a toast', async () => {
      const { context, page, errors } = await guest(srv.base)
      await mainShown(page)
      const dt = await page.evaluateHandle(() => {
        const t = new DataTransfer()
        t.items.add(new File([], 'empty.txt', { type: 'text/plain' }))
        t.items.add(new File(['dropped bytes'], 'dropped.txt', { type: 'text/plain' }))
        return t
      })
      const zone = page.getByRole('button', { name: '选择文件上传', exact: true })
      await zone.dispatchEvent('dragenter', { dataTransfer: dt })
      await zone.dispatchEvent('dragover', { dataTransfer: dt })
      await zone.dispatchEvent('drop', { dataTransfer: dt })
      await seen(page, 'empty.txt 不支持（空文件或文件夹）')
      await page.getByRole('heading', { name: '上传任务 (1)', exact: true }).waitFor({ timeout: WAIT })
      await seen(page, 'dropped.txt 上传成功')
      const item = await listed(srv.base, 'dropped.txt')
      assert.equal(onDisk(srv.uploads, item).toString(), 'dropped bytes')
      assert.equal(await listed(srv.base, 'empty.txt'), undefined)
      assert.deepEqual(errors, [])
      await context.close()
    })

    it('pauses a 64 MiB upload and continues it without resending acknowledged chunks', async () => {
      const data = randomBytes(64 * MiB)
      const path = join(tmp, 'pause-64.bin')
      writeFileSync(path, data)
      const { context, page, errors } = await guest(srv.base)
      await mainShown(page)
      await throttle(context, page)
      const chunks = watchChunks(page)
      await fileInput(page).setInputFiles(path)
      const task = page.getByRole('article', { name: 'pause-64.bin' })
      await until('two chunks', () => chunks.acked().length >= 2)
      await task.getByRole('button', { name: '暂停', exact: true }).click()
      await task.getByText('已暂停', { exact: true }).waitFor({ timeout: WAIT })
      const heldAtPause = chunks.acked().length
      await page.screenshot({ path: join(screens, 'guest-task-paused.png') })
      assert.ok(heldAtPause < 16, `only ${16 - heldAtPause} chunks left to pause`)
      assert.equal(await task.getByRole('button', { name: '继续', exact: true }).isVisible(), true)
      await task.getByRole('button', { name: '继续', exact: true }).click()
      await seen(page, 'pause-64.bin 上传成功', 60000)

      const acked = chunks.acked().sort((a, b) => a - b)
      assert.deepEqual(acked, [...Array(16).keys()], 'each chunk acknowledged exactly once')
      const item = await listed(srv.base, 'pause-64.bin')
      assert.equal(sha(onDisk(srv.uploads, item)), sha(data))

      // The same file picked again is a new upload, and cancelling it leaves
      // only the finished one behind.
      await gone(page.getByRole('heading', { name: /^上传任务/ }))
      await fileInput(page).setInputFiles(path)
      await page.getByRole('heading', { name: '上传任务 (1)', exact: true }).waitFor({ timeout: WAIT })
      await task.getByRole('button', { name: '取消', exact: true }).click()
      await gone(page.getByRole('heading', { name: /^上传任务/ }))
      const again = (await (await fetch(`${srv.base}/api/list`)).json()).files.filter((f) => f.name === 'pause-64.bin')
      assert.equal(again.length, 1)
      assert.deepEqual(errors, [])
      await context.close()
    })

    it('a cancel while the upload is still opening deletes it on the server once init answers', async () => {
      const path = join(tmp, 'cancel-opening.bin')
      writeFileSync(path, randomBytes(48 * MiB))
      const { context, page, errors } = await guest(srv.base)
      await mainShown(page)
      const chunks = watchChunks(page)
      // Hold the init request until the cancel has been clicked.
      let release
      const gate = new Promise((r) => (release = r))
      let held
      const initHeld = new Promise((r) => (held = r))
      await page.route('**/api/upload/init', async (route) => {
        held()
        await gate
        await route.continue()
      })
      const initAnswer = page.waitForResponse((res) => res.url().endsWith('/api/upload/init'), { timeout: WAIT })
      await fileInput(page).setInputFiles(path)
      await initHeld
      const task = page.getByRole('article', { name: 'cancel-opening.bin' })
      await task.getByRole('button', { name: '取消', exact: true }).click()
      release()
      const { uploadId } = await (await initAnswer).json()
      await gone(page.getByRole('heading', { name: /^上传任务/ }))
      assert.equal((await fetch(`${srv.base}/api/upload/${encodeURIComponent(uploadId)}`)).status, 404)
      const folder = join(srv.uploads, uploadId)
      const left = existsSync(folder) ? readdirSync(folder).filter((n) => n.endsWith('.partial')) : []
      assert.deepEqual(left, [], 'the preallocated partial file is gone')
      assert.deepEqual(chunks.log, [], 'no chunk was sent')
      await page.unroute('**/api/upload/init')
      assert.deepEqual(errors, [])
      await context.close()
    })

    it('after a reload, the same file picked again shows 续传 and sends only the missing chunks', async () => {
      const data = randomBytes(64 * MiB)
      const path = join(tmp, 'reload-64.bin')
      writeFileSync(path, data)
      const { context, page, errors } = await guest(srv.base)
      await mainShown(page)
      const cdp = await throttle(context, page)
      const chunks = watchChunks(page)
      await fileInput(page).setInputFiles(path)
      await until('three chunks', () => chunks.acked().length >= 3)
      const before = new Set(chunks.acked())
      await page.reload()
      await mainShown(page)
      await cdp.detach()
      await throttle(context, page)
      const mark = chunks.log.length
      await fileInput(page).setInputFiles(path)
      const task = page.getByRole('article', { name: 'reload-64.bin' })
      await seen(page, 'reload-64.bin 已从中断处继续')
      await task.getByText('续传', { exact: true }).waitFor({ timeout: WAIT })
      await page.screenshot({ path: join(screens, 'guest-task-resumed.png') })
      await seen(page, 'reload-64.bin 上传成功', 60000)

      const after = chunks.log
        .slice(mark)
        .filter((e) => e.ok)
        .map((e) => e.i)
      assert.deepEqual(
        after.filter((i) => before.has(i)),
        [],
        'no chunk acknowledged before the reload is sent again',
      )
      assert.ok(after.length <= 16 - before.size)
      const item = await listed(srv.base, 'reload-64.bin')
      assert.equal(sha(onDisk(srv.uploads, item)), sha(data))
      assert.deepEqual(errors, [])
      await context.close()
    })

    it('shows a posted text live in a second browser, and posts exactly 2000 characters as a text', async () => {
      const a = await guest(srv.base)
      const b = await guest(srv.base)
      await mainShown(a.page)
      await mainShown(b.page)

      await a.page.getByRole('button', { name: '分享文本', exact: true }).click()
      const field = a.page.getByPlaceholder('输入要分享到局域网的文本...')
      const send = a.page.getByRole('button', { name: '发送', exact: true })
      assert.equal(await send.isDisabled(), true, 'blank text cannot be sent')
      await field.fill('  \n  ')
      assert.equal(await send.isDisabled(), true, 'whitespace only cannot be sent')
      await field.fill('你好，局域网\n第二行')
      await seen(a.page, '10 / 2000 字')
      await send.click()
      await seen(a.page, '文本已分享')
      // b never refreshes: the text reaches it over the live sync.
      await b.page.getByText('你好，局域网').waitFor({ timeout: WAIT })
      await b.page.getByRole('heading', { name: '文本 (1)', exact: true }).waitFor({ timeout: WAIT })
      await b.page.getByRole('button', { name: '复制', exact: true }).click()
      await seen(b.page, '已复制')

      const exact = 'x'.repeat(2000)
      await a.page.getByRole('button', { name: '分享文本', exact: true }).click()
      await field.fill(exact)
      await seen(a.page, '2000 / 2000 字')
      await send.click()
      await seen(a.page, '文本已分享')
      assert.equal(await a.page.getByText('文本较长').count(), 0)
      await a.page.getByRole('heading', { name: '文本 (2)', exact: true }).waitFor({ timeout: WAIT })
      assert.deepEqual([...a.errors, ...b.errors], [])
      await a.context.close()
      await b.context.close()
    })

    it('turns a text of 2001 characters into a .txt upload after the confirmation', async () => {
      const { context, page, errors } = await guest(srv.base)
      await mainShown(page)
      const content = `长文本测试\n${'字'.repeat(1995)}`
      assert.equal(content.length, 2001)
      await page.getByRole('button', { name: '分享文本', exact: true }).click()
      await page.getByPlaceholder('输入要分享到局域网的文本...').fill(content)
      await seen(page, '2001 / 2000 字 · 超长将转为 .txt 文件上传')
      await page.screenshot({ path: join(screens, 'guest-text-dialog-long.png'), animations: 'disabled' })
      await page.getByRole('button', { name: '发送', exact: true }).click()
      await seen(page, '文本较长')
      await seen(page, '当前文本 2001 字，超过 2000 字阈值。将自动转换为 “长文本测试.txt” 上传。是否继续？')
      await page.getByRole('button', { name: '转 TXT 上传', exact: true }).click()
      await seen(page, '已转为 长文本测试.txt 上传')
      await page.getByRole('article', { name: '长文本测试.txt' }).waitFor({ timeout: WAIT })
      await page.getByPlaceholder('输入要分享到局域网的文本...').waitFor({ state: 'hidden', timeout: WAIT })
      const item = await listed(srv.base, '长文本测试.txt')
      assert.equal(onDisk(srv.uploads, item).toString('utf8'), content)
      assert.deepEqual(errors, [])
      await context.close()
    })

    it('downloads a file whose bytes equal the upload, and copies its link', async () => {
      const { context, page, errors } = await guest(srv.base)
      await mainShown(page)
      const card = page.getByRole('article', { name: 'alpha.bin' })
      await card.waitFor({ timeout: WAIT })
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: WAIT }),
        card.getByRole('button', { name: '下载', exact: true }).click(),
      ])
      assert.equal(download.suggestedFilename(), 'alpha.bin')
      const item = await listed(srv.base, 'alpha.bin')
      assert.equal(sha(readFileSync(await download.path())), sha(onDisk(srv.uploads, item)))
      // The page stays where it was.
      assert.equal(new URL(page.url()).pathname, '/s')

      await card.getByRole('button', { name: '复制下载链接', exact: true }).click()
      await seen(page, '下载链接已复制')
      assert.deepEqual(errors, [])
      await context.close()
    })

    it('keeps long names inside their cards and looks right at both widths and in both themes', async () => {
      const longName = `${'很长的文件名称'.repeat(12)}-${'x'.repeat(80)}.pdf`
      {
        const { context, page } = await guest(srv.base)
        await mainShown(page)
        await fileInput(page).setInputFiles([
          { name: longName, mimeType: 'application/pdf', buffer: randomBytes(2048) },
        ])
        await seen(page, `${longName} 上传成功`)
        await context.close()
      }
      for (const [label, viewport] of [
        ['desktop', DESKTOP],
        ['390', PHONE],
      ]) {
        for (const colorScheme of ['light', 'dark']) {
          const { context, page, errors } = await guest(srv.base, { viewport, colorScheme })
          await mainShown(page)
          await page.getByRole('article', { name: longName }).waitFor({ timeout: WAIT })
          const overflow = await page.evaluate(() => {
            const w = document.documentElement.clientWidth
            return [...document.querySelectorAll('article')]
              .map((el) => el.getBoundingClientRect().right)
              .filter((r) => r > w + 0.5)
          })
          assert.deepEqual(overflow, [], `${label} ${colorScheme}: a card wider than the viewport`)
          assert.equal(
            await page.evaluate(() => document.documentElement.classList.contains('dark')),
            colorScheme === 'dark',
          )
          await page.screenshot({ path: join(screens, `guest-main-${label}-${colorScheme}.png`) })
          await page.getByRole('article', { name: longName }).scrollIntoViewIfNeeded()
          await page.screenshot({ path: join(screens, `guest-main-${label}-${colorScheme}-files.png`) })
          assert.deepEqual(errors, [])
          await context.close()
        }
      }
    })
  })

  describe('with a password', () => {
    const password = 'open sesame 芝麻'
    let srv

    before(async () => {
      srv = await startHost(tmp, 'locked', password)
    })
    after(async () => {
      if (srv) assert.equal(await srv.host.close(), 0, srv.host.stderr)
    })

    const loginShown = (page) => page.getByPlaceholder('请输入密码').waitFor({ timeout: WAIT })

    it('shows the login card at both widths and in both themes', async () => {
      for (const [label, viewport] of [
        ['desktop', DESKTOP],
        ['390', PHONE],
      ]) {
        for (const colorScheme of ['light', 'dark']) {
          const { context, page, errors } = await guest(srv.base, { viewport, colorScheme })
          await loginShown(page)
          await seen(page, '需要密码')
          await seen(page, '向分享者询问访问密码')
          await seen(page, 'Harbolite · 局域网文件共享')
          assert.equal(await page.getByRole('button', { name: '进入', exact: true }).isDisabled(), true)
          await page.screenshot({ path: join(screens, `guest-login-${label}-${colorScheme}.png`) })
          assert.deepEqual(errors, [])
          await context.close()
        }
      }
    })

    it('refuses a wrong password, empties the field, then enters with the right one by Enter', async () => {
      const { context, page, errors } = await guest(srv.base)
      await loginShown(page)
      const field = page.getByPlaceholder('请输入密码')
      const enter = page.getByRole('button', { name: '进入', exact: true })
      assert.equal(await field.getAttribute('maxlength'), '128')
      await field.fill('wrong')
      assert.equal(await enter.isDisabled(), false)
      await enter.click()
      await seen(page, '密码错误')
      assert.equal(await field.inputValue(), '')
      assert.equal(await enter.isDisabled(), true)

      await field.fill(password)
      await field.press('Enter')
      await seen(page, '登录成功')
      await mainShown(page)
      assert.ok(await page.evaluate(() => localStorage.getItem('harbolite.guest_token.v1')))
      // The token holds across a reload: the probe lets the page straight in.
      await page.reload()
      await mainShown(page)
      assert.deepEqual(errors, [])
      await context.close()
    })

    it('sends a stored token the server refuses back to the form without a toast, and forgets it', async () => {
      const { context, page } = await guest(srv.base, {
        init: () => localStorage.setItem('harbolite.guest_token.v1', 'forged.token.value'),
      })
      await loginShown(page)
      assert.equal(await page.getByText('登录已失效，请重新登录').count(), 0)
      assert.equal(await page.evaluate(() => localStorage.getItem('harbolite.guest_token.v1')), null)
      await context.close()
    })

    it('returns to the login form with a toast when the host rotates the password', async () => {
      const { context, page } = await guest(srv.base)
      await loginShown(page)
      await page.getByPlaceholder('请输入密码').fill(password)
      await page.getByRole('button', { name: '进入', exact: true }).click()
      await mainShown(page)
      await page.getByRole('heading', { name: /^文件/ }).waitFor({ timeout: WAIT })

      const rotated = await srv.host.send('refresh_server_auth', { config: { ...srv.config, password: 'a new one' } })
      assert.equal(rotated.ok?.rotated, true, JSON.stringify(rotated))
      await seen(page, '登录已失效，请重新登录')
      await loginShown(page)
      assert.equal(await page.evaluate(() => localStorage.getItem('harbolite.guest_token.v1')), null)

      await page.getByPlaceholder('请输入密码').fill('a new one')
      await page.getByRole('button', { name: '进入', exact: true }).click()
      await mainShown(page)
      await context.close()
    })
  })
})
