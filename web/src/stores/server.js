import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { clearToken, setToken } from '../api/client.js'
import { invoke } from '../desktop/bridge.js'
import { servedInterfaces } from '../lib/shareAddresses.js'
import { pickShareIp } from '../lib/utils.js'

// What the desktop knows about the running LAN server, and the actions that
// start and stop it. applyStatus and reset are the only writers of the status
// fields and keep the token slot in step.
export const useServerStore = defineStore('server', () => {
  const running = ref(false)
  const port = ref(0)
  const bindIpv6 = ref(false)
  const ownerToken = ref('')
  const startedAt = ref(0)
  const interfaces = ref([])
  const currentIp = ref('')

  const url = computed(() => {
    if (!running.value || !currentIp.value) return ''
    const host = currentIp.value.includes(':') ? `[${currentIp.value}]` : currentIp.value
    return `http://${host}:${port.value}`
  })

  function applyStatus(status) {
    running.value = !!status?.running
    port.value = Number(status?.port ?? 0)
    bindIpv6.value = !!status?.bindIpv6
    ownerToken.value = status?.ownerToken ?? ''
    startedAt.value = Number(status?.startedAt ?? 0)
    if (running.value && ownerToken.value) setToken(ownerToken.value)
  }

  function setInterfaces(list) {
    interfaces.value = Array.isArray(list) ? list : []
  }

  function setCurrentIp(ip) {
    currentIp.value = ip ?? ''
  }

  // The addresses the running server answers on; the menus and the first pick offer no others.
  const served = computed(() => servedInterfaces(interfaces.value, bindIpv6.value))

  function pickIpIfUnset() {
    if (!currentIp.value) setCurrentIp(pickShareIp(served.value))
  }

  async function loadInterfaces() {
    setInterfaces(await invoke('get_network_interfaces'))
    return interfaces.value
  }

  async function launch(config) {
    const status = await invoke('start_server', { config: { ...config } })
    applyStatus(status)
    return status
  }

  // Takes over a server that already runs (the window was reloaded): false when none does.
  async function restore() {
    await loadInterfaces()
    const status = await invoke('get_server_status')
    if (!status || !status.running) return false
    applyStatus(status)
    pickIpIfUnset()
    return true
  }

  // Whether this launch is the one at log-on and the settings ask for a start then.
  async function startsAtLaunch(config) {
    const launched = await invoke('is_launched_by_autostart')
    return launched === true && Boolean(config.autoStart) && Boolean(config.uploadDir)
  }

  // The start at log-on, once startsAtLaunch said it applies; the address choice made earlier stays.
  async function startAtLaunch(config) {
    const status = await launch(config)
    pickIpIfUnset()
    return status
  }

  // A start by hand reads the adapters afresh and takes the best address for the link.
  async function start(config) {
    const status = await launch(config)
    await loadInterfaces()
    setCurrentIp(pickShareIp(served.value))
    return status
  }

  async function stop() {
    await invoke('stop_server')
    reset()
  }

  // Hands changed settings to the running server; `rotated` tells that the password changed.
  function refreshAuth(config) {
    return invoke('refresh_server_auth', { config: { ...config } })
  }

  function reset() {
    running.value = false
    port.value = 0
    bindIpv6.value = false
    ownerToken.value = ''
    currentIp.value = ''
    startedAt.value = 0
    clearToken()
  }

  return {
    running,
    port,
    bindIpv6,
    ownerToken,
    startedAt,
    interfaces,
    currentIp,
    url,
    served,
    applyStatus,
    setInterfaces,
    setCurrentIp,
    reset,
    loadInterfaces,
    restore,
    startsAtLaunch,
    startAtLaunch,
    start,
    stop,
    refreshAuth,
  }
})
