// The window's first start at its default size (1100×780), in the real window, in both
// languages with a screenshot of each: the station panel starts collapsed, so the workspace
// has the width beside the sidebar (a terminal of full width, whole tab labels, a Markdown
// preview of a reading width); once the user opens the panel, a forward's traffic counters in
// the narrow ports page wrap instead of being cut; and in every theme the file tree's check
// boxes are drawn in the theme's colours, never as white squares on a dark page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scratchDir } from './lib/harness.mjs';
import { startSshdPeer, writeKeyConnection } from './lib/sshd.mjs';
import { TEXT_MEASURES, pageHelpers, screenshots, startWindow } from './lib/files-page.mjs';
import { startEchoServer, streamThrough } from './lib/echo.mjs';
import { decodePng } from './lib/fixtures.mjs';

const work = scratchDir('first-start');
const dataDir = join(work, 'data');
const home = join(work, 'home');
const programLog = join(work, 'norvane.log');
const CONN = 'conn-first';
const LANGS = ['en', 'zh'];
let driver;
let peer;
let echo;
const { until, js, run, call, frames, setLang } = pageHelpers(() => driver);
const shot = screenshots(() => driver, join(process.env.NRV_E2E_ARTIFACTS ?? work, 'first-start'));

before(async () => {
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, 'guide.md'), '# Guide\n\n' + 'A paragraph of the guide, long enough to fill a line of the preview. '.repeat(8) + '\n');
  for (const name of ['one.txt', 'two.txt']) writeFileSync(join(home, name), 'text\n');
  peer = await startSshdPeer();
  echo = await startEchoServer();
  writeKeyConnection(dataDir, peer.info, { id: CONN, name: 'first peer', forwards: [
    { id: 'fwd-echo', type: 'local', bindHost: '127.0.0.1', bindPort: 0, destHost: '127.0.0.1', destPort: echo.address().port, group: '' },
  ] });
  // The page's storage is this run's own and empty: nothing has chosen the panel's state.
  driver = await startWindow(work, { HOME: home, NRV_DATA_DIR: dataDir }, programLog, { transferPanel: true });
  await until('!!(App.transfer.state && App.transfer.state.ready)', 'the panel has started');
  await run(`document.getElementById('local-term-entry').click();`);
  await until(`App.state.localActive && App.terminal.activePane() && App.terminal.activePane().status === 'ready'`, 'the local terminal is up', 30000);
});

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (echo) echo.close();
  if (peer) await peer.stop();
});

test('a first start at the default size leaves the workspace the width beside the sidebar', async () => {
  assert.deepEqual(await js('({ width: innerWidth, height: innerHeight })'), { width: 1100, height: 780 });
  const faults = [];
  for (const lang of LANGS) {
    await setLang(lang);
    await run(`App.switchTab('terminal');`);
    await frames();
    const m = await js(`(() => { ${TEXT_MEASURES}
      const shown = (e) => e.getClientRects().length > 0;
      const main = document.getElementById('workspace').getBoundingClientRect();
      const tabs = [...document.querySelectorAll('#tabbar .tab')].filter(shown).map((tab) => {
        const label = tab.querySelector('span:not(.badge)');
        return { name: tab.dataset.tab, shown: label.clientWidth > 1, whole: whole(label) };
      });
      return { panel: App.transfer.panelVisible(), right: main.right, cols: App.terminal.activePane().term.cols, tabs };
    })()`);
    await shot(`first-start-terminal-${lang}`);
    if (m.panel) faults.push(`${lang}: the station panel is open on a first start`);
    if (m.right < 1100 - 1) faults.push(`${lang}: the workspace ends at ${Math.round(m.right)} of 1100 px`);
    if (m.cols < 100) faults.push(`${lang}: the terminal has ${m.cols} columns`);
    for (const tab of m.tabs) if (!tab.shown || !tab.whole) faults.push(`${lang}: the tab label ${tab.name} is not drawn whole`);
    await run(`App.switchTab('files');`);
    assert.equal(await call(`return await App.files.openFileByPath(arguments[0]);`, join(home, 'guide.md')), true);
    await until(`App.state.openFile && App.state.openFile.mdMode === 'preview' && document.querySelector('#markdown-preview p')`);
    await frames();
    const preview = await js(`document.querySelector('#markdown-preview p').getBoundingClientRect().width`);
    await shot(`first-start-markdown-${lang}`);
    if (preview < 400) faults.push(`${lang}: the Markdown preview's text is ${Math.round(preview)} px wide`);
  }
  assert.deepEqual(faults, []);
});

test('a forward\'s traffic counters beside the opened panel wrap instead of being cut', async () => {
  await run(`if (!App.transfer.panelVisible()) document.getElementById('btn-transfer-toggle').click();`);
  await until(`!document.getElementById('transfer-panel').hidden`);
  assert.equal(await call(`return await App.connections.connect(arguments[0]);`, CONN), true, 'connected');
  await run(`App.switchTab('ports');`);
  await until(`document.querySelectorAll('#ports-body tr.fwd-row.active').length === 1`, 'the forward runs', 30000);
  const port = await js(`App.state.forwards[0].bindPort`);
  // Enough for counters of three digits and a unit each way.
  const total = 320 * 1024 * 1024;
  const done = await streamThrough(port, total, 1 << 20, 0);
  assert.equal(done.got, done.sent, 'the echo came back unchanged');
  await until(`(() => { const f = App.state.forwards.find((x) => x.id === 'fwd-echo');
    return f && f.bytesUp === ${total} && f.bytesDown === ${total}; })()`, 'the counters settled', 30000);
  await until(`document.querySelector('#ports-body tr[data-fid="fwd-echo"] .fwd-traffic').textContent.includes('320.0 MB')`, 'the counters are drawn');
  const faults = [];
  for (const lang of LANGS) {
    await setLang(lang);
    const m = await js(`(() => { ${TEXT_MEASURES}
      const cell = document.querySelector('#ports-body tr[data-fid="fwd-echo"] .fwd-traffic');
      return { cell: cell.scrollWidth <= cell.clientWidth + 1, text: cell.textContent,
        parts: [...cell.children].map((p) => ({ text: p.textContent, whole: whole(p) })) };
    })()`);
    await shot(`counters-${lang}`);
    if (!m.cell) faults.push(`${lang}: the traffic cell is cut: "${m.text}"`);
    for (const p of m.parts) if (!p.whole) faults.push(`${lang}: "${p.text}" is cut`);
  }
  assert.deepEqual(faults, []);
});

test('the file tree\'s check boxes take the colours of every theme', async () => {
  await call(`await App.connections.activateLocal({ force: true });`);
  await run(`App.switchTab('files');`);
  assert.equal(await call(`await App.files.ensureLocal(); return await App.files.navigate(arguments[0]);`, home), true);
  await until(`document.querySelectorAll('#tree-pane .tree-check').length >= 2`, 'the files are listed');
  const one = `#tree-pane .tree-node[data-path=${JSON.stringify(join(home, 'one.txt'))}] .tree-check`;
  const two = `#tree-pane .tree-node[data-path=${JSON.stringify(join(home, 'two.txt'))}] .tree-check`;
  await run(`document.querySelector(arguments[0]).click();`, two);
  await until(`document.querySelector(${JSON.stringify(two)}).checked`, 'the second box is checked');
  const hex = (s) => [1, 3, 5].map((i) => parseInt(s.slice(i, i + 2), 16));
  const faults = [];
  for (const theme of ['midnight', 'daylight', 'phosphor', 'nebula']) {
    await run('App.setTheme(arguments[0]);', theme);
    for (const lang of LANGS) {
      await setLang(lang);
      await run(`document.getElementById('tree-pane').focus();`);
      await frames();
      await shot(`tree-checks-${theme}-${lang}`);
      const vars = await js(`(() => { const cs = getComputedStyle(document.documentElement);
        return { bg: cs.getPropertyValue('--bg').trim(), accent: cs.getPropertyValue('--accent').trim() }; })()`);
      const dark = theme !== 'daylight';
      const boxes = { unchecked: one, checked: two };
      for (const [state, css] of Object.entries(boxes)) {
        const png = decodePng(Buffer.from(await driver.findElement({ css }).takeScreenshot(), 'base64'));
        let white = 0;
        let accent = 0;
        const [ar, ag, ab] = hex(vars.accent);
        for (let i = 0; i < png.pixels.length; i += 4) {
          const [r, g, b] = png.pixels.subarray(i, i + 3);
          if (r > 225 && g > 225 && b > 225) white++;
          if (Math.abs(r - ar) + Math.abs(g - ag) + Math.abs(b - ab) < 60) accent++;
        }
        const area = png.width * png.height;
        if (dark && white > area / 10) faults.push(`${theme}, ${lang}: the ${state} box is ${Math.round((100 * white) / area)} % white`);
        if (state === 'checked' && accent < area / 5) faults.push(`${theme}, ${lang}: the checked box shows the accent in ${Math.round((100 * accent) / area)} % of it`);
      }
    }
  }
  await run(`App.setTheme('midnight');`);
  assert.deepEqual(faults, []);
});
