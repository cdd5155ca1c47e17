// The Markdown reading view's images, links, image lightbox, code copy and colouring, and its
// keys and clicks.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const CodeRules = window.AppCodeHighlight;
  const F = App.files;
  const P = App.filesShared;
  const { byId, IMAGE_PREVIEW_MAX_BYTES, windowsLocal, normalizeRemote, join, dirname, basename,
    isTargetAlive, mimeFor, assetUrl, MD_HEADING_SELECTOR, L, mdv, mdEls, isPreviewVisible,
    previewElementById, recordAnchor, scrollPaneTo, syncOutlineActive, closeOutline, toggleOutline,
    outlineJump, onOutlineKey, openFind, closeFind, stepFind, onFindInput, onFindKey } = P;

  // ---- Images ----
  // The file behind an image reference of the document, or null (web and data images are
  // shown by the view itself).
  function resolveRemoteImage(docPath, reference) {
    let ref = String(reference === null || reference === undefined ? '' : reference).trim();
    const hash = ref.indexOf('#');
    if (hash >= 0) ref = ref.slice(0, hash);
    const query = ref.indexOf('?');
    if (query >= 0) ref = ref.slice(0, query);
    if (ref === '') return null;
    try {
      ref = decodeURIComponent(ref);
    } catch (_) {
      // Kept as written.
    }
    const doc = App.state.openFile;
    if (windowsLocal(doc ? doc.__target : F.targetId())) {
      ref = ref.replace(/\\/g, '/');
      if (/^[A-Za-z]:\//.test(ref)) return normalizeRemote('/' + ref);
      if (/^\/[A-Za-z]:\//.test(ref)) return normalizeRemote(ref);
    }
    if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(ref)) return null;
    if (ref.startsWith('/')) return normalizeRemote(ref);
    return normalizeRemote(join(dirname(normalizeRemote(docPath)), ref));
  }
  F.resolveRemoteImage = resolveRemoteImage;

  function stopImageLoading() {
    const st = mdv.images;
    mdv.images = null;
    if (st && st.observer) st.observer.disconnect();
  }

  function imageFailed(img, message) {
    if (!img.isConnected) return;
    const text = t('md.imageFailed', { path: img.getAttribute('data-md-src') || '' }) + (message ? ' (' + message + ')' : '');
    img.replaceWith(el('span', { class: 'md-img-error' }, text));
  }

  function loadMarkdownImages(token, doc) {
    stopImageLoading();
    const s = mdEls();
    if (!doc || !isTargetAlive(doc.__target) || !s.preview) return;
    const imgs = Array.from(s.preview.querySelectorAll('img.md-img[data-md-src]'));
    if (!imgs.length) return;
    const st = { token, doc, target: doc.__target, preview: s.preview, queue: [], active: 0, observer: null };
    mdv.images = st;
    const live = () => mdv.images === st && mdv.token === st.token && App.state.openFile === st.doc && isTargetAlive(st.target);
    const pump = () => {
      while (live() && st.active < L.MD_IMAGE_CONCURRENCY && st.queue.length) {
        const job = st.queue.shift();
        st.active++;
        readImage(job).finally(() => {
          st.active--;
          pump();
          if (live()) syncOutlineActive();
        });
      }
    };
    const readImage = async (job) => {
      const { img, path, mime } = job;
      if (!live() || !img.isConnected || !img.hasAttribute('data-md-src')) return;
      if (!path || !mime) {
        imageFailed(img, '');
        return;
      }
      try {
        const answer = await api.fs.read(st.target, path, { encoding: 'base64', maxBytes: IMAGE_PREVIEW_MAX_BYTES });
        if (!live() || !img.isConnected || !img.hasAttribute('data-md-src')) return;
        const url = 'data:' + mime + ';base64,' + (answer.content || '');
        img.setAttribute('src', url);
        img.removeAttribute('data-md-src');
        img.removeAttribute('aria-busy');
        st.doc.mdImageCache.set(path, url);
      } catch (e) {
        if (live()) imageFailed(img, App.errMsg(e));
      }
    };
    const enqueue = (job) => {
      if (job.queued) return;
      job.queued = true;
      st.queue.push(job);
      pump();
    };
    const jobs = new Map();
    if (typeof IntersectionObserver === 'function') {
      st.observer = new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          st.observer.unobserve(entry.target);
          const job = jobs.get(entry.target);
          if (job) enqueue(job);
        }
      }, { root: s.preview, rootMargin: L.IMAGE_MARGIN_PX + 'px 0px' });
    }
    for (const img of imgs) {
      const src = img.getAttribute('data-md-src');
      if (/^https?:/i.test(src) || /^data:image\//i.test(src)) {
        img.setAttribute('src', src);
        img.removeAttribute('data-md-src');
        continue;
      }
      const path = resolveRemoteImage(doc.path, src);
      const mime = path ? mimeFor(path) : null;
      if (path && doc.mdImageCache.has(path)) {
        img.setAttribute('src', doc.mdImageCache.get(path));
        img.removeAttribute('data-md-src');
        continue;
      }
      img.setAttribute('aria-busy', 'true');
      const job = { img, path, mime, queued: false };
      jobs.set(img, job);
      if (st.observer) st.observer.observe(img);
      else enqueue(job);
    }
  }

  // ---- Links, lightbox and copy ----
  function scrollPreviewToId(id) {
    const s = mdEls();
    let decoded = id;
    try {
      decoded = decodeURIComponent(id);
    } catch (_) {
      decoded = id;
    }
    const target = previewElementById(s.preview, decoded) || previewElementById(s.preview, id);
    if (!target) return false;
    scrollPaneTo(target, 'top');
    recordAnchor(target);
    return true;
  }

  function scrollToHeading(anchor) {
    const heading = anchor.closest(MD_HEADING_SELECTOR);
    if (!heading || !heading.id) return;
    scrollPaneTo(heading, 'top');
    recordAnchor(heading);
    try {
      history.replaceState(history.state, '', '#' + heading.id);
    } catch (_) {
      // The location is only a convenience.
    }
  }

  async function openMarkdownFileLink(link) {
    const doc = App.state.openFile;
    if (!doc) return;
    const targetText = link.getAttribute('data-md-href') || '';
    const hash = targetText.indexOf('#');
    const pathPart = hash >= 0 ? targetText.slice(0, hash) : targetText;
    const fragment = hash >= 0 ? targetText.slice(hash + 1) : '';
    if (pathPart === '') {
      if (fragment) scrollPreviewToId(fragment);
      return;
    }
    const path = resolveRemoteImage(doc.path, pathPart);
    if (!path) {
      App.toast(() => t('files.openFailed'), { type: 'error' });
      return;
    }
    const target = doc.__target;
    await F.openFile({ __target: target, path, name: basename(path), type: 'file' });
    const now = App.state.openFile;
    if (fragment && now && now.__target === target && now.path === path && now.mdMode === 'preview') scrollPreviewToId(fragment);
  }

  function openImagePreview(img) {
    const s = mdEls();
    if (!img.getAttribute('src') || !s.lightbox) return;
    P.closeMermaidPreview(true);
    s.lightboxImg.setAttribute('src', img.getAttribute('src'));
    s.lightboxImg.alt = img.alt || '';
    s.lightbox.hidden = false;
    mdv.lightboxOpener = img;
    s.lightboxClose.focus();
    mdv.lightboxKeys = (ev) => {
      if (ev.key === 'Tab') {
        ev.preventDefault();
        s.lightboxClose.focus();
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        closeImagePreview(true);
      }
    };
    document.addEventListener('keydown', mdv.lightboxKeys, true);
  }

  function closeImagePreview(restoreFocus) {
    const s = mdEls();
    if (mdv.lightboxKeys) document.removeEventListener('keydown', mdv.lightboxKeys, true);
    mdv.lightboxKeys = null;
    if (!s.lightbox || s.lightbox.hidden) return;
    s.lightboxImg.removeAttribute('src');
    s.lightboxImg.alt = '';
    s.lightbox.hidden = true;
    const opener = mdv.lightboxOpener;
    mdv.lightboxOpener = null;
    if (restoreFocus && opener && opener.isConnected) opener.focus({ preventScroll: true });
  }

  const _copyTimers = new WeakMap();

  function copyFeedback(button) {
    button.classList.add('copied');
    const use = button.querySelector('use');
    const label = button.querySelector('[data-i18n]');
    if (use) use.setAttribute('href', '#i-check');
    if (label) {
      label.setAttribute('data-i18n', 'md.copied');
      label.textContent = t('md.copied');
    }
    clearTimeout(_copyTimers.get(button));
    _copyTimers.set(button, setTimeout(() => {
      button.classList.remove('copied');
      if (use) use.setAttribute('href', '#i-copy');
      if (label) {
        label.setAttribute('data-i18n', 'md.copy');
        label.textContent = t('md.copy');
      }
    }, L.COPY_FEEDBACK_MS));
  }

  function copyWithCommand(text) {
    const buffer = el('textarea', { class: 'terminal-copy-buffer', readonly: 'true' });
    buffer.value = text;
    document.body.appendChild(buffer);
    const sel = document.getSelection();
    let ok = false;
    try {
      buffer.select();
      ok = document.execCommand('copy');
    } catch (_) {
      ok = false;
    }
    buffer.remove();
    if (sel) sel.removeAllRanges();
    return ok;
  }

  async function copyCodeBlock(button) {
    const block = button.closest('.md-code');
    const code = block && block.querySelector('pre code');
    const text = code ? code.textContent : '';
    let ok = false;
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        await navigator.clipboard.writeText(text);
        ok = true;
      }
    } catch (_) {
      ok = false;
    }
    if (!ok) ok = copyWithCommand(text);
    if (ok) copyFeedback(button);
    else App.toast(() => t('md.copyFailed'), { type: 'error', timeout: L.COPY_FAILURE_MS });
  }

  // What a click on the preview follows, first match wins; web links keep their own action.
  const PREVIEW_LINKS = [
    ['a.md-anchor', scrollToHeading],
    ['a.md-inpage-link', (a) => scrollPreviewToId((a.getAttribute('href') || '').slice(1))],
    ['a.md-file-link', openMarkdownFileLink],
    ['img.md-img', openImagePreview],
  ];

  function onPreviewClick(ev) {
    const target = ev.target;
    if (!target || !target.closest) return;
    const copy = target.closest('.md-code-copy');
    if (copy) {
      ev.preventDefault();
      copyCodeBlock(copy);
      return;
    }
    const view = target.closest('.md-mermaid-view.md-mermaid-zoomable');
    if (view) {
      // A link inside the diagram keeps its own action and never opens the viewer.
      if (target.closest('a')) return;
      ev.preventDefault();
      P.openMermaidPreview(view);
      return;
    }
    for (const [selector, follow] of PREVIEW_LINKS) {
      const link = target.closest(selector);
      if (link) {
        ev.preventDefault();
        follow(link);
        return;
      }
    }
  }

  function onPreviewKey(ev) {
    if (ev.isComposing) return;
    const target = ev.target;
    if (!target || !target.matches) return;
    const activate = ev.key === 'Enter' || ev.key === ' ';
    if (activate && target.matches('img.md-img')) {
      ev.preventDefault();
      openImagePreview(target);
    } else if (activate && target.matches('.md-mermaid-view.md-mermaid-zoomable')) {
      ev.preventDefault();
      P.openMermaidPreview(target);
    } else if (ev.key === 'Enter' && target.matches('a.md-file-link')) {
      ev.preventDefault();
      openMarkdownFileLink(target);
    }
  }

  function layerOpen() {
    const lb = byId('md-lightbox');
    const dlg = byId('md-mermaid-dialog');
    return (lb && !lb.hidden) || (dlg && !dlg.hidden);
  }

  function onReadingShortcut(ev) {
    if (ev.isComposing || !isPreviewVisible() || layerOpen()) return;
    const mod = ev.ctrlKey || ev.metaKey;
    const key = (ev.key || '').toLowerCase();
    if (mod && !ev.shiftKey && !ev.altKey && key === 'f') {
      ev.preventDefault();
      openFind();
    } else if (mod && ev.shiftKey && !ev.altKey && key === 'o') {
      ev.preventDefault();
      toggleOutline();
    }
  }

  function onHostEscape(ev) {
    if (ev.key !== 'Escape' || ev.isComposing) return;
    const s = mdEls();
    const dlg = byId('md-mermaid-dialog');
    if (dlg && !dlg.hidden) return;
    if (s.findbar && !s.findbar.hidden) {
      ev.preventDefault();
      ev.stopPropagation();
      closeFind(true);
    } else if (s.outline && !s.outline.hidden) {
      ev.preventDefault();
      ev.stopPropagation();
      closeOutline(true);
    }
  }

  function bindReadingTools() {
    if (mdv.bound) return;
    mdv.bound = true;
    const s = mdEls();
    s.outlineBtn.addEventListener('click', toggleOutline);
    s.findBtn.addEventListener('click', openFind);
    s.findInput.addEventListener('input', onFindInput);
    s.findInput.addEventListener('keydown', onFindKey);
    s.findPrev.addEventListener('click', () => stepFind(-1));
    s.findNext.addEventListener('click', () => stepFind(1));
    s.findClose.addEventListener('click', () => closeFind(true));
    s.outlineClose.addEventListener('click', () => closeOutline(true));
    s.outlineList.addEventListener('click', (ev) => {
      const item = ev.target.closest && ev.target.closest('.md-outline-item');
      if (item) outlineJump(item.getAttribute('data-md-id'));
    });
    s.outline.addEventListener('keydown', onOutlineKey);
    s.host.addEventListener('keydown', onHostEscape);
    document.addEventListener('keydown', onReadingShortcut);
    s.lightbox.addEventListener('click', (ev) => {
      if (ev.target !== s.lightboxImg) closeImagePreview(true);
    });
    P.bindMermaidZoom();
  }

  // ---- Code colouring ----
  function loadScriptOnce(slot, src, global) {
    if (mdv[slot]) return mdv[slot];
    mdv[slot] = new Promise((resolve, reject) => {
      if (window[global]) {
        resolve(window[global]);
        return;
      }
      const script = document.createElement('script');
      script.src = assetUrl(src);
      script.onload = () => (window[global] ? resolve(window[global]) : reject(new Error(global + ' unavailable')));
      script.onerror = () => reject(new Error('Could not load ' + src));
      document.head.appendChild(script);
    });
    // A failed load stays failed for the page's life: blocks keep their plain text.
    mdv[slot].catch(() => {});
    return mdv[slot];
  }

  function enhanceCodeBlocks(token, doc) {
    const s = mdEls();
    const blocks = Array.from(s.preview.querySelectorAll('pre > code[data-md-lang]'))
      .filter((c) => !c.closest('.md-mermaid'));
    if (!blocks.length) return;
    loadScriptOnce('hljs', 'vendor/highlight/highlight.min.js', 'hljs').then((hljs) => {
      if (token !== mdv.token || App.state.openFile !== doc) return;
      const allowed = CodeRules.selectBlocks(blocks.map((b) => b.textContent.length));
      blocks.forEach((code, i) => {
        if (!allowed[i] || !code.isConnected) return;
        const lang = CodeRules.resolveLanguage(code.getAttribute('data-md-lang'), (l) => !!hljs.getLanguage(l));
        if (!lang) return;
        try {
          const out = hljs.highlight(code.textContent, { language: lang, ignoreIllegals: true });
          code.innerHTML = out.value;
          code.classList.add('hljs');
          code.removeAttribute('data-md-lang');
        } catch (_) {
          // The block stays plain.
        }
      });
    }, () => {});
  }

  Object.assign(P, { stopImageLoading, loadMarkdownImages, closeImagePreview, onPreviewClick, onPreviewKey,
    bindReadingTools, loadScriptOnce, enhanceCodeBlocks });
})();
