// Opening big files in the file page's viewers, in the real window, beside `less`.
//
// The files, made afresh in a folder the fixtures' sshd login user can read:
//   log      a 100 MB log: the page shows its 2 MiB preview in the text view
//   csv      a 50 MB CSV: its 2 MiB preview, in the text view (a preview is never a table)
//   oneline  a 20 MB JSON on one line: its 2 MiB preview, in the text view
//   table    an 8 MB CSV, read whole, in the table view
//   tree     an 8 MB JSON, read whole, in the tree view
//   hex      a 200 MB binary in the hex view
// Each open is a click on the file's row in the tree, on this computer and on the connected
// host (the fixtures' sshd), timed in the page from the click until the view the file opens in
// has been painted (two animation frames after the open's work). A 10 ms timer in the page
// records the longest gap between its ticks, from the click until a second after that first
// screen, or until the whole read has taken the place of a first part and been painted where
// that comes later: the longest stall of the page's event loop, placed against the moment the
// whole read's reply came back to the page (a stall that ends there is the reply's delivery, not
// the view).
//
// Beside each file, in the same run: `less FILE` in a pseudo-terminal of 24 × 80 (through
// script(1)), and `ssh -tt host less FILE` on the same sshd from such a terminal, each timed from
// its start until less draws its prompt after the first screen. Goal: every open at most 3 times
// less's time on the same side, and no stall above 250 ms.
//
// Then where the time goes: the stages of each open taken one by one in the page (the read of the
// first part a large file's first screen is drawn from, the whole read over IPC, the bytes out of
// it, the text decoding, the line ends, and what the view does with the whole text).
//
// The window runs under automation, which repaints one pixel five times a second so that
// screenshots of a still page come back; the benchmark stops it, as a user's window has no such
// ticker. The first round's screenshot of each view lands in the artifacts.
//
// NRV_BENCH_TRACE=1 also tells, for each open, every gap of 60 ms or more between the timer's
// ticks with its time of day (to place it against the web engine's own log) and the marks the
// page set around it (performance.mark, where a build of the page sets any).
//
// Run through bench/viewers/run (it provides the window, the driver and the program).
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { scratchDir, startSession } from '../../tests/e2e/lib/harness.mjs';
import { startSshdPeer } from '../../tests/e2e/lib/sshd.mjs';

const ROUNDS = Number(process.env.NRV_BENCH_ROUNDS || 3);
const ONLY = (process.env.NRV_BENCH_ONLY || '').split(',').filter((s) => s);
const TRACE = !!process.env.NRV_BENCH_TRACE;
const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('viewers-bench');
// Outside the runner's private work area, so the server's login user reaches it.
const shared = mkdtempSync(join(tmpdir(), 'nrv-viewers-bench-'));
const shots = join(process.env.NRV_E2E_ARTIFACTS ?? work, 'bench-viewers');
let driver;
let sshd;

// ---- The files ---------------------------------------------------------------------------------
// Writes `size` bytes made by `chunk(i)` (strings or buffers, in order) into `name`.
function writeMade(name, size, chunk) {
  const path = join(shared, name);
  const fd = openSync(path, 'w');
  let left = size;
  for (let i = 0; left > 0; i++) {
    let c = chunk(i);
    if (typeof c === 'string') c = Buffer.from(c);
    if (c.length === 0) throw new Error(`${name} came out short by ${left} bytes`);
    if (c.length > left) c = c.subarray(0, left);
    writeSync(fd, c);
    left -= c.length;
  }
  closeSync(fd);
  chmodSync(path, 0o644);
  return path;
}

const LEVELS = ['INFO', 'DEBUG', 'WARN', 'ERROR'];
function logBlock(i) {
  const lines = [];
  for (let k = 0; k < 1000; k++) {
    const n = i * 1000 + k;
    const ts = new Date(1700000000000 + n * 137).toISOString();
    lines.push(`${ts} ${LEVELS[n % 4].padEnd(5)} [worker-${n % 16}] request ${n} served /api/v1/items/${(n * 7919) % 100000} in ${n % 900} ms`);
  }
  return lines.join('\n') + '\n';
}

function csvBlock(i, header) {
  const rows = [];
  if (i === 0 && header) rows.push('id,name,city,amount,date,comment');
  for (let k = 0; k < 1000; k++) {
    const n = i * 1000 + k + 1;
    rows.push(`${n},"Name ${n}",City ${n % 97},${(n * 3.25).toFixed(2)},2024-${String(n % 12 + 1).padStart(2, '0')}-${String(n % 28 + 1).padStart(2, '0')},"a, quoted ""note"" ${n}"`);
  }
  return rows.join('\n') + '\n';
}

// A JSON text of `size` bytes exactly: an array of records, on one line or pretty-printed.
function jsonText(size, pretty, records) {
  const out = [];
  let length = 2;
  for (let n = 0; ; n++) {
    const rec = { id: n, name: `item ${n}`, tags: ['a', 'b', n % 3 ? 'c' : 'd'], size: n * 17, text: 'lorem ipsum dolor sit amet '.repeat(records ? Math.ceil(size / records / 28) : 3) };
    let s = pretty ? JSON.stringify(rec, null, 2).replace(/^/gm, '  ') : JSON.stringify(rec);
    s = (n ? (pretty ? ',\n' : ',') : (pretty ? '\n' : '')) + s;
    if (length + s.length + (pretty ? 1 : 0) > size) break;
    out.push(s);
    length += s.length;
  }
  let text = '[' + out.join('') + (pretty ? '\n' : '') + ']';
  // Padding inside the last string brings it to the exact size.
  const pad = size - Buffer.byteLength(text);
  const at = text.lastIndexOf('"');
  text = text.slice(0, at) + ' '.repeat(Math.max(0, pad)) + text.slice(at);
  return text;
}

const FILES = [
  { key: 'log', name: 'app.log', size: 100_000_000, view: 'source', make: (p) => writeMade(p, 100_000_000, logBlock) },
  { key: 'csv', name: 'wide.csv', size: 50_000_000, view: 'source', make: (p) => writeMade(p, 50_000_000, (i) => csvBlock(i, true)) },
  { key: 'oneline', name: 'oneline.json', size: 20_000_000, view: 'source',
    make: (p) => writeMade(p, 20_000_000, (i) => (i === 0 ? jsonText(20_000_000, false, 0) : '')) },
  { key: 'table', name: 'table.csv', size: 8_000_000, view: 'csv', make: (p) => writeMade(p, 8_000_000, (i) => csvBlock(i, true)) },
  // 2000 records of 8 values each: under the tree's 20000, so the tree is drawn.
  { key: 'tree', name: 'tree.json', size: 8_000_000, view: 'json',
    make: (p) => writeMade(p, 8_000_000, (i) => (i === 0 ? jsonText(8_000_000, true, 1900) : '')) },
  { key: 'hex', name: 'blob.bin', size: 200_000_000, view: 'hex', make: (p) => writeMade(p, 200_000_000, () => randomBytes(1 << 20)) },
].filter((f) => !ONLY.length || ONLY.includes(f.key));

// ---- less in a terminal --------------------------------------------------------------------------
const PROMPT = '__NRV_BENCH_SHOWN__';

// Seconds from the start of `command` (run by sh in a fresh pseudo-terminal of 24 × 80) until
// less has drawn its prompt after the first screen; then less is told to quit.
function firstScreenInTerminal(command) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const p = spawn('script', ['-q', '-e', '-c', `stty rows 24 cols 80; ${command}`, '/dev/null'], {
      env: { ...process.env, TERM: 'xterm', LESSOPEN: '', LESSCLOSE: '', LESS: '' },
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    let seen = '';
    let seconds = null;
    const timer = setTimeout(() => p.kill('SIGKILL'), 120000);
    p.stdin.on('error', () => {});
    p.stdout.on('data', (d) => {
      if (seconds !== null) return;
      seen = (seen + d.toString('latin1')).slice(-4096);
      if (seen.includes(PROMPT)) {
        seconds = Number(process.hrtime.bigint() - t0) / 1e9;
        p.stdin.write('q');
      }
    });
    p.on('exit', () => {
      clearTimeout(timer);
      if (seconds === null) reject(new Error(`no first screen from: ${command}`));
      else resolve(seconds);
    });
  });
}

const lessCommand = (path) => `exec less -f -P${PROMPT} ${path}`;
const quoteSh = (s) => `'${String(s).replaceAll("'", `'\\''`)}'`;
function sshLessCommand(ssh, path) {
  const remote = `env LESSOPEN= LESSCLOSE= LESS= less -f -P${PROMPT} ${path}`;
  return ['exec ssh -tt', '-p', ssh.port, '-i', quoteSh(ssh.keyPath), '-o IdentitiesOnly=yes',
    '-o', quoteSh(`UserKnownHostsFile=${ssh.knownHosts}`), '-o StrictHostKeyChecking=yes -o BatchMode=yes -o LogLevel=ERROR',
    `${ssh.loginUser}@127.0.0.1`, quoteSh(remote)].join(' ');
}

// ---- The page ----------------------------------------------------------------------------------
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

// Shows the file page of `target` in `dir`.
const showFiles = (target, dir) => inPage(`
  if (args[0] === 'local') await App.connections.activateLocal({ force: true });
  else await App.connections.setActive(args[0], { force: true });
  App.switchTab('files');
  const settled = async (want) => {
    for (let i = 0; i < 400; i++) {
      if (App.state.cwd && (!want || App.state.cwd === want) && !document.querySelector('#tree-pane .tree-note.loading')) return true;
      await new Promise((r) => setTimeout(r, 50));
    }
    return false;
  };
  await settled(null);
  for (let i = 0; i < 5 && App.state.cwd !== args[1]; i++) {
    await App.files.navigate(args[1]);
    await settled(args[1]);
  }
  if (App.state.cwd !== args[1]) throw new Error('the file page shows ' + App.state.cwd);
  App.files.closeEditor();
  document.getElementById('toasts').replaceChildren();`, target, dir);

// One open by a click on the file's row: the seconds until the view is painted, and the longest
// gap between the ticks of a 10 ms timer from the click until a second after that.
const openByClick = (path, view) => inPage(`
  const [path, view] = args;
  App.files.closeEditor();
  document.getElementById('toasts').replaceChildren();
  await new Promise((r) => setTimeout(r, 400));
  const row = document.querySelector('#tree-pane .tree-node[data-path=' + JSON.stringify(path) + ']');
  if (!row) throw new Error('no row for ' + path);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  let last = performance.now();
  let stall = 0;
  let stallEnd = 0;
  const gaps = [];
  performance.clearMarks();
  const tick = () => {
    const now = performance.now();
    if (now - last >= 60) gaps.push([last, now - last]);
    if (now - last > stall) {
      stall = now - last;
      stallEnd = now;
    }
    last = now;
  };
  const timer = setInterval(tick, 10);
  // The read's reply is where the open clears its status line: the stall is placed against it.
  const setStatus = App.setStatus;
  let readDone = 0;
  App.setStatus = function (...a) {
    if (!readDone && a.length === 0) readDone = performance.now();
    return setStatus.apply(this, a);
  };
  const t0 = performance.now();
  last = t0;
  row.click();
  for (;;) {
    await frame();
    const doc = App.state.openFile;
    if (doc && doc.path === path && doc.viewMode === view) break;
    if (performance.now() - t0 > 120000) throw new Error('never opened: ' + path);
  }
  await frame();
  await frame();
  const seconds = (performance.now() - t0) / 1000;
  await new Promise((r) => setTimeout(r, 1000));
  // A file shown from its first part: until the whole has taken its place and been painted.
  while (App.state.openFile && App.state.openFile.path === path && App.state.openFile.reading) {
    if (performance.now() - t0 > 120000) throw new Error('the whole never came: ' + path);
    await frame();
  }
  await frame();
  await frame();
  clearInterval(timer);
  App.setStatus = setStatus;
  tick();
  const at = (t) => (t ? Math.round(t - t0) : null);
  const marks = performance.getEntriesByType('mark').map((m) => [m.name, Math.round((m.startTime - t0) * 10) / 10]);
  return { seconds, stallMs: stall, stallFrom: at(stallEnd - stall), stallTo: at(stallEnd), readDone: at(readDone),
    gaps: gaps.map(([from, ms]) => [at(from), Math.round(ms), new Date(performance.timeOrigin + from).toISOString().slice(11, 23)]), marks };`, path, view);

// Where one open's time goes, stage by stage, on `target`.
const stagesOf = (target, path, size, view) => inPage(`
  const [target, path, size, view] = args;
  const P = App.filesShared;
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const ms = (t0) => Math.round((performance.now() - t0) * 10) / 10;
  const out = {};
  App.files.closeEditor();
  await new Promise((r) => setTimeout(r, 400));
  const maxBytes = size > P.FULL_TEXT_READ_BYTES ? P.TEXT_PREVIEW_BYTES : P.FULL_TEXT_READ_BYTES;
  let t0 = performance.now();
  await api.fs.read(target, path, { encoding: 'base64', maxBytes: P.FIRST_READ_BYTES, truncate: true });
  out.firstPartOverIpc = ms(t0);
  t0 = performance.now();
  const answer = await api.fs.read(target, path, { encoding: 'base64', maxBytes, truncate: true });
  out.readOverIpc = ms(t0);
  // The bytes come as they are where the window hands them so; else from their Base64 text.
  t0 = performance.now();
  const bytes = answer.raw instanceof Uint8Array ? answer.raw : window.NrvBase64.decode(answer.content);
  out[answer.raw instanceof Uint8Array ? 'bytesAsGiven' : 'base64'] = ms(t0);
  if (view === 'hex') {
    t0 = performance.now();
    window.AppFileViews.formatHex(bytes, { limit: window.AppFileViews.LIMITS.HEX_BYTES });
    out.hexFormat = ms(t0);
  } else {
    t0 = performance.now();
    const dec = window.AppTextCodec.decode(bytes, { truncated: answer.truncated === true });
    out.textDecode = ms(t0);
    t0 = performance.now();
    P.detectEol(dec.text);
    const content = P.toLf(dec.text);
    out.lineEnds = ms(t0);
    if (view === 'json') {
      t0 = performance.now();
      window.AppFileViews.parseJson(content);
      out.jsonParse = ms(t0);
    } else if (view === 'csv') {
      t0 = performance.now();
      window.AppFileViews.parseDelimited(content, {});
      out.csvParse = ms(t0);
    }
    if (window.AppTextLines) {
      t0 = performance.now();
      new window.AppTextLines.TextLines(content).rowCount();
      out.lines = ms(t0);
    }
    const ed = document.getElementById('editor');
    if (ed && ed.tagName === 'TEXTAREA') {
      document.getElementById('editor-wrap').hidden = false;
      t0 = performance.now();
      ed.value = content;
      out.textareaSet = ms(t0);
      t0 = performance.now();
      void ed.scrollHeight;
      out.textareaLayout = ms(t0);
      t0 = performance.now();
      await frame();
      await frame();
      out.textareaPaint = ms(t0);
      ed.value = '';
      document.getElementById('editor-wrap').hidden = true;
    }
  }
  t0 = performance.now();
  await App.files.openFile({ path, name: path.slice(path.lastIndexOf('/') + 1), type: 'file', size, __target: target },
    { answer });
  out.openWithAnswer = ms(t0);
  t0 = performance.now();
  await frame();
  await frame();
  out.paintAfterOpen = ms(t0);
  return out;`, target, path, size, view);

// The ticker is back only while the screenshot is taken (a still page sends none without it).
async function screenshot(name) {
  mkdirSync(shots, { recursive: true });
  await driver.executeScript(`if (window.__benchTick) document.documentElement.appendChild(window.__benchTick);`);
  writeFileSync(join(shots, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
  await driver.executeScript(`if (window.__benchTick) window.__benchTick.remove();`);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const results = {};
try {
  chmodSync(shared, 0o755);
  for (const f of FILES) f.path = f.make(f.name);
  sshd = await startSshdPeer();
  const ssh = sshd.info;
  const home = join(work, 'home');
  mkdirSync(home, { recursive: true });
  const launcher = join(work, 'norvane');
  writeFileSync(launcher,
    `#!/bin/sh\nHOME=${quoteSh(home)} NRV_DATA_DIR=${quoteSh(join(work, 'data'))} exec ${quoteSh(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  // A loaded machine may take longer to start the page than a test waits.
  await driver.wait(() => driver.executeScript('return document.readyState === "complete" && !!window.App && !!window.api && !!App.state.appInfo;'), 120000);
  await driver.manage().window().setRect({ width: 1280, height: 800 });
  await driver.manage().setTimeouts({ script: 600000 });
  await driver.executeScript(`window.__benchTick = document.querySelector('nrv-paint-tick');
    if (window.__benchTick) window.__benchTick.remove();`);
  const connectionId = await inPage(`const s = args[0];
    App.setLang('en');
    const saved = await api.connections.save({ name: 'bench', host: '127.0.0.1', port: s.port, username: s.loginUser,
      authType: 'key', privateKeyPath: s.keyPath, hostKeyPolicy: 'accept' });
    await App.connections.refresh();
    if (!(await App.connections.connect(saved.id))) throw new Error('connect failed');
    return saved.id;`, ssh);

  for (const side of ['local', 'remote']) {
    const target = side === 'local' ? 'local' : connectionId;
    await showFiles(target, shared);
    for (const f of FILES) {
      const r = { ours: [], stallMs: [], less: [], stallAt: [] };
      for (let round = 0; round < ROUNDS; round++) {
        r.less.push(await firstScreenInTerminal(side === 'local' ? lessCommand(f.path) : sshLessCommand(ssh, f.path)));
        const o = await openByClick(f.path, f.view);
        r.ours.push(o.seconds);
        r.stallMs.push(o.stallMs);
        r.stallAt.push(`${o.stallFrom}-${o.stallTo} ms (read back at ${o.readDone} ms)`);
        if (TRACE) {
          console.error(`${side} ${f.key} round ${round + 1}: ${o.seconds.toFixed(2)} s, read back at ${o.readDone} ms; gaps of 60 ms or more (from: length, time of day): ` +
            o.gaps.map(([from, ms, tod]) => `${from}: ${ms} (${tod})`).join(', '));
          console.error('    marks: ' + o.marks.map(([n, t]) => n + ' @' + t).join(', '));
          for (const [from, ms] of o.gaps) {
            const before = o.marks.filter(([, t]) => t <= from).pop();
            const inside = o.marks.filter(([, t]) => t > from && t <= from + ms);
            console.error(`    gap at ${from} ${ms} ms: after ${before ? before[0] + ' @' + before[1] : 'no mark'}` +
              (inside.length ? '; inside: ' + inside.map(([n, t]) => n + ' @' + t).join(', ') : ''));
          }
        }
        if (round === 0) await screenshot(`${side}-${f.key}`);
      }
      r.stages = await stagesOf(target, f.path, f.size, f.view);
      results[`${side}:${f.key}`] = r;
      const s = (xs) => `${Math.min(...xs).toFixed(2)}-${Math.max(...xs).toFixed(2)} s`;
      const worst = r.stallMs.indexOf(Math.max(...r.stallMs));
      console.error(`${side} ${f.key}: ours ${s(r.ours)}, less ${s(r.less)}, stall ${Math.round(r.stallMs[worst])} ms ` +
        `at ${r.stallAt[worst]}`);
    }
  }
} finally {
  if (driver) await driver.quit().catch(() => {});
  if (sshd) await sshd.stop();
  rmSync(shared, { recursive: true, force: true });
}

const sec = (xs) => `${median(xs).toFixed(2)} s (${Math.min(...xs).toFixed(2)}-${Math.max(...xs).toFixed(2)})`;
console.log(`\nopening big files, ${ROUNDS} rounds: median (range); goal: ratio <= 3, stall <= 250 ms`);
console.log(`${'side file'.padEnd(16)} ${'first screen'.padEnd(22)} ${'less'.padEnd(22)} ${'ratio'.padEnd(6)} max stall`);
for (const [key, r] of Object.entries(results)) {
  const ratio = median(r.ours) / median(r.less);
  console.log(`${key.replace(':', ' ').padEnd(16)} ${sec(r.ours).padEnd(22)} ${sec(r.less).padEnd(22)} ${ratio.toFixed(1).padEnd(6)} ` +
    `${Math.round(Math.max(...r.stallMs))} ms`);
}
console.log('\nstages of one open (ms):');
for (const [key, r] of Object.entries(results)) {
  console.log(`  ${key.replace(':', ' ').padEnd(14)} ${Object.entries(r.stages).map(([k, v]) => `${k} ${v}`).join(', ')}`);
}
console.log(JSON.stringify(results));
