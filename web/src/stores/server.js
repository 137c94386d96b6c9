import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { clearToken, setToken } from '../api/client.js'

// What the desktop knows about the running LAN server. applyStatus and reset
// are the only writers of the status fields and keep the token slot in step.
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
    applyStatus,
    setInterfaces,
    setCurrentIp,
    reset,
  }
})
