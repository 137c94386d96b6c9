import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ThemeSwitch from '../../src/components/ThemeSwitch.vue'
import { useTheme } from '../../src/composables/useTheme.js'

describe('ThemeSwitch', () => {
  it('opens its menu and sets the chosen mode', async () => {
    const w = mount(ThemeSwitch, { attachTo: document.body })
    const { themeMode, setThemeMode } = useTheme()
    setThemeMode('system')
    await w.find('button').trigger('click')
    await flushPromises()
    const labels = [...document.querySelectorAll('.hb-theme-entry-label')].map((e) => e.textContent)
    expect(labels).toEqual(['浅色', '深色', '跟随系统'])
    expect(document.querySelectorAll('.hb-theme-entry-check')).toHaveLength(1)
    const dark = [...document.querySelectorAll('.n-dropdown-option')]
      .find((e) => e.textContent.includes('深色'))
      .querySelector('.n-dropdown-option-body')
    dark.click()
    await flushPromises()
    expect(themeMode.value).toBe('dark')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(w.find('button').attributes('data-mode')).toBe('dark')
    w.unmount()
  })
})
