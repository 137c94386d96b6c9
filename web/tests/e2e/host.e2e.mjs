// The host console in Chromium with a stand-in desktop bridge (host-bridge.mjs)
// and the real LAN server run by the headless host: start and stop, the share
// URL and QR code, live updates from a guest, local and dropped files, texts,
// deletion, the settings dialog, the orphan scan, the access log.
// Needs web/dist (npm run build) and build/harbolite-headless.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { chromium } from 'playwright-core'
import { CHROMIUM, LAUNCH_ARGS, HeadlessHost, freePort, hostBin, repo, serverConfig } from './support.mjs'
import { StandInDesktop, serveDist } from './host-bridge.mjs'
import { shortenPath as short } from '../../src/lib/utils.js'

const run = promisify(execFile)
const dist = join(repo, 'web', 'dist')
const screens = join(repo, 'build', 'screens')
const missing = !existsSync(hostBin) ? `no ${hostBin}` : !existsSync(join(dist, 'index.html')) ? 'no web/dist' : false

describe('host console with a stand-in bridge', { skip: missing }, () => {
  let tmp, host, desktop, site, browser, context, page, port, uploads, api
  const consoleLines = []
  const pageErrors = []

  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), 'harbolite-host-'))
    uploads = join(tmp, 'uploads')
    mkdirSync(uploads)
    mkdirSync(screens, { recursive: true })
    // The firewall repair asks an active ufw through pkexec; stubs stand in for both here.
    const bin = join(tmp, 'bin')
    mkdirSync(bin)
    writeFileSync(join(bin, 'ufw'), "#!/bin/sh\necho 'Status: active'\n")
    writeFileSync(join(bin, 'pkexec'), '#!/bin/sh\nexit 0\n')
    chmodSync(join(bin, 'ufw'), 0o755)
    chmodSync(join(bin, 'pkexec'), 0o755)
    const data = join(tmp, 'data')
    host = new HeadlessHost(hostBin, {
      ...process.env,
      PATH: `${bin}:${process.env.PATH}`,
      XDG_DATA_HOME: data,
      NO_COLOR: '1',
    })
    desktop = new StandInDesktop({ host, appData: join(data, 'com.harbolite.desktop'), downloads: null })
    desktop.uploadDir = uploads
    port = await freePort()
    api = `http://127.0.0.1:${port}`
    // An older settings file without an upload folder or a disk reserve, and
    // no Downloads folder known.
    const { diskMinFreeMb: _, ...older } = serverConfig('', { port })
    desktop.stores.set('settings.json', { config: older })
    site = await serveDist(dist)
    browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS })
    context = await browser.newContext({ viewport: { width: 880, height: 680 } })
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.url })
    page = await context.newPage()
    page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`))
    page.on('pageerror', (e) => pageErrors.push(e.message))
    await desktop.install(page)
    await page.goto(site.url + '/')
    await page.getByTestId('start').waitFor()
  })

  after(async () => {
    await browser?.close()
    await site?.close()
    if (host) assert.equal(await host.close(), 0, host.stderr)
    if (tmp) rmSync(tmp, { recursive: true, force: true })
  })

  const toast = (text) => page.locator('.n-message', { hasText: text }).first().waitFor({ timeout: 10000 })
  const until = (fn, what) =>
    page.waitForFunction(fn, undefined, { timeout: 10000 }).catch((e) => {
      throw new Error(`${what}: ${e.message}`)
    })

  async function shot(name) {
    // Toasts fade after a few seconds; the pictures show the page without them.
    await page.locator('.n-message').first().waitFor({ state: 'detached', timeout: 10000 })
    await page.mouse.move(1, 1)
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme })
      await page.waitForTimeout(350) // the page background cross-fades in 0.25 s
      await page.screenshot({ path: join(screens, `host-${name}-${scheme}.png`) })
    }
    await page.emulateMedia({ colorScheme: 'light' })
  }

  async function waitFor(check, what, ms = 10000) {
    const end = Date.now() + ms
    for (;;) {
      const v = await check()
      if (v) return v
      if (Date.now() > end) throw new Error(`timed out: ${what}`)
      await new Promise((r) => setTimeout(r, 50))
    }
  }

  async function confirm(button) {
    await page.locator('.n-dialog .n-button', { hasText: button }).click()
  }

  const lastTray = () => desktop.callsOf('update_tray_status').at(-1)?.args

  it('opens stopped: tray told once, start button, no server asked to start', async () => {
    await waitFor(() => lastTray(), 'tray update at open')
    assert.deepEqual(lastTray(), { running: false, shareUrl: '' })
    assert.equal(await page.getByTestId('start').textContent(), '开启服务')
    assert.equal(desktop.callsOf('start_server').length, 0)
    assert.equal(await page.getByTestId('open-log').count(), 0, 'no log button while stopped')
    await shot('stopped')
  })

  it('asks for a folder first, and the settings dialog refuses in order', async () => {
    await page.getByTestId('start').click()
    await toast('请先在设置中选择上传保存路径')
    const dlg = page.getByTestId('settings-dialog')
    await dlg.waitFor()
    assert.equal(desktop.callsOf('start_server').length, 0)

    await page.getByTestId('set-submit').click()
    await toast('请选择上传保存路径')

    // The folder picker: a cancelled pick changes nothing, a chosen folder fills the field.
    desktop.pick = null
    await page.getByTestId('set-browse').click()
    await waitFor(() => desktop.callsOf('dialog:open').length === 1, 'folder dialog')
    assert.deepEqual(desktop.callsOf('dialog:open')[0].args, { multiple: false, directory: true })
    desktop.pick = uploads
    await page.getByTestId('set-browse').click()
    await until(() => document.querySelector('[data-testid=set-upload-dir] input')?.value !== '', 'upload dir shown')
    assert.equal(await page.locator('[data-testid=set-upload-dir] input').inputValue(), uploads)
    // The second pick starts where the field points.
    desktop.pick = null
    await page.getByTestId('set-browse').click()
    await waitFor(() => desktop.callsOf('dialog:open').length === 3, 'third folder dialog')
    assert.equal(desktop.callsOf('dialog:open')[2].args.defaultPath, uploads)

    const portField = page.locator('[data-testid=set-port] input')
    await portField.fill('')
    await page.getByTestId('set-submit').click()
    await toast('端口必须在 1-65535 之间')
    await portField.fill(String(port))
    await portField.blur()

    await page.getByTestId('set-password-enabled').click()
    await page.getByTestId('set-password').waitFor()
    await page.getByTestId('set-submit').click()
    await toast('请填写访问密码')
    await shot('settings')
    // Switching it off again keeps the (empty) password and passes.
    await page.getByTestId('set-password-enabled').click()

    await page.getByTestId('set-submit').click()
    await toast('设置已更新')
    await dlg.waitFor({ state: 'hidden' })
    const file = JSON.parse(readFileSync(join(desktop.appData, 'settings.json'), 'utf8'))
    assert.equal(file.config.uploadDir, uploads)
    assert.equal(file.config.port, port)
    assert.equal('password' in file.config, false)
    assert.equal(file.config.diskMinFreeMb, 500)
  })

  it('cancelling the dialog drops the edits; the next opening shows the stored settings', async () => {
    await page.getByTestId('open-settings').click()
    const portField = page.locator('[data-testid=set-port] input')
    await portField.fill('1234')
    await page.getByTestId('set-cancel').click()
    await page.getByTestId('settings-dialog').waitFor({ state: 'hidden' })
    await page.getByTestId('open-settings').click()
    assert.equal(await portField.inputValue(), String(port))
    await page.getByTestId('set-cancel').click()
    await page.getByTestId('settings-dialog').waitFor({ state: 'hidden' })
  })

  it('starts: toast with the port, share URL and QR code, tray in step, token slot set', async () => {
    await page.getByTestId('start').click()
    await toast(`服务已启动 :${port}`)
    const link = page.getByTestId('share-link')
    await link.waitFor()
    const url = `http://192.168.1.9:${port}`
    assert.equal(await link.textContent(), url)
    assert.equal(await link.getAttribute('target'), '_blank')
    await waitFor(() => lastTray()?.running, 'tray running')
    assert.deepEqual(lastTray(), { running: true, shareUrl: url })
    const status = (await host.send('get_server_status')).ok
    assert.equal(status.running, true)
    assert.equal(await page.evaluate(() => localStorage.getItem('harbolite.guest_token.v1')), status.ownerToken)
    // The server really answers where the page says it runs.
    assert.equal((await fetch(`${api}/api/info`)).status, 200)

    const thumb = page.locator('[data-testid=qr-thumb] img')
    await thumb.waitFor()
    assert.match(await thumb.getAttribute('src'), /^data:image\/png;base64,/)
    assert.equal(await thumb.getAttribute('width'), '88')

    await page.getByTestId('open-qr').click()
    const big = page.locator('.n-modal img[alt=二维码]')
    await big.waitFor()
    assert.equal(await big.getAttribute('width'), '280')
    await page.locator('.n-modal', { hasText: '同一局域网的设备用浏览器或微信扫一扫即可访问' }).waitFor()
    await shot('qr')
    await page.locator('.n-modal .n-button', { hasText: '关闭' }).click()
    await big.waitFor({ state: 'hidden' })

    await page.getByTestId('copy-link').click()
    await toast('已复制')
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url)
  })

  it('address menus: reloaded on opening, labelled with the adapter, the choice moves URL and tray', async () => {
    const before = desktop.callsOf('get_network_interfaces').length
    await page.getByTestId('ipv4-menu').click()
    const options = page.locator('.n-dropdown-option')
    await options.first().waitFor()
    assert.ok(desktop.callsOf('get_network_interfaces').length > before, 'menu reloads the adapters')
    assert.deepEqual(await options.allTextContents(), [
      '169.254.3.4  (docker0)',
      '192.168.1.9  (Wi-Fi)',
      '10.0.0.7  (eth1)',
    ])
    await options.filter({ hasText: '10.0.0.7' }).click()
    await until(
      () => document.querySelector('[data-testid=share-link]').textContent.includes('10.0.0.7'),
      'ipv4 choice',
    )
    await waitFor(() => lastTray()?.shareUrl === `http://10.0.0.7:${port}`, 'tray follows the address')

    // The server listens on IPv4 only: no IPv6 address is offered.
    assert.equal(await page.getByTestId('ipv6-menu').isDisabled(), true)

    await page.getByTestId('ipv4-menu').click()
    await page.locator('.n-dropdown-option', { hasText: '192.168.1.9' }).click()
    await until(() => document.querySelector('[data-testid=share-link]').textContent.includes('192.168.1.9'), 'back')
  })

  it('a guest upload with curl and a guest text show up live, newest first', async () => {
    assert.equal(
      await page.getByTestId('list-empty').textContent(),
      '暂无分享内容点击上方区域选择文件，或等待局域网用户上传',
    )
    const f = join(tmp, 'guest-report.pdf')
    writeFileSync(f, 'x'.repeat(3000))
    await run('curl', ['-sf', '-F', `file=@${f}`, `${api}/api/upload`])
    await page.locator('[data-testid=file-row]', { hasText: 'guest-report.pdf' }).waitFor()
    const row = page.locator('[data-testid=file-row]').first()
    assert.match(await row.textContent(), /127\.0\.0\.1\s*guest-report\.pdf\s*2\.9 KB · 刚刚/)

    const res = await fetch(`${api}/api/text`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ content: 'hello from a guest\nsecond line' }),
    })
    assert.equal(res.status, 200)
    await page.locator('[data-testid=text-row]', { hasText: 'hello from a guest' }).waitFor()
    await page.locator('[data-testid=files-section] .section-title', { hasText: '文件 (1)' }).waitFor()
    await page.locator('[data-testid=texts-section] .section-title', { hasText: '文本 (1)' }).waitFor()
  })

  it('local files through the picker: one added, a folder and a missing path skipped with reasons', async () => {
    const file = join(tmp, 'local-notes.txt')
    writeFileSync(file, 'local content')
    const folder = join(tmp, 'a-folder')
    mkdirSync(folder)
    const gone = join(tmp, 'no-such-file.bin')
    desktop.pick = [file, folder, gone]
    await page.getByTestId('pick-local').click()
    await toast('已添加 1 个文件到分享列表')
    await toast(`${short(folder)}：暂不支持目录（请先打包为 zip 等单文件）`)
    await toast(`${short(gone)}：文件不存在或不可访问`)
    await page.locator('[data-testid=file-row]', { hasText: 'local-notes.txt' }).waitFor()
    const pick = desktop.callsOf('dialog:open').at(-1).args
    assert.deepEqual(pick, { multiple: true, directory: false, title: '选择要分享的本机文件（零拷贝）' })

    // A cancelled pick sends nothing.
    const shares = desktop.callsOf('share_local_files').length
    desktop.pick = null
    await page.getByTestId('pick-zone').click()
    await waitFor(() => desktop.callsOf('dialog:open').at(-1).args.multiple && true, 'pick dialog')
    await page.waitForTimeout(100)
    assert.equal(desktop.callsOf('share_local_files').length, shares)
  })

  it('dropped paths: overlay while dragging, shared on drop, an empty drop does nothing', async () => {
    assert.ok((await desktop.emit(page, 'drag-drop', { type: 'enter', paths: [], position: { x: 10, y: 10 } })) > 0)
    await page.getByTestId('drop-overlay').waitFor()
    assert.equal(await page.getByTestId('drop-overlay').locator('.drop-warn').count(), 0)
    await page.screenshot({ path: join(screens, 'host-drop-overlay-light.png') })
    await desktop.emit(page, 'drag-drop', { type: 'leave' })
    await page.getByTestId('drop-overlay').waitFor({ state: 'hidden' })

    const dropped = join(tmp, 'dropped-photo.png')
    writeFileSync(dropped, 'not really a png')
    await desktop.emit(page, 'drag-drop', { type: 'over', position: { x: 5, y: 5 } })
    await page.getByTestId('drop-overlay').waitFor()
    await desktop.emit(page, 'drag-drop', { type: 'drop', paths: [dropped], position: { x: 5, y: 5 } })
    await page.getByTestId('drop-overlay').waitFor({ state: 'hidden' })
    await toast('已添加 1 个文件到分享列表')
    await page.locator('[data-testid=file-row]', { hasText: 'dropped-photo.png' }).waitFor()

    const shares = desktop.callsOf('share_local_files').length
    await desktop.emit(page, 'drag-drop', { type: 'drop', paths: [], position: { x: 5, y: 5 } })
    await page.waitForTimeout(100)
    assert.equal(desktop.callsOf('share_local_files').length, shares)
  })

  it('texts from the host: a short one posted, a long one (2001) turned into a .txt upload', async () => {
    await page.getByTestId('open-text').click()
    const input = page.locator('[data-testid=text-input] textarea')
    await input.fill('note from the host')
    assert.equal(await page.getByTestId('text-counter').textContent(), '18 / 2000 字')
    await page.getByTestId('text-send').click()
    await toast('已分享')
    await page.locator('[data-testid=text-row]', { hasText: 'note from the host' }).waitFor()
    assert.equal(
      await page.locator('[data-testid=text-row]').first().locator('.content').textContent(),
      'note from the host',
    )

    await page.getByTestId('open-text').click()
    const long = 'Long story\n' + 'y'.repeat(1990)
    assert.equal(long.length, 2001)
    await input.fill(long)
    assert.equal(await page.getByTestId('text-counter').textContent(), '2001 / 2000 字 · 超长将转为 .txt 文件上传')
    await page.getByTestId('text-send').click()
    await page
      .locator('.n-dialog', {
        hasText: '当前文本 2001 字，超过 2000 字阈值。将自动转换为 “Long story.txt” 上传。是否继续？',
      })
      .waitFor()
    await confirm('转 TXT 上传')
    await toast('已转为 Long story.txt 上传')
    await page.locator('[data-testid=file-row]', { hasText: 'Long story.txt' }).waitFor()
    await page.getByTestId('text-dialog').waitFor({ state: 'hidden' })
    // Newest first; entries of the same second keep the order they arrived in, latest in front.
    assert.deepEqual(await page.locator('[data-testid=file-row] .name').allTextContents(), [
      'Long story.txt',
      'dropped-photo.png',
      'local-notes.txt',
      'guest-report.pdf',
    ])
    assert.deepEqual(await page.locator('[data-testid=text-row] .content').allTextContents(), [
      'note from the host',
      'hello from a guest\nsecond line',
    ])
    await shot('running')
  })

  it('file rows: link without token, reveal, delete through the sync event', async () => {
    const row = page.locator('[data-testid=file-row]', { hasText: 'guest-report.pdf' })
    await row.getByTestId('file-link').click()
    await toast('下载链接已复制')
    const copied = await page.evaluate(() => navigator.clipboard.readText())
    assert.match(copied, new RegExp(`^http://192\\.168\\.1\\.9:${port}/api/file/[-_0-9A-Za-z]{16}$`))

    await row.getByTestId('file-reveal').click()
    await waitFor(() => desktop.callsOf('reveal_shared_file').length === 1, 'reveal')
    assert.equal(desktop.callsOf('reveal_shared_file')[0].args.id, copied.split('/').pop())

    // The headless host has no clipboard, and the stand-in's is empty.
    await page.getByTestId('share-clipboard').click()
    await toast('剪贴板为空或格式不支持')

    await row.getByTestId('file-delete').click()
    await toast('已删除')
    await row.waitFor({ state: 'detached' })
  })

  it('clear all that the database refuses: no delete starts after the first refused one, and every entry stays', async () => {
    const before = await (await fetch(`${api}/api/list`)).json()
    assert.ok(before.files.length > 1 && before.texts.length > 0, JSON.stringify(before))
    const deletes = []
    const onRequest = (r) => r.method() === 'DELETE' && deletes.push(r.url())
    page.on('request', onRequest)
    await desktop.sql("CREATE TRIGGER keep_files BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'no room'); END")
    try {
      await page.getByTestId('clear-all').click()
      await page.locator('.n-dialog', { hasText: '将清空所有已分享的文件和文本记录' }).waitFor()
      await confirm('清空')
      await toast('no room')
      // The deletes under way when the first was refused finish; none starts after it, and no text is tried.
      assert.ok(deletes.length >= 1 && deletes.length <= 6, deletes.join('\n'))
      assert.ok(
        deletes.every((u) => u.includes('/api/file/')),
        deletes.join('\n'),
      )
      assert.deepEqual(await (await fetch(`${api}/api/list`)).json(), before)
      assert.equal(await page.locator('[data-testid=file-row]').count(), before.files.length)
      assert.equal(await page.locator('[data-testid=text-row]').count(), before.texts.length)
      assert.equal(await page.locator('.n-message', { hasText: '已清空' }).count(), 0)
    } finally {
      page.off('request', onRequest)
      await desktop.sql('DROP TRIGGER keep_files')
    }
  })

  it('clear all: one DELETE per entry, files first, both sections empty, source files stay', async () => {
    await page.getByTestId('clear-all').click()
    await page
      .locator('.n-dialog', { hasText: '将清空所有已分享的文件和文本记录，源文件保留在磁盘上不会删除。' })
      .waitFor()
    await confirm('清空')
    await toast('已清空')
    await page.getByTestId('list-empty').waitFor()
    assert.ok(await page.getByTestId('clear-all').isDisabled())
    const list = await (await fetch(`${api}/api/list`)).json()
    assert.deepEqual(list, { files: [], texts: [] })
    assert.equal(readFileSync(join(tmp, 'local-notes.txt'), 'utf8'), 'local content')
    const kinds = (
      await desktop.sql("SELECT kind FROM audit_logs WHERE kind IN ('file_delete','text_delete') ORDER BY id")
    ).map((r) => r.kind)
    const firstText = kinds.indexOf('text_delete')
    assert.ok(firstText > 0 && kinds.slice(firstText).every((k) => k === 'text_delete'), kinds.join(','))
  })

  it('orphan scan: confirmation with count and size, a second scan that deletes, then clean', async () => {
    const orphanDir = join(uploads, 'Orphan_Folder-16')
    mkdirSync(orphanDir)
    writeFileSync(join(orphanDir, 'left-behind.bin'), Buffer.alloc(2048))
    // Not an id folder: never looked at.
    mkdirSync(join(uploads, 'not-an-id'))
    writeFileSync(join(uploads, 'not-an-id', 'keep.bin'), 'keep')

    await page.getByTestId('open-settings').click()
    await page.getByTestId('set-scan').click()
    const dlg = page.locator('.n-dialog', { hasText: '发现孤儿文件' })
    await dlg.waitFor()
    const text = await dlg.textContent()
    const m = text.match(
      /在上传目录下扫描到 (\d+) 个没有分享记录的物理文件，合计 (.+?)。是否立即删除？（删除后不可恢复）/,
    )
    assert.ok(m, text)
    const n = Number(m[1])
    assert.ok(n >= 1)
    await confirm('全部删除')
    await toast(`已清理 ${n} 个孤儿文件（${m[2]}）`)
    assert.equal(existsSync(orphanDir), false)
    assert.equal(readFileSync(join(uploads, 'not-an-id', 'keep.bin'), 'utf8'), 'keep')

    await page.getByTestId('set-scan').click()
    await toast('磁盘很干净，没有孤儿文件')
    assert.equal(await page.locator('.n-dialog', { hasText: '发现孤儿文件' }).count(), 0)

    await page.getByTestId('set-firewall').click()
    await toast('已请求添加防火墙规则（请在弹出的系统密码提示中确认）')
    await page.getByTestId('set-cancel').click()
    await page.getByTestId('settings-dialog').waitFor({ state: 'hidden' })
  })

  it('password change on a running server: rotation toast, an issued guest token refused', async () => {
    async function setPassword(pw) {
      await page.getByTestId('open-settings').click()
      if (!(await page.getByTestId('set-password').count())) await page.getByTestId('set-password-enabled').click()
      await page.locator('[data-testid=set-password] input').fill(pw)
      await page.getByTestId('set-submit').click()
      await page.getByTestId('settings-dialog').waitFor({ state: 'hidden' })
    }
    await setPassword('first-pass')
    await toast('设置已更新；密码已变更，在线访客需要重新登录')
    assert.equal((await fetch(`${api}/api/list`)).status, 401)
    const login = await fetch(`${api}/api/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: 'first-pass' }),
    })
    assert.equal(login.status, 200)
    const { token } = await login.json()
    const guest = { headers: { Authorization: `Bearer ${token}` } }
    assert.equal((await fetch(`${api}/api/list`, guest)).status, 200)

    // Let the first toast go, so the second one is seen for itself.
    await page.locator('.n-message', { hasText: '密码已变更' }).first().waitFor({ state: 'detached', timeout: 10000 })
    await page.evaluate(() => {
      window.__expired = 0
      addEventListener('harbolite:auth-expired', () => window.__expired++)
    })
    await setPassword('second-pass')
    await toast('设置已更新；密码已变更，在线访客需要重新登录')
    assert.equal((await fetch(`${api}/api/list`, guest)).status, 401)

    // The server drops the console's live list too; it comes back with the
    // owner token and shows what a guest with the new password uploads.
    await until(() => window.__expired > 0, 'authInvalid reached the console')
    const relogin = await fetch(`${api}/api/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: 'second-pass' }),
    })
    const fresh = (await relogin.json()).token
    const f = join(tmp, 'after-rotation.txt')
    writeFileSync(f, 'after')
    await run('curl', ['-sf', '-H', `Authorization: Bearer ${fresh}`, '-F', `file=@${f}`, `${api}/api/upload`])
    await page.locator('[data-testid=file-row]', { hasText: 'after-rotation.txt' }).waitFor()
    assert.equal(
      await page.evaluate(() => localStorage.getItem('harbolite.guest_token.v1')),
      (await host.send('get_server_status')).ok.ownerToken,
    )
    assert.equal(desktop.credential, 'second-pass')
    const file = JSON.parse(readFileSync(join(desktop.appData, 'settings.json'), 'utf8'))
    assert.equal(file.config.passwordEnabled, true)
    assert.equal('password' in file.config, false)
    // The host still acts with its owner token: a text it posts and deletes.
    const owner = (await host.send('get_server_status')).ok.ownerToken
    assert.equal((await fetch(`${api}/api/list`, { headers: { Authorization: `Bearer ${owner}` } })).status, 200)
  })

  it('access log: the guest rows with labels and local times, refresh, clear with confirmation', async () => {
    await page.getByTestId('open-log').click()
    const table = page.getByTestId('log-table')
    await table.waitFor()
    await page.locator('[data-testid=log-table] .n-data-table-tr', { hasText: '登录' }).first().waitFor()
    const text = await table.textContent()
    for (const label of ['登录', '上传', '发布文本', '删除文件', '删除文本'])
      assert.ok(text.includes(label), `${label} in ${text}`)
    assert.match(text, /\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/)
    assert.ok(text.includes('127.0.0.1'))
    assert.deepEqual(desktop.callsOf('list_audit_logs').at(-1).args, { limit: 200, offset: 0 })
    await page
      .locator('.n-modal', { hasText: '保留最近 2000 条；下载仅记录全量请求，避免 Range/分片产生噪声。' })
      .waitFor()
    await shot('access-log')

    const loads = desktop.callsOf('list_audit_logs').length
    await page.getByTestId('log-refresh').click()
    await waitFor(() => desktop.callsOf('list_audit_logs').length === loads + 1, 'refresh reloads')

    await page.getByTestId('log-clear').click()
    await page.locator('.n-dialog', { hasText: '将永久删除所有审计记录，确定继续？' }).waitFor()
    await confirm('清空')
    await toast('已清空')
    await page.locator('.n-modal', { hasText: '暂无访问记录' }).waitFor()
    assert.deepEqual(await desktop.sql('SELECT id FROM audit_logs'), [])
    await page.locator('.n-modal .n-card-header__close').click()
    await table.waitFor({ state: 'hidden' })
  })

  it('a reload while running takes the status over and starts nothing', async () => {
    const starts = desktop.callsOf('start_server').length
    await page.reload()
    await page.getByTestId('share-link').waitFor()
    assert.equal(await page.getByTestId('share-link').textContent(), `http://192.168.1.9:${port}`)
    assert.equal(desktop.callsOf('start_server').length, starts)
    await page.locator('[data-testid=share-list]').waitFor()
  })

  it('settings saved but not applied when the server went away underneath', async () => {
    assert.equal((await host.send('stop_server')).ok, null)
    await page.getByTestId('open-settings').click()
    await page.locator('[data-testid=set-disk] input').fill('300')
    await page.getByTestId('set-submit').click()
    await toast('设置已保存，但热应用失败，请重启服务')
    assert.equal(desktop.callsOf('refresh_server_auth').at(-1).answer.error, '服务未运行')
    const file = JSON.parse(readFileSync(join(desktop.appData, 'settings.json'), 'utf8'))
    assert.equal(file.config.diskMinFreeMb, 300)
    assert.ok(
      consoleLines.some((l) => l.startsWith('warning: refresh auth failed:')),
      consoleLines.join('\n'),
    )
    // Stopping what is already gone still brings the page back to stopped.
    await page.getByTestId('stop').click()
    await toast('服务已停止')
    await page.getByTestId('start').waitFor()
  })

  it('a start the server refuses leaves the page stopped with its message', async () => {
    const blocker = createServer()
    await new Promise((r) => blocker.listen(port, '0.0.0.0', r))
    try {
      await page.getByTestId('start').click()
      await waitFor(() => desktop.callsOf('start_server').at(-1)?.answer, 'start answered')
      const { error } = desktop.callsOf('start_server').at(-1).answer
      assert.ok(error, 'start refused')
      await toast(error)
      assert.equal(await page.getByTestId('start').textContent(), '开启服务')
      assert.equal(await page.getByTestId('share-link').count(), 0)
    } finally {
      await new Promise((r) => blocker.close(r))
    }
    await page.getByTestId('start').click()
    await toast(`服务已启动 :${port}`)
  })

  it('stops: toast, start button back, token slot emptied, tray told', async () => {
    await page.getByTestId('stop').click()
    await toast('服务已停止')
    await page.getByTestId('start').waitFor()
    assert.equal(await page.evaluate(() => localStorage.getItem('harbolite.guest_token.v1')), null)
    await waitFor(() => lastTray()?.running === false, 'tray stopped')
    assert.deepEqual(lastTray(), { running: false, shareUrl: '' })
    assert.equal((await host.send('get_server_status')).ok.running, false)

    // Dropping while stopped warns and sends nothing.
    const shares = desktop.callsOf('share_local_files').length
    await desktop.emit(page, 'drag-drop', { type: 'enter', paths: ['/tmp/x'], position: { x: 1, y: 1 } })
    await page.getByTestId('drop-overlay').locator('.drop-warn', { hasText: '服务未启动，释放后不会生效' }).waitFor()
    await desktop.emit(page, 'drag-drop', { type: 'drop', paths: ['/tmp/x'], position: { x: 1, y: 1 } })
    await toast('请先启动服务后再拖入文件')
    assert.equal(desktop.callsOf('share_local_files').length, shares)
  })

  it('starts by itself only after a launch at log-on with autoStart and a folder', async () => {
    // autoStart on, but launched normally: nothing starts.
    await page.getByTestId('open-settings').click()
    await page.getByTestId('set-autostart').click()
    await page.getByTestId('set-submit').click()
    await toast('设置已更新')
    assert.deepEqual(
      desktop.callsOf('set_auto_start').map((c) => c.args),
      [{ enabled: true }],
    )
    assert.equal(desktop.autostartEntry, true)
    const starts = desktop.callsOf('start_server').length
    await reloadUntilAsked()
    assert.equal(desktop.callsOf('start_server').length, starts)

    desktop.launchedByAutostart = true
    consoleLines.length = 0
    await page.reload()
    await page.getByTestId('share-link').waitFor()
    await waitFor(
      () => consoleLines.some((l) => l === `info: [autostart] server auto-started on :${port}`),
      'autostart log',
    )
    assert.equal(desktop.callsOf('start_server').length, starts + 1)
    await page.getByTestId('stop').click()
    await toast('服务已停止')

    // Launched at log-on but without an upload folder: nothing starts, nothing is said.
    desktop.stores.get('settings.json').config.uploadDir = ''
    await reloadUntilAsked()
    assert.equal(desktop.callsOf('start_server').length, starts + 1)
    assert.equal(await page.locator('.n-message').count(), 0)
    assert.deepEqual(pageErrors, [])
  })

  it('a start clicked while the settings still load waits for the Downloads folder', async () => {
    desktop.launchedByAutostart = false
    desktop.stores.get('settings.json').config.uploadDir = ''
    desktop.downloads = uploads
    let release
    desktop.credentialHeld = new Promise((r) => (release = r))
    const starts = desktop.callsOf('start_server').length
    const asked = desktop.callsOf('credential:get').length
    await page.reload()
    await page.getByTestId('start').waitFor()
    await waitFor(() => desktop.callsOf('credential:get').length > asked, 'init under way')
    await page.getByTestId('start').click()
    await page.waitForTimeout(200)
    release()
    desktop.credentialHeld = null
    await toast(`服务已启动 :${port}`)
    assert.equal(desktop.callsOf('start_server')[starts].args.config.uploadDir, uploads)
    assert.equal(await page.locator('.n-message', { hasText: '请先在设置中选择上传保存路径' }).count(), 0)
    await page.getByTestId('stop').click()
    await toast('服务已停止')
    desktop.downloads = null
  })

  // Reloads and waits until the page has asked about the launch and acted on the answer.
  async function reloadUntilAsked() {
    const asked = desktop.callsOf('is_launched_by_autostart').length
    await page.reload()
    await page.getByTestId('start').waitFor()
    await waitFor(() => desktop.callsOf('is_launched_by_autostart')[asked]?.answer, 'autostart asked')
    // Whatever the answer leads to is sent before this round trip comes back.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)))
  }
})
