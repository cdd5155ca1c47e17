// Transfer station panel: the station's entries beside the workspace. The backend owns the
// station; this keeps a copy fed by one snapshot and the station's event channel, and stores
// only its width, its collapsed state and a one-time notice flag in local storage.
(function () {
  'use strict';
  const App = window.App;
  const api = window.api;

  const WIDTH_MIN = 280;
  const WIDTH_MAX = 520;
  const WIDTH_DEFAULT = 320;
  const STAGE_LIMIT_BYTES = 536870912;
  const DRAWER_MAX_WIDTH = 1099;
  const GIB = 1073741824;
  const KEY_WIDTH = 'nrv.transferWidth';
  const KEY_COLLAPSED = 'nrv.transferCollapsed';
  const KEY_NOTICE = 'nrv.transferPlainNotice';

  const S = {
    settings: { stationDir: '', quotaBytes: 10737418240 },
    activeDir: '',
    fallback: false,
    degraded: false,
    initError: null,
    entries: [],
    jobs: new Map(),
    selection: new Set(),
    anchor: null,
    tombstones: new Set(),
    lastTargets: new Map(),
    width: WIDTH_DEFAULT,
    collapsed: true,
    drawerOpen: false,
    ready: false,
    pending: [],
    snapshotSeq: 0,
    menuEntry: null,
    staging: new Map(),
  };
  let started = false;
  let channel = null;
  let stagingSeq = 0;

  const byId = (id) => document.getElementById(id);
  const store = {
    get(key) {
      try {
        return window.localStorage.getItem(key);
      } catch (_) {
        return null;
      }
    },
    set(key, value) {
      try {
        window.localStorage.setItem(key, value);
      } catch (_) {
        // private mode or full: the panel goes on with its defaults
      }
    },
  };

  function clampWidth(v) {
    const n = Number(v);
    if (v === null || v === '' || !Number.isFinite(n)) return WIDTH_DEFAULT;
    return Math.min(WIDTH_MAX, Math.max(WIDTH_MIN, Math.round(n)));
  }

  // ---- Texts ---------------------------------------------------------------------------------
  function errorText(err) {
    if (err === null || err === undefined) return t('transfer.status.error');
    if (typeof err === 'string') return err;
    const e = err instanceof Error || !('code' in err) ? App.errFrom(err) : err;
    const message = typeof e.message === 'string' ? e.message : '';
    if (e.code === 'ECONFLICT' && message) return message;
    if (e.code === 'ETOOLARGE' && (e.size === undefined || e.size === null) && message) return message;
    if (e.code && hasText('err.' + e.code)) {
      const params = Object.assign({}, e);
      delete params.code;
      return t('err.' + e.code, params);
    }
    return message || t('transfer.status.error');
  }

  function failure(err, title, timeout) {
    App.toast(() => errorText(App.errFrom(err)), { type: 'error', title, timeout: timeout || 6000 });
  }

  function connectionLabel(id) {
    const c = (App.state.connections || []).find((x) => x.id === id);
    if (c) return c.name || c.username || id;
    return id || '';
  }

  function targetAvailability(id) {
    if (!id || id === 'local') return { ok: false, reason: 'local', name: t('transfer.local.badge') };
    const name = connectionLabel(id);
    const s = App.state.sessions[id];
    if (!s || s.state !== 'connected') return { ok: false, reason: 'offline', name };
    return { ok: true, reason: 'ok', name };
  }

  function availabilityText(av) {
    return av.reason === 'local' ? t('transfer.target.local') : t('transfer.target.offline', { name: av.name });
  }

  function joinDir(dir, name) {
    const d = String(dir).replace(/\/+$/, '');
    return d ? d + '/' + name : '/' + name;
  }

  // ---- Entries and jobs ----------------------------------------------------------------------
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
      scheduleRender(entry.id);
    } else {
      entryPos.set(entry.id, S.entries.length);
      S.entries.push(entry);
      scheduleRender(entry.id, true);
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
    if (S.menuEntry === id) closeMenu();
    const card = cards.get(id);
    if (card) card.remove();
    cards.delete(id);
    stale.delete(id);
    if (win) win.forget(id);
    scheduleRender(null, true);
    renderHeader();
    if (!S.entries.length) renderList();
  }

  function upsertJob(job) {
    if (!job || !job.id) return;
    const known = S.jobs.get(job.id);
    if (known && (known.updatedAt || 0) > (job.updatedAt || 0)) return;
    S.jobs.set(job.id, job);
    indexJob(job);
    scheduleRender(job.entryId);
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

  // ---- Events and snapshots --------------------------------------------------------------------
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
        renderList();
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
    renderList();
    applyPanelState();
  }

  // ---- Layout ------------------------------------------------------------------------------------
  const isDrawer = () => window.innerWidth <= DRAWER_MAX_WIDTH;

  function panelVisible() {
    return isDrawer() ? S.drawerOpen : !S.collapsed;
  }

  function applyPanelState() {
    const panel = byId('transfer-panel');
    const resizer = byId('transfer-resizer');
    const scrim = byId('transfer-scrim');
    const toggle = byId('btn-transfer-toggle');
    if (!panel) return;
    const drawer = isDrawer();
    if (!drawer) S.drawerOpen = false;
    const visible = panelVisible();
    document.documentElement.style.setProperty('--transfer-w', S.width + 'px');
    panel.classList.toggle('drawer', drawer);
    panel.classList.toggle('open', drawer && S.drawerOpen);
    if (drawer) {
      panel.hidden = false;
      panel.style.width = Math.min(S.width, window.innerWidth - 48) + 'px';
      panel.inert = !S.drawerOpen;
      panel.setAttribute('aria-hidden', S.drawerOpen ? 'false' : 'true');
      if (resizer) resizer.hidden = true;
      if (scrim) scrim.hidden = !S.drawerOpen || !!App.ui.mini;
    } else {
      panel.hidden = S.collapsed;
      panel.style.width = '';
      panel.inert = false;
      panel.removeAttribute('aria-hidden');
      if (resizer) resizer.hidden = S.collapsed;
      if (scrim) scrim.hidden = true;
    }
    const toggleTitle = visible ? t('transfer.collapse') : t('transfer.expand');
    if (toggle) {
      toggle.classList.toggle('active', visible);
      toggle.setAttribute('aria-expanded', visible ? 'true' : 'false');
      toggle.title = toggleTitle;
      toggle.setAttribute('aria-label', toggleTitle);
    }
    const own = byId('transfer-collapse');
    if (own) {
      const label = drawer ? (S.drawerOpen ? t('transfer.close') : t('transfer.expand'))
        : S.collapsed ? t('transfer.expand') : t('transfer.collapse');
      own.title = label;
      own.setAttribute('aria-label', label);
    }
    document.body.classList.toggle('transfer-shown', visible && !drawer);
    document.body.classList.toggle('transfer-drawer-open', visible && drawer);
  }

  function toggle() {
    closeMenu();
    if (isDrawer()) {
      S.drawerOpen = !S.drawerOpen;
    } else {
      S.collapsed = !S.collapsed;
      store.set(KEY_COLLAPSED, S.collapsed ? '1' : '0');
    }
    applyPanelState();
  }

  function bindResizer() {
    const r = byId('transfer-resizer');
    if (!r) return;
    let drag = null;
    r.addEventListener('pointerdown', (ev) => {
      if (ev.button !== 0 || isDrawer()) return;
      ev.preventDefault();
      drag = { x: ev.clientX, w: S.width, id: ev.pointerId };
      try {
        r.setPointerCapture(ev.pointerId);
      } catch (_) {
        // capture is a nicety
      }
      r.classList.add('active');
    });
    r.addEventListener('pointermove', (ev) => {
      if (!drag) return;
      S.width = clampWidth(drag.w + (drag.x - ev.clientX));
      applyPanelState();
    });
    const end = () => {
      if (!drag) return;
      drag = null;
      r.classList.remove('active');
      store.set(KEY_WIDTH, String(S.width));
    };
    r.addEventListener('pointerup', end);
    r.addEventListener('pointercancel', end);
    r.addEventListener('dblclick', () => {
      S.width = WIDTH_DEFAULT;
      store.set(KEY_WIDTH, String(S.width));
      applyPanelState();
    });
  }

  // ---- Rendering -----------------------------------------------------------------------------------
  function buildPanel() {
    const panel = byId('transfer-panel');
    panel.replaceChildren();
    const gear = el('button', { id: 'transfer-settings', class: 'icon-btn tiny', type: 'button', onclick: () => openSettings() });
    gear.appendChild(icon('settings'));
    const collapse = el('button', { id: 'transfer-collapse', class: 'icon-btn tiny', type: 'button', onclick: () => toggle() });
    collapse.appendChild(icon('x'));
    panel.appendChild(el('div', { class: 'transfer-head' },
      el('div', { class: 'transfer-head-text' },
        el('h2', { id: 'transfer-title' }),
        el('div', { id: 'transfer-stats', class: 'transfer-stats muted' })),
      gear, collapse));
    panel.appendChild(el('div', { id: 'transfer-warning', class: 'transfer-warning', hidden: true }));
    const input = el('input', { id: 'transfer-pick', type: 'file', multiple: true, hidden: true });
    input.addEventListener('change', () => stagePicked(input));
    panel.appendChild(input);
    panel.appendChild(el('div', { id: 'transfer-drop', class: 'transfer-drop' },
      icon('inbox', 'big'),
      el('div', { id: 'transfer-drop-title', class: 'transfer-drop-title' }),
      el('div', { id: 'transfer-drop-sub', class: 'transfer-drop-sub muted' }),
      el('button', { id: 'transfer-add-local', class: 'ghost small', type: 'button', onclick: () => input.click() })));
    panel.appendChild(el('div', { id: 'transfer-drop-compact', class: 'transfer-drop compact', hidden: true },
      icon('inbox'),
      el('span', { id: 'transfer-drop-compact-text' }),
      el('button', { id: 'transfer-add-local-compact', class: 'ghost tiny', type: 'button', onclick: () => input.click() })));
    panel.appendChild(el('div', { id: 'transfer-staging', class: 'transfer-staging' }));
    panel.appendChild(el('div', { id: 'transfer-list', class: 'transfer-list', role: 'list' }));
    panel.appendChild(el('div', { class: 'transfer-foot' },
      el('span', { id: 'transfer-retain', class: 'muted' }),
      el('button', { id: 'transfer-clear', class: 'ghost tiny danger', type: 'button', onclick: () => clearStation() })));
    renderTexts();
  }

  function renderTexts() {
    const set = (id, text) => {
      const n = byId(id);
      if (n) n.textContent = text;
    };
    set('transfer-title', t('transfer.title'));
    set('transfer-drop-title', t('transfer.drop.title'));
    set('transfer-drop-sub', t('transfer.drop.sub'));
    set('transfer-add-local', t('transfer.addLocal'));
    set('transfer-add-local-compact', t('transfer.addLocal'));
    set('transfer-drop-compact-text', t('transfer.drop.compact'));
    set('transfer-retain', t('transfer.retain'));
    set('transfer-clear', t('transfer.clear'));
    const clear = byId('transfer-clear');
    if (clear) clear.title = t('transfer.clearTitle');
    const gear = byId('transfer-settings');
    if (gear) {
      gear.title = t('transfer.settings.title');
      gear.setAttribute('aria-label', t('transfer.settings.title'));
    }
    const r = byId('transfer-resizer');
    if (r) r.title = t('transfer.resize');
  }

  function totalSize() {
    return S.entries.reduce((n, e) => n + (Number(e.size) || 0), 0);
  }

  function renderHeader() {
    const n = S.entries.length;
    const stats = byId('transfer-stats');
    if (stats) stats.textContent = t('transfer.stats', { n, size: fmtBytes(totalSize()) });
    const badge = byId('transfer-count');
    if (badge) {
      badge.textContent = String(n);
      badge.hidden = n === 0;
    }
    const clear = byId('transfer-clear');
    if (clear) clear.disabled = n === 0;
    const big = byId('transfer-drop');
    const small = byId('transfer-drop-compact');
    if (big) big.hidden = n !== 0;
    if (small) small.hidden = n === 0;
    renderWarning();
  }

  function renderWarning() {
    const box = byId('transfer-warning');
    if (!box) return;
    if (!S.initError) {
      box.hidden = true;
      box.replaceChildren();
      return;
    }
    const title = S.degraded ? t('transfer.settings.degradedTitle') : t('transfer.settings.fallbackTitle');
    const detail = S.degraded ? t('transfer.settings.degradedDetail')
      : t('transfer.settings.fallbackDetail', { dir: S.activeDir || '—' });
    box.replaceChildren(
      el('div', { class: 'transfer-warning-title' }, icon('alert'), title),
      el('div', { class: 'transfer-warning-detail' }, detail),
      el('button', { id: 'transfer-fix', class: 'ghost tiny', type: 'button', onclick: () => openSettings() }, t('transfer.settings.fix')));
    box.hidden = false;
  }

  // The list draws only the cards in and near its view (CardWindow). A card once built is kept
  // for its entry and changed in place; one that an event changed while it was not drawn is
  // brought up to date when it is drawn again.
  let cards = new Map();
  let stale = new Set();
  let shownOrder = [];
  let win = null;
  const drawing = { cards: new Set(), order: false, queued: false };

  function listWindow() {
    const list = byId('transfer-list');
    if (!list) return null;
    if (!win || win.list !== list) {
      list.replaceChildren();
      win = window.CardWindow.create(list, { ids: () => shownOrder, card: cardFor });
    }
    return win;
  }

  function cardFor(id) {
    const e = entryById(id);
    let card = cards.get(id);
    if (!card) {
      card = buildCard(e);
      cards.set(id, card);
    } else if (stale.has(id)) {
      fillCard(card, e);
    }
    stale.delete(id);
    return card;
  }

  // Everything built anew, now (a snapshot, a clear, a language switch).
  function renderList() {
    drawing.cards.clear();
    drawing.order = false;
    cards = new Map();
    stale = new Set();
    shownOrder = displayOrder().map((e) => e.id);
    const w = listWindow();
    if (w) w.render();
    renderHeader();
  }

  // `id`'s card is drawn again with the next frame; `placed` when the list's order changed.
  function scheduleRender(id, placed) {
    if (id) drawing.cards.add(id);
    if (placed) drawing.order = true;
    if (drawing.queued) return;
    drawing.queued = true;
    const run = () => {
      if (drawing.queued) flushRender();
    };
    window.requestAnimationFrame(run);
    // A page that is not shown gets no frames.
    window.setTimeout(run, 100);
  }

  function flushRender() {
    drawing.queued = false;
    for (const id of drawing.cards) {
      const card = cards.get(id);
      if (!card) continue;
      if (card.isConnected) refreshCard(id);
      else stale.add(id);
    }
    drawing.cards = new Set();
    if (drawing.order) {
      drawing.order = false;
      shownOrder = displayOrder().map((e) => e.id);
    }
    const w = listWindow();
    if (w) w.render();
    renderHeader();
  }

  function refreshCard(id) {
    const card = cards.get(id);
    const e = entryById(id);
    if (card && e) fillCard(card, e);
    stale.delete(id);
  }

  function sourceBadge(e) {
    if (e.sourceKind === 'remote') return el('span', { class: 'transfer-badge remote' }, connectionLabel(e.connectionId));
    return el('span', { class: 'transfer-badge ' + (isStaged(e) ? 'staged' : 'local') }, t('transfer.local.badge'));
  }

  // A card is built once and then changed in place: only the parts whose content changed are
  // drawn again (a fetch's start, progress and end touch its status line and bar alone), so the
  // page restyles and lays out what changed, not the whole list.
  function buildCard(e) {
    const card = el('div', { class: 'transfer-card', role: 'listitem', tabindex: '0', 'data-id': e.id });
    const box = el('input', {
      type: 'checkbox', class: 'transfer-check', 'aria-label': t('transfer.select', { name: e.name }),
    });
    box.checked = S.selection.has(e.id);
    box.addEventListener('change', () => {
      if (box.checked) S.selection.add(e.id);
      else S.selection.delete(e.id);
      S.anchor = e.id;
      paintSelection();
    });
    const more = el('button', {
      class: 'icon-btn tiny transfer-more', type: 'button', title: t('transfer.menu.more'), 'aria-label': t('transfer.menu.more'),
      onclick: (ev) => {
        ev.stopPropagation();
        if (S.menuEntry === e.id) closeMenu();
        else openMenu(e.id, more);
      },
    });
    more.appendChild(icon('more'));
    const top = el('div', { class: 'transfer-card-top' },
      box,
      el('div', { class: 'transfer-card-names' },
        el('div', { class: 'transfer-name', title: e.name }, e.name),
        el('div', { class: 'transfer-source muted', title: e.sourcePath }, e.sourcePath)),
      more);
    card.appendChild(top);
    card._top = top;
    card._parts = {};
    card.addEventListener('click', (ev) => onCardClick(e.id, ev));
    card.addEventListener('keydown', (ev) => {
      if (ev.key === ' ' && ev.target === card) {
        ev.preventDefault();
        if (S.selection.has(e.id)) S.selection.delete(e.id);
        else S.selection.add(e.id);
        S.anchor = e.id;
        paintSelection();
      }
    });
    fillCard(card, e);
    return card;
  }

  // The changing parts of a card, in their order: each with a key of what it shows and a
  // builder; null for a part the card does not show now.
  function cardParts(e) {
    const st = statusOf(e);
    const busy = st.cls === 'busy';
    const chips = chipsOf(e);
    const badge = e.sourceKind === 'remote' ? ['remote', connectionLabel(e.connectionId)]
      : [isStaged(e) ? 'staged' : 'local', t('transfer.local.badge')];
    const size = fmtBytes(e.size);
    const fetching = !!(st.job && st.job.kind === 'fetch');
    const parts = {
      meta: {
        key: JSON.stringify([badge, size, chips]),
        build: () => {
          const box = el('div', { class: 'transfer-chips' });
          for (const c of chips) box.appendChild(el('span', { class: 'transfer-chip ' + c.cls, title: c.title || null }, c.text));
          return el('div', { class: 'transfer-meta' }, sourceBadge(e), el('span', { class: 'transfer-size muted' }, size), box);
        },
      },
      status: {
        key: JSON.stringify([st.cls, st.text, fetching]),
        build: () => {
          const line = el('div', { class: 'transfer-status ' + st.cls }, el('span', { class: 'transfer-status-text' }, st.text));
          if (fetching) {
            line.appendChild(el('button', {
              class: 'link transfer-cancel', type: 'button', onclick: (ev) => {
                ev.stopPropagation();
                cancelFetch(e.id);
              },
            }, t('transfer.cancel')));
          }
          return line;
        },
      },
      bar: null,
      error: null,
    };
    if (busy && st.job) {
      const width = percentOf(st.job) + '%';
      parts.bar = {
        key: 'bar',
        build: () => el('div', { class: 'transfer-progress' }, el('span', { class: 'transfer-progress-fill' })),
        update: (bar) => {
          if (bar.firstChild.style.width !== width) bar.firstChild.style.width = width;
        },
      };
    }
    if (!busy && (e.error || e.status === 'error' || e.status === 'missing')) {
      const text = e.error ? errorText(e.error) : null;
      const label = !retryAllowed(e) ? null
        : e.status === 'error' || e.status === 'missing' ? t('transfer.retryFetch') : t('transfer.retrySend');
      if (text !== null || label !== null) {
        parts.error = {
          key: JSON.stringify([text, label]),
          build: () => {
            const line = el('div', { class: 'transfer-error' });
            if (text !== null) line.appendChild(el('span', { class: 'transfer-error-text' }, text));
            if (label !== null) {
              line.appendChild(el('button', {
                class: 'ghost tiny transfer-retry', type: 'button', onclick: (ev) => {
                  ev.stopPropagation();
                  retry(e.id);
                },
              }, label));
            }
            return line;
          },
        };
      }
    }
    return parts;
  }

  function fillCard(card, e) {
    card.classList.toggle('failed', e.status === 'error' || !!e.error);
    card.classList.toggle('selected', S.selection.has(e.id));
    if (card.getAttribute('data-status') !== e.status) card.setAttribute('data-status', e.status);
    const want = cardParts(e);
    let after = card._top;
    for (const name of ['meta', 'status', 'bar', 'error']) {
      const part = want[name];
      const shown = card._parts[name];
      if (!part) {
        if (shown) shown.node.remove();
        delete card._parts[name];
        continue;
      }
      if (!shown || shown.key !== part.key) {
        const node = part.build();
        if (shown) shown.node.replaceWith(node);
        else after.after(node);
        card._parts[name] = { key: part.key, node };
      }
      if (part.update) part.update(card._parts[name].node);
      after = card._parts[name].node;
    }
  }

  function paintSelection() {
    for (const [id, card] of cards) {
      const on = S.selection.has(id);
      card.classList.toggle('selected', on);
      const box = card.querySelector('.transfer-check');
      if (box) box.checked = on;
    }
  }

  function onCardClick(id, ev) {
    if (ev.target.closest('input, button, a, label, .link')) return;
    if (ev.shiftKey && S.anchor) {
      const order = displayOrder().map((e) => e.id);
      const a = order.indexOf(S.anchor);
      const b = order.indexOf(id);
      if (a >= 0 && b >= 0) {
        for (let i = Math.min(a, b); i <= Math.max(a, b); i++) S.selection.add(order[i]);
      } else {
        S.selection.add(id);
      }
    } else if (ev.ctrlKey || ev.metaKey) {
      if (S.selection.has(id)) S.selection.delete(id);
      else S.selection.add(id);
      S.anchor = id;
    } else {
      S.selection = new Set([id]);
      S.anchor = id;
    }
    paintSelection();
  }

  // ---- Card menu -------------------------------------------------------------------------------------
  function closeMenu() {
    const menu = byId('transfer-menu');
    S.menuEntry = null;
    if (menu) {
      menu.hidden = true;
      menu.replaceChildren();
    }
  }

  function openMenu(id, button) {
    const e = entryById(id);
    const menu = byId('transfer-menu');
    if (!e || !menu || App.ui.mini) return;
    closeMenu();
    const items = [];
    const retryOk = retryAllowed(e);
    if (retryOk) {
      const fetch = e.status === 'error' || e.status === 'missing';
      items.push({ label: t(fetch ? 'transfer.menu.retryFetch' : 'transfer.menu.retrySend'), run: () => retry(id) });
    }
    const last = S.lastTargets.get(id);
    if (last && e.status === 'ready' && !retryOk) {
      items.push({ label: t('transfer.menu.retrySend'), run: () => sendEntriesTo(last.connectionId, last.targetDir, [id]) });
    }
    const active = App.state.activeId;
    if (e.status === 'ready' && !App.state.localActive && active && App.state.sessions[active] &&
        App.state.sessions[active].state === 'connected' && App.state.cwd) {
      const dir = App.state.cwd;
      items.push({ label: t('transfer.target.uploadTo', { dir }), run: () => sendEntriesTo(active, dir, [id]) });
    }
    menu.appendChild(el('div', { class: 'transfer-menu-head' }, e.name));
    for (const it of items) {
      menu.appendChild(el('button', {
        class: 'transfer-menu-item', type: 'button', role: 'menuitem', onclick: () => {
          closeMenu();
          it.run();
        },
      }, it.label));
    }
    if (items.length) menu.appendChild(el('div', { class: 'transfer-menu-sep', role: 'separator' }));
    menu.appendChild(el('button', {
      class: 'transfer-menu-item danger', type: 'button', role: 'menuitem', onclick: () => {
        closeMenu();
        removeEntry(id);
      },
    }, t('transfer.menu.remove')));
    S.menuEntry = id;
    menu._button = button;
    menu.hidden = false;
    const r = button.getBoundingClientRect();
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    let left = r.right - w;
    let top = r.bottom + 4;
    if (top + h > window.innerHeight - 8) top = r.top - 4 - h;
    left = Math.max(8, Math.min(left, window.innerWidth - 8 - w));
    top = Math.max(8, top);
    menu.style.left = left + 'px';
    menu.style.top = top + 'px';
  }

  // ---- Adding ------------------------------------------------------------------------------------------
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

  // ---- Sending -------------------------------------------------------------------------------------------
  function conflictDialog(item, entry) {
    return new Promise((resolve) => {
      const before = document.activeElement;
      let answered = false;
      const answer = (v) => {
        if (answered) return;
        answered = true;
        resolve(v);
        if (before && typeof before.focus === 'function') before.focus();
      };
      const canOverwrite = item.overwriteAllowed === true && item.kind !== 'dir';
      const choice = (value, title, desc, disabled) => {
        const radio = el('input', { type: 'radio', name: 'transfer-conflict', value, disabled: !!disabled });
        return el('label', { class: 'transfer-choice' + (disabled ? ' disabled' : ''), 'data-choice': value },
          radio, el('span', { class: 'transfer-choice-text' }, el('strong', null, title), el('span', { class: 'muted' }, desc)));
      };
      const skip = choice('skip', t('transfer.conflict.skip'), t('transfer.conflict.skipDesc'));
      const over = choice('overwrite', t('transfer.conflict.overwrite'),
        canOverwrite ? t('transfer.conflict.overwriteDesc') : t('transfer.conflict.dirOnly'), !canOverwrite);
      const ren = choice('rename', t('transfer.conflict.rename'), t('transfer.conflict.renameDesc'));
      const nameInput = el('input', { id: 'transfer-rename', class: 'field-input', type: 'text', spellcheck: 'false', value: item.suggestedName || '' });
      const nameField = el('div', { class: 'field transfer-rename', hidden: true },
        el('label', { class: 'field-label', for: 'transfer-rename' }, t('transfer.conflict.renameLabel')), nameInput);
      const all = el('input', { id: 'transfer-apply-all', type: 'checkbox' });
      skip.querySelector('input').checked = true;
      const chosen = () => {
        const c = document.querySelector('input[name=transfer-conflict]:checked');
        return c ? c.value : 'skip';
      };
      const body = el('div', { class: 'transfer-conflict' },
        el('div', { class: 'transfer-conflict-head warn' }, icon('alert'), t('transfer.conflict.title')),
        el('p', { class: 'muted' }, t('transfer.conflict.sub')),
        el('div', { class: 'transfer-conflict-grid' },
          el('span', { class: 'muted' }, t('transfer.conflict.source')), el('span', null, (entry && entry.sourcePath) || item.name),
          el('span', { class: 'muted' }, t('transfer.conflict.target')), el('span', null, item.targetPath),
          el('span', { class: 'muted' }, t('transfer.conflict.size')), el('span', null, fmtBytes(entry ? entry.size : item.size))),
        canOverwrite ? null : el('div', { class: 'field-warn' }, t('transfer.conflict.dirOnly')),
        el('div', { class: 'transfer-choices' }, skip, over, ren),
        nameField,
        el('label', { class: 'transfer-apply-all' }, all, t('transfer.conflict.applyAll')));
      for (const r of body.querySelectorAll('input[name=transfer-conflict]')) {
        r.addEventListener('change', () => {
          nameField.hidden = chosen() !== 'rename';
          if (!nameField.hidden) nameInput.focus();
        });
      }
      App.modal({
        title: t('transfer.conflict.title'),
        width: 520,
        body,
        onClose: () => answer(null),
        buttons: [
          { id: 'transfer-conflict-cancel', label: t('transfer.conflict.cancel'), class: 'ghost', onClick: (close) => { answer(null); close(); } },
          {
            id: 'transfer-conflict-continue', label: t('transfer.conflict.continue'), class: 'primary', onClick: (close) => {
              const action = chosen();
              let newName = null;
              if (action === 'rename') {
                newName = nameInput.value.trim();
                if (!newName || newName.includes('/') || newName.includes('\\')) {
                  App.toast(() => t('transfer.conflict.renameRequired'), { type: 'warn' });
                  return;
                }
              }
              answer({ action, newName, all: all.checked });
              close();
            },
          },
        ],
      });
      setTimeout(() => skip.querySelector('input').focus(), 40);
    });
  }

  async function sendEntriesTo(connectionId, targetDir, ids) {
    closeMenu();
    if (!ids || !ids.length) {
      App.toast(() => t('transfer.plan.empty'), { type: 'info' });
      return;
    }
    const av = targetAvailability(connectionId);
    if (!av.ok) {
      App.toast(() => availabilityText(av), { type: 'warn' });
      return;
    }
    if (!targetDir) {
      App.toast(() => t('transfer.target.none'), { type: 'warn' });
      return;
    }
    let plan;
    try {
      plan = await api.transfer.planSend(connectionId, targetDir, ids);
    } catch (e) {
      failure(e, () => t('transfer.plan.failed'));
      return;
    }
    const items = (plan && plan.items) || [];
    if (!items.length) {
      App.toast(() => t('transfer.plan.empty'), { type: 'warn' });
      return;
    }
    const decisions = [];
    const planned = [];
    let held = null;
    for (const item of items) {
      if (!item.exists) {
        planned.push({ entryId: item.entryId, targetPath: item.targetPath });
        continue;
      }
      const overwriteOk = item.overwriteAllowed === true && item.kind !== 'dir';
      let answer = held && (held.action !== 'overwrite' || overwriteOk) ? held : null;
      if (!answer) {
        answer = await conflictDialog(item, entryById(item.entryId));
        if (!answer) {
          App.toast(() => t('transfer.conflict.cancelled'), { type: 'warn' });
          return;
        }
        if (answer.all) held = { action: answer.action, newName: null };
      }
      if (answer.action === 'skip') {
        decisions.push({ entryId: item.entryId, action: 'skip', newName: null });
      } else if (answer.action === 'rename') {
        const name = answer.newName || item.suggestedName;
        decisions.push({ entryId: item.entryId, action: 'rename', newName: name });
        planned.push({ entryId: item.entryId, targetPath: joinDir(plan.targetDir || targetDir, name) });
      } else {
        decisions.push({ entryId: item.entryId, action: 'overwrite', newName: null });
        planned.push({ entryId: item.entryId, targetPath: item.targetPath });
      }
    }
    const recorded = [];
    for (const p of planned) {
      recorded.push([p.entryId, S.lastTargets.get(p.entryId)]);
      S.lastTargets.set(p.entryId, { connectionId, targetDir, targetPath: p.targetPath });
    }
    try {
      const r = await api.transfer.executeSend(plan.planId, decisions);
      const n = (r && r.jobIds && r.jobIds.length) || 0;
      if (n > 0) App.toast(() => t('transfer.batch.started', { n }), { type: 'info', timeout: 2200 });
    } catch (e) {
      for (const [id, prev] of recorded) {
        if (prev) S.lastTargets.set(id, prev);
        else S.lastTargets.delete(id);
      }
      failure(e, () => t('transfer.error'));
    }
  }

  // ---- Retry, cancel, remove, clear ---------------------------------------------------------------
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

  // ---- Settings -------------------------------------------------------------------------------------------
  function openSettings() {
    closeMenu();
    const dir = el('input', { id: 'transfer-dir', class: 'field-input', type: 'text', spellcheck: 'false', value: S.settings.stationDir || '' });
    const quota = el('input', {
      id: 'transfer-quota', class: 'field-input', type: 'number', min: '1', max: '1024', step: '0.1',
      value: String(Math.round((S.settings.quotaBytes / GIB) * 100) / 100),
    });
    const usage = el('div', { id: 'transfer-usage', class: 'field-hint' });
    const showUsage = () => {
      usage.textContent = t('transfer.settings.current', { size: fmtBytes(totalSize()), quota: quota.value + ' GB' });
    };
    quota.addEventListener('input', showUsage);
    showUsage();
    const warn = S.initError ? el('div', { class: 'transfer-warning' },
      el('div', { class: 'transfer-warning-detail' },
        S.degraded ? t('transfer.settings.degradedDetail') : t('transfer.settings.fallbackDetail', { dir: S.activeDir || '—' })),
      el('div', { class: 'transfer-warning-detail mono' }, String(S.initError))) : null;
    const body = el('div', { class: 'transfer-settings' },
      warn,
      el('h4', null, t('transfer.settings.storage')),
      el('div', { class: 'field' }, el('label', { class: 'field-label', for: 'transfer-dir' }, t('transfer.settings.dir')), dir,
        el('div', { class: 'field-hint' }, t('transfer.settings.dirHint'))),
      el('div', { class: 'field' }, el('label', { class: 'field-label', for: 'transfer-quota' }, t('transfer.settings.quota')), quota,
        el('div', { class: 'field-hint' }, t('transfer.settings.quotaHint')), usage),
      el('h4', null, t('transfer.settings.security')),
      el('p', { class: 'muted' }, t('transfer.settings.plain')),
      el('h4', { class: 'danger' }, t('transfer.settings.danger')),
      el('div', { class: 'transfer-danger' },
        el('span', { class: 'muted' }, t('transfer.clear.msg', { n: S.entries.length, size: fmtBytes(totalSize()) })),
        el('button', {
          id: 'transfer-settings-clear', class: 'ghost small danger', type: 'button', onclick: () => {
            dlg.close();
            clearStation();
          },
        }, t('transfer.clear'))));
    const dlg = App.modal({
      title: t('transfer.settings.title'),
      width: 540,
      body,
      buttons: [
        { id: 'transfer-settings-cancel', label: t('cancel'), class: 'ghost', onClick: (close) => close() },
        {
          id: 'transfer-settings-save', label: t('transfer.settings.save'), class: 'primary', onClick: async (close) => {
            const d = dir.value.trim();
            if (!d) {
              App.toast(() => t('transfer.settings.dirRequired'), { type: 'warn' });
              return;
            }
            const q = Number(quota.value);
            if (quota.value.trim() === '' || !Number.isFinite(q) || q < 1 || q > 1024) {
              App.toast(() => t('transfer.settings.invalidQuota'), { type: 'warn' });
              return;
            }
            try {
              const saved = await api.transfer.settingsSet(d, Math.round(q * GIB));
              if (saved && typeof saved === 'object') S.settings = saved.settings || saved;
              close();
              App.toast(() => t('transfer.settings.saved'), { type: 'success' });
              requestSnapshot().catch(() => {});
            } catch (e) {
              failure(e, () => t('transfer.settings.title'));
            }
          },
        },
      ],
    });
  }

  // ---- Operating-system drops -------------------------------------------------------------------------
  function insidePanel(x, y) {
    const panel = byId('transfer-panel');
    if (!panel || panel.hidden || !panelVisible()) return false;
    const r = panel.getBoundingClientRect();
    return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
  }

  function markDrop(on, count, x, y) {
    for (const id of ['transfer-drop', 'transfer-drop-compact']) {
      const n = byId(id);
      if (n) n.classList.toggle('drag-over', on);
    }
    const label = byId('transfer-drop-label');
    if (!label) return;
    if (!on || App.ui.mini) {
      label.hidden = true;
      return;
    }
    label.textContent = t('transfer.drop.release', { n: Math.max(1, count) });
    label.className = 'transfer-drop-label';
    label.style.left = x + 16 + 'px';
    label.style.top = y + 20 + 'px';
    label.hidden = false;
  }

  function cssPoint(payload) {
    const p = (payload && payload.position) || {};
    const ratio = window.devicePixelRatio || 1;
    return { x: (Number(p.x) || 0) / ratio, y: (Number(p.y) || 0) / ratio };
  }

  function onOsDrag(payload) {
    const { x, y } = cssPoint(payload);
    const paths = (payload && payload.paths) || [];
    if (insidePanel(x, y)) markDrop(true, paths.length, x, y);
    else markDrop(false);
  }

  function onOsDrop(payload) {
    markDrop(false);
    const { x, y } = cssPoint(payload);
    const paths = (payload && payload.paths) || [];
    if (insidePanel(x, y) && paths.length) addNative(paths);
  }

  // ---- Start-up ------------------------------------------------------------------------------------------
  function bindGlobal() {
    const tog = byId('btn-transfer-toggle');
    if (tog) tog.addEventListener('click', toggle);
    const add = byId('btn-transfer-add');
    if (add) add.addEventListener('click', () => addSelectedFromFiles());
    const scrim = byId('transfer-scrim');
    if (scrim) {
      scrim.addEventListener('click', () => {
        S.drawerOpen = false;
        applyPanelState();
      });
    }
    window.addEventListener('resize', () => {
      closeMenu();
      applyPanelState();
    });
    document.addEventListener('scroll', () => closeMenu(), true);
    document.addEventListener('pointerdown', (ev) => {
      const menu = byId('transfer-menu');
      if (!S.menuEntry || !menu) return;
      if (menu.contains(ev.target) || (menu._button && menu._button.contains(ev.target))) return;
      closeMenu();
    }, true);
    document.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape') return;
      if (App.transferDrag && App.transferDrag.isActive && App.transferDrag.isActive()) return;
      const overlay = byId('modal-overlay');
      if (overlay && !overlay.hidden) return;
      if (S.menuEntry) {
        closeMenu();
        ev.preventDefault();
      } else if (isDrawer() && S.drawerOpen) {
        S.drawerOpen = false;
        applyPanelState();
        ev.preventDefault();
      }
    });
    api.on('file-drag-enter', onOsDrag);
    api.on('file-drag-over', onOsDrag);
    api.on('file-drag-leave', () => markDrop(false));
    api.on('file-drop', onOsDrop);
  }

  async function init() {
    if (started) return;
    started = true;
    S.width = clampWidth(store.get(KEY_WIDTH));
    // Collapsed until the user opens it: open at the window's default size, the panel would
    // leave the workspace too narrow for a terminal or a document.
    S.collapsed = store.get(KEY_COLLAPSED) !== '0';
    buildPanel();
    bindGlobal();
    bindResizer();
    applyPanelState();
    renderList();
    if (App.transferDrag && typeof App.transferDrag.init === 'function') App.transferDrag.init();
    try {
      channel = await api.transfer.subscribe(onEvent);
    } catch (e) {
      failure(e, () => t('transfer.init.failed'));
    }
    try {
      await requestSnapshot();
    } catch (e) {
      failure(e, () => t('transfer.init.failed'));
      return;
    }
    S.ready = true;
    const queued = S.pending;
    S.pending = [];
    for (const ev of queued) applyEvent(ev);
    renderList();
    if (store.get(KEY_NOTICE) !== '1') {
      store.set(KEY_NOTICE, '1');
      App.toast(() => t('transfer.settings.plain'), { type: 'warn', title: () => t('transfer.settings.plainTitle'), timeout: 12000 });
    }
  }

  App.transfer = {
    init,
    addSelectedFromFiles,
    addFromFiles,
    addNative,
    sendEntriesTo,
    entriesForIds: (ids) => (ids || []).map(entryById).filter(Boolean),
    idsForCard: (id) => (S.selection.has(id) && S.selection.size > 1 ? displayOrder().map((e) => e.id).filter((x) => S.selection.has(x)) : [id]),
    selectedIds: () => displayOrder().map((e) => e.id).filter((x) => S.selection.has(x)),
    connectionLabel,
    targetAvailability,
    availabilityText,
    onWorkspaceChanged: () => closeMenu(),
    onSessionState: () => {},
    onLocaleChanged: () => {
      closeMenu();
      renderTexts();
      renderList();
      applyPanelState();
      if (App.files && typeof App.files.updateTransferButton === 'function') App.files.updateTransferButton();
    },
    hasActiveJobs,
    closeMenu,
    markDrop,
    panelVisible,
    get channel() {
      return channel;
    },
    state: S,
  };
})();
