// Small formatting and clipboard helpers shared by the host console and the
// guest pages, so sizes, times and file kinds read the same everywhere.

const KB = 1024
const MB = 1024 * 1024
const GB = 1024 * 1024 * 1024

export const LONG_TEXT_LIMIT = 2000

export function formatSize(n) {
  if (n < KB) return `${n} B`
  if (n < MB) return `${(n / KB).toFixed(1)} KB`
  if (n < GB) return `${(n / MB).toFixed(1)} MB`
  return `${(n / GB).toFixed(2)} GB`
}

// Zero-padded to `width` digits, for dates and times.
export const pad = (n, width = 2) => String(n).padStart(width, '0')

export function formatRelativeTime(t, nowMs = Date.now()) {
  if (!t) return ''
  const age = nowMs / 1000 - t
  if (age < 60) return '刚刚'
  if (age < 3600) return `${Math.floor(age / 60)}分钟前`
  if (age < 86400) return `${Math.floor(age / 3600)}小时前`
  const d = new Date(t * 1000)
  return `${d.getMonth() + 1}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`
}

const KIND_RULES = [
  ['image', 'image/', ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'svg']],
  ['video', 'video/', ['mp4', 'mov', 'avi', 'mkv', 'webm']],
  ['audio', 'audio/', ['mp3', 'wav', 'flac', 'ogg', 'm4a']],
  ['archive', null, ['zip', 'rar', '7z', 'tar', 'gz']],
  ['pdf', null, ['pdf']],
  ['office', null, ['doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx']],
  ['text', null, ['txt', 'md', 'log', 'json', 'xml', 'csv', 'yaml', 'yml']],
  ['code', null, ['js', 'ts', 'py', 'rs', 'go', 'java', 'c', 'cpp', 'html', 'css', 'vue']],
]

export function fileKind(name, mime) {
  const n = String(name ?? '')
  const ext = n.slice(n.lastIndexOf('.') + 1).toLowerCase()
  const m = String(mime ?? '')
  for (const [kind, prefix, exts] of KIND_RULES) {
    if ((prefix && m.startsWith(prefix)) || exts.includes(ext)) return kind
  }
  return 'file'
}

function legacyCopy(text) {
  const doc = globalThis.document
  if (!doc?.body) return false
  const field = doc.createElement('textarea')
  field.value = text
  field.readOnly = true
  field.setAttribute('readonly', '')
  Object.assign(field.style, {
    position: 'fixed',
    top: '0',
    left: '0',
    width: '1px',
    height: '1px',
    padding: '0',
    border: 'none',
    outline: 'none',
    boxShadow: 'none',
    background: 'transparent',
    opacity: '0',
    pointerEvents: 'none',
  })
  doc.body.appendChild(field)
  const sel = doc.getSelection?.()
  const saved = sel && sel.rangeCount > 0 ? sel.getRangeAt(0) : null
  try {
    field.focus({ preventScroll: true })
    field.select()
    field.setSelectionRange?.(0, text.length)
    return !!doc.execCommand('copy')
  } catch {
    return false
  } finally {
    field.remove()
    if (sel) {
      sel.removeAllRanges()
      if (saved) sel.addRange(saved)
    }
  }
}

export async function copyText(value) {
  if (value === null || value === undefined) return false
  const text = String(value)
  const clip = globalThis.navigator?.clipboard
  if (clip?.writeText && globalThis.isSecureContext) {
    try {
      await clip.writeText(text)
      return true
    } catch {
      // Denied or unfocused: the legacy path may still work.
    }
  }
  if (!globalThis.document) return false
  return legacyCopy(text)
}

const PRIVATE_PREFIXES = ['10.', '172.', '192.168.']

export function pickShareIp(interfaces) {
  const list = Array.isArray(interfaces) ? interfaces : []
  const v4 = list.filter((i) => !i.isLoopback && !i.isIpv6)
  const priv = v4.find((i) => PRIVATE_PREFIXES.some((p) => String(i.ip).startsWith(p)))
  if (priv) return priv.ip
  if (v4.length) return v4[0].ip
  const v6 = list.find((i) => i.isIpv6 && !i.isLoopback)
  if (v6) return v6.ip
  return '127.0.0.1'
}

// eslint-disable-next-line no-control-regex
const NAME_UNSAFE = /[\\/:*?"<>|\u0000-\u001f]/g

export function textFileName(text, max = 20) {
  const lines = String(text ?? '').split(/\r?\n/)
  const first = lines.find((l) => l.trim() !== '') ?? ''
  const base = first.replace(NAME_UNSAFE, '').trim().slice(0, max).trim()
  return `${base || '文本分享'}.txt`
}

export function textToFile(text) {
  const type = 'text/plain;charset=utf-8'
  const blob = new Blob([String(text ?? '')], { type })
  return new File([blob], textFileName(text), { type, lastModified: Date.now() })
}

export function shortenPath(p) {
  const s = String(p ?? '')
  if (s.length <= 44) return s
  return `${s.slice(0, 18)}...${s.slice(-22)}`
}

export function errorText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message
  return String(e)
}

// Embedding, override and isolate controls reorder what follows them on
// screen: "invoice\u202Efdp.exe" reads as "invoiceexe.pdf". A name is shown
// with each of them spelled out, so its order and extension read as stored;
// the name itself (and the download's name) keeps them.
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g

export function displayName(name) {
  return String(name ?? '').replace(BIDI_CONTROLS, (c) => `<U+${c.codePointAt(0).toString(16).toUpperCase()}>`)
}
