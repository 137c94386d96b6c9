// A TCP relay between a browser and the server, standing in for the network:
// it can slow the browser's uploads (a weak Wi-Fi) or freeze every
// connection without closing it (a network that dropped). It also notes the
// chunk requests that pass, since WebDriver cannot watch the network.
import { createServer, connect } from 'node:net'
import { Transform, pipeline } from 'node:stream'

const CHUNK_LINE = /POST \/api\/upload\/[^/\s]+\/chunk\/(\d+) HTTP\/1\.1/g

export class Relay {
  constructor(targetPort) {
    this.targetPort = targetPort
    this.rate = 0 // bytes per second towards the server; 0: no limit
    this.frozen = null // a promise that resolves when thawed
    this.thaw = () => {}
    this.chunks = [] // indices of chunk requests seen, in order
    this.sockets = new Set()
  }

  async listen() {
    this.server = createServer((client) => this.join(client))
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r))
    this.base = `http://127.0.0.1:${this.server.address().port}`
    return this
  }

  freeze() {
    if (this.frozen) return
    this.frozen = new Promise((r) => (this.thaw = r))
  }

  unfreeze() {
    const thaw = this.thaw
    this.frozen = null
    thaw()
  }

  gate(upstream) {
    return new Transform({
      transform: async (chunk, _enc, done) => {
        while (this.frozen) await this.frozen
        if (upstream) {
          for (const m of chunk.toString('latin1').matchAll(CHUNK_LINE)) this.chunks.push(Number(m[1]))
          if (this.rate) await new Promise((r) => setTimeout(r, (chunk.length / this.rate) * 1000))
        }
        done(null, chunk)
      },
    })
  }

  join(client) {
    const server = connect(this.targetPort, '127.0.0.1')
    for (const s of [client, server]) {
      this.sockets.add(s)
      s.on('close', () => this.sockets.delete(s))
    }
    const drop = () => {
      client.destroy()
      server.destroy()
    }
    pipeline(client, this.gate(true), server, drop)
    pipeline(server, this.gate(false), client, drop)
  }

  async close() {
    this.unfreeze()
    for (const s of this.sockets) s.destroy()
    await new Promise((r) => this.server.close(r))
  }
}
