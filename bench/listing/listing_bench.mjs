// Large listings in the real window: memory and the page's stalls, beside `sftp ls`.
//
// A folder of NRV_BENCH_LISTING_ENTRIES entries (default 100000: one in a hundred a folder, the
// rest empty files, names of mixed case) is listed six times in each of four ways:
//   page remote: the file page on a host of the fixtures' sshd, as a user opens it: the folder's
//                path typed into the path box and Enter, until its rows are drawn;
//   page local:  the same on this computer;
//   facade remote, facade local: api.fs.list of the folder, its answer dropped.
// After each listing it takes the PSS of norvane's own process and of its web process apart
// (and the sum of all of the window's processes), and after the six of each way and
// NRV_BENCH_LISTING_IDLE_S seconds idle (default 15) again. The longest stall of the page's
// event loop during each listing is what a 10 ms timer in the page sees beyond its 10 ms. Beside
// them `sftp` (OpenSSH's client, batch mode) listing the same folder with `ls`: its peak PSS
// (sftp and its ssh) and its time. Where norvane's memory lies: its heap of the main thread
// ([heap]), the heaps of the allocator's thread arenas (its 64 MiB-aligned anonymous maps) and
// the rest. At the end, once, where a listing's time goes: the command through the window
// shell, the facade's call (the command and its mapping) and the sizes of the answer.
//
// NRV_BENCH_LISTING_ENV adds variables to the window's environment (e.g. "MALLOC_ARENA_MAX=1"),
// NRV_BENCH_LISTING_WRAP runs it under a program (e.g. "heaptrack -o /tmp/listing"),
// NRV_BENCH_LISTING_WAYS takes only some of the ways (e.g. "facade remote,page local") and
// NRV_BENCH_LISTING_ROUNDS another number of listings each way. NRV_BENCH_LISTING_TRACE=1 also
// tells of each stall its time of day (to place it against the web engine's own log, say that of
// JSC_logGC=true in NRV_BENCH_LISTING_ENV, stamped by a program in NRV_BENCH_LISTING_WRAP) and
// the marks the page set around it (performance.mark, where a build of the page sets any), and
// notes each frame that came 50 ms or more after the one before.
//
// The window runs under automation, which repaints one pixel five times a second so that
// screenshots of a still page come back; the benchmark takes none and stops it.
//
// Run through bench/listing/run (it provides the window, the driver and the program).
import { spawn } from 'node:child_process';
import { chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, Key } from '../../tests/e2e/node_modules/selenium-webdriver/index.js';
import { scratchDir, startSession, waitForPage } from '../../tests/e2e/lib/harness.mjs';
import { startSshdPeer } from '../../tests/e2e/lib/sshd.mjs';

const ENTRIES = Number(process.env.NRV_BENCH_LISTING_ENTRIES || 100000);
const IDLE_S = Number(process.env.NRV_BENCH_LISTING_IDLE_S || 15);
const ROUNDS = Number(process.env.NRV_BENCH_LISTING_ROUNDS || 6);
const WAYS = (process.env.NRV_BENCH_LISTING_WAYS || '').split(',').map((w) => w.trim()).filter(Boolean);
const EXTRA_ENV = (process.env.NRV_BENCH_LISTING_ENV || '').split(/\s+/).filter(Boolean);
const WRAP = process.env.NRV_BENCH_LISTING_WRAP || '';
const TRACE = !!process.env.NRV_BENCH_LISTING_TRACE;
const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('listing-bench');
// Outside the runner's private work area, so the server's login user reaches it.
const shared = mkdtempSync(join(tmpdir(), 'nrv-listing-bench-'));
let driver;
let sshd;
// Progress on standard error, which the test runner passes on as it comes.
const progress = (text) => process.stderr.write(`listing bench: ${text}\n`);

function makeFolder() {
  const dir = join(shared, 'big');
  mkdirSync(dir);
  for (let i = 0; i < ENTRIES; i++) {
    const n = String(i).padStart(6, '0');
    const name = i % 100 === 0 ? `Folder-${n}` : i % 3 === 0 ? `README-${n}.md` : i % 3 === 1 ? `file-${n}.txt` : `Data_${n}.json`;
    if (i % 100 === 0) mkdirSync(join(dir, name));
    else closeSync(openSync(join(dir, name), 'w'));
  }
  chmodSync(shared, 0o755);
  return dir;
}

const readText = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};

function childrenOf() {
  const children = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const stat = readText(`/proc/${d}/stat`);
    if (!stat) continue;
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(d));
  }
  return children;
}

const pssKib = (pid) => {
  const m = /^Pss:\s+(\d+) kB/m.exec(readText(`/proc/${pid}/smaps_rollup`) || '');
  return m ? Number(m[1]) : 0;
};

// The PSS of a process and all of its descendants, by name.
function pssOfTree(rootPid, children = childrenOf()) {
  const out = { total: 0, byName: {} };
  const walk = (pid) => {
    const comm = (readText(`/proc/${pid}/comm`) || '?').trim();
    const kib = pssKib(pid);
    out.total += kib;
    out.byName[comm] = (out.byName[comm] || 0) + kib;
    for (const c of children.get(pid) || []) walk(c);
  };
  walk(rootPid);
  return out;
}

// Where a process's memory lies: its main heap, the heaps of the allocator's thread arenas (each
// a 64 MiB-aligned anonymous map) and the rest, by resident size.
function heapsOf(pid) {
  const smaps = readText(`/proc/${pid}/smaps`) || '';
  const out = { heapKib: 0, arenaKib: 0, arenas: 0, otherAnonKib: 0 };
  let current = null;
  for (const line of smaps.split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      const start = BigInt('0x' + head[1]);
      const name = head[4];
      if (name === '[heap]') current = 'heap';
      else if (name === '' && head[3].startsWith('rw') && start % (64n << 20n) === 0n) current = 'arena';
      else if (name === '') current = 'anon';
      else current = null;
      if (current === 'arena') out.arenas++;
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (!rss || !current) continue;
    const kib = Number(rss[1]);
    if (current === 'heap') out.heapKib += kib;
    else if (current === 'arena') out.arenaKib += kib;
    else out.otherAnonKib += kib;
  }
  return out;
}

function findProgramPid() {
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const cmd = (readText(`/proc/${d}/cmdline`) || '').split('\0');
    if (cmd.includes(program) && cmd.includes('--automation') && !/heaptrack|valgrind/.test(cmd[0])) {
      const comm = (readText(`/proc/${d}/comm`) || '').trim();
      // Its own window, told by its home folder: another benchmark may run the same program.
      const home = (readText(`/proc/${d}/environ`) || '').split('\0').includes(`HOME=${join(work, 'home')}`);
      if (comm === 'norvane' && home) return Number(d);
    }
  }
  return null;
}

let programPid = null;
function memory() {
  const children = childrenOf();
  const tree = pssOfTree(programPid, children);
  return {
    norvaneKib: pssKib(programPid),
    webKib: tree.byName.WebKitWebProces || 0,
    allKib: tree.total,
    byName: tree.byName,
    heaps: heapsOf(programPid),
  };
}

// `sftp -b` listing the folder, its output thrown away; its peak PSS (sftp and the ssh it runs),
// sampled every 10 ms, and its time.
function sftpLs(ssh, dir) {
  const batch = join(work, 'batch');
  writeFileSync(batch, `ls ${dir}\n`);
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const p = spawn('sftp', ['-q', '-b', batch, '-P', String(ssh.port), '-i', ssh.keyPath,
      '-o', 'IdentitiesOnly=yes', '-o', `UserKnownHostsFile=${ssh.knownHosts}`, '-o', 'StrictHostKeyChecking=yes',
      '-o', 'BatchMode=yes', '-o', 'LogLevel=ERROR', `${ssh.loginUser}@127.0.0.1`], { stdio: ['ignore', 'ignore', 'inherit'] });
    let peak = 0;
    const sample = setInterval(() => {
      peak = Math.max(peak, pssOfTree(p.pid).total);
    }, 10);
    p.on('exit', (code) => {
      clearInterval(sample);
      const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
      if (code !== 0) reject(new Error(`sftp failed with ${code}`));
      else resolve({ peakKib: peak, seconds });
    });
  });
}

// Runs `body` (statements of an async function of `args`) in the page.
function inPage(body, ...args) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const args = Array.from(arguments).slice(0, -1);
    (async () => { ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message || e) }));`, ...args)
    .then((r) => {
      if (!r.ok) throw new Error(r.e);
      return r.v;
    });
}

// The page's stall watch: a 10 ms timer that notes its longest lateness.
// Stalls of STALL_NOTED_MS or more are also noted with the time they began, so that each listing
// can say when in it they fell (before its answer was in, while its rows were made, after).
const STALL_NOTED_MS = 50;
const startStallWatch = () => inPage(`
  if (window.__benchStall) clearInterval(window.__benchStall.timer);
  const s = { last: performance.now(), max: 0, noted: [], frames: [], lastFrame: null };
  s.timer = setInterval(() => {
    const now = performance.now();
    const late = now - s.last - 10;
    s.max = Math.max(s.max, late);
    if (late >= ${STALL_NOTED_MS}) s.noted.push([s.last, late]);
    s.last = now;
  }, 10);
  if (args[0]) {
    const frame = () => {
      const now = performance.now();
      if (s.lastFrame !== null && now - s.lastFrame >= ${STALL_NOTED_MS}) s.frames.push([s.lastFrame, now - s.lastFrame]);
      s.lastFrame = now;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }
  window.__benchStall = s;`, TRACE);
const resetStall = () => inPage(`const s = window.__benchStall;
  s.max = 0; s.noted = []; s.frames = []; s.last = performance.now(); s.lastFrame = null;
  performance.clearMarks();`);
const readStall = () => inPage(`return window.__benchStall.max;`);
const readNoted = () => inPage(`return window.__benchStall.noted;`);
// With NRV_BENCH_LISTING_TRACE: the marks the page set during the listing (performance.mark),
// the frames that came 50 ms or more after the one before, and the page's time origin (to place
// the web engine's own log lines, stamped with the time of day, against them).
const readTrace = () => inPage(`return { marks: performance.getEntriesByType('mark').map((m) => [m.name, m.startTime]),
  frames: window.__benchStall.frames, origin: performance.timeOrigin };`);

// One listing through the file page, as a user opens the folder: its path typed into the path
// box and Enter. Answers the milliseconds from the Enter until its rows are drawn and the status
// line counts them, and the page's longest stall meanwhile.
async function pageListing(dir) {
  await inPage(`const dir = args[0], count = args[1];
    const input = document.getElementById('path-input');
    const pane = document.getElementById('tree-pane');
    window.__benchListing = new Promise((resolve) => {
      let t0 = null, loading = false;
      const done = () => {
        const status = document.getElementById('status-right').textContent;
        const row = pane.querySelector('.tree-node');
        return loading && !pane.querySelector('.tree-note.loading') && row &&
          row.getAttribute('data-path').startsWith(dir + '/') && status === count + ' items · ' + dir;
      };
      const watch = new MutationObserver(() => {
        if (t0 === null) return;
        if (pane.querySelector('.tree-note.loading')) loading = true;
        if (!done()) return;
        watch.disconnect();
        const drawn = performance.now();
        // Two frames, so what was drawn reached the screen.
        requestAnimationFrame(() => requestAnimationFrame(() => resolve({ ms: drawn - t0, painted: performance.now() - t0, t0, drawn })));
      });
      watch.observe(pane, { childList: true, subtree: true, attributes: true });
      watch.observe(document.getElementById('status-right'), { childList: true, subtree: true, characterData: true });
      const enter = (e) => {
        if (e.key !== 'Enter') return;
        t0 = performance.now();
        input.removeEventListener('keydown', enter, true);
      };
      input.addEventListener('keydown', enter, true);
    });`, dir, ENTRIES);
  const input = await driver.findElement(By.id('path-input'));
  await input.clear();
  await resetStall();
  await input.sendKeys(dir);
  const typingStallMs = await readStall();
  await resetStall();
  await input.sendKeys(Key.ENTER);
  const r = await inPage(`return window.__benchListing;`);
  const noted = (await readNoted()).map(([at, ms]) => ({ at, fromEnter: at - r.t0, sinceLastDrawn: lastDrawn === null ? null : at - lastDrawn, ms }));
  lastDrawn = r.t0 + r.painted;
  return { ms: r.painted, stallMs: await readStall(), typingStallMs, drawnAfter: r.drawn - r.t0, noted, t0: r.t0,
    trace: TRACE ? await readTrace() : null };
}
let lastDrawn = null;

// One listing through the facade, its answer dropped.
async function facadeListing(target, dir) {
  await resetStall();
  const r = await inPage(`const t0 = performance.now();
    let answer = await api.fs.list(args[0], args[1]);
    const n = answer.entries.length;
    answer = null;
    const ms = performance.now() - t0;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return { n, ms, t0 };`, target, dir);
  if (r.n !== ENTRIES) throw new Error(`the facade listed ${r.n} entries`);
  const noted = (await readNoted()).map(([at, ms]) => ({ at, fromEnter: at - r.t0, sinceLastDrawn: lastDrawn === null ? null : at - lastDrawn, ms }));
  lastDrawn = r.t0 + r.ms;
  return { ms: r.ms, stallMs: await readStall(), noted, drawnAfter: r.ms, t0: r.t0, trace: TRACE ? await readTrace() : null };
}

// Where a listing's time goes in the page, once.
const breakdown = (target, dir) => inPage(`const [target, dir] = args;
  const shell = window.__NRV_SHELL__;
  const cmd = target === 'local' ? ['local_fs_list', { path: dir }] : ['sftp_list', { connectionId: target, path: dir }];
  const out = {};
  let t0 = performance.now();
  let value = await shell.invoke(cmd[0], cmd[1]);
  out.commandMs = performance.now() - t0;
  t0 = performance.now();
  const text = JSON.stringify(value);
  out.stringifyMs = performance.now() - t0;
  out.answerChars = text.length;
  t0 = performance.now();
  JSON.parse(text);
  out.parseMs = performance.now() - t0;
  value = null;
  t0 = performance.now();
  const listed = await api.fs.list(target, dir);
  out.facadeMs = performance.now() - t0;
  out.entries = listed.entries.length;
  // The file page's last turn of a listing with the big folder shown: its rows made again and
  // drawn, then laid out.
  const P = App.filesShared;
  const pane = document.getElementById('tree-pane');
  t0 = performance.now();
  P.repaintTree();
  out.repaintMs = performance.now() - t0;
  t0 = performance.now();
  void pane.scrollHeight;
  out.layoutMs = performance.now() - t0;
  out.shownRows = P.tree.rows.length;
  return out;`, target, dir);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mib = (kib) => (kib / 1024).toFixed(1);

const results = { entries: ENTRIES, env: EXTRA_ENV, wrap: WRAP, ways: {} };
try {
  sshd = await startSshdPeer();
  const ssh = sshd.info;
  const dir = makeFolder();
  const home = join(work, 'home');
  mkdirSync(home, { recursive: true });
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  const env = [`HOME=${quote(home)}`, `NRV_DATA_DIR=${quote(join(work, 'data'))}`, ...EXTRA_ENV.map((v) => quote(v))].join(' ');
  writeFileSync(launcher, `#!/bin/sh\nexec env ${env} ${WRAP} ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!window.api && !!App.state.appInfo');
  await driver.manage().window().setRect({ width: 1280, height: 800 });
  await driver.manage().setTimeouts({ script: 600000 });
  await driver.executeScript(`const tick = document.querySelector('nrv-paint-tick'); if (tick) tick.remove();`);
  for (let i = 0; i < 100 && !programPid; i++) {
    programPid = findProgramPid();
    if (!programPid) await new Promise((r) => setTimeout(r, 100));
  }
  if (!programPid) throw new Error('the window program was not found');

  const connectionId = await inPage(`const s = args[0];
    App.setLang('en');
    const saved = await api.connections.save({ name: 'bench', host: '127.0.0.1', port: s.port, username: s.loginUser,
      authType: 'key', privateKeyPath: s.keyPath, hostKeyPolicy: 'accept' });
    await App.connections.refresh();
    if (!(await App.connections.connect(saved.id))) throw new Error('connect failed');
    return saved.id;`, ssh);
  // Shows the file page of `target`, settled on its home folder.
  const showFiles = (target) => inPage(`
    if (args[0] === 'local') await App.connections.activateLocal({ force: true });
    else await App.connections.setActive(args[0], { force: true });
    App.switchTab('files');
    for (let i = 0; i < 400; i++) {
      if (App.state.cwd && !document.querySelector('#tree-pane .tree-note.loading')) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('the file page never settled');`, target);
  progress('connected');
  await startStallWatch();
  await showFiles(connectionId);
  await new Promise((r) => setTimeout(r, 3000));
  results.start = memory();

  progress('sftp ls');
  const theirs = [];
  for (let i = 0; i < 3; i++) theirs.push(await sftpLs(ssh, dir));
  results.sftp = theirs;

  const ways = [
    ['page remote', async () => pageListing(dir), () => showFiles(connectionId)],
    ['page local', async () => pageListing(dir), () => showFiles('local')],
    ['facade remote', async () => facadeListing(connectionId, dir), null],
    ['facade local', async () => facadeListing('local', dir), null],
  ];
  for (const [name, once, before] of ways) {
    if (WAYS.length && !WAYS.includes(name)) continue;
    if (before) await before();
    const way = { listings: [] };
    way.before = memory();
    for (let i = 0; i < ROUNDS; i++) {
      progress(`${name} ${i + 1}`);
      const r = await once();
      r.memory = memory();
      way.listings.push(r);
    }
    await new Promise((r) => setTimeout(r, IDLE_S * 1000));
    way.idle = memory();
    results.ways[name] = way;
  }
  results.breakdown = {
    remote: await breakdown(connectionId, dir),
    local: await breakdown('local', dir),
  };
} finally {
  if (driver) await driver.quit().catch(() => {});
  if (sshd) await sshd.stop();
  rmSync(shared, { recursive: true, force: true });
}

// Each stall with its time of day, the last mark before it and the marks inside it; the long
// frames. All the marks are in the JSON line.
function traceLines(r) {
  if (!r.trace) return '';
  const { marks, frames, origin } = r.trace;
  const rel = (t) => (t - r.t0).toFixed(0);
  const out = [];
  for (const n of r.noted) {
    const before = marks.filter(([, t]) => t <= n.at).pop();
    const inside = marks.filter(([, t]) => t > n.at && t <= n.at + n.ms + 10);
    out.push(`      stall at ${rel(n.at)} (${new Date(origin + n.at).toISOString().slice(11, 23)}) ${n.ms.toFixed(0)} ms: after ` +
      (before ? `${before[0]} @${rel(before[1])}` : 'no mark') +
      (inside.length ? `; inside: ${inside.map(([name, t]) => `${name} @${rel(t)}`).join(', ')}` : ''));
  }
  if (frames.length) out.push(`      frames 50 ms or more after the one before: ${frames.map(([at, ms]) => `${rel(at)}: ${ms.toFixed(0)}`).join(', ')}`);
  return out.length ? '\n' + out.join('\n') : '';
}

const line = (label, m) => `${label.padEnd(26)} norvane ${mib(m.norvaneKib).padStart(6)}  web ${mib(m.webKib).padStart(6)}  ` +
  `all ${mib(m.allKib).padStart(6)} MiB PSS   (norvane: [heap] ${mib(m.heaps.heapKib)}, ` +
  `${m.heaps.arenas} arena heaps ${mib(m.heaps.arenaKib)}, other anonymous ${mib(m.heaps.otherAnonKib)} MiB resident)`;
console.log(`listings of a folder of ${ENTRIES} entries, ${ROUNDS} each way${EXTRA_ENV.length ? ', env ' + EXTRA_ENV.join(' ') : ''}${WRAP ? ', under ' + WRAP : ''}`);
console.log(line('start', results.start));
for (const [name, way] of Object.entries(results.ways)) {
  console.log(`${name}:`);
  way.listings.forEach((r, i) => console.log(line(`  ${i + 1}: ${r.ms.toFixed(0)} ms, stall ${r.stallMs.toFixed(0)} ms`, r.memory) +
    (r.typingStallMs === undefined ? '' : `   (typing the path: stall ${r.typingStallMs.toFixed(0)} ms)`) +
    (r.noted && r.noted.length ? `\n      stalls of ${STALL_NOTED_MS} ms or more (at ms after the Enter or call / after the listing before was drawn or answered: length): ` +
      r.noted.map((n) => `${n.fromEnter.toFixed(0)}/${n.sinceLastDrawn === null ? '-' : n.sinceLastDrawn.toFixed(0)}: ${n.ms.toFixed(0)}`).join(', ') +
      `; drawn or answered at ${r.drawnAfter.toFixed(0)}` : '') + traceLines(r)));
  console.log(line(`  after ${IDLE_S} s idle`, way.idle));
  const ms = way.listings.map((r) => r.ms);
  const stalls = way.listings.map((r) => r.stallMs);
  console.log(`  time ${Math.min(...ms).toFixed(0)}-${Math.max(...ms).toFixed(0)} ms (median ${median(ms).toFixed(0)}), ` +
    `longest stall ${Math.max(...stalls).toFixed(0)} ms (goal <= 250), window after idle ${mib(way.idle.allKib - results.start.allKib)} MiB above the start ` +
    `(norvane ${mib(way.idle.norvaneKib - results.start.norvaneKib)}, web ${mib(way.idle.webKib - results.start.webKib)}; goal <= 100 MB), ` +
    `${mib(way.idle.allKib - way.before.allKib)} MiB above this way's own start`);
}
const sp = results.sftp.map((r) => r.peakKib);
const st = results.sftp.map((r) => r.seconds);
console.log(`sftp ls (batch):           peak ${mib(Math.min(...sp))}-${mib(Math.max(...sp))} MiB PSS (sftp and ssh), ` +
  `${Math.min(...st).toFixed(2)}-${Math.max(...st).toFixed(2)} s`);
for (const [side, b] of Object.entries(results.breakdown)) {
  console.log(`where a ${side} listing's time goes: command through the shell ${b.commandMs.toFixed(0)} ms ` +
    `(answer ${(b.answerChars / 1e6).toFixed(1)} M characters, which the page takes ${b.parseMs.toFixed(0)} ms to parse and ${b.stringifyMs.toFixed(0)} ms to write), ` +
    `facade call ${b.facadeMs.toFixed(0)} ms; the file page's ${b.shownRows} rows made again and drawn ${b.repaintMs.toFixed(0)} ms, laid out ${b.layoutMs.toFixed(0)} ms`);
}
console.log(JSON.stringify(results));
