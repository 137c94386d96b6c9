import { ref } from 'vue'

function indexOf(list) {
  const index = new Map()
  list.forEach((item, i) => index.set(item.id, i))
  return index
}

// The page's view of the shared files and texts: loaded whole by `loader`
// (a function giving a ListResponse) and kept current by sync events.
export function useShareList(loader) {
  const files = ref([])
  const texts = ref([])
  let fileIndex = new Map()
  let textIndex = new Map()

  async function refresh() {
    try {
      const data = await loader()
      files.value = Array.isArray(data?.files) ? data.files : []
      texts.value = Array.isArray(data?.texts) ? data.texts : []
      fileIndex = indexOf(files.value)
      textIndex = indexOf(texts.value)
    } catch (e) {
      console.warn('[useShareList] refresh failed:', e)
    }
  }

  function addFile(file) {
    if (!file || fileIndex.has(file.id)) return
    files.value = [file, ...files.value]
    fileIndex = indexOf(files.value)
  }

  function removeFile(id) {
    if (!fileIndex.has(id)) return
    files.value = files.value.filter((f) => f.id !== id)
    fileIndex = indexOf(files.value)
  }

  function addText(text) {
    if (!text || textIndex.has(text.id)) return
    texts.value = [text, ...texts.value]
    textIndex = indexOf(texts.value)
  }

  function removeText(id) {
    if (!textIndex.has(id)) return
    texts.value = texts.value.filter((t) => t.id !== id)
    textIndex = indexOf(texts.value)
  }

  function applyEvent(msg) {
    switch (msg?.type) {
      case 'hello':
      case 'resync':
      case 'cleared':
        return refresh()
      case 'fileAdded':
        return addFile(msg.file)
      case 'fileRemoved':
        return removeFile(msg.id)
      case 'textAdded':
        return addText(msg.text)
      case 'textRemoved':
        return removeText(msg.id)
      default:
        return undefined
    }
  }

  return { files, texts, refresh, applyEvent }
}
