// Calls `fn` with the latest value at most once per animation frame; `now`
// delivers at once and drops what was waiting. Without frames (no window,
// or none drawn yet) a 16 ms timer stands in.
export function perFrame(fn) {
  const raf = globalThis.requestAnimationFrame
  const schedule = raf ? (cb) => raf(cb) : (cb) => setTimeout(cb, 16)
  const unschedule = raf ? (id) => globalThis.cancelAnimationFrame(id) : (id) => clearTimeout(id)
  let pending = null
  let args = null

  function drop() {
    if (pending !== null) unschedule(pending)
    pending = null
    args = null
  }

  return {
    soon(...next) {
      args = next
      pending ??= schedule(() => {
        pending = null
        const a = args
        args = null
        if (a) fn(...a)
      })
    },
    now(...next) {
      drop()
      fn(...next)
    },
    drop,
  }
}
