// The file actions: new file and folder, upload, download, rename and delete.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const F = App.files;
  const P = App.filesShared;
  const { byId, errToast, warn, join, dirname, basename, isTargetAlive, captureTarget, targetUnchanged,
    clearSelection } = P;

  // ---- File actions --------------------------------------------------------------------------
  async function confirmDiscardOpen() {
    const doc = App.state.openFile;
    if (!doc || !doc.dirty) return true;
    return App.confirm({ title: t('discard.title'), message: t('discard.msg'), okLabel: t('discard.ok'), danger: true });
  }

  F.newFile = async function () {
    const snap = captureTarget();
    if (!snap.cwd || !isTargetAlive(snap.id)) return false;
    const name = await App.prompt({ title: t('newFile.title'), label: t('newFile.label'), placeholder: t('newFile.ph') });
    if (name === null || name.trim() === '' || !targetUnchanged(snap)) return false;
    if (!(await confirmDiscardOpen()) || !targetUnchanged(snap)) return false;
    const path = join(snap.cwd, name);
    return App.guard(() => t('newFile.title'), async () => {
      // The write replaces an existing file's content, so a taken name is refused first.
      let exists = true;
      try {
        await api.fs.stat(snap.id, path);
      } catch (e) {
        const code = App.errCode(e);
        if (code !== 'ENOENT') throw e;
        exists = false;
      }
      if (exists) {
        App.toast(() => t('err.EEXIST'), { type: 'warn', title: () => t('newFile.title') });
        return false;
      }
      await api.fs.write(snap.id, path, '', {});
      if (!targetUnchanged(snap)) return false;
      await F.loadRoot(snap.id, snap.cwd);
      if (!targetUnchanged(snap)) return false;
      await F.openFile({ name: basename(path), path, type: 'file', size: 0, __target: snap.id }, { discardConfirmed: true });
      return true;
    }).catch(() => false);
  };

  F.newDir = async function () {
    const snap = captureTarget();
    if (!snap.cwd || !isTargetAlive(snap.id)) return false;
    const name = await App.prompt({ title: t('newDir.title'), label: t('newDir.label'), placeholder: t('newDir.ph') });
    if (name === null || name.trim() === '' || !targetUnchanged(snap)) return false;
    return App.guard(() => t('newDir.title'), async () => {
      await api.fs.mkdir(snap.id, join(snap.cwd, name));
      if (targetUnchanged(snap)) await F.loadRoot(snap.id, snap.cwd);
      return true;
    }).catch(() => false);
  };

  // ---- Upload --------------------------------------------------------------------------------
  let _uploading = false;
  let _uploadTarget = null;

  // The progress line as last painted: a chunk that moves no number repaints nothing (a repaint
  // of the window costs more here than sending a chunk).
  // A line is painted at most every PROGRESS_PAINT_MS while a file goes (its start and its end
  // always): each paint relays out the page, and the page's thread also reads and encodes the
  // chunks.
  let _paintedProgress = null;
  let _paintedAt = 0;
  const PROGRESS_PAINT_MS = 250;

  function uploadProgress(name, sent, size, index, total) {
    const box = byId('upload-progress');
    if (!box) return;
    const percent = size > 0 ? Math.min(100, Math.floor((sent * 100) / size)) : 100;
    const line = t('upload.progress', { name, percent, index, total });
    if (!box.hidden && line === _paintedProgress) return;
    const now = performance.now();
    if (!box.hidden && sent > 0 && sent < size && now - _paintedAt < PROGRESS_PAINT_MS) return;
    _paintedAt = now;
    _paintedProgress = line;
    box.hidden = false;
    const text = byId('upload-progress-text');
    if (text) text.textContent = line;
    const bar = byId('upload-progress-bar');
    if (bar) bar.style.width = percent + '%';
    box.setAttribute('aria-valuenow', String(percent));
  }

  function hideUploadProgress() {
    _paintedProgress = null;
    const box = byId('upload-progress');
    if (box) box.hidden = true;
    const text = byId('upload-progress-text');
    if (text) text.textContent = '';
    const bar = byId('upload-progress-bar');
    if (bar) bar.style.width = '0%';
  }

  // The button opens the picker (remembering the target); the picker's change sends the files.
  F.upload = async function () {
    const input = byId('upload-input');
    if (!input) return false;
    const files = input.files ? Array.from(input.files) : [];
    if (!files.length) {
      if (_uploading) return false;
      const snap = captureTarget();
      if (!snap.cwd || !isTargetAlive(snap.id)) {
        warn('files.noConnection');
        return false;
      }
      _uploadTarget = snap;
      input.value = '';
      input.click();
      return true;
    }
    if (_uploading) return false;
    const snap = _uploadTarget || captureTarget();
    _uploadTarget = null;
    _uploading = true;
    try {
      return await uploadFiles(files, snap);
    } finally {
      _uploading = false;
      input.value = '';
      hideUploadProgress();
    }
  };

  async function uploadFiles(files, snap) {
    let ok = 0;
    let skipped = 0;
    const failures = [];
    let interrupted = false;
    for (let i = 0; i < files.length; i++) {
      const file = files[i];
      if (!targetUnchanged(snap)) {
        interrupted = true;
        break;
      }
      const path = join(snap.cwd, file.name);
      const progress = (sent, size) => uploadProgress(file.name, sent, size, i + 1, files.length);
      progress(0, file.size);
      const send = (overwrite) => api.fs.upload(snap.id, path, file, { overwrite, onProgress: progress });
      try {
        await send(false);
        ok++;
      } catch (e) {
        if (App.errCode(e) !== 'EEXIST') {
          failures.push({ name: file.name, error: e });
          continue;
        }
        const yes = await App.confirm({
          title: t('upload.conflict.title'),
          message: t('upload.conflict.msg', { name: file.name }),
          okLabel: t('upload.conflict.ok'),
          danger: true,
        });
        if (!targetUnchanged(snap)) {
          interrupted = true;
          break;
        }
        if (!yes) {
          skipped++;
          continue;
        }
        try {
          progress(0, file.size);
          await send(true);
          ok++;
        } catch (again) {
          failures.push({ name: file.name, error: again });
        }
      }
    }
    hideUploadProgress();
    if (!targetUnchanged(snap)) interrupted = true;
    if (interrupted && !isTargetAlive(snap.id)) return false;
    if (targetUnchanged(snap) && ok > 0) await F.loadRoot(snap.id, snap.cwd);
    for (const f of failures) {
      App.toast(() => App.errMsg(f.error), { type: 'error', title: () => t('upload.failed', { name: f.name }) });
    }
    if (interrupted) {
      App.toast(() => t('upload.interrupted', { done: ok }), { type: 'warn', title: () => t('upload.title') });
    } else if (failures.length || skipped) {
      App.toast(() => t('upload.partial', { ok, failed: failures.length, skipped }), {
        type: failures.length ? 'error' : 'warn', title: () => t('upload.title'),
      });
    } else {
      App.toast(() => t('upload.done', { n: ok }), { type: 'success', title: () => t('upload.title') });
    }
    return failures.length === 0 && !interrupted;
  }

  // ---- Download ------------------------------------------------------------------------------
  async function downloadEntry(entry) {
    if (!entry) {
      warn('files.selectFirst');
      return false;
    }
    if (entry.type === 'dir') {
      warn('download.selectFile');
      return false;
    }
    const id = entry.__target;
    if (!isTargetAlive(id)) {
      warn('files.noConnection');
      return false;
    }
    const name = entry.name || basename(entry.path);
    App.setStatus(t('download.guard') + '…');
    const attempt = (overwrite) => api.fs.download(id, entry.path, { fileName: name, overwrite });
    try {
      let answer;
      try {
        answer = await attempt(false);
      } catch (e) {
        if (App.errCode(e) !== 'EEXIST') throw e;
        App.setStatus();
        const yes = await App.confirm({
          title: t('download.conflict.title'),
          message: t('download.conflict.msg', { name }),
          okLabel: t('download.conflict.ok'),
          danger: true,
        });
        if (!yes) return false;
        App.setStatus(t('download.guard') + '…');
        answer = await attempt(true);
      }
      App.setStatus();
      if (answer.dir) App.setStatusRight(() => t('download.dir', { dir: answer.dir }));
      App.toast(() => t('toast.downloaded', { path: answer.localPath }), {
        type: 'success', title: () => t('toast.downloaded.title', { size: fmtBytes(answer.size) }),
      });
      return true;
    } catch (e) {
      App.setStatus();
      errToast(e, 'download.failed');
      return false;
    }
  }

  F.download = function () {
    return downloadEntry(App.state.selectedEntry);
  };

  function downloadOpenFile() {
    const doc = App.state.openFile;
    if (!doc) return Promise.resolve(false);
    return downloadEntry({ name: doc.name, path: doc.path, type: 'file', __target: doc.__target });
  }
  F.downloadOpenFile = downloadOpenFile;

  // ---- Rename and delete ---------------------------------------------------------------------
  // The selected entry of the live target with a snapshot of that target, or null.
  function selectedForAction() {
    const entry = App.state.selectedEntry;
    if (!entry) {
      warn('files.selectFirst');
      return null;
    }
    const snap = captureTarget();
    if (!isTargetAlive(entry.__target) || entry.__target !== snap.id) return null;
    return { entry, snap };
  }

  // After an entry was renamed or removed: its open document closes, the selection goes and
  // the folder is listed again.
  async function afterEntryChanged(snap, entry) {
    const doc = App.state.openFile;
    if (doc && doc.__target === snap.id && (doc.path === entry.path || doc.path.startsWith(entry.path + '/'))) {
      F.closeEditor();
    }
    clearSelection();
    await F.loadRoot(snap.id, App.state.cwd);
  }

  F.rename = async function () {
    const picked = selectedForAction();
    if (!picked) return false;
    const { entry, snap } = picked;
    // Typing over the name keeps a file's extension: only what comes before its last dot is
    // selected ("report.final" of "report.final.txt"); a folder, a name with no dot or only a
    // leading one (".profile") is selected whole.
    const dot = entry.type === 'dir' ? -1 : entry.name.lastIndexOf('.');
    const select = { start: 0, end: dot > 0 ? dot : entry.name.length };
    const answer = await App.prompt({ title: t('rename.title'), label: t('rename.label'), value: entry.name, select });
    if (answer === null || answer.trim() === '' || answer === entry.name || !targetUnchanged(snap)) return false;
    const to = join(dirname(entry.path), answer);
    return App.guard(() => t('rename.guard'), async () => {
      await api.fs.rename(snap.id, entry.path, to);
      if (!targetUnchanged(snap)) return false;
      await F.retargetRecent(snap.id, entry.path, to);
      await afterEntryChanged(snap, entry);
      return true;
    }).catch(() => false);
  };

  F.remove = async function () {
    const picked = selectedForAction();
    if (!picked) return false;
    const { entry, snap } = picked;
    const dir = entry.type === 'symlink' ? t('files.symlink.removeHint') : entry.type === 'dir' ? t('remove.dirPart') : '';
    const ok = await App.confirm({
      title: t('remove.title'),
      message: t('remove.msg', { name: entry.name, dir }),
      okLabel: t('conn.delete.ok'),
      danger: true,
    });
    const still = App.state.selectedEntry;
    if (!ok || !targetUnchanged(snap) || !still || still.path !== entry.path || still.__target !== entry.__target) return false;
    return App.guard(() => t('remove.guard'), async () => {
      await api.fs.remove(snap.id, entry.path, { recursive: true });
      if (!targetUnchanged(snap)) return false;
      await afterEntryChanged(snap, entry);
      App.toast(() => t('toast.removed'), { type: 'success' });
      return true;
    }).catch(() => false);
  };

  Object.assign(P, { downloadOpenFile });
})();
