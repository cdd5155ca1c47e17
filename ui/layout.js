// Layout panes: the connection sidebar and the file tree, their widths and collapsed states,
// drag resizing and their persistence in local storage.
(function () {
  'use strict';

  const App = window.App;
  const BOUNDS = {
    sidebar: { def: 264, min: 180, max: 460, key: 'nrv.sidebarWidth', prop: '--sidebar-w' },
    tree: { def: 300, min: 180, max: 640, key: 'nrv.treeWidth', prop: '--tree-w' },
  };

  function clamp(which, px) {
    const b = BOUNDS[which];
    const n = Math.round(Number(px));
    if (!Number.isFinite(n)) return b.def;
    return Math.min(b.max, Math.max(b.min, n));
  }

  function read(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (_) {
      return null;
    }
  }

  function readWidth(which) {
    const raw = read(BOUNDS[which].key);
    const n = raw === null ? NaN : parseInt(raw, 10);
    return Number.isNaN(n) ? BOUNDS[which].def : clamp(which, n);
  }

  const state = {
    sidebar: readWidth('sidebar'),
    tree: readWidth('tree'),
    sidebarCollapsed: read('nrv.sidebarCollapsed') === '1',
    treeCollapsed: read('nrv.treeCollapsed') === '1',
  };

  function persist() {
    try {
      const s = window.localStorage;
      s.setItem(BOUNDS.sidebar.key, String(state.sidebar));
      s.setItem(BOUNDS.tree.key, String(state.tree));
      s.setItem('nrv.sidebarCollapsed', state.sidebarCollapsed ? '1' : '0');
      s.setItem('nrv.treeCollapsed', state.treeCollapsed ? '1' : '0');
    } catch (_) {
      // The layout still works for the running page.
    }
  }

  const byId = (id) => document.getElementById(id);

  function apply() {
    const root = document.documentElement;
    root.style.setProperty('--sidebar-w', state.sidebar + 'px');
    root.style.setProperty('--tree-w', state.tree + 'px');
    const sidebar = byId('sidebar');
    if (sidebar) sidebar.classList.toggle('rail', state.sidebarCollapsed);
    const sbResizer = byId('sidebar-resizer');
    if (sbResizer) sbResizer.hidden = state.sidebarCollapsed;
    const tree = byId('tree-pane');
    if (tree) tree.hidden = state.treeCollapsed;
    const treeResizer = byId('tree-resizer');
    if (treeResizer) treeResizer.hidden = state.treeCollapsed;
    for (const id of ['btn-collapse-sidebar', 'btn-expand-sidebar']) {
      const b = byId(id);
      if (b) b.setAttribute('aria-expanded', state.sidebarCollapsed ? 'false' : 'true');
    }
    const treeBtn = byId('btn-toggle-tree');
    if (treeBtn) {
      treeBtn.classList.toggle('active', state.treeCollapsed);
      treeBtn.setAttribute('aria-pressed', state.treeCollapsed ? 'true' : 'false');
    }
  }

  function setSidebarWidth(px) {
    state.sidebar = clamp('sidebar', px);
    apply();
    persist();
    return state.sidebar;
  }

  function setTreeWidth(px) {
    state.tree = clamp('tree', px);
    apply();
    persist();
    return state.tree;
  }

  function toggle(field, force) {
    state[field] = force === undefined ? !state[field] : !!force;
    apply();
    persist();
    return state[field];
  }

  function wireResizer(id, which) {
    const handle = byId(id);
    if (!handle) return;
    let drag = null;
    handle.addEventListener('pointerdown', (ev) => {
      if (ev.button !== 0) return;
      ev.preventDefault();
      try {
        handle.setPointerCapture(ev.pointerId);
      } catch (_) {
        // Capture is a convenience; moves still arrive while over the handle.
      }
      handle.classList.add('active');
      drag = { x: ev.clientX, start: state[which] };
    });
    handle.addEventListener('pointermove', (ev) => {
      if (!drag) return;
      state[which] = clamp(which, drag.start + (ev.clientX - drag.x));
      apply();
    });
    const end = () => {
      if (!drag) return;
      drag = null;
      handle.classList.remove('active');
      persist();
    };
    handle.addEventListener('pointerup', end);
    handle.addEventListener('pointercancel', end);
    handle.addEventListener('dblclick', () => {
      state[which] = BOUNDS[which].def;
      apply();
      persist();
    });
  }

  App.layout = {
    state,
    apply,
    setSidebarWidth,
    setTreeWidth,
    toggleSidebar: (force) => toggle('sidebarCollapsed', force),
    toggleTree: (force) => toggle('treeCollapsed', force),
  };

  wireResizer('sidebar-resizer', 'sidebar');
  wireResizer('tree-resizer', 'tree');
  const on = (id, fn) => {
    const b = byId(id);
    if (b) b.addEventListener('click', fn);
  };
  on('btn-collapse-sidebar', () => App.layout.toggleSidebar(true));
  on('btn-expand-sidebar', () => App.layout.toggleSidebar(false));
  on('btn-toggle-tree', () => App.layout.toggleTree());
  apply();
})();
