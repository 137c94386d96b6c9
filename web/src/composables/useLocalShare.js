import { useMessage } from 'naive-ui'
import { invoke } from '../desktop/bridge.js'
import { displayName, shortenPath } from '../lib/utils.js'

// Shares local paths in place and reports the outcome as toasts: one line for
// what was added, one warning per skipped path, `emptyText` when neither.
// A failed command is left to the caller.
export function useLocalShare() {
  const message = useMessage()
  return async function shareLocalPaths(paths, emptyText) {
    const res = await invoke('share_local_files', { paths })
    const added = Array.isArray(res?.added) ? res.added : []
    const skipped = Array.isArray(res?.skipped) ? res.skipped : []
    if (added.length > 0) message.success(`已添加 ${added.length} 个文件到分享列表`)
    for (const s of skipped) message.warning(`${displayName(shortenPath(String(s.path)))}：${s.reason}`)
    if (added.length === 0 && skipped.length === 0) message.info(emptyText)
    return res
  }
}
