// The page's texts in both languages, in the real window against a private sshd: the station's
// panel and dialogs say in Chinese what they say in English (the same numbers, units and codes,
// as many sentences and lines); on every page and viewer, a language switch leaves no text,
// tooltip or accessible label of the other language anywhere in the page, shown or hidden; the
// mini panel's totals read "Sessions: 1", and a forward's row names its type by its label.
// Screenshots of each in both languages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { scratchDir } from './lib/harness.mjs';
import { startSshdPeer, writeKeyConnection } from './lib/sshd.mjs';
import { pageHelpers, screenshots, startWindow } from './lib/files-page.mjs';
import { startEchoServer } from './lib/echo.mjs';
import { switchEachWay } from './lib/stale-texts.mjs';
import { pdfWithText, pngGradient } from './lib/fixtures.mjs';

const work = scratchDir('page-texts');
const dataDir = join(work, 'data');
const programLog = join(work, 'norvane.log');
// Outside the runner's private work area, so the server's login user can reach it.
const shared = mkdtempSync(join(tmpdir(), 'nrv-page-texts-'));
const root = join(shared, 'host');
const CONN = 'conn-texts';
let driver;
let peer;
let echo;
const { until, js, run, call, setLang } = pageHelpers(() => driver);
const shot = screenshots(() => driver, join(process.env.NRV_E2E_ARTIFACTS ?? work, 'texts'));

async function openFile(path) {
  assert.equal(await call(`return await App.files.openFileByPath(arguments[0]);`, path), true, `opening ${path}`);
}

before(async () => {
  mkdirSync(join(root, 'docs'), { recursive: true });
  chmodSync(shared, 0o755);
  chmodSync(root, 0o777);
  for (const name of ['alpha.txt', 'beta.txt']) {
    writeFileSync(join(root, name), 'one line of text\n');
    chmodSync(join(root, name), 0o666);
  }
  const docs = join(root, 'docs');
  writeFileSync(join(docs, 'notes.md'), '# Setup\n\nSome text about setup.\n\n![dot](dot.png)\n\n## Flow\n\n' +
    '```mermaid\nflowchart LR\n  A[Start] --> B[End]\n```\n');
  writeFileSync(join(docs, 'manual.pdf'), pdfWithText('Norvane manual', 2));
  writeFileSync(join(docs, 'dot.png'), pngGradient(64, 40));
  writeFileSync(join(docs, 'table.csv'), 'name,size\nalpha,1\nbeta,2\n');
  writeFileSync(join(docs, 'data.json'), '{"a": [1, 2, {"b": "c"}]}\n');
  writeFileSync(join(docs, 'blob.bin'), Buffer.from([0, 1, 2, 3, 255, 254, 0, 7, 8, 9]));
  peer = await startSshdPeer();
  echo = await startEchoServer();
  writeKeyConnection(dataDir, peer.info, { id: CONN, name: 'texts peer', homeDir: root, forwards: [
    { id: 'fwd-local', type: 'local', bindHost: '127.0.0.1', bindPort: 0, destHost: '127.0.0.1', destPort: echo.address().port, group: '' },
    { id: 'fwd-socks', type: 'dynamic', bindHost: '127.0.0.1', bindPort: 0, destHost: '', destPort: 0, group: '' },
  ] });
  // A station directory that cannot be one (a plain file): the station starts in its fallback
  // and the panel says so.
  const notADir = join(work, 'station-is-a-file');
  writeFileSync(notADir, 'not a directory\n');
  writeFileSync(join(dataDir, 'transfer-settings.json'), JSON.stringify({ stationDir: notADir, quotaBytes: 10737418240 }));
  driver = await startWindow(work, { NRV_DATA_DIR: dataDir }, programLog, { transferPanel: true });
  await until('!!(App.transfer.state && App.transfer.state.ready)', 'the panel has started');
  await run(`document.getElementById('toasts').replaceChildren();`);
  assert.equal(await call(`return await App.connections.connect(arguments[0]);`, CONN), true, 'connected');
  await run(`if (!App.transfer.panelVisible()) document.getElementById('btn-transfer-toggle').click();`);
  await until(`!document.getElementById('transfer-panel').hidden`);
});

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (echo) echo.close();
  if (peer) await peer.stop();
  rmSync(shared, { recursive: true, force: true });
});

// The texts below an element in document order, with its tooltips and accessible labels.
const textsBelow = (css) => js(`(() => {
  const root = document.querySelector(arguments[0]);
  if (!root) return null;
  const out = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let n = walker.currentNode; n; n = walker.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE) {
      if (n.nodeValue.trim() && !n.parentElement.closest('svg')) out.push(n.nodeValue.trim());
    } else {
      for (const a of ['title', 'aria-label', 'placeholder']) if (n.getAttribute(a)) out.push(n.getAttribute(a).trim());
    }
  }
  return out;
})()`, css);

// What a translation must keep of its English text: numbers, words in capitals (units and
// codes), sentences and lines. A sentence ends in a full stop, a question or an exclamation
// mark; "e.g." ends none.
const SAID_IN_WORDS = new Set(['OK', 'PC', 'TOFU']);
function shape(text, lang) {
  const marks = (text.match(/\b\d+\b|\b[A-Z][A-Z0-9]+\b/g) || []).filter((w) => !SAID_IN_WORDS.has(w)).sort().join(' ');
  const sentences = lang === 'zh'
    ? (text.match(/[。？！]/g) || []).length
    : (text.replace(/\be\.g\./g, '').match(/[.?!](?=\s|$)/g) || []).length;
  return { marks, sentences, lines: text.split('\n').length };
}

test('the station\'s panel and dialogs say in Chinese what they say in English', async () => {
  await call(`await App.transfer.addFromFiles({ targetId: arguments[0], entries: [{ path: arguments[1], name: 'beta.txt', type: 'file', size: 17, __target: arguments[0] }] });`,
    CONN, join(root, 'beta.txt'));
  await until(`App.transfer.state.entries.some((e) => e.name === 'beta.txt' && e.status === 'ready')`, 'the entry is ready', 30000);
  const entry = await js(`App.transfer.state.entries.find((e) => e.name === 'beta.txt').id`);
  const modalShown = (title) => until(`!document.getElementById('modal-overlay').hidden && document.querySelector('#modal h3').textContent === t(${JSON.stringify(title)})`);
  const modalClosed = () => until(`document.getElementById('modal-overlay').hidden`);
  const drawn = {};
  for (const lang of ['en', 'zh']) {
    await setLang(lang);
    await run(`document.getElementById('toasts').replaceChildren();`);
    drawn[lang] = {};
    assert.equal(await js(`!document.getElementById('transfer-warning').hidden`), true, 'the panel shows the fallback');
    drawn[lang].panel = await textsBelow('#transfer-warning');
    await shot(`station-panel-${lang}`);
    await run(`document.getElementById('transfer-fix').click();`);
    await modalShown('transfer.settings.title');
    drawn[lang].settings = await textsBelow('#modal');
    await shot(`station-settings-${lang}`);
    await run(`document.getElementById('transfer-settings-cancel').click();`);
    await modalClosed();
    await run(`document.getElementById('transfer-clear').click();`);
    await modalShown('transfer.clear.title');
    drawn[lang].clear = await textsBelow('#modal');
    await shot(`station-clear-${lang}`);
    await run(`document.getElementById('confirm-cancel').click();`);
    await modalClosed();
    // The entry goes back where it came from: the target file exists.
    await run(`App.transfer.sendEntriesTo(arguments[0], arguments[1], [arguments[2]]);`, CONN, root, entry);
    await modalShown('transfer.conflict.title');
    drawn[lang].conflict = await textsBelow('#modal');
    await shot(`station-conflict-${lang}`);
    await run(`document.getElementById('transfer-conflict-cancel').click();`);
    await modalClosed();
  }
  const faults = [];
  for (const part of Object.keys(drawn.en)) {
    const en = drawn.en[part];
    const zh = drawn.zh[part];
    if (en.length !== zh.length) {
      faults.push(`${part}: ${en.length} texts in English, ${zh.length} in Chinese`);
      continue;
    }
    en.forEach((text, i) => {
      const a = shape(text, 'en');
      const b = shape(zh[i], 'zh');
      for (const what of ['marks', 'sentences', 'lines']) {
        if (a[what] !== b[what]) faults.push(`${part}: "${text}" / "${zh[i]}": ${what} ${a[what]} / ${b[what]}`);
      }
    });
  }
  assert.deepEqual(faults, []);
});

test('a language switch leaves no text of the other language anywhere in the page', async () => {
  const dismissToasts = () => run(`document.getElementById('toasts').replaceChildren();`);
  const showTab = async (tab) => {
    await run('App.switchTab(arguments[0]);', tab);
    await until(`!document.getElementById(${JSON.stringify('view-' + tab)}).hidden`);
  };
  const pendingDir = join(dataDir, 'agent', 'approvals', 'pending');
  const queue = (id) => {
    mkdirSync(pendingDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(pendingDir, `${id}.json`), JSON.stringify({ id, method: 'ssh.exec', host: 'texts peer',
      command: 'uptime', cwd: '/srv', ttlSec: 60, createdAt: Date.now() }), { mode: 0o600 });
  };
  // Each case draws its texts in the language before the switch.
  const cases = [
    {
      name: 'welcome page',
      make: async () => {
        await call(`await App.connections.closeLocal();`);
        await until(`!document.getElementById('welcome').hidden`);
      },
      after: async () => { await call(`await App.connections.setActive(arguments[0], { force: true });`, CONN); },
    },
    {
      name: 'local terminal',
      make: async () => {
        await call(`await App.connections.activateLocal({ force: true });`);
        await until(`App.terminal.activePane() && App.terminal.activePane().status === 'ready'`, 'the local terminal is ready', 30000);
      },
      after: async () => { await call(`await App.connections.setActive(arguments[0], { force: true });`, CONN); },
    },
    {
      name: 'remote terminal',
      make: async () => {
        await showTab('terminal');
        await until(`App.terminal.activePane() && App.terminal.activePane().status === 'ready'`, 'the terminal is ready', 30000);
      },
    },
    {
      name: 'text file',
      make: async () => {
        await showTab('files');
        await openFile(join(root, 'alpha.txt'));
      },
    },
    {
      name: 'pdf',
      make: async () => {
        await openFile(join(root, 'docs/manual.pdf'));
        await until(`App.state.openFile.totalPages === 2 && document.getElementById('pdf-page').textContent !== ''`, 'the PDF is shown', 30000);
      },
    },
    {
      name: 'markdown with its diagram viewer open',
      make: async () => {
        await openFile(join(root, 'docs/notes.md'));
        await until(`document.querySelector('#markdown-preview .md-mermaid-view.md-mermaid-zoomable svg')`, 'the diagram is drawn', 30000);
        await run(`document.getElementById('btn-md-outline').click(); document.getElementById('btn-md-find').click();`);
        await run(`document.querySelector('#markdown-preview .md-mermaid-view.md-mermaid-zoomable').click();`);
        await until(`!document.getElementById('md-mermaid-dialog').hidden`);
      },
      after: async () => {
        await run(`document.getElementById('md-mermaid-close').click();`);
        await until(`document.getElementById('md-mermaid-dialog').hidden`);
      },
    },
    {
      name: 'markdown picture zoomed',
      make: async () => {
        await openFile(join(root, 'docs/notes.md'));
        await until(`document.querySelector('#markdown-preview img.md-img[src^="data:"]')`, 'the picture is read', 30000);
        await run(`document.querySelector('#markdown-preview img.md-img').click();`);
        await until(`!document.getElementById('md-lightbox').hidden`);
      },
      after: async () => {
        await run(`document.getElementById('md-lightbox-close').click();`);
        await until(`document.getElementById('md-lightbox').hidden`);
      },
    },
    { name: 'picture', make: () => openFile(join(root, 'docs/dot.png')) },
    { name: 'table view', make: () => openFile(join(root, 'docs/table.csv')) },
    { name: 'json view', make: () => openFile(join(root, 'docs/data.json')) },
    { name: 'hex view', make: () => openFile(join(root, 'docs/blob.bin')) },
    {
      name: 'ports page',
      make: async () => {
        await showTab('ports');
        await until(`document.querySelectorAll('#ports-body tr.fwd-row.active').length === 2`, 'the forwards run', 30000);
      },
    },
    {
      name: 'agents page',
      make: async () => {
        await showTab('agents');
        await run(`document.getElementById('agents-prompt').value = ''; document.getElementById('agents-start').click();`);
        await until(`!document.getElementById('agents-form-error').hidden`);
      },
    },
    {
      name: 'approvals panel',
      make: async () => {
        queue('apr-texts-one');
        await until(`!document.getElementById('approvals-bar').hidden`, 'the request is shown', 20000);
        await run(`if (document.getElementById('approvals-panel').hidden) document.getElementById('approvals-toggle').click();`);
        await until(`document.querySelectorAll('#approvals-list .approval-row').length === 1`);
      },
    },
    {
      name: 'approvals bar once empty',
      make: async () => {
        queue('apr-texts-one');
        await until(`!document.getElementById('approvals-bar').hidden`, 'the request is shown', 20000);
        rmSync(join(pendingDir, 'apr-texts-one.json'), { force: true });
        await until(`document.getElementById('approvals-bar').hidden`, 'the bar empties', 20000);
      },
    },
    {
      name: 'mini panel left',
      make: async () => {
        assert.equal(await call('return await App.setMini(true);'), true);
        await until(`document.querySelectorAll('#mini-forwards .mini-forward').length === 2`, 'the mini panel lists the forwards', 20000);
        assert.equal(await call('return await App.setMini(false);'), false);
        await until('window.innerWidth === 1100', 'the window is back at its size');
      },
    },
    {
      name: 'station card menu and toast',
      make: async () => {
        await showTab('files');
        await call(`if (!App.transfer.state.entries.length) await App.transfer.addFromFiles({ targetId: arguments[0],
          entries: [{ path: arguments[1], name: 'beta.txt', type: 'file', size: 17, __target: arguments[0] }] });`, CONN, join(root, 'beta.txt'));
        await until(`document.querySelector('#transfer-panel .transfer-card')`, 'the entry is shown', 20000);
        await run(`document.querySelector('#transfer-panel .transfer-card .transfer-more').click();`);
        await run(`App.toast(() => t('transfer.add.added', { n: 2 }), { type: 'success', timeout: 60000 });`);
      },
    },
  ];
  const faults = await switchEachWay(cases, { driver, setLang, shot, reset: dismissToasts, anywhere: true });
  rmSync(join(pendingDir, 'apr-texts-one.json'), { force: true });
  assert.deepEqual(faults, []);
});

test('the mini panel counts in words and a forward\'s row names its type by its label', async () => {
  await call(`await App.connections.setActive(arguments[0], { force: true });`, CONN);
  const want = {
    en: { sessions: 'Sessions: 1', forwards: 'Forwards: 2', type: 'Local' },
    zh: { sessions: '会话：1', forwards: '转发：2', type: '本地转发' },
  };
  const faults = [];
  for (const lang of ['en', 'zh']) {
    await setLang(lang);
    await run('App.switchTab("ports");');
    await until(`document.querySelectorAll('#ports-body tr.fwd-row.active').length === 2`, 'the forwards run', 30000);
    const row = await js(`(() => {
      const r = document.querySelector('#ports-body tr[data-fid="fwd-local"]');
      return { label: r.querySelector('.fwd-label span').textContent, group: r.querySelector('.fwd-group').title,
        box: r.querySelector('.fwd-check').getAttribute('aria-label') };
    })()`);
    await shot(`forward-row-${lang}`);
    for (const [what, text] of Object.entries(row)) {
      if (!text.includes(want[lang].type + ' 127.0.0.1:')) faults.push(`${lang}: the row's ${what} reads "${text}"`);
      if (/\blocal\b/.test(text)) faults.push(`${lang}: the row's ${what} shows the raw type: "${text}"`);
    }
    assert.equal(await call('return await App.setMini(true);'), true);
    await until(`document.querySelectorAll('#mini-forwards .mini-forward').length === 2`, 'the mini panel lists the forwards', 20000);
    const mini = await js(`({ sessions: document.getElementById('mini-total-sess').textContent,
      forwards: document.getElementById('mini-total-fwd').textContent,
      names: [...document.querySelectorAll('#mini-forwards .mini-item-name')].map((n) => n.textContent) })`);
    await shot(`mini-totals-${lang}`);
    if (mini.sessions !== want[lang].sessions) faults.push(`${lang}: the mini panel reads "${mini.sessions}"`);
    if (mini.forwards !== want[lang].forwards) faults.push(`${lang}: the mini panel reads "${mini.forwards}"`);
    if (!mini.names.some((n) => n.startsWith(want[lang].type + ' 127.0.0.1:'))) faults.push(`${lang}: the mini panel names ${JSON.stringify(mini.names)}`);
    assert.equal(await call('return await App.setMini(false);'), false);
    await until('window.innerWidth === 1100', 'the window is back at its size');
  }
  assert.deepEqual(faults, []);
});
