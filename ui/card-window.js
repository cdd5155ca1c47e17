// A long list of cards of differing heights, drawn in part: only the cards in and near the
// visible part of the scrolling list are in the document, between two spacers that stand for
// the others, so thousands of cards cost what a screenful costs (the transfer station's list).
// A card's height is measured when it is drawn; until then it counts as the mean of those
// measured. The list lays its children out in a column with its own gap between two of them.
(function () {
  'use strict';

  const OVERSCAN_PX = 600;
  const DEFAULT_HEIGHT_PX = 96;

  // The cards to draw for `heights` (in list order) with `gap` pixels between two: the range
  // [first, last] that reaches `overscan` pixels beyond the view [top, top + view), and the
  // heights of the spacers before and after it (0 where none is needed).
  function span(heights, gap, top, view, overscan) {
    const n = heights.length;
    if (n === 0) return { first: 0, last: -1, before: 0, after: 0 };
    const from = top - overscan;
    const to = top + view + overscan;
    let first = -1;
    let last = n - 1;
    let y = 0;
    for (let i = 0; i < n; i++) {
      if (first < 0 && y + heights[i] > from) first = i;
      if (first >= 0 && y > to) {
        last = i - 1;
        break;
      }
      y += heights[i] + gap;
    }
    // Scrolled beyond the end (the list just got shorter): the last cards.
    if (first < 0) first = n - 1;
    if (last < first) last = first;
    let before = 0;
    for (let i = 0; i < first; i++) before += heights[i] + gap;
    let after = 0;
    for (let i = last + 1; i < n; i++) after += heights[i] + gap;
    // A spacer is itself a child of the column: one gap of its share lies beside it.
    return { first, last, before: first > 0 ? before - gap : 0, after: last < n - 1 ? after - gap : 0 };
  }

  // Puts exactly `want` into `list`, in that order, moving only what must move (a node that is
  // taken out and put back is styled again).
  function reconcile(list, want) {
    const keep = new Set(want);
    for (const node of Array.from(list.children)) if (!keep.has(node)) node.remove();
    let cursor = list.firstElementChild;
    for (const node of want) {
      if (node === cursor) cursor = cursor.nextElementSibling;
      else list.insertBefore(node, cursor);
    }
  }

  function setIfChanged(node, name, value) {
    if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  }

  class CardWindow {
    // options.ids(): the card ids in list order; options.card(id): the card element to show
    // for an id, up to date.
    constructor(list, options) {
      this.list = list;
      this.opts = options;
      this.heights = new Map();
      this.measuredSum = 0;
      this.frame = 0;
      this.before = document.createElement('div');
      this.after = document.createElement('div');
      for (const s of [this.before, this.after]) {
        s.className = 'card-window-spacer';
        s.setAttribute('aria-hidden', 'true');
      }
      list.addEventListener('scroll', () => this.schedule(), { passive: true });
    }

    heightOf(id, estimate) {
      const h = this.heights.get(id);
      return h === undefined ? estimate : h;
    }

    // Forgets the height of a card that is gone.
    forget(id) {
      const h = this.heights.get(id);
      if (h === undefined) return;
      this.measuredSum -= h;
      this.heights.delete(id);
    }

    schedule() {
      if (this.frame) return;
      this.frame = window.requestAnimationFrame(() => {
        this.frame = 0;
        this.render();
      });
    }

    render() {
      const ids = this.opts.ids();
      const estimate = this.heights.size ? this.measuredSum / this.heights.size : DEFAULT_HEIGHT_PX;
      const heights = ids.map((id) => this.heightOf(id, estimate));
      const gap = parseFloat(getComputedStyle(this.list).rowGap) || 0;
      const s = span(heights, gap, this.list.scrollTop, this.list.clientHeight || 600, OVERSCAN_PX);
      const want = [];
      const drawn = [];
      if (s.first > 0) {
        this.before.style.height = s.before + 'px';
        want.push(this.before);
      }
      for (let i = s.first; i <= s.last; i++) {
        const card = this.opts.card(ids[i]);
        setIfChanged(card, 'aria-posinset', String(i + 1));
        setIfChanged(card, 'aria-setsize', String(ids.length));
        want.push(card);
        drawn.push([ids[i], card]);
      }
      if (s.last < ids.length - 1) {
        this.after.style.height = s.after + 'px';
        want.push(this.after);
      }
      reconcile(this.list, want);
      for (const [id, card] of drawn) {
        const h = card.offsetHeight;
        if (h <= 0) continue;
        this.forget(id);
        this.heights.set(id, h);
        this.measuredSum += h;
      }
    }
  }

  window.CardWindow = Object.freeze({
    span,
    create: (list, options) => new CardWindow(list, options),
  });
})();
