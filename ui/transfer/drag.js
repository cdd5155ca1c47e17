// Drags inside the window for the transfer station: file tree rows dragged onto the panel are
// added to it, entry cards dragged onto a folder of the file tree (or its blank space, the
// current directory) are sent there. Pointer events, so nothing leaves the window.
(function () {
  'use strict';
  const App = window.App;

  const THRESHOLD_PX = 4;
  const SWALLOW_MS = 400;

  let bound = false;
  let watch = null; // {kind: 'card'|'row', x, y, source, started}
  let drag = null; // {kind, entries | ids, card}
  let target = null;
  let swallowUntil = 0;

  const byId = (id) => document.getElementById(id);
  const modalOpen = () => {
    const o = byId('modal-overlay');
    return !!o && !o.hidden;
  };

  function ghost(on, text, x, y) {
    const g = byId('transfer-drag-ghost');
    if (!g) return;
    if (!on || App.ui.mini) {
      g.hidden = true;
      return;
    }
    g.textContent = text;
    g.style.left = x + 14 + 'px';
    g.style.top = y + 14 + 'px';
    g.hidden = false;
  }

  function label(text, warn, x, y) {
    const l = byId('transfer-drop-label');
    if (!l) return;
    if (!text || App.ui.mini) {
      l.hidden = true;
      return;
    }
    l.textContent = text;
    l.className = 'transfer-drop-label' + (warn ? ' warn' : '');
    l.style.left = x + 16 + 'px';
    l.style.top = y + 20 + 'px';
    l.hidden = false;
  }

  function clearMarks() {
    for (const n of document.querySelectorAll('.transfer-drop-hot, .transfer-drop-disabled, .transfer-drop-cwd')) {
      n.classList.remove('transfer-drop-hot', 'transfer-drop-disabled', 'transfer-drop-cwd');
    }
    if (App.transfer && App.transfer.markDrop) App.transfer.markDrop(false);
    label(null);
  }

  function end() {
    if (drag && drag.card) drag.card.classList.remove('dragging');
    if (drag) swallowUntil = Date.now() + SWALLOW_MS;
    document.body.classList.remove('transfer-dragging');
    ghost(false);
    clearMarks();
    watch = null;
    drag = null;
    target = null;
  }

  function onDown(ev) {
    if (ev.button !== 0 || modalOpen()) return;
    const t0 = ev.target;
    if (t0.closest('#transfer-menu')) return;
    const card = t0.closest('.transfer-card');
    if (card) {
      if (t0.closest('button, input, label, a, .link, .transfer-check')) return;
      watch = { kind: 'card', x: ev.clientX, y: ev.clientY, source: card };
      return;
    }
    const row = t0.closest('#tree-pane .tree-node');
    if (row) {
      if (t0.closest('button, input, label, .tree-twisty, .tree-check')) return;
      const F = App.files;
      if (!F || !F.isTargetAlive(F.targetId())) return;
      watch = { kind: 'row', x: ev.clientX, y: ev.clientY, source: row };
    }
  }

  function begin(ev) {
    const w = watch;
    watch = null;
    if (w.kind === 'row') {
      const got = App.files.entriesForDrag(w.source);
      if (got.kind === 'dir') {
        App.toast(() => t('transfer.drag.folder'), { type: 'warn' });
        return;
      }
      if (!got.entries || !got.entries.length) return;
      drag = { kind: 'row', entries: got.entries, targetId: App.files.targetId() };
    } else {
      const id = w.source.getAttribute('data-id');
      const ids = App.transfer.idsForCard(id);
      const ready = App.transfer.entriesForIds(ids).filter((e) => e.status === 'ready').map((e) => e.id);
      if (!ready.length) return;
      drag = { kind: 'card', ids: ready, card: w.source };
      w.source.classList.add('dragging');
    }
    document.body.classList.add('transfer-dragging');
    move(ev);
  }

  function insidePanel(x, y) {
    const panel = byId('transfer-panel');
    if (!panel || panel.hidden) return false;
    const r = panel.getBoundingClientRect();
    return r.width > 0 && x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
  }

  function move(ev) {
    const x = ev.clientX;
    const y = ev.clientY;
    const n = drag.kind === 'row' ? drag.entries.length : drag.ids.length;
    ghost(true, drag.kind === 'row' ? t('transfer.drag.sourceCount', { n }) : t('transfer.drag.trayCount', { n }), x, y);
    clearMarks();
    target = null;
    if (drag.kind === 'row') {
      if (insidePanel(x, y)) {
        App.transfer.markDrop(true, n, x, y);
        target = { kind: 'panel' };
      }
      return;
    }
    const under = document.elementFromPoint(x, y);
    const pane = under && under.closest('#tree-pane');
    if (!pane) return;
    const connectionId = App.files.targetId();
    const av = App.transfer.targetAvailability(connectionId);
    const row = under.closest('.tree-node[data-kind="dir"]');
    const dir = row ? row.getAttribute('data-path') : App.state.cwd;
    if (!dir) return;
    if (row) row.classList.add(av.ok ? 'transfer-drop-hot' : 'transfer-drop-disabled');
    else pane.classList.add('transfer-drop-cwd');
    target = { kind: 'tree', connectionId, dir, av };
    if (av.ok) label(t('transfer.target.uploadTo', { dir }), false, x, y);
    else label(App.transfer.availabilityText(av), true, x, y);
  }

  function onMove(ev) {
    if (watch && !drag) {
      if (Math.abs(ev.clientX - watch.x) + Math.abs(ev.clientY - watch.y) < THRESHOLD_PX) return;
      begin(ev);
      if (drag) ev.preventDefault();
      return;
    }
    if (!drag) return;
    ev.preventDefault();
    move(ev);
  }

  function onUp() {
    if (!drag) {
      watch = null;
      return;
    }
    const d = drag;
    const tg = target;
    end();
    if (!tg) return;
    if (d.kind === 'row') {
      App.transfer.addFromFiles({ targetId: d.targetId, entries: d.entries });
      return;
    }
    if (!tg.av.ok) {
      App.toast(() => App.transfer.availabilityText(tg.av), { type: 'warn' });
      return;
    }
    App.transfer.sendEntriesTo(tg.connectionId, tg.dir, d.ids);
  }

  function onKey(ev) {
    if (ev.key !== 'Escape' || (!drag && !watch)) return;
    ev.stopPropagation();
    ev.preventDefault();
    end();
  }

  // The click that ends a drag must not select the row or card it lands on.
  function onClick(ev) {
    if (Date.now() > swallowUntil) return;
    if (!ev.target.closest || !ev.target.closest('.transfer-card, #tree-pane .tree-node')) return;
    swallowUntil = 0;
    ev.stopPropagation();
    ev.preventDefault();
  }

  function init() {
    if (bound) return;
    bound = true;
    document.addEventListener('pointerdown', onDown);
    document.addEventListener('pointermove', onMove);
    document.addEventListener('pointerup', onUp);
    document.addEventListener('pointercancel', () => end());
    window.addEventListener('blur', () => end());
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('click', onClick, true);
  }

  App.transferDrag = {
    init,
    cancel: () => end(),
    isActive: () => !!drag,
  };
})();
