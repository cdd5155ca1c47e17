// The Markdown mode of the open document and its reading view: rendering, the reading
// position and the outline.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const Md = window.AppMarkdown;
  const Reading = window.AppMdReading;
  const F = App.files;
  const P = App.filesShared;
  const { byId, byIds, filesViewVisible, editor, textView, isTextDoc, canPreview, setEditorAreaVisible,
    refreshEditorActions } = P;

  // ---- Markdown mode -----------------------------------------------------------------------
  // The view shown takes the keyboard unless `options.focus` is false.
  function setMdMode(mode, options) {
    const focus = !options || options.focus !== false;
    const doc = App.state.openFile;
    if (!isTextDoc(doc) || !doc.markdown) return;
    const next = mode === 'preview' && canPreview(doc) ? 'preview' : 'edit';
    const was = doc.mdMode;
    if (next === 'preview' && was !== 'preview') captureSourceScroll(doc);
    if (next === 'edit' && was === 'preview') capturePreviewScroll(doc);
    doc.mdMode = next;
    if (next === 'preview') {
      if (doc.viewMode !== 'source') {
        F.resetStructuredView();
        doc.viewMode = 'source';
      }
      setEditorAreaVisible(false);
      setMarkdownVisible(true);
      refreshEditorActions();
      F.renderMarkdownPreview();
      const preview = byId('markdown-preview');
      if (preview && focus) preview.focus({ preventScroll: true });
    } else {
      P.closeImagePreview(false);
      setMarkdownVisible(false);
      setEditorAreaVisible(true);
      refreshEditorActions();
      if (was === 'preview') restoreEditorScroll(doc);
      F.syncGutter();
      const view = textView();
      if (view && !doc.readOnly && focus) view.focus();
    }
  }
  F.setMdMode = setMdMode;

  F.toggleMdMode = function () {
    const doc = App.state.openFile;
    if (!isTextDoc(doc) || !doc.markdown) return;
    setMdMode(doc.mdMode === 'preview' ? 'edit' : 'preview');
  };

  // ---- Markdown reading view -----------------------------------------------------------------
  const MD_HEADING_SELECTOR = 'h1,h2,h3,h4,h5,h6';
  const MD_BLOCK_SELECTOR = 'p,li,td,th,h1,h2,h3,h4,h5,h6,pre,dt,dd,.md-fm-row';
  const MD_SKIP_TAGS = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'SVG']);
  const MD_SKIP_CLASSES = ['md-anchor', 'md-code-copy', 'md-code-lang', 'md-mermaid-view'];
  const L = Reading.LIMITS;

  const mdv = {
    token: 0,
    bound: false,
    previewBound: null,
    outline: [],
    find: null,
    images: null,
    scrollFrame: 0,
    restoreFrame: 0,
    lightboxOpener: null,
    lightboxKeys: null,
    hljs: null,
    mermaid: null,
  };

  const mdEls = () => byIds({
    host: 'markdown-host',
    preview: 'markdown-preview',
    outlineBtn: 'btn-md-outline',
    findBtn: 'btn-md-find',
    findbar: 'md-findbar',
    findInput: 'md-find-input',
    findCount: 'md-find-count',
    findPrev: 'md-find-prev',
    findNext: 'md-find-next',
    findClose: 'md-find-close',
    outline: 'md-outline',
    outlineList: 'md-outline-list',
    outlineEmpty: 'md-outline-empty',
    outlineCapped: 'md-outline-capped',
    outlineClose: 'md-outline-close',
    lightbox: 'md-lightbox',
    lightboxImg: 'md-lightbox-img',
    lightboxClose: 'md-lightbox-close',
  });

  function reducedMotion() {
    return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  function isPreviewVisible() {
    const doc = App.state.openFile;
    const s = mdEls();
    return filesViewVisible() && isTextDoc(doc) && doc.mdMode === 'preview' && !!s.preview && !s.preview.hidden;
  }
  F.isPreviewVisible = isPreviewVisible;

  function invalidateMarkdown() {
    mdv.token++;
    P.stopImageLoading();
  }

  function setMarkdownVisible(on) {
    const s = mdEls();
    if (s.host) s.host.hidden = !on;
    if (s.preview) s.preview.hidden = !on;
    if (!on) resetReadingState();
  }
  F.setMarkdownVisible = setMarkdownVisible;

  function resetReadingState() {
    P.closeMermaidPreview(false);
    if (mdv.restoreFrame) cancelAnimationFrame(mdv.restoreFrame);
    if (mdv.scrollFrame) cancelAnimationFrame(mdv.scrollFrame);
    mdv.restoreFrame = 0;
    mdv.scrollFrame = 0;
    mdv.outline = [];
    P.clearFindHighlights();
    if (mdv.find && mdv.find.timer) clearTimeout(mdv.find.timer);
    mdv.find = null;
    const s = mdEls();
    if (s.findbar) s.findbar.hidden = true;
    if (s.findInput) s.findInput.value = '';
    if (s.findCount) {
      s.findCount.textContent = '';
      s.findCount.removeAttribute('title');
    }
    if (s.host) s.host.classList.remove('find-open');
    if (s.findBtn) s.findBtn.setAttribute('aria-expanded', 'false');
    if (s.outline) s.outline.hidden = true;
    if (s.outlineList) s.outlineList.replaceChildren();
    if (s.outlineBtn) s.outlineBtn.setAttribute('aria-expanded', 'false');
    P.stopImageLoading();
  }
  F.resetReadingState = resetReadingState;

  F.renderMarkdownPreview = function () {
    const doc = App.state.openFile;
    const s = mdEls();
    if (!isTextDoc(doc) || !doc.markdown || doc.mdMode !== 'preview' || !s.preview) return;
    P.closeMermaidPreview(false);
    if (isPreviewVisible()) capturePreviewScroll(doc);
    mdv.token++;
    const token = mdv.token;
    P.closeImagePreview(false);
    resetReadingState();
    s.preview.innerHTML = Md.render(F.editorText());
    applyI18n(s.preview);
    enhancePreview(s);
    buildOutline();
    P.enhanceCodeBlocks(token, doc);
    P.loadMarkdownImages(token, doc);
    P.renderMermaid(s.preview, token);
    restorePreviewScroll(doc);
    syncOutlineActive();
  };

  function enhancePreview(s) {
    P.bindReadingTools();
    for (const img of s.preview.querySelectorAll('img.md-img')) {
      img.setAttribute('role', 'button');
      if (!img.hasAttribute('tabindex')) img.setAttribute('tabindex', '0');
    }
    if (mdv.previewBound !== s.preview) {
      mdv.previewBound = s.preview;
      s.preview.addEventListener('click', P.onPreviewClick);
      s.preview.addEventListener('keydown', P.onPreviewKey);
      s.preview.addEventListener('scroll', onPreviewScroll, { passive: true });
    }
  }

  // ---- Reading position ----
  function paneTop(preview) {
    return preview.getBoundingClientRect().top;
  }

  function captureSourceScroll(doc) {
    const ed = editor();
    if (!ed || !doc.mdScroll) return;
    if (ed.clientHeight > 0) doc.mdScroll.sourceRatio = Reading.scrollRatio(ed.scrollTop, ed.scrollHeight, ed.clientHeight);
    doc.mdScroll.fromSource = true;
  }

  function capturePreviewScroll(doc) {
    const s = mdEls();
    const p = s.preview;
    if (!p || !doc || !doc.mdScroll || p.hidden || p.clientHeight === 0 || p.offsetParent === null) return;
    doc.mdScroll.previewRatio = Reading.scrollRatio(p.scrollTop, p.scrollHeight, p.clientHeight);
    const line = paneTop(p) + L.READING_LINE_PX;
    const heads = Array.from(p.querySelectorAll(MD_HEADING_SELECTOR)).filter((h) => h.id);
    const tops = heads.map((h) => h.getBoundingClientRect().top);
    const i = Reading.lastPassed(tops, line);
    if (i >= 0) {
      doc.mdScroll.anchorId = heads[i].id;
      doc.mdScroll.anchorOffset = tops[i] - line;
    } else {
      doc.mdScroll.anchorId = null;
      doc.mdScroll.anchorOffset = 0;
    }
  }

  // An element of the rendered document by id: never the preview itself, never outside it.
  function previewElementById(preview, id) {
    if (!id || !preview) return null;
    const found = preview.querySelector('[id="' + String(id).replace(/["\\]/g, '\\$&') + '"]');
    return found && found !== preview ? found : null;
  }

  function restorePreviewScroll(doc) {
    const s = mdEls();
    const p = s.preview;
    if (!p || !doc.mdScroll) return;
    const st = doc.mdScroll;
    if (st.fromSource) {
      st.fromSource = false;
      p.scrollTop = Reading.scrollTopFor(st.sourceRatio, p.scrollHeight, p.clientHeight);
      return;
    }
    const anchor = previewElementById(p, st.anchorId);
    if (anchor) {
      const line = paneTop(p) + L.READING_LINE_PX;
      p.scrollTop += anchor.getBoundingClientRect().top - line - st.anchorOffset;
    } else {
      p.scrollTop = Reading.scrollTopFor(st.previewRatio, p.scrollHeight, p.clientHeight);
    }
  }

  function restoreEditorScroll(doc) {
    if (mdv.restoreFrame) cancelAnimationFrame(mdv.restoreFrame);
    mdv.restoreFrame = requestAnimationFrame(() => {
      mdv.restoreFrame = 0;
      if (App.state.openFile !== doc) return;
      const ed = editor();
      const view = textView();
      if (!ed || !view) return;
      view.refresh();
      ed.scrollTop = Reading.scrollTopFor(doc.mdScroll.previewRatio, ed.scrollHeight, ed.clientHeight);
      view.refresh();
    });
  }

  function cancelPendingRestore() {
    if (mdv.restoreFrame) cancelAnimationFrame(mdv.restoreFrame);
    mdv.restoreFrame = 0;
  }

  function onPreviewScroll() {
    if (mdv.scrollFrame) return;
    mdv.scrollFrame = requestAnimationFrame(() => {
      mdv.scrollFrame = 0;
      const doc = App.state.openFile;
      if (!isPreviewVisible()) return;
      capturePreviewScroll(doc);
      syncOutlineActive();
    });
  }

  function recordAnchor(target) {
    const doc = App.state.openFile;
    if (!doc || !doc.mdScroll || !target.id) return;
    doc.mdScroll.anchorId = target.id;
    doc.mdScroll.anchorOffset = 0;
    cancelPendingRestore();
  }

  function scrollPaneTo(target, where) {
    const s = mdEls();
    const p = s.preview;
    const delta = target.getBoundingClientRect().top - paneTop(p);
    const top = where === 'third' ? p.scrollTop + delta - p.clientHeight / 3 : p.scrollTop + delta;
    p.scrollTo({ top: Math.max(0, top), behavior: reducedMotion() || where === 'third' ? 'auto' : 'smooth' });
  }

  // ---- Outline ----
  function buildOutline() {
    const s = mdEls();
    if (!s.preview || !s.outlineList) return;
    const heads = Array.from(s.preview.querySelectorAll(MD_HEADING_SELECTOR)).filter((h) => h.id);
    const capped = heads.length > L.MD_OUTLINE_MAX;
    const taken = heads.slice(0, L.MD_OUTLINE_MAX);
    const levels = taken.map((h) => Number(h.tagName.slice(1)));
    const min = levels.length ? Math.min(...levels) : 1;
    const items = [];
    const cells = [];
    taken.forEach((h, i) => {
      const clone = h.cloneNode(true);
      for (const a of clone.querySelectorAll('.md-anchor')) a.remove();
      const text = clone.textContent.replace(/\s+/g, ' ').trim() || t('md.outline.untitled');
      const indent = Reading.outlineIndent(levels[i], min);
      const button = el('button', {
        class: 'md-outline-item md-indent-' + indent,
        type: 'button',
        'data-md-id': h.id,
        title: text,
      }, text);
      items.push({ el: h, id: h.id, level: levels[i], text, indent, button });
      cells.push(el('li', { class: 'md-outline-cell' }, button));
    });
    mdv.outline = items;
    s.outlineList.replaceChildren(...cells);
    if (s.outlineEmpty) s.outlineEmpty.hidden = items.length > 0;
    if (s.outlineCapped) {
      s.outlineCapped.hidden = !capped;
      s.outlineCapped.textContent = capped ? t('md.outline.capped', { n: L.MD_OUTLINE_MAX }) : '';
    }
  }

  function syncOutlineActive() {
    const s = mdEls();
    const p = s.preview;
    if (!p || !mdv.outline.length || p.clientHeight === 0) return;
    const line = paneTop(p) + L.READING_LINE_PX;
    const tops = mdv.outline.map((o) => o.el.getBoundingClientRect().top);
    const current = Reading.lastPassed(tops, line);
    mdv.outline.forEach((o, i) => {
      if (i === current) o.button.setAttribute('aria-current', 'location');
      else o.button.removeAttribute('aria-current');
    });
  }

  function openOutline() {
    if (!isPreviewVisible()) return;
    const s = mdEls();
    P.closeFind(false);
    s.outline.hidden = false;
    s.outlineBtn.setAttribute('aria-expanded', 'true');
    syncOutlineActive();
    const first = s.outlineList.querySelector('.md-outline-item');
    (first || s.outlineClose).focus();
  }

  function closeOutline(returnFocus) {
    const s = mdEls();
    if (!s.outline || s.outline.hidden) return;
    s.outline.hidden = true;
    s.outlineBtn.setAttribute('aria-expanded', 'false');
    if (returnFocus) s.outlineBtn.focus();
  }

  function toggleOutline() {
    const s = mdEls();
    if (s.outline && !s.outline.hidden) closeOutline(true);
    else openOutline();
  }

  function outlineJump(id) {
    const s = mdEls();
    const target = previewElementById(s.preview, id);
    if (!target) return;
    scrollPaneTo(target, 'top');
    recordAnchor(target);
    closeOutline(true);
  }

  function onOutlineKey(ev) {
    const s = mdEls();
    const items = Array.from(s.outlineList.querySelectorAll('.md-outline-item'));
    const at = items.indexOf(document.activeElement);
    let next = null;
    if (ev.key === 'ArrowDown') next = items[at < 0 ? 0 : Math.min(items.length - 1, at + 1)];
    else if (ev.key === 'ArrowUp') next = items[at < 0 ? items.length - 1 : Math.max(0, at - 1)];
    else if (ev.key === 'Home') next = items[0];
    else if (ev.key === 'End') next = items[items.length - 1];
    else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      closeOutline(true);
      return;
    } else if (ev.key === 'Enter' && at >= 0) {
      ev.preventDefault();
      outlineJump(items[at].getAttribute('data-md-id'));
      return;
    }
    if (next) {
      ev.preventDefault();
      next.focus();
    }
  }

  Object.assign(P, { setMdMode, MD_HEADING_SELECTOR, MD_BLOCK_SELECTOR, MD_SKIP_TAGS, MD_SKIP_CLASSES, L, mdv,
    mdEls, isPreviewVisible, invalidateMarkdown, setMarkdownVisible, paneTop, previewElementById,
    cancelPendingRestore, recordAnchor, scrollPaneTo, syncOutlineActive, closeOutline, toggleOutline,
    outlineJump, onOutlineKey });
})();
