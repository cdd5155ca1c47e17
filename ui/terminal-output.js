// Output of the terminal panes on its way into their terminal widgets: window.TerminalOutput.
//
// Why this exists: a shell can print far faster than the widget parses and draws. Handed
// everything at once, the widget would hold an unbounded queue (the page's memory) and spend a
// flood redrawing every frame, while Ctrl-C waits behind the queue. So each pane keeps its
// output here, acknowledges to the backend only what its widget has really parsed (the backend
// stops reading while too much is unacknowledged, which holds a flood back at its source),
// pauses the widget's drawing during a flood, and drops the oldest unparsed output when a
// backend does not pace itself or the user interrupts.
//
// The widgets of all panes are fed by one feeder, a little at a time: the widget parses a write
// whole before it looks at the clock, and each widget left to itself keeps the page busy for
// slices of its own, so twenty flooding panes took turns of a few hundred milliseconds between
// them while an answer or a keystroke waited. The feeder hands one widget one small write at a
// time, goes on with that widget while its slice of time lasts, then gives the page's event loop
// back before the next pane's turn. It comes back through a message the page posts to itself:
// the engine runs a chain of timers about 12 ms apart, and a message channel's message makes a
// round trip through another process (1-3 ms idle, far longer under load), where a message to
// the window itself is back within a fraction of a millisecond. Every pane with output gets a
// turn in each round, the one on screen first. Panes not on screen parse all their output, in
// order, but never draw.
//
// Pausing the drawing needs two internals of the widget (its renderer's visibility switch and
// its scroll bar's sync flag), and recycling its lines without garbage a third (its class of
// lines); they are reached here and nowhere else, behind checks that leave the widget as it is
// when a widget version lacks them. tests/ui holds this module's tests with a fake widget, and
// those of the recycled lines with the real one.
(function () {
  'use strict';

  // Parsing in one turn of the page's event loop: an answer, a keystroke or a delivery of
  // output waits for at most about this long (and one write more). An answer the page awaits
  // that is known to have left the window ends the turn after the write it came during: the
  // loop then takes it at once rather than up to a slice later (the window's count of answers
  // sent, see src/shell/replies.hpp, tells so while the loop is busy).
  const SLICE_MS = 4;
  // One write is sized to take about PIECE_MS to parse, at the rate the pane's widget showed in
  // its last turns (text full of line feeds parses ten times slower than long lines). The
  // widget spends a fixed part of a millisecond on every write, so writes are never tiny.
  const PIECE_MS = 1;
  const PIECE_MIN = 8 << 10;
  const PIECE_MAX = 64 << 10;
  // Acknowledgements of taken output go out once this much has gathered, or after a moment.
  const ACK_MIN = 256 << 10;
  const ACK_DELAY_MS = 10;
  // A flood: more than FLOOD_BYTES of output within FLOOD_REDRAW_MS, or more than FLOOD_HIGH
  // the widget has not parsed yet. During a flood the widget on screen redraws only a few times
  // a second (drawing every frame, not parsing, is what a flood would spend its time on) until
  // an interval passes with less output than that and the backlog is under FLOOD_LOW again. The
  // backend sends only as much as the pane acknowledges, so the backlog stays small; should a
  // backend not pace itself, above BACKLOG_LIMIT the oldest unparsed output is skipped down to
  // BACKLOG_KEEP, so a flood cannot exhaust the page's memory. Ctrl-C skips the backlog as a
  // terminal's line discipline flushes pending output on an interrupt.
  const FLOOD_BYTES = 256 << 10;
  const FLOOD_HIGH = 1 << 20;
  const FLOOD_LOW = 128 << 10;
  const FLOOD_REDRAW_MS = 250;
  const BACKLOG_LIMIT = 64 << 20;
  const BACKLOG_KEEP = 32 << 20;
  const INTERRUPT_FLUSH_MIN = 1 << 20;
  // Output waits in slabs of the page's own, reused: each message's bytes are copied into its
  // pane's slab and the message's array is let go at once. The arrays still waiting when the
  // engine made a young collection (every few seconds, a few megabytes of them) moved to its old
  // generation, which it collects rarely: during a flood of twenty panes the web process grew
  // by about as much as the output that went through it. A slab goes back once the widget has
  // parsed everything in it; the page keeps a few for the next output, and a message larger
  // than a slab is kept as it came.
  const SLAB_BYTES = 128 << 10;
  const SLABS_KEPT = 16;
  // Written where skipped output was: what follows may begin inside an escape sequence, so it
  // starts from plain attributes.
  const SKIP_MARK = '\x1b[0m\r\n\x1b[2m\u2026\x1b[0m\r\n';

  function toBytes(message) {
    if (message instanceof ArrayBuffer) return new Uint8Array(message);
    if (ArrayBuffer.isView(message)) return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
    if (typeof message === 'string') return new TextEncoder().encode(message);
    return null;
  }

  // The widget's renderer, through its own pause switch (the one it uses while it is scrolled
  // out of view); absent in a widget that does not have it, and then floods draw as usual.
  function renderService(term) {
    const rs = term && term._core && term._core._renderService;
    return rs && typeof rs._handleIntersectionChange === 'function' ? rs : null;
  }

  // The widget's selection, drawn only when there is something to draw and the widget draws.
  // The widget asks to redraw its selection once a frame whenever its lines scroll, and each
  // such redraw rebuilds every row of the screen, past the pause of a pane off screen or in a
  // flood: twenty flooding panes rebuilt their rows every frame, those off screen measuring
  // their letters anew each time (they have no width there, so nothing is kept), and that
  // took nearly a third of the page's time during a flood. With no selection before
  // and none after, such a redraw changes nothing. A selection that changes while drawing is
  // paused is drawn by the next frame the widget draws, with the full redraw it makes then.
  // Applied once per widget, and left alone when a widget version lacks any of it.
  function drawSelectionOnlyWhenDrawn(term) {
    const rs = renderService(term);
    if (!rs || rs.__nrvSelection || typeof rs.handleSelectionChanged !== 'function') return;
    const state = rs._selectionState;
    if (!state || typeof state !== 'object' || typeof rs._isPaused !== 'boolean') return;
    const redraw = rs.handleSelectionChanged;
    rs.__nrvSelection = true;
    rs.handleSelectionChanged = function (start, end, columnSelectMode) {
      const none = !start || !end;
      const drawnNone = !state.start || !state.end;
      if (none && drawnNone && !this._needsSelectionRefresh) {
        state.columnSelectMode = columnSelectMode;
        return;
      }
      if (this._isPaused) {
        state.start = start;
        state.end = end;
        state.columnSelectMode = columnSelectMode;
        this._needsSelectionRefresh = true;
        this._needsFullRefresh = true;
        return;
      }
      return redraw.call(this, start, end, columnSelectMode);
    };
  }

  // The widget's scroll bar, which it moves on every line that scrolls: during a flood that
  // costs more than the text itself, so it follows only when the screen is drawn.
  function viewport(term) {
    const vp = term && term._core && term._core._viewport;
    return vp && typeof vp.queueSync === 'function' && typeof vp._isSyncing === 'boolean' ? vp : null;
  }

  // The widget's lines, recycled in place: once its scrollback is full, every line that scrolls
  // takes the place of the oldest one, which the widget empties by copying a blank line into it,
  // and that copy gives the line two fresh maps (of its combined characters and its extended
  // attributes), empty nearly always. A flood scrolls several hundred thousand lines a second
  // over twenty panes; each young collection of the engine found the maps of the last few
  // thousand lines of every pane still in use and moved them to the old generation, which it
  // collected only once the flood was over: the page's heap grew by a gigabyte, 13 million
  // objects after twenty floods of 10 MB. A line whose maps are empty, emptied by a
  // blank line of its length, keeps its own maps; every other copy is the widget's. Applied
  // once, to the widget's class of lines, and left alone when a widget version lacks it.
  const recycledLines = new WeakSet();
  function isEmptyMap(o) {
    for (const k in o) if (Object.prototype.hasOwnProperty.call(o, k)) return false;
    return true;
  }
  function recycleLinesInPlace(term) {
    const buffer = term && term._core && term._core.buffer;
    const line = buffer && buffer.lines && typeof buffer.lines.get === 'function' ? buffer.lines.get(0) : null;
    const proto = line ? Object.getPrototypeOf(line) : null;
    if (!proto || recycledLines.has(proto) || typeof proto.copyFrom !== 'function') return;
    const shaped = (l) =>
      !!l && ArrayBuffer.isView(l._data) && typeof l.length === 'number' &&
      !!l._combined && typeof l._combined === 'object' && !!l._extendedAttrs && typeof l._extendedAttrs === 'object';
    if (!shaped(line)) return;
    const copyFrom = proto.copyFrom;
    proto.copyFrom = function (from) {
      if (shaped(this) && shaped(from) && this.length === from.length && this._data.length === from._data.length &&
          isEmptyMap(this._combined) && isEmptyMap(from._combined) &&
          isEmptyMap(this._extendedAttrs) && isEmptyMap(from._extendedAttrs)) {
        this._data.set(from._data);
        this.isWrapped = from.isWrapped;
        return;
      }
      copyFrom.call(this, from);
    };
    recycledLines.add(proto);
  }

  // Answers a function that has `fn` run in a task of its own, after what the page's event loop
  // already holds. The message carries nothing but a token of ours, to ourselves.
  function laterTask(fn) {
    if (typeof window.postMessage !== 'function' || typeof window.addEventListener !== 'function')
      return () => setTimeout(fn, 0);
    const token = `nrv-terminal-output-${Math.random().toString(36).slice(2)}`;
    window.addEventListener('message', (e) => {
      if (e.source !== window || e.data !== token) return;
      e.stopImmediatePropagation();
      fn();
    });
    return () => window.postMessage(token, '*');
  }

  // The one feeder of all panes' widgets. One write is in a widget at a time; its callback,
  // which the widget calls right after parsing it, hands that widget the next write while the
  // turn's time lasts (the widget then parses it in the same task) and otherwise ends the turn.
  class Feeder {
    constructor() {
      this.answerWaits = () => false;
      this.round = []; // outputs still to serve in this round, in order
      this.waiting = []; // outputs with output that wait for the next round
      this.current = null; // the output whose write is in its widget
      this.turnStart = 0;
      this.posted = false;
      this.post = laterTask(() => {
        this.posted = false;
        this.turn();
      });
    }

    // `output` has output for its widget.
    want(output) {
      if (output.queued || output === this.current) return;
      output.queued = true;
      this.waiting.push(output);
      this.wake();
    }

    // `output` takes no more turns (its pane is gone); a write of it still in the widget,
    // whose callback may never come, no longer holds the others back.
    forget(output) {
      output.queued = false;
      this.round = this.round.filter((o) => o !== output);
      this.waiting = this.waiting.filter((o) => o !== output);
      if (this.current === output) {
        this.current = null;
        this.wake();
      }
    }

    wake() {
      if (this.current || this.posted || (!this.round.length && !this.waiting.length)) return;
      this.posted = true;
      this.post();
    }

    // The next round: the panes on screen first, then the others in the order they came.
    next() {
      if (!this.round.length) {
        const shown = this.waiting.filter((o) => o.visible);
        this.round = shown.concat(this.waiting.filter((o) => !o.visible));
        this.waiting = [];
      }
      const output = this.round.shift();
      if (output) output.queued = false;
      return output;
    }

    turn() {
      if (this.current) return;
      for (let output = this.next(); output; output = this.next()) {
        if (!output.ready()) continue;
        this.turnStart = performance.now();
        output.beginTurn();
        this.write(output);
        return;
      }
    }

    write(output) {
      this.current = output;
      const piece = output.take(output.pieceSize());
      let done = false;
      const parsed = () => {
        if (done) return;
        done = true;
        if (this.current !== output) return;
        this.current = null;
        const now = performance.now();
        output.parsed(piece, now);
        if (output.ready() && now - this.turnStart < SLICE_MS && !this.answerWaits()) return this.write(output);
        output.endTurn();
        if (output.ready()) this.want(output);
        this.wake();
      };
      try {
        output.term.write(piece, parsed);
      } catch (e) {
        // A widget that refuses a write will not call back for it.
        setTimeout(() => {
          throw e;
        }, 0);
        parsed();
      }
    }
  }

  let feeder = null;

  const spareSlabs = [];
  const slabOf = new WeakMap();
  function takeSlab(owner) {
    const slab = spareSlabs.pop() || { bytes: new Uint8Array(SLAB_BYTES), used: 0, refs: 0, owner: null };
    slab.used = 0;
    slab.refs = 0;
    slab.owner = owner;
    return slab;
  }
  // One message's bytes in `slab` are parsed or dropped; a slab nothing waits in any more goes
  // back, its pane's current one too once its pane holds nothing else.
  function releaseSlab(slab) {
    if (!slab || --slab.refs > 0) return;
    const owner = slab.owner;
    if (owner && owner.slab === slab) {
      if (owner.inbox.length) {
        slab.used = 0;
        return;
      }
      owner.slab = null;
    }
    spareSlab(slab);
  }
  function spareSlab(slab) {
    slab.owner = null;
    if (spareSlabs.length < SLABS_KEPT) spareSlabs.push(slab);
  }

  class TerminalOutput {
    // `acknowledge(bytes)` tells the backend how much output was taken; it answers false while
    // there is no channel to tell yet, and the bytes are kept for the next flush.
    // `options.answerWaits()` tells whether an answer the page awaits is on its way to the
    // page's event loop (the feeder of all panes then ends its turn).
    constructor(acknowledge, options) {
      if (!feeder) feeder = new Feeder();
      if (options && typeof options.answerWaits === 'function') feeder.answerWaits = options.answerWaits;
      this.feeder = feeder;
      this.sendAck = acknowledge;
      this.term = null;
      this.inbox = []; // byte arrays and texts of our own, in order
      this.slab = null; // where the next message's bytes go
      this.handing = null; // the inbox entry whose piece is in the widget
      this.handed = null; // an entry let go of whose last piece is in the widget
      this.inboxBytes = 0;
      this.offset = 0; // of the first inbox entry, already handed over
      this.writingBytes = 0;
      this.queued = false;
      this.rate = 0; // bytes the widget parses per millisecond, as last seen
      this.timing = { first: null, last: 0, bytes: 0 };
      this.ackPending = 0;
      this.ackTimer = null;
      this.rateSince = 0;
      this.rateBytes = 0;
      this.received = 0;
      this.rendered = 0;
      this.skipped = 0;
      this.flood = null;
      this.paused = false;
      this.visible = true;
      this.observer = null;
      this.disposed = false;
    }

    // The widget output goes to; nothing is written before it is there. Whether the widget is
    // on screen is learnt as the widget itself learns it, from an intersection observer.
    attach(term) {
      this.term = term;
      recycleLinesInPlace(term);
      drawSelectionOnlyWhenDrawn(term);
      const el = term && term.element;
      if (el && typeof IntersectionObserver === 'function') {
        this.observer = new IntersectionObserver((entries) => {
          const e = entries[entries.length - 1];
          this.visible = e.isIntersecting === undefined ? e.intersectionRatio > 0 : e.isIntersecting;
          this.holdScrollBar();
        });
        this.observer.observe(el);
      }
      if (this.inbox.length) this.feeder.want(this);
    }

    // Output handed to the widget and not parsed yet, plus what waits in the inbox.
    backlog() {
      return this.inboxBytes + this.writingBytes;
    }

    // What the pane has received and what the widget has parsed (for tests and benchmarks).
    progress() {
      return {
        received: this.received,
        rendered: this.rendered,
        queued: this.inboxBytes,
        skipped: this.skipped,
        writing: this.feeder.current === this,
      };
    }

    // One message of the output channel: bytes (an ArrayBuffer or a view) or text.
    push(message) {
      const bytes = toBytes(message);
      if (!bytes || !bytes.length || this.disposed) return;
      this.received += bytes.length;
      this.inbox.push(this.keep(bytes));
      this.inboxBytes += bytes.length;
      if (this.inboxBytes > BACKLOG_LIMIT) this.skip(BACKLOG_KEEP);
      const now = performance.now();
      if (now - this.rateSince > FLOOD_REDRAW_MS) {
        this.rateSince = now;
        this.rateBytes = 0;
      }
      this.rateBytes += bytes.length;
      if (this.rateBytes > FLOOD_BYTES || this.backlog() > FLOOD_HIGH) this.enterFlood();
      if (this.term) this.feeder.want(this);
    }

    // A text of the pane's own, written after the output received before it.
    write(text) {
      if (!text || this.disposed) return;
      this.inbox.push(String(text));
      if (this.term) this.feeder.want(this);
    }

    // The user typed an interrupt: a large backlog goes, so the prompt shows at once.
    interrupt() {
      if (this.backlog() > INTERRUPT_FLUSH_MIN) this.skip(0);
    }

    // Sends what has gathered now (e.g. once the channel is known).
    flushAcknowledgements() {
      if (this.ackTimer) clearTimeout(this.ackTimer);
      this.ackTimer = null;
      if (!this.ackPending) return;
      if (this.sendAck(this.ackPending) === false) return;
      this.ackPending = 0;
    }

    // The channel went away: no acknowledgement waits for the timer any more.
    stopAcknowledging() {
      if (this.ackTimer) clearTimeout(this.ackTimer);
      this.ackTimer = null;
    }

    // The pane is gone: no more output is taken, and drawing is back as the widget had it.
    dispose() {
      this.disposed = true;
      this.feeder.forget(this);
      if (this.observer) this.observer.disconnect();
      this.leaveFlood();
    }

    acknowledge(bytes) {
      this.ackPending += bytes;
      if (this.ackPending >= ACK_MIN) this.flushAcknowledgements();
      else if (!this.ackTimer) this.ackTimer = setTimeout(() => this.flushAcknowledgements(), ACK_DELAY_MS);
    }

    // For the feeder: whether there is something to write, the size of the next write, the
    // next write itself (a view into the bytes received, never a copy, or a text of ours), and
    // the news that the widget parsed one.
    ready() {
      return !this.disposed && !!this.term && this.inbox.length > 0;
    }

    pieceSize() {
      if (!this.rate) return PIECE_MIN;
      return Math.min(PIECE_MAX, Math.max(PIECE_MIN, Math.round(this.rate * PIECE_MS)));
    }

    // The rate is learnt over a turn, from the first write's callback to the last one's: the
    // first write waits for the widget's own timer, and the page's clock is too coarse to time
    // a single write.
    beginTurn() {
      this.timing.first = null;
      this.timing.bytes = 0;
    }

    endTurn() {
      const t = this.timing;
      const ms = t.first === null ? 0 : t.last - t.first;
      if (ms < 1) return;
      const rate = t.bytes / ms;
      this.rate = this.rate ? this.rate * 0.5 + rate * 0.5 : rate;
    }

    // The bytes of a message, copied into the pane's slab (see SLAB_BYTES).
    keep(bytes) {
      if (bytes.length > SLAB_BYTES) return bytes;
      let slab = this.slab;
      if (!slab || slab.used + bytes.length > SLAB_BYTES) {
        // A full slab goes back once what waits in it is parsed, at once when nothing does.
        this.slab = null;
        if (slab && slab.refs === 0) spareSlab(slab);
        slab = this.slab = takeSlab(this);
      }
      const kept = slab.bytes.subarray(slab.used, slab.used + bytes.length);
      kept.set(bytes);
      slab.used += bytes.length;
      slab.refs++;
      slabOf.set(kept, slab);
      return kept;
    }

    take(size) {
      const head = this.inbox[0];
      if (typeof head === 'string') {
        this.inbox.shift();
        return head;
      }
      const end = Math.min(head.length, this.offset + size);
      const piece = this.offset === 0 && end === head.length ? head : head.subarray(this.offset, end);
      this.handing = head;
      if (end === head.length) {
        this.inbox.shift();
        this.offset = 0;
        this.handed = head;
      } else this.offset = end;
      this.inboxBytes -= piece.length;
      this.writingBytes = piece.length;
      return piece;
    }

    parsed(piece, now) {
      if (typeof piece === 'string') return;
      this.writingBytes = 0;
      this.handing = null;
      if (this.handed) {
        const entry = this.handed;
        this.handed = null;
        releaseSlab(slabOf.get(entry));
      }
      this.rendered += piece.length;
      if (this.timing.first === null) this.timing.first = now;
      else this.timing.bytes += piece.length;
      this.timing.last = now;
      this.acknowledge(piece.length);
    }

    // Drops the oldest output not yet handed to the widget until at most `keep` bytes are left.
    skip(keep) {
      let dropped = 0;
      const kept = [];
      while (this.inbox.length && this.inboxBytes > keep) {
        const c = this.inbox.shift();
        if (typeof c === 'string') {
          kept.push(c);
          continue;
        }
        const n = c.length - this.offset;
        this.offset = 0;
        // A piece of it may still be in the widget: its slab goes once that is parsed.
        if (c === this.handing && this.writingBytes) this.handed = c;
        else releaseSlab(slabOf.get(c));
        this.inboxBytes -= n;
        dropped += n;
      }
      if (!dropped) {
        this.inbox.unshift(...kept);
        return;
      }
      this.skipped += dropped;
      this.rendered += dropped;
      this.acknowledge(dropped);
      this.inbox.unshift(...kept, SKIP_MARK);
      if (this.term) this.feeder.want(this);
    }

    // Pauses the widget's drawing, or gives it back as the widget would have it: drawn while
    // on screen.
    setPaused(on) {
      const rs = renderService(this.term);
      if (!rs || this.paused === on) return;
      this.paused = on;
      const draw = !on && this.visible;
      this.holdScrollBar();
      rs._handleIntersectionChange({ isIntersecting: draw, intersectionRatio: draw ? 1 : 0 });
    }

    // The scroll bar follows the lines only while the screen is drawn: in a pane off screen
    // or in a flood it would follow every line for nobody; it catches up once drawn again.
    holdScrollBar() {
      const vp = viewport(this.term);
      if (!vp) return;
      const hold = this.paused || !this.visible;
      if (vp._isSyncing === hold) return;
      vp._isSyncing = hold;
      if (!hold) vp.queueSync();
    }

    enterFlood() {
      if (this.flood || !renderService(this.term)) return;
      this.flood = setInterval(() => {
        const calm = performance.now() - this.rateSince > FLOOD_REDRAW_MS || this.rateBytes < FLOOD_BYTES;
        if (this.disposed || (calm && this.backlog() < FLOOD_LOW)) return this.leaveFlood();
        // One frame of drawing on screen, then paused again: resuming asks the widget for a
        // frame, and this callback, asked for after it, runs right after the widget has drawn.
        // A pane off screen does not draw at all.
        if (!this.visible) return undefined;
        this.setPaused(false);
        requestAnimationFrame(() => {
          if (this.flood) this.setPaused(true);
        });
        return undefined;
      }, FLOOD_REDRAW_MS);
      this.setPaused(true);
    }

    leaveFlood() {
      if (!this.flood) return;
      clearInterval(this.flood);
      this.flood = null;
      this.setPaused(false);
    }
  }

  TerminalOutput.limits = Object.freeze({
    SLICE_MS, PIECE_MS, PIECE_MIN, PIECE_MAX, ACK_MIN, ACK_DELAY_MS, FLOOD_BYTES, SLAB_BYTES, SLABS_KEPT,
    FLOOD_HIGH, FLOOD_LOW, FLOOD_REDRAW_MS, BACKLOG_LIMIT, BACKLOG_KEEP, INTERRUPT_FLUSH_MIN,
  });
  window.TerminalOutput = Object.freeze(TerminalOutput);
})();
