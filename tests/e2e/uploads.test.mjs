// Uploads from the page in the real window, through the facade, the window shell and the backend:
// to a connected host (the fixtures' sshd), to this computer, and into the transfer station.
// Every byte arrives whatever the size of the last chunk, and an upload that fails half-way,
// in the page (a slice that cannot be read) or in the backend (a chunk it refuses), is aborted
// with that failure: the file already at the destination keeps its bytes and nothing else is
// left beside it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { scratchDir } from './lib/harness.mjs';
import { startSshdPeer } from './lib/sshd.mjs';
import { startWindow } from './lib/files-page.mjs';

const MiB = 1048576;
const work = scratchDir('uploads');
const programLog = join(work, 'norvane.log');
// Outside the runner's private work area, so the server's login user reaches it.
const shared = mkdtempSync(join(tmpdir(), 'nrv-uploads-'));
let driver;
let peer;
let connectionId;
let stationDir;

// The bytes every upload sends: a pattern that differs at every offset of a chunk and between
// chunks, made the same way in the page.
const PATTERN = '(i) => (i * 7 + (i >>> 20) * 13 + 3) & 255';
const pattern = eval(PATTERN);
function expected(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = pattern(i);
  return b;
}

// Runs `body` (statements of an async function of `args`) in the page, with `makeFile(size)`
// and `faulty(file, plan)` at hand; a rejection comes back as {failed: {code, message}}, the
// code being the backend's or, for an error of the engine, the error's name.
function inPage(body, ...args) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const args = Array.from(arguments).slice(0, -1);
    const pattern = ${PATTERN};
    const makeFile = (size) => {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = pattern(i);
      return new File([bytes], 'upload.bin');
    };
    // A file whose slice from byte plan.from on fails to read, or comes back plan.extra bytes
    // longer than asked: what the facade sees of a file that changed or vanished on the disk.
    const faulty = (file, plan) => ({
      name: file.name, size: file.size,
      slice: (a, b) => {
        if (a < plan.from) return file.slice(a, b);
        if (plan.extra) return new Blob([file.slice(a, b), new Uint8Array(plan.extra)]);
        return { arrayBuffer: () => Promise.reject(new DOMException('The file could not be read', 'NotReadableError')) };
      },
    });
    (async () => { ${body} })().then((v) => done({ value: v }), (e) => {
      const coded = App.errFrom(e);
      done({ failed: { code: e instanceof DOMException ? e.name : coded.code, message: coded.message } });
    });`, ...args);
}

// Sends the file to one target; answers where the result lies on this machine.
const targets = {
  remote: {
    send: (file, dest) => `return api.fs.upload(args[0], ${dest}, ${file}, { overwrite: true });`,
    args: () => [connectionId],
  },
  local: {
    send: (file, dest) => `return api.fs.upload('local', ${dest}, ${file}, { overwrite: true });`,
    args: () => [],
  },
  staging: {
    send: (file) => `return api.transfer.stageFile(${file});`,
    args: () => [],
  },
};

async function upload(kind, dest, fileExpr, ...extra) {
  const t = targets[kind];
  return inPage(t.send(fileExpr, 'args[args.length - 1]'), ...t.args(), ...extra, dest);
}

// The station's result file of a staged entry; the entry is removed after reading it.
async function stagedBytes(entry) {
  const bytes = readFileSync(join(stationDir, '.nrv-transfer', 'objects', entry.id, entry.cacheFile));
  await inPage(`return window.__NRV_SHELL__.invoke('transfer_remove_entry', { entryId: args[0] });`, entry.id);
  return bytes;
}

before(async () => {
  chmodSync(shared, 0o777);
  peer = await startSshdPeer();
  const ssh = peer.info;
  const home = join(work, 'home');
  mkdirSync(home, { recursive: true });
  driver = await startWindow(work, { HOME: home, NRV_DATA_DIR: join(work, 'data') }, programLog);
  await driver.manage().setTimeouts({ script: 120000 });
  const r = await inPage(`const s = args[0];
    const saved = await api.connections.save({ name: 'uploads', host: '127.0.0.1', port: s.port, username: s.loginUser,
      authType: 'key', privateKeyPath: s.keyPath, hostKeyPolicy: 'accept' });
    await App.connections.refresh();
    if (!(await App.connections.connect(saved.id))) throw new Error('connect failed');
    const snapshot = await window.__NRV_SHELL__.invoke('transfer_snapshot', {});
    return { id: saved.id, stationDir: snapshot.activeDir };`, ssh);
  assert.ok(r.value, JSON.stringify(r));
  connectionId = r.value.id;
  stationDir = r.value.stationDir;
});

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (peer) await peer.stop();
  rmSync(shared, { recursive: true, force: true });
});

test('every byte arrives, whatever the size of the last chunk', async () => {
  const sizes = [0, 1, 2, 3, 65535, MiB - 1, MiB, MiB + 1, 2 * MiB + 2];
  for (const kind of Object.keys(targets)) {
    for (const size of sizes) {
      const dest = join(shared, `${kind}-${size}.bin`);
      const r = await upload(kind, dest, 'makeFile(args[args.length - 2])', size);
      assert.ok(r.value, `${kind} ${size}: ${JSON.stringify(r.failed)}`);
      const got = kind === 'staging' ? await stagedBytes(r.value) : readFileSync(dest);
      assert.equal(got.length, size, `${kind} ${size}`);
      assert.ok(got.equals(expected(size)), `${kind} ${size}: the bytes differ`);
      if (kind !== 'staging') assert.equal(r.value.size, size);
      rmSync(dest, { force: true });
    }
  }
});

test('an upload that fails half-way is aborted with its failure and leaves nothing behind', async () => {
  const size = 3 * MiB + 5;
  const cases = [
    { name: 'a slice that cannot be read', plan: { from: 2 * MiB },
      code: { remote: 'NotReadableError', local: 'NotReadableError', staging: 'NotReadableError' } },
    { name: 'a chunk the backend refuses', plan: { from: 3 * MiB, extra: 100 },
      code: { remote: 'ETOOLARGE', local: 'ETOOLARGE', staging: 'EINVAL' } },
  ];
  for (const c of cases) {
    for (const kind of Object.keys(targets)) {
      const dir = join(shared, `failing-${kind}`);
      mkdirSync(dir, { recursive: true });
      chmodSync(dir, 0o777);
      const dest = join(dir, 'kept.txt');
      writeFileSync(dest, 'the file already there\n');
      const r = await upload(kind, dest, 'faulty(makeFile(args[args.length - 3]), args[args.length - 2])', size, c.plan);
      assert.ok(r.failed, `${c.name} to ${kind} resolved`);
      assert.equal(r.failed.code, c.code[kind], `${c.name} to ${kind}: ${JSON.stringify(r.failed)}`);
      assert.equal(readFileSync(dest, 'utf8'), 'the file already there\n', `${c.name} to ${kind}`);
      assert.deepEqual(readdirSync(dir), ['kept.txt'], `${c.name} to ${kind}`);
      if (kind === 'staging') {
        const staging = join(stationDir, '.nrv-transfer', 'staging');
        assert.deepEqual(existsSync(staging) ? readdirSync(staging) : [], [], `${c.name}: a staging upload is left`);
      }
      rmSync(dir, { recursive: true, force: true });
    }
  }
});
