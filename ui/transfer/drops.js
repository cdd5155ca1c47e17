// Files dropped from the operating system onto the panel.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const P = App.transferShared;
  const { byId, panelVisible, addNative } = P;

  function insidePanel(x, y) {
    const panel = byId('transfer-panel');
    if (!panel || panel.hidden || !panelVisible()) return false;
    const r = panel.getBoundingClientRect();
    return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
  }

  function markDrop(on, count, x, y) {
    for (const id of ['transfer-drop', 'transfer-drop-compact']) {
      const n = byId(id);
      if (n) n.classList.toggle('drag-over', on);
    }
    const label = byId('transfer-drop-label');
    if (!label) return;
    if (!on || App.ui.mini) {
      label.hidden = true;
      return;
    }
    label.textContent = t('transfer.drop.release', { n: Math.max(1, count) });
    label.className = 'transfer-drop-label';
    label.style.left = x + 16 + 'px';
    label.style.top = y + 20 + 'px';
    label.hidden = false;
  }

  function cssPoint(payload) {
    const p = (payload && payload.position) || {};
    const ratio = window.devicePixelRatio || 1;
    return { x: (Number(p.x) || 0) / ratio, y: (Number(p.y) || 0) / ratio };
  }

  function onOsDrag(payload) {
    const { x, y } = cssPoint(payload);
    const paths = (payload && payload.paths) || [];
    if (insidePanel(x, y)) markDrop(true, paths.length, x, y);
    else markDrop(false);
  }

  function onOsDrop(payload) {
    markDrop(false);
    const { x, y } = cssPoint(payload);
    const paths = (payload && payload.paths) || [];
    if (insidePanel(x, y) && paths.length) addNative(paths);
  }

  Object.assign(P, { markDrop, onOsDrag, onOsDrop });
})();
