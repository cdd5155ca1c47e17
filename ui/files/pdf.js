// The PDF preview of the open document.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const Pdf = window.AppPdfReading;
  const F = App.files;
  const P = App.filesShared;
  const { byIds, isTargetAlive, recordRecent, knownSize, setInfo, refreshEditorActions, readIsStale, readFor,
    downloadOpenFile, clearImageFilePreview, activatePreviewDocument } = P;

  // ---- PDF preview ---------------------------------------------------------------------------
  const pdf = { token: 0, runtime: null, module: null, frame: 0, sheet: null, bound: false };

  const pdfEls = () => byIds({
    panel: 'pdf-view',
    info: 'pdf-info',
    prev: 'pdf-prev',
    page: 'pdf-page',
    next: 'pdf-next',
    zoomOut: 'pdf-zoom-out',
    zoom: 'pdf-zoom',
    zoomIn: 'pdf-zoom-in',
    fit: 'pdf-fit',
    actual: 'pdf-actual',
    download: 'pdf-download',
    state: 'pdf-state',
    stage: 'pdf-stage',
    canvas: 'pdf-canvas',
  });

  // Asset addresses are absolute against the page, so the policy can stay at its own origin.
  function assetUrl(relative) {
    const base = typeof document.baseURI === 'string' && /^[a-z][a-z0-9+.-]*:/i.test(document.baseURI)
      ? document.baseURI : 'http://127.0.0.1/';
    return new URL(relative, base).href;
  }

  // The canvas's displayed size goes through one constructed style sheet: the page's policy
  // refuses style attributes.
  function setCanvasRule(rule) {
    const s = pdfEls();
    if (!pdf.sheet && typeof CSSStyleSheet === 'function' && 'adoptedStyleSheets' in document) {
      try {
        pdf.sheet = new CSSStyleSheet();
        document.adoptedStyleSheets = document.adoptedStyleSheets.concat([pdf.sheet]);
      } catch (_) {
        pdf.sheet = null;
      }
    }
    if (pdf.sheet) {
      pdf.sheet.replaceSync(rule);
    } else if (s.canvas) {
      const m = /width:\s*([\d.]+)px;\s*height:\s*([\d.]+)px/.exec(rule);
      s.canvas.style.width = m ? m[1] + 'px' : '0';
      s.canvas.style.height = m ? m[2] + 'px' : '0';
    }
  }

  function releaseCanvas() {
    const s = pdfEls();
    if (s.canvas) {
      s.canvas.width = 0;
      s.canvas.height = 0;
    }
    setCanvasRule('#pdf-canvas { width: 0; height: 0; }');
  }

  function cancelPdfPaintFrame() {
    if (pdf.frame) cancelAnimationFrame(pdf.frame);
    pdf.frame = 0;
  }

  function cancelPdfRender() {
    const rt = pdf.runtime;
    if (rt && rt.renderTask) {
      try {
        rt.renderTask.cancel();
      } catch (_) {
        // Already finished.
      }
      rt.renderTask = null;
      rt.paintInterrupted = true;
    }
  }

  function destroyPdfDocument(newToken) {
    const rt = pdf.runtime;
    pdf.runtime = null;
    if (newToken !== false) pdf.token++;
    if (!rt) return;
    if (rt.renderTask) {
      try {
        rt.renderTask.cancel();
      } catch (_) {
        // ignored
      }
    }
    try {
      if (rt.task) rt.task.destroy();
      else if (rt.doc) rt.doc.destroy();
    } catch (_) {
      // ignored
    }
  }

  function clearPdfView() {
    cancelPdfPaintFrame();
    destroyPdfDocument();
    const s = pdfEls();
    if (!s.panel) return;
    s.panel.hidden = true;
    if (s.stage) s.stage.hidden = true;
    if (s.state) {
      s.state.textContent = '';
      s.state.hidden = true;
    }
    for (const x of [s.info, s.page, s.zoom]) if (x) x.textContent = '';
    releaseCanvas();
    if (s.canvas) s.canvas.setAttribute('aria-label', t('pdf.canvas'));
  }

  function pdfErrorText(doc) {
    const name = doc.name;
    switch (doc.pdfError) {
      case 'tooLarge':
        return t('pdf.tooLarge', { name, size: fmtBytes(doc.totalSize), limit: fmtBytes(Pdf.MAX_PDF_BYTES) });
      case 'password':
        return t('pdf.password', { name });
      case 'read':
        return t('pdf.readFailed', { name, message: doc.pdfErrorMessage });
      case 'render':
        return t('pdf.renderFailed', { name, message: doc.pdfErrorMessage });
      default:
        return t('pdf.invalid', { name });
    }
  }

  function applyPdfChrome(doc) {
    const s = pdfEls();
    if (!s.panel || !doc) return;
    const info = [doc.name, fmtBytes(doc.totalSize)].filter((p) => p !== '').join(' · ');
    if (s.info) s.info.textContent = info;
    setInfo(info);
    const failed = !!doc.pdfError;
    const pages = doc.totalPages > 0;
    if (s.state) {
      if (failed) {
        s.state.replaceChildren(document.createTextNode(pdfErrorText(doc)), el('br'),
          document.createTextNode(t('pdf.downloadHint')));
      } else {
        s.state.textContent = doc.pdfLoading ? t('pdf.loading') : '';
      }
      s.state.hidden = !failed && !doc.pdfLoading;
    }
    if (s.stage) s.stage.hidden = failed || doc.pdfLoading || !pages;
    const label = Pdf.formatPageLabel(doc.page, doc.totalPages);
    if (s.page) s.page.textContent = pages ? t('pdf.page', { page: label.page, total: label.total }) : '';
    if (s.zoom) s.zoom.textContent = Math.round(doc.scale * 100) + '%';
    const idle = failed || doc.pdfLoading || !pages;
    if (s.prev) s.prev.disabled = idle || doc.page <= 1;
    if (s.next) s.next.disabled = idle || doc.page >= doc.totalPages;
    for (const b of [s.zoomOut, s.zoomIn, s.fit, s.actual]) if (b) b.disabled = idle;
    if (s.fit) s.fit.classList.toggle('active', !!doc.pdfFitWidth && !idle);
    if (s.download) s.download.hidden = false;
    if (failed) releaseCanvas();
    if (s.canvas) {
      s.canvas.setAttribute('aria-label', pages && !failed
        ? t('pdf.canvasLabel', { name: doc.name, page: label.page, total: label.total }) : t('pdf.canvas'));
    }
  }

  function currentPdf() {
    const doc = App.state.openFile;
    return doc && doc.isPdf ? doc : null;
  }

  function gotoPdfPage(delta) {
    const doc = currentPdf();
    if (!doc || doc.pdfError || doc.pdfLoading || !doc.totalPages) return;
    const page = Pdf.clampPage(doc.page + delta, doc.totalPages);
    if (page === doc.page) return;
    doc.page = page;
    applyPdfChrome(doc);
    renderPdfPage(doc, pdf.token);
  }

  function zoomPdf(factor) {
    const doc = currentPdf();
    if (!doc || doc.pdfError || doc.pdfLoading || !doc.totalPages) return;
    doc.scale = Pdf.zoomScale(doc.scale, factor);
    doc.pdfFitWidth = false;
    applyPdfChrome(doc);
    renderPdfPage(doc, pdf.token);
  }

  function fitPdfWidth() {
    const doc = currentPdf();
    if (!doc || doc.pdfError || doc.pdfLoading || !doc.totalPages) return;
    doc.pdfFitWidth = true;
    renderPdfPage(doc, pdf.token);
  }

  function actualPdfSize() {
    const doc = currentPdf();
    if (!doc || doc.pdfError || doc.pdfLoading || !doc.totalPages) return;
    doc.scale = 1;
    doc.pdfFitWidth = false;
    applyPdfChrome(doc);
    renderPdfPage(doc, pdf.token);
  }

  function bindPdfToolbar() {
    if (pdf.bound) return;
    pdf.bound = true;
    const s = pdfEls();
    const on = (b, fn) => b && b.addEventListener('click', fn);
    on(s.prev, () => gotoPdfPage(-1));
    on(s.next, () => gotoPdfPage(1));
    on(s.zoomOut, () => zoomPdf(1 / Pdf.ZOOM_STEP));
    on(s.zoomIn, () => zoomPdf(Pdf.ZOOM_STEP));
    on(s.fit, fitPdfWidth);
    on(s.actual, actualPdfSize);
    on(s.download, () => downloadOpenFile());
  }

  function activatePdfView(doc) {
    activatePreviewDocument(doc, () => clearImageFilePreview());
    const s = pdfEls();
    if (s.panel) s.panel.hidden = false;
    bindPdfToolbar();
    applyPdfChrome(doc);
    refreshEditorActions();
  }

  function loadPdfModule() {
    if (pdf.module) return pdf.module;
    pdf.module = import(assetUrl('vendor/pdfjs/pdf.min.mjs')).then((m) => {
      const lib = m && typeof m.getDocument === 'function' ? m : m && m.default;
      if (!lib || typeof lib.getDocument !== 'function') throw new Error('pdf.js module unavailable');
      lib.GlobalWorkerOptions.workerSrc = assetUrl('vendor/pdfjs/pdf.worker.min.mjs');
      return lib;
    });
    // A failed import is forgotten, so the next PDF tries again.
    pdf.module.catch(() => {
      pdf.module = null;
    });
    return pdf.module;
  }

  function messageOf(e) {
    return e && typeof e.message === 'string' ? e.message : String(e);
  }

  async function loadPdfDocument(doc, bytes, token) {
    const stale = () => token !== pdf.token || App.state.openFile !== doc;
    doc.pdfLoading = true;
    applyPdfChrome(doc);
    let lib;
    try {
      lib = await loadPdfModule();
    } catch (e) {
      if (stale()) return;
      doc.pdfLoading = false;
      doc.pdfError = 'invalid';
      doc.pdfErrorMessage = messageOf(e);
      applyPdfChrome(doc);
      return;
    }
    if (stale()) return;
    const rt = { token, task: null, doc: null, renderTask: null, paintInterrupted: false, renderSerial: 0, password: false };
    try {
      rt.task = lib.getDocument({
        data: bytes,
        cMapUrl: assetUrl('vendor/pdfjs/cmaps/'),
        cMapPacked: true,
        standardFontDataUrl: assetUrl('vendor/pdfjs/standard_fonts/'),
        wasmUrl: assetUrl('vendor/pdfjs/wasm/'),
        useWasm: false,
        useWorkerFetch: true,
        // A document never runs code here: no compiled font code, no document scripts.
        isEvalSupported: false,
        enableScripting: false,
      });
    } catch (e) {
      doc.pdfLoading = false;
      doc.pdfError = 'invalid';
      doc.pdfErrorMessage = messageOf(e);
      applyPdfChrome(doc);
      return;
    }
    pdf.runtime = rt;
    rt.task.onPassword = (answer) => {
      rt.password = true;
      try {
        answer(new Error('password-required'));
      } catch (_) {
        // The load fails either way.
      }
    };
    let parsed;
    try {
      parsed = await rt.task.promise;
    } catch (e) {
      if (stale() || pdf.runtime !== rt) return;
      doc.pdfLoading = false;
      doc.pdfError = rt.password || (e && e.name === 'PasswordException') ? 'password' : 'invalid';
      doc.pdfErrorMessage = messageOf(e);
      applyPdfChrome(doc);
      return;
    }
    if (stale() || pdf.runtime !== rt) {
      try {
        parsed.destroy();
      } catch (_) {
        // ignored
      }
      return;
    }
    if (rt.password) {
      destroyPdfDocument(false);
      doc.pdfLoading = false;
      doc.pdfError = 'password';
      applyPdfChrome(doc);
      return;
    }
    rt.doc = parsed;
    doc.totalPages = parsed.numPages;
    doc.page = Pdf.clampPage(1, doc.totalPages);
    doc.pdfLoading = false;
    applyPdfChrome(doc);
    renderPdfPage(doc, token);
  }

  async function renderPdfPage(doc, token) {
    const rt = pdf.runtime;
    if (!rt || rt.token !== token || !rt.doc || App.state.openFile !== doc) return;
    const s = pdfEls();
    const width = () => (s.stage ? s.stage.clientWidth : 0);
    if (!width()) {
      rt.paintInterrupted = true;
      return;
    }
    cancelPdfRender();
    const serial = ++rt.renderSerial;
    const current = () => pdf.runtime === rt && rt.renderSerial === serial && rt.token === token && App.state.openFile === doc;
    let page;
    try {
      page = await rt.doc.getPage(doc.page);
    } catch (e) {
      if (!current()) return;
      doc.pdfError = 'render';
      doc.pdfErrorMessage = messageOf(e);
      applyPdfChrome(doc);
      return;
    }
    if (!current()) return;
    if (!width()) {
      rt.paintInterrupted = true;
      return;
    }
    if (doc.pdfFitWidth) {
      doc.scale = Pdf.fitWidthScale(page.getViewport({ scale: 1 }).width, Math.max(1, width() - 24));
    } else {
      doc.scale = Pdf.zoomScale(doc.scale, 1);
    }
    const viewport = page.getViewport({ scale: doc.scale });
    const ratio = Math.min(2, Math.max(1, window.devicePixelRatio || 1));
    const canvas = s.canvas;
    canvas.width = Math.max(1, Math.floor(viewport.width * ratio));
    canvas.height = Math.max(1, Math.floor(viewport.height * ratio));
    const cssW = Math.round(viewport.width * 100) / 100;
    const cssH = Math.round(viewport.height * 100) / 100;
    setCanvasRule('#pdf-canvas { width: ' + cssW + 'px; height: ' + cssH + 'px; }');
    const context = canvas.getContext('2d');
    if (!context) {
      doc.pdfError = 'render';
      doc.pdfErrorMessage = 'canvas 2d unavailable';
      applyPdfChrome(doc);
      return;
    }
    applyPdfChrome(doc);
    const params = { canvasContext: context, viewport };
    if (ratio !== 1) params.transform = [ratio, 0, 0, ratio, 0, 0];
    try {
      rt.renderTask = page.render(params);
      await rt.renderTask.promise;
    } catch (e) {
      if (e && e.name === 'RenderingCancelledException') return;
      if (!current()) return;
      doc.pdfError = 'render';
      doc.pdfErrorMessage = messageOf(e);
      applyPdfChrome(doc);
      return;
    }
    if (!current()) return;
    rt.renderTask = null;
    rt.paintInterrupted = false;
    applyPdfChrome(doc);
  }

  async function openPdfFile(e, target, size, snap, serial, opts) {
    const doc = {
      __target: target, path: e.path, name: e.name, isPdf: true, viewMode: 'pdf', readOnly: true,
      page: 1, totalPages: 0, scale: 1, pdfFitWidth: true, pdfLoading: false, pdfError: null, pdfErrorMessage: '',
      size, totalSize: size, bytes: 0, mtime: null, mode: null, dirty: false, saving: false, editSerial: 0,
    };
    pdf.token++;
    const token = pdf.token;
    cancelPdfPaintFrame();
    destroyPdfDocument(false);
    if (readIsStale(serial, target, snap)) return false;
    if (size > Pdf.MAX_PDF_BYTES) {
      doc.pdfError = 'tooLarge';
      activatePdfView(doc);
      return true;
    }
    App.setStatus(t('status.opening'));
    let answer;
    try {
      answer = await readFor(target, e.path, { encoding: 'base64', maxBytes: Pdf.MAX_PDF_BYTES }, opts);
    } catch (error) {
      if (serial === P.openSerial) App.setStatus();
      if (serial !== P.openSerial || !isTargetAlive(target) || token !== pdf.token) return false;
      doc.pdfError = App.errCode(error) === 'ETOOLARGE' ? 'tooLarge' : 'read';
      doc.pdfErrorMessage = App.errMsg(error);
      activatePdfView(doc);
      return true;
    }
    if (serial === P.openSerial) App.setStatus();
    if (readIsStale(serial, target, snap) || token !== pdf.token) return false;
    doc.totalSize = knownSize(answer.totalSize) !== null ? answer.totalSize : size;
    doc.size = doc.totalSize;
    doc.bytes = answer.bytes;
    doc.mtime = answer.mtime;
    doc.mode = answer.mode;
    const bytes = Pdf.base64ToBytes(answer.content);
    // activatePdfView clears the other previews; the token stays this document's.
    activatePdfView(doc);
    pdf.token = token;
    if (!bytes || bytes.length === 0) {
      doc.pdfError = 'invalid';
      applyPdfChrome(doc);
      return true;
    }
    loadPdfDocument(doc, bytes, token);
    recordRecent(doc);
    return true;
  }

  // The loaded document of the PDF preview (pdf.js's document object), or null.
  F.pdfDocument = function () {
    return pdf.runtime && pdf.runtime.doc ? pdf.runtime.doc : null;
  };

  Object.assign(P, { pdf, pdfEls, assetUrl, cancelPdfPaintFrame, cancelPdfRender, clearPdfView,
    applyPdfChrome, renderPdfPage, openPdfFile });
})();
