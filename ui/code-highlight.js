// Colouring rules for the code blocks of the Markdown reading view (AppCodeHighlight): a fence
// label picks the language (never the content), and two budgets bound the work a hostile
// document can cause. Pure: touches no document.
(function () {
  'use strict';

  const BLOCK_LIMIT = 65536;
  const DOCUMENT_LIMIT = 262144;

  const ALIASES = {
    js: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript',
    ts: 'typescript', tsx: 'typescript',
    sh: 'bash', zsh: 'bash', shell: 'bash',
    yml: 'yaml',
    py: 'python',
    rs: 'rust',
    md: 'markdown', markdown: 'markdown',
    'c++': 'cpp', cc: 'cpp', cxx: 'cpp', hpp: 'cpp',
    cs: 'csharp',
    htm: 'xml', html: 'xml',
  };
  const PLAIN = new Set(['text', 'txt', 'plain']);

  // The highlighter's language for a fence label, or null for plain text. `knows` tells
  // whether the highlighter has a language.
  function resolveLanguage(label, knows) {
    if (typeof label !== 'string') return null;
    const key = label.trim().toLowerCase();
    if (key === '' || PLAIN.has(key)) return null;
    const lang = Object.prototype.hasOwnProperty.call(ALIASES, key) ? ALIASES[key] : key;
    try {
      return typeof knows === 'function' && knows(lang) ? lang : null;
    } catch (_) {
      return null;
    }
  }

  // For the blocks' lengths in document order, which ones may be coloured: a block above the
  // block limit is skipped (its length still counts), and once the running total passes the
  // document limit that block and every later one stay plain.
  function selectBlocks(lengths) {
    const out = [];
    let total = 0;
    let spent = false;
    for (const raw of Array.isArray(lengths) ? lengths : []) {
      const len = Number.isFinite(raw) && raw > 0 ? raw : 0;
      total += len;
      if (total > DOCUMENT_LIMIT) spent = true;
      out.push(!spent && len <= BLOCK_LIMIT);
    }
    return out;
  }

  window.AppCodeHighlight = Object.freeze({ BLOCK_LIMIT, DOCUMENT_LIMIT, resolveLanguage, selectBlocks });
})();
