// The station's events and snapshots: events that come before the first snapshot wait for it.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const P = App.transferShared;
  const { S, reindexEntries, reindexJobs, upsertEntry, removeEntryLocally, upsertJob, emptyAll } = P;

  function onEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    if (!S.ready) {
      S.pending.push(ev);
      return;
    }
    applyEvent(ev);
  }

  function applyEvent(ev) {
    switch (ev.type) {
      case 'entryUpdated':
        upsertEntry(ev.entry);
        break;
      case 'entryRemoved':
        removeEntryLocally(ev.entryId);
        break;
      case 'jobProgress':
      case 'jobState':
        upsertJob(ev.job);
        break;
      case 'batchDone': {
        const sent = ev.succeeded || 0;
        const failed = ev.failed || 0;
        const type = failed > 0 ? 'warn' : sent > 0 ? 'success' : 'info';
        App.toast(() => t('transfer.batch.summary', { sent, failed, cancelled: ev.cancelled || 0, skipped: ev.skipped || 0 }),
          { type, title: () => t('transfer.batch.done'), timeout: 5200 });
        if (sent > 0) foldersDelivered(ev.batchId);
        break;
      }
      case 'settingsChanged':
        if (ev.settings && ev.settings.stationDir !== S.settings.stationDir) S.lastTargets = new Map();
        if (ev.settings) S.settings = ev.settings;
        requestSnapshot().catch(() => {});
        break;
      case 'cleared':
        for (const e of S.entries) S.tombstones.add(e.id);
        emptyAll();
        P.renderList();
        break;
      default:
        break;
    }
  }

  // The file page lists again each folder the batch's sends delivered into, where it shows one.
  function foldersDelivered(batchId) {
    const folders = new Map();
    for (const j of S.jobs.values()) {
      if (j.batchId !== batchId || j.kind !== 'send' || j.state !== 'done') continue;
      const last = S.lastTargets.get(j.entryId);
      if (last && last.connectionId === j.connectionId) folders.set(last.connectionId + '\n' + last.targetDir, last);
    }
    for (const f of folders.values()) App.hook('files', 'folderChanged', f.connectionId, f.targetDir);
  }

  async function requestSnapshot() {
    const seq = ++S.snapshotSeq;
    const snap = await api.transfer.snapshot();
    if (seq !== S.snapshotSeq) return false;
    applySnapshot(snap);
    return true;
  }

  function applySnapshot(snap) {
    if (!snap || typeof snap !== 'object') return;
    if (snap.settings) S.settings = snap.settings;
    S.activeDir = snap.activeDir || '';
    S.fallback = !!snap.fallback;
    S.degraded = !!snap.degraded;
    S.initError = snap.initError || null;
    S.tombstones = new Set();
    S.entries = Array.isArray(snap.entries) ? snap.entries.slice() : [];
    reindexEntries();
    S.jobs = new Map();
    for (const j of snap.jobs || []) S.jobs.set(j.id, j);
    reindexJobs();
    const ids = new Set(S.entries.map((e) => e.id));
    for (const id of Array.from(S.selection)) if (!ids.has(id)) S.selection.delete(id);
    for (const id of Array.from(S.lastTargets.keys())) if (!ids.has(id)) S.lastTargets.delete(id);
    P.renderList();
    P.applyPanelState();
  }

  Object.assign(P, { onEvent, applyEvent, requestSnapshot });
})();
