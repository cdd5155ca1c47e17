// How long the window's page takes to start: NRV_BENCH_LAUNCHES launches (default 8) of the real
// window on an empty data directory, each timed by the page itself from its navigation's start
// to the end of DOMContentLoaded (every page script has run by then) and to the end of its load
// event. Prints each figure's range and median.
//
// Run through bench/startup/run (it provides the window, the driver and the program).
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scratchDir, startSession, waitForPage } from '../../tests/e2e/lib/harness.mjs';

const LAUNCHES = Number(process.env.NRV_BENCH_LAUNCHES || 8);
const program = process.env.NRV_E2E_NORVANE;
const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;

const figures = [];
for (let i = 0; i < LAUNCHES; i++) {
  const work = scratchDir('startup-bench');
  const home = join(work, 'home');
  mkdirSync(home);
  const launcher = join(work, 'norvane');
  writeFileSync(launcher,
    `#!/bin/sh\nHOME=${quote(home)} NRV_DATA_DIR=${quote(join(work, 'data'))} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  const driver = await startSession(launcher);
  try {
    await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!App.state.appInfo');
    figures.push(await driver.executeScript(`const n = performance.getEntriesByType('navigation')[0];
      return { scripts: n.domContentLoadedEventEnd, load: n.loadEventEnd };`));
  } finally {
    await driver.quit();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const line = (label, xs) =>
  `${label.padEnd(34)} ${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)} ms, median ${median(xs).toFixed(0)} ms`;
console.log(`window start-up, ${LAUNCHES} launches`);
console.log(line('every page script has run:', figures.map((f) => f.scripts)));
console.log(line('page loaded:', figures.map((f) => f.load)));
