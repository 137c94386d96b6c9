import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import * as api from '../../src/api/client.js'

const { TOKEN_STORAGE_KEY, AUTH_EXPIRED_EVENT } = api

function reply(status, body = '') {
  const text = typeof body === 'string' ? body : JSON.stringify(body)
  return new Response(status === 204 ? null : text, { status })
}

let fetchMock
let expired
const onExpired = () => expired++

beforeEach(() => {
  localStorage.clear()
  api._forgetTokenCache()
  fetchMock = vi.fn()
  vi.stubGlobal('fetch', fetchMock)
  expired = 0
  window.addEventListener(AUTH_EXPIRED_EVENT, onExpired)
})

afterEach(() => {
  window.removeEventListener(AUTH_EXPIRED_EVENT, onExpired)
  vi.unstubAllGlobals()
})

describe('token slot', () => {
  it('reads storage once, then the memory copy rules', () => {
    localStorage.setItem(TOKEN_STORAGE_KEY, 'stored')
    expect(api.getToken()).toBe('stored')
    localStorage.setItem(TOKEN_STORAGE_KEY, 'other tab')
    expect(api.getToken()).toBe('stored')
  })

  it('clearing removes the storage entry instead of emptying it', () => {
    api.setToken('t1')
    expect(localStorage.getItem(TOKEN_STORAGE_KEY)).toBe('t1')
    api.clearToken()
    expect(api.getToken()).toBe('')
    expect(localStorage.getItem(TOKEN_STORAGE_KEY)).toBeNull()
    expect(Object.keys(localStorage)).not.toContain(TOKEN_STORAGE_KEY)
  })

  it('survives a storage that throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied')
    })
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota')
    })
    expect(api.getToken()).toBe('')
    api.setToken('mem')
    expect(api.getToken()).toBe('mem')
    vi.restoreAllMocks()
  })
})

describe('authHeaders and withToken', () => {
  it.each([
    ['', 'http://h/api/file/a', 'http://h/api/file/a'],
    ['tok', 'http://h/api/file/a', 'http://h/api/file/a?token=tok'],
    ['tok', 'ws://h/api/sync?x=1', 'ws://h/api/sync?x=1&token=tok'],
    ['a b/+=&?', '/f', '/f?token=a%20b%2F%2B%3D%26%3F'],
  ])('token %j: %s -> %s', (token, url, out) => {
    api.setToken(token)
    expect(api.withToken(url)).toBe(out)
  })

  it('copies the given headers and adds the bearer token only when held', () => {
    const given = { 'X-A': '1' }
    expect(api.authHeaders(given)).toEqual({ 'X-A': '1' })
    api.setToken('tok')
    const h = api.authHeaders(given)
    expect(h).toEqual({ 'X-A': '1', Authorization: 'Bearer tok' })
    expect(given).toEqual({ 'X-A': '1' })
    expect(api.authHeaders(new Headers({ 'X-B': '2' })).get('Authorization')).toBe('Bearer tok')
  })
})

describe('authFetch', () => {
  it('on 401 clears the slot, fires the event once and fails with the unauthorised error', async () => {
    api.setToken('old')
    fetchMock.mockResolvedValue(reply(401, 'no'))
    const err = await api.authFetch('/api/list').catch((e) => e)
    expect(err.message).toBe('UNAUTHORIZED')
    expect(err.code).toBe(401)
    expect(api.getToken()).toBe('')
    expect(localStorage.getItem(TOKEN_STORAGE_KEY)).toBeNull()
    expect(expired).toBe(1)
  })

  it('hands other error statuses back and sends the bearer header', async () => {
    api.setToken('tok')
    fetchMock.mockResolvedValue(reply(500, 'x'))
    const res = await api.authFetch('/x', { method: 'POST', headers: { A: 'b' } })
    expect(res.status).toBe(500)
    const [, opts] = fetchMock.mock.calls[0]
    expect(opts).toMatchObject({ method: 'POST', headers: { A: 'b', Authorization: 'Bearer tok' } })
    expect(api.getToken()).toBe('tok')
  })
})

describe('HTTP calls', () => {
  const base = 'http://127.0.0.1:18888'

  it.each([
    ['fetchInfo', () => api.fetchInfo(base), 503, '', 'info 503'],
    ['fetchList', () => api.fetchList(base), 500, 'x', 'list 500'],
    ['postText', () => api.postText('', base), 400, 'content 不能为空', 'content 不能为空'],
    ['postText empty body', () => api.postText('a', base), 500, '', 'text 500'],
    ['deleteSharedFile', () => api.deleteSharedFile('f1', 'own', base), 403, '', 'delete 403'],
    ['deleteSharedText', () => api.deleteSharedText('t1', 'own', base), 404, '', 'delete 404'],
    [
      'delete the database refused',
      () => api.deleteSharedText('t1', 'own', base),
      507,
      'persist: database or disk is full',
      'persist: database or disk is full',
    ],
    ['login wrong password', () => api.loginWithPassword('pw', base), 401, 'x', '密码错误'],
    ['login other', () => api.loginWithPassword('pw', base), 429, '请稍后再试', '请稍后再试'],
    ['login empty body', () => api.loginWithPassword('pw', base), 500, '', 'login 500'],
  ])('%s fails with its message', async (_n, call, status, body, message) => {
    api.setToken('keep')
    fetchMock.mockResolvedValue(reply(status, body))
    await expect(call()).rejects.toThrow(message)
    // Plain requests never touch the slot.
    if (!['fetchList'].includes(_n)) expect(api.getToken()).toBe('keep')
  })

  it('sends each request as the server expects it', async () => {
    api.setToken('guest')
    fetchMock.mockImplementation(async (url) => {
      if (url.endsWith('/api/login')) return reply(200, { token: 'fresh', expiresAt: 1 })
      if (url.endsWith('/api/list')) return reply(200, { files: [], texts: [] })
      if (url.endsWith('/api/text')) return reply(200, { id: 't', content: 'hi' })
      if (url.endsWith('/api/info')) return reply(200, { passwordRequired: true })
      return reply(204)
    })
    await api.fetchInfo(base)
    await api.fetchList(base)
    await api.postText('hi', base)
    await api.deleteSharedFile('a/b c', 'owner', base)
    await api.deleteSharedText('t?1', 'owner', base)
    const login = await api.loginWithPassword('pw', base)
    expect(login.token).toBe('fresh')
    expect(api.getToken()).toBe('fresh')

    const calls = fetchMock.mock.calls.map(([url, o = {}]) => [url, o.method ?? 'GET', o])
    expect(calls.map(([u, m]) => `${m} ${u}`)).toEqual([
      `GET ${base}/api/info`,
      `GET ${base}/api/list`,
      `POST ${base}/api/text`,
      `DELETE ${base}/api/file/a%2Fb%20c`,
      `DELETE ${base}/api/text/t%3F1`,
      `POST ${base}/api/login`,
    ])
    expect(calls[0][2].headers?.Authorization).toBeUndefined()
    expect(calls[1][2]).toMatchObject({ cache: 'no-store', headers: { Authorization: 'Bearer guest' } })
    expect(JSON.parse(calls[2][2].body)).toEqual({ content: 'hi' })
    expect(calls[2][2].headers['Content-Type']).toBe('application/json')
    expect(calls[3][2].headers).toEqual({ Authorization: 'Bearer owner' })
    expect(JSON.parse(calls[5][2].body)).toEqual({ password: 'pw' })
    expect(calls[5][2].headers.Authorization).toBeUndefined()
  })

  it.each([
    ['postText', () => api.postText('hi')],
    ['fetchList', () => api.fetchList()],
    ['fetchInfo', () => api.fetchInfo()],
    ['loginWithPassword', () => api.loginWithPassword('pw')],
    ['deleteSharedFile', () => api.deleteSharedFile('f', 'owner')],
  ])("%s: a server out of reach fails with the page's own message", async (_n, call) => {
    // Chromium's words for it; WebKit says "Load failed".
    fetchMock.mockRejectedValue(new TypeError('Failed to fetch'))
    await expect(call()).rejects.toMatchObject({ message: '网络错误', code: 'NETWORK' })
    expect(expired).toBe(0)
  })

  it('an abort the caller asked for stays an abort', async () => {
    fetchMock.mockImplementation(
      (_url, opts) => new Promise((_res, rej) => opts.signal.addEventListener('abort', () => rej(opts.signal.reason))),
    )
    const ctl = new AbortController()
    const call = api.authFetch('/api/list', { signal: ctl.signal })
    ctl.abort()
    await expect(call).rejects.toMatchObject({ name: 'AbortError' })
  })

  it('gives up on an answer that never comes, or never ends, as a network error', async () => {
    vi.useFakeTimers()
    try {
      // One request hangs before its answer, the other in the middle of its body.
      const hang = (_url, opts) =>
        new Promise((_res, rej) => opts.signal.addEventListener('abort', () => rej(opts.signal.reason)))
      const stallBody = (_url, opts) => {
        const body = new ReadableStream({
          start(c) {
            c.enqueue(new TextEncoder().encode('{"files":'))
            opts.signal.addEventListener('abort', () => c.error(opts.signal.reason))
          },
        })
        return Promise.resolve(new Response(body, { status: 200 }))
      }
      for (const impl of [hang, stallBody]) {
        fetchMock.mockImplementation(impl)
        const call = api.fetchList()
        const outcome = expect(call).rejects.toMatchObject({ message: '网络错误', code: 'NETWORK' })
        await vi.advanceTimersByTimeAsync(api.REQUEST_TIMEOUT_MS)
        await outcome
      }
    } finally {
      vi.useRealTimers()
    }
  })

  it('builds download links on the page origin by default', () => {
    expect(api.downloadUrl('x y')).toBe(`${location.protocol}//${location.host}/api/file/x%20y`)
    api.setToken('t')
    expect(api.downloadUrl('id1', base)).toBe(`${base}/api/file/id1?token=t`)
    expect(api.loopbackBase(18888)).toBe(base)
  })
})
