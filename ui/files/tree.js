// The tree of the file page: its model, the rows drawn from it, listing a directory row's
// children and the selected entry.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const P = App.filesShared;
  const { byId, errToast, displayPath, isTargetAlive, VirtualRows, cssPixels } = P;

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
      const on = P.transferSelection.has(e.path);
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

  Object.assign(P, { tree, repaintTree, showTreePlaceholder, paintListing, nodeOfRow, openDirNode,
    toggleDirNode, select, clearSelection });
})();
