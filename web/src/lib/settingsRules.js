// The settings dialog's checks, in order; the first that fails is the one shown.
export function settingsProblem(form) {
  if (!form.uploadDir) return '请选择上传保存路径'
  const port = form.port
  if (typeof port !== 'number' || !Number.isFinite(port) || port < 1 || port > 65535) return '端口必须在 1-65535 之间'
  if (form.passwordEnabled && !form.password) return '请填写访问密码'
  return ''
}
