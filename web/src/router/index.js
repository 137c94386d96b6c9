import { createRouter, createWebHashHistory, createWebHistory } from 'vue-router'
import { isDesktop } from '../env.js'
import HostConsole from '../views/host/HostConsole.vue'
import GuestShell from '../views/guest/GuestShell.vue'

export function buildRoutes(desktop) {
  return [
    { path: '/', name: 'host', component: HostConsole, meta: { requiresDesktop: true } },
    { path: '/s', name: 'guest', component: GuestShell },
    // The query and fragment travel along: a link shared with parameters keeps them.
    {
      path: '/:pathMatch(.*)*',
      redirect: (to) => ({ path: desktop ? '/' : '/s', query: to.query, hash: to.hash }),
    },
  ]
}

// A browser that opens the share URL (the server root) lands on the guest page.
export function desktopGuard(desktop) {
  return (to) => {
    if (!desktop && to.meta.requiresDesktop) return { name: 'guest' }
    return true
  }
}

// The desktop window loads index.html from its own asset origin, so there the
// route lives in the fragment.
export function createAppRouter({ desktop = isDesktop, history } = {}) {
  const router = createRouter({
    history: history ?? (desktop ? createWebHashHistory() : createWebHistory()),
    routes: buildRoutes(desktop),
  })
  router.beforeEach(desktopGuard(desktop))
  return router
}

export default createAppRouter
