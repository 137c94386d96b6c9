import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  CHUNK_STALL_TIMEOUT_MS,
  ChunkUploader,
  fileKey,
  lookupResumeRecord,
  removeResumeRecord,
  RESUME_STORAGE_KEY,
  saveResumeRecord,
} from '../../src/lib/chunkUploader.js'
import { _forgetTokenCache, AUTH_EXPIRED_EVENT, getToken, setToken } from '../../src/api/client.js'

const HOUR = 3600 * 1000
const fakeFile = (name, size, lastModified = 1700000000000, type = '') => ({
  name,
  size,
  lastModified,
  type,
  slice: (a, b) => ({ slice: [a, b] }),
})

// Records every request; tests give each chunk its answer.
class FakeXhr {
  static sent = []
  static answer = () => [200, '{"uploaded":[]}']
  static hold = () => false
  constructor() {
    this.upload = {}
    this.headers = {}
  }
  open(method, url) {
    this.method = method
    this.url = url
  }
  setRequestHeader(k, v) {
    this.headers[k] = v
  }
  send(body) {
    this.body = body
    FakeXhr.sent.push(this)
    if (FakeXhr.hold(this)) return
    queueMicrotask(() => {
      if (this.aborted) return
      const [status, text] = FakeXhr.answer(this)
      if (status === 0) return this.onerror?.()
      this.upload.onprogress?.({ lengthComputable: true, loaded: body.slice[1] - body.slice[0] })
      this.status = status
      this.responseText = text
      this.onload?.()
    })
  }
  abort() {
    this.aborted = true
    this.onabort?.()
  }
}

let fetchMock
beforeEach(() => {
  localStorage.clear()
  _forgetTokenCache()
  FakeXhr.sent = []
  FakeXhr.answer = () => [200, '{"uploaded":[]}']
  FakeXhr.hold = () => false
  vi.stubGlobal('XMLHttpRequest', FakeXhr)
  fetchMock = vi.fn()
  vi.stubGlobal('fetch', fetchMock)
})
afterEach(() => vi.unstubAllGlobals())

const json = (status, body) => new Response(JSON.stringify(body), { status })

describe('ChunkUploader accounting', () => {
  it('counts the short last chunk by what remains of the file', () => {
    const up = new ChunkUploader(fakeFile('a.bin', 10_000_000))
    Object.assign(up, { chunkSize: 4_194_304, chunkCount: 3 })
    up.uploaded = new Set([0, 2])
    expect(up.loaded).toBe(5_805_696)
    up.uploaded = new Set([0, 1, 2])
    expect(up.loaded).toBe(10_000_000)
  })
})

describe('resume records', () => {
  it('purge records older than 72 hours only when writing', () => {
    const now = Date.now()
    const old = fakeFile('old.bin', 1)
    const fresh = fakeFile('fresh.bin', 2)
    saveResumeRecord(old, 'u-old', now - 73 * HOUR)
    saveResumeRecord(fresh, 'u-fresh', now - 71 * HOUR)
    expect(lookupResumeRecord(old)).toBe('u-old')
    expect(lookupResumeRecord(old)).toBe('u-old')
    removeResumeRecord(fakeFile('other', 3), now)
    expect(lookupResumeRecord(old)).toBeNull()
    expect(lookupResumeRecord(fresh)).toBe('u-fresh')
    expect(Object.keys(JSON.parse(localStorage.getItem(RESUME_STORAGE_KEY)))).toEqual([fileKey(fresh)])
    expect(fileKey(fresh)).toBe('fresh.bin::2::1700000000000')
  })

  it('a broken entry reads as empty and is replaced on the next write', () => {
    localStorage.setItem(RESUME_STORAGE_KEY, '{nope')
    const f = fakeFile('a', 1)
    expect(lookupResumeRecord(f)).toBeNull()
    saveResumeRecord(f, 'u1')
    expect(lookupResumeRecord(f)).toBe('u1')
  })
})

describe('ChunkUploader protocol', () => {
  const base = 'http://127.0.0.1:1'
  const initResp = (over = {}) => ({
    uploadId: 'u1',
    chunkSize: 4,
    chunkCount: 3,
    uploaded: [],
    resumed: false,
    ...over,
  })

  it('a probe answered 404 drops the record and opens a new upload; chunk answers skip held chunks', async () => {
    setToken('tok')
    const file = fakeFile('a b.bin', 10, 1, '')
    saveResumeRecord(file, 'gone')
    fetchMock.mockImplementation(async (url, opts = {}) => {
      if (url.endsWith('/api/upload/gone')) return new Response(null, { status: 404 })
      if (url.endsWith('/api/upload/init')) return json(200, initResp({ resumed: true }))
      if (url.endsWith('/api/upload/u1/complete')) return json(200, { file: { id: 'f1' } })
      throw new Error(`unexpected ${opts.method} ${url}`)
    })
    FakeXhr.answer = (x) => (x.url.endsWith('/chunk/0') ? [200, '{"uploaded":[0,2]}'] : [200, 'not json'])
    const inits = []
    const progress = []
    const statuses = []
    const up = new ChunkUploader(file, {
      base,
      onInit: (...a) => inits.push(a),
      onProgress: (s, t) => progress.push([s, t]),
      onStatus: (s) => statuses.push(s),
    })
    expect(await up.start()).toEqual({ id: 'f1' })
    expect(inits).toEqual([['u1', true]])
    expect(FakeXhr.sent.map((x) => x.url)).toEqual([`${base}/api/upload/u1/chunk/0`, `${base}/api/upload/u1/chunk/1`])
    expect(FakeXhr.sent[0].headers).toEqual({ 'Content-Type': 'application/octet-stream', Authorization: 'Bearer tok' })
    expect(FakeXhr.sent[1].body.slice).toEqual([4, 8])
    const init = fetchMock.mock.calls.find(([u]) => u.endsWith('/init'))
    expect(JSON.parse(init[1].body)).toEqual({
      name: 'a b.bin',
      size: 10,
      mime: 'application/octet-stream',
      chunkSize: 4194304,
    })
    expect(progress.at(-1)).toEqual([10, 10])
    expect(statuses).toEqual(['uploading', 'success'])
    expect(lookupResumeRecord(file)).toBeNull()
    // Success is final: nothing is sent again.
    const calls = fetchMock.mock.calls.length
    expect(await up.start()).toEqual({ id: 'f1' })
    expect(fetchMock.mock.calls.length).toBe(calls)
  })

  it('a confirmed probe resumes without init and sends only what is missing', async () => {
    const file = fakeFile('r.bin', 10)
    saveResumeRecord(file, 'u1')
    fetchMock.mockImplementation(async (url) => {
      if (url.endsWith('/api/upload/u1')) return json(200, initResp({ uploaded: [0, 1] }))
      if (url.endsWith('/complete')) return json(200, { file: { id: 'f' } })
      throw new Error(url)
    })
    const progress = []
    const up = new ChunkUploader(file, { base, onProgress: (s) => progress.push(s) })
    await up.start()
    expect(fetchMock.mock.calls[0][1]).toMatchObject({ cache: 'no-store' })
    expect(FakeXhr.sent.map((x) => x.url.split('/').at(-1))).toEqual(['2'])
    expect(progress[0]).toBe(8)
  })

  it.each([
    ['init refused', { init: [507, '磁盘空间不足'] }, '磁盘空间不足'],
    ['init empty body', { init: [500, ''] }, 'init 500'],
    ['chunk refused', { chunk: [400, 'upload 不存在或已取消'] }, 'upload 不存在或已取消'],
    ['chunk empty body', { chunk: [413, ''] }, 'chunk 413'],
    ['network error', { chunk: [0, ''] }, '网络错误'],
    ['complete refused', { complete: [409, ''] }, 'complete 409'],
  ])('%s fails with its message and records it', async (_n, fail, message) => {
    fetchMock.mockImplementation(async (url) => {
      if (url.endsWith('/init'))
        return fail.init ? new Response(fail.init[1], { status: fail.init[0] }) : json(200, initResp())
      if (url.endsWith('/complete'))
        return fail.complete ? new Response(fail.complete[1], { status: fail.complete[0] }) : json(200, { file: {} })
      throw new Error(url)
    })
    if (fail.chunk) FakeXhr.answer = () => fail.chunk
    const up = new ChunkUploader(fakeFile('e.bin', 10), { base })
    await expect(up.start()).rejects.toThrow(message)
    expect(up.status).toBe('error')
    expect(up.error).toBe(message)
  })

  it('a chunk answered 401 clears the token, sends the page to log in and keeps the resume record', async () => {
    setToken('old')
    const expired = vi.fn()
    window.addEventListener(AUTH_EXPIRED_EVENT, expired)
    fetchMock.mockImplementation(async (url) => {
      if (url.endsWith('/init')) return json(200, initResp())
      throw new Error(url)
    })
    FakeXhr.answer = (x) => (x.url.endsWith('/chunk/1') ? [401, '未授权'] : [200, '{"uploaded":[0]}'])
    const file = fakeFile('t.bin', 10)
    const up = new ChunkUploader(file, { base })
    const failure = await up.start().catch((e) => e)
    window.removeEventListener(AUTH_EXPIRED_EVENT, expired)
    expect(failure).toMatchObject({ message: 'UNAUTHORIZED', code: 401 })
    expect(expired).toHaveBeenCalledTimes(1)
    expect(getToken()).toBe('')
    expect(localStorage.getItem('harbolite.guest_token.v1')).toBeNull()
    expect(lookupResumeRecord(file)).toBe('u1')
    expect(up.status).toBe('error')
  })

  it.each([
    ['the token is refused', 401, 'UNAUTHORIZED'],
    ['the token holds', 200, '网络错误'],
  ])('a chunk that fails without an answer looks at the upload once: %s', async (_n, probe, message) => {
    setToken('old')
    fetchMock.mockImplementation(async (url) => {
      if (url.endsWith('/init')) return json(200, initResp())
      if (url.endsWith('/api/upload/u1'))
        return probe === 401 ? new Response('未授权', { status: 401 }) : json(200, initResp())
      throw new Error(url)
    })
    FakeXhr.answer = () => [0, '']
    const up = new ChunkUploader(fakeFile('w.bin', 10), { base })
    await expect(up.start()).rejects.toThrow(message)
    expect(getToken()).toBe(probe === 401 ? '' : 'old')
  })

  it('a chunk that moves nothing for the stall limit fails as a network error; progress keeps it alive', async () => {
    vi.useFakeTimers()
    try {
      fetchMock.mockImplementation(async (url) => {
        if (url.endsWith('/init')) return json(200, initResp({ chunkCount: 1, chunkSize: 10 }))
        if (url.endsWith('/complete')) return json(200, { file: {} })
        throw new Error(url)
      })
      let xhr
      FakeXhr.hold = (x) => !xhr && (xhr = x)
      const up = new ChunkUploader(fakeFile('s.bin', 10), { base })
      const run = up.start().catch((e) => e)
      await vi.waitFor(() => expect(xhr).toBeTruthy())
      // Bytes trickling out, each step under the limit: no failure.
      for (let n = 1; n <= 3; n++) {
        vi.advanceTimersByTime(CHUNK_STALL_TIMEOUT_MS - 1000)
        xhr.upload.onprogress({ lengthComputable: true, loaded: n })
      }
      expect(xhr.aborted).toBeUndefined()
      vi.advanceTimersByTime(CHUNK_STALL_TIMEOUT_MS)
      expect(xhr.aborted).toBe(true)
      const failure = await run
      expect(failure.message).toBe('网络错误')
      expect(up.status).toBe('error')
      expect(up.error).toBe('网络错误')
      // Continue sends the chunk again and finishes.
      await expect(up.start()).resolves.toEqual({})
      expect(FakeXhr.sent.length).toBe(2)
    } finally {
      vi.useRealTimers()
    }
  })

  it('pause aborts the chunk in flight without an error; continue resends only from there; cancel DELETEs', async () => {
    fetchMock.mockImplementation(async (url, opts = {}) => {
      if (url.endsWith('/init')) return json(200, initResp())
      if (opts.method === 'DELETE') return new Response(null, { status: 204 })
      if (url.endsWith('/complete')) return json(200, { file: {} })
      throw new Error(url)
    })
    const file = fakeFile('p.bin', 10)
    const up = new ChunkUploader(file, { base })
    up.pause()
    expect(up.status).toBe('pending')
    // The first request for chunk 1 stays in flight until the pause aborts it.
    let held = false
    FakeXhr.hold = (x) => x.url.endsWith('/chunk/1') && !held && (held = true)
    const run = up.start()
    expect(up.start()).toBe(run)
    await vi.waitFor(() => expect(held).toBe(true))
    up.pause()
    await expect(run).rejects.toThrow('aborted')
    expect(up.status).toBe('paused')
    expect(up.error).toBeNull()
    expect([...up.uploaded]).toEqual([0])
    await up.start()
    expect(FakeXhr.sent.map((x) => x.url.split('/').at(-1))).toEqual(['0', '1', '1', '2'])

    // Continue at once after a pause, while the aborted run still unwinds:
    // the old run must not mark the new one as failed.
    const quick = new ChunkUploader(fakeFile('q.bin', 10), { base })
    let heldQuick = false
    FakeXhr.hold = (x) => x.url.endsWith('/chunk/0') && !heldQuick && (heldQuick = true)
    const firstRun = quick.start()
    await vi.waitFor(() => expect(heldQuick).toBe(true))
    quick.pause()
    const secondRun = quick.start()
    await expect(firstRun).rejects.toThrow('aborted')
    await expect(secondRun).resolves.toEqual({})
    expect(quick.status).toBe('success')
    expect(quick.error).toBeNull()
    FakeXhr.hold = () => false

    const other = new ChunkUploader(fakeFile('c.bin', 10), { base })
    await other.cancel()
    expect(fetchMock.mock.calls.some(([, o]) => o?.method === 'DELETE')).toBe(false)
    other.uploadId = 'u/2'
    await other.cancel()
    const del = fetchMock.mock.calls.find(([, o]) => o?.method === 'DELETE')
    expect(del[0]).toBe(`${base}/api/upload/u%2F2`)
    expect(other.status).toBe('cancelled')
  })

  it('a cancel while init is in flight deletes the upload once init answers, and sends no chunk', async () => {
    let answerInit
    fetchMock.mockImplementation(async (url, opts = {}) => {
      if (url.endsWith('/init')) return new Promise((r) => (answerInit = () => r(json(200, initResp()))))
      if (opts.method === 'DELETE') return new Response(null, { status: 204 })
      throw new Error(url)
    })
    const up = new ChunkUploader(fakeFile('i.bin', 10), { base })
    const run = up.start()
    await vi.waitFor(() => expect(answerInit).toBeTypeOf('function'))
    // A continue in between joins the same opening: one init only.
    up.pause()
    const again = up.start()
    const cancelled = up.cancel()
    answerInit()
    await cancelled
    await expect(run).rejects.toThrow()
    await expect(again).rejects.toThrow('已取消')
    const calls = fetchMock.mock.calls.map(([u, o]) => `${o?.method ?? 'GET'} ${u}`)
    expect(calls).toEqual([`POST ${base}/api/upload/init`, `DELETE ${base}/api/upload/u1`])
    expect(FakeXhr.sent).toEqual([])
    expect(up.status).toBe('cancelled')
  })
})

describe('ChunkUploader beside another tab', () => {
  const base = 'http://127.0.0.1:1'
  let other
  beforeEach(() => {
    other = new BroadcastChannel('harbolite.uploads')
  })
  afterEach(() => other.close())

  it('an upload that another tab completed meanwhile ends as the file arrived; one nobody holds asks for the file again', async () => {
    const file = fakeFile('both.bin', 8)
    const item = { id: 'f1', name: 'both.bin', size: 8 }
    fetchMock.mockImplementation(async (url) => {
      if (url.endsWith('/init')) return json(200, { uploadId: 'u9', chunkSize: 4, chunkCount: 2, uploaded: [] })
      return json(200, { file: {} })
    })
    // The other tab sends the same upload and completes it: our second chunk
    // finds it gone while that tab still waits for its answer.
    other.onmessage = (ev) => {
      if (ev.data?.type !== 'ask') return
      other.postMessage({ type: 'busy', key: ev.data.key, uploadId: 'u9', loaded: 8 })
      setTimeout(() => other.postMessage({ type: 'done', uploadId: 'u9', file: item }), 50)
    }
    FakeXhr.answer = (x) => (x.url.endsWith('/chunk/1') ? [404, 'upload 已被清理'] : [200, '{"uploaded":[0]}'])
    const up = new ChunkUploader(file, { base })
    await expect(up.start()).resolves.toEqual(item)
    expect(up.status).toBe('success')
    expect(up.error).toBeNull()

    // No tab holds it: the server forgot it, and only the file picked again helps.
    other.onmessage = null
    const alone = new ChunkUploader(fakeFile('alone.bin', 8), { base })
    fetchMock.mockImplementation(async () => json(200, { uploadId: 'u10', chunkSize: 4, chunkCount: 2, uploaded: [] }))
    FakeXhr.answer = () => [404, 'upload 不存在或已取消']
    await expect(alone.start()).rejects.toMatchObject({ message: 'upload 不存在或已取消，请重新选择该文件' })
    expect(alone.status).toBe('error')
  })
})
