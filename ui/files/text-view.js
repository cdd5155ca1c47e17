// The editor's source view: the open document's text drawn as rows only where they are on
// screen, with its own caret, selection and keys, fed by a small input element that takes the
// typing, the input method's text and the clipboard.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const F = App.files;
  const P = App.filesShared;
  const { byId, VirtualRows, cssPixels, GUTTER_LINE_PX } = P;
  const { TextLines, cmp, same, ordered } = window.AppTextLines;

  // ---- Text view ---------------------------------------------------------------------------
  // Putting a whole text of megabytes into a text area, and laying it out, took seconds and
  // held the page that long; the view keeps the text as lines and draws the rows in view.
  // A line longer than this many characters is cut into rows of the view's width for display
  // (a single-line JSON file of megabytes would be one row of millions of pixels); shorter ones
  // stay whole and the view scrolls sideways, as a text area without wrapping does.
  const LONG_LINE_CHARS = 2000;
  const PAD_TOP = 10;
  const PAD_LEFT = 12;
  // Rows drawn beyond the visible ones, each way.
  const OVERSCAN = 30;
  const HIGHLIGHT = 'editor-selection';
  const PLACEHOLDER = '\u200b';
  const PRIMARY_CHARS = 256 * 1024;

  const highlights = () =>
    (typeof CSS !== 'undefined' && CSS.highlights && typeof window.Highlight === 'function' ? CSS.highlights : null);

  class TextView {
    constructor(wrap, scroller, input) {
      this.wrap = wrap;
      this.scroller = scroller;
      this.input = input;
      this.model = new TextLines('');
      this.readOnly = false;
      this.sel = { anchor: { line: 0, ch: 0 }, head: { line: 0, ch: 0 } };
      this.goalX = null;
      this.charWidth = 0;
      this.composing = false;
      this.placed = '';
      this.middlePaste = false;
      this.drag = null;
      this.rowEls = new Map();
      // Without its elements (a page without the editor area) the view keeps the text only.
      if (!scroller) return;
      this.caret = el('div', { class: 'editor-caret', 'aria-hidden': 'true' });
      this.rowsEl = el('div', { class: 'editor-rows' });
      this.list = new VirtualRows(scroller, {
        windowElement: this.rowsEl,
        rowHeight: () => this.rowHeight(),
        count: () => this.model.rowCount(),
        offsetTop: () => PAD_TOP,
        overscan: OVERSCAN,
        paint: (_win, first, last) => this.paint(first, last),
      });
      this.list.sizer.classList.add('editor-sizer');
      this.list.sizer.appendChild(this.caret);
      scroller.appendChild(this.list.sizer);
      this.bind();
    }

    rowHeight() {
      return this.h || GUTTER_LINE_PX;
    }

    shown() {
      return !!this.scroller && this.scroller.offsetParent !== null && this.scroller.clientWidth > 0;
    }

    // ---- Content ----
    // `model` may hand in the lines of `text` made beforehand.
    setText(text, readOnly, model) {
      if (model) {
        if (this.model.wrapCols) model.setWrap(this.model.wrapCols, this.model.longer);
        this.model = model;
      } else {
        this.model.set(text);
      }
      this.setReadOnly(readOnly);
      this.sel = { anchor: { line: 0, ch: 0 }, head: { line: 0, ch: 0 } };
      this.goalX = null;
      if (!this.scroller) return;
      // A hidden view is laid out only once it is shown (a document opened in its structured
      // view): it starts at the top then.
      if (this.wrap.hidden) {
        this.scrollReset = true;
        return;
      }
      this.scrollReset = false;
      this.scroller.scrollTop = 0;
      this.scroller.scrollLeft = 0;
      this.placeInput();
      this.refresh();
    }

    // Where the reader stands (scroll offsets and selection), put back by `restorePlace` once the
    // first part of a document shown while the rest was read gives way to the whole.
    place() {
      const s = this.scroller;
      return { top: s ? s.scrollTop : 0, left: s ? s.scrollLeft : 0, sel: this.sel };
    }

    restorePlace(place) {
      const m = this.model;
      this.sel = { anchor: m.clamp(place.sel.anchor), head: m.clamp(place.sel.head) };
      if (!this.scroller) return;
      this.scrollReset = false;
      this.scroller.scrollTop = place.top;
      this.scroller.scrollLeft = place.left;
      this.placeInput();
      this.refresh();
    }

    setReadOnly(on) {
      this.readOnly = !!on;
      if (!this.scroller) return;
      this.input.readOnly = this.readOnly;
      this.scroller.classList.toggle('readonly', this.readOnly);
      this.scroller.setAttribute('aria-readonly', this.readOnly ? 'true' : 'false');
    }

    text() {
      return this.model.text();
    }

    lineCount() {
      return this.model.lineCount();
    }

    // ---- Drawing ----
    // The width of the font's characters, and from it how wide a cut long line's rows are.
    measure() {
      if (!this.shown()) return false;
      this.h = cssPixels(this.scroller, 'line-height', GUTTER_LINE_PX);
      const probe = el('span', { class: 'editor-probe' }, '0'.repeat(64));
      this.rowsEl.appendChild(probe);
      const w = probe.getBoundingClientRect().width / 64;
      probe.remove();
      if (w > 0) this.charWidth = w;
      const cols = Math.max(40, Math.floor((this.scroller.clientWidth - 2 * PAD_LEFT) / (this.charWidth || 8)));
      this.model.setWrap(cols, Math.max(cols, LONG_LINE_CHARS));
      return true;
    }

    // Draws the rows in view now (after a change of text, size or visibility).
    refresh() {
      if (!this.measure()) return;
      if (this.scrollReset) {
        this.scrollReset = false;
        this.scroller.scrollTop = 0;
        this.scroller.scrollLeft = 0;
      }
      this.list.render();
    }

    paint(first, last) {
      const m = this.model;
      const rows = [];
      this.rowEls = new Map();
      for (let r = first; r <= last; r++) {
        const info = m.row(r);
        const text = m.line(info.line).slice(info.start, info.end);
        const row = el('div', { class: 'editor-row' }, text);
        row.nrvRow = info;
        this.rowEls.set(r, row);
        rows.push(row);
      }
      this.rowsEl.replaceChildren(...rows);
      this.first = first;
      this.last = last;
      const width = PAD_LEFT * 2 + m.widestRow() * (this.charWidth || 8);
      this.list.sizer.style.width = Math.ceil(width) + 'px';
      this.paintSelection();
      P.paintGutter();
    }

    // The selection as highlighted ranges of the rows drawn, and the caret.
    paintSelection() {
      const [from, to] = ordered(this.sel.anchor, this.sel.head);
      const empty = same(from, to);
      const ranges = [];
      for (const row of this.rowEls.values()) {
        const info = row.nrvRow;
        row.classList.remove('sel-eol');
        if (empty) continue;
        const rowFrom = { line: info.line, ch: info.start };
        const rowTo = { line: info.line, ch: info.end };
        const s = cmp(from, rowFrom) > 0 ? from : rowFrom;
        const e = cmp(to, rowTo) < 0 ? to : rowTo;
        const node = row.firstChild;
        if (node && cmp(s, e) < 0) {
          const range = document.createRange();
          range.setStart(node, s.ch - info.start);
          range.setEnd(node, e.ch - info.start);
          ranges.push(range);
        }
        // The line break after the line is selected too.
        if (info.last && to.line > info.line && cmp(from, rowTo) <= 0) row.classList.add('sel-eol');
      }
      const reg = highlights();
      if (reg) {
        if (ranges.length) reg.set(HIGHLIGHT, new window.Highlight(...ranges));
        else reg.delete(HIGHLIGHT);
      }
      this.placeCaret();
    }

    // The x of `ch` in a drawn row, in the page's coordinates.
    xIn(row, ch) {
      const info = row.nrvRow;
      const node = row.firstChild;
      const off = ch - info.start;
      if (!node || !node.length) return row.getBoundingClientRect().left + PAD_LEFT;
      const range = document.createRange();
      if (off < node.length) {
        range.setStart(node, off);
        range.setEnd(node, off + 1);
        return range.getBoundingClientRect().left;
      }
      range.setStart(node, node.length - 1);
      range.setEnd(node, node.length);
      return range.getBoundingClientRect().right;
    }

    // The offset in a drawn row nearest the page's x.
    offsetAt(row, x) {
      const node = row.firstChild;
      if (!node || !node.length) return 0;
      const range = document.createRange();
      let lo = 0;
      let hi = node.length;
      // The first character whose middle lies right of x.
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        range.setStart(node, mid);
        range.setEnd(node, mid + 1);
        const r = range.getBoundingClientRect();
        if ((r.left + r.right) / 2 > x) hi = mid;
        else lo = mid + 1;
      }
      return lo;
    }

    placeCaret() {
      const head = this.sel.head;
      const r = this.model.rowOf(head);
      const row = this.rowEls.get(r);
      const hide = !row || !same(this.sel.anchor, head);
      this.caret.hidden = hide;
      if (row) {
        const left = this.xIn(row, head.ch) - this.list.sizer.getBoundingClientRect().left;
        const transform = 'translate(' + left + 'px,' + (PAD_TOP + r * this.rowHeight()) + 'px)';
        // A caret that moved is lit at once and blinks from there.
        if (this.caret.style.transform !== transform) this.caret.classList.toggle('moved');
        this.caret.style.transform = transform;
        this.caretLeft = left;
      }
      this.placeInput();
    }

    // The input element sits at the caret (clamped into the view), so an input method's window
    // opens beside the text.
    placeInput() {
      this.wrap.classList.remove('menu');
      const wrapRect = this.wrap.getBoundingClientRect();
      const rect = this.scroller.getBoundingClientRect();
      const r = this.model.rowOf(this.sel.head);
      let top = rect.top + PAD_TOP + r * this.rowHeight() - this.scroller.scrollTop;
      let left = rect.left + (this.caretLeft || PAD_LEFT) - this.scroller.scrollLeft;
      top = Math.max(rect.top, Math.min(rect.bottom - this.rowHeight(), top));
      left = Math.max(rect.left, Math.min(rect.right - 4, left));
      this.input.style.transform = 'translate(' + (left - wrapRect.left) + 'px,' + (top - wrapRect.top) + 'px)';
      const want = this.inputText();
      if (!this.composing && (this.input.value !== want || this.placed !== want)) {
        this.placed = want;
        this.input.value = want;
      }
      if (!this.composing && want && document.activeElement === this.input) this.input.select();
    }

    // What the input holds, selected, for the selection. A non-empty selection stands there so
    // that the engine offers copy and cut for it (the text copied comes from the view) and the
    // desktop's primary selection holds it for a middle press in another program. While the
    // pointer drags (the selection changes at every move) and for a selection longer than
    // PRIMARY_CHARS (an input holding megabytes is laid out as a text area would be), one
    // character that no key types stands in. Worked out once for each selection.
    inputText() {
      const sel = this.sel;
      if (same(sel.anchor, sel.head)) return '';
      if (this.drag) return PLACEHOLDER;
      if (this.inputFor === sel && this.inputVersion === this.model.version) return this.inputValue;
      const [from, to] = ordered(sel.anchor, sel.head);
      let text = to.line - from.line < PRIMARY_CHARS / 16 ? this.selectionText() : '';
      if (!text || text.length > PRIMARY_CHARS) text = PLACEHOLDER;
      this.inputFor = sel;
      this.inputVersion = this.model.version;
      this.inputValue = text;
      return text;
    }

    // ---- Selection and scrolling ----
    setSelection(anchor, head, keepGoal) {
      const m = this.model;
      this.sel = { anchor: m.clamp(anchor), head: m.clamp(head === undefined ? anchor : head) };
      if (!keepGoal) this.goalX = null;
      this.reveal(this.sel.head);
      this.paintSelection();
    }

    selectionText() {
      return this.model.slice(this.sel.anchor, this.sel.head);
    }

    // Scrolls so that row `r` is in view (rows drawn again when the view moved).
    revealRow(r) {
      const s = this.scroller;
      const h = this.rowHeight();
      const top = PAD_TOP + r * h;
      const before = s.scrollTop;
      if (top < s.scrollTop) s.scrollTop = Math.max(0, top - PAD_TOP);
      else if (top + h > s.scrollTop + s.clientHeight) s.scrollTop = top + h + PAD_TOP - s.clientHeight;
      if (s.scrollTop !== before || !this.rowEls.has(r)) this.list.render();
    }

    // Scrolls so that `pos` is in view, down and across.
    reveal(pos) {
      const s = this.scroller;
      const r = this.model.rowOf(pos);
      this.revealRow(r);
      const row = this.rowEls.get(r);
      if (!row) return;
      const x = this.xIn(row, pos.ch) - this.list.sizer.getBoundingClientRect().left;
      if (x < s.scrollLeft + PAD_LEFT) s.scrollLeft = Math.max(0, x - PAD_LEFT * 4);
      else if (x > s.scrollLeft + s.clientWidth - PAD_LEFT) s.scrollLeft = x - s.clientWidth + PAD_LEFT * 4;
    }

    // Selects line `line` (1-based) and scrolls it to the third visible row.
    selectLine(line) {
      const m = this.model;
      const i = Math.max(0, Math.min(m.lineCount() - 1, line - 1));
      this.sel = { anchor: { line: i, ch: 0 }, head: { line: i, ch: m.line(i).length } };
      if (!this.scroller) return;
      this.scroller.scrollTop = Math.max(0, (m.rowOfLine(i) - 2) * this.rowHeight());
      this.refresh();
    }

    // The position under the page's point; rows out of view are reached by their place.
    posAt(x, y) {
      const s = this.scroller;
      const rect = s.getBoundingClientRect();
      const h = this.rowHeight();
      const count = this.model.rowCount();
      const r = Math.max(0, Math.min(count - 1, Math.floor((y - rect.top + s.scrollTop - PAD_TOP) / h)));
      if (!this.rowEls.has(r)) this.list.render();
      const row = this.rowEls.get(r);
      const info = this.model.row(r);
      if (!row) return { line: info.line, ch: info.start };
      return this.model.clamp({ line: info.line, ch: info.start + this.offsetAt(row, x) });
    }

    // The position `delta` rows above or below the head, at the column it was moved from.
    verticalFrom(pos, delta) {
      const m = this.model;
      const r = m.rowOf(pos);
      const target = Math.max(0, Math.min(m.rowCount() - 1, r + delta));
      if (target === r) return delta < 0 ? { line: 0, ch: 0 } : m.end();
      const row = this.rowEls.get(r);
      if (this.goalX === null && row) this.goalX = this.xIn(row, pos.ch) - row.getBoundingClientRect().left;
      this.revealRow(target);
      const t = this.rowEls.get(target);
      const info = m.row(target);
      if (!t) return { line: info.line, ch: info.start };
      let ch = info.start + this.offsetAt(t, t.getBoundingClientRect().left + (this.goalX || 0));
      // The end of a cut row is the start of the next one: stay on this row.
      if (!info.last && ch >= info.end) ch = info.end - 1;
      return { line: info.line, ch };
    }

    pageRows() {
      return Math.max(1, Math.floor(this.scroller.clientHeight / this.rowHeight()) - 1);
    }

    // ---- Editing ----
    replaceSelection(text, kind) {
      if (this.readOnly) return;
      const [from, to] = ordered(this.sel.anchor, this.sel.head);
      const after = this.model.replace(from, to, text, kind, this.sel);
      this.sel = { anchor: after, head: after };
      this.goalX = null;
      this.changed();
    }

    deleteBy(mover, kind) {
      if (this.readOnly) return;
      if (!same(this.sel.anchor, this.sel.head)) {
        this.replaceSelection('', null);
        return;
      }
      const head = this.sel.head;
      const other = mover(head);
      if (same(other, head)) return;
      const after = this.model.replace(other, head, '', kind, this.sel);
      this.sel = { anchor: after, head: after };
      this.goalX = null;
      this.changed();
    }

    history(redo) {
      if (this.readOnly) return;
      const sel = redo ? this.model.redo() : this.model.undo();
      if (!sel) return;
      this.sel = { anchor: this.model.clamp(sel.anchor), head: this.model.clamp(sel.head) };
      this.changed();
    }

    changed() {
      if (!this.scroller) {
        App.hook('files', 'onEditorInput');
        return;
      }
      this.list.render();
      this.reveal(this.sel.head);
      this.paintSelection();
      App.hook('files', 'onEditorInput');
    }

    // ---- Events ----
    bind() {
      const input = this.input;
      this.scroller.addEventListener('mousedown', (ev) => this.onMouseDown(ev));
      this.scroller.addEventListener('scroll', () => {
        this.placeInput();
        P.paintGutter();
      }, { passive: true });
      input.addEventListener('keydown', (ev) => this.onKeyDown(ev));
      input.addEventListener('input', (ev) => this.onInput(ev));
      input.addEventListener('compositionstart', () => {
        this.composing = true;
        this.wrap.classList.add('composing');
      });
      input.addEventListener('compositionend', () => {
        this.composing = false;
        this.wrap.classList.remove('composing');
        this.onInput();
      });
      input.addEventListener('focus', () => {
        this.wrap.classList.add('focused');
        this.placeInput();
      });
      input.addEventListener('blur', () => this.wrap.classList.remove('focused', 'menu'));
      input.addEventListener('copy', (ev) => this.onCopy(ev, false));
      input.addEventListener('cut', (ev) => this.onCopy(ev, true));
      input.addEventListener('paste', (ev) => {
        // The paste of a middle press carries the clipboard's data, not the primary selection
        // it pastes: the engine's own paste puts that into the input, and onInput takes it.
        if (this.middlePaste) {
          this.middlePaste = false;
          return;
        }
        ev.preventDefault();
        if (this.readOnly || !ev.clipboardData) return;
        const text = ev.clipboardData.getData('text/plain');
        if (text) {
          this.model.closeStep();
          this.replaceSelection(text.replace(/\r\n?/g, '\n'), null);
        }
      });
      input.addEventListener('drop', (ev) => ev.preventDefault());
      window.addEventListener('resize', () => {
        if (this.shown()) this.refresh();
      });
    }

    onInput(ev) {
      if (this.composing) return;
      const value = this.input.value;
      // Typing over a selection with the very text it holds leaves the input as it was.
      if (value === this.placed && !(ev && ev.inputType === 'insertText' && value)) return;
      this.placed = '';
      this.input.value = '';
      if (this.readOnly) {
        this.placeInput();
        return;
      }
      const text = value.split(PLACEHOLDER).join('').replace(/\r\n?/g, '\n');
      if (text) this.replaceSelection(text, text.length === 1 ? 'type' : null);
      else this.placeInput();
    }

    onCopy(ev, cut) {
      ev.preventDefault();
      if (same(this.sel.anchor, this.sel.head) || !ev.clipboardData) return;
      ev.clipboardData.setData('text/plain', this.selectionText());
      if (cut && !this.readOnly) {
        this.model.closeStep();
        this.replaceSelection('', null);
      }
    }

    focus() {
      if (this.input) this.input.focus({ preventScroll: true });
    }

    // A right press puts the input under the pointer, so the engine's menu there is the one of
    // a text field (cut, copy and paste act on the view's selection).
    menuAt(x, y) {
      const w = this.wrap.getBoundingClientRect();
      this.input.style.transform = 'translate(' + (x - w.left - 8) + 'px,' + (y - w.top - 8) + 'px)';
      this.wrap.classList.add('menu');
      this.focus();
    }

    // A middle press pastes the desktop's primary selection at the place pressed, as in a text
    // field. The engine pastes it into the focused field on the release, once the press's
    // default action has run, and that action takes the focus from the input (the view takes
    // none of its own): for this press the view takes the focus and hands it straight back.
    pressMiddle(ev) {
      if (this.readOnly) {
        ev.preventDefault();
        return;
      }
      this.middlePaste = true;
      const pos = this.posAt(ev.clientX, ev.clientY);
      this.setSelection(pos, pos);
      this.model.closeStep();
      const s = this.scroller;
      s.tabIndex = -1;
      const back = () => {
        s.removeAttribute('tabindex');
        s.removeEventListener('focus', back);
        this.focus();
      };
      s.addEventListener('focus', back);
      // Should the engine give the view no focus, the next press finds it as it was.
      setTimeout(() => {
        if (s.hasAttribute('tabindex')) back();
      }, 0);
    }

    onMouseDown(ev) {
      this.middlePaste = false;
      if (ev.button === 2) {
        this.menuAt(ev.clientX, ev.clientY);
        return;
      }
      if (ev.button === 1) {
        this.pressMiddle(ev);
        return;
      }
      if (ev.button !== 0 || ev.target === this.scroller && this.onScrollbar(ev)) return;
      ev.preventDefault();
      this.focus();
      const pos = this.posAt(ev.clientX, ev.clientY);
      if (ev.detail === 2) {
        const w = this.model.wordAt(pos);
        this.setSelection(w.anchor, w.head);
      } else if (ev.detail >= 3) {
        const next = pos.line + 1 < this.model.lineCount() ? { line: pos.line + 1, ch: 0 } : { line: pos.line, ch: this.model.line(pos.line).length };
        this.setSelection({ line: pos.line, ch: 0 }, next);
      } else if (ev.shiftKey) {
        this.setSelection(this.sel.anchor, pos);
      } else {
        this.setSelection(pos, pos);
      }
      this.model.closeStep();
      const words = ev.detail === 2;
      const origin = this.sel.anchor;
      const move = (e) => {
        this.drag.x = e.clientX;
        this.drag.y = e.clientY;
        this.dragTo();
      };
      const up = () => {
        window.removeEventListener('mousemove', move, true);
        window.removeEventListener('mouseup', up, true);
        if (this.drag && this.drag.frame) cancelAnimationFrame(this.drag.frame);
        this.drag = null;
        // The selection made is now the one the input and the primary selection hold.
        this.placeInput();
      };
      this.drag = { x: ev.clientX, y: ev.clientY, frame: 0, words, origin };
      window.addEventListener('mousemove', move, true);
      window.addEventListener('mouseup', up, true);
    }

    // A press on the view's own scroll bars scrolls; it never moves the caret.
    onScrollbar(ev) {
      const s = this.scroller;
      const rect = s.getBoundingClientRect();
      return ev.clientX - rect.left >= s.clientWidth || ev.clientY - rect.top >= s.clientHeight;
    }

    // Extends the selection to the pointer; beyond the view's edges the view scrolls toward it
    // once a frame while the button is held.
    dragTo() {
      const d = this.drag;
      if (!d) return;
      const s = this.scroller;
      const rect = s.getBoundingClientRect();
      const h = this.rowHeight();
      let dy = 0;
      if (d.y < rect.top) dy = -Math.ceil((rect.top - d.y) / 4) - 1;
      else if (d.y > rect.bottom) dy = Math.ceil((d.y - rect.bottom) / 4) + 1;
      if (dy) s.scrollTop += dy * (h / 4);
      const y = Math.max(rect.top + 1, Math.min(rect.bottom - 1, d.y));
      const x = Math.max(rect.left + 1, Math.min(rect.left + s.clientWidth - 1, d.x));
      if (d.x > rect.left + s.clientWidth) s.scrollLeft += 12;
      else if (d.x < rect.left) s.scrollLeft -= 12;
      this.list.render();
      let head = this.posAt(x, y);
      let anchor = this.sel.anchor;
      if (d.words) {
        const w = this.model.wordAt(head);
        const o = this.model.wordAt(d.origin);
        if (cmp(head, o.anchor) < 0) {
          anchor = o.head;
          head = w.anchor;
        } else {
          anchor = o.anchor;
          head = w.head;
        }
      }
      this.sel = { anchor, head };
      this.goalX = null;
      this.paintSelection();
      if (d.frame) cancelAnimationFrame(d.frame);
      d.frame = dy || d.x > rect.left + s.clientWidth || d.x < rect.left ? requestAnimationFrame(() => {
        if (this.drag === d) {
          d.frame = 0;
          this.dragTo();
        }
      }) : 0;
    }

    onKeyDown(ev) {
      this.middlePaste = false;
      if (ev.isComposing || ev.keyCode === 229) return;
      const m = this.model;
      const mod = ev.ctrlKey || ev.metaKey;
      const shift = ev.shiftKey;
      const key = ev.key;
      const { anchor, head } = this.sel;
      const collapsed = same(anchor, head);
      const [from, to] = ordered(anchor, head);
      // Moves the head (extending with Shift, else collapsing the selection there).
      const go = (pos, keepGoal) => {
        ev.preventDefault();
        if (shift) this.setSelection(anchor, pos, keepGoal);
        else this.setSelection(pos, pos, keepGoal);
        m.closeStep();
      };
      const lower = key.length === 1 ? key.toLowerCase() : key;
      if (mod && !ev.altKey) {
        if (lower === 's') {
          ev.preventDefault();
          const r = F.save();
          if (r && typeof r.catch === 'function') r.catch((e) => P.errToast(e, 'files.saveFailed'));
          return;
        }
        if (lower === 'a') {
          // All of the text, without moving the view.
          ev.preventDefault();
          this.sel = { anchor: { line: 0, ch: 0 }, head: m.end() };
          this.goalX = null;
          this.paintSelection();
          return;
        }
        if (lower === 'z') {
          ev.preventDefault();
          this.history(shift);
          return;
        }
        if (lower === 'y') {
          ev.preventDefault();
          this.history(true);
          return;
        }
      }
      switch (key) {
        case 'ArrowLeft':
          return go(!collapsed && !shift ? from : mod ? m.moveWord(head, -1) : m.moveChar(head, -1));
        case 'ArrowRight':
          return go(!collapsed && !shift ? to : mod ? m.moveWord(head, 1) : m.moveChar(head, 1));
        case 'ArrowUp':
          if (mod) return;
          return go(this.verticalFrom(head, -1), true);
        case 'ArrowDown':
          if (mod) return;
          return go(this.verticalFrom(head, 1), true);
        case 'PageUp':
          return go(this.verticalFrom(head, -this.pageRows()), true);
        case 'PageDown':
          return go(this.verticalFrom(head, this.pageRows()), true);
        case 'Home': {
          if (mod) return go({ line: 0, ch: 0 });
          const info = m.row(m.rowOf(head));
          return go({ line: info.line, ch: info.start });
        }
        case 'End': {
          if (mod) return go(m.end());
          const info = m.row(m.rowOf(head));
          return go({ line: info.line, ch: info.last ? info.end : Math.max(info.start, info.end - 1) });
        }
        case 'Backspace':
          ev.preventDefault();
          return this.deleteBy((p) => (mod ? m.moveWord(p, -1) : m.moveChar(p, -1)), 'backspace');
        case 'Delete':
          ev.preventDefault();
          return this.deleteBy((p) => (mod ? m.moveWord(p, 1) : m.moveChar(p, 1)), 'delete');
        case 'Enter':
          if (this.readOnly) return;
          ev.preventDefault();
          m.closeStep();
          return this.replaceSelection('\n', null);
        case 'Tab':
          if (this.readOnly || mod || ev.altKey) return;
          ev.preventDefault();
          m.closeStep();
          return this.replaceSelection('  ', null);
        default:
      }
    }
  }

  let view = null;
  // The one view of the editor area, made on first use.
  function textView() {
    if (view) return view;
    const wrap = byId('editor-wrap');
    const scroller = byId('editor');
    const input = byId('editor-input');
    const drawn = !!wrap && !!scroller && !!input;
    view = drawn ? new TextView(wrap, scroller, input) : new TextView(null, null, null);
    return view;
  }

  // The editor's current text (the source view's, whether shown or not).
  F.editorText = function () {
    const v = textView();
    return v ? v.text() : '';
  };

  Object.assign(P, { textView });
})();
