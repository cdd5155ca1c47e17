// Layouts of the real window at its default size (1100×780) with the transfer station panel
// opened, in English and in Chinese, with a screenshot of each: the welcome
// page; the agents page, whose form stands above its task column when the page beside the
// sidebar and the panel is narrow; mini mode, whose panel fills the window below a whole title
// bar down to its footer; texts drawn before a language switch (the file page's status, toasts,
// a closed terminal, the agents form's error, the viewers, a station entry), which follow the
// switch; every workspace page, local and remote, with the panel open and closed, whose toolbars,
// tabs and file names stay inside the page and whole; and a Markdown document's bar, find bar and
// outline in the narrow column beside the tree.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { scratchDir } from './lib/harness.mjs';
import { startSshdPeer } from './lib/sshd.mjs';
import { TEXT_MEASURES, pageHelpers, screenshots, startWindow } from './lib/files-page.mjs';
import { switchEachWay } from './lib/stale-texts.mjs';
import { pngGradient } from './lib/fixtures.mjs';

const work = scratchDir('page-layouts');
const programLog = join(work, 'norvane.log');
// Outside the runner's private work area, so the server's login user can reach it.
const shared = mkdtempSync(join(tmpdir(), 'nrv-page-layouts-'));
const root = join(shared, 'host');
const LANGS = ['en', 'zh'];
let driver;
let peer;
let connId;
const { until, js, run, call, frames, setLang } = pageHelpers(() => driver);
const shot = screenshots(() => driver, join(process.env.NRV_E2E_ARTIFACTS ?? work, 'layouts'));

async function setPanel(open) {
  await run(`if (App.transfer.panelVisible() !== arguments[0]) document.getElementById('btn-transfer-toggle').click();`, open);
  await until(`document.getElementById('transfer-panel').hidden === ${!open}`);
  await frames();
}

async function showWorkspace(where) {
  const ok = where === 'remote'
    ? await call(`return await App.connections.connect(arguments[0]);`, connId)
    : await call(`await App.connections.activateLocal({ force: true }); return App.state.localActive;`);
  assert.equal(ok, true, `the ${where} workspace is shown`);
}

async function showTab(tab) {
  await run('App.switchTab(arguments[0]);', tab);
  await until(`!document.getElementById(${JSON.stringify('view-' + tab)}).hidden`);
  if (tab === 'files') {
    await call(`await App.files.navigate(arguments[0]);`, root);
    await until(`App.state.cwd === ${JSON.stringify(root)} && !document.querySelector('#tree-pane .tree-note.loading')`);
  }
  await frames();
}

before(async () => {
  mkdirSync(root, { recursive: true });
  chmodSync(shared, 0o755);
  // The server's login user saves a file here.
  chmodSync(root, 0o777);
  for (const name of ['alpha.txt', 'beta.txt', 'gamma.txt']) {
    writeFileSync(join(root, name), 'one line of text\n');
    chmodSync(join(root, name), 0o666);
  }
  // Documents for the viewers of the file page, in a folder of their own.
  const docs = join(root, 'docs');
  mkdirSync(join(docs, 'empty'), { recursive: true });
  writeFileSync(join(docs, 'notes.md'), '# Setup\n\nSome text about setup.\n\n## Details\n\nMore setup text.\n');
  writeFileSync(join(docs, 'table.csv'), 'name,size\nalpha,1\nbeta,2\n');
  writeFileSync(join(docs, 'dot.png'), pngGradient(64, 40));
  writeFileSync(join(docs, 'blob.bin'), Buffer.from([0, 1, 2, 3, 255, 254, 0, 7, 8, 9]));
  writeFileSync(join(docs, 'data.json'), '{"a": [1, 2, {"b": "c"}]}\n');
  peer = await startSshdPeer();
  driver = await startWindow(work, { NRV_DATA_DIR: join(work, 'data') }, programLog, { transferPanel: true });
  await until('!!(App.transfer.state && App.transfer.state.ready)', 'the panel has started');
  await setPanel(true);
  assert.deepEqual(await js('({ width: innerWidth, height: innerHeight, panel: App.transfer.panelVisible() })'),
    { width: 1100, height: 780, panel: true }, 'the default size, the panel opened');
});

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (peer) await peer.stop();
  rmSync(shared, { recursive: true, force: true });
});

test('the welcome page of a first start fits beside the panel', async () => {
  const faults = [];
  for (const lang of LANGS) {
    await setLang(lang);
    const m = await js(`(() => { ${TEXT_MEASURES}
      const page = document.getElementById('welcome');
      return { shown: !page.hidden, page: rect(page), sideways: page.scrollWidth > page.clientWidth + 1,
        inner: rect(page.querySelector('.welcome-inner')), button: rect(document.getElementById('btn-welcome-add')),
        cards: Array.from(page.querySelectorAll('.welcome-card h3')).map((h) => ({ text: h.textContent, lines: lines(h), whole: whole(h), ...rect(h) })) };
    })()`);
    await shot(`welcome-${lang}`);
    assert.equal(m.shown, true, 'a first start shows the welcome page');
    if (m.sideways) faults.push(`${lang}: the welcome page scrolls sideways`);
    if (m.inner.top < m.page.top - 0.5) faults.push(`${lang}: the top of the welcome page is cut off`);
    if (m.button.bottom > m.page.bottom + 0.5) faults.push(`${lang}: the button to add a connection lies below the page`);
    for (const c of m.cards) {
      if (c.lines !== 1 || !c.whole) faults.push(`${lang}: the card title "${c.text}" takes ${c.lines} lines or is cut`);
      if (c.left < m.page.left || c.right > m.page.right + 0.5) faults.push(`${lang}: the card "${c.text}" leaves the page`);
    }
  }
  assert.deepEqual(faults, []);
});

test('the agents page stands its form above the task column beside the panel, and beside it without', async () => {
  connId = await call(`const s = arguments[0];
    const saved = await api.connections.save({ name: 'Layout host', host: s.host, port: s.port, username: s.user,
      authType: 'password', password: s.password, hostKeyPolicy: 'tofu', homeDir: null });
    await App.connections.refresh();
    return saved.id || App.state.connections.find((c) => c.port === s.port).id;`, peer.info);
  await showWorkspace('remote');
  await showTab('agents');
  const faults = [];
  for (const panel of [true, false]) {
    await setPanel(panel);
    for (const lang of LANGS) {
      await setLang(lang);
      const m = await js(`(() => { ${TEXT_MEASURES}
        const view = document.getElementById('view-agents');
        const heading = document.querySelector('.agents-tasks-head h3');
        const empty = document.getElementById('agents-empty');
        return { view: rect(view), sideways: view.scrollWidth > view.clientWidth + 1,
          form: rect(document.getElementById('agents-form')), tasks: rect(document.querySelector('.agents-tasks')),
          heading: { ...rect(heading), lines: lines(heading), whole: whole(heading) },
          empty: { shown: !empty.hidden, lines: lines(empty), text: empty.textContent } };
      })()`);
      await shot(`agents-${panel ? 'panel' : 'no-panel'}-${lang}`);
      // Beside the panel the task column stands below the form: show it too.
      if (panel) {
        await run(`document.querySelector('.agents-tasks').scrollIntoView({ block: 'end' });`);
        await frames();
        await shot(`agents-panel-${lang}-tasks`);
        await run(`document.getElementById('view-agents').scrollTop = 0;`);
      }
      const where = `${lang}, panel ${panel ? 'open' : 'closed'}`;
      if (m.sideways) faults.push(`${where}: the page scrolls sideways`);
      if (m.tasks.width < 240) faults.push(`${where}: the task column is ${Math.round(m.tasks.width)} px wide`);
      if (m.heading.lines !== 1 || !m.heading.whole || m.heading.right > m.tasks.right + 0.5) faults.push(`${where}: the task heading is cut`);
      if (!m.empty.shown || m.empty.lines !== 1) faults.push(`${where}: "${m.empty.text}" takes ${m.empty.lines} lines`);
      // Beside the panel the page is about 500 px wide: one column. Without it, about 830: two.
      if (panel && m.tasks.top < m.form.bottom) faults.push(`${where}: the task column does not stand below the form`);
      if (!panel && (m.tasks.left < m.form.right || m.tasks.top > m.form.top + 1)) faults.push(`${where}: the task column does not stand beside the form`);
    }
  }
  await setPanel(true);
  assert.deepEqual(faults, []);
});

test('mini mode keeps the title bar whole and its footer with the totals inside the window', async () => {
  const faults = [];
  for (const lang of LANGS) {
    await setLang(lang);
    assert.equal(await call('return await App.setMini(true);'), true);
    await until(`window.innerWidth < 500 && !document.getElementById('mini').hidden`, 'the window is small');
    await until(`document.getElementById('mini-total-sess').textContent !== ''`, 'the totals are drawn');
    await frames();
    const m = await js(`(() => { ${TEXT_MEASURES}
      const bar = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--titlebar-h'));
      const foot = document.getElementById('mini-foot');
      const hit = (e) => { const r = e.getBoundingClientRect(); const at = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2); return !!at && (at === e || e.contains(at)); };
      const totals = ['mini-total-sess', 'mini-total-fwd', 'mini-total-bytes'].map((id) => document.getElementById(id));
      return { inner: innerHeight, bar, titlebar: rect(document.getElementById('titlebar')), panel: rect(document.getElementById('mini')),
        body: rect(document.body), foot: rect(foot), totals: totals.map((e) => ({ text: e.textContent, shown: hit(e) })),
        expected: [t('mini.total.sessions', { n: 1 }), t('mini.total.forwards', { n: 0 }), t('mini.total.bytes', { bytes: fmtBytes(0) })] };
    })()`);
    await shot(`mini-${lang}`);
    if (Math.abs(m.titlebar.height - m.bar) > 0.5) faults.push(`${lang}: the title bar is ${m.titlebar.height} px high, not ${m.bar}`);
    if (Math.abs(m.body.height - m.inner) > 0.5) faults.push(`${lang}: the body is ${m.body.height} px high in a window of ${m.inner}`);
    if (Math.abs(m.panel.top - m.titlebar.bottom) > 0.5 || Math.abs(m.panel.bottom - m.inner) > 0.5) {
      faults.push(`${lang}: the panel spans ${m.panel.top}..${m.panel.bottom}, not the title bar's bottom to the window's (${m.inner})`);
    }
    if (m.foot.bottom > m.inner + 0.5 || m.foot.height < 20) faults.push(`${lang}: the footer lies at ${m.foot.top}..${m.foot.bottom} in a window of ${m.inner}`);
    if (!m.totals.every((x) => x.shown)) faults.push(`${lang}: a total is not shown`);
    assert.deepEqual(m.totals.map((x) => x.text), m.expected, `${lang}: the totals in their language`);
    assert.equal(await call('return await App.setMini(false);'), false);
    await until('window.innerWidth === 1100 && window.innerHeight === 780', 'the window is back at its size');
  }
  assert.deepEqual(faults, []);
});

test('texts drawn before a language switch follow it', async () => {
  await showWorkspace('remote');
  await setPanel(true);
  const dismissToasts = () => run(`document.getElementById('toasts').replaceChildren();`);
  // Each case draws its texts in the language before the switch, and may name what it checks
  // afterwards beside the page-wide look for texts of the old language.
  const cases = [
    {
      name: 'file page status and toast',
      make: async () => {
        await showTab('files');
        assert.equal(await call(`return await App.files.openFileByPath(arguments[0]);`, join(root, 'alpha.txt')), true);
        await driver.findElement(By.css('#editor')).click();
        await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys('two', Key.ENTER).perform();
        await until(`App.state.openFile.dirty`);
        assert.equal(await call('return await App.files.save();'), true);
        await until(`document.querySelector('#toasts .toast-msg')`);
      },
      expect: () => js(`({
        status: document.getElementById('status-right').textContent === t('files.items', { n: 4, cwd: arguments[0] }),
        toast: [...document.querySelectorAll('#toasts .toast-msg')].some((m) => m.textContent === t('toast.fileSaved', { name: 'alpha.txt' })),
      })`, root),
    },
    {
      name: 'closed terminal',
      make: async () => {
        await showTab('terminal');
        await until(`App.terminal.progress() && App.terminal.progress().status === 'ready'`, 'the terminal is ready', 30000);
        await (await driver.findElement(By.css('.terminal-pane:not([hidden]) .xterm-helper-textarea'))).sendKeys('exit\n');
        await until(`App.terminal.activePane().status === 'closed'`, 'the terminal closed', 30000);
      },
      expect: () => js(`(() => {
        const overlay = document.querySelector('.terminal-pane:not([hidden]) .terminal-overlay');
        return { text: overlay.querySelector('span').textContent === t('terminal.exit.code', { code: 0 }) + ' · ' + t('terminal.closed.remote'),
          reopen: overlay.querySelector('button').textContent === t('terminal.reopen') };
      })()`),
      after: async () => {
        await run(`document.querySelector('.terminal-pane:not([hidden]) .terminal-overlay button').click();`);
        await until(`App.terminal.activePane().status === 'ready'`, 'the terminal is open again', 30000);
      },
    },
    {
      name: 'markdown outline and find',
      make: async () => {
        await showTab('files');
        assert.equal(await call(`return await App.files.openFileByPath(arguments[0]);`, join(root, 'docs/notes.md')), true);
        await until(`document.querySelector('#markdown-preview h1')`);
        await run(`document.getElementById('btn-md-outline').click(); document.getElementById('btn-md-find').click();`);
        await run(`const i = document.getElementById('md-find-input'); i.value = 'setup'; i.dispatchEvent(new Event('input'));`);
        await until(`document.getElementById('md-find-count').textContent !== ''`);
      },
    },
    {
      name: 'table view',
      make: async () => {
        assert.equal(await call(`return await App.files.openFileByPath(arguments[0]);`, join(root, 'docs/table.csv')), true);
        await frames();
      },
    },
    {
      name: 'picture',
      make: async () => {
        assert.equal(await call(`return await App.files.openFileByPath(arguments[0]);`, join(root, 'docs/dot.png')), true);
        await frames();
      },
    },
    {
      name: 'hex view',
      make: async () => {
        assert.equal(await call(`return await App.files.openFileByPath(arguments[0]);`, join(root, 'docs/blob.bin')), true);
        await frames();
      },
    },
    {
      name: 'json view and an empty folder',
      make: async () => {
        assert.equal(await call(`return await App.files.openFileByPath(arguments[0]);`, join(root, 'docs/data.json')), true);
        await call(`await App.files.navigate(arguments[0]);`, join(root, 'docs/empty'));
        await frames();
      },
      after: async () => { await call(`await App.files.navigate(arguments[0]);`, root); },
    },
    {
      name: 'station entry',
      make: async () => {
        await call(`await App.transfer.addFromFiles({ targetId: arguments[0], entries: [{ path: arguments[1], name: 'beta.txt', type: 'file', size: 17, __target: arguments[0] }] });`, connId, join(root, 'beta.txt'));
        await until(`document.querySelector('#transfer-panel .transfer-card')`, 'the entry is shown', 20000);
      },
    },
    {
      name: 'agents form error',
      make: async () => {
        await showTab('agents');
        await run(`document.getElementById('agents-prompt').value = ''; document.getElementById('agents-start').click();`);
        await until(`!document.getElementById('agents-form-error').hidden`);
      },
      expect: () => js(`({ error: document.getElementById('agents-form-error').textContent === t('agents.err.prompt') })`),
    },
  ];
  const faults = await switchEachWay(cases, { driver, setLang, shot, reset: dismissToasts });
  assert.deepEqual(faults, []);
});

// Where the controls of a page's toolbar lie against the page, whether a click at a control's
// centre reaches it, whether the page scrolls sideways, and how the tab labels are drawn.
const pageLayout = (tab) => js(`(() => { ${TEXT_MEASURES}
  const view = document.getElementById('view-' + arguments[0]);
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const name = (e) => e.id ? '#' + e.id : (e.className || e.tagName);
  const control = (e) => {
    const r = rect(e);
    const at = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return { name: name(e), ...r, reached: !!at && (at === e || e.contains(at)) };
  };
  const toolbar = view.querySelector('.ports-toolbar, .files-toolbar, .terminal-tabs');
  const tabs = Array.from(document.querySelectorAll('#tabbar .tab')).filter(shown).map((tab) => {
    const label = tab.querySelector('span:not(.badge)');
    return { name: tab.dataset.tab, active: tab.classList.contains('active'), lines: lines(label), shown: label.clientWidth > 1, whole: whole(label) };
  });
  const names = Array.from(view.querySelectorAll('.recent-name, .tree-node .tree-name')).filter(shown).map((e) => ({ text: e.textContent, whole: whole(e) }));
  return { view: rect(view), sideways: view.scrollWidth > view.clientWidth + 1, names,
    controls: toolbar ? Array.from(toolbar.children).filter(shown).filter((e) => !e.classList.contains('spacer')).map(control) : [],
    tabs, header: Array.from(document.querySelectorAll('.tabbar-right > button')).filter(shown).map(control) };
})()`, tab);

test('every workspace page, local and remote, keeps its toolbar and tabs inside it with the panel open and closed', async () => {
  const faults = [];
  for (const where of ['local', 'remote']) {
    await showWorkspace(where);
    // Rows in the ports table: a forward of each kind, one of them in a group.
    if (where === 'remote') {
      assert.equal(await call(`for (const def of arguments[1]) await api.forward.add(arguments[0], def); await App.ports.refresh(); return true;`, connId, [
        { type: 'local', bindHost: '127.0.0.1', bindPort: 0, destHost: '127.0.0.1', destPort: peer.info.port, group: 'web' },
        { type: 'dynamic', bindHost: '127.0.0.1', bindPort: 0, destHost: '', destPort: 0, group: '' },
      ]), true);
    }
    const tabs = where === 'local' ? ['terminal', 'files', 'agents'] : ['terminal', 'files', 'ports', 'agents'];
    for (const panel of [true, false]) {
      await setPanel(panel);
      for (const lang of LANGS) {
        await setLang(lang);
        for (const tab of tabs) {
          await showTab(tab);
          const m = await pageLayout(tab);
          await shot(`page-${where}-${panel ? 'panel' : 'no-panel'}-${lang}-${tab}`);
          const at = `${where} ${tab}, ${lang}, panel ${panel ? 'open' : 'closed'}`;
          if (m.sideways) faults.push(`${at}: the page scrolls sideways`);
          for (const c of [...m.controls, ...m.header]) {
            if (c.width <= 0 || c.left < m.view.left - 0.5 || c.right > m.view.right + 0.5) faults.push(`${at}: ${c.name} lies at ${Math.round(c.left)}..${Math.round(c.right)}, the page ends at ${Math.round(m.view.right)}`);
            if (!c.reached) faults.push(`${at}: a click on ${c.name} does not reach it`);
          }
          for (const n of m.names) if (!n.whole) faults.push(`${at}: the file name ${n.text} is cut`);
          for (const l of m.tabs) {
            if (l.lines !== 1 || (l.shown && !l.whole)) faults.push(`${at}: the tab label ${l.name} is cut or wraps`);
            if (l.active && !l.shown) faults.push(`${at}: the label of the tab shown is hidden`);
          }
        }
      }
    }
  }
  await setPanel(true);
  assert.deepEqual(faults, []);
});

test('a Markdown document beside the panel keeps its bar, its find bar and its outline inside its column', async () => {
  await showWorkspace('remote');
  await showTab('files');
  assert.equal(await call(`return await App.files.openFileByPath(arguments[0]);`, join(root, 'docs/notes.md')), true);
  await until(`App.state.openFile.mdMode === 'preview' && document.querySelector('#markdown-preview h1')`);
  const measure = () => js(`(() => { ${TEXT_MEASURES}
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    const control = (e) => {
      const r = rect(e);
      const at = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      return { name: e.id || e.className, ...r, reached: !!at && (at === e || e.contains(at)), whole: whole(e) };
    };
    const outline = document.getElementById('md-outline');
    return { column: rect(document.querySelector('.file-main')), host: rect(document.getElementById('markdown-host')),
      bar: Array.from(document.querySelectorAll('#editor-header > :is(button, select, [role="button"])')).filter(shown).map(control),
      tools: Array.from(document.querySelectorAll('#md-reading-toolbar :is(button, input)')).filter(shown).map(control),
      outline: shown(outline) ? rect(outline) : null };
  })()`);
  const faults = [];
  const inside = (what, r, box, at) => {
    if (r.left < box.left - 0.5 || r.right > box.right + 0.5) faults.push(`${at}: ${what} lies at ${Math.round(r.left)}..${Math.round(r.right)}, outside ${Math.round(box.left)}..${Math.round(box.right)}`);
  };
  for (const panel of [true, false]) {
    await setPanel(panel);
    for (const lang of LANGS) {
      await setLang(lang);
      const at = `${lang}, panel ${panel ? 'open' : 'closed'}`;
      const bar = await measure();
      await shot(`markdown-${panel ? 'panel' : 'no-panel'}-${lang}`);
      for (const c of bar.bar) {
        inside(c.name, c, bar.column, at);
        if (!c.reached) faults.push(`${at}: a click on ${c.name} does not reach it`);
      }
      await run(`document.getElementById('btn-md-find').click();`);
      await run(`const i = document.getElementById('md-find-input'); i.value = 'setup'; i.dispatchEvent(new Event('input'));`);
      await until(`document.getElementById('md-find-count').textContent !== ''`);
      const find = await measure();
      await shot(`markdown-find-${panel ? 'panel' : 'no-panel'}-${lang}`);
      for (const c of find.tools) {
        inside(`the find bar's ${c.name}`, c, find.host, at);
        if (!c.reached) faults.push(`${at}: a click on the find bar's ${c.name} does not reach it`);
      }
      await run(`document.getElementById('md-find-close').click();`);
      await run(`document.getElementById('btn-md-outline').click();`);
      await until(`!document.getElementById('md-outline').hidden`);
      const outline = await measure();
      await shot(`markdown-outline-${panel ? 'panel' : 'no-panel'}-${lang}`);
      inside('the outline', outline.outline, outline.host, at);
      await run(`document.getElementById('md-outline-close').click();`);
    }
  }
  await setPanel(true);
  assert.deepEqual(faults, []);
});
