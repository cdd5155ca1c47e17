// Approvals bar and panel: the requests the bridge holds in policy mode ask, each answered only
// by an explicit Approve or Deny click. Polls the queue once a second while the document is
// visible, in every view and in mini mode. What a request holds is shown whole, as text, with
// every control, direction and other invisible character made visible, and Approve acts only
// once the end of each of the request's boxes has been in view: what is approved is what runs.
(function () {
  'use strict';

  const App = window.App;
  const byId = (id) => document.getElementById(id);

  const POLL_MS = 1000;
  const DECIDED_GRACE_MS = 600000;
  const DISPLAY_PREVIEW_CHARS = 4000;

  const visible = window.VisibleText.show;

  const st = {
    items: [],
    listError: null,
    open: false,
    inFlight: new Set(),
    errors: new Map(),
    decided: new Map(),
    timer: null,
    started: false,
    polling: false,
    listKey: null,
    // "<id> <box>" -> the text of that box of the request whose end has been in view.
    seen: new Map(),
  };

  const api = () => window.api && window.api.approvals;

  function normalize(answer) {
    if (!Array.isArray(answer)) return [];
    const seen = new Set();
    const out = [];
    const text = (v) => (typeof v === 'string' && v !== '' ? v : null);
    for (const r of answer) {
      if (!r || typeof r.id !== 'string' || r.id === '' || seen.has(r.id)) continue;
      seen.add(r.id);
      out.push({
        id: r.id,
        method: typeof r.method === 'string' ? r.method : '',
        requestId: text(r.requestId),
        hostId: text(r.hostId),
        host: text(r.host),
        command: text(r.command),
        cwd: text(r.cwd),
        dest: text(r.dest),
        display: typeof r.display === 'string' && r.display.trim() !== '' ? r.display : null,
        ttlSec: typeof r.ttlSec === 'number' ? r.ttlSec : null,
        createdAt: typeof r.createdAt === 'number' ? r.createdAt : 0,
      });
    }
    return out;
  }

  function backendMessage(e) {
    const err = App.errFrom(e);
    if (err && err.message) return err.message;
    if (e && e.message) return e.message;
    return App.errMsg(e);
  }

  const shown = () => st.items.filter((x) => !st.decided.has(x.id));

  async function refresh() {
    const a = api();
    if (!a || typeof a.list !== 'function') return;
    try {
      const listed = normalize(await a.list());
      const now = Date.now();
      for (const [id, at] of st.decided) if (now - at > DECIDED_GRACE_MS) st.decided.delete(id);
      st.items = listed;
      const ids = new Set(listed.map((x) => x.id));
      for (const id of Array.from(st.decided.keys())) if (!ids.has(id)) st.decided.delete(id);
      st.listError = null;
      const visibleIds = new Set(shown().map((x) => x.id));
      for (const id of Array.from(st.errors.keys())) if (!visibleIds.has(id)) st.errors.delete(id);
      for (const key of Array.from(st.seen.keys())) if (!visibleIds.has(key.slice(0, key.indexOf(' ')))) st.seen.delete(key);
    } catch (e) {
      st.listError = backendMessage(e);
    }
    render();
  }

  function render() {
    const bar = byId('approvals-bar');
    const panel = byId('approvals-panel');
    const list = byId('approvals-list');
    const toggle = byId('approvals-toggle');
    const retry = byId('approvals-retry');
    const count = byId('approvals-count');
    const hint = byId('approvals-hint');
    const items = shown();
    if (items.length === 0 && !st.listError) {
      setHidden(bar, true);
      st.open = false;
      setHidden(panel, true);
      setHidden(toggle, true);
      setHidden(retry, true);
      setHidden(count, true);
      list.replaceChildren();
      // The hint goes with the rows: a bar shown again draws its own, never an old one.
      setText(hint, '');
      hint.removeAttribute('title');
      st.listKey = null;
      return;
    }
    setHidden(bar, false);
    setAttr(bar, 'data-state', st.listError ? 'error' : 'pending');
    setText(count, String(items.length));
    setHidden(count, items.length === 0);
    const text = st.listError ? t('approvals.error', { message: visible(st.listError) })
      : t('approvals.pending', { count: items.length });
    setText(hint, text);
    if (hint.title !== text) hint.title = text;
    setHidden(retry, !st.listError);
    setHidden(toggle, items.length === 0);
    setText(toggle, t(st.open ? 'approvals.hide' : 'approvals.review'));
    setAttr(toggle, 'aria-expanded', st.open && items.length > 0 ? 'true' : 'false');
    if (!st.open || items.length === 0) {
      setHidden(panel, true);
      list.replaceChildren();
      st.listKey = null;
      return;
    }
    setHidden(panel, false);
    renderRows(items);
    // A resize or a new row may have brought the end of a box into view.
    checkSeen();
  }

  function renderRows(items) {
    const list = byId('approvals-list');
    const key = JSON.stringify([items, Array.from(st.errors), Array.from(st.inFlight), document.documentElement.lang]);
    if (key === st.listKey) return;
    st.listKey = key;
    list.replaceChildren(...items.map(row));
  }

  // A box that grows (a wider window) may show its end without a scroll.
  const boxResizes = typeof ResizeObserver === 'function' ? new ResizeObserver(() => checkSeen()) : null;

  // The request's texts stand whole in boxes of bounded height that scroll. Approve acts only
  // once the end of every box of the row has been in view, inside the box and the panel: the
  // tail of a long command cannot hide below the fold while Approve is beside its start.
  function box(r, name, cls, text) {
    return el('pre', { class: cls, tabindex: '0', 'data-seen-key': r.id + ' ' + name }, text);
  }

  function endInView(b, panel) {
    if (b.scrollHeight - b.scrollTop - b.clientHeight > 1 || b.scrollWidth - b.scrollLeft - b.clientWidth > 1) return false;
    const r = b.getBoundingClientRect();
    const p = panel.getBoundingClientRect();
    const line = parseFloat(getComputedStyle(b).lineHeight) || 16;
    return r.height > 0 && r.bottom <= Math.min(p.bottom, window.innerHeight) + 1 && r.bottom - line >= p.top - 1;
  }

  function rowSeen(li) {
    return Array.from(li.querySelectorAll('[data-seen-key]')).every((b) => st.seen.get(b.dataset.seenKey) === b.textContent);
  }

  function showApprovable(li) {
    const seen = rowSeen(li);
    const approve = li.querySelector('button.approval-approve');
    const note = li.querySelector('.approval-read-first');
    if (approve) approve.disabled = !seen || st.inFlight.has(li.dataset.approvalId);
    if (note) note.hidden = seen;
  }

  function checkSeen() {
    const panel = byId('approvals-panel');
    if (panel.hidden) return;
    for (const li of byId('approvals-list').children) {
      for (const b of li.querySelectorAll('[data-seen-key]')) {
        if (st.seen.get(b.dataset.seenKey) !== b.textContent && endInView(b, panel)) st.seen.set(b.dataset.seenKey, b.textContent);
      }
      showApprovable(li);
    }
  }

  function row(r) {
    const busy = st.inFlight.has(r.id);
    const head = el('div', { class: 'approval-head' },
      el('strong', { class: 'approval-method' }, visible(r.method)),
      el('span', { class: 'approval-host' }, r.host ? visible(r.host) : r.hostId ? visible(r.hostId) : t('approvals.noHost')),
      r.requestId ? el('span', { class: 'muted small' }, t('approvals.request', { id: visible(r.requestId) })) : null,
      el('time', { class: 'muted small' }, t('approvals.createdAt', { time: fmtTime(r.createdAt) })));
    const parts = [head];
    if (r.command) parts.push(box(r, 'command', 'approval-command', visible(r.command)));
    if (r.display) {
      const points = Array.from(r.display);
      const cut = points.length > DISPLAY_PREVIEW_CHARS;
      const preview = cut ? points.slice(0, DISPLAY_PREVIEW_CHARS).join('') : r.display;
      parts.push(el('div', { class: 'approval-display' },
        el('div', { class: 'muted small' }, t('approvals.display')),
        box(r, 'display', 'approval-preview', visible(preview, { lineBreaks: true })),
        cut ? el('div', { class: 'muted small' }, t('approvals.displayTruncated', { limit: DISPLAY_PREVIEW_CHARS })) : null));
    }
    const meta = [];
    if (r.cwd) meta.push(t('approvals.cwd', { path: visible(r.cwd) }));
    if (r.dest) meta.push(t('approvals.dest', { dest: visible(r.dest) }));
    if (r.ttlSec !== null) meta.push(t('approvals.ttl', { seconds: r.ttlSec }));
    if (meta.length) parts.push(el('div', { class: 'approval-meta muted small' }, meta.join(' · ')));
    const error = st.errors.get(r.id);
    if (error) parts.push(el('div', { class: 'approval-error', role: 'alert' }, visible(error)));
    parts.push(el('div', { class: 'approval-actions' },
      el('button', { type: 'button', class: 'primary small approval-approve', disabled: '', onclick: () => decide(r.id, true) },
        icon('check'), el('span', null, t('approvals.approve'))),
      el('button', { type: 'button', class: 'ghost danger small', disabled: busy ? '' : null, onclick: () => decide(r.id, false) },
        icon('x'), el('span', null, t('approvals.deny'))),
      el('span', { class: 'approval-read-first muted small' }, t('approvals.readFirst'))));
    const li = el('li', { class: 'approval-row', 'data-approval-id': r.id }, ...parts);
    for (const b of li.querySelectorAll('[data-seen-key]')) {
      b.addEventListener('scroll', checkSeen, { passive: true });
      if (boxResizes) boxResizes.observe(b);
    }
    return li;
  }

  async function decide(id, allow) {
    const a = api();
    if (!a || typeof a.decide !== 'function' || !id || st.inFlight.has(id)) return;
    if (!shown().some((x) => x.id === id)) return;
    if (allow) {
      const li = document.querySelector(`#approvals-list .approval-row[data-approval-id="${CSS.escape(id)}"]`);
      if (!li || !rowSeen(li)) return;
    }
    st.inFlight.add(id);
    st.errors.delete(id);
    render();
    try {
      await a.decide(id, !!allow, null);
      st.decided.set(id, Date.now());
      render();
      refresh();
    } catch (e) {
      const message = backendMessage(e);
      st.errors.set(id, message);
      App.toast(visible(message), { type: 'error', title: () => t(allow ? 'approvals.approveFailed' : 'approvals.denyFailed') });
    } finally {
      st.inFlight.delete(id);
      render();
    }
  }

  function toggle(force) {
    st.open = typeof force === 'boolean' ? force : !st.open;
    render();
  }

  function retry() {
    st.listError = null;
    render();
    refresh();
  }

  async function tick() {
    if (document.hidden || st.polling || !api()) return;
    st.polling = true;
    try {
      await refresh();
    } catch (_) {
      /* shown by the bar's error state */
    } finally {
      st.polling = false;
    }
  }

  function onVisible() {
    if (st.started && !document.hidden) tick();
  }

  function start() {
    if (st.started || !api()) return;
    st.started = true;
    st.timer = setInterval(tick, POLL_MS);
    document.addEventListener('visibilitychange', onVisible);
    tick();
  }

  function stop() {
    if (st.timer) clearInterval(st.timer);
    st.timer = null;
    st.started = false;
    document.removeEventListener('visibilitychange', onVisible);
  }

  function onLocaleChanged() {
    st.listKey = null;
    render();
  }

  byId('approvals-toggle').addEventListener('click', () => toggle());
  byId('approvals-panel').addEventListener('scroll', checkSeen, { passive: true });
  window.addEventListener('resize', checkSeen);
  byId('approvals-retry').addEventListener('click', retry);
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && st.open) toggle(false);
  });

  App.approvals = { start, stop, tick, refresh, retry, toggle, decide, onLocaleChanged };
})();
