// The window page in the real norvane window on a fresh data directory: first-run welcome,
// a connection saved through the editor (its password in the Secret Service), kept across a
// restart, edited and deleted; theme and language switches that persist; the settings dialog;
// and a screenshot of every theme in both languages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { scratchDir, startSession, waitForPage } from './lib/harness.mjs';

const program = process.env.NRV_E2E_NORVANE;
const work = scratchDir('ui');
const dataDir = join(work, 'data');
// The program's home, so the OpenSSH client configuration it reads is this test's own.
const home = join(work, 'home');
const shots = join(process.env.NRV_E2E_ARTIFACTS ?? work, 'ui');
mkdirSync(shots, { recursive: true });
let driver;

const until = (expr, what) =>
  driver.wait(() => driver.executeScript(`return ${expr};`), 10000, what ?? `page never satisfied: ${expr}`);
const js = (expr) => driver.executeScript(`return ${expr};`);
const $ = (css) => driver.findElement(By.css(css));
const config = () => JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));

async function shot(name) {
  writeFileSync(join(shots, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

// Whether the Secret Service holds the saved password of a connection.
function passwordStored(id) {
  try {
    execFileSync('secret-tool', ['lookup', 'service', 'nrv-quorl-user', 'user', 'password',
      'target', `nrv-quorl:connection:${id}:password`], { stdio: ['ignore', 'pipe', 'ignore'] });
    return true;
  } catch {
    return false;
  }
}

async function launch() {
  driver = await startSession(join(work, 'norvane'));
  await waitForPage(driver, 'document.readyState === "complete" && !!window.App && !!App.state.appInfo');
  // Boot ends by resetting the status line; wait for it so every step below sees a booted page.
  await until(`document.getElementById('status-text').textContent !== '' && !!document.querySelector('#conn-list > *')`);
}

async function quit() {
  if (driver) await driver.quit();
  driver = undefined;
}

async function openMenu() {
  if (await js(`!document.getElementById('app-menu').hidden`)) return;
  await $('#app-menu-btn').click();
  await until(`!document.getElementById('app-menu').hidden`);
}

// Row actions show while the pointer is over the row: move there from outside the list, so
// the row really receives the hover after the list was redrawn.
async function hoverRow(row) {
  await driver.actions().move({ origin: $('#titlebar') }).move({ origin: row }).perform();
}

// Types into a field and waits until the field holds the text. Keys sent within moments of a
// dialog's creation were once lost (the field stayed empty), so a field that does not hold the
// text is typed into again, a bounded number of times.
async function type(css, text) {
  for (let attempt = 0; ; attempt++) {
    const input = $(css);
    await input.clear();
    await input.sendKeys(text);
    if ((await input.getAttribute('value')) === text || attempt >= 3) return;
  }
}

before(async () => {
  const launcher = join(work, 'norvane');
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  mkdirSync(join(home, '.ssh'), { recursive: true, mode: 0o700 });
  writeFileSync(join(home, '.ssh', 'config'), [
    'Host alpha', '  HostName alpha.example.test', '  User ann', '  Port 2201',
    'Host beta', '  HostName 192.0.2.7', '  User bob', '',
  ].join('\n'));
  writeFileSync(launcher, `#!/bin/sh\nHOME=${quote(home)} NRV_DATA_DIR=${quote(dataDir)} exec ${quote(program)} "$@"\n`);
  chmodSync(launcher, 0o755);
  await launch();
});

after(quit);

test('a first launch shows the welcome page with one clear action', async () => {
  const view = await js(`({
    welcome: !document.getElementById('welcome').hidden,
    workspace: document.getElementById('workspace').hidden,
    activeTab: document.querySelector('.tab.active').dataset.tab,
    visibleViews: [...document.querySelectorAll('.view')].filter((v) => !v.hidden).map((v) => v.id),
    theme: document.documentElement.dataset.theme,
    lang: document.documentElement.lang,
    empty: document.querySelector('#conn-list .conn-empty')?.textContent ?? null,
    status: document.getElementById('status-text').textContent,
  })`);
  assert.deepEqual(view, {
    welcome: true, workspace: true, activeTab: 'terminal', visibleViews: ['view-terminal'],
    theme: 'midnight', lang: 'zh-CN', empty: '暂无连接，点击 ＋ 新建新建连接', status: '就绪',
  });
  assert.equal(await $('#btn-welcome-add').getText(), '新建连接');
  assert.equal(await js(`document.getElementById('app-version').textContent`), 'v0.5.2');
  await shot('first-launch-welcome');
});

// A machine without a CJK font draws every Chinese text as empty boxes. Draw the welcome
// button's own label in its own font beside the same number of characters that no font has
// (their boxes): a real font gives other pixels, and CJK glyphs are about one em wide each.
test('the Chinese texts of a first launch are drawn with a font that has their glyphs', async () => {
  const probe = await js(`(() => {
    const label = document.getElementById('btn-welcome-add');
    const style = getComputedStyle(label);
    const text = label.textContent.trim();
    const size = 40;
    const draw = (t) => {
      const c = document.createElement('canvas');
      c.width = size * (t.length + 2); c.height = size * 2;
      const g = c.getContext('2d');
      g.font = size + 'px ' + style.fontFamily;
      g.fillStyle = '#000';
      g.fillText(t, size / 2, size * 1.4);
      return { width: g.measureText(t).width, pixels: c.toDataURL() };
    };
    const boxes = String.fromCodePoint(0x10fffd).repeat(text.length);
    const real = draw(text), missing = draw(boxes);
    return { text, chars: text.length, width: real.width, size,
             sameAsBoxes: real.pixels === missing.pixels, boxWidth: missing.width };
  })()`);
  assert.match(probe.text, /^[\u4e00-\u9fff]+$/, 'the welcome button is labelled in Chinese');
  assert.equal(probe.sameAsBoxes, false, `"${probe.text}" is drawn as missing-glyph boxes`);
  assert.ok(probe.width >= probe.chars * probe.size * 0.9,
    `"${probe.text}" is ${probe.width}px wide at ${probe.size}px: not full-width glyphs (boxes are ${probe.boxWidth}px)`);
});

let savedId;

test('a connection saved through the editor is listed and its password goes to the keyring', async () => {
  await $('#btn-welcome-add').click();
  await until(`!document.getElementById('modal-overlay').hidden && !!document.querySelector('#modal input[name=host]')`);
  // Checks run before anything is sent: a blank host is refused in the form itself.
  await $('#conn-save').click();
  await until(`document.getElementById('conn-error').textContent === '请填写主机'`);
  await type('#modal input[name=name]', 'Build box');
  await type('#modal input[name=host]', '127.0.0.1');
  await type('#modal input[name=port]', '2222');
  await type('#modal input[name=username]', 'builder');
  await type('#modal input[name=password]', 's3cret pass');
  // Styles set by scripts go through the style object, which the page's policy allows.
  assert.equal(await js(`getComputedStyle(document.getElementById('modal')).width`), '560px');
  await shot('editor-new-connection');
  await $('#conn-save').click();
  await until(`document.getElementById('modal-overlay').hidden`);
  await until(`document.querySelectorAll('#conn-list .conn-item').length === 1`);
  const item = await js(`(() => { const i = document.querySelector('#conn-list .conn-item');
    return { id: i.dataset.id, name: i.querySelector('.item-name').textContent,
             sub: i.querySelector('.item-sub').textContent }; })()`);
  assert.equal(item.name, 'Build box');
  assert.equal(item.sub, 'builder@127.0.0.1:2222');
  savedId = item.id;
  const saved = config().connections;
  assert.equal(saved.length, 1);
  assert.equal(saved[0].host, '127.0.0.1');
  assert.equal(saved[0].port, 2222);
  assert.equal(saved[0].hasPassword, true);
  assert.ok(!JSON.stringify(saved).includes('s3cret'), 'no secret in config.json');
  assert.equal(passwordStored(savedId), true);
});

test('theme and language switch from the application menu and are saved', async () => {
  await openMenu();
  await $('.theme-option[data-theme-id="nebula"]').click();
  await until(`document.documentElement.dataset.theme === 'nebula'`);
  // The rebuilt entry counts as a click outside: the menu closes.
  await until(`document.getElementById('app-menu').hidden`);
  await openMenu();
  assert.equal(await js(`document.querySelector('.theme-option.current').dataset.themeId`), 'nebula');
  await shot('app-menu');
  await $('#lang-switch [data-lang="en"]').click();
  await until(`document.documentElement.lang === 'en'`);
  // Switching the language keeps the menu open.
  assert.equal(await js(`document.getElementById('app-menu').hidden`), false);
  assert.equal(await js(`document.querySelector('.sb-title').textContent`), 'Connections');
  await $('body').sendKeys(Key.ESCAPE);
  await until(`document.getElementById('app-menu').hidden`);
  // Both choices reach config.json through settings_set.
  await driver.wait(() => {
    try {
      const s = config().settings;
      return s.theme === 'nebula' && s.language === 'en';
    } catch {
      return false;
    }
  }, 10000, 'theme and language never reached config.json');
  assert.equal(await js(`localStorage.getItem('nrv.theme') + '/' + localStorage.getItem('nrv.lang')`), 'nebula/en');
});

test('the settings dialog opens from the menu and closes with Escape, giving focus back', async () => {
  await openMenu();
  await $('#menu-settings').click();
  await until(`!document.getElementById('settings-dialog').hidden`);
  assert.equal(await js(`document.getElementById('app-menu').hidden`), true);
  assert.equal(await $('#settings-title').getText(), 'Settings');
  // The status answers, or its failure shows in the dialog's own error line, never as a toast.
  await until(`document.getElementById('svc-state').textContent !== '' || !document.getElementById('svc-error').hidden`);
  await shot('settings-dialog');
  await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
  await until(`document.getElementById('settings-dialog').hidden && document.getElementById('settings-scrim').hidden`);
  assert.equal(await js(`document.activeElement.id`), 'app-menu-btn');
});

test('after a restart the connection, theme and language are still there', async () => {
  await quit();
  await launch();
  await until(`document.querySelectorAll('#conn-list .conn-item').length === 1`);
  const view = await js(`({ theme: document.documentElement.dataset.theme, lang: document.documentElement.lang,
    name: document.querySelector('#conn-list .item-name').textContent })`);
  assert.deepEqual(view, { theme: 'nebula', lang: 'en', name: 'Build box' });
});

test('the facade runs in the real engine: frozen, key aliases, coded refusals before any command', async () => {
  const r = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async () => {
      const out = { frozen: Object.isFrozen(window.api) && Object.isFrozen(window.api.fs) && Object.isFrozen(NrvBase64) };
      out.decoded = Array.from(NrvBase64.decode('AP8A'));
      out.lang = await api.settings.get('ui.lang', 'zh');
      const big = { name: 'big.iso', size: 536870913, slice: () => { throw new Error('read'); } };
      out.tooLarge = await api.fs.upload('local', '/tmp/x', big).then(() => 'resolved', (e) => App.errFrom(e));
      out.tooLargeText = await api.fs.upload('local', '/tmp/x', big).then(() => '', (e) => App.errMsg(e));
      out.unknown = await api.settings.get('notASetting', 1).then(() => 'resolved', (e) => App.errMsg(e));
      return out;
    })().then(done, (e) => done({ failed: String(e) }));`);
  assert.deepEqual(r, {
    frozen: true,
    decoded: [0, 255, 0],
    lang: 'en',
    tooLarge: { code: 'ETOOLARGE', message: 'File is 536870913 bytes; the upload limit is 536870912 bytes',
      size: 536870913, maxBytes: 536870912 },
    tooLargeText: 'File too large (536870913 bytes) — the limit is 536870912 bytes.',
    unknown: 'Setting is not allowed: notASetting',
  });
});

test('mini mode follows the backend window state and comes back to the full layout', async () => {
  await $('body').sendKeys(Key.chord(Key.CONTROL, 'm'));
  await until(`document.body.classList.contains('mini') && !document.getElementById('mini').hidden`);
  await until(`window.innerWidth < 500`);
  await $('#mini-expand').click();
  await until(`!document.body.classList.contains('mini') && document.getElementById('mini').hidden`);
  assert.equal(await js(`App.ui.mini`), false);
});

test('screenshots of every theme in both languages', async () => {
  for (const lang of ['zh', 'en']) {
    for (const theme of ['midnight', 'daylight', 'phosphor', 'nebula']) {
      await driver.executeScript('App.setLang(arguments[0]); App.setTheme(arguments[1]);', lang, theme);
      await until(`document.documentElement.dataset.theme === '${theme}' && getLang() === '${lang}'`);
      await shot(`theme-${theme}-${lang}`);
    }
  }
  assert.ok(existsSync(join(shots, 'theme-phosphor-en.png')));
});

test('the sidebar collapses to the icon rail and back, remembering the choice', async () => {
  await $('#btn-collapse-sidebar').click();
  await until(`document.getElementById('sidebar').classList.contains('rail')`);
  const rail = await js(`({ width: document.getElementById('sidebar').getBoundingClientRect().width,
    resizer: document.getElementById('sidebar-resizer').hidden,
    expandShown: getComputedStyle(document.getElementById('btn-expand-sidebar')).display !== 'none',
    stored: localStorage.getItem('nrv.sidebarCollapsed') })`);
  assert.deepEqual(rail, { width: 56, resizer: true, expandShown: true, stored: '1' });
  await shot('sidebar-rail');
  await $('#btn-expand-sidebar').click();
  await until(`!document.getElementById('sidebar').classList.contains('rail')`);
  assert.equal(await js(`localStorage.getItem('nrv.sidebarCollapsed')`), '0');
});

test('a connection is edited, keeping its saved password, and then deleted with its secrets', async () => {
  const item = $('#conn-list .conn-item');
  await hoverRow(item);
  await item.findElement(By.css(`button[aria-label="Edit"]`)).click();
  await until(`!!document.querySelector('#modal input[name=host]')`);
  assert.equal(await $('#modal input[name=password]').getAttribute('placeholder'), 'Saved — leave empty to keep it');
  assert.equal(await $('#modal input[name=host]').getAttribute('value'), '127.0.0.1');
  await type('#modal input[name=name]', 'Build box (eu)');
  await $('#conn-save').click();
  await until(`document.getElementById('modal-overlay').hidden`);
  await until(`document.querySelector('#conn-list .item-name').textContent === 'Build box (eu)'`);
  const edited = config().connections;
  assert.equal(edited.length, 1);
  assert.equal(edited[0].id, savedId);
  assert.equal(edited[0].hasPassword, true);
  assert.equal(passwordStored(savedId), true);

  const again = $('#conn-list .conn-item');
  await hoverRow(again);
  await again.findElement(By.css(`button[aria-label="Delete"]`)).click();
  await until(`!!document.getElementById('confirm-ok')`);
  await $('#confirm-ok').click();
  await until(`document.querySelectorAll('#conn-list .conn-item').length === 0 && !!document.querySelector('#conn-list .conn-empty')`);
  assert.deepEqual(config().connections, []);
  assert.equal(passwordStored(savedId), false);
});

test('hosts are imported from the OpenSSH client configuration as ticked', async () => {
  await $('#btn-import-sshconfig').click();
  await until(`document.querySelectorAll('#modal .import-row').length === 2`);
  const rows = await js(`[...document.querySelectorAll('#modal .import-row')].map((r) => r.textContent)`);
  assert.deepEqual(rows, ['alphaann@alpha.example.test:2201', 'betabob@192.0.2.7:22']);
  await shot('import-dialog');
  await $('#modal .import-row:nth-child(2) input').click();
  await $('#import-ok').click();
  await until(`document.getElementById('modal-overlay').hidden`);
  await until(`document.querySelectorAll('#conn-list .conn-item').length === 1`);
  assert.equal(await js(`document.querySelector('#conn-list .item-sub').textContent`), 'ann@alpha.example.test:2201');
  assert.deepEqual(config().connections.map((c) => [c.name, c.host, c.port]), [['alpha', 'alpha.example.test', 2201]]);
});

test('a jump hop forgets its saved password once its identity changes, even when changed back', async () => {
  await $('#btn-add-conn').click();
  await until(`!!document.querySelector('#modal input[name=host]')`);
  await type('#modal input[name=host]', '10.0.0.5');
  await type('#modal input[name=username]', 'deploy');
  await type('#modal input[name=password]', 'target-pw');
  await $('#modal .section-title button').click();
  await until(`!!document.querySelector('#modal input[name="jump.host"]')`);
  await type('#modal input[name="jump.host"]', 'bastion.example.test');
  await type('#modal input[name="jump.username"]', 'ops');
  await type('#modal input[name="jump.password"]', 'hop-pw');
  assert.equal(await js(`document.querySelector('#modal .jump-route').textContent`),
    'Route: ops@bastion.example.test:22 → 10.0.0.5:22');
  await $('#conn-save').click();
  await until(`document.getElementById('modal-overlay').hidden`);
  const saved = config().connections.find((c) => c.host === '10.0.0.5');
  assert.equal(saved.jump.length, 1);
  assert.equal(saved.jump[0].hasPassword, true);

  const row = await driver.findElement(By.css(`#conn-list .conn-item[data-id="${saved.id}"]`));
  await hoverRow(row);
  await row.findElement(By.css(`button[aria-label="Edit"]`)).click();
  await until(`!!document.querySelector('#modal input[name="jump.host"]')`);
  const hopPassword = () => js(`document.querySelector('#modal input[name="jump.password"]').placeholder`);
  assert.equal(await hopPassword(), 'Saved — leave empty to keep it');
  await type('#modal input[name="jump.host"]', 'other.example.test');
  await type('#modal input[name="jump.host"]', 'bastion.example.test');
  assert.equal(await hopPassword(), 'Enter the password');
  await $('#conn-save').click();
  await until(`document.getElementById('conn-error').textContent === "Enter the jump host's password"`);
  await $('#conn-cancel').click();
  await until(`document.getElementById('modal-overlay').hidden`);
});
