import { defineStore } from 'pinia'
import { reactive, ref, watch } from 'vue'
import { invoke } from '../desktop/bridge.js'
import { errorText } from '../lib/utils.js'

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

export const SETTINGS_FILE = 'settings.json'
export const SETTINGS_KEY = 'config'

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)

// The host's settings. They live in the desktop key-value store without the
// access password, which goes to the system's credential storage instead.
export const useConfigStore = defineStore('config', () => {
  const config = reactive({ ...DEFAULT_CONFIG })
  const loaded = ref(false)
  let storePath = null
  // What the credential storage holds as far as this page knows; saves skip
  // the credential call while the password is unchanged, so a machine without
  // a credential service can still save settings that carry no password.
  let storedPassword = ''
  // Why the password could not be read at init ('' when it could): a start
  // with password protection on and no password says this instead of serving.
  let credentialError = ''
  // Settles once init has run, whether it filled the settings in or failed:
  // a start clicked meanwhile waits for the filled-in upload folder.
  let settle
  const initDone = new Promise((resolve) => {
    settle = resolve
  })

  async function init() {
    try {
      await load()
    } finally {
      settle()
    }
  }

  async function load() {
    await invoke('store:load', { path: SETTINGS_FILE })
    storePath = SETTINGS_FILE
    const stored = await invoke('store:get', { path: SETTINGS_FILE, key: SETTINGS_KEY })
    if (isPlainObject(stored)) Object.assign(config, { ...DEFAULT_CONFIG, ...stored })

    try {
      await readPassword()
    } catch (e) {
      // No credential service: a password from an older settings file still serves.
      storedPassword = ''
      credentialError = errorText(e)
      console.warn('credential read failed:', e)
    }

    if (!config.uploadDir) {
      try {
        const dir = await invoke('path:download_dir', {})
        if (typeof dir === 'string') config.uploadDir = dir
      } catch {
        // The console asks for a folder before it starts the server.
      }
    }
    loaded.value = true
  }

  async function readPassword() {
    const pw = await invoke('credential:get', {})
    storedPassword = typeof pw === 'string' ? pw : ''
    credentialError = ''
    if (storedPassword) config.password = storedPassword
  }

  // Stores the password when it differs from the stored one. It goes first:
  // when the credential storage refuses it, this rejects before anything else
  // of a save has changed.
  async function storePassword(password) {
    const pw = password ?? ''
    if (!storePath || pw === storedPassword) return
    await invoke('credential:set', { password: pw })
    storedPassword = pw
    credentialError = ''
  }

  async function save(fields = {}) {
    if (!storePath) {
      Object.assign(config, fields)
      return
    }
    const next = { ...config, ...fields }
    await storePassword(next.password)
    const { password: _, ...rest } = next
    await invoke('store:set', { path: storePath, key: SETTINGS_KEY, value: rest })
    await invoke('store:save', { path: storePath })
    Object.assign(config, fields)
  }

  // Why the server must not start with these settings: password protection is
  // on and no password is at hand. The credential storage is asked again (it
  // may have been unlocked since); '' when there is nothing in the way.
  async function passwordProblem() {
    if (!config.passwordEnabled || config.password) return ''
    if (storePath) {
      try {
        await readPassword()
      } catch (e) {
        credentialError = errorText(e)
      }
    }
    if (config.password) return ''
    return credentialError || '请填写访问密码'
  }

  // The log-on entry follows the switch in `next`. When the entry cannot be
  // read or changed, the switch in `next` is set as the entry is and the
  // failure comes back as { error }, so the switch never claims a start at
  // log-on that will not happen.
  async function syncAutostart(next) {
    const wanted = Boolean(next.autoStart)
    let present
    try {
      present = (await invoke('autostart:is_enabled')) === true
    } catch (error) {
      if (wanted === Boolean(config.autoStart)) return null
      next.autoStart = Boolean(config.autoStart)
      return { error }
    }
    if (present === wanted) return null
    try {
      await invoke('set_auto_start', { enabled: wanted })
    } catch (error) {
      next.autoStart = present
      return { error }
    }
    return null
  }

  function settled() {
    return initDone
  }

  // Unlike settled(), waits for settings that were really read.
  function whenLoaded() {
    if (loaded.value) return Promise.resolve()
    return new Promise((resolve) => {
      const stop = watch(loaded, (v) => {
        if (!v) return
        stop()
        resolve()
      })
    })
  }

  return { config, loaded, init, settled, whenLoaded, save, storePassword, passwordProblem, syncAutostart }
})
