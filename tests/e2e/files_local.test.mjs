// The file page on this computer in the real window, through the local file commands: browse,
// edit and save, a stale save refused as ECONFLICT, uploads and downloads with their progress,
// the file actions and a folder of 100000 entries (the steps are shared with the remote side).
import { before, after } from 'node:test';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { scratchDir } from './lib/harness.mjs';
import { pageHelpers, defineFilePageTests, showLocalFiles, startWindow, writeBigFolder } from './lib/files-page.mjs';

const work = scratchDir('files-local');
const home = join(work, 'home');
const root = join(home, 'scratch');
const downloads = join(work, 'downloads');
let driver;
const { until } = pageHelpers(() => driver);

before(async () => {
  writeBigFolder(join(root, 'big'));
  mkdirSync(downloads, { recursive: true });
  driver = await startWindow(work, { HOME: home, NRV_DATA_DIR: join(work, 'data'), NRV_DOWNLOAD_DIR: downloads });
  await showLocalFiles(driver);
  await until(`App.state.cwd === ${JSON.stringify(home)} && !!document.querySelector('#tree-pane .tree-node')`, 'the home folder is listed');
});

after(async () => {
  if (driver) await driver.quit();
});

defineFilePageTests({ prefix: 'local', driver: () => driver, target: () => 'local', root, work, downloads });
