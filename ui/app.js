// Boot script: wires the page's fixed controls to the interface modules, routes between the
// workspace views, runs the title bar, the application menu, themes, languages and mini mode,
// the global shortcuts and the start-up sequence.
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const THEMES = App.THEMES;
  const THEME_TRIO = {
    midnight: ['#0a0e13', '#2ee6a8', '#38bdf8'],
    daylight: ['#faf9f4', '#0e9f6e', '#0891b2'],
    phosphor: ['#030905', '#46ff8a', '#b8ff5e'],
    nebula: ['#0c0918', '#c084fc', '#f472b6'],
  };
  const byId = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  const hook = App.hook;

  // Runs a user action; a rejection becomes an error toast (titled when a title is given).
  function action(fn, titleKey) {
    return (...args) => {
      try {
        const r = fn(...args);
        if (r && typeof r.then === 'function') {
          r.catch((e) => App.toast(() => App.errMsg(e), { type: 'error', title: titleKey ? () => t(titleKey) : undefined }));
        }
      } catch (e) {
        App.toast(() => App.errMsg(e), { type: 'error', title: titleKey ? () => t(titleKey) : undefined });
      }
    };
  }

  function bind(id, event, fn) {
    const node = byId(id);
    if (node) node.addEventListener(event, fn);
  }

  function activeProfile() {
    const id = App.state.activeId;
    return id ? App.state.connections.find((c) => c.id === id) || null : null;
  }

  // ---- Title bar -----------------------------------------------------------------------------
  function renderTitleConn() {
    const box = byId('tb-conn');
    const name = byId('tb-conn-name');
    const dot = box && box.querySelector('.tb-dot');
    if (!box || !name) return;
    let text = '';
    let cls = '';
    if (App.state.localActive) {
      text = t('local.name');
    } else if (App.state.activeId) {
      const p = activeProfile();
      if (p) {
        text = (p.name || p.host) + ' · ' + (p.username ? p.username + '@' + p.host : p.host);
        if (!p.username) text = p.name || p.host;
      } else {
        text = App.state.activeId;
      }
      const s = App.state.sessions[App.state.activeId];
      const st = s && s.state;
      if (st === 'connecting') cls = 'busy';
      else if (st && st !== 'connected') cls = 'err';
    }
    // Drawn again with every status: only what differs is written.
    setText(name, text);
    setAttr(box, 'title', text);
    if (dot) setAttr(dot, 'class', cls ? 'tb-dot ' + cls : 'tb-dot');
    setHidden(box, text === '');
  }

  const baseSetStatus = App.setStatus;
  App.setStatus = function (text) {
    baseSetStatus(text);
    renderTitleConn();
  };

  function windowButton(id, run) {
    bind(id, 'click', (ev) => {
      ev.stopPropagation();
      Promise.resolve()
        .then(run)
        .catch((e) => App.toast(() => App.errMsg(e), { type: 'error', title: () => t('window.controlFailed') }));
    });
  }

  // ---- Application menu ----------------------------------------------------------------------
  let menuTrigger = null;

  function menuOpen() {
    const menu = byId('app-menu');
    return !!menu && !menu.hidden;
  }

  function positionMenu(trigger) {
    const menu = byId('app-menu');
    const r = trigger.getBoundingClientRect();
    const w = menu.offsetWidth || 250;
    const h = menu.offsetHeight || 300;
    let left = r.right + 8;
    if (left + w > window.innerWidth - 8) left = Math.max(8, r.left - w - 8);
    let top = r.top - h - 6;
    if (top < 8) top = Math.min(window.innerHeight - h - 8, r.bottom + 6);
    menu.style.left = Math.max(8, left) + 'px';
    menu.style.top = Math.max(8, top) + 'px';
  }

  function openMenu(trigger) {
    const menu = byId('app-menu');
    menuTrigger = trigger;
    menu.hidden = false;
    openThemeList();
    const btn = byId('app-menu-btn');
    btn.setAttribute('aria-expanded', trigger === btn ? 'true' : 'false');
    positionMenu(trigger);
    const themeBtn = byId('theme-btn');
    if (themeBtn) themeBtn.focus();
  }

  function closeMenu(returnFocus) {
    const menu = byId('app-menu');
    if (!menu || menu.hidden) return;
    const focusInside = menu.contains(document.activeElement);
    menu.hidden = true;
    closeThemeList();
    byId('app-menu-btn').setAttribute('aria-expanded', 'false');
    if (returnFocus && focusInside && menuTrigger && menuTrigger.getClientRects().length) {
      menuTrigger.focus();
    }
  }

  function toggleMenu(trigger) {
    if (!menuOpen() || menuTrigger !== trigger) openMenu(trigger);
    else closeMenu(true);
  }

  // ---- Themes --------------------------------------------------------------------------------
  function renderThemeButton() {
    const id = THEMES.includes(App.ui.theme) ? App.ui.theme : THEMES[0];
    const trio = THEME_TRIO[id];
    const swatch = byId('theme-swatch');
    if (swatch) swatch.style.background = 'linear-gradient(135deg, ' + trio[1] + ', ' + trio[2] + ')';
    const name = byId('theme-name');
    if (name) name.textContent = t('theme.' + id);
  }

  function renderThemeList() {
    const list = byId('theme-menu');
    if (!list) return;
    list.replaceChildren();
    for (const id of THEMES) {
      const isCurrent = id === App.ui.theme;
      const chips = el('span', { class: 'theme-chips', 'aria-hidden': 'true' });
      for (const c of THEME_TRIO[id]) {
        const chip = el('span');
        chip.style.background = c;
        chips.appendChild(chip);
      }
      const option = el('button', {
        type: 'button',
        class: isCurrent ? 'theme-option current' : 'theme-option',
        role: 'menuitemradio',
        'aria-checked': isCurrent ? 'true' : 'false',
        'data-theme-id': id,
        onclick: () => App.setTheme(id),
      }, chips, el('span', { class: 'label' }, t('theme.' + id)), isCurrent ? icon('check') : null);
      list.appendChild(option);
    }
  }

  function openThemeList() {
    const list = byId('theme-menu');
    if (!list) return;
    renderThemeList();
    list.hidden = false;
    byId('theme-btn').setAttribute('aria-expanded', 'true');
  }

  function closeThemeList() {
    const list = byId('theme-menu');
    if (!list) return;
    list.hidden = true;
    byId('theme-btn').setAttribute('aria-expanded', 'false');
  }

  function cacheTheme(id) {
    try {
      window.localStorage.setItem('nrv.theme', id);
    } catch (_) {
      // The cache only speeds up the first paint.
    }
  }

  App.setTheme = function (id) {
    if (!THEMES.includes(id)) return;
    App.ui.theme = id;
    document.documentElement.setAttribute('data-theme', id);
    cacheTheme(id);
    renderThemeButton();
    renderThemeList();
    if (App.ui.mini) hook('mini', 'drawSpark');
    hook('files', 'renderMarkdownPreview');
    hook('terminal', 'applyTheme');
    api.settings.set('ui.theme', id).catch(() => {});
  };

  // ---- Storage chip --------------------------------------------------------------------------
  function renderEncState() {
    const chip = byId('enc-state');
    const info = App.state.appInfo;
    if (!chip || !info) return;
    const ok = info.encryptionAvailable === true;
    chip.textContent = (ok ? '🔒 ' : '🔓 ') + t(ok ? 'enc.encrypted' : 'enc.plain');
    chip.title = t(ok ? 'enc.encrypted.title' : 'enc.plain.title');
    chip.className = ok ? 'enc-chip ok' : 'enc-chip bad';
  }

  // ---- Languages -----------------------------------------------------------------------------
  function renderLangSwitch() {
    for (const b of document.querySelectorAll('#lang-switch [data-lang]')) {
      const on = b.getAttribute('data-lang') === getLang();
      b.classList.toggle('active', on);
      b.setAttribute('aria-checked', on ? 'true' : 'false');
    }
  }

  function readyText() {
    return App.state.localActive ? t('local.status.ready') : t('status.ready');
  }

  App.setLang = function (lang) {
    setLang(lang);
    applyI18n();
    App.redrawTexts();
    for (const m of ['transfer', 'approvals', 'agents', 'files']) hook(m, 'onLocaleChanged');
    hook('files', 'syncTargetChrome');
    renderLangSwitch();
    renderThemeButton();
    renderThemeList();
    renderEncState();
    hook('connections', 'render');
    hook('ports', 'render');
    App.renderReconnect();
    hook('terminal', 'render');
    hook('mini', 'onLocaleChanged');
    renderPin();
    App.setStatus(readyText());
    api.settings.set('ui.lang', getLang()).catch(() => {});
  };

  // ---- View routing --------------------------------------------------------------------------
  const VIEWS = ['terminal', 'files', 'ports', 'agents'];

  App.switchTab = function (name) {
    if (App.state.localActive && !['terminal', 'files', 'agents'].includes(name)) return;
    if (!VIEWS.includes(name)) return;
    const visible = (v) => {
      const s = byId('view-' + v);
      return !!s && !s.hidden;
    };
    const wasAgents = visible('agents');
    const wasFiles = visible('files');
    for (const tab of document.querySelectorAll('.tab')) {
      const on = tab.getAttribute('data-tab') === name;
      tab.classList.toggle('active', on);
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    for (const v of VIEWS) {
      const s = byId('view-' + v);
      if (s) s.hidden = v !== name;
    }
    if (wasFiles && name !== 'files') hook('files', 'onViewHidden');
    if (wasAgents && name !== 'agents') hook('agents', 'onHide');
    if (name === 'ports') hook('ports', 'refresh');
    else if (name === 'files') {
      hook('files', 'onViewShown');
      if (App.state.localActive) {
        Promise.resolve(hook('files', 'ensureLocal')).then(() => hook('files', 'applyFollowCwd'));
      } else {
        hook('files', 'applyFollowCwd');
      }
    } else if (name === 'terminal') hook('terminal', 'onShow');
    else if (name === 'agents') hook('agents', 'onShow');
  };

  // ---- Restore-forwards switch -----------------------------------------------------------------
  App.syncRestoreForwards = function () {
    const box = byId('chk-restore-forwards');
    if (!box) return;
    const p = App.state.localActive ? null : activeProfile();
    box.disabled = !p;
    box.checked = p && typeof p.restoreForwards === 'boolean' ? p.restoreForwards : App.state.legacyRestoreForwards;
  };

  App.setRestoreForwards = async function (enabled) {
    const p = App.state.localActive ? null : activeProfile();
    if (!p) {
      App.syncRestoreForwards();
      return false;
    }
    const box = byId('chk-restore-forwards');
    if (box) box.disabled = true;
    try {
      await api.connections.setRestoreForwards(p.id, !!enabled);
      p.restoreForwards = !!enabled;
      App.toast(() => t(enabled ? 'toast.restoreOn' : 'toast.restoreOff'), { type: 'success', timeout: 1800 });
      return true;
    } catch (e) {
      App.toast(() => App.errMsg(e), { type: 'error', title: () => t('ports.restore') });
      return false;
    } finally {
      App.syncRestoreForwards();
    }
  };

  // ---- Reconnect banner ------------------------------------------------------------------------
  function pendingSet() {
    return (App.connections && App.connections.pending) || new Set();
  }

  App.renderReconnect = function () {
    const banner = byId('conn-reconnect');
    const text = byId('reconnect-text');
    const btn = byId('btn-reconnect-now');
    if (!banner) return;
    const id = App.state.localActive ? null : App.state.activeId;
    const s = id ? App.state.sessions[id] : null;
    const st = s && s.state;
    if (id && (st === 'connecting' || pendingSet().has(id))) {
      banner.hidden = false;
      banner.setAttribute('data-state', 'connecting');
      text.textContent = t('reconnect.manualConnecting');
      btn.disabled = true;
    } else if (id && (st === 'disconnected' || st === 'error')) {
      banner.hidden = false;
      banner.setAttribute('data-state', 'failed');
      text.textContent = t('reconnect.disconnected');
      btn.disabled = false;
    } else {
      banner.hidden = true;
      btn.disabled = false;
    }
  };

  async function manualRetry() {
    const id = App.state.activeId;
    if (!id || App.state.localActive) return;
    const s = App.state.sessions[id];
    if (pendingSet().has(id) || (s && s.state === 'connecting')) return;
    const conns = App.connections;
    pendingSet().add(id);
    if (conns && conns.setState) conns.setState(id, 'connecting');
    byId('btn-reconnect-now').disabled = true;
    hook('terminal', 'drop', id);
    try {
      await api.session.reconnect(id);
      if (conns && conns.setState) conns.setState(id, 'connected');
      hook('terminal', 'onSessionReady', id);
      hook('files', 'loadRoot');
      hook('ports', 'refresh', id);
      App.setStatus(App.state.localActive ? t('local.status.ready') : t('status.connected'));
    } catch (e) {
      if (conns && conns.setState) conns.setState(id, 'error');
      if (conns && conns.connectError) conns.connectError(e, id, 'reconnect.failedTitle');
      else App.toast(() => App.errMsg(e), { type: 'error', title: () => t('reconnect.failedTitle') });
    } finally {
      pendingSet().delete(id);
      App.renderReconnect();
    }
  }

  // ---- Mini mode -----------------------------------------------------------------------------
  function renderPin() {
    const pin = byId('mini-pin');
    if (!pin) return;
    pin.classList.toggle('pinned', App.ui.pinned);
    const label = t(App.ui.pinned ? 'mini.pin' : 'mini.pin.off');
    pin.title = label;
    pin.setAttribute('aria-label', label);
  }

  function showMini(on) {
    App.ui.mini = on;
    document.body.classList.toggle('mini', on);
    const panel = byId('mini');
    if (panel) panel.hidden = !on;
  }

  App.setMini = async function (flag) {
    let answer;
    try {
      answer = await api.window.setMini(!!flag, App.ui.pinned);
    } catch (_) {
      answer = { mini: false };
    }
    const on = !!(answer && answer.mini);
    showMini(on);
    closeMenu(false);
    closeThemeList();
    if (on) {
      hook('files', 'onViewHidden');
      await hook('monitor', 'tick');
      hook('mini', 'enter');
      renderPin();
    } else {
      hook('files', 'onViewShown');
      hook('ports', 'updateLive');
    }
    return on;
  };

  // ---- Start-up workspace ----------------------------------------------------------------------
  App.startupWorkspace = async function (options) {
    const opts = options || {};
    const resumeIds = Array.isArray(opts.resumeIds) ? opts.resumeIds : [];
    const attempts = opts.attempts === undefined ? 24 : opts.attempts;
    const delayMs = opts.delayMs === undefined ? 250 : opts.delayMs;
    if (resumeIds.length) {
      for (let i = 0; i < attempts && !App.state.activeId; i++) {
        if (App.state.localActive) break;
        const found = App.state.connections.find((c) => {
          const s = App.state.sessions[c.id];
          return s && s.state === 'connected';
        });
        if (found) {
          if (!App.state.localActive) await hook('connections', 'setActive', found.id, { background: true });
          break;
        }
        if (i < attempts - 1) await sleep(delayMs);
      }
    }
    if (!App.state.activeId && !App.state.localActive && !App.ui.mini) {
      await hook('connections', 'activateLocal', { force: true });
    }
  };

  // ---- Motion --------------------------------------------------------------------------------
  // Every frame of an animation repaints the window in the web engine and again in the window
  // program, however small the part that moves: the welcome page's glow took most of a core.
  // So the endless animations (that glow, pulsing dots, the terminal's blinking cursor) run
  // only while someone may be watching: the window shown and focused, and an input within the
  // last STILL_AFTER_MS. Otherwise the root carries the class `still`, and the style sheet
  // holds them. Bringing the window back or any input starts them again.
  const STILL_AFTER_MS = 10000;
  let lastInput = performance.now();
  let stillTimer = null;

  function updateMotion() {
    const quietFor = performance.now() - lastInput;
    const still = document.hidden || !document.hasFocus() || quietFor >= STILL_AFTER_MS;
    document.documentElement.classList.toggle('still', still);
    if (still || stillTimer) return;
    stillTimer = setTimeout(() => {
      stillTimer = null;
      updateMotion();
    }, STILL_AFTER_MS - quietFor);
  }

  // Called for every pointer move, so it only notes the time unless the page is still.
  function onInput() {
    lastInput = performance.now();
    if (document.documentElement.classList.contains('still')) updateMotion();
  }

  function watchMotion() {
    const opts = { capture: true, passive: true };
    for (const type of ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart']) {
      window.addEventListener(type, onInput, opts);
    }
    window.addEventListener('focus', onInput);
    window.addEventListener('blur', updateMotion);
    document.addEventListener('visibilitychange', () => (document.hidden ? updateMotion() : onInput()));
    updateMotion();
  }

  // ---- Wiring --------------------------------------------------------------------------------
  function wire() {
    const C = () => App.connections;
    for (const tab of document.querySelectorAll('.tab')) {
      tab.addEventListener('click', () => App.switchTab(tab.getAttribute('data-tab')));
    }
    for (const id of ['btn-add-conn', 'btn-add-conn-rail', 'btn-welcome-add']) {
      bind(id, 'click', action(() => C().openForm()));
    }
    for (const id of ['btn-import-sshconfig', 'btn-import-sshconfig-rail']) {
      bind(id, 'click', action(() => C().importFromSshConfig()));
    }
    bind('btn-disconnect', 'click', action(() => {
      if (App.state.localActive) return C().closeLocal();
      if (App.state.activeId) return C().disconnect(App.state.activeId);
      return undefined;
    }));
    bind('local-term-entry', 'click', action(() => C().activateLocal()));
    bind('local-term-entry', 'keydown', (ev) => {
      if (ev.target === ev.currentTarget && (ev.key === 'Enter' || ev.key === ' ')) {
        ev.preventDefault();
        action(() => C().activateLocal())();
      }
    });

    const F = () => App.files || {};
    bind('btn-home', 'click', action(async () => {
      const target = F().targetId();
      const home = await F().homePath(target);
      return F().navigate(home);
    }, 'files.listFailed'));
    bind('btn-up', 'click', action(() => F().goUp()));
    bind('btn-refresh', 'click', action(() => F().loadRoot()));
    bind('path-input', 'keydown', (ev) => {
      if (ev.key === 'Enter') action(() => F().navigate(ev.target.value))();
    });
    const fileOps = {
      'btn-new-file': 'newFile', 'btn-new-dir': 'newDir', 'btn-upload': 'upload',
      'btn-download': 'download', 'btn-rename': 'rename', 'btn-delete': 'remove',
    };
    for (const [id, op] of Object.entries(fileOps)) bind(id, 'click', action(() => F()[op]()));
    bind('upload-input', 'change', action(() => F().upload()));
    for (const id of ['btn-terminal-new', 'btn-terminal-empty-new']) {
      bind(id, 'click', action(() => App.terminal.createActive()));
    }
    bind('chk-follow-terminal', 'change', (ev) => action(() => F().setFollowTerminal(ev.target.checked))());
    document.addEventListener('keydown', (ev) => {
      const box = ev.target;
      if (ev.key === 'Enter' && box && box.matches && box.matches('.switch input[type=checkbox]')) {
        ev.preventDefault();
        box.click();
      }
    });
    window.addEventListener('resize', () => hook('files', 'syncGutter'));
    bind('btn-save', 'click', action(() => F().save()));
    const reveal = (ev) => {
      if (ev.type === 'keydown') {
        if (ev.key !== 'Enter' && ev.key !== ' ') return;
        ev.preventDefault();
      }
      const f = App.state.openFile;
      if (f && f.path) hook('files', 'revealInTree', f.path);
    };
    bind('editor-path', 'click', reveal);
    bind('editor-path', 'keydown', reveal);
    bind('btn-md-mode', 'click', action(() => F().toggleMdMode()));
    bind('editor-encoding', 'change', (ev) => action(() => F().setEditorEncoding(ev.target.value))());
    hook('files', 'syncEncodingOptions');
    bind('btn-recent-clear', 'click', action(() => F().clearRecent()));
    bind('btn-close-file', 'click', action(async () => {
      const f = App.state.openFile;
      if (f && f.dirty) {
        const ok = await App.confirm({ title: t('discard.title'), message: t('discard.msg'), danger: true, okLabel: t('discard.ok') });
        if (!ok) return;
      }
      return F().closeEditor();
    }));

    const P = () => App.ports || {};
    for (const id of ['btn-add-forward', 'btn-add-forward-empty']) bind(id, 'click', action(() => P().openForm()));
    bind('btn-refresh-ports', 'click', action(() => P().refresh()));
    bind('fwd-group-filter', 'change', (ev) => {
      App.ui.forwardGroupFilter = ev.target.value;
      App.ui.selectedForwards.clear();
      hook('ports', 'render');
    });
    bind('chk-select-all-forwards', 'change', (ev) => {
      for (const box of document.querySelectorAll('#ports-body .fwd-check')) {
        box.checked = ev.target.checked;
        const fid = box.getAttribute('data-fid');
        if (ev.target.checked) App.ui.selectedForwards.add(fid);
        else App.ui.selectedForwards.delete(fid);
      }
      hook('ports', 'updateSelection');
    });
    bind('btn-fwd-start-selected', 'click', action(() => P().runBatch('start', Array.from(App.ui.selectedForwards))));
    bind('btn-fwd-stop-selected', 'click', action(() => P().runBatch('stop', Array.from(App.ui.selectedForwards))));
    bind('btn-fwd-start-group', 'click', action(() => P().runBatch('start', undefined, App.ui.forwardGroupFilter)));
    bind('btn-fwd-stop-group', 'click', action(() => P().runBatch('stop', undefined, App.ui.forwardGroupFilter)));
    bind('chk-restore-forwards', 'change', (ev) => App.setRestoreForwards(ev.target.checked));
    bind('btn-reconnect-now', 'click', () => manualRetry());

    bind('theme-btn', 'click', (ev) => {
      ev.stopPropagation();
      const list = byId('theme-menu');
      if (list.hidden) openThemeList();
      else closeThemeList();
    });
    bind('app-menu-btn', 'click', (ev) => {
      ev.stopPropagation();
      toggleMenu(ev.currentTarget);
    });
    document.addEventListener('click', (ev) => {
      const menu = byId('app-menu');
      if (!menuOpen()) return;
      if (!menu.contains(ev.target)) {
        closeMenu(false);
        return;
      }
      const picker = byId('theme-picker');
      if (picker && !picker.contains(ev.target)) closeThemeList();
    });
    window.addEventListener('resize', () => closeMenu(false));

    windowButton('win-min', () => api.window.minimize());
    windowButton('win-max', () => api.window.toggleMaximize());
    windowButton('win-close', () => api.window.close());

    for (const b of document.querySelectorAll('#lang-switch [data-lang]')) {
      b.addEventListener('click', () => App.setLang(b.getAttribute('data-lang')));
    }
    bind('btn-mini', 'click', () => App.setMini(true));
    bind('mini-expand', 'click', () => App.setMini(false));
    bind('mini-pin', 'click', () => {
      App.ui.pinned = !App.ui.pinned;
      renderPin();
      if (App.ui.mini) api.window.setMini(true, App.ui.pinned).catch(() => {});
    });
    bind('mini-connect', 'click', action(async () => {
      const sel = byId('mini-conn-select');
      const id = sel && sel.value;
      if (!id) return;
      if (App.mini) App.mini.selId = id;
      await C().connect(id);
      if (App.ui.mini) hook('mini', 'render');
    }));
    bind('mini-add-fwd', 'click', action(async () => {
      if (App.state.localActive) {
        App.toast(() => t('local.mini.forward'), { type: 'info' });
        return;
      }
      await App.setMini(false);
      return P().openForm();
    }));
    bind('mini-new-conn', 'click', action(async () => {
      await App.setMini(false);
      return C().openForm();
    }));

    document.addEventListener('keydown', onShortcut);
  }

  function shortcutsWithheld() {
    const host = byId('terminal-host');
    if (host && host.contains(document.activeElement)) return true;
    const lb = byId('md-lightbox');
    const md = byId('md-mermaid-dialog');
    return (lb && !lb.hidden) || (md && !md.hidden);
  }

  function onShortcut(ev) {
    if (ev.key === 'Escape') {
      if (menuOpen()) closeMenu(true);
      closeThemeList();
      return;
    }
    if (!(ev.ctrlKey || ev.metaKey) || ev.altKey) return;
    const key = ev.key.toLowerCase();
    if (key === 'n') {
      if (shortcutsWithheld()) return;
      ev.preventDefault();
      action(() => App.connections.openForm())();
    } else if (key === 'm') {
      if (shortcutsWithheld()) return;
      ev.preventDefault();
      App.setMini(!App.ui.mini);
    } else if (key === 'f' && ev.shiftKey) {
      if (shortcutsWithheld()) return;
      ev.preventDefault();
      const files = App.files;
      if (files && typeof files.setFollowTerminal === 'function') {
        action(() => files.setFollowTerminal(!files.followTerminal))();
      }
    }
  }

  // ---- Boot ----------------------------------------------------------------------------------
  async function boot() {
    App.state.appInfo = await api.app.info();
    const chip = byId('app-version');
    if (chip) chip.textContent = 'v' + App.state.appInfo.version;
    renderEncState();

    await hook('terminal', 'resetBackend');

    const [storedTheme, storedLang] = await Promise.all([
      api.settings.get('ui.theme', App.ui.theme),
      api.settings.get('ui.lang', getLang()),
    ]);
    if (THEMES.includes(storedTheme)) {
      App.ui.theme = storedTheme;
      document.documentElement.setAttribute('data-theme', storedTheme);
      cacheTheme(storedTheme);
    }
    setLang(storedLang === 'en' ? 'en' : 'zh');
    applyI18n();
    renderThemeButton();
    renderThemeList();
    renderLangSwitch();
    renderPin();
    renderEncState();

    await hook('files', 'loadFollowTerminal');
    await hook('files', 'ensureRecent');
    hook('files', 'renderRecent');
    await App.connections.refresh();

    if (App.transfer && typeof App.transfer.init === 'function') {
      try {
        await App.transfer.init();
      } catch (e) {
        App.toast(() => App.errMsg(e), { type: 'error', title: () => t('transfer.init.failed'), timeout: 6000 });
      }
    }

    try {
      const ws = await api.window.state();
      App.ui.pinned = !(ws && ws.pinned === false);
      renderPin();
      if (ws && ws.mini) {
        showMini(true);
        await hook('monitor', 'tick');
        hook('mini', 'enter');
      }
    } catch (_) {
      // The full window stays.
    }

    hook('monitor', 'start');
    hook('approvals', 'start');

    let resumeIds = await api.settings.get('activeSessions', []);
    if (!Array.isArray(resumeIds)) resumeIds = [];

    // A first launch (nothing saved, nothing to resume) stays on the welcome page, whose one
    // action is adding the first connection; every later launch lands on the local shell.
    const firstRun = App.state.connections.length === 0 && resumeIds.length === 0;
    if (!firstRun && !App.ui.mini && !App.state.localActive && !App.state.activeId) {
      await hook('connections', 'activateLocal', { force: true });
    }
    if (!firstRun) await App.startupWorkspace({ resumeIds });

    const restore = await api.settings.get('restoreForwards', true);
    App.state.legacyRestoreForwards = restore !== false;
    App.syncRestoreForwards();

    App.setStatus(readyText());
  }

  wire();
  watchMotion();
  renderTitleConn();
  renderThemeButton();
  renderLangSwitch();
  boot().catch((e) => {
    App.toast(() => App.errMsg(e), { type: 'error', title: () => t('init.failed') });
  });
})();
