// Texts that other processes wrote (approval requests, task records, the bridge's messages),
// shown so that what a person sees is what runs: every character that changes how text looks
// without showing itself appears as a visible escape such as "\u{1B}", "\u{202E}" or
// "\u{E0041}" instead of being obeyed or hidden. The same set and the same form as the console
// clients'.
(function () {
  'use strict';

  // Ascending and apart, so the search stops at the first range that begins above the
  // character. Every default-ignorable code point (soft hyphen, joiners and zero-width
  // characters, direction marks, embeddings, overrides and isolates, the Hangul fillers,
  // variation selectors, tags and the code points kept for more of them), and the line and
  // paragraph separators and interlinear annotation characters, which break or hide a line.
  const HIDDEN = [
    [0x00ad, 0x00ad], [0x034f, 0x034f], [0x061c, 0x061c], [0x115f, 0x1160],
    [0x17b4, 0x17b5], [0x180b, 0x180f], [0x200b, 0x200f], [0x2028, 0x202e],
    [0x2060, 0x206f], [0x3164, 0x3164], [0xfe00, 0xfe0f], [0xfeff, 0xfeff],
    [0xffa0, 0xffa0], [0xfff0, 0xfffb], [0x1bca0, 0x1bca3], [0x1d173, 0x1d17a],
    [0xe0000, 0xe0fff],
  ];

  // C0 and C1 controls, DEL, and the ranges above.
  function isHidden(c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    for (const [first, last] of HIDDEN) {
      if (c < first) return false;
      if (c <= last) return true;
    }
    return false;
  }

  // The text with every hidden character as "\u{XXXX}" (upper-case hexadecimal, no leading
  // zeros), a tab as "\t", a carriage return as "\r" and a line feed as "\n"; a lone surrogate
  // as U+FFFD. opts.lineBreaks keeps line feeds; opts.log also keeps tabs and drops the CR of a
  // CR LF.
  function show(text, opts) {
    const keepLf = !!(opts && (opts.lineBreaks || opts.log));
    const keepTab = !!(opts && opts.log);
    const s = String(text === null || text === undefined ? '' : text);
    let out = '';
    for (let i = 0; i < s.length;) {
      const c = s.codePointAt(i);
      const ch = String.fromCodePoint(c);
      i += ch.length;
      if (c === 0x0a) out += keepLf ? '\n' : '\\n';
      else if (c === 0x09) out += keepTab ? '\t' : '\\t';
      else if (c === 0x0d) out += keepTab && s.charCodeAt(i) === 0x0a ? '' : '\\r';
      else if (c >= 0xd800 && c <= 0xdfff) out += '\ufffd';
      else if (isHidden(c)) out += '\\u{' + c.toString(16).toUpperCase() + '}';
      else out += ch;
    }
    return out;
  }

  window.VisibleText = Object.freeze({ isHidden, show });
})();
