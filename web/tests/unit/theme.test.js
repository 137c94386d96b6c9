import { describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { darkTheme } from 'naive-ui'
import { createThemeState, THEME_STORAGE_KEY } from '../../src/composables/useTheme.js'

function memoryStorage(initial) {
  const m = new Map(initial === undefined ? [] : [[THEME_STORAGE_KEY, initial]])
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, v), m }
}

function fakeMedia(matches) {
  const listeners = []
  const q = { matches, addEventListener: (_t, f) => listeners.push(f) }
  return { matchMedia: () => q, flip: (v) => listeners.forEach((f) => f({ matches: v })) }
}

describe('theme state', () => {
  it.each([
    [undefined, 'system'],
    ['dark', 'dark'],
    ['light', 'light'],
    ['Dark', 'system'],
    ['drak', 'system'],
  ])('stored %s reads as %s', (stored, mode) => {
    const s = createThemeState({ storage: memoryStorage(stored), matchMedia: null, root: null })
    expect(s.themeMode.value).toBe(mode)
  })

  it('a storage that throws reads as system and ignores writes', () => {
    const bad = {
      getItem: () => {
        throw new Error('denied')
      },
      setItem: () => {
        throw new Error('denied')
      },
    }
    const s = createThemeState({ storage: bad, matchMedia: null, root: null })
    expect(s.themeMode.value).toBe('system')
    s.setThemeMode('dark')
    expect(s.themeMode.value).toBe('dark')
  })

  it('follows the OS preference in system mode and marks the root element', async () => {
    const media = fakeMedia(false)
    const root = document.createElement('html')
    const storage = memoryStorage('system')
    const s = createThemeState({ storage, matchMedia: media.matchMedia, root })
    expect(s.isDark.value).toBe(false)
    expect(root.classList.contains('dark')).toBe(false)
    expect(root.dataset.theme).toBe('light')
    expect(s.uiTheme.value).toBe(null)

    media.flip(true)
    await nextTick()
    expect(s.isDark.value).toBe(true)
    expect(root.classList.contains('dark')).toBe(true)
    expect(root.dataset.theme).toBe('dark')
    expect(s.uiTheme.value).toBe(darkTheme)

    s.setThemeMode('light')
    await nextTick()
    expect(storage.m.get(THEME_STORAGE_KEY)).toBe('light')
    expect(root.classList.contains('dark')).toBe(false)
  })
})
