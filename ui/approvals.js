// Approvals bar and panel: the requests the bridge holds in policy mode ask, each answered only
// by an explicit Approve or Deny click. Polls the queue once a second while the document is
// visible, in every view and in mini mode. What a request holds is shown as text, with control
// and direction characters made visible, so what is approved is what runs.
(function () {
  'use strict';

  const App = window.App;
  const byId = (id) => document.getElementById(id);

  const POLL_MS = 1000;
  const DECIDED_GRACE_MS = 600000;
  const DISPLAY_PREVIEW_CHARS = 4000;

  // Characters that change how text looks without showing themselves: C0 and C1 controls, DEL,
  // direction marks, embeddings, overrides and isolates, zero-width and other invisible format
  // characters. The same set and the same \u{XXXX} form as the command-line client's.
  function isHidden(c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    if (c === 0xad || c === 0x61c || c === 0x180e || c === 0x2028 || c === 0x2029 || c === 0xfeff) return true;
    return (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) ||
      (c >= 0x2066 && c <= 0x2069) || (c >= 0xfff9 && c <= 0xfffb);
  }

  // opts.lineBreaks keeps line feeds; opts.log also keeps tabs and drops the CR of a CR LF.
  App.visibleText = function (text, opts) {
    const keepLf = !!(opts && (opts.lineBreaks || opts.log));
    const keepTab = !!(opts && opts.log);
    const s = String(text === null || text === undefined ? '' : text);
    let out = '';
    for (let i = 0; i < s.length;) {
      const c = s.codePointAt(i);
      const ch = String.fromCodePoint(c);
      i += ch.length;
      if (c === 0x0a) out += keepLf ? '\n' : '\\n';
      else if (c === 0x09) out += keepTab ? '\t' : '\\t';
      else if (c === 0x0d) out += keepTab && s.charCodeAt(i) === 0x0a ? '' : '\\r';
      else if (c >= 0xd800 && c <= 0xdfff) out += '\ufffd';
      else if (isHidden(c)) out += '\\u{' + c.toString(16).toUpperCase() + '}';
      else out += ch;
    }
    return out;
  };
  const visible = App.visibleText;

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
    } catch (e) {
      st.listError = backendMessage(e);
    }
    render();
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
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
      bar.hidden = true;
      st.open = false;
      panel.hidden = true;
      toggle.hidden = true;
      retry.hidden = true;
      count.hidden = true;
      list.replaceChildren();
      // The hint goes with the rows: a bar shown again draws its own, never an old one.
      setText(hint, '');
      hint.removeAttribute('title');
      st.listKey = null;
      return;
    }
    bar.hidden = false;
    bar.dataset.state = st.listError ? 'error' : 'pending';
    setText(count, String(items.length));
    count.hidden = items.length === 0;
    const text = st.listError ? t('approvals.error', { message: visible(st.listError) })
      : t('approvals.pending', { count: items.length });
    setText(hint, text);
    if (hint.title !== text) hint.title = text;
    retry.hidden = !st.listError;
    toggle.hidden = items.length === 0;
    setText(toggle, t(st.open ? 'approvals.hide' : 'approvals.review'));
    toggle.setAttribute('aria-expanded', st.open && items.length > 0 ? 'true' : 'false');
    if (!st.open || items.length === 0) {
      panel.hidden = true;
      list.replaceChildren();
      st.listKey = null;
      return;
    }
    panel.hidden = false;
    renderRows(items);
  }

  function renderRows(items) {
    const list = byId('approvals-list');
    const key = JSON.stringify([items, Array.from(st.errors), Array.from(st.inFlight), document.documentElement.lang]);
    if (key === st.listKey) return;
    st.listKey = key;
    list.replaceChildren(...items.map(row));
  }

  function row(r) {
    const busy = st.inFlight.has(r.id);
    const head = el('div', { class: 'approval-head' },
      el('strong', { class: 'approval-method' }, visible(r.method)),
      el('span', { class: 'approval-host' }, r.host ? visible(r.host) : r.hostId ? visible(r.hostId) : t('approvals.noHost')),
      r.requestId ? el('span', { class: 'muted small' }, t('approvals.request', { id: visible(r.requestId) })) : null,
      el('time', { class: 'muted small' }, t('approvals.createdAt', { time: fmtTime(r.createdAt) })));
    const parts = [head];
    if (r.command) {
      const shownCommand = visible(r.command);
      parts.push(el('code', { class: 'approval-command', title: shownCommand }, shownCommand));
    }
    if (r.display) {
      const points = Array.from(r.display);
      const cut = points.length > DISPLAY_PREVIEW_CHARS;
      const preview = cut ? points.slice(0, DISPLAY_PREVIEW_CHARS).join('') : r.display;
      parts.push(el('div', { class: 'approval-display' },
        el('div', { class: 'muted small' }, t('approvals.display')),
        el('pre', { class: 'approval-preview' }, visible(preview, { lineBreaks: true })),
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
      el('button', { type: 'button', class: 'primary small', disabled: busy ? '' : null, onclick: () => decide(r.id, true) },
        icon('check'), el('span', null, t('approvals.approve'))),
      el('button', { type: 'button', class: 'ghost danger small', disabled: busy ? '' : null, onclick: () => decide(r.id, false) },
        icon('x'), el('span', null, t('approvals.deny')))));
    return el('li', { class: 'approval-row', 'data-approval-id': r.id }, ...parts);
  }

  async function decide(id, allow) {
    const a = api();
    if (!a || typeof a.decide !== 'function' || !id || st.inFlight.has(id)) return;
    if (!shown().some((x) => x.id === id)) return;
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
  byId('approvals-retry').addEventListener('click', retry);
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && st.open) toggle(false);
  });

  App.approvals = { start, stop, tick, refresh, retry, toggle, decide, onLocaleChanged };
})();
