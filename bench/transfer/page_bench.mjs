// Many small files into the transfer station, seen from the page: the file page lists a host
// folder of small files, they are all selected there (the first row's box, then a Shift-click
// on the last row) and added with "Add to station"; timed in the page from the button's click
// until every entry is ready and every card shows it. Next to it OpenSSH's `sftp get -r` of the
// same folder from the same sshd, in the same run, its own connection set-up (an empty batch,
// timed apart) taken off, as build/bench/transfer_bench does.
//
// Besides the ratio it says where the time went: when the add's answer came, when the last
// entry was ready in the page's state, when the last card showed it, how long the page's
// thread was busy meanwhile (timer lag), and the CPU time of the window's program and of the
// web engine's processes.
//
// Environment: NRV_BENCH_SMALL_FILES (default 2000), NRV_BENCH_SMALL_BYTES (default 2048),
// NRV_BENCH_ROUNDS (default 3), NRV_BENCH_PROGRAM_LOG (a file for the program's standard
// error). Run through bench/transfer/run (the window, the driver, the
// program).
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Key } from '../../tests/e2e/node_modules/selenium-webdriver/index.js';
import { scratchDir } from '../../tests/e2e/lib/harness.mjs';
import { pageHelpers, startWindow } from '../../tests/e2e/lib/files-page.mjs';
import { startSshdPeer } from '../../tests/e2e/lib/sshd.mjs';

const FILES = Number(process.env.NRV_BENCH_SMALL_FILES || 2000);
const BYTES = Number(process.env.NRV_BENCH_SMALL_BYTES || 2048);
const ROUNDS = Number(process.env.NRV_BENCH_ROUNDS || 3);
const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('transfer-page-bench');
const set = join(work, 'set');
let driver;
let sshd;
const { until, js, run, $, row } = pageHelpers(() => driver);
// The test runner keeps only some of what a test prints on its standard output.
const say = (line) => process.stderr.write(line + '\n');

function makeFiles() {
  mkdirSync(set, { recursive: true });
  for (let i = 0; i < FILES; i++) {
    const b = Buffer.alloc(BYTES);
    for (let k = 0; k < BYTES; k++) b[k] = (k * 2654435761 + i) >>> 11;
    writeFileSync(join(set, `f${i}`), b);
  }
}

// One `sftp -b` run of `commands`; seconds.
function sftpBatch(ssh, commands) {
  const batch = join(work, 'batch');
  writeFileSync(batch, commands);
  const t0 = process.hrtime.bigint();
  const r = spawnSync('sftp', ['-q', '-P', String(ssh.port), '-i', ssh.keyPath, '-o', 'IdentitiesOnly=yes',
    '-o', `UserKnownHostsFile=${ssh.knownHosts}`, '-o', 'StrictHostKeyChecking=yes', '-o', 'BatchMode=yes',
    '-o', 'LogLevel=ERROR', '-b', batch, `${ssh.loginUser}@127.0.0.1`], { stdio: ['ignore', 'ignore', 'pipe'] });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  if (r.status !== 0) throw new Error(`sftp failed: ${r.stderr}`);
  return seconds;
}

// CPU seconds (user + system) of the window's program and of its web engine's processes.
const TICKS = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString().trim() || 100);
function cpuOfTree() {
  const children = new Map();
  const stats = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ppid = Number(rest[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
      stats.set(Number(d), { comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')), cpu: (Number(rest[11]) + Number(rest[12])) / TICKS });
    } catch { /* gone */ }
  }
  let root = null;
  for (const d of stats.keys()) {
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      if (cmd[0] === program && cmd.includes('--automation')) root = d;
    } catch { /* gone */ }
  }
  const out = { program: 0, engine: 0 };
  if (root === null) return out;
  out.program = stats.get(root).cpu;
  const walk = (pid) => {
    for (const c of children.get(pid) || []) {
      const s = stats.get(c);
      if (s && /^WebKit/.test(s.comm)) out.engine += s.cpu;
      walk(c);
    }
  };
  walk(root);
  return out;
}

// Selects every file of the listed folder as a user does: the first row's box, then a
// Shift-click on the last row.
async function selectAll() {
  await run(`App.files.clearTransferSelection(); document.getElementById('tree-pane').scrollTop = 0;`);
  const first = await js(`document.querySelector('#tree-pane .tree-node[data-kind=file]').dataset.path`);
  await $(`${row(first)} .tree-check`).click();
  await run(`document.getElementById('tree-pane').scrollTop = 1e9;`);
  await until(`(() => { const rows = document.querySelectorAll('#tree-pane .tree-node[data-kind=file]');
    return rows.length && rows[rows.length - 1].dataset.path !== ${JSON.stringify(first)}; })()`, 'the last rows are drawn');
  const last = await js(`[...document.querySelectorAll('#tree-pane .tree-node[data-kind=file]')].pop().dataset.path`);
  await driver.actions().keyDown(Key.SHIFT).click(await $(`${row(last)} .tree-name`)).keyUp(Key.SHIFT).perform();
  await until(`document.querySelector('#btn-transfer-add [data-role=label]').textContent === 'Add to station (${FILES})'`,
    `all ${FILES} files are selected`);
}

// One add of the whole selection; seconds from the click, with the page's own marks.
async function addThroughPage() {
  await selectAll();
  await run(`window.__bench = { lag: 0 };
    document.getElementById('btn-transfer-add').addEventListener('click', () => { window.__bench.t0 = performance.now(); },
      { capture: true, once: true });`);
  const cpu0 = cpuOfTree();
  await $('#btn-transfer-add').click();
  const marks = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const n = arguments[0];
    const b = window.__bench;
    let expected = performance.now();
    const tick = () => {
      const now = performance.now();
      b.lag += Math.max(0, now - expected);
      expected = now + 20;
      const S = App.transfer.state;
      if (b.t0 !== undefined) {
        if (b.listed === undefined && S.entries.length >= n) b.listed = now;
        const ready = S.entries.length >= n && S.entries.every((e) => e.status === 'ready');
        if (ready && b.ready === undefined) b.ready = now;
        // The list draws the cards in and near its view: all of those show the entry ready.
        const drawn = document.querySelectorAll('#transfer-list .transfer-card').length;
        if (ready && drawn > 0 && !document.querySelector('#transfer-list .transfer-card:not([data-status=ready])')) {
          return done({ listed: b.listed - b.t0, ready: b.ready - b.t0, shown: now - b.t0, lag: b.lag, drawn });
        }
      }
      setTimeout(tick, 20);
    };
    tick();`, FILES);
  const cpu1 = cpuOfTree();
  return { seconds: marks.shown / 1000, listed: marks.listed / 1000, ready: marks.ready / 1000, pageBusy: marks.lag / 1000,
    programCpu: cpu1.program - cpu0.program, engineCpu: cpu1.engine - cpu0.engine };
}

async function clearStation() {
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    api.transfer.clear(false).then(() => done(true), (e) => done(String(e && e.message || e)));`);
  await until('App.transfer.state.entries.length === 0', 'the station is empty', 60000);
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const rounds = [];
try {
  makeFiles();
  sshd = await startSshdPeer();
  const ssh = sshd.info;
  driver = await startWindow(work, { NRV_DATA_DIR: join(work, 'data'), HOME: join(work, 'home') }, process.env.NRV_BENCH_PROGRAM_LOG || null, { transferPanel: true });
  await driver.manage().setTimeouts({ script: 1800000 });
  await until('!!(App.transfer.state && App.transfer.state.ready)', 'the panel has started');
  await run(`if (!App.transfer.panelVisible()) document.getElementById('btn-transfer-toggle').click();
    for (const n of document.querySelectorAll('#toasts .toast')) n.remove();`);
  const connected = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [s, dir] = arguments;
    (async () => {
      App.setLang('en');
      const saved = await api.connections.save({ name: 'Bench host', host: '127.0.0.1', port: s.port, username: s.loginUser,
        authType: 'key', privateKeyPath: s.keyPath, hostKeyPolicy: 'tofu', homeDir: null });
      await App.connections.refresh();
      const id = saved.id || App.state.connections.find((c) => c.port === s.port).id;
      if (!(await App.connections.connect(id))) throw new Error('connect failed');
      App.switchTab('files');
      await App.files.navigate(dir);
      return 'ok';
    })().then(done, (e) => done('failed: ' + (e && e.message || e)));`, ssh, set);
  if (connected !== 'ok') throw new Error(`the benchmark's connection failed: ${connected}`);
  await until(`document.querySelectorAll('#tree-pane .tree-node[data-kind=file]').length > 0`, 'the folder is listed', 60000);

  const connect = Math.min(...[0, 1, 2].map(() => sftpBatch(ssh, '')));
  for (let i = 0; i < ROUNDS; i++) {
    if (i > 0) await clearStation();
    const ours = await addThroughPage();
    rmSync(join(work, 'theirs'), { recursive: true, force: true });
    const theirs = sftpBatch(ssh, `get -r ${set} ${join(work, 'theirs')}\n`) - connect;
    rounds.push({ ...ours, sftp: theirs, ratio: ours.seconds / theirs });
    const r = rounds[rounds.length - 1];
    say(`round ${i + 1}: page ${r.seconds.toFixed(3)} s (answer ${r.listed.toFixed(3)}, ready ${r.ready.toFixed(3)}, ` +
      `page busy ${r.pageBusy.toFixed(3)}; cpu program ${r.programCpu.toFixed(2)} s, engine ${r.engineCpu.toFixed(2)} s), ` +
      `sftp get -r ${theirs.toFixed(3)} s, time ratio ${r.ratio.toFixed(2)}`);
  }
  await clearStation();
} finally {
  if (driver) await driver.quit().catch(() => {});
  if (sshd) await sshd.stop();
}

const ratios = rounds.map((r) => r.ratio);
say(`sftp connection set-up taken off its figures; ${FILES} files of ${BYTES} bytes, ${rounds.length} rounds`);
say(`add from the file page until every card is ready: best ${Math.min(...rounds.map((r) => r.seconds)).toFixed(3)} s, ` +
  `sftp get -r best ${Math.min(...rounds.map((r) => r.sftp)).toFixed(3)} s`);
say(`time ratio to sftp get -r (lower is faster): median ${median(ratios).toFixed(2)}, range ` +
  `${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}   goal <= 1.20`);
console.log(JSON.stringify(rounds));
