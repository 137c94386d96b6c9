import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'

const css = readFileSync(resolve(process.cwd(), 'src/styles/global.css'), 'utf8')

function block(selector) {
  const m = css.match(new RegExp(`(^|\\n)${selector.replace(/[.]/g, '\\.')}\\s*\\{([^}]*)\\}`))
  return m ? m[2] : ''
}
const props = (body) => [...body.matchAll(/(--hb-[a-z0-9-]+)\s*:/g)].map((m) => m[1]).sort()

describe('palette', () => {
  it('every --hb- property has a light and a dark value', () => {
    const light = props(block(':root'))
    const dark = props(block(':root.dark'))
    expect(light.length).toBe(25)
    expect(dark).toEqual(light)
  })
})
