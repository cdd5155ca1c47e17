// Pure logic of the page scripts (languages, error texts, formats, layout bounds), run under
// Node with a minimal document: the real window runs the same files in the e2e suite.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { folderScripts, loadScripts, makeShell, PAGE_SCRIPTS, UI_DIR } from './stub-shell.mjs';

function fakeStorage(init = {}) {
  const data = new Map(Object.entries(init));
  return {
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
    data,
  };
}

function fakeDocument() {
  const attrs = {};
  const props = {};
  return {
    attrs,
    props,
    documentElement: {
      setAttribute: (k, v) => { attrs[k] = v; },
      getAttribute: (k) => attrs[k] ?? null,
      style: { setProperty: (k, v) => { props[k] = v; } },
    },
    getElementById: () => null,
    querySelector: () => null,
    querySelectorAll: () => [],
  };
}

function loadPage(files, storage = fakeStorage()) {
  const document = fakeDocument();
  const win = loadScripts(files, { shell: makeShell({}).shell, extra: { localStorage: storage, document } });
  return { win, document, storage };
}

const plain = (v) => JSON.parse(JSON.stringify(v));

test('both languages hold the same keys with the same placeholders and line breaks, none empty', () => {
  const { win } = loadPage(['i18n.js']);
  const { zh, en } = win.I18N_DICT;
  assert.deepEqual(Object.keys(en).sort(), Object.keys(zh).sort());
  const holes = (s) => (s.match(/\{[A-Za-z0-9_]+\}/g) || []).sort().join();
  const breaks = (s) => s.split('\n').length;
  for (const key of Object.keys(zh)) {
    assert.ok(zh[key].length > 0 && en[key].length > 0, key);
    assert.equal(holes(zh[key]), holes(en[key]), key);
    assert.equal(breaks(zh[key]), breaks(en[key]), `${key}: line breaks`);
  }
});

// A translation that drops a limit, a unit or an error code says another thing ("Quota (GB)"
// read as a field in bytes): the numbers and the words in capitals of each English text stand
// in its Chinese text too. The few capital words that Chinese says in words are left out.
test('each Chinese text keeps the numbers, units and codes of its English text', () => {
  const { win } = loadPage(['i18n.js']);
  const { zh, en } = win.I18N_DICT;
  const SAID_IN_WORDS = new Set(['OK', 'PC', 'TOFU']);
  const marks = (s) => (s.replace(/\{[A-Za-z0-9_]+\}/g, ' ').match(/\b\d+\b|\b[A-Z][A-Z0-9]+\b/g) || [])
    .filter((w) => !SAID_IN_WORDS.has(w)).sort();
  const differ = Object.keys(en).filter((key) => marks(en[key]).join(' ') !== marks(zh[key]).join(' '))
    .map((key) => `${key}: ${marks(en[key]).join(' ')} / ${marks(zh[key]).join(' ')}`);
  assert.deepEqual(differ, []);
});

test('lookup falls back to Chinese, then to the key, and fills only given placeholders', () => {
  const cases = [
    { lang: 'en', key: 'err.ETOOLARGE', params: { size: 10, maxBytes: 5 },
      want: 'File too large (10 bytes) — the limit is 5 bytes.' },
    { lang: 'en', key: 'guard.failed', params: undefined, want: '{label} failed' },
    { lang: 'en', key: 'guard.failed', params: { other: 1 }, want: '{label} failed' },
    { lang: 'zh', key: 'guard.failed', params: { label: '保存' }, want: '保存失败' },
    { lang: 'en', key: 'no.such.key', params: undefined, want: 'no.such.key' },
    { lang: 'EN', key: 'ok', params: undefined, want: '确定' },
  ];
  for (const c of cases) {
    const { win, document, storage } = loadPage(['i18n.js']);
    win.setLang(c.lang);
    assert.equal(win.t(c.key, c.params), c.want, `${c.lang} ${c.key}`);
    assert.equal(storage.getItem('nrv.lang'), c.lang === 'en' ? 'en' : 'zh');
    assert.equal(document.attrs.lang, c.lang === 'en' ? 'en' : 'zh-CN');
  }
  const { win } = loadPage(['i18n.js']);
  assert.equal(win.hasText('no.such.key'), false);
  assert.equal(win.hasText('ok'), true);
});

test('the cached language is used only when it is exactly zh or en', () => {
  for (const [cached, want] of [['en', 'en'], ['zh', 'zh'], ['EN', 'zh'], ['fr', 'zh'], [null, 'zh']]) {
    const storage = fakeStorage(cached === null ? {} : { 'nrv.lang': cached });
    const { win } = loadPage(['i18n.js'], storage);
    assert.equal(win.getLang(), want, String(cached));
  }
});

test('the early theme takes only a known cached id', () => {
  for (const [cached, want] of [['nebula', 'nebula'], ['daylight', 'daylight'], ['solarized', 'midnight'], [null, 'midnight']]) {
    const storage = fakeStorage(cached === null ? {} : { 'nrv.theme': cached });
    const { win, document } = loadPage(['i18n.js', 'ui.js'], storage);
    assert.equal(document.attrs['data-theme'], want);
    assert.equal(win.App.ui.theme, want);
  }
});

test('error texts come from the code\'s text with details filled, else the backend message', () => {
  const { win } = loadPage(['i18n.js', 'ui.js']);
  win.setLang('en');
  const { App } = win;
  const cases = [
    [{ code: 'ETOOLARGE', message: 'too big', details: { size: 600, maxBytes: 512 } },
      'File too large (600 bytes) — the limit is 512 bytes.'],
    [{ code: 'internal', message: 'SSH sessions are not initialized' }, 'SSH sessions are not initialized'],
    [{ code: 'localfs', message: 'disk full' }, 'Local file operation failed: disk full'],
    ['Command nope not found', 'Command nope not found'],
    [new Error('{"__nrv":1,"code":"ETOOLARGE","message":"File is 9 bytes","size":9,"maxBytes":8}'),
      'File too large (9 bytes) — the limit is 8 bytes.'],
    [new Error('{"__nrv":1,broken'), '{"__nrv":1,broken'],
    [{ code: 'ETIMEDOUT', message: 'remote forward: session stays CONNECTED' },
      'The remote forward request timed out; the session stays connected — try again later'],
    [{ code: 'ETIMEDOUT', message: 'connect timed out after 10 s' }, 'Connection timed out'],
  ];
  for (const [error, want] of cases) assert.equal(App.errMsg(error), want, JSON.stringify(error));
  assert.deepEqual(plain(App.errFrom('plain text')), { code: null, message: 'plain text' });
  assert.deepEqual(plain(App.errFrom({ code: 'sftp', message: 'm', details: ['x'] })), { code: 'sftp', message: 'm' });
  assert.equal(App.errCode(new Error('{"__nrv":1,"code":"EINVAL","message":"x"}')), 'EINVAL');
});

test('forward errors prefer the remote time-out text only for a fixed remote port', () => {
  const { win } = loadPage(['i18n.js', 'ui.js']);
  win.setLang('en');
  const cases = [
    [null, ''],
    [{ type: 'remote', errorCode: 'ETIMEDOUT', bindPort: 0, configuredBindPort: 8080 }, 'The remote forward request timed out; the session stays connected — try again later'],
    [{ type: 'remote', errorCode: 'ETIMEDOUT', bindPort: 0 }, 'Connection timed out'],
    [{ type: 'local', errorCode: 'forward', error: 'x' }, 'Remote forward failed: the port may already be in use or the server has disabled forwarding'],
    [{ type: 'local', errorCode: 'weird', error: 'raw text' }, 'raw text'],
  ];
  for (const [fwd, want] of cases) assert.equal(win.App.fwdErr(fwd), want, JSON.stringify(fwd));
});

test('byte sizes use binary units with one decimal above bytes', () => {
  const { win } = loadPage(['i18n.js', 'ui.js']);
  const cases = [[undefined, ''], [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [1048576, '1.0 MB'], [5 * 1024 ** 4, '5.0 TB'], [3 * 1024 ** 5, '3072.0 TB']];
  for (const [n, want] of cases) assert.equal(win.fmtBytes(n), want, String(n));
  assert.equal(win.fmtRate(-5), '0 B/s');
  assert.equal(win.fmtTime(0), '');
});

test('stored pane widths are clamped into their bounds', () => {
  const cases = [
    [{ 'nrv.sidebarWidth': '9999', 'nrv.treeWidth': '100' }, 460, 180],
    [{ 'nrv.sidebarWidth': '100', 'nrv.treeWidth': '9999' }, 180, 640],
    [{ 'nrv.sidebarWidth': 'abc' }, 264, 300],
    [{ 'nrv.sidebarWidth': '300.7', 'nrv.treeWidth': '250px' }, 300, 250],
  ];
  for (const [stored, sidebar, tree] of cases) {
    const { win, document } = loadPage(['i18n.js', 'ui.js', 'layout.js'], fakeStorage(stored));
    assert.equal(win.App.layout.state.sidebar, sidebar, JSON.stringify(stored));
    assert.equal(win.App.layout.state.tree, tree, JSON.stringify(stored));
    assert.equal(document.props['--sidebar-w'], sidebar + 'px');
  }
  const { win, storage } = loadPage(['i18n.js', 'ui.js', 'layout.js'], fakeStorage({ 'nrv.sidebarCollapsed': '1' }));
  assert.equal(win.App.layout.state.sidebarCollapsed, true);
  assert.equal(win.App.layout.toggleSidebar(), false);
  assert.equal(win.App.layout.setTreeWidth(50), 180);
  assert.deepEqual([...storage.data.entries()].sort(), [
    ['nrv.sidebarCollapsed', '0'], ['nrv.sidebarWidth', '264'], ['nrv.treeCollapsed', '0'], ['nrv.treeWidth', '180'],
  ]);
});

// Every script of ui/ (its folders too), as a path below ui/; the vendor libraries are not ours.
function ownScripts(dir = UI_DIR) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const full = path.join(dir, d.name);
    if (d.isDirectory()) return d.name === 'node_modules' || d.name === 'vendor' ? [] : ownScripts(full);
    return d.name.endsWith('.js') ? [path.relative(UI_DIR, full)] : [];
  });
}

test('the page markup starts in Chinese and every text key it names exists', () => {
  const { win } = loadPage(['i18n.js']);
  const zh = win.I18N_DICT.zh;
  const html = readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  const unescape = (s) => s.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
  let checked = 0;
  for (const m of html.matchAll(/data-i18n="([^"]+)"[^>]*>([^<]*)</g)) {
    assert.equal(unescape(m[2]), zh[m[1]], m[1]);
    checked++;
  }
  for (const [attr, target] of [['title', 'title'], ['placeholder', 'placeholder'], ['aria', 'aria-label']]) {
    for (const m of html.matchAll(new RegExp(`data-i18n-${attr}="([^"]+)"[^>]*?\\s${target}="([^"]*)"`, 'g'))) {
      assert.equal(unescape(m[2]), zh[m[1]], `${attr} ${m[1]}`);
      checked++;
    }
  }
  assert.ok(checked > 50);
  assert.ok(!/\sstyle=/.test(html), 'no style attribute in the markup');
  assert.ok(!/<script(?![^>]*\ssrc=)[^>]*>/.test(html), 'no inline script');
  // Keys the scripts look up literally exist too.
  for (const file of ownScripts()) {
    const text = readFileSync(path.join(UI_DIR, file), 'utf8');
    for (const m of text.matchAll(/\bt\('([a-zA-Z0-9_.]*[a-zA-Z0-9_])'\s*[,)]/g)) assert.ok(m[1] in zh, `${file}: ${m[1]}`);
  }
});

test('the page loads each of its scripts once, deferred, in an order that keeps the rules', () => {
  const html = readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  // Deferred, every one: the engine fetches them all at once and runs them in this order, where
  // a plain script was fetched again, one after the other, each waiting for the one before it.
  assert.equal([...html.matchAll(/<script\b/g)].length, PAGE_SCRIPTS.length);
  assert.equal(new Set(PAGE_SCRIPTS).size, PAGE_SCRIPTS.length, 'a script loaded twice');
  const standalone = ['contract-check.js'];
  assert.deepEqual([...PAGE_SCRIPTS].sort(), ownScripts().filter((f) => !standalone.includes(f)).sort());
  assert.deepEqual(PAGE_SCRIPTS.slice(0, 3), ['bridge.js', 'i18n.js', 'ui.js']);
  assert.equal(PAGE_SCRIPTS.at(-1), 'app.js');
  for (const folder of ['files', 'transfer']) {
    const first = PAGE_SCRIPTS.findIndex((f) => f.startsWith(folder + '/'));
    assert.deepEqual(PAGE_SCRIPTS.slice(first, first + folderScripts(folder).length), folderScripts(folder), folder);
    assert.equal(PAGE_SCRIPTS[first], folder + '/shared.js');
  }
  const sheets = [...html.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(sheets, ['vendor/xterm/xterm.css', 'styles.css', 'transfer.css', 'agents.css']);
});

// The scripts of a folder share their names through one object (P): a name taken from it when a
// script loads must have been given by a script before it, and one reached through it at run
// time by one of the folder.
test('a script takes from its folder\'s shared object only what the scripts before it gave', () => {
  const names = (list) => list.split(',').map((n) => n.split(':')[0].trim()).filter(Boolean);
  for (const folder of ['files', 'transfer']) {
    const given = new Set();
    const reached = [];
    for (const file of folderScripts(folder)) {
      const text = readFileSync(path.join(UI_DIR, file), 'utf8');
      for (const m of text.matchAll(/const \{([^}]*)\} = P;/g)) {
        for (const name of names(m[1])) assert.ok(given.has(name), `${file} takes ${name} before a script gives it`);
      }
      for (const m of text.matchAll(/Object\.assign\(P, \{([^}]*)\}\)/g)) for (const name of names(m[1])) given.add(name);
      for (const m of text.matchAll(/\bP\.(\w+)\s*(=[^=]|\+\+|--)/g)) given.add(m[1]);
      for (const m of text.matchAll(/\bP\.(\w+)/g)) reached.push([file, m[1]]);
    }
    assert.ok(given.size > 10, folder);
    for (const [file, name] of reached) assert.ok(given.has(name), `${file} reaches P.${name}, which no script gives`);
  }
});
