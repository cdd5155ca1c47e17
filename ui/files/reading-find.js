// Find in the Markdown reading view.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const Reading = window.AppMdReading;
  const F = App.files;
  const P = App.filesShared;
  const { MD_BLOCK_SELECTOR, MD_SKIP_TAGS, MD_SKIP_CLASSES, L, mdv, mdEls, isPreviewVisible, paneTop,
    cancelPendingRestore, closeOutline } = P;

  // ---- Find ----
  function highlightRegistry() {
    return typeof CSS !== 'undefined' && CSS.highlights && typeof window.Highlight === 'function' ? CSS.highlights : null;
  }

  function clearFindHighlights() {
    const reg = highlightRegistry();
    if (reg) {
      reg.delete('md-find');
      reg.delete('md-find-current');
    }
  }

  function newFindState() {
    return { query: null, matches: [], current: -1, token: 0, timer: 0, capped: null, tooLong: false, noHighlight: !highlightRegistry() };
  }

  function openFind() {
    if (!isPreviewVisible()) return;
    const s = mdEls();
    closeOutline(false);
    if (!mdv.find) mdv.find = newFindState();
    s.findbar.hidden = false;
    s.host.classList.add('find-open');
    s.findBtn.setAttribute('aria-expanded', 'true');
    s.findInput.focus();
    s.findInput.select();
    if (s.findInput.value !== mdv.find.query) runMarkdownFind(s.findInput.value);
  }

  function closeFind(returnFocus) {
    const s = mdEls();
    if (mdv.find && mdv.find.timer) clearTimeout(mdv.find.timer);
    if (mdv.find) {
      mdv.find.matches = [];
      mdv.find.query = null;
    }
    clearFindHighlights();
    if (!s.findbar) return;
    const wasOpen = !s.findbar.hidden;
    s.findbar.hidden = true;
    s.host.classList.remove('find-open');
    s.findBtn.setAttribute('aria-expanded', 'false');
    s.findCount.textContent = '';
    s.findCount.removeAttribute('title');
    s.findInput.value = '';
    if (returnFocus && wasOpen) s.findBtn.focus();
  }

  function skippedElement(n) {
    return MD_SKIP_TAGS.has(n.tagName.toUpperCase()) || n.hidden ||
      (!!n.classList && MD_SKIP_CLASSES.some((c) => n.classList.contains(c)));
  }

  function insideSkipped(node, root) {
    for (let n = node; n && n !== root; n = n.parentNode) {
      if (n.nodeType === 1 && skippedElement(n)) return true;
    }
    return false;
  }

  function runMarkdownFind(query) {
    const s = mdEls();
    if (!mdv.find) mdv.find = newFindState();
    const f = mdv.find;
    f.token++;
    f.matches = [];
    f.current = -1;
    f.capped = null;
    f.tooLong = false;
    f.query = query;
    clearFindHighlights();
    const q = Reading.findQuery(query);
    if (q.kind === 'empty') {
      paintFindCount();
      return;
    }
    if (q.kind === 'tooLong') {
      f.tooLong = true;
      paintFindCount();
      return;
    }
    if (q.kind === 'ok') scanForMatches(s.preview, q.pattern, f);
    if (f.matches.length) {
      f.current = 0;
      paintFindHighlights();
      scrollToMatch();
    }
    paintFindCount();
  }

  function scanForMatches(preview, pattern, f) {
    let nodes = 0;
    let chars = 0;
    const blocks = preview.querySelectorAll(MD_BLOCK_SELECTOR);
    for (const block of blocks) {
      if (insideSkipped(block, preview)) continue;
      const texts = [];
      let stop = false;
      const walker = document.createTreeWalker(block, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
        acceptNode(n) {
          if (n.nodeType === 1) {
            if (n !== block && (n.matches(MD_BLOCK_SELECTOR) || skippedElement(n))) return NodeFilter.FILTER_REJECT;
            return NodeFilter.FILTER_SKIP;
          }
          return NodeFilter.FILTER_ACCEPT;
        },
      });
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const len = n.data.length;
        if (len === 0) continue;
        if (nodes >= L.MD_FIND_MAX_NODES) {
          f.capped = 'nodes';
          stop = true;
          break;
        }
        if (chars + len > L.MD_FIND_MAX_CHARS) {
          f.capped = 'chars';
          stop = true;
          break;
        }
        nodes++;
        chars += len;
        texts.push(n);
      }
      if (texts.length) {
        const lengths = texts.map((n) => n.data.length);
        const text = texts.map((n) => n.data).join('');
        const room = L.MD_FIND_MAX_MATCHES - f.matches.length;
        const found = Reading.matchesIn(text, pattern, room);
        for (const [a, b] of found.ranges) {
          const ranges = Reading.mapRangeSegments(lengths, a, b).map((seg) => {
            const r = document.createRange();
            r.setStart(texts[seg.node], seg.start);
            r.setEnd(texts[seg.node], seg.end);
            return r;
          });
          if (ranges.length) f.matches.push({ ranges, block });
        }
        if (found.more) {
          f.capped = 'matches';
          stop = true;
        }
      }
      if (stop) break;
    }
  }

  function paintFindHighlights() {
    const reg = highlightRegistry();
    const f = mdv.find;
    if (!reg || !f) return;
    const others = [];
    let current = [];
    f.matches.forEach((m, i) => {
      if (i === f.current) current = m.ranges;
      else others.push(...m.ranges);
    });
    reg.set('md-find', new window.Highlight(...others));
    reg.set('md-find-current', new window.Highlight(...current));
  }

  function scrollToMatch() {
    const f = mdv.find;
    const s = mdEls();
    if (!f || f.current < 0 || !f.matches[f.current]) return;
    const rect = f.matches[f.current].ranges[0].getBoundingClientRect();
    const p = s.preview;
    const top = p.scrollTop + rect.top - paneTop(p) - p.clientHeight / 3;
    p.scrollTop = Math.max(0, top);
    cancelPendingRestore();
  }

  function paintFindCount() {
    const s = mdEls();
    const f = mdv.find;
    if (!s.findCount || !f) return;
    let text = '';
    let tip = '';
    const total = f.matches.length;
    if (f.tooLong) {
      text = t('md.find.queryTooLong');
    } else if (f.query === null || f.query === '') {
      text = '';
    } else if (f.capped === 'matches') {
      text = (f.current + 1) + '/' + total + '+';
      tip = t('md.find.capped', { n: total });
    } else if (f.capped) {
      text = total ? (f.current + 1) + '/' + total : t('md.find.scanCapped');
      tip = t('md.find.scanCapped');
    } else if (total) {
      text = (f.current + 1) + '/' + total;
    } else {
      text = t('md.find.none');
    }
    if (f.noHighlight && text !== '') tip = tip ? tip + ' · ' + t('md.find.noHighlight') : t('md.find.noHighlight');
    s.findCount.textContent = text;
    if (tip) s.findCount.title = tip;
    else s.findCount.removeAttribute('title');
  }

  function stepFind(delta) {
    const f = mdv.find;
    if (!f || !f.matches.length) return;
    f.current = (f.current + delta + f.matches.length) % f.matches.length;
    paintFindHighlights();
    scrollToMatch();
    paintFindCount();
  }

  function onFindInput(ev) {
    if (ev.isComposing) return;
    if (!mdv.find) mdv.find = newFindState();
    const f = mdv.find;
    if (f.timer) clearTimeout(f.timer);
    f.timer = setTimeout(() => {
      f.timer = 0;
      if (mdv.find === f) runMarkdownFind(mdEls().findInput.value);
    }, L.FIND_DEBOUNCE_MS);
  }

  function onFindKey(ev) {
    if (ev.isComposing) return;
    if (ev.key === 'Enter') {
      ev.preventDefault();
      const f = mdv.find || (mdv.find = newFindState());
      if (f.timer) {
        clearTimeout(f.timer);
        f.timer = 0;
      }
      const value = mdEls().findInput.value;
      if (value !== f.query) runMarkdownFind(value);
      else stepFind(ev.shiftKey ? -1 : 1);
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      closeFind(true);
    }
  }

  F.refreshFindText = function () {
    paintFindCount();
    const s = mdEls();
    if (s.outlineCapped && !s.outlineCapped.hidden) s.outlineCapped.textContent = t('md.outline.capped', { n: L.MD_OUTLINE_MAX });
    if (s.host) applyI18n(s.host);
    if (s.preview) {
      for (const v of s.preview.querySelectorAll('.md-mermaid-view.md-mermaid-zoomable')) v.setAttribute('aria-label', t('md.mermaidZoom'));
    }
  };

  Object.assign(P, { clearFindHighlights, openFind, closeFind, stepFind, onFindInput, onFindKey });
})();
