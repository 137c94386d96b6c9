// Everything the page sends to a LAN server goes through here: the token slot,
// the bearer header, the reaction to a refused token and the JSON API calls.

export const TOKEN_STORAGE_KEY = 'harbolite.guest_token.v1'
export const AUTH_EXPIRED_EVENT = 'harbolite:auth-expired'

let memoryToken = null

function storage() {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

export function getToken() {
  if (memoryToken === null) {
    try {
      memoryToken = storage()?.getItem(TOKEN_STORAGE_KEY) ?? ''
    } catch {
      memoryToken = ''
    }
  }
  return memoryToken
}

export function setToken(value) {
  memoryToken = value ? String(value) : ''
  try {
    const s = storage()
    if (memoryToken) s?.setItem(TOKEN_STORAGE_KEY, memoryToken)
    else s?.removeItem(TOKEN_STORAGE_KEY)
  } catch {
    // Private mode or a full quota: the memory copy still holds for this page.
  }
}

export function clearToken() {
  setToken('')
}

// Tests reset the memory copy so the next read goes to storage again.
export function _forgetTokenCache() {
  memoryToken = null
}

export function unauthorizedError() {
  const e = new Error('UNAUTHORIZED')
  e.code = 401
  return e
}

// A request refused for its token: the token goes, the page goes to log in,
// and the caller throws what this gives.
export function authRefused() {
  clearToken()
  notifyAuthExpired()
  return unauthorizedError()
}

// What the page shows when a request never got an answer (the host stopped,
// the network dropped), instead of the browser's own words for it.
export const NETWORK_ERROR_TEXT = '网络错误'

export function networkError(cause) {
  const e = new Error(NETWORK_ERROR_TEXT)
  e.code = 'NETWORK'
  if (cause !== undefined) e.cause = cause
  return e
}

// No request of the page waits longer than this for its whole answer, body
// included: a network that dropped without closing anything fails it as a
// network error instead of leaving a spinner or "0 %" with no word.
export const REQUEST_TIMEOUT_MS = 20000

// Statuses whose answers carry no body, so none may be rebuilt with one.
const NULL_BODY = new Set([101, 103, 204, 205, 304])

// fetch, bounded by REQUEST_TIMEOUT_MS, with a failure to reach the server
// turned into the network error. The answer is read whole under the same
// bound (the API's answers are small), so callers never wait on a stalled
// body. An abort the caller asked for stays an abort.
async function send(url, options = {}) {
  const ctl = new AbortController()
  const timer = setTimeout(() => ctl.abort(), REQUEST_TIMEOUT_MS)
  const outer = options.signal
  const forward = () => ctl.abort()
  if (outer?.aborted) ctl.abort()
  else outer?.addEventListener?.('abort', forward, { once: true })
  try {
    const res = await fetch(url, { ...options, signal: ctl.signal })
    const body = NULL_BODY.has(res.status) ? null : await res.arrayBuffer()
    return new Response(body, { status: res.status, statusText: res.statusText, headers: res.headers })
  } catch (e) {
    if (outer?.aborted) throw e
    throw networkError(e)
  } finally {
    clearTimeout(timer)
    outer?.removeEventListener?.('abort', forward)
  }
}

export function notifyAuthExpired() {
  try {
    globalThis.dispatchEvent?.(new CustomEvent(AUTH_EXPIRED_EVENT))
  } catch {
    // No window to tell.
  }
}

// The page origin, used when a call gets no explicit base.
export function apiBase() {
  const loc = globalThis.location
  return loc ? `${loc.protocol}//${loc.host}` : ''
}

function at(base, path) {
  return (base || apiBase()) + path
}

const enc = encodeURIComponent

export function authHeaders(headers) {
  const token = getToken()
  if (typeof Headers !== 'undefined' && headers instanceof Headers) {
    const copy = new Headers(headers)
    if (token) copy.set('Authorization', `Bearer ${token}`)
    return copy
  }
  const copy = { ...(headers ?? {}) }
  if (token) copy.Authorization = `Bearer ${token}`
  return copy
}

// For links and the websocket, where no header can be set.
export function withToken(url) {
  const token = getToken()
  if (!token) return url
  return `${url}${url.includes('?') ? '&' : '?'}token=${enc(token)}`
}

export async function authFetch(url, options = {}) {
  const res = await send(url, { ...options, headers: authHeaders(options.headers) })
  if (res.status === 401) throw authRefused()
  return res
}

// A refusal's own words, or `label` and the status when it has none.
export async function failureText(res, label) {
  let text = ''
  try {
    text = await res.text()
  } catch {
    // Fall back to the status.
  }
  return text || `${label} ${res.status}`
}

export async function fetchInfo(base = '') {
  const res = await send(at(base, '/api/info'))
  if (!res.ok) throw new Error(`info ${res.status}`)
  return res.json()
}

export async function fetchList(base = '') {
  const res = await authFetch(at(base, '/api/list'), { cache: 'no-store' })
  if (!res.ok) throw new Error(`list ${res.status}`)
  return res.json()
}

export async function postText(content, base = '') {
  const res = await authFetch(at(base, '/api/text'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ content }),
  })
  if (!res.ok) throw new Error(await failureText(res, 'text'))
  return res.json()
}

// Deletes carry the owner token explicitly and never touch the token slot.
async function ownerDelete(path, ownerToken, base) {
  const res = await send(at(base, path), {
    method: 'DELETE',
    headers: { Authorization: `Bearer ${ownerToken ?? ''}` },
  })
  if (!res.ok) throw new Error(await failureText(res, 'delete'))
}

export function deleteSharedFile(id, ownerToken, base = '') {
  return ownerDelete(`/api/file/${enc(id)}`, ownerToken, base)
}

export function deleteSharedText(id, ownerToken, base = '') {
  return ownerDelete(`/api/text/${enc(id)}`, ownerToken, base)
}

export function downloadUrl(id, base = '') {
  return withToken(at(base, `/api/file/${enc(id)}`))
}

// Starts a download without leaving the page, whose uploads would go with
// it. A one-byte range first (it writes no log row): a refusal then shows
// as its reason instead of an error page in place of the app. Only then the
// attachment goes to a hidden frame, where the browser streams it to disk,
// whatever its size. The frame stays: removing it could end the download.
export async function startDownload(id, base = '') {
  const url = downloadUrl(id, base)
  const res = await authFetch(url, { headers: { Range: 'bytes=0-0' }, cache: 'no-store' })
  if (!res.ok) throw new Error(await failureText(res, 'download'))
  const frame = document.createElement('iframe')
  frame.hidden = true
  frame.setAttribute('aria-hidden', 'true')
  frame.src = url
  document.body.appendChild(frame)
}

export async function loginWithPassword(password, base = '') {
  const res = await send(at(base, '/api/login'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password }),
  })
  if (res.status === 401) throw new Error('密码错误')
  if (!res.ok) throw new Error(await failureText(res, 'login'))
  const data = await res.json()
  setToken(data.token)
  return data
}

// The desktop window's own server, reached cross-origin from the asset origin.
export function loopbackBase(port) {
  return `http://127.0.0.1:${port}`
}
