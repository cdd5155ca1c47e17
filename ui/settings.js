// Settings dialog: the agent service's status, its start and stop, and whether the next launch
// starts it. Polls the status every 2 s while open.
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const byId = (id) => document.getElementById(id);
  const POLL_MS = 2000;

  let opener = null;
  let timer = null;
  let busy = false;
  let last = null;

  const isOpen = () => !byId('settings-dialog').hidden;
  const running = () => !!last && last.state === 'running';

  function showError(text) {
    const line = byId('svc-error');
    setText(line, text || '');
    line.hidden = !text;
  }

  function render(status) {
    last = status || last;
    const s = last;
    const isRunning = !!s && s.state === 'running';
    const unavailable = !!s && s.state === 'unavailable';
    const card = byId('svc-card');
    card.classList.toggle('stopped', !isRunning && !unavailable);
    card.classList.toggle('unavailable', unavailable);
    setText(byId('svc-state'), s
      ? t(isRunning ? 'settings.agent.running' : unavailable ? 'settings.agent.unavailable' : 'settings.agent.stopped')
      : '');
    let owner = '';
    if (s) {
      if (isRunning) owner = t(s.owner === 'nrvd' ? 'settings.agent.ownerNrvd' : 'settings.agent.ownerApp');
      else owner = t('settings.agent.ownerNone');
    }
    setText(byId('svc-owner'), owner);
    const dash = '—';
    setText(byId('svc-address'), isRunning && s.address ? String(s.address) : dash);
    setText(byId('svc-pid'), isRunning && s.pid !== undefined && s.pid !== null ? String(s.pid) : dash);
    const box = byId('svc-action-box');
    box.classList.toggle('stopped', !isRunning);
    setText(byId('svc-action-title'), t(isRunning ? 'settings.agent.stopTitle' : 'settings.agent.startTitle'));
    setText(byId('svc-action-desc'), t(isRunning ? 'settings.agent.stopDesc' : 'settings.agent.startDesc'));
    const btn = byId('svc-action');
    setText(btn, t(isRunning ? 'settings.agent.stop' : 'settings.agent.start'));
    const look = isRunning ? 'ghost danger' : 'ghost start';
    if (btn.className !== look) btn.className = look;
    btn.disabled = busy;
    if (s && !isRunning) byId('svc-confirm').hidden = true;
    if (s) byId('svc-auto').setAttribute('aria-checked', s.autoStart === false ? 'false' : 'true');
  }

  async function refresh() {
    try {
      const status = await api.agentService.status();
      render(status);
      showError('');
    } catch (e) {
      // Only the error line: a failing poll must not pile up toasts.
      showError(App.errMsg(e));
    }
  }

  async function run(start) {
    if (busy) return;
    busy = true;
    byId('svc-action').disabled = true;
    showError('');
    try {
      const status = await (start ? api.agentService.start() : api.agentService.stop());
      render(status);
      const up = status && status.state === 'running';
      App.toast(() => t(up ? 'settings.agent.started' : 'settings.agent.stoppedToast'), {
        type: 'success', title: () => t('settings.agent.title'),
      });
    } catch (e) {
      const msg = App.errMsg(e);
      showError(msg);
      App.toast(() => App.errMsg(e), { type: 'error', title: () => t('settings.agent.title'), timeout: 6000 });
    } finally {
      busy = false;
      byId('svc-action').disabled = false;
    }
  }

  function open(trigger) {
    opener = trigger || document.activeElement;
    byId('settings-scrim').hidden = false;
    byId('settings-dialog').hidden = false;
    showError('');
    const menu = byId('app-menu');
    if (menu) menu.hidden = true;
    const menuBtn = byId('app-menu-btn');
    if (menuBtn) menuBtn.setAttribute('aria-expanded', 'false');
    render(null);
    refresh();
    if (timer) clearInterval(timer);
    timer = setInterval(refresh, POLL_MS);
    setTimeout(() => {
      if (isOpen()) byId('settings-close').focus();
    }, 20);
  }

  function close() {
    byId('settings-dialog').hidden = true;
    byId('settings-scrim').hidden = true;
    byId('svc-confirm').hidden = true;
    showError('');
    if (timer) clearInterval(timer);
    timer = null;
    if (opener && typeof opener.focus === 'function' && document.contains(opener) && opener.getClientRects().length) {
      opener.focus();
    }
  }

  App.settings = { open, close, refresh };

  let menuOpener = null;
  byId('app-menu-btn').addEventListener('click', (ev) => {
    menuOpener = ev.currentTarget;
  });
  byId('menu-settings').addEventListener('click', (ev) => {
    ev.stopPropagation();
    open(menuOpener || byId('app-menu-btn'));
  });
  byId('settings-close').addEventListener('click', close);
  byId('settings-scrim').addEventListener('click', close);
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && isOpen()) {
      ev.stopPropagation();
      ev.preventDefault();
      close();
    }
  }, true);
  byId('svc-action').addEventListener('click', () => {
    if (busy) return;
    if (!last || running()) byId('svc-confirm').hidden = false;
    else run(true);
  });
  byId('svc-confirm-cancel').addEventListener('click', () => {
    byId('svc-confirm').hidden = true;
  });
  byId('svc-confirm-stop').addEventListener('click', () => {
    byId('svc-confirm').hidden = true;
    run(false);
  });
  byId('svc-auto').addEventListener('click', async () => {
    if (busy) return;
    const sw = byId('svc-auto');
    const before = sw.getAttribute('aria-checked') !== 'false';
    const next = !before;
    sw.setAttribute('aria-checked', next ? 'true' : 'false');
    try {
      await api.settings.set('agentAutoStart', next);
    } catch (e) {
      sw.setAttribute('aria-checked', before ? 'true' : 'false');
      App.toast(() => App.errMsg(e), { type: 'error', title: () => t('settings.agent.title') });
    }
  });
})();
