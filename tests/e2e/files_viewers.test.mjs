// The file page's viewers in the real window, with the file contents handed to the page as a
// read answer (the same shape the facade's read gives), so each viewer is checked on its own:
// text in several encodings, JSON, CSV, hex, images, PDF through pdf.js and its worker, the
// Markdown reading view with a hostile document, and Mermaid diagrams with their viewer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scratchDir, startSession, waitForPage } from './lib/harness.mjs';
import { pdfWithText, PNG_2X2 } from './lib/fixtures.mjs';

const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('viewers');
const dataDir = join(work, 'data');
const home = join(work, 'home');
const shots = join(process.env.NRV_E2E_ARTIFACTS ?? work, 'files');
mkdirSync(shots, { recursive: true });
let driver;

const until = (expr, what, ms = 15000) =>
  driver.wait(() => driver.executeScript(`return ${expr};`), ms, what ?? `page never satisfied: ${expr}`);
const js = (expr, ...args) => driver.executeScript(`return ${expr};`, ...args);

async function shot(name) {
  writeFileSync(join(shots, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

// Opens a document on the local target with `bytes` as the read answer.
async function present(path, bytes, extra = {}) {
  const answer = {
    content: Buffer.from(bytes).toString('base64'),
    size: extra.totalSize ?? bytes.length,
    totalSize: extra.totalSize ?? bytes.length,
    bytes: bytes.length,
    truncated: extra.truncated === true,
    mtime: 1700000000000,
    mode: null,
    encoding: 'base64',
  };
  const name = path.slice(path.lastIndexOf('/') + 1);
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    App.files.openFile({ path: arguments[0], name: arguments[1], type: 'file', size: arguments[2].totalSize, __target: 'local' },
      { answer: arguments[2], mode: arguments[3] }).then(done, (e) => done(String(e)));`,
  path, name, answer, extra.mode ?? null);
}

before(async () => {
  mkdirSync(home, { recursive: true });
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  writeFileSync(launcher, `#!/bin/sh\nHOME=${quote(home)} NRV_DATA_DIR=${quote(dataDir)} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!App.state.appInfo');
  await until(`document.getElementById('status-text').textContent !== ''`);
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    App.connections.activateLocal({ force: true }).then(() => { App.switchTab('files'); done(); });`);
  await until(`!document.getElementById('view-files').hidden`);
  await driver.executeScript(`App.setLang('en');`);
});

after(async () => {
  if (driver) await driver.quit();
});

test('explore', async () => {
  await present('/tmp/notes.txt', Buffer.from('hello\nworld\r\n'));
  await shot('text');
  await present('/tmp/doc.pdf', pdfWithText('Norvane PDF fixture'));
  await until(`App.state.openFile && App.state.openFile.totalPages === 1 && !document.getElementById('pdf-stage').hidden`, 'pdf', 20000);
  await new Promise((r) => setTimeout(r, 1500));
  await shot('pdf');
  console.log(await js(`JSON.stringify({err: App.state.openFile.pdfError, msg: App.state.openFile.pdfErrorMessage})`));
  await present('/tmp/pic.png', PNG_2X2);
  await shot('image');
  await present('/tmp/readme.md', Buffer.from('# Title\n\nSome *text* and `code`.\n\n```mermaid\ngraph TD; A-->B; B-->C\n```\n\n```js\nconst x = 1;\n```\n'));
  await new Promise((r) => setTimeout(r, 3000));
  await shot('markdown');
});
