import { onBeforeUpdate, onUpdated } from 'vue'

// Keeps what a guest is reading where it is when the component's update puts
// entries above it (new cards arrive at the top). Chromium anchors scrolling
// by itself; WebKit does not, so the first card still on screen is measured
// before the update and the scroller moved by its shift after it. At the top
// nothing is held: new cards then show as they come.
export function useScrollAnchor(scroller, selector = 'article') {
  let anchor = null

  onBeforeUpdate(() => {
    anchor = null
    const box = scroller.value
    if (!box || box.scrollTop <= 0) return
    const top = box.getBoundingClientRect().top
    for (const el of box.querySelectorAll(selector)) {
      const y = el.getBoundingClientRect()
      if (y.bottom > top) {
        anchor = { el, y: y.top }
        return
      }
    }
  })

  onUpdated(() => {
    const held = anchor
    anchor = null
    const box = scroller.value
    if (!held || !box || !held.el.isConnected) return
    const shift = held.el.getBoundingClientRect().top - held.y
    if (Math.abs(shift) >= 1) box.scrollTop += shift
  })
}
