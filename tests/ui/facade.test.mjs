import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadFacade, envelope } from './stub-shell.mjs';

const MiB = 1048576;
// Values made inside the page context carry that context's prototypes.
const plain = (v) => JSON.parse(JSON.stringify(v));

function patternFile(size, name = 'f.bin') {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 7 + 3) & 0xff;
  return { blob: new Blob([bytes], { type: 'application/octet-stream' }), bytes, name };
}

function asFile({ blob, name }) {
  return { name, size: blob.size, slice: (a, b) => blob.slice(a, b) };
}

const uploadAnswers = (overrides = {}) => ({
  sftp_upload_begin: () => ({ uploadId: 'up-1' }),
  sftp_upload_chunk: () => null,
  sftp_upload_finish: () => ({ done: true }),
  sftp_upload_abort: () => null,
  local_fs_upload_begin: () => ({ uploadId: 'lu-1' }),
  local_fs_upload_chunk: () => null,
  local_fs_upload_finish: () => ({ done: true }),
  local_fs_upload_abort: () => null,
  transfer_stage_local_begin: () => ({ stagingId: 'stg-1' }),
  transfer_stage_local_chunk: () => null,
  transfer_stage_local_finish: () => ({ entryId: 'e-1' }),
  transfer_stage_local_abort: () => null,
  ...overrides,
});

test('uploads send one chunk of at most 1 MiB at a time and the bytes arrive whole', async () => {
  const cases = [
    { size: 0, chunks: [] },
    { size: MiB, chunks: [MiB] },
    { size: MiB + 1, chunks: [MiB, 1] },
  ];
  const targets = [
    { id: 'conn-1', prefix: 'sftp_upload_', extra: { connectionId: 'conn-1' } },
    { id: 'local', prefix: 'local_fs_upload_', extra: {} },
  ];
  for (const { size, chunks } of cases) {
    for (const target of targets) {
      const f = patternFile(size);
      const progress = [];
      const { api, calls } = loadFacade(uploadAnswers());
      const answer = await api.fs.upload(target.id, '/tmp/x', asFile(f), {
        onProgress: (sent, total) => progress.push([sent, total]),
      });
      assert.deepEqual(answer, { done: true });
      const names = calls.map((c) => c.cmd);
      assert.deepEqual(
        names,
        [`${target.prefix}begin`, ...chunks.map(() => `${target.prefix}chunk`), `${target.prefix}finish`],
        `size ${size} to ${target.id}`,
      );
      assert.deepEqual(calls[0].args, { ...target.extra, path: '/tmp/x', size, overwrite: false });
      const sent = calls.filter((c) => c.cmd.endsWith('chunk')).map((c) => Buffer.from(c.args.base64, 'base64'));
      assert.deepEqual(sent.map((b) => b.length), chunks);
      assert.ok(Buffer.concat(sent).equals(Buffer.from(f.bytes)));
      let offset = 0;
      assert.deepEqual(progress, chunks.map((n) => [(offset += n), size]));
    }
  }
});

test('a file above 512 MiB, or without a numeric size, fails before any command', async () => {
  const huge = { name: 'big.iso', size: 536870913, slice: () => assert.fail('must not read') };
  const cases = [
    { run: (api) => api.fs.upload('conn-1', '/x', huge), code: 'ETOOLARGE',
      message: 'File is 536870913 bytes; the upload limit is 536870912 bytes' },
    { run: (api) => api.transfer.stageFile(huge), code: 'ETOOLARGE',
      message: 'File is 536870913 bytes; the staging limit is 536870912 bytes' },
    { run: (api) => api.fs.upload('local', '/x', { size: 'big' }), code: 'EINVAL',
      message: 'Upload requires a local file with a numeric size' },
    { run: (api) => api.transfer.stageFile(null), code: 'EINVAL',
      message: 'Staging requires a local file with a numeric size' },
  ];
  for (const c of cases) {
    const { api, calls } = loadFacade(uploadAnswers());
    const err = await c.run(api).then(() => assert.fail('resolved'), (e) => e);
    const env = envelope(err);
    assert.equal(env.code, c.code);
    assert.equal(env.message, c.message);
    assert.ok(err.message.startsWith('{"__nrv":1,"code":'));
    if (c.code === 'ETOOLARGE') {
      assert.equal(env.size, 536870913);
      assert.equal(env.maxBytes, 536870912);
    }
    assert.equal(calls.length, 0);
  }
});

test('a failed chunk or finish aborts with the failing step\'s error; a failed begin does not', async () => {
  const failure = { code: 'sftp', message: 'write failed' };
  const cases = [
    { step: 'sftp_upload_chunk', aborted: true },
    { step: 'sftp_upload_finish', aborted: true },
    { step: 'sftp_upload_begin', aborted: false },
  ];
  for (const c of cases) {
    const { api, calls } = loadFacade(uploadAnswers({
      [c.step]: () => { throw failure; },
      sftp_upload_abort: () => { throw { code: 'sftp', message: 'abort also failed' }; },
    }));
    const err = await api.fs.upload('conn-9', '/x', asFile(patternFile(10))).then(
      () => assert.fail('resolved'), (e) => e);
    assert.deepEqual(err, failure, c.step);
    const aborts = calls.filter((x) => x.cmd === 'sftp_upload_abort');
    assert.equal(aborts.length, c.aborted ? 1 : 0, c.step);
    if (c.aborted) assert.deepEqual(aborts[0].args, { connectionId: 'conn-9', uploadId: 'up-1' });
  }
});

// A file that records each read and when it started (after how many chunks were answered).
// `fail` names the slice (by its start) whose read rejects.
function watchedFile(size, answered, fail) {
  const { blob } = patternFile(size);
  const reads = [];
  return {
    reads,
    file: {
      name: 'w.bin', size,
      slice: (a, b) => {
        reads.push({ start: a, end: b, startedAfter: answered.count });
        return {
          arrayBuffer: () => (a === fail ? Promise.reject(new Error('slice at ' + a + ' unreadable')) : blob.slice(a, b).arrayBuffer()),
        };
      },
    },
  };
}

test('the next slice is read while the chunk before it is written, and chunks stay in file order', async () => {
  const size = 3 * MiB + 7;
  const answered = { count: 0 };
  const { file, reads } = watchedFile(size, answered);
  const { api, calls } = loadFacade(uploadAnswers({
    local_fs_upload_chunk: () => {
      answered.count++;
      return { received: 0 };
    },
  }));
  await api.fs.upload('local', '/tmp/x', file);
  assert.deepEqual(reads.map((r) => [r.start, r.end]), [[0, MiB], [MiB, 2 * MiB], [2 * MiB, 3 * MiB], [3 * MiB, size]]);
  // Each read starts once the chunk two before it was answered: one chunk in flight, one read ahead.
  assert.deepEqual(reads.map((r) => r.startedAfter), [0, 0, 1, 2]);
  const sent = calls.filter((c) => c.cmd === 'local_fs_upload_chunk').map((c) => Buffer.from(c.args.base64, 'base64'));
  assert.deepEqual(sent.map((b) => b.length), [MiB, MiB, MiB, 7]);
  assert.ok(Buffer.concat(sent).equals(Buffer.from(patternFile(size).bytes)));
});

test('a slice that cannot be read, or a chunk that fails while the next is read, aborts once', async () => {
  const size = 3 * MiB;
  const cases = [
    { name: 'the second slice unreadable', fail: MiB, chunkFails: false, chunks: 1, error: 'slice at 1048576 unreadable' },
    { name: 'the first chunk refused', fail: -1, chunkFails: true, chunks: 1, error: 'write failed' },
    { name: 'the first chunk refused while the next read fails too', fail: MiB, chunkFails: true, chunks: 1, error: 'write failed' },
  ];
  const unhandled = [];
  const onUnhandled = (e) => unhandled.push(e);
  process.on('unhandledRejection', onUnhandled);
  try {
    for (const c of cases) {
      const { file } = watchedFile(size, { count: 0 }, c.fail);
      const { api, calls } = loadFacade(uploadAnswers({
        sftp_upload_chunk: () => {
          if (c.chunkFails) throw { code: 'sftp', message: 'write failed' };
          return { received: 0 };
        },
      }));
      const err = await api.fs.upload('conn-2', '/x', file).then(() => assert.fail('resolved'), (e) => e);
      assert.equal(err.message, c.error, c.name);
      assert.equal(calls.filter((x) => x.cmd === 'sftp_upload_chunk').length, c.chunks, c.name);
      assert.deepEqual(calls.filter((x) => x.cmd === 'sftp_upload_abort').map((x) => x.args),
        [{ connectionId: 'conn-2', uploadId: 'up-1' }], c.name);
      assert.equal(calls.some((x) => x.cmd === 'sftp_upload_finish'), false, c.name);
    }
    await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(unhandled, []);
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
});

// A file read through its stream, which hands out parts of `parts` bytes in turn; `failAt` is
// the part whose read fails. `slice` must not be used.
function streamedFile(size, parts, failAt = -1) {
  const { bytes } = patternFile(size);
  const seen = { cancelled: false, sliced: false };
  let at = 0;
  let n = 0;
  const file = {
    name: 's.bin', size,
    slice: () => {
      seen.sliced = true;
      throw new Error('sliced');
    },
    stream: () => new ReadableStream({
      pull(controller) {
        if (n === failAt) throw new Error('part ' + n + ' unreadable');
        if (at >= size) return controller.close();
        const len = Math.min(parts[n++ % parts.length], size - at);
        controller.enqueue(bytes.slice(at, at + len));
        at += len;
      },
      cancel() {
        seen.cancelled = true;
      },
    }),
  };
  return { file, bytes, seen };
}

test('a streamed file goes in whole 1 MiB chunks in file order, whatever parts its stream hands out', async () => {
  const size = 3 * MiB + 7;
  for (const parts of [[MiB], [1, 300001, 2 * MiB], [700000], [4 * MiB]]) {
    const { file, bytes, seen } = streamedFile(size, parts);
    const { api, calls } = loadFacade(uploadAnswers());
    await api.transfer.stageFile(file);
    const sent = calls.filter((c) => c.cmd === 'transfer_stage_local_chunk').map((c) => Buffer.from(c.args.base64, 'base64'));
    assert.deepEqual(sent.map((b) => b.length), [MiB, MiB, MiB, 7], String(parts));
    assert.ok(Buffer.concat(sent).equals(Buffer.from(bytes)), String(parts));
    assert.equal(seen.sliced, false);
  }
  const { file, seen } = streamedFile(size, [300000], 5);
  const { api, calls } = loadFacade(uploadAnswers());
  const err = await api.fs.upload('local', '/tmp/x', file).then(() => assert.fail('resolved'), (e) => e);
  assert.equal(err.message, 'part 5 unreadable');
  assert.deepEqual(calls.map((c) => c.cmd),
    ['local_fs_upload_begin', 'local_fs_upload_chunk', 'local_fs_upload_abort']);
  assert.equal(seen.sliced, false);
  // A stream that failed is done with; one still open when a chunk fails is let go.
  const refused = streamedFile(size, [MiB]);
  const failing = loadFacade(uploadAnswers({
    local_fs_upload_chunk: () => {
      throw { code: 'EIO', message: 'write failed' };
    },
  }));
  await failing.api.fs.upload('local', '/tmp/x', refused.file).catch(() => {});
  assert.equal(refused.seen.cancelled, true);
});

test('reads decode strict UTF-8 and repair only a character cut by a bounded read', async () => {
  const b64 = (bytes) => Buffer.from(bytes).toString('base64');
  const text = 'añb€';                                  // € is 3 bytes, ñ 2
  const full = [...Buffer.from(text, 'utf8')];
  const cases = [
    { name: 'plain text', bytes: full, truncated: false,
      want: { binary: false, content: text, bom: false, truncatedChar: false } },
    { name: 'cut inside a two-byte character', bytes: full.slice(0, 2), truncated: true,
      want: { binary: false, content: 'a', truncatedChar: true } },
    { name: 'cut inside a three-byte character', bytes: full.slice(0, full.length - 1), truncated: true,
      want: { binary: false, content: 'añb', truncatedChar: true } },
    { name: 'invalid sequence in a whole file', bytes: [0x61, 0xc3], truncated: false,
      want: { binary: true } },
    { name: 'a zero byte', bytes: [0x61, 0x00, 0x62], truncated: false, want: { binary: true } },
    { name: 'byte-order mark', bytes: [0xef, 0xbb, 0xbf, 0x68, 0x69], truncated: false,
      want: { binary: false, content: 'hi', bom: true, truncatedChar: false } },
    { name: 'truncated only by an invalid lone byte', bytes: [0xff], truncated: true,
      want: { binary: true } },
  ];
  for (const c of cases) {
    const { api, calls } = loadFacade({
      sftp_read: () => ({ bytes: c.bytes.length, totalSize: 4096, truncated: c.truncated,
        base64: b64(c.bytes), mtime: 1700000000000, mode: 420 }),
    });
    const r = await api.fs.read('conn-1', '/f', { maxBytes: 64, truncate: true });
    assert.deepEqual(calls[0].args, { connectionId: 'conn-1', path: '/f', maxBytes: 64, truncate: true });
    for (const [k, v] of Object.entries(c.want)) assert.equal(r[k], v, `${c.name}: ${k}`);
    if (c.want.binary) assert.equal(r.content, undefined, c.name);
    assert.equal(r.size, 4096);
    assert.equal(r.totalSize, 4096);
    assert.equal(r.truncated, c.truncated);
  }
});

test('the base64 read option hands the backend text through untouched', async () => {
  const { api } = loadFacade({
    local_fs_read: () => ({ bytes: 3, totalSize: 3, truncated: 'yes', base64: 'AAEC', mtime: 1, mode: 2 }),
  });
  const r = await api.fs.read('local', '/f', { encoding: 'base64' });
  assert.deepEqual(plain(r), { size: 3, totalSize: 3, bytes: 3, truncated: false, mtime: 1, mode: 2,
    content: 'AAEC', encoding: 'base64', binary: false, bom: false, truncatedChar: false });
});

test('a channel hands messages over in index order and releases its callback once', async () => {
  const orders = [
    { name: 'out of order, end before the gap closes',
      deliveries: [{ index: 1, message: 'b' }, { index: 2, end: true }, { index: 0, message: 'a' }],
      got: ['a', 'b'] },
    { name: 'in order', deliveries: [{ index: 0, message: 'a' }, { index: 1, message: 'b' }, { index: 2, end: true }],
      got: ['a', 'b'] },
    { name: 'end with no messages', deliveries: [{ index: 0, end: true }], got: [] },
    { name: 'junk ignored', deliveries: ['x', null, { index: 0, message: 1 }, { index: 1, end: true }], got: [1] },
  ];
  for (const o of orders) {
    const stub = loadFacade({ transfer_subscribe: () => null });
    const got = [];
    const channel = await stub.api.transfer.subscribe((m) => got.push(m));
    const sent = stub.calls[0].args.channel;
    assert.equal(sent, `__NRV_CHANNEL__:${channel.id}`);
    for (const d of o.deliveries) stub.deliver(channel.id, d);
    assert.deepEqual(got, o.got, o.name);
    assert.deepEqual(stub.released, [channel.id], o.name);
    stub.deliver(channel.id, { index: 5, message: 'late' });
    assert.deepEqual(got, o.got, o.name);
  }
});

test('a throwing channel handler does not stop the channel', async () => {
  const { loadScripts, makeShell } = await import('./stub-shell.mjs');
  const stub = makeShell({ transfer_subscribe: () => null });
  const thrown = [];
  // The page re-raises handler errors from a timer; collect them instead of crashing.
  const later = (fn) => { try { fn(); } catch (e) { thrown.push(e.message); } };
  const win = loadScripts(['bridge.js'], { shell: stub.shell, extra: { setTimeout: later } });
  const got = [];
  const channel = await win.api.transfer.subscribe((m) => {
    got.push(m);
    if (m === 'a') throw new Error('handler broke');
  });
  stub.deliver(channel.id, { index: 0, message: 'a' });
  stub.deliver(channel.id, { index: 1, message: 'b' });
  assert.deepEqual(got, ['a', 'b']);
  assert.deepEqual(thrown, ['handler broke']);
});

test('a failed subscribe or terminal open releases its channels and rejects', async () => {
  const failure = { code: 'terminal', message: 'no pty' };
  const stub = loadFacade({
    transfer_subscribe: () => { throw failure; },
    local_terminal_open: () => { throw failure; },
  });
  await assert.rejects(stub.api.transfer.subscribe(() => {}), (e) => e === failure || e.code === 'terminal');
  await assert.rejects(stub.api.localTerminal.open(80, 24, {}), (e) => e.code === 'terminal');
  assert.equal(stub.released.length, 3);
  assert.equal(stub.callbacks.size, 0);
  const args = stub.calls[1].args;
  assert.equal(args.cols, 80);
  assert.match(args.onData, /^__NRV_CHANNEL__:\d+$/);
  assert.match(args.onControl, /^__NRV_CHANNEL__:\d+$/);
});

test('a channel without shell callback support fails with the coded internal error', async () => {
  const { loadScripts, makeShell } = await import('./stub-shell.mjs');
  const stub = makeShell({ transfer_subscribe: () => null });
  delete stub.shell.registerCallback;
  const win = loadScripts(['bridge.js'], { shell: stub.shell });
  const err = await win.api.transfer.subscribe(() => {}).then(() => assert.fail('resolved'), (e) => e);
  assert.deepEqual(envelope(err), { __nrv: 1, code: 'internal', message: 'Quorl channel support is unavailable' });
  assert.equal(stub.calls.length, 0);
  assert.equal(typeof win.api.on('x', () => {}), 'function');
});

test('arguments are shaped as the commands expect', async () => {
  const echo = new Proxy({}, { get: () => (args) => args });
  const cases = [
    [(api) => api.settings.get('ui.lang', 'zh'), 'settings_get', { key: 'language', default: 'zh' }],
    [(api) => api.settings.get('recentFiles'), 'settings_get', { key: 'recentFiles', default: null }],
    [(api) => api.settings.set('ui.theme', 'nebula'), 'settings_set', { key: 'theme', value: 'nebula' }],
    [(api) => api.session.connect('conn-1'), 'session_connect', { request: { connectionId: 'conn-1' } }],
    [(api) => api.session.connect({ host: 'h' }), 'session_connect', { request: { host: 'h' } }],
    [(api) => api.fs.home('conn-1'), 'sftp_realpath', { connectionId: 'conn-1', path: '.' }],
    [(api) => api.fs.home('local'), 'local_fs_home', {}],
    [(api) => api.fs.write('local', '/a', 'é'), 'local_fs_write',
      { path: '/a', base64: 'w6k=', expectedMtime: null, mode: null }],
    [(api) => api.fs.write('c', '/a', undefined, { expectedMtime: 5, mode: 420 }), 'sftp_write',
      { connectionId: 'c', path: '/a', base64: '', expectedMtime: 5, mode: 420 }],
    [(api) => api.fs.mkdir('c', '/d', { recursive: 1 }), 'sftp_mkdir', { connectionId: 'c', path: '/d', recursive: true }],
    [(api) => api.exec('c', 'ls', { timeoutMs: 100 }), 'exec', { connectionId: 'c', command: 'ls', timeoutMs: 100 }],
    [(api) => api.approvals.decide('apr-1', 1), 'approvals_decide', { id: 'apr-1', allow: true, reason: null }],
    [(api) => api.agents.tasks(), 'agent_tasks_list', { limit: 50 }],
    [(api) => api.agents.log('task-1'), 'agent_task_log', { taskId: 'task-1', maxBytes: 65536 }],
    [(api) => api.agents.cancel(7), 'agent_task_cancel', { taskId: '7' }],
    [(api) => api.transfer.settingsSet('/s'), 'transfer_settings_set', { stationDir: '/s', quotaBytes: null }],
    [(api) => api.transfer.clear(), 'transfer_clear', { cancelRunning: false }],
    [(api) => api.forward.stop('c', 'fwd-1'), 'tunnel_stop', { tunnelId: 'fwd-1' }],
    [(api) => api.window.setMini(1, 0), 'window_set_mini', { mini: true, pinned: false }],
    [(api) => api.connections.save({ host: 'h', username: 'u', password: null, homeDir: null,
      jump: [{ host: 'j', passphrase: null, privateKey: 'K' }] }), 'connection_save',
      { input: { host: 'h', username: 'u', clearPassword: true, homeDir: '',
        jump: [{ host: 'j', privateKey: 'K', clearPassphrase: true }] } }],
  ];
  for (const [run, cmd, args] of cases) {
    const { api, calls } = loadFacade(echo);
    await run(api);
    assert.equal(calls[0].cmd, cmd);
    assert.deepEqual(calls[0].args, args, cmd);
  }
});

test('listings are reshaped for the modules', async () => {
  const { api } = loadFacade({
    connections_list: () => [
      { id: 'a', hasPassword: true, jump: [{ host: 'j', hasPrivateKey: true }] },
      { id: 'b' },
    ],
    sftp_list: () => [
      { name: 'd', path: '/d', isDir: true, isSymlink: false, len: 0 },
      { name: 'l', path: '/l', isDir: true, isSymlink: true, len: 7 },
      { name: 'f', path: '/f', isDir: false, isSymlink: false, len: 9 },
    ],
    local_fs_stat: () => ({ path: '/x', isDir: false, size: 3, mtime: 4, mode: 5 }),
    app_info: () => ({ productName: 'Norvane', identifier: 'org.norvane.Norvane', version: '0.5.2',
      platform: 'linux', arch: 'x86_64' }),
    local_download_dir: () => ({ dir: '/home/u/Downloads', source: 'xdg' }),
    sftp_download: (args) => ({ localPath: '/home/u/Downloads/' + args.fileName, size: 1 }),
  });
  const list = await api.connections.list();
  assert.equal(list[0].has_password, true);
  assert.equal(list[0].has_private_key, false);
  assert.equal(list[0].jump[0].has_private_key, true);
  assert.deepEqual(plain(list[1].jump), []);
  assert.deepEqual(plain((await api.fs.list('c', '/')).entries).map((e) => [e.name, e.type, e.size]),
    [['d', 'dir', 0], ['l', 'symlink', 7], ['f', 'file', 9]]);
  assert.deepEqual(plain(await api.fs.stat('local', '/x')), { type: 'file', size: 3, mtime: 4, mode: 5 });
  const info = await api.app.info();
  assert.equal(info.encryptionAvailable, true);
  assert.equal(info.version, '0.5.2');
  assert.deepEqual(plain(await api.fs.download('c', 'C:\\dir\\report.txt')),
    { localPath: '/home/u/Downloads/report.txt', size: 1, dir: '/home/u/Downloads' });
});

test('reconnect ignores only not_found from the disconnect', async () => {
  const cases = [
    { failure: { code: 'not_found', message: 'SSH connection not found' }, connects: true },
    { failure: new Error('{"__nrv":1,"code":"not_found","message":"gone"}'), connects: true },
    { failure: { code: 'internal', message: 'boom' }, connects: false },
    { failure: 'Command ssh_disconnect not found', connects: false },
  ];
  for (const c of cases) {
    const { api, commands } = loadFacade({
      ssh_disconnect: () => { throw c.failure; },
      session_connect: () => ({ ok: 1 }),
    });
    const r = await api.session.reconnect('conn-1').then((v) => v, (e) => ({ rejected: e }));
    if (c.connects) assert.deepEqual(plain(r), { ok: 1 });
    else assert.equal(r.rejected, c.failure);
    assert.deepEqual(commands(), c.connects ? ['ssh_disconnect', 'session_connect'] : ['ssh_disconnect']);
  }
});

function forwardBackend(initial, { failStart = () => false } = {}) {
  let saved = initial.map((f) => ({ ...f }));
  const log = [];
  return {
    log,
    saved: () => saved,
    answers: {
      forwards_list: () => saved.map((f) => ({ ...f, status: f.status || 'stopped' })),
      forwards_save: ({ forwards }) => { log.push(forwards); saved = forwards; return forwards; },
      forward_start: ({ forwardId }) => {
        if (failStart(forwardId)) throw { code: 'forward', message: 'port in use' };
        return { id: forwardId, status: 'active' };
      },
      tunnel_stop: ({ tunnelId }) => {
        if (failStart(tunnelId)) throw { code: 'not_found', message: 'Tunnel not found' };
        return null;
      },
    },
  };
}

test('adding a forward whose start fails leaves the saved list as it was', async () => {
  const first = { id: 'fwd-1', type: 'local', bindHost: '127.0.0.1', bindPort: 8080, configuredBindPort: 0,
    destHost: 'db', destPort: 5432, group: '' };
  const be = forwardBackend([first], { failStart: () => true });
  const { api } = loadFacade(be.answers);
  await assert.rejects(api.forward.add('c', { type: 'dynamic', bindHost: '127.0.0.1', bindPort: 1080 }),
    (e) => e.code === 'forward');
  assert.equal(be.log.length, 2);
  assert.match(be.log[0][1].id, /^fwd-\d+-[0-9a-z]{6}$/);
  // Saved twice: with the new one, then the list as listed before (configuredBindPort folded back).
  assert.deepEqual(be.saved().map((f) => [f.id, f.bindPort, 'configuredBindPort' in f]), [['fwd-1', 0, false]]);
});

test('batch operations pick their targets and never stop at one failure', async () => {
  const list = [
    { id: 'a', group: 'web' }, { id: 'b', group: '' }, { id: 'c' }, { id: 'd', group: 'web' },
  ];
  const cases = [
    { input: { group: '__ungrouped__', action: 'start' }, touched: ['b', 'c'], ok: 1, failed: ['c'] },
    { input: { group: 'web', action: 'stop' }, touched: ['a', 'd'], ok: 2, failed: [] },
    { input: { ids: ['d', 'a', 'zz'], action: 'start' }, touched: ['a', 'd'], ok: 2, failed: [] },
  ];
  for (const c of cases) {
    const be = forwardBackend(list, { failStart: (id) => id === 'c' });
    const { api, calls } = loadFacade(be.answers);
    const r = await api.forward.batch('conn', c.input);
    const touched = calls.filter((x) => x.cmd === 'forward_start' || x.cmd === 'tunnel_stop')
      .map((x) => x.args.forwardId || x.args.tunnelId);
    assert.deepEqual(touched, c.touched);
    assert.equal(r.succeeded, c.ok);
    assert.deepEqual(plain(r.failed.map((f) => f.id)), c.failed);
    if (c.failed.length) assert.deepEqual(plain(r.failed[0].error), { code: 'forward', message: 'port in use' });
    assert.equal(r.forwards.length, 4);
    assert.equal(calls.at(-1).cmd, 'forwards_list');
  }
});

test('event subscriptions hand over the payload and stop listening when dropped', async () => {
  const stub = loadFacade({});
  const got = [];
  const unsubscribe = stub.api.on('drag-drop', (v) => got.push(v));
  await new Promise((r) => setTimeout(r, 0));
  const { callbackId, eventId } = stub.listens[0];
  stub.deliver(callbackId, { event: 'drag-drop', payload: { paths: ['/a'] } });
  stub.deliver(callbackId, 'bare');
  assert.deepEqual(got, [{ paths: ['/a'] }, 'bare']);
  unsubscribe();
  assert.deepEqual(stub.unlistens, [{ event: 'drag-drop', eventId }]);
  assert.deepEqual(stub.released, [callbackId]);

  // Unsubscribing before the listen answered completes once the answer arrives.
  const early = stub.api.on('other', () => {});
  early();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(stub.unlistens.length, 2);
  assert.equal(stub.released.length, 2);
});

test('the facade and the Base64 decoder are frozen', () => {
  const { api, NrvBase64 } = loadFacade({});
  assert.ok(Object.isFrozen(api));
  for (const ns of ['connections', 'fs', 'transfer', 'forward', 'settings', 'window']) assert.ok(Object.isFrozen(api[ns]));
  assert.ok(Object.isFrozen(NrvBase64));
  assert.deepEqual(Array.from(NrvBase64.decode('AP8=')), [0, 255]);
  assert.equal(NrvBase64.decode(undefined).length, 0);
});
