// Terminal floods through the real window: many remote terminal panes, each printing
// `yes | head -c 50M` at once, opened and acknowledged by the page's own panes.
//
//   latency: a small command (`settings_get`) invoked from the page, one after another with a
//            short pause, while the window is idle and during the flood: median and maximum,
//            with when the slowest was asked (seconds from the flood's start).
//   memory:  PSS of the norvane process, and apart from it of its web engine processes, with
//            the panes open and idle (start), the highest seen during the flood (peak), and
//            10 s after the last pane has taken its last byte (after).
//   flood:   how long until every pane's widget has parsed all of its output.
//   stalls:  the page's event loop held for longer than STALL_MS during the flood, as a light
//            timer in the page sees it (the gap between two of its turns): how many, and the
//            longest with when they came, in seconds from the flood's start.
//
// Twenty terminals on three connections to the fixtures' sshd by default (at most eight panes
// per connection); NRV_BENCH_TERMINALS=2 gives the two-terminal case on one connection.
//
// The remote side (the fixtures' sshd, its sessions, their shells and what these run) shares
// this computer's cores with the window, where a real remote host has its own: it runs at the
// lowest priority, so that it takes what the window leaves. Left as it was, the twenty
// `head`s writing `y` lines into their terminals took 60-80 % of four cores for the flood's
// first seconds, and each remote session, a scheduling group of its own where the kernel
// groups sessions, weighed as much as the window's whole session: the page's thread was
// runnable and waited its turn, for up to a second at a time. NRV_BENCH_REMOTE_NICE=0 keeps
// the remote side at the window's priority.
// Run through bench/terminal-flood/run (it provides the window, the driver and the program).
import { chmodSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { setPriority } from 'node:os';
import { join } from 'node:path';
import { invoke, scratchDir, startSession, waitForPage } from '../../tests/e2e/lib/harness.mjs';
import { startSshdPeer } from '../../tests/e2e/lib/sshd.mjs';

const TERMINALS = Number(process.env.NRV_BENCH_TERMINALS || 20);
const FLOOD = process.env.NRV_BENCH_FLOOD_BYTES || '50M';
const PANES_PER_CONNECTION = 8;
const CONNECTIONS = Math.ceil(TERMINALS / PANES_PER_CONNECTION);
const IDLE_SAMPLES = 40;
const SAMPLE_PAUSE_MS = 100;
const AFTER_MS = 10000;
const STALL_MS = 50;
const REMOTE_NICE = Number(process.env.NRV_BENCH_REMOTE_NICE ?? 19);
const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('terminal-flood-bench');
let driver;
let sshd;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function pss(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

// Every process below `pid` (the web engine's processes may sit below a sandbox helper).
function descendantsOf(pid) {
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
  const out = [];
  const walk = (p) => {
    for (const c of children.get(p) || []) {
      out.push(c);
      walk(c);
    }
  };
  walk(pid);
  return out;
}

function findProgramPid() {
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      if (cmd[0] === program && cmd.includes('--automation')) return Number(d);
    } catch { /* gone */ }
  }
  throw new Error('the window process was not found');
}

// The window process alone, and its web engine processes (the page's and the network one) apart.
function memory(pid) {
  const web = {};
  for (const c of descendantsOf(pid)) {
    let name = '';
    try {
      name = readFileSync(`/proc/${c}/comm`, 'utf8').trim();
    } catch { continue; }
    web[name] = (web[name] || 0) + pss(c);
  }
  return { norvane: pss(pid), web };
}

// Lowers every process of the remote side below `peer` (the fixtures' sshd helper) to
// REMOTE_NICE, and the scheduling group of each remote session too (the kernel's group of a
// session, where it has them; a session started later inherits its parent's niceness, and its
// group starts at the default, so this comes once every shell is up). Our own group, which the
// helper and its listening sshd share with the window, keeps its priority. Answers how many
// processes and groups were lowered.
function lowerRemote(peer) {
  const groupOf = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/autogroup`, 'utf8').split(' ')[0];
    } catch {
      return null;
    }
  };
  const own = groupOf(process.pid);
  const groups = new Set();
  let processes = 0;
  for (const pid of [peer, ...descendantsOf(peer)]) {
    try {
      setPriority(pid, REMOTE_NICE);
      processes++;
    } catch { /* gone */ }
    const group = groupOf(pid);
    if (group === null || group === own || groups.has(group)) continue;
    try {
      writeFileSync(`/proc/${pid}/autogroup`, String(REMOTE_NICE));
    } catch (e) {
      if (groupOf(pid) !== null) throw e;
      continue; // gone meanwhile
    }
    groups.add(group);
  }
  return { processes, groups: groups.size };
}

const mib = (b) => `${(b / 1048576).toFixed(0)} MiB`;

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  if (!s.length) return { n: 0 };
  return { n: s.length, median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
}

const until = (expr, ms = 60000) =>
  driver.wait(() => driver.executeScript(`try { return ${expr}; } catch (e) { return false; }`), ms,
    `page never satisfied: ${expr}`);

// Starts invoking `settings_get` one after another in the page, each timed from the call to its
// answer, with a short pause between; `stopLatency` ends it and answers the times in ms.
async function startLatency() {
  await driver.executeScript(`
    const probe = (window.__floodProbe = { samples: [], running: true, errors: [] });
    (async () => {
      while (probe.running) {
        const t0 = performance.now();
        try {
          await window.api.settings.get('theme', null);
        } catch (e) {
          probe.errors.push(String(e && e.message ? e.message : JSON.stringify(e)));
        }
        const took = performance.now() - t0;
        probe.samples.push(took);
        // The slowest, with when it was asked, in seconds from the flood's start.
        if (!probe.worst || took > probe.worst[1])
          probe.worst = [window.__floodWatch ? (t0 - window.__floodWatch.t0) / 1000 : 0, took];
        await new Promise((r) => setTimeout(r, ${SAMPLE_PAUSE_MS}));
      }
      probe.stopped = true;
    })();`);
}

async function stopLatency() {
  await driver.executeScript('window.__floodProbe.running = false;');
  await until('window.__floodProbe.stopped === true', 120000);
  const errors = await driver.executeScript('return window.__floodProbe.errors;');
  if (errors.length) throw new Error(`settings_get failed: ${errors[0]}`);
  const [samples, worst] = await driver.executeScript('return [window.__floodProbe.samples, window.__floodProbe.worst];');
  return { samples, worst };
}

async function idleLatency() {
  await startLatency();
  await until(`window.__floodProbe.samples.length >= ${IDLE_SAMPLES} || window.__floodProbe.errors.length > 0`);
  return stats((await stopLatency()).samples);
}

async function connect(name, info) {
  const saved = await invoke(driver, 'connection_save', {
    input: {
      // The fixtures' throw-away user: a fresh home without slow start-up files.
      name, host: '127.0.0.1', port: info.port, username: info.user, authType: 'password',
      password: info.password, hostKeyPolicy: 'accept',
    },
  });
  if (!saved.ok) throw new Error(`saving the connection failed: ${JSON.stringify(saved)}`);
  const connected = await invoke(driver, 'session_connect', { request: { connectionId: saved.value.id } });
  if (!connected.ok) throw new Error(`the connection failed: ${JSON.stringify(connected)}`);
  return saved.value.id;
}

// Shows the connection's terminals and opens panes on it as the new-tab button does, until it
// has `count`; answers the pane ids.
async function openPanes(id, count) {
  const r = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const id = arguments[0], count = arguments[1];
    (async () => {
      await App.connections.refresh();
      await App.connections.setState(id, 'connected');
      await App.connections.setActive(id, { force: true });
      const ready = () => (App.terminal.hosts.get(id) || []).length;
      for (let i = 0; i < 200 && !ready(); i++) await new Promise((r) => setTimeout(r, 50));
      while (ready() < count) await App.terminal.createActive();
      return App.terminal.hosts.get(id).slice();
    })().then(done, (e) => done({ error: String(e) }));`, id, count);
  if (r && r.error) throw new Error(r.error);
  return r;
}

const results = { terminals: TERMINALS, connections: CONNECTIONS, flood: FLOOD };
try {
  sshd = await startSshdPeer();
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
  const pid = findProgramPid();

  const panes = [];
  for (let c = 0; c < CONNECTIONS; c++) {
    const id = await connect(`flood-${c + 1}`, sshd.info);
    const share = Math.floor(TERMINALS / CONNECTIONS) + (c < TERMINALS % CONNECTIONS ? 1 : 0);
    panes.push(...(await openPanes(id, share)));
  }
  await until(`${JSON.stringify(panes)}.every((p) => App.terminal.progress(p).status === 'ready')`);
  // Each shell at its prompt, quiet, before anything is measured.
  for (const p of panes)
    await driver.executeScript('return window.api.terminal.write(App.terminal.progress(arguments[0]).terminalId, "clear; echo Q$((40+2))Q\\n");', p);
  await until(`${JSON.stringify(panes)}.every((p) => App.terminal.screenText(p).includes('Q42Q'))`);
  results.remote = { nice: REMOTE_NICE, ...lowerRemote(sshd.pid) };
  await sleep(3000);

  results.idle = await idleLatency();
  results.start = memory(pid);

  // Every pane gets its flood at once; the page then watches for the ends itself, on a light
  // timer, so no driver round trip competes with the panes.
  await driver.executeScript(`const panes = arguments[0];
    const base = {};
    for (const p of panes) base[p] = App.terminal.progress(p).received;
    window.__floodWatch = { base, done: {}, t0: performance.now() };
    for (const p of panes)
      window.api.terminal.write(App.terminal.progress(p).terminalId, 'yes | head -c ${FLOOD}; echo E$((40+2))E\\n');
  `, panes);
  await startLatency();
  await driver.executeScript(`const w = window.__floodWatch;
    const s = (window.__floodStalls = { gaps: [], last: performance.now(), on: true });
    const tick = () => {
      const now = performance.now();
      if (now - s.last > ${STALL_MS}) s.gaps.push([(now - w.t0) / 1000, now - s.last]);
      s.last = now;
      if (s.on) setTimeout(tick, 10);
    };
    setTimeout(tick, 10);`);
  // A pane's screen alone is read for its end: its whole buffer, thousands of lines made into
  // text four times a second, cost the page more than a flooding pane's output.
  await driver.executeScript(`const panes = arguments[0];
    const w = window.__floodWatch;
    const screen = (p) => {
      const b = App.terminal.panes.get(p).term.buffer.active;
      let text = '';
      for (let i = b.baseY; i < b.length; i++) text += b.getLine(i).translateToString(true) + '\\n';
      return text;
    };
    const tick = () => {
      for (const p of panes) {
        if (w.done[p]) continue;
        const g = App.terminal.progress(p);
        if (g.queued === 0 && g.rendered === g.received && g.received > w.base[p] &&
            screen(p).includes('E42E'))
          w.done[p] = { seconds: (performance.now() - w.t0) / 1000, bytes: g.received - w.base[p], skipped: g.skipped };
      }
      if (Object.keys(w.done).length < panes.length) setTimeout(tick, 250);
      else w.finished = (performance.now() - w.t0) / 1000;
    };
    setTimeout(tick, 250);`, panes);
  let peak = results.start;
  const peakOf = (a, b) => (b.norvane > a.norvane ? b : a);
  let peakWeb = 0;
  for (;;) {
    const m = memory(pid);
    peak = peakOf(peak, m);
    peakWeb = Math.max(peakWeb, Object.values(m.web).reduce((x, y) => x + y, 0));
    const finished = await driver.executeScript('return window.__floodWatch.finished || null;');
    if (finished) {
      results.floodSeconds = finished;
      break;
    }
    await sleep(500);
  }
  const during = await stopLatency();
  results.during = { ...stats(during.samples), worstAt: during.worst ? during.worst[0] : null };
  results.stalls = await driver.executeScript('window.__floodStalls.on = false; return window.__floodStalls.gaps;');
  results.done = await driver.executeScript('return window.__floodWatch.done;');
  results.peak = peak;
  results.peakWeb = peakWeb;
  const ended = Date.now();
  const trail = [];
  while (Date.now() - ended < AFTER_MS) {
    trail.push(memory(pid).norvane);
    await sleep(1000);
  }
  results.after = memory(pid);
  results.afterTrail = trail;
  results.idleAfter = await idleLatency();
} finally {
  if (driver) await driver.quit().catch(() => {});
  if (sshd) await sshd.stop();
}

const ms = (s) => (s && s.n ? `median ${s.median.toFixed(1)} ms, max ${s.max.toFixed(1)} ms (${s.n} calls)` : 'none');
const web = (m) => Object.entries(m.web).map(([k, v]) => `${k} ${mib(v)}`).join(', ');
const bytes = Object.values(results.done).reduce((a, d) => a + d.bytes, 0);
const skipped = Object.values(results.done).reduce((a, d) => a + d.skipped, 0);
console.log(`${TERMINALS} terminals on ${CONNECTIONS} connection(s), each \`yes | head -c ${FLOOD}\``);
console.log(`remote side at nice ${results.remote.nice}: ${results.remote.processes} processes, ` +
  `${results.remote.groups} session scheduling groups`);
console.log(`flood: ${bytes} bytes through the page in ${results.floodSeconds.toFixed(1)} s ` +
  `(${(bytes / 1e6 / results.floodSeconds).toFixed(1)} MB/s), ${skipped} bytes skipped by the panes`);
console.log(`settings_get idle:         ${ms(results.idle)}`);
console.log(`settings_get during flood: ${ms(results.during)}, the slowest asked at ` +
  `${results.during.worstAt === null ? '-' : results.during.worstAt.toFixed(1)} s   goal: median <= 3x idle, max <= 500 ms`);
console.log(`settings_get idle after:   ${ms(results.idleAfter)}`);
const longest = [...results.stalls].sort((a, b) => b[1] - a[1]).slice(0, 5);
console.log(`page stalls over ${STALL_MS} ms during the flood: ${results.stalls.length}` +
  (longest.length ? `, longest ${longest.map(([at, d]) => `${d.toFixed(0)} ms at ${at.toFixed(1)} s`).join(', ')}` : ''));
console.log(`norvane PSS start ${mib(results.start.norvane)}, peak ${mib(results.peak.norvane)}, ` +
  `10 s after ${mib(results.after.norvane)}   goal: peak < 600 MB, after <= start + 150 MB`);
console.log(`  after the flood, each second: ${results.afterTrail.map(mib).join(', ')}`);
console.log(`web processes PSS start (${web(results.start)}), peak total ${mib(results.peakWeb)}, ` +
  `10 s after (${web(results.after)})`);
console.log(JSON.stringify(results));
