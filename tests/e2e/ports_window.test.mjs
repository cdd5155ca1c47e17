// The ports page and the mini monitor in the real window against a private sshd: saved forwards
// come up with the connection (restoreForwards), the table's counters move while bytes flow
// through a local forward, the counters equal the bytes sent, a forward made in the dialog runs,
// a stopped one says so, and the mini panel shows the running forwards with their rates and a
// clock that goes on between samples.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { collapseTransferPanel, scratchDir, startSession, waitForPage } from './lib/harness.mjs';
import { startSshdPeer, writeKeyConnection } from './lib/sshd.mjs';
import { startEchoServer, streamThrough } from './lib/echo.mjs';

const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('ports');
const dataDir = join(work, 'data');
const programLog = join(work, 'norvane.log');
const shots = join(process.env.NRV_E2E_ARTIFACTS ?? work, 'ports');
mkdirSync(shots, { recursive: true });
const CONN = 'conn-ports';
let driver;
let peer;
let echo;

const js = (expr) => driver.executeScript(`return ${expr};`);
const until = (expr, what, ms = 20000) =>
  driver.wait(() => driver.executeScript(`return ${expr};`), ms, what ?? `page never satisfied: ${expr}`);
const $ = (css) => driver.findElement(By.css(css));
const shot = async (name) => writeFileSync(join(shots, name), Buffer.from(await driver.takeScreenshot(), 'base64'));
const record = (fid) => js(`(App.state.forwards || []).find((f) => f.id === ${JSON.stringify(fid)}) || null`);
const cellText = (fid, cls) => js(`(document.querySelector('#ports-body tr[data-fid="${fid}"] .${cls}') || {}).textContent || ''`);

before(async () => {
  peer = await startSshdPeer();
  const server = peer.info;
  echo = await startEchoServer();
  const echoPort = echo.address().port;
  const fwd = (id, type, bindHost, destHost, destPort, group = '') =>
    ({ id, type, bindHost, bindPort: 0, destHost, destPort, group });
  writeKeyConnection(dataDir, server, { id: CONN, name: 'ports peer', user: server.user, forwards: [
    fwd('fwd-local', 'local', '127.0.0.1', '127.0.0.1', echoPort, 'web'),
    fwd('fwd-remote', 'remote', '127.0.0.1', '127.0.0.1', echoPort, 'web'),
    fwd('fwd-socks', 'dynamic', '127.0.0.1', '', 0),
  ] });
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  writeFileSync(launcher,
    `#!/bin/sh\nNRV_DATA_DIR=${quote(dataDir)} exec ${quote(program)} "$@" 2>>${quote(programLog)}\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!App.state.appInfo');
  await collapseTransferPanel(driver);
  await until(`!!document.querySelector('#conn-list .conn-item[data-id="${CONN}"]')`);
});

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (echo) echo.close();
  if (peer) await peer.stop();
});

test('saved forwards come up with the connection and the table draws live counters', async () => {
  await $(`#conn-list .conn-item[data-id="${CONN}"]`).click();
  await until(`(App.state.sessions['${CONN}'] || {}).state === 'connected'`, 'never connected');
  await $('.tab[data-tab="ports"]').click();
  await until(`!document.getElementById('view-ports').hidden`);
  await until(`document.querySelectorAll('#ports-body tr.fwd-row.active').length === 3`, 'the restored forwards never ran');
  const local = await record('fwd-local');
  assert.equal(local.configuredBindPort, 0);
  assert.ok(local.bindPort > 0);
  assert.equal(await cellText('fwd-local', 'fwd-listen'), `127.0.0.1:${local.bindPort}`);
  assert.match(await cellText('fwd-local', 'fwd-state'), /\S/);
  // The sidebar counts the running forwards.
  await until(`(document.querySelector('#conn-list .conn-item[data-id="${CONN}"] .fwd-chip') || {}).textContent === '3 ⇄'`);

  // 48 MiB in 1 MiB steps every 100 ms: about five seconds of traffic the page samples.
  const total = 48 * 1024 * 1024;
  const flowing = streamThrough(local.bindPort, total, 1024 * 1024, 100);
  const seen = [];
  for (let i = 0; i < 6; i++) {
    await driver.sleep(600);
    seen.push(await cellText('fwd-local', 'fwd-traffic'));
    if (i === 3) await shot('ports-live.png');
  }
  const done = await flowing;
  assert.equal(done.got, done.sent, 'the echo came back unchanged');
  assert.ok(new Set(seen).size >= 4, `the traffic column moved: ${JSON.stringify(seen)}`);
  assert.ok(seen.some((s) => /↑ [1-9][\d.]* (KB|MB)\/s/.test(s)), `a rate was drawn: ${JSON.stringify(seen)}`);
  // The counters equal the bytes: every byte went up and came back down.
  await until(`(() => { const f = App.state.forwards.find((x) => x.id === 'fwd-local');
    return f && f.bytesUp === ${total} && f.bytesDown === ${total} && f.connections === 0; })()`, 'counters never settled');
});

test('a forward made in the dialog runs, and a stopped one is shown stopped', async () => {
  await $('#btn-add-forward').click();
  await until(`!!document.querySelector('#modal .fwd-form')`);
  await $('#modal .segmented button[data-type="dynamic"]').click();
  await $('#modal input[name="autoPort"]').click();
  await shot('ports-dialog.png');
  await $('#fwd-submit').click();
  await until(`document.getElementById('modal-overlay').hidden`, 'the dialog stayed open');
  await until(`document.querySelectorAll('#ports-body tr.fwd-row').length === 4`);
  const made = await js(`App.state.forwards[3]`);
  assert.equal(made.type, 'dynamic');
  assert.equal(made.status, 'active');
  const saved = JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8')).connections[0].forwards;
  assert.equal(saved.length, 4);
  assert.equal(saved[3].bindPort, 0);

  await $('#ports-body tr[data-fid="fwd-remote"] .fwd-stop').click();
  await until(`(App.state.forwards.find((f) => f.id === 'fwd-remote') || {}).status === 'stopped'`);
  await until(`!!document.querySelector('#ports-body tr[data-fid="fwd-remote"].stopped .fwd-start')`);
  await shot('ports-stopped.png');
});

test('the mini panel shows the session, its running forwards and their rates', async () => {
  await js(`App.setMini(true)`);
  await until(`App.ui.mini && !document.getElementById('mini').hidden`);
  await until(`document.querySelectorAll('#mini-forwards .mini-forward').length === 3`, 'the running forwards are listed');
  const local = await record('fwd-local');
  const flowing = streamThrough(local.bindPort, 40 * 1024 * 1024, 512 * 1024, 100);
  await until(`/↑ [1-9]/.test(document.getElementById('mini-rate-up').textContent)`, 'the panel never drew a rate');
  await until(`!document.querySelector('.toast')`, 'a toast stayed', 10000);
  await driver.sleep(1200);
  await shot('mini-live.png');
  await flowing;
  assert.match(await js(`document.getElementById('mini-total-sess').textContent`), /1/);

  // The clock goes on by itself: with the monitor's samples held back it still shows the next
  // minute (it shows no seconds, so this waits for the minute to turn).
  await js(`(() => { window.__heldTick = App.monitor.tick; App.monitor.tick = () => Promise.resolve(); return true; })()`);
  try {
    const clock = `document.getElementById('mini-clock').textContent`;
    const first = await js(clock);
    assert.match(first, /^\d\d:\d\d$/);
    await until(`${clock} !== ${JSON.stringify(first)}`, 'the clock stood still without samples', 75000);
    assert.match(await js(clock), /^\d\d:\d\d$/);
  } finally {
    await js(`(() => { App.monitor.tick = window.__heldTick; return true; })()`);
  }
  await js(`App.setMini(false)`);
  await until(`!App.ui.mini`);
});
