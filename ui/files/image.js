// The image preview of the open document, and the part it shares with the PDF preview.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const F = App.files;
  const P = App.filesShared;
  const { byId, byIds, IMAGE_PREVIEW_MAX_BYTES, isTargetAlive, recordRecent, textView, knownSize, showHeader,
    setInfo, setEditorAreaVisible, showModified, refreshEditorActions, readIsStale, readFor, downloadOpenFile } = P;

  // ---- Image preview -------------------------------------------------------------------------
  let _imageBound = false;

  const imageEls = () => byIds({
    panel: 'image-preview',
    info: 'image-preview-info',
    fit: 'image-fit',
    original: 'image-original',
    download: 'image-download',
    stage: 'image-preview-stage',
    img: 'image-preview-img',
    state: 'image-preview-state',
  });

  function detachImage(img) {
    if (!img) return;
    img.onload = null;
    img.onerror = null;
    // Never an empty source: the webview would request the page itself and fire a late error.
    img.removeAttribute('src');
  }

  function imageInfoText(doc) {
    const parts = [doc.name, fmtBytes(doc.totalSize)];
    if (doc.imageWidth > 0 && doc.imageHeight > 0) parts.push(t('files.image.dimensions', { w: doc.imageWidth, h: doc.imageHeight }));
    return parts.filter((p) => p !== '').join(' · ');
  }

  function imageStateText(doc) {
    if (doc.imageError === 'tooLarge') {
      return t('files.image.tooLarge', { name: doc.name, size: fmtBytes(doc.totalSize), limit: fmtBytes(IMAGE_PREVIEW_MAX_BYTES) });
    }
    if (doc.imageError === 'read') return t('files.image.readFailed', { name: doc.name, message: doc.imageErrorMessage });
    if (doc.imageError === 'decode') return t('files.image.decodeFailed', { name: doc.name });
    return '';
  }

  function setImageFileMode(mode) {
    const doc = App.state.openFile;
    const m = mode === 'original' ? 'original' : 'fit';
    if (doc && doc.isImage) doc.imageMode = m;
    const s = imageEls();
    if (s.panel) s.panel.className = 'image-preview ' + m;
    if (s.stage) s.stage.className = 'image-preview-stage ' + m;
    if (s.fit) s.fit.classList.toggle('active', m === 'fit');
    if (s.original) s.original.classList.toggle('active', m === 'original');
  }
  F.setImageFileMode = setImageFileMode;

  function applyImageFileChrome(doc) {
    const s = imageEls();
    const info = imageInfoText(doc);
    if (s.info) s.info.textContent = info;
    setInfo(info);
    const failed = !!doc.imageError;
    if (s.stage) s.stage.hidden = failed;
    if (s.fit) s.fit.hidden = failed;
    if (s.original) s.original.hidden = failed;
    if (s.download) s.download.hidden = false;
    if (s.state) {
      s.state.textContent = failed ? imageStateText(doc) : '';
      s.state.hidden = !failed;
    }
  }

  function bindImageButtons() {
    if (_imageBound) return;
    _imageBound = true;
    const s = imageEls();
    if (s.fit) s.fit.addEventListener('click', () => setImageFileMode('fit'));
    if (s.original) s.original.addEventListener('click', () => setImageFileMode('original'));
    if (s.download) s.download.addEventListener('click', () => downloadOpenFile());
  }

  function renderImageFilePreview(doc) {
    bindImageButtons();
    const s = imageEls();
    if (!s.panel) return;
    s.panel.hidden = false;
    const img = s.img;
    img.alt = doc.name;
    detachImage(img);
    if (!doc.imageError && doc.imageDataUrl) {
      const url = doc.imageDataUrl;
      img.onload = () => {
        if (App.state.openFile !== doc || img.getAttribute('src') !== url) return;
        doc.imageWidth = img.naturalWidth;
        doc.imageHeight = img.naturalHeight;
        doc.imageError = null;
        applyImageFileChrome(doc);
      };
      img.onerror = () => {
        if (App.state.openFile !== doc || img.getAttribute('src') !== url) return;
        doc.imageError = 'decode';
        detachImage(img);
        applyImageFileChrome(doc);
      };
      img.setAttribute('src', url);
    }
    setImageFileMode(doc.imageMode);
    applyImageFileChrome(doc);
  }

  function clearImageFilePreview() {
    const s = imageEls();
    if (!s.panel) return;
    detachImage(s.img);
    if (s.img) s.img.alt = '';
    for (const b of [s.fit, s.original, s.download]) if (b) b.hidden = false;
    if (s.state) {
      s.state.textContent = '';
      s.state.hidden = true;
    }
    if (s.info) s.info.textContent = '';
    if (s.stage) {
      s.stage.className = 'image-preview-stage fit';
      s.stage.hidden = false;
    }
    s.panel.className = 'image-preview fit';
    s.panel.hidden = true;
  }

  // Shared by the image and PDF panels: one panel shown, every other view of the area gone.
  function activatePreviewDocument(doc, clearOthers) {
    P.invalidateMarkdown();
    clearOthers();
    P.closeImagePreview(false);
    F.resetStructuredView();
    P.setMarkdownVisible(false);
    setEditorAreaVisible(false);
    App.state.openFile = doc;
    showHeader(doc);
    showModified(null);
    const gutter = byId('editor-gutter');
    if (gutter) gutter.replaceChildren();
    const view = textView();
    if (view) view.setText('', true);
  }

  function activateImageFilePreview(doc) {
    activatePreviewDocument(doc, () => {
      P.clearPdfView();
      clearImageFilePreview();
    });
    renderImageFilePreview(doc);
    refreshEditorActions();
  }

  async function openImageFile(e, target, size, mime, snap, serial, opts) {
    const doc = {
      __target: target, path: e.path, name: e.name, isImage: true, readOnly: true, imageMime: mime,
      imageDataUrl: null, imageWidth: 0, imageHeight: 0, imageMode: 'fit', imageError: null, imageErrorMessage: '',
      size, totalSize: size, bytes: 0, mtime: null, mode: null, dirty: false, saving: false, editSerial: 0,
    };
    if (readIsStale(serial, target, snap)) return false;
    if (size > IMAGE_PREVIEW_MAX_BYTES) {
      doc.imageError = 'tooLarge';
      activateImageFilePreview(doc);
      return true;
    }
    App.setStatus(t('status.opening'));
    let answer;
    try {
      answer = await readFor(target, e.path, { encoding: 'base64', maxBytes: IMAGE_PREVIEW_MAX_BYTES }, opts);
    } catch (error) {
      if (serial === P.openSerial) App.setStatus();
      if (serial !== P.openSerial || !isTargetAlive(target)) return false;
      doc.imageError = App.errCode(error) === 'ETOOLARGE' ? 'tooLarge' : 'read';
      doc.imageErrorMessage = App.errMsg(error);
      activateImageFilePreview(doc);
      return true;
    }
    if (serial === P.openSerial) App.setStatus();
    if (readIsStale(serial, target, snap)) return false;
    doc.totalSize = knownSize(answer.totalSize) !== null ? answer.totalSize : size;
    doc.size = doc.totalSize;
    doc.bytes = answer.bytes;
    doc.mtime = answer.mtime;
    doc.mode = answer.mode;
    doc.imageDataUrl = 'data:' + mime + ';base64,' + (answer.content || '');
    activateImageFilePreview(doc);
    recordRecent(doc);
    return true;
  }

  Object.assign(P, { applyImageFileChrome, clearImageFilePreview, activatePreviewDocument, openImageFile });
})();
