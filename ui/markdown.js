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
  const MARK_OR_BREAK_RE = new RegExp('(' + STASH + '\\d+' + STASH + '|' + BREAK + ')');
  const MARKS_RE = new RegExp('[' + STASH + BREAK + ']', 'g');

  function escapeHtml(value) {
    if (value === null || value === undefined) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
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
  function visibleText(text) {
    return String(text)
      .replace(/`([^`]*)`/g, '$1')
      .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/<[^>]*>/g, '')
      .replace(/\*\*|__|~~|\*|_/g, '');
  }

  function slug(text, registry) {
    let s = visibleText(text).trim().toLowerCase().replace(/\s+/gu, '-');
    s = s.replace(/[^\p{L}\p{N}_-]/gu, '').replace(/^-+|-+$/g, '');
    if (s === '') s = 'section';
    let id = s;
    for (let n = 1; registry.has(id); n++) id = s + '-' + n;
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
    if (/\s/u.test(prev) || OPENERS.has(prev) || isCjk(prev)) return true;
    return false;
  }

  function isStop(ch) {
    if (/\s/u.test(ch) || STOPS.has(ch)) return true;
    const c = ch.charCodeAt(0);
    return c < 0x20 || c === 0x7f;
  }

  // Cuts trailing punctuation; a closing bracket only while the address has more of it than
  // of its opener.
  function trimAutolink(candidate) {
    const counts = {};
    for (const ch of candidate) counts[ch] = (counts[ch] || 0) + 1;
    let end = candidate.length;
    for (;;) {
      const last = candidate[end - 1];
      if (end === 0) break;
      if (TRAIL.has(last)) {
        end--;
        continue;
      }
      const opener = CLOSERS[last];
      if (opener && (counts[last] || 0) > (counts[opener] || 0)) {
        counts[last]--;
        end--;
        continue;
      }
      break;
    }
    return candidate.slice(0, end);
  }

  function autolinks(text, stash) {
    let out = '';
    let i = 0;
    const re = /https?:\/\/|www\./giy;
    while (i < text.length) {
      re.lastIndex = i;
      const prev = i > 0 ? text[i - 1] : undefined;
      if ((text[i] === 'h' || text[i] === 'H' || text[i] === 'w' || text[i] === 'W') && mayStartAfter(prev) && re.test(text)) {
        let end = i;
        while (end < text.length && !isStop(text[end])) end++;
        const candidate = text.slice(i, end);
        if (candidate.length <= AUTOLINK_MAX) {
          const address = trimAutolink(candidate);
          const prefixLen = /^www\./i.test(address) ? 4 : /^https:\/\//i.test(address) ? 8 : 7;
          if (address.length > prefixLen) {
            const href = /^www\./i.test(address) ? 'http://' + address : address;
            out += stash('<a href="' + escapeHtml(href) + '" target="_blank" rel="noreferrer noopener">' +
              escapeHtml(address) + '</a>');
            i += address.length;
            continue;
          }
        }
        out += candidate;
        i = end;
        continue;
      }
      out += text[i];
      i++;
    }
    return out;
  }

  function emphasis(line) {
    return line
      .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
      .replace(/__([^_]+)__/g, '<strong>$1</strong>')
      .replace(/~~([^~]+)~~/g, '<del>$1</del>')
      .replace(/(^|[^\p{L}\p{N}_])\*([^*]+)\*/gu, '$1<em>$2</em>')
      .replace(/(^|[^\p{L}\p{N}_])_([^_]+)_/gu, '$1<em>$2</em>');
  }

  const IMAGE_RE = /!\[([^\]]*)\]\(\s*([^\s)]+)(?:\s+(?:"([^"]*)"|'([^']*)'))?\s*\)/g;
  const LINK_RE = /\[([^\]]+)\]\(\s*([^\s)]+)(?:\s+(?:"([^"]*)"|'([^']*)'))?\s*\)/g;

  function inline(source) {
    const pieces = [];
    const plain = [];
    const stash = (html, text) => {
      pieces.push(html);
      plain.push(text === undefined ? '' : text);
      return STASH + (pieces.length - 1) + STASH;
    };
    // Plain text of a fragment for an attribute: stashed pieces give their own text back.
    const flat = (s) => s.replace(MARK_RE, (_, n) => plain[Number(n)]).replace(BREAK_RE, ' ');

    let s = String(source);
    s = s.replace(/`([^`\n]+)`/g, (_, code) => {
      const text = code.replace(BREAK_RE, ' ');
      return stash('<code>' + escapeHtml(text) + '</code>', text);
    });
    s = s.replace(IMAGE_RE, (_, alt, src, t1, t2) => {
      const altText = flat(alt);
      const safe = safeImageSrc(src);
      if (safe === null) return stash(escapeHtml(altText), altText);
      const title = t1 !== undefined ? t1 : t2;
      return stash('<img class="md-img" data-md-src="' + escapeHtml(safe) + '" alt="' + escapeHtml(altText) + '"' +
        (title !== undefined ? ' title="' + escapeHtml(flat(title)) + '"' : '') +
        ' data-i18n-aria="md.imageZoom">', altText);
    });
    s = s.replace(LINK_RE, (_, label, target, t1, t2) => {
      const labelHtml = escapeHtml(label.replace(BREAK_RE, ' '));
      const labelText = flat(label);
      const link = classifyLink(target);
      if (!link) return stash(labelHtml, labelText);
      const title = t1 !== undefined ? t1 : t2;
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
    // Everything left is file text: escape it, keeping the stash marks.
    s = s.split(MARK_OR_BREAK_RE).map((part, i) => (i % 2 ? part : escapeHtml(part))).join('');
    s = s.split(BREAK).map(emphasis).join('<br>');
    // Pieces may hold marks of pieces stashed before them (code spans in link labels).
    for (let guard = 0; guard < 4 && s.indexOf(STASH) !== -1; guard++) {
      s = s.replace(MARK_RE, (_, n) => pieces[Number(n)]);
    }
    return s;
  }

  // ---- Blocks ------------------------------------------------------------------------------
  const BLANK = /^\s*$/;
  const FENCE = /^\s*(```|~~~)\s*([A-Za-z0-9_+-]*)\s*$/;
  const HEADING = /^(#{1,6})\s+(.*)$/;
  const RULE = /^\s*([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
  const QUOTE = /^\s*>/;
  const LIST = /^([ \t]*)([-*+]|\d+\.)\s+(.*)$/;
  const MAX_NESTING = 32;
  const TABLE_SEP = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)+\|?\s*$/;

  function isFenceClose(line, marker) {
    const t = line.trim();
    return t === marker;
  }

  function isTableStart(lines, i) {
    return lines[i].includes('|') && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1]);
  }

  function startsBlock(lines, i) {
    const line = lines[i];
    return FENCE.test(line) || HEADING.test(line) || RULE.test(line) || QUOTE.test(line) ||
      LIST.test(line) || isTableStart(lines, i);
  }

  function indentWidth(ws) {
    let w = 0;
    for (const ch of ws) w += ch === '\t' ? 4 : 1;
    return w;
  }

  function listInfo(line) {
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

  function tableHtml(lines, i) {
    const header = splitCells(lines[i]);
    const aligns = splitCells(lines[i + 1]).map(alignOf);
    const align = (k) => aligns[k] || 'ta-left';
    let j = i + 2;
    const body = [];
    while (j < lines.length && !BLANK.test(lines[j]) && lines[j].includes('|')) {
      body.push(splitCells(lines[j]));
      j++;
    }
    const cols = header.length;
    let html = '<div class="md-table-wrap"><table class="md-table"><thead><tr>';
    for (let k = 0; k < cols; k++) html += '<th class="' + align(k) + '">' + inline(header[k]) + '</th>';
    html += '</tr></thead><tbody>';
    for (const row of body) {
      html += '<tr>';
      for (let k = 0; k < cols; k++) html += '<td class="' + align(k) + '">' + inline(row[k] || '') + '</td>';
      html += '</tr>';
    }
    html += '</tbody></table></div>';
    return { html, next: j };
  }

  function itemHtml(text) {
    const task = /^\[([ xX])\]\s+(.*)$/.exec(text);
    if (task) {
      const checked = task[1] !== ' ' ? ' checked' : '';
      return '<input type="checkbox" disabled' + checked + '> ' + inline(task[2]);
    }
    return inline(text);
  }

  // One list from line i (lines before `end`); items share the first line's indentation and
  // marker kind, deeper list lines below an item are its children.
  function listAt(lines, i, end, depth) {
    const first = listInfo(lines[i]);
    const tag = first.ordered ? 'ol' : 'ul';
    let html = '<' + tag + '>';
    let j = i;
    while (j < end) {
      const info = listInfo(lines[j]);
      if (!info || info.indent !== first.indent || info.ordered !== first.ordered) break;
      j++;
      const childStart = j;
      while (j < end) {
        const child = listInfo(lines[j]);
        if (!child || child.indent <= first.indent) break;
        j++;
      }
      let children = '';
      if (depth >= MAX_NESTING) {
        // A hostile document cannot nest without bound: deeper items stay one flat list.
        if (j > childStart) {
          children = '<ul>' + lines.slice(childStart, j).map((l) => '<li>' + itemHtml(listInfo(l).text) + '</li>').join('') + '</ul>';
        }
      } else {
        for (let k = childStart; k < j;) {
          const sub = listAt(lines, k, j, depth + 1);
          children += sub.html;
          k = sub.next;
        }
      }
      html += '<li>' + itemHtml(info.text) + children + '</li>';
    }
    html += '</' + tag + '>';
    return { html, next: j };
  }

  function paragraphText(lines) {
    let out = '';
    for (let k = 0; k < lines.length; k++) {
      let line = lines[k].replace(/^\s+/, '');
      const last = k === lines.length - 1;
      if (last) {
        out += line.replace(/\s+$/, '');
        break;
      }
      const slashes = /\\+$/.exec(line);
      if (slashes && slashes[0].length % 2 === 1) {
        out += line.slice(0, -1) + BREAK;
      } else if (/ {2,}$/.test(line)) {
        out += line.replace(/ +$/, '') + BREAK;
      } else {
        out += line.replace(/\s+$/, '') + ' ';
      }
    }
    return out;
  }

  function renderBlocks(lines, registry, depth) {
    const out = [];
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (BLANK.test(line)) {
        i++;
        continue;
      }
      const fence = FENCE.exec(line);
      if (fence) {
        const marker = fence[1];
        const code = [];
        i++;
        while (i < lines.length && !isFenceClose(lines[i], marker)) code.push(lines[i++]);
        i++;
        out.push(codeHtml(fence[2], code.join('\n')));
        continue;
      }
      const heading = HEADING.exec(line);
      if (heading) {
        const level = heading[1].length;
        const id = slug(heading[2], registry);
        out.push('<h' + level + ' id="' + escapeHtml(id) + '">' + inline(heading[2]) +
          '<a class="md-anchor" href="#' + escapeHtml(id) + '" tabindex="-1" aria-hidden="true">#</a></h' + level + '>');
        i++;
        continue;
      }
      if (RULE.test(line)) {
        out.push('<hr>');
        i++;
        continue;
      }
      if (QUOTE.test(line)) {
        const inner = [];
        while (i < lines.length && QUOTE.test(lines[i])) inner.push(lines[i++].replace(/^\s*> ?/, ''));
        // Past the nesting bound the rest of the quote is its text.
        const body = depth >= MAX_NESTING ? '<p>' + inline(paragraphText(inner)) + '</p>' : renderBlocks(inner, registry, depth + 1);
        out.push('<blockquote>' + body + '</blockquote>');
        continue;
      }
      if (LIST.test(line)) {
        const list = listAt(lines, i, lines.length, depth + 1);
        out.push(list.html);
        i = list.next;
        continue;
      }
      if (isTableStart(lines, i)) {
        const table = tableHtml(lines, i);
        out.push(table.html);
        i = table.next;
        continue;
      }
      const para = [line];
      i++;
      while (i < lines.length && !BLANK.test(lines[i]) && !startsBlock(lines, i)) para.push(lines[i++]);
      out.push('<p>' + inline(paragraphText(para)) + '</p>');
    }
    return out.join('\n');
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
        const m = FENCE.exec(line);
        if (m && m[1] === fence && m[2] === '') fence = null;
        continue;
      }
      const open = FENCE.exec(line);
      if (open) {
        fence = open[1];
        continue;
      }
      if (FM_CLOSE.test(line)) {
        const rows = lines.slice(1, i);
        const filled = rows.some((r) => !BLANK.test(r));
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
      if (BLANK.test(row)) continue;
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
    const registry = new Set();
    if (!fm) return renderBlocks(lines, registry, 0);
    return frontmatterHtml(fm.rows) + '\n' + renderBlocks(fm.rest, registry, 0);
  }

  window.AppMarkdown = Object.freeze({ render, escapeHtml, classifyLink, safeImageSrc, slug });
})();
