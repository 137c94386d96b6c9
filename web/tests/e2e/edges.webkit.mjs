// The edge scenarios that phones meet most, in WebKit: MiniBrowser driven by
// WebKitWebDriver against the real server. Run under xvfb-run -a.
// Screenshots land in build/screens/.
import { after, before, describe } from 'node:test'
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { hostBin, repo } from './support.mjs'
import { DESKTOP, webkitGuest } from './guest-page.mjs'
import { edgeTests } from './edges.mjs'
import { WebKitDriver, webkitMissing } from './webdriver.mjs'

const screens = join(repo, 'build', 'screens')
const skip = (!existsSync(hostBin) && `no ${hostBin}: run ./scripts/build`) || webkitMissing

describe('guest pages at the edges, in WebKit', { skip }, () => {
  let tmp, driver, session
  const label = 'webkit'
  const open = (url) => webkitGuest(session, url, { screens, label })

  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), 'harbolite-webkit-'))
    mkdirSync(screens, { recursive: true })
    driver = await WebKitDriver.start()
    session = await driver.session()
    await session.setWindowRect(DESKTOP.width, DESKTOP.height)
  })

  after(async () => {
    await session?.close().catch(() => {})
    await driver?.stop()
    if (tmp) rmSync(tmp, { recursive: true, force: true })
  })

  // One browser for the three; each scenario's server has an origin of its
  // own, so none sees another's storage.
  edgeTests(() => ({ tmp, open, label }))
})
