import { ChunkUploader } from './chunkUploader.js'
import { LONG_TEXT_LIMIT, displayName, errorText, textFileName, textToFile } from './utils.js'

// The text dialogs' counter, in UTF-16 code units as the field counts them.
export function textCounter(text) {
  const n = text.length
  const over = n > LONG_TEXT_LIMIT
  return { over, text: `${n} / ${LONG_TEXT_LIMIT} 字${over ? ' · 超长将转为 .txt 文件上传' : ''}` }
}

// The text dialog's send, for the guest page and the host's share list alike:
// a text past the limit is confirmed first and then goes up as a .txt file
// through the chunked upload; a shorter one is posted by `post`.
//   dialog, message: the page's Naive UI providers
//   sending: a ref, on while a send runs (a second send is ignored then)
//   base: server origin for the file upload (empty: the page's own)
//   postedToast: the success toast of a posted text
//   onSent: empties the field and closes the dialog; `after` runs last
export function sendText(content, { dialog, message, sending, base = '', post, postedToast, onSent, after }) {
  if (content.trim() === '' || sending.value) return undefined
  const run = async (work) => {
    sending.value = true
    try {
      const toast = await work()
      onSent()
      message.success(toast)
      await after?.()
    } catch (e) {
      message.error(errorText(e))
    } finally {
      sending.value = false
    }
  }
  if (content.length <= LONG_TEXT_LIMIT) {
    return run(async () => {
      await post(content)
      return postedToast
    })
  }
  dialog.info({
    title: '文本较长',
    content: `当前文本 ${content.length} 字，超过 ${LONG_TEXT_LIMIT} 字阈值。将自动转换为 “${displayName(textFileName(content))}” 上传。是否继续？`,
    positiveText: '转 TXT 上传',
    negativeText: '取消',
    onPositiveClick: () => {
      run(async () => {
        const file = textToFile(content)
        await new ChunkUploader(file, { base }).start()
        return `已转为 ${displayName(file.name)} 上传`
      })
    },
  })
  return undefined
}
