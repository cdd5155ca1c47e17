// Start-up: the window's controls and events, the first snapshot, and App.transfer, the panel's
// interface to other modules; the last of the station's scripts.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const P = App.transferShared;
  const { S, byId, store, clampWidth, KEY_WIDTH, KEY_COLLAPSED, KEY_NOTICE, failure, connectionLabel,
    targetAvailability, availabilityText, entryById, displayOrder, onEvent, applyEvent, requestSnapshot,
    isDrawer, panelVisible, applyPanelState, toggle, bindResizer, buildPanel, renderTexts, renderList,
    closeMenu, addFromFiles, addSelectedFromFiles, addNative, sendEntriesTo, hasActiveJobs, markDrop, onOsDrag,
    onOsDrop } = P;

  let started = false;
  let channel = null;

  function bindGlobal() {
    const tog = byId('btn-transfer-toggle');
    if (tog) tog.addEventListener('click', toggle);
    const add = byId('btn-transfer-add');
    if (add) add.addEventListener('click', () => addSelectedFromFiles());
    const scrim = byId('transfer-scrim');
    if (scrim) {
      scrim.addEventListener('click', () => {
        S.drawerOpen = false;
        applyPanelState();
      });
    }
    window.addEventListener('resize', () => {
      closeMenu();
      applyPanelState();
    });
    document.addEventListener('scroll', () => closeMenu(), true);
    document.addEventListener('pointerdown', (ev) => {
      const menu = byId('transfer-menu');
      if (!S.menuEntry || !menu) return;
      if (menu.contains(ev.target) || (menu._button && menu._button.contains(ev.target))) return;
      closeMenu();
    }, true);
    document.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape') return;
      if (App.transferDrag && App.transferDrag.isActive && App.transferDrag.isActive()) return;
      const overlay = byId('modal-overlay');
      if (overlay && !overlay.hidden) return;
      if (S.menuEntry) {
        closeMenu();
        ev.preventDefault();
      } else if (isDrawer() && S.drawerOpen) {
        S.drawerOpen = false;
        applyPanelState();
        ev.preventDefault();
      }
    });
    api.on('file-drag-enter', onOsDrag);
    api.on('file-drag-over', onOsDrag);
    api.on('file-drag-leave', () => markDrop(false));
    api.on('file-drop', onOsDrop);
  }

  async function init() {
    if (started) return;
    started = true;
    S.width = clampWidth(store.get(KEY_WIDTH));
    // Collapsed until the user opens it: open at the window's default size, the panel would
    // leave the workspace too narrow for a terminal or a document.
    S.collapsed = store.get(KEY_COLLAPSED) !== '0';
    buildPanel();
    bindGlobal();
    bindResizer();
    applyPanelState();
    renderList();
    if (App.transferDrag && typeof App.transferDrag.init === 'function') App.transferDrag.init();
    try {
      channel = await api.transfer.subscribe(onEvent);
    } catch (e) {
      failure(e, () => t('transfer.init.failed'));
    }
    try {
      await requestSnapshot();
    } catch (e) {
      failure(e, () => t('transfer.init.failed'));
      return;
    }
    S.ready = true;
    const queued = S.pending;
    S.pending = [];
    for (const ev of queued) applyEvent(ev);
    renderList();
    if (store.get(KEY_NOTICE) !== '1') {
      store.set(KEY_NOTICE, '1');
      App.toast(() => t('transfer.settings.plain'), { type: 'warn', title: () => t('transfer.settings.plainTitle'), timeout: 12000 });
    }
  }

  App.transfer = {
    init,
    addSelectedFromFiles,
    addFromFiles,
    addNative,
    sendEntriesTo,
    entriesForIds: (ids) => (ids || []).map(entryById).filter(Boolean),
    idsForCard: (id) => (S.selection.has(id) && S.selection.size > 1 ? displayOrder().map((e) => e.id).filter((x) => S.selection.has(x)) : [id]),
    selectedIds: () => displayOrder().map((e) => e.id).filter((x) => S.selection.has(x)),
    connectionLabel,
    targetAvailability,
    availabilityText,
    onWorkspaceChanged: () => closeMenu(),
    onSessionState: () => {},
    onLocaleChanged: () => {
      closeMenu();
      renderTexts();
      renderList();
      applyPanelState();
      if (App.files && typeof App.files.updateTransferButton === 'function') App.files.updateTransferButton();
    },
    hasActiveJobs,
    closeMenu,
    markDrop,
    panelVisible,
    get channel() {
      return channel;
    },
    state: S,
  };
})();
