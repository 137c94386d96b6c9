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

// What the page shows when a request never got an answer (the host stopped,
// the network dropped), instead of the browser's own words for it.
export const NETWORK_ERROR_TEXT = '网络错误'

export function networkError(cause) {
  const e = new Error(NETWORK_ERROR_TEXT)
  e.code = 'NETWORK'
  if (cause !== undefined) e.cause = cause
  return e
}

// fetch, with a failure to reach the server turned into the network error.
// An abort the caller asked for stays an abort.
async function send(url, options) {
  try {
    return await fetch(url, options)
  } catch (e) {
    if (e?.name === 'AbortError') throw e
    throw networkError(e)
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
  if (res.status === 401) {
    clearToken()
    notifyAuthExpired()
    throw unauthorizedError()
  }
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
  if (!res.ok) throw new Error(`delete ${res.status}`)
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
