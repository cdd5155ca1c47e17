// SSH sessions through the facade in the real window, against a private OpenSSH sshd on
// loopback: a connection saved with its password in the Secret Service connects, shows in the
// status poll, runs a command, is restored when the program starts again, and disconnects.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invoke, scratchDir, startSession, waitForPage } from './lib/harness.mjs';
import { startSshdPeer } from './lib/sshd.mjs';

const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('ssh');
const dataDir = join(work, 'data');
const programLog = join(work, 'norvane.log');
let driver;
let peer;
let server;
let connectionId;

async function launch() {
  driver = await startSession(join(work, 'norvane'));
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!window.api');
}

async function quit() {
  if (driver) await driver.quit();
  driver = undefined;
}

// Runs an async body in the page with `api` in scope; a rejection comes back as its coded error.
function inPage(body, ...args) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
      .then(done, (e) => done({ failed: App.errFrom(e) }));`, ...args);
}

const activeSessions = async () => (await invoke(driver, 'settings_get', { key: 'activeSessions', default: null })).value;

before(async () => {
  peer = await startSshdPeer();
  server = peer.info;
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(launcher,
    `#!/bin/sh\nNRV_DATA_DIR=${quote(dataDir)} exec ${quote(program)} "$@" 2>>${quote(programLog)}\n`);
  chmodSync(launcher, 0o755);
  await launch();
});

after(async () => {
  await quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (peer) await peer.stop();
});

test('a saved connection connects, shows as connected and runs a command', async () => {
  const r = await inPage(`
    const [s] = args;
    const saved = await api.connections.save({
      name: 'sshd on loopback', host: s.host, port: s.port, username: s.user,
      authType: 'password', password: s.password, hostKeyPolicy: 'tofu',
    });
    const id = await api.session.connect(saved.id);
    return { id, savedId: saved.id, status: await api.session.status(),
      hi: await api.exec(id, 'echo hi'),
      capped: await api.exec(id, 'printf abcdef; printf ghijkl >&2; exit 3', { maxBytes: 10 }),
      empty: await api.exec(id, '   ').then(() => 'resolved', (e) => App.errFrom(e)) };`, server);
  assert.equal(r.failed, undefined, JSON.stringify(r));
  connectionId = r.savedId;
  assert.equal(r.id, connectionId);
  assert.deepEqual(r.status, [{ id: connectionId, state: 'connected' }]);
  assert.deepEqual({ ...r.hi, durationMs: 0 },
    { code: 0, signal: null, stdout: 'hi\n', stderr: '', truncated: false, durationMs: 0 });
  assert.equal(r.capped.code, 3);
  assert.equal(r.capped.stdout + r.capped.stderr, 'abcdefghij');
  assert.equal(r.capped.truncated, true);
  assert.deepEqual(r.empty, { code: 'validation', message: 'Command must not be empty' });
  assert.deepEqual(await activeSessions(), [connectionId]);
  // The server saw the stored password, read from the Secret Service at connect time.
  assert.match(readFileSync(server.log, 'utf8'), new RegExp(`Accepted password for ${server.user} `));
});

test('a connection that was open when the program ended is restored at the next start', async () => {
  await quit();
  await launch();
  await driver.wait(async () => {
    const s = await invoke(driver, 'session_status', {});
    return s.ok && s.value.length === 1 && s.value[0].state === 'connected';
  }, 30000, 'the saved session was not restored');
  const hi = await invoke(driver, 'exec', { connectionId, command: 'echo again' });
  assert.equal(hi.ok, true, JSON.stringify(hi));
  assert.equal(hi.value.stdout, 'again\n');
});

test('disconnect ends the session, takes it out of activeSessions and a second one is not_found', async () => {
  const r = await inPage(`
    const [id] = args;
    const first = await api.session.disconnect(id);
    return { first, status: await api.session.status(),
      again: await api.session.disconnect(id).then(() => 'resolved', (e) => App.errFrom(e)),
      exec: await api.exec(id, 'true').then(() => 'resolved', (e) => App.errFrom(e)) };`, connectionId);
  assert.equal(r.failed, undefined, JSON.stringify(r));
  assert.equal(r.first, null);
  assert.deepEqual(r.status, [{ id: connectionId, state: 'disconnected' }]);
  assert.deepEqual(r.again, { code: 'not_found', message: 'SSH connection not found' });
  assert.deepEqual(r.exec, { code: 'not_found', message: 'SSH connection not found' });
  assert.deepEqual(await activeSessions(), []);
  await driver.wait(() => readFileSync(server.log, 'utf8').includes('Application disconnect'), 10000,
    'the server never got the disconnect');
});
