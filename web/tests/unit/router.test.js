import { describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter, desktopGuard } from '../../src/router/index.js'
import { detectDesktop } from '../../src/env.js'

async function land(desktop, path) {
  const router = createAppRouter({ desktop, history: createMemoryHistory() })
  await router.push(path)
  return router.currentRoute.value
}

describe('router', () => {
  it.each([
    // [desktop, requested path, landed path, route name]
    [false, '/', '/s', 'guest'],
    [false, '/s', '/s', 'guest'],
    [false, '/nowhere/deep', '/s', 'guest'],
    [false, '/index.html', '/s', 'guest'],
    [true, '/', '/', 'host'],
    [true, '/s', '/s', 'guest'],
    [true, '/nowhere', '/', 'host'],
  ])('desktop=%s: %s lands on %s', async (desktop, from, to, name) => {
    const r = await land(desktop, from)
    expect(r.path).toBe(to)
    expect(r.name).toBe(name)
  })

  it.each([false, true])('desktop=%s: an unknown path keeps its query and fragment', async (desktop) => {
    const r = await land(desktop, '/nowhere?from=qr&x=1#top')
    expect(r.fullPath).toBe(`${desktop ? '/' : '/s'}?from=qr&x=1#top`)
  })

  it('guard redirects only desktop-only targets outside the desktop', () => {
    const host = { meta: { requiresDesktop: true } }
    const guest = { meta: {} }
    expect(desktopGuard(false)(host)).toEqual({ name: 'guest' })
    expect(desktopGuard(false)(guest)).toBe(true)
    expect(desktopGuard(true)(host)).toBe(true)
  })
})

describe('desktop detection', () => {
  it('is true only when the bridge object exists', () => {
    expect(detectDesktop({})).toBe(false)
    expect(detectDesktop({ __HARBOLITE__: undefined })).toBe(false)
    expect(detectDesktop({ __HARBOLITE__: {} })).toBe(true)
    expect(detectDesktop(globalThis)).toBe(false)
  })
})
