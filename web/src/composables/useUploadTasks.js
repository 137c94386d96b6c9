import { onBeforeUnmount, onMounted, reactive, ref } from 'vue'
import { useMessage } from 'naive-ui'
import { ChunkUploader, fileKey, lookupResumeRecord, pickAgainNotice } from '../lib/chunkUploader.js'
import { perFrame } from '../lib/perFrame.js'
import { displayName, errorText, formatSize } from '../lib/utils.js'

const FINISHED = new Set(['success', 'cancelled'])

// How often a card shows new progress: a few times a second still looks live,
// and every change is a frame the browser draws (in WebKit, drawn frames slowed
// the upload itself).
export const PROGRESS_SHOWN_EVERY_MS = 250

// Names of the files whose uploads the page left for the login form with
// their resume records kept: the page after the login names them, since only
// the same file picked again carries on.
let waitingAfterLeave = []

// The guest page's upload tasks: one ChunkUploader per picked file, its
// progress and status as a reactive task for the cards, and the toasts.
// `maxUploadSize` is a ref (0: no limit known).
export function useUploadTasks(maxUploadSize) {
  const message = useMessage()
  const tasks = ref([])
  const uploaders = new Map()
  // Per task: the progress waiting to be shown.
  const shownProgress = new Map()
  const removalTimers = new Set()
  let taskCounter = 0
  // Off once the page is left: a run that ends afterwards shows no toast.
  let shown = true

  // Leaving for the login form pauses every upload; their resume records stay,
  // so the same files picked again after logging in carry on.
  onBeforeUnmount(() => {
    shown = false
    for (const t of removalTimers) clearTimeout(t)
    removalTimers.clear()
    for (const shown of shownProgress.values()) shown.drop()
    for (const uploader of uploaders.values()) uploader.pause()
    const names = tasks.value
      .filter((t) => !FINISHED.has(t.status) && lookupResumeRecord(t.file))
      .map((t) => t.file.name)
    waitingAfterLeave = [...new Set([...waitingAfterLeave, ...names])]
  })

  onMounted(() => {
    if (!waitingAfterLeave.length) return
    message.warning(pickAgainNotice(waitingAfterLeave), { duration: 0, closable: true })
    waitingAfterLeave = []
  })

  // A task of this page that still owns the file's upload, if any.
  function liveTaskFor(file) {
    const key = fileKey(file)
    return tasks.value.find((t) => !FINISHED.has(t.status) && fileKey(t.file) === key)
  }

  function removeTask(id) {
    uploaders.delete(id)
    shownProgress.get(id)?.drop()
    shownProgress.delete(id)
    tasks.value = tasks.value.filter((t) => t.id !== id)
  }

  function addFiles(list) {
    for (const file of list) {
      if (file.size === 0) {
        message.error(`${displayName(file.name)} 不支持（空文件或文件夹）`)
        continue
      }
      if (maxUploadSize.value > 0 && file.size > maxUploadSize.value) {
        message.error(`${displayName(file.name)} 超过单文件 ${formatSize(maxUploadSize.value)} 上限`)
        continue
      }
      // A second uploader for the same file would share its upload on the
      // server and trip over the first one's completion, so a running task
      // keeps it. A paused or failed one gives way: the new uploader probes
      // the server and carries on from what it holds.
      const live = liveTaskFor(file)
      if (live && (live.status === 'pending' || live.status === 'uploading')) continue
      if (live) removeTask(live.id)
      const task = reactive({
        id: String(++taskCounter),
        file,
        progress: 0,
        loaded: 0,
        total: file.size,
        status: 'pending',
        resumed: false,
        error: null,
      })
      const progress = perFrame(
        (loaded, total) => {
          task.loaded = loaded
          task.total = total
          task.progress = total > 0 ? Math.min(99, Math.floor((loaded / total) * 100)) : 0
        },
        { every: PROGRESS_SHOWN_EVERY_MS },
      )
      const uploader = new ChunkUploader(file, {
        onProgress: (loaded, total) => progress.soon(loaded, total),
        onStatus: (status) => {
          task.status = status
        },
        onInit: (_id, resumed) => {
          task.resumed = !!resumed
          if (resumed) message.info(`${displayName(file.name)} 已从中断处继续`)
        },
      })
      uploaders.set(task.id, uploader)
      shownProgress.set(task.id, progress)
      tasks.value.push(task)
      runTask(task)
    }
  }

  async function runTask(task) {
    const uploader = uploaders.get(task.id)
    // A second click on "继续" before the button goes would start a second chunk loop.
    if (!uploader || uploader.status === 'uploading') return
    task.error = null
    try {
      await uploader.start()
      if (!shown) return
      // A figure still waiting would take the card back below 100 %.
      shownProgress.get(task.id)?.drop()
      task.progress = 100
      task.loaded = task.total
      message.success(`${displayName(task.file.name)} 上传成功`)
      const timer = setTimeout(() => {
        removalTimers.delete(timer)
        removeTask(task.id)
      }, 1500)
      removalTimers.add(timer)
    } catch (e) {
      if (uploader.status === 'paused' || uploader.status === 'cancelled') return
      task.error = errorText(e)
      // A refused token already sent the page to log in, with its own toast.
      if (!shown || e?.code === 401) return
      message.error(`${displayName(task.file.name)}: ${task.error}`)
    }
  }

  function pauseTask(task) {
    uploaders.get(task.id)?.pause()
  }

  async function closeTask(task) {
    const uploader = uploaders.get(task.id)
    try {
      await uploader?.cancel()
    } finally {
      removeTask(task.id)
    }
  }

  return { tasks, addFiles, runTask, pauseTask, closeTask }
}
