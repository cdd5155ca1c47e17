// Terminal pane: one terminal widget per tab, up to eight tabs per host (a connection id or
// "local"), opened on the backend's remote or local terminals. Output arrives as bytes on the
// open's data channel and goes to the widget through the pane's TerminalOutput
// (terminal-output.js), which paces it and shares the page's time fairly between the panes, so
// a flood of output never piles up inside the widget and keystrokes such as Ctrl-C, and the
// answers of other commands, still get through at once.
(function () {
  'use strict';
  const App = window.App;
  const api = window.api;
  const t = (key, vars) => window.t(key, vars);

  const MAX_PANES = 8;
  const QUEUED_INPUT_LIMIT = 4096;       // characters collected while a pane opens
  const STAT_CACHE_MS = 5000;
  const DEFAULT_COLS = 80;
  const DEFAULT_ROWS = 24;
  // Shells whose prompt already reports its directory: the local shells get a start-up file
  // that does it, so no integration is typed into them.
  const REPORTING_SHELLS = ['powershell', 'bash', 'zsh', 'fish'];

  const byId = (id) => document.getElementById(id);

  const T = (App.terminal = {
    hosts: new Map(), // host id -> [pane id]
    panes: new Map(), // pane id -> pane record
    MAX_PANES,
  });

  const activeIndex = new Map(); // host id -> index of the shown pane
  const remembered = new Map(); // host id -> { count, active } of panes closed by drop()
  const everOpened = new Set();
  let paneCounter = 0;
  let libraryPromise = null;
  const statCache = new Map(); // "host\0path" -> { at, stat }

  // ---- Library ---------------------------------------------------------------------------------
  function loadScript(src) {
    return new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = src;
      s.onload = () => resolve();
      s.onerror = () => reject(new Error('Could not load ' + src));
      document.head.appendChild(s);
    });
  }

  function loadLibrary() {
    if (!libraryPromise) {
      libraryPromise = (async () => {
        if (!window.Terminal) await loadScript('vendor/xterm/xterm.js');
        if (!window.FitAddon) await loadScript('vendor/xterm/addon-fit.js');
        return { Terminal: window.Terminal, FitAddon: window.FitAddon.FitAddon || window.FitAddon };
      })();
      libraryPromise.catch(() => {
        libraryPromise = null;
      });
    }
    return libraryPromise;
  }

  // ---- Theme -----------------------------------------------------------------------------------
  function palette() {
    const css = getComputedStyle(document.documentElement);
    const v = (name, fallback) => (css.getPropertyValue(name) || '').trim() || fallback;
    const bg = v('--bg', '#0a0e13');
    const fg = v('--fg', '#dce6f2');
    const accent = v('--accent', '#2ee6a8');
    const danger = v('--danger', '#f87171');
    const warn = v('--warn', '#fbbf24');
    const info = v('--info', '#38bdf8');
    const dim = v('--fg-dim', '#5c7089');
    return {
      background: bg,
      foreground: fg,
      cursor: accent,
      cursorAccent: bg,
      selectionBackground: v('--surface-2', '#161f2c'),
      black: bg,
      red: danger,
      green: accent,
      yellow: warn,
      blue: info,
      magenta: v('--violet', '#a78bfa'),
      cyan: info,
      white: fg,
      brightBlack: dim,
      brightRed: danger,
      brightGreen: accent,
      brightYellow: warn,
      brightBlue: info,
      brightMagenta: v('--violet', '#a78bfa'),
      brightCyan: info,
      brightWhite: fg,
    };
  }

  T.applyTheme = function () {
    const theme = palette();
    for (const p of T.panes.values()) if (p.term) p.term.options.theme = theme;
  };

  // ---- Hosts -----------------------------------------------------------------------------------
  function currentHost() {
    if (App.state.localActive) return 'local';
    return App.state.activeId || null;
  }

  function hostConnected(host) {
    if (!host) return false;
    if (host === 'local') return true;
    const s = App.state.sessions[host];
    return !!s && s.state === 'connected';
  }

  function viewVisible() {
    const view = byId('view-terminal');
    const ws = byId('workspace');
    return !!view && !view.hidden && !!ws && !ws.hidden;
  }

  function hostPanes(host) {
    return (T.hosts.get(host) || []).map((id) => T.panes.get(id)).filter(Boolean);
  }

  function activePaneOf(host) {
    const panes = hostPanes(host);
    if (!panes.length) return null;
    const i = Math.min(activeIndex.get(host) || 0, panes.length - 1);
    return panes[i];
  }

  T.activePane = function () {
    return activePaneOf(currentHost());
  };

  function notifyLocal() {
    const C = App.connections;
    if (C && typeof C.updateLocalEntry === 'function') {
      try {
        C.updateLocalEntry();
      } catch (_) {
        // The sidebar redraws on its next render.
      }
    }
  }

  // ---- Rendering -------------------------------------------------------------------------------
  // A pane's message and closing text are kept as functions where they are ours, so they are
  // made in the language shown at each render.
  const textOf = (text) => (typeof text === 'function' ? text() : text);

  function statusText(p) {
    if (p.status === 'opening') return t('terminal.opening');
    if (p.status === 'error') return textOf(p.message) || t(p.host === 'local' ? 'local.failed.generic' : 'terminal.failed.generic');
    if (p.status === 'closed') return textOf(p.closedText) || t('terminal.closed.local');
    return '';
  }

  T.render = function () {
    const host = currentHost();
    const strip = byId('terminal-strip');
    const panes = host ? hostPanes(host) : [];
    const active = host ? activePaneOf(host) : null;
    if (strip) {
      strip.textContent = '';
      panes.forEach((p, i) => {
        const tab = document.createElement('div');
        tab.className = 'terminal-tab' + (p === active ? ' active' : '') + ' ' + p.status;
        tab.setAttribute('role', 'tab');
        tab.setAttribute('aria-selected', p === active ? 'true' : 'false');
        tab.dataset.pane = p.id;
        if (p.terminalId) tab.dataset.terminalId = p.terminalId;
        tab.title = statusText(p) || t('terminal.tab', { n: i + 1 });
        const dot = document.createElement('span');
        dot.className = 'dot ' + (p.status === 'ready' ? 'connected' : p.status === 'opening' ? 'connecting' : 'error');
        const label = document.createElement('span');
        label.className = 'terminal-tab-label';
        label.textContent = t('terminal.tab', { n: i + 1 });
        const close = document.createElement('button');
        close.type = 'button';
        close.className = 'terminal-tab-close icon-btn';
        close.title = t('terminal.close');
        close.setAttribute('aria-label', t('terminal.close'));
        close.textContent = '×';
        close.addEventListener('click', (ev) => {
          ev.stopPropagation();
          closePane(p.id);
        });
        tab.addEventListener('click', () => select(host, i));
        tab.append(dot, label, close);
        strip.appendChild(tab);
      });
    }
    const newBtn = byId('btn-terminal-new');
    if (newBtn) {
      const full = panes.length >= MAX_PANES;
      newBtn.disabled = !host || !hostConnected(host) || full;
      const key = host === 'local' ? 'local.new.title' : 'terminal.new.title';
      newBtn.title = full ? t('terminal.limit.hint', { max: MAX_PANES }) : t(key, { max: MAX_PANES });
    }
    for (const p of T.panes.values()) {
      if (!p.el) continue;
      const shown = p === active && p.host === host;
      p.el.hidden = !shown;
      if (p.overlay) {
        const text = statusText(p);
        p.overlay.hidden = !text || p.status === 'ready';
        p.overlayText.textContent = text;
        p.reopen.textContent = t('terminal.reopen');
        p.reopen.hidden = !(p.status === 'error' || p.status === 'closed') || !hostConnected(p.host);
      }
    }
    const title = byId('terminal-empty-title');
    const hint = byId('terminal-empty-hint');
    const emptyNew = byId('btn-terminal-empty-new');
    const connected = hostConnected(host);
    if (title) title.textContent = t(host === 'local' ? 'local.empty.title' : connected ? 'terminal.empty.title' : 'terminal.empty.noSession');
    if (hint) hint.textContent = t(host === 'local' ? 'local.empty.hint' : connected ? 'terminal.empty.hint' : 'terminal.empty.noSessionHint');
    if (emptyNew) {
      emptyNew.textContent = t(host === 'local' ? 'local.empty.new' : 'terminal.empty.new');
      emptyNew.disabled = !connected;
    }
    T.renderFollow();
    notifyLocal();
  };

  T.renderFollow = function () {
    const host = currentHost();
    const active = host ? activePaneOf(host) : null;
    const strip = byId('terminal-strip');
    if (!strip) return;
    for (const tab of strip.querySelectorAll('.terminal-tab')) {
      tab.classList.toggle('following', !!App.state.followTerminal && !!active && tab.dataset.pane === active.id);
    }
  };

  // `focus` false leaves the keyboard where it is (after an open, see keyboardStillFree).
  function select(host, index, focus = true) {
    activeIndex.set(host, index);
    T.render();
    const p = activePaneOf(host);
    if (p) {
      fitPane(p);
      if (p.term && focus) p.term.focus();
      reportCwd(p);
    }
  }

  // ---- Size ------------------------------------------------------------------------------------
  function measured(p) {
    let cols = DEFAULT_COLS;
    let rows = DEFAULT_ROWS;
    if (p.fit && p.el && !p.el.hidden && p.el.clientWidth > 0 && p.el.clientHeight > 0) {
      try {
        const dims = p.fit.proposeDimensions();
        if (dims && Number.isFinite(dims.cols) && Number.isFinite(dims.rows)) {
          cols = Math.max(1, Math.floor(dims.cols));
          rows = Math.max(1, Math.floor(dims.rows));
        }
      } catch (_) {
        // Not measurable yet: the defaults stand.
      }
    }
    return { cols, rows };
  }

  function fitPane(p) {
    if (!p || !p.term || !p.el || p.el.hidden) return;
    const { cols, rows } = measured(p);
    if (cols !== p.term.cols || rows !== p.term.rows) p.term.resize(cols, rows);
    sendSize(p);
  }

  function sendSize(p) {
    if (p.status !== 'ready' || !p.terminalId || !p.term) return;
    const cols = p.term.cols;
    const rows = p.term.rows;
    if (p.sentCols === cols && p.sentRows === rows) return;
    p.sentCols = cols;
    p.sentRows = rows;
    api.terminal.resize(p.terminalId, cols, rows).catch(() => {
      // A pane that is closing cannot be resized; its close is reported on its own.
    });
  }

  let fitScheduled = false;
  function scheduleFit() {
    if (fitScheduled) return;
    fitScheduled = true;
    requestAnimationFrame(() => {
      fitScheduled = false;
      const p = T.activePane();
      if (p && viewVisible()) fitPane(p);
    });
  }

  // ---- Output ----------------------------------------------------------------------------------
  // Tells the backend how much output the pane has taken (parsed by the widget, or skipped), so
  // it sends more only as fast as the widget takes it; the channel is known once the open has
  // answered, and until then the output module keeps the count.
  function outputFor(p) {
    return new window.TerminalOutput(
      (bytes) => {
        if (!p.onData) return false;
        p.onData.acknowledge(bytes);
        return true;
      },
      { answerWaits: window.api.answerOnItsWay },
    );
  }

  // A line of our own in the pane, after the output that came before it; control characters
  // in it would be taken as terminal input.
  function note(p, text) {
    // eslint-disable-next-line no-control-regex -- the control characters are what it replaces
    if (p.term && text) p.output.write('\r\n\x1b[2m' + text.replace(/[\x00-\x1f\x7f]/g, ' ') + '\x1b[0m\r\n');
  }

  // ---- Control events --------------------------------------------------------------------------
  function closedText(ev) {
    switch (ev.reason) {
      case 'remote':
        return t('terminal.closed.remote');
      case 'transport':
        return t('terminal.closed.transport');
      case 'rejected':
        return t('terminal.closed.rejected');
      case 'replaced':
        return t('terminal.closed.replaced');
      default:
        return ev.message || t('terminal.closed.local');
    }
  }

  function onControl(p, ev) {
    if (!ev || typeof ev !== 'object' || p.disposed) return;
    if (ev.terminalId && p.terminalId && ev.terminalId !== p.terminalId) return;
    if (ev.type === 'started') {
      if (!p.terminalId) p.terminalId = ev.terminalId;
      p.started = true;
      if (p.answered) markReady(p);
    } else if (ev.type === 'exit') {
      p.exit = { code: ev.code, signal: ev.signal };
    } else if (ev.type === 'error') {
      p.message = ev.message;
      note(p, ev.message);
    } else if (ev.type === 'closed') {
      const exit = p.exit;
      const exitText = () =>
        exit && exit.signal ? t('terminal.exit.signal', { signal: exit.signal })
        : exit && exit.code !== null && exit.code !== undefined ? t('terminal.exit.code', { code: exit.code })
        : '';
      p.closedText = () => [exitText(), closedText(ev)].filter(Boolean).join(' · ');
      if (p.status !== 'error') p.status = 'closed';
      note(p, p.closedText());
      const id = p.terminalId || ev.terminalId;
      if (id) api.terminal.close(id).catch(() => {});
      releaseChannels(p);
      T.render();
    }
  }

  function releaseChannels(p) {
    for (const ch of [p.onData, p.onControl]) {
      if (ch && typeof ch.cleanup === 'function') {
        try {
          ch.cleanup();
        } catch (_) {
          // Already released.
        }
      }
    }
    p.onData = null;
    p.onControl = null;
    p.output.stopAcknowledging();
  }

  // ---- Input -----------------------------------------------------------------------------------
  // Ctrl+Shift+C copies the selection to the desktop's clipboard and Ctrl+Shift+V pastes; every
  // other key, Ctrl+C and Ctrl+V included, belongs to the terminal. The paste is the engine's
  // own (it reads the clipboard for a paste the user asked for, where a script may not), which
  // the widget then types into the terminal; nothing to paste says so.
  function clipboardKey(p, ev) {
    if (!ev.ctrlKey || !ev.shiftKey || ev.altKey || ev.metaKey) return true;
    const key = String(ev.key || '').toLowerCase();
    if (key === 'v' || ev.code === 'KeyV') return false;
    if (key !== 'c' && ev.code !== 'KeyC') return true;
    ev.preventDefault();
    const text = ev.type === 'keydown' ? p.term.getSelection() : '';
    if (text) {
      Promise.resolve()
        .then(() => navigator.clipboard.writeText(text))
        .catch(() => App.toast(() => t('terminal.copyFailed'), { type: 'error' }));
    }
    return false;
  }

  function watchPaste(p) {
    const input = p.term.textarea;
    if (!input) return;
    input.addEventListener('paste', (ev) => {
      const text = ev.clipboardData ? ev.clipboardData.getData('text/plain') : '';
      if (!text) App.toast(() => t('terminal.pasteFailed'), { type: 'error' });
    });
  }

  // Writes go out one call at a time, in order; what is typed meanwhile is sent together next.
  function sendInput(p, data) {
    if (!data || p.disposed) return;
    if (data.includes('\x03')) p.output.interrupt();
    if (p.status === 'opening') {
      if (p.queued.length < QUEUED_INPUT_LIMIT) p.queued += data;
      return;
    }
    if (p.status !== 'ready' || !p.terminalId) return;
    p.outbox += data;
    flushInput(p);
  }

  function flushInput(p) {
    if (p.sending || !p.outbox || p.status !== 'ready') return;
    const data = p.outbox;
    p.outbox = '';
    p.sending = true;
    api.terminal
      .write(p.terminalId, data)
      .then(
        () => {
          p.sending = false;
          flushInput(p);
        },
        (e) => {
          p.sending = false;
          p.outbox = '';
          if (p.status === 'ready') {
            p.status = 'error';
            p.message = () => (App.errMsg ? App.errMsg(e) : String(e && e.message ? e.message : e));
            T.render();
          }
        },
      );
  }

  // Makes a remote shell report its directory before each prompt (bash and zsh; any other
  // shell ignores the definitions). The line is cleared first and the command is typed after
  // a blank so that it stays out of the history.
  const INTEGRATION =
    ' __nrv_osc7() { printf "\\033]7;file://%s%s\\007" "${HOSTNAME:-}" "$PWD"; };' +
    ' if [ -n "${ZSH_VERSION:-}" ]; then precmd_functions+=(__nrv_osc7);' +
    ' else PROMPT_COMMAND="__nrv_osc7${PROMPT_COMMAND:+;$PROMPT_COMMAND}"; fi';

  function installIntegration(p) {
    if (p.integrated || p.host === 'local' || p.status !== 'ready' || !p.term) return;
    if (p.term.buffer.active.type === 'alternate') {
      App.toast(() => t('follow.alternate'), { type: 'warn' });
      return;
    }
    p.integrated = true;
    sendInput(p, '\x15' + INTEGRATION + '\r');
  }

  T.onFollowChanged = function (on) {
    if (on) {
      const p = T.activePane();
      if (p) installIntegration(p);
    }
    T.renderFollow();
  };

  // ---- Working directory -----------------------------------------------------------------------
  function reportCwd(p) {
    if (!p.remoteCwd || p !== T.activePane() || !viewVisible()) return;
    const F = App.files;
    if (F && typeof F.followCwd === 'function') {
      try {
        const r = F.followCwd(p.remoteCwd);
        if (r && typeof r.catch === 'function') r.catch(() => {});
      } catch (_) {
        // Following is the file page's concern; the terminal goes on.
      }
    }
  }

  function onCwdReport(p, data) {
    const path = window.RemotePath ? window.RemotePath.fromReport(data) : null;
    if (!path) return true;
    p.remoteCwd = path;
    reportCwd(p);
    return true;
  }

  async function statCached(host, path) {
    const key = host + '\0' + path;
    const hit = statCache.get(key);
    if (hit && Date.now() - hit.at < STAT_CACHE_MS) return hit.stat;
    const stat = await api.fs.stat(host, path);
    statCache.set(key, { at: Date.now(), stat });
    return stat;
  }

  async function homeOf(p) {
    if (p.home !== undefined) return p.home;
    try {
      p.home = await api.fs.home(p.host);
    } catch (_) {
      p.home = null;
    }
    return p.home;
  }

  async function openLink(p, text) {
    const home = await homeOf(p);
    const path = window.RemotePath.resolve(text, { cwd: p.remoteCwd, home });
    if (!path) return;
    let stat;
    try {
      stat = await statCached(p.host, path);
    } catch (_) {
      return;
    }
    const F = App.files;
    if (!F) return;
    App.state.followSuspended = true;
    App.state.followSuspendedPath = path;
    if (typeof App.switchTab === 'function') App.switchTab('files');
    const connId = p.host;
    if (stat && stat.type === 'dir') {
      if (typeof F.setCwd === 'function') await F.setCwd(path, { connId });
      if (typeof F.focusCwd === 'function') F.focusCwd();
    } else if (typeof F.openFileByPath === 'function') {
      const mode = /\.(md|markdown)$/i.test(path) ? 'preview' : 'edit';
      await F.openFileByPath(path, { mode, stat, connId });
    }
  }

  // Paths in the output become links: absolute, home-relative and ./ or ../ relative ones.
  const PATH_PATTERN = /(?:~|\.{1,2})?\/[\w.@%+~-]+(?:\/[\w.@%+~-]+)*\/?/g;

  T.bindFileLinks = function (p) {
    if (!p.term || typeof p.term.registerLinkProvider !== 'function') return;
    p.term.registerLinkProvider({
      provideLinks(y, callback) {
        const line = p.term.buffer.active.getLine(y - 1);
        if (!line) return callback(undefined);
        const text = line.translateToString(true);
        const links = [];
        PATH_PATTERN.lastIndex = 0;
        let m;
        while ((m = PATH_PATTERN.exec(text))) {
          const start = m.index;
          const value = m[0];
          links.push({
            range: { start: { x: start + 1, y }, end: { x: start + value.length, y } },
            text: value,
            activate: (ev) => {
              if (ev && !(ev.ctrlKey || ev.metaKey)) return;
              openLink(p, value).catch(() => {});
            },
          });
        }
        callback(links.length ? links : undefined);
      },
    });
  };

  // ---- Opening and closing ---------------------------------------------------------------------
  function buildPaneElement(p) {
    const el = document.createElement('div');
    el.className = 'terminal-pane';
    el.dataset.pane = p.id;
    el.hidden = true;
    const screen = document.createElement('div');
    screen.className = 'terminal-screen';
    const overlay = document.createElement('div');
    overlay.className = 'terminal-overlay';
    const text = document.createElement('span');
    const reopen = document.createElement('button');
    reopen.type = 'button';
    reopen.className = 'primary';
    reopen.textContent = t('terminal.reopen');
    reopen.addEventListener('click', () => reopenPane(p.id));
    overlay.append(text, reopen);
    el.append(screen, overlay);
    p.el = el;
    p.screen = screen;
    p.overlay = overlay;
    p.overlayText = text;
    p.reopen = reopen;
    byId('terminal-host').appendChild(el);
  }

  async function openPane(host, position) {
    const id = 'pane-' + ++paneCounter;
    const p = {
      id,
      host,
      status: 'opening',
      keyboardAtOpen: document.activeElement,
      terminalId: null,
      shell: null,
      started: false,
      answered: false,
      queued: '',
      outbox: '',
      sending: false,
      output: null,
      remoteCwd: null,
      exit: null,
      message: null,
      disposed: false,
    };
    p.output = outputFor(p);
    T.panes.set(id, p);
    const list = T.hosts.get(host) || [];
    if (position === undefined || position > list.length) list.push(id);
    else list.splice(position, 0, id);
    T.hosts.set(host, list);
    everOpened.add(host);
    buildPaneElement(p);
    T.render();

    try {
      const { Terminal, FitAddon } = await loadLibrary();
      if (p.disposed) return p;
      p.term = new Terminal({
        theme: palette(),
        fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace',
        fontSize: 13,
        scrollback: 5000,
        cursorBlink: true,
        allowProposedApi: true,
      });
      p.fit = new FitAddon();
      p.term.loadAddon(p.fit);
      p.term.open(p.screen);
      p.output.attach(p.term);
      p.term.onData((data) => sendInput(p, data));
      p.term.onBinary((data) => sendInput(p, data));
      p.term.parser.registerOscHandler(7, (data) => onCwdReport(p, data));
      T.bindFileLinks(p);
      p.term.attachCustomKeyEventHandler((ev) => clipboardKey(p, ev));
      watchPaste(p);
    } catch (e) {
      p.status = 'error';
      p.message = () => t('terminal.failed', { message: App.errMsg ? App.errMsg(e) : String(e) });
      T.render();
      return p;
    }
    T.render();
    const { cols, rows } = measured(p);
    if (cols !== p.term.cols || rows !== p.term.rows) p.term.resize(cols, rows);

    const handlers = {
      onData: (m) => p.output.push(m),
      onControl: (ev) => onControl(p, ev),
      paced: true,
    };
    let r;
    try {
      r =
        host === 'local'
          ? await api.localTerminal.open(p.term.cols, p.term.rows, handlers)
          : await api.terminal.open(host, p.term.cols, p.term.rows, handlers);
    } catch (e) {
      if (p.disposed) return p;
      p.status = 'error';
      const msg = () => (App.errMsg ? App.errMsg(e) : String(e && e.message ? e.message : e));
      const code = App.errCode ? App.errCode(e) : '';
      p.message = () =>
        code === 'validation'
          ? t(host === 'local' ? 'local.limit' : 'terminal.limit', { max: MAX_PANES })
          : t(host === 'local' ? 'local.failed' : 'terminal.failed', { message: msg() });
      T.render();
      return p;
    }
    p.onData = r.onData;
    p.onControl = r.onControl;
    p.terminalId = r.terminalId;
    p.shell = r.shell || null;
    p.answered = true;
    p.output.flushAcknowledgements();
    if (p.disposed) {
      // The pane went away while the open ran: the new terminal goes too.
      api.terminal.close(r.terminalId).catch(() => {});
      releaseChannels(p);
      return p;
    }
    p.sentCols = r.cols;
    p.sentRows = r.rows;
    if (p.status === 'opening') markReady(p);
    // A terminal refused right after it started has already sent its closed event.
    else if (p.status === 'closed') releaseChannels(p);
    return p;
  }

  // The open waits on the server, and a terminal that becomes ready after the user has put the
  // keyboard elsewhere (a dialog opened meanwhile, a field moved to) leaves it there: what is
  // typed into the dialog must not go into the terminal behind it. Moving it between terminals
  // is the terminals' own.
  function keyboardStillFree(p) {
    if (App.modalOpen()) return false;
    const now = document.activeElement;
    return !now || now === document.body || now === p.keyboardAtOpen || byId('terminal-host').contains(now);
  }

  function markReady(p) {
    if (p.status !== 'opening') return;
    p.status = 'ready';
    const queued = p.queued;
    p.queued = '';
    if (queued) sendInput(p, queued);
    T.render();
    if (p === T.activePane() && viewVisible()) {
      fitPane(p);
      if (keyboardStillFree(p)) p.term.focus();
    } else sendSize(p);
    if (App.state.followTerminal && !(p.shell && REPORTING_SHELLS.includes(p.shell))) installIntegration(p);
  }

  function disposePane(p) {
    p.disposed = true;
    p.output.dispose();
    if (p.terminalId && p.answered) api.terminal.close(p.terminalId).catch(() => {});
    if (p.answered) releaseChannels(p);
    if (p.term) {
      try {
        p.term.dispose();
      } catch (_) {
        // Already gone.
      }
    }
    if (p.el) p.el.remove();
    T.panes.delete(p.id);
    const list = T.hosts.get(p.host) || [];
    const i = list.indexOf(p.id);
    if (i >= 0) list.splice(i, 1);
    if (list.length) T.hosts.set(p.host, list);
    else T.hosts.delete(p.host);
    return i;
  }

  function closePane(id) {
    const p = T.panes.get(id);
    if (!p) return;
    const host = p.host;
    const i = disposePane(p);
    const cur = activeIndex.get(host) || 0;
    if (i >= 0 && i < cur) activeIndex.set(host, cur - 1);
    const n = (T.hosts.get(host) || []).length;
    if ((activeIndex.get(host) || 0) >= n) activeIndex.set(host, Math.max(0, n - 1));
    T.render();
    const next = activePaneOf(host);
    if (next) select(host, activeIndex.get(host) || 0);
  }

  function reopenPane(id) {
    const p = T.panes.get(id);
    if (!p || !hostConnected(p.host)) return;
    const host = p.host;
    const i = disposePane(p);
    openPane(host, i).then((opened) => select(host, Math.max(0, i), keyboardStillFree(opened)));
  }

  function closeHost(host) {
    const panes = hostPanes(host);
    for (const p of panes) disposePane(p);
    T.hosts.delete(host);
    return panes.length;
  }

  async function openHost(host, count, active) {
    const n = Math.min(MAX_PANES, Math.max(1, count));
    for (let i = hostPanes(host).length; i < n; i++) await openPane(host);
    activeIndex.set(host, Math.min(active || 0, n - 1));
    const shown = activePaneOf(host);
    if (currentHost() === host) select(host, activeIndex.get(host), !shown || keyboardStillFree(shown));
  }

  // ---- Operations the frame calls --------------------------------------------------------------
  T.resetBackend = function () {
    return api.terminal.closeAll().catch(() => undefined);
  };

  T.createActive = async function () {
    const host = currentHost();
    if (!host || !hostConnected(host)) return undefined;
    if (hostPanes(host).length >= MAX_PANES) {
      App.toast(() => t(host === 'local' ? 'local.limit' : 'terminal.limit', { max: MAX_PANES }), {
        type: 'warn',
        title: () => t('terminal.limit.hint', { max: MAX_PANES }),
      });
      return undefined;
    }
    const p = await openPane(host);
    select(host, hostPanes(host).indexOf(p), keyboardStillFree(p));
    return p;
  };

  T.onShow = function () {
    const host = currentHost();
    if (!host || !viewVisible()) {
      T.render();
      return undefined;
    }
    if (!hostPanes(host).length && hostConnected(host)) return T.onConnection(host);
    T.render();
    const p = activePaneOf(host);
    if (p) {
      fitPane(p);
      reportCwd(p);
    }
    return undefined;
  };

  T.onConnection = function (host) {
    if (host !== currentHost() || !viewVisible() || !hostConnected(host)) {
      T.render();
      return undefined;
    }
    if (hostPanes(host).length) {
      select(host, activeIndex.get(host) || 0);
      return undefined;
    }
    const saved = remembered.get(host);
    if (saved) {
      remembered.delete(host);
      return openHost(host, saved.count, saved.active);
    }
    if (!everOpened.has(host)) return openHost(host, 1, 0);
    T.render();
    return undefined;
  };

  T.onSessionReady = function (host) {
    const saved = remembered.get(host);
    if (!saved) return undefined;
    if (host !== currentHost() || !viewVisible()) return undefined;
    remembered.delete(host);
    return openHost(host, saved.count, saved.active);
  };

  T.drop = function (host) {
    const count = hostPanes(host).length;
    if (count) remembered.set(host, { count: Math.min(count, MAX_PANES), active: activeIndex.get(host) || 0 });
    closeHost(host);
    T.render();
  };

  T.forget = function (host) {
    closeHost(host);
    remembered.delete(host);
    activeIndex.delete(host);
    everOpened.delete(host);
    T.render();
  };

  T.closeAllLocal = function () {
    T.forget('local');
  };

  // For tests and benchmarks: what a pane has received and what the widget has parsed.
  T.progress = function (paneId) {
    const p = paneId ? T.panes.get(paneId) : T.activePane();
    if (!p) return null;
    return Object.assign(p.output.progress(), { status: p.status, terminalId: p.terminalId });
  };

  // The visible text of a pane (the widget draws on a canvas or in rows the page cannot read
  // as one text).
  T.screenText = function (paneId) {
    const p = paneId ? T.panes.get(paneId) : T.activePane();
    if (!p || !p.term) return '';
    const buf = p.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buf.length; i++) {
      const line = buf.getLine(i);
      if (line) lines.push(line.translateToString(true));
    }
    return lines.join('\n');
  };

  function init() {
    const host = byId('terminal-host');
    if (host && typeof ResizeObserver === 'function') new ResizeObserver(scheduleFit).observe(host);
    window.addEventListener('resize', scheduleFit);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
