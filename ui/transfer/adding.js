// Adding to the station: the file page's selection, the window's own drops and files picked
// in the page, which are staged through the backend.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const P = App.transferShared;
  const { S, byId, STAGE_LIMIT_BYTES, errorText, failure, targetAvailability, upsertEntry } = P;

  let stagingSeq = 0;

  function showAddResult(r) {
    const added = (r && r.added) || [];
    const rejected = (r && r.rejected) || [];
    for (const e of added) upsertEntry(e);
    if (added.length === 1) {
      App.toast(() => t('transfer.add.addedSingle', { name: added[0].name }), { type: 'success', timeout: 2600 });
    } else if (added.length > 1) {
      App.toast(() => t('transfer.add.added', { n: added.length }), { type: 'success' });
    }
    if (rejected.length) {
      const folders = rejected.every((x) => /directory/i.test(String(x.message || '')) || String(x.message || '').includes('文件夹'));
      const title = () => t('transfer.add.failed');
      if (folders) {
        App.toast(() => t('transfer.target.folder'), { type: 'warn', title, timeout: 5200 });
      } else {
        App.toast(() => t('transfer.add.rejected', { n: rejected.length }), { type: 'warn', title, timeout: 5200 });
        App.toast(() => errorText({ code: rejected[0].code, message: rejected[0].message }),
          { type: 'error', title: rejected[0].path, timeout: 6000 });
      }
    }
    if (!added.length && !rejected.length) App.toast(() => t('transfer.add.failed'), { type: 'warn' });
    return added.length;
  }

  async function addFromFiles(args) {
    const targetId = args && args.targetId;
    const entries = ((args && args.entries) || []).filter((e) => e && e.path);
    if (!entries.length) {
      App.toast(() => t('transfer.add.noSelection'), { type: 'info' });
      return;
    }
    const local = !targetId || targetId === 'local';
    if (!local) {
      const av = targetAvailability(targetId);
      if (!av.ok) {
        App.toast(() => t('transfer.add.needSession', { name: av.name }), { type: 'warn' });
        return;
      }
    }
    const paths = entries.map((e) => e.path);
    try {
      const r = local ? await api.transfer.addLocalVirtual(paths) : await api.transfer.addRemote(targetId, paths);
      if (showAddResult(r) > 0 && App.files && typeof App.files.clearTransferSelection === 'function') {
        App.files.clearTransferSelection();
      }
    } catch (e) {
      failure(e, () => t('transfer.add.failed'));
    }
  }

  function addSelectedFromFiles() {
    const F = App.files;
    if (!F || typeof F.selectedEntries !== 'function') return Promise.resolve();
    return addFromFiles({ targetId: F.targetId(), entries: F.selectedEntries() });
  }

  async function addNative(paths) {
    const list = (paths || []).filter((p) => typeof p === 'string' && p);
    if (!list.length) return;
    try {
      showAddResult(await api.transfer.addLocalNative(list));
    } catch (e) {
      failure(e, () => t('transfer.add.failed'));
    }
  }

  async function stagePicked(input) {
    const files = Array.from(input.files || []);
    if (files.length > 1) App.toast(() => t('transfer.stage.queue', { n: files.length }), { type: 'info' });
    for (const file of files) {
      if (file.size > STAGE_LIMIT_BYTES) {
        App.toast(() => t('transfer.stage.tooLarge', { size: fmtBytes(file.size), max: fmtBytes(STAGE_LIMIT_BYTES) }),
          { type: 'warn', title: file.name });
        continue;
      }
      const key = 's' + ++stagingSeq;
      const fill = el('span', { class: 'transfer-progress-fill' });
      const row = el('div', { class: 'transfer-stage-row' },
        el('span', { class: 'transfer-name' }, file.name),
        el('div', { class: 'transfer-progress' }, fill));
      S.staging.set(key, row);
      const box = byId('transfer-staging');
      if (box) box.appendChild(row);
      try {
        const entry = await api.transfer.stageFile(file, {
          onProgress: (sent) => {
            fill.style.width = (file.size ? Math.round((sent * 100) / file.size) : 100) + '%';
          },
        });
        row.remove();
        S.staging.delete(key);
        upsertEntry(entry && entry.entry ? entry.entry : entry);
        App.toast(() => t('transfer.stage.done', { name: file.name }), { type: 'success', timeout: 2400 });
      } catch (e) {
        row.remove();
        S.staging.delete(key);
        failure(e, () => t('transfer.stage.failed', { name: file.name }));
      }
    }
    input.value = '';
  }

  Object.assign(P, { addFromFiles, addSelectedFromFiles, addNative, stagePicked });
})();
