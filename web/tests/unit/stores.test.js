import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useConfigStore } from '../../src/stores/config.js'
import { useServerStore } from '../../src/stores/server.js'
import { _forgetTokenCache, getToken, setToken, TOKEN_STORAGE_KEY } from '../../src/api/client.js'
import { invoke, listen } from '../../src/desktop/bridge.js'

// A stand-in for the desktop bridge: an in-memory key-value store file, a
// credential slot and a Downloads folder.
function fakeBridge({
  file = {},
  credential = null,
  downloads = '/home/u/Downloads',
  failCredential = false,
  failCredentialSet = false,
} = {}) {
  const disk = { 'settings.json': JSON.parse(JSON.stringify(file)) }
  const mem = {}
  const state = { disk, credential, calls: [] }
  state.invoke = vi.fn(async (name, args) => {
    state.calls.push(name)
    switch (name) {
      case 'store:load':
        mem[args.path] = JSON.parse(JSON.stringify(disk[args.path] ?? {}))
        return null
      case 'store:get':
        return mem[args.path][args.key] ?? null
      case 'store:set':
        mem[args.path][args.key] = JSON.parse(JSON.stringify(args.value))
        return null
      case 'store:save':
        disk[args.path] = JSON.parse(JSON.stringify(mem[args.path]))
        return null
      case 'credential:get':
        if (failCredential) throw 'no secret service'
        return state.credential
      case 'credential:set':
        if (failCredential) throw 'no secret service'
        if (failCredentialSet) throw 'keyring locked'
        state.credential = args.password || null
        return null
      case 'path:download_dir':
        if (!downloads) throw 'unknown'
        return downloads
      default:
        throw `command ${name} not found`
    }
  })
  return state
}

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  _forgetTokenCache()
})

afterEach(() => {
  delete globalThis.__HARBOLITE__
  vi.restoreAllMocks()
})

describe('config store', () => {
  it('merges the stored object over the defaults and keeps extra fields on save', async () => {
    const b = fakeBridge({ file: { config: { port: 9000, uploadDir: '/srv/in', extra: 'kept' } } })
    globalThis.__HARBOLITE__ = b
    const store = useConfigStore()
    await store.init()
    expect(store.loaded).toBe(true)
    expect(store.config).toMatchObject({ port: 9000, uploadDir: '/srv/in', diskMinFreeMb: 500, extra: 'kept' })
    await store.save({ port: 9001 })
    expect(b.disk['settings.json'].config).toEqual({
      autoStart: false,
      uploadDir: '/srv/in',
      port: 9001,
      passwordEnabled: false,
      httpsEnabled: false,
      bindIpv6: false,
      diskMinFreeMb: 500,
      extra: 'kept',
    })
  })

  it('fills Downloads in memory only until the next save', async () => {
    const b = fakeBridge({ file: { config: { uploadDir: '' } } })
    globalThis.__HARBOLITE__ = b
    const store = useConfigStore()
    await store.init()
    expect(store.config.uploadDir).toBe('/home/u/Downloads')
    expect(b.disk['settings.json'].config.uploadDir).toBe('')
    await store.save({})
    expect(b.disk['settings.json'].config.uploadDir).toBe('/home/u/Downloads')
  })

  it('moves an old password out of the file into the credential storage', async () => {
    const b = fakeBridge({ file: { config: { passwordEnabled: true, password: 'old-secret' } } })
    globalThis.__HARBOLITE__ = b
    const store = useConfigStore()
    await store.init()
    expect(store.config.password).toBe('old-secret')
    await store.save({ port: 18889 })
    expect(b.disk['settings.json'].config).not.toHaveProperty('password')
    expect(JSON.stringify(b.disk)).not.toContain('old-secret')
    expect(b.credential).toBe('old-secret')
    expect(store.config.password).toBe('old-secret')
  })

  it('prefers the stored credential and removes it when the password is emptied', async () => {
    const b = fakeBridge({ file: { config: { password: 'stale' } }, credential: 'fresh' })
    globalThis.__HARBOLITE__ = b
    const store = useConfigStore()
    await store.init()
    expect(store.config.password).toBe('fresh')
    await store.save({ password: '' })
    expect(b.credential).toBeNull()
  })

  it('without a credential service still loads, and a save reports that the password was not stored', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const b = fakeBridge({ failCredential: true, downloads: null })
    globalThis.__HARBOLITE__ = b
    const store = useConfigStore()
    await store.init()
    expect(store.loaded).toBe(true)
    expect(store.config.uploadDir).toBe('')
    await store.save({ port: 18890 })
    expect(b.disk['settings.json'].config.port).toBe(18890)
    await expect(store.save({ password: 'pw' })).rejects.toBe('no secret service')
    expect(JSON.stringify(b.disk)).not.toContain('pw')
  })

  it('a password the credential storage refuses changes nothing, in the file or in memory', async () => {
    const stored = { uploadDir: '/srv/in', port: 9000, passwordEnabled: false }
    const b = fakeBridge({ file: { config: stored }, failCredentialSet: true })
    globalThis.__HARBOLITE__ = b
    const store = useConfigStore()
    await store.init()
    await expect(store.save({ passwordEnabled: true, password: 'pw', port: 9001 })).rejects.toBe('keyring locked')
    expect(b.disk['settings.json'].config).toEqual(stored)
    expect(store.config).toMatchObject({ passwordEnabled: false, password: '', port: 9000 })
    expect(b.calls).not.toContain('store:set')
  })

  it.each([
    ['off', { passwordEnabled: false }, {}, ''],
    ['on, a password stored', { passwordEnabled: true }, { credential: 'pw' }, ''],
    ['on, an older file still holding one', { passwordEnabled: true, password: 'old' }, { failCredential: true }, ''],
    ['on, nothing stored', { passwordEnabled: true }, {}, '请填写访问密码'],
    ['on, credential storage failing', { passwordEnabled: true }, { failCredential: true }, 'no secret service'],
  ])('password protection %s: start refused with %j', async (_, config, bridge, problem) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    globalThis.__HARBOLITE__ = fakeBridge({ file: { config }, ...bridge })
    const store = useConfigStore()
    await store.init()
    expect(await store.passwordProblem()).toBe(problem)
  })

  it('asks the credential storage again before refusing a start: it may have been unlocked since', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const b = fakeBridge({ file: { config: { passwordEnabled: true } }, credential: 'later' })
    const real = b.invoke
    let locked = true
    b.invoke = vi.fn(async (name, args) => {
      if (name === 'credential:get' && locked) throw 'locked'
      return real(name, args)
    })
    globalThis.__HARBOLITE__ = b
    const store = useConfigStore()
    await store.init()
    expect(store.config.password).toBe('')
    expect(await store.passwordProblem()).toBe('locked')
    locked = false
    expect(await store.passwordProblem()).toBe('')
    expect(store.config.password).toBe('later')
  })

  it('a store that cannot be opened fails init and leaves the defaults; save then changes memory only', async () => {
    globalThis.__HARBOLITE__ = { invoke: async () => Promise.reject('settings.json: unparsable') }
    const store = useConfigStore()
    await expect(store.init()).rejects.toBe('settings.json: unparsable')
    expect(store.loaded).toBe(false)
    await store.save({ port: 1 })
    expect(store.config.port).toBe(1)
  })
})

describe('server store', () => {
  const running = { running: true, port: 18888, bindIpv6: false, ownerToken: 'own', startedAt: 5 }

  it.each([
    ['fe80::1', true, 'http://[fe80::1]:18888'],
    ['192.168.1.5', true, 'http://192.168.1.5:18888'],
    ['192.168.1.5', false, ''],
    ['', true, ''],
  ])('ip %j running %s -> %j', (ip, isRunning, url) => {
    const s = useServerStore()
    s.applyStatus({ ...running, running: isRunning })
    s.setCurrentIp(ip)
    expect(s.url).toBe(url)
  })

  it('keeps the token slot in step with the status', () => {
    const s = useServerStore()
    setToken('before')
    s.applyStatus({ ...running, running: false })
    expect(getToken()).toBe('before')
    s.applyStatus({ ...running, ownerToken: '' })
    expect(getToken()).toBe('before')
    s.applyStatus(running)
    expect(getToken()).toBe('own')
    expect(localStorage.getItem(TOKEN_STORAGE_KEY)).toBe('own')
    s.setInterfaces([{ ip: '10.0.0.1' }])
    s.setCurrentIp('10.0.0.1')
    s.reset()
    expect(getToken()).toBe('')
    expect(localStorage.getItem(TOKEN_STORAGE_KEY)).toBeNull()
    expect(s.$state).toMatchObject({ running: false, port: 0, ownerToken: '', currentIp: '', startedAt: 0 })
    expect(s.interfaces).toHaveLength(1)
  })
})

describe('server store actions', () => {
  const LO = { name: 'lo', ip: '127.0.0.1', isIpv6: false, isLoopback: true }
  const V6 = { name: 'eth0', ip: '2001:db8::5', isIpv6: true, isLoopback: false }
  const V4 = { name: 'wlan0', ip: '192.168.1.5', isIpv6: false, isLoopback: false }

  // A stand-in desktop for the server commands; `calls` records them in order.
  function serverBridge({ adapters = [LO, V6, V4], launched = false, status = { running: false } } = {}) {
    const calls = []
    globalThis.__HARBOLITE__ = {
      invoke: vi.fn(async (name, args) => {
        calls.push([name, args])
        switch (name) {
          case 'get_network_interfaces':
            return adapters
          case 'start_server':
            return { running: true, port: args.config.port, bindIpv6: args.config.bindIpv6, ownerToken: 'own' }
          case 'stop_server':
            return null
          case 'get_server_status':
            return status
          case 'is_launched_by_autostart':
            return launched
          default:
            throw `command ${name} not found`
        }
      }),
    }
    return calls
  }

  // A server bound to 0.0.0.0 answers no IPv6 address, so the link never names one.
  it.each([
    ['IPv4 before IPv6', [LO, V6, V4], true, 'http://192.168.1.5:9000'],
    ['IPv6 only, dual-stack', [LO, V6], true, 'http://[2001:db8::5]:9000'],
    ['IPv6 only, IPv4 socket', [LO, V6], false, 'http://127.0.0.1:9000'],
  ])('start links the best served address: %s', async (_, adapters, bindIpv6, url) => {
    const calls = serverBridge({ adapters })
    const s = useServerStore()
    const config = { port: 9000, bindIpv6, uploadDir: '/in' }
    await s.start(config)
    // The adapters are read after the start, as the server now serves them.
    expect(calls.map(([name]) => name)).toEqual(['start_server', 'get_network_interfaces'])
    expect(calls[0][1].config).toEqual(config)
    expect(calls[0][1].config).not.toBe(config)
    expect(s.url).toBe(url)
    expect(getToken()).toBe('own')
  })

  it('stop clears the status, the link and the token slot', async () => {
    const calls = serverBridge()
    const s = useServerStore()
    await s.start({ port: 9000, bindIpv6: false })
    await s.stop()
    expect(calls.at(-1)[0]).toBe('stop_server')
    expect(s.running).toBe(false)
    expect(s.url).toBe('')
    expect(getToken()).toBe('')
  })

  it('restore takes over a running server and keeps a link already chosen', async () => {
    serverBridge({ status: { running: false } })
    const s = useServerStore()
    expect(await s.restore()).toBe(false)
    expect(s.running).toBe(false)
    expect(s.interfaces).toHaveLength(3)

    serverBridge({ status: { running: true, port: 7000, bindIpv6: false, ownerToken: 'own' } })
    expect(await s.restore()).toBe(true)
    expect(s.url).toBe('http://192.168.1.5:7000')
    s.setCurrentIp('127.0.0.1')
    await s.restore()
    expect(s.url).toBe('http://127.0.0.1:7000')
  })

  it.each([
    [true, { autoStart: true, uploadDir: '/in' }, true],
    [false, { autoStart: true, uploadDir: '/in' }, false],
    [true, { autoStart: false, uploadDir: '/in' }, false],
    [true, { autoStart: true, uploadDir: '' }, false],
  ])('start at log-on: launched %s, %j -> started %s', async (launched, settings, started) => {
    const calls = serverBridge({ launched })
    const s = useServerStore()
    // As the console does: the adapters come with the look for a running server.
    expect(await s.restore()).toBe(false)
    const config = { port: 9000, bindIpv6: false, ...settings }
    expect(await s.startsAtLaunch(config)).toBe(started)
    if (started) expect((await s.startAtLaunch(config)).running).toBe(true)
    expect(calls.some(([name]) => name === 'start_server')).toBe(started)
    expect(s.url).toBe(started ? 'http://192.168.1.5:9000' : '')
  })
})

describe('config store: the log-on entry', () => {
  // present: what autostart:is_enabled answers (an Error: it fails); setFails: set_auto_start fails.
  it.each([
    ['entry unreadable, switch unchanged', new Error('no entry'), false, true, true, true, false],
    ['entry unreadable, switch turned on', new Error('no entry'), false, false, true, false, true],
    ['entry already as wanted', true, false, false, true, true, false],
    ['entry written', false, false, false, true, true, false],
    ['entry cannot be written', false, true, false, true, false, true],
  ])('%s', async (_, present, setFails, stored, wanted, kept, failed) => {
    const sets = []
    globalThis.__HARBOLITE__ = {
      invoke: vi.fn(async (name, args) => {
        if (name === 'autostart:is_enabled') {
          if (present instanceof Error) throw present.message
          return present
        }
        if (name === 'set_auto_start') {
          sets.push(args.enabled)
          if (setFails) throw 'denied'
          return null
        }
        throw `command ${name} not found`
      }),
    }
    const store = useConfigStore()
    store.config.autoStart = stored
    const next = { autoStart: wanted }
    const outcome = await store.syncAutostart(next)
    expect(outcome !== null).toBe(failed)
    expect(next.autoStart).toBe(kept)
    expect(sets).toEqual(present === wanted || present instanceof Error ? [] : [wanted])
  })
})

describe('desktop bridge module', () => {
  it('passes commands through and rejects clearly without a bridge', async () => {
    await expect(invoke('get_server_status')).rejects.toThrow('desktop bridge unavailable')
    await expect(listen('drag-drop', () => {})).rejects.toThrow('desktop bridge unavailable')
    const unlisten = vi.fn(async () => {})
    globalThis.__HARBOLITE__ = {
      invoke: vi.fn(async (name, args) => ({ name, args })),
      listen: vi.fn(async () => unlisten),
    }
    expect(await invoke('share_local_files', { paths: ['/a'] })).toEqual({
      name: 'share_local_files',
      args: { paths: ['/a'] },
    })
    expect(await invoke('stop_server')).toEqual({ name: 'stop_server', args: {} })
    expect(await listen('drag-drop', () => {})).toBe(unlisten)
  })
})
