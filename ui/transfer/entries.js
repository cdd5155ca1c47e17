// The station's entries and jobs as the panel holds them, indexed by entry, with what a card
// shows of them (status line, chips), and the changes that events and answers bring.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const P = App.transferShared;
  const { S, errorText, connectionLabel } = P;

  // Beside the lists: where each entry stands in S.entries and each entry's jobs, so that one
  // event costs the same whether the station holds ten entries or thousands.
  let entryPos = new Map();
  let jobsByEntry = new Map();
  const NO_JOBS = new Map();

  function reindexEntries() {
    entryPos = new Map();
    S.entries.forEach((e, i) => entryPos.set(e.id, i));
  }

  function indexJob(job) {
    let jobs = jobsByEntry.get(job.entryId);
    if (!jobs) {
      jobs = new Map();
      jobsByEntry.set(job.entryId, jobs);
    }
    jobs.set(job.id, job);
  }

  function reindexJobs() {
    jobsByEntry = new Map();
    for (const j of S.jobs.values()) indexJob(j);
  }

  const jobsOf = (entryId) => jobsByEntry.get(entryId) || NO_JOBS;

  const entryById = (id) => {
    const i = entryPos.get(id);
    return i === undefined ? null : S.entries[i];
  };

  function displayOrder() {
    return S.entries.slice().sort((a, b) => (b.createdAt || 0) - (a.createdAt || 0));
  }

  const isActive = (job) => job.state === 'queued' || job.state === 'running';

  function activeJob(entryId) {
    let best = null;
    for (const j of jobsOf(entryId).values()) {
      if (!isActive(j)) continue;
      if (!best || (j.updatedAt || 0) >= (best.updatedAt || 0)) best = j;
    }
    return best;
  }

  function percentOf(job) {
    if (!job || !job.total) return 0;
    return Math.min(100, Math.max(0, Math.round((job.bytes * 100) / job.total)));
  }

  const isStaged = (e) => e.sourceKind === 'localStaged';

  function retryAllowed(e) {
    if (activeJob(e.id)) return false;
    if (e.status === 'error' || e.status === 'missing') return !isStaged(e);
    return !!e.error && S.lastTargets.has(e.id);
  }


  function statusOf(e) {
    const job = activeJob(e.id);
    if (job && job.kind === 'fetch') {
      const status = t(job.state === 'queued' ? 'transfer.status.queued' : 'transfer.status.fetching');
      return { text: t('transfer.status.percent', { status, percent: percentOf(job) }), cls: 'busy', job };
    }
    if (job) {
      const status = t(job.state === 'queued' ? 'transfer.status.queued' : 'transfer.status.sending');
      return {
        text: t('transfer.status.percent', { status, percent: percentOf(job) }) + ' · ' + connectionLabel(job.connectionId),
        cls: 'busy', job,
      };
    }
    if (e.status === 'fetching') return { text: t('transfer.status.fetching'), cls: 'busy' };
    if (e.status === 'sending') return { text: t('transfer.status.sending'), cls: 'busy' };
    if (e.status === 'error') return { text: t('transfer.entry.fetchFailed'), cls: 'error' };
    if (e.status === 'missing') return { text: t('transfer.status.missing'), cls: 'error' };
    if (e.error) return { text: t('transfer.entry.sendFailed'), cls: 'error' };
    return { text: t('transfer.status.ready'), cls: 'ok' };
  }

  function chipsOf(e) {
    const chips = [];
    const job = activeJob(e.id);
    if (job && job.kind === 'send') {
      chips.push({ text: connectionLabel(job.connectionId) + ' ' + percentOf(job) + '%', cls: 'busy' });
    }
    const seen = new Set();
    for (const d of e.deliveries || []) {
      if (seen.has(d.connectionId)) continue;
      seen.add(d.connectionId);
      chips.push({ text: connectionLabel(d.connectionId) + ' ✓', cls: 'ok', title: t('transfer.target.uploadTo', { dir: d.targetDir }) });
    }
    let failed = null;
    for (const j of jobsOf(e.id).values()) {
      if (j.kind !== 'send') continue;
      if (!['failed', 'interrupted', 'cancelled'].includes(j.state) || seen.has(j.connectionId)) continue;
      if (!failed || (j.updatedAt || 0) >= (failed.updatedAt || 0)) failed = j;
    }
    if (failed) {
      chips.push({
        text: connectionLabel(failed.connectionId) + ' ' + t('transfer.target.failed'), cls: 'error',
        title: failed.error ? errorText(failed.error) : t('transfer.entry.sendFailed'),
      });
    }
    if (!chips.length) chips.push({ text: t('transfer.entry.noTargets'), cls: 'none' });
    return chips;
  }

  // Changes from events and answers are drawn together, once per frame: a burst of events (a
  // fetch's start, progress and end, or the entries of a large add) redraws each card once.
  function upsertEntry(entry) {
    if (!entry || !entry.id || S.tombstones.has(entry.id)) return;
    const i = entryPos.get(entry.id);
    if (i !== undefined) {
      if ((S.entries[i].updatedAt || 0) > (entry.updatedAt || 0)) return;
      S.entries[i] = entry;
      P.scheduleRender(entry.id);
    } else {
      entryPos.set(entry.id, S.entries.length);
      S.entries.push(entry);
      P.scheduleRender(entry.id, true);
    }
  }

  function removeEntryLocally(id) {
    S.tombstones.add(id);
    S.entries = S.entries.filter((e) => e.id !== id);
    reindexEntries();
    S.selection.delete(id);
    S.lastTargets.delete(id);
    for (const jid of jobsOf(id).keys()) S.jobs.delete(jid);
    jobsByEntry.delete(id);
    if (S.menuEntry === id) P.closeMenu();
    P.forgetCard(id);
    P.scheduleRender(null, true);
    P.renderHeader();
    if (!S.entries.length) P.renderList();
  }

  function upsertJob(job) {
    if (!job || !job.id) return;
    const known = S.jobs.get(job.id);
    if (known && (known.updatedAt || 0) > (job.updatedAt || 0)) return;
    S.jobs.set(job.id, job);
    indexJob(job);
    P.scheduleRender(job.entryId);
  }

  function emptyAll() {
    S.entries = [];
    entryPos = new Map();
    S.jobs = new Map();
    jobsByEntry = new Map();
    S.selection = new Set();
    S.lastTargets = new Map();
    for (const row of S.staging.values()) row.remove();
    S.staging = new Map();
  }

  Object.assign(P, { reindexEntries, reindexJobs, entryById, displayOrder, isActive, activeJob, percentOf,
    isStaged, retryAllowed, statusOf, chipsOf, upsertEntry, removeEntryLocally, upsertJob, emptyAll });
})();
