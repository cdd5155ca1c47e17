// The panel's frame: head, warning, drop zones, list and foot, and their texts.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const P = App.transferShared;
  const { S, byId, toggle } = P;

  function buildPanel() {
    const panel = byId('transfer-panel');
    panel.replaceChildren();
    const gear = el('button', { id: 'transfer-settings', class: 'icon-btn tiny', type: 'button', onclick: () => P.openSettings() });
    gear.appendChild(icon('settings'));
    const collapse = el('button', { id: 'transfer-collapse', class: 'icon-btn tiny', type: 'button', onclick: () => toggle() });
    collapse.appendChild(icon('x'));
    panel.appendChild(el('div', { class: 'transfer-head' },
      el('div', { class: 'transfer-head-text' },
        el('h2', { id: 'transfer-title' }),
        el('div', { id: 'transfer-stats', class: 'transfer-stats muted' })),
      gear, collapse));
    panel.appendChild(el('div', { id: 'transfer-warning', class: 'transfer-warning', hidden: true }));
    const input = el('input', { id: 'transfer-pick', type: 'file', multiple: true, hidden: true });
    input.addEventListener('change', () => P.stagePicked(input));
    panel.appendChild(input);
    panel.appendChild(el('div', { id: 'transfer-drop', class: 'transfer-drop' },
      icon('inbox', 'big'),
      el('div', { id: 'transfer-drop-title', class: 'transfer-drop-title' }),
      el('div', { id: 'transfer-drop-sub', class: 'transfer-drop-sub muted' }),
      el('button', { id: 'transfer-add-local', class: 'ghost small', type: 'button', onclick: () => input.click() })));
    panel.appendChild(el('div', { id: 'transfer-drop-compact', class: 'transfer-drop compact', hidden: true },
      icon('inbox'),
      el('span', { id: 'transfer-drop-compact-text' }),
      el('button', { id: 'transfer-add-local-compact', class: 'ghost tiny', type: 'button', onclick: () => input.click() })));
    panel.appendChild(el('div', { id: 'transfer-staging', class: 'transfer-staging' }));
    panel.appendChild(el('div', { id: 'transfer-list', class: 'transfer-list', role: 'list' }));
    panel.appendChild(el('div', { class: 'transfer-foot' },
      el('span', { id: 'transfer-retain', class: 'muted' }),
      el('button', { id: 'transfer-clear', class: 'ghost tiny danger', type: 'button', onclick: () => P.clearStation() })));
    renderTexts();
  }

  function renderTexts() {
    const set = (id, text) => {
      const n = byId(id);
      if (n) n.textContent = text;
    };
    set('transfer-title', t('transfer.title'));
    set('transfer-drop-title', t('transfer.drop.title'));
    set('transfer-drop-sub', t('transfer.drop.sub'));
    set('transfer-add-local', t('transfer.addLocal'));
    set('transfer-add-local-compact', t('transfer.addLocal'));
    set('transfer-drop-compact-text', t('transfer.drop.compact'));
    set('transfer-retain', t('transfer.retain'));
    set('transfer-clear', t('transfer.clear'));
    const clear = byId('transfer-clear');
    if (clear) clear.title = t('transfer.clearTitle');
    const gear = byId('transfer-settings');
    if (gear) {
      gear.title = t('transfer.settings.title');
      gear.setAttribute('aria-label', t('transfer.settings.title'));
    }
    const r = byId('transfer-resizer');
    if (r) r.title = t('transfer.resize');
  }

  function totalSize() {
    return S.entries.reduce((n, e) => n + (Number(e.size) || 0), 0);
  }

  function renderHeader() {
    const n = S.entries.length;
    const stats = byId('transfer-stats');
    if (stats) stats.textContent = t('transfer.stats', { n, size: fmtBytes(totalSize()) });
    const badge = byId('transfer-count');
    if (badge) {
      badge.textContent = String(n);
      badge.hidden = n === 0;
    }
    const clear = byId('transfer-clear');
    if (clear) clear.disabled = n === 0;
    const big = byId('transfer-drop');
    const small = byId('transfer-drop-compact');
    if (big) big.hidden = n !== 0;
    if (small) small.hidden = n === 0;
    renderWarning();
  }

  function renderWarning() {
    const box = byId('transfer-warning');
    if (!box) return;
    if (!S.initError) {
      box.hidden = true;
      box.replaceChildren();
      return;
    }
    const title = S.degraded ? t('transfer.settings.degradedTitle') : t('transfer.settings.fallbackTitle');
    const detail = S.degraded ? t('transfer.settings.degradedDetail')
      : t('transfer.settings.fallbackDetail', { dir: S.activeDir || '—' });
    box.replaceChildren(
      el('div', { class: 'transfer-warning-title' }, icon('alert'), title),
      el('div', { class: 'transfer-warning-detail' }, detail),
      el('button', { id: 'transfer-fix', class: 'ghost tiny', type: 'button', onclick: () => P.openSettings() }, t('transfer.settings.fix')));
    box.hidden = false;
  }

  Object.assign(P, { buildPanel, renderTexts, totalSize, renderHeader });
})();
