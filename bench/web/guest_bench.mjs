// Guest page benchmark, run by hand (never from the tests):
//   1. first load of the guest page on loopback: navigation start to the file
//      list shown, and the bytes the browser downloaded for it, with a cold
//      cache (fresh browser context) and a warm one (same context, again);
//   2. a 1 GiB upload through the page's own chunked client in Chromium and
//      in WebKit (MiniBrowser, the engine of phones' Safari) against the same
//      upload by curl (bench/run's chunked case, 1 stream), and by a bare
//      XMLHttpRequest loop in each browser.
// Writes bench/results/web.md.
//
// Usage: node bench/web/guest_bench.mjs [--rounds N] [--upload-rounds N] [--size-mib N] [--dir DIR]
// (--upload-rounds 0 times the first load alone.) WebKit needs a display:
// run under xvfb-run -a -s "-screen 0 1280x1024x24 -noreset"; without one its
// rows are left out.
// Needs build/harbolite-headless (HARBOLITE_HEADLESS overrides it) with the
// current web/dist embedded, and npm ci in web/ (for playwright-core).
import { spawnSync } from 'node:child_process'
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs'
import { createRequire } from 'node:module'
import { randomBytes } from 'node:crypto'
import { cpus, loadavg, totalmem } from 'node:os'
import { join } from 'node:path'
import { parseArgs } from 'node:util'
import { CHROMIUM, LAUNCH_ARGS, HeadlessHost, hostBin, repo, serverConfig } from '../../web/tests/e2e/support.mjs'
import { MINIBROWSER, WebKitDriver, webkitMissing } from '../../web/tests/e2e/webdriver.mjs'

const { chromium } = createRequire(join(repo, 'web', 'package.json'))('playwright-core')

const { values: opt } = parseArgs({
  options: {
    rounds: { type: 'string', default: '10' },
    'upload-rounds': { type: 'string', default: '3' },
    'size-mib': { type: 'string', default: '1024' },
    dir: { type: 'string', default: '/var/tmp' },
  },
})
const ROUNDS = Number(opt.rounds)
const UPLOAD_ROUNDS = Number(opt['upload-rounds'])
const MiB = 1024 * 1024
const SIZE = Number(opt['size-mib']) * MiB
const CHUNK = 4 * MiB
const SEED_FILES = 20
const SEED_TEXTS = 10

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  const m = s.length >> 1
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2
}
const fmt = (x, d = 0) => x.toLocaleString('en-US', { minimumFractionDigits: d, maximumFractionDigits: d })
const spread = (xs, d = 0) => `${fmt(median(xs), d)} (${fmt(Math.min(...xs), d)}–${fmt(Math.max(...xs), d)})`

const work = mkdtempSync(join(opt.dir, 'harbolite-webbench-'))
const uploads = join(work, 'uploads')
const loadAtStart = loadavg().map((x) => x.toFixed(2)).join(' ')

const host = new HeadlessHost(hostBin, { ...process.env, XDG_DATA_HOME: join(work, 'data'), NO_COLOR: '1' })
const started = await host.send('start_server', {
  config: serverConfig(uploads),
})
if (!started.ok?.running) throw new Error(`start_server: ${JSON.stringify(started)}\n${host.stderr}`)
const base = `http://127.0.0.1:${started.ok.port}`

// A list worth showing: small files and texts, as a guest would find them.
for (let i = 0; i < SEED_FILES; i++) {
  const form = new FormData()
  form.append('file', new Blob([randomBytes(4096 + i)]), `seed-${String(i).padStart(2, '0')}.bin`)
  const res = await fetch(`${base}/api/upload`, { method: 'POST', body: form })
  if (!res.ok) throw new Error(`seed upload: ${res.status} ${await res.text()}`)
}
for (let i = 0; i < SEED_TEXTS; i++) {
  const res = await fetch(`${base}/api/text`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ content: `第 ${i} 条文本\nline two of text ${i}` }),
  })
  if (!res.ok) throw new Error(`seed text: ${res.status}`)
}

const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS })

// Milliseconds from navigation start until every seeded card is on screen,
// and the bytes that came over the wire by then (cache hits count 0).
async function firstLoad(page) {
  await page.goto(`${base}/s`, { waitUntil: 'commit' })
  const shown = await page.waitForFunction(
    (cards) => (document.querySelectorAll('article').length >= cards ? performance.now() : false),
    SEED_FILES + SEED_TEXTS,
    { polling: 'raf', timeout: 30000 },
  )
  const ms = await shown.jsonValue()
  return page.evaluate((ms) => {
    const nav = performance.getEntriesByType('navigation')[0]
    const res = performance.getEntriesByType('resource')
    const scripts = res.filter((e) => e.initiatorType === 'script' || e.name.endsWith('.js'))
    const list = res.find((e) => e.name.endsWith('/api/list'))
    return {
      ms,
      bytes: [nav, ...res].reduce((n, e) => n + (e.transferSize || 0), 0),
      scripts: Math.max(0, ...scripts.map((e) => e.responseEnd)),
      dcl: nav.domContentLoadedEventEnd,
      list: list?.responseEnd ?? NaN,
    }
  }, ms)
}

const cold = []
const warm = []
for (let r = 0; r < ROUNDS; r++) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } })
  const page = await context.newPage()
  cold.push(await firstLoad(page))
  warm.push(await firstLoad(page))
  await context.close()
}

// The upload source: SIZE bytes made of one random chunk repeated, which is
// also what curl sends (bench/run's chunked case reads one chunk file).
const chunkFile = join(work, 'chunk-4m.bin')
const bigFile = join(work, 'upload.bin')
const chunk = randomBytes(CHUNK)
writeFileSync(chunkFile, chunk)
{
  const fd = openSync(bigFile, 'w')
  for (let off = 0; off < SIZE; off += CHUNK) writeSync(fd, chunk, 0, Math.min(CHUNK, SIZE - off))
  closeSync(fd)
}
readFileSync(chunkFile) // both sources in the page cache before any timing

function dropUploaded() {
  rmSync(uploads, { recursive: true, force: true })
  mkdirSync(uploads, { recursive: true })
}

// Page script: the upload's time from the start of the opening request to the
// end of the completion answer, so the pick and the toast add nothing.
const UPLOAD_TIMINGS = `
  const rs = performance.getEntriesByType('resource')
  const init = rs.find((e) => e.name.endsWith('/api/upload/init'))
  const done = rs.findLast((e) => e.name.endsWith('/complete'))
  const chunks = rs.filter((e) => e.name.includes('/chunk/'))
  return {
    ms: done.responseEnd - init.startTime,
    perChunk: chunks.map((e) => e.responseEnd - e.startTime),
    gaps: chunks.slice(1).map((e, i) => e.startTime - chunks[i].responseEnd),
  }`

function uploadRate(t, times, gaps) {
  times.push(median(t.perChunk))
  gaps.push(median(t.gaps))
  return SIZE / MiB / (t.ms / 1000)
}

async function pageUpload() {
  const context = await browser.newContext()
  const page = await context.newPage()
  await page.goto(`${base}/s`)
  await page.getByRole('heading', { name: 'Harbolite', exact: true }).waitFor({ timeout: 30000 })
  await page.evaluate(() => performance.setResourceTimingBufferSize(100000))
  await page.locator('input[type=file]').setInputFiles(bigFile)
  await page.getByText('upload.bin 上传成功', { exact: true }).first().waitFor({ timeout: 600000 })
  const t = await page.evaluate(`(() => {${UPLOAD_TIMINGS}})()`)
  await context.close()
  return uploadRate(t, chunkTimes, chunkGaps)
}

// WebKit through WebDriver: the script runs in the page, the waits poll it.
async function polled(what, fn, timeout) {
  const end = Date.now() + timeout
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error(`webkit: timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

async function webkitOpen() {
  await webkit.goto(`${base}/s`)
  await polled('the page', () => webkit.run(`return !!document.querySelector('input[type=file]')`), 30000)
  await webkit.run('performance.setResourceTimingBufferSize(100000); return true')
}

async function webkitPageUpload() {
  await webkitOpen()
  await webkit.sendKeys('input[type=file]', bigFile)
  const toast = `return [...document.querySelectorAll('body *')].some((e) => e.children.length === 0 && e.textContent.trim() === 'upload.bin 上传成功')`
  await polled('the upload', () => webkit.run(toast), 600000)
  return uploadRate(await webkit.run(UPLOAD_TIMINGS), webkitChunkTimes, webkitChunkGaps)
}

// The same protocol driven by a bare XMLHttpRequest loop in the same browser,
// without the page's views: tells the browser's own cost from the page's.
const RAW_INPUT = `
  const input = document.createElement('input')
  input.type = 'file'
  input.id = 'bench-raw'
  document.body.append(input)
  return true`

async function rawLoop({ name, chunkSize }) {
      const file = document.getElementById('bench-raw').files[0]
      const t0 = performance.now()
      const res = await fetch('/api/upload/init', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name, size: file.size, chunkSize }),
      })
      const init = await res.json()
      for (let i = 0; i < init.chunkCount; i++) {
        await new Promise((resolve, reject) => {
          const xhr = new XMLHttpRequest()
          xhr.open('POST', `/api/upload/${init.uploadId}/chunk/${i}`)
          xhr.setRequestHeader('Content-Type', 'application/octet-stream')
          xhr.onload = () => (xhr.status === 200 ? resolve() : reject(new Error(`chunk ${xhr.status}`)))
          xhr.onerror = () => reject(new Error('network'))
          xhr.send(file.slice(i * init.chunkSize, (i + 1) * init.chunkSize))
        })
      }
      const done = await fetch(`/api/upload/${init.uploadId}/complete`, { method: 'POST' })
      if (!done.ok) throw new Error(`complete ${done.status}`)
      return performance.now() - t0
}

async function rawXhrUpload(round) {
  const context = await browser.newContext()
  const page = await context.newPage()
  await page.goto(`${base}/s`)
  await page.getByRole('heading', { name: 'Harbolite', exact: true }).waitFor({ timeout: 30000 })
  await page.evaluate(`(() => {${RAW_INPUT}})()`)
  await page.locator('#bench-raw').setInputFiles(bigFile)
  const ms = await page.evaluate(rawLoop, { name: `raw-${round}.bin`, chunkSize: CHUNK })
  await context.close()
  return SIZE / MiB / (ms / 1000)
}

async function webkitRawUpload(round) {
  await webkitOpen()
  await webkit.run(RAW_INPUT)
  await webkit.sendKeys('#bench-raw', bigFile)
  await webkit.run(
    `const args = arguments[0]
     window.__raw = null
     ;(${rawLoop.toString()})(args).then((ms) => (window.__raw = { ms }), (e) => (window.__raw = { error: String(e) }))
     return true`,
    { name: `webkit-raw-${round}.bin`, chunkSize: CHUNK },
  )
  const r = await polled('the bare loop', () => webkit.run('return window.__raw'), 600000)
  if (r.error) throw new Error(`webkit bare loop: ${r.error}`)
  return SIZE / MiB / (r.ms / 1000)
}

function curlUpload(round) {
  const t0 = process.hrtime.bigint()
  const r = spawnSync(join(repo, 'bench', 'run'), ['_chunked', base, chunkFile, String(SIZE), '1', `curl-${round}`], {
    stdio: ['ignore', 'ignore', 'inherit'],
  })
  if (r.status !== 0) throw new Error('curl chunked upload failed')
  const s = Number(process.hrtime.bigint() - t0) / 1e9
  return SIZE / MiB / s
}

const viaPage = []
const chunkTimes = []
const chunkGaps = []
const viaRaw = []
const viaCurl = []
const viaWebkit = []
const webkitChunkTimes = []
const webkitChunkGaps = []
const viaWebkitRaw = []
const sides = [
  async (r) => viaPage.push(await pageUpload()),
  async (r) => viaRaw.push(await rawXhrUpload(r)),
  async (r) => viaCurl.push(curlUpload(r)),
]
let webkitDriver = null
let webkit = null
if (UPLOAD_ROUNDS > 0 && !webkitMissing) {
  webkitDriver = await WebKitDriver.start()
  webkit = await webkitDriver.session()
  await webkit.setWindowRect(1280, 860)
  sides.push(
    async () => viaWebkit.push(await webkitPageUpload()),
    async (r) => viaWebkitRaw.push(await webkitRawUpload(r)),
  )
}
for (let r = 0; r < UPLOAD_ROUNDS; r++) {
  // The order rotates from round to round.
  for (let k = 0; k < sides.length; k++) {
    await sides[(k + r) % sides.length](r)
    dropUploaded()
  }
}

await browser.close()
await webkit?.close().catch(() => {})
await webkitDriver?.stop()
await host.close()
rmSync(work, { recursive: true, force: true })

const chromiumVersion = spawnSync(CHROMIUM, ['--version'], { encoding: 'utf8' }).stdout.trim()
const ratio = median(viaPage) / median(viaCurl)
const coldMs = median(cold.map((x) => x.ms))
const secs = (rate) => fmt(SIZE / MiB / rate, 1)
const row = (label, xs) => `| ${label} | ${spread(xs)} | ${secs(median(xs))} |`
const webkitRan = viaWebkit.length > 0
const webkitVersion = webkitRan
  ? spawnSync('dpkg-query', ['-W', '-f', '${Version}', 'libwebkit2gtk-4.1-0'], { encoding: 'utf8' }).stdout.trim()
  : ''
const webkitRatio = webkitRan ? median(viaPage) / median(viaWebkit) : NaN
const curlRatio = median(viaCurl) / median(viaPage)
const webkitRows = webkitRan
  ? `
${row('guest page (WebKit)', viaWebkit)}
${row('bare XMLHttpRequest loop in WebKit (no views)', viaWebkitRaw)}`
  : ''
const webkitLines = webkitRan
  ? `In WebKit (MiniBrowser, WebKitGTK ${webkitVersion}), a chunk request takes ${fmt(median(webkitChunkTimes), 1)} ms and the next one
starts ${fmt(median(webkitChunkGaps), 1)} ms after the previous answer.

Goal: WebKit's page within 2 × Chromium's time: **${webkitRatio <= 2 ? 'met' : 'missed'}** (${webkitRatio.toFixed(2)} ×).
`
  : `WebKit: not run (${webkitMissing || 'no upload rounds'}).
`
const uploadSection = UPLOAD_ROUNDS > 0 ? `## Upload of ${fmt(SIZE / MiB)} MiB (${UPLOAD_ROUNDS} rounds)

The page: one file picked in the guest page, sent by its chunked client (4 MiB chunks, one request at a time),
timed in the page from the start of the opening request to the end of the completion answer. curl: \`bench/run _chunked\`, one stream, the same chunk size.
Each round runs every client once, in an order that rotates from round to round.

| client | MiB/s | s (median) |
|---|---|---|
${row('guest page (Chromium)', viaPage)}
${row('bare XMLHttpRequest loop in Chromium (no views)', viaRaw)}${webkitRows}
${row('curl', viaCurl)}

In Chromium, a 4 MiB chunk request takes ${fmt(median(chunkTimes), 1)} ms (median) and the next one starts
${fmt(median(chunkGaps), 1)} ms after the previous answer.
${webkitLines}
Goal: Chromium's page within 1.5 × curl's time: **${curlRatio <= 1.5 ? 'met' : 'missed'}** (${curlRatio.toFixed(2)} ×; bare loop ${(median(viaCurl) / median(viaRaw)).toFixed(2)} ×).
Earlier goal, page ≥ 0.8 × curl: **${ratio >= 0.8 ? 'met' : 'missed'}** (${ratio.toFixed(2)}).
` : `## Upload

Not run (--upload-rounds 0).
`
const report = `# Benchmark: the guest page in Chromium and WebKit

Generated by \`node bench/web/guest_bench.mjs\` on ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC.

| machine | |
|---|---|
| CPU | ${cpus()[0]?.model ?? '?'}, ${cpus().length} cores |
| memory | ${fmt(totalmem() / MiB)} MiB |
| load average (1, 5, 15 min) | at start ${loadAtStart}; at end ${loadavg().map((x) => x.toFixed(2)).join(' ')} (shared machine) |
| browser | ${chromiumVersion} (headless, playwright-core)${webkitRan ? `; ${MINIBROWSER} under Xvfb (WebDriver)` : ''} |
| server | ${hostBin} on 127.0.0.1 |

Median, min–max in brackets.

## First load of /s (${ROUNDS} rounds, list of ${SEED_FILES} files and ${SEED_TEXTS} texts)

From navigation start to every file and text card on screen; bytes are what came over the wire by then
(page, scripts, stylesheet, icon, /api/info and /api/list; cache hits count 0).

| cache | time (ms) | bytes |
|---|---|---|
| cold (fresh context) | ${spread(cold.map((x) => x.ms))} | ${spread(cold.map((x) => x.bytes))} |
| warm (same context, again) | ${spread(warm.map((x) => x.ms))} | ${spread(warm.map((x) => x.bytes))} |

Where the time goes (medians, ms from navigation start):

| cache | last script received | DOMContentLoaded (scripts run) | /api/list answered | cards on screen |
|---|---|---|---|---|
| cold | ${fmt(median(cold.map((x) => x.scripts)))} | ${fmt(median(cold.map((x) => x.dcl)))} | ${fmt(median(cold.map((x) => x.list)))} | ${fmt(coldMs)} |
| warm | ${fmt(median(warm.map((x) => x.scripts)))} | ${fmt(median(warm.map((x) => x.dcl)))} | ${fmt(median(warm.map((x) => x.list)))} | ${fmt(median(warm.map((x) => x.ms)))} |

Goal: under 300 ms: **${coldMs < 300 ? 'met' : 'missed'}** (cold median ${fmt(coldMs)} ms).

${uploadSection}`
// The reading of the figures is written by hand beside this script.
const notesFile = join(repo, 'bench', 'web', 'notes.md')
const notes = existsSync(notesFile) ? `\n${readFileSync(notesFile, 'utf8')}` : ''
mkdirSync(join(repo, 'bench', 'results'), { recursive: true })
writeFileSync(join(repo, 'bench', 'results', 'web.md'), report + notes)
process.stdout.write(report)
