import { desktopBridge } from '../env.js'

export { isDesktop } from '../env.js'

// The one place that talks to window.__HARBOLITE__. Program commands take
// their plain names ("start_server"), framework facilities "facility:op"
// ("store:get"). A failure rejects with the bridge's plain message string.
export function invoke(name, args = {}) {
  const bridge = desktopBridge()
  if (!bridge) return Promise.reject(new Error('desktop bridge unavailable'))
  try {
    return Promise.resolve(bridge.invoke(name, args ?? {}))
  } catch (e) {
    return Promise.reject(e)
  }
}

// Resolves with an unlisten function (which itself returns a promise).
export function listen(event, handler) {
  const bridge = desktopBridge()
  if (!bridge) return Promise.reject(new Error('desktop bridge unavailable'))
  try {
    return Promise.resolve(bridge.listen(event, handler))
  } catch (e) {
    return Promise.reject(e)
  }
}
