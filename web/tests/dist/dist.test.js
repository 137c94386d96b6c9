import { describe, expect, it } from 'vitest'
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative, resolve } from 'node:path'

// The program embeds dist/ file by file; its tables expect exactly this set.
const dist = resolve(import.meta.dirname, '../../dist')

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name)
    return statSync(p).isDirectory() ? walk(p) : [relative(dist, p).split('\\').join('/')]
  })
}

describe('production build', () => {
  it('exists', () => {
    expect(existsSync(join(dist, 'index.html')), 'run `npm run build` first').toBe(true)
  })

  const files = existsSync(dist) ? walk(dist).sort() : []
  const html = existsSync(join(dist, 'index.html')) ? readFileSync(join(dist, 'index.html'), 'utf8') : ''
  const hashed = (prefix, ext) => new RegExp(`^assets/${prefix}-[A-Za-z0-9_-]{6,}\\.${ext}$`)

  it('writes exactly eight files of the expected roles', () => {
    expect(files).toHaveLength(8)
    expect(files).toContain('index.html')
    expect(files).toContain('favicon.svg')
    const roles = [
      hashed('index', 'js'),
      hashed('index', 'css'),
      hashed('vendor-vue', 'js'),
      hashed('vendor-ui', 'js'),
      hashed('vendor-qrcode', 'js'),
    ]
    for (const re of roles) expect(files.filter((f) => re.test(f)), String(re)).toHaveLength(1)
    const svgs = files.filter((f) => f.endsWith('.svg'))
    expect(svgs).toHaveLength(2)
  })

  it('page document loads the app script, preloads the three libraries and links the stylesheet', () => {
    expect(html).toMatch(/<html lang="zh-CN">/)
    expect(html).toMatch(/<meta charset="UTF-8"/)
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0"')
    expect(html).toContain('<title>Harbolite 文件共享(局域网)</title>')
    expect(html).toContain('href="/favicon.svg"')
    expect(html).toContain('<div id="app"></div>')
    const app = files.find((f) => hashed('index', 'js').test(f))
    const css = files.find((f) => hashed('index', 'css').test(f))
    expect(html).toMatch(new RegExp(`<script type="module"[^>]*src="/${app}"`))
    expect(html).toMatch(new RegExp(`<link rel="stylesheet"[^>]*href="/${css}"`))
    const preloads = [...html.matchAll(/<link rel="modulepreload"[^>]*href="\/([^"]+)"/g)].map((m) => m[1]).sort()
    expect(preloads).toEqual(files.filter((f) => /^assets\/vendor-/.test(f)).sort())
  })

  it('carries one SVG that no page references', () => {
    const stray = files.filter((f) => f.endsWith('.svg') && f !== 'favicon.svg')
    expect(stray).toHaveLength(1)
    const texts = files.filter((f) => /\.(html|js|css)$/.test(f)).map((f) => readFileSync(join(dist, f), 'utf8'))
    const base = stray[0].split('/').pop()
    for (const t of texts) expect(t.includes(base)).toBe(false)
  })

  it('the libraries are where they belong', () => {
    const read = (prefix) => readFileSync(join(dist, files.find((f) => hashed(prefix, 'js').test(f))), 'utf8')
    // Markers that survive minification: error texts and option names of each library.
    expect(read('vendor-qrcode')).toMatch(/errorCorrectionLevel/)
    expect(read('vendor-vue')).toMatch(/__VUE_PROD_DEVTOOLS__|__vue_app__/)
    expect(read('vendor-ui')).toMatch(/n-config-provider|naive/i)
  })
})
