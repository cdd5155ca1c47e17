// The station's settings dialog: its folder and quota.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const P = App.transferShared;
  const { S, GIB, failure, requestSnapshot, totalSize, closeMenu, clearStation } = P;

  function openSettings() {
    closeMenu();
    const dir = el('input', { id: 'transfer-dir', class: 'field-input', type: 'text', spellcheck: 'false', value: S.settings.stationDir || '' });
    const quota = el('input', {
      id: 'transfer-quota', class: 'field-input', type: 'number', min: '1', max: '1024', step: '0.1',
      value: String(Math.round((S.settings.quotaBytes / GIB) * 100) / 100),
    });
    const usage = el('div', { id: 'transfer-usage', class: 'field-hint' });
    const showUsage = () => {
      usage.textContent = t('transfer.settings.current', { size: fmtBytes(totalSize()), quota: quota.value + ' GB' });
    };
    quota.addEventListener('input', showUsage);
    showUsage();
    const warn = S.initError ? el('div', { class: 'transfer-warning' },
      el('div', { class: 'transfer-warning-detail' },
        S.degraded ? t('transfer.settings.degradedDetail') : t('transfer.settings.fallbackDetail', { dir: S.activeDir || '—' })),
      el('div', { class: 'transfer-warning-detail mono' }, String(S.initError))) : null;
    const body = el('div', { class: 'transfer-settings' },
      warn,
      el('h4', null, t('transfer.settings.storage')),
      el('div', { class: 'field' }, el('label', { class: 'field-label', for: 'transfer-dir' }, t('transfer.settings.dir')), dir,
        el('div', { class: 'field-hint' }, t('transfer.settings.dirHint'))),
      el('div', { class: 'field' }, el('label', { class: 'field-label', for: 'transfer-quota' }, t('transfer.settings.quota')), quota,
        el('div', { class: 'field-hint' }, t('transfer.settings.quotaHint')), usage),
      el('h4', null, t('transfer.settings.security')),
      el('p', { class: 'muted' }, t('transfer.settings.plain')),
      el('h4', { class: 'danger' }, t('transfer.settings.danger')),
      el('div', { class: 'transfer-danger' },
        el('span', { class: 'muted' }, t('transfer.clear.msg', { n: S.entries.length, size: fmtBytes(totalSize()) })),
        el('button', {
          id: 'transfer-settings-clear', class: 'ghost small danger', type: 'button', onclick: () => {
            dlg.close();
            clearStation();
          },
        }, t('transfer.clear'))));
    const dlg = App.modal({
      title: t('transfer.settings.title'),
      width: 540,
      body,
      buttons: [
        { id: 'transfer-settings-cancel', label: t('cancel'), class: 'ghost', onClick: (close) => close() },
        {
          id: 'transfer-settings-save', label: t('transfer.settings.save'), class: 'primary', onClick: async (close) => {
            const d = dir.value.trim();
            if (!d) {
              App.toast(() => t('transfer.settings.dirRequired'), { type: 'warn' });
              return;
            }
            const q = Number(quota.value);
            if (quota.value.trim() === '' || !Number.isFinite(q) || q < 1 || q > 1024) {
              App.toast(() => t('transfer.settings.invalidQuota'), { type: 'warn' });
              return;
            }
            try {
              const saved = await api.transfer.settingsSet(d, Math.round(q * GIB));
              if (saved && typeof saved === 'object') S.settings = saved.settings || saved;
              close();
              App.toast(() => t('transfer.settings.saved'), { type: 'success' });
              requestSnapshot().catch(() => {});
            } catch (e) {
              failure(e, () => t('transfer.settings.title'));
            }
          },
        },
      ],
    });
  }

  Object.assign(P, { openSettings });
})();
