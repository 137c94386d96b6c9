import {
  apiBase,
  authFetch,
  authHeaders,
  authRefused,
  failureText,
  networkError,
  REQUEST_TIMEOUT_MS,
} from '../api/client.js'
import { perFrame } from './perFrame.js'
import { announceCompleted, completedElsewhere, markSending, markStopped, sentElsewhere } from './uploadTabs.js'

export const RESUME_STORAGE_KEY = 'harbolite.chunks.v1'
export const RESUME_MAX_AGE_MS = 72 * 3600 * 1000
export const DEFAULT_CHUNK_SIZE = 4 * 1024 * 1024
// A chunk request that moves no byte either way for this long is given up as
// a network error; without a bound a dropped network freezes the task with no
// word. Progress events come many times a second while bytes flow, even on a
// slow link, so only a dead connection waits this long.
export const CHUNK_STALL_TIMEOUT_MS = 20000
// How often a tab that follows another tab's upload of its file asks again
// whether that tab still sends it.
export const FOLLOW_RECHECK_MS = 1000
// The server's word for a chunk of an upload it does not hold; its probe
// answers such an upload with a bare 404.
export const UPLOAD_GONE_TEXT = 'upload 不存在或已取消'
// An upload the server no longer holds cannot be continued: only the file
// picked again opens a new one.
export const PICK_AGAIN_TEXT = '请重新选择该文件'

// What a page says after a login about uploads it left with their resume
// records kept: the files must be picked again to carry on.
export function pickAgainNotice(names) {
  return `请重新选择文件以继续上传：${names.join('、')}`
}

export function goneError(text) {
  const e = new Error(text)
  e.code = 'GONE'
  return e
}

// Same name, size and modification time: the same file, across reloads.
export function fileKey(file) {
  return `${file.name}::${file.size}::${file.lastModified}`
}

function readRecords() {
  try {
    const raw = globalThis.localStorage?.getItem(RESUME_STORAGE_KEY)
    const parsed = raw ? JSON.parse(raw) : {}
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {}
  } catch {
    return {}
  }
}

// Every write first drops records older than three days; reads never do.
function writeRecords(mutate, now = Date.now()) {
  const records = readRecords()
  for (const [key, rec] of Object.entries(records)) {
    if (!(now - Number(rec?.ts) <= RESUME_MAX_AGE_MS)) delete records[key]
  }
  mutate(records)
  try {
    globalThis.localStorage?.setItem(RESUME_STORAGE_KEY, JSON.stringify(records))
  } catch {
    // The upload still runs; it just cannot be resumed after a reload.
  }
}

export function saveResumeRecord(file, uploadId, now = Date.now()) {
  writeRecords((r) => {
    r[fileKey(file)] = { uploadId, ts: now }
  }, now)
}

export function lookupResumeRecord(file) {
  const rec = readRecords()[fileKey(file)]
  return rec && typeof rec.uploadId === 'string' && rec.uploadId ? rec.uploadId : null
}

export function removeResumeRecord(file, now = Date.now()) {
  writeRecords((r) => {
    delete r[fileKey(file)]
  }, now)
}

// Moves one File to the server in chunks: probe or open, send the missing
// chunks one at a time, complete. Chunks are slices of the File, so nothing
// is read into memory here.
export class ChunkUploader {
  constructor(file, opts = {}) {
    this.file = file
    this.opts = opts
    this.base = opts.base || apiBase()
    this.uploadId = ''
    this.chunkSize = opts.chunkSize || DEFAULT_CHUNK_SIZE
    this.chunkCount = 0
    this.uploaded = new Set()
    this.status = 'pending'
    this.error = null
    this.currentXhr = null
    this.finalItem = null
    this.running = null
    // The probe or init in flight; a cancel waits for it to learn the id.
    this.opening = null
    // Each start is one run; a pause and a quick continue leave the old run
    // unwinding, and it must not touch the new one's state.
    this.runId = 0
    // A chunk's upload events come hundreds of times a second; the owner's
    // view hears of them once a frame, and of every chunk's end at once.
    this.reporter = perFrame((sent, total) => this.opts.onProgress?.(sent, total))
  }

  setStatus(status) {
    this.status = status
    this.opts.onStatus?.(status)
  }

  progress(sent) {
    this.reporter.now(sent, this.file.size)
  }

  get loaded() {
    let total = 0
    for (const i of this.uploaded) {
      total += i + 1 === this.chunkCount ? this.file.size - i * this.chunkSize : this.chunkSize
    }
    return total
  }

  url(path) {
    return `${this.base}/api/upload${path}`
  }

  idPath() {
    return `/${encodeURIComponent(this.uploadId)}`
  }

  takeOver(resp) {
    this.uploadId = resp.uploadId
    this.chunkSize = resp.chunkSize
    this.chunkCount = resp.chunkCount
    this.uploaded = new Set(resp.uploaded ?? [])
  }

  // Opens or resumes the upload. Gives the file instead when another tab was
  // sending this very file and completed it meanwhile.
  async open() {
    const known = lookupResumeRecord(this.file)
    if (known) {
      const arrived = await this.followElsewhere()
      if (arrived || this.status !== 'uploading') return arrived
      try {
        const res = await authFetch(this.url(`/${encodeURIComponent(known)}`), { cache: 'no-store' })
        if (res.ok) {
          const resp = await res.json()
          if (resp?.uploadId === known) {
            this.takeOver(resp)
            this.opts.onInit?.(this.uploadId, true)
            return
          }
        }
      } catch {
        // Treated like an unknown upload: open a fresh one.
      }
      removeResumeRecord(this.file)
    }
    const res = await authFetch(this.url('/init'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        name: this.file.name,
        size: this.file.size,
        mime: this.file.type || 'application/octet-stream',
        chunkSize: this.chunkSize,
      }),
    })
    if (!res.ok) throw new Error(await failureText(res, 'init'))
    const resp = await res.json()
    this.takeOver(resp)
    saveResumeRecord(this.file, this.uploadId)
    this.opts.onInit?.(this.uploadId, !!resp.resumed)
    return null
  }

  // While another tab sends this file, wait for it (showing how far it got)
  // rather than resuming an upload this tab never started.
  async followElsewhere() {
    const key = fileKey(this.file)
    while (this.status === 'uploading') {
      const busy = await sentElsewhere(key)
      if (!busy) return null
      this.progress(Math.min(Number(busy.loaded) || 0, this.file.size))
      const file = await completedElsewhere(busy.uploadId, FOLLOW_RECHECK_MS)
      if (file) return file
    }
    return null
  }

  // An upload the server no longer holds may have been completed by another
  // tab that sent it too: that tab still says it sends it until its answer
  // comes, and then tells what it made of it.
  async arrivedElsewhere() {
    const id = this.uploadId
    const busy = await sentElsewhere(fileKey(this.file))
    return completedElsewhere(id, busy?.uploadId === id ? REQUEST_TIMEOUT_MS : 0)
  }

  // A continue while the first opening is still out joins it rather than
  // opening a second upload.
  openOnce() {
    this.opening ??= this.open().finally(() => {
      this.opening = null
    })
    return this.opening
  }

  sendChunk(i) {
    const start = i * this.chunkSize
    const end = Math.min(start + this.chunkSize, this.file.size)
    const before = this.loaded
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest()
      this.currentXhr = xhr
      let stalled = false
      let watchdog = null
      const quiet = () => {
        clearTimeout(watchdog)
        watchdog = null
      }
      const stirred = () => {
        quiet()
        watchdog = setTimeout(() => {
          stalled = true
          xhr.abort()
        }, CHUNK_STALL_TIMEOUT_MS)
      }
      const done = () => {
        quiet()
        if (this.currentXhr === xhr) this.currentXhr = null
      }
      xhr.open('POST', this.url(`${this.idPath()}/chunk/${i}`), true)
      const headers = authHeaders({ 'Content-Type': 'application/octet-stream' })
      for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v)
      xhr.upload.onprogress = (ev) => {
        stirred()
        if (ev.lengthComputable) this.reporter.soon(Math.min(before + ev.loaded, this.file.size), this.file.size)
      }
      xhr.onprogress = stirred
      xhr.onload = () => {
        done()
        if (xhr.status >= 200 && xhr.status < 300) {
          try {
            const body = JSON.parse(xhr.responseText)
            for (const idx of body?.uploaded ?? []) this.uploaded.add(idx)
          } catch {
            // The chunk landed; the held list will come with the next answer.
          }
          resolve()
        } else if (xhr.status === 404) {
          reject(goneError(xhr.responseText || UPLOAD_GONE_TEXT))
        } else if (xhr.status === 401) {
          // The token ran out mid-upload: the page goes to log in as for any
          // other refused request, and the held chunks wait on the server.
          reject(authRefused())
        } else {
          reject(new Error(xhr.responseText || `chunk ${xhr.status}`))
        }
      }
      xhr.onerror = () => {
        done()
        this.whyUnanswered().then(reject)
      }
      xhr.onabort = () => {
        done()
        reject(stalled ? networkError() : new Error('aborted'))
      }
      xhr.send(this.file.slice(start, end))
      stirred()
    })
  }

  // WebKit reports a chunk refused before its body went out (the server
  // answers at once and closes) as a network error. One look at the upload
  // tells the refusal from a dead network: a 401 there goes through
  // authFetch, which sends the page to log in; a 404 is an upload the server
  // no longer holds (it restarted, or the upload was completed or cancelled).
  async whyUnanswered() {
    try {
      const res = await authFetch(this.url(this.idPath()), { cache: 'no-store' })
      return res.status === 404 ? goneError(UPLOAD_GONE_TEXT) : networkError()
    } catch (e) {
      return e?.code === 401 ? e : networkError()
    }
  }

  async chunkLoop(runId) {
    for (let i = 0; i < this.chunkCount; i++) {
      if (this.uploaded.has(i)) continue
      if (this.stoppedByOwner() || runId !== this.runId) return
      await this.sendChunk(i)
      this.uploaded.add(i)
      this.progress(this.loaded)
    }
  }

  async complete() {
    const res = await authFetch(this.url(`${this.idPath()}/complete`), { method: 'POST' })
    if (res.status === 404) throw goneError(await failureText(res, 'complete'))
    if (!res.ok) throw new Error(await failureText(res, 'complete'))
    const resp = await res.json()
    removeResumeRecord(this.file)
    return resp.file
  }

  stoppedByOwner(runId = this.runId) {
    return this.status === 'paused' || this.status === 'cancelled' || runId !== this.runId
  }

  start() {
    if (this.status === 'success' && this.finalItem) return Promise.resolve(this.finalItem)
    // A second start while one runs (a double click) joins it: one chunk in
    // flight per file.
    if (this.status === 'uploading' && this.running) return this.running
    const runId = ++this.runId
    const running = this.run(runId).finally(() => {
      if (this.running === running) this.running = null
    })
    this.running = running
    return running
  }

  async run(runId) {
    this.error = null
    this.setStatus('uploading')
    let id = this.uploadId
    try {
      if (!id) {
        const arrived = await this.openOnce()
        if (arrived && !this.stoppedByOwner(runId)) return this.succeed(arrived)
        id = this.uploadId
      }
      if (id) markSending(id, fileKey(this.file), () => this.loaded)
      this.progress(this.loaded)
      await this.chunkLoop(runId)
      if (this.stoppedByOwner(runId)) throw new Error(this.status === 'cancelled' ? '已取消' : '已暂停')
      const item = await this.complete()
      announceCompleted(id, item)
      return this.succeed(item)
    } catch (e) {
      let failure = e
      if (e?.code === 'GONE' && !this.stoppedByOwner(runId)) {
        const arrived = await this.arrivedElsewhere()
        if (arrived && !this.stoppedByOwner(runId)) return this.succeed(arrived)
        failure = goneError(`${e.message}，${PICK_AGAIN_TEXT}`)
      }
      if (!this.stoppedByOwner(runId)) {
        this.error = failure?.message ?? String(failure)
        this.setStatus('error')
      }
      throw failure
    } finally {
      if (id && this.runId === runId) markStopped(id)
    }
  }

  succeed(item) {
    this.finalItem = item
    this.setStatus('success')
    return item
  }

  pause() {
    if (this.status !== 'uploading') return
    this.setStatus('paused')
    this.currentXhr?.abort()
  }

  async cancel() {
    this.setStatus('cancelled')
    this.currentXhr?.abort()
    // Cancelled while opening: the server preallocates the partial file at
    // init, so wait for its answer and delete that upload too.
    if (!this.uploadId && this.opening) await this.opening.catch(() => {})
    if (!this.uploadId) return
    try {
      await authFetch(this.url(this.idPath()), { method: 'DELETE' })
    } catch {
      // Not deleted after all: the server keeps the upload until it is completed or cancelled.
    }
  }
}
