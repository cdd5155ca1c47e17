// Retry, cancel, remove and clear.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const P = App.transferShared;
  const { S, failure, entryById, isActive, activeJob, isStaged, removeEntryLocally, emptyAll, requestSnapshot,
    totalSize, renderList, sendEntriesTo } = P;

  async function retry(id) {
    const e = entryById(id);
    if (!e) return;
    if (e.status === 'error' || e.status === 'missing') {
      if (isStaged(e)) {
        App.toast(() => t('transfer.retry.unavailable'), { type: 'warn' });
        return;
      }
      try {
        await api.transfer.retryFetch(id);
      } catch (err) {
        failure(err, () => t('transfer.retryFetch'));
      }
      return;
    }
    const last = S.lastTargets.get(id);
    if (!last) {
      App.toast(() => t('transfer.retry.unavailable'), { type: 'warn' });
      return;
    }
    await sendEntriesTo(last.connectionId, last.targetDir, [id]);
  }

  async function cancelFetch(id) {
    const job = activeJob(id);
    if (job) {
      try {
        await api.transfer.cancelJob(job.id);
      } catch (e) {
        failure(e, () => t('transfer.error'));
      }
    }
    try {
      await api.transfer.removeEntry(id);
      removeEntryLocally(id);
      App.toast(() => t('transfer.cancelFetchDone'), { type: 'info' });
    } catch (_) {
      requestSnapshot().catch(() => {});
    }
  }

  async function removeEntry(id) {
    const e = entryById(id);
    const name = e ? e.name : id;
    try {
      await api.transfer.removeEntry(id);
      removeEntryLocally(id);
      App.toast(() => t('transfer.removed', { name }), { type: 'info' });
    } catch (err) {
      failure(err, () => t('transfer.removedFailed'));
    }
  }

  function hasActiveJobs() {
    for (const j of S.jobs.values()) if (isActive(j)) return true;
    return false;
  }

  async function clearStation() {
    const n = S.entries.length;
    if (!n) {
      App.toast(() => t('transfer.clear.empty'), { type: 'info' });
      return;
    }
    let active = 0;
    for (const j of S.jobs.values()) if (isActive(j)) active++;
    let message = t('transfer.clear.msg', { n, size: fmtBytes(totalSize()) });
    if (active) message += '\n' + t('transfer.clear.running', { n: active });
    const ok = await App.confirm({ title: t('transfer.clear.title'), message, okLabel: t('transfer.clear.ok'), danger: true });
    if (!ok) return;
    try {
      await api.transfer.clear(active > 0);
      for (const e of S.entries) S.tombstones.add(e.id);
      emptyAll();
      renderList();
      App.toast(() => t('transfer.clear.done', { n }), { type: 'success' });
      requestSnapshot().catch(() => {});
    } catch (e) {
      failure(e, () => t('transfer.clear.title'));
    }
  }

  Object.assign(P, { retry, cancelFetch, removeEntry, hasActiveJobs, clearStation });
})();
