// The panel's layout: beside the workspace, or a drawer over a narrow window; its width and
// collapsed state, and the resizer.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const P = App.transferShared;
  const { S, byId, store, clampWidth, WIDTH_DEFAULT, DRAWER_MAX_WIDTH, KEY_WIDTH, KEY_COLLAPSED } = P;

  const isDrawer = () => window.innerWidth <= DRAWER_MAX_WIDTH;

  function panelVisible() {
    return isDrawer() ? S.drawerOpen : !S.collapsed;
  }

  function applyPanelState() {
    const panel = byId('transfer-panel');
    const resizer = byId('transfer-resizer');
    const scrim = byId('transfer-scrim');
    const toggle = byId('btn-transfer-toggle');
    if (!panel) return;
    const drawer = isDrawer();
    if (!drawer) S.drawerOpen = false;
    const visible = panelVisible();
    document.documentElement.style.setProperty('--transfer-w', S.width + 'px');
    panel.classList.toggle('drawer', drawer);
    panel.classList.toggle('open', drawer && S.drawerOpen);
    if (drawer) {
      panel.hidden = false;
      panel.style.width = Math.min(S.width, window.innerWidth - 48) + 'px';
      panel.inert = !S.drawerOpen;
      panel.setAttribute('aria-hidden', S.drawerOpen ? 'false' : 'true');
      if (resizer) resizer.hidden = true;
      if (scrim) scrim.hidden = !S.drawerOpen || !!App.ui.mini;
    } else {
      panel.hidden = S.collapsed;
      panel.style.width = '';
      panel.inert = false;
      panel.removeAttribute('aria-hidden');
      if (resizer) resizer.hidden = S.collapsed;
      if (scrim) scrim.hidden = true;
    }
    const toggleTitle = visible ? t('transfer.collapse') : t('transfer.expand');
    if (toggle) {
      toggle.classList.toggle('active', visible);
      toggle.setAttribute('aria-expanded', visible ? 'true' : 'false');
      toggle.title = toggleTitle;
      toggle.setAttribute('aria-label', toggleTitle);
    }
    const own = byId('transfer-collapse');
    if (own) {
      const label = drawer ? (S.drawerOpen ? t('transfer.close') : t('transfer.expand'))
        : S.collapsed ? t('transfer.expand') : t('transfer.collapse');
      own.title = label;
      own.setAttribute('aria-label', label);
    }
    document.body.classList.toggle('transfer-shown', visible && !drawer);
    document.body.classList.toggle('transfer-drawer-open', visible && drawer);
  }

  function toggle() {
    P.closeMenu();
    if (isDrawer()) {
      S.drawerOpen = !S.drawerOpen;
    } else {
      S.collapsed = !S.collapsed;
      store.set(KEY_COLLAPSED, S.collapsed ? '1' : '0');
    }
    applyPanelState();
  }

  function bindResizer() {
    const r = byId('transfer-resizer');
    if (!r) return;
    let drag = null;
    r.addEventListener('pointerdown', (ev) => {
      if (ev.button !== 0 || isDrawer()) return;
      ev.preventDefault();
      drag = { x: ev.clientX, w: S.width, id: ev.pointerId };
      try {
        r.setPointerCapture(ev.pointerId);
      } catch (_) {
        // capture is a nicety
      }
      r.classList.add('active');
    });
    r.addEventListener('pointermove', (ev) => {
      if (!drag) return;
      S.width = clampWidth(drag.w + (drag.x - ev.clientX));
      applyPanelState();
    });
    const end = () => {
      if (!drag) return;
      drag = null;
      r.classList.remove('active');
      store.set(KEY_WIDTH, String(S.width));
    };
    r.addEventListener('pointerup', end);
    r.addEventListener('pointercancel', end);
    r.addEventListener('dblclick', () => {
      S.width = WIDTH_DEFAULT;
      store.set(KEY_WIDTH, String(S.width));
      applyPanelState();
    });
  }

  Object.assign(P, { isDrawer, panelVisible, applyPanelState, toggle, bindResizer });
})();
