// Ports page: the saved forwards of the active connection with their live state, the new-forward
// dialog, start, stop, restart, delete, groups and batch actions. The live monitor (mini.js)
// refreshes the records once a second; this page draws them and their rates in place.
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const byId = (id) => document.getElementById(id);
  const TYPES = ['local', 'remote', 'dynamic'];
  const ALL = '__all__';
  const UNGROUPED = '__ungrouped__';

  const P = {};
  const starting = new Set();  // forward ids whose start is under way

  // ---- Pure helpers ----------------------------------------------------------------------------
  P.typeLabel = (type) => (TYPES.includes(type) ? t('fwd.' + type) : String(type));

  // A forward's label as the page shows it: the saved type word the label begins with ("local
  // 127.0.0.1:8080 → ...") becomes the type's own text in the page's language; a SOCKS5
  // forward's label and that of an unknown type are shown as they are.
  P.displayLabel = function (f) {
    const label = String((f && f.label) || '');
    const type = f && f.type;
    if (type === 'local' || type === 'remote') {
      if (label.startsWith(type + ' ')) return P.typeLabel(type) + label.slice(type.length);
    }
    return label;
  };

  const isBlank = (s) => !s || !String(s).trim();

  // The address a client connects to: a dynamic forward with no host listens on 127.0.0.1.
  P.listenAddress = function (f) {
    let host = f.type === 'dynamic' && isBlank(f.bindHost) ? '127.0.0.1' : String(f.bindHost || '').trim();
    if (host.includes(':') && !host.startsWith('[')) host = '[' + host + ']';
    return host + ':' + f.bindPort;
  };

  // {cls, text, title} of the status badge.
  P.statusOf = function (f) {
    if (starting.has(f.id) && f.status !== 'active') return { cls: 'starting', text: t('fwd.status.starting'), title: '' };
    if (f.status === 'active') return { cls: 'active', text: t('fwd.status.active'), title: '' };
    if (f.status === 'unsupported') return { cls: 'error', text: t('fwd.status.error'), title: '' };
    const why = App.fwdErr(f);
    if (why) return { cls: 'error', text: t('fwd.status.error'), title: why };
    return { cls: 'stopped', text: t('fwd.status.disconnected'), title: '' };
  };

  // What the group filter lets through.
  P.filtered = function (list, filter) {
    if (!filter || filter === ALL) return list;
    if (filter === UNGROUPED) return list.filter((f) => !f.group);
    return list.filter((f) => f.group === filter);
  };

  P.groupsOf = (list) => Array.from(new Set(list.map((f) => f.group).filter((g) => g))).sort();

  const rateOf = (f) => {
    const m = App.monitor;
    const r = m && typeof m.rateOf === 'function' ? m.rateOf(App.state.activeId, f.id) : null;
    return r || { up: 0, down: 0 };
  };

  function trafficCell(f) {
    const cell = el('td', { class: 'fwd-traffic' });
    fillTraffic(cell, f);
    return cell;
  }

  // Each count stays whole; a narrow column puts the second on a line of its own.
  const counts = (up, down) => [el('span', { class: 'fwd-count' }, '↑ ' + up), ' ', el('span', { class: 'fwd-count' }, '↓ ' + down)];

  function fillTraffic(cell, f) {
    const r = rateOf(f);
    const totals = el('span', { class: 'fwd-totals' }, counts(fmtBytes(f.bytesUp), fmtBytes(f.bytesDown)));
    const rates = f.status === 'active'
      ? el('span', { class: 'fwd-rates' }, counts(fmtRate(r.up), fmtRate(r.down)))
      : null;
    cell.replaceChildren(...[totals, rates].filter((n) => n));
  }

  function fillStatus(cell, f) {
    const s = P.statusOf(f);
    const badge = el('span', { class: 'fwd-status ' + s.cls, title: s.title || null }, s.text);
    cell.replaceChildren(...[badge, s.title ? el('div', { class: 'fwd-error' }, s.title) : null].filter((n) => n));
  }

  const activeConnection = () => (App.state.localActive ? null : App.state.activeId);
  const visibleList = () => P.filtered(App.state.forwards || [], App.ui.forwardGroupFilter);
  const pageShown = () => {
    const v = byId('view-ports');
    return !!v && !v.hidden && !App.ui.mini;
  };

  // ---- Loading and drawing -----------------------------------------------------------------------
  P.refresh = async function (id) {
    const target = id || activeConnection();
    let list = [];
    if (target) {
      try {
        const answer = await api.forward.list(target);
        list = Array.isArray(answer) ? answer : [];
      } catch (_) {
        list = [];
      }
    }
    if (!id || id === App.state.activeId) {
      App.state.forwards = list;
      P.render();
    }
    return list;
  };

  function rowActions(f) {
    const running = f.status === 'active';
    const button = (cls, label, title, onclick, name) =>
      el('button', { class: 'icon-btn tiny ' + cls, type: 'button', title, 'aria-label': title, onclick }, icon(name), label);
    return el('td', { class: 'fwd-actions' },
      running
        ? button('fwd-stop', t('fwd.stop'), t('fwd.stop.title'), () => P.stop(f.id), 'power')
        : button('fwd-start', t('fwd.restart'), t('fwd.restart.title'), () => P.start(f.id), 'power'),
      running ? button('fwd-restart', '', t('fwd.restart.title'), () => P.restart(f.id), 'refresh') : null,
      button('fwd-remove danger', '', t('fwd.remove.title'), () => P.remove(f.id), 'trash'));
  }

  function row(f) {
    const selected = App.ui.selectedForwards.has(f.id);
    const box = el('input', {
      type: 'checkbox', class: 'fwd-check', 'data-fid': f.id, 'aria-label': t('ports.select', { label: P.displayLabel(f) }),
    });
    box.checked = selected;
    box.addEventListener('change', () => {
      if (box.checked) App.ui.selectedForwards.add(f.id);
      else App.ui.selectedForwards.delete(f.id);
      P.updateSelection();
    });
    const exposed = f.exposed
      ? el('span', { class: 'fwd-exposed', title: t('fwd.bindHostWarn') },
        t(f.type === 'dynamic' ? 'fwd.exposed.dynamic' : 'fwd.exposed.network'))
      : null;
    const address = P.listenAddress(f);
    const copy = el('button', {
      class: 'icon-btn tiny fwd-copy', type: 'button', title: t('ports.copy'), 'aria-label': t('ports.copy'),
      onclick: () => copyText(address),
    }, icon('copy'));
    const status = el('td', { class: 'fwd-state' });
    fillStatus(status, f);
    const group = el('button', {
      class: 'fwd-group' + (f.group ? '' : ' none'), type: 'button', title: t('ports.group.set', { label: P.displayLabel(f) }),
      onclick: () => P.setGroup(f.id),
    }, f.group || t('ports.group.none'));
    return el('tr', { 'data-fid': f.id, class: 'fwd-row ' + f.status },
      el('td', null, box),
      el('td', { class: 'fwd-type' }, P.typeLabel(f.type)),
      // The arrow stays with the destination when a narrow column wraps the label.
      el('td', { class: 'fwd-label' }, el('span', null, P.displayLabel(f).replace(/→ /g, '→\u00a0')), exposed),
      el('td', { class: 'fwd-listen' }, el('code', null, address), copy),
      status,
      // Its column head, for the narrow layout where the row stands as a card without heads.
      el('td', { class: 'fwd-conns', 'data-label': t('ports.th.connections') }, String(f.connections)),
      trafficCell(f),
      el('td', null, group),
      rowActions(f));
  }

  function renderGroupFilter(list) {
    const sel = byId('fwd-group-filter');
    if (!sel) return;
    const groups = P.groupsOf(list);
    const wanted = App.ui.forwardGroupFilter;
    const values = [ALL, ...groups, ...(list.some((f) => !f.group) && groups.length ? [UNGROUPED] : [])];
    if (!values.includes(wanted)) App.ui.forwardGroupFilter = ALL;
    sel.replaceChildren(...values.map((v) => el('option', { value: v },
      v === ALL ? t('ports.group.all') : v === UNGROUPED ? t('ports.group.none') : v)));
    sel.value = App.ui.forwardGroupFilter;
  }

  P.render = function () {
    const body = byId('ports-body');
    if (!body) return;
    const all = App.state.forwards || [];
    renderGroupFilter(all);
    const ids = new Set(all.map((f) => f.id));
    for (const id of Array.from(App.ui.selectedForwards)) if (!ids.has(id)) App.ui.selectedForwards.delete(id);
    const list = visibleList();
    body.replaceChildren(...list.map(row));
    const empty = byId('ports-empty');
    if (empty) empty.hidden = all.length > 0;
    const badge = byId('port-count');
    if (badge) {
      const n = all.filter((f) => f.status === 'active').length;
      badge.textContent = String(n);
      badge.hidden = n === 0;
    }
    P.updateSelection();
  };

  // Status, connections and traffic of the drawn rows, in place; a changed list is drawn anew.
  P.updateLive = function () {
    if (!pageShown()) return;
    const body = byId('ports-body');
    if (!body) return;
    const list = visibleList();
    const rows = Array.from(body.querySelectorAll('tr.fwd-row'));
    const same = rows.length === list.length &&
      rows.every((r, i) => r.getAttribute('data-fid') === list[i].id && r.classList.contains(list[i].status));
    if (!same) {
      P.render();
      return;
    }
    rows.forEach((r, i) => {
      const f = list[i];
      refill(r.querySelector('.fwd-state'), fillStatus, f);
      setText(r.querySelector('.fwd-conns'), String(f.connections));
      refill(r.querySelector('.fwd-traffic'), fillTraffic, f);
    });
    const badge = byId('port-count');
    if (badge) {
      const n = (App.state.forwards || []).filter((f) => f.status === 'active').length;
      setText(badge, String(n));
      if (badge.hidden !== (n === 0)) badge.hidden = n === 0;
    }
  };

  // The live cells change only when what they show changed: this runs every second, and each
  // write repaints the window.
  function refill(cell, fill, f) {
    const fresh = cell.cloneNode(false);
    fill(fresh, f);
    if (fresh.innerHTML !== cell.innerHTML) cell.replaceChildren(...fresh.childNodes);
  }

  P.updateSelection = function () {
    const boxes = Array.from(document.querySelectorAll('#ports-body .fwd-check'));
    const on = boxes.filter((b) => b.checked).length;
    const all = byId('chk-select-all-forwards');
    if (all) {
      all.checked = boxes.length > 0 && on === boxes.length;
      all.indeterminate = on > 0 && on < boxes.length;
      all.disabled = boxes.length === 0;
    }
    for (const id of ['btn-fwd-start-selected', 'btn-fwd-stop-selected']) {
      const b = byId(id);
      if (b) b.disabled = App.ui.selectedForwards.size === 0;
    }
    const inGroup = visibleList().length > 0;
    for (const id of ['btn-fwd-start-group', 'btn-fwd-stop-group']) {
      const b = byId(id);
      if (b) b.disabled = !inGroup;
    }
  };

  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
      App.toast(() => t('ports.copied'), { type: 'success', timeout: 1500 });
    } catch (e) {
      App.toast(() => App.errMsg(e), { type: 'error', title: () => t('ports.copy') });
    }
  }

  // ---- Actions ---------------------------------------------------------------------------------
  const findForward = (fid) => (App.state.forwards || []).find((f) => f.id === fid) || null;

  function needConnection() {
    const id = activeConnection();
    if (!id) App.toast(() => t('fwd.needConn'), { type: 'warn' });
    return id;
  }

  function startFailed(e) {
    App.toast(() => App.errMsg(e), { type: 'error', title: () => t('fwd.startFailed'), timeout: 7000 });
  }

  P.start = async function (fid) {
    const id = needConnection();
    if (!id) return false;
    starting.add(fid);
    P.updateLive();
    try {
      await api.forward.start(id, fid);
      return true;
    } catch (e) {
      startFailed(e);
      return false;
    } finally {
      starting.delete(fid);
      await P.refresh(id);
    }
  };

  P.stop = async function (fid) {
    const id = needConnection();
    if (!id) return false;
    try {
      await api.forward.stop(id, fid);
      return true;
    } catch (e) {
      if (App.errCode(e) !== 'not_found') App.toast(() => App.errMsg(e), { type: 'error', title: () => t('fwd.stopFailed') });
      return false;
    } finally {
      await P.refresh(id);
    }
  };

  P.restart = async function (fid) {
    const id = needConnection();
    if (!id) return false;
    try {
      await api.forward.stop(id, fid);
    } catch (_) {
      // Not running: the start below is all a restart needs.
    }
    return P.start(fid);
  };

  P.remove = async function (fid) {
    const id = needConnection();
    if (!id) return false;
    const ok = await App.confirm({
      title: t('fwd.remove.confirm.title'), message: t('fwd.remove.confirm.msg'), danger: true, okLabel: t('fwd.remove'),
    });
    if (!ok) return false;
    try {
      await api.forward.remove(id, fid);
      App.ui.selectedForwards.delete(fid);
      return true;
    } catch (e) {
      App.toast(() => App.errMsg(e), { type: 'error', title: () => t('fwd.errorTitle') });
      return false;
    } finally {
      await P.refresh(id);
    }
  };

  P.setGroup = async function (fid) {
    const id = needConnection();
    const f = findForward(fid);
    if (!id || !f) return false;
    const value = await App.prompt({
      title: t('ports.group.set', { label: P.displayLabel(f) }), label: t('ports.group'), hint: t('ports.group.hint'), value: f.group || '',
    });
    if (value === null) return false;
    try {
      await api.forward.setGroup(id, fid, value.trim());
      return true;
    } catch (e) {
      App.toast(() => App.errMsg(e), { type: 'error', title: () => t('ports.group.failed') });
      return false;
    } finally {
      await P.refresh(id);
    }
  };

  // Starts or stops the given forwards, or (no ids) every forward the group filter shows.
  P.runBatch = async function (action, ids, group) {
    const id = needConnection();
    if (!id) return null;
    const input = { action };
    if (Array.isArray(ids)) input.ids = ids;
    else if (!group || group === ALL) input.ids = visibleList().map((f) => f.id);
    else input.group = group;
    if (Array.isArray(input.ids) && !input.ids.length) return null;
    let result;
    try {
      result = await api.forward.batch(id, input);
    } catch (e) {
      App.toast(() => App.errMsg(e), { type: 'error', title: () => t('ports.batch.failed') });
      await P.refresh(id);
      return null;
    }
    if (id === App.state.activeId && Array.isArray(result.forwards)) {
      App.state.forwards = result.forwards;
      P.render();
    }
    const failed = result.failed || [];
    if (failed.length) {
      App.toast(() => t('ports.batch.partial', { ok: result.succeeded, failed: failed.length }), {
        type: 'warn', title: () => t('fwd.errorTitle'), timeout: 7000,
      });
    } else {
      App.toast(() => t('ports.batch.done', { n: result.succeeded }), { type: 'success', timeout: 2000 });
    }
    return result;
  };

  // ---- New-forward dialog ------------------------------------------------------------------------
  function field(labelKey, input, help) {
    const fid = 'fwd-f-' + Math.random().toString(36).slice(2, 9);
    input.id = fid;
    const helpEl = el('div', { class: 'field-hint' });
    const label = el('label', { class: 'field-label', for: fid });
    const wrap = el('div', { class: 'field' }, label, input, helpEl);
    const relabel = (key, helpKey) => {
      label.textContent = t(key);
      helpEl.textContent = helpKey ? t(helpKey) : '';
    };
    relabel(labelKey, help);
    return { wrap, relabel };
  }

  const input = (name, value, type) => el('input', {
    type: type || 'text', class: 'field-input', name, value, spellcheck: 'false', autocomplete: 'off',
  });

  // A port text as a number in [min, 65535], else null.
  P.parsePort = function (text, min) {
    const s = String(text).trim();
    if (!/^\d{1,5}$/.test(s)) return null;
    const n = Number(s);
    return n >= min && n <= 65535 ? n : null;
  };

  P.openForm = function () {
    const id = needConnection();
    if (!id) return null;
    let type = 'local';
    const seg = el('div', { class: 'segmented', role: 'radiogroup', 'aria-label': t('fwd.type') });
    const hint = el('p', { class: 'field-hint fwd-type-hint' });
    const bindHost = input('bindHost', '127.0.0.1');
    const bindPort = input('bindPort', '', 'number');
    const auto = el('input', { type: 'checkbox', name: 'autoPort' });
    const autoLabel = el('span');
    const destHost = input('destHost', '127.0.0.1');
    const destPort = input('destPort', '', 'number');
    const group = input('group', '');
    const warn = el('p', { class: 'field-warn', hidden: true });
    const problem = el('p', { class: 'field-error', role: 'alert', hidden: true });
    const fBindHost = field('fwd.local.bindHost', bindHost, 'fwd.local.bindHost.help');
    const fBindPort = field('fwd.local.bindPort', bindPort, 'fwd.local.bindPort.help');
    const fDestHost = field('fwd.local.destHost', destHost, 'fwd.local.destHost.help');
    const fDestPort = field('fwd.local.destPort', destPort, 'fwd.local.destPort.help');
    const fGroup = field('ports.group', group, 'ports.group.hint');
    const dest = el('div', { class: 'field-row' }, fDestHost.wrap, fDestPort.wrap);

    const buttons = {};
    for (const k of TYPES) {
      buttons[k] = el('button', { type: 'button', role: 'radio', 'data-type': k, onclick: () => setType(k) }, t('fwd.' + k));
      seg.appendChild(buttons[k]);
    }
    function updateWarn() {
      const host = bindHost.value.trim();
      const loopback = host === '' || host === 'localhost' || host === '::1' || /^127\./.test(host);
      warn.hidden = loopback;
      warn.textContent = t(type === 'remote' ? 'fwd.bindHostWarn.remote' : 'fwd.bindHostWarn');
    }
    function setType(k) {
      type = k;
      for (const [name, b] of Object.entries(buttons)) {
        b.classList.toggle('active', name === k);
        b.setAttribute('aria-checked', name === k ? 'true' : 'false');
      }
      hint.textContent = t('fwd.' + k + '.hint');
      fBindHost.relabel('fwd.' + k + '.bindHost', 'fwd.' + k + '.bindHost.help');
      fBindPort.relabel('fwd.' + k + '.bindPort', 'fwd.' + k + '.bindPort.help');
      if (k !== 'dynamic') {
        fDestHost.relabel('fwd.' + k + '.destHost', 'fwd.' + k + '.destHost.help');
        fDestPort.relabel('fwd.' + k + '.destPort', 'fwd.' + k + '.destPort.help');
      }
      autoLabel.textContent = t('fwd.' + k + '.autoPort');
      dest.hidden = k === 'dynamic';
      updateWarn();
    }
    auto.addEventListener('change', () => {
      bindPort.disabled = auto.checked;
    });
    bindHost.addEventListener('input', updateWarn);

    function definition() {
      const bp = auto.checked ? 0 : P.parsePort(bindPort.value, 1);
      if (bp === null) return { error: t('fwd.' + type + '.bindPort') };
      const def = { type, bindHost: bindHost.value.trim(), bindPort: bp, destHost: '', destPort: 0, group: group.value.trim() };
      if (type !== 'dynamic') {
        const dp = P.parsePort(destPort.value, 1);
        if (isBlank(destHost.value)) return { error: t('fwd.' + type + '.destHost') };
        if (dp === null) return { error: t('fwd.' + type + '.destPort') };
        def.destHost = destHost.value.trim();
        def.destPort = dp;
      }
      if (type !== 'dynamic' && isBlank(def.bindHost)) return { error: t('fwd.' + type + '.bindHost') };
      return { def };
    }

    let busy = false;
    const body = el('div', { class: 'fwd-form' },
      seg, hint, fBindHost.wrap,
      el('div', { class: 'field-row fwd-port-row' }, fBindPort.wrap,
        el('label', { class: 'check-row fwd-auto' }, auto, autoLabel)),
      warn, dest, fGroup.wrap, problem);
    const dlg = App.modal({
      title: t('fwd.title'),
      body,
      width: 520,
      buttons: [
        { id: 'fwd-cancel', label: t('cancel'), class: 'ghost', onClick: (close) => close() },
        {
          id: 'fwd-submit',
          label: t('fwd.submit'),
          class: 'primary',
          onClick: async (close) => {
            if (busy) return;
            const { def, error } = definition();
            problem.hidden = !error;
            problem.textContent = error || '';
            if (!def) return;
            busy = true;
            try {
              const started = await api.forward.add(id, def);
              close();
              App.toast(() => P.displayLabel(started), { type: 'success', title: () => t('fwd.status.active'), timeout: 2500 });
            } catch (e) {
              startFailed(e);
            } finally {
              busy = false;
              await P.refresh(id);
            }
          },
        },
      ],
    });
    setType('local');
    return dlg;
  };

  App.ports = P;
})();
