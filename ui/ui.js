// Shared interface ground: the early theme, the App namespace with App.state and App.ui, element
// and format helpers, error unwrapping and localisation, the status bar, toasts, modal dialogs
// (prompt, confirm) and the guard that wraps an action. Calls no backend command.
(function () {
  'use strict';

  const THEMES = ['midnight', 'daylight', 'phosphor', 'nebula'];
  const ENVELOPE_PREFIX = '{"__nrv":1,';

  // Theme before the first paint, so the page never flashes in another theme.
  let theme = 'midnight';
  try {
    const cached = window.localStorage.getItem('nrv.theme');
    if (THEMES.includes(cached)) theme = cached;
  } catch (_) {
    // Unreadable storage counts as no value.
  }
  document.documentElement.setAttribute('data-theme', theme);

  const App = (window.App = window.App || {});
  App.THEMES = THEMES;

  App.state = {
    connections: [],
    activeId: null,
    localActive: false,
    sessions: {},
    cwd: null,
    selected: null,
    selectedEntry: null,
    openFile: null,
    legacyRestoreForwards: true,
    forwards: [],
    appInfo: null,
    followTerminal: false,
    followSuspended: false,
    followSuspendedPath: null,
  };

  App.ui = {
    theme,
    mini: false,
    pinned: true,
    selectedForwards: new Set(),
    forwardGroupFilter: '__all__',
  };

  // ---- Element and format helpers ------------------------------------------------------
  function $(selector, root) {
    return (root || document).querySelector(selector);
  }

  function $all(selector, root) {
    return Array.from((root || document).querySelectorAll(selector));
  }

  function appendChildren(parent, children) {
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      if (Array.isArray(child)) appendChildren(parent, child);
      else if (child instanceof Node) parent.appendChild(child);
      else parent.appendChild(document.createTextNode(String(child)));
    }
  }

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [name, value] of Object.entries(attrs)) {
        if (value === null || value === undefined) continue;
        if (name === 'class') node.className = value;
        // Through the style object: the page's policy refuses style attributes.
        else if (name === 'style') node.style.cssText = String(value);
        else if (name.startsWith('on') && typeof value === 'function') {
          node.addEventListener(name.slice(2).toLowerCase(), value);
        } else if (value === false) continue;
        else node.setAttribute(name, value === true ? '' : String(value));
      }
    }
    appendChildren(node, children);
    return node;
  }

  // For what is drawn again at every poll or state change: only what differs is written. A text,
  // an attribute or `hidden` written again, even the same, is a change of the document the engine
  // has to look at, and a text written again repaints the window.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function setAttr(node, name, value) {
    if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  }

  function setHidden(node, hidden) {
    if (node.hidden !== hidden) node.hidden = hidden;
  }

  const SVG_NS = 'http://www.w3.org/2000/svg';

  function icon(name, cls) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', cls ? 'ic ' + cls : 'ic');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#i-' + name);
    svg.appendChild(use);
    return svg;
  }

  function fmtBytes(n) {
    if (n === null || n === undefined || n === '' || Number.isNaN(Number(n))) return '';
    let v = Number(n);
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    return (i === 0 ? String(v) : v.toFixed(1)) + ' ' + units[i];
  }

  function fmtRate(n) {
    return fmtBytes(Math.max(0, Math.round(Number(n) || 0))) + '/s';
  }

  function fmtTime(ms) {
    if (!ms) return '';
    const d = new Date(Number(ms));
    const p = (x) => String(x).padStart(2, '0');
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' +
      p(d.getHours()) + ':' + p(d.getMinutes());
  }

  // ---- Errors ---------------------------------------------------------------------------
  function messageText(error) {
    if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
    return String(error);
  }

  App.errFrom = function (error) {
    const text = messageText(error);
    if (text.startsWith(ENVELOPE_PREFIX)) {
      try {
        const parsed = JSON.parse(text);
        if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
          const out = Object.assign({}, parsed);
          delete out.__nrv;
          return out;
        }
      } catch (_) {
        // Not an envelope after all: a plain message.
      }
    }
    const out = {};
    if (error && typeof error === 'object') {
      const d = error.details;
      if (d && typeof d === 'object' && !Array.isArray(d)) Object.assign(out, d);
      out.code = typeof error.code === 'string' ? error.code : null;
    } else {
      out.code = null;
    }
    out.message = text;
    return out;
  };

  App.errCode = function (error) {
    return App.errFrom(error).code;
  };

  App.errMsg = function (error) {
    const e = App.errFrom(error);
    const message = typeof e.message === 'string' ? e.message : '';
    if (e.code === 'ETIMEDOUT' && hasText('err.forwardTimeout')) {
      const low = message.toLowerCase();
      if (message.includes('远端转发请求超时') || low.includes('session stays connected')) {
        return t('err.forwardTimeout');
      }
    }
    if (e.code && hasText('err.' + e.code)) {
      const params = Object.assign({}, e);
      delete params.code;
      return t('err.' + e.code, params);
    }
    return message || '';
  };

  App.fwdErr = function (forward) {
    if (!forward) return '';
    const port = forward.configuredBindPort > 0 ? forward.configuredBindPort : forward.bindPort;
    if (forward.type === 'remote' && forward.errorCode === 'ETIMEDOUT' && port > 0) {
      return t('err.forwardTimeout');
    }
    if (forward.errorCode && hasText('err.' + forward.errorCode)) return t('err.' + forward.errorCode);
    return forward.error || '';
  };

  // Calls a module operation when the module and the method exist; never throws and never
  // rejects, so optional hooks cannot break routing or boot. A failure still leaves its trace
  // on the console, named by the operation, with the error and its stack.
  App.hook = function (name, method, ...args) {
    const m = App[name];
    if (!m || typeof m[method] !== 'function') return undefined;
    const failed = (e) => {
      console.error(`App.${name}.${method} failed:`, e);
      return undefined;
    };
    try {
      const r = m[method](...args);
      if (r && typeof r.then === 'function') return r.catch(failed);
      return r;
    } catch (e) {
      return failed(e);
    }
  };

  // ---- Status bar -----------------------------------------------------------------------
  App.setStatus = function (text) {
    const value = text === undefined || text === null || text === '' ? t('status.ready') : String(text);
    const label = $('#status-text');
    if (label) setText(label, value);
    const dot = $('#status-dot');
    if (dot) {
      const busy = value.includes('…') || value.endsWith('...');
      setAttr(dot, 'class', busy ? 'status-dot busy' : 'status-dot');
    }
  };

  // A text given as a function is made again after a language switch (App.redrawTexts), so it
  // follows the language chosen while it shows.
  function textOf(text) {
    const value = typeof text === 'function' ? text() : text;
    return value === undefined || value === null ? '' : String(value);
  }

  let statusRight = '';

  App.setStatusRight = function (text) {
    statusRight = text;
    const right = $('#status-right');
    if (right) right.textContent = textOf(text);
  };

  // ---- Toasts ---------------------------------------------------------------------------
  const TOAST_ICONS = { info: 'info', success: 'check-circle', warn: 'alert', error: 'x-circle' };
  const MAX_TOASTS = 5;

  // The toasts shown, each with its texts as given (a text or a function that makes it).
  const liveToasts = new Map();

  // A timeout of Infinity holds the toast until the user closes it (a warning that must be
  // read); the oldest toast that runs out by itself makes room first.
  App.toast = function (message, options) {
    const opts = options || {};
    const kind = opts.type || 'info';
    const timeout = opts.timeout === undefined ? 4200 : opts.timeout;
    const held = timeout === Infinity;
    const box = $('#toasts');
    if (!box) return null;
    while (box.querySelectorAll('.toast').length >= MAX_TOASTS) {
      (box.querySelector('.toast:not(.held)') || box.querySelector('.toast')).remove();
    }
    let gone = false;
    const toast = el('div', { class: 'toast ' + kind + (held ? ' held' : ''), role: 'status' });
    const dismiss = () => {
      if (gone) return;
      gone = true;
      liveToasts.delete(toast);
      toast.classList.add('leaving');
      setTimeout(() => toast.remove(), 240);
    };
    if (!held) toast.style.setProperty('--toast-life', timeout + 'ms');
    toast.appendChild(icon(TOAST_ICONS[kind] || 'info', 'toast-icon'));
    const title = opts.title ? el('div', { class: 'toast-title' }, textOf(opts.title)) : null;
    const msg = el('div', { class: 'toast-msg' }, textOf(message));
    toast.appendChild(el('div', { class: 'toast-body' }, title, msg));
    liveToasts.set(toast, { title, msg, titleText: opts.title, msgText: message });
    const close = el('button', { class: 'toast-close', type: 'button', 'aria-label': 'close', onclick: dismiss });
    close.appendChild(icon('x'));
    toast.appendChild(close);
    if (!held) toast.appendChild(el('div', { class: 'toast-life' }));
    box.appendChild(toast);
    if (!held) setTimeout(dismiss, timeout);
    return { dismiss, root: toast };
  };

  // After a language switch: the status line's right part and the toasts still shown, drawn
  // again from the texts they were given.
  App.redrawTexts = function () {
    const right = $('#status-right');
    if (right) right.textContent = textOf(statusRight);
    for (const [toast, parts] of liveToasts) {
      if (!toast.isConnected) {
        liveToasts.delete(toast);
        continue;
      }
      if (parts.title) parts.title.textContent = textOf(parts.titleText);
      parts.msg.textContent = textOf(parts.msgText);
    }
  };

  // ---- Modal dialog -----------------------------------------------------------------------
  let current = null; // {close, onKey, onClose}

  App.modal = function (options) {
    const opts = options || {};
    const overlay = $('#modal-overlay');
    const dialog = $('#modal');
    if (current) current.finish(false);
    const state = { closed: false };
    const onKey = (ev) => {
      if (ev.key === 'Escape' && !opts.persistent) {
        ev.stopPropagation();
        ev.preventDefault();
        close();
      }
    };
    const onOverlay = (ev) => {
      if (ev.target === overlay && !opts.persistent) close();
    };
    function finish(hide) {
      if (state.closed) return;
      state.closed = true;
      document.removeEventListener('keydown', onKey, true);
      overlay.removeEventListener('mousedown', onOverlay);
      if (current && current.state === state) current = null;
      if (hide) {
        overlay.hidden = true;
        dialog.replaceChildren();
      }
      if (typeof opts.onClose === 'function') opts.onClose();
    }
    function close() {
      finish(true);
    }
    dialog.replaceChildren();
    dialog.style.width = (opts.width || 460) + 'px';
    const titleId = 'modal-title';
    dialog.setAttribute('aria-labelledby', titleId);
    dialog.appendChild(el('div', { class: 'modal-head' },
      el('h3', { id: titleId }, opts.title === undefined ? '' : String(opts.title))));
    const body = el('div', { class: 'modal-body' });
    if (opts.body) body.appendChild(opts.body);
    dialog.appendChild(body);
    if (Array.isArray(opts.buttons) && opts.buttons.length) {
      const foot = el('div', { class: 'modal-foot' });
      for (const b of opts.buttons) {
        foot.appendChild(el('button', {
          type: 'button',
          id: b.id,
          class: b.class || 'ghost',
          onclick: () => { if (typeof b.onClick === 'function') b.onClick(close); },
        }, b.label));
      }
      dialog.appendChild(foot);
    }
    overlay.hidden = false;
    document.addEventListener('keydown', onKey, true);
    overlay.addEventListener('mousedown', onOverlay);
    current = { state, finish };
    setTimeout(() => {
      if (state.closed) return;
      const first = dialog.querySelector('input:not([disabled]):not([type=hidden]), select, textarea, button');
      if (first) first.focus();
    }, 30);
    return { close, root: dialog };
  };

  // Whether a dialog is showing: work that ends later leaves the keyboard to it.
  App.modalOpen = () => current !== null;

  App.prompt = function (options) {
    const opts = options || {};
    return new Promise((resolve) => {
      let answered = false;
      const answer = (v) => {
        if (answered) return;
        answered = true;
        resolve(v);
      };
      const input = el('input', {
        type: 'text',
        class: 'field-input',
        spellcheck: 'false',
        value: opts.value || '',
        placeholder: opts.placeholder || '',
        id: 'prompt-input',
      });
      let dlg = null;
      input.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter') {
          ev.preventDefault();
          answer(input.value);
          dlg.close();
        }
      });
      const body = el('div', { class: 'field' },
        el('label', { class: 'field-label', for: 'prompt-input' }, opts.label || ''),
        input,
        opts.hint ? el('div', { class: 'field-hint' }, opts.hint) : null);
      dlg = App.modal({
        title: opts.title || '',
        body,
        onClose: () => answer(null),
        buttons: [
          { id: 'prompt-cancel', label: t('cancel'), class: 'ghost', onClick: (close) => { answer(null); close(); } },
          { id: 'prompt-ok', label: t('ok'), class: 'primary', onClick: (close) => { answer(input.value); close(); } },
        ],
      });
      // `select` ({start, end}) marks the part of the value that typing replaces; focused here
      // at once, the field keeps it (a later focus of an untouched field selects it whole).
      if (opts.select) {
        input.focus();
        input.setSelectionRange(opts.select.start, opts.select.end);
      }
    });
  };

  App.confirm = function (options) {
    const opts = options || {};
    return new Promise((resolve) => {
      let answered = false;
      const answer = (v) => {
        if (answered) return;
        answered = true;
        resolve(v);
      };
      App.modal({
        title: opts.title || '',
        body: el('div', { class: 'confirm-msg muted' }, opts.message || ''),
        onClose: () => answer(false),
        buttons: [
          { id: 'confirm-cancel', label: t('cancel'), class: 'ghost', onClick: (close) => { answer(false); close(); } },
          {
            id: 'confirm-ok',
            label: opts.okLabel || t('ok'),
            class: opts.danger ? 'ghost danger' : 'primary',
            onClick: (close) => { answer(true); close(); },
          },
        ],
      });
    });
  };

  App.guard = async function (label, action) {
    App.setStatus(textOf(label) + '…');
    try {
      const result = await action();
      App.setStatus(t('status.ready'));
      return result;
    } catch (e) {
      App.setStatus(t('status.ready'));
      App.toast(() => App.errMsg(e), { type: 'error', title: () => t('guard.failed', { label: textOf(label) }) });
      throw e;
    }
  };

  window.$ = $;
  window.$all = $all;
  window.el = el;
  window.icon = icon;
  window.setText = setText;
  window.setAttr = setAttr;
  window.setHidden = setHidden;
  window.fmtBytes = fmtBytes;
  window.fmtRate = fmtRate;
  window.fmtTime = fmtTime;
})();
