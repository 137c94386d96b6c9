import { shallowRef } from 'vue'

// The server lists oldest first, and events put the newest in front: the
// answer is turned round so a refresh shows what the events would have.
function newestFirst(list) {
  return Array.isArray(list) ? [...list].reverse() : []
}

// Where `item` goes in `list`, which `order` keeps sorted: before the first
// entry it does not sort after, where a stable sort of [item, ...list] puts it.
function sortedPlace(list, item, order) {
  let lo = 0
  let hi = list.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (order(item, list[mid]) <= 0) hi = mid
    else lo = mid + 1
  }
  return lo
}

// The page's view of the shared files and texts: loaded whole by `loader`
// (a function giving a ListResponse) and kept current by sync events.
// With `order` (a comparator) the lists are held sorted by it, and an event
// puts its item in place instead of the list being sorted again.
// Each change gives the list a new array; its items are never changed, so
// they are held as they are, without reactive wrappers.
export function useShareList(loader, { order = null } = {}) {
  const files = shallowRef([])
  const texts = shallowRef([])
  const fileList = { items: files, ids: new Set() }
  const textList = { items: texts, ids: new Set() }

  function fill(list, answer) {
    const held = newestFirst(answer)
    list.items.value = order ? held.sort(order) : held
    list.ids = new Set(held.map((x) => x.id))
  }

  // The changes that arrived while each refresh was out. Its answer may
  // predate them (a burst of shares right after the socket's hello), so they
  // are applied again on top of it; those it already holds change nothing.
  const pending = new Set()

  // Never fails; a button that asked for it gets the failure back to show.
  async function refresh() {
    const since = []
    pending.add(since)
    try {
      const data = await loader()
      fill(fileList, data?.files)
      fill(textList, data?.texts)
      for (const msg of since) change(msg)
      return null
    } catch (e) {
      console.warn('[useShareList] refresh failed:', e)
      return e
    } finally {
      pending.delete(since)
    }
  }

  // Newest first in front; an identifier already listed is not added twice.
  function add(list, item) {
    if (!item || list.ids.has(item.id)) return
    list.ids.add(item.id)
    const items = list.items.value
    const at = order ? sortedPlace(items, item, order) : 0
    list.items.value = [...items.slice(0, at), item, ...items.slice(at)]
  }

  function remove(list, id) {
    if (!list.ids.delete(id)) return
    list.items.value = list.items.value.filter((x) => x.id !== id)
  }

  function applyEvent(msg) {
    switch (msg?.type) {
      case 'hello':
      case 'resync':
      case 'cleared':
        return refresh()
      default:
        for (const since of pending) since.push(msg)
        return change(msg)
    }
  }

  function change(msg) {
    switch (msg?.type) {
      case 'fileAdded':
        return add(fileList, msg.file)
      case 'fileRemoved':
        return remove(fileList, msg.id)
      case 'textAdded':
        return add(textList, msg.text)
      case 'textRemoved':
        return remove(textList, msg.id)
      default:
        return undefined
    }
  }

  return { files, texts, refresh, applyEvent }
}
