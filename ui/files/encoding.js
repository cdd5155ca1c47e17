// The encoding switch of the open text document.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const Codec = window.AppTextCodec;
  const F = App.files;
  const P = App.filesShared;
  const { byId, isTextDoc, editable, detectEol, toLf, encodingSourceForBytes, canStructure,
    canPreview, setInfo, textInfo, showModified, inStructuredView, refreshEditorActions, textView } = P;

  // ---- Encoding switch ---------------------------------------------------------------------
  F.setEditorEncoding = async function (value) {
    const doc = App.state.openFile;
    const select = byId('editor-encoding');
    const previous = doc && doc.encodingSource === 'manual' ? doc.encoding : 'auto';
    const putBack = () => {
      if (select && App.state.openFile === doc) select.value = previous;
    };
    if (!isTextDoc(doc) || !doc.rawBytes || doc.saving || doc.reading || value === previous) {
      putBack();
      return false;
    }
    if (doc.dirty) {
      const ok = await App.confirm({
        title: t('files.encoding.switchTitle'),
        message: t('files.encoding.switchMsg', { name: doc.name }),
        okLabel: t('files.encoding.switchOk'),
        danger: true,
      });
      if (!ok) {
        putBack();
        return false;
      }
      if (App.state.openFile !== doc) return false;
    }
    let dec;
    try {
      dec = Codec.decode(doc.rawBytes, { encoding: value, truncated: doc.truncated });
    } catch (_) {
      dec = null;
    }
    if (!dec || dec.binary) {
      putBack();
      return false;
    }
    const lines = detectEol(dec.text);
    const content = toLf(dec.text);
    Object.assign(doc, {
      encoding: dec.encoding,
      encodingSource: value === 'auto' ? encodingSourceForBytes(doc.rawBytes, dec) : 'manual',
      lossy: dec.lossy,
      unsupported: dec.unsupported,
      truncatedChar: dec.truncatedChar,
      bom: dec.bom,
      content,
      original: content,
      dirty: false,
      eol: lines.eol,
      mixedEol: lines.mixedEol,
    });
    doc.readOnly = !editable(doc);
    doc.editSerial = (doc.editSerial || 0) + 1;
    const view = textView();
    if (view) view.setText(content, doc.readOnly);
    showModified(doc);
    setInfo(textInfo(doc));
    refreshEditorActions();
    if (doc.mdMode === 'preview') {
      if (canPreview(doc)) F.renderMarkdownPreview();
      else P.setMdMode('edit');
    }
    if (inStructuredView(doc)) {
      if (canStructure(doc)) F.renderStructuredView();
      else F.setFileViewMode('source');
    }
    F.syncGutter();
    return true;
  };
})();
