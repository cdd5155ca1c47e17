// The connections page against a private OpenSSH sshd in the real window: a connection saved
// with "save and connect" connects through the page, the workspace takes over from the welcome
// view, the disconnect button ends the session, and a click on the row connects it again, also
// when the page draws the row or the button between the click's press and release; when the
// server goes away, the page's session poll shows the host disconnected.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { clickFresh, invoke, scaled, scratchDir, startSession, waitForPage } from './lib/harness.mjs';
import { startSshdPeer } from './lib/sshd.mjs';

const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('ui-connect');
const dataDir = join(work, 'data');
const programLog = join(work, 'norvane.log');
const shots = join(process.env.NRV_E2E_ARTIFACTS ?? work, 'ui');
mkdirSync(shots, { recursive: true });
let driver;
let peer;
let server;

const until = (expr, what) =>
  driver.wait(() => driver.executeScript(`return ${expr};`), 20000, what ?? `page never satisfied: ${expr}`);
const js = (expr) => driver.executeScript(`return ${expr};`);
const $ = (css) => driver.findElement(By.css(css));
const config = () => JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));

async function type(css, text) {
  const input = $(css);
  await input.clear();
  await input.sendKeys(text);
}

before(async () => {
  peer = await startSshdPeer();
  server = peer.info;
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(launcher,
    `#!/bin/sh\nNRV_DATA_DIR=${quote(dataDir)} exec ${quote(program)} "$@" 2>>${quote(programLog)}\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!App.state.appInfo');
  await until(`document.getElementById('status-text').textContent !== '' && !!document.querySelector('#conn-list > *')`);
});

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (peer) await peer.stop();
});

test('save and connect, disconnect, and connect again from the list', async () => {
  assert.equal(await js(`document.getElementById('welcome').hidden`), false);
  await $('#btn-welcome-add').click();
  await until(`!!document.querySelector('#modal input[name=host]')`);
  await type('#modal input[name=host]', server.host);
  await type('#modal input[name=port]', String(server.port));
  await type('#modal input[name=username]', server.user);
  await type('#modal input[name=password]', server.password);
  await $('#conn-save-connect').click();
  await until(`document.getElementById('modal-overlay').hidden`);

  const saved = config().connections.find((c) => c.port === server.port);
  assert.ok(saved, 'the connection was saved');
  assert.equal(saved.hasPassword, true);
  const id = saved.id;
  const state = () => js(`(App.state.sessions[${JSON.stringify(id)}] || {}).state`);

  await until(`(App.state.sessions[${JSON.stringify(id)}] || {}).state === 'connected'`, 'never connected');
  await until(`document.getElementById('conn-state').classList.contains('connected')`);
  assert.equal(await js(`App.state.activeId`), id);
  assert.equal(await js(`document.getElementById('workspace').hidden`), false);
  assert.equal(await js(`document.getElementById('welcome').hidden`), true);
  const status = (await invoke(driver, 'session_status', {})).value;
  assert.ok(JSON.stringify(status).includes(id), `session_status lists ${id}: ${JSON.stringify(status)}`);
  writeFileSync(join(shots, 'connected.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));

  await $('#btn-disconnect').click();
  await until(`(App.state.sessions[${JSON.stringify(id)}] || {}).state === 'disconnected'`, 'never disconnected');
  await until(`document.getElementById('workspace').hidden && !document.getElementById('welcome').hidden`);
  const after = (await invoke(driver, 'ssh_disconnect', { connectionId: id }));
  assert.equal(after.ok, false);
  assert.equal(after.error.code, 'not_found');

  await clickFresh(driver, `#conn-list .conn-item[data-id="${id}"]`);
  await until(`(App.state.sessions[${JSON.stringify(id)}] || {}).state === 'connected'`, 'never reconnected');
  assert.equal(await state(), 'connected');
  await $('#btn-disconnect').click();
  await until(`(App.state.sessions[${JSON.stringify(id)}] || {}).state === 'disconnected'`);
});

// Presses the mouse on `css`, lets the page run `draw` (the script of a drawing that may come
// between the press and the release) and releases it there.
async function clickAcrossDrawing(css, draw) {
  await driver.actions().move({ origin: $(css) }).press().perform();
  const drawn = await js(draw);
  await driver.actions().release().perform();
  return drawn;
}

test('a click on a row or a button that the page draws anew while the mouse button is down still counts', async () => {
  const id = config().connections.find((c) => c.port === server.port).id;
  const q = JSON.stringify(id);
  const state = `(App.state.sessions[${q}] || {}).state`;
  assert.equal(await js(state), 'disconnected');
  // The list, the disconnect button and the local terminal's entry are drawn on every state
  // change and on the live monitor's samples, which may come between the press and the release
  // of a click; here a sample that found the host with forwards draws it with its forward count.
  const row = `#conn-list .conn-item[data-id="${id}"]`;
  const chip = await clickAcrossDrawing(`${row} .item-name`, `(App.monitor.counts = new Map([[${q}, 2]]),
    App.connections.render(), document.querySelector(${JSON.stringify(`${row} .fwd-chip`)}).textContent)`);
  assert.equal(chip, '2 ⇄');
  await until(`${state} === 'connected'`, 'never connected');
  await clickAcrossDrawing('#btn-disconnect-label', '(App.connections.render(), 1)');
  await until(`${state} === 'disconnected'`, 'the disconnect button lost its click');

  await clickAcrossDrawing('#local-sub', '(App.connections.render(), 1)');
  await until(`App.state.localActive && !document.getElementById('workspace').hidden`,
    'the local terminal entry lost its click');
  await until(`document.getElementById('btn-disconnect-label').getAttribute('data-i18n') === 'local.close'`);
  await clickAcrossDrawing('#btn-disconnect-label', '(App.connections.render(), 1)');
  await until(`!App.state.localActive && document.getElementById('workspace').hidden`,
    'the close button of the local terminal lost its click');
});

test('a session whose server goes away shows as disconnected and loses its panes', async () => {
  const id = config().connections.find((c) => c.port === server.port).id;
  const q = JSON.stringify(id);
  const panes = `(App.terminal.hosts.get(${q}) || []).length`;
  const dot = `document.querySelector(${JSON.stringify(`#conn-list .conn-item[data-id="${id}"] .avatar .dot`)})`;
  await clickFresh(driver, `#conn-list .conn-item[data-id="${id}"]`);
  await until(`(App.state.sessions[${q}] || {}).state === 'connected'`, 'never connected');
  await until(`${panes} > 0 && [...App.terminal.panes.values()].some((p) => p.host === ${q} && p.status === 'ready')`,
    'the host never got a ready terminal pane');
  await until(`${dot}.classList.contains('connected')`);

  // The server and every session it serves end; nothing on the page is touched.
  await peer.kill();
  const gone = Date.now();
  await driver.wait(() => js(`!${dot}.classList.contains('connected')`), 6000,
    'the sidebar still shows the host connected');
  const seconds = (Date.now() - gone) / 1000;
  assert.ok(seconds < scaled(6000) / 1000, `shown disconnected after ${seconds} s`);
  assert.equal(await js(`(App.state.sessions[${q}] || {}).state`), 'disconnected');
  await until(`${panes} === 0`, 'the host kept its terminal panes');
  await until(`!document.getElementById('conn-reconnect').hidden`, 'no reconnect banner');
  assert.equal(await js(`document.getElementById('conn-reconnect').getAttribute('data-state')`), 'failed');
  writeFileSync(join(shots, 'server-gone.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
  const status = (await invoke(driver, 'session_status', {})).value;
  assert.deepEqual(status.find((s) => s.id === id), { id, state: 'disconnected' });
});
