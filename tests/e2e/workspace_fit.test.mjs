// The workspace beside the transfer station panel in the real window at its default size: with
// the connection sidebar and the panel both shown the workspace is narrow, and still every tab,
// the header's buttons, the file page's toolbar and the editor bar of an open file lie inside
// it (none under the panel, each the element a click there reaches) and each tab label stays
// on one line, in English and in Chinese.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { scratchDir } from './lib/harness.mjs';
import { startSshdPeer } from './lib/sshd.mjs';
import { pageHelpers, startWindow } from './lib/files-page.mjs';

const work = scratchDir('workspace-fit');
const programLog = join(work, 'norvane.log');
const shots = join(process.env.NRV_E2E_ARTIFACTS ?? work, 'workspace');
mkdirSync(shots, { recursive: true });
// Outside the runner's private work area, so the server's login user can reach it.
const shared = mkdtempSync(join(tmpdir(), 'nrv-workspace-fit-'));
const root = join(shared, 'host');
const file = join(root, 'a-rather-long-file-name-for-the-editor-bar.txt');
let driver;
let peer;
const { until, js, run } = pageHelpers(() => driver);

before(async () => {
  mkdirSync(root, { recursive: true });
  chmodSync(shared, 0o755);
  chmodSync(root, 0o755);
  writeFileSync(file, 'one line of text\n');
  chmodSync(file, 0o644);
  peer = await startSshdPeer();
  driver = await startWindow(work, { NRV_DATA_DIR: join(work, 'data') }, programLog, { transferPanel: true });
  // Another window test of this run may have left the panel collapsed in the shared storage.
  await until('!!(App.transfer.state && App.transfer.state.ready)', 'the panel has started');
  await run(`if (!App.transfer.panelVisible()) document.getElementById('btn-transfer-toggle').click();`);
  const opened = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [s, root, file] = arguments;
    (async () => {
      App.setLang('en');
      const saved = await api.connections.save({ name: 'Narrow host', host: s.host, port: s.port, username: s.user,
        authType: 'password', password: s.password, hostKeyPolicy: 'tofu', homeDir: null });
      await App.connections.refresh();
      const id = saved.id || App.state.connections.find((c) => c.port === s.port).id;
      if (!(await App.connections.connect(id))) throw new Error('connect failed');
      App.switchTab('files');
      await App.files.navigate(root);
      return await App.files.openFileByPath(file);
    })().then(done, (e) => done('failed: ' + (e && e.message || e)));`, peer.info, root, file);
  assert.equal(opened, true);
  await until(`!document.getElementById('editor-header').hidden && App.files.editorText() === 'one line of text\\n'`,
    'the file is open in the editor', 30000);
  await until(`!document.getElementById('transfer-panel').hidden`, 'the panel is shown');
});

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (peer) await peer.stop();
  rmSync(shared, { recursive: true, force: true });
});

// Where each control of the workspace's header, the file toolbar and the editor bar lies, how
// many lines each tab label takes, and whether a click at a control's centre reaches it.
const layout = () => js(`(() => {
  const rect = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width }; };
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const name = (e) => e.id ? '#' + e.id : (e.dataset.tab ? 'tab ' + e.dataset.tab : e.className || e.tagName);
  const control = (e) => {
    const r = rect(e);
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return { name: name(e), ...r, reached: !!hit && (hit === e || e.contains(hit)),
      clipped: e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX === 'visible' };
  };
  const lines = (e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    return new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  };
  // A label given way to its icon is a 1 px box; one shown is either whole or cut short.
  const label = (tab) => {
    const e = tab.querySelector('span:not(.badge)');
    return { name: tab.dataset.tab, lines: lines(e), shown: e.clientWidth > 1, whole: e.scrollWidth <= e.clientWidth };
  };
  const tabs = Array.from(document.querySelectorAll('#tabbar .tab')).filter(shown);
  const kids = (css) => Array.from(document.querySelectorAll(css)).filter(shown);
  return {
    inner: { width: window.innerWidth, height: window.innerHeight },
    workspace: rect(document.getElementById('workspace')),
    panel: rect(document.getElementById('transfer-panel')),
    drawer: document.getElementById('transfer-panel').classList.contains('drawer'),
    header: [...tabs, ...kids('.tabbar-right > button')].map(control),
    session: rect(document.getElementById('conn-label')),
    labels: tabs.map(label),
    active: document.querySelector('#tabbar .tab.active').dataset.tab,
    toolbar: kids('.files-toolbar > *').map(control),
    path: rect(document.getElementById('path-input')),
    editor: kids('#editor-header > :is(button, select, [role="button"])').map(control),
  };
})()`);

test('at the default size the workspace beside the station panel holds its header, toolbar and editor bar', async () => {
  const faults = [];
  const check = (ok, what) => { if (!ok) faults.push(what); };
  for (const lang of ['en', 'zh']) {
    await run(`App.setLang(${JSON.stringify(lang)});`);
    await until(`document.documentElement.lang === ${JSON.stringify(lang === 'en' ? 'en' : 'zh-CN')}`);
    // Let a frame pass so the measures are of the new texts.
    await driver.executeAsyncScript('requestAnimationFrame(() => requestAnimationFrame(arguments[arguments.length - 1]));');
    const m = await layout();
    writeFileSync(join(shots, `fit-${lang}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
    assert.equal(m.inner.width, 1100, 'the window opens 1100 px wide');
    assert.equal(m.drawer, false, 'the panel stands beside the workspace');
    assert.ok(m.panel.width > 0 && m.panel.left >= m.workspace.right - 0.5, 'the panel is shown right of the workspace');
    const right = Math.min(m.workspace.right, m.panel.left) + 0.5;
    for (const [where, controls] of [['header', m.header], ['toolbar', m.toolbar], ['editor bar', m.editor]]) {
      check(controls.length > 3, `${lang} ${where}: controls found`);
      for (const c of controls) {
        const what = `${lang} ${where} ${c.name}`;
        check(c.width > 0, `${what}: has no width`);
        check(c.left >= m.workspace.left - 0.5 && c.right <= right, `${what}: ${Math.round(c.left)}..${Math.round(c.right)} leaves the workspace (to ${Math.round(right)})`);
        check(c.top >= m.workspace.top - 0.5 && c.bottom <= m.workspace.bottom + 0.5, `${what}: leaves the workspace downwards`);
        check(c.reached, `${what}: a click at its centre does not reach it`);
        check(!c.clipped, `${what}: its content overflows it`);
      }
    }
    for (const l of m.labels) {
      check(l.lines === 1, `${lang} tab ${l.name}: its label takes ${l.lines} lines`);
      check(l.whole || !l.shown, `${lang} tab ${l.name}: its label is cut short`);
      if (l.name === m.active) check(l.shown, `${lang} tab ${l.name}: the label of the tab shown is hidden`);
    }
    check(m.session.left >= m.workspace.left && m.session.right <= right, `${lang}: the session label leaves the workspace`);
    check(m.path.width >= 120, `${lang}: the path box is ${Math.round(m.path.width)} px wide`);
  }
  assert.deepEqual(faults, []);
});
