// Tabs of one browser share the resume records, so the same file picked in
// two of them meets one upload on the server. Over a broadcast channel each
// tab says which uploads it is sending and which it completed: a tab then
// follows an upload that another one sends instead of resuming it, and a tab
// whose upload another one completed ends with the file as arrived.
const CHANNEL = 'harbolite.uploads'
// How long a tab waits for the others to say they send a file. They answer
// from their own event loop, at once unless busy; a loaded phone may take a
// while, and a wrong "nobody" costs more than a second before a resume.
export const ASK_WAIT_MS = 1000

const sending = new Map() // uploadId -> { key, loaded }
const completed = new Map() // uploadId -> FileItem, completed in another tab
const listeners = new Set()
let channel = null

function open() {
  if (channel === null) {
    try {
      channel = new BroadcastChannel(CHANNEL)
      channel.onmessage = (ev) => receive(ev.data)
    } catch {
      channel = false
    }
  }
  return channel || null
}

function post(msg) {
  try {
    open()?.postMessage(msg)
  } catch {
    // Another tab then learns it from the server's answers.
  }
}

function receive(msg) {
  if (msg?.type === 'ask') {
    for (const [uploadId, s] of sending) {
      if (s.key === msg.key) post({ type: 'busy', key: s.key, uploadId, loaded: s.loaded() })
    }
  } else if (msg?.type === 'done' && msg.uploadId) {
    completed.set(msg.uploadId, msg.file)
  }
  for (const l of [...listeners]) l(msg)
}

// The first message that `match` maps to a value, or undefined after `ms`.
function next(match, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => finish(undefined), ms)
    const listener = (msg) => {
      const v = match(msg)
      if (v !== undefined) finish(v)
    }
    function finish(v) {
      clearTimeout(timer)
      listeners.delete(listener)
      resolve(v)
    }
    listeners.add(listener)
  })
}

// Another tab's upload of the file with this key, as { uploadId, loaded }, or null.
export async function sentElsewhere(key) {
  if (!open()) return null
  const reply = next((m) => (m?.type === 'busy' && m.key === key ? m : undefined), ASK_WAIT_MS)
  post({ type: 'ask', key })
  return (await reply) ?? null
}

// The file another tab made of `uploadId`, waiting up to `ms` for word of it, or null.
export async function completedElsewhere(uploadId, ms) {
  if (completed.has(uploadId) || !open() || ms <= 0) return completed.get(uploadId) ?? null
  const file = await next((m) => (m?.type === 'done' && m.uploadId === uploadId ? m.file : undefined), ms)
  return file ?? completed.get(uploadId) ?? null
}

export function markSending(uploadId, key, loaded) {
  open()
  sending.set(uploadId, { key, loaded })
}

export function markStopped(uploadId) {
  sending.delete(uploadId)
}

export function announceCompleted(uploadId, file) {
  sending.delete(uploadId)
  post({ type: 'done', uploadId, file })
}
