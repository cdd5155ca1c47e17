// Terminal panes in the real window: a local terminal and a remote one on a private OpenSSH
// sshd on loopback, typed into through real key input and read back from the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { collapseTransferPanel, invoke, scratchDir, startSession, waitForPage } from './lib/harness.mjs';
import { startSshdPeer } from './lib/sshd.mjs';

const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('terminal');
const dataDir = join(work, 'data');
let driver;
let sshd;
let sshdInfo;

// Bounded polling of a page expression; the driver's wait gives up after 20 s.
const until = (expr, ms = 20000) =>
  driver.wait(() => driver.executeScript(`try { return ${expr}; } catch (e) { return false; }`), ms,
    `page never satisfied: ${expr}`);

before(async () => {
  sshd = await startSshdPeer();
  sshdInfo = sshd.info;
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  // A home without rc files keeps the local shell's output predictable.
  const home = join(work, 'home');
  mkdirSync(home, { recursive: true });
  writeFileSync(launcher,
    `#!/bin/sh\nHOME=${quote(home)} SHELL=/bin/bash NRV_DATA_DIR=${quote(dataDir)} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!window.App.terminal');
  await collapseTransferPanel(driver);
});

after(async () => {
  if (driver) await driver.quit();
  if (sshd) await sshd.stop();
});

// Types into the shown pane the way a person does: keys into the widget's input element.
async function typeIntoPane(text) {
  const input = await driver.findElement(By.css('.terminal-pane:not([hidden]) .xterm-helper-textarea'));
  await input.sendKeys(text);
}

test('a local terminal opens, runs a typed command and shows its output', async () => {
  await driver.findElement(By.id('local-term-entry')).click();
  await until('App.terminal.progress() && App.terminal.progress().status === "ready"');
  const info = await driver.executeScript('return App.terminal.progress();');
  assert.match(info.terminalId, /^local-\d+$/);
  await typeIntoPane('echo L$((6*7))L\n');
  await until('App.terminal.screenText().includes("L42L")');
  // The prompt reported its directory, so the pane follows it.
  await until('App.terminal.activePane().remoteCwd !== null');
  await typeIntoPane('cd /tmp\n');
  await until('App.terminal.activePane().remoteCwd === "/tmp"');
});

test('Ctrl-C stops a flood of output and the shell answers again', async () => {
  await typeIntoPane('yes flooding-the-terminal-with-output\n');
  const start = await driver.executeScript('return App.terminal.progress().received;');
  await until(`App.terminal.progress().received - ${start} > 2000000`, 60000);
  const input = await driver.findElement(By.css('.terminal-pane:not([hidden]) .xterm-helper-textarea'));
  await input.sendKeys(Key.chord(Key.CONTROL, 'c'));
  await typeIntoPane('echo C$((2+2))C\n');
  await until('App.terminal.screenText().includes("C4C")', 120000);
});

test('a host holds at most eight tabs and closing a tab ends its terminal', async () => {
  for (let n = await driver.executeScript('return App.terminal.hosts.get("local").length;'); n < 8; n++) {
    await driver.findElement(By.id('btn-terminal-new')).click();
    await until(`App.terminal.hosts.get("local").length === ${n + 1} && App.terminal.progress().status === "ready"`);
  }
  assert.equal(await driver.findElement(By.id('btn-terminal-new')).isEnabled(), false);
  await driver.executeScript('App.terminal.createActive();');
  await until('document.getElementById("toasts").textContent.includes(window.t("local.limit", { max: 8 }))');
  assert.equal(await driver.executeScript('return App.terminal.hosts.get("local").length;'), 8);

  const last = await driver.executeScript('return App.terminal.progress().terminalId;');
  const tabs = await driver.findElements(By.css('#terminal-strip .terminal-tab'));
  await tabs[tabs.length - 1].findElement(By.css('.terminal-tab-close')).click();
  await until('App.terminal.hosts.get("local").length === 7');
  // The backend let go of it: input for it has nowhere to go.
  const w = await invoke(driver, 'terminal_write', { terminalId: last, data: 'x' });
  assert.equal(w.ok, false);
  assert.equal(w.error.message, 'Local terminal not found or still opening');

  const ids = await driver.executeScript(
    'return App.terminal.hosts.get("local").map((p) => App.terminal.panes.get(p).terminalId);');
  await driver.executeScript('App.terminal.closeAllLocal();');
  assert.equal(await driver.executeScript('return App.terminal.hosts.has("local");'), false);
  // Each pane's close reaches the backend on its own; wait until every one has.
  for (const id of ids) {
    await driver.wait(async () => {
      const r = await invoke(driver, 'terminal_resize', { terminalId: id, cols: 80, rows: 24 });
      return !r.ok && r.error.code === 'not_found';
    }, 20000);
  }
  const left = await invoke(driver, 'terminal_close_all', {});
  assert.equal(left.ok, true);
  assert.equal(left.value, 0);
});

test('a remote terminal opens on a saved connection and follows the window size', async () => {
  const saved = await invoke(driver, 'connection_save', {
    input: {
      // The throw-away user: its home is a fresh skeleton, so no start-up file of the machine's
      // own accounts (a slow or locked rc file of root's) delays the interactive shell.
      name: 'e2e', host: '127.0.0.1', port: sshdInfo.port, username: sshdInfo.user, authType: 'password',
      password: sshdInfo.password, hostKeyPolicy: 'accept',
    },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  const id = saved.value.id;
  const connected = await invoke(driver, 'session_connect', { request: { connectionId: id } });
  assert.equal(connected.ok, true, JSON.stringify(connected));
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    App.connections.refresh().then(() => App.connections.setState(arguments[0], 'connected'))
      .then(() => App.connections.setActive(arguments[0], { force: true })).then(() => done(true), (e) => done(String(e)));`, id);
  await until('App.terminal.progress() && App.terminal.progress().status === "ready"');
  const info = await driver.executeScript('return App.terminal.progress();');
  assert.match(info.terminalId, /^term-\d+$/);
  await typeIntoPane('echo R$((6*7))R\n');
  await until('App.terminal.screenText().includes("R42R")');

  // A smaller window gives the remote pty a smaller size.
  const before = await driver.executeScript('const p = App.terminal.activePane(); return [p.term.cols, p.term.rows];');
  const rect = await driver.manage().window().getRect();
  await driver.manage().window().setRect({ width: Math.max(700, rect.width - 300), height: Math.max(500, rect.height - 200) });
  await until(`(() => { const p = App.terminal.activePane(); return p.term.cols < ${before[0]}; })()`);
  const after = await driver.executeScript('const p = App.terminal.activePane(); return [p.term.cols, p.term.rows];');
  await typeIntoPane('echo S$(stty size | tr " " x)S\n');
  await until(`App.terminal.screenText().includes("S${after[1]}x${after[0]}S")`);
});

test('while terminals flood, a command is answered, and every pane takes all of its output', async () => {
  await driver.findElement(By.id('local-term-entry')).click();
  await until('App.terminal.progress() && App.terminal.progress().status === "ready"');
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async () => {
      while (App.terminal.hosts.get('local').length < 3) await App.terminal.createActive();
    })().then(() => done(true), (e) => done(String(e)));`);
  const panes = await driver.executeScript('return App.terminal.hosts.get("local").slice();');
  assert.equal(panes.length, 3);
  const all = (cond) => `${JSON.stringify(panes)}.every((p) => ${cond})`;
  await until(all('App.terminal.progress(p).status === "ready"'));
  const write = (pane, text) => driver.executeScript(
    'return window.api.terminal.write(App.terminal.progress(arguments[0]).terminalId, arguments[1]);', pane, text);
  for (const p of panes) await write(p, 'clear; echo Q$((40+2))Q\n');
  await until(all('App.terminal.screenText(p).includes("Q42Q")'));

  // Every pane floods; the last one is on screen. The rows and scroll bars of the panes off
  // screen are watched: they are not drawn, so nothing in them may change while lines scroll.
  await driver.executeScript(`window.__rowChanges = {};
    for (const p of arguments[0]) {
      window.__rowChanges[p] = 0;
      const el = App.terminal.panes.get(p).term.element;
      const watch = new MutationObserver((list) => { window.__rowChanges[p] += list.length; });
      watch.observe(el.querySelector('.xterm-rows'), { childList: true, subtree: true, characterData: true });
      for (const bar of el.querySelectorAll('.xterm-scrollable-element > .scrollbar'))
        watch.observe(bar, { attributes: true, subtree: true });
    }`, panes.slice(0, -1));
  const base = await driver.executeScript(`return ${JSON.stringify(panes)}.map((p) => App.terminal.progress(p).received);`);
  for (const p of panes) await write(p, 'yes | head -c 20M; echo E$((40+2))E\n');
  await until(`${JSON.stringify(panes)}.every((p, i) => App.terminal.progress(p).received - ${JSON.stringify(base)}[i] > 1000000)`, 300000);
  // A small command is answered before any of the floods has ended.
  const answered = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const panes = arguments[0];
    window.api.settings.get('theme', 'none').then(
      (value) => done({ value, ended: panes.filter((p) => App.terminal.screenText(p).includes('E42E')) }),
      (e) => done({ error: String(e) }));`, panes);
  assert.equal(answered.error, undefined);
  assert.deepEqual(answered.ended, []);
  await until(all('App.terminal.screenText(p).includes("E42E")'), 1200000);
  // Each pane took all of its flood, none of it skipped.
  const got = await driver.executeScript(`return ${JSON.stringify(panes)}.map((p, i) => {
    const g = App.terminal.progress(p);
    return { more: g.received - ${JSON.stringify(base)}[i], skipped: g.skipped };
  });`);
  for (const g of got) {
    assert.ok(g.more >= 20 * 1024 * 1024, `${g.more} bytes`);
    assert.equal(g.skipped, 0);
  }
  const changes = await driver.executeScript('return window.__rowChanges;');
  assert.deepEqual(Object.values(changes), [0, 0], 'the panes off screen kept their rows and scroll bars as they were');
});

test('a selection shows in the pane on screen, and one made off screen shows once its pane is', async () => {
  const panes = await driver.executeScript('return App.terminal.hosts.get("local").slice();');
  const shown = panes[panes.length - 1];
  const hidden = panes[0];
  // What the pane's widget draws of its selection, and the selection it holds.
  const drawn = (p) => `App.terminal.panes.get(${JSON.stringify(p)}).term.element.querySelectorAll('.xterm-selection > div').length`;
  const select = (p) => driver.executeScript(
    'const t = App.terminal.panes.get(arguments[0]).term; t.select(0, t.buffer.active.baseY, 10); return t.getSelection();', p);
  assert.equal(await driver.executeScript(`return ${drawn(shown)};`), 0);
  assert.ok((await select(shown)).length > 0);
  await until(`${drawn(shown)} > 0`);
  await driver.executeScript('App.terminal.panes.get(arguments[0]).term.clearSelection();', shown);
  await until(`${drawn(shown)} === 0`);

  assert.ok((await select(hidden)).length > 0);
  await driver.findElement(By.css(`#terminal-strip .terminal-tab[data-pane="${hidden}"]`)).click();
  await until(`App.terminal.activePane().id === ${JSON.stringify(hidden)}`);
  await until(`${drawn(hidden)} > 0`);
  // Its scroll bar caught up with the lines that scrolled while it was off screen: the slider
  // sits at the bottom of its track.
  await until(`(() => {
    const el = App.terminal.panes.get(${JSON.stringify(hidden)}).term.element;
    const bar = el.querySelector('.xterm-scrollable-element > .scrollbar.vertical');
    const slider = bar && bar.querySelector('.slider');
    if (!slider || !slider.offsetHeight) return false;
    return Math.abs(slider.offsetTop + slider.offsetHeight - bar.clientHeight) <= 1;
  })()`);
});
