// The recent files: the list kept in the settings, its panel, and opening an item on its target.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const F = App.files;
  const P = App.filesShared;
  // Calls a method of another page module when it exists; its failure never reaches here.
  const hook = App.hook;
  const { byId, LOCAL, RECENT_LIMIT, warn, basename, displayPath, isTargetAlive, profileOf } = P;

  // ---- Recent files ------------------------------------------------------------------------
  let _recent = [];
  let _recentLoaded = false;

  function validRecent(item) {
    return !!item && typeof item === 'object' && typeof item.connId === 'string' && item.connId !== '' &&
      typeof item.path === 'string' && item.path !== '';
  }

  F.ensureRecent = async function () {
    if (_recentLoaded) return _recent;
    try {
      const value = await api.settings.get('recentFiles', []);
      _recent = Array.isArray(value) ? value.filter(validRecent) : [];
    } catch (_) {
      _recent = [];
    }
    _recentLoaded = true;
    return _recent;
  };

  async function saveRecent() {
    try {
      await api.settings.set('recentFiles', _recent);
    } catch (_) {
      // The list stays in memory for this run.
    }
  }

  function recordRecent(doc) {
    if (!doc || !doc.path) return;
    const item = { connId: doc.__target, path: doc.path, name: doc.name || basename(doc.path), at: Date.now() };
    // The file already first (its whole read following its first part, or opened again) leaves
    // the list as it is drawn.
    const top = _recent[0];
    if (_recentLoaded && top && top.connId === item.connId && top.path === item.path && top.name === item.name) {
      _recent[0] = item;
      return saveRecent();
    }
    _recent = [item].concat(_recent.filter((r) => !(r.connId === item.connId && r.path === item.path)))
      .slice(0, RECENT_LIMIT);
    _recentLoaded = true;
    F.renderRecent();
    return saveRecent();
  }
  F.recordRecent = recordRecent;

  function recentMark(item) {
    if (item.connId === LOCAL) return { name: t('recent.local'), sub: '' };
    const p = profileOf(item.connId);
    if (!p) return { name: t('recent.connMissing'), sub: '' };
    const userHost = (p.username ? p.username + '@' : '') + p.host;
    return { name: p.name || userHost, sub: (p.username || '') + '@' + p.host + ':' + (p.port || 22) };
  }

  function recentTooltip(item) {
    const path = item.path.startsWith('/') ? item.path : '/' + item.path;
    return item.connId === LOCAL ? 'file://' + item.path : 'ssh://' + item.connId + path;
  }

  F.renderRecent = function () {
    const list = byId('recent-list');
    const empty = byId('recent-empty');
    const clear = byId('btn-recent-clear');
    if (!list) return;
    list.replaceChildren();
    for (const item of _recent) {
      const mark = recentMark(item);
      const button = el('button', {
        class: 'recent-item' + (item.connId !== LOCAL && !profileOf(item.connId) ? ' missing' : ''),
        type: 'button',
        title: recentTooltip(item),
        onclick: () => openRecent(item),
      },
      icon('file', 'recent-icon'),
      el('span', { class: 'recent-name' }, item.name || basename(item.path)),
      el('span', { class: 'recent-mark' }, mark.name, mark.sub ? el('span', { class: 'recent-sub' }, mark.sub) : null),
      el('span', { class: 'recent-path' }, item.connId === LOCAL ? displayPath(item.path, LOCAL) : item.path));
      list.appendChild(button);
    }
    if (empty) empty.hidden = _recent.length > 0;
    if (clear) clear.disabled = _recent.length === 0;
  };

  async function openRecent(item) {
    const entry = { name: item.name || basename(item.path), path: item.path, type: 'file', __target: item.connId };
    const showFiles = () => {
      if (typeof App.switchTab === 'function') App.switchTab('files');
    };
    if (item.connId === LOCAL) {
      if (!App.state.localActive) await hook('connections', 'activateLocal', { force: true });
      if (!App.state.localActive) return;
      showFiles();
      await F.ensureLocal();
      if (!isTargetAlive(LOCAL)) return;
      await F.openFile(entry);
      F.revealInTree(item.path);
      return;
    }
    const id = item.connId;
    if (!profileOf(id)) {
      warn('recent.missing');
      return;
    }
    const state = () => (App.state.sessions[id] || {}).state;
    if (state() !== 'connected') {
      if (!(await hook('connections', 'connect', id))) return;
    } else if (App.state.activeId !== id || App.state.localActive) {
      await hook('connections', 'setActive', id);
    }
    if (!isTargetAlive(id) || state() !== 'connected') return;
    showFiles();
    await F.openFile(entry);
    F.revealInTree(item.path);
  }

  async function changeRecent(next) {
    const changed = next.length !== _recent.length || next.some((r, i) => r !== _recent[i]);
    _recent = next;
    if (changed) {
      F.renderRecent();
      await saveRecent();
    }
  }

  F.clearRecent = function () {
    return changeRecent([]);
  };

  F.forgetConnection = function (id) {
    return changeRecent(_recent.filter((r) => r.connId !== id));
  };

  F.retargetRecent = function (id, from, to) {
    const next = _recent.map((r) => {
      if (r.connId !== id) return r;
      if (r.path === from) return Object.assign({}, r, { path: to, name: basename(to) });
      if (r.path.startsWith(from + '/')) {
        const path = to + r.path.slice(from.length);
        return Object.assign({}, r, { path, name: basename(path) });
      }
      return r;
    });
    return changeRecent(next);
  };

  Object.assign(P, { recordRecent });
})();
