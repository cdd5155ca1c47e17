// File browser and editor page (App.files): one page for both targets, the active SSH
// connection or the local machine ("local"), through the facade's file functions. It owns the
// tree with its navigation and selections, the recent files, following the terminal's working
// directory, the editor with saving and the file actions, and the page side of every viewer
// (structured views, images, PDF, the Markdown reading view and its diagrams).
//
// Every asynchronous step carries a token or epoch of the view that started it and paints
// nothing once the view has changed; every backend text is inserted as text, never as markup.
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const Codec = window.AppTextCodec;
  const Views = window.AppFileViews;
  const Pdf = window.AppPdfReading;
  const Md = window.AppMarkdown;
  const Reading = window.AppMdReading;
  const CodeRules = window.AppCodeHighlight;
  const Zoom = window.AppMermaidZoom;

  const byId = (id) => document.getElementById(id);
  // The elements of one panel by role.
  const byIds = (ids) => Object.fromEntries(Object.entries(ids).map(([role, id]) => [role, byId(id)]));
  const LOCAL = 'local';

  const RECENT_LIMIT = 40;
  const FULL_TEXT_READ_BYTES = 8388608;
  const TEXT_PREVIEW_BYTES = 2097152;
  const IMAGE_PREVIEW_MAX_BYTES = 20971520;
  const GUTTER_LINE_PX = 20;

  const F = {};
  App.files = F;
  F.RECENT_LIMIT = RECENT_LIMIT;
  F.followTerminal = false;

  // Calls a method of another page module when it exists; its failure never reaches here.
  const hook = App.hook;

  function errToast(error, titleKey) {
    App.toast(() => App.errMsg(error), { type: 'error', title: titleKey ? () => t(titleKey) : undefined });
  }

  function warn(key, params, titleKey) {
    App.toast(() => t(key, params), { type: 'warn', title: titleKey ? () => t(titleKey) : undefined });
  }

  // ---- Paths -------------------------------------------------------------------------------
  function platformIsWindows() {
    const info = App.state.appInfo;
    if (info && typeof info.platform === 'string' && info.platform !== '') return /^win/i.test(info.platform);
    const nav = typeof navigator !== 'undefined' ? navigator : {};
    return /win/i.test(String(nav.platform || '')) || /win/i.test(String(nav.userAgent || ''));
  }

  const windowsLocal = (id) => id === LOCAL && platformIsWindows();

  // Splits at "/", drops empty and "." pieces, lets ".." drop the piece before it (nothing at
  // the root) and joins behind a leading "/".
  function normalizeRemote(text) {
    const out = [];
    for (const piece of String(text === null || text === undefined ? '' : text).split('/')) {
      if (piece === '' || piece === '.') continue;
      if (piece === '..') out.pop();
      else out.push(piece);
    }
    return '/' + out.join('/');
  }

  function join(dir, name) {
    const d = String(dir);
    return d.endsWith('/') ? d + name : d + '/' + name;
  }

  function dirname(path) {
    const p = String(path);
    const i = p.lastIndexOf('/');
    return i <= 0 ? '/' : p.slice(0, i);
  }

  function basename(path) {
    const p = String(path);
    return p.slice(p.lastIndexOf('/') + 1);
  }

  // What the path box and tooltips show: on a local Windows target "/C:/Users" reads
  // "C:/Users"; every other path is shown as it is.
  function displayPath(path, id) {
    if (!windowsLocal(id === undefined ? F.targetId() : id)) return String(path);
    const p = normalizeRemote(path);
    return /^\/[A-Za-z]:(\/|$)/.test(p) ? p.slice(1) : p;
  }

  // What a typed path means: a local Windows target trims it, turns backslashes into "/" and
  // puts "/" before a drive; any other target takes the text exactly as typed.
  function inputToVirtual(text, id) {
    const raw = text === null || text === undefined ? '' : String(text);
    if (!windowsLocal(id === undefined ? F.targetId() : id)) return raw;
    let p = raw.trim().replace(/\\/g, '/');
    if (/^[A-Za-z]:(\/|$)/.test(p)) p = '/' + p;
    return p;
  }

  function comparable(path, id) {
    const p = normalizeRemote(path);
    return windowsLocal(id) ? p.toLowerCase() : p;
  }

  function samePath(a, b, id) {
    if (a === null || a === undefined || b === null || b === undefined) return false;
    return comparable(a, id) === comparable(b, id);
  }

  function isUnder(root, path, id) {
    const target = id === undefined ? F.targetId() : id;
    const r = comparable(root, target);
    const p = comparable(path, target);
    if (r === '/') return p.startsWith('/');
    return p === r || p.startsWith(r + '/');
  }

  Object.assign(F, { normalizeRemote, join, dirname, basename, displayPath, inputToVirtual, isUnder, samePath });

  // ---- Targets -----------------------------------------------------------------------------
  let _treeTargetId = null;
  // The target of the listing painted or in flight: a navigation while a listing is pending
  // stays on its target, and overtakes that listing.
  let _listingTargetId = null;
  let _targetEpoch = 0;
  let _cwdToken = 0;
  let _revealToken = 0;
  let _followEpoch = 0;

  F.targetId = function () {
    return App.state.localActive ? LOCAL : App.state.activeId;
  };

  F.isTargetAlive = function (id) {
    if (id === null || id === undefined) return false;
    if (id === LOCAL) return !!App.state.localActive;
    return !App.state.localActive && App.state.activeId === id;
  };
  const isTargetAlive = F.isTargetAlive;

  function captureTarget() {
    return { id: F.targetId(), cwd: App.state.cwd, epoch: _targetEpoch };
  }

  function targetUnchanged(snap) {
    return !!snap && snap.epoch === _targetEpoch && snap.id === F.targetId() && isTargetAlive(snap.id);
  }

  function newCwdToken() {
    _cwdToken++;
    return _cwdToken;
  }

  function pathPlaceholderKey(id) {
    return id === LOCAL ? 'files.path.localPlaceholder' : 'files.path.placeholder';
  }

  // Labels that depend on the target: the path box's placeholder and the download title.
  F.syncTargetChrome = function () {
    const id = F.targetId();
    const input = byId('path-input');
    if (input) {
      const key = pathPlaceholderKey(id);
      input.setAttribute('data-i18n-placeholder', key);
      input.placeholder = t(key);
    }
    const dl = byId('btn-download');
    if (dl) {
      const key = id === LOCAL ? 'files.downloadLocal.title' : 'files.download.title';
      dl.setAttribute('data-i18n-title', key);
      dl.title = t(key);
    }
  };

  function setPathBox(path, id) {
    const input = byId('path-input');
    if (input) input.value = path === null || path === undefined ? '' : displayPath(path, id);
  }

  // ---- Virtual rows ------------------------------------------------------------------------
  // Draws only the rows in and near the visible part of a scrolling element, so a listing of
  // ten thousand entries or a dump of thousands of lines costs what a screenful costs. Rows
  // have one fixed height; the window of drawn rows is moved through the style object (the
  // page's policy refuses style attributes, not the style object).
  class VirtualRows {
    constructor(scroller, options) {
      this.scroller = scroller;
      this.opts = options;
      this.sizer = el('div', { class: 'vrows-sizer' });
      this.window = options.windowElement || el('div', { class: 'vrows-window' });
      this.window.classList.add('vrows-window');
      this.sizer.appendChild(this.window);
      this.frame = 0;
      this.first = 0;
      this.last = -1;
      this.onScroll = () => this.schedule();
      scroller.addEventListener('scroll', this.onScroll, { passive: true });
    }

    rowHeight() {
      const h = this.opts.rowHeight();
      return h > 0 ? h : 24;
    }

    schedule() {
      if (this.frame) return;
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        this.render();
      });
    }

    render() {
      const count = this.opts.count();
      const h = this.rowHeight();
      this.sizer.style.height = count * h + 'px';
      const view = this.scroller.clientHeight || 600;
      const top = Math.max(0, this.scroller.scrollTop - (this.opts.offsetTop ? this.opts.offsetTop() : 0));
      const overscan = this.opts.overscan || 12;
      const first = Math.max(0, Math.floor(top / h) - overscan);
      const last = Math.min(count - 1, Math.ceil((top + view) / h) + overscan);
      this.first = first;
      this.last = last;
      this.window.style.transform = 'translateY(' + first * h + 'px)';
      this.opts.paint(this.window, first, last);
    }

    // Scrolls so that row i is visible: in the middle of the view, or only as far as needed.
    scrollToIndex(i, align) {
      const h = this.rowHeight();
      const view = this.scroller.clientHeight || 600;
      const offset = this.opts.offsetTop ? this.opts.offsetTop() : 0;
      const top = offset + i * h;
      if (align === 'nearest') {
        if (top < this.scroller.scrollTop) this.scroller.scrollTop = top;
        else if (top + h > this.scroller.scrollTop + view) this.scroller.scrollTop = top + h - view;
      } else {
        this.scroller.scrollTop = Math.max(0, top - (view - h) / 2);
      }
      this.render();
    }

    destroy() {
      if (this.frame) cancelAnimationFrame(this.frame);
      this.frame = 0;
      this.scroller.removeEventListener('scroll', this.onScroll);
      this.sizer.remove();
    }
  }

  function cssPixels(element, property, fallback) {
    if (!element) return fallback;
    const v = parseFloat(getComputedStyle(element).getPropertyValue(property));
    return Number.isFinite(v) && v > 0 ? v : fallback;
  }

  // ---- Tree --------------------------------------------------------------------------------
  // The tree is a model (nodes with their children and open state) flattened into the list of
  // rows that are not inside a closed directory; only the visible ones are drawn.
  const tree = {
    generation: 0,
    nodes: null, // top-level nodes of the painted listing, or null
    placeholder: null, // a single row: {text, kind}
    rows: [], // flattened rows: {node} or {pseudo, text, depth, kind}
    byPath: new Map(),
    list: null, // VirtualRows of the pane
    elements: new Map(), // drawn row elements by key
    located: null, // {path, until}
  };
  let _transferSelection = new Set();
  let _transferAnchor = null;

  function entryType(entry) {
    return entry.type === 'symlink' || entry.type === 'dir' ? entry.type : 'file';
  }

  function makeNode(entry, depth, parent, target) {
    const e = {
      name: String(entry.name),
      path: String(entry.path),
      type: entryType(entry),
      size: entry.size,
      __target: target,
    };
    return { entry: e, depth, parent, open: false, loaded: false, children: null, status: null, pending: null };
  }

  function flatten() {
    const rows = [];
    const walk = (nodes) => {
      for (const node of nodes) {
        rows.push({ node });
        if (node.entry.type !== 'dir') continue;
        if (node.open && node.status === 'loading') {
          rows.push({ pseudo: true, text: t('files.loading'), depth: node.depth + 1, kind: 'loading' });
        } else if (node.status === 'failed') {
          rows.push({ pseudo: true, text: t('files.loadFailed'), depth: node.depth + 1, kind: 'failed' });
        } else if (node.open && node.loaded) {
          if (node.children.length === 0) {
            rows.push({ pseudo: true, text: t('files.empty'), depth: node.depth + 1, kind: 'empty' });
          } else {
            walk(node.children);
          }
        }
      }
    };
    if (tree.placeholder) rows.push({ pseudo: true, text: t(tree.placeholder.key), depth: 0, kind: tree.placeholder.kind });
    else if (tree.nodes) walk(tree.nodes);
    tree.rows = rows;
  }

  function ensureTreeList() {
    const pane = byId('tree-pane');
    if (!pane) return null;
    if (!tree.list || tree.list.scroller !== pane) {
      pane.replaceChildren();
      pane.setAttribute('role', 'tree');
      tree.list = new VirtualRows(pane, {
        rowHeight: () => cssPixels(pane, '--tree-row-h', 26),
        count: () => tree.rows.length,
        paint: paintTreeRows,
        overscan: 16,
      });
      pane.appendChild(tree.list.sizer);
    }
    return tree.list;
  }

  function repaintTree() {
    flatten();
    const list = ensureTreeList();
    if (list) list.render();
  }

  function rowKey(row) {
    return row.pseudo ? 'pseudo:' + row.kind + ':' + row.depth + ':' + row.text : 'node:' + row.node.entry.path;
  }

  function buildPseudoRow(row) {
    const node = el('div', { class: 'tree-row tree-note ' + row.kind, role: 'none' }, row.text);
    node.style.setProperty('--depth', String(row.depth));
    return node;
  }

  function buildNodeRow(node) {
    const e = node.entry;
    const kind = e.type;
    const row = el('div', {
      class: 'tree-row tree-node',
      role: 'treeitem',
      'data-path': e.path,
      'data-kind': kind,
      'data-name': e.name,
      'data-size': typeof e.size === 'number' ? String(e.size) : '',
      'aria-level': String(node.depth + 1),
    });
    row.style.setProperty('--depth', String(node.depth));
    if (kind === 'dir') {
      row.appendChild(el('span', { class: 'tree-spacer', 'aria-hidden': 'true' }));
      row.appendChild(icon('chev-r', 'tree-twisty'));
    } else {
      row.appendChild(el('input', { class: 'tree-check', type: 'checkbox', tabindex: '-1', 'aria-label': e.name }));
      row.appendChild(el('span', { class: 'tree-twisty-space', 'aria-hidden': 'true' }));
    }
    row.appendChild(icon(kind === 'dir' ? 'folder' : kind === 'symlink' ? 'link' : 'file', 'tree-icon'));
    row.appendChild(el('span', { class: 'tree-name', title: displayPath(e.path, e.__target) }, e.name));
    if (kind !== 'dir') row.appendChild(el('span', { class: 'tree-size' }, fmtBytes(e.size)));
    return row;
  }

  function updateNodeRow(row, node) {
    const e = node.entry;
    const selected = App.state.selectedEntry && App.state.selectedEntry.__target === e.__target &&
      App.state.selected === e.path;
    row.classList.toggle('selected', !!selected);
    if (e.type === 'dir') {
      row.classList.toggle('open', !!node.open);
      row.setAttribute('aria-expanded', node.open ? 'true' : 'false');
    } else {
      const on = _transferSelection.has(e.path);
      row.classList.toggle('multi-selected', on);
      const box = row.querySelector('.tree-check');
      if (box) box.checked = on;
    }
    const flash = tree.located && tree.located.path === e.path && Date.now() < tree.located.until;
    if (flash && !row.classList.contains('located')) row.classList.add('located');
    else if (!flash) row.classList.remove('located');
  }

  function paintTreeRows(win, first, last) {
    const keep = new Map();
    const children = [];
    for (let i = first; i <= last; i++) {
      const row = tree.rows[i];
      if (!row) continue;
      const key = rowKey(row);
      let node = tree.elements.get(key);
      if (!node || (row.node && node._node !== row.node)) {
        node = row.pseudo ? buildPseudoRow(row) : buildNodeRow(row.node);
        node._node = row.node || null;
      }
      if (row.node) updateNodeRow(node, row.node);
      keep.set(key, node);
      children.push(node);
    }
    tree.elements = keep;
    win.replaceChildren(...children);
  }

  function showTreePlaceholder(key, kind) {
    tree.generation++;
    tree.nodes = null;
    tree.byPath = new Map();
    tree.elements = new Map();
    tree.placeholder = { key, kind };
    const pane = byId('tree-pane');
    if (pane) pane.scrollTop = 0;
    repaintTree();
  }

  function paintListing(entries, target) {
    tree.generation++;
    tree.placeholder = null;
    tree.byPath = new Map();
    tree.elements = new Map();
    tree.nodes = entries.map((entry) => makeNode(entry, 0, null, target));
    for (const n of tree.nodes) tree.byPath.set(n.entry.path, n);
    if (!tree.nodes.length) tree.placeholder = { key: 'files.emptyDir', kind: 'empty' };
    const pane = byId('tree-pane');
    if (pane) pane.scrollTop = 0;
    repaintTree();
  }

  function nodeOfRow(rowEl) {
    if (!rowEl || !rowEl.classList || !rowEl.classList.contains('tree-node')) return null;
    return rowEl._node || tree.byPath.get(rowEl.getAttribute('data-path')) || null;
  }

  function registerChildren(node, entries) {
    node.children = entries.map((entry) => makeNode(entry, node.depth + 1, node, node.entry.__target));
    for (const c of node.children) tree.byPath.set(c.entry.path, c);
  }

  // Lists a directory row's children once; concurrent openings share the pending listing.
  function loadChildren(node) {
    if (node.loaded) return Promise.resolve(true);
    if (node.pending) return node.pending;
    const generation = tree.generation;
    const target = node.entry.__target;
    node.status = 'loading';
    repaintTree();
    node.pending = api.fs.list(target, node.entry.path).then(
      (answer) => {
        node.pending = null;
        if (generation !== tree.generation || !isTargetAlive(target)) return false;
        registerChildren(node, (answer && answer.entries) || []);
        node.loaded = true;
        node.status = null;
        repaintTree();
        return true;
      },
      (error) => {
        node.pending = null;
        if (generation !== tree.generation || !isTargetAlive(target)) return false;
        node.status = 'failed';
        node.open = false;
        node.loaded = false;
        repaintTree();
        errToast(error);
        return false;
      });
    return node.pending;
  }

  async function openDirNode(node) {
    node.open = true;
    if (node.status === 'failed') node.status = null;
    repaintTree();
    return loadChildren(node);
  }

  function toggleDirNode(node) {
    if (node.open) {
      node.open = false;
      repaintTree();
      return Promise.resolve(true);
    }
    return openDirNode(node);
  }

  function select(entry) {
    if (!entry || !isTargetAlive(entry.__target)) return;
    App.state.selected = entry.path;
    App.state.selectedEntry = entry;
    repaintTree();
  }

  function clearSelection() {
    App.state.selected = null;
    App.state.selectedEntry = null;
    repaintTree();
  }

  // ---- Multi-selection for the transfer station ---------------------------------------------
  function selectableRows() {
    const out = [];
    for (const r of tree.rows) if (r.node && r.node.entry.type !== 'dir') out.push(r.node);
    return out;
  }

  F.updateTransferButton = function () {
    const btn = byId('btn-transfer-add');
    if (!btn) return;
    const n = _transferSelection.size;
    const label = n > 0 ? t('transfer.add.selectedCount', { n }) : t('transfer.add.selected');
    const text = btn.querySelector('[data-role=label]') || btn;
    text.textContent = label;
    btn.disabled = n === 0;
    btn.title = t('transfer.add.selectedTitle');
    btn.setAttribute('aria-label', t('transfer.add.selectedTitle'));
  };

  function transferSelectionChanged() {
    repaintTree();
    F.updateTransferButton();
  }

  // The anchor stays: a Shift-click after a folder closed over it takes the clicked row alone.
  F.clearTransferSelection = function () {
    _transferSelection = new Set();
    transferSelectionChanged();
  };

  function multiClick(node, ev) {
    const path = node.entry.path;
    if (ev.shiftKey) {
      const rows = selectableRows();
      const from = _transferAnchor === null ? -1 : rows.findIndex((n) => n.entry.path === _transferAnchor);
      const to = rows.indexOf(node);
      if (from < 0 || to < 0) {
        if (_transferAnchor === null) _transferSelection = new Set([path]);
        else _transferSelection.add(path);
      } else {
        const [a, b] = from <= to ? [from, to] : [to, from];
        for (let i = a; i <= b; i++) _transferSelection.add(rows[i].entry.path);
      }
    } else if (_transferSelection.has(path)) {
      _transferSelection.delete(path);
    } else {
      _transferSelection.add(path);
    }
    _transferAnchor = path;
    transferSelectionChanged();
  }

  function transferEntry(e) {
    return { path: e.path, name: e.name, size: typeof e.size === 'number' && Number.isFinite(e.size) ? e.size : 0, type: e.type };
  }

  // The selected files and links in tree order, also those inside folders closed since.
  F.selectedEntries = function () {
    const id = F.targetId();
    if (!isTargetAlive(id) || _treeTargetId !== id) return [];
    const out = [];
    const walk = (nodes) => {
      for (const n of nodes || []) {
        if (n.entry.type !== 'dir' && _transferSelection.has(n.entry.path)) out.push(transferEntry(n.entry));
        if (n.children) walk(n.children);
      }
    };
    walk(tree.nodes);
    return out;
  };

  F.entriesForDrag = function (row) {
    const node = nodeOfRow(row);
    if (!node) return { kind: 'file', entries: [] };
    if (node.entry.type === 'dir') return { kind: 'dir' };
    if (_transferSelection.has(node.entry.path) && _transferSelection.size > 1) {
      const visible = selectableRows().filter((n) => _transferSelection.has(n.entry.path)).map((n) => transferEntry(n.entry));
      return { kind: 'file', entries: visible.length ? visible : F.selectedEntries() };
    }
    return { kind: 'file', entries: [transferEntry(node.entry)] };
  };

  function onTreeClick(ev) {
    const rowEl = ev.target.closest && ev.target.closest('.tree-node');
    const node = nodeOfRow(rowEl);
    if (!node || !isTargetAlive(node.entry.__target)) return;
    const e = node.entry;
    if (ev.target.classList && ev.target.classList.contains('tree-check')) {
      // The box toggles the row's membership; it never reaches the row itself.
      ev.stopPropagation();
      if (_transferSelection.has(e.path)) _transferSelection.delete(e.path);
      else _transferSelection.add(e.path);
      _transferAnchor = e.path;
      transferSelectionChanged();
      return;
    }
    if (e.type === 'dir') {
      // Directories never join the multi-selection: a Ctrl or Shift click on one does nothing,
      // a plain click clears the selection.
      if (ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
      F.clearTransferSelection();
      select(e);
      toggleDirNode(node);
      return;
    }
    if (ev.ctrlKey || ev.metaKey || ev.shiftKey) {
      ev.preventDefault();
      multiClick(node, ev);
      return;
    }
    _transferSelection = new Set([e.path]);
    _transferAnchor = e.path;
    transferSelectionChanged();
    select(e);
    F.openFile(e);
  }

  function onTreeMouseDown(ev) {
    // A Shift-click must not select the page's text between the rows.
    if (ev.shiftKey && ev.target.closest && ev.target.closest('.tree-node')) ev.preventDefault();
  }

  // ---- Navigation --------------------------------------------------------------------------
  function profileOf(id) {
    return (App.state.connections || []).find((c) => c.id === id) || null;
  }

  F.resetTargetView = function () {
    _treeTargetId = null;
    _listingTargetId = null;
    _targetEpoch++;
    _cwdToken++;
    _revealToken++;
    F.closeEditor();
    App.state.selected = null;
    App.state.selectedEntry = null;
    App.state.cwd = null;
    _transferSelection = new Set();
    _transferAnchor = null;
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
    if (_treeTargetId === LOCAL && App.state.cwd) {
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
    const stale = () => !isTargetAlive(target) || own !== _cwdToken || (typeof guard === 'function' && guard());
    if (stale() || path === null || path === undefined) return false;
    _treeTargetId = null;
    _listingTargetId = target;
    _transferSelection = new Set();
    _transferAnchor = null;
    F.updateTransferButton();
    setPathBox(path, target);
    showTreePlaceholder('files.loading', 'loading');
    try {
      const answer = await api.fs.list(target, path);
      if (stale()) return false;
      const entries = (answer && answer.entries) || [];
      paintListing(entries, target);
      _treeTargetId = target;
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
    if ((_treeTargetId !== null ? _treeTargetId : _listingTargetId) !== id) {
      if (id === LOCAL) await F.ensureLocal();
      return false;
    }
    if (!opts.follow) F.suspendFollow(requested);
    else newCwdToken();
    const asked = _cwdToken;
    try {
      let resolved;
      if (windowsLocal(id) && normalizeRemote(requested) === '/') resolved = '/';
      else resolved = await api.fs.realpath(id, requested);
      if (!isTargetAlive(id) || asked !== _cwdToken) return false;
      resolved = normalizeRemote(resolved);
      if (!opts.follow) F.suspendFollow(resolved, { keepToken: true });
      const token = newCwdToken();
      const ok = await F.loadRoot(id, resolved, token, opts.guard);
      if (ok && token === _cwdToken) {
        App.state.cwd = resolved;
        setPathBox(resolved, id);
      }
      return ok;
    } catch (e) {
      if (isTargetAlive(id)) errToast(e, 'files.jumpFailed');
      return false;
    }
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
    const idx = tree.rows.findIndex((r) => r.node && samePath(r.node.entry.path, path, id));
    if (idx < 0) return false;
    const node = tree.rows[idx].node;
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
    const token = ++_revealToken;
    const stale = () => token !== _revealToken || !isTargetAlive(id);
    const wanted = normalizeRemote(path);
    if (_treeTargetId === id && locate(wanted, id)) return true;
    let real = wanted;
    try {
      real = normalizeRemote(await api.fs.realpath(id, wanted));
    } catch (_) {
      // The path as given is tried.
    }
    if (stale()) return false;
    if (!App.state.cwd || _treeTargetId !== id || !isUnder(App.state.cwd, real, id)) {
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
      _followEpoch++;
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
    const epoch = _followEpoch;
    const guard = () => !!opts.follow && (!F.followTerminal || epoch !== _followEpoch);
    if (opts.stat) {
      let st = null;
      try {
        st = await api.fs.stat(id, p);
      } catch (_) {
        st = null;
      }
      if (token !== _cwdToken || !isTargetAlive(id) || guard()) return false;
      if (!st || st.type !== 'dir') {
        warn('files.cwdMissing', { path: displayPath(p, id) }, 'files.listFailed');
        return false;
      }
    }
    const ok = await F.loadRoot(id, p, token, guard);
    if (ok && token === _cwdToken) {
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

  // ---- The open document -------------------------------------------------------------------
  let _openSerial = 0;

  const MARKDOWN_NAME = /\.(md|markdown|mdown|mkd)$/i;
  const IMAGE_TYPES = {
    png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
    svg: 'image/svg+xml', bmp: 'image/bmp', ico: 'image/x-icon', avif: 'image/avif',
  };

  function mimeFor(path) {
    const p = String(path || '');
    const dot = p.lastIndexOf('.');
    if (dot < 0) return null;
    const ext = p.slice(dot + 1).toLowerCase();
    return Object.prototype.hasOwnProperty.call(IMAGE_TYPES, ext) ? IMAGE_TYPES[ext] : null;
  }
  F.mimeFor = mimeFor;

  function editor() {
    return byId('editor');
  }

  function isTextDoc(doc) {
    return !!doc && !doc.binary && !doc.isImage && !doc.isPdf;
  }

  function editable(doc) {
    return doc.encoding === 'utf-8' && !doc.lossy && !doc.unsupported && !doc.truncated && !doc.truncatedChar;
  }

  function knownSize(v) {
    return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null;
  }

  // The dominant line break (LF wins ties, then CRLF) and whether more than one kind occurs.
  function detectEol(text) {
    let crlf = 0;
    let cr = 0;
    let lf = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c === 13) {
        if (text.charCodeAt(i + 1) === 10) {
          crlf++;
          i++;
        } else {
          cr++;
        }
      } else if (c === 10) {
        lf++;
      }
    }
    let eol = 'lf';
    let best = lf;
    if (crlf > best) {
      eol = 'crlf';
      best = crlf;
    }
    if (cr > best) eol = 'cr';
    const kinds = (crlf > 0 ? 1 : 0) + (cr > 0 ? 1 : 0) + (lf > 0 ? 1 : 0);
    return { eol, mixedEol: kinds >= 2 };
  }

  const toLf = (text) => String(text).replace(/\r\n?/g, '\n');

  function serialize(doc, text) {
    let out = toLf(text);
    if (doc.eol === 'crlf') out = out.replace(/\n/g, '\r\n');
    else if (doc.eol === 'cr') out = out.replace(/\n/g, '\r');
    return doc.bom ? '\uFEFF' + out : out;
  }

  function encodingSourceForBytes(bytes, dec) {
    const b = bytes || new Uint8Array(0);
    const at = (i) => b[i];
    if (dec.encoding === 'utf-8' && at(0) === 0xef && at(1) === 0xbb && at(2) === 0xbf) return 'bom';
    if (dec.encoding === 'utf-16le' && at(0) === 0xff && at(1) === 0xfe && !(at(2) === 0 && at(3) === 0)) return 'bom';
    if (dec.encoding === 'utf-16be' && at(0) === 0xfe && at(1) === 0xff) return 'bom';
    return 'detected';
  }
  F.encodingSourceForBytes = encodingSourceForBytes;

  function encodingLabel(doc) {
    const enc = doc ? doc.encoding : null;
    if (enc === 'utf-16le') return t('files.encoding.utf16le');
    if (enc === 'utf-16be') return t('files.encoding.utf16be');
    if (enc === 'gb18030') return t('files.encoding.gb18030');
    if (enc === 'utf-8' || !enc) return t('files.encoding.utf8') + (doc && doc.bom ? ' BOM' : '');
    return t('files.encoding.unknownLabel');
  }
  F.encodingLabel = encodingLabel;

  function eolLabel(doc) {
    return doc.eol === 'crlf' ? 'CRLF' : doc.eol === 'cr' ? 'CR' : 'LF';
  }

  // The read-only notice of a document that is not truncated: {title, text} or null.
  function encodingBanner(doc) {
    if (!doc || !doc.readOnly || doc.truncated) return null;
    const title = t('files.readOnly');
    if (doc.unsupported && (!doc.lossy || doc.encoding !== 'unknown')) {
      return { title, text: t('files.encoding.unsupported', { encoding: encodingLabel(doc) }) };
    }
    if (doc.encoding === 'utf-8' && doc.lossy) return { title, text: t('files.encoding.invalidUtf8') };
    if (doc.encoding === 'unknown' || doc.lossy) return { title, text: t('files.encoding.unknown') };
    return { title, text: t('files.encoding.readOnly', { encoding: encodingLabel(doc) }) };
  }
  F.encodingBanner = encodingBanner;

  function structuredKind(path) {
    const m = /\.([A-Za-z0-9]+)$/.exec(String(path || ''));
    if (!m) return null;
    const ext = m[1].toLowerCase();
    if (ext === 'json') return 'json';
    if (ext === 'csv' || ext === 'tsv') return 'csv';
    return null;
  }
  F.structuredKind = structuredKind;

  function canStructure(doc) {
    return isTextDoc(doc) && !!structuredKind(doc.path) && doc.encoding === 'utf-8' &&
      !doc.lossy && !doc.unsupported && !doc.truncated && !doc.truncatedChar;
  }
  F.canStructure = canStructure;

  function canPreview(doc) {
    return isTextDoc(doc) && !!doc.markdown && !doc.lossy && !doc.unsupported && doc.encoding !== 'unknown';
  }
  F.canPreview = canPreview;

  // ---- Panels of the editor area --------------------------------------------------------------
  function showHeader(doc) {
    const head = byId('editor-header');
    if (head) head.hidden = false;
    const path = byId('editor-path');
    if (path) {
      path.textContent = displayPath(doc.path, doc.__target);
      path.title = t('files.reveal.title');
    }
    const recent = byId('recent');
    if (recent) recent.hidden = true;
  }

  function setInfo(text) {
    const info = byId('editor-info');
    if (info) info.textContent = text || '';
  }

  function textInfo(doc) {
    const parts = [fmtBytes(doc.totalSize), fmtTime(doc.mtime), encodingLabel(doc), eolLabel(doc)].filter((p) => p);
    return parts.join(' · ') + (doc.readOnly ? ' · ' + t('files.readOnly') : '');
  }

  function setEditorAreaVisible(on) {
    const wrap = byId('editor-wrap');
    if (wrap) wrap.hidden = !on;
  }

  function showModified(doc) {
    const mark = byId('editor-modified');
    if (mark) mark.hidden = !(doc && doc.dirty);
  }

  function refreshBanner(doc) {
    const banner = byId('editor-banner');
    if (!banner) return;
    const title = byId('editor-banner-title');
    const text = byId('editor-banner-text');
    const dl = byId('editor-banner-download');
    let notice = null;
    let download = false;
    if (isTextDoc(doc) && doc.readOnly) {
      if (doc.truncated) {
        notice = {
          title: t('files.truncated.title'),
          text: t('files.truncated.banner', {
            size: fmtBytes(doc.totalSize),
            limit: fmtBytes(knownSize(doc.bytes) !== null ? doc.bytes : TEXT_PREVIEW_BYTES),
          }),
        };
        download = true;
      } else {
        notice = encodingBanner(doc);
      }
    }
    banner.hidden = !notice;
    if (title) title.textContent = notice ? notice.title : '';
    if (text) text.textContent = notice ? notice.text : '';
    if (dl) dl.hidden = !download;
  }

  function syncEncodingOptions() {
    const select = byId('editor-encoding');
    if (!select) return;
    const supported = Codec.supportedEncodings();
    for (const option of select.options) {
      option.disabled = option.value !== 'auto' && supported[option.value] !== true;
    }
  }
  F.syncEncodingOptions = syncEncodingOptions;

  function inStructuredView(doc) {
    return !!doc && (doc.viewMode === 'json' || doc.viewMode === 'csv');
  }

  function refreshEditorActions() {
    const doc = App.state.openFile;
    const text = isTextDoc(doc);
    const save = byId('btn-save');
    if (save) {
      save.hidden = !text || doc.readOnly || doc.truncated || doc.saving || (inStructuredView(doc) && !doc.dirty);
    }
    const select = byId('editor-encoding');
    if (select) {
      syncEncodingOptions();
      select.hidden = !text || inStructuredView(doc);
      select.disabled = !!(doc && doc.saving);
      select.value = text && doc.encodingSource === 'manual' ? doc.encoding : 'auto';
    }
    const md = byId('btn-md-mode');
    if (md) {
      const previewable = text && canPreview(doc);
      md.hidden = !previewable;
      if (text && !previewable && doc.mdMode === 'preview') {
        doc.mdMode = 'edit';
        setMarkdownVisible(false);
        if (doc.viewMode === 'source') setEditorAreaVisible(true);
      }
      syncMdButton(doc);
    }
    syncFileViewButton();
    refreshBanner(doc);
    showModified(doc);
  }
  F.refreshEditorActions = refreshEditorActions;

  function setButtonLabel(button, iconName, key) {
    button.replaceChildren(icon(iconName), el('span', null, t(key)));
    button.setAttribute('data-label-key', key);
  }

  function syncMdButton(doc) {
    const md = byId('btn-md-mode');
    if (!md || md.hidden) return;
    if (doc && doc.mdMode === 'preview') setButtonLabel(md, 'edit', 'md.edit');
    else setButtonLabel(md, 'eye', 'md.preview');
  }

  function syncFileViewButton() {
    const btn = byId('btn-file-view');
    if (!btn) return;
    const doc = App.state.openFile;
    const on = canStructure(doc);
    btn.hidden = !on;
    if (!on) return;
    if (inStructuredView(doc)) setButtonLabel(btn, 'edit', 'files.view.source');
    else setButtonLabel(btn, 'eye', 'files.view.preview');
  }
  F.syncFileViewButton = syncFileViewButton;

  // ---- Gutter ------------------------------------------------------------------------------
  let _gutterFrame = 0;

  function countLines(text) {
    let n = 1;
    let i = -1;
    while ((i = text.indexOf('\n', i + 1)) !== -1) n++;
    return n;
  }

  F.syncGutter = function () {
    if (_gutterFrame) return;
    _gutterFrame = requestAnimationFrame(() => {
      _gutterFrame = 0;
      paintGutter();
    });
  };

  function paintGutter() {
    const ed = editor();
    const gutter = byId('editor-gutter');
    if (!ed || !gutter) return;
    const doc = App.state.openFile;
    if (!isTextDoc(doc) || ed.offsetParent === null) {
      gutter.replaceChildren();
      return;
    }
    if (doc.lineCount === undefined) doc.lineCount = countLines(ed.value);
    const lh = parseFloat(getComputedStyle(ed).lineHeight) || GUTTER_LINE_PX;
    const first = Math.floor(ed.scrollTop / lh);
    const fit = Math.ceil(ed.clientHeight / lh) + 2;
    const last = Math.min(doc.lineCount, first + fit);
    const numbers = [];
    for (let n = first + 1; n <= last; n++) numbers.push(String(n));
    const inner = el('div', { class: 'editor-gutter-lines' }, numbers.join('\n'));
    inner.style.transform = 'translateY(' + (first * lh - ed.scrollTop) + 'px)';
    gutter.replaceChildren(inner);
  }

  F.onEditorInput = function () {
    const doc = App.state.openFile;
    const ed = editor();
    if (!isTextDoc(doc) || !ed) return;
    doc.editSerial = (doc.editSerial || 0) + 1;
    doc.dirty = ed.value !== doc.original;
    doc.lineCount = undefined;
    showModified(doc);
    if (inStructuredView(doc)) refreshEditorActions();
    else {
      const save = byId('btn-save');
      if (save) save.hidden = doc.readOnly || doc.truncated || doc.saving;
    }
    F.syncGutter();
  };

  function putText(doc, opts) {
    const ed = editor();
    if (!ed) return;
    ed.value = doc.content;
    ed.readOnly = !!doc.readOnly;
    ed.scrollTop = 0;
    ed.scrollLeft = 0;
    doc.lineCount = countLines(doc.content);
    if (opts && opts.line > 0) selectLine(ed, doc, opts.line);
  }

  // Selects a line and scrolls it to the third visible line.
  function selectLine(ed, doc, line) {
    const text = ed.value;
    let start = 0;
    for (let n = 1; n < line; n++) {
      const next = text.indexOf('\n', start);
      if (next < 0) break;
      start = next + 1;
    }
    let end = text.indexOf('\n', start);
    if (end < 0) end = text.length;
    ed.setSelectionRange(start, end);
    const lh = parseFloat(getComputedStyle(ed).lineHeight) || GUTTER_LINE_PX;
    ed.scrollTop = Math.max(0, (Math.min(line, doc.lineCount) - 3) * lh);
  }

  // ---- Opening -------------------------------------------------------------------------------
  function editSerialOf(doc) {
    return doc ? doc.editSerial || 0 : 0;
  }

  function readIsStale(serial, target, snap) {
    if (serial !== _openSerial || !isTargetAlive(target)) return true;
    return !!snap.doc && editSerialOf(snap.doc) !== snap.edits;
  }

  function dropDocumentViews() {
    invalidateMarkdown();
    clearPdfView();
    closeImagePreview(false);
    clearImageFilePreview();
    F.resetStructuredView();
    setMarkdownVisible(false);
    closeMermaidPreview(false);
  }

  // `options.answer` hands in a read answer already at hand instead of reading the file.
  F.openFile = async function (entry, options) {
    const opts = options || {};
    if (!entry || typeof entry.path !== 'string') return false;
    const target = entry.__target || F.targetId();
    if (!isTargetAlive(target)) return false;
    const e = {
      name: entry.name || basename(entry.path),
      path: entry.path,
      type: entry.type || 'file',
      size: entry.size,
      __target: target,
    };
    const prev = App.state.openFile;
    const serial = ++_openSerial;
    const stale = () => serial !== _openSerial || !isTargetAlive(target);
    if (prev && prev.__target === target && prev.path === e.path && !opts.answer) {
      if (prev.dirty) return true;
      if (prev.isPdf && !prev.pdfError) return true;
      if (isTextDoc(prev) && knownSize(prev.mtime) !== null && knownSize(prev.totalSize) !== null) {
        let st = null;
        try {
          st = await api.fs.stat(target, e.path);
        } catch (_) {
          st = null;
        }
        if (stale()) return false;
        if (st && st.mtime === prev.mtime && st.size === prev.totalSize) {
          applyOpenMode(prev, opts);
          return true;
        }
      }
    } else if (prev && prev.dirty && !opts.discardConfirmed) {
      const ok = await App.confirm({
        title: t('discard.title'), message: t('discard.msg'), okLabel: t('discard.ok'), danger: true,
      });
      if (!ok || stale()) return false;
    }
    let size = knownSize(e.size);
    if (size === null && opts.answer) size = knownSize(opts.answer.totalSize);
    if (size === null) {
      try {
        size = knownSize((await api.fs.stat(target, e.path)).size);
      } catch (_) {
        size = null;
      }
      if (stale()) return false;
    }
    if (size === null) size = FULL_TEXT_READ_BYTES;
    const snap = { doc: App.state.openFile, edits: editSerialOf(App.state.openFile) };
    const mime = mimeFor(e.path);
    if (mime) return openImageFile(e, target, size, mime, snap, serial, opts);
    if (Pdf.isPdfName(e.path)) return openPdfFile(e, target, size, snap, serial, opts);
    return openTextFile(e, target, size, snap, serial, opts);
  };

  async function readFor(target, path, options, opts) {
    if (opts.answer) return opts.answer;
    return api.fs.read(target, path, options);
  }

  async function openTextFile(e, target, size, snap, serial, opts) {
    const maxBytes = size > FULL_TEXT_READ_BYTES ? TEXT_PREVIEW_BYTES : FULL_TEXT_READ_BYTES;
    App.setStatus(t('status.opening'));
    let answer;
    try {
      answer = await readFor(target, e.path, { encoding: 'base64', maxBytes, truncate: true }, opts);
    } catch (error) {
      if (serial === _openSerial) App.setStatus();
      if (!readIsStale(serial, target, snap)) errToast(error, 'files.openFailed');
      return false;
    }
    if (serial === _openSerial) App.setStatus();
    if (readIsStale(serial, target, snap)) return false;
    const bytes = window.NrvBase64.decode(answer.content);
    const truncated = answer.truncated === true;
    const dec = Codec.decode(bytes, { truncated });
    if (dec.binary || Views.isBinaryName(e.path)) return openHexFile(e, target, answer, bytes);
    const lines = detectEol(dec.text);
    const content = toLf(dec.text);
    const doc = {
      __target: target,
      path: e.path,
      name: e.name,
      content,
      original: content,
      totalSize: knownSize(answer.totalSize) !== null ? answer.totalSize : knownSize(answer.size) !== null ? answer.size : bytes.length,
      bytes: knownSize(answer.bytes) !== null ? answer.bytes : bytes.length,
      truncated,
      truncatedChar: dec.truncatedChar,
      encoding: dec.encoding,
      encodingSource: encodingSourceForBytes(bytes, dec),
      lossy: dec.lossy,
      unsupported: dec.unsupported,
      bom: dec.bom,
      rawBytes: bytes,
      viewMode: 'source',
      markdown: MARKDOWN_NAME.test(e.path),
      mdMode: 'edit',
      mtime: answer.mtime,
      mode: answer.mode,
      eol: lines.eol,
      mixedEol: lines.mixedEol,
      dirty: false,
      saving: false,
      binary: false,
      isImage: false,
      isPdf: false,
      editSerial: 0,
      mdImageCache: new Map(),
      mdScroll: { sourceRatio: 0, previewRatio: 0, anchorId: null, anchorOffset: 0, fromSource: false },
    };
    doc.size = doc.totalSize;
    doc.readOnly = !editable(doc);
    dropDocumentViews();
    App.state.openFile = doc;
    showHeader(doc);
    setInfo(textInfo(doc));
    setEditorAreaVisible(true);
    putText(doc, opts);
    refreshEditorActions();
    F.syncGutter();
    const kind = structuredKind(doc.path);
    if (kind && canStructure(doc) && opts.mode !== 'edit') {
      F.setFileViewMode(kind);
    } else if (canPreview(doc) && opts.mode !== 'edit') {
      setMdMode('preview');
    } else if (!doc.readOnly) {
      const ed = editor();
      if (ed) ed.focus();
    }
    recordRecent(doc);
    return true;
  }

  // A re-click on the unchanged open file keeps it; a terminal link may ask for a mode or line.
  function applyOpenMode(doc, opts) {
    if (!isTextDoc(doc)) return;
    if (opts.mode === 'preview' && canPreview(doc) && doc.mdMode !== 'preview') setMdMode('preview');
    else if (opts.mode === 'edit' && doc.mdMode === 'preview') setMdMode('edit');
    if (opts.line > 0) {
      if (doc.mdMode === 'preview') setMdMode('edit');
      if (doc.viewMode !== 'source') F.setFileViewMode('source');
      const ed = editor();
      if (ed) selectLine(ed, doc, opts.line);
    }
  }

  F.closeEditor = function () {
    _openSerial++;
    dropDocumentViews();
    App.state.openFile = null;
    const head = byId('editor-header');
    if (head) head.hidden = true;
    setEditorAreaVisible(false);
    const banner = byId('editor-banner');
    if (banner) banner.hidden = true;
    const ed = editor();
    if (ed) {
      ed.value = '';
      ed.readOnly = false;
    }
    const select = byId('editor-encoding');
    if (select) select.value = 'auto';
    setInfo('');
    const gutter = byId('editor-gutter');
    if (gutter) gutter.replaceChildren();
    const recent = byId('recent');
    if (recent) recent.hidden = false;
    F.renderRecent();
  };

  // ---- Saving --------------------------------------------------------------------------------
  F.save = async function (options) {
    const opts = options || {};
    const doc = App.state.openFile;
    if (!isTextDoc(doc) || doc.saving || doc.asking) return false;
    if (doc.readOnly || doc.truncated || doc.truncatedChar) return false;
    if (doc.encoding !== 'utf-8' || doc.lossy || doc.unsupported) return false;
    const ed = editor();
    if (!ed) return false;
    doc.dirty = ed.value !== doc.original;
    if (!doc.dirty) return false;
    if (!isTargetAlive(doc.__target)) return false;
    if (doc.mixedEol && !opts.mixedConfirmed) {
      const eol = eolLabel(doc);
      doc.asking = true;
      let ok;
      try {
        ok = await App.confirm({
          title: t('files.mixedEol.title'),
          message: t('files.mixedEol.msg', { name: doc.name, eol }),
          okLabel: t('files.mixedEol.ok', { eol }),
        });
      } finally {
        doc.asking = false;
      }
      if (!ok || App.state.openFile !== doc || doc.saving) return false;
    }
    const text = ed.value;
    const payload = serialize(doc, text);
    doc.saving = true;
    refreshEditorActions();
    App.setStatus(t('status.saving'));
    const writeOptions = { mode: doc.mode === undefined ? null : doc.mode };
    if (!opts.force) writeOptions.expectedMtime = doc.mtime === undefined ? null : doc.mtime;
    let answer;
    let failure = null;
    try {
      answer = await api.fs.write(doc.__target, doc.path, payload, writeOptions);
    } catch (e) {
      failure = e;
    }
    doc.saving = false;
    const current = App.state.openFile === doc && isTargetAlive(doc.__target);
    if (failure) {
      App.setStatus();
      if (current) refreshEditorActions();
      if (App.errCode(failure) === 'ECONFLICT' && !opts.force) {
        if (!current) return false;
        const ok = await App.confirm({
          title: t('files.conflict.title'),
          message: t('files.conflict.msg', { name: doc.name }),
          okLabel: t('files.conflict.ok'),
          danger: true,
        });
        if (ok && App.state.openFile === doc) return F.save({ force: true, mixedConfirmed: true });
        return false;
      }
      errToast(failure, 'files.saveFailed');
      return false;
    }
    if (!current) {
      App.setStatus();
      return true;
    }
    doc.original = text;
    doc.content = text;
    doc.mixedEol = false;
    if (answer && knownSize(answer.size) !== null) {
      doc.size = answer.size;
      doc.totalSize = answer.size;
    }
    if (answer) {
      doc.mtime = answer.mtime;
      doc.mode = answer.mode;
    }
    doc.rawBytes = new TextEncoder().encode(payload);
    doc.bytes = doc.rawBytes.length;
    doc.dirty = ed.value !== doc.original;
    setInfo(textInfo(doc));
    refreshEditorActions();
    if (inStructuredView(doc)) F.renderStructuredView();
    App.setStatus(t('status.saved'));
    App.toast(() => t('toast.fileSaved', { name: doc.name }), { type: 'success', timeout: 2200 });
    return true;
  };

  // ---- File actions --------------------------------------------------------------------------
  async function confirmDiscardOpen() {
    const doc = App.state.openFile;
    if (!doc || !doc.dirty) return true;
    return App.confirm({ title: t('discard.title'), message: t('discard.msg'), okLabel: t('discard.ok'), danger: true });
  }

  F.newFile = async function () {
    const snap = captureTarget();
    if (!snap.cwd || !isTargetAlive(snap.id)) return false;
    const name = await App.prompt({ title: t('newFile.title'), label: t('newFile.label'), placeholder: t('newFile.ph') });
    if (name === null || name.trim() === '' || !targetUnchanged(snap)) return false;
    if (!(await confirmDiscardOpen()) || !targetUnchanged(snap)) return false;
    const path = join(snap.cwd, name);
    return App.guard(() => t('newFile.title'), async () => {
      // The write replaces an existing file's content, so a taken name is refused first.
      let exists = true;
      try {
        await api.fs.stat(snap.id, path);
      } catch (e) {
        const code = App.errCode(e);
        if (code !== 'ENOENT') throw e;
        exists = false;
      }
      if (exists) {
        App.toast(() => t('err.EEXIST'), { type: 'warn', title: () => t('newFile.title') });
        return false;
      }
      await api.fs.write(snap.id, path, '', {});
      if (!targetUnchanged(snap)) return false;
      await F.loadRoot(snap.id, snap.cwd);
      if (!targetUnchanged(snap)) return false;
      await F.openFile({ name: basename(path), path, type: 'file', size: 0, __target: snap.id }, { discardConfirmed: true });
      return true;
    }).catch(() => false);
  };

  F.newDir = async function () {
    const snap = captureTarget();
    if (!snap.cwd || !isTargetAlive(snap.id)) return false;
    const name = await App.prompt({ title: t('newDir.title'), label: t('newDir.label'), placeholder: t('newDir.ph') });
    if (name === null || name.trim() === '' || !targetUnchanged(snap)) return false;
    return App.guard(() => t('newDir.title'), async () => {
      await api.fs.mkdir(snap.id, join(snap.cwd, name));
      if (targetUnchanged(snap)) await F.loadRoot(snap.id, snap.cwd);
      return true;
    }).catch(() => false);
  };

  // ---- Upload --------------------------------------------------------------------------------
  let _uploading = false;
  let _uploadTarget = null;

  // The progress line as last painted: a chunk that moves no number repaints nothing (a repaint
  // of the window costs more here than sending a chunk).
  let _paintedProgress = null;

  function uploadProgress(name, sent, size, index, total) {
    const box = byId('upload-progress');
    if (!box) return;
    const percent = size > 0 ? Math.min(100, Math.floor((sent * 100) / size)) : 100;
    const line = t('upload.progress', { name, percent, index, total });
    if (!box.hidden && line === _paintedProgress) return;
    _paintedProgress = line;
    box.hidden = false;
    const text = byId('upload-progress-text');
    if (text) text.textContent = line;
    const bar = byId('upload-progress-bar');
    if (bar) bar.style.width = percent + '%';
    box.setAttribute('aria-valuenow', String(percent));
  }

  function hideUploadProgress() {
    _paintedProgress = null;
    const box = byId('upload-progress');
    if (box) box.hidden = true;
    const text = byId('upload-progress-text');
    if (text) text.textContent = '';
    const bar = byId('upload-progress-bar');
    if (bar) bar.style.width = '0%';
  }

  // The button opens the picker (remembering the target); the picker's change sends the files.
  F.upload = async function () {
    const input = byId('upload-input');
    if (!input) return false;
    const files = input.files ? Array.from(input.files) : [];
    if (!files.length) {
      if (_uploading) return false;
      const snap = captureTarget();
      if (!snap.cwd || !isTargetAlive(snap.id)) {
        warn('files.noConnection');
        return false;
      }
      _uploadTarget = snap;
      input.value = '';
      input.click();
      return true;
    }
    if (_uploading) return false;
    const snap = _uploadTarget || captureTarget();
    _uploadTarget = null;
    _uploading = true;
    try {
      return await uploadFiles(files, snap);
    } finally {
      _uploading = false;
      input.value = '';
      hideUploadProgress();
    }
  };

  async function uploadFiles(files, snap) {
    let ok = 0;
    let skipped = 0;
    const failures = [];
    let interrupted = false;
    for (let i = 0; i < files.length; i++) {
      const file = files[i];
      if (!targetUnchanged(snap)) {
        interrupted = true;
        break;
      }
      const path = join(snap.cwd, file.name);
      const progress = (sent, size) => uploadProgress(file.name, sent, size, i + 1, files.length);
      progress(0, file.size);
      const send = (overwrite) => api.fs.upload(snap.id, path, file, { overwrite, onProgress: progress });
      try {
        await send(false);
        ok++;
      } catch (e) {
        if (App.errCode(e) !== 'EEXIST') {
          failures.push({ name: file.name, error: e });
          continue;
        }
        const yes = await App.confirm({
          title: t('upload.conflict.title'),
          message: t('upload.conflict.msg', { name: file.name }),
          okLabel: t('upload.conflict.ok'),
          danger: true,
        });
        if (!targetUnchanged(snap)) {
          interrupted = true;
          break;
        }
        if (!yes) {
          skipped++;
          continue;
        }
        try {
          progress(0, file.size);
          await send(true);
          ok++;
        } catch (again) {
          failures.push({ name: file.name, error: again });
        }
      }
    }
    hideUploadProgress();
    if (!targetUnchanged(snap)) interrupted = true;
    if (interrupted && !isTargetAlive(snap.id)) return false;
    if (targetUnchanged(snap) && ok > 0) await F.loadRoot(snap.id, snap.cwd);
    for (const f of failures) {
      App.toast(() => App.errMsg(f.error), { type: 'error', title: () => t('upload.failed', { name: f.name }) });
    }
    if (interrupted) {
      App.toast(() => t('upload.interrupted', { done: ok }), { type: 'warn', title: () => t('upload.title') });
    } else if (failures.length || skipped) {
      App.toast(() => t('upload.partial', { ok, failed: failures.length, skipped }), {
        type: failures.length ? 'error' : 'warn', title: () => t('upload.title'),
      });
    } else {
      App.toast(() => t('upload.done', { n: ok }), { type: 'success', title: () => t('upload.title') });
    }
    return failures.length === 0 && !interrupted;
  }

  // ---- Download ------------------------------------------------------------------------------
  async function downloadEntry(entry) {
    if (!entry) {
      warn('files.selectFirst');
      return false;
    }
    if (entry.type === 'dir') {
      warn('download.selectFile');
      return false;
    }
    const id = entry.__target;
    if (!isTargetAlive(id)) {
      warn('files.noConnection');
      return false;
    }
    const name = entry.name || basename(entry.path);
    App.setStatus(t('download.guard') + '…');
    const attempt = (overwrite) => api.fs.download(id, entry.path, { fileName: name, overwrite });
    try {
      let answer;
      try {
        answer = await attempt(false);
      } catch (e) {
        if (App.errCode(e) !== 'EEXIST') throw e;
        App.setStatus();
        const yes = await App.confirm({
          title: t('download.conflict.title'),
          message: t('download.conflict.msg', { name }),
          okLabel: t('download.conflict.ok'),
          danger: true,
        });
        if (!yes) return false;
        App.setStatus(t('download.guard') + '…');
        answer = await attempt(true);
      }
      App.setStatus();
      if (answer.dir) App.setStatusRight(() => t('download.dir', { dir: answer.dir }));
      App.toast(() => t('toast.downloaded', { path: answer.localPath }), {
        type: 'success', title: () => t('toast.downloaded.title', { size: fmtBytes(answer.size) }),
      });
      return true;
    } catch (e) {
      App.setStatus();
      errToast(e, 'download.failed');
      return false;
    }
  }

  F.download = function () {
    return downloadEntry(App.state.selectedEntry);
  };

  function downloadOpenFile() {
    const doc = App.state.openFile;
    if (!doc) return Promise.resolve(false);
    return downloadEntry({ name: doc.name, path: doc.path, type: 'file', __target: doc.__target });
  }
  F.downloadOpenFile = downloadOpenFile;

  // ---- Rename and delete ---------------------------------------------------------------------
  // The selected entry of the live target with a snapshot of that target, or null.
  function selectedForAction() {
    const entry = App.state.selectedEntry;
    if (!entry) {
      warn('files.selectFirst');
      return null;
    }
    const snap = captureTarget();
    if (!isTargetAlive(entry.__target) || entry.__target !== snap.id) return null;
    return { entry, snap };
  }

  // After an entry was renamed or removed: its open document closes, the selection goes and
  // the folder is listed again.
  async function afterEntryChanged(snap, entry) {
    const doc = App.state.openFile;
    if (doc && doc.__target === snap.id && (doc.path === entry.path || doc.path.startsWith(entry.path + '/'))) {
      F.closeEditor();
    }
    clearSelection();
    await F.loadRoot(snap.id, App.state.cwd);
  }

  F.rename = async function () {
    const picked = selectedForAction();
    if (!picked) return false;
    const { entry, snap } = picked;
    const answer = await App.prompt({ title: t('rename.title'), label: t('rename.label'), value: entry.name });
    if (answer === null || answer.trim() === '' || answer === entry.name || !targetUnchanged(snap)) return false;
    const to = join(dirname(entry.path), answer);
    return App.guard(() => t('rename.guard'), async () => {
      await api.fs.rename(snap.id, entry.path, to);
      if (!targetUnchanged(snap)) return false;
      await F.retargetRecent(snap.id, entry.path, to);
      await afterEntryChanged(snap, entry);
      return true;
    }).catch(() => false);
  };

  F.remove = async function () {
    const picked = selectedForAction();
    if (!picked) return false;
    const { entry, snap } = picked;
    const dir = entry.type === 'symlink' ? t('files.symlink.removeHint') : entry.type === 'dir' ? t('remove.dirPart') : '';
    const ok = await App.confirm({
      title: t('remove.title'),
      message: t('remove.msg', { name: entry.name, dir }),
      okLabel: t('conn.delete.ok'),
      danger: true,
    });
    const still = App.state.selectedEntry;
    if (!ok || !targetUnchanged(snap) || !still || still.path !== entry.path || still.__target !== entry.__target) return false;
    return App.guard(() => t('remove.guard'), async () => {
      await api.fs.remove(snap.id, entry.path, { recursive: true });
      if (!targetUnchanged(snap)) return false;
      await afterEntryChanged(snap, entry);
      App.toast(() => t('toast.removed'), { type: 'success' });
      return true;
    }).catch(() => false);
  };

  // ---- Structured views: JSON, CSV and hex ---------------------------------------------------
  const structured = { list: null, csv: null };

  const structuredEls = () => byIds({
    panel: 'structured-view',
    info: 'structured-info',
    download: 'structured-download',
    state: 'structured-state',
    body: 'structured-body',
  });

  F.resetStructuredView = function () {
    const s = structuredEls();
    if (structured.list) structured.list.destroy();
    structured.list = null;
    structured.csv = null;
    if (!s.panel) return;
    s.panel.hidden = true;
    s.panel.className = 'structured-view';
    if (s.body) {
      s.body.replaceChildren();
      s.body.scrollTop = 0;
      s.body.scrollLeft = 0;
    }
    if (s.info) s.info.textContent = '';
    if (s.state) {
      s.state.textContent = '';
      s.state.hidden = true;
    }
    if (s.download) s.download.hidden = true;
  };

  function setStructuredState(lines) {
    const s = structuredEls();
    if (!s.state) return;
    const list = (lines || []).filter((l) => l);
    s.state.textContent = list.join('\n');
    s.state.hidden = list.length === 0;
  }

  F.showStructuredError = function (failure) {
    const s = structuredEls();
    if (structured.list) structured.list.destroy();
    structured.list = null;
    if (s.body) s.body.replaceChildren();
    let text;
    if (failure.reason === 'empty') text = t('files.view.empty');
    else if (failure.reason === 'too-deep') text = t('files.view.tooDeep');
    else if (failure.reason === 'too-complex') text = t('files.view.tooComplex');
    else if (failure.line !== null && failure.line !== undefined) {
      text = t('files.view.jsonErrorAt', { line: failure.line, column: failure.column, message: failure.message });
    } else {
      text = t('files.view.jsonError', { message: failure.message });
    }
    setStructuredState([text]);
  };

  function jsonLeaf(value) {
    if (typeof value === 'string') return el('span', { class: 'json-string' }, JSON.stringify(value));
    if (typeof value === 'number') return el('span', { class: 'json-number' }, String(value));
    if (typeof value === 'boolean') return el('span', { class: 'json-boolean' }, String(value));
    return el('span', { class: 'json-null' }, 'null');
  }

  // One value of the tree; `budget.left` counts the values still allowed.
  function renderJsonNode(key, value, depth, budget) {
    budget.left--;
    const item = el('li', { class: 'json-node' });
    const keyEl = key === null ? null : el('span', { class: 'json-key' }, key + ': ');
    if (value === null || typeof value !== 'object') {
      item.append(...[keyEl, jsonLeaf(value)].filter(Boolean));
      return item;
    }
    const isArray = Array.isArray(value);
    const keys = isArray ? null : Object.keys(value);
    const count = isArray ? value.length : keys.length;
    const branch = el('details', { class: 'json-branch' });
    if (depth <= 2) branch.open = true;
    const summary = el('summary', null, keyEl, el('span', { class: 'json-shape' }, isArray ? '[' + count + ']' : '{' + count + '}'));
    const children = el('ul', { class: 'json-children' });
    for (let i = 0; i < count; i++) {
      if (budget.left <= 0) {
        budget.capped = true;
        break;
      }
      const childKey = isArray ? String(i) : keys[i];
      children.appendChild(renderJsonNode(childKey, isArray ? value[i] : value[keys[i]], depth + 1, budget));
    }
    branch.append(summary, children);
    item.appendChild(branch);
    return item;
  }
  F.renderJsonNode = renderJsonNode;

  function renderJson() {
    const s = structuredEls();
    const parsed = Views.parseJson(editor().value);
    if (s.info) s.info.textContent = t('files.view.json');
    if (s.download) s.download.hidden = true;
    if (!parsed.ok) {
      F.showStructuredError(parsed);
      return;
    }
    setStructuredState([]);
    const budget = { left: Views.LIMITS.JSON_RENDER, capped: false };
    const list = el('ul', { class: 'json-tree' }, renderJsonNode(null, parsed.value, 1, budget));
    s.body.replaceChildren(list);
    if (budget.capped) {
      s.body.appendChild(el('p', { class: 'structured-note' }, t('files.view.treeCapped', { n: Views.LIMITS.JSON_RENDER })));
    }
  }

  function delimiterName(d) {
    if (d === ';') return t('files.view.delimiterSemicolon');
    if (d === '\t') return t('files.view.delimiterTab');
    return t('files.view.delimiterComma');
  }

  // Column widths from the first rows, so rows drawn later never shift the columns.
  function csvColumnWidths(rows, cols) {
    const widths = new Array(cols).fill(4);
    const sample = Math.min(rows.length, 200);
    for (let r = 0; r < sample; r++) {
      for (let c = 0; c < cols; c++) widths[c] = Math.max(widths[c], Math.min(40, (rows[r][c] || '').length + 2));
    }
    return widths;
  }

  function renderCsvTable(doc) {
    const s = structuredEls();
    const lower = doc.path.toLowerCase();
    const parsed = Views.parseDelimited(editor().value, lower.endsWith('.tsv') ? { delimiter: '\t' } : {});
    if (s.download) s.download.hidden = true;
    if (!parsed.ok) {
      if (s.info) s.info.textContent = '';
      F.showStructuredError({ reason: 'empty' });
      return;
    }
    if (s.info) {
      s.info.textContent = t('files.view.csvInfo', { rows: parsed.totalRows, cols: parsed.totalCols }) + ' · ' +
        delimiterName(parsed.delimiter);
    }
    setStructuredState([
      parsed.rowsTruncated ? t('files.view.rowsCapped', { n: Views.LIMITS.CSV_ROWS, total: parsed.totalRows }) : '',
      parsed.colsTruncated ? t('files.view.colsCapped', { n: Views.LIMITS.CSV_COLS }) : '',
      parsed.cellsTruncated ? t('files.view.cellsCapped') : '',
    ]);
    const cols = parsed.totalCols;
    const widths = csvColumnWidths(parsed.rows, cols);
    const colgroup = el('colgroup', null, el('col', { class: 'csv-rownum-col' }));
    for (const w of widths) {
      const col = el('col');
      col.style.width = w + 'ch';
      colgroup.appendChild(col);
    }
    const cellsOf = (row, number, tag) => {
      const tr = el('tr', null, el(tag, { class: 'csv-rownum' }, String(number)));
      for (let c = 0; c < cols; c++) {
        const text = row[c] || '';
        tr.appendChild(el(tag, { title: text.length > 40 ? text : null }, text));
      }
      return tr;
    };
    const header = parsed.rows[0] || [];
    const table = el('table', { class: 'csv-table', 'aria-label': t('files.view.csv') }, colgroup,
      el('thead', null, cellsOf(header, 1, 'th')));
    const tbody = el('tbody');
    table.appendChild(tbody);
    const wrap = el('div', { class: 'csv-wrap' }, table);
    s.body.replaceChildren(wrap);
    s.body.scrollTop = 0;
    const body = parsed.rows.slice(1);
    const topCell = el('td', { colspan: String(cols + 1) });
    const bottomCell = el('td', { colspan: String(cols + 1) });
    const top = el('tr', { class: 'csv-spacer', 'aria-hidden': 'true' }, topCell);
    const bottom = el('tr', { class: 'csv-spacer', 'aria-hidden': 'true' }, bottomCell);
    structured.csv = { parsed };
    const rowHeight = () => cssPixels(s.body, '--csv-row-h', 24);
    const headHeight = () => (table.tHead ? table.tHead.offsetHeight : 0);
    structured.list = new VirtualRows(s.body, {
      windowElement: el('div'),
      rowHeight,
      count: () => body.length,
      offsetTop: headHeight,
      overscan: 20,
      paint: (_win, first, last) => {
        const h = rowHeight();
        topCell.style.height = first * h + 'px';
        bottomCell.style.height = Math.max(0, body.length - 1 - last) * h + 'px';
        const rows = [top];
        for (let i = first; i <= last; i++) rows.push(cellsOf(body[i], i + 2, 'td'));
        rows.push(bottom);
        tbody.replaceChildren(...rows);
      },
    });
    structured.list.render();
  }
  F.renderCsvTable = renderCsvTable;

  F.renderStructuredView = function () {
    const doc = App.state.openFile;
    const s = structuredEls();
    if (!doc || !s.panel) return;
    if (structured.list) structured.list.destroy();
    structured.list = null;
    s.body.replaceChildren();
    s.body.scrollTop = 0;
    if (doc.viewMode === 'json') renderJson();
    else if (doc.viewMode === 'csv') renderCsvTable(doc);
    else if (doc.viewMode === 'hex') renderHexView(doc);
  };

  function applyStructuredChrome(doc) {
    const s = structuredEls();
    if (!s.panel) return;
    s.panel.className = 'structured-view ' + doc.viewMode;
    s.panel.hidden = false;
  }
  F.applyStructuredChrome = applyStructuredChrome;

  F.setFileViewMode = function (mode) {
    const doc = App.state.openFile;
    if (!doc || doc.isImage || doc.isPdf) return;
    let next = 'source';
    if ((mode === 'json' || mode === 'csv') && canStructure(doc) && structuredKind(doc.path) === mode) next = mode;
    else if (mode === 'hex' && doc.binary) next = 'hex';
    doc.viewMode = next;
    setMarkdownVisible(false);
    if (next === 'source') {
      F.resetStructuredView();
      setEditorAreaVisible(true);
      refreshEditorActions();
      F.syncGutter();
      if (!doc.readOnly) {
        const ed = editor();
        if (ed) ed.focus();
      }
      return;
    }
    setEditorAreaVisible(false);
    applyStructuredChrome(doc);
    refreshEditorActions();
    F.renderStructuredView();
  };

  F.toggleFileView = function () {
    const doc = App.state.openFile;
    if (!doc) return;
    const kind = structuredKind(doc.path);
    F.setFileViewMode(inStructuredView(doc) ? 'source' : kind);
  };

  function hexInfo(doc) {
    const shown = Math.min(doc.rawBytes ? doc.rawBytes.length : 0, Views.LIMITS.HEX_BYTES);
    if (knownSize(doc.totalSize) !== null && doc.totalSize > shown) {
      return t('files.hex.infoTruncated', { size: fmtBytes(doc.totalSize), shown: fmtBytes(shown) });
    }
    return t('files.hex.info', { size: fmtBytes(doc.totalSize) });
  }

  function renderHexView(doc) {
    const s = structuredEls();
    const info = hexInfo(doc);
    if (s.info) s.info.textContent = info;
    setInfo(info);
    if (s.download) s.download.hidden = false;
    const bytes = doc.rawBytes || new Uint8Array(0);
    if (bytes.length === 0) {
      setStructuredState([t('files.hex.empty')]);
      return;
    }
    setStructuredState([]);
    const dump = Views.formatHex(bytes, { limit: Views.LIMITS.HEX_BYTES });
    const pre = el('pre', { class: 'hex-dump' });
    // A hidden panel keeps its old scroll offset: start at the top once it is shown.
    s.body.scrollTop = 0;
    structured.list = new VirtualRows(s.body, {
      windowElement: pre,
      rowHeight: () => cssPixels(s.body, '--hex-row-h', 18),
      count: () => dump.lines.length,
      overscan: 30,
      paint: (win, first, last) => {
        win.textContent = dump.lines.slice(first, last + 1).join('\n');
      },
    });
    s.body.replaceChildren(structured.list.sizer);
    structured.list.render();
  }
  F.renderHexView = renderHexView;

  function openHexFile(e, target, answer, bytes) {
    const doc = {
      __target: target,
      path: e.path,
      name: e.name,
      binary: true,
      readOnly: true,
      isImage: false,
      isPdf: false,
      viewMode: 'hex',
      encoding: 'binary',
      content: '',
      original: '',
      rawBytes: bytes,
      totalSize: knownSize(answer.totalSize) !== null ? answer.totalSize : bytes.length,
      bytes: knownSize(answer.bytes) !== null ? answer.bytes : bytes.length,
      truncated: answer.truncated === true,
      mtime: answer.mtime,
      mode: answer.mode,
      dirty: false,
      saving: false,
      editSerial: 0,
    };
    doc.size = doc.totalSize;
    dropDocumentViews();
    App.state.openFile = doc;
    showHeader(doc);
    setEditorAreaVisible(false);
    const ed = editor();
    if (ed) {
      ed.value = '';
      ed.readOnly = true;
    }
    applyStructuredChrome(doc);
    refreshEditorActions();
    renderHexView(doc);
    recordRecent(doc);
    return true;
  }
  F.openHexFile = openHexFile;

  // ---- Encoding switch and Markdown mode -----------------------------------------------------
  F.setEditorEncoding = async function (value) {
    const doc = App.state.openFile;
    const select = byId('editor-encoding');
    const previous = doc && doc.encodingSource === 'manual' ? doc.encoding : 'auto';
    const putBack = () => {
      if (select && App.state.openFile === doc) select.value = previous;
    };
    if (!isTextDoc(doc) || !doc.rawBytes || doc.saving || value === previous) {
      putBack();
      return false;
    }
    if (doc.dirty) {
      const ok = await App.confirm({
        title: t('files.encoding.switchTitle'),
        message: t('files.encoding.switchMsg', { name: doc.name }),
        okLabel: t('files.encoding.switchOk'),
        danger: true,
      });
      if (!ok) {
        putBack();
        return false;
      }
      if (App.state.openFile !== doc) return false;
    }
    let dec;
    try {
      dec = Codec.decode(doc.rawBytes, { encoding: value, truncated: doc.truncated });
    } catch (_) {
      dec = null;
    }
    if (!dec || dec.binary) {
      putBack();
      return false;
    }
    const lines = detectEol(dec.text);
    const content = toLf(dec.text);
    Object.assign(doc, {
      encoding: dec.encoding,
      encodingSource: value === 'auto' ? encodingSourceForBytes(doc.rawBytes, dec) : 'manual',
      lossy: dec.lossy,
      unsupported: dec.unsupported,
      truncatedChar: dec.truncatedChar,
      bom: dec.bom,
      content,
      original: content,
      dirty: false,
      eol: lines.eol,
      mixedEol: lines.mixedEol,
    });
    doc.readOnly = !editable(doc);
    doc.editSerial = (doc.editSerial || 0) + 1;
    const ed = editor();
    if (ed) {
      ed.value = content;
      ed.readOnly = doc.readOnly;
    }
    doc.lineCount = countLines(content);
    showModified(doc);
    setInfo(textInfo(doc));
    refreshEditorActions();
    if (doc.mdMode === 'preview') {
      if (canPreview(doc)) F.renderMarkdownPreview();
      else setMdMode('edit');
    }
    if (inStructuredView(doc)) {
      if (canStructure(doc)) F.renderStructuredView();
      else F.setFileViewMode('source');
    }
    F.syncGutter();
    return true;
  };

  function setMdMode(mode) {
    const doc = App.state.openFile;
    if (!isTextDoc(doc) || !doc.markdown) return;
    const next = mode === 'preview' && canPreview(doc) ? 'preview' : 'edit';
    const was = doc.mdMode;
    if (next === 'preview' && was !== 'preview') captureSourceScroll(doc);
    if (next === 'edit' && was === 'preview') capturePreviewScroll(doc);
    doc.mdMode = next;
    if (next === 'preview') {
      if (doc.viewMode !== 'source') {
        F.resetStructuredView();
        doc.viewMode = 'source';
      }
      setEditorAreaVisible(false);
      setMarkdownVisible(true);
      refreshEditorActions();
      F.renderMarkdownPreview();
      const preview = byId('markdown-preview');
      if (preview) preview.focus({ preventScroll: true });
    } else {
      closeImagePreview(false);
      setMarkdownVisible(false);
      setEditorAreaVisible(true);
      refreshEditorActions();
      if (was === 'preview') restoreEditorScroll(doc);
      F.syncGutter();
      const ed = editor();
      if (ed && !doc.readOnly) ed.focus({ preventScroll: true });
    }
  }
  F.setMdMode = setMdMode;

  F.toggleMdMode = function () {
    const doc = App.state.openFile;
    if (!isTextDoc(doc) || !doc.markdown) return;
    setMdMode(doc.mdMode === 'preview' ? 'edit' : 'preview');
  };

  // ---- Image preview -------------------------------------------------------------------------
  let _imageBound = false;

  const imageEls = () => byIds({
    panel: 'image-preview',
    info: 'image-preview-info',
    fit: 'image-fit',
    original: 'image-original',
    download: 'image-download',
    stage: 'image-preview-stage',
    img: 'image-preview-img',
    state: 'image-preview-state',
  });

  function detachImage(img) {
    if (!img) return;
    img.onload = null;
    img.onerror = null;
    // Never an empty source: the webview would request the page itself and fire a late error.
    img.removeAttribute('src');
  }

  function imageInfoText(doc) {
    const parts = [doc.name, fmtBytes(doc.totalSize)];
    if (doc.imageWidth > 0 && doc.imageHeight > 0) parts.push(t('files.image.dimensions', { w: doc.imageWidth, h: doc.imageHeight }));
    return parts.filter((p) => p !== '').join(' · ');
  }

  function imageStateText(doc) {
    if (doc.imageError === 'tooLarge') {
      return t('files.image.tooLarge', { name: doc.name, size: fmtBytes(doc.totalSize), limit: fmtBytes(IMAGE_PREVIEW_MAX_BYTES) });
    }
    if (doc.imageError === 'read') return t('files.image.readFailed', { name: doc.name, message: doc.imageErrorMessage });
    if (doc.imageError === 'decode') return t('files.image.decodeFailed', { name: doc.name });
    return '';
  }

  function setImageFileMode(mode) {
    const doc = App.state.openFile;
    const m = mode === 'original' ? 'original' : 'fit';
    if (doc && doc.isImage) doc.imageMode = m;
    const s = imageEls();
    if (s.panel) s.panel.className = 'image-preview ' + m;
    if (s.stage) s.stage.className = 'image-preview-stage ' + m;
    if (s.fit) s.fit.classList.toggle('active', m === 'fit');
    if (s.original) s.original.classList.toggle('active', m === 'original');
  }
  F.setImageFileMode = setImageFileMode;

  function applyImageFileChrome(doc) {
    const s = imageEls();
    const info = imageInfoText(doc);
    if (s.info) s.info.textContent = info;
    setInfo(info);
    const failed = !!doc.imageError;
    if (s.stage) s.stage.hidden = failed;
    if (s.fit) s.fit.hidden = failed;
    if (s.original) s.original.hidden = failed;
    if (s.download) s.download.hidden = false;
    if (s.state) {
      s.state.textContent = failed ? imageStateText(doc) : '';
      s.state.hidden = !failed;
    }
  }

  function bindImageButtons() {
    if (_imageBound) return;
    _imageBound = true;
    const s = imageEls();
    if (s.fit) s.fit.addEventListener('click', () => setImageFileMode('fit'));
    if (s.original) s.original.addEventListener('click', () => setImageFileMode('original'));
    if (s.download) s.download.addEventListener('click', () => downloadOpenFile());
  }

  function renderImageFilePreview(doc) {
    bindImageButtons();
    const s = imageEls();
    if (!s.panel) return;
    s.panel.hidden = false;
    const img = s.img;
    img.alt = doc.name;
    detachImage(img);
    if (!doc.imageError && doc.imageDataUrl) {
      const url = doc.imageDataUrl;
      img.onload = () => {
        if (App.state.openFile !== doc || img.getAttribute('src') !== url) return;
        doc.imageWidth = img.naturalWidth;
        doc.imageHeight = img.naturalHeight;
        doc.imageError = null;
        applyImageFileChrome(doc);
      };
      img.onerror = () => {
        if (App.state.openFile !== doc || img.getAttribute('src') !== url) return;
        doc.imageError = 'decode';
        detachImage(img);
        applyImageFileChrome(doc);
      };
      img.setAttribute('src', url);
    }
    setImageFileMode(doc.imageMode);
    applyImageFileChrome(doc);
  }

  function clearImageFilePreview() {
    const s = imageEls();
    if (!s.panel) return;
    detachImage(s.img);
    if (s.img) s.img.alt = '';
    for (const b of [s.fit, s.original, s.download]) if (b) b.hidden = false;
    if (s.state) {
      s.state.textContent = '';
      s.state.hidden = true;
    }
    if (s.info) s.info.textContent = '';
    if (s.stage) {
      s.stage.className = 'image-preview-stage fit';
      s.stage.hidden = false;
    }
    s.panel.className = 'image-preview fit';
    s.panel.hidden = true;
  }

  // Shared by the image and PDF panels: one panel shown, every other view of the area gone.
  function activatePreviewDocument(doc, clearOthers) {
    invalidateMarkdown();
    clearOthers();
    closeImagePreview(false);
    F.resetStructuredView();
    setMarkdownVisible(false);
    setEditorAreaVisible(false);
    App.state.openFile = doc;
    showHeader(doc);
    showModified(null);
    const gutter = byId('editor-gutter');
    if (gutter) gutter.replaceChildren();
    const ed = editor();
    if (ed) {
      ed.value = '';
      ed.readOnly = true;
    }
  }

  function activateImageFilePreview(doc) {
    activatePreviewDocument(doc, () => {
      clearPdfView();
      clearImageFilePreview();
    });
    renderImageFilePreview(doc);
    refreshEditorActions();
  }

  async function openImageFile(e, target, size, mime, snap, serial, opts) {
    const doc = {
      __target: target, path: e.path, name: e.name, isImage: true, readOnly: true, imageMime: mime,
      imageDataUrl: null, imageWidth: 0, imageHeight: 0, imageMode: 'fit', imageError: null, imageErrorMessage: '',
      size, totalSize: size, bytes: 0, mtime: null, mode: null, dirty: false, saving: false, editSerial: 0,
    };
    if (readIsStale(serial, target, snap)) return false;
    if (size > IMAGE_PREVIEW_MAX_BYTES) {
      doc.imageError = 'tooLarge';
      activateImageFilePreview(doc);
      return true;
    }
    App.setStatus(t('status.opening'));
    let answer;
    try {
      answer = await readFor(target, e.path, { encoding: 'base64', maxBytes: IMAGE_PREVIEW_MAX_BYTES }, opts);
    } catch (error) {
      if (serial === _openSerial) App.setStatus();
      if (serial !== _openSerial || !isTargetAlive(target)) return false;
      doc.imageError = App.errCode(error) === 'ETOOLARGE' ? 'tooLarge' : 'read';
      doc.imageErrorMessage = App.errMsg(error);
      activateImageFilePreview(doc);
      return true;
    }
    if (serial === _openSerial) App.setStatus();
    if (readIsStale(serial, target, snap)) return false;
    doc.totalSize = knownSize(answer.totalSize) !== null ? answer.totalSize : size;
    doc.size = doc.totalSize;
    doc.bytes = answer.bytes;
    doc.mtime = answer.mtime;
    doc.mode = answer.mode;
    doc.imageDataUrl = 'data:' + mime + ';base64,' + (answer.content || '');
    activateImageFilePreview(doc);
    recordRecent(doc);
    return true;
  }

  // ---- PDF preview ---------------------------------------------------------------------------
  const pdf = { token: 0, runtime: null, module: null, frame: 0, sheet: null, bound: false };

  const pdfEls = () => byIds({
    panel: 'pdf-view',
    info: 'pdf-info',
    prev: 'pdf-prev',
    page: 'pdf-page',
    next: 'pdf-next',
    zoomOut: 'pdf-zoom-out',
    zoom: 'pdf-zoom',
    zoomIn: 'pdf-zoom-in',
    fit: 'pdf-fit',
    actual: 'pdf-actual',
    download: 'pdf-download',
    state: 'pdf-state',
    stage: 'pdf-stage',
    canvas: 'pdf-canvas',
  });

  // Asset addresses are absolute against the page, so the policy can stay at its own origin.
  function assetUrl(relative) {
    const base = typeof document.baseURI === 'string' && /^[a-z][a-z0-9+.-]*:/i.test(document.baseURI)
      ? document.baseURI : 'http://127.0.0.1/';
    return new URL(relative, base).href;
  }

  // The canvas's displayed size goes through one constructed style sheet: the page's policy
  // refuses style attributes.
  function setCanvasRule(rule) {
    const s = pdfEls();
    if (!pdf.sheet && typeof CSSStyleSheet === 'function' && 'adoptedStyleSheets' in document) {
      try {
        pdf.sheet = new CSSStyleSheet();
        document.adoptedStyleSheets = document.adoptedStyleSheets.concat([pdf.sheet]);
      } catch (_) {
        pdf.sheet = null;
      }
    }
    if (pdf.sheet) {
      pdf.sheet.replaceSync(rule);
    } else if (s.canvas) {
      const m = /width:\s*([\d.]+)px;\s*height:\s*([\d.]+)px/.exec(rule);
      s.canvas.style.width = m ? m[1] + 'px' : '0';
      s.canvas.style.height = m ? m[2] + 'px' : '0';
    }
  }

  function releaseCanvas() {
    const s = pdfEls();
    if (s.canvas) {
      s.canvas.width = 0;
      s.canvas.height = 0;
    }
    setCanvasRule('#pdf-canvas { width: 0; height: 0; }');
  }

  function cancelPdfPaintFrame() {
    if (pdf.frame) cancelAnimationFrame(pdf.frame);
    pdf.frame = 0;
  }

  function cancelPdfRender() {
    const rt = pdf.runtime;
    if (rt && rt.renderTask) {
      try {
        rt.renderTask.cancel();
      } catch (_) {
        // Already finished.
      }
      rt.renderTask = null;
      rt.paintInterrupted = true;
    }
  }

  function destroyPdfDocument(newToken) {
    const rt = pdf.runtime;
    pdf.runtime = null;
    if (newToken !== false) pdf.token++;
    if (!rt) return;
    if (rt.renderTask) {
      try {
        rt.renderTask.cancel();
      } catch (_) {
        // ignored
      }
    }
    try {
      if (rt.task) rt.task.destroy();
      else if (rt.doc) rt.doc.destroy();
    } catch (_) {
      // ignored
    }
  }

  function clearPdfView() {
    cancelPdfPaintFrame();
    destroyPdfDocument();
    const s = pdfEls();
    if (!s.panel) return;
    s.panel.hidden = true;
    if (s.stage) s.stage.hidden = true;
    if (s.state) {
      s.state.textContent = '';
      s.state.hidden = true;
    }
    for (const x of [s.info, s.page, s.zoom]) if (x) x.textContent = '';
    releaseCanvas();
    if (s.canvas) s.canvas.setAttribute('aria-label', t('pdf.canvas'));
  }

  function pdfErrorText(doc) {
    const name = doc.name;
    switch (doc.pdfError) {
      case 'tooLarge':
        return t('pdf.tooLarge', { name, size: fmtBytes(doc.totalSize), limit: fmtBytes(Pdf.MAX_PDF_BYTES) });
      case 'password':
        return t('pdf.password', { name });
      case 'read':
        return t('pdf.readFailed', { name, message: doc.pdfErrorMessage });
      case 'render':
        return t('pdf.renderFailed', { name, message: doc.pdfErrorMessage });
      default:
        return t('pdf.invalid', { name });
    }
  }

  function applyPdfChrome(doc) {
    const s = pdfEls();
    if (!s.panel || !doc) return;
    const info = [doc.name, fmtBytes(doc.totalSize)].filter((p) => p !== '').join(' · ');
    if (s.info) s.info.textContent = info;
    setInfo(info);
    const failed = !!doc.pdfError;
    const pages = doc.totalPages > 0;
    if (s.state) {
      if (failed) {
        s.state.replaceChildren(document.createTextNode(pdfErrorText(doc)), el('br'),
          document.createTextNode(t('pdf.downloadHint')));
      } else {
        s.state.textContent = doc.pdfLoading ? t('pdf.loading') : '';
      }
      s.state.hidden = !failed && !doc.pdfLoading;
    }
    if (s.stage) s.stage.hidden = failed || doc.pdfLoading || !pages;
    const label = Pdf.formatPageLabel(doc.page, doc.totalPages);
    if (s.page) s.page.textContent = pages ? t('pdf.page', { page: label.page, total: label.total }) : '';
    if (s.zoom) s.zoom.textContent = Math.round(doc.scale * 100) + '%';
    const idle = failed || doc.pdfLoading || !pages;
    if (s.prev) s.prev.disabled = idle || doc.page <= 1;
    if (s.next) s.next.disabled = idle || doc.page >= doc.totalPages;
    for (const b of [s.zoomOut, s.zoomIn, s.fit, s.actual]) if (b) b.disabled = idle;
    if (s.fit) s.fit.classList.toggle('active', !!doc.pdfFitWidth && !idle);
    if (s.download) s.download.hidden = false;
    if (failed) releaseCanvas();
    if (s.canvas) {
      s.canvas.setAttribute('aria-label', pages && !failed
        ? t('pdf.canvasLabel', { name: doc.name, page: label.page, total: label.total }) : t('pdf.canvas'));
    }
  }

  function currentPdf() {
    const doc = App.state.openFile;
    return doc && doc.isPdf ? doc : null;
  }

  function gotoPdfPage(delta) {
    const doc = currentPdf();
    if (!doc || doc.pdfError || doc.pdfLoading || !doc.totalPages) return;
    const page = Pdf.clampPage(doc.page + delta, doc.totalPages);
    if (page === doc.page) return;
    doc.page = page;
    applyPdfChrome(doc);
    renderPdfPage(doc, pdf.token);
  }

  function zoomPdf(factor) {
    const doc = currentPdf();
    if (!doc || doc.pdfError || doc.pdfLoading || !doc.totalPages) return;
    doc.scale = Pdf.zoomScale(doc.scale, factor);
    doc.pdfFitWidth = false;
    applyPdfChrome(doc);
    renderPdfPage(doc, pdf.token);
  }

  function fitPdfWidth() {
    const doc = currentPdf();
    if (!doc || doc.pdfError || doc.pdfLoading || !doc.totalPages) return;
    doc.pdfFitWidth = true;
    renderPdfPage(doc, pdf.token);
  }

  function actualPdfSize() {
    const doc = currentPdf();
    if (!doc || doc.pdfError || doc.pdfLoading || !doc.totalPages) return;
    doc.scale = 1;
    doc.pdfFitWidth = false;
    applyPdfChrome(doc);
    renderPdfPage(doc, pdf.token);
  }

  function bindPdfToolbar() {
    if (pdf.bound) return;
    pdf.bound = true;
    const s = pdfEls();
    const on = (b, fn) => b && b.addEventListener('click', fn);
    on(s.prev, () => gotoPdfPage(-1));
    on(s.next, () => gotoPdfPage(1));
    on(s.zoomOut, () => zoomPdf(1 / Pdf.ZOOM_STEP));
    on(s.zoomIn, () => zoomPdf(Pdf.ZOOM_STEP));
    on(s.fit, fitPdfWidth);
    on(s.actual, actualPdfSize);
    on(s.download, () => downloadOpenFile());
  }

  function activatePdfView(doc) {
    activatePreviewDocument(doc, () => clearImageFilePreview());
    const s = pdfEls();
    if (s.panel) s.panel.hidden = false;
    bindPdfToolbar();
    applyPdfChrome(doc);
    refreshEditorActions();
  }

  function loadPdfModule() {
    if (pdf.module) return pdf.module;
    pdf.module = import(assetUrl('vendor/pdfjs/pdf.min.mjs')).then((m) => {
      const lib = m && typeof m.getDocument === 'function' ? m : m && m.default;
      if (!lib || typeof lib.getDocument !== 'function') throw new Error('pdf.js module unavailable');
      lib.GlobalWorkerOptions.workerSrc = assetUrl('vendor/pdfjs/pdf.worker.min.mjs');
      return lib;
    });
    // A failed import is forgotten, so the next PDF tries again.
    pdf.module.catch(() => {
      pdf.module = null;
    });
    return pdf.module;
  }

  function messageOf(e) {
    return e && typeof e.message === 'string' ? e.message : String(e);
  }

  async function loadPdfDocument(doc, bytes, token) {
    const stale = () => token !== pdf.token || App.state.openFile !== doc;
    doc.pdfLoading = true;
    applyPdfChrome(doc);
    let lib;
    try {
      lib = await loadPdfModule();
    } catch (e) {
      if (stale()) return;
      doc.pdfLoading = false;
      doc.pdfError = 'invalid';
      doc.pdfErrorMessage = messageOf(e);
      applyPdfChrome(doc);
      return;
    }
    if (stale()) return;
    const rt = { token, task: null, doc: null, renderTask: null, paintInterrupted: false, renderSerial: 0, password: false };
    try {
      rt.task = lib.getDocument({
        data: bytes,
        cMapUrl: assetUrl('vendor/pdfjs/cmaps/'),
        cMapPacked: true,
        standardFontDataUrl: assetUrl('vendor/pdfjs/standard_fonts/'),
        wasmUrl: assetUrl('vendor/pdfjs/wasm/'),
        useWasm: false,
        useWorkerFetch: true,
        // A document never runs code here: no compiled font code, no document scripts.
        isEvalSupported: false,
        enableScripting: false,
      });
    } catch (e) {
      doc.pdfLoading = false;
      doc.pdfError = 'invalid';
      doc.pdfErrorMessage = messageOf(e);
      applyPdfChrome(doc);
      return;
    }
    pdf.runtime = rt;
    rt.task.onPassword = (answer) => {
      rt.password = true;
      try {
        answer(new Error('password-required'));
      } catch (_) {
        // The load fails either way.
      }
    };
    let parsed;
    try {
      parsed = await rt.task.promise;
    } catch (e) {
      if (stale() || pdf.runtime !== rt) return;
      doc.pdfLoading = false;
      doc.pdfError = rt.password || (e && e.name === 'PasswordException') ? 'password' : 'invalid';
      doc.pdfErrorMessage = messageOf(e);
      applyPdfChrome(doc);
      return;
    }
    if (stale() || pdf.runtime !== rt) {
      try {
        parsed.destroy();
      } catch (_) {
        // ignored
      }
      return;
    }
    if (rt.password) {
      destroyPdfDocument(false);
      doc.pdfLoading = false;
      doc.pdfError = 'password';
      applyPdfChrome(doc);
      return;
    }
    rt.doc = parsed;
    doc.totalPages = parsed.numPages;
    doc.page = Pdf.clampPage(1, doc.totalPages);
    doc.pdfLoading = false;
    applyPdfChrome(doc);
    renderPdfPage(doc, token);
  }

  async function renderPdfPage(doc, token) {
    const rt = pdf.runtime;
    if (!rt || rt.token !== token || !rt.doc || App.state.openFile !== doc) return;
    const s = pdfEls();
    const width = () => (s.stage ? s.stage.clientWidth : 0);
    if (!width()) {
      rt.paintInterrupted = true;
      return;
    }
    cancelPdfRender();
    const serial = ++rt.renderSerial;
    const current = () => pdf.runtime === rt && rt.renderSerial === serial && rt.token === token && App.state.openFile === doc;
    let page;
    try {
      page = await rt.doc.getPage(doc.page);
    } catch (e) {
      if (!current()) return;
      doc.pdfError = 'render';
      doc.pdfErrorMessage = messageOf(e);
      applyPdfChrome(doc);
      return;
    }
    if (!current()) return;
    if (!width()) {
      rt.paintInterrupted = true;
      return;
    }
    if (doc.pdfFitWidth) {
      doc.scale = Pdf.fitWidthScale(page.getViewport({ scale: 1 }).width, Math.max(1, width() - 24));
    } else {
      doc.scale = Pdf.zoomScale(doc.scale, 1);
    }
    const viewport = page.getViewport({ scale: doc.scale });
    const ratio = Math.min(2, Math.max(1, window.devicePixelRatio || 1));
    const canvas = s.canvas;
    canvas.width = Math.max(1, Math.floor(viewport.width * ratio));
    canvas.height = Math.max(1, Math.floor(viewport.height * ratio));
    const cssW = Math.round(viewport.width * 100) / 100;
    const cssH = Math.round(viewport.height * 100) / 100;
    setCanvasRule('#pdf-canvas { width: ' + cssW + 'px; height: ' + cssH + 'px; }');
    const context = canvas.getContext('2d');
    if (!context) {
      doc.pdfError = 'render';
      doc.pdfErrorMessage = 'canvas 2d unavailable';
      applyPdfChrome(doc);
      return;
    }
    applyPdfChrome(doc);
    const params = { canvasContext: context, viewport };
    if (ratio !== 1) params.transform = [ratio, 0, 0, ratio, 0, 0];
    try {
      rt.renderTask = page.render(params);
      await rt.renderTask.promise;
    } catch (e) {
      if (e && e.name === 'RenderingCancelledException') return;
      if (!current()) return;
      doc.pdfError = 'render';
      doc.pdfErrorMessage = messageOf(e);
      applyPdfChrome(doc);
      return;
    }
    if (!current()) return;
    rt.renderTask = null;
    rt.paintInterrupted = false;
    applyPdfChrome(doc);
  }

  async function openPdfFile(e, target, size, snap, serial, opts) {
    const doc = {
      __target: target, path: e.path, name: e.name, isPdf: true, viewMode: 'pdf', readOnly: true,
      page: 1, totalPages: 0, scale: 1, pdfFitWidth: true, pdfLoading: false, pdfError: null, pdfErrorMessage: '',
      size, totalSize: size, bytes: 0, mtime: null, mode: null, dirty: false, saving: false, editSerial: 0,
    };
    pdf.token++;
    const token = pdf.token;
    cancelPdfPaintFrame();
    destroyPdfDocument(false);
    if (readIsStale(serial, target, snap)) return false;
    if (size > Pdf.MAX_PDF_BYTES) {
      doc.pdfError = 'tooLarge';
      activatePdfView(doc);
      return true;
    }
    App.setStatus(t('status.opening'));
    let answer;
    try {
      answer = await readFor(target, e.path, { encoding: 'base64', maxBytes: Pdf.MAX_PDF_BYTES }, opts);
    } catch (error) {
      if (serial === _openSerial) App.setStatus();
      if (serial !== _openSerial || !isTargetAlive(target) || token !== pdf.token) return false;
      doc.pdfError = App.errCode(error) === 'ETOOLARGE' ? 'tooLarge' : 'read';
      doc.pdfErrorMessage = App.errMsg(error);
      activatePdfView(doc);
      return true;
    }
    if (serial === _openSerial) App.setStatus();
    if (readIsStale(serial, target, snap) || token !== pdf.token) return false;
    doc.totalSize = knownSize(answer.totalSize) !== null ? answer.totalSize : size;
    doc.size = doc.totalSize;
    doc.bytes = answer.bytes;
    doc.mtime = answer.mtime;
    doc.mode = answer.mode;
    const bytes = Pdf.base64ToBytes(answer.content);
    // activatePdfView clears the other previews; the token stays this document's.
    activatePdfView(doc);
    pdf.token = token;
    if (!bytes || bytes.length === 0) {
      doc.pdfError = 'invalid';
      applyPdfChrome(doc);
      return true;
    }
    loadPdfDocument(doc, bytes, token);
    recordRecent(doc);
    return true;
  }

  // The loaded document of the PDF preview (pdf.js's document object), or null.
  F.pdfDocument = function () {
    return pdf.runtime && pdf.runtime.doc ? pdf.runtime.doc : null;
  };

  // ---- Markdown reading view -----------------------------------------------------------------
  const MD_HEADING_SELECTOR = 'h1,h2,h3,h4,h5,h6';
  const MD_BLOCK_SELECTOR = 'p,li,td,th,h1,h2,h3,h4,h5,h6,pre,dt,dd,.md-fm-row';
  const MD_SKIP_TAGS = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'SVG']);
  const MD_SKIP_CLASSES = ['md-anchor', 'md-code-copy', 'md-code-lang', 'md-mermaid-view'];
  const L = Reading.LIMITS;

  const mdv = {
    token: 0,
    bound: false,
    previewBound: null,
    outline: [],
    find: null,
    images: null,
    scrollFrame: 0,
    restoreFrame: 0,
    lightboxOpener: null,
    lightboxKeys: null,
    hljs: null,
    mermaid: null,
  };

  const mdEls = () => byIds({
    host: 'markdown-host',
    preview: 'markdown-preview',
    outlineBtn: 'btn-md-outline',
    findBtn: 'btn-md-find',
    findbar: 'md-findbar',
    findInput: 'md-find-input',
    findCount: 'md-find-count',
    findPrev: 'md-find-prev',
    findNext: 'md-find-next',
    findClose: 'md-find-close',
    outline: 'md-outline',
    outlineList: 'md-outline-list',
    outlineEmpty: 'md-outline-empty',
    outlineCapped: 'md-outline-capped',
    outlineClose: 'md-outline-close',
    lightbox: 'md-lightbox',
    lightboxImg: 'md-lightbox-img',
    lightboxClose: 'md-lightbox-close',
  });

  function reducedMotion() {
    return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  function isPreviewVisible() {
    const doc = App.state.openFile;
    const s = mdEls();
    return filesViewVisible() && isTextDoc(doc) && doc.mdMode === 'preview' && !!s.preview && !s.preview.hidden;
  }
  F.isPreviewVisible = isPreviewVisible;

  function invalidateMarkdown() {
    mdv.token++;
    stopImageLoading();
  }

  function setMarkdownVisible(on) {
    const s = mdEls();
    if (s.host) s.host.hidden = !on;
    if (s.preview) s.preview.hidden = !on;
    if (!on) resetReadingState();
  }
  F.setMarkdownVisible = setMarkdownVisible;

  function resetReadingState() {
    closeMermaidPreview(false);
    if (mdv.restoreFrame) cancelAnimationFrame(mdv.restoreFrame);
    if (mdv.scrollFrame) cancelAnimationFrame(mdv.scrollFrame);
    mdv.restoreFrame = 0;
    mdv.scrollFrame = 0;
    mdv.outline = [];
    clearFindHighlights();
    if (mdv.find && mdv.find.timer) clearTimeout(mdv.find.timer);
    mdv.find = null;
    const s = mdEls();
    if (s.findbar) s.findbar.hidden = true;
    if (s.findInput) s.findInput.value = '';
    if (s.findCount) {
      s.findCount.textContent = '';
      s.findCount.removeAttribute('title');
    }
    if (s.host) s.host.classList.remove('find-open');
    if (s.findBtn) s.findBtn.setAttribute('aria-expanded', 'false');
    if (s.outline) s.outline.hidden = true;
    if (s.outlineList) s.outlineList.replaceChildren();
    if (s.outlineBtn) s.outlineBtn.setAttribute('aria-expanded', 'false');
    stopImageLoading();
  }
  F.resetReadingState = resetReadingState;

  F.renderMarkdownPreview = function () {
    const doc = App.state.openFile;
    const s = mdEls();
    if (!isTextDoc(doc) || !doc.markdown || doc.mdMode !== 'preview' || !s.preview) return;
    closeMermaidPreview(false);
    if (isPreviewVisible()) capturePreviewScroll(doc);
    mdv.token++;
    const token = mdv.token;
    closeImagePreview(false);
    resetReadingState();
    const ed = editor();
    s.preview.innerHTML = Md.render(ed ? ed.value : doc.content);
    applyI18n(s.preview);
    enhancePreview(s);
    buildOutline();
    enhanceCodeBlocks(token, doc);
    loadMarkdownImages(token, doc);
    renderMermaid(s.preview, token);
    restorePreviewScroll(doc);
    syncOutlineActive();
  };

  function enhancePreview(s) {
    bindReadingTools();
    for (const img of s.preview.querySelectorAll('img.md-img')) {
      img.setAttribute('role', 'button');
      if (!img.hasAttribute('tabindex')) img.setAttribute('tabindex', '0');
    }
    if (mdv.previewBound !== s.preview) {
      mdv.previewBound = s.preview;
      s.preview.addEventListener('click', onPreviewClick);
      s.preview.addEventListener('keydown', onPreviewKey);
      s.preview.addEventListener('scroll', onPreviewScroll, { passive: true });
    }
  }

  // ---- Reading position ----
  function paneTop(preview) {
    return preview.getBoundingClientRect().top;
  }

  function captureSourceScroll(doc) {
    const ed = editor();
    if (!ed || !doc.mdScroll) return;
    if (ed.clientHeight > 0) doc.mdScroll.sourceRatio = Reading.scrollRatio(ed.scrollTop, ed.scrollHeight, ed.clientHeight);
    doc.mdScroll.fromSource = true;
  }

  function capturePreviewScroll(doc) {
    const s = mdEls();
    const p = s.preview;
    if (!p || !doc || !doc.mdScroll || p.hidden || p.clientHeight === 0 || p.offsetParent === null) return;
    doc.mdScroll.previewRatio = Reading.scrollRatio(p.scrollTop, p.scrollHeight, p.clientHeight);
    const line = paneTop(p) + L.READING_LINE_PX;
    const heads = Array.from(p.querySelectorAll(MD_HEADING_SELECTOR)).filter((h) => h.id);
    const tops = heads.map((h) => h.getBoundingClientRect().top);
    const i = Reading.lastPassed(tops, line);
    if (i >= 0) {
      doc.mdScroll.anchorId = heads[i].id;
      doc.mdScroll.anchorOffset = tops[i] - line;
    } else {
      doc.mdScroll.anchorId = null;
      doc.mdScroll.anchorOffset = 0;
    }
  }

  // An element of the rendered document by id: never the preview itself, never outside it.
  function previewElementById(preview, id) {
    if (!id || !preview) return null;
    const found = preview.querySelector('[id="' + String(id).replace(/["\\]/g, '\\$&') + '"]');
    return found && found !== preview ? found : null;
  }

  function restorePreviewScroll(doc) {
    const s = mdEls();
    const p = s.preview;
    if (!p || !doc.mdScroll) return;
    const st = doc.mdScroll;
    if (st.fromSource) {
      st.fromSource = false;
      p.scrollTop = Reading.scrollTopFor(st.sourceRatio, p.scrollHeight, p.clientHeight);
      return;
    }
    const anchor = previewElementById(p, st.anchorId);
    if (anchor) {
      const line = paneTop(p) + L.READING_LINE_PX;
      p.scrollTop += anchor.getBoundingClientRect().top - line - st.anchorOffset;
    } else {
      p.scrollTop = Reading.scrollTopFor(st.previewRatio, p.scrollHeight, p.clientHeight);
    }
  }

  function restoreEditorScroll(doc) {
    if (mdv.restoreFrame) cancelAnimationFrame(mdv.restoreFrame);
    mdv.restoreFrame = requestAnimationFrame(() => {
      mdv.restoreFrame = 0;
      if (App.state.openFile !== doc) return;
      const ed = editor();
      if (!ed) return;
      ed.scrollTop = Reading.scrollTopFor(doc.mdScroll.previewRatio, ed.scrollHeight, ed.clientHeight);
      F.syncGutter();
    });
  }

  function cancelPendingRestore() {
    if (mdv.restoreFrame) cancelAnimationFrame(mdv.restoreFrame);
    mdv.restoreFrame = 0;
  }

  function onPreviewScroll() {
    if (mdv.scrollFrame) return;
    mdv.scrollFrame = requestAnimationFrame(() => {
      mdv.scrollFrame = 0;
      const doc = App.state.openFile;
      if (!isPreviewVisible()) return;
      capturePreviewScroll(doc);
      syncOutlineActive();
    });
  }

  function recordAnchor(target) {
    const doc = App.state.openFile;
    if (!doc || !doc.mdScroll || !target.id) return;
    doc.mdScroll.anchorId = target.id;
    doc.mdScroll.anchorOffset = 0;
    cancelPendingRestore();
  }

  function scrollPaneTo(target, where) {
    const s = mdEls();
    const p = s.preview;
    const delta = target.getBoundingClientRect().top - paneTop(p);
    const top = where === 'third' ? p.scrollTop + delta - p.clientHeight / 3 : p.scrollTop + delta;
    p.scrollTo({ top: Math.max(0, top), behavior: reducedMotion() || where === 'third' ? 'auto' : 'smooth' });
  }

  // ---- Outline ----
  function buildOutline() {
    const s = mdEls();
    if (!s.preview || !s.outlineList) return;
    const heads = Array.from(s.preview.querySelectorAll(MD_HEADING_SELECTOR)).filter((h) => h.id);
    const capped = heads.length > L.MD_OUTLINE_MAX;
    const taken = heads.slice(0, L.MD_OUTLINE_MAX);
    const levels = taken.map((h) => Number(h.tagName.slice(1)));
    const min = levels.length ? Math.min(...levels) : 1;
    const items = [];
    const cells = [];
    taken.forEach((h, i) => {
      const clone = h.cloneNode(true);
      for (const a of clone.querySelectorAll('.md-anchor')) a.remove();
      const text = clone.textContent.replace(/\s+/g, ' ').trim() || t('md.outline.untitled');
      const indent = Reading.outlineIndent(levels[i], min);
      const button = el('button', {
        class: 'md-outline-item md-indent-' + indent,
        type: 'button',
        'data-md-id': h.id,
        title: text,
      }, text);
      items.push({ el: h, id: h.id, level: levels[i], text, indent, button });
      cells.push(el('li', { class: 'md-outline-cell' }, button));
    });
    mdv.outline = items;
    s.outlineList.replaceChildren(...cells);
    if (s.outlineEmpty) s.outlineEmpty.hidden = items.length > 0;
    if (s.outlineCapped) {
      s.outlineCapped.hidden = !capped;
      s.outlineCapped.textContent = capped ? t('md.outline.capped', { n: L.MD_OUTLINE_MAX }) : '';
    }
  }

  function syncOutlineActive() {
    const s = mdEls();
    const p = s.preview;
    if (!p || !mdv.outline.length || p.clientHeight === 0) return;
    const line = paneTop(p) + L.READING_LINE_PX;
    const tops = mdv.outline.map((o) => o.el.getBoundingClientRect().top);
    const current = Reading.lastPassed(tops, line);
    mdv.outline.forEach((o, i) => {
      if (i === current) o.button.setAttribute('aria-current', 'location');
      else o.button.removeAttribute('aria-current');
    });
  }

  function openOutline() {
    if (!isPreviewVisible()) return;
    const s = mdEls();
    closeFind(false);
    s.outline.hidden = false;
    s.outlineBtn.setAttribute('aria-expanded', 'true');
    syncOutlineActive();
    const first = s.outlineList.querySelector('.md-outline-item');
    (first || s.outlineClose).focus();
  }

  function closeOutline(returnFocus) {
    const s = mdEls();
    if (!s.outline || s.outline.hidden) return;
    s.outline.hidden = true;
    s.outlineBtn.setAttribute('aria-expanded', 'false');
    if (returnFocus) s.outlineBtn.focus();
  }

  function toggleOutline() {
    const s = mdEls();
    if (s.outline && !s.outline.hidden) closeOutline(true);
    else openOutline();
  }

  function outlineJump(id) {
    const s = mdEls();
    const target = previewElementById(s.preview, id);
    if (!target) return;
    scrollPaneTo(target, 'top');
    recordAnchor(target);
    closeOutline(true);
  }

  function onOutlineKey(ev) {
    const s = mdEls();
    const items = Array.from(s.outlineList.querySelectorAll('.md-outline-item'));
    const at = items.indexOf(document.activeElement);
    let next = null;
    if (ev.key === 'ArrowDown') next = items[at < 0 ? 0 : Math.min(items.length - 1, at + 1)];
    else if (ev.key === 'ArrowUp') next = items[at < 0 ? items.length - 1 : Math.max(0, at - 1)];
    else if (ev.key === 'Home') next = items[0];
    else if (ev.key === 'End') next = items[items.length - 1];
    else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      closeOutline(true);
      return;
    } else if (ev.key === 'Enter' && at >= 0) {
      ev.preventDefault();
      outlineJump(items[at].getAttribute('data-md-id'));
      return;
    }
    if (next) {
      ev.preventDefault();
      next.focus();
    }
  }

  // ---- Find ----
  function highlightRegistry() {
    return typeof CSS !== 'undefined' && CSS.highlights && typeof window.Highlight === 'function' ? CSS.highlights : null;
  }

  function clearFindHighlights() {
    const reg = highlightRegistry();
    if (reg) {
      reg.delete('md-find');
      reg.delete('md-find-current');
    }
  }

  function newFindState() {
    return { query: null, matches: [], current: -1, token: 0, timer: 0, capped: null, tooLong: false, noHighlight: !highlightRegistry() };
  }

  function openFind() {
    if (!isPreviewVisible()) return;
    const s = mdEls();
    closeOutline(false);
    if (!mdv.find) mdv.find = newFindState();
    s.findbar.hidden = false;
    s.host.classList.add('find-open');
    s.findBtn.setAttribute('aria-expanded', 'true');
    s.findInput.focus();
    s.findInput.select();
    if (s.findInput.value !== mdv.find.query) runMarkdownFind(s.findInput.value);
  }

  function closeFind(returnFocus) {
    const s = mdEls();
    if (mdv.find && mdv.find.timer) clearTimeout(mdv.find.timer);
    if (mdv.find) {
      mdv.find.matches = [];
      mdv.find.query = null;
    }
    clearFindHighlights();
    if (!s.findbar) return;
    const wasOpen = !s.findbar.hidden;
    s.findbar.hidden = true;
    s.host.classList.remove('find-open');
    s.findBtn.setAttribute('aria-expanded', 'false');
    s.findCount.textContent = '';
    s.findCount.removeAttribute('title');
    s.findInput.value = '';
    if (returnFocus && wasOpen) s.findBtn.focus();
  }

  function skippedElement(n) {
    return MD_SKIP_TAGS.has(n.tagName.toUpperCase()) || n.hidden ||
      (!!n.classList && MD_SKIP_CLASSES.some((c) => n.classList.contains(c)));
  }

  function insideSkipped(node, root) {
    for (let n = node; n && n !== root; n = n.parentNode) {
      if (n.nodeType === 1 && skippedElement(n)) return true;
    }
    return false;
  }

  function runMarkdownFind(query) {
    const s = mdEls();
    if (!mdv.find) mdv.find = newFindState();
    const f = mdv.find;
    f.token++;
    f.matches = [];
    f.current = -1;
    f.capped = null;
    f.tooLong = false;
    f.query = query;
    clearFindHighlights();
    const q = Reading.findQuery(query);
    if (q.kind === 'empty') {
      paintFindCount();
      return;
    }
    if (q.kind === 'tooLong') {
      f.tooLong = true;
      paintFindCount();
      return;
    }
    if (q.kind === 'ok') scanForMatches(s.preview, q.pattern, f);
    if (f.matches.length) {
      f.current = 0;
      paintFindHighlights();
      scrollToMatch();
    }
    paintFindCount();
  }

  function scanForMatches(preview, pattern, f) {
    let nodes = 0;
    let chars = 0;
    const blocks = preview.querySelectorAll(MD_BLOCK_SELECTOR);
    for (const block of blocks) {
      if (insideSkipped(block, preview)) continue;
      const texts = [];
      let stop = false;
      const walker = document.createTreeWalker(block, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
        acceptNode(n) {
          if (n.nodeType === 1) {
            if (n !== block && (n.matches(MD_BLOCK_SELECTOR) || skippedElement(n))) return NodeFilter.FILTER_REJECT;
            return NodeFilter.FILTER_SKIP;
          }
          return NodeFilter.FILTER_ACCEPT;
        },
      });
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const len = n.data.length;
        if (len === 0) continue;
        if (nodes >= L.MD_FIND_MAX_NODES) {
          f.capped = 'nodes';
          stop = true;
          break;
        }
        if (chars + len > L.MD_FIND_MAX_CHARS) {
          f.capped = 'chars';
          stop = true;
          break;
        }
        nodes++;
        chars += len;
        texts.push(n);
      }
      if (texts.length) {
        const lengths = texts.map((n) => n.data.length);
        const text = texts.map((n) => n.data).join('');
        const room = L.MD_FIND_MAX_MATCHES - f.matches.length;
        const found = Reading.matchesIn(text, pattern, room);
        for (const [a, b] of found.ranges) {
          const ranges = Reading.mapRangeSegments(lengths, a, b).map((seg) => {
            const r = document.createRange();
            r.setStart(texts[seg.node], seg.start);
            r.setEnd(texts[seg.node], seg.end);
            return r;
          });
          if (ranges.length) f.matches.push({ ranges, block });
        }
        if (found.more) {
          f.capped = 'matches';
          stop = true;
        }
      }
      if (stop) break;
    }
  }

  function paintFindHighlights() {
    const reg = highlightRegistry();
    const f = mdv.find;
    if (!reg || !f) return;
    const others = [];
    let current = [];
    f.matches.forEach((m, i) => {
      if (i === f.current) current = m.ranges;
      else others.push(...m.ranges);
    });
    reg.set('md-find', new window.Highlight(...others));
    reg.set('md-find-current', new window.Highlight(...current));
  }

  function scrollToMatch() {
    const f = mdv.find;
    const s = mdEls();
    if (!f || f.current < 0 || !f.matches[f.current]) return;
    const rect = f.matches[f.current].ranges[0].getBoundingClientRect();
    const p = s.preview;
    const top = p.scrollTop + rect.top - paneTop(p) - p.clientHeight / 3;
    p.scrollTop = Math.max(0, top);
    cancelPendingRestore();
  }

  function paintFindCount() {
    const s = mdEls();
    const f = mdv.find;
    if (!s.findCount || !f) return;
    let text = '';
    let tip = '';
    const total = f.matches.length;
    if (f.tooLong) {
      text = t('md.find.queryTooLong');
    } else if (f.query === null || f.query === '') {
      text = '';
    } else if (f.capped === 'matches') {
      text = (f.current + 1) + '/' + total + '+';
      tip = t('md.find.capped', { n: total });
    } else if (f.capped) {
      text = total ? (f.current + 1) + '/' + total : t('md.find.scanCapped');
      tip = t('md.find.scanCapped');
    } else if (total) {
      text = (f.current + 1) + '/' + total;
    } else {
      text = t('md.find.none');
    }
    if (f.noHighlight && text !== '') tip = tip ? tip + ' · ' + t('md.find.noHighlight') : t('md.find.noHighlight');
    s.findCount.textContent = text;
    if (tip) s.findCount.title = tip;
    else s.findCount.removeAttribute('title');
  }

  function stepFind(delta) {
    const f = mdv.find;
    if (!f || !f.matches.length) return;
    f.current = (f.current + delta + f.matches.length) % f.matches.length;
    paintFindHighlights();
    scrollToMatch();
    paintFindCount();
  }

  function onFindInput(ev) {
    if (ev.isComposing) return;
    if (!mdv.find) mdv.find = newFindState();
    const f = mdv.find;
    if (f.timer) clearTimeout(f.timer);
    f.timer = setTimeout(() => {
      f.timer = 0;
      if (mdv.find === f) runMarkdownFind(mdEls().findInput.value);
    }, L.FIND_DEBOUNCE_MS);
  }

  function onFindKey(ev) {
    if (ev.isComposing) return;
    if (ev.key === 'Enter') {
      ev.preventDefault();
      const f = mdv.find || (mdv.find = newFindState());
      if (f.timer) {
        clearTimeout(f.timer);
        f.timer = 0;
      }
      const value = mdEls().findInput.value;
      if (value !== f.query) runMarkdownFind(value);
      else stepFind(ev.shiftKey ? -1 : 1);
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      closeFind(true);
    }
  }

  F.refreshFindText = function () {
    paintFindCount();
    const s = mdEls();
    if (s.outlineCapped && !s.outlineCapped.hidden) s.outlineCapped.textContent = t('md.outline.capped', { n: L.MD_OUTLINE_MAX });
    if (s.host) applyI18n(s.host);
    if (s.preview) {
      for (const v of s.preview.querySelectorAll('.md-mermaid-view.md-mermaid-zoomable')) v.setAttribute('aria-label', t('md.mermaidZoom'));
    }
  };

  // ---- Images ----
  // The file behind an image reference of the document, or null (web and data images are
  // shown by the view itself).
  function resolveRemoteImage(docPath, reference) {
    let ref = String(reference === null || reference === undefined ? '' : reference).trim();
    const hash = ref.indexOf('#');
    if (hash >= 0) ref = ref.slice(0, hash);
    const query = ref.indexOf('?');
    if (query >= 0) ref = ref.slice(0, query);
    if (ref === '') return null;
    try {
      ref = decodeURIComponent(ref);
    } catch (_) {
      // Kept as written.
    }
    const doc = App.state.openFile;
    if (windowsLocal(doc ? doc.__target : F.targetId())) {
      ref = ref.replace(/\\/g, '/');
      if (/^[A-Za-z]:\//.test(ref)) return normalizeRemote('/' + ref);
      if (/^\/[A-Za-z]:\//.test(ref)) return normalizeRemote(ref);
    }
    if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(ref)) return null;
    if (ref.startsWith('/')) return normalizeRemote(ref);
    return normalizeRemote(join(dirname(normalizeRemote(docPath)), ref));
  }
  F.resolveRemoteImage = resolveRemoteImage;

  function stopImageLoading() {
    const st = mdv.images;
    mdv.images = null;
    if (st && st.observer) st.observer.disconnect();
  }

  function imageFailed(img, message) {
    if (!img.isConnected) return;
    const text = t('md.imageFailed', { path: img.getAttribute('data-md-src') || '' }) + (message ? ' (' + message + ')' : '');
    img.replaceWith(el('span', { class: 'md-img-error' }, text));
  }

  function loadMarkdownImages(token, doc) {
    stopImageLoading();
    const s = mdEls();
    if (!doc || !isTargetAlive(doc.__target) || !s.preview) return;
    const imgs = Array.from(s.preview.querySelectorAll('img.md-img[data-md-src]'));
    if (!imgs.length) return;
    const st = { token, doc, target: doc.__target, preview: s.preview, queue: [], active: 0, observer: null };
    mdv.images = st;
    const live = () => mdv.images === st && mdv.token === st.token && App.state.openFile === st.doc && isTargetAlive(st.target);
    const pump = () => {
      while (live() && st.active < L.MD_IMAGE_CONCURRENCY && st.queue.length) {
        const job = st.queue.shift();
        st.active++;
        readImage(job).finally(() => {
          st.active--;
          pump();
          if (live()) syncOutlineActive();
        });
      }
    };
    const readImage = async (job) => {
      const { img, path, mime } = job;
      if (!live() || !img.isConnected || !img.hasAttribute('data-md-src')) return;
      if (!path || !mime) {
        imageFailed(img, '');
        return;
      }
      try {
        const answer = await api.fs.read(st.target, path, { encoding: 'base64', maxBytes: IMAGE_PREVIEW_MAX_BYTES });
        if (!live() || !img.isConnected || !img.hasAttribute('data-md-src')) return;
        const url = 'data:' + mime + ';base64,' + (answer.content || '');
        img.setAttribute('src', url);
        img.removeAttribute('data-md-src');
        img.removeAttribute('aria-busy');
        st.doc.mdImageCache.set(path, url);
      } catch (e) {
        if (live()) imageFailed(img, App.errMsg(e));
      }
    };
    const enqueue = (job) => {
      if (job.queued) return;
      job.queued = true;
      st.queue.push(job);
      pump();
    };
    const jobs = new Map();
    if (typeof IntersectionObserver === 'function') {
      st.observer = new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          st.observer.unobserve(entry.target);
          const job = jobs.get(entry.target);
          if (job) enqueue(job);
        }
      }, { root: s.preview, rootMargin: L.IMAGE_MARGIN_PX + 'px 0px' });
    }
    for (const img of imgs) {
      const src = img.getAttribute('data-md-src');
      if (/^https?:/i.test(src) || /^data:image\//i.test(src)) {
        img.setAttribute('src', src);
        img.removeAttribute('data-md-src');
        continue;
      }
      const path = resolveRemoteImage(doc.path, src);
      const mime = path ? mimeFor(path) : null;
      if (path && doc.mdImageCache.has(path)) {
        img.setAttribute('src', doc.mdImageCache.get(path));
        img.removeAttribute('data-md-src');
        continue;
      }
      img.setAttribute('aria-busy', 'true');
      const job = { img, path, mime, queued: false };
      jobs.set(img, job);
      if (st.observer) st.observer.observe(img);
      else enqueue(job);
    }
  }

  // ---- Links, lightbox and copy ----
  function scrollPreviewToId(id) {
    const s = mdEls();
    let decoded = id;
    try {
      decoded = decodeURIComponent(id);
    } catch (_) {
      decoded = id;
    }
    const target = previewElementById(s.preview, decoded) || previewElementById(s.preview, id);
    if (!target) return false;
    scrollPaneTo(target, 'top');
    recordAnchor(target);
    return true;
  }

  function scrollToHeading(anchor) {
    const heading = anchor.closest(MD_HEADING_SELECTOR);
    if (!heading || !heading.id) return;
    scrollPaneTo(heading, 'top');
    recordAnchor(heading);
    try {
      history.replaceState(history.state, '', '#' + heading.id);
    } catch (_) {
      // The location is only a convenience.
    }
  }

  async function openMarkdownFileLink(link) {
    const doc = App.state.openFile;
    if (!doc) return;
    const targetText = link.getAttribute('data-md-href') || '';
    const hash = targetText.indexOf('#');
    const pathPart = hash >= 0 ? targetText.slice(0, hash) : targetText;
    const fragment = hash >= 0 ? targetText.slice(hash + 1) : '';
    if (pathPart === '') {
      if (fragment) scrollPreviewToId(fragment);
      return;
    }
    const path = resolveRemoteImage(doc.path, pathPart);
    if (!path) {
      App.toast(() => t('files.openFailed'), { type: 'error' });
      return;
    }
    const target = doc.__target;
    await F.openFile({ __target: target, path, name: basename(path), type: 'file' });
    const now = App.state.openFile;
    if (fragment && now && now.__target === target && now.path === path && now.mdMode === 'preview') scrollPreviewToId(fragment);
  }

  function openImagePreview(img) {
    const s = mdEls();
    if (!img.getAttribute('src') || !s.lightbox) return;
    closeMermaidPreview(true);
    s.lightboxImg.setAttribute('src', img.getAttribute('src'));
    s.lightboxImg.alt = img.alt || '';
    s.lightbox.hidden = false;
    mdv.lightboxOpener = img;
    s.lightboxClose.focus();
    mdv.lightboxKeys = (ev) => {
      if (ev.key === 'Tab') {
        ev.preventDefault();
        s.lightboxClose.focus();
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        closeImagePreview(true);
      }
    };
    document.addEventListener('keydown', mdv.lightboxKeys, true);
  }

  function closeImagePreview(restoreFocus) {
    const s = mdEls();
    if (mdv.lightboxKeys) document.removeEventListener('keydown', mdv.lightboxKeys, true);
    mdv.lightboxKeys = null;
    if (!s.lightbox || s.lightbox.hidden) return;
    s.lightboxImg.removeAttribute('src');
    s.lightboxImg.alt = '';
    s.lightbox.hidden = true;
    const opener = mdv.lightboxOpener;
    mdv.lightboxOpener = null;
    if (restoreFocus && opener && opener.isConnected) opener.focus({ preventScroll: true });
  }

  const _copyTimers = new WeakMap();

  function copyFeedback(button) {
    button.classList.add('copied');
    const use = button.querySelector('use');
    const label = button.querySelector('[data-i18n]');
    if (use) use.setAttribute('href', '#i-check');
    if (label) {
      label.setAttribute('data-i18n', 'md.copied');
      label.textContent = t('md.copied');
    }
    clearTimeout(_copyTimers.get(button));
    _copyTimers.set(button, setTimeout(() => {
      button.classList.remove('copied');
      if (use) use.setAttribute('href', '#i-copy');
      if (label) {
        label.setAttribute('data-i18n', 'md.copy');
        label.textContent = t('md.copy');
      }
    }, L.COPY_FEEDBACK_MS));
  }

  function copyWithCommand(text) {
    const buffer = el('textarea', { class: 'terminal-copy-buffer', readonly: 'true' });
    buffer.value = text;
    document.body.appendChild(buffer);
    const sel = document.getSelection();
    let ok = false;
    try {
      buffer.select();
      ok = document.execCommand('copy');
    } catch (_) {
      ok = false;
    }
    buffer.remove();
    if (sel) sel.removeAllRanges();
    return ok;
  }

  async function copyCodeBlock(button) {
    const block = button.closest('.md-code');
    const code = block && block.querySelector('pre code');
    const text = code ? code.textContent : '';
    let ok = false;
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        await navigator.clipboard.writeText(text);
        ok = true;
      }
    } catch (_) {
      ok = false;
    }
    if (!ok) ok = copyWithCommand(text);
    if (ok) copyFeedback(button);
    else App.toast(() => t('md.copyFailed'), { type: 'error', timeout: L.COPY_FAILURE_MS });
  }

  // What a click on the preview follows, first match wins; web links keep their own action.
  const PREVIEW_LINKS = [
    ['a.md-anchor', scrollToHeading],
    ['a.md-inpage-link', (a) => scrollPreviewToId((a.getAttribute('href') || '').slice(1))],
    ['a.md-file-link', openMarkdownFileLink],
    ['img.md-img', openImagePreview],
  ];

  function onPreviewClick(ev) {
    const target = ev.target;
    if (!target || !target.closest) return;
    const copy = target.closest('.md-code-copy');
    if (copy) {
      ev.preventDefault();
      copyCodeBlock(copy);
      return;
    }
    const view = target.closest('.md-mermaid-view.md-mermaid-zoomable');
    if (view) {
      // A link inside the diagram keeps its own action and never opens the viewer.
      if (target.closest('a')) return;
      ev.preventDefault();
      openMermaidPreview(view);
      return;
    }
    for (const [selector, follow] of PREVIEW_LINKS) {
      const link = target.closest(selector);
      if (link) {
        ev.preventDefault();
        follow(link);
        return;
      }
    }
  }

  function onPreviewKey(ev) {
    if (ev.isComposing) return;
    const target = ev.target;
    if (!target || !target.matches) return;
    const activate = ev.key === 'Enter' || ev.key === ' ';
    if (activate && target.matches('img.md-img')) {
      ev.preventDefault();
      openImagePreview(target);
    } else if (activate && target.matches('.md-mermaid-view.md-mermaid-zoomable')) {
      ev.preventDefault();
      openMermaidPreview(target);
    } else if (ev.key === 'Enter' && target.matches('a.md-file-link')) {
      ev.preventDefault();
      openMarkdownFileLink(target);
    }
  }

  function layerOpen() {
    const lb = byId('md-lightbox');
    const dlg = byId('md-mermaid-dialog');
    return (lb && !lb.hidden) || (dlg && !dlg.hidden);
  }

  function onReadingShortcut(ev) {
    if (ev.isComposing || !isPreviewVisible() || layerOpen()) return;
    const mod = ev.ctrlKey || ev.metaKey;
    const key = (ev.key || '').toLowerCase();
    if (mod && !ev.shiftKey && !ev.altKey && key === 'f') {
      ev.preventDefault();
      openFind();
    } else if (mod && ev.shiftKey && !ev.altKey && key === 'o') {
      ev.preventDefault();
      toggleOutline();
    }
  }

  function onHostEscape(ev) {
    if (ev.key !== 'Escape' || ev.isComposing) return;
    const s = mdEls();
    const dlg = byId('md-mermaid-dialog');
    if (dlg && !dlg.hidden) return;
    if (s.findbar && !s.findbar.hidden) {
      ev.preventDefault();
      ev.stopPropagation();
      closeFind(true);
    } else if (s.outline && !s.outline.hidden) {
      ev.preventDefault();
      ev.stopPropagation();
      closeOutline(true);
    }
  }

  function bindReadingTools() {
    if (mdv.bound) return;
    mdv.bound = true;
    const s = mdEls();
    s.outlineBtn.addEventListener('click', toggleOutline);
    s.findBtn.addEventListener('click', openFind);
    s.findInput.addEventListener('input', onFindInput);
    s.findInput.addEventListener('keydown', onFindKey);
    s.findPrev.addEventListener('click', () => stepFind(-1));
    s.findNext.addEventListener('click', () => stepFind(1));
    s.findClose.addEventListener('click', () => closeFind(true));
    s.outlineClose.addEventListener('click', () => closeOutline(true));
    s.outlineList.addEventListener('click', (ev) => {
      const item = ev.target.closest && ev.target.closest('.md-outline-item');
      if (item) outlineJump(item.getAttribute('data-md-id'));
    });
    s.outline.addEventListener('keydown', onOutlineKey);
    s.host.addEventListener('keydown', onHostEscape);
    document.addEventListener('keydown', onReadingShortcut);
    s.lightbox.addEventListener('click', (ev) => {
      if (ev.target !== s.lightboxImg) closeImagePreview(true);
    });
    bindMermaidZoom();
  }

  // ---- Code colouring ----
  function loadScriptOnce(slot, src, global) {
    if (mdv[slot]) return mdv[slot];
    mdv[slot] = new Promise((resolve, reject) => {
      if (window[global]) {
        resolve(window[global]);
        return;
      }
      const script = document.createElement('script');
      script.src = assetUrl(src);
      script.onload = () => (window[global] ? resolve(window[global]) : reject(new Error(global + ' unavailable')));
      script.onerror = () => reject(new Error('Could not load ' + src));
      document.head.appendChild(script);
    });
    // A failed load stays failed for the page's life: blocks keep their plain text.
    mdv[slot].catch(() => {});
    return mdv[slot];
  }

  function enhanceCodeBlocks(token, doc) {
    const s = mdEls();
    const blocks = Array.from(s.preview.querySelectorAll('pre > code[data-md-lang]'))
      .filter((c) => !c.closest('.md-mermaid'));
    if (!blocks.length) return;
    loadScriptOnce('hljs', 'vendor/highlight/highlight.min.js', 'hljs').then((hljs) => {
      if (token !== mdv.token || App.state.openFile !== doc) return;
      const allowed = CodeRules.selectBlocks(blocks.map((b) => b.textContent.length));
      blocks.forEach((code, i) => {
        if (!allowed[i] || !code.isConnected) return;
        const lang = CodeRules.resolveLanguage(code.getAttribute('data-md-lang'), (l) => !!hljs.getLanguage(l));
        if (!lang) return;
        try {
          const out = hljs.highlight(code.textContent, { language: lang, ignoreIllegals: true });
          code.innerHTML = out.value;
          code.classList.add('hljs');
          code.removeAttribute('data-md-lang');
        } catch (_) {
          // The block stays plain.
        }
      });
    }, () => {});
  }

  // ---- Mermaid diagrams ----------------------------------------------------------------------
  const MERMAID_SOURCE_MAX = 49152;
  const SVG_REMOVED = new Set(['script', 'foreignobject', 'iframe', 'object', 'embed', 'audio', 'video', 'link',
    // Animation elements can rewrite an href after the cleaning; they never reach the page.
    'animate', 'set', 'animatemotion', 'animatetransform']);

  function cssVar(name, fallback) {
    const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || fallback;
  }

  function mermaidConfig() {
    const bg = cssVar('--bg', '#0a0e13');
    const s2 = cssVar('--surface-2', '#1c2430');
    const fg = cssVar('--fg', '#dce6f2');
    const accent = cssVar('--accent', '#2ee6a8');
    const s3 = cssVar('--surface-3', '#242d3b');
    const s1 = cssVar('--surface', '#141a22');
    const muted = cssVar('--fg-muted', '#93a0b4');
    const border = cssVar('--border', '#2a3544');
    return {
      startOnLoad: false,
      securityLevel: 'strict',
      htmlLabels: false,
      suppressErrorRendering: true,
      logLevel: 'fatal',
      fontFamily: cssVar('--sans', 'sans-serif'),
      theme: 'base',
      flowchart: { htmlLabels: false, useMaxWidth: true },
      sequence: { useMaxWidth: true },
      themeVariables: {
        darkMode: document.documentElement.getAttribute('data-theme') !== 'daylight',
        background: bg, edgeLabelBackground: bg,
        primaryColor: s2, mainBkg: s2, actorBkg: s2,
        primaryTextColor: fg, secondaryTextColor: fg, tertiaryTextColor: fg, textColor: fg, titleColor: fg,
        actorTextColor: fg, signalColor: fg, signalTextColor: fg, noteTextColor: fg,
        primaryBorderColor: accent, nodeBorder: accent, actorBorder: accent,
        secondaryColor: s3, noteBkgColor: s3,
        tertiaryColor: s1, clusterBkg: s1,
        lineColor: muted,
        clusterBorder: border, noteBorderColor: border,
      },
    };
  }

  const URL_REF = /url\(\s*(['"]?)(.*?)\1\s*\)/gi;

  function localUrlsOnly(text) {
    return String(text).replace(URL_REF, (whole, _q, inner) => (/^#[^\s]/.test(inner.trim()) ? whole : 'none'));
  }

  function escapeRe(s) {
    return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  // Gives every id below the root the diagram's own scope, so two diagrams of one page never
  // share a marker or gradient, and rewrites the references to them.
  function namespaceMermaidIds(root, renderId) {
    const scope = String(renderId || root.getAttribute('id') || 'mmd').replace(/[^A-Za-z0-9_-]/g, '-');
    const all = Array.from(root.querySelectorAll('[id]'));
    const taken = new Set(all.map((n) => n.getAttribute('id')));
    if (root.getAttribute('id')) taken.add(root.getAttribute('id'));
    const map = new Map();
    for (const node of all) {
      const old = node.getAttribute('id');
      if (map.has(old)) continue;
      let next = scope + '--' + old;
      for (let n = 2; taken.has(next); n++) next = scope + '--' + old + '-' + n;
      taken.add(next);
      map.set(old, next);
      node.setAttribute('id', next);
    }
    if (!map.size) return;
    const olds = Array.from(map.keys()).sort((a, b) => b.length - a.length);
    const hashRe = new RegExp('#(' + olds.map(escapeRe).join('|') + ')(?![A-Za-z0-9_-])', 'g');
    const urlRe = new RegExp('url\\(\\s*([\'"]?)#(' + olds.map(escapeRe).join('|') + ')\\1\\s*\\)', 'g');
    const timingRe = new RegExp('(^|[\\s;])(' + olds.map(escapeRe).join('|') + ')\\.', 'g');
    const rewriteCss = (text) => text.replace(hashRe, (_, id) => '#' + map.get(id));
    for (const node of [root, ...root.querySelectorAll('*')]) {
      if (node.localName === 'style') node.textContent = rewriteCss(node.textContent);
      for (const attr of Array.from(node.attributes)) {
        const name = attr.name;
        let value = attr.value;
        if (name === 'style') value = rewriteCss(value);
        value = value.replace(urlRe, (_, q, id) => 'url(' + q + '#' + map.get(id) + q + ')');
        if ((name === 'href' || name.endsWith(':href')) && value.startsWith('#') && map.has(value.slice(1))) {
          value = '#' + map.get(value.slice(1));
        }
        if (name === 'aria-labelledby' || name === 'aria-describedby') {
          value = value.split(/\s+/).map((id) => map.get(id) || id).join(' ');
        }
        if (name === 'begin' || name === 'end') value = value.replace(timingRe, (_, pre, id) => pre + map.get(id) + '.');
        if (value !== attr.value) node.setAttribute(name, value);
      }
    }
  }
  F.namespaceMermaidIds = namespaceMermaidIds;

  // Parses Mermaid's SVG text and keeps only what draws: no event attributes, no links out of
  // the picture, no external references, no scripts or embedded documents. Style attributes
  // become style-object values (the page's policy refuses style attributes).
  // Mermaid writes link addresses as xlink:href without declaring the prefix, which the XML
  // parser refuses; the declaration is added so such diagrams parse (their links are cleaned).
  function withXlinkPrefix(svgText) {
    const text = String(svgText);
    const open = /<svg\b[^>]*>/.exec(text);
    if (!open || /\sxmlns:xlink=/.test(open[0]) || !/\bxlink:/.test(text)) return text;
    return text.slice(0, open.index + 4) + ' xmlns:xlink="http://www.w3.org/1999/xlink"' + text.slice(open.index + 4);
  }

  function adoptMermaidSvg(svgText, renderId) {
    const parsed = new DOMParser().parseFromString(withXlinkPrefix(svgText), 'image/svg+xml');
    const root = parsed.documentElement;
    if (!root || root.localName !== 'svg' || parsed.getElementsByTagName('parsererror').length) return null;
    for (const node of Array.from(root.querySelectorAll('*'))) {
      if (SVG_REMOVED.has(node.localName.toLowerCase())) node.remove();
    }
    for (const node of [root, ...root.querySelectorAll('*')]) {
      for (const attr of Array.from(node.attributes)) {
        const name = attr.name.toLowerCase();
        if (name.startsWith('on')) {
          node.removeAttribute(attr.name);
        } else if ((name === 'href' || name.endsWith(':href')) && !attr.value.trim().startsWith('#')) {
          node.removeAttribute(attr.name);
        } else if (/url\(/i.test(attr.value)) {
          const clean = localUrlsOnly(attr.value);
          if (clean !== attr.value) node.setAttribute(attr.name, clean);
        }
      }
      if (node.localName === 'style') node.textContent = localUrlsOnly(node.textContent);
    }
    namespaceMermaidIds(root, renderId);
    const styles = [];
    [root, ...root.querySelectorAll('*')].forEach((node, i) => {
      if (node.hasAttribute('style')) {
        styles.push([i, node.getAttribute('style')]);
        node.removeAttribute('style');
      }
    });
    const adopted = document.importNode(root, true);
    const nodes = [adopted, ...adopted.querySelectorAll('*')];
    for (const [i, css] of styles) if (nodes[i]) nodes[i].style.cssText = css;
    return adopted;
  }
  F.adoptMermaidSvg = adoptMermaidSvg;

  function showMermaidError(block) {
    const view = block.querySelector('.md-mermaid-view');
    const src = block.querySelector('.md-mermaid-src');
    const error = block.querySelector('.md-mermaid-error');
    if (view) {
      for (const a of ['tabindex', 'role', 'aria-label']) view.removeAttribute(a);
      view.classList.remove('md-mermaid-zoomable');
      view.hidden = true;
      view.replaceChildren();
    }
    if (src) src.hidden = false;
    if (error) {
      error.textContent = t('md.mermaidFailed');
      error.hidden = false;
    }
  }

  async function renderMermaid(preview, token) {
    const blocks = Array.from(preview.querySelectorAll('.md-mermaid'));
    if (!blocks.length) return;
    let mermaid;
    try {
      mermaid = await loadScriptOnce('mermaid', 'vendor/mermaid.min.js', 'mermaid');
    } catch (_) {
      if (token === mdv.token) blocks.forEach(showMermaidError);
      return;
    }
    if (token !== mdv.token) return;
    try {
      mermaid.initialize(mermaidConfig());
    } catch (_) {
      blocks.forEach(showMermaidError);
      return;
    }
    let n = 0;
    for (const block of blocks) {
      if (token !== mdv.token) return;
      const code = block.querySelector('code');
      const view = block.querySelector('.md-mermaid-view');
      const source = code ? code.textContent : '';
      if (!view || source.length > MERMAID_SOURCE_MAX) {
        showMermaidError(block);
        continue;
      }
      const id = 'mmd' + token + 'x' + n++;
      let svg = null;
      try {
        const out = await mermaid.render(id, source);
        svg = out && out.svg;
      } catch (_) {
        svg = null;
      }
      for (const leftover of [document.getElementById(id), document.getElementById('d' + id)]) {
        if (leftover && !preview.contains(leftover)) leftover.remove();
      }
      if (token !== mdv.token) return;
      const adopted = svg ? adoptMermaidSvg(svg, id) : null;
      if (!adopted) {
        showMermaidError(block);
        continue;
      }
      view.replaceChildren(adopted);
      view.hidden = false;
      const src = block.querySelector('.md-mermaid-src');
      if (src) src.hidden = true;
      const error = block.querySelector('.md-mermaid-error');
      if (error) error.hidden = true;
      view.setAttribute('tabindex', '0');
      view.setAttribute('role', 'button');
      view.setAttribute('aria-label', t('md.mermaidZoom'));
      view.classList.add('md-mermaid-zoomable');
    }
    if (token === mdv.token) syncOutlineActive();
  }

  // ---- Diagram viewer ----
  let viewer = null;
  let _zoomBound = false;

  const viewerEls = () => byIds({
    dialog: 'md-mermaid-dialog',
    stage: 'md-mermaid-stage',
    percent: 'md-mermaid-percent',
    zoomOut: 'md-mermaid-zoom-out',
    zoomIn: 'md-mermaid-zoom-in',
    fit: 'md-mermaid-fit',
    actual: 'md-mermaid-actual',
    reset: 'md-mermaid-reset',
    close: 'md-mermaid-close',
  });

  function stageSize() {
    const s = viewerEls();
    return { w: s.stage.clientWidth, h: s.stage.clientHeight };
  }

  function writeView() {
    if (!viewer) return;
    const v = viewer.view;
    viewer.svg.setAttribute('viewBox', [v.x, v.y, v.w, v.h].join(' '));
    const s = viewerEls();
    const { w } = stageSize();
    if (s.percent) s.percent.textContent = Math.round(Zoom.clampScale(Zoom.scaleOf(v, w)) * 100) + '%';
  }

  function viewerCurrent() {
    if (!viewer) return false;
    if (viewer.token !== mdv.token || viewer.doc !== App.state.openFile) {
      closeMermaidPreview(false);
      return false;
    }
    return true;
  }

  function applyMermaidFit() {
    if (!viewerCurrent()) return;
    const { w, h } = stageSize();
    viewer.view = Zoom.fitViewBox(viewer.base, w, h).view;
    viewer.fit = true;
    writeView();
  }

  function actualMermaidSize() {
    if (!viewerCurrent()) return;
    const { w, h } = stageSize();
    viewer.view = Zoom.viewForScale(viewer.base, w, h, 1);
    viewer.fit = false;
    writeView();
  }

  function zoomMermaid(factor, ax, ay) {
    if (!viewerCurrent()) return;
    const { w, h } = stageSize();
    viewer.view = Zoom.zoomViewBox(viewer.view, w, h, factor, ax, ay);
    viewer.fit = false;
    writeView();
  }

  function openMermaidPreview(view) {
    const s = viewerEls();
    const svg = view && view.isConnected && !view.hidden ? view.querySelector(':scope > svg') : null;
    if (!svg || !s.dialog) return;
    closeImagePreview(false);
    closeMermaidPreview(false);
    const preview = byId('markdown-preview');
    const written = (name) => (svg.hasAttribute(name) ? svg.getAttribute(name) : null);
    let base = Zoom.parseViewBox(written('viewBox') || '');
    if (!base) {
      const w = parseFloat(written('width'));
      const h = parseFloat(written('height'));
      base = w > 0 && h > 0 && !/%/.test(written('width') || '') ? { x: 0, y: 0, w, h } : { x: 0, y: 0, w: 800, h: 600 };
    }
    viewer = {
      svg,
      parent: svg.parentNode,
      next: svg.nextSibling,
      opener: view,
      base,
      view: Object.assign({}, base),
      fit: true,
      token: mdv.token,
      doc: App.state.openFile,
      drag: null,
      viewBox: written('viewBox'),
      aspect: written('preserveAspectRatio'),
      scrollTop: preview ? preview.scrollTop : 0,
      resizeGen: 0,
      frames: [],
    };
    svg.setAttribute('preserveAspectRatio', 'xMidYMid meet');
    s.stage.replaceChildren(svg);
    s.dialog.hidden = false;
    document.addEventListener('keydown', onViewerKey, true);
    applyMermaidFit();
    s.close.focus();
  }
  F.openMermaidPreview = openMermaidPreview;

  function closeMermaidPreview(restoreFocus) {
    const s = viewerEls();
    document.removeEventListener('keydown', onViewerKey, true);
    const v = viewer;
    viewer = null;
    if (!v) {
      if (s.dialog && !s.dialog.hidden) s.dialog.hidden = true;
      return;
    }
    for (const f of v.frames) cancelAnimationFrame(f);
    if (v.drag && s.stage.hasPointerCapture && s.stage.hasPointerCapture(v.drag.id)) {
      s.stage.releasePointerCapture(v.drag.id);
    }
    s.stage.classList.remove('is-grabbing');
    for (const [name, value] of [['viewBox', v.viewBox], ['preserveAspectRatio', v.aspect]]) {
      if (value === null) v.svg.removeAttribute(name);
      else v.svg.setAttribute(name, value);
    }
    if (v.parent && v.parent.isConnected) {
      if (v.next && v.next.parentNode === v.parent) v.parent.insertBefore(v.svg, v.next);
      else v.parent.appendChild(v.svg);
    }
    s.stage.replaceChildren();
    if (restoreFocus && v.opener && v.opener.isConnected) v.opener.focus({ preventScroll: true });
    const preview = byId('markdown-preview');
    const sameView = () => preview && App.state.openFile === v.doc && mdv.token === v.token && isPreviewVisible();
    if (sameView()) {
      preview.scrollTop = v.scrollTop;
      requestAnimationFrame(() => {
        if (sameView()) preview.scrollTop = v.scrollTop;
      });
    }
    s.dialog.hidden = true;
    if (s.percent) s.percent.textContent = '100%';
  }
  F.closeMermaidPreview = closeMermaidPreview;

  function viewerFocusables() {
    const s = viewerEls();
    return Array.from(s.dialog.querySelectorAll('button, [tabindex="0"]'))
      .filter((n) => !n.disabled && !n.hidden && n.getClientRects().length > 0);
  }

  function onViewerKey(ev) {
    const s = viewerEls();
    if (!viewer || s.dialog.hidden || (App.ui && App.ui.mini) || ev.isComposing) return;
    const consume = () => {
      ev.preventDefault();
      ev.stopPropagation();
    };
    if (ev.key === 'Tab') {
      consume();
      const list = viewerFocusables();
      if (!list.length) return;
      const at = list.indexOf(document.activeElement);
      const next = ev.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at + 1) % list.length;
      list[next].focus();
    } else if (ev.key === 'Escape') {
      consume();
      closeMermaidPreview(true);
    } else if (ev.key === '+' || ev.key === '=') {
      consume();
      zoomMermaid(1.25, 0.5, 0.5);
    } else if (ev.key === '-') {
      consume();
      zoomMermaid(1 / 1.25, 0.5, 0.5);
    } else if (ev.key === '0') {
      consume();
      applyMermaidFit();
    }
  }

  function onViewerResize() {
    if (!viewer) return;
    const v = viewer;
    const gen = ++v.resizeGen;
    for (const f of v.frames) cancelAnimationFrame(f);
    v.frames = [];
    // The stage has its new size only after layout: recompute two frames later.
    v.frames.push(requestAnimationFrame(() => {
      v.frames.push(requestAnimationFrame(() => {
        if (viewer !== v || gen !== v.resizeGen) return;
        if (v.fit) applyMermaidFit();
        else writeView();
      }));
    }));
  }

  function bindMermaidZoom() {
    if (_zoomBound) return;
    _zoomBound = true;
    const s = viewerEls();
    if (!s.dialog) return;
    const on = (b, fn) => b && b.addEventListener('click', fn);
    on(s.zoomOut, () => zoomMermaid(0.8, 0.5, 0.5));
    on(s.zoomIn, () => zoomMermaid(1.25, 0.5, 0.5));
    on(s.fit, applyMermaidFit);
    on(s.reset, applyMermaidFit);
    on(s.actual, actualMermaidSize);
    on(s.close, () => closeMermaidPreview(true));
    s.stage.addEventListener('dblclick', applyMermaidFit);
    s.stage.addEventListener('wheel', (ev) => {
      if (!viewer || !(ev.ctrlKey || ev.metaKey)) return;
      ev.preventDefault();
      const rect = s.stage.getBoundingClientRect();
      const ax = rect.width > 0 ? (ev.clientX - rect.left) / rect.width : 0.5;
      const ay = rect.height > 0 ? (ev.clientY - rect.top) / rect.height : 0.5;
      zoomMermaid(ev.deltaY < 0 ? 1.1 : 1 / 1.1, ax, ay);
    }, { passive: false });
    s.stage.addEventListener('pointerdown', (ev) => {
      if (!viewer || ev.button !== 0) return;
      viewer.drag = { id: ev.pointerId, x: ev.clientX, y: ev.clientY };
      s.stage.setPointerCapture(ev.pointerId);
      s.stage.classList.add('is-grabbing');
    });
    s.stage.addEventListener('pointermove', (ev) => {
      if (!viewer || !viewer.drag || viewer.drag.id !== ev.pointerId) return;
      if (!viewerCurrent()) return;
      ev.preventDefault();
      const { w, h } = stageSize();
      const dx = w > 0 ? (ev.clientX - viewer.drag.x) / w : 0;
      const dy = h > 0 ? (ev.clientY - viewer.drag.y) / h : 0;
      viewer.drag.x = ev.clientX;
      viewer.drag.y = ev.clientY;
      viewer.view = Zoom.panViewBox(viewer.view, viewer.base, dx, dy);
      viewer.fit = false;
      writeView();
    });
    const endDrag = (ev) => {
      if (!viewer || !viewer.drag || viewer.drag.id !== ev.pointerId) return;
      viewer.drag = null;
      s.stage.classList.remove('is-grabbing');
    };
    s.stage.addEventListener('pointerup', endDrag);
    s.stage.addEventListener('pointercancel', endDrag);
    window.addEventListener('resize', onViewerResize);
  }

  // ---- Shell hooks ---------------------------------------------------------------------------
  F.onViewHidden = function () {
    closeMermaidPreview(false);
    closeImagePreview(false);
    closeFind(false);
    closeOutline(false);
    cancelPdfPaintFrame();
    const rt = pdf.runtime;
    if (rt && rt.renderTask) cancelPdfRender();
  };

  F.onViewShown = function () {
    if (App.ui && App.ui.mini) return;
    const doc = App.state.openFile;
    if (doc && doc.isPdf && !doc.pdfError && pdf.runtime && pdf.runtime.doc) {
      const rt = pdf.runtime;
      const token = pdf.token;
      cancelPdfPaintFrame();
      pdf.frame = requestAnimationFrame(() => {
        pdf.frame = 0;
        if (pdf.runtime !== rt || pdf.token !== token || App.state.openFile !== doc) return;
        const s = pdfEls();
        if (!s.stage || !s.stage.clientWidth) {
          rt.paintInterrupted = true;
          return;
        }
        if (rt.paintInterrupted || doc.pdfFitWidth) renderPdfPage(doc, token);
      });
    }
    F.syncGutter();
  };

  F.onLocaleChanged = function () {
    F.syncTargetChrome();
    F.updateTransferButton();
    F.renderRecent();
    repaintTree();
    const doc = App.state.openFile;
    if (!doc) return;
    if (doc.isImage) applyImageFileChrome(doc);
    else if (doc.isPdf) applyPdfChrome(doc);
    else if (doc.binary) renderHexView(doc);
    else {
      setInfo(textInfo(doc));
      refreshEditorActions();
      if (inStructuredView(doc)) F.renderStructuredView();
      F.refreshFindText();
    }
  };

  // ---- Wiring --------------------------------------------------------------------------------
  function bindPage() {
    const pane = byId('tree-pane');
    if (pane) {
      pane.addEventListener('click', onTreeClick);
      pane.addEventListener('mousedown', onTreeMouseDown);
    }
    const bannerDownload = byId('editor-banner-download');
    if (bannerDownload) bannerDownload.addEventListener('click', () => downloadOpenFile());
    const structuredDownload = byId('structured-download');
    if (structuredDownload) structuredDownload.addEventListener('click', () => downloadOpenFile());
    const viewToggle = byId('btn-file-view');
    if (viewToggle) viewToggle.addEventListener('click', () => F.toggleFileView());
    window.addEventListener('resize', () => {
      if (tree.list) tree.list.schedule();
      if (structured.list) structured.list.schedule();
    });
    F.updateTransferButton();
    F.renderRecent();
  }

  if (typeof document !== 'undefined' && document.getElementById && document.getElementById('view-files')) bindPage();
})();
