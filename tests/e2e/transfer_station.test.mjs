// The transfer station panel in the real window against a private sshd: files dragged from
// another program (a small drag source of its own process, moved with real X pointer input)
// land in the station; the cards are dragged onto a folder of the connected host, where an
// existing name brings up the conflict dialog and a rename keeps the old file; a large remote
// file added with the file page's "Add to station" shows its progress on its card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { buildToolkitProgram, scratchDir } from './lib/harness.mjs';
import { startSshdPeer } from './lib/sshd.mjs';
import { pageHelpers, startWindow } from './lib/files-page.mjs';

const work = scratchDir('transfer');
const programLog = join(work, 'norvane.log');
const shots = join(process.env.NRV_E2E_ARTIFACTS ?? work, 'transfer');
mkdirSync(shots, { recursive: true });
// Outside the runner's private work area, so the server's login user can reach it.
const shared = mkdtempSync(join(tmpdir(), 'nrv-transfer-e2e-'));
const root = join(shared, 'host');
const inbox = join(root, 'inbox');
const local = join(work, 'local');
let driver;
let peer;
let source;
let connectionId;
const { until, js, run, $ } = pageHelpers(() => driver);
const sha = (b) => createHash('sha256').update(b).digest('hex');
const shot = async (name) => writeFileSync(join(shots, name), Buffer.from(await driver.takeScreenshot(), 'base64'));
const xdo = (...args) => execFileSync('xdotool', args.map(String));
const entries = () => js('App.transfer.state.entries.map((e) => ({ id: e.id, name: e.name, status: e.status }))');

const dropA = randomBytes(64 * 1024);
const dropB = randomBytes(1024 * 1024 + 17);
const oldA = Buffer.from('the host had this file first\n');

// Starts the drag source with `files`, puts its window at a fixed place over the window's left
// side and answers the root position to press on once it is there.
async function startDragSource(program, files) {
  source = spawn(program, files, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: source.stdout });
  let latest = null;
  lines.on('line', (line) => {
    const [, x, y] = line.split(' ').map(Number);
    latest = { x, y };
  });
  xdo('search', '--sync', '--name', '^nrv-drag-source$', 'windowmove', '%@', 40, 560);
  xdo('search', '--name', '^nrv-drag-source$', 'windowraise', '%@');
  await driver.wait(() => latest && latest.x < 400 && latest.y > 500, 10000, 'the drag source is in place');
  return latest;
}

// The root position of the page's point (0, 0): the pointer is put somewhere over the page
// and the page says where it saw it.
async function pageOrigin() {
  await run(`window.__seen = null; document.addEventListener('mousemove', (e) => { window.__seen = { x: e.clientX, y: e.clientY }; }, { once: true });`);
  xdo('mousemove', 600, 400);
  xdo('mousemove', 602, 401);
  await until('!!window.__seen', 'the page saw the pointer');
  const seen = await js('window.__seen');
  return { x: 602 - seen.x, y: 401 - seen.y };
}

before(async () => {
  mkdirSync(inbox, { recursive: true });
  chmodSync(shared, 0o755);
  chmodSync(root, 0o777);
  chmodSync(inbox, 0o777);
  writeFileSync(join(inbox, 'drop-a.txt'), oldA);
  chmodSync(join(inbox, 'drop-a.txt'), 0o644);
  mkdirSync(local, { recursive: true });
  writeFileSync(join(local, 'drop-a.txt'), dropA);
  writeFileSync(join(local, 'drop-b.bin'), dropB);
  peer = await startSshdPeer();
  const server = peer.info;
  driver = await startWindow(work, { NRV_DATA_DIR: join(work, 'data') }, programLog, { transferPanel: true });
  // Another window test of this run may have left the panel collapsed in the shared storage.
  await until('!!(App.transfer.state && App.transfer.state.ready)', 'the panel has started');
  await run(`if (!App.transfer.panelVisible()) document.getElementById('btn-transfer-toggle').click();`);
  connectionId = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [s] = arguments;
    (async () => {
      App.setLang('en');
      const saved = await api.connections.save({ name: 'Station host', host: s.host, port: s.port, username: s.user,
        authType: 'password', password: s.password, hostKeyPolicy: 'tofu', homeDir: null });
      await App.connections.refresh();
      const id = saved.id || App.state.connections.find((c) => c.port === s.port).id;
      if (!(await App.connections.connect(id))) throw new Error('connect failed');
      App.switchTab('files');
      await App.files.navigate(${JSON.stringify(root)});
      return id;
    })().then(done, (e) => done('failed: ' + (e && e.message || e)));`, server);
  await until(`App.state.cwd === ${JSON.stringify(root)} && !!document.querySelector('#tree-pane .tree-node')`,
    'the host folder is listed', 30000);
  await until(`!document.getElementById('transfer-panel').hidden && App.transfer.state.ready`, 'the panel is up');
});

after(async () => {
  if (source) source.kill();
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (peer) await peer.stop();
  rmSync(shared, { recursive: true, force: true });
  rmSync(local, { recursive: true, force: true });
});

test('files dragged from another program land in the station', async () => {
  assert.equal(await js(`document.getElementById('transfer-drop').hidden`), false, 'the empty station shows its drop zone');
  await shot('transfer-empty.png');
  const program = buildToolkitProgram('drag-source', work);
  const from = await startDragSource(program, [join(local, 'drop-a.txt'), join(local, 'drop-b.bin')]);
  const origin = await pageOrigin();
  const box = await js(`(() => { const r = document.getElementById('transfer-panel').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
  const to = { x: Math.round(origin.x + box.x), y: Math.round(origin.y + box.y) };

  await run(`window.__ev = []; for (const n of ['file-drag-enter', 'file-drag-over', 'file-drag-leave', 'file-drop']) api.on(n, (p) => window.__ev.push([n, p]));`);
  // The other program begins its drag on a motion of its own, and a press on a window that
  // was just mapped may go astray: the gesture is tried again until the page has seen the drag
  // arrive over the panel, the pointer moving over it meanwhile.
  const labelShown = () => js(`!document.getElementById('transfer-drop-label').hidden`);
  let arrived = false;
  for (let attempt = 0; attempt < 3 && !arrived; attempt++) {
    xdo('mousemove', from.x, from.y);
    xdo('mousedown', 1);
    for (let i = 1; i <= 4; i++) xdo('mousemove', from.x + i * 6, from.y - i * 4);
    for (let i = 0; i < 60 && !arrived; i++) {
      xdo('mousemove', to.x + (i % 3), to.y);
      arrived = await labelShown();
    }
    if (!arrived) xdo('mouseup', 1);
  }
  assert.ok(arrived, 'the drop label follows the pointer over the panel');
  assert.equal(await js(`document.getElementById('transfer-drop-label').textContent`), 'Release to stage 2 file(s)');
  assert.equal(await js(`document.getElementById('transfer-drop').classList.contains('drag-over')`), true);
  await shot('transfer-os-drag.png');
  xdo('mousemove', to.x + 2, to.y + 2);
  xdo('mouseup', 1);

  await until(`App.transfer.state.entries.length === 2 && App.transfer.state.entries.every((e) => e.status === 'ready')`,
    'both dropped files are ready in the station').catch(async (e) => { throw new Error(e.message + JSON.stringify(await js('window.__ev.slice(-5)')) + JSON.stringify(await entries())); });
  assert.equal(await js(`document.getElementById('transfer-drop-label').hidden`), true);
  const names = (await entries()).map((e) => e.name).sort();
  assert.deepEqual(names, ['drop-a.txt', 'drop-b.bin']);
  assert.match(await js(`document.getElementById('transfer-stats').textContent`), /^2 file\(s\) · /);
  assert.equal(await js(`document.getElementById('transfer-count').textContent`), '2');
  await shot('transfer-dropped.png');
  source.kill();
  source = null;
});

test('cards dragged onto a host folder are sent; an existing name asks, and a rename keeps it', async () => {
  await run(`App.files.navigate(${JSON.stringify(root)})`);
  const folder = `#tree-pane .tree-node[data-path=${JSON.stringify(inbox)}]`;
  await until(`!!document.querySelector(${JSON.stringify(folder)})`, 'the inbox folder is listed');
  const cards = await driver.findElements({ css: '#transfer-list .transfer-card' });
  assert.equal(cards.length, 2);
  await cards[0].click();
  await driver.actions().keyDown('\uE009').click(cards[1]).keyUp('\uE009').perform();
  assert.equal(await js(`App.transfer.selectedIds().length`), 2);

  const card = await $('#transfer-list .transfer-card .transfer-name');
  const target = await $(folder);
  await driver.actions()
    .move({ origin: card }).press()
    .move({ origin: card, x: 8, y: 6 })
    .move({ origin: target })
    .move({ origin: target, x: 4, y: 1 })
    .perform();
  await until(`document.querySelector(${JSON.stringify(folder)}).classList.contains('transfer-drop-hot')`, 'the folder is marked');
  assert.equal(await js(`document.getElementById('transfer-drop-label').textContent`), `Upload to ${inbox}`);
  assert.equal(await js(`document.getElementById('transfer-drag-ghost').textContent`), '2 to send');
  await shot('transfer-card-drag.png');
  await driver.actions().release().perform();

  await until(`!document.getElementById('modal-overlay').hidden && !!document.querySelector('.transfer-conflict')`,
    'the conflict dialog asks about the existing name');
  const dialog = await js(`document.querySelector('.transfer-conflict').textContent`);
  assert.match(dialog, /Target file already exists/);
  assert.ok(dialog.includes(join(inbox, 'drop-a.txt')));
  assert.equal(await js(`document.querySelector('input[name=transfer-conflict]:checked').value`), 'skip');
  await shot('transfer-conflict.png');
  // An empty or slashed name keeps the dialog open.
  await $('.transfer-choice[data-choice=rename]').click();
  await run(`document.getElementById('transfer-rename').value = 'a/b'`);
  await $('#transfer-conflict-continue').click();
  assert.equal(await js(`!document.getElementById('modal-overlay').hidden`), true);
  await run(`document.getElementById('transfer-rename').value = 'drop-a (sent).txt'`);
  await $('#transfer-conflict-continue').click();

  await until(`App.transfer.state.entries.every((e) => (e.deliveries || []).length === 1)`, 'both entries are delivered', 30000);
  assert.equal(sha(readFileSync(join(inbox, 'drop-b.bin'))), sha(dropB));
  assert.equal(sha(readFileSync(join(inbox, 'drop-a (sent).txt'))), sha(dropA));
  assert.deepEqual(readFileSync(join(inbox, 'drop-a.txt')), oldA, 'the old file is kept');
  await until(`[...document.querySelectorAll('#toasts .toast-title')].some((n) => n.textContent === 'Batch send finished')`,
    'the batch summary shows');
  const chips = await js(`[...document.querySelectorAll('#transfer-list .transfer-chip')].map((n) => n.textContent)`);
  assert.deepEqual(chips, ['Station host ✓', 'Station host ✓']);
  await shot('transfer-sent.png');
});

test('a large remote file added from the file page shows its progress on its card', async () => {
  const big = join(root, 'large.bin');
  const chunk = randomBytes(1 << 20);
  const parts = [];
  for (let i = 0; i < 384; i++) parts.push(chunk);
  writeFileSync(big, Buffer.concat(parts));
  chmodSync(big, 0o644);
  await run(`App.files.loadRoot()`);
  const row = `#tree-pane .tree-node[data-path=${JSON.stringify(big)}]`;
  await until(`!!document.querySelector(${JSON.stringify(row)})`, 'the large file is listed');
  await $(`${row} .tree-check`).click();
  assert.equal(await js(`document.querySelector('#btn-transfer-add [data-role=label]').textContent`), 'Add to station (1)');
  // Every status line a card showed while the fetch ran.
  await run(`window.__lines = []; new MutationObserver(() => {
      for (const n of document.querySelectorAll('#transfer-list .transfer-status-text')) window.__lines.push(n.textContent);
    }).observe(document.getElementById('transfer-list'), { childList: true, subtree: true, characterData: true });`);
  await $('#btn-transfer-add').click();
  await until(`[...document.querySelectorAll('#transfer-list .transfer-status.busy .transfer-status-text')]
    .some((n) => /^Fetching ([1-9]|[1-9][0-9])%$/.test(n.textContent))`, 'the card shows the fetch under way', 30000)
    .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify((await js('window.__lines')).slice(-40))); });
  await shot('transfer-progress.png');
  await until(`App.transfer.state.entries.some((e) => e.name === 'large.bin' && e.status === 'ready')`, 'the large file is ready', 60000);
  const lines = await js('window.__lines');
  assert.ok(lines.some((l) => /^Fetching ([1-9]|[1-9][0-9])%$/.test(l)), 'a percentage between the ends was shown');
  assert.equal(await js(`App.files.selectedEntries().length`), 0, 'the add cleared the file selection');
  await shot('transfer-ready.png');
  rmSync(big, { force: true });
});

test('clearing the station asks first and empties the panel', async () => {
  await $('#transfer-clear').click();
  await until(`!document.getElementById('modal-overlay').hidden`, 'the confirmation shows');
  assert.match(await js(`document.querySelector('#modal .confirm-msg').textContent`), /^Remove 3 entry\/entries/);
  await $('#confirm-ok').click();
  await until(`App.transfer.state.entries.length === 0 && !document.getElementById('transfer-drop').hidden`, 'the station is empty');
  assert.equal(await js(`document.getElementById('transfer-count').hidden`), true);
});

test('hundreds of files added from the file page: the list draws the cards near its view', async () => {
  const many = join(root, 'many');
  mkdirSync(many);
  chmodSync(many, 0o755);
  const n = 300;
  for (let i = 0; i < n; i++) writeFileSync(join(many, `m${String(i).padStart(3, '0')}.txt`), `file ${i}\n`);
  await run(`App.files.navigate(${JSON.stringify(many)})`);
  const first = join(many, 'm000.txt');
  const last = join(many, `m${n - 1}.txt`);
  await until(`!!document.querySelector(${JSON.stringify(`#tree-pane .tree-node[data-path="${first}"]`)})`, 'the folder is listed');
  await $(`#tree-pane .tree-node[data-path="${first}"] .tree-check`).click();
  await run(`document.getElementById('tree-pane').scrollTop = 1e9;`);
  const lastRow = `#tree-pane .tree-node[data-path="${last}"] .tree-name`;
  await until(`!!document.querySelector(${JSON.stringify(lastRow)})`, 'the last file is drawn');
  await driver.actions().keyDown('\uE008').click(await $(lastRow)).keyUp('\uE008').perform();
  assert.equal(await js(`document.querySelector('#btn-transfer-add [data-role=label]').textContent`), `Add to station (${n})`);
  await $('#btn-transfer-add').click();
  await until(`App.transfer.state.entries.length === ${n} && App.transfer.state.entries.every((e) => e.status === 'ready')`,
    `all ${n} files are ready`, 120000);
  const drawn = () => js(`[...document.querySelectorAll('#transfer-list .transfer-card')].map((c) => c.dataset.id)`);
  await until(`!document.querySelector('#transfer-list .transfer-card:not([data-status=ready])')`, 'the drawn cards show it');
  const atTop = await drawn();
  assert.ok(atTop.length > 0 && atTop.length < n, `${atTop.length} of ${n} cards drawn`);
  assert.match(await js(`document.getElementById('transfer-stats').textContent`), new RegExp(`^${n} file\\(s\\) · `));
  // One add keeps the order of its files, however its entries were registered.
  const names = await js(`[...document.querySelectorAll('#transfer-list .transfer-card .transfer-name')].map((c) => c.textContent)`);
  assert.deepEqual(names.slice(0, 3), ['m000.txt', 'm001.txt', 'm002.txt']);
  await shot('transfer-many-top.png');
  // The list is as tall as all its cards: scrolled to its end, the oldest cards are drawn.
  await run(`const list = document.getElementById('transfer-list'); list.scrollTop = list.scrollHeight;`);
  await until(`!document.querySelector('#transfer-list .transfer-card[data-id=${JSON.stringify(atTop[0])}]')`, 'the list scrolled');
  const atEnd = await drawn();
  assert.ok(atEnd.length > 0 && atEnd.every((id) => !atTop.includes(id)), 'other cards are drawn at the end');
  const bottom = await js(`(() => { const l = document.getElementById('transfer-list'); const c = l.querySelector('.transfer-card:last-of-type');
    return { card: c.getBoundingClientRect().bottom, list: l.getBoundingClientRect().bottom, posinset: Number(c.getAttribute('aria-posinset')) }; })()`);
  assert.equal(bottom.posinset, n, 'the last card drawn is the last of the list');
  assert.ok(bottom.card <= bottom.list, 'the last card is within the list');
  await shot('transfer-many-end.png');
  await run(`api.transfer.clear(false)`);
  await until(`App.transfer.state.entries.length === 0`, 'the station is empty again');
  rmSync(many, { recursive: true, force: true });
});
