// Saving the open text document.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const F = App.files;
  const P = App.filesShared;
  const { errToast, isTargetAlive, textView, isTextDoc, knownSize, serialize, eolLabel, setInfo, textInfo,
    inStructuredView, refreshEditorActions } = P;

  // ---- Saving --------------------------------------------------------------------------------
  F.save = async function (options) {
    const opts = options || {};
    const doc = App.state.openFile;
    if (!isTextDoc(doc) || doc.saving || doc.asking || doc.reading) return false;
    if (doc.readOnly || doc.truncated || doc.truncatedChar) return false;
    if (doc.encoding !== 'utf-8' || doc.lossy || doc.unsupported) return false;
    const view = textView();
    if (!view) return false;
    doc.dirty = view.model.differsFromBase();
    if (!doc.dirty) return false;
    if (!isTargetAlive(doc.__target)) return false;
    if (doc.mixedEol && !opts.mixedConfirmed) {
      const eol = eolLabel(doc);
      doc.asking = true;
      let ok;
      try {
        ok = await App.confirm({
          title: t('files.mixedEol.title'),
          message: t('files.mixedEol.msg', { name: doc.name, eol }),
          okLabel: t('files.mixedEol.ok', { eol }),
        });
      } finally {
        doc.asking = false;
      }
      if (!ok || App.state.openFile !== doc || doc.saving) return false;
    }
    // The lines as sent: they become the base that later edits are compared with.
    const lines = view.model.snapshot();
    const text = view.text();
    const payload = serialize(doc, text);
    doc.saving = true;
    refreshEditorActions();
    App.setStatus(t('status.saving'));
    const writeOptions = { mode: doc.mode === undefined ? null : doc.mode };
    if (!opts.force) writeOptions.expectedMtime = doc.mtime === undefined ? null : doc.mtime;
    let answer;
    let failure = null;
    try {
      answer = await api.fs.write(doc.__target, doc.path, payload, writeOptions);
    } catch (e) {
      failure = e;
    }
    doc.saving = false;
    const current = App.state.openFile === doc && isTargetAlive(doc.__target);
    if (failure) {
      App.setStatus();
      if (current) refreshEditorActions();
      if (App.errCode(failure) === 'ECONFLICT' && !opts.force) {
        if (!current) return false;
        const ok = await App.confirm({
          title: t('files.conflict.title'),
          message: t('files.conflict.msg', { name: doc.name }),
          okLabel: t('files.conflict.ok'),
          danger: true,
        });
        if (ok && App.state.openFile === doc) return F.save({ force: true, mixedConfirmed: true });
        return false;
      }
      errToast(failure, 'files.saveFailed');
      return false;
    }
    if (!current) {
      App.setStatus();
      return true;
    }
    doc.original = text;
    doc.content = text;
    doc.mixedEol = false;
    if (answer && knownSize(answer.size) !== null) {
      doc.size = answer.size;
      doc.totalSize = answer.size;
    }
    if (answer) {
      doc.mtime = answer.mtime;
      doc.mode = answer.mode;
    }
    doc.rawBytes = new TextEncoder().encode(payload);
    doc.bytes = doc.rawBytes.length;
    view.model.rebase(lines);
    doc.dirty = view.model.differsFromBase();
    setInfo(textInfo(doc));
    refreshEditorActions();
    if (inStructuredView(doc)) F.renderStructuredView();
    App.setStatus(t('status.saved'));
    App.toast(() => t('toast.fileSaved', { name: doc.name }), { type: 'success', timeout: 2200 });
    return true;
  };
})();
