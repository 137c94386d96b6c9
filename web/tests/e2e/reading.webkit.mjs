// What a guest reads while the page works, in WebKit: MiniBrowser driven by
// WebKitWebDriver against the real server. Run under xvfb-run -a.
import { readingTests } from './reading.mjs'
import { webkitSuite } from './webdriver.mjs'

webkitSuite('what a guest reads, in WebKit', readingTests)
