// The file page's working steps in the real window, written once for both targets: a folder
// of the target is browsed, a text file is edited and saved, a save over a file that changed
// meanwhile is refused as ECONFLICT and overwritten on request, files are uploaded and
// downloaded with their progress, and the tree draws a folder of 100000 entries as virtual
// rows. Both targets' files lie on this machine, so the steps check them directly. `ctx`:
//   ctx.prefix          names the tests and their screenshots
//   ctx.driver()        the WebDriver session (after the caller's `before`)
//   ctx.target()        the target id the page shows ("local" or a connection id)
//   ctx.root            the absolute path of a scratch folder the target sees
//   ctx.work            this test's own scratch folder on this machine
//   ctx.downloads       the local download directory
//   ctx.shared(path)    optional: makes a folder or file that a step wrote usable by the target
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, closeSync, mkdirSync, openSync, readFileSync, writeFileSync, existsSync, utimesSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { collapseTransferPanel, startSession, waitForPage } from './harness.mjs';
import { pngGradient } from './fixtures.mjs';

// Starts the window program with `env` (its standard error appended to `log` when given) and
// waits until the page has booted; the transfer station panel is collapsed unless
// `options.transferPanel`.
export async function startWindow(work, env, log, options = {}) {
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${String(s).replaceAll("'", `'\\''`)}'`;
  const vars = Object.entries(env).map(([k, v]) => `${k}=${quote(v)}`).join(' ');
  writeFileSync(launcher, `#!/bin/sh\n${vars} exec ${quote(process.env.NRV_E2E_NORVANE)} "$@"${log ? ` 2>>${quote(log)}` : ''}\n`);
  chmodSync(launcher, 0o755);
  const driver = await startSession(launcher);
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!App.state.appInfo');
  await driver.wait(() => driver.executeScript(`return document.getElementById('status-text').textContent !== '';`), 10000);
  if (!options.transferPanel) await collapseTransferPanel(driver);
  return driver;
}

// Makes this computer the workspace, in English, with the file page shown.
export async function showLocalFiles(driver) {
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    App.connections.activateLocal({ force: true }).then(() => { App.setLang('en'); App.switchTab('files'); done(); });`);
  await driver.wait(() => driver.executeScript(`return !document.getElementById('view-files').hidden;`), 10000);
}

// Helpers of a test that drives the page. `call` runs an async function body in the page and
// answers its result (or "failed: " and the error's message); `frames` waits for two paints;
// `setLang` switches the page's language and waits until the page carries it; `savePassword-
// Connection` saves a host of the fixtures' sshd by its password user and answers its id.
export function pageHelpers(driverOf) {
  const d = () => driverOf();
  const until = (expr, what, ms = 20000) =>
    d().wait(() => d().executeScript(`return ${expr};`), ms, what ?? `page never satisfied: ${expr}`);
  const js = (expr, ...args) => d().executeScript(`return ${expr};`, ...args);
  const run = (statements, ...args) => d().executeScript(statements, ...args);
  const $ = (css) => d().findElement(By.css(css));
  const text = (id) => js(`document.getElementById(${JSON.stringify(id)}).textContent`);
  const row = (path) => `#tree-pane .tree-node[data-path=${JSON.stringify(path)}]`;
  const call = (body, ...args) => d().executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async () => { ${body} })().then(done, (e) => done('failed: ' + (e && e.message || e)));`, ...args);
  const frames = () => d().executeAsyncScript('requestAnimationFrame(() => requestAnimationFrame(arguments[arguments.length - 1]));');
  const setLang = async (lang) => {
    await run('App.setLang(arguments[0]);', lang);
    await until(`document.documentElement.lang === ${JSON.stringify(lang === 'en' ? 'en' : 'zh-CN')}`);
    await frames();
  };
  const savePasswordConnection = (server, name) => call(`const [s, name] = arguments;
    const saved = await api.connections.save({ name, host: s.host, port: s.port, username: s.user,
      authType: 'password', password: s.password, hostKeyPolicy: 'tofu', homeDir: null });
    await App.connections.refresh();
    return saved.id || App.state.connections.find((c) => c.port === s.port).id;`, server, name);
  return { until, js, run, $, text, row, call, frames, setLang, savePasswordConnection };
}

// The big folder the steps browse: BIG_FOLDERS folders then files, BIG_ENTRIES entries in all,
// named so that the listing's order (folders first, then by name) is their numbers' order.
export const BIG_ENTRIES = 100000;
const BIG_FOLDERS = 1000;
const bigName = (i) => (i < BIG_FOLDERS ? `dir-${String(i).padStart(5, '0')}` : `file-${String(i - BIG_FOLDERS).padStart(5, '0')}.txt`);
const BIG_NAMES = Array.from({ length: BIG_ENTRIES }, (_, i) => bigName(i));
export function writeBigFolder(dir) {
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < BIG_ENTRIES; i++) {
    if (i < BIG_FOLDERS) mkdirSync(join(dir, bigName(i)));
    else closeSync(openSync(join(dir, bigName(i)), 'w'));
  }
}

// The lines `line(1)`, `line(2)`, ... until they hold `size` characters with their line ends.
function linesUpTo(size, line) {
  const lines = [];
  for (let i = 1, held = 0; held < size; i++) {
    const l = line(i);
    lines.push(l);
    held += l.length + 1;
  }
  return lines;
}

// A screenshot of the window, written as NAME.png into `dir`.
export function screenshots(driverOf, dir) {
  mkdirSync(dir, { recursive: true });
  return async (name) => writeFileSync(join(dir, `${name}.png`), Buffer.from(await driverOf().takeScreenshot(), 'base64'));
}

// Measures of a text in the page, as a script to put before an expression: `rect(e)` (its box),
// `lines(e)` (how many lines its text takes) and `whole(e)` (its text is no wider than its box,
// to the fraction of a pixel: a label a tenth of a pixel too narrow is drawn cut, with an
// ellipsis).
export const TEXT_MEASURES = `
  const rect = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height }; };
  const lines = (e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    return new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  };
  const whole = (e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const cs = getComputedStyle(e);
    const box = e.getBoundingClientRect().width - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) -
      parseFloat(cs.borderLeftWidth) - parseFloat(cs.borderRightWidth);
    return e.scrollWidth <= e.clientWidth + 1 && range.getBoundingClientRect().width <= box + 0.01;
  };
`;

const sha = (b) => createHash('sha256').update(b).digest('hex');

// Writes below `root` (with `mtimeSec` as its modification time when given), handing every
// new folder and the file to `shared`.
function writeBelow(root, rel, data, mtimeSec, shared) {
  const file = join(root, rel);
  mkdirSync(dirname(file), { recursive: true });
  if (shared) for (let d = dirname(file); d.length > root.length; d = dirname(d)) shared(d);
  writeFileSync(file, data);
  if (shared) shared(file);
  if (mtimeSec) utimesSync(file, mtimeSec, mtimeSec);
}

export function defineFilePageTests(ctx) {
  const { until, js, run, $, text, row, frames, call } = pageHelpers(ctx.driver);
  const shots = join(process.env.NRV_E2E_ARTIFACTS ?? ctx.work, 'files');
  const shot = async (name) => {
    mkdirSync(shots, { recursive: true });
    writeFileSync(join(shots, `${ctx.prefix}-${name}.png`), Buffer.from(await ctx.driver().takeScreenshot(), 'base64'));
  };
  ctx = Object.assign({
    png: pngGradient(64, 40),
    write: (rel, data, mtimeSec) => writeBelow(ctx.root, rel, data, mtimeSec, ctx.shared),
    read: (rel) => readFileSync(join(ctx.root, rel)),
    exists: (rel) => existsSync(join(ctx.root, rel)),
  }, ctx);
  const path = (rel) => (rel ? ctx.root + '/' + rel : ctx.root);
  const go = async (p, ms) => {
    const input = await $('#path-input');
    await input.clear();
    await input.sendKeys(p, Key.ENTER);
    await until(`App.state.cwd === ${JSON.stringify(p)} && !document.querySelector('#tree-pane .tree-note.loading')`, `never listed ${p}`, ms);
  };
  // Types at the end of the editor's text, as a user would after clicking below the last line.
  const typeAtEnd = async (value) => {
    const box = await js(`(() => { const r = document.getElementById('editor').getBoundingClientRect();
      return { x: Math.round(r.left + 40), y: Math.round(r.bottom - 12) }; })()`);
    await ctx.driver().actions().move({ x: box.x, y: box.y }).click().perform();
    await ctx.driver().actions().sendKeys(...value.split(/(\n)/).filter((p) => p).map((p) => (p === '\n' ? Key.ENTER : p))).perform();
  };
  const dismissToasts = () => js(`document.getElementById('toasts').replaceChildren()`);
  // The next open's hand-over of its whole read to the view waits until the test calls
  // `window.__nrvHeld()`, so that the first part can be looked at and acted on meanwhile.
  const holdWholeRead = () => run(`const open = App.files.openFile;
    window.__nrvHeld = null;
    App.files.openFile = function (entry, options) {
      if (!options || !options.answer) return open.call(this, entry, options);
      return new Promise((resolve) => {
        window.__nrvHeld = () => {
          App.files.openFile = open;
          resolve(open.call(this, entry, options));
        };
      });
    };`);
  const modalTitle = () => js(`document.getElementById('modal-overlay').hidden ? null : document.querySelector('#modal h3').textContent`);

  test(`${ctx.prefix}: a folder is browsed in the tree, its subfolder opened in place`, async () => {
    ctx.write('browse/readme.md', '# Scratch\n\nSee [notes](../notes.txt) and ![picture](img/dot.png).\n');
    ctx.write('browse/img/dot.png', ctx.png);
    ctx.write('notes.txt', 'first line\nsecond line\n');
    ctx.write('data.csv', 'a,b\n1,2\n');
    await go(ctx.root);
    assert.match(await text('status-right'), new RegExp(`^\\d+ items · ${ctx.root.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
    assert.deepEqual(await js(`[...document.querySelectorAll('#tree-pane .tree-node')].map((r) => r.dataset.kind + ':' + r.dataset.name).slice(0, 2)`),
      ['dir:big', 'dir:browse']);
    await $(row(path('browse'))).click();
    await until(`document.querySelector(${JSON.stringify(row(path('browse/readme.md')))})`, 'the subfolder lists its files');
    await $(row(path('browse/img'))).click();
    await until(`document.querySelector(${JSON.stringify(row(path('browse/img/dot.png')))})`);
    assert.equal(await js(`document.querySelector(${JSON.stringify(row(path('browse/img/dot.png')))}).style.getPropertyValue('--depth')`), '2');
    await shot('browse');
  });

  test(`${ctx.prefix}: the multi-selection takes files by Ctrl and Shift, never folders, and a plain folder click clears it`, async () => {
    const ctrl = async (css) => ctx.driver().actions().keyDown(Key.CONTROL).click(await $(css)).keyUp(Key.CONTROL).perform();
    const shift = async (css) => ctx.driver().actions().keyDown(Key.SHIFT).click(await $(css)).keyUp(Key.SHIFT).perform();
    const selected = () => js(`App.files.selectedEntries().map((e) => e.name)`);
    await ctrl(row(path('browse/readme.md')));
    await ctrl(row(path('data.csv')));
    assert.deepEqual(await selected(), ['readme.md', 'data.csv']);
    assert.equal(await js(`App.state.openFile`), null, 'a Ctrl-click opens nothing');
    await ctrl(row(path('browse')));
    assert.deepEqual(await selected(), ['readme.md', 'data.csv'], 'a folder never joins');
    await shift(row(path('notes.txt')));
    assert.deepEqual(await selected(), ['readme.md', 'data.csv', 'notes.txt']);
    assert.equal(await text('btn-transfer-add'), 'Add to station (3)');
    assert.equal(await js(`document.getElementById('btn-transfer-add').disabled`), false);
    // The anchor lies in a folder that closes: a Shift-click then takes the clicked row alone.
    await ctrl(row(path('browse/img/dot.png')));
    await $(row(path('browse'))).click();
    assert.deepEqual(await selected(), [], 'a plain click on a folder clears the selection');
    await shift(row(path('data.csv')));
    assert.deepEqual(await selected(), ['data.csv']);
    await $(row(path('browse'))).click();
    await until(`document.querySelector(${JSON.stringify(row(path('browse/img/dot.png')))})`);
    assert.equal(await text('btn-transfer-add'), 'Add to station');
    assert.equal(await js(`document.getElementById('btn-transfer-add').disabled`), true);
  });

  test(`${ctx.prefix}: a Markdown file reads its picture and follows its file link on the same target`, async () => {
    await $(row(path('browse/readme.md'))).click();
    await until(`App.state.openFile && App.state.openFile.path === ${JSON.stringify(path('browse/readme.md'))} && App.state.openFile.mdMode === 'preview'`);
    await until(`document.querySelector('#markdown-preview img.md-img[src^="data:image/png;base64,"]')`, 'the picture was read from the target');
    await shot('markdown');
    await $('#markdown-preview a.md-file-link').click();
    await until(`App.state.openFile && App.state.openFile.path === ${JSON.stringify(path('notes.txt'))}`, 'the link opened the file');
  });

  test(`${ctx.prefix}: a text file opens in the editor and saves`, async () => {
    await dismissToasts();
    await $(row(path('notes.txt'))).click();
    await until(`App.state.openFile && App.state.openFile.path === ${JSON.stringify(path('notes.txt'))} && !App.state.openFile.readOnly`);
    assert.equal(await js(`App.files.editorText()`), 'first line\nsecond line\n');
    await typeAtEnd('third line\n');
    await until(`App.state.openFile.dirty`);
    await shot('editor');
    await ctx.driver().actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
    await until(`!App.state.openFile.dirty && document.getElementById('status-text').textContent === 'Saved'`, 'the save finished');
    assert.equal(ctx.read('notes.txt').toString(), 'first line\nsecond line\nthird line\n');
    assert.ok(await js(`[...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Saved notes.txt'))`));
  });

  test(`${ctx.prefix}: a save over a file changed since it was opened is refused as ECONFLICT, then overwritten on request`, async () => {
    await dismissToasts();
    const opened = await js(`App.state.openFile.mtime`);
    // Another program changes the file: other bytes, another modification time.
    ctx.write('notes.txt', 'changed elsewhere\n', Math.floor(opened / 1000) + 120);
    const direct = await ctx.driver().executeAsyncScript(`const done = arguments[arguments.length - 1];
      api.fs.write(arguments[0], arguments[1], 'x', { expectedMtime: arguments[2] }).then(() => done('written'), (e) => done(App.errCode(e)));`,
    ctx.target(), path('notes.txt'), opened);
    assert.equal(direct, 'ECONFLICT', 'the backend refuses a stale expectedMtime');
    assert.equal(ctx.read('notes.txt').toString(), 'changed elsewhere\n');
    await typeAtEnd('mine\n');
    await $('#btn-save').click();
    await until(`!document.getElementById('modal-overlay').hidden`, 'the conflict question');
    assert.equal(await modalTitle(), 'File changed');
    assert.equal(await js(`document.querySelector('#modal .confirm-msg').textContent`),
      '"notes.txt" was modified by another process after you opened it. Overwriting discards those changes.');
    assert.equal(await js(`[...document.querySelectorAll('.toast.error')].length`), 0, 'no error toast for a conflict');
    await shot('conflict');
    await $('#confirm-cancel').click();
    assert.equal(ctx.read('notes.txt').toString(), 'changed elsewhere\n', 'cancel writes nothing');
    assert.equal(await js(`App.state.openFile.dirty`), true, 'the text stays in the editor');
    await $('#btn-save').click();
    await until(`!document.getElementById('modal-overlay').hidden`);
    await $('#confirm-ok').click();
    await until(`!App.state.openFile.dirty`, 'overwrite saved');
    assert.equal(ctx.read('notes.txt').toString(), 'first line\nsecond line\nthird line\nmine\n');
  });

  test(`${ctx.prefix}: a text of nearly 8 MiB opens editable with only its rows in view; a far line is edited and saved whole`, async () => {
    await dismissToasts();
    const lines = linesUpTo(8300000,
      (i) => `line ${String(i).padStart(6, '0')} of the big text, with words to fill it up to a long row ${'.'.repeat(i % 40)}`);
    const original = lines.join('\n') + '\n';
    ctx.write('big-text.txt', original);
    await go(ctx.root);
    await until(`document.querySelector(${JSON.stringify(row(path('big-text.txt')))})`, 'the folder was listed again');
    await $(row(path('big-text.txt'))).click();
    await until(`App.state.openFile && App.state.openFile.path === ${JSON.stringify(path('big-text.txt'))} && !App.state.openFile.readOnly`,
      'the big text opened editable', 60000);
    const drawn = () => js(`document.querySelectorAll('#editor .editor-row').length`);
    assert.ok((await drawn()) < 200, `rows drawn: ${await drawn()}`);
    assert.equal(await js(`document.querySelector('#editor .editor-row').textContent`), lines[0]);
    // Scrolled far down, the rows there are drawn and numbered.
    const far = 90000;
    await run(`const e = document.getElementById('editor'); e.scrollTop = (arguments[0] - 3) * 20;`, far);
    const farRow = `[...document.querySelectorAll('#editor .editor-row')].find((r) => r.textContent === ${JSON.stringify(lines[far - 1])})`;
    await until(`!!${farRow}`, 'the far line is drawn');
    await until(`document.querySelector('#editor-gutter .editor-gutter-lines').textContent.split('\\n').includes('${far}')`);
    assert.ok((await drawn()) < 200);
    const box = await js(`(() => { const r = ${farRow}.getBoundingClientRect(); return { x: Math.round(r.left + 30), y: Math.round(r.top + 10) }; })()`);
    await ctx.driver().actions().move({ x: box.x, y: box.y }).click().perform();
    await ctx.driver().actions().sendKeys(Key.END, ' edited').perform();
    await until(`App.state.openFile.dirty`);
    await shot('big-text');
    await ctx.driver().actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
    await until(`!App.state.openFile.dirty && document.getElementById('status-text').textContent === 'Saved'`, 'the big save finished', 60000);
    lines[far - 1] += ' edited';
    assert.equal(sha(ctx.read('big-text.txt')), sha(Buffer.from(lines.join('\n') + '\n')), 'only the far line changed');
    // Undo takes the edit back; the text is then the saved one less the edit, so it is dirty again.
    await ctx.driver().actions().keyDown(Key.CONTROL).sendKeys('z').keyUp(Key.CONTROL).perform();
    await until(`App.state.openFile.dirty && App.files.editorText().length === ${original.length}`);
    // Redo puts it back: the text is the saved one again, and clean.
    await ctx.driver().actions().keyDown(Key.CONTROL).sendKeys('y').keyUp(Key.CONTROL).perform();
    await until(`!App.state.openFile.dirty`, 'redone to the saved text');
  });

  test(`${ctx.prefix}: a table of 8 MB shows its first rows while the rest is read, read-only until the whole is in, then whole and editable where the reader stood`, async () => {
    await dismissToasts();
    const lines = ['id,name,city,amount,comment',
      ...linesUpTo(8000000, (i) => `${i},"Name ${i}",City ${i % 97},${(i * 3.25).toFixed(2)},"a, quoted ""note"" ${i}"`)];
    const original = lines.join('\n') + '\n';
    ctx.write('big-table.csv', original);
    await go(ctx.root);
    await until(`document.querySelector(${JSON.stringify(row(path('big-table.csv')))})`, 'the folder was listed again');
    // The whole read's hand-over to the view is held until the first part has been looked at.
    await holdWholeRead();
    await $(row(path('big-table.csv'))).click();
    await until(`!!window.__nrvHeld`, 'the whole read came back', 60000);
    const doc = 'App.state.openFile';
    assert.equal(await js(`${doc}.path`), path('big-table.csv'));
    assert.equal(await js(`${doc}.viewMode`), 'csv');
    assert.equal(await js(`${doc}.reading && ${doc}.readOnly`), true);
    const bodyRows = `[...document.querySelectorAll('#structured-body tbody tr:not(.csv-spacer)')]`;
    assert.deepEqual(await js(`${bodyRows}[0].textContent`), '21Name 1City 13.25a, quoted "note" 1');
    const partRows = Number((await text('structured-info')).split(' ')[0]);
    assert.ok(partRows > 500 && partRows < lines.length, `rows counted in the first part: ${partRows}`);
    assert.equal(await js(`document.getElementById('btn-save').hidden`), true);
    assert.equal(await js(`document.getElementById('editor-banner').hidden`), true, 'no notice for a read that goes on');
    assert.equal(await call(`return await App.files.save();`), false, 'a part is never saved');
    await shot('big-table-reading');
    // In its source the part is read-only: what is typed changes nothing.
    await $('#btn-file-view').click();
    await until(`${doc}.viewMode === 'source' && !!document.querySelector('#editor .editor-row')`);
    assert.equal(await js(`document.getElementById('editor-input').readOnly`), true);
    const partText = await js(`App.files.editorText().length`);
    await typeAtEnd('typed into the part');
    assert.equal(await js(`App.files.editorText().length`), partText);
    assert.equal(await js(`${doc}.dirty`), false);
    await run(`document.getElementById('editor').scrollTop = 40 * 20;`);
    await until(`[...document.querySelectorAll('#editor .editor-row')].some((r) => r.textContent.startsWith('45,'))`, 'the part scrolled down');
    const top = await js(`document.getElementById('editor').scrollTop`);
    await run(`window.__nrvHeld();`);
    await until(`!${doc}.reading && !${doc}.readOnly`, 'the whole document is in and editable');
    assert.equal(await js(`${doc}.viewMode`), 'source', 'the view the reader chose stays');
    assert.equal(await js(`document.getElementById('editor').scrollTop`), top, 'and so does the place');
    assert.equal(await js(`App.files.editorText().length`), original.length);
    // The table of the whole: every row counted, and it scrolls down to the last row it keeps.
    await $('#btn-file-view').click();
    await until(`${doc}.viewMode === 'csv'`);
    assert.equal(await text('structured-info'), `${lines.length} rows × 5 columns · comma`);
    assert.equal(await text('structured-state'), `Only the first 500 rows are shown (${lines.length} total)`);
    await run(`const b = document.getElementById('structured-body'); b.scrollTop = b.scrollHeight;`);
    await until(`${bodyRows}.some((r) => r.firstChild.textContent === '500')`, 'the last kept row is drawn');
    await shot('big-table');
    // And its source takes an edit, saved whole.
    await $('#btn-file-view').click();
    await until(`${doc}.viewMode === 'source' && !!document.querySelector('#editor .editor-row')`);
    const seen = await js(`(() => { const e = document.getElementById('editor').getBoundingClientRect();
      const r = [...document.querySelectorAll('#editor .editor-row')].find((x) => x.getBoundingClientRect().top > e.top + 20);
      const b = r.getBoundingClientRect();
      return { text: r.textContent, x: Math.round(b.left + 30), y: Math.round(b.top + 10) }; })()`);
    const edited = seen.text;
    await ctx.driver().actions().move({ x: seen.x, y: seen.y }).click().sendKeys(Key.END, ' edited').perform();
    await until(`${doc}.dirty`);
    await ctx.driver().actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
    await until(`!${doc}.dirty && document.getElementById('status-text').textContent === 'Saved'`, 'the table was saved', 60000);
    lines[lines.indexOf(edited)] += ' edited';
    assert.equal(sha(ctx.read('big-table.csv')), sha(Buffer.from(lines.join('\n') + '\n')), 'only the edited row changed');
  });

  test(`${ctx.prefix}: a JSON tree shown from its first part is taken over by the whole where the reader left it, and grows to the rows a fresh tree shows`, async () => {
    await dismissToasts();
    // 600 records of 9 values each: the first 64 KiB end inside record 88's note, and the whole
    // holds more than the tree's 5000 values.
    const records = [];
    for (let i = 0; i < 600; i++) {
      records.push({ id: i, name: `record ${i}`, tags: ['red', 'green', 'blue'], size: i * 17, note: `note ${i} `.padEnd(600, 'lorem ipsum ') });
    }
    ctx.write('records.json', JSON.stringify(records, null, 2));
    await go(ctx.root);
    await until(`document.querySelector(${JSON.stringify(row(path('records.json')))})`, 'the folder was listed again');
    await holdWholeRead();
    await $(row(path('records.json'))).click();
    await until(`!!window.__nrvHeld`, 'the whole read came back', 60000);
    const doc = 'App.state.openFile';
    assert.equal(await js(`${doc}.viewMode`), 'json');
    assert.equal(await js(`${doc}.reading`), true);
    const recordRows = `[...document.querySelectorAll('#structured-body .json-tree > .json-node > details > .json-children > .json-node')]`;
    const shape = (i) => js(`${recordRows}[${i}].querySelector('.json-shape').textContent`);
    const members = (i) => js(`${recordRows}[${i}].querySelectorAll(':scope > details > .json-children > .json-node').length`);
    const body = `document.getElementById('structured-body')`;
    // The reader opens a closed branch, selects a value and scrolls down until the part's last
    // record is made.
    await $('#structured-body .json-tree > .json-node > details > .json-children > .json-node:nth-child(2) details:not([open]) > summary').click();
    await until(`${recordRows}[1].querySelectorAll(':scope > details > .json-children details[open] .json-node').length === 3`, 'the opened branch made its members');
    await run(`const value = document.querySelector('#structured-body .json-tree > .json-node > details > .json-children > .json-node .json-string');
      const range = document.createRange();
      range.selectNodeContents(value);
      getSelection().removeAllRanges();
      getSelection().addRange(range);`);
    assert.equal(await js(`getSelection().toString()`), '"record 0"');
    for (let i = 0; i < 200 && ((await js(`${recordRows}.length`)) < 89 || (await members(88)) < 4); i++) {
      await run(`${body}.scrollTop = ${body}.scrollHeight;`);
      await frames();
    }
    assert.equal(await js(`${recordRows}.length`), 89);
    assert.equal(await shape(88), '{4}', 'the part cut the last record before its note');
    assert.equal(await js(`document.querySelector('#structured-body .structured-note')`), null);
    const top = await js(`${body}.scrollTop`);
    await run(`window.__nrvHeld();`);
    await until(`!${doc}.reading && !${doc}.readOnly`, 'the whole document is in and editable');
    assert.equal(await js(`${body}.scrollTop`), top, 'the place stays');
    assert.equal(await js(`getSelection().toString()`), '"record 0"', 'and so does the selection');
    assert.equal(await js(`${recordRows}[1].querySelectorAll(':scope > details > .json-children details[open] .json-node').length`), 3, 'and the branch the reader opened');
    assert.equal(await shape(88), '{5}', 'the record the part cut counts all its members');
    assert.equal(await js(`document.querySelector('#structured-body .structured-note').textContent`), 'Too many nodes; only the first 5000 are shown');
    await shot('big-tree');
    // Every row the tree shows, with its level and whether its branch is open.
    const rows = `[...document.querySelectorAll('#structured-body .json-node')].map((n) => {
      let level = 0;
      for (let p = n.parentElement.closest('.json-node'); p; p = p.parentElement.closest('.json-node')) level++;
      const branch = n.querySelector(':scope > details');
      return level + (branch ? (branch.open ? ' open ' : ' closed ') + branch.querySelector(':scope > summary').textContent : ' ' + n.textContent);
    })`;
    // 1 + 9 values per record: 555 whole records, then the 556th with its id, name and tags.
    const madeAll = async () => {
      for (let i = 0; i < 200 && (await js(`${recordRows}.length`)) < 556; i++) {
        await run(`${body}.scrollTop = ${body}.scrollHeight;`);
        await frames();
      }
      assert.equal(await js(`${recordRows}.length`), 556);
    };
    await madeAll();
    assert.equal(await members(88), 5, 'the record the part cut shows all its members');
    const grown = await js(rows);
    // A tree drawn afresh from the whole, with the same branch opened, shows the same rows.
    await $('#btn-file-view').click();
    await until(`${doc}.viewMode === 'source'`);
    await $('#btn-file-view').click();
    await until(`${doc}.viewMode === 'json' && ${recordRows}.length > 0`);
    await $('#structured-body .json-tree > .json-node > details > .json-children > .json-node:nth-child(2) details:not([open]) > summary').click();
    await until(`${recordRows}[1].querySelectorAll(':scope > details > .json-children details[open] .json-node').length === 3`);
    await madeAll();
    assert.deepEqual(await js(rows), grown);
  });

  test(`${ctx.prefix}: uploads show their progress, and an existing name asks before it is replaced`, async () => {
    await dismissToasts();
    await go(ctx.root);
    const big = Buffer.alloc(48 * 1024 * 1024);
    for (let i = 0; i < big.length; i += 4096) big.writeUInt32LE(i * 2654435761 >>> 0, i);
    const local = join(ctx.work, 'upload-big.bin');
    const small = join(ctx.work, 'upload-small.txt');
    writeFileSync(local, big);
    writeFileSync(small, 'small upload\n');
    // The picker is the page's hidden file input: shown just long enough to take the paths.
    const pick = async (paths) => {
      await js(`document.getElementById('upload-input').hidden = false`);
      await (await $('#upload-input')).sendKeys(paths);
      await js(`document.getElementById('upload-input').hidden = true`);
    };
    // The page paints the line at most every quarter second, and a local upload of 48 MB can be
    // over sooner: the files are read at about 20 MB/s while this test looks, so a line mid-way
    // is painted on any machine.
    await run(`const original = Blob.prototype.stream;
      window.__nrvRestoreStream = () => { Blob.prototype.stream = original; };
      Blob.prototype.stream = function () {
        const reader = original.call(this).getReader();
        let owed = 0;
        return new ReadableStream({
          async pull(controller) {
            const r = await reader.read();
            if (r.done) { controller.close(); return; }
            owed += r.value.length;
            if (owed >= 262144) {
              await new Promise((resolve) => setTimeout(resolve, 12 * Math.floor(owed / 262144)));
              owed %= 262144;
            }
            controller.enqueue(r.value);
          },
          cancel: (reason) => reader.cancel(reason),
        });
      };`);
    await pick(`${local}\n${small}`);
    await until(`!document.getElementById('upload-progress').hidden`, 'the progress line shows');
    await until(`/^Uploading upload-big\\.bin · ([1-9]|[1-9]\\d)% · 1\\/2$/.test(document.getElementById('upload-progress-text').textContent)`,
      'progress mid-way', 60000);
    await shot('upload-progress');
    await until(`[...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Uploaded 2 file(s)'))`, 'the upload finished', 120000);
    await run(`window.__nrvRestoreStream();`);
    assert.equal(await js(`document.getElementById('upload-progress').hidden`), true);
    assert.equal(sha(ctx.read('upload-big.bin')), sha(big));
    assert.equal(ctx.read('upload-small.txt').toString(), 'small upload\n');
    await until(`document.querySelector(${JSON.stringify(row(path('upload-big.bin')))})`, 'the folder was listed again');
    await shot('upload-done');
    writeFileSync(small, 'replaced\n');
    await pick(small);
    await until(`!document.getElementById('modal-overlay').hidden`, 'the exists question');
    assert.equal(await modalTitle(), 'Remote file exists');
    await $('#confirm-ok').click();
    await until(`[...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Uploaded 1 file(s)'))`);
    assert.equal(ctx.read('upload-small.txt').toString(), 'replaced\n');
  });

  test(`${ctx.prefix}: a download lands in the download directory, and an existing copy asks first`, async () => {
    await dismissToasts();
    await $(row(path('upload-big.bin'))).click();
    await until(`App.state.selected === ${JSON.stringify(path('upload-big.bin'))}`);
    await $('#btn-download').click();
    await until(`[...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Downloaded to '))`, 'the download finished', 60000);
    // The toast lives 4.2 s: read it before hashing 96 MB, which takes longer on a loaded machine.
    assert.ok(await js(`[...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Downloaded (48.0 MB)'))`));
    const saved = join(ctx.downloads, 'upload-big.bin');
    assert.equal(existsSync(saved), true);
    assert.equal(sha(readFileSync(saved)), sha(ctx.read('upload-big.bin')));
    assert.equal(await text('status-right'), `Download directory ${ctx.downloads}`);
    await shot('download');
    // The first toast may have run out by the time the second download ends: wait for a new one.
    await dismissToasts();
    await $('#btn-download').click();
    await until(`!document.getElementById('modal-overlay').hidden`, 'the exists question');
    assert.equal(await modalTitle(), 'Local file exists');
    await $('#confirm-ok').click();
    await until(`[...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Downloaded to '))`, 'downloaded again', 60000);
  });

  test(`${ctx.prefix}: new folder, new file (a taken name refused), rename and delete`, async () => {
    await dismissToasts();
    const answer = async (value) => {
      await until(`!document.getElementById('modal-overlay').hidden && document.getElementById('prompt-input')`);
      const input = await $('#prompt-input');
      await input.clear();
      await input.sendKeys(value, Key.ENTER);
    };
    await $('#btn-new-dir').click();
    await answer('made');
    await until(`document.querySelector(${JSON.stringify(row(path('made')))})`);
    await $('#btn-new-file').click();
    await answer('notes.txt');
    await until(`[...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('File already exists'))`);
    assert.equal(ctx.read('notes.txt').toString(), 'first line\nsecond line\nthird line\nmine\n', 'the taken name kept its content');
    await $('#btn-new-file').click();
    await answer('fresh.txt');
    await until(`App.state.openFile && App.state.openFile.path === ${JSON.stringify(path('fresh.txt'))}`);
    assert.equal(ctx.read('fresh.txt').length, 0);
    await $(row(path('fresh.txt'))).click();
    await $('#btn-rename').click();
    await answer('renamed.txt');
    await until(`document.querySelector(${JSON.stringify(row(path('renamed.txt')))}) && !App.state.openFile`);
    assert.equal(ctx.exists('fresh.txt'), false);
    await $(row(path('made'))).click();
    await $('#btn-delete').click();
    await until(`!document.getElementById('modal-overlay').hidden`);
    assert.equal(await js(`document.querySelector('#modal .confirm-msg').textContent`),
      'Delete "made"? The folder and its contents will be deleted recursively. This cannot be undone.');
    await $('#confirm-ok').click();
    await until(`!document.querySelector(${JSON.stringify(row(path('made')))})`);
    assert.equal(ctx.exists('made'), false);
  });

  test(`${ctx.prefix}: a folder of ${BIG_ENTRIES} entries is listed and drawn as virtual rows, the right ones wherever it scrolls`, async () => {
    await dismissToasts();
    await go(path('big'), 120000);
    assert.equal(await text('status-right'), `${BIG_ENTRIES} items · ${path('big')}`);
    // The listing came beside its reply, in a memory file: the window says so when an answer
    // goes inside after all.
    const said = readFileSync(join(process.env.NRV_E2E_WORK, 'driver.log'), 'utf8');
    assert.ok(!said.includes('did not go beside its reply'), said.slice(-2000));
    // The rows drawn: a run of the listing in its order around what the pane shows, never all.
    const drawn = () => js(`(() => {
      const pane = document.getElementById('tree-pane');
      const h = parseFloat(getComputedStyle(pane).getPropertyValue('--tree-row-h'));
      const pad = parseFloat(getComputedStyle(pane).paddingTop);
      const rows = [...pane.querySelectorAll('.tree-node')];
      const box = pane.getBoundingClientRect();
      const shown = rows.filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom; });
      return { names: rows.map((r) => r.dataset.name), shown: shown.map((r) => r.dataset.name), top: Math.max(0, Math.floor((pane.scrollTop - pad) / h)) };
    })()`);
    const scrollTo = async (row) => {
      await run(`const p = document.getElementById('tree-pane'), s = getComputedStyle(p);
        p.scrollTop = parseFloat(s.paddingTop) + arguments[0] * parseFloat(s.getPropertyValue('--tree-row-h'));`, row);
      await frames();
    };
    const expectRun = (got, where) => {
      assert.ok(got.names.length > 10 && got.names.length < 150, `${where}: rows drawn: ${got.names.length}`);
      const first = BIG_NAMES.indexOf(got.names[0]);
      assert.deepEqual(got.names, BIG_NAMES.slice(first, first + got.names.length), `${where}: the rows drawn follow the listing`);
      assert.ok(got.shown.length > 5, `${where}: rows shown: ${got.shown.length}`);
      assert.equal(got.shown[0], BIG_NAMES[got.top], `${where}: the first row shown is the one scrolled to`);
    };
    expectRun(await drawn(), 'at the top');
    assert.equal((await drawn()).shown[0], 'dir-00000');
    for (const row of [999, 1000, 54321, BIG_ENTRIES - 20]) {
      await scrollTo(row);
      expectRun(await drawn(), `at row ${row}`);
    }
    await run(`const p = document.getElementById('tree-pane'); p.scrollTop = p.scrollHeight;`);
    const last = BIG_NAMES[BIG_ENTRIES - 1];
    await until(`document.querySelector(${JSON.stringify(row(path('big/' + last)))})`, 'the last entry is drawn at the end');
    expectRun(await drawn(), 'at the end');
    // A range selection over rows that are not drawn still counts every row between.
    await $(row(path('big/' + last))).click();
    await scrollTo(BIG_ENTRIES - 300);
    const from = BIG_NAMES[BIG_ENTRIES - 300];
    await until(`document.querySelector(${JSON.stringify(row(path('big/' + from)))})`);
    await ctx.driver().actions().keyDown(Key.SHIFT).click(await $(row(path('big/' + from)))).keyUp(Key.SHIFT).perform();
    assert.equal(await js(`App.files.selectedEntries().length`), 300);
    assert.equal(await text('btn-transfer-add'), 'Add to station (300)');
    await shot('big-folder');
  });
}
