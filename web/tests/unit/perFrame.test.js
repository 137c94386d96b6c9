import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ChunkUploader } from '../../src/lib/chunkUploader.js'

// Chunk requests that the test answers itself, after firing as many upload
// events as a browser does for a 4 MiB body.
class HeldXhr {
  static sent = []
  constructor() {
    this.upload = {}
  }
  open(method, url) {
    this.url = url
  }
  setRequestHeader() {}
  send(body) {
    this.body = body
    HeldXhr.sent.push(this)
  }
  abort() {
    this.onabort?.()
  }
  events(n) {
    const size = this.body.end - this.body.start
    for (let k = 1; k <= n; k++) this.upload.onprogress({ lengthComputable: true, loaded: Math.floor((size * k) / n) })
  }
  answer() {
    this.status = 200
    this.responseText = '{"uploaded":[]}'
    this.onload()
  }
}

const json = (body) => new Response(JSON.stringify(body), { status: 200 })
const settle = () => new Promise((r) => setTimeout(r, 0))

let frames
beforeEach(() => {
  localStorage.clear()
  HeldXhr.sent = []
  frames = new Map()
  let next = 1
  vi.stubGlobal('XMLHttpRequest', HeldXhr)
  vi.stubGlobal('requestAnimationFrame', (cb) => {
    frames.set(next, cb)
    return next++
  })
  vi.stubGlobal('cancelAnimationFrame', (id) => frames.delete(id))
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url) => {
      if (url.endsWith('/init')) return json({ uploadId: 'u', chunkSize: 100, chunkCount: 2, uploaded: [] })
      if (url.endsWith('/complete')) return json({ file: { id: 'f' } })
      throw new Error(url)
    }),
  )
})
afterEach(() => vi.unstubAllGlobals())

function drawFrame() {
  const due = [...frames.values()]
  frames.clear()
  for (const cb of due) cb(performance.now())
}

describe('upload progress reaching the page', () => {
  it('comes at most once a frame with the latest figure, and at once when a chunk ends', async () => {
    const file = { name: 'p.bin', size: 150, lastModified: 1, type: '', slice: (start, end) => ({ start, end }) }
    const seen = []
    const up = new ChunkUploader(file, { base: 'http://h', onProgress: (sent, total) => seen.push([sent, total]) })
    const done = up.start()
    await vi.waitFor(() => expect(HeldXhr.sent).toHaveLength(1))
    expect(seen).toEqual([[0, 150]])

    HeldXhr.sent[0].events(512)
    expect(seen).toHaveLength(1)
    drawFrame()
    expect(seen.slice(1)).toEqual([[100, 150]])
    drawFrame()
    expect(seen).toHaveLength(2)

    // Events still waiting for a frame give way to the chunk's end.
    HeldXhr.sent[0].events(7)
    HeldXhr.sent[0].answer()
    await vi.waitFor(() => expect(HeldXhr.sent).toHaveLength(2))
    expect(seen.slice(2)).toEqual([[100, 150]])
    expect(frames.size).toBe(0)

    HeldXhr.sent[1].events(3)
    drawFrame()
    HeldXhr.sent[1].answer()
    await done
    await settle()
    expect(seen.slice(3)).toEqual([
      [150, 150],
      [150, 150],
    ])
  })
})
