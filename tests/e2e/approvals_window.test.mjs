// What an approver sees in the real window's approvals panel is the whole request: a long
// command stands whole in its box, and Approve acts only once the box's end has been in view (the
// tail is checked by its drawn position, inside the box, the panel and the window, in both
// languages); every character of the shared table of hidden characters (controls, every
// default-ignorable code point, direction characters) shows as the same visible escape as the
// console clients show it.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scratchDir } from './lib/harness.mjs';
import { pageHelpers, screenshots, startWindow } from './lib/files-page.mjs';
import { hiddenCharacters, visibleEscapeOf } from '../fixtures/hidden-characters.mjs';

const work = scratchDir('approvals');
const dataDir = join(work, 'data');
const pendingDir = join(dataDir, 'agent', 'approvals', 'pending');
const decisionsDir = join(dataDir, 'agent', 'approvals', 'decisions');
const programLog = join(work, 'norvane.log');
let driver;
const { until, js, run, setLang } = pageHelpers(() => driver);
const shot = screenshots(() => driver, join(process.env.NRV_E2E_ARTIFACTS ?? work, 'approvals'));

const rowOf = (id) => `document.querySelector('#approvals-list .approval-row[data-approval-id="${id}"]')`;
const queue = (id, fields) => writeFileSync(join(pendingDir, `${id}.json`),
  JSON.stringify({ id, method: 'ssh.exec', requestId: 'nrv-1', hostId: 'h1', host: 'web', createdAt: Date.now(), ...fields }),
  { mode: 0o600 });
const decided = (id) => existsSync(join(decisionsDir, `${id}.json`));

// Where the end of `tail` inside the row's box of `box` is drawn: every line box of it lies
// inside the box's client area, the panel and the window, and is the topmost thing at its
// centre. Answers the faults found (none when the tail can be read).
const tailInView = (id, box, tail) => js(`(() => {
  const row = ${rowOf(id)};
  const b = row && row.querySelector(arguments[0] === 'command' ? '.approval-command' : '.approval-preview');
  if (!b) return ['no box'];
  const text = b.firstChild;
  const at = text.nodeValue.lastIndexOf(arguments[1]);
  if (at < 0 || at + arguments[1].length !== text.nodeValue.length) return ['the box does not end with the tail'];
  const range = document.createRange();
  range.setStart(text, at);
  range.setEnd(text, text.nodeValue.length);
  const rects = Array.from(range.getClientRects()).filter((r) => r.width > 0);
  const inner = b.getBoundingClientRect();
  const area = { left: inner.left + b.clientLeft, top: inner.top + b.clientTop,
    right: inner.left + b.clientLeft + b.clientWidth, bottom: inner.top + b.clientTop + b.clientHeight };
  const panel = document.getElementById('approvals-panel').getBoundingClientRect();
  const faults = [];
  if (rects.length === 0) faults.push('the tail is not drawn');
  for (const r of rects) {
    for (const [name, c] of [['box', area], ['panel', panel], ['window', { left: 0, top: 0, right: innerWidth, bottom: innerHeight }]]) {
      if (r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5)
        faults.push('a line of the tail lies outside the ' + name + ': ' + JSON.stringify([r.left, r.top, r.right, r.bottom]) +
          ' / ' + JSON.stringify([c.left, c.top, c.right, c.bottom]));
    }
    const top = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    if (top !== b) faults.push('something covers the tail: ' + (top ? top.tagName + '.' + top.className : 'nothing'));
  }
  return faults;
})()`, box, tail);

const approveDisabled = (id) => js(`${rowOf(id)}.querySelector('button.primary').disabled`);
const noteShown = (id) => js(`!${rowOf(id)}.querySelector('.approval-read-first').hidden`);

async function openPanel(n) {
  await until(`!document.getElementById('approvals-bar').hidden && document.getElementById('approvals-count').textContent === '${n}'`,
    `the bar did not count ${n}`);
  await run(`App.approvals.toggle(true);`);
  await until(`document.querySelectorAll('#approvals-list .approval-row').length === ${n}`);
}

async function emptyQueue() {
  for (const f of readdirSync(pendingDir)) rmSync(join(pendingDir, f));
  rmSync(decisionsDir, { recursive: true, force: true });
  await until(`document.getElementById('approvals-bar').hidden`, 'the bar stayed with an empty queue');
}

before(async () => {
  mkdirSync(dataDir, { recursive: true });
  driver = await startWindow(work, { NRV_DATA_DIR: dataDir }, programLog);
  // The bridge clears the queue when it starts: requests are queued once it serves.
  await driver.wait(() => existsSync(join(dataDir, 'agent', 'endpoint.json')), 30000, 'the bridge never served');
  mkdirSync(pendingDir, { recursive: true, mode: 0o700 });
  await setLang('en');
});

// Each test leaves the queue empty, whatever became of it.
afterEach(emptyQueue);

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
});

test('a long command stands whole, its tail in view, before Approve can act, in both languages', async () => {
  const command = 'echo harmless-looking-start' + 'x'.repeat(300) + '; echo DANGEROUS-TAIL';
  queue('apr-tail', { command });
  await openPanel(1);
  await until(`!${rowOf('apr-tail')}.querySelector('button.primary').disabled`, 'Approve never became active');
  assert.equal(await js(`${rowOf('apr-tail')}.querySelector('.approval-command').textContent`), command);
  assert.deepEqual(await tailInView('apr-tail', 'command', '; echo DANGEROUS-TAIL'), []);
  assert.equal(await noteShown('apr-tail'), false);
  await shot('whole-command-en');
  await setLang('zh');
  await until(`${rowOf('apr-tail')}.querySelector('button.primary span').textContent === '批准'`);
  assert.equal(await approveDisabled('apr-tail'), false);
  assert.deepEqual(await tailInView('apr-tail', 'command', '; echo DANGEROUS-TAIL'), []);
  await shot('whole-command-zh');
  await setLang('en');
  await run(`${rowOf('apr-tail')}.querySelector('button.primary').click();`);
  await until(`document.getElementById('approvals-bar').hidden`, 'the approved request stayed in the bar');
  assert.equal(JSON.parse(readFileSync(join(decisionsDir, 'apr-tail.json'), 'utf8')).allow, true);
});

test('a command longer than its box is approved only once its end has been in view', async () => {
  const tail = '; echo LONG-TAIL';
  const command = 'echo start ' + 'y'.repeat(20000) + tail;
  queue('apr-long', { command });
  await openPanel(1);
  const box = `${rowOf('apr-long')}.querySelector('.approval-command')`;
  assert.equal(await js(`${box}.scrollHeight > ${box}.clientHeight`), true, 'the command fits its box');
  assert.ok(await js(`${box}.clientHeight <= 200`), 'the box is not bounded');
  assert.equal(await approveDisabled('apr-long'), true);
  assert.equal(await noteShown('apr-long'), true);
  assert.notDeepEqual(await tailInView('apr-long', 'command', tail), []);
  await shot('long-command-unread-en');
  await setLang('zh');
  await until(`${rowOf('apr-long')}.querySelector('.approval-read-first').textContent === '滚动到请求的末尾后才能批准'`);
  assert.equal(await approveDisabled('apr-long'), true);
  await shot('long-command-unread-zh');
  await setLang('en');
  // Neither the disabled button nor a call of the module decides while the end is unseen.
  await run(`${rowOf('apr-long')}.querySelector('button.primary').click(); App.approvals.decide('apr-long', true);`);
  await run(`${box}.scrollTop = ${box}.scrollHeight / 2;`);
  await until(`${box}.scrollTop > 0`);
  assert.equal(await approveDisabled('apr-long'), true, 'Approve acted halfway through the command');
  await run(`${box}.scrollTop = ${box}.scrollHeight;`);
  await until(`!${rowOf('apr-long')}.querySelector('button.primary').disabled`, 'Approve stayed off at the end');
  assert.deepEqual(await tailInView('apr-long', 'command', tail), []);
  assert.equal(await noteShown('apr-long'), false);
  assert.equal(decided('apr-long'), false, 'a decision was written before the end was seen');
  await shot('long-command-read-en');
  // Seen once stays seen while the request is listed, through a rebuild of the rows.
  queue('apr-other', { command: 'true' });
  await until(`document.querySelectorAll('#approvals-list .approval-row').length === 2`);
  assert.equal(await approveDisabled('apr-long'), false);
  await run(`${rowOf('apr-long')}.querySelector('button.primary').click();`);
  await driver.wait(() => decided('apr-long'), 20000, 'the approval was not written');
  assert.equal(JSON.parse(readFileSync(join(decisionsDir, 'apr-long.json'), 'utf8')).allow, true);
});

test('every hidden character of the table shows as its visible escape', async () => {
  const hidden = hiddenCharacters();
  const all = String.fromCodePoint(...hidden);
  const shownAll = hidden.map(visibleEscapeOf).join('');
  // The details show their first 4000 code points: a part of the table that fits.
  const some = hidden.slice(0, 3000);
  const shownWithBreaks = some.map((c) => (c === 0x0a ? '\n' : visibleEscapeOf(c))).join('');
  const tags = '\u{E0061}\u{E0072}\u{E006D}';
  const fillers = '\u3164\u115F\u1160\uFFA0';
  queue('apr-hidden', { host: 'web' + tags + fillers, command: all, display: 'see' + String.fromCodePoint(...some), cwd: '/srv' + tags });
  await openPanel(1);
  const shown = await js(`(() => { const r = ${rowOf('apr-hidden')};
    return { host: r.querySelector('.approval-host').textContent, command: r.querySelector('.approval-command').textContent,
      display: r.querySelector('.approval-preview').textContent, meta: r.querySelector('.approval-meta').textContent }; })()`);
  assert.equal(shown.host, 'web\\u{E0061}\\u{E0072}\\u{E006D}\\u{3164}\\u{115F}\\u{1160}\\u{FFA0}');
  // Where a long text first differs, instead of both texts whole.
  const differs = (a, b) => {
    let i = 0;
    while (i < a.length && a[i] === b[i]) i++;
    return i === a.length && i === b.length ? null : `at ${i}: ${JSON.stringify(a.slice(i, i + 40))} / ${JSON.stringify(b.slice(i, i + 40))}`;
  };
  assert.equal(differs(shown.command, shownAll), null);
  assert.equal(differs(shown.display, 'see' + shownWithBreaks), null);
  assert.equal(shown.meta, 'cwd /srv\\u{E0061}\\u{E0072}\\u{E006D}');
  const raw = await js(`(() => { const s = ${rowOf('apr-hidden')}.textContent; const found = [];
    for (const ch of s) { const c = ch.codePointAt(0); if (arguments[0].includes(c) && c !== 10) found.push(c); } return found; })()`, hidden);
  assert.deepEqual(raw, [], 'a hidden character reached the panel raw');
  await shot('hidden-characters-en');
});
