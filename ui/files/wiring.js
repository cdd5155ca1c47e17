// The file page's hooks for the window (view shown or hidden, language changed) and the
// wiring of its controls; the last script of the page.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const F = App.files;
  const P = App.filesShared;
  const { byId, tree, repaintTree, onTreeClick, onTreeMouseDown, setInfo, textInfo, inStructuredView,
    refreshEditorActions, downloadOpenFile, structured, renderHexView, applyImageFileChrome, pdf, pdfEls,
    cancelPdfPaintFrame, cancelPdfRender, applyPdfChrome, renderPdfPage, closeOutline, closeFind,
    closeImagePreview, closeMermaidPreview } = P;

  // ---- Shell hooks ---------------------------------------------------------------------------
  F.onViewHidden = function () {
    closeMermaidPreview(false);
    closeImagePreview(false);
    closeFind(false);
    closeOutline(false);
    cancelPdfPaintFrame();
    const rt = pdf.runtime;
    if (rt && rt.renderTask) cancelPdfRender();
  };

  F.onViewShown = function () {
    if (App.ui && App.ui.mini) return;
    const doc = App.state.openFile;
    const view = P.textView();
    if (view) view.refresh();
    if (doc && doc.isPdf && !doc.pdfError && pdf.runtime && pdf.runtime.doc) {
      const rt = pdf.runtime;
      const token = pdf.token;
      cancelPdfPaintFrame();
      pdf.frame = requestAnimationFrame(() => {
        pdf.frame = 0;
        if (pdf.runtime !== rt || pdf.token !== token || App.state.openFile !== doc) return;
        const s = pdfEls();
        if (!s.stage || !s.stage.clientWidth) {
          rt.paintInterrupted = true;
          return;
        }
        if (rt.paintInterrupted || doc.pdfFitWidth) renderPdfPage(doc, token);
      });
    }
    F.syncGutter();
  };

  F.onLocaleChanged = function () {
    F.syncTargetChrome();
    F.updateTransferButton();
    F.renderRecent();
    repaintTree();
    const doc = App.state.openFile;
    if (!doc) return;
    if (doc.isImage) applyImageFileChrome(doc);
    else if (doc.isPdf) applyPdfChrome(doc);
    else if (doc.binary) renderHexView(doc);
    else {
      setInfo(textInfo(doc));
      refreshEditorActions();
      if (inStructuredView(doc)) F.renderStructuredView();
      F.refreshFindText();
    }
  };

  // ---- Wiring --------------------------------------------------------------------------------
  function bindPage() {
    const pane = byId('tree-pane');
    if (pane) {
      pane.addEventListener('click', onTreeClick);
      pane.addEventListener('mousedown', onTreeMouseDown);
    }
    const bannerDownload = byId('editor-banner-download');
    if (bannerDownload) bannerDownload.addEventListener('click', () => downloadOpenFile());
    const structuredDownload = byId('structured-download');
    if (structuredDownload) structuredDownload.addEventListener('click', () => downloadOpenFile());
    const viewToggle = byId('btn-file-view');
    if (viewToggle) viewToggle.addEventListener('click', () => F.toggleFileView());
    window.addEventListener('resize', () => {
      if (tree.list) tree.list.schedule();
      if (structured.list) structured.list.schedule();
    });
    F.updateTransferButton();
    F.renderRecent();
  }

  if (typeof document !== 'undefined' && document.getElementById && document.getElementById('view-files')) bindPage();
})();
