// Uploads from the page in the real window, beside OpenSSH's `sftp put` on the same sshd.
//
// A file of NRV_BENCH_UPLOAD_MIB MiB (default 256) of random bytes is picked, as a user picks
// it, with the page's own file inputs (a real, disk-backed File), and each round times:
//   remote:  the file page's upload to a folder of the connected host (its picker, the upload
//            commands over SFTP, the progress line), from the picker's change to the toast;
//   local:   the same on this computer (the local upload commands);
//   staging: the transfer station's picker, from its change to the station's toast;
// and, without the pages' own work, the facade calls they make on the same File (api.fs.upload
// to the host and to this computer, api.transfer.stageFile). Every result's bytes are checked.
// Next to them `sftp put` of the same file, its connection set-up (an empty batch run) taken
// off, as build/bench/files_bench does. Ratios are sftp put's time over ours (1.0 = as fast),
// each round against the sftp put of the same round; NRV_BENCH_ROUNDS rounds (default 3), each
// figure's range and median.
//
// Then where a chunk's time goes, stage by stage: Base64 of a 1 MiB chunk (the engine's encoder
// and the script loop of windowed String.fromCharCode + btoa), a chunk through the window shell
// into the backend and back (one the backend takes and refuses before any write, an unknown
// upload id: given as bytes, as the facade sends it, and as Base64 text, beside an empty one),
// and reading the File in 1 MiB slices and through its stream.
//
// The window runs under automation, which repaints one pixel five times a second so that
// screenshots of a still page come back; the benchmark takes none and stops it, as a user's
// window has no such ticker.
//
// Run through bench/upload/run (it provides the window, the driver and the program).
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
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

// Runs `body` (statements of an async function of `args`) in the page.
function inPage(body, ...args) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const args = Array.from(arguments).slice(0, -1);
    (async () => { ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message || e) }));`, ...args)
    .then((r) => {
      if (!r.ok) throw new Error(r.e);
      return r.v;
    });
}

// Picks `path` with the page's file input `id`, as the user's picker would: the input's change
// starts the page's own upload. Answers the seconds from that change until a toast holding
// `doneText` appears.
async function pickAndWait(id, path, doneText) {
  await inPage(`const input = document.getElementById(args[0]);
    document.getElementById('toasts').replaceChildren();
    window.__benchPick = new Promise((resolve) => {
      input.addEventListener('change', () => {
        const t0 = performance.now();
        const seen = () => [...document.querySelectorAll('#toasts .toast')].some((t) => t.textContent.includes(args[1]));
        const watch = new MutationObserver(() => {
          if (!seen()) return;
          watch.disconnect();
          resolve((performance.now() - t0) / 1000);
        });
        watch.observe(document.getElementById('toasts'), { childList: true, subtree: true });
      }, { once: true, capture: true });
    });
    input.hidden = false;`, id, doneText);
  await driver.findElement(By.id(id)).sendKeys(path);
  await inPage(`document.getElementById(args[0]).hidden = true;`, id);
  return inPage(`return window.__benchPick;`);
}

// The facade call on the File picked into the benchmark's own input.
const facadeUpload = (target, dest) => inPage(`const file = document.getElementById('bench-file').files[0];
    const t0 = performance.now();
    await api.fs.upload(args[0], args[1], file, { overwrite: true });
    return (performance.now() - t0) / 1000;`, target, dest);

const facadeStage = () => inPage(`const file = document.getElementById('bench-file').files[0];
    const t0 = performance.now();
    const entry = await api.transfer.stageFile(file);
    return { seconds: (performance.now() - t0) / 1000, id: entry.id };`);

// The station's file of its newest entry (the one just staged), which is then removed.
async function takeStaged(activeDir) {
  const snap = await inPage(`return window.__NRV_SHELL__.invoke('transfer_snapshot', {});`);
  const entry = snap.entries.reduce((a, b) => (a && a.createdAt > b.createdAt ? a : b), null);
  const path = join(activeDir, '.nrv-transfer', 'objects', entry.id, entry.cacheFile);
  const digest = sha(path);
  await inPage(`return window.__NRV_SHELL__.invoke('transfer_remove_entry', { entryId: args[0] });`, entry.id);
  return digest;
}

// Where a chunk's time goes, per 1 MiB chunk.
const stages = (connectionId) => inPage(`
  const CHUNK = 1048576;
  const file = document.getElementById('bench-file').files[0];
  const ms = (t0) => performance.now() - t0;
  const out = {};
  const chunk = new Uint8Array(await file.slice(0, CHUNK).arrayBuffer());
  const reps = 32;
  let t0 = performance.now(), text;
  for (let i = 0; i < reps; i++) text = chunk.toBase64();
  out.base64NativeMs = ms(t0) / reps;
  const loop = (u8) => {
    let s = '';
    for (let i = 0; i < u8.length; i += 32768) s += String.fromCharCode.apply(null, u8.subarray(i, i + 32768));
    return btoa(s);
  };
  t0 = performance.now();
  for (let i = 0; i < reps; i++) loop(chunk);
  out.base64ScriptLoopMs = ms(t0) / reps;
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
  out.remoteChunkRefusedMs = await refused('sftp_upload_chunk', conn, chunk);
  out.remoteChunkAsTextRefusedMs = await refused('sftp_upload_chunk', conn, text);
  out.remoteEmptyChunkRefusedMs = await refused('sftp_upload_chunk', conn, '');
  out.localChunkRefusedMs = await refused('local_fs_upload_chunk', {}, chunk);
  out.localChunkAsTextRefusedMs = await refused('local_fs_upload_chunk', {}, text);
  out.localEmptyChunkRefusedMs = await refused('local_fs_upload_chunk', {}, '');
  const n = Math.min(64, Math.ceil(file.size / CHUNK));
  t0 = performance.now();
  for (let k = 0; k < n; k++) await file.slice(k * CHUNK, (k + 1) * CHUNK).arrayBuffer();
  out.readFileMs = ms(t0) / n;
  t0 = performance.now();
  const reader = file.stream().getReader();
  let streamed = 0;
  for (;;) {
    const r = await reader.read();
    if (r.done) break;
    streamed += r.value.length;
  }
  out.streamFileMs = ms(t0) / (streamed / CHUNK);
  return out;`, connectionId);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const KINDS = ['remote', 'local', 'staging', 'facadeRemote', 'facadeLocal', 'facadeStaging'];
const rounds = Object.fromEntries(['sftpPut', ...KINDS].map((k) => [k, []]));
let breakdown;
try {
  chmodSync(shared, 0o777);
  sshd = await startSshdPeer();
  const ssh = sshd.info;
  const source = makeSource();
  const sourceSha = sha(source);
  const name = basename(source);
  const home = join(work, 'home');
  mkdirSync(home, { recursive: true });
  const remoteDir = join(shared, 'remote');
  const localDir = join(shared, 'local');
  for (const d of [remoteDir, localDir]) {
    mkdirSync(d);
    chmodSync(d, 0o777);
  }
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  writeFileSync(launcher,
    `#!/bin/sh\nHOME=${quote(home)} NRV_DATA_DIR=${quote(join(work, 'data'))} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!window.api && !!App.state.appInfo');
  await driver.manage().setTimeouts({ script: 1200000 });
  await driver.executeScript(`const tick = document.querySelector('nrv-paint-tick'); if (tick) tick.remove();`);

  const connectionId = await inPage(`const s = args[0];
    App.setLang('en');
    const saved = await api.connections.save({ name: 'bench', host: '127.0.0.1', port: s.port, username: s.loginUser,
      authType: 'key', privateKeyPath: s.keyPath, hostKeyPolicy: 'accept' });
    await App.connections.refresh();
    if (!(await App.connections.connect(saved.id))) throw new Error('connect failed');
    return saved.id;`, ssh);
  const { activeDir } = await inPage(`return window.__NRV_SHELL__.invoke('transfer_snapshot', {});`);
  // Shows the file page of `target` in `dir`, as a user uploading from it sees it.
  const showFiles = (target, dir) => inPage(`
    if (args[0] === 'local') await App.connections.activateLocal({ force: true });
    else await App.connections.setActive(args[0], { force: true });
    App.switchTab('files');
    const settled = async (want) => {
      for (let i = 0; i < 400; i++) {
        if (App.state.cwd && (!want || App.state.cwd === want) && !document.querySelector('#tree-pane .tree-note.loading')) return true;
        await new Promise((r) => setTimeout(r, 50));
      }
      return false;
    };
    await settled(null);
    for (let i = 0; i < 5 && App.state.cwd !== args[1]; i++) {
      await App.files.navigate(args[1]);
      await settled(args[1]);
    }
    if (App.state.cwd !== args[1]) throw new Error('the file page shows ' + App.state.cwd);`, target, dir);

  // The benchmark's own input, for the facade calls and the stages.
  await driver.executeScript(`const i = document.createElement('input');
    i.type = 'file'; i.id = 'bench-file';
    i.style.cssText = 'position:fixed;left:0;top:0;width:120px;height:24px;z-index:99999';
    document.body.appendChild(i);`);
  await driver.findElement(By.id('bench-file')).sendKeys(source);
  await driver.executeScript(`document.getElementById('bench-file').style.display = 'none';`);

  let connect = Infinity;
  for (let i = 0; i < 3; i++) connect = Math.min(connect, sftpBatch(ssh, ''));
  const check = (path, what) => {
    if (sha(path) !== sourceSha) throw new Error(`${what} wrote other bytes`);
    rmSync(path, { force: true });
  };
  for (let round = 0; round < ROUNDS; round++) {
    const theirs = join(shared, 'theirs.bin');
    rounds.sftpPut.push(sftpBatch(ssh, `put ${source} ${theirs}\n`) - connect);
    check(theirs, 'sftp put');

    await showFiles(connectionId, remoteDir);
    rounds.remote.push(await pickAndWait('upload-input', source, 'Uploaded 1 file(s)'));
    check(join(remoteDir, name), 'the file page to the host');
    await showFiles('local', localDir);
    rounds.local.push(await pickAndWait('upload-input', source, 'Uploaded 1 file(s)'));
    check(join(localDir, name), 'the file page on this computer');
    rounds.staging.push(await pickAndWait('transfer-pick', source, `Added: ${name}`));
    if (await takeStaged(activeDir) !== sourceSha) throw new Error('the station holds other bytes');

    rounds.facadeRemote.push(await facadeUpload(connectionId, join(remoteDir, 'facade.bin')));
    check(join(remoteDir, 'facade.bin'), 'the facade to the host');
    rounds.facadeLocal.push(await facadeUpload('local', join(localDir, 'facade.bin')));
    check(join(localDir, 'facade.bin'), 'the facade on this computer');
    rounds.facadeStaging.push((await facadeStage()).seconds);
    if (await takeStaged(activeDir) !== sourceSha) throw new Error('the station holds other bytes');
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
const labels = {
  remote: 'file page to the host', local: 'file page, this computer', staging: 'station picker',
  facadeRemote: 'facade to the host', facadeLocal: 'facade, this computer', facadeStaging: 'facade staging',
};
console.log(`upload of ${MIB} MiB from the page, ${ROUNDS} rounds (ratio = sftp put / ours, goal >= 0.5)`);
console.log(`${'sftp put:'.padEnd(27)} ${range(rounds.sftpPut)}`);
for (const k of KINDS) console.log(`${(labels[k] + ':').padEnd(27)} ${range(rounds[k])}   ${ratioText(rounds[k])}`);
console.log('per 1 MiB chunk (ms):');
for (const [k, v] of Object.entries(breakdown)) console.log(`  ${k.padEnd(28)} ${v.toFixed(2)}`);
console.log(JSON.stringify({ size: SIZE, rounds, ratios: Object.fromEntries(KINDS.map((k) => [k, ratios(rounds[k])])), breakdown }));
