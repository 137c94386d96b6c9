// The edge scenarios that phones meet most, in WebKit: MiniBrowser driven by
// WebKitWebDriver against the real server. Run under xvfb-run -a.
// Screenshots land in build/screens/.
import { after, before, describe, it } from 'node:test'
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { hostBin, repo } from './support.mjs'
import { DESKTOP, webkitGuest } from './guest-page.mjs'
import { oneListOrder, stalledNetwork, tokenExpiresMidUpload } from './edges.mjs'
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
  it('a token that expires during an upload leads to the login form, and the file carries on after it', () =>
    tokenExpiresMidUpload({ tmp, open, label }))

  it('a stalled network fails the chunk as a network error, and 继续 finishes the upload', () =>
    stalledNetwork({ tmp, open, label }))

  it('shows one order, newest first, after events, after its own post and after a reload', () =>
    oneListOrder({ tmp, open, label }))
})
