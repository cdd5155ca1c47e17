// The station's texts: an error's text, the failure toast, a connection's label and whether a
// connection can take a send now.
// The station's scripts share their names through App.transferShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const P = App.transferShared;

  function errorText(err) {
    if (err === null || err === undefined) return t('transfer.status.error');
    if (typeof err === 'string') return err;
    const e = err instanceof Error || !('code' in err) ? App.errFrom(err) : err;
    const message = typeof e.message === 'string' ? e.message : '';
    if (e.code === 'ECONFLICT' && message) return message;
    if (e.code === 'ETOOLARGE' && (e.size === undefined || e.size === null) && message) return message;
    if (e.code && hasText('err.' + e.code)) {
      const params = Object.assign({}, e);
      delete params.code;
      return t('err.' + e.code, params);
    }
    return message || t('transfer.status.error');
  }

  function failure(err, title, timeout) {
    App.toast(() => errorText(App.errFrom(err)), { type: 'error', title, timeout: timeout || 6000 });
  }

  function connectionLabel(id) {
    const c = (App.state.connections || []).find((x) => x.id === id);
    if (c) return c.name || c.username || id;
    return id || '';
  }

  function targetAvailability(id) {
    if (!id || id === 'local') return { ok: false, reason: 'local', name: t('transfer.local.badge') };
    const name = connectionLabel(id);
    const s = App.state.sessions[id];
    if (!s || s.state !== 'connected') return { ok: false, reason: 'offline', name };
    return { ok: true, reason: 'ok', name };
  }

  function availabilityText(av) {
    return av.reason === 'local' ? t('transfer.target.local') : t('transfer.target.offline', { name: av.name });
  }

  function joinDir(dir, name) {
    const d = String(dir).replace(/\/+$/, '');
    return d ? d + '/' + name : '/' + name;
  }

  Object.assign(P, { errorText, failure, connectionLabel, targetAvailability, availabilityText, joinDir });
})();
