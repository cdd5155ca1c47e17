// The page's own Markdown renderer (AppMarkdown): a fixed subset of Markdown turned into an
// HTML string for the reading view. Documents may be hostile: no raw HTML passes, every piece
// of file text is escaped, link and image addresses are filtered by scheme, and the places the
// reading view enhances later are marked with data attributes. Pure: touches no document.
(function () {
  'use strict';

  const STASH = '\u0000';
  const BREAK = '\u0001';
  // Built from the marks so the patterns show what they stand for.
  const MARK_RE = new RegExp(STASH + '(\\d+)' + STASH, 'g');
  const BREAK_RE = new RegExp(BREAK, 'g');
  const MARKS_RE = new RegExp('[' + STASH + BREAK + ']', 'g');
  const MARKED = new RegExp('[' + STASH + BREAK + ']');
  const EMPHASIS_MARK = /[*_~]/;

  const HTML_SPECIAL = /[&<>"']/;

  function escapeHtml(value) {
    if (value === null || value === undefined) return '';
    const s = String(value);
    if (!HTML_SPECIAL.test(s)) return s;
    return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  // White space as the patterns' \s sees it (and trim() removes).
  function isSpace(c) {
    if (c <= 32) return c === 32 || (c >= 9 && c <= 13);
    return c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 ||
      c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
  }

  // ---- Links and images --------------------------------------------------------------------
  function unwrapTarget(target) {
    let t = String(target || '').trim();
    if (t.startsWith('<')) t = t.slice(1);
    if (t.endsWith('>')) t = t.slice(0, -1);
    return t;
  }

  const DRIVE = /^[A-Za-z]:[/\\]/;
  const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;
  const WEB = /^(https?|mailto):/i;

  // {kind: 'web' | 'inpage' | 'file', target} or null when the target makes no link.
  function classifyLink(raw) {
    const t = unwrapTarget(raw);
    if (t === '' || t === '#') return null;
    if (t.startsWith('#')) return { kind: 'inpage', target: t };
    if (DRIVE.test(t)) return { kind: 'file', target: t };
    if (WEB.test(t)) return { kind: 'web', target: t };
    if (SCHEME.test(t)) return null;
    if (t.startsWith('//')) return null;
    return { kind: 'file', target: t };
  }

  const IMAGE_DATA = /^data:image\/(png|jpeg|jpg|gif|webp|svg\+xml|bmp|x-icon|avif);base64,/i;

  function safeImageSrc(raw) {
    const t = unwrapTarget(raw);
    if (t === '') return null;
    if (/^https?:/i.test(t) || IMAGE_DATA.test(t) || DRIVE.test(t)) return t;
    if (SCHEME.test(t)) return null;
    return t;
  }

  // ---- Slugs -------------------------------------------------------------------------------
  // Drops link or image syntax (`bang`), keeping the label or alt text. An attempt that fails
  // fails for every opener before the same "]" as well, so the scan never goes back.
  function dropLinkSyntax(s, bang) {
    const open = bang ? '![' : '[';
    let out = '';
    let last = 0;
    let p = s.indexOf(open);
    while (p >= 0) {
      const from = p + open.length;
      const close = s.indexOf(']', from);
      if (close < 0) break;
      if (s.charCodeAt(close + 1) !== 40) {
        p = s.indexOf(open, close + 1);
        continue;
      }
      const end = s.indexOf(')', close + 2);
      if (end < 0) break;
      out += s.slice(last, p) + s.slice(from, close);
      last = end + 1;
      p = s.indexOf(open, last);
    }
    return last === 0 ? s : out + s.slice(last);
  }

  function dropTags(s) {
    let out = '';
    let last = 0;
    let p = s.indexOf('<');
    while (p >= 0) {
      const end = s.indexOf('>', p + 1);
      if (end < 0) break;
      out += s.slice(last, p);
      last = end + 1;
      p = s.indexOf('<', last);
    }
    return last === 0 ? s : out + s.slice(last);
  }

  function visibleText(text) {
    let s = String(text);
    if (s.indexOf('`') >= 0) s = s.replace(/`([^`]*)`/g, '$1');
    s = dropTags(dropLinkSyntax(dropLinkSyntax(s, true), false));
    // Every "*" and "_" goes, and "~" in pairs: runs of the first two at once.
    return EMPHASIS_MARK.test(s) ? s.replace(/[*_]+|~~/g, '') : s;
  }

  function trimDashes(s) {
    let a = 0;
    let b = s.length;
    while (a < b && s.charCodeAt(a) === 45) a++;
    while (b > a && s.charCodeAt(b - 1) === 45) b--;
    return s.slice(a, b);
  }

  // The next suffix to try per base, per registry: the registry only grows, so the first free
  // suffix of a base never goes down, and repeated headings cost one step each.
  const NEXT_SUFFIX = new WeakMap();
  const SLUG_PLAIN = /^[a-z0-9_-]*$/;
  const SLUG_SIMPLE = /^[A-Za-z0-9 -]*$/;

  function slug(text, registry) {
    let s = String(text);
    if (SLUG_SIMPLE.test(s)) {
      // Letters, digits, blanks and dashes only: nothing to drop.
      s = trimDashes(s.trim().toLowerCase().replace(/ +/g, '-'));
    } else {
      s = visibleText(s).trim().toLowerCase().replace(/\s+/gu, '-');
      if (!SLUG_PLAIN.test(s)) s = s.replace(/[^\p{L}\p{N}_-]+/gu, '');
      s = trimDashes(s);
    }
    if (s === '') s = 'section';
    let id = s;
    if (registry.has(id)) {
      let next = NEXT_SUFFIX.get(registry);
      if (!next) {
        next = new Map();
        NEXT_SUFFIX.set(registry, next);
      }
      let n = next.get(s) || 1;
      while (registry.has(s + '-' + n)) n++;
      id = s + '-' + n;
      next.set(s, n + 1);
    }
    registry.add(id);
    return id;
  }

  // ---- Inline rules ------------------------------------------------------------------------
  const OPENERS = new Set(['(', '<', '[', '{', "'", '"', '“', '‘', '（', '【', '《', '「', '『', '，', '。',
    '、', '；', '：', '！', '？', '）', '】', '》', '」', '』', '”', '’', BREAK]);
  const STOPS = new Set(['<', '>', "'", '"', '，', '。', '、', '；', '：', '！', '？', '（', '）', '【', '】', '《',
    '》', '「', '」', '『', '』', '“', '”', '‘', '’', '…']);
  const TRAIL = new Set(['.', ',', ';', ':', '!', '?', "'", '"', '“', '‘', '（', '【', '《', '「', '『', '，',
    '。', '、', '；', '：', '！', '？', '）', '】', '》', '」', '』', '”', '’']);
  const CLOSERS = { ')': '(', ']': '[', '}': '{' };
  const AUTOLINK_MAX = 2048;

  function isCjk(ch) {
    const c = ch.codePointAt(0);
    return (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff);
  }

  function mayStartAfter(prev) {
    if (prev === undefined) return true;
    return isSpace(prev.charCodeAt(0)) || OPENERS.has(prev) || isCjk(prev);
  }

  function isStop(ch) {
    const c = ch.charCodeAt(0);
    if (c < 0x7f) return c <= 0x20 || c === 60 || c === 62 || c === 39 || c === 34;
    return c === 0x7f || isSpace(c) || STOPS.has(ch);
  }

  // Cuts trailing punctuation; a closing bracket only while the address has more of it than
  // of its opener.
  function trimAutolink(candidate) {
    const counts = { '(': 0, ')': 0, '[': 0, ']': 0, '{': 0, '}': 0 };
    for (let i = 0; i < candidate.length; i++) {
      const c = candidate.charCodeAt(i);
      if (c === 40 || c === 41 || c === 91 || c === 93 || c === 123 || c === 125) counts[candidate[i]]++;
    }
    let end = candidate.length;
    for (;;) {
      const last = candidate[end - 1];
      if (end === 0) break;
      if (TRAIL.has(last)) {
        end--;
        continue;
      }
      const opener = CLOSERS[last];
      if (opener && counts[last] > counts[opener]) {
        counts[last]--;
        end--;
        continue;
      }
      break;
    }
    return candidate.slice(0, end);
  }

  // Bare web addresses, found by their start; stash marks are control characters, so no
  // address runs into a finished piece, and the scan only goes forward.
  function autolinks(text, stash) {
    const starts = /https?:\/\/|www\./gi;
    let out = '';
    let last = 0;
    let m;
    while ((m = starts.exec(text)) !== null) {
      const i = m.index;
      if (!mayStartAfter(i > 0 ? text[i - 1] : undefined)) {
        starts.lastIndex = i + 1;
        continue;
      }
      let end = i;
      while (end < text.length && !isStop(text[end])) end++;
      starts.lastIndex = end;
      const candidate = text.slice(i, end);
      if (candidate.length > AUTOLINK_MAX) continue;
      const address = trimAutolink(candidate);
      const prefixLen = /^www\./i.test(address) ? 4 : /^https:\/\//i.test(address) ? 8 : 7;
      if (address.length <= prefixLen) continue;
      const href = /^www\./i.test(address) ? 'http://' + address : address;
      out += text.slice(last, i) + stash('<a href="' + escapeHtml(href) + '" target="_blank" rel="noreferrer noopener">' +
        escapeHtml(address) + '</a>');
      last = i + address.length;
      starts.lastIndex = last;
    }
    return last === 0 ? text : out + text.slice(last);
  }

  // Each rule runs only where its mark occurs (the tags a rule writes hold no mark, so the
  // test before a later rule sees what that rule would).
  function emphasis(line) {
    if (!EMPHASIS_MARK.test(line)) return line;
    let s = line;
    if (s.indexOf('**') >= 0) s = s.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
    if (s.indexOf('__') >= 0) s = s.replace(/__([^_]+)__/g, '<strong>$1</strong>');
    if (s.indexOf('~~') >= 0) s = s.replace(/~~([^~]+)~~/g, '<del>$1</del>');
    if (s.indexOf('*') >= 0) s = s.replace(/(^|[^\p{L}\p{N}_])\*([^*]+)\*/gu, '$1<em>$2</em>');
    if (s.indexOf('_') >= 0) s = s.replace(/(^|[^\p{L}\p{N}_])_([^_]+)_/gu, '$1<em>$2</em>');
    return s;
  }

  // The first index at or after i holding `ch` (-1: none). The answer is remembered, so
  // queries that move forward cost one scan of the text in all.
  function seeker(s, ch) {
    let from = 0;
    let found = -2;
    return (i) => {
      if (found !== -2 && i >= from && (found === -1 || i <= found)) return found;
      from = i;
      found = s.indexOf(ch, i);
      return found;
    };
  }

  // The end of the run of characters that `inside` (a code test) accepts, from i; remembered
  // like a seeker's answer.
  function spanner(s, inside) {
    let from = 0;
    let end = -1;
    return (i) => {
      if (end >= 0 && i >= from && i <= end) return end;
      let j = i;
      while (j < s.length && inside(s.charCodeAt(j))) j++;
      from = i;
      end = j;
      return j;
    };
  }

  // A target character: not white space, not ")", and not a mark, so a target never holds a
  // finished piece or a hard break.
  function isTargetChar(c) {
    return c !== 41 && c > 1 && !isSpace(c);
  }

  // Where the parts of a link's tail end. Each look-up has its own memory, and every one of
  // them only moves forward as the rule goes left to right, so no failed attempt costs more
  // than a few steps.
  function tailIndex(s) {
    return {
      close: seeker(s, ']'),
      spaceAfterOpen: spanner(s, isSpace),
      target: spanner(s, isTargetChar),
      spaceAfterTarget: spanner(s, isSpace),
      dq: seeker(s, '"'),
      sq: seeker(s, "'"),
      spaceAfterTitle: spanner(s, isSpace),
    };
  }

  // The tail of a link or image from `at` (just after "]("): optional white space, a target,
  // optionally white space and a title in double or single quotes, optional white space, ")".
  function linkTail(s, ix, at) {
    const start = ix.spaceAfterOpen(at);
    const stop = ix.target(start);
    if (stop === start) return null;
    const target = s.slice(start, stop);
    const c = s.charCodeAt(stop);
    if (c === 41) return { target, title: undefined, end: stop + 1 };
    if (stop >= s.length || !isSpace(c)) return null;
    const w = ix.spaceAfterTarget(stop);
    const q = s.charCodeAt(w);
    if (q === 34 || q === 39) {
      const k = (q === 34 ? ix.dq : ix.sq)(w + 1);
      if (k >= 0) {
        const after = ix.spaceAfterTitle(k + 1);
        if (s.charCodeAt(after) === 41) return { target, title: s.slice(w + 1, k), end: after + 1 };
      }
    }
    if (q === 41) return { target, title: undefined, end: w + 1 };
    return null;
  }

  // One pass of the image rule (`bang`) or the link rule, left to right as a global pattern
  // would go: "![" or "[", a label up to the first "]" (not empty for links), "](", then the
  // tail. An attempt that fails fails for every opener before the same "]" too, so the scan
  // goes on after that "]". `make(label, target, title)` answers the replacement.
  function linkRule(s, bang, make) {
    const open = bang ? '![' : '[';
    let p = s.indexOf(open);
    if (p < 0 || s.indexOf('](') < 0) return s;
    const ix = tailIndex(s);
    let out = '';
    let last = 0;
    while (p >= 0) {
      const from = p + open.length;
      const close = ix.close(from);
      if (close < 0) break;
      const tail = (bang || close > from) && s.charCodeAt(close + 1) === 40 ? linkTail(s, ix, close + 2) : null;
      if (tail) {
        out += s.slice(last, p) + make(s.slice(from, close), tail.target, tail.title);
        last = tail.end;
        p = s.indexOf(open, last);
      } else {
        p = s.indexOf(open, close + 1);
      }
    }
    return last === 0 ? s : out + s.slice(last);
  }

  // Text that no inline rule can touch and that escaping leaves alone.
  const INLINE_SPECIAL = new RegExp('[`[*_~&<>"\'' + BREAK + ']');
  const ADDRESS_START = /https?:\/\/|www\./i;

  // Code spans: text between two backticks, at least one character, no line feed (what a
  // global pattern would take, left to right). `make(code)` answers the replacement.
  function codeSpans(s, make) {
    let p = s.indexOf('`');
    if (p < 0) return s;
    let out = '';
    let last = 0;
    let lf = s.indexOf('\n');
    while (p >= 0) {
      const q = s.indexOf('`', p + 1);
      if (q < 0) break;
      while (lf >= 0 && lf <= p) lf = s.indexOf('\n', p + 1);
      if (q === p + 1 || (lf >= 0 && lf < q)) {
        p = q;
        continue;
      }
      out += s.slice(last, p) + make(s.slice(p + 1, q));
      last = q + 1;
      p = s.indexOf('`', last);
    }
    return last === 0 ? s : out + s.slice(last);
  }

  function inline(source) {
    let s = String(source);
    if (!INLINE_SPECIAL.test(s) && !ADDRESS_START.test(s)) return s;
    const pieces = [];
    const plain = [];
    const stash = (html, text) => {
      pieces.push(html);
      plain.push(text === undefined ? '' : text);
      return STASH + (pieces.length - 1) + STASH;
    };
    // Plain text of a fragment for an attribute: stashed pieces give their own text back.
    const flat = (s) => (MARKED.test(s) ? s.replace(MARK_RE, (_, n) => plain[Number(n)]).replace(BREAK_RE, ' ') : s);

    s = codeSpans(s, (code) => {
      const text = code.indexOf(BREAK) < 0 ? code : code.replace(BREAK_RE, ' ');
      return stash('<code>' + escapeHtml(text) + '</code>', text);
    });
    s = linkRule(s, true, (alt, src, title) => {
      const altText = flat(alt);
      const safe = safeImageSrc(src);
      if (safe === null) return stash(escapeHtml(altText), altText);
      return stash('<img class="md-img" data-md-src="' + escapeHtml(safe) + '" alt="' + escapeHtml(altText) + '"' +
        (title !== undefined ? ' title="' + escapeHtml(flat(title)) + '"' : '') +
        ' data-i18n-aria="md.imageZoom">', altText);
    });
    s = linkRule(s, false, (label, target, title) => {
      // The label keeps the marks of the pieces inside it (code spans, images): they are
      // content of the link, put back with everything else.
      const labelHtml = escapeHtml(label.replace(BREAK_RE, ' '));
      const labelText = flat(label);
      const link = classifyLink(target);
      if (!link) return stash(labelHtml, labelText);
      const titleAttr = title !== undefined ? ' title="' + escapeHtml(flat(title)) + '"' : '';
      const href = escapeHtml(link.target);
      if (link.kind === 'web') {
        return stash('<a href="' + href + '"' + titleAttr + ' target="_blank" rel="noreferrer noopener">' +
          labelHtml + '</a>', labelText);
      }
      if (link.kind === 'inpage') {
        return stash('<a class="md-inpage-link" href="' + href + '"' + titleAttr + '>' + labelHtml + '</a>', labelText);
      }
      const fileTitle = title !== undefined ? flat(title) : link.target;
      return stash('<a class="md-file-link" data-md-href="' + href + '" title="' + escapeHtml(fileTitle) +
        '" tabindex="0" role="link">' + labelHtml + '</a>', labelText);
    });
    s = autolinks(s, stash);
    // Everything left is file text (the marks hold no character that escaping changes).
    s = escapeHtml(s);
    s = s.indexOf(BREAK) < 0 ? emphasis(s) : s.split(BREAK).map(emphasis).join('<br>');
    return pieces.length ? putBack(s, pieces) : s;
  }

  // Puts the stashed pieces back; a piece may hold marks of pieces stashed before it (the
  // code spans and images of a link label), each put back once.
  function putBack(s, pieces) {
    const done = [];
    const expand = (text) => {
      let at = text.indexOf(STASH);
      if (at < 0) return text;
      let out = '';
      let last = 0;
      while (at >= 0) {
        const end = text.indexOf(STASH, at + 1);
        const n = Number(text.slice(at + 1, end));
        if (done[n] === undefined) done[n] = expand(pieces[n]);
        out += text.slice(last, at) + done[n];
        last = end + 1;
        at = text.indexOf(STASH, last);
      }
      return out + text.slice(last);
    };
    return expand(s);
  }

  // ---- Blocks ------------------------------------------------------------------------------
  // Every block pattern is anchored and has no two neighbouring parts that can take the same
  // characters, so a failing line costs one look at it: white space around a line is trimmed
  // first where a pattern would otherwise try every split of a run of blanks.
  const FENCE = /^(```|~~~)\s*([A-Za-z0-9_+-]*)$/;
  const HEADING = /^(#{1,6})\s+([^]*)$/;
  const LIST = /^([ \t]*)([-*+]|\d+\.)\s+([^]*)$/;
  const TASK = /^\[([ xX])\]\s+([^]*)$/;
  const SEPARATOR_CELL = /^:?-{3,}:?$/;
  const MAX_NESTING = 32;
  // Empty cells drawn one by one for short table rows, per document; past it a row's missing
  // cells are one spanning cell, so a wide header over many short rows stays linear.
  const PAD_CELLS_MAX = 65536;

  function isBlank(line) {
    return line.trim() === '';
  }

  // Thematic break: optional white space, then three or more of one of "-", "*", "_", with
  // blanks and tabs between and after.
  function isRule(line) {
    let i = 0;
    while (i < line.length && isSpace(line.charCodeAt(i))) i++;
    const mark = line.charCodeAt(i);
    if (mark !== 45 && mark !== 42 && mark !== 95) return false;
    let count = 0;
    for (; i < line.length; i++) {
      const c = line.charCodeAt(i);
      if (c === mark) count++;
      else if (c !== 32 && c !== 9) return false;
    }
    return count >= 3;
  }

  // A quote line without its ">" and one blank after it.
  function unquote(line) {
    let i = 0;
    while (isSpace(line.charCodeAt(i))) i++;
    i++;
    if (line.charCodeAt(i) === 32) i++;
    return line.slice(i);
  }

  // The first character after leading white space (NaN on a blank line).
  function leadOf(line) {
    let i = 0;
    while (i < line.length && isSpace(line.charCodeAt(i))) i++;
    return line.charCodeAt(i);
  }

  // [marker, label] of a fence line, or null.
  function fenceOf(line) {
    const lead = leadOf(line);
    if (lead !== 96 && lead !== 126) return null;
    const m = FENCE.exec(line.trim());
    return m ? [m[1], m[2]] : null;
  }

  function headingOf(line) {
    return line.charCodeAt(0) === 35 ? HEADING.exec(line) : null;
  }

  function isQuote(line) {
    return leadOf(line) === 62;
  }

  function isFenceClose(line, marker) {
    const t = line.trim();
    return t === marker;
  }

  // Optional outer bars, at least two cells separated by bars, each of optional ":", three or
  // more "-", optional ":".
  function isSeparatorRow(line) {
    let t = line.trim();
    if (t.startsWith('|')) t = t.slice(1);
    if (t.endsWith('|')) t = t.slice(0, -1);
    const cells = t.split('|');
    return cells.length >= 2 && cells.every((c) => SEPARATOR_CELL.test(c.trim()));
  }

  function isTableStart(lines, i) {
    return lines[i].includes('|') && i + 1 < lines.length && isSeparatorRow(lines[i + 1]);
  }

  function startsBlock(lines, i) {
    const line = lines[i];
    return fenceOf(line) !== null || headingOf(line) !== null || isRule(line) || isQuote(line) ||
      listInfo(line) !== null || isTableStart(lines, i);
  }

  function indentWidth(ws) {
    let w = 0;
    for (const ch of ws) w += ch === '\t' ? 4 : 1;
    return w;
  }

  function listInfo(line) {
    const lead = leadOf(line);
    if (lead !== 45 && lead !== 42 && lead !== 43 && !(lead >= 48 && lead <= 57)) return null;
    const m = LIST.exec(line);
    if (!m) return null;
    return { indent: indentWidth(m[1]), ordered: /\d/.test(m[2]), text: m[3] };
  }

  function codeHead(label) {
    return '<div class="md-code-head"><span class="md-code-lang">' + escapeHtml(label) + '</span>' +
      '<button class="md-code-copy" type="button" data-md-copy data-i18n-title="md.copy" data-i18n-aria="md.copy">' +
      '<svg class="ic" aria-hidden="true"><use href="#i-copy"/></svg><span data-i18n="md.copy"></span></button></div>';
  }

  function mermaidHtml(label, code) {
    return '<div class="md-code md-mermaid">' + codeHead(label) +
      '<pre class="md-mermaid-src"><code class="language-mermaid">' + escapeHtml(code) + '</code></pre>' +
      '<div class="md-mermaid-view" hidden></div><p class="md-mermaid-error" hidden></p></div>';
  }

  function codeHtml(label, code) {
    if (label && label.toLowerCase() === 'mermaid') return mermaidHtml(label, code);
    const attrs = label ? ' class="language-' + escapeHtml(label) + '" data-md-lang="' + escapeHtml(label) + '"' : '';
    return '<div class="md-code">' + codeHead(label || 'text') + '<pre><code' + attrs + '>' +
      escapeHtml(code) + '</code></pre></div>';
  }

  function splitCells(row) {
    let t = row.trim();
    if (t.startsWith('|')) t = t.slice(1);
    if (t.endsWith('|')) t = t.slice(0, -1);
    return t.split('|').map((c) => c.trim());
  }

  function alignOf(cell) {
    const c = cell.trim();
    if (c.startsWith(':') && c.endsWith(':') && c.length > 1) return 'ta-center';
    if (c.endsWith(':')) return 'ta-right';
    return 'ta-left';
  }

  function tableHtml(lines, i, doc) {
    const header = splitCells(lines[i]);
    const aligns = splitCells(lines[i + 1]).map(alignOf);
    const align = (k) => aligns[k] || 'ta-left';
    let j = i + 2;
    const body = [];
    while (j < lines.length && !isBlank(lines[j]) && lines[j].includes('|')) {
      body.push(splitCells(lines[j]));
      j++;
    }
    const cols = header.length;
    let html = '<div class="md-table-wrap"><table class="md-table"><thead><tr>';
    for (let k = 0; k < cols; k++) html += '<th class="' + align(k) + '">' + inline(header[k]) + '</th>';
    html += '</tr></thead><tbody>';
    for (const row of body) {
      html += '<tr>';
      const filled = Math.min(row.length, cols);
      for (let k = 0; k < filled; k++) html += '<td class="' + align(k) + '">' + inline(row[k]) + '</td>';
      const missing = cols - filled;
      if (missing > 1 && missing > doc.padLeft) {
        html += '<td class="' + align(filled) + '" colspan="' + missing + '"></td>';
      } else {
        doc.padLeft -= missing;
        for (let k = filled; k < cols; k++) html += '<td class="' + align(k) + '"></td>';
      }
      html += '</tr>';
    }
    html += '</tbody></table></div>';
    return { html, next: j };
  }

  function itemHtml(text) {
    const task = TASK.exec(text);
    if (task) {
      const checked = task[1] !== ' ' ? ' checked' : '';
      return '<input type="checkbox" disabled' + checked + '> ' + inline(task[2]);
    }
    return inline(text);
  }

  // The list reading of line k (k >= first), each line read once however deep the nesting
  // looks at it again; a list looks only at the lines from its first one on, in order.
  function listReader(lines, first) {
    const infos = [];
    return (k) => {
      while (infos.length <= k - first) infos.push(listInfo(lines[first + infos.length]));
      return infos[k - first];
    };
  }

  // One list from line i (lines before `end`); items share the first line's indentation and
  // marker kind, deeper list lines below an item are its children. `info` is the list's
  // reader (listReader).
  function listAt(lines, info, i, end, depth) {
    const first = info(i);
    const tag = first.ordered ? 'ol' : 'ul';
    let html = '<' + tag + '>';
    let j = i;
    while (j < end) {
      const item = info(j);
      if (!item || item.indent !== first.indent || item.ordered !== first.ordered) break;
      j++;
      const childStart = j;
      while (j < end) {
        const child = info(j);
        if (!child || child.indent <= first.indent) break;
        j++;
      }
      let children = '';
      if (depth >= MAX_NESTING) {
        // A hostile document cannot nest without bound: deeper items stay one flat list.
        if (j > childStart) {
          children = '<ul>';
          for (let k = childStart; k < j; k++) children += '<li>' + itemHtml(info(k).text) + '</li>';
          children += '</ul>';
        }
      } else {
        for (let k = childStart; k < j;) {
          const sub = listAt(lines, info, k, j, depth + 1);
          children += sub.html;
          k = sub.next;
        }
      }
      html += '<li>' + itemHtml(item.text) + children + '</li>';
    }
    html += '</' + tag + '>';
    return { html, next: j };
  }

  function trailingCount(line, code) {
    let n = 0;
    while (n < line.length && line.charCodeAt(line.length - 1 - n) === code) n++;
    return n;
  }

  function paragraphText(lines) {
    let out = '';
    for (let k = 0; k < lines.length; k++) {
      const line = lines[k].trimStart();
      if (k === lines.length - 1) {
        out += line.trimEnd();
        break;
      }
      if (trailingCount(line, 92) % 2 === 1) {
        out += line.slice(0, -1) + BREAK;
        continue;
      }
      const blanks = trailingCount(line, 32);
      out += blanks >= 2 ? line.slice(0, line.length - blanks) + BREAK : line.trimEnd() + ' ';
    }
    return out;
  }

  // `doc`: what the blocks of one document share (the slug registry, the padding budget).
  // Blocks go into `out` (blocks of one level separated by a line feed), so a nested quote
  // adds its blocks where they stand instead of copying its whole text into each level above.
  function renderBlocks(lines, doc, depth, out) {
    let blocks = 0;
    const emit = (html) => {
      if (blocks++) out.push('\n');
      out.push(html);
    };
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (isBlank(line)) {
        i++;
        continue;
      }
      const fence = fenceOf(line);
      if (fence) {
        const marker = fence[0];
        const code = [];
        i++;
        while (i < lines.length && !isFenceClose(lines[i], marker)) code.push(lines[i++]);
        i++;
        emit(codeHtml(fence[1], code.join('\n')));
        continue;
      }
      const heading = headingOf(line);
      if (heading) {
        const level = heading[1].length;
        const id = slug(heading[2], doc.registry);
        emit('<h' + level + ' id="' + escapeHtml(id) + '">' + inline(heading[2]) +
          '<a class="md-anchor" href="#' + escapeHtml(id) + '" tabindex="-1" aria-hidden="true">#</a></h' + level + '>');
        i++;
        continue;
      }
      if (isRule(line)) {
        emit('<hr>');
        i++;
        continue;
      }
      if (isQuote(line)) {
        const inner = [];
        while (i < lines.length && isQuote(lines[i])) inner.push(unquote(lines[i++]));
        emit('<blockquote>');
        // Past the nesting bound the rest of the quote is its text.
        if (depth >= MAX_NESTING) out.push('<p>' + inline(paragraphText(inner)) + '</p>');
        else renderBlocks(inner, doc, depth + 1, out);
        out.push('</blockquote>');
        continue;
      }
      if (listInfo(line)) {
        const list = listAt(lines, listReader(lines, i), i, lines.length, depth + 1);
        emit(list.html);
        i = list.next;
        continue;
      }
      if (isTableStart(lines, i)) {
        const table = tableHtml(lines, i, doc);
        emit(table.html);
        i = table.next;
        continue;
      }
      const para = [line];
      i++;
      while (i < lines.length && !isBlank(lines[i]) && !startsBlock(lines, i)) para.push(lines[i++]);
      emit('<p>' + inline(paragraphText(para)) + '</p>');
    }
  }

  // ---- Front matter ------------------------------------------------------------------------
  const FM_OPEN = /^---\s*$/;
  const FM_CLOSE = /^(---|\.\.\.)\s*$/;
  const FM_KEY = /^[A-Za-z0-9_.-]+\s*:/;

  function splitFrontmatter(lines) {
    if (!lines.length || !FM_OPEN.test(lines[0])) return null;
    let fence = null;
    for (let i = 1; i < lines.length && i <= 100; i++) {
      const line = lines[i];
      if (fence) {
        const m = fenceOf(line);
        if (m && m[0] === fence && m[1] === '') fence = null;
        continue;
      }
      const open = fenceOf(line);
      if (open) {
        fence = open[0];
        continue;
      }
      if (FM_CLOSE.test(line)) {
        const rows = lines.slice(1, i);
        const filled = rows.some((r) => !isBlank(r));
        const keyed = rows.some((r) => FM_KEY.test(r.trim()));
        if (!filled || !keyed) return null;
        return { rows, rest: lines.slice(i + 1) };
      }
    }
    return null;
  }

  function frontmatterHtml(rows) {
    let html = '<div class="md-frontmatter">';
    for (const row of rows) {
      if (isBlank(row)) continue;
      const colon = row.indexOf(':');
      if (colon < 0) {
        html += '<div class="md-fm-row"><span class="md-fm-val md-fm-wide">' + escapeHtml(row.trim()) + '</span></div>';
      } else {
        html += '<div class="md-fm-row"><span class="md-fm-key">' + escapeHtml(row.slice(0, colon).trim()) +
          '</span><span class="md-fm-val">' + escapeHtml(row.slice(colon + 1).trim()) + '</span></div>';
      }
    }
    return html + '</div>';
  }

  function render(text) {
    const source = text === null || text === undefined ? '' : String(text);
    const lines = source.replace(MARKS_RE, '').replace(/\r\n?/g, '\n').split('\n');
    const fm = splitFrontmatter(lines);
    const doc = { registry: new Set(), padLeft: PAD_CELLS_MAX };
    const out = [];
    if (fm) out.push(frontmatterHtml(fm.rows), '\n');
    renderBlocks(fm ? fm.rest : lines, doc, 0, out);
    return out.join('');
  }

  window.AppMarkdown = Object.freeze({ render, escapeHtml, classifyLink, safeImageSrc, slug });
})();
