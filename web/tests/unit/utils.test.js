import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  copyText,
  displayName,
  errorText,
  fileKind,
  formatRelativeTime,
  formatSize,
  pickShareIp,
  shortenPath,
  textFileName,
  textToFile,
} from '../../src/lib/utils.js'

afterEach(() => {
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [4 * 1048576, '4.0 MB'],
    [1073741824, '1.00 GB'],
    [5 * 1073741824, '5.00 GB'],
  ])('%d bytes -> %s', (n, text) => expect(formatSize(n)).toBe(text))
})

describe('formatRelativeTime', () => {
  const now = Date.UTC(2026, 2, 7, 12, 0, 0)
  const ago = (s) => now / 1000 - s
  it.each([
    [0, ''],
    [undefined, ''],
    [ago(59.9), '刚刚'],
    [ago(60), '1分钟前'],
    [ago(59 * 60), '59分钟前'],
    [ago(23 * 3600 + 59 * 60), '23小时前'],
    [ago(-600), '刚刚'],
  ])('%s -> %s', (t, text) => expect(formatRelativeTime(t, now)).toBe(text))

  it('a day or more shows the local month-day and time without a year', () => {
    const t = ago(86400)
    const d = new Date(t * 1000)
    const pad = (v) => String(v).padStart(2, '0')
    expect(formatRelativeTime(t, now)).toBe(
      `${d.getMonth() + 1}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`,
    )
    const early = new Date(2026, 2, 7, 9, 5).getTime() / 1000
    expect(formatRelativeTime(early, early * 1000 + 2 * 86400e3)).toBe('3-07 09:05')
  })
})

describe('fileKind', () => {
  it.each([
    ['photo.JPG', '', 'image'],
    ['x', 'image/heic', 'image'],
    ['clip.webm', '', 'video'],
    ['a.bin', 'video/mp4', 'video'],
    ['song.m4a', '', 'audio'],
    ['a.gz', '', 'archive'],
    ['zip', '', 'archive'],
    ['doc.pdf', 'application/pdf', 'pdf'],
    ['sheet.xlsx', '', 'office'],
    ['notes.md', 'text/markdown', 'text'],
    ['conf.yml', '', 'text'],
    ['page.html', 'text/html', 'code'],
    ['App.vue', '', 'code'],
    ['README', '', 'file'],
    ['archive.tar.bz2', '', 'file'],
    ['weird.', 'text/plain', 'file'],
  ])('%s (%s) is %s', (name, mime, kind) => expect(fileKind(name, mime)).toBe(kind))
})

describe('pickShareIp', () => {
  const v4 = (ip, isLoopback = false) => ({ name: 'n', ip, isIpv6: false, isLoopback })
  const v6 = (ip, isLoopback = false) => ({ name: 'n', ip, isIpv6: true, isLoopback })
  it.each([
    [[v4('127.0.0.1', true), v4('169.254.3.4'), v4('192.168.1.9')], '192.168.1.9'],
    [[v4('172.200.0.1'), v4('10.0.0.2')], '172.200.0.1'],
    [[v4('169.254.3.4'), v6('fe80::1')], '169.254.3.4'],
    [[v6('::1', true), v6('fe80::1'), v6('2001:db8::2')], 'fe80::1'],
    [[v4('127.0.0.1', true), v6('::1', true)], '127.0.0.1'],
    [[], '127.0.0.1'],
  ])('%j -> %s', (list, ip) => expect(pickShareIp(list)).toBe(ip))
})

describe('textFileName and textToFile', () => {
  it.each([
    ['\n   \r\n a:b*c \nrest', 'abc.txt'],
    ['x'.repeat(30), `${'x'.repeat(20)}.txt`],
    ['  \n\t\n ', '文本分享.txt'],
    ['<>|?"*', '文本分享.txt'],
    ['a\u0001b/c\\d', 'abcd.txt'],
    ['  hello world  ', 'hello world.txt'],
  ])('%j -> %s', (text, name) => expect(textFileName(text)).toBe(name))

  it('respects the maximum and trims what the cut leaves', () => {
    expect(textFileName('abc def', 4)).toBe('abc.txt')
  })

  it('builds a UTF-8 text file whose modification time differs each time', async () => {
    const now = vi.spyOn(Date, 'now')
    now.mockReturnValueOnce(1000).mockReturnValueOnce(2000)
    const a = textToFile('你好\nworld')
    const b = textToFile('你好\nworld')
    expect(a.name).toBe('你好.txt')
    expect(a.type).toBe('text/plain;charset=utf-8')
    expect(a.size).toBe(new TextEncoder().encode('你好\nworld').length)
    expect(await a.text()).toBe('你好\nworld')
    expect(a.lastModified).not.toBe(b.lastModified)
  })
})

describe('shortenPath and errorText', () => {
  it('keeps 44 units and cuts longer paths to 43', () => {
    const p44 = 'a'.repeat(44)
    expect(shortenPath(p44)).toBe(p44)
    const p45 = `${'b'.repeat(20)}${'c'.repeat(25)}`
    const short = shortenPath(p45)
    expect(short).toHaveLength(43)
    expect(short).toBe(`${'b'.repeat(18)}...${'c'.repeat(22)}`)
  })

  it.each([
    [new Error('boom'), 'boom'],
    ['command x not found', 'command x not found'],
    [{ message: 'plain' }, 'plain'],
    [42, '42'],
    [null, 'null'],
  ])('%s -> %s', (e, text) => expect(errorText(e)).toBe(text))
})

describe('displayName', () => {
  it.each([
    ['invoice\u202Efdp.exe', 'invoice<U+202E>fdp.exe'],
    ['\u202Aa\u202Bb\u202Cc\u202Dd', '<U+202A>a<U+202B>b<U+202C>c<U+202D>d'],
    ['x\u2066y\u2067z\u2068w\u2069.txt', 'x<U+2066>y<U+2067>z<U+2068>w<U+2069>.txt'],
    // Marks and letters of right-to-left scripts are text, not controls.
    ['\u200Fשלום.txt', '\u200Fשלום.txt'],
    ['report 2026.pdf', 'report 2026.pdf'],
    ['', ''],
    [undefined, ''],
  ])('%j -> %j', (name, shown) => expect(displayName(name)).toBe(shown))
})

describe('copyText', () => {
  it('gives false for a missing value without touching the clipboard', async () => {
    const writeText = vi.fn()
    vi.stubGlobal('navigator', { clipboard: { writeText } })
    vi.stubGlobal('isSecureContext', true)
    expect(await copyText(null)).toBe(false)
    expect(await copyText(undefined)).toBe(false)
    expect(writeText).not.toHaveBeenCalled()
  })

  it('uses the async clipboard on a secure page', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined)
    vi.stubGlobal('navigator', { clipboard: { writeText } })
    vi.stubGlobal('isSecureContext', true)
    expect(await copyText(12)).toBe(true)
    expect(writeText).toHaveBeenCalledWith('12')
  })

  it('on a plain-HTTP page runs the legacy copy, removes its field and restores the selection', async () => {
    vi.stubGlobal('isSecureContext', false)
    document.body.innerHTML = '<p id="p">keep me selected</p>'
    const range = document.createRange()
    range.selectNodeContents(document.getElementById('p'))
    document.getSelection().removeAllRanges()
    document.getSelection().addRange(range)
    let copied = null
    document.execCommand = vi.fn(() => {
      copied = document.querySelector('textarea')?.value
      return true
    })
    expect(await copyText('hello')).toBe(true)
    expect(copied).toBe('hello')
    expect(document.querySelector('textarea')).toBeNull()
    expect(document.getSelection().toString()).toBe('keep me selected')

    document.execCommand = vi.fn(() => {
      throw new Error('denied')
    })
    expect(await copyText('x')).toBe(false)
    expect(document.querySelector('textarea')).toBeNull()
  })
})
