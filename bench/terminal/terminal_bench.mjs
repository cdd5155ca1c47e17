// Terminal throughput through the page and the window's idle memory.
//
//   remote: `cat` of a 100 MB file in a remote terminal pane, timed from the Enter key until the
//           page has handed the last byte to the terminal widget and the widget has parsed it;
//           next to it OpenSSH's `ssh -tt host cat FILE > /dev/null` on the same sshd.
//   local:  the same file through a local terminal pane.
//   widget: the local pane's own terminal widget fed the same text from inside the page with
//           drawing paused: the ceiling for anything that goes through the pane.
//   memory: PSS of norvane and its WebKit processes with one terminal open and idle; next to
//           it the same web engine showing the shell test program's tiny page, its floor.
//
// Run through bench/terminal/run (it provides the window, the driver and the program).
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, closeSync, mkdirSync, openSync, readFileSync, readdirSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { By } from '../../tests/e2e/node_modules/selenium-webdriver/index.js';
import { invoke, scratchDir, startSession, waitForPage } from '../../tests/e2e/lib/harness.mjs';
import { startSshdPeer } from '../../tests/e2e/lib/sshd.mjs';

const SIZE = Number(process.env.NRV_BENCH_BYTES || 100_000_000);
const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('terminal-bench');
const results = {};
let driver;
let sshd;

// The file every run prints: printable lines, so the widget does real parsing work.
function makeFile() {
  const path = join(work, 'payload.txt');
  const line = 'The quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKL\n';
  const block = line.repeat(Math.ceil((1 << 20) / line.length)).slice(0, 1 << 20);
  const fd = openSync(path, 'w');
  let left = SIZE;
  while (left > 0) {
    const n = Math.min(left, block.length);
    writeSync(fd, block.slice(0, n));
    left -= n;
  }
  closeSync(fd);
  return path;
}

function pssOfTree(rootPid) {
  const children = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  let total = 0;
  const names = [];
  const walk = (pid) => {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const m = /^Pss:\s+(\d+) kB/m.exec(rollup);
      const kib = m ? Number(m[1]) : 0;
      total += kib;
      names.push(`${readFileSync(`/proc/${pid}/comm`, 'utf8').trim()} ${(kib / 1024).toFixed(1)} MiB`);
    } catch { /* gone */ }
    for (const c of children.get(pid) || []) walk(c);
  };
  walk(rootPid);
  return { kib: total, processes: names };
}

function findProgramPid() {
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      if (cmd[0] === program && cmd.includes('--automation')) return Number(d);
    } catch { /* gone */ }
  }
  return null;
}

const until = (expr, ms = 600000) =>
  driver.wait(() => driver.executeScript(`try { return ${expr}; } catch (e) { return false; }`), ms);

async function type(text) {
  const input = await driver.findElement(By.css('.terminal-pane:not([hidden]) .xterm-helper-textarea'));
  await input.sendKeys(text);
}

// Times one `cat` in the shown pane: from the Enter key until everything received has been
// parsed by the widget and the end marker is on screen. The page watches for that itself on a
// light timer, so no driver round trip competes with the widget while it works.
async function catThroughPage(file) {
  await type(`clear; echo ready$((1+1))\n`);
  await until('App.terminal.screenText().includes("ready2")', 30000);
  const start = await driver.executeScript('return App.terminal.progress().received;');
  const t0 = await driver.executeScript('return performance.now();');
  await type(`cat '${file}'; echo E$((40+2))E\n`);
  const r = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const start = arguments[0], size = arguments[1];
    let arrived = null;
    const tick = () => {
      const p = App.terminal.progress();
      const all = p.received - start >= size;
      if (all && arrived === null) arrived = performance.now();
      if (all && p.queued === 0 && p.rendered === p.received && App.terminal.screenText().includes('E42E'))
        return done({ end: performance.now(), arrived, skipped: p.skipped });
      setTimeout(tick, 20);
    };
    tick();`, start, SIZE);
  const seconds = (r.end - t0) / 1000;
  // Bytes the pane skipped to keep its backlog bounded (never drawn).
  return { seconds, mbPerSecond: SIZE / 1e6 / seconds, arrivedAfterSeconds: (r.arrived - t0) / 1000, skippedBytes: r.skipped };
}

// The ceiling for anything that goes through the pane: the local pane's own widget fed the
// benchmark's text from inside the page, in 1 MiB writes with two in flight as the pane keeps
// them, drawing paused as during a flood.
async function paneDirect(bytes) {
  const r = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const total = arguments[0];
    const line = 'The quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKL\\n';
    const block = new TextEncoder().encode(line.repeat(Math.ceil((1 << 20) / line.length)).slice(0, 1 << 20));
    const term = App.terminal.activePane().term;
    const pause = (on) => {
      term._core._viewport._isSyncing = on;
      term._core._renderService._handleIntersectionChange({ isIntersecting: !on, intersectionRatio: on ? 0 : 1 });
    };
    pause(true);
    let sent = 0, parsed = 0;
    const t0 = performance.now();
    const next = () => {
      if (sent >= total) return;
      const n = Math.min(block.length, total - sent);
      sent += n;
      term.write(block, () => {
        parsed += n;
        if (parsed >= total) {
          const seconds = (performance.now() - t0) / 1000;
          pause(false);
          done({ seconds, bytes: total });
        } else next();
      });
    };
    next(); next();`, bytes);
  return { seconds: r.seconds, mbPerSecond: r.bytes / 1e6 / r.seconds };
}

try {
  sshd = await startSshdPeer();
  const ssh = sshd.info;
  const file = makeFile();
  const launcher = join(work, 'norvane');
  const home = join(work, 'home');
  mkdirSync(home, { recursive: true });
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  writeFileSync(launcher,
    `#!/bin/sh\nHOME=${quote(home)} SHELL=/bin/bash NRV_DATA_DIR=${quote(join(work, 'data'))} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!window.App.terminal');
  await driver.manage().window().setRect({ width: 1280, height: 800 });
  await driver.manage().setTimeouts({ script: 600000 });

  // OpenSSH on the same sshd and file, output thrown away.
  {
    const t0 = process.hrtime.bigint();
    const r = spawnSync('ssh', ['-tt', '-p', String(ssh.port), '-i', ssh.keyPath, '-o', 'IdentitiesOnly=yes',
      '-o', `UserKnownHostsFile=${ssh.knownHosts}`, '-o', 'StrictHostKeyChecking=yes', '-o', 'BatchMode=yes',
      '-o', 'LogLevel=ERROR', `${ssh.loginUser}@127.0.0.1`, 'cat', file], { stdio: ['pipe', 'ignore', 'inherit'] });
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    results.openssh = { status: r.status, seconds, mbPerSecond: SIZE / 1e6 / seconds };
  }

  // The page alone, then with one local pane.
  await new Promise((r) => setTimeout(r, 3000));
  const pidBefore = findProgramPid();
  if (pidBefore) results.idleMemoryNoTerminal = pssOfTree(pidBefore);
  await driver.findElement(By.id('local-term-entry')).click();
  await until('App.terminal.progress() && App.terminal.progress().status === "ready"', 30000);
  // Idle memory with this one terminal open.
  await new Promise((r) => setTimeout(r, 3000));
  const pid = findProgramPid();
  if (pid) results.idleMemory = pssOfTree(pid);
  results.local = await catThroughPage(file);
  results.widget = await paneDirect(Math.min(SIZE, 64 << 20));

  // Remote pane.
  const saved = await invoke(driver, 'connection_save', {
    input: { name: 'bench', host: '127.0.0.1', port: ssh.port, username: ssh.loginUser, authType: 'key',
      privateKeyPath: ssh.keyPath, hostKeyPolicy: 'accept' },
  });
  const connected = saved.ok ? await invoke(driver, 'session_connect', { request: { connectionId: saved.value.id } }) : saved;
  if (!connected.ok) throw new Error(`the benchmark's connection failed: ${JSON.stringify(connected)}`);
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    App.connections.refresh().then(() => App.connections.setState(arguments[0], 'connected'))
      .then(() => App.connections.setActive(arguments[0], { force: true })).then(() => done(true), (e) => done(String(e)));`,
  saved.value.id);
  await until('App.terminal.progress() && App.terminal.progress().terminalId.startsWith("term-") && App.terminal.progress().status === "ready"', 60000);
  results.remote = await catThroughPage(file);
} finally {
  if (driver) await driver.quit().catch(() => {});
  if (sshd) await sshd.stop();
}

// The engine's floor: the shell's test program, idle on its tiny page.
{
  const probe = spawn(process.env.NRV_E2E_SHELL_PROBE, [], { stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 8000));
  results.engineFloor = pssOfTree(probe.pid);
  probe.kill();
}

const mb = (r) => (r && r.mbPerSecond ? `${r.mbPerSecond.toFixed(1)} MB/s (${r.seconds.toFixed(2)} s)` : JSON.stringify(r));
console.log(`bytes: ${SIZE}`);
console.log(`remote terminal through the page: ${mb(results.remote)}   goal >= 50 MB/s`);
console.log(`OpenSSH ssh -tt cat > /dev/null:  ${mb(results.openssh)}`);
console.log(`local terminal through the page:  ${mb(results.local)}`);
console.log(`the pane's widget fed in the page: ${mb(results.widget)}`);
if (results.idleMemoryNoTerminal)
  console.log(`idle memory, no terminal yet:     ${(results.idleMemoryNoTerminal.kib / 1024).toFixed(1)} MiB PSS`);
if (results.idleMemory)
  console.log(`idle memory, one terminal open:   ${(results.idleMemory.kib / 1024).toFixed(1)} MiB PSS ` +
    `(${results.idleMemory.processes.join(', ')})   goal <= 120 MB`);
if (results.engineFloor)
  console.log(`web engine alone, a tiny page:    ${(results.engineFloor.kib / 1024).toFixed(1)} MiB PSS ` +
    `(${results.engineFloor.processes.join(', ')})`);
console.log(JSON.stringify(results));
