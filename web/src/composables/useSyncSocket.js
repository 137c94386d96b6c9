import { getCurrentInstance, onUnmounted } from 'vue'
import { authFetch, clearToken, notifyAuthExpired, withToken } from '../api/client.js'

export const RECONNECT_DELAY_MS = 1500
export const MAX_RECONNECT_DELAY_MS = 10000

function pageSocketUrl() {
  const loc = globalThis.location
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:'
  return `${scheme}//${loc.host}/api/sync`
}

// Owns the live-sync websocket: hands every event to `onEvent`, reconnects
// with a growing wait after a drop and stops for good on "authInvalid".
export function useSyncSocket({ onEvent, url, reconnectDelay = RECONNECT_DELAY_MS, autoConnect = true } = {}) {
  let socket = null
  let timer = null
  let delay = reconnectDelay
  let stopped = false

  function schedule() {
    if (stopped || timer !== null) return
    timer = setTimeout(() => {
      timer = null
      delay = Math.min(delay * 1.5, MAX_RECONNECT_DELAY_MS)
      connect()
    }, delay)
  }

  function connect() {
    if (stopped) return
    if (socket && (socket.readyState === WebSocket.OPEN || socket.readyState === WebSocket.CONNECTING)) return
    let ws
    try {
      // Computed at every attempt so a token obtained meanwhile is used.
      ws = new WebSocket(withToken(url || pageSocketUrl()))
    } catch (e) {
      console.warn('[sync] construct failed:', e)
      schedule()
      return
    }
    socket = ws
    ws.onopen = () => {
      delay = reconnectDelay
    }
    ws.onmessage = (ev) => {
      let msg
      try {
        msg = JSON.parse(ev.data)
        if (msg?.type === 'authInvalid') {
          stopped = true
          clearToken()
          notifyAuthExpired()
          try {
            ws.close()
          } catch {
            // Already closing.
          }
          return
        }
        onEvent?.(msg)
      } catch (e) {
        console.warn('[sync] parse error:', e)
      }
    }
    ws.onerror = () => {}
    ws.onclose = () => {
      if (socket === ws) socket = null
      if (stopped) return
      // A refused token shows up here as a 401, which clears the slot and
      // sends a guest back to the login form.
      authFetch('/api/list', { cache: 'no-store' }).catch(() => {})
      schedule()
    }
  }

  function start() {
    stopped = false
    delay = reconnectDelay
    connect()
  }

  function close() {
    stopped = true
    if (timer !== null) {
      clearTimeout(timer)
      timer = null
    }
    const ws = socket
    socket = null
    if (ws) {
      try {
        ws.close()
      } catch {
        // Nothing to do.
      }
    }
  }

  if (getCurrentInstance()) onUnmounted(close)
  if (autoConnect) connect()

  return { start, close }
}
