// What an idle window costs: CPU of norvane and its WebKit processes, in % of one core, while
// the window shows each of its pages and nobody touches it; beside it the same web engine showing
// the shell test program's tiny page (the floor), in the same run.
//
// Each page is brought up as a user would, then the pointer moves over the status bar (an
// input), and two spans are sampled from /proc/<pid>/stat (utime + stime of every thread):
//   active: NRV_BENCH_ACTIVE_SECONDS (default 6) starting 1 s after that input, while what moves
//           on the page moves;
//   idle:   NRV_BENCH_IDLE_SECONDS (default 20) starting NRV_BENCH_QUIET_SECONDS (default 15)
//           after it: the window left alone, focused. This is the figure the goal is about.
// The pages: the first start's welcome page, the new-connection form over it, a remote
// terminal page with one terminal (focused, as after connecting), the file page, the ports page
// with one forward, the agents page, the settings dialog, the local terminal page, mini mode, the
// welcome page of a second window while another window has the focus, and the welcome page of a
// window whose desktop asks for reduced motion. Beside each figure the animations the page runs
// (document.getAnimations(): name, element, play state).
//
// Where the time goes on the welcome page and the terminal page: the active span again with one
// animation left running at a time and with none (the others paused through the animation API).
// Then the answer time of a small command (`settings_get` through the facade, one call every
// 50 ms) on the welcome page and on the file page, just after an input and once left alone.
//
// The window runs under automation, which repaints one pixel five times a second so that
// screenshots of a still page come back; the benchmark takes none and takes the ticker out, which
// stops it, as a user's window has no such ticker.
//
// NRV_BENCH_IDLE_PAGES takes only some of the pages, by their keys in the results (e.g.
// "mini" or "terminal,local"); the steps that bring a page up still run.
//
// Run through bench/idle/run (it provides the window, the driver and the programs).
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from '../../tests/e2e/node_modules/selenium-webdriver/index.js';
import { scratchDir, startSession, waitForPage } from '../../tests/e2e/lib/harness.mjs';
import { startSshdPeer } from '../../tests/e2e/lib/sshd.mjs';

const ACTIVE_S = Number(process.env.NRV_BENCH_ACTIVE_SECONDS || 6);
const IDLE_S = Number(process.env.NRV_BENCH_IDLE_SECONDS || 20);
const QUIET_S = Number(process.env.NRV_BENCH_QUIET_SECONDS || 15);
const PAGES = (process.env.NRV_BENCH_IDLE_PAGES || '').split(',').map((w) => w.trim()).filter(Boolean);
const want = (key) => PAGES.length === 0 || PAGES.includes(key);
const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
const program = process.env.NRV_E2E_NORVANE;
const probeProgram = process.env.NRV_E2E_SHELL_PROBE;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;

// ---- CPU of a process tree ----------------------------------------------------------------
function processTable() {
  const table = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const f = stat.slice(close + 2).split(' ');
      table.set(Number(d), { pid: Number(d), comm, ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) });
    } catch { /* gone */ }
  }
  return table;
}

// The program and its web engine's processes below it (the shells of terminals and the bridge
// daemon are not the window's cost).
function windowProcesses(rootPid) {
  const table = processTable();
  const out = [];
  const walk = (pid) => {
    const p = table.get(pid);
    if (!p) return;
    if (pid === rootPid || p.comm.startsWith('WebKit')) out.push(p);
    for (const c of table.values()) if (c.ppid === pid) walk(c.pid);
  };
  walk(rootPid);
  return out;
}

async function cpuOver(rootPid, seconds) {
  const before = new Map(windowProcesses(rootPid).map((p) => [p.pid, p]));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const per = [];
  let total = 0;
  for (const p of windowProcesses(rootPid)) {
    const b = before.get(p.pid);
    const used = (p.ticks - (b ? b.ticks : 0)) / TICK;
    total += used;
    per.push(`${p.comm} ${((used / wall) * 100).toFixed(1)}`);
  }
  return { percent: (total / wall) * 100, per: per.join(', ') };
}

// The window of the last one opened, told by its home folder: another benchmark may run the same
// program at the same time.
let openedHome = null;
function findWindowPid(binary) {
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      if (cmd[0] !== binary || !cmd.includes('--automation')) continue;
      if (readFileSync(`/proc/${d}/environ`, 'utf8').split('\0').includes(`HOME=${openedHome}`)) return Number(d);
    } catch { /* gone */ }
  }
  throw new Error(`no running ${binary}`);
}

// ---- The window --------------------------------------------------------------------------
// With `reducedMotion`, the desktop asks for reduced motion (GTK's gtk-enable-animations off, which
// the web engine turns into prefers-reduced-motion).
function launcherIn(work, reducedMotion) {
  const home = join(work, 'home');
  mkdirSync(home, { recursive: true });
  openedHome = home;
  let config = '';
  if (reducedMotion) {
    const dir = join(work, 'config');
    mkdirSync(join(dir, 'gtk-3.0'), { recursive: true });
    writeFileSync(join(dir, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=false\n');
    config = `XDG_CONFIG_HOME=${quote(dir)} `;
  }
  const launcher = join(work, 'norvane');
  writeFileSync(launcher,
    `#!/bin/sh\n${config}HOME=${quote(home)} SHELL=/bin/bash NRV_DATA_DIR=${quote(join(work, 'data'))} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  return launcher;
}

async function openWindow(name, reducedMotion = false) {
  const driver = await startSession(launcherIn(scratchDir(name), reducedMotion));
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!App.state.appInfo');
  await driver.manage().window().setRect({ width: 1280, height: 800 });
  await driver.manage().setTimeouts({ script: 120000 });
  // Boot has ended once the status bar says so; the automation ticker goes.
  await driver.wait(() => driver.executeScript(`return !!window.App && !!App.monitor && document.getElementById('status-text').textContent === t('status.ready');`), 30000);
  await driver.executeScript(`const tick = document.querySelector('nrv-paint-tick'); if (tick) tick.remove();`);
  return driver;
}

function inPage(driver, body, ...args) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const args = Array.from(arguments).slice(0, -1);
    (async () => { ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message || e) }));`, ...args)
    .then((r) => {
      if (!r.ok) throw new Error(r.e);
      return r.v;
    });
}

// An input as a user makes one: the pointer moves onto the status bar.
async function poke(driver) {
  const bar = await driver.findElement(By.id('status-text'));
  await driver.actions({ async: true }).move({ origin: bar, x: 5, y: 0 }).perform();
  await driver.actions({ async: true }).move({ origin: bar, x: 0, y: 0 }).perform();
}

const animationsOf = (driver) => driver.executeScript(`return document.getAnimations().map((a) => {
    const t = a.effect && a.effect.target;
    const where = t ? t.tagName.toLowerCase() + (t.id ? '#' + t.id : '') + (t.classList.length ? '.' + Array.from(t.classList).slice(0, 3).join('.') : '') : '?';
    return (a.animationName || a.transitionProperty || 'script') + ' on ' + where + ' (' + a.playState + ')';
  });`);

const focusOf = (driver) => driver.executeScript(`const a = document.activeElement;
  return { focus: document.hasFocus(), visibility: document.visibilityState,
    active: a ? a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') + (a.className && typeof a.className === 'string' ? '.' + a.className.split(' ')[0] : '') : null };`);

// What the page's own scripts change while it is left alone (each change is a repaint at
// least): mutations of the document counted by the element they touch.
const WATCH_CHANGES = `if (window.__benchWatch) window.__benchWatch.disconnect();
  const seen = (window.__benchSeen = new Map());
  const name = (n) => {
    const e = n && n.nodeType === 1 ? n : n && n.parentElement;
    if (!e) return '?';
    return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.classList.length ? '.' + Array.from(e.classList).slice(0, 2).join('.') : '');
  };
  window.__benchWatch = new MutationObserver((list) => {
    for (const m of list) {
      const k = m.type + ' ' + name(m.target) + (m.attributeName ? '[' + m.attributeName + ']' : '');
      seen.set(k, (seen.get(k) || 0) + 1);
    }
  });
  window.__benchWatch.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });`;
const CHANGES_SEEN = `window.__benchWatch.disconnect();
  return Array.from(window.__benchSeen.entries()).sort((a, b) => b[1] - a[1]).slice(0, 10).map(([k, n]) => n + ' × ' + k);`;

const rows = [];
async function measure(driver, pid, name, options = {}) {
  if (!options.noPoke) await poke(driver);
  const t0 = Date.now();
  await sleep(1000);
  const active = await cpuOver(pid, ACTIVE_S);
  const activeAnimations = await animationsOf(driver);
  await sleep(Math.max(0, QUIET_S * 1000 - (Date.now() - t0)));
  await driver.executeScript(WATCH_CHANGES);
  const idle = await cpuOver(pid, IDLE_S);
  const idleAnimations = await animationsOf(driver);
  const changes = await driver.executeScript(CHANGES_SEEN);
  const focus = await focusOf(driver);
  const row = { name, active, idle, activeAnimations, idleAnimations, changes, focus };
  rows.push(row);
  console.log(`${name.padEnd(36)} active ${active.percent.toFixed(1).padStart(5)} %   idle ${idle.percent.toFixed(1).padStart(5)} %   (${idle.per})`);
  return row;
}

// Active spans with one animation running at a time (by name), and with none.
async function ablation(driver, pid, label) {
  const names = await driver.executeScript(`return [...new Set(document.getAnimations().map((a) => a.animationName).filter(Boolean))];`);
  const out = {};
  for (const keep of [...names, null]) {
    await poke(driver);
    await driver.executeScript(`const keep = arguments[0];
      for (const a of document.getAnimations()) { if (a.animationName === keep) a.play(); else a.pause(); }`, keep);
    await sleep(1000);
    const r = await cpuOver(pid, ACTIVE_S);
    out[keep || 'none'] = r.percent;
    console.log(`  ${label}, only ${(keep || 'nothing').padEnd(24)} ${r.percent.toFixed(1).padStart(5)} %`);
  }
  // Back to what the style sheet says: a play() or pause() through the API outlasts any later
  // change of the sheet's play state, so every animation is made anew.
  await driver.executeScript(`const s = document.createElement('style');
    s.textContent = '*, *::before, *::after { animation-name: none !important; }';
    document.head.appendChild(s);
    document.getAnimations();
    s.remove();
    document.getAnimations();`);
  return out;
}

// Where mini mode's time goes, left alone: with the clock out of reach (its element renamed, so
// nothing finds it to write), with the traffic graph out of reach the same way (the panel's
// drawing looks it up at each sample), with neither, with the monitor's samples taken but the
// panel not drawn, with no samples at all, and with neither samples nor clock (what the window
// costs showing the panel).
async function miniBreakdown(driver, pid) {
  const variants = [
    ['clock still', `document.getElementById('mini-clock').id = 'mini-clock-still';`,
      `document.getElementById('mini-clock-still').id = 'mini-clock';`],
    ['graph still', `document.getElementById('mini-spark').id = 'mini-spark-still';`,
      `document.getElementById('mini-spark-still').id = 'mini-spark';`],
    ['clock and graph still', `document.getElementById('mini-spark').id = 'mini-spark-still';
      document.getElementById('mini-clock').id = 'mini-clock-still';`,
      `document.getElementById('mini-spark-still').id = 'mini-spark'; document.getElementById('mini-clock-still').id = 'mini-clock';`],
    ['samples, panel not drawn', `window.__benchRender = App.mini.render; App.mini.render = () => {};`,
      `App.mini.render = window.__benchRender;`],
    ['no samples', `window.__benchTick = App.monitor.tick; App.monitor.tick = () => Promise.resolve();`,
      `App.monitor.tick = window.__benchTick;`],
    ['no samples, clock still', `window.__benchTick = App.monitor.tick; App.monitor.tick = () => Promise.resolve();
      document.getElementById('mini-clock').id = 'mini-clock-still';`,
      `App.monitor.tick = window.__benchTick; document.getElementById('mini-clock-still').id = 'mini-clock';`],
  ];
  const out = {};
  for (const [label, stop, back] of variants) {
    await driver.executeScript(stop);
    await sleep(2000);
    const r = await cpuOver(pid, IDLE_S);
    await driver.executeScript(back);
    out[label] = r.percent;
    console.log(`  mini mode, ${label.padEnd(28)} ${r.percent.toFixed(1).padStart(5)} %   (${r.per})`);
  }
  return out;
}

// Answer times of `settings_get` through the facade, one call every 50 ms.
async function latency(driver, label, idle) {
  if (!idle) await poke(driver);
  else await sleep(QUIET_S * 1000);
  const ms = await inPage(driver, `const out = [];
    for (let i = 0; i < 40; i++) {
      const t0 = performance.now();
      await api.settings.get('ui.theme', 'midnight');
      out.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 50));
    }
    return out;`);
  const s = [...ms].sort((a, b) => a - b);
  const r = { median: s[s.length >> 1], p90: s[Math.floor(s.length * 0.9)], max: s[s.length - 1] };
  console.log(`  settings_get, ${label.padEnd(30)} median ${r.median.toFixed(1)} ms, p90 ${r.p90.toFixed(1)} ms, max ${r.max.toFixed(1)} ms`);
  return r;
}

// ---- The floor: the shell's test program on its tiny page --------------------------------
async function barePage(seconds) {
  const probe = spawn(probeProgram, [], { stdio: 'ignore' });
  // Its start (the web process's own set-up) is over well before this.
  await sleep(QUIET_S * 1000);
  const r = await cpuOver(probe.pid, seconds);
  probe.kill();
  await new Promise((res) => probe.once('exit', res));
  console.log(`${'bare page (shell test program)'.padEnd(36)}                idle ${r.percent.toFixed(1).padStart(5)} %   (${r.per})`);
  return r;
}

// ---- The run -----------------------------------------------------------------------------
const results = { load: readFileSync('/proc/loadavg', 'utf8').trim() };
let driver;
let sshd;
try {
  console.log(`% of one core; active = ${ACTIVE_S} s from 1 s after an input, idle = ${IDLE_S} s from ${QUIET_S} s after it`);
  results.bareBefore = await barePage(IDLE_S);
  sshd = await startSshdPeer();
  const ssh = sshd.info;
  driver = await openWindow('idle-bench');
  const pid = findWindowPid(program);

  if (want('welcome')) results.welcome = await measure(driver, pid, 'welcome (first start)');
  if (want('welcome')) results.welcomeWhere = await ablation(driver, pid, 'welcome');
  if (want('welcome')) results.latencyWelcome = await latency(driver, 'welcome, after an input', false);
  if (want('welcome')) results.latencyWelcomeIdle = await latency(driver, 'welcome, left alone', true);

  // The new-connection form over the welcome page.
  await driver.findElement(By.id('btn-welcome-add')).click();
  await driver.wait(() => driver.executeScript(`return !document.getElementById('modal-overlay').hidden;`), 10000);
  if (want('form')) results.form = await measure(driver, pid, 'new-connection form');
  await driver.executeScript(`Array.from(document.querySelectorAll('#modal button')).find((b) => b.textContent.trim() === t('cancel')).click();`);
  await driver.wait(() => driver.executeScript(`return document.getElementById('modal-overlay').hidden;`), 10000);

  // A connected host: its terminal page with one terminal.
  const id = await inPage(driver, `const s = args[0];
    const saved = await api.connections.save({ name: 'bench', host: '127.0.0.1', port: s.port, username: s.loginUser,
      authType: 'key', privateKeyPath: s.keyPath, hostKeyPolicy: 'accept' });
    await App.connections.refresh();
    if (!(await App.connections.connect(saved.id))) throw new Error('connect failed');
    return saved.id;`, ssh);
  await driver.wait(() => driver.executeScript(`const p = App.terminal.progress();
    return !!p && p.terminalId && p.terminalId.startsWith('term-') && p.status === 'ready';`), 60000);
  if (want('terminal')) results.terminal = await measure(driver, pid, 'remote terminal page (one terminal)');
  if (want('terminal')) results.terminalWhere = await ablation(driver, pid, 'terminal');

  await driver.findElement(By.css('.tab[data-tab="files"]')).click();
  await driver.wait(() => driver.executeScript(`return !!App.state.cwd && !document.querySelector('#tree-pane .tree-note.loading');`), 30000);
  if (want('files')) results.files = await measure(driver, pid, 'file page');
  if (want('files')) results.latencyFiles = await latency(driver, 'file page, after an input', false);
  if (want('files')) results.latencyFilesIdle = await latency(driver, 'file page, left alone', true);

  await inPage(driver, `await api.forward.add(args[0], { type: 'local', bindHost: '127.0.0.1', bindPort: 0,
      destHost: '127.0.0.1', destPort: args[1], name: 'bench' });`, id, ssh.port).catch((e) => console.log(`  (no forward: ${e.message})`));
  await driver.findElement(By.css('.tab[data-tab="ports"]')).click();
  if (want('ports')) results.ports = await measure(driver, pid, 'ports page');

  await driver.findElement(By.css('.tab[data-tab="agents"]')).click();
  if (want('agents')) results.agents = await measure(driver, pid, 'agents page');

  await driver.findElement(By.id('app-menu-btn')).click();
  await driver.findElement(By.id('menu-settings')).click();
  await driver.wait(() => driver.executeScript(`return !document.getElementById('settings-dialog').hidden;`), 10000);
  if (want('settings')) results.settings = await measure(driver, pid, 'settings dialog');
  await driver.findElement(By.id('settings-close')).click();

  await driver.findElement(By.id('local-term-entry')).click();
  await driver.wait(() => driver.executeScript(`const p = App.terminal.progress();
    return !!p && p.status === 'ready' && !p.terminalId.startsWith('term-');`), 60000);
  if (want('local')) results.local = await measure(driver, pid, 'local terminal page');

  await driver.executeScript('App.setMini(true);');
  await driver.wait(() => driver.executeScript(`return document.body.classList.contains('mini');`), 10000);
  if (want('mini')) results.mini = await measure(driver, pid, 'mini mode', { noPoke: true });
  if (want('mini')) results.miniWhere = await miniBreakdown(driver, pid);
  await driver.executeScript('App.setMini(false);');

  // A fresh window (a first start again, so its welcome page) while a bare page opened after
  // it has the focus.
  await driver.quit();
  driver = null;
  for (let i = 0; i < 200 && existsSync(`/proc/${pid}`); i++) await sleep(50);
  if (want('unfocused')) {
    driver = await openWindow('idle-bench-second');
    const pid2 = findWindowPid(program);
    const other = spawn(probeProgram, [], { stdio: 'ignore' });
    await driver.wait(() => driver.executeScript('return !document.hasFocus();'), 20000).catch(() => {});
    results.unfocused = await measure(driver, pid2, 'welcome, another window focused', { noPoke: true });
    other.kill();
    await new Promise((res) => other.once('exit', res));
    await driver.quit();
    driver = null;
    for (let i = 0; i < 200 && existsSync(`/proc/${pid2}`); i++) await sleep(50);
  }

  // The welcome page of a first start again, the desktop asking for reduced motion.
  if (want('reducedMotion')) {
    driver = await openWindow('idle-bench-reduced', true);
    const pid3 = findWindowPid(program);
    results.reducedMotion = await measure(driver, pid3, 'welcome, reduced motion');
    results.reducedMotion.matches = await driver.executeScript(`return matchMedia('(prefers-reduced-motion: reduce)').matches;`);
    console.log(`  prefers-reduced-motion matches: ${results.reducedMotion.matches}`);
  }
} finally {
  if (driver) await driver.quit().catch(() => {});
  if (sshd) await sshd.stop();
}
results.bareAfter = await barePage(IDLE_S);
results.rows = rows;
console.log('animations on each page (after an input / left alone):');
for (const r of rows) {
  console.log(`  ${r.name}: focus ${r.focus.focus}, ${r.focus.visibility}, focused element ${r.focus.active}`);
  console.log(`    changed in ${IDLE_S} s left alone: ${r.changes.join('; ') || 'nothing'}`);
  console.log(`    active: ${r.activeAnimations.join('; ') || 'none'}`);
  console.log(`    idle:   ${r.idleAnimations.join('; ') || 'none'}`);
}
// The goal: at most 2 % of a core on every page left alone.
const over = rows.filter((r) => r.idle.percent > 2).map((r) => `${r.name} ${r.idle.percent.toFixed(1)} %`);
console.log(`left alone above 2 % of a core: ${over.join('; ') || 'none'}`);
console.log(`load average at the start: ${results.load}; at the end: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
console.log(JSON.stringify(results));
