// What the desktop window gives the page, stood in for from node: the
// framework facilities (key-value store, credential, Downloads folder, file
// dialog) and the event channel. window.__HARBOLITE__ is defined before the
// page's script runs; every call lands in invoke() here, so the state lives in
// node and outlasts page reloads. Program commands go to command(), which
// answers from `commands` (name -> function of the arguments) or refuses.
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'

export class StandInBridge {
  // appData: where store:save also writes its files (none: kept in memory only).
  constructor({ downloads = null, appData = null, commands = {} } = {}) {
    this.downloads = downloads
    this.appData = appData
    this.commands = commands
    this.stores = new Map() // as saved, by file name
    this.loaded = new Map() // as the page holds it since its last store:load
    this.credential = null
    this.pick = null // the next dialog:open answer
    this.calls = []
  }

  names() {
    return this.calls.map((c) => c.name)
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name)
  }

  async install(page) {
    await page.exposeFunction('__hbInvoke', (name, args) => this.invoke(name, args ?? {}))
    await page.addInitScript(() => {
      const listeners = new Map()
      window.__hbEmit = (event, payload) => {
        for (const fn of listeners.get(event) ?? []) fn({ event, payload })
        return (listeners.get(event) ?? new Set()).size
      }
      window.__HARBOLITE__ = {
        invoke: (name, args) =>
          window.__hbInvoke(name, args ?? {}).then((r) => ('error' in r ? Promise.reject(r.error) : r.ok)),
        listen: (event, handler) => {
          if (!listeners.has(event)) listeners.set(event, new Set())
          listeners.get(event).add(handler)
          return Promise.resolve(() => {
            listeners.get(event)?.delete(handler)
            return Promise.resolve()
          })
        },
      }
    })
  }

  // Delivers a window event to the page's listeners; resolves with their count.
  async emit(page, event, payload) {
    return page.evaluate(([e, p]) => window.__hbEmit(e, p), [event, payload])
  }

  async invoke(name, args) {
    const call = { name, args, answer: undefined }
    this.calls.push(call)
    try {
      call.answer = name.includes(':') ? await this.facility(name, args) : await this.command(name, args)
    } catch (e) {
      call.answer = { error: e instanceof Error ? e.message : String(e) }
    }
    return call.answer
  }

  async facility(name, args) {
    switch (name) {
      case 'store:load':
        this.loaded.set(args.path, structuredClone(this.stores.get(args.path) ?? {}))
        return { ok: null }
      case 'store:get':
        return { ok: this.loaded.get(args.path)?.[args.key] ?? null }
      case 'store:set':
        this.loaded.get(args.path)[args.key] = args.value
        return { ok: null }
      case 'store:save':
        this.stores.set(args.path, structuredClone(this.loaded.get(args.path)))
        if (this.appData) {
          await mkdir(this.appData, { recursive: true })
          await writeFile(join(this.appData, args.path), JSON.stringify(this.stores.get(args.path), null, 2))
        }
        return { ok: null }
      case 'credential:get':
        return { ok: this.credential }
      case 'credential:set':
        this.credential = args.password || null
        return { ok: null }
      case 'path:download_dir':
        return { ok: this.downloads }
      case 'os:platform':
        return { ok: 'linux' }
      case 'dialog:open':
        return { ok: this.pick }
      default:
        return { error: `not allowed: ${name}` }
    }
  }

  async command(name, args) {
    if (name in this.commands) return { ok: await this.commands[name](args) }
    return { error: `command ${name} not found` }
  }
}
