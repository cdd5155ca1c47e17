// Output of one terminal pane on its way into the terminal widget: window.TerminalOutput.
//
// Why this exists: a shell can print far faster than the widget parses and draws. Handed
// everything at once, the widget would hold an unbounded queue (the page's memory) and spend a
// flood redrawing every frame, while Ctrl-C waits behind the queue. So the pane keeps the
// output here and hands it over in bounded batches, acknowledges to the backend only what the
// widget has really parsed (the backend stops reading while too much is unacknowledged, which
// holds a flood back at its source), pauses the widget's drawing during a flood, and drops the
// oldest unparsed output when a backend does not pace itself or the user interrupts.
//
// Pausing the drawing needs two internals of the widget (its renderer's visibility switch and
// its scroll bar's sync flag); they are reached here and nowhere else, behind checks that
// leave floods drawn as usual when a widget version lacks them. tests/ui holds this module's
// tests with a fake widget.
(function () {
  'use strict';

  // Bytes handed to the widget in one write. The widget parses a write whole before it looks at
  // the clock, and yields to the page only between writes: a small one keeps each of its turns
  // short, so with many panes flooding at once an answer or a keystroke still gets through.
  const WRITE_BATCH_LIMIT = 64 << 10;
  const WRITES_IN_FLIGHT = 2; // batches the widget holds at once
  // Acknowledgements of taken output go out once this much has gathered, or after a moment.
  const ACK_MIN = 256 << 10;
  const ACK_DELAY_MS = 10;
  // A flood: more than FLOOD_BYTES of output within FLOOD_REDRAW_MS, or more than FLOOD_HIGH
  // the widget has not parsed yet. During a flood the widget redraws only a few times a second
  // (drawing every frame, not parsing, is what a flood would spend its time on) until an
  // interval passes with less output than that and the backlog is under FLOOD_LOW again. The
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

  // The widget's scroll bar, which it moves on every line that scrolls: during a flood that
  // costs more than the text itself, so it follows only when the screen is drawn.
  function viewport(term) {
    const vp = term && term._core && term._core._viewport;
    return vp && typeof vp.queueSync === 'function' && typeof vp._isSyncing === 'boolean' ? vp : null;
  }

  class TerminalOutput {
    // `acknowledge(bytes)` tells the backend how much output was taken; it answers false while
    // there is no channel to tell yet, and the bytes are kept for the next flush.
    constructor(acknowledge) {
      this.sendAck = acknowledge;
      this.term = null;
      this.inbox = [];
      this.inboxBytes = 0;
      this.writes = 0;
      this.writingBytes = 0;
      this.ackPending = 0;
      this.ackTimer = null;
      this.rateSince = 0;
      this.rateBytes = 0;
      this.received = 0;
      this.rendered = 0;
      this.skipped = 0;
      this.flood = null;
      this.drawing = true;
      this.disposed = false;
    }

    // The widget output goes to; nothing is written before it is there.
    attach(term) {
      this.term = term;
      this.pump();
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
        writing: this.writes > 0,
      };
    }

    // One message of the output channel: bytes (an ArrayBuffer or a view) or text.
    push(message) {
      const bytes = toBytes(message);
      if (!bytes || !bytes.length || this.disposed) return;
      this.received += bytes.length;
      this.inbox.push(bytes);
      this.inboxBytes += bytes.length;
      if (this.inboxBytes > BACKLOG_LIMIT) this.skip(BACKLOG_KEEP);
      const now = performance.now();
      if (now - this.rateSince > FLOOD_REDRAW_MS) {
        this.rateSince = now;
        this.rateBytes = 0;
      }
      this.rateBytes += bytes.length;
      if (this.rateBytes > FLOOD_BYTES || this.backlog() > FLOOD_HIGH) this.enterFlood();
      this.pump();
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

    // The pane is gone: no more output is taken and drawing is back on.
    dispose() {
      this.disposed = true;
      this.leaveFlood();
    }

    acknowledge(bytes) {
      this.ackPending += bytes;
      if (this.ackPending >= ACK_MIN) this.flushAcknowledgements();
      else if (!this.ackTimer) this.ackTimer = setTimeout(() => this.flushAcknowledgements(), ACK_DELAY_MS);
    }

    // Hands queued output to the widget in batches, a few at a time so that the widget never
    // waits for the next one; each batch's callback acknowledges it and pulls the next. The
    // widget takes the bytes as they are: it parses them faster than it parses decoded text.
    pump() {
      while (this.writes < WRITES_IN_FLIGHT && this.inbox.length && this.term) {
        const inbox = this.inbox;
        let size = 0;
        let n = 0;
        while (n < inbox.length && (n === 0 || size + inbox[n].length <= WRITE_BATCH_LIMIT)) {
          size += inbox[n].length;
          n++;
        }
        let batch;
        if (n === 1) batch = inbox[0];
        else {
          batch = new Uint8Array(size);
          let off = 0;
          for (let i = 0; i < n; i++) {
            batch.set(inbox[i], off);
            off += inbox[i].length;
          }
        }
        inbox.splice(0, n);
        this.inboxBytes -= size;
        this.writes++;
        this.writingBytes += size;
        this.term.write(batch, () => {
          this.writes--;
          this.writingBytes -= size;
          this.rendered += size;
          this.acknowledge(size);
          this.pump();
        });
      }
    }

    // Drops the oldest output not yet handed to the widget until at most `keep` bytes are left.
    skip(keep) {
      let dropped = 0;
      while (this.inbox.length && this.inboxBytes > keep) {
        const c = this.inbox.shift();
        this.inboxBytes -= c.length;
        dropped += c.length;
      }
      if (!dropped) return;
      this.skipped += dropped;
      this.rendered += dropped;
      this.acknowledge(dropped);
      if (this.term) this.term.write(SKIP_MARK);
    }

    setDrawing(on) {
      const rs = renderService(this.term);
      if (!rs || this.drawing === on) return;
      this.drawing = on;
      const vp = viewport(this.term);
      if (vp) {
        vp._isSyncing = !on;
        if (on) vp.queueSync();
      }
      rs._handleIntersectionChange({ isIntersecting: on, intersectionRatio: on ? 1 : 0 });
    }

    enterFlood() {
      if (this.flood || !renderService(this.term)) return;
      this.flood = setInterval(() => {
        const calm = performance.now() - this.rateSince > FLOOD_REDRAW_MS || this.rateBytes < FLOOD_BYTES;
        if (this.disposed || (calm && this.backlog() < FLOOD_LOW)) return this.leaveFlood();
        // One frame of drawing, then paused again: resuming asks the widget for a frame, and
        // this callback, asked for after it, runs right after the widget has drawn.
        this.setDrawing(true);
        requestAnimationFrame(() => {
          if (this.flood) this.setDrawing(false);
        });
      }, FLOOD_REDRAW_MS);
      this.setDrawing(false);
    }

    leaveFlood() {
      if (!this.flood) return;
      clearInterval(this.flood);
      this.flood = null;
      this.setDrawing(true);
    }
  }

  TerminalOutput.limits = Object.freeze({
    WRITE_BATCH_LIMIT, WRITES_IN_FLIGHT, ACK_MIN, ACK_DELAY_MS, FLOOD_BYTES, FLOOD_HIGH, FLOOD_LOW,
    FLOOD_REDRAW_MS, BACKLOG_LIMIT, BACKLOG_KEEP, INTERRUPT_FLUSH_MIN,
  });
  window.TerminalOutput = Object.freeze(TerminalOutput);
})();
