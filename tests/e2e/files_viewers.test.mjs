// The file page's viewers in the real window, with each file's contents handed to the page as
// a read answer (the shape the facade's read gives), so every viewer is checked on its own:
// text in several encodings, the large-file preview, JSON, CSV and hex (drawn as virtual rows),
// images, a PDF through pdf.js and its worker with its text extracted, the Markdown reading
// view with a hostile document, and Mermaid diagrams with their viewer. Every viewer leaves a
// screenshot in the artifacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { By, Key } from 'selenium-webdriver';
import { buildToolkitProgram, scratchDir } from './lib/harness.mjs';
import { showLocalFiles, startWindow } from './lib/files-page.mjs';
import { pdfWithText, pngGradient } from './lib/fixtures.mjs';

const work = scratchDir('viewers');
const dataDir = join(work, 'data');
const home = join(work, 'home');
const programLog = join(work, 'norvane.log');
const shots = join(process.env.NRV_E2E_ARTIFACTS ?? work, 'files');
mkdirSync(shots, { recursive: true });
let driver;

const until = (expr, what, ms = 15000) =>
  driver.wait(() => driver.executeScript(`return ${expr};`), ms, what ?? `page never satisfied: ${expr}`);
const js = (expr, ...args) => driver.executeScript(`return ${expr};`, ...args);
const $ = (css) => driver.findElement(By.css(css));
const text = (id) => js(`document.getElementById(${JSON.stringify(id)}).textContent`);
const shown = (id) => js(`(() => { const e = document.getElementById(${JSON.stringify(id)}); return !!e && !e.hidden && e.getClientRects().length > 0; })()`);

async function shot(name) {
  writeFileSync(join(shots, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

function answerOf(bytes, extra = {}) {
  return {
    content: Buffer.from(bytes).toString('base64'),
    size: extra.totalSize ?? bytes.length,
    totalSize: extra.totalSize ?? bytes.length,
    bytes: bytes.length,
    truncated: extra.truncated === true,
    mtime: 1700000000000,
    mode: null,
    encoding: 'base64',
  };
}

// Opens a document of the local target whose read answers `bytes`.
async function present(path, bytes, extra = {}) {
  const answer = answerOf(bytes, extra);
  const result = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [path, answer, mode, size] = arguments;
    App.files.openFile({ path, name: path.slice(path.lastIndexOf('/') + 1), type: 'file', size, __target: 'local' },
      { answer, mode }).then(done, (e) => done('failed: ' + e));`,
  path, answer, extra.mode ?? null, extra.entrySize ?? answer.totalSize);
  assert.equal(result, true, `opening ${path}`);
}

// The same, with bytes made inside the page by `maker` (a function body returning a
// Uint8Array), for contents too large to send through the driver.
async function presentMade(path, maker, extra = {}) {
  const result = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [path, extra] = arguments;
    const bytes = (() => { ${maker} })();
    const reader = new FileReader();
    reader.onload = () => {
      const content = String(reader.result).slice(String(reader.result).indexOf(',') + 1);
      const total = extra.totalSize ?? bytes.length;
      const answer = { content, size: total, totalSize: total, bytes: bytes.length, truncated: !!extra.truncated,
        mtime: 1700000000000, mode: null, encoding: 'base64' };
      App.files.openFile({ path, name: path.slice(path.lastIndexOf('/') + 1), type: 'file', size: total, __target: 'local' },
        { answer }).then(done, (e) => done('failed: ' + e));
    };
    reader.readAsDataURL(new Blob([bytes]));`, path, extra);
  assert.equal(result, true, `opening ${path}`);
}

before(async () => {
  mkdirSync(home, { recursive: true });
  driver = await startWindow(work, { HOME: home, NRV_DATA_DIR: dataDir }, programLog);
  await showLocalFiles(driver);
  // Toasts of the local listing would cover the views in the screenshots.
  await driver.executeScript(`document.getElementById('toasts').replaceChildren();`);
});

after(async () => {
  if (driver) await driver.quit();
});

test('a CRLF text opens editable in the editor, with its gutter, and Tab indents', async () => {
  const notes = Buffer.from('first line\r\nsecond line\r\n\r\nfourth line with a longer text\r\n');
  await present('/work/notes.txt', notes);
  assert.equal(await js(`App.files.editorText()`), 'first line\nsecond line\n\nfourth line with a longer text\n');
  assert.equal(await js(`document.getElementById('editor-input').readOnly`), false);
  assert.match(await text('editor-info'), new RegExp(`^${notes.length} B · \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d · UTF-8 · CRLF$`));
  assert.equal(await shown('btn-save'), true);
  assert.equal(await shown('editor-encoding'), true);
  assert.equal(await shown('editor-banner'), false);
  assert.equal(await text('editor-path'), '/work/notes.txt');
  await until(`document.querySelector('#editor-gutter .editor-gutter-lines')?.textContent.startsWith('1\\n2\\n3\\n4\\n5')`);
  // A click below the last line puts the caret at the end of the text.
  const below = await js(`(() => { const r = document.getElementById('editor').getBoundingClientRect();
    return { x: Math.round(r.left + 40), y: Math.round(r.bottom - 12) }; })()`);
  await driver.actions().move(below).click().perform();
  await driver.actions().sendKeys(Key.END, Key.TAB, 'x').perform();
  assert.equal(await js(`App.files.editorText()`), 'first line\nsecond line\n\nfourth line with a longer text\n  x');
  assert.equal(await js(`App.state.openFile.dirty`), true);
  assert.equal(await shown('editor-modified'), true);
  // The caret blinks, from lit after each move; a still window holds it lit.
  const blink = `(() => { const a = document.querySelector('#editor .editor-caret').getAnimations();
    return a.length === 1 && a[0].playState === 'running' ? a[0].animationName : 'none'; })()`;
  const first = await js(blink);
  assert.match(first, /^caret-blink/);
  await driver.actions().sendKeys(Key.LEFT).perform();
  assert.notEqual(await js(blink), first, 'a move starts the blink again');
  await driver.executeScript(`document.documentElement.classList.add('still');`);
  assert.equal(await js(blink), 'none');
  assert.equal(await js(`getComputedStyle(document.querySelector('#editor .editor-caret')).opacity`), '1');
  await driver.executeScript(`document.documentElement.classList.remove('still');`);
  await driver.actions().sendKeys(Key.END).perform();
  await shot('viewer-text');
});

test('encodings: UTF-16 is detected, GB18030 is chosen by hand and stays read-only', async () => {
  const utf16 = Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('Grüße aus UTF-16\n', 'utf16le')]);
  await driver.executeScript(`App.state.openFile.dirty = false;`);
  await present('/work/utf16.txt', utf16);
  assert.equal(await js(`App.files.editorText()`), 'Grüße aus UTF-16\n');
  assert.match(await text('editor-info'), /UTF-16 LE · LF · read-only$/);
  assert.equal(await text('editor-banner-text'), 'This file is UTF-16 LE; it is shown read-only because saving only supports UTF-8.');
  const gb = Buffer.from([0xc4, 0xe3, 0xba, 0xc3, 0xa3, 0xac, 0xca, 0xc0, 0xbd, 0xe7, 0x0a]); // 你好，世界
  await present('/work/gb.txt', gb);
  assert.equal(await text('editor-banner-text'),
    'The file encoding could not be detected, so it is shown read-only. Try selecting an encoding or download the full file.');
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const select = document.getElementById('editor-encoding');
    select.value = 'gb18030';
    App.files.setEditorEncoding('gb18030').then(done);`);
  assert.equal(await js(`App.files.editorText()`), '你好，世界\n');
  assert.equal(await js(`App.state.openFile.encodingSource`), 'manual');
  assert.equal(await js(`document.getElementById('editor-input').readOnly`), true);
  assert.equal(await text('editor-banner-text'), 'This file is GB18030; it is shown read-only because saving only supports UTF-8.');
  assert.equal(await shown('btn-save'), false);
  assert.equal(await js(`document.getElementById('editor-encoding').value`), 'gb18030');
  await shot('viewer-gb18030');
});

// The desktop's primary selection, as another program sees it, with real pointer input: what
// is selected in the editor is there for a middle press elsewhere, and a middle press in the
// editor pastes what another program selected, at the place pressed.
test('the editor offers its selection as the primary selection and a middle press pastes it', async () => {
  const clipboard = buildToolkitProgram('clipboard', work);
  const xdo = (...args) => execFileSync('xdotool', args.map(String));
  await present('/work/primary.txt', Buffer.from('alpha beta gamma\nsecond line\n'));
  // Where the page's origin lies on the screen: the pointer moved over the window, as the page
  // saw it.
  const win = await driver.manage().window().getRect();
  const probe = { x: win.x + Math.round(win.width / 2), y: win.y + Math.round(win.height / 2) };
  await driver.executeScript(`window.__seen = null; document.addEventListener('mousemove', (e) => { window.__seen = { x: e.clientX, y: e.clientY }; }, { once: true });`);
  // From outside the window in, so that it sees the pointer enter.
  xdo('mousemove', 1, 1);
  xdo('mousemove', probe.x, probe.y);
  xdo('mousemove', probe.x + 2, probe.y + 1);
  await until('!!window.__seen', 'the page saw the pointer');
  const seen = await js('window.__seen');
  const origin = { x: probe.x + 2 - seen.x, y: probe.y + 1 - seen.y };
  // The screen's point in the middle of character `ch` of line `line`; at ch -1, in the row's
  // margin before its first.
  const at = async (line, ch) => {
    const p = await js(`(() => { const [line, ch] = arguments; const v = App.filesShared.textView();
      const row = document.querySelectorAll('#editor .editor-row')[line]; const r = row.getBoundingClientRect();
      return { x: ch < 0 ? r.left + 3 : (v.xIn(row, ch) + v.xIn(row, ch + 1)) / 2, y: r.top + r.height / 2 }; })()`, line, ch);
    return [Math.round(origin.x + p.x), Math.round(origin.y + p.y)];
  };
  // A double press on "beta" selects it; another program reads it from the primary selection.
  xdo('mousemove', ...(await at(0, 7)), 'click', '--repeat', 2, '--delay', 80, 1);
  await until(`App.filesShared.textView().selectionText() === 'beta'`, 'the double press selected the word');
  await driver.wait(() => execFileSync(clipboard, ['--primary', 'read']).toString() === 'beta', 5000,
    'another program reads the editor\'s selection as the primary selection');
  // Another program selects a text; a middle press before the second line puts it there.
  const holder = spawn(clipboard, ['--primary', 'hold', 'PASTED '], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    await new Promise((resolve, reject) => {
      createInterface({ input: holder.stdout }).once('line', resolve);
      holder.once('exit', (code) => reject(new Error(`the clipboard program exited with ${code}`)));
    });
    xdo('mousemove', ...(await at(1, -1)), 'click', 2);
    await until(`App.files.editorText() === 'alpha beta gamma\\nPASTED second line\\n'`, 'the middle press pasted the primary selection where it was pressed');
  } finally {
    holder.stdin.end();
  }
  await driver.executeScript(`App.state.openFile.dirty = false;`);
});

test('a large file opens as a read-only prefix with its banner and download button', async () => {
  await presentMade('/work/big.log', `const b = new Uint8Array(2097152).fill(0x61);
    for (let i = 79; i < b.length; i += 80) b[i] = 10; return b;`, { totalSize: 10485760, truncated: true });
  assert.equal(await js(`document.getElementById('editor-input').readOnly`), true);
  assert.equal(await text('editor-banner-title'), 'Large file read-only preview');
  assert.equal(await text('editor-banner-text'),
    'This file is large (10.0 MB); only the first 2.0 MB is shown, read-only. Download the full file to edit it.');
  assert.equal(await shown('editor-banner-download'), true);
  assert.equal(await shown('btn-save'), false);
  // The gutter draws only the visible numbers of the 26215 lines.
  const gutter = await js(`document.querySelector('#editor-gutter .editor-gutter-lines').textContent.split('\\n').length`);
  assert.ok(gutter < 80, `gutter lines drawn: ${gutter}`);
  await shot('viewer-truncated');
});

test('a preview of one long line is cut into rows of the view\'s width for display, its number on the first', async () => {
  await presentMade('/work/oneline.json', `const enc = new TextEncoder();
    let s = '[';
    for (let i = 0; s.length < 2097152; i++) s += (i ? ',' : '') + '{"id":' + i + ',"name":"item ' + i + '"}';
    return enc.encode(s.slice(0, 2097152));`, { totalSize: 20971520, truncated: true });
  assert.equal(await js(`App.state.openFile.viewMode`), 'source');
  assert.equal(await text('editor-banner-title'), 'Large file read-only preview');
  const rows = () => js(`[...document.querySelectorAll('#editor .editor-row')].map((r) => r.textContent)`);
  const first = await rows();
  assert.ok(first.length > 10 && first.length < 200, `rows drawn: ${first.length}`);
  assert.ok(first[0].startsWith('[{"id":0,"name":"item 0"},{"id":1,'));
  // Every row fits the view: no row is wider than the text area.
  assert.equal(await js(`(() => { const e = document.getElementById('editor'); return e.scrollWidth <= e.clientWidth + 1; })()`), true);
  assert.equal(first.join(''), await js(`App.files.editorText().slice(0, arguments[0])`, first.join('').length), 'the rows are the text in order');
  const numbers = (await js(`document.querySelector('#editor-gutter .editor-gutter-lines').textContent`)).split('\n');
  assert.equal(numbers[0], '1');
  assert.ok(numbers.slice(1).every((n) => n === ''), 'the rows a line is cut into carry no number');
  await shot('viewer-long-line');
  await driver.executeScript(`const e = document.getElementById('editor'); e.scrollTop = e.scrollHeight;`);
  await until(`(() => { const r = [...document.querySelectorAll('#editor .editor-row')]; return r.length > 0 && App.files.editorText().endsWith(r[r.length - 1].textContent); })()`,
    'the end of the line is drawn at the bottom');
  // A selection across cut rows copies the line as it is, without breaks.
  await $('#editor .editor-row').click();
  await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.DOWN, Key.DOWN).keyUp(Key.SHIFT).perform();
  const picked = await js(`App.filesShared.textView().selectionText()`);
  assert.ok(picked.length > 100 && !picked.includes('\n'), `selected ${picked.length} characters`);
});

test('JSON opens in its tree view, and a broken one says where it broke', async () => {
  const doc = { name: 'norvane', version: '0.5.2', features: ['files', 'viewers', { nested: { deep: [1, 2, null, true] } }],
    limits: { read: 8388608, preview: 20971520 }, empty: {}, note: 'text with "quotes" <b>and markup</b>' };
  await present('/work/config.json', Buffer.from(JSON.stringify(doc, null, 2)));
  assert.equal(await js(`App.state.openFile.viewMode`), 'json');
  assert.equal(await shown('structured-view'), true);
  assert.equal(await shown('editor-wrap'), false);
  assert.equal(await text('structured-info'), 'JSON read-only view');
  assert.equal(await text('btn-file-view'), 'Source');
  assert.equal(await shown('editor-encoding'), false);
  // A closed branch makes its members when it is first opened.
  assert.equal(await js(`document.querySelectorAll('#structured-body .json-node').length`), 12);
  assert.equal(await js(`document.querySelectorAll('#structured-body details:not([open]) .json-node').length`), 0);
  assert.equal(await js(`document.querySelector('#structured-body b')`), null, 'markup in a value stays text');
  await shot('viewer-json');
  await $('#structured-body details:not([open]) > summary').click();
  await until(`document.querySelectorAll('#structured-body .json-node').length === 13`, 'the opened branch made its member');
  assert.deepEqual(await js(`[...document.querySelectorAll('#structured-body .json-key')].map((k) => k.textContent).filter((k) => k === 'nested: ')`),
    ['nested: ']);
  await $('#btn-file-view').click();
  assert.equal(await js(`App.state.openFile.viewMode`), 'source');
  assert.equal(await shown('editor-wrap'), true);
  // This engine's parser names no position: the view finds the first fault itself.
  await present('/work/broken.json', Buffer.from('{\n  "a": 1,\n  "b": \n}'));
  assert.match(await text('structured-state'), /^JSON parse failed \(line 4, column 1\): \S.*/);
  await present('/work/broken2.json', Buffer.from('[1, 2,\n  3 4]'));
  assert.match(await text('structured-state'), /^JSON parse failed \(line 2, column 5\): \S.*/);
  await shot('viewer-json-error');
});

test('a large JSON tree makes the members near the view, and scrolling down makes the rest up to its first 5000 values', async () => {
  await presentMade('/work/records.json', `const recs = [];
    for (let n = 0; n < 2000; n++) recs.push({ id: n, name: 'item ' + n, tags: ['a', 'b', 'c'], size: n * 17, text: 'lorem ipsum '.repeat(40) });
    return new TextEncoder().encode(JSON.stringify(recs, null, 2));`);
  assert.equal(await js(`App.state.openFile.viewMode`), 'json');
  const records = () => js(`document.querySelectorAll('#structured-body .json-tree > .json-node > details > .json-children > .json-node').length`);
  const first = await records();
  assert.ok(first > 5 && first < 400, `records made at first: ${first}`);
  assert.equal(await text('structured-state'), '');
  assert.equal(await js(`document.querySelector('#structured-body .structured-note').textContent`), 'Too many nodes; only the first 5000 are shown');
  // 1 + 9 values per record: 555 whole records, then the 556th with its id, name and tags.
  for (let i = 0; i < 200 && (await records()) < 556; i++) {
    await driver.executeScript(`const b = document.getElementById('structured-body'); b.scrollTop = b.scrollHeight;`);
    await driver.executeAsyncScript('requestAnimationFrame(() => requestAnimationFrame(arguments[arguments.length - 1]));');
  }
  assert.equal(await records(), 556);
  const last = await js(`[...document.querySelectorAll('#structured-body .json-tree > .json-node > details > .json-children > .json-node')].pop().querySelectorAll('.json-key').length`);
  assert.equal(last, 1 + 3, 'the last record shows its key, id, name and tags');
});

test('an 8 MiB CSV draws only the rows in view, and keeps the first 500', async () => {
  await presentMade('/work/table.csv', `const enc = new TextEncoder();
    const head = 'id,name,city,amount,comment\\n';
    const rows = [head];
    let size = head.length;
    for (let i = 1; size < 8388000; i++) {
      const row = i + ',"Name ' + i + '",City ' + (i % 97) + ',' + (i * 3.25).toFixed(2) + ',"a, quoted ""note"" ' + i + '"\\n';
      rows.push(row);
      size += row.length;
    }
    return enc.encode(rows.join(''));`);
  assert.equal(await js(`App.state.openFile.viewMode`), 'csv');
  assert.match(await text('structured-info'), /^\d+ rows × 5 columns · comma$/);
  assert.equal(await text('structured-state'), 'Only the first 500 rows are shown (' +
    (await js(`Number(document.getElementById('structured-info').textContent.split(' ')[0])`)) + ' total)');
  const drawn = () => js(`document.querySelectorAll('#structured-body tbody tr:not(.csv-spacer)').length`);
  assert.ok((await drawn()) < 120, `rows drawn: ${await drawn()}`);
  assert.equal(await js(`document.querySelector('#structured-body tbody tr:not(.csv-spacer) td').textContent`), '2');
  await shot('viewer-csv');
  await driver.executeScript(`const b = document.getElementById('structured-body'); b.scrollTop = b.scrollHeight;`);
  await until(`[...document.querySelectorAll('#structured-body tbody tr:not(.csv-spacer) td.csv-rownum')].some((td) => td.textContent === '500')`);
  assert.ok((await drawn()) < 120);
});

test('a 20 MiB binary opens in the hex view, drawn as virtual rows of its first 64 KiB', async () => {
  await presentMade('/work/firmware.bin', `const b = new Uint8Array(2097152);
    for (let i = 0; i < b.length; i++) b[i] = (i * 7 + (i >> 8)) & 0xff; return b;`, { totalSize: 20971520, truncated: true });
  assert.equal(await js(`App.state.openFile.viewMode`), 'hex');
  assert.equal(await text('structured-info'), 'Binary file · 20.0 MB · first 64.0 KB shown');
  assert.equal(await text('editor-info'), 'Binary file · 20.0 MB · first 64.0 KB shown');
  assert.equal(await shown('structured-download'), true);
  assert.equal(await shown('editor-encoding'), false);
  assert.equal(await shown('btn-save'), false);
  const lines = () => js(`document.querySelector('#structured-body .hex-dump').textContent.split('\\n')`);
  const first = await lines();
  assert.ok(first.length < 200, `lines drawn: ${first.length}`);
  assert.match(first[0], /^00000000  00 07 0e 15 1c 23 2a 31 38 3f 46 4d 54 5b 62 69  \|.......18\?FMT\[bi\|$/);
  await shot('viewer-hex');
  await driver.executeScript(`const b = document.getElementById('structured-body'); b.scrollTop = b.scrollHeight;`);
  await until(`document.querySelector('#structured-body .hex-dump').textContent.includes('0000fff0  ')`);
});

test('images: a PNG is drawn with its size, an SVG is an image, a false PNG and a huge one say why', async () => {
  await present('/work/photo.png', pngGradient(320, 200));
  await until(`App.state.openFile.imageWidth === 320`);
  assert.match(await text('image-preview-info'), /^photo\.png · [\d.]+ KB · 320 × 200$/);
  assert.equal(await js(`document.getElementById('image-preview-img').naturalHeight`), 200);
  await shot('viewer-image');
  await $('#image-original').click();
  assert.equal(await js(`document.getElementById('image-preview').className`), 'image-preview original');
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80" onload="window.__svgRan = 1">' +
    '<script>window.__svgRan = 2</script><rect width="120" height="80" fill="teal"/></svg>';
  await present('/work/notes.svg', Buffer.from(svg));
  await until(`App.state.openFile.imageWidth === 120`);
  assert.equal(await js(`App.state.openFile.imageMime`), 'image/svg+xml');
  assert.equal(await js(`window.__svgRan === undefined`), true, 'an image never runs its scripts');
  await present('/work/x.png', Buffer.from('this is text, not a picture'));
  await until(`App.state.openFile.imageError === 'decode'`);
  assert.equal(await text('image-preview-state'), 'Unable to decode image: x.png');
  assert.equal(await shown('image-download'), true);
  assert.equal(await shown('image-preview-stage'), false);
  await present('/work/huge.png', Buffer.alloc(0), { entrySize: 26214400, totalSize: 26214400 });
  assert.equal(await text('image-preview-state'), 'Image too large to preview: huge.png (25.0 MB, limit 20.0 MB)');
});

test('a PDF renders through pdf.js and its worker, and its text is extractable', async () => {
  await present('/work/manual.pdf', pdfWithText('Norvane PDF fixture', 2));
  await until(`App.state.openFile.totalPages === 2 && !document.getElementById('pdf-stage').hidden`, 'the PDF never loaded', 30000);
  await until(`document.getElementById('pdf-canvas').width > 1`);
  assert.equal(await text('pdf-page'), 'Page 1 of 2');
  assert.equal(await js(`document.getElementById('pdf-prev').disabled`), true);
  assert.equal(await js(`document.getElementById('pdf-canvas').getAttribute('style')`), null, 'no style attribute on the canvas');
  // The page is painted: the canvas shows the text's dark pixels once the render has finished.
  await until(`(() => { const c = document.getElementById('pdf-canvas'); const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let dark = 0; for (let i = 0; i < d.length; i += 4) if (d[i] < 128) dark++; return dark > 50; })()`, 'the page was painted', 20000);
  const extracted = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    App.files.pdfDocument().getPage(1).then((p) => p.getTextContent()).then(
      (c) => done(c.items.map((i) => i.str).join('')), (e) => done('failed: ' + e));`);
  assert.equal(extracted, 'Norvane PDF fixture 1');
  await shot('viewer-pdf');
  await $('#pdf-actual').click();
  await until(`document.getElementById('pdf-zoom').textContent === '100%'`);
  await $('#pdf-zoom-in').click();
  await until(`document.getElementById('pdf-zoom').textContent === '125%'`);
  await $('#pdf-zoom-in').click();
  await until(`document.getElementById('pdf-zoom').textContent === '156%'`);
  await $('#pdf-next').click();
  await until(`document.getElementById('pdf-page').textContent === 'Page 2 of 2' && document.getElementById('pdf-next').disabled`);
  await present('/work/broken.pdf', Buffer.from('%PDF-1.4 this is not a pdf'));
  await until(`App.state.openFile.pdfError === 'invalid'`, 'a damaged PDF is reported', 20000);
  assert.equal(await text('pdf-state'), 'Unable to open PDF: broken.pdf is damaged or unsupportedUse Download to save it locally and open it there.');
});

const HOSTILE_MD = `# Hostile <img src=x onerror="window.__pwned = 'heading'">

<script>window.__pwned = 'script'</script>

Text with <b onclick="window.__pwned = 'click'">bold markup</b> and an <iframe src="https://evil.example"></iframe>.

[script link](javascript:window.__pwned='link') [upper](JAVASCRIPT:alert(1)) [data link](data:text/html;base64,PHNjcmlwdD4=)
[protocol relative](//evil.example/x) [vb](vbscript:msgbox) [web](https://example.com/docs)

![script image](javascript:window.__pwned='img') ![html data](data:text/html;base64,PHNjcmlwdD4=)
![svg diagram](diagram.svg)

<svg onload="window.__pwned = 'svg'"><a href="https://evil.example">raw svg</a></svg>

\`\`\`mermaid
%%{init: {"securityLevel": "loose"}}%%
flowchart LR
  A[Start] --> B[End]
  click A "javascript:alert(1)" "tip"
  click B href "https://evil.example" _blank
\`\`\`
`;

const HOSTILE_SVG = `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" id="root" viewBox="0 0 100 50" onload="window.__pwned='svgload'">
  <style>.n { fill: url(https://evil.example/paint.svg#p); stroke: url(#grad); }</style>
  <defs><linearGradient id="grad"><stop offset="0"/></linearGradient><marker id="arrow"/></defs>
  <script>window.__pwned = 'svgscript'</script>
  <foreignObject><div xmlns="http://www.w3.org/1999/xhtml">html</div></foreignObject>
  <a href="https://evil.example"><text onclick="window.__pwned='svgclick'" x="1" y="20">out</text></a>
  <a xlink:href="javascript:alert(1)"><rect width="5" height="5"/></a>
  <a href="#arrow"><rect class="n" width="10" height="10" style="fill: url('https://evil.example/x'); stroke: url(#grad)" marker-end="url(#arrow)"/></a>
  <animate attributeName="href" to="javascript:alert(1)" begin="arrow.click"/>
  <image href="https://evil.example/track.png" width="1" height="1"/>
</svg>`;

// Every element below `root` with what could run or navigate.
const AUDIT = `(() => {
  const bad = [];
  for (const n of document.querySelectorAll(arguments[0] + ' *')) {
    const tag = n.localName.toLowerCase();
    if (['script', 'iframe', 'object', 'embed', 'foreignobject', 'animate', 'set', 'link'].includes(tag)) bad.push('element ' + tag);
    for (const a of n.attributes) {
      const name = a.name.toLowerCase();
      const value = a.value.trim();
      if (name.startsWith('on')) bad.push(tag + ' ' + name);
      if ((name === 'href' || name.endsWith(':href')) && !(tag === 'a' && /^(https?:|mailto:)/i.test(value)) && !value.startsWith('#')) bad.push(tag + ' ' + name + '=' + value);
      if (name === 'src' && !/^(data:image\\/|nrv:)/i.test(value)) bad.push(tag + ' src=' + value);
      if (/javascript:/i.test(value)) bad.push(tag + ' ' + name + ' holds a script address');
      for (const m of value.matchAll(/url\\(\\s*['"]?([^'")]*)/gi)) if (!m[1].trim().startsWith('#')) bad.push(tag + ' ' + name + ' refers outside');
    }
  }
  return bad;
})()`;

test('a hostile Markdown file renders with none of its scripts, events or addresses active', async () => {
  await driver.executeScript(`window.__pwned = undefined;`);
  await present('/work/hostile.md', Buffer.from(HOSTILE_MD));
  assert.equal(await js(`App.state.openFile.mdMode`), 'preview');
  await until(`document.querySelector('#markdown-preview .md-mermaid-view.md-mermaid-zoomable svg')`, 'the diagram was drawn', 20000);
  assert.equal(await js(`document.querySelectorAll('#markdown-preview .md-mermaid-view svg a').length`), 2, 'its links stay, without addresses');
  await until(`document.querySelector('#markdown-preview .md-img-error')`, 'the missing SVG file reports its failure');
  assert.deepEqual(await js(AUDIT, '#markdown-preview'), []);
  assert.equal(await js(`window.__pwned === undefined`), true);
  assert.ok((await text('markdown-preview')).includes('<script>window.__pwned = \'script\'</script>'), 'the script is shown as text');
  assert.equal(await js(`document.querySelectorAll('#markdown-preview a[href="https://example.com/docs"][target="_blank"][rel="noreferrer noopener"]').length`), 1);
  const linkTexts = await js(`[...document.querySelectorAll('#markdown-preview a')].map((a) => a.textContent)`);
  for (const label of ['script link', 'upper', 'data link', 'protocol relative', 'vb']) assert.ok(!linkTexts.includes(label), `${label} is no link`);
  // Clicking the diagram's nodes runs nothing; the web link leaves the page for the system's browser.
  await driver.executeScript(`for (const n of document.querySelectorAll('#markdown-preview .md-mermaid-view svg a, #markdown-preview .md-mermaid-view svg .node')) {
      n.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    }
    document.getElementById('md-mermaid-close').click();`);
  await $('#markdown-preview a[href="https://example.com/docs"]').click();
  await driver.wait(() => existsSync(programLog) && readFileSync(programLog, 'utf8').includes('https://example.com/docs'),
    10000, 'the web link was handed to the system');
  assert.match(await js(`location.href`), /^nrv:\/\/app\//);
  assert.equal(await js(`window.__pwned === undefined`), true);
  await shot('viewer-markdown-hostile');
});

test('a link target never takes a finished piece: images and code spans there stay text beside plain links', async () => {
  await present('/work/pieces.md', Buffer.from('[a](![b](c))\n\n[w](http://x![b](c"d))\n\n[l](`code`)\n\n[ok](docs/x.md) [![pic](p.png)](https://example.com/i)\n'));
  await until(`App.state.openFile.mdMode === 'preview' && document.querySelectorAll('#markdown-preview p').length === 4`);
  const seen = await js(`(() => {
    const preview = document.getElementById('markdown-preview');
    const attrs = [];
    for (const n of preview.querySelectorAll('*')) {
      for (const a of n.attributes) {
        if (!/^[a-z][a-z0-9-]*$/.test(a.name) || /[<>]/.test(a.value)) attrs.push(n.localName + ' ' + a.name + '=' + a.value);
      }
    }
    // An element's text without the failure notes of images the view could not load.
    const textOf = (p) => {
      const c = p.cloneNode(true);
      for (const e of c.querySelectorAll('.md-img-error')) e.remove();
      return c.textContent;
    };
    return {
      attrs,
      texts: [...preview.querySelectorAll('p')].map(textOf),
      pictures: [...preview.querySelectorAll('p')].map((p) => p.querySelectorAll('img.md-img, .md-img-error').length),
      code: [...preview.querySelectorAll('p code')].map((c) => c.textContent),
      webLinks: [...preview.querySelectorAll('a[href]')].map((a) => a.getAttribute('href') + ' ' + textOf(a)),
      fileLinks: [...preview.querySelectorAll('[data-md-href]')].map((a) => a.getAttribute('data-md-href') + ' ' + textOf(a)),
    };
  })()`);
  assert.deepEqual(seen.attrs, [], 'no markup in an attribute and no attribute made of left-over text');
  assert.deepEqual(seen.texts, ['[a]()', '[w](http://x)', '[l](code)', 'ok ']);
  assert.deepEqual(seen.pictures, [1, 1, 0, 1]);
  assert.deepEqual(seen.code, ['code']);
  assert.deepEqual(seen.webLinks, ['http://x http://x', 'https://example.com/i ']);
  assert.deepEqual(seen.fileLinks, ['docs/x.md ok']);
  await shot('viewer-markdown-pieces');
});

test('the diagram cleaner keeps only what draws, with ids scoped to the diagram', async () => {
  const result = await js(`(() => {
    const svg = App.files.adoptMermaidSvg(arguments[0], 'mmd9x0');
    const host = document.createElement('div');
    host.id = 'svg-audit';
    host.appendChild(svg);
    document.body.appendChild(host);
    const out = {
      ids: [...svg.querySelectorAll('[id]')].map((n) => n.id),
      rootId: svg.id,
      style: svg.querySelector('style').textContent,
      rect: svg.querySelector('rect.n').style.fill + ' | ' + svg.querySelector('rect.n').style.stroke,
      marker: svg.querySelector('rect.n').getAttribute('marker-end'),
      inner: svg.querySelector('a[href^="#"]').getAttribute('href'),
      styleAttrs: [...svg.querySelectorAll('[style]')].length,
    };
    return out;
  })()`, HOSTILE_SVG);
  assert.deepEqual(await js(AUDIT, '#svg-audit'), []);
  assert.deepEqual(result.ids, ['mmd9x0--grad', 'mmd9x0--arrow']);
  assert.equal(result.rootId, 'root');
  assert.equal(result.style.trim(), '.n { fill: none; stroke: url(#mmd9x0--grad); }');
  assert.match(result.rect, /^none \| url\("?#mmd9x0--grad"?\)$/);
  assert.equal(result.marker, 'url(#mmd9x0--arrow)');
  assert.equal(result.inner, '#mmd9x0--arrow');
  assert.equal(result.styleAttrs, 1, 'the style went through the style object');
  assert.equal(await js(`window.__pwned === undefined`), true);
  await driver.executeScript(`document.getElementById('svg-audit').remove();`);
});

const RICH_MD = `---
title: Reading view
tags: viewers
---
# Guide to the viewers

Norvane opens **text**, _JSON_, CSV, \`hex\` and ~~nothing else~~ more. See [the part below](#diagrams) or www.example.org.

## Table

| Viewer | Limit | Notes |
|:-------|------:|:-----:|
| Text | 8 MiB | editable UTF-8 |
| Images | 20 MiB | data URL |

## Code

\`\`\`ts
const limit: number = 8 * 1024 * 1024; // README
function open(path: string): Promise<void> { return Promise.resolve(); }
\`\`\`

- [x] readme first
- [ ] README later
  - nested item

> A quote with a README mention.

![inline picture](data:image/png;base64,${pngGradient(120, 60).toString('base64')})

## Diagrams

\`\`\`mermaid
flowchart LR
  Tree[File tree] --> Editor
  Editor --> Viewers{Viewer?}
  Viewers -->|text| Text
  Viewers -->|pdf| PDF
\`\`\`

\`\`\`mermaid
sequenceDiagram
  Page->>Facade: fs.read
  Facade->>Backend: local_fs_read
  Backend-->>Page: bytes
\`\`\`
`;

test('the Markdown reading view: outline, find, coloured code, images and diagrams with their viewer', async () => {
  await present('/work/guide.md', Buffer.from(RICH_MD));
  await until(`document.querySelectorAll('#markdown-preview .md-mermaid-view.md-mermaid-zoomable svg').length === 2`, 'both diagrams drawn', 20000);
  await until(`document.querySelector('#markdown-preview code.hljs')`, 'the labelled block is coloured');
  await until(`document.querySelector('#markdown-preview img.md-img[src^="data:image/png"]')`);
  assert.equal(await text('btn-md-mode'), 'Edit');
  assert.equal(await js(`document.querySelectorAll('#markdown-preview .md-frontmatter .md-fm-row').length`), 2);
  // Both diagrams keep their own arrow markers.
  const markers = await js(`[...document.querySelectorAll('#markdown-preview .md-mermaid-view svg marker')].map((m) => m.id)`);
  assert.equal(new Set(markers).size, markers.length, 'marker ids are unique in the page');
  assert.deepEqual(await js(AUDIT, '#markdown-preview'), []);
  await shot('viewer-markdown');

  await $('#btn-md-outline').click();
  assert.equal(await shown('md-outline'), true);
  assert.deepEqual(await js(`[...document.querySelectorAll('#md-outline-list .md-outline-item')].map((b) => b.className.split(' ')[1] + ':' + b.textContent)`),
    ['md-indent-0:Guide to the viewers', 'md-indent-1:Table', 'md-indent-1:Code', 'md-indent-1:Diagrams']);
  await shot('viewer-markdown-outline');
  await $('#md-outline-list .md-outline-item[data-md-id="diagrams"]').click();
  assert.equal(await shown('md-outline'), false);

  await driver.actions().keyDown(Key.CONTROL).sendKeys('f').keyUp(Key.CONTROL).perform();
  await until(`!document.getElementById('md-findbar').hidden`);
  await $('#md-find-input').sendKeys('readme');
  await until(`document.getElementById('md-find-count').textContent === '1/4'`, 'readme finds every case');
  await $('#md-find-input').sendKeys(Key.ENTER);
  await until(`document.getElementById('md-find-count').textContent === '2/4'`);
  assert.equal(await js(`CSS.highlights.get('md-find-current').size`), 1);
  await shot('viewer-markdown-find');
  await driver.executeScript(`const i = document.getElementById('md-find-input'); i.value = ''; i.dispatchEvent(new Event('input'));`);
  await $('#md-find-input').sendKeys('README');
  await until(`document.getElementById('md-find-count').textContent === '1/3'`, 'README finds only capitals');
  await $('#md-find-input').sendKeys(Key.ESCAPE);
  assert.equal(await shown('md-findbar'), false);

  await driver.executeScript(`document.querySelector('#markdown-preview .md-mermaid-view.md-mermaid-zoomable').click();`);
  await until(`!document.getElementById('md-mermaid-dialog').hidden`);
  const viewBox = () => js(`document.querySelector('#md-mermaid-stage svg').getAttribute('viewBox')`);
  const fitted = await viewBox();
  await $('#md-mermaid-zoom-in').click();
  assert.notEqual(await viewBox(), fitted);
  assert.match(await text('md-mermaid-percent'), /^\d+%$/);
  await $('#md-mermaid-actual').click();
  assert.equal(await text('md-mermaid-percent'), '100%');
  await shot('viewer-mermaid-dialog');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await until(`document.getElementById('md-mermaid-dialog').hidden`);
  assert.equal(await js(`document.querySelectorAll('#markdown-preview .md-mermaid-view svg').length`), 2, 'the picture went back');
  assert.equal(await text('md-mermaid-percent'), '100%');

  await driver.executeScript(`document.querySelector('#markdown-preview img.md-img').click();`);
  await until(`!document.getElementById('md-lightbox').hidden`);
  await shot('viewer-markdown-lightbox');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await until(`document.getElementById('md-lightbox').hidden`);
  assert.equal(await js(`document.getElementById('md-lightbox-img').hasAttribute('src')`), false);

  await $('#btn-md-mode').click();
  assert.equal(await shown('editor-wrap'), true);
  assert.equal(await text('btn-md-mode'), 'Preview');
});

test('the reading view follows the theme and the language', async () => {
  await present('/work/guide.md', Buffer.from(RICH_MD));
  await until(`App.state.openFile.mdMode === 'preview' && document.querySelectorAll('#markdown-preview .md-mermaid-view.md-mermaid-zoomable svg').length === 2`,
    'both diagrams drawn', 20000);
  await driver.executeScript(`App.setTheme('daylight'); App.setLang('zh');`);
  await until(`document.querySelectorAll('#markdown-preview .md-mermaid-view.md-mermaid-zoomable svg').length === 2 && document.documentElement.dataset.theme === 'daylight'`,
    'drawn again in the light theme', 20000);
  assert.equal(await text('btn-md-mode'), '编辑');
  assert.equal(await js(`document.querySelector('#markdown-preview .md-code-copy span').textContent`), '复制');
  assert.equal(await js(`document.querySelector('#markdown-preview .md-mermaid-view').getAttribute('aria-label')`), '打开图表查看器');
  await shot('viewer-markdown-daylight-zh');
  await driver.executeScript(`App.setTheme('midnight'); App.setLang('en');`);
});
