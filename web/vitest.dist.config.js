import { defineConfig } from 'vitest/config'

// Checks of the production build in dist/; run after `npm run build`.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/dist/**/*.test.js'],
  },
})
