import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { useShareList } from '../../src/composables/useShareList.js'
import { useSyncSocket } from '../../src/composables/useSyncSocket.js'
import { _forgetTokenCache, AUTH_EXPIRED_EVENT, getToken, setToken } from '../../src/api/client.js'
import { byNewest, newestFirst } from '../../src/lib/shareListView.js'

const f = (id) => ({ id, name: `${id}.bin` })
const t = (id) => ({ id, content: id })

describe('useShareList', () => {
  it('applies the event table against its indexes', async () => {
    // The server answers oldest first; the list holds newest first, as events add them.
    const loader = vi.fn().mockResolvedValue({ files: [f('b'), f('a')], texts: [t('x')] })
    const list = useShareList(loader)
    await list.applyEvent({ type: 'hello', startedAt: 1 })
    expect(list.files.value.map((i) => i.id)).toEqual(['a', 'b'])

    list.applyEvent({ type: 'fileAdded', file: f('c') })
    list.applyEvent({ type: 'fileAdded', file: f('d') })
    list.applyEvent({ type: 'fileAdded', file: f('a') })
    expect(list.files.value.map((i) => i.id)).toEqual(['d', 'c', 'a', 'b'])
    list.applyEvent({ type: 'fileRemoved', id: 'c' })
    list.applyEvent({ type: 'fileRemoved', id: 'nope' })
    list.applyEvent({ type: 'fileRemoved', id: 'b' })
    expect(list.files.value.map((i) => i.id)).toEqual(['d', 'a'])
    // The index follows removals: re-adding a removed id works.
    list.applyEvent({ type: 'fileAdded', file: f('b') })
    expect(list.files.value.map((i) => i.id)).toEqual(['b', 'd', 'a'])

    list.applyEvent({ type: 'textAdded', text: t('y') })
    list.applyEvent({ type: 'textAdded', text: t('x') })
    list.applyEvent({ type: 'textRemoved', id: 'x' })
    list.applyEvent({ type: 'textRemoved', id: 'zzz' })
    list.applyEvent({ type: 'mystery' })
    expect(list.texts.value.map((i) => i.id)).toEqual(['y'])

    loader.mockResolvedValue({ files: [], texts: [t('z')] })
    await list.applyEvent({ type: 'cleared' })
    expect(list.files.value).toEqual([])
    expect(list.texts.value.map((i) => i.id)).toEqual(['z'])
    await list.applyEvent({ type: 'resync' })
    expect(loader).toHaveBeenCalledTimes(3)
  })

  it('holds the same order after a refresh as after the events that built it', async () => {
    const loader = vi.fn().mockResolvedValue({ files: [], texts: [t('x')] })
    const list = useShareList(loader)
    await list.refresh()
    list.applyEvent({ type: 'textAdded', text: t('y') })
    list.applyEvent({ type: 'textAdded', text: t('z') })
    const byEvents = list.texts.value.map((i) => i.id)
    expect(byEvents).toEqual(['z', 'y', 'x'])
    loader.mockResolvedValue({ files: [], texts: [t('x'), t('y'), t('z')] })
    await list.refresh()
    expect(list.texts.value.map((i) => i.id)).toEqual(byEvents)
  })

  it('with an order, events put each entry where sorting the held list would', async () => {
    // Times with many ties, added and removed in a scrambled order; the reference
    // is the list held without an order, sorted (stably) afresh.
    const at = (i) => ({ id: `f${i}`, createdAt: 100 + ((i * 7) % 5) })
    const start = [at(0), at(1), at(2)]
    const sorted = useShareList(vi.fn().mockResolvedValue({ files: start, texts: [] }), { order: byNewest })
    const held = useShareList(vi.fn().mockResolvedValue({ files: start, texts: [] }))
    await sorted.refresh()
    await held.refresh()
    const same = () =>
      expect(sorted.files.value.map((x) => x.id)).toEqual(newestFirst(held.files.value).map((x) => x.id))
    same()
    for (let i = 3; i < 40; i++) {
      const ev = i % 4 === 0 ? { type: 'fileRemoved', id: `f${(i * 3) % 11}` } : { type: 'fileAdded', file: at(i) }
      sorted.applyEvent(ev)
      held.applyEvent(ev)
      same()
    }
    // A second add of a listed entry changes nothing.
    const before = sorted.files.value
    sorted.applyEvent({ type: 'fileAdded', file: at(10) })
    expect(sorted.files.value).toBe(before)
  })

  it('keeps the changes that came while a refresh was out, over an older answer', async () => {
    let answer
    const loader = vi.fn(() => new Promise((r) => (answer = r)))
    const list = useShareList(loader)
    const pending = list.refresh()
    list.applyEvent({ type: 'fileAdded', file: f('new') })
    list.applyEvent({ type: 'fileRemoved', id: 'old' })
    list.applyEvent({ type: 'textAdded', text: t('x') })
    // Taken before any of them: 'x' already in it too, which adds nothing.
    answer({ files: [f('old'), f('kept')], texts: [t('x')] })
    await pending
    expect(list.files.value.map((i) => i.id)).toEqual(['new', 'kept'])
    expect(list.texts.value.map((i) => i.id)).toEqual(['x'])
    // Once answered, a refresh replays nothing more.
    loader.mockResolvedValueOnce({ files: [f('kept')], texts: [] })
    await list.refresh()
    expect(list.files.value.map((i) => i.id)).toEqual(['kept'])
  })

  it('a failed refresh keeps both lists and gives its caller the failure instead of failing', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const loader = vi.fn().mockResolvedValueOnce({ files: [f('a')], texts: [t('x')] })
    const list = useShareList(loader)
    await list.refresh()
    loader.mockRejectedValueOnce(new Error('list 500'))
    await expect(list.refresh()).resolves.toMatchObject({ message: 'list 500' })
    expect(list.files.value.map((i) => i.id)).toEqual(['a'])
    expect(list.texts.value.map((i) => i.id)).toEqual(['x'])
    expect(warn).toHaveBeenCalledWith('[useShareList] refresh failed:', expect.any(Error))
    warn.mockRestore()
  })
})

// A websocket stand-in that records every attempt; tests drive its events.
class FakeSocket {
  static CONNECTING = 0
  static OPEN = 1
  static CLOSING = 2
  static CLOSED = 3
  static all = []
  static failNext = false
  constructor(url) {
    if (FakeSocket.failNext) {
      FakeSocket.failNext = false
      throw new SyntaxError('bad url')
    }
    this.url = url
    this.readyState = FakeSocket.CONNECTING
    this.closeCalls = 0
    FakeSocket.all.push(this)
  }
  open() {
    this.readyState = FakeSocket.OPEN
    this.onopen?.()
  }
  message(data) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) })
  }
  drop() {
    this.readyState = FakeSocket.CLOSED
    this.onerror?.()
    this.onclose?.()
  }
  close() {
    this.closeCalls++
    if (this.readyState === FakeSocket.CLOSED) return
    this.readyState = FakeSocket.CLOSED
    queueMicrotask(() => this.onclose?.())
  }
}

describe('useSyncSocket', () => {
  let fetchMock
  beforeEach(() => {
    vi.useFakeTimers()
    FakeSocket.all = []
    vi.stubGlobal('WebSocket', FakeSocket)
    fetchMock = vi.fn().mockResolvedValue(new Response('{}', { status: 200 }))
    vi.stubGlobal('fetch', fetchMock)
    localStorage.clear()
    _forgetTokenCache()
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })

  const last = () => FakeSocket.all.at(-1)

  it('reconnects after 1500, 2250, 3375, 5062.5, 7593.75, then 10000 ms, and an open resets the wait', async () => {
    const timeout = vi.spyOn(globalThis, 'setTimeout')
    const sync = useSyncSocket({ onEvent: () => {}, url: 'ws://h/api/sync' })
    const waits = []
    for (let n = 0; n < 7; n++) {
      const before = FakeSocket.all.length
      last().drop()
      waits.push(timeout.mock.calls.at(-1)[1])
      vi.advanceTimersByTime(Math.ceil(waits.at(-1)))
      expect(FakeSocket.all.length).toBe(before + 1)
    }
    expect(waits).toEqual([1500, 2250, 3375, 5062.5, 7593.75, 10000, 10000])
    last().open()
    last().drop()
    vi.advanceTimersByTime(1499)
    const count = FakeSocket.all.length
    vi.advanceTimersByTime(1)
    expect(FakeSocket.all.length).toBe(count + 1)
    // Every close not caused by close() asks /api/list once, ignoring the answer.
    expect(fetchMock).toHaveBeenCalledTimes(8)
    expect(fetchMock.mock.calls[0][0]).toBe('/api/list')
    expect(fetchMock.mock.calls[0][1]).toMatchObject({ cache: 'no-store' })
    sync.close()
  })

  it('computes the URL at every attempt, with the current token', () => {
    const sync = useSyncSocket({ onEvent: () => {} })
    expect(FakeSocket.all[0].url).toBe(`ws://${location.host}/api/sync`)
    setToken('g 1')
    last().drop()
    vi.advanceTimersByTime(1500)
    expect(last().url).toBe(`ws://${location.host}/api/sync?token=g%201`)
    sync.close()
  })

  it('passes events on, survives bad frames and throwing handlers', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const seen = []
    useSyncSocket({
      onEvent: (m) => {
        if (m.type === 'boom') throw new Error('handler')
        seen.push(m.type)
      },
      url: 'ws://h/s',
    })
    last().open()
    last().message({ type: 'hello', startedAt: 1 })
    last().message('not json')
    last().message({ type: 'boom' })
    last().message({ type: 'fileAdded', file: f('a') })
    expect(seen).toEqual(['hello', 'fileAdded'])
    expect(warn).toHaveBeenCalledTimes(2)
    expect(warn.mock.calls[0][0]).toBe('[sync] parse error:')
    expect(FakeSocket.all).toHaveLength(1)
    expect(last().readyState).toBe(FakeSocket.OPEN)
  })

  it('authInvalid stops for good, clears the token and fires the event once', async () => {
    setToken('tok')
    let expired = 0
    const onExpired = () => expired++
    window.addEventListener(AUTH_EXPIRED_EVENT, onExpired)
    const onEvent = vi.fn()
    useSyncSocket({ onEvent, url: 'ws://h/s' })
    last().open()
    last().message({ type: 'authInvalid' })
    await Promise.resolve()
    vi.advanceTimersByTime(60000)
    window.removeEventListener(AUTH_EXPIRED_EVENT, onExpired)
    expect(onEvent).not.toHaveBeenCalled()
    expect(getToken()).toBe('')
    expect(expired).toBe(1)
    expect(last().closeCalls).toBe(1)
    expect(FakeSocket.all).toHaveLength(1)
    expect(fetchMock).not.toHaveBeenCalled()
  })

  it('close schedules nothing and sends no GET; start begins again with the first wait', async () => {
    const sync = useSyncSocket({ onEvent: () => {}, url: 'ws://h/s' })
    last().open()
    sync.close()
    await Promise.resolve()
    vi.advanceTimersByTime(60000)
    expect(FakeSocket.all).toHaveLength(1)
    expect(fetchMock).not.toHaveBeenCalled()
    sync.start()
    expect(FakeSocket.all).toHaveLength(2)
    // A second start while connecting makes no second socket.
    sync.start()
    expect(FakeSocket.all).toHaveLength(2)
    last().drop()
    vi.advanceTimersByTime(1500)
    expect(FakeSocket.all).toHaveLength(3)
    sync.close()
  })

  it('a constructor that throws is retried; idle until start without autoConnect; closes on unmount', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    FakeSocket.failNext = true
    const sync = useSyncSocket({ onEvent: () => {}, url: 'ws://h/s' })
    expect(FakeSocket.all).toHaveLength(0)
    vi.advanceTimersByTime(1500)
    expect(FakeSocket.all).toHaveLength(1)
    sync.close()

    let created
    const Comp = defineComponent({
      setup() {
        created = useSyncSocket({ onEvent: () => {}, url: 'ws://h/s', autoConnect: false })
        return () => h('div')
      },
    })
    const w = mount(Comp)
    expect(FakeSocket.all).toHaveLength(1)
    created.start()
    expect(FakeSocket.all).toHaveLength(2)
    last().open()
    w.unmount()
    expect(last().closeCalls).toBe(1)
    vi.advanceTimersByTime(60000)
    expect(FakeSocket.all).toHaveLength(2)
  })
})
