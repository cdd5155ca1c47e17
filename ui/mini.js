// Live monitor and mini panel. The monitor samples once a second, never two samples at once: the
// sessions' state, reconciled into the page (a session whose server went away loses its panes),
// then the forwards of every connected session, whose counters turn into rates for the ports
// page, the connection list's forward counts and the mini panel.
(function () {
  'use strict';
  const App = window.App;
  const api = window.api;
  const noop = () => {};
  const POLL_MS = 1000;
  // The clock shows hours and minutes; it waits this long into a new minute for a sample to draw
  // it before it draws it itself.
  const CLOCK_MS = 60 * 1000;
  const CLOCK_WAIT_MS = 250;
  const HISTORY_POINTS = 60;
  const byId = (id) => document.getElementById(id);

  const hook = App.hook;

  let timer = null;
  let sampling = null;

  function stateOf(id) {
    const s = App.state.sessions[id];
    return (s && s.state) || 'disconnected';
  }

  // One sample. A session the page changed while the call was out (a connect, a disconnect, a
  // reconnect) keeps what the page decided: the answer may predate that change.
  async function sample() {
    const conns = App.connections;
    if (!conns) return;
    const versions = new Map();
    for (const c of App.state.connections) versions.set(c.id, conns.stateVersion(c.id));
    const records = await api.session.status();
    if (!Array.isArray(records)) return;
    for (const r of records) {
      if (!r || typeof r.id !== 'string' || !versions.has(r.id)) continue;
      if (conns.stateVersion(r.id) !== versions.get(r.id) || conns.pending.has(r.id)) continue;
      const st = stateOf(r.id);
      if (st === 'connecting') continue;
      if (r.state === 'disconnected' && st === 'connected') conns.sessionLost(r.id);
      else if (r.state === 'connected' && st !== 'connected') conns.sessionFound(r.id);
    }
  }

  // ---- Forward samples ------------------------------------------------------------------------
  // Per connection: the last counters seen (with the time of that answer), the rates they gave,
  // the history of the summed rates (oldest first) and the last list.
  const seen = new Map();
  const rates = new Map();
  const history = new Map();
  const lists = new Map();

  // Rates of one answer against the one before; a forward that is new, restarted (its counters
  // fell) or not running has none.
  function recordForwards(id, list, at) {
    const prev = seen.get(id);
    const counters = new Map();
    const perForward = new Map();
    let up = 0;
    let down = 0;
    for (const f of list) {
      if (!f || f.status !== 'active') continue;
      counters.set(f.id, { up: f.bytesUp, down: f.bytesDown });
      const p = prev && prev.counters.get(f.id);
      const secs = prev ? (at - prev.at) / 1000 : 0;
      let r = { up: 0, down: 0 };
      if (p && secs > 0 && f.bytesUp >= p.up && f.bytesDown >= p.down) {
        r = { up: (f.bytesUp - p.up) / secs, down: (f.bytesDown - p.down) / secs };
      }
      perForward.set(f.id, r);
      up += r.up;
      down += r.down;
    }
    seen.set(id, { at, counters });
    rates.set(id, perForward);
    const h = history.get(id) || [];
    h.push({ up, down });
    while (h.length > HISTORY_POINTS) h.shift();
    history.set(id, h);
    lists.set(id, list);
  }

  function forget(id) {
    seen.delete(id);
    rates.delete(id);
    history.delete(id);
    lists.delete(id);
  }

  function sameCounts(a, b) {
    if (a.size !== b.size) return false;
    for (const [k, v] of a) if (b.get(k) !== v) return false;
    return true;
  }

  // The forward part of a sample; it feeds the ports page, so a page without one skips it.
  async function sampleForwards() {
    if (!App.ports) return;
    const connected = App.state.connections.map((c) => c.id).filter((id) => stateOf(id) === 'connected');
    const counts = new Map();
    for (const id of connected) {
      let list;
      try {
        list = await api.forward.list(id);
      } catch (_) {
        continue;
      }
      if (!Array.isArray(list)) continue;
      recordForwards(id, list, Date.now());
      counts.set(id, list.filter((f) => f && f.status === 'active').length);
      if (id === App.state.activeId && !App.state.localActive) App.state.forwards = list;
    }
    for (const id of Array.from(lists.keys())) if (!connected.includes(id)) forget(id);
    const changed = !sameCounts(App.monitor.counts, counts);
    App.monitor.counts = counts;
    if (changed) hook('connections', 'render');
    hook('ports', 'updateLive');
    if (App.ui.mini) hook('mini', 'render');
  }

  App.monitor = {
    counts: new Map(),
    // One sample at a time: a tick while one runs answers that one.
    tick() {
      if (!sampling) {
        sampling = sample()
          .catch(noop)
          .then(() => sampleForwards())
          .catch(noop)
          .finally(() => {
            sampling = null;
          });
      }
      return sampling;
    },
    start() {
      if (timer) return;
      timer = setInterval(() => {
        if (!sampling) App.monitor.tick();
      }, POLL_MS);
    },
    // Bytes per second of one forward of a connection at the last sample ({up, down}), or null.
    rateOf(id, fid) {
      const r = rates.get(id);
      return (r && r.get(fid)) || null;
    },
    // The summed rates of a connection's forwards, oldest sample first.
    history(id) {
      return (history.get(id) || []).slice();
    },
    // The last forward list of a connected session.
    forwardsOf(id) {
      return lists.get(id) || [];
    },
  };

  // ---- Mini panel ------------------------------------------------------------------------------
  const connectedIds = () => App.state.connections.map((c) => c.id).filter((id) => stateOf(id) === 'connected');
  const profileOf = (id) => App.state.connections.find((c) => c.id === id) || null;
  const nameOf = (p) => p.name || (p.username ? p.username + '@' : '') + p.host;
  const sumRates = (id) => {
    const h = history.get(id);
    return h && h.length ? h[h.length - 1] : { up: 0, down: 0 };
  };

  function clockText() {
    const d = new Date();
    const p = (x) => String(x).padStart(2, '0');
    return p(d.getHours()) + ':' + p(d.getMinutes());
  }

  // The clock goes on while the panel is on screen. It shows no seconds: a repaint every second,
  // however small, cost the idle panel about a third of what it takes. It is a box of its own
  // size (see the style sheet), so a new minute repaints only that box, and only its text is
  // written. A sample's drawing shows the new minute with what the sample changed; the clock's
  // own timer shows it when no sample did, shortly after the minute began.
  let clockTimer = null;

  function onScreen() {
    return !!App.ui.mini && !document.hidden;
  }

  function showClock() {
    const clock = byId('mini-clock');
    if (!clock) return;
    const text = clockText();
    if (clock.firstChild && clock.firstChild.nodeType === Node.TEXT_NODE && !clock.firstChild.nextSibling) {
      if (clock.firstChild.data !== text) clock.firstChild.data = text;
    } else {
      clock.textContent = text;
    }
  }

  function runClock() {
    if (clockTimer || !onScreen()) return;
    watchVisibility();
    const phase = Date.now() % CLOCK_MS;
    clockTimer = setTimeout(() => {
      clockTimer = null;
      if (!onScreen()) return;
      showClock();
      runClock();
    }, phase < CLOCK_WAIT_MS ? CLOCK_WAIT_MS - phase : CLOCK_MS - phase + CLOCK_WAIT_MS);
  }

  // Coming back from hidden draws the panel again (nothing was drawn while hidden).
  let watchingVisibility = false;
  function watchVisibility() {
    if (watchingVisibility) return;
    watchingVisibility = true;
    document.addEventListener('visibilitychange', () => {
      if (onScreen()) draw();
    });
  }

  // The panel is drawn again at every sample; a part is replaced only when what it shows
  // changed: each change repaints the window, and a list replaced under the pointer or the focus
  // (or an open choice list) would lose them. A part is built only when the values it shows
  // (`key`) changed since it was last drawn, as most samples change nothing. Answers whether it
  // was replaced.
  const drawn = new Map();

  function show(box, key, build) {
    if (drawn.get(box) === key) return false;
    drawn.set(box, key);
    const nodes = build();
    const html = nodes.map((n) => n.outerHTML).join('');
    if (box.innerHTML === html) return false;
    box.replaceChildren(...nodes);
    return true;
  }

  function renderQuick() {
    const sel = byId('mini-conn-select');
    if (!sel) return;
    const keep = sel.value;
    const none = App.state.connections.length === 0;
    const saved = App.state.connections.filter((c) => stateOf(c.id) !== 'connected');
    const key = JSON.stringify([none, saved.map((c) => [c.id, nameOf(c)])]);
    const options = () => none
      ? [el('option', { value: '', disabled: true }, t('mini.noSaved'))]
      : [el('option', { value: '' }, t('mini.selectSession')),
        ...saved.map((c) => el('option', { value: c.id }, nameOf(c)))];
    if (show(sel, key, options) && saved.some((c) => c.id === keep)) sel.value = keep;
  }

  function renderSessions(ids) {
    const box = byId('mini-sessions');
    if (!box) return;
    const key = JSON.stringify([Mini.selId, ids.map((id) => {
      const p = profileOf(id);
      return [id, p ? nameOf(p) : null, p ? p.host + ':' + p.port : null, App.monitor.counts.get(id) || 0];
    })]);
    show(box, key, () => sessionItems(ids));
  }

  function sessionItems(ids) {
    const items = ids.map((id) => {
      const p = profileOf(id);
      const n = App.monitor.counts.get(id) || 0;
      const item = el('div', {
        class: 'mini-item mini-session' + (id === Mini.selId ? ' selected' : ''), 'data-id': id, role: 'button', tabindex: '0',
      },
      el('span', { class: 'dot connected', 'aria-hidden': 'true' }),
      el('span', { class: 'mini-item-text' },
        el('span', { class: 'mini-item-name' }, p ? nameOf(p) : id),
        el('span', { class: 'mini-item-sub' }, p ? p.host + ':' + p.port : '')),
      n > 0 ? el('span', { class: 'fwd-chip', title: t('mini.forwards') }, n + ' ⇄') : null,
      el('button', {
        class: 'icon-btn tiny', type: 'button', title: t('mini.disconnect'), 'aria-label': t('mini.disconnect'),
        onclick: (ev) => {
          ev.stopPropagation();
          hook('connections', 'disconnect', id);
        },
      }, icon('power')));
      const select = () => {
        Mini.selId = id;
        Mini.render();
      };
      item.addEventListener('click', select);
      item.addEventListener('keydown', (ev) => {
        if (ev.target === item && (ev.key === 'Enter' || ev.key === ' ')) {
          ev.preventDefault();
          select();
        }
      });
      return item;
    });
    return items.length ? [el('div', { class: 'mini-section' }, t('mini.sessions')), ...items] : [];
  }

  function renderForwards() {
    const box = byId('mini-forwards');
    if (!box) return;
    if (!Mini.selId) {
      show(box, '', () => []);
      return;
    }
    const running = App.monitor.forwardsOf(Mini.selId).filter((f) => f && f.status === 'active');
    const shown = running.map((f) => {
      const r = App.monitor.rateOf(Mini.selId, f.id) || { up: 0, down: 0 };
      return {
        f,
        label: App.ports && App.ports.displayLabel ? App.ports.displayLabel(f) : f.label,
        rates: '↑ ' + fmtRate(r.up) + '  ↓ ' + fmtRate(r.down) + '  · ' + f.connections,
      };
    });
    const key = JSON.stringify([Mini.selId, shown.map((x) => [x.f.id, x.label, x.rates])]);
    show(box, key, () => forwardRows(shown));
  }

  function forwardRows(shown) {
    const rows = shown.map(({ f, label, rates }) => {
      return el('div', { class: 'mini-item mini-forward', 'data-fid': f.id },
        el('span', { class: 'mini-item-text' },
          el('span', { class: 'mini-item-name' }, label),
          el('span', { class: 'mini-item-sub mini-forward-rates' }, rates)),
        el('button', {
          class: 'icon-btn tiny', type: 'button', title: t('mini.stop'), 'aria-label': t('mini.stop'),
          onclick: async () => {
            const id = Mini.selId;
            try {
              await api.forward.stop(id, f.id);
            } catch (e) {
              if (App.errCode(e) !== 'not_found') App.toast(() => App.errMsg(e), { type: 'error', title: () => t('fwd.stopFailed') });
            }
            await App.monitor.tick();
            if (id === App.state.activeId) hook('ports', 'refresh', id);
          },
        }, icon('power')));
    });
    return [el('div', { class: 'mini-section' }, t('mini.forwards')),
      ...(rows.length ? rows : [el('div', { class: 'mini-none' }, t('mini.emptyForwards'))])];
  }

  function renderTotals(ids) {
    let forwards = 0;
    let bytes = 0;
    for (const id of ids) {
      for (const f of App.monitor.forwardsOf(id)) {
        if (!f || f.status !== 'active') continue;
        forwards++;
        bytes += (f.bytesUp || 0) + (f.bytesDown || 0);
      }
    }
    const set = (id, text) => {
      const n = byId(id);
      if (n && n.textContent !== text) n.textContent = text;
    };
    set('mini-total-sess', t('mini.total.sessions', { n: ids.length }));
    set('mini-total-fwd', t('mini.total.forwards', { n: forwards }));
    set('mini-total-bytes', t('mini.total.bytes', { bytes: fmtBytes(bytes) }));
    const r = Mini.selId ? sumRates(Mini.selId) : { up: 0, down: 0 };
    set('mini-rate-up', '↑ ' + fmtRate(r.up));
    set('mini-rate-down', '↓ ' + fmtRate(r.down));
  }

  const Mini = { selId: null };

  Mini.enter = function () {
    const ids = connectedIds();
    const active = App.state.localActive ? null : App.state.activeId;
    Mini.selId = active && ids.includes(active) ? active : ids[0] || null;
    Mini.render();
  };

  // Nothing is drawn while the window is hidden: coming back draws the panel again.
  Mini.render = function () {
    if (onScreen()) draw();
  };

  // A language switch draws the panel again while it is hidden as well: when mini mode comes
  // back, the panel shows before its first new sample, and never in the old language.
  Mini.onLocaleChanged = function () {
    drawn.clear();
    draw();
  };

  function draw() {
    const ids = connectedIds();
    if (!ids.includes(Mini.selId)) Mini.selId = ids[0] || null;
    showClock();
    runClock();
    renderQuick();
    const empty = byId('mini-empty');
    if (empty && empty.hidden !== ids.length > 0) empty.hidden = ids.length > 0;
    renderSessions(ids);
    renderForwards();
    const add = byId('mini-add-fwd');
    if (add && add.hidden !== !Mini.selId) add.hidden = !Mini.selId;
    renderTotals(ids);
    drawSpark(false);
  }

  const cssVar = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

  // The selected session's summed rates over the last minute: up in --info, down in --accent,
  // on a base line in --border-soft, scaled to the largest rate shown. The graph always spans
  // the minute: before a connection's first sample nothing flowed through its forwards, so a
  // young connection's graph is drawn as if it had sampled zeros all along. A run of zeros
  // then looks the same wherever it began, and a graph of nothing but zeros that shifts by a
  // sample is the same picture, not drawn again: a canvas drawn anew is a frame of the web
  // engine and of the window, every second for a connection's first minute.
  // Its colours are read again when it is drawn from outside (a new theme), not at every sample.
  let sparkDrawn = null;
  let sparkColours = null;
  Mini.drawSpark = function () {
    drawSpark(true);
  };

  // What the graph shows of the points: the same text for the same picture. Zeros before the
  // first rate are the same as the padding before the first sample.
  function sparkPicture(w, h, colours, points) {
    let first = 0;
    while (first < points.length && !points[first].up && !points[first].down) first++;
    let text = w + ' ' + h + ' ' + colours.join(' ') + ' ' + (points.length ? 'lines' : 'none');
    for (let i = first; i < points.length; i++) text += ' ' + points[i].up + ',' + points[i].down;
    return text;
  }

  function drawSpark(freshColours) {
    const canvas = byId('mini-spark');
    if (!canvas || !canvas.getContext) return;
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round((canvas.clientWidth || 320) * ratio));
    const h = Math.max(1, Math.round((canvas.clientHeight || 48) * ratio));
    const points = Mini.selId ? App.monitor.history(Mini.selId) : [];
    if (freshColours || !sparkColours) sparkColours = [cssVar('--border-soft'), cssVar('--accent'), cssVar('--info')];
    const colours = sparkColours;
    // The same graph again is not drawn again (see show()).
    const picture = sparkPicture(w, h, colours, points);
    if (canvas.width === w && canvas.height === h && picture === sparkDrawn) return;
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    const g = canvas.getContext('2d');
    if (!g) return;
    sparkDrawn = picture;
    g.clearRect(0, 0, w, h);
    g.strokeStyle = colours[0] || '#333';
    g.lineWidth = ratio;
    g.beginPath();
    g.moveTo(0, h - ratio / 2);
    g.lineTo(w, h - ratio / 2);
    g.stroke();
    if (!points.length) return;
    const top = Math.max(1, ...points.map((p) => Math.max(p.up, p.down)));
    const step = w / (HISTORY_POINTS - 1);
    const pad = HISTORY_POINTS - points.length;
    const at = (key, i) => (i < pad ? 0 : points[i - pad][key]);
    for (const [key, color] of [['down', colours[1]], ['up', colours[2]]]) {
      g.strokeStyle = color || '#888';
      g.lineWidth = 1.5 * ratio;
      g.beginPath();
      for (let i = 0; i < HISTORY_POINTS; i++) {
        const x = i * step;
        const y = h - 2 * ratio - (at(key, i) / top) * (h - 4 * ratio);
        if (i === 0) g.moveTo(x, y);
        else g.lineTo(x, y);
      }
      g.stroke();
    }
  }

  App.mini = Mini;
})();
