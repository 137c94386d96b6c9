// What a guest reads while the page works: upload progress between chunk
// ends, the reading position while others post, names that cannot pose as
// other names. Each scenario takes `open(url)` giving a GuestPage, so
// Chromium and WebKit run the same steps against the real server.
import assert from 'node:assert/strict'
import { it } from 'node:test'
import { MiB, behindRelay, bigFile, listed, onDisk, postTextHttp, sha, withHost } from './edges.mjs'

export function readingTests(ctx) {
  it('shows the progress of an upload through to its end, at most once a frame', () => progressFollowsUpload(ctx()))
  it('keeps the card being read in place while a burst of posts arrives above it', () => readingPosition(ctx()))
  it('shows a name with a right-to-left override spelled out, and keeps the stored name', () => spoofedName(ctx()))
}

// Every change of the task card's figures is recorded in the page beside a
// count of the frames drawn meanwhile: the card follows the upload to its
// end, yet changes no more often than frames are drawn (plus one per chunk's
// end and status), however many upload events the engine fires.
const WATCH_TASK = `
  const w = (window.__taskWatch = { frames: 0, changes: 0, shown: [] })
  const tick = () => {
    w.frames++
    w.raf = requestAnimationFrame(tick)
  }
  w.raf = requestAnimationFrame(tick)
  new MutationObserver(() => {
    const card = document.querySelector('article.task')
    if (!card) return
    w.changes++
    w.shown.push(card.querySelector('.meta').textContent.replace(/\\s+/g, ' ').trim())
  }).observe(document.querySelector('main'), { subtree: true, characterData: true, childList: true })
  return true`

// Through a relay at 16 MiB/s, so the upload lasts about two seconds on any
// machine: the card, changing four times a second at most, shows several steps.
async function progressFollowsUpload({ tmp, open, label }) {
  return behindRelay({ tmp, name: `${label}-progress`, rate: 16 * MiB }, async (srv, relay) => {
    const g = await open(`${relay.base}/s`)
    await g.mainShown()
    const chunks = 8
    const f = bigFile(tmp, `${label}-progress.bin`, chunks * 4 * MiB)
    await g.run(WATCH_TASK)
    await g.pick(f.path)
    await g.seen(`${f.name} 上传成功`, { timeout: 60000 })
    const w = await g.run(`cancelAnimationFrame(window.__taskWatch.raf); return window.__taskWatch`)
    const percents = [...new Set(w.shown.map((t) => Number(/(\d+)%/.exec(t)?.[1])).filter((n) => n > 0))]
    assert.ok(percents.length >= 3, `percentages shown: ${percents}`)
    assert.deepEqual(
      percents,
      [...percents].sort((a, b) => a - b),
      'progress only goes forward',
    )
    assert.ok(w.shown.at(-1).includes('完成'), w.shown.at(-1))
    assert.ok(w.changes <= w.frames + chunks + 8, `${w.changes} changes of the card in ${w.frames} frames`)
    const item = await listed(srv.base, f.name)
    assert.equal(sha(onDisk(srv.uploads, item)), sha(f.data))
    assert.deepEqual(g.errors, [])
    await g.close()
  })
}

// The card on screen keeps its place within a few pixels; at the top, new
// cards show first as they arrive.
async function readingPosition({ tmp, open, label }) {
  return withHost({ tmp, name: `${label}-anchor` }, async (srv) => {
    for (let i = 0; i < 40; i++) await postTextHttp(srv.base, `earlier ${i}`)
    const g = await open(`${srv.base}/s`)
    await g.mainShown()
    const count = () => g.run(`return document.querySelectorAll('section[aria-label="文本"] article').length`)
    await g.until('40 texts', async () => (await count()) === 40)

    // "earlier 19" 200 px below the top of the scrolling page.
    const where = (content) =>
      g.run(
        `const box = document.querySelector('.guest-page')
         const card = [...box.querySelectorAll('article')].find((a) => a.querySelector('.content')?.textContent === arguments[0])
         return { top: card.getBoundingClientRect().top - box.getBoundingClientRect().top, scrollTop: box.scrollTop }`,
        content,
      )
    await g.run(
      `const box = document.querySelector('.guest-page')
       const card = [...box.querySelectorAll('article')].find((a) => a.querySelector('.content')?.textContent === 'earlier 19')
       box.scrollTop += card.getBoundingClientRect().top - box.getBoundingClientRect().top - 200`,
    )
    const before = await where('earlier 19')
    assert.ok(before.scrollTop > 0 && Math.abs(before.top - 200) <= 2, JSON.stringify(before))

    // A burst from another client, several at a time.
    for (let i = 0; i < 30; i += 5) {
      await Promise.all(Array.from({ length: 5 }, (_, k) => postTextHttp(srv.base, `burst ${i + k}`)))
    }
    await g.until('70 texts', async () => (await count()) === 70)
    const after = await where('earlier 19')
    assert.ok(Math.abs(after.top - before.top) <= 3, `moved from ${before.top} to ${after.top}`)
    assert.ok(after.scrollTop > before.scrollTop, 'the page scrolled by what arrived above')

    // At the top the newest card comes first on screen.
    await g.run(`document.querySelector('.guest-page').scrollTop = 0`)
    await postTextHttp(srv.base, 'newest')
    await g.until('71 texts', async () => (await count()) === 71)
    const top = await where('newest')
    assert.equal(top.scrollTop, 0)
    assert.deepEqual((await g.textsShown())[0], 'newest')
    assert.deepEqual(g.errors, [])
    await g.close()
  })
}

async function spoofedName({ tmp, open, label }) {
  return withHost({ tmp, name: `${label}-names` }, async (srv) => {
    const stored = 'invoice\u202Efdp.exe'
    const form = new FormData()
    form.append('file', new Blob(['MZ not really']), stored)
    const res = await fetch(`${srv.base}/api/upload`, { method: 'POST', body: form })
    assert.equal(res.status, 200, await res.text())
    const item = await listed(srv.base, stored)
    assert.ok(item, 'the stored name keeps its override')

    const g = await open(`${srv.base}/s`)
    await g.mainShown()
    await g.seen('invoice<U+202E>fdp.exe')
    const shown = await g.run(
      `const card = document.querySelector('article[aria-label="' + CSS.escape(arguments[0]) + '"]')
       const name = card?.querySelector('.name bdi')
       return name ? { text: name.textContent, title: name.parentElement.title } : null`,
      stored,
    )
    assert.deepEqual(shown, { text: 'invoice<U+202E>fdp.exe', title: 'invoice<U+202E>fdp.exe' })
    await g.shots('spoofed-name')

    // The download keeps the name exactly.
    const dl = await fetch(`${srv.base}/api/file/${item.id}`)
    await dl.arrayBuffer()
    assert.ok(
      dl.headers.get('content-disposition')?.toUpperCase().includes('INVOICE%E2%80%AEFDP.EXE'),
      dl.headers.get('content-disposition'),
    )
    assert.deepEqual(g.errors, [])
    await g.close()
  })
}
