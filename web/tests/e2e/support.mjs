// What every browser test needs: the headless host that runs the real LAN
// server, and Debian's Chromium with the flags this machine wants.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createServer } from 'node:net'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'

export const repo = resolve(import.meta.dirname, '../../..')
export const hostBin = process.env.HARBOLITE_HEADLESS ?? join(repo, 'build', 'harbolite-headless')
export const CHROMIUM = '/usr/bin/chromium'
export const LAUNCH_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
]

// The settings a test server starts from: loopback, a port of the system's
// choosing, no password, no disk reserve; `over` changes single fields.
export function serverConfig(uploadDir, over = {}) {
  return {
    autoStart: false,
    uploadDir,
    port: 0,
    passwordEnabled: false,
    password: '',
    httpsEnabled: false,
    bindIpv6: false,
    diskMinFreeMb: 0,
    ...over,
  }
}

// One JSON line per command on stdin, one answer line each on stdout.
export class HeadlessHost {
  constructor(bin, env) {
    this.proc = spawn(bin, [], { env, stdio: ['pipe', 'pipe', 'pipe'] })
    this.stderr = ''
    this.proc.stderr.on('data', (d) => (this.stderr += d))
    this.lines = createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]()
    this.exited = new Promise((res) => this.proc.on('exit', (code) => res(code)))
  }

  async send(cmd, args = {}) {
    this.proc.stdin.write(JSON.stringify({ cmd, args }) + '\n')
    const timeout = new Promise((_, rej) => setTimeout(() => rej(new Error(`no answer to ${cmd}`)), 15000))
    const { value, done } = await Promise.race([this.lines.next(), timeout])
    if (done) throw new Error(`host exited before answering ${cmd}:\n${this.stderr}`)
    return JSON.parse(value)
  }

  // End of input stops the server and ends the process.
  async close() {
    this.proc.stdin.end()
    const code = await Promise.race([this.exited, new Promise((res) => setTimeout(() => res('timeout'), 10000))])
    if (code === 'timeout') this.proc.kill('SIGKILL')
    return code
  }
}

// A headless host with its own data and upload folders under `tmp`/`name`,
// its server started (port 0 unless `over` names one).
export async function startHost(tmp, name, password = '', over = {}) {
  const dir = join(tmp, name)
  const host = new HeadlessHost(hostBin, { ...process.env, XDG_DATA_HOME: join(dir, 'data'), NO_COLOR: '1' })
  const config = serverConfig(join(dir, 'uploads'), { passwordEnabled: password !== '', password, ...over })
  const answer = await host.send('start_server', { config })
  assert.ok(answer.ok?.running, `start_server failed: ${JSON.stringify(answer)}\n${host.stderr}`)
  const port = answer.ok.port
  return { host, config, port, uploads: config.uploadDir, base: `http://127.0.0.1:${port}` }
}

// A port nothing listens on just now.
export async function freePort() {
  const srv = createServer()
  await new Promise((r) => srv.listen(0, '127.0.0.1', r))
  const { port } = srv.address()
  await new Promise((r) => srv.close(r))
  return port
}
