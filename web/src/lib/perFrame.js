// Calls `fn` with the latest value at most once per animation frame, and with
// `every` (ms) no sooner than that after the last call; `now` delivers at once
// and drops what was waiting. Without frames (no window, or none drawn yet) a
// 16 ms timer stands in.
export function perFrame(fn, { every = 0 } = {}) {
  const raf = globalThis.requestAnimationFrame
  const schedule = raf ? (cb) => raf(cb) : (cb) => setTimeout(cb, 16)
  const unschedule = raf ? (id) => globalThis.cancelAnimationFrame(id) : (id) => clearTimeout(id)
  let pending = null
  let waiting = null
  let args = null
  let last = -Infinity

  function drop() {
    if (pending !== null) unschedule(pending)
    if (waiting !== null) clearTimeout(waiting)
    pending = null
    waiting = null
    args = null
  }

  function deliver(a) {
    last = performance.now()
    fn(...a)
  }

  function atFrame() {
    pending = schedule(() => {
      pending = null
      const a = args
      args = null
      if (a) deliver(a)
    })
  }

  return {
    soon(...next) {
      args = next
      if (pending !== null || waiting !== null) return
      const wait = last + every - performance.now()
      if (wait <= 0) return atFrame()
      waiting = setTimeout(() => {
        waiting = null
        atFrame()
      }, wait)
    },
    now(...next) {
      drop()
      deliver(next)
    },
    drop,
  }
}
