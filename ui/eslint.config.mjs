// Lint of the page scripts, run by the suite (tests/style). Each file is a plain script of the
// one window page (no modules): they share the page's globals, and the vendor libraries from
// node_modules are not ours to lint.
import js from '@eslint/js';
import globals from 'globals';

// Helpers one page script defines on the window for the later ones, used by bare name. Every
// other shared object is reached as window.<Name> (window.api, window.App, ...).
const pageGlobals = Object.fromEntries(
  [
    ...['t', 'hasText', 'getLang', 'setLang', 'applyI18n'], // i18n.js
    ...['el', 'icon', 'setText', 'setAttr', 'setHidden', 'fmtBytes', 'fmtRate', 'fmtTime'], // ui.js
  ].map((name) => [name, 'readonly']),
);

export default [
  { ignores: ['node_modules/', 'vendor/'] },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: 'script',
      globals: { ...globals.browser, ...pageGlobals },
    },
    rules: {
      // `catch (_)` and unused trailing parameters of callbacks are the tree's habit.
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
    },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'module', globals: { ...globals.node } },
  },
];
