// What a guest meets when the world changes under the page: a token that
// dies mid-upload, a network that stalls, texts posted from here and
// elsewhere. Each scenario takes `open(url)` giving a GuestPage, so Chromium
// and WebKit run the same steps against the real server.
import assert from 'node:assert/strict'
import { it } from 'node:test'
import { createHash, randomBytes } from 'node:crypto'
import { readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { REQUEST_TIMEOUT_MS } from '../../src/api/client.js'
import {
  CHUNK_STALL_TIMEOUT_MS,
  PICK_AGAIN_TEXT,
  UPLOAD_GONE_TEXT,
  pickAgainNotice,
} from '../../src/lib/chunkUploader.js'
import { Relay } from './relay.mjs'
import { startHost } from './support.mjs'

export const MiB = 1024 * 1024
const TOKEN_KEY = 'harbolite.guest_token.v1'
const RESUME_KEY = 'harbolite.chunks.v1'

export const sha = (buf) => createHash('sha256').update(buf).digest('hex')

export async function listed(base, name, token = '') {
  const headers = token ? { Authorization: `Bearer ${token}` } : {}
  const list = await (await fetch(`${base}/api/list`, { headers })).json()
  return list.files.find((f) => f.name === name)
}

export function onDisk(uploads, item) {
  return readFileSync(join(uploads, item.id, item.name))
}

export async function postTextHttp(base, content, token = '') {
  const headers = { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) }
  const res = await fetch(`${base}/api/text`, { method: 'POST', headers, body: JSON.stringify({ content }) })
  assert.equal(res.status, 200, await res.text())
}

export async function loginHttp(base, password) {
  const res = await fetch(`${base}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password }),
  })
  assert.equal(res.status, 200)
  return (await res.json()).token
}

// A server of its own for one scenario, stopped however the scenario ends.
export async function withHost({ tmp, name, password = '' }, fn) {
  const srv = await startHost(tmp, name, password)
  try {
    return await fn(srv)
  } finally {
    await srv.host.close()
  }
}

// The same, reached through a relay that uploads at `rate` bytes a second.
export function behindRelay({ rate, ...host }, fn) {
  return withHost(host, async (srv) => {
    const relay = await new Relay(srv.port).listen()
    relay.rate = rate
    try {
      return await fn(srv, relay)
    } finally {
      await relay.close()
    }
  })
}

// The scenarios both engines run, as tests of the calling suite; `ctx`
// gives { tmp, open, label } once the suite has set them up.
export function edgeTests(ctx) {
  it('a token that expires during an upload leads to the login form, and the file carries on after it', () =>
    tokenExpiresMidUpload(ctx()))
  it('a stalled network fails the chunk as a network error, and 继续 finishes the upload', () => stalledNetwork(ctx()))
  it('shows one order, newest first, after events, after its own post and after a reload', () => oneListOrder(ctx()))
  it('downloads without leaving the page: an upload under way completes, a removed file gives a toast', () =>
    downloadsKeepThePage(ctx()))
  it('继续 after a host restart says the upload is gone and to pick the file again', () => continueAfterRestart(ctx()))
  it('a dead network fails the opening of an upload and a refresh as 网络错误', () => stalledRequests(ctx()))
}

// A chunked upload's chunk indices, each sent once.
function sentOnce(chunks) {
  return new Set(chunks).size === chunks.length
}

export function bigFile(tmp, name, size) {
  const data = randomBytes(size)
  const path = join(tmp, name)
  writeFileSync(path, data)
  return { data, path, name }
}

// A token that dies during an upload: the chunk's 401 leads to the login
// form like any other, and after logging in the same file picked again
// carries on from the chunks the server held.
export async function tokenExpiresMidUpload({ tmp, open, label }) {
  return behindRelay({ tmp, name: `${label}-expiry`, password: 'first key', rate: 4 * MiB }, async (srv, relay) => {
    const g = await open(`${relay.base}/s`)
    await g.loginShown()
    // Only the chunk requests may tell the page: the live sync would
    // otherwise report the rotation first.
    await g.muteSync()
    await g.login('first key')
    const f = bigFile(tmp, `${label}-expiry.bin`, 40 * MiB)
    await g.pick(f.path)
    await g.until('three chunks under way', () => relay.chunks.length >= 3)
    const rotated = await srv.host.send('refresh_server_auth', { config: { ...srv.config, password: 'second key' } })
    assert.equal(rotated.ok?.rotated, true, JSON.stringify(rotated))

    await g.loginShown()
    await g.seen('登录已失效，请重新登录')
    assert.equal(await g.storage(TOKEN_KEY), null, 'the token slot is cleared')
    await g.shots('expired-chunk-login')

    const records = Object.values(JSON.parse((await g.storage(RESUME_KEY)) ?? '{}'))
    assert.equal(records.length, 1, 'the resume record stays')
    const token = await loginHttp(srv.base, 'second key')
    const probe = await fetch(`${srv.base}/api/upload/${encodeURIComponent(records[0].uploadId)}`, {
      headers: { Authorization: `Bearer ${token}` },
    })
    const held = (await probe.json()).uploaded
    assert.ok(held.length >= 2, `held ${held}`)

    const mark = relay.chunks.length
    await g.login('second key')
    await g.seen(pickAgainNotice([f.name]))
    await g.shots('expired-pick-again')
    await g.pick(f.path)
    await g.seen(`${f.name} 已从中断处继续`)
    await g.seen(`${f.name} 上传成功`, { timeout: 60000 })
    const again = relay.chunks.slice(mark)
    assert.deepEqual(
      again.filter((i) => held.includes(i)),
      [],
      `no held chunk is sent again (held ${held}, sent ${again})`,
    )
    const item = await listed(srv.base, f.name, token)
    assert.equal(sha(onDisk(srv.uploads, item)), sha(f.data))
    assert.deepEqual(g.errors, [])
    await g.close()
  })
}

// A network that stops moving bytes without closing anything: the chunk
// fails as a network error after the stall limit, and "继续" finishes it.
export async function stalledNetwork({ tmp, open, label }) {
  return behindRelay({ tmp, name: `${label}-stall`, rate: 4 * MiB }, async (srv, relay) => {
    const g = await open(`${relay.base}/s`)
    await g.mainShown()
    const f = bigFile(tmp, `${label}-stall.bin`, 24 * MiB)
    await g.pick(f.path)
    await g.until('the second chunk under way', () => relay.chunks.length >= 2)
    relay.freeze()
    const frozenAt = Date.now()
    await g.seen('失败：网络错误', { scope: f.name, timeout: CHUNK_STALL_TIMEOUT_MS + 20000 })
    assert.ok(Date.now() - frozenAt >= CHUNK_STALL_TIMEOUT_MS - 1000, 'failed only after the stall limit')
    await g.seen(`${f.name}: 网络错误`)
    await g.shots('stalled-network-task')

    relay.unfreeze()
    await g.click('继续', f.name)
    await g.seen(`${f.name} 上传成功`, { timeout: 60000 })
    const item = await listed(srv.base, f.name)
    assert.equal(sha(onDisk(srv.uploads, item)), sha(f.data))
    assert.deepEqual(g.errors, [])
    await g.close()
  })
}

// One order everywhere, newest first: after the first load, after an event
// from another guest, after this guest's own post and its refresh, after a
// reload.
export async function oneListOrder({ tmp, open, label }) {
  return withHost({ tmp, name: `${label}-order` }, async (srv) => {
    await postTextHttp(srv.base, 'first')
    await postTextHttp(srv.base, 'second')
    const g = await open(`${srv.base}/s`)
    await g.mainShown()
    const order = async (want, what) => {
      await g.until(`${what}: ${want}`, async () => JSON.stringify(await g.textsShown()) === JSON.stringify(want))
    }
    await order(['second', 'first'], 'first load')
    await postTextHttp(srv.base, 'third')
    await order(['third', 'second', 'first'], 'event from elsewhere')

    await g.click('分享文本')
    await g.fill('输入要分享到局域网的文本...', 'fourth')
    await g.click('发送')
    await g.seen('文本已分享')
    const mine = ['fourth', 'third', 'second', 'first']
    await order(mine, 'own post')
    // The refresh after the post has landed by now; the order held.
    await new Promise((r) => setTimeout(r, 1000))
    assert.deepEqual(await g.textsShown(), mine)
    await g.shots('list-order')

    await g.reload()
    await g.mainShown()
    await order(mine, 'after a reload')
    assert.deepEqual(g.errors, [])
    await g.close()
  })
}

// Downloads clicked while a file uploads: the page and the upload stay, the
// attachment reaches the browser, and one whose file is gone from disk says
// so in a toast.
export async function downloadsKeepThePage({ tmp, open, label }) {
  return behindRelay({ tmp, name: `${label}-download`, rate: 4 * MiB }, async (srv, relay) => {
    const keep = bigFile(tmp, `${label}-keep.bin`, 256 * 1024)
    const gone = bigFile(tmp, `${label}-gone.bin`, 1024)
    const shared = await srv.host.send('share_local_files', { paths: [keep.path, gone.path] })
    assert.equal(shared.ok?.added?.length, 2, JSON.stringify(shared))
    const g = await open(`${relay.base}/s`)
    await g.mainShown()
    const f = bigFile(tmp, `${label}-during.bin`, 32 * MiB)
    await g.pick(f.path)
    await g.until('the second chunk under way', () => relay.chunks.length >= 2)

    const saved = g.page?.waitForEvent('download', { timeout: 20000 })
    await g.click('下载', keep.name)
    const logged = async () => {
      const rows = (await srv.host.send('list_audit_logs', { limit: 200, offset: 0 })).ok ?? []
      return rows.some((r) => r.kind === 'download' && r.detail === keep.name)
    }
    await g.until('the download logged by the server', logged)
    if (saved) assert.equal(sha(readFileSync(await (await saved).path())), sha(keep.data))

    rmSync(gone.path)
    await g.click('下载', gone.name)
    await g.seen('download 404')
    assert.equal(new URL(await g.url()).pathname, '/s')
    await g.shots('download-refused')

    await g.seen(`${f.name} 上传成功`, { timeout: 60000 })
    assert.ok(sentOnce(relay.chunks), `each chunk sent once: ${relay.chunks}`)
    assert.equal(sha(onDisk(srv.uploads, await listed(srv.base, f.name))), sha(f.data))
    await g.mainShown()
    assert.deepEqual(g.errors, [])
    await g.close()
  })
}

// The host restarts while an upload is paused: the server forgot it, so
// "继续" says so and asks for the file again (WebKit reports the refused
// chunk as a network error, the probe tells), and the file picked again
// arrives whole.
export async function continueAfterRestart({ tmp, open, label }) {
  return behindRelay({ tmp, name: `${label}-restart`, rate: 4 * MiB }, async (srv, relay) => {
    const g = await open(`${relay.base}/s`)
    await g.mainShown()
    const f = bigFile(tmp, `${label}-restart.bin`, 24 * MiB)
    await g.pick(f.path)
    await g.until('the second chunk under way', () => relay.chunks.length >= 2)
    await g.click('暂停', f.name)
    await g.seen('已暂停', { scope: f.name })
    assert.deepEqual(await srv.host.send('stop_server'), { ok: null })
    const again = await srv.host.send('start_server', { config: { ...srv.config, port: srv.port } })
    assert.ok(again.ok?.running, JSON.stringify(again))

    await g.click('继续', f.name)
    const why = `${UPLOAD_GONE_TEXT}，${PICK_AGAIN_TEXT}`
    await g.seen(`失败：${why}`, { scope: f.name })
    await g.seen(`${f.name}: ${why}`)
    await g.shots('continue-after-restart')

    relay.rate = 0
    await g.pick(f.path)
    await g.seen(`${f.name} 上传成功`, { timeout: 60000 })
    assert.equal(sha(onDisk(srv.uploads, await listed(srv.base, f.name))), sha(f.data))
    assert.deepEqual(g.errors, [])
    await g.close()
  })
}

// A network that stops moving bytes while an upload opens and while the
// lists reload: both end as "网络错误" after the request bound, and the
// upload carries on once the network is back.
export async function stalledRequests({ tmp, open, label }) {
  return behindRelay({ tmp, name: `${label}-stalled-requests`, rate: 0 }, async (srv, relay) => {
    const g = await open(`${relay.base}/s`)
    await g.mainShown()
    const f = bigFile(tmp, `${label}-opening.bin`, 1 * MiB)
    relay.freeze()
    await g.pick(f.path)
    await g.click('刷新')
    const bound = { timeout: REQUEST_TIMEOUT_MS + 20000 }
    await g.seen('失败：网络错误', { scope: f.name, ...bound })
    await g.seen(`${f.name}: 网络错误`, bound)
    await g.seen('网络错误', bound)
    await g.shots('stalled-requests')

    relay.unfreeze()
    await g.click('继续', f.name)
    await g.seen(`${f.name} 上传成功`, { timeout: 60000 })
    assert.equal(sha(onDisk(srv.uploads, await listed(srv.base, f.name))), sha(f.data))
    assert.deepEqual(g.errors, [])
    await g.close()
  })
}
