import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import App from '../../src/App.vue'
import { createAppRouter } from '../../src/router/index.js'
import { useConfigStore } from '../../src/stores/config.js'
import GuestShell from '../../src/views/guest/GuestShell.vue'

afterEach(() => vi.restoreAllMocks())

describe('App', () => {
  it('in a browser: shows the guest page and only warns that the settings could not load', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const pinia = createPinia()
    const router = createAppRouter({ desktop: false, history: createMemoryHistory() })
    router.push('/')
    await router.isReady()
    const wrapper = mount(App, { global: { plugins: [pinia, router] } })
    await flushPromises()

    expect(router.currentRoute.value.name).toBe('guest')
    expect(wrapper.findComponent(GuestShell).exists()).toBe(true)
    expect(warn).toHaveBeenCalledWith('config init failed:', expect.any(Error))
    const store = useConfigStore(pinia)
    expect(store.loaded).toBe(false)
    expect(store.config.port).toBe(18888)
    wrapper.unmount()
  })
})
