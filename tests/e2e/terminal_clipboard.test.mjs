// Copy and paste in a terminal pane of the real window, with real key and pointer input, in
// both languages with a screenshot of each: Ctrl+Shift+C puts the selection on the desktop's
// clipboard, read back by another program; Ctrl+Shift+V types what another program holds on
// the clipboard into the terminal; Ctrl+C still interrupts the program in the terminal; and a
// paste with nothing on the clipboard or a copy the clipboard refuses says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { By, Key } from 'selenium-webdriver';
import { buildToolkitProgram, scaled, scratchDir } from './lib/harness.mjs';
import { pageHelpers, screenshots, startWindow } from './lib/files-page.mjs';

const work = scratchDir('terminal-clipboard');
const home = join(work, 'home');
const programLog = join(work, 'norvane.log');
let driver;
let clipboard;
let holder = null;
const { until, js, run } = pageHelpers(() => driver);

const shot = screenshots(() => driver, join(process.env.NRV_E2E_ARTIFACTS ?? work, 'terminal'));
// What the terminal shows, one text a line.
const screen = () => js(`(() => { const b = App.terminal.activePane().term.buffer.active; const out = [];
  for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true)); return out; })()`);

// Whether a line of the terminal reads `text` and nothing else.
const shows = (text) => `(() => { const b = App.terminal.activePane().term.buffer.active;
  for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true) === ${JSON.stringify(text)}) return true; return false; })()`;

// Whether the terminal shows `text` among what has been typed and printed, lines that wrap
// joined back together.
const typed = (text) => `(() => { const b = App.terminal.activePane().term.buffer.active; let all = '';
  for (let i = 0; i < b.length; i++) { const l = b.getLine(i); all += (l.isWrapped ? '' : '\\n') + l.translateToString(true); }
  return all.includes(${JSON.stringify(text)}); })()`;

const readClipboard = () => execFileSync(clipboard, ['read']).toString();
// Another program owns the clipboard with `text` until `release()`.
function holdClipboard(text) {
  const p = spawn(clipboard, ['hold', text], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => p.once('exit', resolve));
  holder = async () => {
    p.stdin.end();
    await exited;
  };
  return new Promise((resolve, reject) => {
    createInterface({ input: p.stdout }).once('line', resolve);
    exited.then((code) => reject(new Error(`the clipboard program exited with ${code}`)));
  });
}

async function typeInTerminal(...keys) {
  await driver.findElement(By.css('.terminal-pane:not([hidden]) .xterm-helper-textarea')).sendKeys(...keys);
}
const chord = (...keys) => {
  let a = driver.actions();
  for (const k of keys.slice(0, -1)) a = a.keyDown(k);
  a = a.sendKeys(keys[keys.length - 1]);
  for (const k of keys.slice(0, -1).reverse()) a = a.keyUp(k);
  return a.perform();
};

before(async () => {
  mkdirSync(home, { recursive: true });
  clipboard = buildToolkitProgram('clipboard', work);
  driver = await startWindow(work, { HOME: home, NRV_DATA_DIR: join(work, 'data') }, programLog);
  await driver.findElement(By.id('local-term-entry')).click();
  await until(`App.state.localActive && App.terminal.activePane() && App.terminal.activePane().status === 'ready'`, 'the local terminal is up', 30000);
});

after(async () => {
  if (holder) await holder();
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
});

// A sleep of a length no other program here asks for, and whether it runs as the foreground
// program of its terminal (its process group is the one the terminal sends signals to).
const SLEEPER = '30.7391';
function sleeperHoldsTheTerminal() {
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8') !== `sleep\0${SLEEPER}\0`) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      // After the command's name: state, parent, process group, session, terminal, foreground group.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[2] === fields[5]) return true;
    } catch {
      // The process ended while it was read.
    }
  }
  return false;
}

test('Ctrl+Shift+C copies the selection, Ctrl+Shift+V pastes, Ctrl+C stays the terminal\'s', async () => {
  for (const lang of ['en', 'zh']) {
    await run('App.setLang(arguments[0]); App.switchTab("terminal"); document.getElementById("toasts").replaceChildren();', lang);
    await until(`document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')`, 'the terminal has the focus');
    const word = `norvane-copy-${lang}-7391`;
    await typeInTerminal(`clear; printf '%s\\n' ${word}`, Key.ENTER);
    await until(shows(word), 'the word is shown');
    // A double click on the word, where the terminal draws it, selects it.
    const at = await js(`(() => { const p = App.terminal.activePane(); const b = p.term.buffer.active;
      let row = -1; for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true) === arguments[0]) row = i - b.viewportY;
      const r = p.el.querySelector('.xterm-screen').getBoundingClientRect();
      const cw = r.width / p.term.cols; const ch = r.height / p.term.rows;
      return { x: Math.round(3.5 * cw - r.width / 2), y: Math.round((row + 0.5) * ch - r.height / 2) }; })()`, word);
    const area = await driver.findElement(By.css('.terminal-pane:not([hidden]) .xterm-screen'));
    await driver.actions().move({ origin: area, x: at.x, y: at.y }).doubleClick().perform();
    await until(`App.terminal.activePane().term.getSelection() === ${JSON.stringify(word)}`, 'the word is selected');
    await chord(Key.CONTROL, Key.SHIFT, 'c');
    await until(`App.terminal.activePane().term.hasSelection()`, 'the selection stays');
    let copied = '';
    for (let i = 0; i < 50 && copied !== word; i++) copied = readClipboard();
    assert.equal(copied, word, 'another program reads the selection from the clipboard');
    assert.equal((await screen()).some((l) => l.includes('^C')), false, 'Ctrl+Shift+C sent the terminal nothing');
    await shot(`terminal-copied-${lang}`);

    const pasted = join(home, `pasted-${lang}.txt`);
    await holdClipboard(`held by another program (${lang})`);
    await typeInTerminal(`cat > ${pasted}`, Key.ENTER);
    // The paste waits until the shell has handed the terminal to cat: while the shell reads its
    // line it has the terminal bracket a paste, and cat would be given the brackets too. The
    // shell turns them off once it has the line, after its echo.
    await until(`${typed(`cat > ${pasted}`)} && !App.terminal.activePane().term.modes.bracketedPasteMode`, 'cat has the terminal');
    await chord(Key.CONTROL, Key.SHIFT, 'v');
    await typeInTerminal(Key.ENTER);
    await until(shows(`held by another program (${lang})`), 'the pasted text is in the terminal');
    await chord(Key.CONTROL, 'd');
    await typeInTerminal(`echo cat-${lang}-ended`, Key.ENTER);
    await until(shows(`cat-${lang}-ended`), 'cat ended');
    assert.equal(readFileSync(pasted, 'utf8'), `held by another program (${lang})\n`);
    await holder();
    holder = null;
    await shot(`terminal-pasted-${lang}`);

    // Ctrl+C is the terminal's: it interrupts a program that would run on for half a minute. It
    // is pressed once the program holds the terminal: pressed while the shell is still starting
    // it, it would reach the shell alone, and the program would run its half minute.
    await typeInTerminal(`sleep ${SLEEPER}`, Key.ENTER);
    await driver.wait(async () => sleeperHoldsTheTerminal(), scaled(30000), 'the program never held the terminal');
    await chord(Key.CONTROL, 'c');
    await typeInTerminal(`echo after-${lang}-interrupt`, Key.ENTER);
    await until(shows(`after-${lang}-interrupt`), 'Ctrl+C ended the program', 10000);

    // The program that held the text has gone, and the clipboard with it: nothing to paste.
    await run(`document.getElementById('toasts').replaceChildren();`);
    await chord(Key.CONTROL, Key.SHIFT, 'v');
    await until(`[...document.querySelectorAll('#toasts .toast-msg')].some((n) => n.textContent === t('terminal.pasteFailed'))`, 'the empty paste is shown');
    await shot(`terminal-paste-failed-${lang}`);

    // A clipboard that refuses the text: the copy says it failed.
    await run(`document.getElementById('toasts').replaceChildren();
      window.__writeText = navigator.clipboard.writeText;
      navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
      App.terminal.activePane().term.selectAll();`);
    await chord(Key.CONTROL, Key.SHIFT, 'c');
    await until(`[...document.querySelectorAll('#toasts .toast-msg')].some((n) => n.textContent === t('terminal.copyFailed'))`, 'the failure is shown');
    await shot(`terminal-copy-failed-${lang}`);
    await run(`navigator.clipboard.writeText = window.__writeText; App.terminal.activePane().term.clearSelection();`);
  }
});
