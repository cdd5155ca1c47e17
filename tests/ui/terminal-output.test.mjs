// The terminal panes' output module (ui/terminal-output.js) with fake terminal widgets, a fake
// clock and a fake task queue for the page's messages to itself: the shared feeder's turns and
// writes, acknowledgements of what was parsed, the flood's paused drawing (on screen only), the
// bounded backlog and the interrupt's flush.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { loadScripts } from './stub-shell.mjs';

const KiB = 1024;
const MiB = 1024 * KiB;

// Timers, intervals, animation frames and posted messages that run only when the test says so.
function fakePage() {
  let now = 0;
  let seq = 0;
  const timers = new Map();
  let frames = [];
  const tasks = [];
  const listeners = [];
  const observers = [];
  const page = {};
  const add = (fn, ms, every) => {
    const id = ++seq;
    timers.set(id, { at: now + ms, fn, every });
    return id;
  };
  // The widget's element is watched as the page would: a test says when it is on screen.
  class IntersectionObserver {
    constructor(fn) {
      this.fn = fn;
      this.el = null;
      observers.push(this);
    }
    observe(el) {
      this.el = el;
    }
    disconnect() {
      this.el = null;
    }
  }
  page.globals = {
    performance: { now: () => now },
    setTimeout: (fn, ms) => add(fn, ms || 0, 0),
    clearTimeout: (id) => timers.delete(id),
    setInterval: (fn, ms) => add(fn, ms, ms),
    clearInterval: (id) => timers.delete(id),
    requestAnimationFrame: (fn) => frames.push(fn),
    addEventListener: (type, fn) => {
      if (type === 'message') listeners.push(fn);
    },
    // Called as the page's window.postMessage: `this` is the window that posts to itself.
    postMessage(data) {
      const source = this;
      tasks.push(() => {
        const e = { source, data, stopImmediatePropagation() {} };
        for (const fn of listeners) fn(e);
      });
    },
    IntersectionObserver,
  };
  Object.assign(page, {
    now: () => now,
    // Moves the clock without running anything, as a write's parse does.
    spend(ms) {
      now += ms;
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        const [id, t] = next;
        now = t.at;
        if (t.every) t.at += t.every;
        else timers.delete(id);
        t.fn();
      }
      now = end;
    },
    frame() {
      const run = frames;
      frames = [];
      for (const fn of run) fn();
    },
    pendingFrames: () => frames.length,
    // Runs the oldest task; false when there is none.
    task() {
      const fn = tasks.shift();
      if (!fn) return false;
      fn();
      return true;
    },
    post: (fn) => tasks.push(fn),
    tasks: () => tasks.length,
    show(el, on) {
      for (const o of observers) if (o.el === el) o.fn([{ isIntersecting: on, intersectionRatio: on ? 1 : 0 }]);
    },
  });
  return page;
}

// A widget that parses only when told to, and records what it was handed and its drawing.
// Without `internals` it has no renderer or scroll bar to pause, as a widget version might.
function fakeWidget(page, name, { internals = true } = {}) {
  const w = { name, element: { name }, writes: [], batches: [], texts: [], waiting: [], drawing: [], syncs: 0 };
  w.write = (data, done) => {
    w.writes.push(data);
    if (typeof data === 'string') w.texts.push(data);
    else w.batches.push(data);
    if (done) w.waiting.push(done);
  };
  // Finishes the oldest `n` writes, each taking `ms` (each callback may hand over the next).
  w.parse = (n = Infinity, ms = 0) => {
    while (n-- > 0 && w.waiting.length) {
      page.spend(ms);
      w.waiting.shift()();
    }
  };
  if (internals) {
    const viewport = { _isSyncing: false, queueSync: () => w.syncs++ };
    w._core = {
      _renderService: { _handleIntersectionChange: (e) => w.drawing.push(e.isIntersecting) },
      _viewport: viewport,
    };
  }
  w.drawn = () => (w.drawing.length ? w.drawing[w.drawing.length - 1] : true);
  return w;
}

// Output modules with their widgets in one page, and the acknowledgements each sent.
function setup({ panes = 1, internals = true, channel = true, answerWaits } = {}) {
  const page = fakePage();
  // The page's own buffers: the channel hands the pane ArrayBuffers of the page's realm.
  const win = loadScripts(['terminal-output.js'], { extra: { ...page.globals, ArrayBuffer, Uint8Array } });
  const state = { channel };
  const made = [];
  for (let i = 0; i < panes; i++) {
    const acks = [];
    const output = new win.TerminalOutput((bytes) => {
      if (!state.channel) return false;
      acks.push(bytes);
      return true;
    }, answerWaits ? { answerWaits } : undefined);
    const widget = fakeWidget(page, `pane-${i}`, { internals });
    output.attach(widget);
    made.push({ output, widget, acks, acked: () => acks.reduce((a, b) => a + b, 0) });
  }
  // Runs posted tasks, and has every widget parse what it holds, until nothing is left.
  const drain = (ms = 0) => {
    for (let i = 0; i < 100000; i++) {
      if (page.task()) continue;
      const busy = made.find((m) => m.widget.waiting.length);
      if (!busy) return;
      busy.widget.parse(1, ms);
    }
    throw new Error('the output never drained');
  };
  return { page, win, state, made, drain, ...made[0], limits: win.TerminalOutput.limits };
}

const chunk = (size, fill = 0x61) => new Uint8Array(size).fill(fill);
const total = (arrays) => arrays.reduce((n, a) => n + a.length, 0);
const concat = (arrays) => Buffer.concat(arrays.map((a) => (typeof a === 'string' ? Buffer.from(a) : Buffer.from(a))));

test('output reaches the widget in order, one bounded write at a time, from the page\'s own slabs', () => {
  const { page, output, widget, limits } = setup();
  const sent = [];
  for (let i = 0; i < 12; i++) {
    const c = chunk(100 * KiB, i);
    sent.push(c);
    output.push(c.buffer);
  }
  // Strings and views of a larger buffer count as well, and a message larger than a slab.
  output.push('tail');
  const big = chunk(100);
  output.push(big.subarray(10, 20));
  const huge = chunk(limits.SLAB_BYTES + 1, 0x7a);
  output.push(huge);
  assert.equal(widget.writes.length, 0, 'nothing before the feeder has its turn');
  while (page.task() || widget.waiting.length) {
    assert.ok(widget.waiting.length <= 1, 'one write in the widget at a time');
    widget.parse(1, 0.1);
  }
  for (const b of widget.batches) assert.ok(b.length <= limits.PIECE_MAX);
  // The channel's arrays are let go at once: no write lies in one, but for the message larger
  // than a slab, which is kept as it came.
  const bytesWrites = widget.batches.filter((b) => b.length !== 4);
  const delivered = new Set([...sent.map((c) => c.buffer), big.buffer]);
  assert.ok(bytesWrites.every((b) => !delivered.has(b.buffer)));
  assert.ok(bytesWrites.filter((b) => b.buffer === huge.buffer).length > 0);
  const want = concat([...sent, Buffer.from('tail'), big.subarray(10, 20), huge]);
  assert.ok(concat(widget.batches).equals(want));
  const p = { ...output.progress() }; // an object of the script's own realm
  assert.deepEqual(p, { received: want.length, rendered: want.length, queued: 0, skipped: 0, writing: false });
});

test('panes take turns, the one on screen first, each turn ends once its slice is spent, and other tasks run between turns', () => {
  const { page, made, limits } = setup({ panes: 3 });
  const [a, b, c] = made;
  page.show(a.widget.element, false);
  page.show(b.widget.element, true);
  page.show(c.widget.element, false);
  for (const m of [a, b, c]) m.output.push(chunk(2 * MiB));
  const order = [];
  const reply = [];
  for (let turn = 0; turn < 6; turn++) {
    assert.ok(page.task(), `turn ${turn} was posted`);
    const busy = made.filter((m) => m.widget.waiting.length);
    assert.equal(busy.length, 1, 'one pane at a time');
    order.push(busy[0].widget.name);
    // Something else the page has to do arrives during the turn (an answer, a keystroke).
    page.post(() => reply.push(turn));
    let writes = 0;
    while (busy[0].widget.waiting.length) {
      busy[0].widget.parse(1, 1);
      writes++;
    }
    assert.ok(writes >= limits.SLICE_MS && writes <= limits.SLICE_MS + 1, `turn ${turn} made ${writes} writes`);
    // The next turn waits behind what came in the meantime.
    assert.ok(page.task());
    assert.deepEqual(reply, Array.from({ length: turn + 1 }, (_, i) => i));
  }
  assert.deepEqual(order, ['pane-1', 'pane-0', 'pane-2', 'pane-1', 'pane-0', 'pane-2']);
});

test('a turn ends after the write during which an awaited answer left the backend, and the answer runs before the next turn', () => {
  const answer = { onItsWay: false, asked: 0 };
  const { page, made, limits } = setup({
    panes: 2,
    answerWaits: () => {
      answer.asked++;
      return answer.onItsWay;
    },
  });
  for (const m of made) m.output.push(chunk(2 * MiB));
  const taken = [];
  for (const comes of [null, 0, 1, 2]) {
    while (!made.some((m) => m.widget.waiting.length)) assert.ok(page.task(), 'a turn was posted');
    const [busy] = made.filter((m) => m.widget.waiting.length);
    let writes = 0;
    while (busy.widget.waiting.length) {
      // The answer leaves the backend while this write is parsed.
      if (writes === comes) {
        answer.onItsWay = true;
        page.post(() => {
          answer.onItsWay = false;
          taken.push(comes);
        });
      }
      busy.widget.parse(1, 0.5);
      writes++;
    }
    const slice = Math.ceil(limits.SLICE_MS / 0.5);
    assert.equal(writes, comes === null ? slice : comes + 1, `answer during write ${comes}`);
    // The answer, which came in the meantime, runs before the next turn.
    if (comes !== null) {
      assert.ok(page.task());
      assert.ok(!made.some((m) => m.widget.waiting.length), 'no turn before the answer');
    }
    assert.deepEqual(taken, comes === null ? [] : [0, 1, 2].slice(0, comes + 1));
  }
  assert.ok(answer.asked > 0);
});

test('writes are sized from the rate the widget showed, within their bounds', () => {
  const { page, output, widget, limits } = setup();
  output.push(chunk(16 * MiB));
  const sizes = () => widget.batches.map((x) => x.length);
  // A slow widget: each write takes 2 ms, whatever its size.
  for (let turn = 0; turn < 3; turn++) {
    page.task();
    while (widget.waiting.length) widget.parse(1, 2);
  }
  assert.equal(sizes()[0], limits.PIECE_MIN, 'the first write, with nothing learnt yet');
  assert.ok(sizes().every((s) => s === limits.PIECE_MIN), 'a slow widget gets the smallest writes');
  // A fast one: writes of the smallest size parse in a twentieth of a millisecond.
  widget.batches.length = 0;
  for (let turn = 0; turn < 5; turn++) {
    page.task();
    while (widget.waiting.length) widget.parse(1, 0.05);
  }
  assert.equal(Math.max(...sizes()), limits.PIECE_MAX, 'a fast widget gets the largest');
});

test('only parsed output is acknowledged: in gathered amounts, small rests after a moment', () => {
  const { page, output, widget, acks, acked, drain, limits } = setup();
  output.push(chunk(100 * KiB));
  output.push(chunk(100 * KiB));
  output.push(chunk(100 * KiB));
  page.task();
  assert.equal(acked(), 0, 'nothing parsed yet');
  while (widget.waiting.length && acked() === 0) widget.parse(1, 0.1);
  assert.ok(acked() >= limits.ACK_MIN && acked() < limits.ACK_MIN + limits.PIECE_MAX,
    `sent once the minimum had gathered (${acked()})`);
  drain(0.1);
  page.advance(limits.ACK_DELAY_MS);
  assert.equal(acked(), 300 * KiB);
  output.push(chunk(10));
  drain();
  const n = acks.length;
  page.advance(limits.ACK_DELAY_MS - 1);
  assert.equal(acks.length, n);
  page.advance(1);
  assert.equal(acks[acks.length - 1], 10);
  assert.equal(acked(), 300 * KiB + 10);
});

test('acknowledgements wait for the channel and go out together once it is there', () => {
  const { page, output, acks, state, drain } = setup({ channel: false });
  output.push(chunk(300 * KiB));
  output.push(chunk(5));
  drain();
  page.advance(100);
  assert.deepEqual(acks, []);
  state.channel = true;
  output.flushAcknowledgements();
  assert.deepEqual(acks, [300 * KiB + 5]);
  output.flushAcknowledgements();
  assert.equal(acks.length, 1, 'nothing twice');
  // Once the channel is let go, a pending timer sends nothing.
  output.push(chunk(7));
  drain();
  output.stopAcknowledging();
  page.advance(100);
  assert.equal(acks.length, 1);
});

test('a pane\'s own texts come after the output received before them', () => {
  const { output, widget, drain } = setup();
  output.push(chunk(200 * KiB, 0x62));
  output.write('\r\nclosed\r\n');
  output.push(chunk(3, 0x63));
  drain();
  const i = widget.writes.indexOf('\r\nclosed\r\n');
  assert.equal(total(widget.writes.slice(0, i)), 200 * KiB);
  assert.equal(total(widget.writes.slice(i + 1)), 3);
});

test('a flood on screen pauses drawing, draws one frame per interval, and ends when output calms', () => {
  const { page, output, widget, drain, limits } = setup();
  // Fast output: more than the flood rate within one interval.
  for (let i = 0; i < 5; i++) output.push(chunk(64 * KiB));
  assert.equal(widget.drawn(), false, 'paused');
  assert.equal(widget._core._viewport._isSyncing, true, 'scroll bar held');
  // Output goes on: each interval draws one frame and pauses again after it.
  for (let round = 0; round < 3; round++) {
    for (let i = 0; i < 5; i++) output.push(chunk(64 * KiB));
    page.task();
    widget.parse(1);
    page.advance(limits.FLOOD_REDRAW_MS);
    assert.equal(widget.drawn(), true, `frame of round ${round}`);
    assert.equal(page.pendingFrames(), 1);
    page.frame();
    assert.equal(widget.drawn(), false, `paused again after round ${round}`);
  }
  // Still a backlog above the low mark: the flood goes on though no new output came.
  page.advance(limits.FLOOD_REDRAW_MS);
  page.frame();
  assert.equal(widget.drawn(), false);
  // Everything parsed and quiet: drawing resumes and the scroll bar catches up.
  drain();
  const syncs = widget.syncs;
  page.advance(limits.FLOOD_REDRAW_MS);
  assert.equal(widget.drawn(), true);
  assert.equal(widget._core._viewport._isSyncing, false);
  assert.ok(widget.syncs > syncs);
  assert.equal(page.pendingFrames(), 0);
  page.advance(10 * limits.FLOOD_REDRAW_MS);
  assert.equal(widget.drawn(), true, 'no interval left behind');
});

test('a flood in a pane off screen never turns its drawing on, during the flood or after it', () => {
  const { page, made, drain, limits } = setup({ panes: 2 });
  const [shown, hidden] = made;
  page.show(shown.widget.element, true);
  page.show(hidden.widget.element, false);
  for (let round = 0; round < 4; round++) {
    for (const m of made) for (let i = 0; i < 5; i++) m.output.push(chunk(64 * KiB));
    page.advance(limits.FLOOD_REDRAW_MS);
    page.frame();
  }
  assert.ok(shown.widget.drawing.includes(true), 'the pane on screen drew its frames');
  drain();
  page.advance(limits.FLOOD_REDRAW_MS);
  assert.equal(shown.widget.drawn(), true);
  assert.ok(hidden.widget.drawing.length > 0, 'the flood paused the pane off screen too');
  assert.deepEqual(hidden.widget.drawing.filter((d) => d), [], 'and never drew it');
  assert.equal(total(hidden.widget.batches), 20 * 64 * KiB, 'it parsed all its output all the same');
  // Shown again later, it draws as usual.
  page.show(hidden.widget.element, true);
  for (let i = 0; i < 5; i++) hidden.output.push(chunk(64 * KiB));
  page.advance(limits.FLOOD_REDRAW_MS);
  assert.equal(hidden.widget.drawn(), true);
});

test('a large unparsed backlog is a flood even at a slow rate', () => {
  const { page, output, widget, drain, limits } = setup();
  // 64 KiB every interval stays under the rate, but the widget parses nothing.
  let pushed = 0;
  while (pushed <= limits.FLOOD_HIGH) {
    output.push(chunk(64 * KiB));
    pushed += 64 * KiB;
    if (pushed <= limits.FLOOD_HIGH) assert.equal(widget.drawn(), true);
    page.advance(limits.FLOOD_REDRAW_MS + 1);
    page.frame();
  }
  assert.equal(widget.drawn(), false);
  drain();
  page.advance(limits.FLOOD_REDRAW_MS);
  assert.equal(widget.drawn(), true);
});

test('a widget without the pause switch draws floods as usual and still gets all output', () => {
  const { page, output, widget, drain } = setup({ internals: false });
  for (let i = 0; i < 40; i++) output.push(chunk(64 * KiB));
  page.advance(1000);
  drain();
  assert.equal(total(widget.batches), 40 * 64 * KiB);
  assert.equal(page.pendingFrames(), 0);
  assert.deepEqual(widget.drawing, []);
});

test('a backend that does not pace itself cannot grow the backlog past its limit', () => {
  const { output, widget, acked, drain, limits } = setup();
  const c = chunk(MiB);
  let pushed = 0;
  let firstSkip = null;
  for (let i = 0; i < 100; i++) {
    output.push(c);
    pushed += c.length;
    const p = output.progress();
    assert.ok(p.queued <= limits.BACKLOG_LIMIT);
    if (p.skipped && firstSkip === null) firstSkip = p;
  }
  // The oldest waiting output went, down to the kept amount.
  assert.equal(firstSkip.queued, limits.BACKLOG_KEEP);
  const p = output.progress();
  assert.equal(p.received, pushed);
  assert.equal(p.rendered, p.skipped, 'skipped output counts as taken');
  assert.equal(acked(), p.skipped, 'and is acknowledged');
  drain();
  assert.ok(widget.texts.length >= 1, 'the skip is marked in the widget');
  assert.match(widget.texts[0], /^\x1b\[0m/);
  assert.equal(output.progress().rendered, pushed);
});

test('a slab is used again only once the widget has parsed every piece of it', () => {
  const { page, output, widget, limits } = setup();
  const message = (i) => chunk(40 * KiB, 0x41 + i);
  // A piece in the widget, the rest of its message and more behind it dropped by an interrupt:
  // the piece's bytes stay as they were while new output comes in.
  for (let i = 0; i < 3; i++) output.push(message(i));
  page.task();
  assert.equal(widget.waiting.length, 1);
  const inWidget = widget.writes[0];
  const before = Buffer.from(inWidget);
  for (let i = 0; i < 30; i++) output.push(message(3 + i)); // past the interrupt's minimum
  output.interrupt();
  // Enough to take every slab the page had spare.
  for (let i = 0; i < 40; i++) output.push(message(i % 7));
  assert.ok(Buffer.from(inWidget).equals(before), 'a piece in the widget was overwritten');
  widget.parse(1);
  // The widget then gets the skip mark and the output after it, as it came.
  const start = widget.writes.length;
  while (page.task() || widget.waiting.length) widget.parse(1);
  const after = concat(widget.writes.slice(start));
  const want = concat(Array.from({ length: 40 }, (_, i) => message(i % 7)));
  assert.ok(after.subarray(after.length - want.length).equals(want));
  // With everything parsed, the next output goes into a slab the page already had.
  const seen = new Set(widget.batches.map((b) => b.buffer));
  output.push(message(0));
  while (page.task() || widget.waiting.length) widget.parse(1);
  assert.ok(seen.has(widget.batches[widget.batches.length - 1].buffer));
  assert.ok(limits.SLAB_BYTES >= 40 * KiB);
});

test('an interrupt drops a large waiting backlog but not a small one', () => {
  const cases = [
    { name: 'small', chunks: 1, skipped: 0 },
    { name: 'large', chunks: 8, skipped: 8 * 256 * KiB },
  ];
  for (const c of cases) {
    const { output, widget, drain } = setup();
    for (let i = 0; i < c.chunks; i++) output.push(chunk(256 * KiB));
    output.interrupt();
    const p = output.progress();
    assert.equal(p.skipped, c.skipped, c.name);
    assert.equal(p.queued, c.skipped ? 0 : 256 * KiB, c.name);
    drain();
    assert.equal(widget.texts.length, c.skipped ? 1 : 0, c.name);
    assert.equal(output.progress().rendered, c.chunks * 256 * KiB, c.name);
  }
});

test('a disposed pane takes no more output or turns and leaves its widget drawing', () => {
  const { page, made, drain } = setup({ panes: 2 });
  const [gone, other] = made;
  for (let i = 0; i < 5; i++) gone.output.push(chunk(64 * KiB));
  other.output.push(chunk(64 * KiB));
  assert.equal(gone.widget.drawn(), false);
  page.task();
  assert.equal(gone.widget.waiting.length, 1, 'its write is in the widget');
  gone.output.dispose();
  assert.equal(gone.widget.drawn(), true);
  const before = gone.output.progress().received;
  gone.output.push(chunk(10));
  assert.equal(gone.output.progress().received, before);
  // Its write's callback never comes; the other pane goes on all the same.
  gone.widget.waiting.length = 0;
  drain();
  assert.equal(total(other.widget.batches), 64 * KiB);
  assert.equal(gone.widget.batches.length, 1, 'no write after its end');
  page.advance(1000);
  assert.equal(page.pendingFrames(), 0);
});

// The real widget, as the page loads it, twice: each load has its own class of lines, so one
// widget can run with its lines recycled in place and another exactly as the widget ships.
const widgetFile = fileURLToPath(new URL('../../ui/node_modules/@xterm/xterm/lib/xterm.js', import.meta.url));
function freshWidgetLibrary() {
  const require = createRequire(import.meta.url);
  delete require.cache[widgetFile];
  return require(widgetFile);
}
const realWidget = (lib) => new lib.Terminal({ cols: 24, rows: 4, scrollback: 6, allowProposedApi: true });
const written = (term, text) => new Promise((done) => term.write(text, done));
// Every line of the buffer as the widget holds it: its cells' words, its combined characters,
// its extended attributes (curly underlines and their colours) and whether it is wrapped.
const lineState = (term) => {
  const b = term._core.buffer;
  const out = [];
  for (let i = 0; i < b.lines.length; i++) {
    const l = b.lines.get(i);
    const ext = Object.fromEntries(Object.entries(l._extendedAttrs).map(([k, a]) => [k, [a.underlineStyle, a.underlineColor, a.urlId]]));
    out.push({ data: Array.from(l._data), combined: { ...l._combined }, ext, wrapped: l.isWrapped, text: l.translateToString(true) });
  }
  return out;
};

test('lines recycled in place through a full scrollback hold what the widget itself would hold', async () => {
  const win = loadScripts(['terminal-output.js']);
  const shipped = realWidget(freshWidgetLibrary());
  const recycled = realWidget(freshWidgetLibrary());
  new win.TerminalOutput(() => true).attach(recycled);
  const cases = [
    ['plain lines', 'y\r\n'.repeat(40)],
    ['combined characters, then plain lines over them', 'e\u0301a\u0308 x\r\n'.repeat(12) + 'y\r\n'.repeat(9)],
    ['curly underlines with a colour, then plain lines', '\x1b[4:3m\x1b[58;5;3mwavy\x1b[0m\r\n'.repeat(12) + 'z\r\n'.repeat(7)],
    ['wrapped lines', 'w'.repeat(60) + '\r\n' + 'v'.repeat(30) + '\r\n'.repeat(11)],
    ['a clear, then lines again', '\x1b[2J\x1b[H' + 'after\r\n'.repeat(15)],
  ];
  for (const [name, text] of cases) {
    await written(shipped, text);
    await written(recycled, text);
    assert.deepEqual(lineState(recycled), lineState(shipped), name);
  }
});

test('a plain line recycled through a full scrollback keeps its maps, where the widget alone makes new ones', async () => {
  const win = loadScripts(['terminal-output.js']);
  const shipped = realWidget(freshWidgetLibrary());
  const recycled = realWidget(freshWidgetLibrary());
  new win.TerminalOutput(() => true).attach(recycled);
  const kept = [];
  for (const term of [shipped, recycled]) {
    await written(term, 'y\r\n'.repeat(20));
    const line = term._core.buffer.lines.get(0);
    const maps = [line._combined, line._extendedAttrs];
    // Ten lines later the oldest line has been recycled into a new one at the bottom.
    await written(term, 'y\r\n'.repeat(10));
    kept.push(line._combined === maps[0] && line._extendedAttrs === maps[1]);
  }
  assert.deepEqual(kept, [false, true]);
});
