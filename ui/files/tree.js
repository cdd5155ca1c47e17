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
    rows: [], // flattened rows: a node, or {pseudo, text, depth, kind}
    list: null, // VirtualRows of the pane
    elements: new Map(), // drawn row elements by key
    located: null, // {path, until}
  };

  // A listing's nodes are made this many at a time, the page answering between: a folder of a
  // hundred thousand entries would otherwise hold it for the whole of one.
  const NODES_PER_SLICE = 5000;
  const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

  function entryType(entry) {
    return entry.type === 'symlink' || entry.type === 'dir' ? entry.type : 'file';
  }

  // The node takes the facade's entry itself, marked with its target: a listing is not copied
  // once more.
  function makeNode(entry, depth, parent, target) {
    entry.name = String(entry.name);
    entry.path = String(entry.path);
    entry.type = entryType(entry);
    entry.__target = target;
    return { entry, depth, parent, open: false, loaded: false, children: null, status: null, pending: null };
  }

  // The nodes of a listing, or null once `stale()` says it is no longer wanted.
  async function makeNodes(entries, depth, parent, target, stale) {
    const nodes = new Array(entries.length);
    for (let i = 0; i < entries.length; i++) {
      if (i > 0 && i % NODES_PER_SLICE === 0) {
        await nextTask();
        if (stale()) return null;
      }
      nodes[i] = makeNode(entries[i], depth, parent, target);
    }
    return stale() ? null : nodes;
  }

  function flatten() {
    const rows = [];
    const walk = (nodes) => {
      for (const node of nodes) {
        rows.push(node);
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

  // After a change of the rows (a listing, a folder opened or closed): flattens and draws.
  function repaintTree() {
    flatten();
    redrawTree();
  }

  // After a change of how rows look (the selections): draws the visible rows again.
  function redrawTree() {
    const list = ensureTreeList();
    if (list) list.render();
  }

  function rowKey(row) {
    return row.pseudo ? 'pseudo:' + row.kind + ':' + row.depth + ':' + row.text : 'node:' + row.entry.path;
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
      if (!node || (!row.pseudo && node._node !== row)) {
        node = row.pseudo ? buildPseudoRow(row) : buildNodeRow(row);
        node._node = row.pseudo ? null : row;
      }
      if (!row.pseudo) updateNodeRow(node, row);
      keep.set(key, node);
      children.push(node);
    }
    tree.elements = keep;
    // The same rows in the same order stay where they are: rows put back anew are laid out
    // again, and beside any other change of the page in that frame (the status line of the open
    // a click starts) the engine lays out and paints the whole window.
    const kids = win.children;
    if (kids.length !== children.length || children.some((c, i) => kids[i] !== c)) win.replaceChildren(...children);
  }

  function showTreePlaceholder(key, kind) {
    tree.generation++;
    tree.nodes = null;
    tree.elements = new Map();
    tree.placeholder = { key, kind };
    const pane = byId('tree-pane');
    if (pane) pane.scrollTop = 0;
    repaintTree();
  }

  // Paints a listing as the tree; false, painting nothing, when `stale()` or another painting
  // overtook it while its nodes were made.
  async function paintListing(entries, target, stale) {
    const generation = ++tree.generation;
    const nodes = await makeNodes(entries, 0, null, target,
      () => generation !== tree.generation || (typeof stale === 'function' && stale()));
    if (!nodes) return false;
    tree.placeholder = null;
    tree.elements = new Map();
    tree.nodes = nodes;
    if (!tree.nodes.length) tree.placeholder = { key: 'files.emptyDir', kind: 'empty' };
    const pane = byId('tree-pane');
    if (pane) pane.scrollTop = 0;
    repaintTree();
    return true;
  }

  // The first node, in tree order, that `test` holds for, or null.
  function findNode(test) {
    const walk = (nodes) => {
      for (const n of nodes || []) {
        if (test(n)) return n;
        const inside = n.children ? walk(n.children) : null;
        if (inside) return inside;
      }
      return null;
    };
    return walk(tree.nodes);
  }

  function nodeOfRow(rowEl) {
    if (!rowEl || !rowEl.classList || !rowEl.classList.contains('tree-node')) return null;
    if (rowEl._node) return rowEl._node;
    const path = rowEl.getAttribute('data-path');
    return findNode((n) => n.entry.path === path);
  }

  // Lists a directory row's children once; concurrent openings share the pending listing.
  function loadChildren(node) {
    if (node.loaded) return Promise.resolve(true);
    if (node.pending) return node.pending;
    const generation = tree.generation;
    const target = node.entry.__target;
    node.status = 'loading';
    repaintTree();
    const stale = () => generation !== tree.generation || !isTargetAlive(target);
    node.pending = api.fs.list(target, node.entry.path).then(
      async (answer) => {
        const children = stale() ? null : await makeNodes((answer && answer.entries) || [], node.depth + 1, node, target, stale);
        node.pending = null;
        if (!children) return false;
        node.children = children;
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
    redrawTree();
  }

  function clearSelection() {
    App.state.selected = null;
    App.state.selectedEntry = null;
    redrawTree();
  }

  Object.assign(P, { tree, repaintTree, redrawTree, showTreePlaceholder, paintListing, findNode, nodeOfRow,
    openDirNode, toggleDirNode, select, clearSelection });
})();
