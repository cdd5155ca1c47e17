// The tree's multi-selection for the transfer station, and the clicks on the tree.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const F = App.files;
  const P = App.filesShared;
  const { byId, isTargetAlive, tree, redrawTree, nodeOfRow, toggleDirNode, select } = P;

  // ---- Multi-selection for the transfer station ---------------------------------------------
  P.transferSelection = new Set();
  P.transferAnchor = null;

  function selectableRows() {
    const out = [];
    for (const r of tree.rows) if (!r.pseudo && r.entry.type !== 'dir') out.push(r);
    return out;
  }

  F.updateTransferButton = function () {
    const btn = byId('btn-transfer-add');
    if (!btn) return;
    const n = P.transferSelection.size;
    const label = n > 0 ? t('transfer.add.selectedCount', { n }) : t('transfer.add.selected');
    const text = btn.querySelector('[data-role=label]') || btn;
    // Written only where they differ: a click on a row draws the button again, and its text
    // written anew beside the tree's change laid the whole page out and painted it again.
    setText(text, label);
    if (btn.disabled !== (n === 0)) btn.disabled = n === 0;
    setAttr(btn, 'title', t('transfer.add.selectedTitle'));
    setAttr(btn, 'aria-label', t('transfer.add.selectedTitle'));
  };

  function transferSelectionChanged() {
    redrawTree();
    F.updateTransferButton();
  }

  // The anchor stays: a Shift-click after a folder closed over it takes the clicked row alone.
  F.clearTransferSelection = function () {
    P.transferSelection = new Set();
    transferSelectionChanged();
  };

  function multiClick(node, ev) {
    const path = node.entry.path;
    if (ev.shiftKey) {
      const rows = selectableRows();
      const from = P.transferAnchor === null ? -1 : rows.findIndex((n) => n.entry.path === P.transferAnchor);
      const to = rows.indexOf(node);
      if (from < 0 || to < 0) {
        if (P.transferAnchor === null) P.transferSelection = new Set([path]);
        else P.transferSelection.add(path);
      } else {
        const [a, b] = from <= to ? [from, to] : [to, from];
        for (let i = a; i <= b; i++) P.transferSelection.add(rows[i].entry.path);
      }
    } else if (P.transferSelection.has(path)) {
      P.transferSelection.delete(path);
    } else {
      P.transferSelection.add(path);
    }
    P.transferAnchor = path;
    transferSelectionChanged();
  }

  function transferEntry(e) {
    return { path: e.path, name: e.name, size: typeof e.size === 'number' && Number.isFinite(e.size) ? e.size : 0, type: e.type };
  }

  // The selected files and links in tree order, also those inside folders closed since.
  F.selectedEntries = function () {
    const id = F.targetId();
    if (!isTargetAlive(id) || P.treeTargetId !== id) return [];
    const out = [];
    const walk = (nodes) => {
      for (const n of nodes || []) {
        if (n.entry.type !== 'dir' && P.transferSelection.has(n.entry.path)) out.push(transferEntry(n.entry));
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
    if (P.transferSelection.has(node.entry.path) && P.transferSelection.size > 1) {
      const visible = selectableRows().filter((n) => P.transferSelection.has(n.entry.path)).map((n) => transferEntry(n.entry));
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
      if (P.transferSelection.has(e.path)) P.transferSelection.delete(e.path);
      else P.transferSelection.add(e.path);
      P.transferAnchor = e.path;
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
    P.transferSelection = new Set([e.path]);
    P.transferAnchor = e.path;
    transferSelectionChanged();
    select(e);
    F.openFile(e);
  }

  function onTreeMouseDown(ev) {
    // A Shift-click must not select the page's text between the rows.
    if (ev.shiftKey && ev.target.closest && ev.target.closest('.tree-node')) ev.preventDefault();
  }

  Object.assign(P, { onTreeClick, onTreeMouseDown });
})();
