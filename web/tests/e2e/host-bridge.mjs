// A stand-in for the desktop window in browser tests of the host console.
// Chromium loads the built page from a small static server (its own origin, as
// the window's asset origin is); the framework facilities come from
// StandInBridge. Program commands go to the headless host, which runs the real
// LAN server; what only a window has (adapters, tray, autostart flag) is
// answered here. A program command the headless host does not know yet is
// acted out over the server's HTTP API and its database, so the page sees the
// same effects.
import { execFile } from 'node:child_process'
import { createServer } from 'node:http'
import { lstat, readFile, readdir, rm, rmdir, stat } from 'node:fs/promises'
import { basename, extname, join, normalize, sep } from 'node:path'
import { promisify } from 'node:util'
import { StandInBridge } from './stand-in-bridge.mjs'

const run = promisify(execFile)

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
}

// Serves a built dist/ folder on 127.0.0.1 with a free port.
export async function serveDist(dir) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    const rel = normalize(path === '/' ? '/index.html' : path)
    if (rel.includes('..')) {
      res.writeHead(400).end()
      return
    }
    try {
      const body = await readFile(join(dir, rel))
      res.writeHead(200, { 'Content-Type': TYPES[extname(rel)] ?? 'application/octet-stream' }).end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) }
}

export const FAKE_INTERFACES = [
  { name: 'lo', ip: '127.0.0.1', isIpv6: false, isLoopback: true },
  { name: 'docker0', ip: '169.254.3.4', isIpv6: false, isLoopback: false },
  { name: 'Wi-Fi', ip: '192.168.1.9', isIpv6: false, isLoopback: false },
  { name: 'eth1', ip: '10.0.0.7', isIpv6: false, isLoopback: false },
  { name: 'lo', ip: '::1', isIpv6: true, isLoopback: true },
  { name: 'Wi-Fi', ip: 'fe80::1', isIpv6: true, isLoopback: false },
]

const ID_FOLDER = /^[-_0-9A-Za-z]{16}$/

export class StandInDesktop extends StandInBridge {
  // host: a HeadlessHost; appData: the folder the host keeps harbolite.db in.
  constructor({ host, appData, downloads }) {
    super({ appData, downloads })
    this.host = host
    this.clipboard = '' // the clipboard text share_clipboard reads
    this.interfaces = FAKE_INTERFACES
    this.launchedByAutostart = false
    this.autostartEntry = false // whether the log-on entry exists
    this.emulated = new Set()
    this.queue = Promise.resolve()
  }

  // One command at a time: the headless host answers in order.
  send(cmd, args) {
    const next = this.queue.then(() => this.host.send(cmd, args))
    this.queue = next.catch(() => {})
    return next
  }

  async command(name, args) {
    if (name === 'get_network_interfaces') return { ok: this.interfaces }
    if (name === 'is_launched_by_autostart') return { ok: this.launchedByAutostart }
    if (name === 'set_auto_start') {
      this.autostartEntry = args.enabled === true
      return { ok: null }
    }
    const answer = await this.send(name, args)
    if (answer.error !== `command ${name} not found`) return answer
    const act = this[`act_${name}`]
    if (!act) return answer
    this.emulated.add(name)
    return { ok: await act.call(this, args) }
  }

  async facility(name, args) {
    if (name === 'autostart:is_enabled') return { ok: this.autostartEntry }
    // A slow credential service (a keyring under load) holds the settings' init up.
    if (name === 'credential:get' && this.credentialHeld) await this.credentialHeld
    return super.facility(name, args)
  }

  async status() {
    const { ok } = await this.send('get_server_status', {})
    if (!ok?.running) throw '服务未运行'
    return ok
  }

  db() {
    return join(this.appData, 'harbolite.db')
  }

  async sql(statement) {
    const { stdout } = await run('sqlite3', ['-json', this.db(), statement])
    return stdout.trim() ? JSON.parse(stdout) : []
  }

  // What the window does without a tray: nothing to change.
  async act_update_tray_status() {
    return null
  }

  async act_reveal_shared_file() {
    await this.status()
    return null
  }

  async act_repair_firewall_rule() {
    return { requested: true }
  }

  async act_share_local_files({ paths }) {
    const st = await this.status()
    const added = []
    const skipped = []
    for (const p of paths) {
      let info
      try {
        info = await stat(p)
      } catch {
        skipped.push({ path: p, reason: '文件不存在或不可访问' })
        continue
      }
      if (info.isDirectory()) {
        skipped.push({ path: p, reason: '暂不支持目录（请先打包为 zip 等单文件）' })
        continue
      }
      if ((await lstat(p)).isSymbolicLink() || !info.isFile()) {
        skipped.push({ path: p, reason: '不是常规文件' })
        continue
      }
      const form = new FormData()
      form.append('file', new Blob([await readFile(p)]), basename(p))
      const res = await fetch(`http://127.0.0.1:${st.port}/api/upload`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${st.ownerToken}` },
        body: form,
      })
      if (!res.ok) throw new Error(`upload ${res.status}: ${await res.text()}`)
      const [file] = (await res.json()).uploaded
      added.push({ id: file.id, name: file.name, size: file.size })
    }
    return { added, skipped }
  }

  async act_share_clipboard() {
    const st = await this.status()
    if (!this.clipboard.trim()) throw '剪贴板为空或格式不支持'
    const res = await fetch(`http://127.0.0.1:${st.port}/api/text`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${st.ownerToken}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ content: this.clipboard }),
    })
    const text = await res.json()
    return {
      kind: 'text',
      id: text.id,
      name: [...this.clipboard].slice(0, 80).join(''),
      size: Buffer.byteLength(this.clipboard),
    }
  }

  // Orphans: files in id folders of the upload folder that no shared file accounts for.
  async act_cleanup_orphans({ dryRun }) {
    const st = await this.status()
    const list = await (
      await fetch(`http://127.0.0.1:${st.port}/api/list`, { headers: { Authorization: `Bearer ${st.ownerToken}` } })
    ).json()
    const known = new Set(list.files.map((f) => f.id))
    const uploadDir = this.uploadDir
    const items = []
    for (const dir of await readdir(uploadDir, { withFileTypes: true })) {
      if (!dir.isDirectory() || !ID_FOLDER.test(dir.name) || known.has(dir.name)) continue
      for (const f of await readdir(join(uploadDir, dir.name), { withFileTypes: true })) {
        if (!f.isFile() || f.name.endsWith('.partial')) continue
        const path = join(uploadDir, dir.name, f.name)
        items.push({ path, size: (await stat(path)).size })
      }
    }
    if (!dryRun) {
      for (const it of items) {
        await rm(it.path, { force: true })
        await rmdir(it.path.slice(0, it.path.lastIndexOf(sep))).catch(() => {})
      }
    }
    return { items, totalSize: items.reduce((n, it) => n + it.size, 0), removed: !dryRun }
  }

  async act_list_audit_logs({ limit = 200, offset = 0 }) {
    await this.status()
    const n = Math.min(Math.max(Number(limit) || 1, 1), 500)
    const o = Math.max(Number(offset) || 0, 0)
    return this.sql(`SELECT id, ts, kind, ip, detail FROM audit_logs ORDER BY id DESC LIMIT ${n} OFFSET ${o}`)
  }

  async act_clear_audit_logs() {
    await this.status()
    await this.sql('DELETE FROM audit_logs')
    return null
  }
}
