// A window nobody watches moves nothing, in the real window: the welcome page's glow and the
// terminal's blinking cursor run after an input, hold once the window has been left alone a
// while or has lost the focus to another window, and run again on the next input or when the
// window gets the focus back; a focused field's caret blinks while someone works and stands lit
// once the window is left alone past the desktop's blink timeout; a poll that finds nothing new
// writes nothing into the page; under the desktop's reduced-motion preference (GTK's
// gtk-enable-animations off) nothing on the welcome page moves at all. What the tests read is
// the page's own state (document.getAnimations(), computed styles, the document's mutations),
// and for the caret, which no script can see, the field's screenshots.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { scratchDir } from './lib/harness.mjs';
import { decodePng } from './lib/fixtures.mjs';
import { pageHelpers, screenshots, startWindow } from './lib/files-page.mjs';
import { startSshdPeer, writeKeyConnection } from './lib/sshd.mjs';

const work = scratchDir('idle-window');
const programLog = join(work, 'norvane.log');
const shot = screenshots(() => driver, join(process.env.NRV_E2E_ARTIFACTS ?? work, 'idle-window'));
let driver;
let other;
const { until, js, run, call } = pageHelpers(() => driver);

// The endless animations of a part of the page (its pseudo-elements included): those are the
// ones that would repaint the window for ever. As "name:playState".
const ENDLESS = (css) => `Array.from(document.querySelector(${JSON.stringify(css)}).getAnimations({ subtree: true }))
  .filter((a) => a.effect.getTiming().iterations === Infinity)`;
const states = (css) => js(`${ENDLESS(css)}.map((a) => a.animationName + ':' + a.playState)`);
const all = (list, state) => list.length > 0 && list.every((s) => s.endsWith(':' + state));
const allAre = (css, state) => `(() => { const a = ${ENDLESS(css)};
  return a.length > 0 && a.every((x) => x.playState === ${JSON.stringify(state)}); })()`;
// Long enough for the page to settle into its still state however loaded the machine is.
const QUIET_MS = 90000;

// An input as a person makes one: the pointer moves over the status bar.
async function pointerMoves() {
  const bar = await driver.findElement(By.id('status-text'));
  await driver.actions({ async: true }).move({ origin: bar, x: 4, y: 0 }).perform();
  await driver.actions({ async: true }).move({ origin: bar, x: 0, y: 0 }).perform();
}

async function launch(name, env) {
  const dir = join(work, name);
  mkdirSync(join(dir, 'home'), { recursive: true });
  driver = await startWindow(dir, { HOME: join(dir, 'home'), NRV_DATA_DIR: join(dir, 'data'), SHELL: '/bin/bash', ...env }, programLog);
}

after(async () => {
  if (other) other.kill();
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
});

test('a first start\'s welcome page', async (t) => {
  await launch('first', {});
  await until(`!document.getElementById('welcome').hidden`, 'the welcome page shows');

  await t.test('its glow moves after an input and holds once the window is left alone', async () => {
    await pointerMoves();
    await until(allAre('#welcome', 'running'), 'the glow moves after an input');
    const moving = await states('#welcome');
    for (const name of ['drift', 'breathe-in', 'breathe-out']) assert.ok(moving.includes(name + ':running'), `${name} runs: ${moving}`);
    await until(allAre('#welcome', 'paused'), 'the glow holds once nobody touches the window', QUIET_MS);
    assert.equal(await js(`getComputedStyle(document.getElementById('welcome')).animationPlayState`), 'paused');
    await shot('welcome-left-alone');
    await pointerMoves();
    await until(allAre('#welcome', 'running'), 'an input moves the glow again');
  });

  await t.test('losing the focus to another window holds it, whatever input the page still gets', async () => {
    await until('document.hasFocus()', 'the window has the focus', 30000);
    const ours = execFileSync('xdotool', ['getactivewindow']).toString().trim();
    other = spawn(process.env.NRV_E2E_SHELL_PROBE, [], { stdio: 'ignore' });
    await until('!document.hasFocus()', 'the other window took the focus', 30000);
    await until(allAre('#welcome', 'paused'), 'the glow holds without the focus');
    // Pointer events still reach the page (the driver sends them to it), and change nothing.
    await pointerMoves();
    assert.ok(all(await states('#welcome'), 'paused'), 'an input without the focus moves nothing');
    execFileSync('xdotool', ['windowactivate', '--sync', ours]);
    await until('document.hasFocus()', 'the window has the focus again', 30000);
    await until(allAre('#welcome', 'running'), 'getting the focus back moves the glow again');
    other.kill();
    other = null;
  });
});

test('the terminal\'s cursor blinks after an input and stands lit once the window is left alone', async () => {
  await run(`document.getElementById('local-term-entry').click();`);
  await until(`App.state.localActive && App.terminal.activePane() && App.terminal.activePane().status === 'ready'`, 'the local terminal is up', 30000);
  const cursor = '.terminal-pane:not([hidden]) .xterm-cursor';
  const input = await driver.findElement(By.css('.terminal-pane:not([hidden]) .xterm-helper-textarea'));
  await input.sendKeys('echo typed\n');
  await until(`App.terminal.screenText().includes('typed')`);
  await until(allAre(cursor, 'running'), 'the cursor blinks after typing');
  await until(`${ENDLESS(cursor)}.length === 0`, 'the cursor stops blinking once nobody types', QUIET_MS);
  // Lit, not caught half-way through a blink: drawn in the cursor's colour.
  const lit = await js(`(() => { const c = document.querySelector(${JSON.stringify(cursor)});
    return { animation: getComputedStyle(c).animationName, background: getComputedStyle(c).backgroundColor }; })()`);
  assert.equal(lit.animation, 'none');
  assert.notEqual(lit.background, 'rgba(0, 0, 0, 0)', 'the cursor is drawn');
  await shot('terminal-left-alone');
  await input.sendKeys('x');
  await until(allAre(cursor, 'running'), 'typing makes it blink again');
  await driver.quit();
  driver = null;
});

// The pixels of a field's screenshot drawn in the field's own text colour: its caret, and its
// text if any (a placeholder is drawn dimmer).
async function inked(field, colour) {
  const png = decodePng(Buffer.from(await field.takeScreenshot(), 'base64'));
  let n = 0;
  for (let i = 0; i < png.pixels.length; i += 4) {
    const [r, g, b] = png.pixels.subarray(i, i + 3);
    if (Math.abs(r - colour[0]) + Math.abs(g - colour[1]) + Math.abs(b - colour[2]) < 60) n++;
  }
  return n;
}

// Screenshots of the field, the pointer moving between them so that the window is never left
// alone, until the caret has been seen lit and unlit: answers the lit and the unlit count. The
// pointer moves on the X server, as a person moves it: the driver's own input reaches the page
// only, never the window around it, which times the blinking.
async function blinks(field, colour, window) {
  const seen = new Set();
  for (let i = 0; i < 400; i++) {
    execFileSync('xdotool', ['mousemove', '--window', window, String(5 + (i % 2)), '400']);
    seen.add(await inked(field, colour));
    const counts = [...seen];
    if (Math.max(...counts) - Math.min(...counts) >= 5) return { lit: Math.max(...counts), unlit: Math.min(...counts) };
  }
  throw new Error(`the caret never blinked: ${[...seen]}`);
}

test('a focused field\'s caret blinks while someone works and stands lit once the window is left alone', async () => {
  const BLINK_MS = 1000;
  const config = join(work, 'caret-config');
  mkdirSync(join(config, 'gtk-3.0'), { recursive: true });
  // The desktop's caret: a blink a second, stopped after two seconds without input.
  writeFileSync(join(config, 'gtk-3.0', 'settings.ini'), `[Settings]\ngtk-cursor-blink-time=${BLINK_MS}\ngtk-cursor-blink-timeout=2\n`);
  if (driver) await driver.quit();
  await launch('caret', { XDG_CONFIG_HOME: config });
  await until(`!document.getElementById('welcome').hidden`, 'the welcome page shows');
  await run(`document.getElementById('btn-welcome-add').click();`);
  await until(`!document.getElementById('modal-overlay').hidden && !!document.activeElement.closest('#modal') && document.activeElement.matches('input')`,
    'the new-connection form shows, a field focused');
  await until(`document.getElementById('modal-overlay').getAnimations({ subtree: true }).every((a) => a.playState === 'finished')`, 'the form is in place');
  await until('document.hasFocus()', 'the window has the focus', 30000);
  const ours = execFileSync('xdotool', ['getactivewindow']).toString().trim();
  const field = await driver.switchTo().activeElement();
  const colour = (await js(`getComputedStyle(document.activeElement).color`)).match(/\d+/g).slice(0, 3).map(Number);
  const blinking = await blinks(field, colour, ours);

  // Left alone: the same picture for three blinks in a row, the caret lit in it.
  const shots = [];
  await driver.wait(async () => {
    shots.push({ at: Date.now(), inked: await inked(field, colour) });
    const last = shots.filter((s) => s.at >= shots[shots.length - 1].at - 3 * BLINK_MS);
    return last.length >= 6 && shots[0].at <= shots[shots.length - 1].at - 3 * BLINK_MS && last.every((s) => s.inked === last[0].inked);
  }, 120000, 'the caret never stood still');
  assert.equal(shots[shots.length - 1].inked, blinking.lit, `the caret stands lit (lit ${blinking.lit}, unlit ${blinking.unlit} pixels)`);
  await shot('form-left-alone');

  // Typing makes it blink again.
  execFileSync('xdotool', ['type', 'x']);
  await until(`document.activeElement.value === 'x'`, 'the key reaches the field');
  await blinks(field, colour, ours);
  await driver.quit();
  driver = null;
});

// What the page's polls write into the document while they find nothing new: a text written
// again, even the same, or a list rebuilt the same, is a repaint of the window, and so is a
// canvas drawn again. Same-valued attribute writes change nothing drawn and are left out; so
// are the mini panel's clock, which turns with the minute, and the pixel the automation keeps
// repainting for its screenshots.
const WATCH_WRITES = `window.__writes = [];
  if (!window.__canvasWatched) {
    window.__canvasWatched = true;
    for (const name of ['clearRect', 'fillRect', 'stroke', 'fill', 'drawImage', 'putImageData']) {
      const drawn = CanvasRenderingContext2D.prototype[name];
      CanvasRenderingContext2D.prototype[name] = function (...args) {
        if (window.__watch) window.__writes.push('canvas ' + (this.canvas.id || '?') + ' ' + name);
        return drawn.apply(this, args);
      };
    }
  }
  const where = (n) => { const e = n.nodeType === 1 ? n : n.parentElement;
    return e ? e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.classList.length ? '.' + e.classList[0] : '') : '?'; };
  window.__watch = new MutationObserver((list) => { for (const r of list) {
    const target = r.target.nodeType === 1 ? r.target : r.target.parentElement;
    if (target && target.closest('#mini-clock, nrv-paint-tick')) continue;
    if (r.type === 'attributes' && r.oldValue === r.target.getAttribute(r.attributeName)) continue;
    if (r.type === 'characterData' && r.oldValue === r.target.data) continue;
    window.__writes.push(r.type + ' ' + where(r.target) + (r.attributeName ? '[' + r.attributeName + ']' : ''));
  } });
  window.__watch.observe(document, { subtree: true, childList: true, attributes: true, attributeOldValue: true,
    characterData: true, characterDataOldValue: true });`;

test('a poll that finds nothing new writes nothing the window shows', async () => {
  const peer = await startSshdPeer();
  try {
    const dir = join(work, 'polls');
    writeKeyConnection(join(dir, 'data'), peer.info, { id: 'conn-polls', name: 'polls peer', forwards: [
      { id: 'fwd-polls', type: 'local', bindHost: '127.0.0.1', bindPort: 0, destHost: '127.0.0.1', destPort: peer.info.port, group: '' },
    ] });
    if (driver) await driver.quit();
    await launch('polls', {});
    await run(`App.setLang('en');`);
    await until(`!!document.querySelector('#conn-list .conn-item[data-id="conn-polls"]')`, 'the saved host is listed');
    await run(`document.querySelector('#conn-list .conn-item[data-id="conn-polls"]').click();`);
    await until(`(App.state.sessions['conn-polls'] || {}).state === 'connected'`, 'the host connects', 60000);
    // Every poll of the page, once each, in the order the page runs them.
    const polls = `await App.monitor.tick(); await App.approvals.tick(); await App.agents.tick();
      if (!document.getElementById('settings-dialog').hidden) await App.settings.refresh();`;
    const views = [
      ['the ports page with a running forward', `App.switchTab('ports');`,
        `document.querySelectorAll('#ports-body tr.fwd-row.active').length === 1`],
      ['the agents page', `App.switchTab('agents');`, `!document.getElementById('view-agents').hidden`],
      ['the settings dialog', `App.settings.open();`, `!!document.getElementById('svc-state').textContent`],
      ['the mini panel', `App.settings.close(); App.setMini(true);`,
        `document.body.classList.contains('mini') && !!document.querySelector('#mini-forwards .mini-forward[data-fid="fwd-polls"]')`],
    ];
    const faults = [];
    for (const [name, show, shown] of views) {
      await run(show);
      await until(shown, `${name} shows`, 30000);
      // The first round draws what the view shows; the next ones find nothing new.
      await call(polls);
      await run(WATCH_WRITES);
      await call(`${polls} ${polls}`);
      const writes = await js(`(() => { window.__watch.disconnect(); window.__watch = null; return window.__writes; })()`);
      if (writes.length) faults.push(`${name}: ${[...new Set(writes)].join(', ')}`);
    }
    assert.deepEqual(faults, []);

    // A sample that brings a change shows it at once: bytes through the forward (the server's
    // greeting coming back) are a rate in the panel's strip and a new graph at the next sample.
    // The page's own samples are held meanwhile, so the test's one is that next sample.
    const { bindPort } = await js(`App.monitor.forwardsOf('conn-polls').find((f) => f.id === 'fwd-polls')`);
    await call(`window.__sample = App.monitor.tick; App.monitor.tick = () => Promise.resolve(); await window.__sample();`);
    const socket = connect(bindPort, '127.0.0.1');
    try {
      await new Promise((resolve, reject) => {
        socket.once('data', resolve);
        socket.once('error', reject);
      });
      await run(WATCH_WRITES);
      await call(`await window.__sample();`);
      const writes = await js(`(() => { window.__watch.disconnect(); window.__watch = null; return window.__writes; })()`);
      assert.ok(writes.includes('canvas mini-spark stroke'), `the graph is drawn anew: ${writes}`);
      const rates = await js(`document.getElementById('mini-rate-up').textContent + ' ' + document.getElementById('mini-rate-down').textContent`);
      assert.match(rates, /[↑↓] [1-9]/);
    } finally {
      socket.destroy();
      await run(`App.monitor.tick = window.__sample;`);
    }
    await run(`App.setMini(false);`);
  } finally {
    await driver.quit();
    driver = null;
    await peer.stop();
  }
});

test('under the reduced-motion preference nothing on the welcome page moves', async () => {
  const config = join(work, 'reduced-config');
  mkdirSync(join(config, 'gtk-3.0'), { recursive: true });
  writeFileSync(join(config, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=false\n');
  if (driver) await driver.quit();
  await launch('reduced', { XDG_CONFIG_HOME: config });
  await until(`!document.getElementById('welcome').hidden`, 'the welcome page shows');
  assert.equal(await js(`matchMedia('(prefers-reduced-motion: reduce)').matches`), true);
  await pointerMoves();
  // Every animation is cut to one short run: none goes on, and the glow's are over.
  assert.deepEqual(await js(`document.getAnimations().filter((a) => a.effect.getTiming().iterations === Infinity)
    .map((a) => a.animationName + ':' + a.playState)`), []);
  assert.deepEqual(await states('#welcome'), []);
  // The logo keeps its steady glow.
  assert.deepEqual(await js(`(() => { const logo = document.querySelector('.welcome-logo');
    return [getComputedStyle(logo, '::before').opacity, getComputedStyle(logo, '::after').opacity]; })()`), ['1', '0']);
  await shot('welcome-reduced-motion');
});
