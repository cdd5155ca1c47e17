// Connections page: the sidebar list, the local-terminal entry, the connection editor, the
// import dialog for the OpenSSH client configuration, and the connect, disconnect, activate
// and delete flows of a saved host.
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const byId = (id) => document.getElementById(id);
  const MAX_HOPS = 4;
  const KEY_FILE_LIMIT = 1048576;

  const hook = App.hook;

  function lookup(map, key) {
    if (!map) return undefined;
    if (typeof map.get === 'function') return map.get(key);
    return map[key];
  }

  const profileOf = (id) => App.state.connections.find((c) => c.id === id) || null;
  const sessionState = (id) => {
    const s = App.state.sessions[id];
    return (s && s.state) || 'disconnected';
  };
  const workspaceVisible = () => !byId('workspace').hidden;
  const endpoint = (p) => (p.username ? p.username + '@' : '') + p.host + ':' + p.port;
  const displayName = (p) => p.name || (p.username ? p.username + '@' : '') + p.host;

  function showWorkspace(on) {
    byId('workspace').hidden = !on;
    byId('welcome').hidden = on;
  }

  function setConnState(cls) {
    const dot = byId('conn-state');
    if (dot) setAttr(dot, 'class', cls ? 'dot ' + cls : 'dot');
  }

  const C = {
    pending: new Set(),
  };

  // Each change of a host's session state counts up, so that an answer of the live monitor's
  // poll that was asked before the change can tell it is stale.
  const stateVersions = new Map();
  C.stateVersion = (id) => stateVersions.get(id) || 0;
  const bumpState = (id) => stateVersions.set(id, C.stateVersion(id) + 1);

  // ---- Pure helpers ----------------------------------------------------------------------------
  C.tone = function (id) {
    let hash = 0;
    for (const ch of String(id)) hash = (hash * 31 + ch.codePointAt(0)) >>> 0;
    return hash % 6;
  };

  C.initial = function (p) {
    const source = [p && p.name, p && p.username, p && p.host]
      .map((v) => (typeof v === 'string' ? v.trim() : ''))
      .find((v) => v !== '');
    if (!source) return '?';
    return String.fromCodePoint(source.codePointAt(0)).toUpperCase();
  };

  C.localShell = function () {
    const info = App.state.appInfo;
    let platform = info && typeof info.platform === 'string' && info.platform ? info.platform : null;
    let windows;
    if (platform) windows = /^win/i.test(platform);
    else {
      const nav = typeof navigator !== 'undefined' ? navigator : {};
      const hint = nav.platform || nav.userAgent || '';
      windows = /win/i.test(hint);
    }
    return t(windows ? 'local.shell.powershell' : 'local.shell.unix');
  };

  function localPanes() {
    const term = App.terminal;
    if (!term) return [];
    const ids = lookup(term.hosts, 'local');
    const list = ids ? Array.from(ids) : [];
    return list.map((pid) => lookup(term.panes, pid)).filter(Boolean);
  }

  C.localStateClass = function () {
    const panes = localPanes();
    if (panes.some((p) => p.status === 'ready')) return 'connected';
    if (panes.some((p) => p.status === 'opening')) return 'connecting';
    if (panes.some((p) => p.status === 'error')) return 'error';
    return '';
  };

  C.updateLocalEntry = function () {
    const shell = C.localShell();
    const count = localPanes().length;
    const sub = byId('local-sub');
    if (sub) setText(sub, t('local.entry.sub', { shell }));
    const badge = byId('local-tab-count');
    if (badge) {
      setText(badge, String(count));
      setHidden(badge, count === 0);
    }
    const cls = C.localStateClass();
    const dot = byId('local-state-dot');
    if (dot) setAttr(dot, 'class', cls ? 'dot ' + cls : 'dot');
    const entry = byId('local-term-entry');
    if (entry) setAttr(entry, 'aria-label', t('local.entry.aria', { shell, count }));
    if (App.state.localActive && (cls === 'connected' || cls === 'connecting')) setConnState(cls);
  };

  // Drawn with the list, so on every state change and every sample of the live monitor: only
  // what differs is written. The disconnect button's text and icon made anew between the press
  // and the release of a click on it would lose that click.
  C.renderLocalChrome = function () {
    const local = App.state.localActive;
    byId('workspace').classList.toggle('local', local);
    byId('local-term-entry').classList.toggle('current', local);
    const use = document.querySelector('#btn-disconnect-icon use');
    if (use) setAttr(use, 'href', local ? '#i-x' : '#i-power');
    const label = byId('btn-disconnect-label');
    if (label) {
      const key = local ? 'local.close' : 'workspace.disconnect';
      setAttr(label, 'data-i18n', key);
      setText(label, t(key));
    }
    if (local) {
      setText(byId('conn-label'), t('local.label', { shell: C.localShell() }));
      setConnState(C.localStateClass());
    }
    C.updateLocalEntry();
  };

  // ---- Sidebar ---------------------------------------------------------------------------------
  function dotClass(id) {
    const s = App.state.sessions[id] || {};
    const rec = s.reconnect;
    if (s.state === 'connected') return 'connected';
    if (s.state === 'connecting' || (rec && (rec.state === 'waiting' || rec.state === 'connecting'))) return 'connecting';
    if (s.state === 'error') return 'error';
    return '';
  }

  function forwardCount(id) {
    const m = App.monitor;
    const n = m ? lookup(m.counts, id) : 0;
    return typeof n === 'number' ? n : 0;
  }

  // A host keeps its row element from one drawing of the list to the next, and so do the parts
  // of the row; a drawing changes only the texts and classes that differ. The list is drawn on
  // every state change and on the live monitor's samples, and a click goes to what holds both
  // its press and its release: were the row or the text under the pointer made anew between
  // the two, the click would reach the list, or nothing, and be lost, more often the busier the
  // machine. The row's handlers therefore go by the host's id, never by a profile they saw.
  const rows = new Map();

  function newRow(id) {
    const stop = (fn) => (ev) => {
      ev.stopPropagation();
      fn();
    };
    const keep = (ev) => ev.stopPropagation();
    const parts = {
      initial: document.createTextNode(''),
      dot: el('span', { class: 'dot' }),
      name: el('span', { class: 'item-name' }),
      sub: el('span', { class: 'item-sub' }),
      chip: el('span', { class: 'fwd-chip' }),
      edit: el('button', {
        class: 'icon-btn tiny', type: 'button', onclick: stop(() => C.openForm(profileOf(id))), onkeydown: keep,
      }, icon('edit')),
      remove: el('button', {
        class: 'icon-btn tiny', type: 'button', onclick: stop(() => C.remove(id)), onkeydown: keep,
      }, icon('trash')),
    };
    parts.avatar = el('span', { 'aria-hidden': 'true' }, parts.initial, parts.dot);
    parts.actions = el('span', { class: 'item-actions' }, parts.edit, parts.remove);
    const item = el('div', { role: 'listitem', tabindex: '0', 'data-id': id }, parts.avatar,
      el('span', { class: 'item-text' }, parts.name, parts.sub), parts.actions);
    item.addEventListener('click', () => C.onItemClick(id));
    item.addEventListener('keydown', (ev) => {
      if (ev.target !== item) return;
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        C.onItemClick(id);
      }
    });
    return { item, parts };
  }

  function fillRow(row, p) {
    const { item, parts } = row;
    const name = displayName(p);
    const ep = endpoint(p);
    const cls = dotClass(p.id);
    setAttr(item, 'class', p.id === App.state.activeId && !App.state.localActive ? 'conn-item active' : 'conn-item');
    setAttr(item, 'title', name + ' · ' + ep);
    setAttr(item, 'aria-label', name + ', ' + ep);
    setAttr(parts.avatar, 'class', 'avatar tone-' + C.tone(p.id));
    if (parts.initial.data !== C.initial(p)) parts.initial.data = C.initial(p);
    setAttr(parts.dot, 'class', cls ? 'dot ' + cls : 'dot');
    let second = ep;
    if (Array.isArray(p.jump) && p.jump.length) {
      second += ' · ' + t('conn.via', { host: p.jump.map((h) => h.host).join(' → ') });
    }
    setText(parts.name, name);
    setText(parts.sub, second);
    const count = forwardCount(p.id);
    if (count > 0) {
      setAttr(parts.chip, 'title', t('mini.forwards'));
      setText(parts.chip, count + ' ⇄');
      if (parts.chip.parentNode !== item) item.insertBefore(parts.chip, parts.actions);
    } else if (parts.chip.parentNode) {
      parts.chip.remove();
    }
    for (const [button, key] of [[parts.edit, 'sidebar.edit'], [parts.remove, 'sidebar.delete']]) {
      setAttr(button, 'title', t(key));
      setAttr(button, 'aria-label', t(key));
    }
    return item;
  }

  // Puts `items` in the list in order; one already in its place is not moved.
  function placeItems(list, items) {
    let at = list.firstChild;
    for (const item of items) {
      if (item === at) at = at.nextSibling;
      else list.insertBefore(item, at);
    }
    while (at) {
      const next = at.nextSibling;
      at.remove();
      at = next;
    }
  }

  C.render = function () {
    C.renderLocalChrome();
    const list = byId('conn-list');
    const conns = App.state.connections;
    for (const id of Array.from(rows.keys())) if (!conns.some((p) => p.id === id)) rows.delete(id);
    if (!conns.length) {
      list.replaceChildren(el('div', { class: 'conn-empty', role: 'listitem' },
        el('div', null, t('sidebar.empty')),
        el('button', { class: 'primary small', type: 'button', onclick: () => C.openForm() },
          icon('plus'), t('conn.new'))));
    } else {
      placeItems(list, conns.map((p) => {
        if (!rows.has(p.id)) rows.set(p.id, newRow(p.id));
        return fillRow(rows.get(p.id), p);
      }));
    }
    hook('files', 'renderRecent');
  };

  C.refresh = async function () {
    const list = await api.connections.list();
    App.state.connections = Array.isArray(list) ? list : [];
    C.render();
    return App.state.connections;
  };

  // ---- Activation --------------------------------------------------------------------------------
  C.confirmDiscard = async function () {
    const f = App.state.openFile;
    if (!f || !f.dirty) return true;
    return App.confirm({ title: t('discard.title'), message: t('discard.msg'), danger: true, okLabel: t('discard.ok') });
  };

  C.activateLocal = async function (options) {
    const force = !!(options && options.force);
    if (App.state.localActive && workspaceVisible() && !force) return;
    if (!(await C.confirmDiscard())) return;
    hook('files', 'closeEditor');
    App.state.selected = null;
    App.state.selectedEntry = null;
    App.state.localActive = true;
    App.state.activeId = null;
    App.state.forwards = [];
    showWorkspace(true);
    C.render();
    App.switchTab('terminal');
    hook('terminal', 'onConnection', 'local');
    App.syncRestoreForwards();
    App.renderReconnect();
    hook('transfer', 'onWorkspaceChanged');
    App.setStatus(t('local.status.ready'));
  };

  C.closeLocal = async function () {
    hook('terminal', 'closeAllLocal');
    App.state.localActive = false;
    showWorkspace(false);
    hook('files', 'resetTargetView');
    C.render();
    App.syncRestoreForwards();
    App.renderReconnect();
    hook('transfer', 'onWorkspaceChanged');
    App.setStatus(t('status.ready'));
  };

  C.onItemClick = function (id) {
    const st = sessionState(id);
    if (App.state.activeId === id && !App.state.localActive && workspaceVisible() && st === 'connected') return undefined;
    if (st === 'connected' || st === 'connecting') return C.setActive(id);
    return C.connect(id, { force: true });
  };

  C.setState = function (id, state) {
    const rec = App.state.sessions[id] || (App.state.sessions[id] = { state: 'disconnected', reconnect: null });
    rec.state = state;
    bumpState(id);
    C.render();
    if (id === App.state.activeId && !App.state.localActive) {
      setConnState(state === 'connected' ? 'connected' : state === 'connecting' ? 'connecting' : state === 'error' ? 'error' : '');
    }
    App.renderReconnect();
    if (App.ui.mini) hook('mini', 'render');
    hook('transfer', 'onSessionState', id, state);
    App.setStatus(document.getElementById('status-text').textContent);
  };

  C.setReconnect = function (id, record) {
    const rec = App.state.sessions[id] || (App.state.sessions[id] = { state: 'disconnected', reconnect: null });
    rec.reconnect = record && record.state ? Object.assign({}, rec.reconnect, record) : null;
    C.render();
    if (id === App.state.activeId && !App.state.localActive) {
      const cls = dotClass(id);
      setConnState(cls);
    }
    App.renderReconnect();
    if (App.ui.mini) hook('mini', 'render');
  };

  C.setActive = async function (id, options) {
    const opts = options || {};
    if (opts.background && App.state.localActive) return;
    if (App.state.activeId === id && !App.state.localActive && workspaceVisible() && !opts.force) {
      C.render();
      return;
    }
    if (!(await C.confirmDiscard())) return;
    if (opts.background && App.state.localActive) return;
    if (App.state.openFile) hook('files', 'closeEditor');
    App.state.localActive = false;
    App.state.activeId = id;
    showWorkspace(true);
    C.render();
    App.switchTab('terminal');
    const p = profileOf(id);
    byId('conn-label').textContent = p ? endpoint(p) : id;
    const s = App.state.sessions[id];
    const st = s && s.state;
    setConnState(!st || st === 'connected' ? 'connected' : st === 'connecting' ? 'connecting' : st === 'error' ? 'error' : '');
    if (!st || st === 'connected') {
      try {
        await App.files.init(id);
      } catch (e) {
        App.toast(() => App.errMsg(e), { type: 'error', title: () => t('files.listFailed') });
      }
      try {
        await App.ports.refresh(id);
      } catch (_) {
        // The ports page shows an empty list on failure.
      }
    }
    App.syncRestoreForwards();
    App.renderReconnect();
    if (App.state.activeId === id && !App.state.localActive) hook('terminal', 'onConnection', id);
    hook('transfer', 'onWorkspaceChanged');
    // The status line tells the state of the host now shown, not what the last view left there
    // (a session the page knows nothing of counts as connected, as its dot does).
    const now = App.state.sessions[id];
    if (App.state.activeId === id && !App.state.localActive) App.setStatus(sessionStatus(now && now.state));
    else App.setStatus(document.getElementById('status-text').textContent);
  };

  function sessionStatus(state) {
    if (!state || state === 'connected') return t('status.connected');
    if (state === 'connecting') return t('status.connecting');
    if (state === 'error') return t('status.connectFailed');
    return t('status.disconnected');
  }

  // ---- Connect, disconnect, delete -------------------------------------------------------------
  // The host and port whose pinned key no longer matches what the server shows (the target's,
  // or a jump host's on the way), when that is why a connect failed.
  function changedKeyHost(e, id) {
    const message = App.errFrom(e).message || '';
    if (App.errCode(e) !== 'host_key' || !message.includes('SSH host key changed')) return null;
    const hop = /^Jump host \d+ \(([^)]*)\):/.exec(message);
    if (hop) return hop[1];
    const p = profileOf(id);
    if (!p) return id;
    return (String(p.host).includes(':') ? '[' + p.host + ']' : p.host) + ':' + p.port;
  }

  // A failed connect's toast. A changed host key may mean someone stands between the user and
  // the server: its warning stays until the user closes it.
  C.connectError = function (e, id, titleKey) {
    const host = changedKeyHost(e, id);
    if (host) {
      App.toast(() => t('toast.hostkeyMismatch', { host }), {
        type: 'error', title: () => t('toast.hostkeyMismatch.title'), timeout: Infinity,
      });
      return;
    }
    App.toast(() => App.errMsg(e), { type: 'error', title: () => t(titleKey || 'status.connectFailed'), timeout: 7000 });
  };

  function connectFailed(e, id) {
    App.setStatus(t('status.connectFailed'));
    C.connectError(e, id);
  }

  C.connect = async function (id, options) {
    const force = !!(options && options.force);
    if (force) {
      try {
        await api.session.disconnect(id);
      } catch (e) {
        if (App.errCode(e) !== 'not_found') {
          C.setState(id, 'error');
          connectFailed(e, id);
          return false;
        }
      }
      hook('terminal', 'drop', id);
      C.setState(id, 'disconnected');
    }
    C.setState(id, 'connecting');
    App.setStatus(t('status.connecting'));
    try {
      await api.session.connect(id);
    } catch (e) {
      C.setState(id, 'error');
      connectFailed(e, id);
      return false;
    }
    C.setState(id, 'connected');
    hook('terminal', 'onSessionReady', id);
    await C.setActive(id, { force: true });
    App.setStatus(t('status.connected'));
    App.toast(() => t('toast.connectOk'), { type: 'success', title: 'SSH' });
    return true;
  };

  function leaveWorkspace(id) {
    if (App.state.activeId !== id) return;
    App.state.activeId = null;
    hook('files', 'closeEditor');
    App.state.openFile = null;
    App.state.forwards = [];
    if (!App.state.localActive) showWorkspace(false);
    App.syncRestoreForwards();
  }

  C.disconnect = async function (id) {
    try {
      await api.session.disconnect(id);
    } catch (e) {
      if (App.errCode(e) !== 'not_found') {
        App.toast(() => App.errMsg(e), { type: 'error', title: () => t('workspace.disconnect') });
        return false;
      }
    }
    C.setState(id, 'disconnected');
    hook('terminal', 'drop', id);
    leaveWorkspace(id);
    C.render();
    App.renderReconnect();
    if (!App.state.localActive) App.setStatus(t('status.disconnected'));
    hook('transfer', 'onWorkspaceChanged');
    return true;
  };

  // The live monitor found the session ended on the backend side (its server went away): the
  // host's panes go, and the reconnect banner offers to connect again.
  C.sessionLost = function (id) {
    hook('terminal', 'drop', id);
    C.setState(id, 'disconnected');
    if (id === App.state.activeId && !App.state.localActive) App.setStatus(t('status.disconnected'));
  };

  // The live monitor found a session the page did not know as connected (one the start-up
  // restore opened, say).
  C.sessionFound = function (id) {
    C.setState(id, 'connected');
    hook('terminal', 'onSessionReady', id);
  };

  C.remove = async function (id) {
    const ok = await App.confirm({
      title: t('conn.delete.title'), message: t('conn.delete.msg'), danger: true, okLabel: t('conn.delete.ok'),
    });
    if (!ok) return false;
    try {
      await api.connections.delete(id);
    } catch (e) {
      App.toast(() => App.errMsg(e), { type: 'error', title: () => t('conn.delete.title') });
      return false;
    }
    try {
      await App.files.forgetConnection(id);
    } catch (_) {
      // The recent list keeps a stale entry at worst.
    }
    hook('terminal', 'forget', id);
    delete App.state.sessions[id];
    bumpState(id);
    C.pending.delete(id);
    leaveWorkspace(id);
    App.renderReconnect();
    await C.refresh();
    App.toast(() => t('toast.connDeleted'), { type: 'success' });
    return true;
  };

  // ---- Import from the OpenSSH client configuration --------------------------------------------
  C.importFromSshConfig = async function () {
    let preview;
    try {
      preview = await api.sshconfig.preview();
    } catch (e) {
      App.toast(() => App.errMsg(e), { type: 'error', title: () => t('sshconfig.title') });
      return;
    }
    if (!preview || preview.exists === false) {
      App.toast(() => t('sshconfig.missing', { path: preview && preview.path }), { type: 'warn', title: () => t('sshconfig.title') });
      return;
    }
    const hosts = Array.isArray(preview.hosts) ? preview.hosts : [];
    if (!hosts.length) {
      App.toast(() => t('sshconfig.empty'), { type: 'warn', title: () => t('sshconfig.title') });
      return;
    }
    const picked = hosts.map((h) => h.name);
    const boxes = [];
    const all = el('input', { type: 'checkbox', checked: true });
    const syncAll = () => {
      all.checked = boxes.every((b) => b.checked);
    };
    all.addEventListener('change', () => {
      for (const b of boxes) {
        if (b.checked !== all.checked) {
          b.checked = all.checked;
          b.dispatchEvent(new Event('change'));
        }
      }
    });
    const rows = hosts.map((h) => {
      const box = el('input', { type: 'checkbox', checked: true });
      box.addEventListener('change', () => {
        const at = picked.indexOf(h.name);
        if (box.checked && at === -1) picked.push(h.name);
        if (!box.checked && at !== -1) picked.splice(at, 1);
        syncAll();
      });
      boxes.push(box);
      const parts = [(h.username ? h.username + '@' : '') + h.host + ':' + h.port];
      if (h.hasKey) parts.push(t('sshconfig.key'));
      if (h.forwards) parts.push(t('sshconfig.forwards', { n: h.forwards }));
      return el('label', { class: 'import-row' }, box,
        el('span', null, el('div', { class: 'name' }, h.name), el('div', { class: 'line' }, parts.join(' · '))));
    });
    const body = el('div', null,
      el('p', { class: 'muted' }, t('sshconfig.hint', { path: preview.path })),
      Array.isArray(preview.warnings) && preview.warnings.length
        ? el('p', { class: 'field-hint' }, preview.warnings.join(' · ')) : null,
      el('label', { class: 'check-row' }, all, t('sshconfig.selectAll')),
      el('div', { class: 'import-list' }, rows));
    App.modal({
      title: t('sshconfig.title'),
      width: 620,
      persistent: true,
      body,
      buttons: [
        { id: 'import-cancel', label: t('cancel'), class: 'ghost', onClick: (close) => close() },
        {
          id: 'import-ok',
          label: t('sshconfig.import'),
          class: 'primary',
          onClick: async (close) => {
            if (!picked.length) {
              App.toast(() => t('sshconfig.none'), { type: 'warn', title: () => t('sshconfig.title') });
              return;
            }
            try {
              const saved = await api.sshconfig.import(picked.slice());
              await C.refresh();
              close();
              App.toast(() => t('sshconfig.imported', { n: Array.isArray(saved) ? saved.length : 0 }), { type: 'success' });
            } catch (e) {
              App.toast(() => App.errMsg(e), { type: 'error', title: () => t('sshconfig.title') });
            }
          },
        },
      ],
    });
  };

  // ---- Connection editor -------------------------------------------------------------------------
  function field(labelKey, input, hint) {
    const id = 'f-' + Math.random().toString(36).slice(2, 9);
    input.id = id;
    if (!input.name) input.name = labelKey.replace(/^conn\./, '');
    return el('div', { class: 'field' },
      el('label', { class: 'field-label', for: id }, t(labelKey)),
      input,
      hint ? el('div', { class: 'field-hint' }, hint) : null);
  }

  const textInput = (value, placeholderKey, type) => el('input', {
    type: type || 'text',
    class: 'field-input',
    spellcheck: 'false',
    autocomplete: 'off',
    value: value === undefined || value === null ? '' : String(value),
    placeholder: placeholderKey ? t(placeholderKey) : null,
  });

  function checkRow(labelKey) {
    const box = el('input', { type: 'checkbox' });
    const row = el('label', { class: 'check-row' }, box, t(labelKey));
    return { box, row };
  }

  function authChoice(initial, onChange) {
    const wrap = el('div', { class: 'auth-choice', role: 'radiogroup' });
    const buttons = {};
    let value = initial;
    const set = (v) => {
      value = v;
      for (const [k, b] of Object.entries(buttons)) {
        b.classList.toggle('active', k === v);
        b.setAttribute('aria-checked', k === v ? 'true' : 'false');
      }
      onChange(v);
    };
    for (const k of ['password', 'key', 'agent']) {
      buttons[k] = el('button', { type: 'button', role: 'radio', 'data-auth': k, onclick: () => set(k) }, t('auth.' + k));
      wrap.appendChild(buttons[k]);
    }
    return { wrap, get: () => value, set };
  }

  function hopIdentity(host, port, user) {
    let h = String(host || '').trim();
    if (h.startsWith('[') && h.endsWith(']')) h = h.slice(1, -1);
    const n = Number(String(port).trim());
    return {
      host: h.toLowerCase(),
      port: String(port).trim() !== '' && Number.isFinite(n) ? n : 22,
      user: String(user || '').trim().toLowerCase(),
    };
  }

  const validPort = (v) => /^\d+$/.test(String(v).trim()) && Number(v) >= 1 && Number(v) <= 65535;

  function makeHopRow(form, hop) {
    const saved = hop || null;
    const row = {
      saved,
      flags: {
        password: !!(saved && saved.has_password),
        passphrase: !!(saved && saved.has_passphrase),
        privateKey: !!(saved && saved.has_private_key),
      },
    };
    row.savedId = saved ? hopIdentity(saved.host, saved.port, saved.username) : null;
    row.host = textInput(saved ? saved.host : '', 'ph.host');
    row.port = textInput(saved ? saved.port || 22 : 22, null, 'number');
    row.port.min = '1';
    row.port.max = '65535';
    row.user = textInput(saved ? saved.username : '', 'ph.username');
    row.password = textInput('', row.flags.password ? 'ph.password.saved' : 'ph.password', 'password');
    row.keyPath = textInput(saved ? saved.privateKeyPath : '', 'ph.keyPath');
    row.passphrase = textInput('', row.flags.passphrase ? 'ph.passphrase.saved' : 'ph.passphrase', 'password');
    row.clearPassword = checkRow('conn.clearPassword');
    row.clearPassphrase = checkRow('conn.clearPassphrase');
    row.clearPrivateKey = checkRow('conn.clearPrivateKey');
    row.error = el('div', { class: 'form-error', role: 'alert' });
    row.title = el('span');
    row.up = el('button', { class: 'icon-btn tiny', type: 'button', title: t('conn.jump.up'), 'aria-label': t('conn.jump.up') }, icon('up'));
    row.down = el('button', { class: 'icon-btn tiny', type: 'button', title: t('conn.jump.down'), 'aria-label': t('conn.jump.down') }, icon('chevron'));
    row.removeBtn = el('button', { class: 'icon-btn tiny', type: 'button', title: t('conn.jump.remove'), 'aria-label': t('conn.jump.remove') }, icon('trash'));
    const pwSection = el('div', null, field('conn.jump.password', row.password), row.clearPassword.row);
    const keySection = el('div', null, field('conn.jump.keyPath', row.keyPath),
      field('conn.jump.passphrase', row.passphrase), row.clearPassphrase.row);
    const agentSection = el('div', { class: 'field-hint' }, t('conn.jump.agent'));
    row.auth = authChoice((saved && ['password', 'key', 'agent'].includes(saved.authType)) ? saved.authType : 'password', (v) => {
      pwSection.hidden = v !== 'password';
      keySection.hidden = v !== 'key';
      agentSection.hidden = v !== 'agent';
    });
    row.root = el('div', { class: 'jump-row' },
      el('div', { class: 'jump-row-head' }, row.title, row.up, row.down, row.removeBtn),
      el('div', { class: 'field-row three' }, field('conn.jump.host', row.host), field('conn.jump.port', row.port),
        field('conn.jump.username', row.user)),
      el('div', { class: 'field-label' }, t('conn.jump.auth')),
      row.auth.wrap, pwSection, keySection, agentSection, row.clearPrivateKey.row, row.error);
    row.auth.set(row.auth.get());

    row.kept = (which) => row.flags[which] && !row['clear' + which[0].toUpperCase() + which.slice(1)].box.checked;
    row.syncClears = () => {
      row.clearPassword.row.hidden = !row.flags.password;
      row.clearPassphrase.row.hidden = !row.flags.passphrase;
      row.clearPrivateKey.row.hidden = !row.flags.privateKey;
      row.password.disabled = row.clearPassword.box.checked;
      if (row.password.disabled) row.password.value = '';
      row.passphrase.disabled = row.clearPassphrase.box.checked;
      if (row.passphrase.disabled) row.passphrase.value = '';
    };
    // Once the hop's identity changes, its saved secrets belong to another hop: forget them
    // for good, even if the old values are typed back.
    row.checkIdentity = () => {
      if (!row.savedId || row.forgotten) return;
      const now = hopIdentity(row.host.value, row.port.value, row.user.value);
      if (now.host === row.savedId.host && now.port === row.savedId.port && now.user === row.savedId.user) return;
      row.forgotten = true;
      row.flags = { password: false, passphrase: false, privateKey: false };
      for (const c of [row.clearPassword, row.clearPassphrase, row.clearPrivateKey]) c.box.checked = false;
      row.password.placeholder = t('ph.password');
      row.passphrase.placeholder = t('ph.passphrase');
      row.syncClears();
    };
    for (const input of [row.host, row.port, row.user]) {
      input.addEventListener('input', () => {
        row.checkIdentity();
        form.renderRoute();
      });
    }
    for (const c of [row.clearPassword, row.clearPassphrase, row.clearPrivateKey]) {
      c.box.addEventListener('change', row.syncClears);
    }
    row.up.addEventListener('click', () => form.moveHop(row, -1));
    row.down.addEventListener('click', () => form.moveHop(row, 1));
    row.removeBtn.addEventListener('click', () => form.removeHop(row));
    row.syncClears();
    return row;
  }

  C.openForm = function (profile) {
    const p = profile && profile.id ? (profileOf(profile.id) || profile) : null;
    const form = { hops: [] };

    const name = textInput(p ? p.name : '', 'ph.name');
    const host = textInput(p ? p.host : '', 'ph.host');
    const port = textInput(p ? p.port || 22 : 22, null, 'number');
    port.min = '1';
    port.max = '65535';
    const user = textInput(p ? p.username : '', 'ph.username');
    const homeDir = textInput(p ? p.homeDir : '', 'ph.homeDir');

    const saved = {
      password: !!(p && p.has_password),
      passphrase: !!(p && p.has_passphrase),
      privateKey: !!(p && p.has_private_key),
    };
    const password = textInput('', saved.password ? 'ph.password.saved' : 'ph.password', 'password');
    const clearPassword = checkRow('conn.clearPassword');
    clearPassword.row.hidden = !saved.password;
    clearPassword.box.addEventListener('change', () => {
      password.disabled = clearPassword.box.checked;
      if (password.disabled) password.value = '';
    });

    const keyPath = textInput(p ? p.privateKeyPath : '', 'ph.keyPath');
    const keyFile = el('input', { type: 'file', hidden: true });
    const loaded = el('div', { class: 'field-hint' });
    const browse = el('button', { class: 'ghost small', type: 'button', onclick: () => keyFile.click() }, t('conn.browse'));
    const keyContent = el('textarea', {
      class: 'field-input',
      spellcheck: 'false',
      placeholder: t('ph.keyContent'),
    });
    const passphrase = textInput('', saved.passphrase ? 'ph.passphrase.saved' : 'ph.passphrase', 'password');
    const clearPrivateKey = checkRow('conn.clearPrivateKey');
    clearPrivateKey.row.hidden = !saved.privateKey;
    clearPrivateKey.box.addEventListener('change', () => {
      const on = clearPrivateKey.box.checked;
      keyPath.disabled = on;
      keyContent.disabled = on;
      browse.disabled = on;
      if (on) {
        keyPath.value = '';
        keyContent.value = '';
      }
    });
    const clearPassphrase = checkRow('conn.clearPassphrase');
    clearPassphrase.row.hidden = !saved.passphrase;
    clearPassphrase.box.addEventListener('change', () => {
      passphrase.disabled = clearPassphrase.box.checked;
      if (passphrase.disabled) passphrase.value = '';
    });

    const error = el('div', { class: 'form-error', id: 'conn-error', role: 'alert' });
    const showError = (text) => {
      error.textContent = text || '';
    };

    // Only the chosen file's content is read; its name never becomes the key path.
    keyFile.addEventListener('change', async () => {
      const file = keyFile.files && keyFile.files[0];
      keyFile.value = '';
      if (!file) return;
      if (file.size > KEY_FILE_LIMIT) {
        showError(t('err.keyTooLarge'));
        return;
      }
      try {
        keyContent.value = await file.text();
        loaded.textContent = t('conn.browse.loaded', { name: file.name });
        showError('');
      } catch (_) {
        showError(t('err.keyReadFailed'));
      }
    });

    const pwSection = el('div', null, field('conn.password', password), clearPassword.row);
    const keySection = el('div', null,
      el('div', { class: 'field' },
        el('label', { class: 'field-label' }, t('conn.keyFile')),
        el('div', { class: 'file-pick' }, keyPath, browse, keyFile), loaded),
      field('conn.keyContent', keyContent),
      clearPrivateKey.row,
      field('conn.passphrase', passphrase), clearPassphrase.row);
    const agentSection = el('div', { class: 'field-hint' }, t('agent.hint'));
    const auth = authChoice(p && ['password', 'key', 'agent'].includes(p.authType) ? p.authType : 'password', (v) => {
      pwSection.hidden = v !== 'password';
      keySection.hidden = v !== 'key';
      agentSection.hidden = v !== 'agent';
    });
    auth.set(auth.get());

    const policy = el('select', { class: 'field-input' });
    for (const k of ['tofu', 'strict', 'accept']) policy.appendChild(el('option', { value: k }, t('hostkey.' + k)));
    policy.value = p && ['tofu', 'strict', 'accept'].includes(p.hostKeyPolicy) ? p.hostKeyPolicy : 'tofu';

    // Jump hosts
    const hopsBox = el('div');
    const route = el('div', { class: 'jump-route' });
    const hopMax = el('div', { class: 'form-error' });
    const addHop = el('button', { class: 'ghost small', type: 'button' }, icon('plus'), t('conn.jump.add'));

    form.renderRoute = () => {
      if (!form.hops.length) {
        route.textContent = '';
        return;
      }
      const parts = form.hops.map((r) => {
        const u = r.user.value.trim();
        const h = r.host.value.trim() || '…';
        const pt = r.port.value.trim() || '22';
        return (u ? u + '@' : '') + h + ':' + pt;
      });
      parts.push((host.value.trim() || '…') + ':' + (port.value.trim() || '22'));
      route.textContent = t('conn.jump.route', { route: parts.join(' → ') });
    };
    form.renderHops = () => {
      hopsBox.replaceChildren();
      form.hops.forEach((r, i) => {
        r.title.textContent = t('conn.jump') + ' ' + (i + 1);
        r.up.disabled = i === 0;
        r.down.disabled = i === form.hops.length - 1;
        hopsBox.appendChild(r.root);
      });
      addHop.disabled = form.hops.length >= MAX_HOPS;
      hopMax.textContent = form.hops.length > MAX_HOPS ? t('conn.jump.max') : '';
      form.renderRoute();
    };
    form.moveHop = (r, delta) => {
      const i = form.hops.indexOf(r);
      const j = i + delta;
      if (i < 0 || j < 0 || j >= form.hops.length) return;
      form.hops.splice(i, 1);
      form.hops.splice(j, 0, r);
      form.renderHops();
    };
    form.removeHop = (r) => {
      form.hops = form.hops.filter((x) => x !== r);
      form.renderHops();
    };
    addHop.addEventListener('click', () => {
      if (form.hops.length >= MAX_HOPS) {
        hopMax.textContent = t('conn.jump.max');
        return;
      }
      form.hops.push(makeHopRow(form, null));
      form.renderHops();
    });
    for (const hop of (p && Array.isArray(p.jump) ? p.jump : [])) form.hops.push(makeHopRow(form, hop));
    host.addEventListener('input', form.renderRoute);
    port.addEventListener('input', form.renderRoute);
    form.renderHops();

    const body = el('form', { class: 'conn-form', autocomplete: 'off' },
      field('conn.name', name),
      el('div', { class: 'field-row' }, field('conn.host', host), field('conn.port', port)),
      field('conn.username', user),
      field('conn.homeDir', homeDir, t('conn.homeDir.hint')),
      el('div', { class: 'section-title' }, el('span', null, t('conn.jump')), el('span', { class: 'spacer' }), addHop),
      el('div', { class: 'field-hint' }, t('conn.jump.order')),
      hopsBox, route, hopMax,
      el('div', { class: 'section-title' }, t('conn.auth')),
      auth.wrap, pwSection, keySection, agentSection,
      field('conn.hostKeyPolicy', policy, t('conn.hostKeyPolicy.hint')),
      error);
    body.addEventListener('submit', (ev) => ev.preventDefault());

    function validate() {
      if (!host.value.trim()) return t('err.host');
      if (!user.value.trim()) return t('err.username');
      if (!validPort(port.value)) return t('err.port');
      if (form.hops.length > MAX_HOPS) return t('conn.jump.max');
      const target = hopIdentity(host.value, port.value, '');
      let prev = null;
      for (const r of form.hops) r.error.textContent = '';
      for (const r of form.hops) {
        let msg = '';
        const kind = r.auth.get();
        if (!r.host.value.trim()) msg = t('conn.jump.error.host');
        else if (!r.user.value.trim()) msg = t('conn.jump.error.username');
        else if (!validPort(r.port.value)) msg = t('conn.jump.error.port');
        else if (kind === 'password' && !r.password.value && !r.kept('password')) msg = t('conn.jump.error.password');
        else if (kind === 'key' && !r.keyPath.value.trim() && !r.kept('privateKey')) msg = t('conn.jump.error.key');
        else {
          const id = hopIdentity(r.host.value, r.port.value, r.user.value);
          const hitsTarget = id.host === target.host && id.port === target.port;
          const repeatsPrev = prev && id.host === prev.host && id.port === prev.port && id.user === prev.user;
          if (hitsTarget || repeatsPrev) msg = t('conn.jump.loop');
          prev = id;
        }
        if (msg) {
          r.error.textContent = msg;
          return msg;
        }
      }
      return '';
    }

    function buildRecord() {
      const kind = auth.get();
      const portNum = Number(port.value);
      const rec = {
        name: name.value,
        host: host.value,
        username: user.value.trim(),
        port: Number.isFinite(portNum) && port.value.trim() !== '' ? portNum : 22,
        authType: kind,
        homeDir: homeDir.value.trim() === '' ? null : homeDir.value.trim(),
        hostKeyPolicy: policy.value,
      };
      if (p) rec.id = p.id;
      if (kind === 'password') {
        if (clearPassword.box.checked) rec.password = null;
        else if (password.value) rec.password = password.value;
      } else if (kind === 'key') {
        const path = keyPath.value.trim();
        if (path) rec.privateKeyPath = path;
        if (clearPrivateKey.box.checked) rec.privateKey = null;
        else if (keyContent.value) rec.privateKey = keyContent.value;
        else if (saved.privateKey && path !== String((p && p.privateKeyPath) || '').trim()) rec.privateKey = null;
        if (clearPassphrase.box.checked) rec.passphrase = null;
        else if (passphrase.value) rec.passphrase = passphrase.value;
      }
      if (form.hops.length) {
        rec.jump = form.hops.map((r) => {
          const hk = r.auth.get();
          const hop = {
            host: r.host.value.trim(),
            port: Number(r.port.value),
            username: r.user.value.trim(),
            authType: hk,
            privateKeyPath: hk === 'key' ? r.keyPath.value.trim() : r.keyPath.value.trim(),
          };
          if (r.clearPassword.box.checked) hop.password = null;
          else if (hk === 'password' && r.password.value) hop.password = r.password.value;
          if (r.clearPassphrase.box.checked) hop.passphrase = null;
          else if (hk === 'key' && r.passphrase.value) hop.passphrase = r.passphrase.value;
          if (r.clearPrivateKey.box.checked) hop.privateKey = null;
          return hop;
        });
      }
      return rec;
    }

    let busy = false;
    async function save(close, andConnect) {
      if (busy) return;
      const problem = validate();
      showError(problem);
      if (problem) return;
      busy = true;
      try {
        const answer = await api.connections.save(buildRecord());
        await C.refresh();
        close();
        App.toast(() => t(p ? 'toast.connUpdated' : 'toast.connSaved'), { type: 'success' });
        if (andConnect && answer && answer.id) await C.connect(answer.id, { force: true });
      } catch (e) {
        showError(App.errMsg(e));
      } finally {
        busy = false;
      }
    }

    return App.modal({
      title: t(p ? 'conn.edit' : 'conn.new'),
      width: 560,
      persistent: true,
      body,
      buttons: [
        { id: 'conn-cancel', label: t('cancel'), class: 'ghost', onClick: (close) => close() },
        { id: 'conn-save', label: t('conn.save'), class: 'ghost', onClick: (close) => save(close, false) },
        { id: 'conn-save-connect', label: t('conn.saveConnect'), class: 'primary', onClick: (close) => save(close, true) },
      ],
    });
  };

  App.connections = C;
})();
