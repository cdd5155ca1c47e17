// The file page on this computer in the real window, through the local file commands: browse,
// edit and save, a stale save refused as ECONFLICT, uploads and downloads with their progress,
// the file actions and a folder of 10000 entries (the steps are shared with the remote side).
import { before, after } from 'node:test';
import { chmodSync, existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { scratchDir, startSession, waitForPage } from './lib/harness.mjs';
import { pageHelpers, defineFilePageTests } from './lib/files-page.mjs';
import { pngGradient } from './lib/fixtures.mjs';

const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('files-local');
const home = join(work, 'home');
const root = join(home, 'scratch');
const downloads = join(work, 'downloads');
let driver;
const { until } = pageHelpers(() => driver);

before(async () => {
  mkdirSync(join(root, 'big'), { recursive: true });
  for (let i = 0; i < 10000; i++) writeFileSync(join(root, 'big', `file-${String(i).padStart(5, '0')}.txt`), '');
  mkdirSync(downloads, { recursive: true });
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  writeFileSync(launcher, `#!/bin/sh\nHOME=${quote(home)} NRV_DATA_DIR=${quote(join(work, 'data'))} ` +
    `NRV_DOWNLOAD_DIR=${quote(downloads)} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!App.state.appInfo');
  await until(`document.getElementById('status-text').textContent !== ''`);
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    App.connections.activateLocal({ force: true }).then(() => { App.setLang('en'); App.switchTab('files'); done(); });`);
  await until(`App.state.cwd === ${JSON.stringify(home)} && !!document.querySelector('#tree-pane .tree-node')`, 'the home folder is listed');
});

after(async () => {
  if (driver) await driver.quit();
});

defineFilePageTests({
  prefix: 'local',
  driver: () => driver,
  target: () => 'local',
  root,
  png: pngGradient(64, 40),
  localScratch: work,
  downloads,
  shots: join(process.env.NRV_E2E_ARTIFACTS ?? work, 'files'),
  write(rel, data, mtimeSec) {
    const p = join(root, rel);
    mkdirSync(dirname(p), { recursive: true });
    writeFileSync(p, data);
    if (mtimeSec) utimesSync(p, mtimeSec, mtimeSec);
  },
  read: (rel) => readFileSync(join(root, rel)),
  exists: (rel) => existsSync(join(root, rel)),
});
