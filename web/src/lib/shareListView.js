import { formatSize } from './utils.js'

// Newest first; as a sort it is stable, so equal times keep the order the list holds them in.
export function byNewest(a, b) {
  return (b.createdAt ?? 0) - (a.createdAt ?? 0)
}

export function newestFirst(items) {
  return [...items].sort(byNewest)
}

export function clipboardToast(res) {
  if (res && res.kind === 'file') return `已分享剪贴板图片：${res.name}（${formatSize(res.size)}）`
  const name = String(res?.name ?? '')
  const preview = name.length > 30 ? name.slice(0, 30) + '...' : name
  return `已分享剪贴板文本：${preview}`
}

// Calls `fn` for every item, at most `limit` calls awaiting at a time. The
// first failure ends it: no call starts after it, the ones under way finish,
// and it is what the promise gives (null when every call went through).
export async function eachAtMost(items, limit, fn) {
  let next = 0
  let failed = null
  const worker = async () => {
    while (!failed && next < items.length) {
      try {
        await fn(items[next++])
      } catch (e) {
        failed ??= e
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker))
  return failed
}
