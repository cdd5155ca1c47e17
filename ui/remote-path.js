// Remote path functions of the terminal pane: resolving a typed or clicked path against the
// terminal's working directory and the home directory, and reading the working-directory
// reports (OSC 7, "file://HOST/PATH" with the path percent-encoded) that shells print.
(function () {
  'use strict';

  // Collapses ".", ".." and repeated slashes of an absolute POSIX path.
  function normalize(path) {
    const out = [];
    for (const piece of path.split('/')) {
      if (piece === '' || piece === '.') continue;
      if (piece === '..') out.pop();
      else out.push(piece);
    }
    return '/' + out.join('/');
  }

  function join(base, rest) {
    return normalize(base.replace(/\/+$/, '') + '/' + rest);
  }

  // An absolute path for `text`, or null. "~" and "~/..." need `home`; a relative path needs
  // `cwd`; a path already absolute needs neither. Quotes around the whole text are dropped, as
  // a shell would; a NUL byte or an empty text gives nothing.
  function resolve(text, options) {
    const opts = options || {};
    if (typeof text !== 'string') return null;
    let p = text.trim();
    if (p.length >= 2 && (p[0] === '"' || p[0] === "'") && p[p.length - 1] === p[0]) p = p.slice(1, -1);
    if (!p || p.includes('\0')) return null;
    const home = typeof opts.home === 'string' && opts.home.startsWith('/') ? opts.home : null;
    const cwd = typeof opts.cwd === 'string' && opts.cwd.startsWith('/') ? opts.cwd : null;
    if (p === '~') return home ? normalize(home) : null;
    if (p.startsWith('~/')) return home ? join(home, p.slice(2)) : null;
    if (p.startsWith('~')) return null; // another user's home is not known here
    if (p.startsWith('/')) return normalize(p);
    return cwd ? join(cwd, p) : null;
  }

  // The path of an OSC 7 report, or null when it is not a file URI with an absolute path.
  function fromReport(data) {
    if (typeof data !== 'string') return null;
    const m = /^file:\/\/([^/]*)(\/.*)$/.exec(data);
    if (!m) return null;
    let path;
    try {
      path = decodeURIComponent(m[2]);
    } catch (_) {
      return null;
    }
    if (path.includes('\0')) return null;
    // A drive-letter path ("/C:/Users") stays as the shell wrote it.
    return path;
  }

  function basename(path) {
    const trimmed = String(path || '').replace(/\/+$/, '');
    const i = trimmed.lastIndexOf('/');
    return i < 0 ? trimmed : trimmed.slice(i + 1);
  }

  window.RemotePath = Object.freeze({ resolve, fromReport, normalize, basename });
})();
