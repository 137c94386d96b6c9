import { computed, ref, watch } from 'vue'
import { darkTheme } from 'naive-ui'

export const THEME_STORAGE_KEY = 'harbolite:theme-mode'
const MODES = ['light', 'dark', 'system']

function readMode(storage) {
  try {
    const v = storage?.getItem(THEME_STORAGE_KEY)
    return MODES.includes(v) ? v : 'system'
  } catch {
    return 'system'
  }
}

// One theme state per page; the factory exists so tests can hand in their own
// storage, media query and root element.
export function createThemeState({
  storage = globalThis.localStorage,
  matchMedia = globalThis.matchMedia?.bind(globalThis),
  root = globalThis.document?.documentElement,
} = {}) {
  const themeMode = ref(readMode(storage))
  const osPrefersDark = ref(false)

  const query = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null
  if (query) {
    osPrefersDark.value = !!query.matches
    const follow = (e) => {
      osPrefersDark.value = !!e.matches
    }
    if (typeof query.addEventListener === 'function') query.addEventListener('change', follow)
    else if (typeof query.addListener === 'function') query.addListener(follow)
  }

  const isDark = computed(() => themeMode.value === 'dark' || (themeMode.value === 'system' && osPrefersDark.value))
  const uiTheme = computed(() => (isDark.value ? darkTheme : null))

  function setThemeMode(mode) {
    themeMode.value = mode
    try {
      storage?.setItem(THEME_STORAGE_KEY, mode)
    } catch {
      // Storage refused: the mode still holds for this page.
    }
  }

  if (root) {
    watch(
      isDark,
      (dark) => {
        root.classList.toggle('dark', dark)
        root.dataset.theme = dark ? 'dark' : 'light'
      },
      { immediate: true, flush: 'sync' },
    )
  }

  return { themeMode, isDark, uiTheme, setThemeMode }
}

const state = createThemeState()

export function useTheme() {
  return state
}
