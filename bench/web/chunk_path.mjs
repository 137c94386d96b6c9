// Where a 4 MiB chunk request's time goes, run by hand (never from the tests).
// The same loop of chunk requests, one at a time, in Chromium and in WebKit
// (MiniBrowser), against our server and against a trivial sink on loopback
// that only reads each body and answers a small JSON: equal figures put the
// cost in the browser, not in the server. In Chromium it also tries the ways
// a page can hand a chunk over (a file slice through XMLHttpRequest, with and
// without an upload progress listener, through fetch, or read into an
// ArrayBuffer first) and where the picked file lives (disk or tmpfs); curl
// against the sink shows what the sink itself allows.
// Prints one line per case (median of the rounds); nothing is written.
//
// Usage: node bench/web/chunk_path.mjs [--size-mib N] [--rounds N]
// WebKit needs a display: run under xvfb-run -a -s "-screen 0 1280x1024x24 -noreset";
// without one its cases are left out. Needs build/harbolite-headless and npm ci in web/.
import { spawn } from 'node:child_process'
import { createServer } from 'node:http'
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs'
import { createRequire } from 'node:module'
import { randomBytes } from 'node:crypto'
import { loadavg } from 'node:os'
import { join } from 'node:path'
import { parseArgs } from 'node:util'
import { CHROMIUM, LAUNCH_ARGS, HeadlessHost, hostBin, repo, serverConfig } from '../../web/tests/e2e/support.mjs'
import { WebKitDriver, webkitMissing } from '../../web/tests/e2e/webdriver.mjs'

const { chromium } = createRequire(join(repo, 'web', 'package.json'))('playwright-core')
const { values: opt } = parseArgs({
  options: {
    'size-mib': { type: 'string', default: '256' },
    rounds: { type: 'string', default: '3' },
  },
})
const MiB = 1024 * 1024
const CHUNK = 4 * MiB
const SIZE = Number(opt['size-mib']) * MiB
const ROUNDS = Number(opt.rounds)
// Reading each chunk into memory first is so slow that a few chunks tell it.
const BUFFER_CHUNKS = 8
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  const m = s.length >> 1
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2
}

const chunk = randomBytes(CHUNK)
const sources = {}
for (const dir of ['/var/tmp', '/dev/shm']) {
  const work = mkdtempSync(join(dir, 'harbolite-chunkpath-'))
  const path = join(work, 'upload.bin')
  const fd = openSync(path, 'w')
  for (let off = 0; off < SIZE; off += CHUNK) writeSync(fd, chunk)
  closeSync(fd)
  sources[dir] = { work, path }
}
const chunkFile = join(sources['/var/tmp'].work, 'chunk-4m.bin')
{
  const fd = openSync(chunkFile, 'w')
  writeSync(fd, chunk)
  closeSync(fd)
}

const serverWork = mkdtempSync('/var/tmp/harbolite-chunkpath-srv-')
const host = new HeadlessHost(hostBin, {
  ...process.env,
  XDG_DATA_HOME: join(serverWork, 'data'),
  NO_COLOR: '1',
})
const uploads = join(serverWork, 'uploads')
const started = await host.send('start_server', {
  config: serverConfig(uploads),
})
if (!started.ok?.running) throw new Error(`start_server: ${JSON.stringify(started)}\n${host.stderr}`)
const ours = `http://127.0.0.1:${started.ok.port}`

// Reads every body to its end, then answers: the least a server can do.
const sink = createServer((req, res) => {
  if (req.method === 'GET') {
    res.setHeader('content-type', 'text/html')
    res.end('<!doctype html><title>sink</title><body></body>')
    return
  }
  let n = 0
  req.on('data', (b) => (n += b.length))
  req.on('end', () => {
    const init = {
      uploadId: 'sink',
      chunkSize: CHUNK,
      chunkCount: Math.ceil(SIZE / CHUNK),
      uploaded: [],
      resumed: false,
    }
    res.setHeader('content-type', 'application/json')
    res.end(JSON.stringify(req.url.endsWith('/init') ? init : { uploaded: [], received: n, complete: false }))
  })
})
await new Promise((r) => sink.listen(0, '127.0.0.1', r))
const sinkBase = `http://127.0.0.1:${sink.address().port}`
const pageOf = (target) => (target === 'sink' ? `${sinkBase}/` : `${ours}/api/info`)

// Page script: the chunk loop; the ArrayBuffer read is left out of the timing.
async function chunkLoop({ body, chunks }) {
  const file = document.getElementById('chunk-source').files[0]
  const res = await fetch('/api/upload/init', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      name: `path-${Math.random()}.bin`,
      size: file.size,
      chunkSize: 4194304,
    }),
  })
  const init = await res.json()
  const count = Math.min(init.chunkCount, chunks || init.chunkCount)
  const times = []
  let events = 0
  for (let i = 0; i < count; i++) {
    const url = `/api/upload/${init.uploadId}/chunk/${i}`
    const slice = file.slice(i * init.chunkSize, (i + 1) * init.chunkSize)
    const payload = body === 'arraybuffer' ? await slice.arrayBuffer() : slice
    const t0 = performance.now()
    if (body === 'fetch') {
      await (
        await fetch(url, {
          method: 'POST',
          headers: { 'Content-Type': 'application/octet-stream' },
          body: payload,
        })
      ).text()
    } else {
      await new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest()
        xhr.open('POST', url)
        xhr.setRequestHeader('Content-Type', 'application/octet-stream')
        if (body === 'progress') xhr.upload.onprogress = () => events++
        xhr.onload = () => (xhr.status === 200 ? resolve() : reject(new Error(`chunk ${xhr.status}`)))
        xhr.onerror = () => reject(new Error('network'))
        xhr.send(payload)
      })
    }
    times.push(performance.now() - t0)
  }
  return { times, events }
}
const ADD_INPUT = `const i = document.createElement('input'); i.type = 'file'; i.id = 'chunk-source'; document.body.append(i); return true`

const browser = await chromium.launch({
  executablePath: CHROMIUM,
  args: LAUNCH_ARGS,
})
async function inChromium({ target, body, dir }) {
  const context = await browser.newContext()
  const page = await context.newPage()
  await page.goto(pageOf(target))
  await page.evaluate(`(() => {${ADD_INPUT}})()`)
  await page.locator('#chunk-source').setInputFiles(sources[dir].path)
  const r = await page.evaluate(chunkLoop, {
    body,
    chunks: body === 'arraybuffer' ? BUFFER_CHUNKS : 0,
  })
  await context.close()
  return r
}

let driver = null
let webkit = null
if (!webkitMissing) {
  driver = await WebKitDriver.start()
  webkit = await driver.session()
}
async function inWebKit({ target, body, dir }) {
  await webkit.goto(pageOf(target))
  await webkit.run(ADD_INPUT)
  await webkit.sendKeys('#chunk-source', sources[dir].path)
  await webkit.run(
    `window.__path = null
     ;(${chunkLoop.toString()})(arguments[0]).then((r) => (window.__path = r), (e) => (window.__path = { error: String(e) }))
     return true`,
    { body, chunks: 0 },
  )
  const end = Date.now() + 600000
  for (;;) {
    const r = await webkit.run('return window.__path')
    if (r?.error) throw new Error(`webkit: ${r.error}`)
    if (r) return r
    if (Date.now() > end) throw new Error('webkit: timed out')
    await new Promise((res) => setTimeout(res, 100))
  }
}

// Asynchronous: the sink answers from this process's own event loop.
async function curlToSink() {
  const t0 = process.hrtime.bigint()
  const curl = spawn(join(repo, 'bench', 'run'), ['_chunked', sinkBase, chunkFile, String(SIZE), '1', 'sink'], {
    stdio: ['ignore', 'ignore', 'inherit'],
  })
  const code = await new Promise((res) => curl.on('exit', res))
  if (code !== 0) throw new Error('curl to the sink failed')
  const ms = Number(process.hrtime.bigint() - t0) / 1e6
  return { times: [ms / Math.ceil(SIZE / CHUNK)], events: 0 }
}

const cases = [
  ['Chromium', 'ours', 'slice', '/var/tmp'],
  ['Chromium', 'sink', 'slice', '/var/tmp'],
  ['Chromium', 'ours', 'slice', '/dev/shm'],
  ['Chromium', 'sink', 'slice', '/dev/shm'],
  ['Chromium', 'ours', 'progress', '/var/tmp'],
  ['Chromium', 'ours', 'fetch', '/var/tmp'],
  ['Chromium', 'sink', 'fetch', '/var/tmp'],
  ['Chromium', 'ours', 'arraybuffer', '/var/tmp'],
  ...(webkit
    ? [
        ['WebKit', 'ours', 'slice', '/var/tmp'],
        ['WebKit', 'sink', 'slice', '/var/tmp'],
        ['WebKit', 'ours', 'progress', '/var/tmp'],
        ['WebKit', 'sink', 'progress', '/var/tmp'],
      ]
    : []),
  ['curl', 'sink', 'file', '/var/tmp'],
]
const results = cases.map(() => [])
const loadAtStart = loadavg()[0].toFixed(1)
for (let round = 0; round < ROUNDS; round++) {
  for (const [k, [who, target, body, dir]] of cases.entries()) {
    const run = who === 'Chromium' ? inChromium : who === 'WebKit' ? inWebKit : curlToSink
    const r = await run({ target, body, dir })
    results[k].push({
      perChunk: median(r.times),
      events: r.events / r.times.length,
    })
    rmSync(uploads, { recursive: true, force: true })
    mkdirSync(uploads, { recursive: true })
  }
}
console.log(
  `${SIZE / MiB} MiB, 4 MiB chunks one at a time, median of ${ROUNDS}; load (1 min) ${loadAtStart} to ${loadavg()[0].toFixed(1)}`,
)
console.log('| browser | server | body | file in | ms per chunk | MiB/s | progress events per chunk |')
console.log('|---|---|---|---|---|---|---|')
for (const [k, [who, target, body, dir]] of cases.entries()) {
  const ms = median(results[k].map((x) => x.perChunk))
  const events = median(results[k].map((x) => x.events))
  console.log(
    `| ${who} | ${target} | ${body} | ${dir} | ${ms.toFixed(1)} | ${(4000 / ms).toFixed(0)} | ${body === 'progress' ? events.toFixed(0) : ''} |`,
  )
}

await browser.close()
sink.close()
await webkit?.close().catch(() => {})
await driver?.stop()
await host.close()
for (const { work } of Object.values(sources)) rmSync(work, { recursive: true, force: true })
rmSync(serverWork, { recursive: true, force: true })
process.exit(0)
