// Guest page rules that the browser tests cannot reach against this server:
// the shell's entry outcomes other than a refused token, the per-file size
// limit (the server reports none), and every status text of a task card.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { NDialogProvider, NMessageProvider } from 'naive-ui'

const api = vi.hoisted(() => ({
  fetchInfo: vi.fn(),
  fetchList: vi.fn(),
  authFetch: vi.fn(),
  getToken: vi.fn(),
  clearToken: vi.fn(),
}))
const started = vi.hoisted(() => [])
const uploaders = vi.hoisted(() => [])

vi.mock('../../src/api/client.js', async (importOriginal) => ({ ...(await importOriginal()), ...api }))
vi.mock('../../src/composables/useSyncSocket.js', () => ({ useSyncSocket: () => ({ start() {}, close() {} }) }))
vi.mock('../../src/lib/chunkUploader.js', async (importOriginal) => ({
  ...(await importOriginal()),
  ChunkUploader: class {
    constructor(file, opts) {
      this.file = file
      this.opts = opts
      this.status = 'pending'
      uploaders.push(this)
    }
    start() {
      started.push(this.file.name)
      this.opts?.onStatus?.('uploading')
      return new Promise(() => {})
    }
    pause() {}
  },
}))

const { default: GuestShell } = await import('../../src/views/guest/GuestShell.vue')
const { default: GuestMain } = await import('../../src/views/guest/GuestMain.vue')
const { default: DropZone } = await import('../../src/components/guest/DropZone.vue')
const { default: TaskCard } = await import('../../src/components/guest/TaskCard.vue')
const { PROGRESS_SHOWN_EVERY_MS } = await import('../../src/composables/useUploadTasks.js')

// The views reach toasts and dialogs through the root providers.
function withProviders(view) {
  return defineComponent({
    render: () => h(NDialogProvider, () => h(NMessageProvider, () => h(view))),
  })
}

const bodyText = () => document.body.textContent

beforeEach(() => {
  api.fetchList.mockResolvedValue({ files: [], texts: [] })
  api.getToken.mockReturnValue('')
  started.length = 0
  uploaders.length = 0
})
afterEach(() => {
  vi.clearAllMocks()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('guest shell entry', () => {
  const loginShown = (w) => w.find('input[type="password"]').exists()

  it.each([
    ['no password needed, a token held', { passwordRequired: false }, 'tok', null, 'main'],
    ['password needed, no token', { passwordRequired: true }, '', null, 'login'],
    ['password needed, token accepted', { passwordRequired: true }, 'tok', { ok: true, status: 200 }, 'main'],
    ['password needed, probe answered 500', { passwordRequired: true }, 'tok', { ok: false, status: 500 }, 'login'],
  ])('%s', async (_, info, token, probe, expected) => {
    api.fetchInfo.mockResolvedValue(info)
    api.getToken.mockReturnValue(token)
    if (probe) api.authFetch.mockResolvedValue(probe)
    const w = mount(withProviders(GuestShell), { attachTo: document.body })
    await flushPromises()
    expect(loginShown(w)).toBe(expected === 'login')
    expect(bodyText().includes('拖拽文件到此或点击选择')).toBe(expected === 'main')
    if (probe) expect(api.authFetch).toHaveBeenCalledWith('/api/list', { cache: 'no-store' })
    else expect(api.authFetch).not.toHaveBeenCalled()
    // Only an accepted token is kept.
    expect(api.clearToken).toHaveBeenCalledTimes(probe && !probe.ok ? 1 : 0)
    w.unmount()
  })

  it('logs a failed probe and an unreachable server, and shows the form for both', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    api.fetchInfo.mockResolvedValue({ passwordRequired: true })
    api.getToken.mockReturnValue('tok')
    api.authFetch.mockRejectedValue(new TypeError('Failed to fetch'))
    let w = mount(withProviders(GuestShell), { attachTo: document.body })
    await flushPromises()
    expect(warn).toHaveBeenCalledWith('auth probe failed:', expect.any(TypeError))
    expect(api.clearToken).toHaveBeenCalledTimes(1)
    expect(w.find('input[type="password"]').exists()).toBe(true)
    w.unmount()

    api.fetchInfo.mockRejectedValue(new TypeError('Failed to fetch'))
    w = mount(withProviders(GuestShell), { attachTo: document.body })
    await flushPromises()
    expect(error).toHaveBeenCalledWith('fetchInfo failed:', expect.any(TypeError))
    expect(w.find('input[type="password"]').exists()).toBe(true)
    w.unmount()
  })

  it('hands its info to the main page, which asks the list without a second /api/info', async () => {
    api.fetchInfo.mockResolvedValue({ passwordRequired: false, maxUploadSize: 2048 })
    const w = mount(withProviders(GuestShell), { attachTo: document.body })
    await flushPromises()
    expect(bodyText()).toContain('单文件最大 2.0 KB，支持多文件')
    expect(api.fetchInfo).toHaveBeenCalledTimes(1)
    expect(api.fetchList).toHaveBeenCalledTimes(1)
    w.unmount()
  })

  it('stops listening for the auth-expired event once unmounted', async () => {
    api.fetchInfo.mockResolvedValue({ passwordRequired: false })
    const w = mount(withProviders(GuestShell), { attachTo: document.body })
    await flushPromises()
    w.unmount()
    window.dispatchEvent(new CustomEvent('harbolite:auth-expired'))
    await flushPromises()
    expect(api.clearToken).not.toHaveBeenCalled()
    expect(bodyText()).not.toContain('登录已失效')
  })
})

describe('adding files on the main page', () => {
  it('shows the limit and refuses empty and oversized files with their toasts', async () => {
    api.fetchInfo.mockResolvedValue({ passwordRequired: false, maxUploadSize: 1536 })
    const w = mount(withProviders(GuestMain), { attachTo: document.body })
    await flushPromises()
    expect(bodyText()).toContain('单文件最大 1.5 KB，支持多文件')

    const file = (name, size) => new File([new Uint8Array(size)], name)
    w.findComponent(DropZone).vm.$emit('files', [file('empty.txt', 0), file('big.bin', 1537), file('fits.bin', 1536)])
    await flushPromises()
    expect(bodyText()).toContain('empty.txt 不支持（空文件或文件夹）')
    expect(bodyText()).toContain('big.bin 超过单文件 1.5 KB 上限')
    expect(started).toEqual(['fits.bin'])
    expect(bodyText()).toContain('上传任务 (1)')
    w.unmount()
  })

  it('does not start a file twice while it uploads; a paused one gives way to the new pick', async () => {
    api.fetchInfo.mockResolvedValue({ passwordRequired: false, maxUploadSize: 0 })
    const w = mount(withProviders(GuestMain), { attachTo: document.body })
    await flushPromises()
    const file = new File([new Uint8Array(8)], 'same.bin', { lastModified: 5 })
    const pick = async (...files) => {
      w.findComponent(DropZone).vm.$emit('files', files)
      await flushPromises()
    }
    await pick(file, file)
    await pick(file)
    expect(started).toEqual(['same.bin'])
    expect(bodyText()).toContain('上传任务 (1)')
    uploaders.at(-1).opts.onStatus('paused')
    await pick(file)
    expect(started).toEqual(['same.bin', 'same.bin'])
    expect(bodyText()).toContain('上传任务 (1)')
    w.unmount()
  })

  it('shows a task progress a few times a second, with the latest figure', async () => {
    api.fetchInfo.mockResolvedValue({ passwordRequired: false, maxUploadSize: 0 })
    const w = mount(withProviders(GuestMain), { attachTo: document.body })
    await flushPromises()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'performance'] })
    try {
      w.findComponent(DropZone).vm.$emit('files', [new File([new Uint8Array(8)], 'paced.bin')])
      await nextTick()
      const shown = () => w.find('[role=progressbar]').attributes('aria-valuenow')
      const report = uploaders.at(-1).opts.onProgress
      report(10, 1000)
      vi.advanceTimersByTime(20)
      await nextTick()
      expect(shown()).toBe('1')
      for (let sent = 20; sent <= 500; sent += 20) {
        report(sent, 1000)
        vi.advanceTimersByTime(5)
      }
      await nextTick()
      expect(shown()).toBe('1')
      vi.advanceTimersByTime(PROGRESS_SHOWN_EVERY_MS)
      await nextTick()
      expect(shown()).toBe('50')
    } finally {
      vi.useRealTimers()
      w.unmount()
    }
  })

  it('says there is no limit when the server reports 0', async () => {
    api.fetchInfo.mockResolvedValue({ passwordRequired: false, maxUploadSize: 0 })
    const w = mount(withProviders(GuestMain), { attachTo: document.body })
    await flushPromises()
    expect(bodyText()).toContain('支持多文件，单文件不限大小')
    expect(bodyText()).toContain('还没有文件，来上传第一个吧')
    w.unmount()
  })
})

describe('task card', () => {
  const task = (over) => ({
    id: '1',
    file: { name: 'a.bin' },
    progress: 42,
    loaded: 1024,
    total: 4096,
    status: 'uploading',
    resumed: false,
    error: null,
    ...over,
  })
  const labels = (w) => w.findAll('button').map((b) => b.attributes('aria-label'))

  it.each([
    [{ status: 'uploading' }, '42%', ['暂停', '取消']],
    [{ status: 'uploading', resumed: true }, '42%续传', ['暂停', '取消']],
    [{ status: 'paused', resumed: true }, '已暂停', ['继续', '取消']],
    [{ status: 'success' }, '完成', ['移除']],
    [{ status: 'error', error: 'upload 不存在或已取消' }, '失败：upload 不存在或已取消', ['继续', '取消']],
    [{ status: 'cancelled' }, '已取消', ['取消']],
    [{ status: 'pending' }, '等待中', ['取消']],
  ])('%o shows %s', (over, status, buttons) => {
    const w = mount(TaskCard, { props: { task: task(over) } })
    const squeeze = (t) => t.replace(/\s+/g, '')
    // The buttons' own labels (written out on touch screens) are not part of the line.
    expect(squeeze(w.find('.name').text() + w.find('.meta').text())).toBe(squeeze(`a.bin 1.0 KB / 4.0 KB ${status}`))
    expect(labels(w)).toEqual(buttons)
    w.unmount()
  })
})
