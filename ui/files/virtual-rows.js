// Virtual rows: only the rows near the visible part of a scrolling element are drawn (the tree,
// the CSV table and the hex dump).
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const P = App.filesShared;

  // ---- Virtual rows ------------------------------------------------------------------------
  // Draws only the rows in and near the visible part of a scrolling element, so a listing of
  // ten thousand entries or a dump of thousands of lines costs what a screenful costs. Rows
  // have one fixed height; the window of drawn rows is moved through the style object (the
  // page's policy refuses style attributes, not the style object).
  class VirtualRows {
    constructor(scroller, options) {
      this.scroller = scroller;
      this.opts = options;
      this.sizer = el('div', { class: 'vrows-sizer' });
      this.window = options.windowElement || el('div', { class: 'vrows-window' });
      this.window.classList.add('vrows-window');
      this.sizer.appendChild(this.window);
      this.frame = 0;
      this.first = 0;
      this.last = -1;
      this.onScroll = () => this.schedule();
      scroller.addEventListener('scroll', this.onScroll, { passive: true });
    }

    rowHeight() {
      const h = this.opts.rowHeight();
      return h > 0 ? h : 24;
    }

    schedule() {
      if (this.frame) return;
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        this.render();
      });
    }

    render() {
      const count = this.opts.count();
      const h = this.rowHeight();
      this.sizer.style.height = count * h + 'px';
      const view = this.scroller.clientHeight || 600;
      const top = Math.max(0, this.scroller.scrollTop - (this.opts.offsetTop ? this.opts.offsetTop() : 0));
      const overscan = this.opts.overscan || 12;
      const first = Math.max(0, Math.floor(top / h) - overscan);
      const last = Math.min(count - 1, Math.ceil((top + view) / h) + overscan);
      this.first = first;
      this.last = last;
      this.window.style.transform = 'translateY(' + first * h + 'px)';
      this.opts.paint(this.window, first, last);
    }

    // Scrolls so that row i is visible: in the middle of the view, or only as far as needed.
    scrollToIndex(i, align) {
      const h = this.rowHeight();
      const view = this.scroller.clientHeight || 600;
      const offset = this.opts.offsetTop ? this.opts.offsetTop() : 0;
      const top = offset + i * h;
      if (align === 'nearest') {
        if (top < this.scroller.scrollTop) this.scroller.scrollTop = top;
        else if (top + h > this.scroller.scrollTop + view) this.scroller.scrollTop = top + h - view;
      } else {
        this.scroller.scrollTop = Math.max(0, top - (view - h) / 2);
      }
      this.render();
    }

    destroy() {
      if (this.frame) cancelAnimationFrame(this.frame);
      this.frame = 0;
      this.scroller.removeEventListener('scroll', this.onScroll);
      this.sizer.remove();
    }
  }

  function cssPixels(element, property, fallback) {
    if (!element) return fallback;
    const v = parseFloat(getComputedStyle(element).getPropertyValue(property));
    return Number.isFinite(v) && v > 0 ? v : fallback;
  }

  Object.assign(P, { VirtualRows, cssPixels });
})();
