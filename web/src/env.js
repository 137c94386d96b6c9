// The desktop window injects its bridge object before any page script runs;
// a browser never has it. Read once, at evaluation, and never again.
export const DESKTOP_BRIDGE_NAME = '__HARBOLITE__'

export function detectDesktop(scope = globalThis) {
  return scope != null && scope[DESKTOP_BRIDGE_NAME] != null
}

export const isDesktop = detectDesktop()

// The bridge object itself, or null in a browser.
export function desktopBridge(scope = globalThis) {
  return detectDesktop(scope) ? scope[DESKTOP_BRIDGE_NAME] : null
}
