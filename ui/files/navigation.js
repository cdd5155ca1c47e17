// Navigation of the file page (home, listing, jumps, revealing a path, opening a path) and
// following the terminal's working directory.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const F = App.files;
  const P = App.filesShared;
  // Calls a method of another page module when it exists; its failure never reaches here.
  const hook = App.hook;
  const { byId, LOCAL, errToast, warn, windowsLocal, normalizeRemote, join, dirname, basename, displayPath,
    inputToVirtual, samePath, isUnder, isTargetAlive, captureTarget, targetUnchanged, newCwdToken, setPathBox,
    tree, showTreePlaceholder, paintListing, findNode, openDirNode, select } = P;

  // ---- Navigation --------------------------------------------------------------------------
  function profileOf(id) {
    return (App.state.connections || []).find((c) => c.id === id) || null;
  }

  F.resetTargetView = function () {
    P.treeTargetId = null;
    P.listingTargetId = null;
    P.targetEpoch++;
    P.cwdToken++;
    P.revealToken++;
    F.closeEditor();
    App.state.selected = null;
    App.state.selectedEntry = null;
    App.state.cwd = null;
    P.transferSelection = new Set();
    P.transferAnchor = null;
    F.updateTransferButton();
    showTreePlaceholder('files.loading', 'loading');
    F.syncTargetChrome();
    setPathBox('');
    F.renderRecent();
  };

  // The configured home directory of a connection when it is a usable directory, else the
  // server's (or the local) home.
  F.homePath = async function (id) {
    const p = id === LOCAL ? null : profileOf(id);
    const configured = p && typeof p.homeDir === 'string' ? p.homeDir.trim() : '';
    if (!configured) return api.fs.home(id);
    try {
      let path = configured;
      if (path === '~') {
        path = await api.fs.home(id);
      } else if (path.startsWith('~/')) {
        const home = await api.fs.home(id);
        path = String(home).replace(/\/$/, '') + path.slice(1);
      }
      const real = await api.fs.realpath(id, path);
      const st = await api.fs.stat(id, real);
      if (!st || st.type !== 'dir') throw new Error('not a directory');
      return real;
    } catch (_) {
      warn('files.homeFailed', { path: configured }, 'files.listFailed');
      return api.fs.home(id);
    }
  };

  F.init = async function (id) {
    F.resetTargetView();
    if (!isTargetAlive(id)) return;
    const snap = captureTarget();
    await F.ensureRecent();
    F.renderRecent();
    resumeFollow();
    const home = await F.homePath(id);
    if (!targetUnchanged(snap)) return;
    App.state.cwd = normalizeRemote(home || '/');
    await F.loadRoot(id, App.state.cwd, newCwdToken());
  };

  let _ensureLocalPending = null;

  F.ensureLocal = function () {
    if (!App.state.localActive) return Promise.resolve();
    if (P.treeTargetId === LOCAL && App.state.cwd) {
      F.syncTargetChrome();
      return Promise.resolve();
    }
    if (_ensureLocalPending) return _ensureLocalPending;
    F.resetTargetView();
    const snap = captureTarget();
    _ensureLocalPending = (async () => {
      let home;
      try {
        home = await F.homePath(LOCAL);
      } catch (e) {
        if (targetUnchanged(snap)) errToast(e, 'files.listFailed');
        return;
      }
      if (!targetUnchanged(snap)) return;
      App.state.cwd = normalizeRemote(home || '/');
      await F.loadRoot(LOCAL, App.state.cwd, newCwdToken());
    })().finally(() => {
      _ensureLocalPending = null;
    });
    return _ensureLocalPending;
  };

  F.loadRoot = async function (id, cwd, token, guard) {
    const target = id === undefined || id === null ? F.targetId() : id;
    const path = cwd === undefined || cwd === null ? App.state.cwd : cwd;
    // A plain refresh is a navigation too: it overtakes every listing still in flight.
    const own = token === undefined || token === null ? newCwdToken() : token;
    const stale = () => !isTargetAlive(target) || own !== P.cwdToken || (typeof guard === 'function' && guard());
    if (stale() || path === null || path === undefined) return false;
    P.treeTargetId = null;
    P.listingTargetId = target;
    P.transferSelection = new Set();
    P.transferAnchor = null;
    F.updateTransferButton();
    setPathBox(path, target);
    showTreePlaceholder('files.loading', 'loading');
    try {
      const answer = await api.fs.list(target, path);
      if (stale()) return false;
      const entries = (answer && answer.entries) || [];
      if (!(await paintListing(entries, target, stale))) return false;
      P.treeTargetId = target;
      setPathBox(path, target);
      App.setStatusRight(() => t('files.items', { n: entries.length, cwd: displayPath(path, target) }));
      return true;
    } catch (e) {
      if (stale()) return false;
      showTreePlaceholder('files.loadFailed', 'failed');
      errToast(e, 'files.listFailed');
      return false;
    }
  };

  F.navigate = async function (path, options) {
    const opts = options || {};
    const id = F.targetId();
    if (!isTargetAlive(id)) return false;
    let requested = inputToVirtual(path, id);
    if (requested === '') requested = '/';
    if ((P.treeTargetId !== null ? P.treeTargetId : P.listingTargetId) !== id) {
      if (id === LOCAL) await F.ensureLocal();
      return false;
    }
    if (!opts.follow) F.suspendFollow(requested);
    else newCwdToken();
    const asked = P.cwdToken;
    try {
      let resolved;
      if (windowsLocal(id) && normalizeRemote(requested) === '/') resolved = '/';
      else resolved = await api.fs.realpath(id, requested);
      if (!isTargetAlive(id) || asked !== P.cwdToken) return false;
      resolved = normalizeRemote(resolved);
      if (!opts.follow) F.suspendFollow(resolved, { keepToken: true });
      const token = newCwdToken();
      const ok = await F.loadRoot(id, resolved, token, opts.guard);
      if (ok && token === P.cwdToken) {
        App.state.cwd = resolved;
        setPathBox(resolved, id);
      } else if (!ok && token === P.cwdToken && !(opts.guard && opts.guard())) {
        // The folder could not be listed (a file, a folder it may not read): the page goes
        // back to the folder it showed, so the box, the tree and the current folder agree.
        await F.loadRoot(id, App.state.cwd);
      }
      return ok;
    } catch (e) {
      if (!isTargetAlive(id)) return false;
      errToast(e, 'files.jumpFailed');
      // The path led nowhere: the box shows the folder the tree still lists.
      if (asked === P.cwdToken) setPathBox(App.state.cwd, id);
      return false;
    }
  };

  // Files arrived in a folder of a target from elsewhere (the station delivered them there): the
  // page lists again what shows that folder, its listing or an opened folder row of its tree.
  F.folderChanged = function (id, dir) {
    if (!isTargetAlive(id) || F.targetId() !== id || P.treeTargetId !== id) return undefined;
    if (App.state.cwd && samePath(App.state.cwd, dir, id)) return F.loadRoot(id, App.state.cwd);
    const node = findNode((n) => n.entry.type === 'dir' && samePath(n.entry.path, dir, id));
    if (!node || !node.loaded) return undefined;
    node.loaded = false;
    node.children = null;
    if (node.open) return openDirNode(node);
    P.repaintTree();
    return undefined;
  };

  F.goUp = function () {
    const cwd = App.state.cwd;
    if (!cwd || normalizeRemote(cwd) === '/') return Promise.resolve(false);
    return F.navigate(dirname(normalizeRemote(cwd)));
  };

  F.focusCwd = function () {
    const input = byId('path-input');
    if (input) input.focus();
  };

  // Selects, flashes and centres a painted row of the path; false when it is not painted.
  function locate(path, id) {
    const idx = tree.rows.findIndex((r) => !r.pseudo && samePath(r.entry.path, path, id));
    if (idx < 0) return false;
    const node = tree.rows[idx];
    if (App.layout && App.layout.state && App.layout.state.treeCollapsed) App.layout.toggleTree(false);
    select(node.entry);
    tree.located = { path: node.entry.path, until: Date.now() + 1400 };
    const old = tree.elements.get('node:' + node.entry.path);
    if (old) old.classList.remove('located');
    if (tree.list) tree.list.scrollToIndex(idx, 'center');
    const row = tree.elements.get('node:' + node.entry.path);
    if (row) {
      row.classList.remove('located');
      void row.offsetWidth; // restarts the flash
      row.classList.add('located');
    }
    return true;
  }

  F.revealInTree = async function (path) {
    const id = F.targetId();
    if (!isTargetAlive(id) || path === null || path === undefined) return false;
    const token = ++P.revealToken;
    const stale = () => token !== P.revealToken || !isTargetAlive(id);
    const wanted = normalizeRemote(path);
    if (P.treeTargetId === id && locate(wanted, id)) return true;
    let real = wanted;
    try {
      real = normalizeRemote(await api.fs.realpath(id, wanted));
    } catch (_) {
      // The path as given is tried.
    }
    if (stale()) return false;
    if (!App.state.cwd || P.treeTargetId !== id || !isUnder(App.state.cwd, real, id)) {
      let home = null;
      try {
        home = normalizeRemote(await api.fs.home(id));
      } catch (_) {
        home = null;
      }
      if (stale()) return false;
      const dest = home && isUnder(home, real, id) && !samePath(home, real, id) ? home : dirname(real);
      const ok = await F.setCwd(dest, { connId: id });
      if (!ok || stale()) return false;
    }
    const cwd = normalizeRemote(App.state.cwd);
    const rest = real.slice(cwd === '/' ? 1 : cwd.length + 1);
    const pieces = rest === '' ? [] : rest.split('/');
    let nodes = tree.nodes || [];
    let at = cwd;
    for (let i = 0; i < pieces.length - 1; i++) {
      at = join(at, pieces[i]);
      const node = nodes.find((n) => samePath(n.entry.path, at, id));
      if (!node || node.entry.type !== 'dir') break;
      if (!node.open || !node.loaded) await openDirNode(node);
      if (stale()) return false;
      nodes = node.children || [];
    }
    if (locate(real, id)) return true;
    warn('files.reveal.missing');
    return false;
  };

  F.openFileByPath = async function (path, options) {
    const opts = options || {};
    const id = opts.connId || F.targetId();
    if (!isTargetAlive(id)) return false;
    const text = String(path === null || path === undefined ? '' : path).trim();
    let home = null;
    if (text === '~' || text.startsWith('~/')) {
      try {
        home = await F.homePath(id);
      } catch (_) {
        home = null;
      }
    }
    const resolved = window.RemotePath
      ? window.RemotePath.resolve(text, { cwd: App.state.cwd, home })
      : text.startsWith('/') ? normalizeRemote(text) : null;
    if (!resolved) return false;
    let st = opts.stat;
    if (!st) {
      try {
        st = await api.fs.stat(id, resolved);
      } catch (_) {
        return false;
      }
    }
    if (!isTargetAlive(id)) return false;
    if (st.type === 'dir') {
      await F.setCwd(resolved, { connId: id });
      F.focusCwd();
      return true;
    }
    if (!App.state.cwd || !isUnder(App.state.cwd, resolved, id)) await F.setCwd(dirname(resolved), { connId: id });
    if (!isTargetAlive(id)) return false;
    await F.openFile({ name: basename(resolved), path: resolved, type: 'file', size: st.size, __target: id },
      { mode: opts.mode, line: opts.line });
    F.revealInTree(resolved);
    return true;
  };

  // ---- Following the terminal's working directory ------------------------------------------
  let _followLoaded = false;

  function resumeFollow() {
    App.state.followSuspended = false;
    App.state.followSuspendedPath = null;
  }

  function renderFollowSwitch() {
    const box = byId('chk-follow-terminal');
    if (box) box.checked = !!F.followTerminal;
  }

  F.loadFollowTerminal = async function () {
    if (!_followLoaded) {
      let on = false;
      try {
        on = (await api.settings.get('followTerminal', false)) === true;
      } catch (_) {
        on = false;
      }
      _followLoaded = true;
      F.followTerminal = on;
      App.state.followTerminal = on;
    }
    renderFollowSwitch();
  };

  F.setFollowTerminal = async function (on) {
    const value = !!on;
    F.followTerminal = value;
    App.state.followTerminal = value;
    _followLoaded = true;
    if (value) {
      resumeFollow();
    } else {
      P.followEpoch++;
      resumeFollow();
    }
    renderFollowSwitch();
    hook('terminal', 'onFollowChanged', value);
    hook('terminal', 'renderFollow');
    if (value && filesViewVisible()) F.applyFollowCwd();
    try {
      await api.settings.set('followTerminal', value);
    } catch (e) {
      errToast(e, 'follow.saveFailed');
    }
  };

  F.suspendFollow = function (path, options) {
    App.state.followSuspended = true;
    App.state.followSuspendedPath = normalizeRemote(path);
    if (!(options && options.keepToken)) newCwdToken();
  };

  F.followCwd = function (path) {
    if (!F.followTerminal || path === null || path === undefined || path === '') return undefined;
    const p = normalizeRemote(path);
    const id = F.targetId();
    if (App.state.followSuspended) {
      if (samePath(p, App.state.followSuspendedPath, id)) return undefined;
      resumeFollow();
    }
    if (App.state.cwd && samePath(p, App.state.cwd, id)) return undefined;
    return F.setCwd(p, { follow: true, stat: true });
  };

  F.applyFollowCwd = function () {
    if (!F.followTerminal || App.state.followSuspended) return undefined;
    const T = App.terminal;
    const pane = T && typeof T.activePane === 'function' ? T.activePane() : null;
    const cwd = pane && pane.remoteCwd;
    if (!cwd || (pane.host && pane.host !== F.targetId())) return undefined;
    if (App.state.cwd && samePath(cwd, App.state.cwd, F.targetId())) return undefined;
    return F.setCwd(cwd, { follow: true, stat: true });
  };

  F.setCwd = async function (path, options) {
    const opts = options || {};
    const id = opts.connId || F.targetId();
    if (!isTargetAlive(id)) return false;
    const p = normalizeRemote(path);
    const token = newCwdToken();
    if (!opts.follow) F.suspendFollow(p, { keepToken: true });
    const epoch = P.followEpoch;
    const guard = () => !!opts.follow && (!F.followTerminal || epoch !== P.followEpoch);
    if (opts.stat) {
      let st = null;
      try {
        st = await api.fs.stat(id, p);
      } catch (_) {
        st = null;
      }
      if (token !== P.cwdToken || !isTargetAlive(id) || guard()) return false;
      if (!st || st.type !== 'dir') {
        warn('files.cwdMissing', { path: displayPath(p, id) }, 'files.listFailed');
        return false;
      }
    }
    const ok = await F.loadRoot(id, p, token, guard);
    if (ok && token === P.cwdToken) {
      App.state.cwd = p;
      setPathBox(p, id);
      if (opts.reveal) F.revealInTree(typeof opts.reveal === 'string' ? opts.reveal : p);
    }
    return ok;
  };

  function filesViewVisible() {
    const v = byId('view-files');
    return !!v && !v.hidden && !(App.ui && App.ui.mini);
  }

  Object.assign(P, { profileOf, filesViewVisible });
})();
