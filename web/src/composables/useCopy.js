import { useMessage } from 'naive-ui'
import { copyText } from '../lib/utils.js'

// Copies to the clipboard and says how it went as a toast.
export function useCopy() {
  const message = useMessage()
  return async function copy(value, done, failed) {
    if (await copyText(value)) message.success(done)
    else message.error(failed)
  }
}
