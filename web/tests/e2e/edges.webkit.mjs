// The edge scenarios that phones meet most, in WebKit: MiniBrowser driven by
// WebKitWebDriver against the real server. Run under xvfb-run -a.
import { edgeTests } from './edges.mjs'
import { webkitSuite } from './webdriver.mjs'

webkitSuite('guest pages at the edges, in WebKit', edgeTests)
