// The guest pages on a phone's touch screen, in Chromium with touch
// emulation: every control a finger's size and apart from its neighbours,
// hints written out instead of hover tooltips, the password in a form that
// password managers keep. The same states with a mouse keep the desktop's
// sizes. Screenshots land in build/screens/.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { CHROMIUM, LAUNCH_ARGS, hostBin, repo } from './support.mjs'
import { DESKTOP, PHONE, WAIT } from './guest-page.mjs'
import { MiB, behindRelay, bigFile, loginHttp } from './edges.mjs'

const screens = join(repo, 'build', 'screens')
const TARGET = 40
const GAP = 8

// Dialogs grow in as they open: boxes are measured once that is over.
const settled = (page) => page.waitForFunction(() => document.getAnimations().length === 0, null, { timeout: WAIT })

// Runs in the page: the visible controls under `scope`, with their boxes,
// and the gaps between neighbours in each row of controls.
function controls(scope) {
  const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden'
  const box = (el) => {
    const r = el.getBoundingClientRect()
    const name = el.getAttribute('aria-label') || el.textContent.trim() || el.className
    return { name, width: r.width, height: r.height, left: r.left, right: r.right, top: r.top }
  }
  const root = document.querySelector(scope)
  if (!root) return null
  const found = [...root.querySelectorAll('button, [role=button], .n-base-close, .n-input__eye')].filter(visible)
  const gaps = []
  for (const row of root.querySelectorAll('.actions, .footer, .n-dialog__action')) {
    const inRow = found.filter((b) => row.contains(b)).map(box)
    inRow.sort((a, b) => a.left - b.left)
    for (let i = 1; i < inRow.length; i++) {
      if (Math.abs(inRow[i].top - inRow[i - 1].top) < 4)
        gaps.push([inRow[i - 1].name, inRow[i].name, inRow[i].left - inRow[i - 1].right])
    }
  }
  return { boxes: found.map(box), gaps }
}

function assertFingerSized(what, got) {
  assert.ok(got && got.boxes.length > 0, `${what}: no controls found`)
  const small = got.boxes.filter((b) => b.width < TARGET - 0.5 || b.height < TARGET - 0.5)
  assert.deepEqual(
    small.map((b) => `${b.name} ${b.width.toFixed(0)}x${b.height.toFixed(0)}`),
    [],
    `${what}: under ${TARGET} px`,
  )
  const tight = got.gaps.filter(([, , gap]) => gap < GAP - 0.5)
  assert.deepEqual(tight, [], `${what}: controls closer than ${GAP} px`)
}

// Runs in the page: text that only a hover would show (a title whose text
// is not on screen whole).
function hoverOnly() {
  return [...document.querySelectorAll('main [title]')]
    .filter((el) => el.getClientRects().length)
    .filter((el) => !el.innerText.includes(el.title) || el.scrollWidth > el.clientWidth + 1)
    .map((el) => el.title)
}

describe(
  'guest pages on a touch screen, in Chromium',
  { skip: !existsSync(hostBin) && `no ${hostBin}: run ./scripts/build` },
  () => {
    let tmp, browser

    before(async () => {
      tmp = mkdtempSync(join(tmpdir(), 'harbolite-touch-'))
      mkdirSync(screens, { recursive: true })
      browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS })
    })

    after(async () => {
      await browser?.close()
      if (tmp) rmSync(tmp, { recursive: true, force: true })
    })

    it('gives every control a finger-sized target apart from the next, writes hints out, and keeps the password in a form', () =>
      behindRelay({ tmp, name: 'touch', password: 'touch pw', rate: 1 * MiB }, async (srv, relay) => {
        const token = await loginHttp(srv.base, 'touch pw')
        const form = new FormData()
        form.append('file', new Blob(['shared before']), `${'很长的文件名称'.repeat(8)}.pdf`)
        const up = await fetch(`${srv.base}/api/upload`, {
          method: 'POST',
          body: form,
          headers: { Authorization: `Bearer ${token}` },
        })
        assert.equal(up.status, 200)
        await fetch(`${srv.base}/api/text`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
          body: JSON.stringify({ content: 'a text to copy' }),
        })

        const context = await browser.newContext({
          viewport: PHONE,
          hasTouch: true,
          isMobile: true,
          deviceScaleFactor: 2,
        })
        const page = await context.newPage()
        const errors = []
        page.on('pageerror', (e) => errors.push(e.message))
        await page.goto(`${relay.base}/s`)
        assert.equal(await page.evaluate(() => matchMedia('(pointer: coarse)').matches), true)

        // The login card: the field in a form, the eye and the button finger-sized.
        const field = page.locator('form input[type=password]')
        await field.waitFor({ timeout: WAIT })
        assert.equal(await field.getAttribute('autocomplete'), 'current-password')
        assert.equal(await field.getAttribute('name'), 'password')
        assert.equal(await page.locator('form button[type=submit]').count(), 1)
        await field.fill('touch pw')
        assertFingerSized('login', await page.evaluate(controls, 'main'))
        await page.screenshot({ path: join(screens, 'touch-login-phone-light.png') })
        await field.press('Enter')
        await page.getByText('局域网文件共享', { exact: true }).waitFor({ timeout: WAIT })

        const f = bigFile(tmp, 'touch-upload.bin', 16 * MiB)
        await page.locator('input[type=file]').setInputFiles(f.path)
        const task = page.getByRole('article', { name: f.name })
        await task.getByText('暂停', { exact: true }).waitFor({ timeout: WAIT })
        assertFingerSized('uploading', await page.evaluate(controls, '.guest-page'))
        await task.getByRole('button', { name: '暂停', exact: true }).tap()
        await task.getByText('继续', { exact: true }).waitFor({ timeout: WAIT })
        await task.getByText('已暂停', { exact: true }).waitFor({ timeout: WAIT })
        const paused = await page.evaluate(controls, '.guest-page')
        assertFingerSized('paused', paused)
        for (const hint of ['继续', '取消', '复制下载链接', '下载', '复制']) {
          assert.ok(
            paused.boxes.some((b) => b.name === hint),
            `"${hint}" on screen`,
          )
          await page.locator('main').getByText(hint, { exact: true }).first().waitFor({ timeout: WAIT })
        }
        assert.deepEqual(await page.evaluate(hoverOnly), [], 'hints that need a hover')
        for (const scheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme: scheme })
          await settled(page)
          await page.screenshot({ path: join(screens, `touch-main-phone-${scheme}.png`), fullPage: true })
        }
        await page.emulateMedia({ colorScheme: 'light' })

        await page.getByRole('button', { name: '分享文本', exact: true }).tap()
        await page.getByPlaceholder('输入要分享到局域网的文本...').fill('x'.repeat(2001))
        await settled(page)
        assertFingerSized('text dialog', await page.evaluate(controls, '.n-modal'))
        await page.screenshot({ path: join(screens, 'touch-dialog-phone-light.png') })
        await page.getByRole('button', { name: '发送', exact: true }).tap()
        await page.getByText('文本较长', { exact: true }).waitFor({ timeout: WAIT })
        await settled(page)
        assertFingerSized('confirmation', await page.evaluate(controls, '.n-dialog'))
        await page.emulateMedia({ colorScheme: 'dark' })
        await settled(page)
        await page.screenshot({ path: join(screens, 'touch-confirm-phone-dark.png') })
        assert.deepEqual(errors, [])
        await context.close()

        // With a mouse the same page keeps the desktop's sizes and tooltips.
        for (const scheme of ['light', 'dark']) {
          const desk = await browser.newContext({ viewport: DESKTOP, colorScheme: scheme })
          await desk.addInitScript((t) => localStorage.setItem('harbolite.guest_token.v1', t), token)
          const p = await desk.newPage()
          await p.goto(`${relay.base}/s`)
          const card = p.locator('article.file-card').first()
          await card.waitFor({ timeout: WAIT })
          const sizes = await card
            .locator('button')
            .evaluateAll((bs) => bs.map((b) => [b.title, b.getBoundingClientRect().height, b.innerText.trim()]))
          assert.deepEqual(sizes, [
            ['复制下载链接', 28, ''],
            ['下载', 28, ''],
          ])
          await p.screenshot({ path: join(screens, `touch-main-desktop-${scheme}.png`) })
          await desk.close()
        }
      }))
  },
)
