// Paths of the file page: the virtual POSIX form the tree compares, and the form the path box
// and tooltips show and take on a local Windows target.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const F = App.files;
  const P = App.filesShared;
  const { LOCAL } = P;

  // ---- Paths -------------------------------------------------------------------------------
  function platformIsWindows() {
    const info = App.state.appInfo;
    if (info && typeof info.platform === 'string' && info.platform !== '') return /^win/i.test(info.platform);
    const nav = typeof navigator !== 'undefined' ? navigator : {};
    return /win/i.test(String(nav.platform || '')) || /win/i.test(String(nav.userAgent || ''));
  }

  const windowsLocal = (id) => id === LOCAL && platformIsWindows();

  // Splits at "/", drops empty and "." pieces, lets ".." drop the piece before it (nothing at
  // the root) and joins behind a leading "/".
  function normalizeRemote(text) {
    const out = [];
    for (const piece of String(text === null || text === undefined ? '' : text).split('/')) {
      if (piece === '' || piece === '.') continue;
      if (piece === '..') out.pop();
      else out.push(piece);
    }
    return '/' + out.join('/');
  }

  function join(dir, name) {
    const d = String(dir);
    return d.endsWith('/') ? d + name : d + '/' + name;
  }

  function dirname(path) {
    const p = String(path);
    const i = p.lastIndexOf('/');
    return i <= 0 ? '/' : p.slice(0, i);
  }

  function basename(path) {
    const p = String(path);
    return p.slice(p.lastIndexOf('/') + 1);
  }

  // What the path box and tooltips show: on a local Windows target "/C:/Users" reads
  // "C:/Users"; every other path is shown as it is.
  function displayPath(path, id) {
    if (!windowsLocal(id === undefined ? F.targetId() : id)) return String(path);
    const p = normalizeRemote(path);
    return /^\/[A-Za-z]:(\/|$)/.test(p) ? p.slice(1) : p;
  }

  // What a typed path means: a local Windows target trims it, turns backslashes into "/" and
  // puts "/" before a drive; any other target takes the text exactly as typed.
  function inputToVirtual(text, id) {
    const raw = text === null || text === undefined ? '' : String(text);
    if (!windowsLocal(id === undefined ? F.targetId() : id)) return raw;
    let p = raw.trim().replace(/\\/g, '/');
    if (/^[A-Za-z]:(\/|$)/.test(p)) p = '/' + p;
    return p;
  }

  function comparable(path, id) {
    const p = normalizeRemote(path);
    return windowsLocal(id) ? p.toLowerCase() : p;
  }

  function samePath(a, b, id) {
    if (a === null || a === undefined || b === null || b === undefined) return false;
    return comparable(a, id) === comparable(b, id);
  }

  function isUnder(root, path, id) {
    const target = id === undefined ? F.targetId() : id;
    const r = comparable(root, target);
    const p = comparable(path, target);
    if (r === '/') return p.startsWith('/');
    return p === r || p.startsWith(r + '/');
  }

  Object.assign(F, { normalizeRemote, join, dirname, basename, displayPath, inputToVirtual, isUnder, samePath });

  Object.assign(P, { windowsLocal, normalizeRemote, join, dirname, basename, displayPath, inputToVirtual,
    samePath, isUnder });
})();
