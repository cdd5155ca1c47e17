// The file page's own logic under Node, with a stub window shell answering the file commands
// and a stand-in editor element: the last navigation wins, following the terminal survives its
// own echo, the recent list keeps forty items, the home directory falls back once, and saving
// keeps line ends and the byte-order mark, asks about mixed line ends and conflicts, and sends
// one write for two quick presses. The real window runs the same page in the e2e suite.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FILES_PAGE_SCRIPTS, loadScripts, makeShell } from './stub-shell.mjs';

const SCRIPTS = ['bridge.js', 'i18n.js', 'ui.js', 'markdown.js', 'md-reading.js', 'code-highlight.js', 'mermaid-zoom.js',
  'text-codec.js', 'file-views.js', 'pdf-reading.js', 'text-lines.js', 'remote-path.js', ...FILES_PAGE_SCRIPTS];

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

// A page with the local view active; `answers` are the stub shell's command answers.
function page(answers) {
  const editor = { value: '', readOnly: false, scrollTop: 0, clientHeight: 0, scrollHeight: 0, offsetParent: null,
    focus() {}, setSelectionRange() {} };
  const elements = { editor };
  const document = {
    documentElement: { setAttribute() {}, getAttribute: () => null, style: { setProperty() {} } },
    getElementById: (id) => elements[id] || null,
    querySelector: () => null,
    querySelectorAll: () => [],
    addEventListener() {},
    removeEventListener() {},
  };
  const stub = makeShell(answers);
  const win = loadScripts(SCRIPTS, {
    shell: stub.shell,
    extra: {
      document,
      localStorage: { getItem: () => null, setItem() {} },
      requestAnimationFrame: (f) => setTimeout(f, 0),
      cancelAnimationFrame: (h) => clearTimeout(h),
      getComputedStyle: () => ({ lineHeight: '20px', getPropertyValue: () => '' }),
    },
  });
  const { App } = win;
  App.state.localActive = true;
  App.state.appInfo = { platform: 'linux' };
  win.setLang('en');
  const toasts = [];
  const confirms = [];
  // A toast's texts may come as functions that make them in the language shown: record the text.
  const text = (v) => (typeof v === 'function' ? v() : v);
  App.toast = (message, options) => {
    const opts = options || {};
    toasts.push({ ...opts, message: text(message), ...('title' in opts ? { title: text(opts.title) } : {}) });
  };
  App.confirmAnswer = true;
  App.confirm = (options) => {
    confirms.push(options);
    return Promise.resolve(App.confirmAnswer);
  };
  return { win, App, F: App.files, stub, editor, toasts, confirms };
}

const listing = (dir, names) => names.map((n) => ({ name: n, path: (dir === '/' ? '' : dir) + '/' + n, isDir: false, isSymlink: false, len: 1 }));
const settle = () => new Promise((r) => setTimeout(r, 5));

test('a listing overtaken by a later navigation is never painted', async () => {
  const slow = deferred();
  const p = page({
    local_fs_home: () => '/home/u',
    local_fs_realpath: (a) => a.path,
    local_fs_list: (a) => (a.path === '/slow' ? slow.promise : listing(a.path, ['b.txt'])),
  });
  await p.F.ensureLocal();
  assert.equal(p.App.state.cwd, '/home/u');
  const first = p.F.navigate('/slow');
  await settle();
  await p.F.navigate('/fast');
  slow.resolve(listing('/slow', ['a.txt']));
  assert.equal(await first, false);
  assert.equal(p.App.state.cwd, '/fast');
  assert.equal(p.App.state.followSuspendedPath, '/fast');
  assert.deepEqual(p.stub.calls.filter((c) => c.cmd === 'local_fs_list').map((c) => c.args.path), ['/home/u', '/slow', '/fast']);
  assert.deepEqual(p.toasts, []);
});

test('a listing large enough to be made in slices still loses to a later navigation, whenever that comes', async () => {
  const big = listing('/big', Array.from({ length: 25000 }, (_, i) => 'f' + i));
  const turn = () => new Promise((r) => setTimeout(r, 0));
  const firstOutcomes = [];
  for (let turns = 0; turns <= 12; turns++) {
    const p = page({
      local_fs_home: () => '/home/u',
      local_fs_realpath: (a) => a.path,
      local_fs_list: (a) => (a.path === '/big' ? big.map((e) => ({ ...e })) : listing(a.path, ['b.txt'])),
    });
    await p.F.ensureLocal();
    const first = p.F.navigate('/big');
    for (let i = 0; i < turns; i++) await turn();
    const second = p.F.navigate('/fast');
    const results = [await first, await second];
    const painted = Array.from(p.App.filesShared.tree.nodes, (n) => n.entry.path);
    assert.deepEqual([results[1], p.App.state.cwd, painted], [true, '/fast', ['/fast/b.txt']], `after ${turns} turns`);
    firstOutcomes.push(results[0]);
  }
  // Overtaken while it was listed, reshaped (five slices) or made into rows (five more), or done
  // before the second began.
  assert.deepEqual([...new Set(firstOutcomes)], [false, true]);
  assert.ok(firstOutcomes.lastIndexOf(false) >= 3, firstOutcomes.join());
  // Left alone, it is painted whole, in the order listed.
  const p = page({ local_fs_home: () => '/home/u', local_fs_realpath: (a) => a.path, local_fs_list: () => big.map((e) => ({ ...e })) });
  await p.F.ensureLocal();
  assert.equal(await p.F.navigate('/big'), true);
  const nodes = p.App.filesShared.tree.nodes;
  assert.equal(nodes.length, 25000);
  assert.deepEqual([nodes[0].entry.name, nodes[24999].entry.name, nodes[12345].entry.type], ['f0', 'f24999', 'file']);
});

test('following the terminal ignores the echo of a manual directory and moves on the next one', async () => {
  const p = page({
    local_fs_home: () => '/home/u',
    local_fs_realpath: (a) => a.path,
    local_fs_stat: () => ({ path: null, isDir: true, size: 0, mtime: 1, mode: null }),
    local_fs_list: (a) => listing(a.path, ['f']),
    settings_get: () => false,
    settings_set: () => null,
  });
  await p.F.ensureLocal();
  await p.F.setFollowTerminal(true);
  await p.F.navigate('/srv/manual');
  const before = p.stub.calls.length;
  assert.equal(p.F.followCwd('/srv/manual'), undefined, 'the echo of the manual directory is ignored');
  assert.equal(p.F.followCwd('/srv/manual/'), undefined);
  assert.equal(p.stub.calls.length, before);
  assert.equal(p.App.state.followSuspended, true);
  await p.F.followCwd('/var/log');
  assert.equal(p.App.state.cwd, '/var/log');
  assert.equal(p.App.state.followSuspended, false);
  assert.equal(p.F.followCwd('/var/log'), undefined, 'the current directory is not listed again');
  await p.F.setFollowTerminal(false);
  assert.equal(p.F.followCwd('/tmp'), undefined);
  assert.deepEqual(p.stub.calls.filter((c) => c.cmd === 'settings_set').map((c) => c.args), [
    { key: 'followTerminal', value: true }, { key: 'followTerminal', value: false }]);
});

test('a directory that vanished is reported to a follow move, and never painted', async () => {
  const p = page({
    local_fs_home: () => '/home/u',
    local_fs_stat: () => ({ path: null, isDir: false, size: 3, mtime: 1, mode: null }),
    local_fs_list: (a) => listing(a.path, ['f']),
    settings_set: () => null,
  });
  await p.F.ensureLocal();
  await p.F.setFollowTerminal(true);
  assert.equal(await p.F.followCwd('/gone'), false);
  assert.equal(p.App.state.cwd, '/home/u');
  assert.equal(p.toasts.at(-1).message, 'Directory does not exist or is not accessible: /gone');
});

test('the recent list keeps the forty newest, a reopened file moves to the front', async () => {
  const p = page({ settings_get: () => [{ connId: 'local', path: '/old', name: 'old', at: 1 }, { path: '/no-target' }], settings_set: () => null });
  await p.F.ensureRecent();
  for (let i = 1; i <= 40; i++) await p.F.recordRecent({ __target: 'local', path: `/f${i}`, name: `f${i}` });
  const saved = () => p.stub.calls.filter((c) => c.cmd === 'settings_set').at(-1).args.value;
  assert.equal(saved().length, 40);
  assert.equal(saved().at(-1).path, '/f1', 'the forty-first pushed the oldest out');
  await p.F.recordRecent({ __target: 'local', path: '/f5', name: 'f5' });
  assert.deepEqual(saved().slice(0, 2).map((r) => r.path), ['/f5', '/f40']);
  assert.equal(saved().filter((r) => r.path === '/f5').length, 1);
  await p.F.forgetConnection('local');
  assert.deepEqual(saved(), []);
});

test('a configured home that is not a directory falls back to the server home with one warning', async () => {
  const p = page({
    sftp_realpath: (a) => (a.path === '.' ? '/home/server' : a.path),
    sftp_stat: () => ({ path: null, isDir: false, size: 1, mtime: 1, mode: 33188 }),
  });
  p.App.state.connections = [{ id: 'c1', name: 'box', host: 'h', username: 'u', port: 22, homeDir: ' ~/notes.txt ' }];
  assert.equal(await p.F.homePath('c1'), '/home/server');
  assert.equal(p.toasts.length, 1);
  assert.equal(p.toasts[0].message, 'Home directory unavailable: ~/notes.txt; using the server home instead');
  assert.equal(p.toasts[0].title, 'Directory listing failed');
  assert.deepEqual(p.stub.calls.map((c) => c.args.path), ['.', '/home/server/notes.txt', '/home/server/notes.txt', '.']);
});

function answer(text, extra = {}) {
  const bytes = Buffer.from(text, 'latin1');
  return { content: bytes.toString('base64'), size: bytes.length, totalSize: bytes.length, bytes: bytes.length,
    truncated: false, mtime: 1700000000000, mode: 33188, encoding: 'base64', ...extra };
}

function written(stub) {
  return stub.calls.filter((c) => c.cmd === 'local_fs_write')
    .map((c) => ({ text: Buffer.from(c.args.base64, 'base64').toString('latin1'), expectedMtime: c.args.expectedMtime, mode: c.args.mode }));
}

// Replaces the editor's text with `edit` of it, as typing would.
function editText(p, edit) {
  const view = p.App.filesShared.textView();
  view.model.replace({ line: 0, ch: 0 }, view.model.end(), edit(view.text()));
  p.F.onEditorInput();
}

async function openAndEdit(p, path, raw, edit) {
  assert.equal(await p.F.openFile({ path, name: path.slice(1), type: 'file', __target: 'local' }, { answer: answer(raw) }), true);
  editText(p, edit);
}

test('saving keeps CRLF and the byte-order mark, and asks once before normalizing mixed line ends', async () => {
  const p = page({ local_fs_write: (a) => ({ path: a.path, isDir: false, size: 9, mtime: 1700000009000, mode: 33188 }) });
  await openAndEdit(p, '/crlf.txt', 'a\r\nb\r\n', (v) => v + 'c\n');
  assert.equal(p.App.state.openFile.eol, 'crlf');
  assert.equal(await p.F.save(), true);
  await openAndEdit(p, '/bom.txt', '\xef\xbb\xbfhello\n', (v) => v + 'x');
  assert.equal(p.App.state.openFile.bom, true);
  assert.equal(await p.F.save(), true);
  await openAndEdit(p, '/mixed.txt', 'a\r\nb\r\nc\n', (v) => v + 'd');
  assert.equal(await p.F.save(), true);
  assert.deepEqual(written(p.stub).map((w) => w.text), ['a\r\nb\r\nc\r\n', '\xef\xbb\xbfhello\nx', 'a\r\nb\r\nc\r\nd']);
  assert.deepEqual(written(p.stub).map((w) => [w.expectedMtime, w.mode]), [[1700000000000, 33188], [1700000000000, 33188], [1700000000000, 33188]]);
  assert.deepEqual(p.confirms.map((c) => [c.title, c.message, c.okLabel]), [
    ['Mixed line endings', '"mixed.txt" contains mixed line endings. Saving will normalize the whole file to CRLF.', 'Normalize to CRLF & save']]);
  assert.equal(p.App.state.openFile.dirty, false);
  assert.equal(p.App.state.openFile.mixedEol, false);
  assert.equal(p.App.state.openFile.mtime, 1700000009000);
  assert.equal(await p.F.save(), false, 'an unchanged document writes nothing');
  assert.equal(written(p.stub).length, 3);
});

test('a conflict asks, and Overwrite saves without the modification time; two quick presses send one write', async () => {
  let refuse = true;
  const gate = deferred();
  const p = page({
    local_fs_write: async (a) => {
      if (refuse) {
        refuse = false;
        const e = { code: 'ECONFLICT', message: 'local file changed since it was opened (expected mtime 1700000000000 ms, actual 1700000005000)' };
        throw e;
      }
      await gate.promise;
      return { path: a.path, isDir: false, size: 4, mtime: 1700000010000, mode: null };
    },
  });
  await openAndEdit(p, '/doc.txt', 'one\n', (v) => v + 'two\n');
  const first = p.F.save();
  const second = p.F.save();
  await settle();
  gate.resolve();
  assert.equal(await first, true);
  assert.equal(await second, false);
  assert.deepEqual(written(p.stub).map((w) => w.expectedMtime), [1700000000000, null]);
  assert.deepEqual(p.confirms.map((c) => [c.title, c.message, c.okLabel]), [
    ['File changed', '"doc.txt" was modified by another process after you opened it. Overwriting discards those changes.', 'Overwrite']]);
  assert.deepEqual(p.toasts.map((t) => [t.type, t.message]), [['success', 'Saved doc.txt']]);

  p.App.confirmAnswer = false;
  refuse = true;
  editText(p, (v) => v + 'three\n');
  assert.equal(await p.F.save(), false);
  assert.equal(p.App.state.openFile.dirty, true, 'the text stays unsaved in the editor');
  assert.equal(written(p.stub).length, 3);
});

test('a read of several megabytes opens with every byte, and a later open overtakes it', async () => {
  const p = page({});
  // Multi-byte characters at every offset, so the slices of the Base64 cut through them all.
  const text = Array.from({ length: 120000 }, (_, i) => `${i} žluťoučký 😀 ${'x'.repeat(i % 7)}\n`).join('');
  const raw = Buffer.from(text, 'utf8').toString('latin1');
  assert.ok(raw.length * 4 / 3 > 2 * 2097152, 'the Base64 takes more than two slices');
  const big = { path: '/big.txt', name: 'big.txt', type: 'file', __target: 'local' };
  assert.equal(await p.F.openFile(big, { answer: answer(raw) }), true);
  assert.equal(p.App.state.openFile.content, text);
  assert.equal(p.F.editorText(), text);
  assert.equal(p.App.state.openFile.encoding, 'utf-8');
  const first = p.F.openFile(big, { answer: answer(raw) });
  const second = p.F.openFile({ path: '/small.txt', name: 'small.txt', type: 'file', __target: 'local' }, { answer: answer('small\n') });
  assert.deepEqual(await Promise.all([first, second]), [false, true]);
  assert.equal(p.App.state.openFile.path, '/small.txt');
  assert.equal(p.F.editorText(), 'small\n');
});

test('read-only documents never save; a truncated read opens as a preview', async () => {
  const p = page({ local_fs_write: () => ({}) });
  assert.equal(await p.F.openFile({ path: '/big.log', name: 'big.log', type: 'file', size: 10485760, __target: 'local' },
    { answer: answer('x'.repeat(100), { totalSize: 10485760, size: 10485760, truncated: true }) }), true);
  const doc = p.App.state.openFile;
  assert.equal(doc.readOnly, true);
  assert.equal(doc.truncated, true);
  editText(p, () => 'changed');
  assert.equal(await p.F.save(), false);
  assert.equal(written(p.stub).length, 0);
});
