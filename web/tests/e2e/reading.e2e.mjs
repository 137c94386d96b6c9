// What a guest reads while the page works, in Chromium. Screenshots land in
// build/screens/.
import { after, before, describe } from 'node:test'
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { CHROMIUM, LAUNCH_ARGS, hostBin, repo } from './support.mjs'
import { chromiumGuest } from './guest-page.mjs'
import { readingTests } from './reading.mjs'

const screens = join(repo, 'build', 'screens')

describe(
  'what a guest reads, in Chromium',
  { skip: !existsSync(hostBin) && `no ${hostBin}: run ./scripts/build` },
  () => {
    let tmp, browser
    const label = 'chromium'
    const open = (url) => chromiumGuest(browser, url, { screens, label })

    before(async () => {
      tmp = mkdtempSync(join(tmpdir(), 'harbolite-reading-'))
      mkdirSync(screens, { recursive: true })
      browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS })
    })

    after(async () => {
      await browser?.close()
      if (tmp) rmSync(tmp, { recursive: true, force: true })
    })

    readingTests(() => ({ tmp, open, label }))
  },
)
