// Support of the Markdown reading view that touches no document (AppMdReading): the limits of
// its tools, scroll ratios, the find query, match search and mapping onto text nodes, outline
// indentation and the heading passed at the reading line.
(function () {
  'use strict';

  const LIMITS = Object.freeze({
    MD_OUTLINE_MAX: 500,
    MD_FIND_MAX_QUERY: 200,
    MD_FIND_MAX_MATCHES: 1000,
    MD_FIND_MAX_NODES: 20000,
    MD_FIND_MAX_CHARS: 2000000,
    MD_IMAGE_CONCURRENCY: 3,
    FIND_DEBOUNCE_MS: 150,
    COPY_FEEDBACK_MS: 1600,
    COPY_FAILURE_MS: 2600,
    IMAGE_MARGIN_PX: 480,
    READING_LINE_PX: 8,
  });

  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

  function scrollRatio(scrollTop, scrollHeight, clientHeight) {
    const range = Math.max(1, num(scrollHeight) - num(clientHeight));
    const r = num(scrollTop) / range;
    return Math.min(1, Math.max(0, r));
  }

  function scrollTopFor(ratio, scrollHeight, clientHeight) {
    const r = Math.min(1, Math.max(0, num(ratio)));
    return r * Math.max(1, num(scrollHeight) - num(clientHeight));
  }

  function escapeRegExp(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  // What a find query asks for: nothing ("empty"), nothing findable ("blank"), a query over
  // the length limit ("tooLong"), or a literal pattern, case-sensitive only when the query
  // holds an ASCII capital.
  function findQuery(query) {
    const q = typeof query === 'string' ? query : '';
    if (q === '') return { kind: 'empty' };
    if (q.length > LIMITS.MD_FIND_MAX_QUERY) return { kind: 'tooLong' };
    if (q.trim() === '') return { kind: 'blank' };
    const caseSensitive = /[A-Z]/.test(q);
    return { kind: 'ok', caseSensitive, pattern: new RegExp(escapeRegExp(q), caseSensitive ? 'g' : 'gi') };
  }

  // Match ranges [start, end) of a find pattern in a text, empty matches skipped, at most
  // `max` of them (the result says whether more existed).
  function matchesIn(text, pattern, max) {
    const out = [];
    let more = false;
    if (!(pattern instanceof RegExp) || typeof text !== 'string') return { ranges: out, more };
    const re = new RegExp(pattern.source, pattern.flags.includes('g') ? pattern.flags : pattern.flags + 'g');
    let m;
    while ((m = re.exec(text)) !== null) {
      if (m[0].length === 0) {
        re.lastIndex++;
        continue;
      }
      if (out.length >= max) {
        more = true;
        break;
      }
      out.push([m.index, m.index + m[0].length]);
    }
    return { ranges: out, more };
  }

  // Maps a range of a block's text onto the text nodes it was gathered from: `lengths` are
  // the nodes' lengths in order; answers [{node, start, end}] with offsets inside each node.
  function mapRangeSegments(lengths, start, end) {
    const out = [];
    if (!Array.isArray(lengths) || !(end > start)) return out;
    let offset = 0;
    for (let i = 0; i < lengths.length && offset < end; i++) {
      const len = Math.max(0, num(lengths[i]));
      const nodeEnd = offset + len;
      if (nodeEnd > start && len > 0) {
        out.push({ node: i, start: Math.max(0, start - offset), end: Math.min(len, end - offset) });
      }
      offset = nodeEnd;
    }
    return out;
  }

  function outlineIndent(level, minLevel) {
    return Math.min(5, Math.max(0, num(level) - num(minLevel)));
  }

  // Index of the last top at or above `line` in an ascending list, or -1.
  function lastPassed(tops, line) {
    if (!Array.isArray(tops)) return -1;
    let lo = 0;
    let hi = tops.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (num(tops[mid]) <= line) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return found;
  }

  window.AppMdReading = Object.freeze({
    LIMITS,
    scrollRatio,
    scrollTopFor,
    findQuery,
    matchesIn,
    mapRangeSegments,
    outlineIndent,
    lastPassed,
  });
})();
