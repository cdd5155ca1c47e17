// A card's menu: retry, send again, send to the current folder, remove.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const P = App.transferShared;
  const { S, byId, entryById, retryAllowed } = P;

  function closeMenu() {
    const menu = byId('transfer-menu');
    S.menuEntry = null;
    if (menu) {
      menu.hidden = true;
      menu.replaceChildren();
    }
  }

  function openMenu(id, button) {
    const e = entryById(id);
    const menu = byId('transfer-menu');
    if (!e || !menu || App.ui.mini) return;
    closeMenu();
    const items = [];
    const retryOk = retryAllowed(e);
    if (retryOk) {
      const fetch = e.status === 'error' || e.status === 'missing';
      items.push({ label: t(fetch ? 'transfer.menu.retryFetch' : 'transfer.menu.retrySend'), run: () => P.retry(id) });
    }
    const last = S.lastTargets.get(id);
    if (last && e.status === 'ready' && !retryOk) {
      items.push({ label: t('transfer.menu.retrySend'), run: () => P.sendEntriesTo(last.connectionId, last.targetDir, [id]) });
    }
    const active = App.state.activeId;
    if (e.status === 'ready' && !App.state.localActive && active && App.state.sessions[active] &&
        App.state.sessions[active].state === 'connected' && App.state.cwd) {
      const dir = App.state.cwd;
      items.push({ label: t('transfer.target.uploadTo', { dir }), run: () => P.sendEntriesTo(active, dir, [id]) });
    }
    menu.appendChild(el('div', { class: 'transfer-menu-head' }, e.name));
    for (const it of items) {
      menu.appendChild(el('button', {
        class: 'transfer-menu-item', type: 'button', role: 'menuitem', onclick: () => {
          closeMenu();
          it.run();
        },
      }, it.label));
    }
    if (items.length) menu.appendChild(el('div', { class: 'transfer-menu-sep', role: 'separator' }));
    menu.appendChild(el('button', {
      class: 'transfer-menu-item danger', type: 'button', role: 'menuitem', onclick: () => {
        closeMenu();
        P.removeEntry(id);
      },
    }, t('transfer.menu.remove')));
    S.menuEntry = id;
    menu._button = button;
    menu.hidden = false;
    const r = button.getBoundingClientRect();
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    let left = r.right - w;
    let top = r.bottom + 4;
    if (top + h > window.innerHeight - 8) top = r.top - 4 - h;
    left = Math.max(8, Math.min(left, window.innerWidth - 8 - w));
    top = Math.max(8, top);
    menu.style.left = left + 'px';
    menu.style.top = top + 'px';
  }

  Object.assign(P, { closeMenu, openMenu });
})();
