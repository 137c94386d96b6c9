import { defineConfig, globalIgnores } from 'eslint/config'
import globals from 'globals'
import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import skipFormatting from '@vue/eslint-config-prettier/skip-formatting'

export default defineConfig([
  { name: 'app/files-to-lint', files: ['**/*.{js,mjs,vue}'] },
  globalIgnores(['**/dist/**', '**/coverage/**']),
  { languageOptions: { globals: { ...globals.browser } } },
  js.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    name: 'app/node-side',
    files: ['tests/**', '*.config.js'],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    // Functions handed to page.evaluate run in the foundations harness page,
    // which puts these on window.
    name: 'app/harness-page',
    files: ['tests/e2e/foundations.e2e.mjs'],
    languageOptions: {
      globals: {
        hb: 'readonly',
        up: 'readonly',
        inits: 'readonly',
        events: 'readonly',
        list: 'readonly',
        sync: 'readonly',
      },
    },
  },
  {
    // Leaving a key out of a copy is written as a rest pattern with a throwaway name.
    name: 'app/rest-omit',
    rules: { 'no-unused-vars': ['error', { ignoreRestSiblings: true }] },
  },
  skipFormatting,
])
