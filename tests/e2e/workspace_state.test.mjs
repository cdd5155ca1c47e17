// What the workspace says of itself, in the real window against a private sshd, in both
// languages with a screenshot of each: the status line tells the state of the host shown when
// it becomes the workspace again; a path that fails in the path box gives way to the folder
// the page still shows; the approvals bar keeps no text once it empties; a send of the station
// into the folder shown lists the folder again; a rename offers the name without its
// extension to type over; and a document or a terminal that arrives while a dialog is open
// leaves the keyboard to the dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Key } from 'selenium-webdriver';
import { clickFresh, scratchDir } from './lib/harness.mjs';
import { startSshdPeer } from './lib/sshd.mjs';
import { pageHelpers, screenshots, startWindow } from './lib/files-page.mjs';

const work = scratchDir('workspace-state');
const dataDir = join(work, 'data');
const programLog = join(work, 'norvane.log');
// Outside the runner's private work area, so the server's login user can reach it.
const shared = mkdtempSync(join(tmpdir(), 'nrv-workspace-state-'));
const root = join(shared, 'host');
const LANGS = ['en', 'zh'];
let driver;
let peer;
let connId;
const { until, js, run, $, text, call, frames, setLang, savePasswordConnection } = pageHelpers(() => driver);
const shot = screenshots(() => driver, join(process.env.NRV_E2E_ARTIFACTS ?? work, 'workspace'));
const dismissToasts = () => run(`document.getElementById('toasts').replaceChildren();`);
const listed = (path) => `App.state.cwd === ${JSON.stringify(path)} && !!App.files && !document.querySelector('#tree-pane .tree-note.loading')`;
const row = (path) => `#tree-pane .tree-node[data-path=${JSON.stringify(path)}]`;

async function showFolder(path) {
  await run(`App.switchTab('files');`);
  assert.equal(await call(`return await App.files.navigate(arguments[0]);`, path), true, `listing ${path}`);
  await until(listed(path), `never listed ${path}`);
}

before(async () => {
  mkdirSync(root, { recursive: true });
  chmodSync(shared, 0o755);
  chmodSync(root, 0o777);
  peer = await startSshdPeer();
  driver = await startWindow(work, { NRV_DATA_DIR: dataDir }, programLog);
  connId = await savePasswordConnection(peer.info, 'State host');
  assert.equal(typeof connId, 'string', connId);
});

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (peer) await peer.stop();
  rmSync(shared, { recursive: true, force: true });
});

test('the status line tells the state of the host that becomes the workspace again', async () => {
  assert.equal(await call(`return await App.connections.connect(arguments[0]);`, connId), true);
  const faults = [];
  for (const lang of LANGS) {
    await setLang(lang);
    await call(`await App.connections.activateLocal({ force: true });`);
    assert.equal(await text('status-text'), await js(`t('local.status.ready')`));
    await clickFresh(driver, `#conn-list .conn-item[data-id="${connId}"]`);
    await until(`App.state.activeId === ${JSON.stringify(connId)} && !App.state.localActive`, 'the host is the workspace');
    await until(`!document.getElementById('view-terminal').hidden`);
    // The activation ends once the host's files and forwards are read; the status comes last.
    await until(`document.getElementById('status-text').textContent === t('status.connected')`, 'the status line says connected')
      .catch(() => {});
    const m = await js(`({ status: document.getElementById('status-text').textContent, dot: document.getElementById('status-dot').className,
      conn: document.getElementById('conn-state').className, want: t('status.connected') })`);
    await shot(`status-host-again-${lang}`);
    if (m.status !== m.want) faults.push(`${lang}: the status line reads "${m.status}", not "${m.want}"`);
    if (m.dot !== 'status-dot') faults.push(`${lang}: the status dot is "${m.dot}"`);
    if (!/\bconnected\b/.test(m.conn)) faults.push(`${lang}: the session dot is "${m.conn}"`);
  }
  assert.deepEqual(faults, []);
});

test('a path that fails in the path box gives way to the folder the page shows', async () => {
  writeFileSync(join(root, 'plain.txt'), 'a file, not a folder\n');
  chmodSync(join(root, 'plain.txt'), 0o666);
  const cases = [
    { name: 'a folder that does not exist', path: join(root, 'missing', 'deeper') },
    { name: 'a file', path: join(root, 'plain.txt') },
  ];
  await call(`await App.connections.setActive(arguments[0], { force: true });`, connId);
  const faults = [];
  for (const lang of LANGS) {
    await setLang(lang);
    for (const c of cases) {
      await showFolder(root);
      await dismissToasts();
      const input = await $('#path-input');
      await input.clear();
      await input.sendKeys(c.path, Key.ENTER);
      await until(`!!document.querySelector('#toasts .toast.error')`, `no error for ${c.name}`);
      await until(`!document.querySelector('#tree-pane .tree-note.loading')`);
      await until(`!!document.querySelector(${JSON.stringify(row(join(root, 'plain.txt')))})`, `${lang}, ${c.name}: the folder is listed`)
        .catch(() => faults.push(`${lang}, ${c.name}: the tree no longer lists the folder`));
      const m = await js(`({ box: document.getElementById('path-input').value, cwd: App.state.cwd })`);
      await shot(`path-box-${c.name.replaceAll(' ', '-')}-${lang}`);
      if (m.cwd !== root) faults.push(`${lang}, ${c.name}: the page's folder became ${m.cwd}`);
      if (m.box !== root) faults.push(`${lang}, ${c.name}: the path box reads "${m.box}" beside the folder ${root}`);
    }
  }
  assert.deepEqual(faults, []);
});

test('the approvals bar keeps no text once its last request is gone', async () => {
  const pendingDir = join(dataDir, 'agent', 'approvals', 'pending');
  mkdirSync(pendingDir, { recursive: true, mode: 0o700 });
  const file = join(pendingDir, 'apr-state-one.json');
  const faults = [];
  for (const lang of LANGS) {
    await setLang(lang);
    writeFileSync(file, JSON.stringify({ id: 'apr-state-one', method: 'ssh.exec', command: 'uptime', createdAt: Date.now() }), { mode: 0o600 });
    await until(`!document.getElementById('approvals-bar').hidden`, 'the request is shown', 20000);
    await run(`document.getElementById('approvals-toggle').click();`);
    await until(`document.querySelectorAll('#approvals-list .approval-row').length === 1`);
    await shot(`approvals-one-${lang}`);
    rmSync(file);
    await until(`document.getElementById('approvals-bar').hidden`, 'the bar empties', 20000);
    const m = await js(`(() => { const bar = document.getElementById('approvals-bar');
      const hint = document.getElementById('approvals-hint');
      return { text: bar.textContent.trim(), hint: hint.textContent, title: hint.title,
        rows: document.querySelectorAll('#approvals-list .approval-row').length }; })()`);
    await shot(`approvals-gone-${lang}`);
    if (m.hint !== '' || m.title !== '') faults.push(`${lang}: the hidden bar keeps "${m.hint}" (title "${m.title}")`);
    if (m.rows !== 0) faults.push(`${lang}: the hidden bar keeps ${m.rows} rows`);
  }
  assert.deepEqual(faults, []);
});

test('a send of the station into the folder shown lists the folder again', async () => {
  const local = join(work, 'to-send');
  mkdirSync(local, { recursive: true });
  const faults = [];
  for (const lang of LANGS) {
    await setLang(lang);
    const dest = join(root, `inbox-${lang}`);
    mkdirSync(dest, { recursive: true });
    chmodSync(dest, 0o777);
    const name = `delivered-${lang}.txt`;
    writeFileSync(join(local, name), `sent in ${lang}\n`);
    const added = await call(`const r = await api.transfer.addLocalVirtual([arguments[0]]); return r.added.map((e) => e.id);`, join(local, name));
    assert.equal(Array.isArray(added) && added.length, 1, JSON.stringify(added));
    await until(`App.transfer.state.entries.some((e) => e.id === ${JSON.stringify(added[0])} && e.status === 'ready')`, 'the entry is ready', 30000);
    await call(`await App.connections.setActive(arguments[0], { force: true });`, connId);
    await showFolder(dest);
    assert.equal(await js(`document.querySelector('#tree-pane .tree-row').textContent`), await js(`t('files.emptyDir')`));
    await dismissToasts();
    await call(`await App.transfer.sendEntriesTo(arguments[0], arguments[1], arguments[2]);`, connId, dest, added);
    await until(`[...document.querySelectorAll('#toasts .toast-title')].some((n) => n.textContent === t('transfer.batch.done'))`,
      'the batch ends', 30000);
    assert.equal(readFileSync(join(dest, name), 'utf8'), `sent in ${lang}\n`);
    await until(`!!document.querySelector(${JSON.stringify(row(join(dest, name)))})`, 'the folder lists the file', 10000)
      .catch(async () => faults.push(`${lang}: after the delivery the folder still reads "${await js(`document.getElementById('tree-pane').textContent`)}"`));
    await shot(`station-delivered-${lang}`);
  }
  assert.deepEqual(faults, []);
});

test('a rename offers the name without its extension to type over', async () => {
  const dir = join(root, 'names');
  mkdirSync(dir, { recursive: true });
  chmodSync(dir, 0o777);
  // name, folder or file, what the user types over what the dialog selected, the name it makes
  const cases = [
    ['report.final.txt', 'file', 'summary', 'summary.txt'],
    ['archive.tar', 'file', 'backup', 'backup.tar'],
    ['.profile', 'file', 'settings', 'settings'],
    ['README', 'file', 'NOTES', 'NOTES'],
    ['photos.2024', 'dir', 'pictures', 'pictures'],
  ];
  await call(`await App.connections.setActive(arguments[0], { force: true });`, connId);
  const faults = [];
  for (const lang of LANGS) {
    await setLang(lang);
    for (const [name, kind, typed, want] of cases) {
      const made = join(dir, name);
      if (kind === 'dir') mkdirSync(made);
      else writeFileSync(made, 'x\n');
      chmodSync(made, kind === 'dir' ? 0o777 : 0o666);
      await showFolder(dir);
      await dismissToasts();
      await clickFresh(driver, row(made));
      await until(`App.state.selected === ${JSON.stringify(made)}`);
      await $('#btn-rename').click();
      await until(`!document.getElementById('modal-overlay').hidden && document.activeElement === document.getElementById('prompt-input')`);
      if (name === 'report.final.txt') await shot(`rename-${lang}`);
      // Real keys into the field as the dialog gave it: what is typed replaces what is selected.
      await driver.actions().sendKeys(typed, Key.ENTER).perform();
      await until(`document.getElementById('modal-overlay').hidden`);
      await until(`!document.querySelector(${JSON.stringify(row(made))})`, `${name} was renamed`);
      const names = readdirSync(dir);
      if (!names.includes(want)) faults.push(`${lang}: "${name}" typed over with "${typed}" became ${JSON.stringify(names)}, not "${want}"`);
      for (const n of names) rmSync(join(dir, n), { recursive: true, force: true });
    }
  }
  assert.deepEqual(faults, []);
});

test('a document that arrives while a dialog is open leaves the keyboard to the dialog', async () => {
  const dir = join(root, 'late');
  mkdirSync(dir, { recursive: true });
  chmodSync(dir, 0o777);
  await call(`await App.connections.setActive(arguments[0], { force: true });`, connId);
  const faults = [];
  for (const lang of LANGS) {
    await setLang(lang);
    const made = join(dir, `notes-${lang}.txt`);
    writeFileSync(made, 'x\n');
    chmodSync(made, 0o666);
    await showFolder(dir);
    await dismissToasts();
    // The click opens the document too; the server holds its content back until the rename
    // dialog has the keyboard.
    await peer.pause();
    try {
      await clickFresh(driver, row(made));
      await until(`App.state.selected === ${JSON.stringify(made)}`);
      await $('#btn-rename').click();
      await until(`!document.getElementById('modal-overlay').hidden && document.activeElement === document.getElementById('prompt-input')`);
    } finally {
      await peer.resume();
    }
    await until(`App.state.openFile && App.state.openFile.path === ${JSON.stringify(made)}`, 'the document arrives');
    await frames();
    const m = await js(`({ active: document.activeElement && (document.activeElement.id || document.activeElement.className),
      start: document.getElementById('prompt-input').selectionStart, end: document.getElementById('prompt-input').selectionEnd })`);
    await shot(`dialog-keeps-keyboard-${lang}`);
    if (m.active !== 'prompt-input') faults.push(`${lang}: the document took the keyboard from the dialog (it is at "${m.active}")`);
    if (m.start !== 0 || m.end !== 'notes-'.length + lang.length) faults.push(`${lang}: the dialog's selection became ${m.start}-${m.end}`);
    // Where the document took the keyboard, the keys go back to the dialog, so that the case
    // still ends in its rename.
    await run(`document.getElementById('prompt-input').focus();`);
    await driver.actions().sendKeys(`memo-${lang}`, Key.ENTER).perform();
    await until(`document.getElementById('modal-overlay').hidden`, 'the dialog closes');
    await until(`!document.querySelector(${JSON.stringify(row(made))})`, 'the document was renamed');
    if (!readdirSync(dir).includes(`memo-${lang}.txt`)) faults.push(`${lang}: the folder holds ${JSON.stringify(readdirSync(dir))}`);
  }
  assert.deepEqual(faults, []);
});

test('a terminal that becomes ready while a dialog is open leaves the keyboard to the dialog', async () => {
  await call(`await App.connections.setActive(arguments[0], { force: true });`, connId);
  await run(`App.switchTab('terminal');`);
  const panes = `App.terminal.hosts.get(${JSON.stringify(connId)}) || []`;
  const last = `App.terminal.panes.get((${panes}).at(-1))`;
  await until(`${last} && ${last}.status === 'ready'`, 'the host\'s first terminal is up', 60000);
  // A new tab, and a closed terminal opened again in its place (the pane shown while it opens).
  const cases = [
    { name: 'new', ready: () => until(`${last}.status === 'ready'`, 'the terminal is up'),
      start: () => $('#btn-terminal-new').click() },
    { name: 'reopen',
      ready: async () => {
        // Ctrl+U first: where the terminal took the keys meant for the dialog, they wait at its
        // prompt.
        const input = () => $('.terminal-pane:not([hidden]) .xterm-helper-textarea');
        await input().sendKeys(Key.chord(Key.CONTROL, 'u'));
        await input().sendKeys('exit', Key.ENTER);
        await until(`${last}.status === 'closed'`, 'the terminal closed');
      },
      start: () => $('.terminal-pane:not([hidden]) .terminal-overlay button').click() },
  ];
  const faults = [];
  for (const lang of LANGS) {
    for (const c of cases) {
      await setLang(lang);
      await dismissToasts();
      await c.ready();
      const before = await js(`${last}.id`);
      // The server holds the terminal's channel back until the new-connection dialog has the
      // keyboard.
      await peer.pause();
      try {
        await c.start();
        await until(`${last}.id !== ${JSON.stringify(before)} && ${last}.status === 'opening'`, 'the terminal opens');
        await clickFresh(driver, '#sidebar:not(.rail) #btn-add-conn, #sidebar.rail #btn-add-conn-rail');
        await until(`!document.getElementById('modal-overlay').hidden && document.activeElement && document.activeElement.tagName === 'INPUT'
          && document.getElementById('modal').contains(document.activeElement)`, 'the dialog has the keyboard');
      } finally {
        await peer.resume();
      }
      await until(`${last}.status === 'ready'`, 'the terminal is ready', 60000);
      await frames();
      const typed = `typed-${c.name}-${lang}`;
      await driver.actions().sendKeys(typed).perform();
      await frames();
      const m = await js(`({ field: document.getElementById('modal').contains(document.activeElement) ? document.activeElement.value : null,
        active: document.activeElement && (document.activeElement.id || document.activeElement.className) })`);
      await shot(`terminal-dialog-keeps-keyboard-${c.name}-${lang}`);
      if (m.field !== typed) faults.push(`${lang}, ${c.name}: the terminal took the keyboard from the dialog (it is at "${m.active}")`);
      await $('#conn-cancel').click();
      await until(`document.getElementById('modal-overlay').hidden`, 'the dialog closes');
    }
  }
  assert.deepEqual(faults, []);
});
