import { pad } from './utils.js'

// How the access log shows its rows: kinds as labelled tags, times in local time.
export const AUDIT_KINDS = Object.freeze({
  login: { label: '登录', type: 'success' },
  login_fail: { label: '登录失败', type: 'error' },
  upload: { label: '上传', type: 'info' },
  download: { label: '下载', type: 'default' },
  text_add: { label: '发布文本', type: 'info' },
  text_delete: { label: '删除文本', type: 'warning' },
  file_delete: { label: '删除文件', type: 'warning' },
})

// A kind this page does not know yet shows its own text with the plain tag.
export function auditKind(kind) {
  return Object.hasOwn(AUDIT_KINDS, kind) ? AUDIT_KINDS[kind] : { label: String(kind), type: 'default' }
}

// Unix seconds as local YYYY-MM-DD HH:MM:SS.
export function formatLogTime(ts) {
  const d = new Date(Number(ts) * 1000)
  return (
    `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
  )
}
