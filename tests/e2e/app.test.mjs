// The real norvane program in its real window, on a fresh data directory: identity, the
// dispatcher's plain-string refusals, the settings commands against config.json, and mini mode
// resizing the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { invoke, scratchDir, startSession, waitForPage } from './lib/harness.mjs';

const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('app');
const dataDir = join(work, 'data');
let driver;
// The document the program compiles in.
const contract = JSON.parse(readFileSync(new URL('../../src/app/contract.json', import.meta.url), 'utf8'));

// Bounded polling of a page expression; the driver's wait gives up after 10 s.
const until = (expr) => driver.wait(() => driver.executeScript(`return ${expr};`), 10000);

before(async () => {
  // The driver starts programs with its own environment, so the data directory is given by a
  // small launcher that sets it and becomes the program.
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  writeFileSync(launcher, `#!/bin/sh\nNRV_DATA_DIR=${quote(dataDir)} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.__NRV_SHELL__');
});

after(async () => {
  if (driver) await driver.quit();
});

test('app_info answers the identity of this build', async () => {
  const r = await invoke(driver, 'app_info', {});
  assert.equal(r.ok, true);
  // The member order as the page sees it (WebDriver's own transport does not keep it).
  const keys = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.__NRV_SHELL__.invoke('app_info', {}).then((v) => done(Object.keys(v)), (e) => done(String(e)));`);
  assert.deepEqual(keys, ['productName', 'identifier', 'version', 'platform', 'arch', 'encryptionAvailable']);
  // run-gui unlocks a Secret Service, so secrets can be written.
  assert.equal(r.value.encryptionAvailable, true);
  assert.equal(r.value.productName, 'Norvane');
  assert.equal(r.value.version, '0.5.2');
  assert.equal(r.value.platform, 'linux');
  assert.equal(r.value.identifier, 'org.norvane.Norvane');
  assert.equal(typeof r.value.arch, 'string');
});

test('contract_info lists the contract\'s commands and codes, and the dispatcher answers them', async () => {
  const r = await invoke(driver, 'contract_info', {});
  assert.equal(r.ok, true);
  assert.deepEqual(r.value.commands, contract.commands.map((c) => c.name));
  assert.deepEqual(r.value.errorCodes, contract.error.codes);
  // Every listed name is known to the dispatcher: none is refused as not found.
  for (const name of ['window_state', 'session_status', 'agent_service_status', 'transfer_snapshot']) {
    const answer = await invoke(driver, name, {});
    assert.notEqual(answer.error, `Command ${name} not found`);
  }
});

test('the window serves the contract snapshot script: the whole document, frozen', async () => {
  const text = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    fetch('contract.generated.js').then((r) => r.text()).then(done, (e) => done('failed: ' + e));`);
  const sandbox = vm.createContext({});
  vm.runInContext(text, sandbox);
  const snapshot = vm.runInContext('globalThis.NRV_QUORL_CONTRACT', sandbox);
  assert.equal(Object.isFrozen(snapshot), true);
  assert.deepEqual(JSON.parse(JSON.stringify(snapshot)), contract);
});

test('an unknown command is refused with the plain string', async () => {
  for (const name of ['app_infos', 'App_info', 'app_info ']) {
    const r = await invoke(driver, name, {});
    assert.deepEqual(r, { ok: false, error: `Command ${name} not found` });
  }
});

test('bad arguments are refused with the exact plain string', async () => {
  const cases = [
    ['terminal_open', { connectionId: 'c', cols: 1.5, rows: 24, onData: 'x', onControl: 'y' },
      'invalid args `cols` for command `terminal_open`: invalid type: floating point `1.5`, expected u32'],
    ['window_set_mini', { mini: true, pinned: 1.5 },
      'invalid args `pinned` for command `window_set_mini`: invalid type: floating point `1.5`, expected a boolean'],
    ['settings_get', { key: 'theme' },
      'invalid args `default` for command `settings_get`: command settings_get missing required key default'],
    ['exec', { connectionId: 'c' },
      'invalid args `command` for command `exec`: command exec missing required key command'],
  ];
  for (const [cmd, args, text] of cases) {
    assert.deepEqual(await invoke(driver, cmd, args), { ok: false, error: text }, cmd);
  }
});

test('settings live in config.json and only the eleven keys are allowed', async () => {
  const refused = await invoke(driver, 'settings_set', { key: 'colour', value: 'red' });
  assert.deepEqual(refused, { ok: false, error: { code: 'internal', message: 'Setting is not allowed: colour' } });
  const get = await invoke(driver, 'settings_get', { key: 'fontSize', default: 12 });
  assert.deepEqual(get, { ok: false, error: { code: 'internal', message: 'Setting is not allowed: fontSize' } });

  const set = await invoke(driver, 'settings_set', { key: 'followTerminal', value: true });
  assert.deepEqual(set, { ok: true, value: true });
  const config = JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
  assert.equal(config.settings.followTerminal, true);
  assert.equal('colour' in config.settings, false);
  assert.deepEqual(await invoke(driver, 'settings_get', { key: 'followTerminal', default: false }),
    { ok: true, value: true });
});

test('window_set_mini resizes the real window and back', async () => {
  await until('window.innerWidth === 1100 && window.innerHeight === 780');
  const mini = await invoke(driver, 'window_set_mini', { mini: true, pinned: true });
  assert.deepEqual(mini, { ok: true, value: { mini: true, pinned: true } });
  await until('window.innerWidth === 360 && window.innerHeight === 540');
  assert.deepEqual(await invoke(driver, 'window_state', {}), { ok: true, value: { mini: true, pinned: true } });

  const dir = process.env.NRV_E2E_ARTIFACTS ?? work;
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'app-mini.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));

  const back = await invoke(driver, 'window_set_mini', { mini: false, pinned: true });
  assert.deepEqual(back, { ok: true, value: { mini: false, pinned: true } });
  await until('window.innerWidth === 1100 && window.innerHeight === 780');
  const config = JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
  assert.equal(config.settings.miniPinned, true);
});

test('toggle maximize answers the state it leaves the window in', async () => {
  assert.deepEqual(await invoke(driver, 'window_toggle_maximize', {}), { ok: true, value: true });
  await until('window.innerWidth > 1100');
  assert.deepEqual(await invoke(driver, 'window_toggle_maximize', {}), { ok: true, value: false });
  await until('window.innerWidth === 1100 && window.innerHeight === 780');
});

test('a screenshot of the window', async () => {
  const dir = process.env.NRV_E2E_ARTIFACTS ?? work;
  mkdirSync(dir, { recursive: true });
  const png = Buffer.from(await driver.takeScreenshot(), 'base64');
  writeFileSync(join(dir, 'app-window.png'), png);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.ok(existsSync(join(dir, 'app-window.png')));
});
