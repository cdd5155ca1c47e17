// The Markdown renderer (AppMarkdown.render) over the hostile shapes in the window's engine:
// the real window's page renders each shape, made inside the page, at doubling sizes up to
// 1 MiB (see sweep.mjs). Beside the render time, the time the engine takes to parse the
// rendered HTML into a detached element at 1 MiB (what the reading view does next).
//
// Run through bench/markdown/run (it provides the window and the driver). NRV_BENCH_SHAPES
// keeps only the shapes whose name holds that text; NRV_BENCH_RENDERER names a renderer
// script to measure in the window's engine instead of the window's own (a change tried
// without a build).
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scratchDir, startSession, waitForPage } from '../../tests/e2e/lib/harness.mjs';
import { SHAPES } from './shapes.mjs';
import { GOAL_SIZE, HEADER, row, sweep } from './sweep.mjs';

const program = process.env.NRV_E2E_NORVANE;
const filter = process.env.NRV_BENCH_SHAPES || '';
const work = scratchDir('markdown-bench');
let driver;
const rows = [];
const results = {};

try {
  const launcher = join(work, 'norvane');
  const home = join(work, 'home');
  mkdirSync(home, { recursive: true });
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  writeFileSync(launcher, `#!/bin/sh\nHOME=${quote(home)} NRV_DATA_DIR=${quote(join(work, 'data'))} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.AppMarkdown');
  await driver.manage().setTimeouts({ script: 600000 });
  if (process.env.NRV_BENCH_RENDERER) {
    // Evaluated by the driver (the page's own policy admits no script text), under a name of
    // its own so the page keeps its renderer.
    const source = readFileSync(process.env.NRV_BENCH_RENDERER, 'utf8').replace('window.AppMarkdown =', 'window.__benchMarkdown =');
    await driver.executeScript(source);
    console.log(`renderer: ${process.env.NRV_BENCH_RENDERER}`);
  }
  const renderer = process.env.NRV_BENCH_RENDERER ? 'window.__benchMarkdown' : 'window.AppMarkdown';
  const engine = await driver.executeScript('return navigator.userAgent;');
  console.log(`engine: ${engine}`);

  for (const [name, make] of SHAPES) {
    if (!name.includes(filter)) continue;
    let parse = null;
    const r = await sweep(async (size) => {
      const t = await driver.executeScript(`
        const text = (${make.toString()})(arguments[0]);
        const t0 = performance.now();
        const html = ${renderer}.render(text);
        const t1 = performance.now();
        let parse = null;
        if (arguments[1]) {
          document.createElement('div').innerHTML = html;
          parse = (performance.now() - t1) / 1000;
        }
        return { render: (t1 - t0) / 1000, parse, chars: text.length, html: html.length };`, size, size >= GOAL_SIZE);
      if (t.parse !== null) parse = t.parse;
      return t.render;
    }, { start: GOAL_SIZE >> 8 });
    results[name] = { ...r, parse };
    const line = row(name, r) + ` ${parse === null ? '-' : parse.toFixed(3) + ' s'} |`;
    rows.push(line);
    console.log(line);
  }
} finally {
  if (driver) await driver.quit().catch(() => {});
}

console.log('\n' + HEADER.replace(' |\n|', ' | HTML parse |\n|---|'));
for (const line of rows) console.log(line);
console.log(JSON.stringify(results));
