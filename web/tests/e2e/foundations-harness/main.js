// Test-only page: puts the foundation modules within reach of the browser
// tests. Built into a temporary folder by the tests, never into dist/.
import { createPinia } from 'pinia'
import * as api from '../../../src/api/client.js'
import * as bridge from '../../../src/desktop/bridge.js'
import * as uploads from '../../../src/lib/chunkUploader.js'
import * as utils from '../../../src/lib/utils.js'
import { useShareList } from '../../../src/composables/useShareList.js'
import { useSyncSocket } from '../../../src/composables/useSyncSocket.js'
import { useConfigStore } from '../../../src/stores/config.js'
import { useServerStore } from '../../../src/stores/server.js'
import { isDesktop } from '../../../src/env.js'

const pinia = createPinia()

window.hb = {
  api,
  bridge,
  uploads,
  utils,
  useShareList,
  useSyncSocket,
  isDesktop,
  config: () => useConfigStore(pinia),
  server: () => useServerStore(pinia),
  pickedFile: () => document.getElementById('pick').files[0],
}
window.hbReady = true
