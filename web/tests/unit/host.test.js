import { describe, expect, it } from 'vitest'
import { firewallNote, firewallRepairToast, settingsProblem } from '../../src/lib/settingsRules.js'
import { clipboardToast, newestFirst } from '../../src/lib/shareListView.js'
import { textCounter } from '../../src/lib/textShare.js'
import { auditKind, formatLogTime } from '../../src/lib/auditLog.js'
import { servedInterfaces } from '../../src/lib/shareAddresses.js'

const valid = { uploadDir: '/srv/up', port: 18888, passwordEnabled: false, password: '', diskMinFreeMb: 500 }

describe('settings dialog rules', () => {
  it.each([
    [{ uploadDir: '' }, '请选择上传保存路径'],
    // The folder rule wins over a bad port.
    [{ uploadDir: '', port: 0 }, '请选择上传保存路径'],
    [{ port: null }, '端口必须在 1-65535 之间'],
    [{ port: 0 }, '端口必须在 1-65535 之间'],
    [{ port: 65536 }, '端口必须在 1-65535 之间'],
    [{ port: 1 }, ''],
    [{ port: 65535 }, ''],
    // Typed as a fraction, a port is refused rather than rounded.
    [{ port: 8080.5 }, '端口必须在 1-65535 之间'],
    [{ port: '8080' }, '端口必须在 1-65535 之间'],
    [{ passwordEnabled: true, password: '' }, '请填写访问密码'],
    [{ port: 0, passwordEnabled: true, password: '' }, '端口必须在 1-65535 之间'],
    [{ passwordEnabled: true, password: ' ' }, ''],
    // Switched off, a leftover empty password passes.
    [{ passwordEnabled: false, password: '' }, ''],
    // The disk reserve is refused out of range, never clamped; 0 turns the check off.
    [{ diskMinFreeMb: 0 }, ''],
    [{ diskMinFreeMb: 102400 }, ''],
    [{ diskMinFreeMb: 102401 }, '磁盘软限必须是 0-102400 之间的整数（MB）'],
    [{ diskMinFreeMb: -1 }, '磁盘软限必须是 0-102400 之间的整数（MB）'],
    [{ diskMinFreeMb: 100.5 }, '磁盘软限必须是 0-102400 之间的整数（MB）'],
    [{ diskMinFreeMb: null }, '磁盘软限必须是 0-102400 之间的整数（MB）'],
    [{ passwordEnabled: true, password: '', diskMinFreeMb: -1 }, '请填写访问密码'],
  ])('%o -> %s', (change, expected) => {
    expect(settingsProblem({ ...valid, ...change })).toBe(expected)
  })
})

describe('firewall texts', () => {
  it.each([
    ['linux', { requested: true }, '已请求添加防火墙规则（请在弹出的系统密码提示中确认）'],
    ['linux', { requested: false }, '未检测到启用的防火墙，无需添加规则'],
    ['windows', { requested: true }, '已请求添加防火墙规则（请在弹出的 UAC 中点击允许）'],
    ['windows', null, '已请求添加防火墙规则（请在弹出的 UAC 中点击允许）'],
  ])('%s, %o -> %s', (platform, result, expected) => {
    expect(firewallRepairToast(platform, result)).toBe(expected)
  })

  it('names UAC only on Windows', () => {
    expect(firewallNote('linux')).not.toContain('UAC')
    expect(firewallNote('linux')).toContain('系统密码提示')
    expect(firewallNote('windows')).toContain('UAC')
    expect(firewallRepairToast('', { requested: true })).not.toContain('UAC')
  })
})

describe('share addresses', () => {
  const list = [
    { name: 'lo', ip: '127.0.0.1', isIpv6: false, isLoopback: true },
    { name: 'eth0', ip: '192.168.1.9', isIpv6: false, isLoopback: false },
    { name: 'eth0', ip: 'fd00::2', isIpv6: true, isLoopback: false },
    { name: 'eth0', ip: 'fe80::fc:ff:fe00:1', isIpv6: true, isLoopback: false },
    { name: 'eth0', ip: 'FEBF::1', isIpv6: true, isLoopback: false },
    { name: 'eth0', ip: 'fec0::1', isIpv6: true, isLoopback: false },
    { name: 'lo', ip: '::1', isIpv6: true, isLoopback: true },
  ]
  it.each([
    [false, ['127.0.0.1', '192.168.1.9']],
    // Bound to ::, IPv4 too; link-local fe80::/10 never, whatever the case.
    [true, ['127.0.0.1', '192.168.1.9', 'fd00::2', 'fec0::1', '::1']],
  ])('bindIpv6 %s', (bindIpv6, ips) => {
    expect(servedInterfaces(list, bindIpv6).map((i) => i.ip)).toEqual(ips)
  })
})

describe('share list view', () => {
  it('sorts newest first and keeps the held order for equal times', () => {
    const held = [
      { id: 'a', createdAt: 5 },
      { id: 'b', createdAt: 7 },
      { id: 'c', createdAt: 5 },
      { id: 'd', createdAt: 7 },
    ]
    expect(newestFirst(held).map((x) => x.id)).toEqual(['b', 'd', 'a', 'c'])
    expect(held.map((x) => x.id)).toEqual(['a', 'b', 'c', 'd'])
  })

  it('counts UTF-16 code units and flags texts over 2000', () => {
    expect(textCounter('x'.repeat(2000))).toEqual({ over: false, text: '2000 / 2000 字' })
    expect(textCounter('x'.repeat(2001))).toEqual({ over: true, text: '2001 / 2000 字 · 超长将转为 .txt 文件上传' })
    expect(textCounter('😀').text).toBe('2 / 2000 字')
  })

  it('words the clipboard toast: image with its size, text cut after 30 units', () => {
    expect(clipboardToast({ kind: 'file', name: 'clipboard-1.png', size: 1536 })).toBe(
      '已分享剪贴板图片：clipboard-1.png（1.5 KB）',
    )
    expect(clipboardToast({ kind: 'text', name: 'a'.repeat(30) })).toBe(`已分享剪贴板文本：${'a'.repeat(30)}`)
    expect(clipboardToast({ kind: 'text', name: 'b'.repeat(31) })).toBe(`已分享剪贴板文本：${'b'.repeat(30)}...`)
  })
})

describe('access log view', () => {
  it('labels known kinds and shows an unknown one as it is', () => {
    expect(auditKind('login_fail')).toEqual({ label: '登录失败', type: 'error' })
    expect(auditKind('download')).toEqual({ label: '下载', type: 'default' })
    expect(auditKind('future_kind')).toEqual({ label: 'future_kind', type: 'default' })
    expect(auditKind('toString')).toEqual({ label: 'toString', type: 'default' })
  })

  it('shows local time as YYYY-MM-DD HH:MM:SS', () => {
    const ts = new Date(2026, 2, 7, 9, 5, 3).getTime() / 1000
    expect(formatLogTime(ts)).toBe('2026-03-07 09:05:03')
  })
})
