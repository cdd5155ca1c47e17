// The page's one helper for texts other processes wrote (ui/visible-text.js): every character of
// the shared table (controls, every default-ignorable code point, direction characters) shows as
// the same visible escape as the console clients show it, the characters around the table's
// ranges stay as they are, and no other page script escapes characters of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { PAGE_SCRIPTS, UI_DIR, loadScripts } from './stub-shell.mjs';
import { hiddenCharacters, hiddenCharacterNeighbours, visibleEscapeOf } from '../fixtures/hidden-characters.mjs';

const { VisibleText } = loadScripts(['visible-text.js']);

test('every character of the table shows as its escape, and its neighbours as they are', () => {
  for (const c of hiddenCharacters()) {
    const ch = String.fromCodePoint(c);
    const shown = 'a' + visibleEscapeOf(c) + 'b';
    assert.equal(VisibleText.isHidden(c), true, visibleEscapeOf(c));
    assert.equal(VisibleText.show('a' + ch + 'b'), shown);
    assert.equal(VisibleText.show('a' + ch + 'b', { lineBreaks: true }), c === 0x0a ? 'a\nb' : shown);
  }
  for (const c of hiddenCharacterNeighbours()) {
    const text = 'a' + String.fromCodePoint(c) + 'b';
    assert.equal(VisibleText.isHidden(c), false, visibleEscapeOf(c));
    assert.equal(VisibleText.show(text), text);
  }
});

test('line breaks, tabs and lone surrogates', () => {
  const cases = [
    ['one\ntwo', {}, 'one\\ntwo'],
    ['one\ntwo', { lineBreaks: true }, 'one\ntwo'],
    ['a\tb\r\nc\rd', { log: true }, 'a\tb\nc\\rd'],
    ['a\tb\r\nc', { lineBreaks: true }, 'a\\tb\\r\nc'],
    ['x\ud800y\udc00', {}, 'x\ufffdy\ufffd'],
    ['caf\u00e9 \u4e2d \u{1F600}', {}, 'caf\u00e9 \u4e2d \u{1F600}'],
    [null, {}, ''],
    [42, {}, '42'],
  ];
  for (const [text, opts, shown] of cases) assert.equal(VisibleText.show(text, opts), shown, JSON.stringify(text));
});

test('no other page script makes escapes of its own', () => {
  for (const f of PAGE_SCRIPTS.filter((f) => f !== 'visible-text.js')) {
    const source = readFileSync(path.join(UI_DIR, f), 'utf8');
    assert.doesNotMatch(source, /'\\\\u\{'/, `${f} builds \\u{...} escapes itself`);
  }
});
