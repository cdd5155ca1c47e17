// The file editor's text as lines (AppTextLines): the document kept as an array of lines,
// positions {line, ch} (ch in UTF-16 units), edits with their undo history, word bounds, and
// the display rows that cut a long line at a column for display only (the text keeps the line
// whole). Pure: no page access, never throws on positions out of range (they are clamped).
//
// A view draws only the rows on screen, so a document of 8 MiB costs what a screenful costs to
// draw; the lines stay plain strings, so one that no edit touched is compared by identity.
(function () {
  'use strict';

  const cmp = (a, b) => a.line - b.line || a.ch - b.ch;
  const same = (a, b) => cmp(a, b) === 0;
  const ordered = (a, b) => (cmp(a, b) <= 0 ? [a, b] : [b, a]);
  const isHigh = (c) => c >= 0xd800 && c <= 0xdbff;
  const isLow = (c) => c >= 0xdc00 && c <= 0xdfff;
  const WORD = /[\p{L}\p{N}_]/u;
  // The longest run of lines handed to one splice call (its arguments live on the stack).
  const SPLICE_MAX = 8192;

  // The position after `text` put at `pos`.
  function endOf(pos, text) {
    const nl = text.lastIndexOf('\n');
    if (nl < 0) return { line: pos.line, ch: pos.ch + text.length };
    let n = 0;
    for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) n++;
    return { line: pos.line + n, ch: text.length - nl - 1 };
  }

  class TextLines {
    constructor(text) {
      this.set(text === undefined ? '' : text);
    }

    // Replaces the whole text; it becomes the base that `differsFromBase` compares with.
    set(text) {
      const s = String(text);
      this.lines = s.split('\n');
      this.base = this.lines.slice();
      this.cache = s;
      this.undoStack = [];
      this.redoStack = [];
      this.version = 0;
      this.rows = null;
    }

    text() {
      if (this.cache === null) this.cache = this.lines.join('\n');
      return this.cache;
    }

    lineCount() {
      return this.lines.length;
    }

    line(i) {
      return this.lines[i] === undefined ? '' : this.lines[i];
    }

    clamp(pos) {
      const line = Math.max(0, Math.min(this.lines.length - 1, Math.floor(Number(pos && pos.line) || 0)));
      const text = this.lines[line];
      let ch = Math.max(0, Math.min(text.length, Math.floor(Number(pos && pos.ch) || 0)));
      // Never between the halves of a surrogate pair.
      if (ch > 0 && ch < text.length && isHigh(text.charCodeAt(ch - 1)) && isLow(text.charCodeAt(ch))) ch--;
      return { line, ch };
    }

    end() {
      const line = this.lines.length - 1;
      return { line, ch: this.lines[line].length };
    }

    slice(a, b) {
      const [from, to] = ordered(this.clamp(a), this.clamp(b));
      if (from.line === to.line) return this.lines[from.line].slice(from.ch, to.ch);
      const parts = [this.lines[from.line].slice(from.ch)];
      for (let i = from.line + 1; i < to.line; i++) parts.push(this.lines[i]);
      parts.push(this.lines[to.line].slice(0, to.ch));
      return parts.join('\n');
    }

    // The lines [from.line, to.line] become `parts`, the text between kept around them.
    splice(from, to, text) {
      const parts = text.split('\n');
      parts[0] = this.lines[from.line].slice(0, from.ch) + parts[0];
      parts[parts.length - 1] += this.lines[to.line].slice(to.ch);
      const count = to.line - from.line + 1;
      if (parts.length <= SPLICE_MAX) {
        this.lines.splice(from.line, count, ...parts);
      } else {
        this.lines = this.lines.slice(0, from.line).concat(parts, this.lines.slice(to.line + 1));
      }
      this.cache = null;
      this.version++;
      this.rows = null;
    }

    // Replaces the text between `a` and `b` with `text` (line breaks as LF) and records it
    // for undo; `kind` lets runs of typing or deleting undo as one step. Answers the position
    // after the inserted text.
    replace(a, b, text, kind, selBefore) {
      const [from, to] = ordered(this.clamp(a), this.clamp(b));
      const inserted = String(text);
      const removed = this.slice(from, to);
      if (!removed && !inserted) return from;
      this.splice(from, to, inserted);
      const after = endOf(from, inserted);
      const top = this.undoStack[this.undoStack.length - 1];
      const joins = top && kind && top.kind === kind && !top.closed;
      if (joins && kind === 'type' && !removed && same(endOf(top.from, top.inserted), from) && inserted !== '\n') {
        top.inserted += inserted;
        top.selAfter = { anchor: after, head: after };
      } else if (joins && kind === 'delete' && !inserted && same(from, top.from) && !top.inserted) {
        // Delete forward: the removed text grows at its end.
        top.removed += removed;
      } else if (joins && kind === 'backspace' && !inserted && same(to, top.from) && !top.inserted) {
        top.removed = removed + top.removed;
        top.from = from;
        top.selAfter = { anchor: from, head: from };
      } else {
        if (top) top.closed = true;
        this.undoStack.push({
          from, removed, inserted, kind: kind || null, closed: !kind,
          selBefore: selBefore || { anchor: from, head: to },
          selAfter: { anchor: after, head: after },
        });
        if (this.undoStack.length > 10000) this.undoStack.shift();
      }
      this.redoStack = [];
      return after;
    }

    // Closes the current run of typing, so the next edit is a step of its own.
    closeStep() {
      const top = this.undoStack[this.undoStack.length - 1];
      if (top) top.closed = true;
    }

    // Undoes one step; answers the selection to restore, or null when there is none.
    undo() {
      const e = this.undoStack.pop();
      if (!e) return null;
      e.closed = true;
      this.splice(e.from, endOf(e.from, e.inserted), e.removed);
      this.redoStack.push(e);
      return e.selBefore;
    }

    redo() {
      const e = this.redoStack.pop();
      if (!e) return null;
      this.splice(e.from, endOf(e.from, e.removed), e.inserted);
      this.undoStack.push(e);
      return e.selAfter;
    }

    // Whether the text differs from the base (the text as loaded or last saved). Lines no edit
    // touched are the base's own strings, so the comparison costs little even for 8 MiB.
    differsFromBase() {
      const a = this.lines;
      const b = this.base;
      if (a.length !== b.length) return true;
      for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return true;
      return false;
    }

    // The lines now become the base (after a save); `lines` may give the saved ones instead.
    rebase(lines) {
      this.base = (lines || this.lines).slice();
    }

    snapshot() {
      return this.lines.slice();
    }

    // ---- Words ----
    static isWordChar(c) {
      return WORD.test(c);
    }

    // The word (or run of other non-blank characters, or of blanks) around `pos`.
    wordAt(p) {
      const pos = this.clamp(p);
      const text = this.lines[pos.line];
      if (!text) return { anchor: pos, head: pos };
      let i = pos.ch < text.length ? pos.ch : pos.ch - 1;
      const kind = (c) => (WORD.test(c) ? 1 : /\s/.test(c) ? 2 : 3);
      const k = kind(text[i]);
      let start = i;
      let end = i + 1;
      while (start > 0 && kind(text[start - 1]) === k) start--;
      while (end < text.length && kind(text[end]) === k) end++;
      return { anchor: { line: pos.line, ch: start }, head: { line: pos.line, ch: end } };
    }

    // One word to the left (dir -1) or right (dir 1), crossing a line end as one step.
    moveWord(p, dir) {
      const pos = this.clamp(p);
      const text = this.lines[pos.line];
      if (dir < 0) {
        if (pos.ch === 0) return pos.line > 0 ? { line: pos.line - 1, ch: this.lines[pos.line - 1].length } : pos;
        let i = pos.ch;
        while (i > 0 && !WORD.test(text[i - 1])) i--;
        while (i > 0 && WORD.test(text[i - 1])) i--;
        return { line: pos.line, ch: i };
      }
      if (pos.ch >= text.length) return pos.line < this.lines.length - 1 ? { line: pos.line + 1, ch: 0 } : pos;
      let i = pos.ch;
      while (i < text.length && !WORD.test(text[i])) i++;
      while (i < text.length && WORD.test(text[i])) i++;
      return { line: pos.line, ch: i };
    }

    // One character to the left or right, a surrogate pair as one, a line end as one.
    moveChar(p, dir) {
      const pos = this.clamp(p);
      const text = this.lines[pos.line];
      if (dir < 0) {
        if (pos.ch === 0) return pos.line > 0 ? { line: pos.line - 1, ch: this.lines[pos.line - 1].length } : pos;
        const back = pos.ch >= 2 && isLow(text.charCodeAt(pos.ch - 1)) && isHigh(text.charCodeAt(pos.ch - 2)) ? 2 : 1;
        return { line: pos.line, ch: pos.ch - back };
      }
      if (pos.ch >= text.length) return pos.line < this.lines.length - 1 ? { line: pos.line + 1, ch: 0 } : pos;
      const fwd = isHigh(text.charCodeAt(pos.ch)) && isLow(text.charCodeAt(pos.ch + 1)) ? 2 : 1;
      return { line: pos.line, ch: pos.ch + fwd };
    }

    // ---- Display rows ----
    // A line longer than `longer` characters (`cols` when not given) is shown as rows of
    // `cols` characters (a cut never parts a surrogate pair); every other line is one row.
    setWrap(cols, longer) {
      const c = Math.max(1, Math.floor(cols) || 1);
      const l = Math.max(c, Math.floor(longer) || c);
      if (c !== this.wrapCols || l !== this.longer) {
        this.wrapCols = c;
        this.longer = l;
        this.rows = null;
      }
    }

    layout() {
      if (this.rows && this.rows.version === this.version) return this.rows;
      const cols = this.wrapCols || Infinity;
      const longer = this.longer || Infinity;
      const n = this.lines.length;
      let long = false;
      let widest = 0;
      for (let i = 0; i < n; i++) {
        const len = this.lines[i].length;
        if (len > longer) long = true;
        else if (len > widest) widest = len;
      }
      let starts = null;
      let count = n;
      if (long) {
        widest = Math.max(widest, cols);
        starts = new Float64Array(n + 1);
        let r = 0;
        for (let i = 0; i < n; i++) {
          starts[i] = r;
          const len = this.lines[i].length;
          r += len > longer ? Math.ceil(len / cols) : 1;
        }
        starts[n] = r;
        count = r;
      }
      this.rows = { version: this.version, starts, count, widest };
      return this.rows;
    }

    rowCount() {
      return this.layout().count;
    }

    // The widest row, in characters.
    widestRow() {
      return this.layout().widest;
    }

    // A cut of a long line at `k` times the row width, moved off a surrogate pair's middle.
    cut(text, k) {
      let at = Math.min(text.length, k * this.wrapCols);
      if (at > 0 && at < text.length && isHigh(text.charCodeAt(at - 1))) at--;
      return at;
    }

    // The row `r`: its line and the range of the line it shows.
    row(r) {
      const lay = this.layout();
      const i = Math.max(0, Math.min(lay.count - 1, Math.floor(r)));
      if (!lay.starts) return { line: i, start: 0, end: this.lines[i].length, first: true, last: true };
      let lo = 0;
      let hi = this.lines.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (lay.starts[mid] <= i) lo = mid;
        else hi = mid - 1;
      }
      const text = this.lines[lo];
      const k = i - lay.starts[lo];
      const segs = lay.starts[lo + 1] - lay.starts[lo];
      const start = k === 0 ? 0 : this.cut(text, k);
      const end = k === segs - 1 ? text.length : this.cut(text, k + 1);
      return { line: lo, start, end, first: k === 0, last: k === segs - 1 };
    }

    // The row that shows `pos`; a position at a cut belongs to the row the cut begins.
    rowOf(p) {
      const pos = this.clamp(p);
      const lay = this.layout();
      if (!lay.starts) return pos.line;
      const base = lay.starts[pos.line];
      const segs = lay.starts[pos.line + 1] - base;
      if (segs === 1) return base;
      const text = this.lines[pos.line];
      let k = Math.min(segs - 1, Math.floor(pos.ch / this.wrapCols));
      while (k > 0 && pos.ch < this.cut(text, k)) k--;
      while (k < segs - 1 && pos.ch >= this.cut(text, k + 1)) k++;
      return base + k;
    }

    // The first row of line `i`.
    rowOfLine(i) {
      const lay = this.layout();
      const line = Math.max(0, Math.min(this.lines.length - 1, i));
      return lay.starts ? lay.starts[line] : line;
    }
  }

  window.AppTextLines = Object.freeze({ TextLines, cmp, same, ordered, endOf });
})();
