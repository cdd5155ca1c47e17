// Uploads from the page in the real window, beside OpenSSH's `sftp put` on the same sshd.
//
// A file of NRV_BENCH_UPLOAD_MIB MiB (default 256) of random bytes is picked with a file input
// (a real, disk-backed File), and each round times, from the page:
//   remote:  api.fs.upload to the connected host (the remote upload commands over SFTP);
//   local:   api.fs.upload to this machine (the local upload commands);
//   staging: api.transfer.stageFile into the transfer station;
// each from the call until its promise resolves with the file in place, its bytes checked
// afterwards. Next to them `sftp put` of the same file, its connection set-up (an empty batch
// run) taken off, as build/bench/files_bench does. Ratios are sftp put's time over ours
// (1.0 = as fast); NRV_BENCH_ROUNDS rounds (default 3), each figure's range and median.
//
// Then where the page's time goes, stage by stage, over the same 1 MiB chunks: reading the
// File, Base64 (the engine's encoder and the script loop of windowed String.fromCharCode +
// btoa), and the message path into the backend and back with a chunk the backend decodes and
// refuses before any write (an unknown upload id), beside a call with an empty chunk.
//
// Run through bench/upload/run (it provides the window, the driver and the program).
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By } from '../../tests/e2e/node_modules/selenium-webdriver/index.js';
import { scratchDir, startSession, waitForPage } from '../../tests/e2e/lib/harness.mjs';
import { startSshdPeer } from '../../tests/e2e/lib/sshd.mjs';

const MIB = Number(process.env.NRV_BENCH_UPLOAD_MIB || 256);
const ROUNDS = Number(process.env.NRV_BENCH_ROUNDS || 3);
const SIZE = MIB * 1048576;
const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('upload-bench');
// Outside the runner's private work area, so the server's login user reaches it.
const shared = mkdtempSync(join(tmpdir(), 'nrv-upload-bench-'));
let driver;
let sshd;

function makeSource() {
  const path = join(shared, 'source.bin');
  const fd = openSync(path, 'w');
  for (let left = SIZE; left > 0; left -= 1048576) writeSync(fd, randomBytes(Math.min(left, 1048576)));
  closeSync(fd);
  return path;
}

const sha = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

function sftpBatch(ssh, commands) {
  const batch = join(work, 'batch');
  writeFileSync(batch, commands);
  const t0 = process.hrtime.bigint();
  const r = spawnSync('sftp', ['-q', '-b', batch, '-P', String(ssh.port), '-i', ssh.keyPath,
    '-o', 'IdentitiesOnly=yes', '-o', `UserKnownHostsFile=${ssh.knownHosts}`, '-o', 'StrictHostKeyChecking=yes',
    '-o', 'BatchMode=yes', '-o', 'LogLevel=ERROR', `${ssh.loginUser}@127.0.0.1`], { stdio: ['ignore', 'ignore', 'inherit'] });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  if (r.status !== 0) throw new Error(`sftp failed with ${r.status}`);
  return seconds;
}

// Runs `body` (the text of an async function of (file, ...args)) in the page on the picked file.
function inPage(body, ...args) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const file = document.getElementById('bench-file').files[0];
    (async (file, ...args) => { ${body} })(file, ...Array.from(arguments).slice(0, -1))
      .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message || e) }));`, ...args)
    .then((r) => {
      if (!r.ok) throw new Error(r.e);
      return r.v;
    });
}

const timedUpload = (target, dest) => inPage(`const t0 = performance.now();
    await api.fs.upload(args[0], args[1], file, { overwrite: true });
    return (performance.now() - t0) / 1000;`, target, dest);

async function timedStaging() {
  const r = await inPage(`const t0 = performance.now();
    const entry = await api.transfer.stageFile(file);
    return { seconds: (performance.now() - t0) / 1000, id: entry.id, name: entry.cacheFile };`);
  const settings = await inPage(`return window.__NRV_SHELL__.invoke('transfer_snapshot', {});`);
  return { ...r, path: join(settings.activeDir, '.nrv-transfer', 'objects', r.id, r.name) };
}

// Where a chunk's time goes in the page and on the way through the backend, per 1 MiB chunk.
const stages = (connectionId) => inPage(`
  const CHUNK = 1048576, size = file.size, n = Math.ceil(size / CHUNK);
  const ms = (t0) => performance.now() - t0;
  const out = {};
  let t0 = performance.now(), first = null;
  for (let off = 0; off < size; off += CHUNK) {
    const b = new Uint8Array(await file.slice(off, Math.min(off + CHUNK, size)).arrayBuffer());
    if (!first) first = b;
  }
  out.readFileMs = ms(t0) / n;
  const loop = (u8) => {
    let s = '';
    for (let i = 0; i < u8.length; i += 32768) s += String.fromCharCode.apply(null, u8.subarray(i, i + 32768));
    return btoa(s);
  };
  const reps = 32;
  t0 = performance.now();
  let text;
  for (let i = 0; i < reps; i++) text = loop(first);
  out.base64ScriptLoopMs = ms(t0) / reps;
  if (typeof first.toBase64 === 'function') {
    t0 = performance.now();
    for (let i = 0; i < reps; i++) text = first.toBase64();
    out.base64NativeMs = ms(t0) / reps;
  }
  const shell = window.__NRV_SHELL__;
  const refused = async (cmd, extra, base64) => {
    const t = performance.now();
    for (let i = 0; i < reps; i++) {
      const r = await shell.invoke(cmd, Object.assign({ uploadId: 'upload-bench-none', base64 }, extra)).then(() => 'resolved', (e) => e && e.code);
      if (r !== 'not_found' && r !== 'ENOENT') throw new Error(cmd + ' answered ' + r);
    }
    return ms(t) / reps;
  };
  const conn = { connectionId: args[0] };
  out.remoteChunkRefusedMs = await refused('sftp_upload_chunk', conn, text);
  out.remoteEmptyChunkRefusedMs = await refused('sftp_upload_chunk', conn, '');
  out.localChunkRefusedMs = await refused('local_fs_upload_chunk', {}, text);
  out.localEmptyChunkRefusedMs = await refused('local_fs_upload_chunk', {}, '');
  return out;`, connectionId);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const rounds = { sftpPut: [], remote: [], local: [], staging: [] };
let breakdown;
try {
  chmodSync(shared, 0o777);
  sshd = await startSshdPeer();
  const ssh = sshd.info;
  const source = makeSource();
  const sourceSha = sha(source);
  const home = join(work, 'home');
  mkdirSync(home, { recursive: true });
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  writeFileSync(launcher,
    `#!/bin/sh\nHOME=${quote(home)} NRV_DATA_DIR=${quote(join(work, 'data'))} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!window.api');
  await driver.manage().setTimeouts({ script: 1200000 });

  const connectionId = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [s] = arguments;
    (async () => {
      const saved = await api.connections.save({ name: 'bench', host: '127.0.0.1', port: s.port, username: s.loginUser,
        authType: 'key', privateKeyPath: s.keyPath, hostKeyPolicy: 'accept' });
      await App.connections.refresh();
      if (!(await App.connections.connect(saved.id))) throw new Error('connect failed');
      return saved.id;
    })().then(done, (e) => done('failed: ' + (e && e.message || e)));`, ssh);
  if (String(connectionId).startsWith('failed')) throw new Error(connectionId);

  // The file input the file page and the station use, with the benchmark's file picked.
  await driver.executeScript(`const i = document.createElement('input');
    i.type = 'file'; i.id = 'bench-file';
    i.style.cssText = 'position:fixed;left:0;top:0;width:120px;height:24px;z-index:99999';
    document.body.appendChild(i);`);
  await driver.findElement(By.id('bench-file')).sendKeys(source);
  const picked = await inPage('return file.size;');
  if (picked !== SIZE) throw new Error(`the picked file has ${picked} bytes`);

  let connect = Infinity;
  for (let i = 0; i < 3; i++) connect = Math.min(connect, sftpBatch(ssh, ''));
  for (let round = 0; round < ROUNDS; round++) {
    const theirs = join(shared, 'theirs.bin');
    rmSync(theirs, { force: true });
    rounds.sftpPut.push(sftpBatch(ssh, `put ${source} ${theirs}\n`) - connect);
    if (sha(theirs) !== sourceSha) throw new Error('sftp put wrote other bytes');
    rmSync(theirs, { force: true });

    const remote = join(shared, 'remote.bin');
    rounds.remote.push(await timedUpload(connectionId, remote));
    if (sha(remote) !== sourceSha) throw new Error('the remote upload wrote other bytes');
    rmSync(remote, { force: true });

    const local = join(shared, 'local.bin');
    rounds.local.push(await timedUpload('local', local));
    if (sha(local) !== sourceSha) throw new Error('the local upload wrote other bytes');
    rmSync(local, { force: true });

    const staged = await timedStaging();
    rounds.staging.push(staged.seconds);
    if (sha(staged.path) !== sourceSha) throw new Error('the staged file holds other bytes');
    await inPage(`return window.__NRV_SHELL__.invoke('transfer_remove_entry', { entryId: args[0] });`, staged.id);
  }
  breakdown = await stages(connectionId);
} finally {
  if (driver) await driver.quit().catch(() => {});
  if (sshd) await sshd.stop();
  rmSync(shared, { recursive: true, force: true });
}

const range = (xs) => `${Math.min(...xs).toFixed(3)}-${Math.max(...xs).toFixed(3)} s, median ${median(xs).toFixed(3)} s`;
const ratios = (xs) => xs.map((x, i) => rounds.sftpPut[i] / x);
const ratioText = (xs) => {
  const r = ratios(xs);
  return `ratio ${Math.min(...r).toFixed(2)}-${Math.max(...r).toFixed(2)}, median ${median(r).toFixed(2)}`;
};
console.log(`upload of ${MIB} MiB from the page, ${ROUNDS} rounds (ratio = sftp put / ours, goal >= 0.5)`);
console.log(`sftp put:                 ${range(rounds.sftpPut)}`);
for (const k of ['remote', 'local', 'staging'])
  console.log(`${(k + ':').padEnd(25)} ${range(rounds[k])}   ${ratioText(rounds[k])}`);
console.log('per 1 MiB chunk in the page and on the way through the backend (ms):');
for (const [k, v] of Object.entries(breakdown)) console.log(`  ${k.padEnd(28)} ${v.toFixed(2)}`);
console.log(JSON.stringify({ size: SIZE, rounds, ratios: Object.fromEntries(['remote', 'local', 'staging'].map((k) => [k, ratios(rounds[k])])), breakdown }));
