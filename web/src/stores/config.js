import { defineStore } from 'pinia'
import { reactive, ref } from 'vue'
import { desktopBridge } from '../env.js'

export const DEFAULT_CONFIG = Object.freeze({
  autoStart: false,
  uploadDir: '',
  port: 18888,
  passwordEnabled: false,
  password: '',
  httpsEnabled: false,
  bindIpv6: false,
  diskMinFreeMb: 500,
})

// The host's settings. Persistence through the desktop key-value store comes
// with the desktop bridge; until then only memory changes.
export const useConfigStore = defineStore('config', () => {
  const config = reactive({ ...DEFAULT_CONFIG })
  const loaded = ref(false)

  async function init() {
    const bridge = desktopBridge()
    if (!bridge) throw new Error('desktop bridge unavailable')
    loaded.value = true
  }

  async function save(fields) {
    Object.assign(config, fields)
  }

  return { config, loaded, init, save }
})
