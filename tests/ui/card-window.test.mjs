// The card list's window (ui/card-window.js): which cards of a long list are drawn for a view,
// and how tall the spacers standing for the others are, with the list's gap between two cards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './stub-shell.mjs';

const { CardWindow } = loadScripts(['card-window.js']);

// Ten cards of 100 px with a gap of 10: card i spans [110 i, 110 i + 100).
const TEN = Array(10).fill(100);

test('the cards in and near the view are drawn, the spacers keep the rest of the height', () => {
  const cases = [
    // what, heights, gap, top, view, overscan, expected
    ['an empty list', [], 10, 0, 500, 0, { first: 0, last: -1, before: 0, after: 0 }],
    ['all of a short list', [50, 60], 8, 0, 500, 100, { first: 0, last: 1, before: 0, after: 0 }],
    ['the top of a long list', TEN, 10, 0, 300, 0, { first: 0, last: 2, before: 0, after: 7 * 110 - 10 }],
    ['the middle, with overscan', TEN, 10, 440, 200, 120, { first: 3, last: 6, before: 3 * 110 - 10, after: 3 * 110 - 10 }],
    ['a view that starts inside a gap', TEN, 10, 212, 5, 0, { first: 2, last: 2, before: 2 * 110 - 10, after: 7 * 110 - 10 }],
    ['the end of the list', TEN, 10, 1000, 300, 0, { first: 9, last: 9, before: 9 * 110 - 10, after: 0 }],
    ['scrolled beyond a list that got shorter', [100, 100], 10, 5000, 300, 0, { first: 1, last: 1, before: 100, after: 0 }],
    ['cards of differing heights', [40, 200, 40, 200, 40], 0, 240, 40, 0, { first: 2, last: 3, before: 240, after: 40 }],
  ];
  for (const [what, heights, gap, top, view, overscan, expected] of cases) {
    assert.deepEqual({ ...CardWindow.span(heights, gap, top, view, overscan) }, expected, what);
  }
});

test('drawn cards and spacers together are as tall as the whole list', () => {
  const heights = Array.from({ length: 500 }, (_, i) => 60 + ((i * 37) % 90));
  const gap = 8;
  const whole = heights.reduce((a, b) => a + b, 0) + gap * (heights.length - 1);
  for (const top of [0, 1234, 20000, whole - 400]) {
    const s = CardWindow.span(heights, gap, top, 400, 300);
    const drawn = heights.slice(s.first, s.last + 1);
    const children = drawn.length + (s.first > 0 ? 1 : 0) + (s.last < heights.length - 1 ? 1 : 0);
    const total = s.before + drawn.reduce((a, b) => a + b, 0) + s.after + gap * (children - 1);
    assert.equal(total, whole, `top ${top}`);
    assert.ok(s.last - s.first < 40, `top ${top}: a window, not the list (${s.first}..${s.last})`);
  }
});
