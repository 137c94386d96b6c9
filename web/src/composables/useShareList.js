import { ref } from 'vue'

function indexOf(list) {
  const index = new Map()
  list.forEach((item, i) => index.set(item.id, i))
  return index
}

// The server lists oldest first, and events put the newest in front: the
// answer is turned round so a refresh shows what the events would have.
function newestFirst(list) {
  return Array.isArray(list) ? [...list].reverse() : []
}

// The page's view of the shared files and texts: loaded whole by `loader`
// (a function giving a ListResponse) and kept current by sync events.
export function useShareList(loader) {
  const files = ref([])
  const texts = ref([])
  let fileIndex = new Map()
  let textIndex = new Map()

  // Never fails; a button that asked for it gets the failure back to show.
  async function refresh() {
    try {
      const data = await loader()
      files.value = newestFirst(data?.files)
      texts.value = newestFirst(data?.texts)
      fileList.reindex()
      textList.reindex()
      return null
    } catch (e) {
      console.warn('[useShareList] refresh failed:', e)
      return e
    }
  }

  const fileList = { items: files, index: () => fileIndex, reindex: () => (fileIndex = indexOf(files.value)) }
  const textList = { items: texts, index: () => textIndex, reindex: () => (textIndex = indexOf(texts.value)) }

  // Newest first in front; an identifier already listed is not added twice.
  function add(list, item) {
    if (!item || list.index().has(item.id)) return
    list.items.value = [item, ...list.items.value]
    list.reindex()
  }

  function remove(list, id) {
    if (!list.index().has(id)) return
    list.items.value = list.items.value.filter((x) => x.id !== id)
    list.reindex()
  }

  function applyEvent(msg) {
    switch (msg?.type) {
      case 'hello':
      case 'resync':
      case 'cleared':
        return refresh()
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
