export const DISK_RESERVE_MAX_MB = 102400

const within = (v, min, max) => Number.isInteger(v) && v >= min && v <= max

// The settings dialog's checks, in order; the first that fails is the one shown.
// Numbers are refused as typed, never rounded or clamped into range.
export function settingsProblem(form) {
  if (!form.uploadDir) return '请选择上传保存路径'
  if (!within(form.port, 1, 65535)) return '端口必须在 1-65535 之间'
  if (form.passwordEnabled && !form.password) return '请填写访问密码'
  if (!within(form.diskMinFreeMb, 0, DISK_RESERVE_MAX_MB))
    return `磁盘软限必须是 0-${DISK_RESERVE_MAX_MB} 之间的整数（MB）`
  return ''
}

// The firewall note and the repair's answer. On Windows the rule is asked for
// behind UAC; on Linux behind the desktop's password prompt (polkit), and only
// when a host firewall is on: `requested` false says none needs a rule.
// Until the platform is known ('') neither prompt is named.
export function firewallNote(platform) {
  if (!platform) return ''
  if (platform === 'linux') return '若端口被修改或 LAN 同事无法访问，点此补一次（需要时会弹出系统密码提示）。'
  return '安装时已尝试自动添加；若端口被修改或 LAN 同事无法访问，点此补一次（会弹 UAC）。'
}

export function firewallRepairToast(platform, result) {
  if (result && result.requested === false) return '未检测到启用的防火墙，无需添加规则'
  if (platform === 'linux') return '已请求添加防火墙规则（请在弹出的系统密码提示中确认）'
  if (!platform) return '已请求添加防火墙规则'
  return '已请求添加防火墙规则（请在弹出的 UAC 中点击允许）'
}
