import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The program embeds exactly what lands in dist/: the page, its icon, one
// application script and stylesheet, and three library scripts that the page
// preloads. Every module from node_modules must fall into one of the groups,
// otherwise the bundler makes extra shared chunks. The QR encoder is CommonJS:
// the app reaches it only through src/vendor/qrcode.js, which sits in the
// encoder's group, or the interop helpers would become a fourth library chunk.
const nm = (names) => new RegExp(`[\\\\/]node_modules[\\\\/](?:${names.join('|')})[\\\\/]`)

const qrcode = nm(['qrcode', 'dijkstrajs'])
const framework = nm(['vue', '@vue', 'vue-router', 'pinia', 'birpc', 'hookable', 'perfect-debounce'])

export default defineConfig({
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 1500,
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            {
              name: 'vendor-qrcode',
              test: (id) => qrcode.test(id) || /[\\/]src[\\/]vendor[\\/]qrcode\.js$/.test(id),
              priority: 30,
            },
            { name: 'vendor-vue', test: framework, priority: 20 },
            // The component kit, its icons and all of their helpers.
            { name: 'vendor-ui', test: /[\\/]node_modules[\\/]/, priority: 10 },
          ],
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
  },
})
