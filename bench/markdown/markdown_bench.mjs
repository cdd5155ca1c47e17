// The Markdown renderer (AppMarkdown.render) over the hostile shapes in the window's engine:
// the real window's page renders each shape, made inside the page, at doubling sizes up to
// 1 MiB (see sweep.mjs). At 1 MiB, beside the render's own time, the processor time the web
// process spent on it (steadier than the clock on a busy machine) and the time the engine
// takes to parse the rendered HTML into a detached element (what the reading view does next).
//
// Run through bench/markdown/run (it provides the window and the driver). NRV_BENCH_SHAPES
// keeps only the shapes whose name holds that text; NRV_BENCH_RENDERER names a renderer
// script to measure in the window's engine instead of the window's own (a change tried
// without a build).
import { chmodSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { scratchDir, startSession, waitForPage } from '../../tests/e2e/lib/harness.mjs';
import { SHAPES } from './shapes.mjs';
import { GOAL_SIZE, header, row, sweep } from './sweep.mjs';

const program = process.env.NRV_E2E_NORVANE;
const filter = process.env.NRV_BENCH_SHAPES || '';
const work = scratchDir('markdown-bench');
const dataDir = join(work, 'data');
const EXTRA = ['CPU of the web process', 'HTML parse'];
let driver;
const rows = [];
const results = {};

// A fixed piece of page work with no renderer in it, timed at the start, so figures of runs
// on machines of different load can be set side by side: 131072 strings of the size of a
// rendered heading, built and joined (what a document of that many headings costs at least).
const REFERENCE = `const times = [];
  for (let r = 0; r < 3; r++) {
    const t0 = performance.now();
    const out = [];
    for (let i = 0; i < 131072; i++) out.push('<h1 id="setup-' + i + '">Setup<a class="md-anchor" href="#setup-' + i + '">#</a></h1>', '\\n');
    out.join('');
    times.push((performance.now() - t0) / 1000);
  }
  return times.map((t) => t.toFixed(3) + ' s').join(', ');`;

// The web process of this run's window: below the window program started with this run's
// data directory.
function webProcess() {
  const children = new Map();
  let windowPid = null;
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
      if (readFileSync(`/proc/${d}/comm`, 'utf8').trim() === 'norvane' &&
        readFileSync(`/proc/${d}/environ`, 'utf8').split('\0').includes(`NRV_DATA_DIR=${dataDir}`)) windowPid = Number(d);
    } catch { /* gone, or not ours to read */ }
  }
  const todo = windowPid ? [windowPid] : [];
  while (todo.length) {
    for (const c of children.get(todo.pop()) || []) {
      try {
        if (readFileSync(`/proc/${c}/comm`, 'utf8').startsWith('WebKitWebProces')) return c;
      } catch { /* gone */ }
      todo.push(c);
    }
  }
  throw new Error('the window\'s web process was not found');
}

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime, in clock ticks of 1/100 s
}

try {
  const launcher = join(work, 'norvane');
  const home = join(work, 'home');
  mkdirSync(home, { recursive: true });
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  writeFileSync(launcher, `#!/bin/sh\nHOME=${quote(home)} NRV_DATA_DIR=${quote(dataDir)} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.AppMarkdown');
  await driver.manage().setTimeouts({ script: 600000 });
  const web = webProcess();
  if (process.env.NRV_BENCH_RENDERER) {
    // Evaluated by the driver (the page's own policy admits no script text), under a name of
    // its own so the page keeps its renderer.
    const source = readFileSync(process.env.NRV_BENCH_RENDERER, 'utf8').replace('window.AppMarkdown =', 'window.__benchMarkdown =');
    await driver.executeScript(source);
    console.log(`renderer: ${process.env.NRV_BENCH_RENDERER}`);
  }
  const renderer = process.env.NRV_BENCH_RENDERER ? 'window.__benchMarkdown' : 'window.AppMarkdown';
  console.log(`engine: ${await driver.executeScript('return navigator.userAgent;')}`);
  console.log(`load average at the start: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`reference (the machine's speed now): ${await driver.executeScript(REFERENCE)}`);

  for (const [name, make] of SHAPES) {
    if (!name.includes(filter)) continue;
    const r = await sweep(async (size) => {
      await driver.executeScript(`window.__benchText = (${make.toString()})(arguments[0]);`, size);
      const cpu0 = cpuSeconds(web);
      const seconds = await driver.executeScript(`const t0 = performance.now();
        window.__benchHtml = ${renderer}.render(window.__benchText);
        return (performance.now() - t0) / 1000;`);
      const cpu = cpuSeconds(web) - cpu0;
      let parse = null;
      if (size >= GOAL_SIZE) {
        parse = await driver.executeScript(`const t0 = performance.now();
          document.createElement('div').innerHTML = window.__benchHtml;
          return (performance.now() - t0) / 1000;`);
      }
      await driver.executeScript('window.__benchText = window.__benchHtml = null;');
      return { seconds, [EXTRA[0]]: cpu, [EXTRA[1]]: parse };
    }, { start: GOAL_SIZE >> 8 });
    results[name] = r;
    const line = row(name, r, EXTRA);
    rows.push(line);
    console.log(line);
  }
  console.log(`load average at the end: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
} finally {
  if (driver) await driver.quit().catch(() => {});
}

console.log('\n' + header(EXTRA));
for (const line of rows) console.log(line);
console.log(JSON.stringify(results));
