import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useConfigStore } from '../../src/stores/config.js'
import { useServerStore } from '../../src/stores/server.js'
import { _forgetTokenCache, getToken, setToken, TOKEN_STORAGE_KEY } from '../../src/api/client.js'
import { invoke, listen } from '../../src/desktop/bridge.js'

// A stand-in for the desktop bridge: an in-memory key-value store file, a
// credential slot and a Downloads folder.
function fakeBridge({ file = {}, credential = null, downloads = '/home/u/Downloads', failCredential = false } = {}) {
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
