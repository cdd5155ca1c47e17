// The terminal pane's output module (ui/terminal-output.js) with a fake terminal widget and a
// fake clock: batches handed to the widget, acknowledgements of what it parsed, the flood's
// paused drawing, the bounded backlog and the interrupt's flush.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './stub-shell.mjs';

const KiB = 1024;
const MiB = 1024 * KiB;

// Timers, intervals and animation frames that run only when the test moves the clock.
function fakeClock() {
  let now = 0;
  let seq = 0;
  const timers = new Map();
  let frames = [];
  const add = (fn, ms, every) => {
    const id = ++seq;
    timers.set(id, { at: now + ms, fn, every });
    return id;
  };
  return {
    globals: {
      performance: { now: () => now },
      setTimeout: (fn, ms) => add(fn, ms || 0, 0),
      clearTimeout: (id) => timers.delete(id),
      setInterval: (fn, ms) => add(fn, ms, ms),
      clearInterval: (id) => timers.delete(id),
      requestAnimationFrame: (fn) => frames.push(fn),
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
  };
}

// A widget that parses only when told to, and records what it was handed and its drawing.
// Without `internals` it has no renderer or scroll bar to pause, as a widget version might.
function fakeWidget({ internals = true } = {}) {
  const w = { batches: [], texts: [], waiting: [], drawing: [], syncing: [], syncs: 0 };
  w.write = (data, done) => {
    if (typeof data === 'string') w.texts.push(data);
    else w.batches.push(data);
    if (done) w.waiting.push(done);
  };
  // Finishes the oldest `n` writes (each callback may hand over the next batch).
  w.parse = (n = Infinity) => {
    while (n-- > 0 && w.waiting.length) w.waiting.shift()();
  };
  w.parseAll = () => w.parse();
  if (internals) {
    const viewport = {
      _isSyncing: false,
      queueSync: () => w.syncs++,
    };
    w._core = {
      _renderService: {
        _handleIntersectionChange: (e) => {
          w.drawing.push(e.isIntersecting);
          w.syncing.push(viewport._isSyncing);
        },
      },
      _viewport: viewport,
    };
  }
  w.drawn = () => (w.drawing.length ? w.drawing[w.drawing.length - 1] : true);
  return w;
}

// One output module with its widget, its clock and the acknowledgements it sent.
function setup({ internals = true, channel = true } = {}) {
  const clock = fakeClock();
  // The page's own buffers: the channel hands the pane ArrayBuffers of the page's realm.
  const win = loadScripts(['terminal-output.js'], { extra: { ...clock.globals, ArrayBuffer, Uint8Array } });
  const acks = [];
  const state = { channel };
  const output = new win.TerminalOutput((bytes) => {
    if (!state.channel) return false;
    acks.push(bytes);
    return true;
  });
  const widget = fakeWidget({ internals });
  output.attach(widget);
  const acked = () => acks.reduce((a, b) => a + b, 0);
  return { win, clock, output, widget, acks, acked, state, limits: win.TerminalOutput.limits };
}

const chunk = (size, fill = 0x61) => new Uint8Array(size).fill(fill);
const total = (arrays) => arrays.reduce((n, a) => n + a.length, 0);

test('output reaches the widget in order, in bounded batches with two in flight', () => {
  const { output, widget, limits } = setup();
  const sent = [];
  for (let i = 0; i < 48; i++) {
    const c = chunk(16 * KiB, i);
    sent.push(c);
    output.push(c.buffer);
    assert.ok(widget.waiting.length <= limits.WRITES_IN_FLIGHT);
  }
  // Strings and views of a larger buffer count as well.
  output.push('tail');
  const big = chunk(100);
  output.push(big.subarray(10, 20));
  while (widget.waiting.length) {
    assert.ok(widget.waiting.length <= limits.WRITES_IN_FLIGHT);
    widget.parse(1);
  }
  for (const b of widget.batches) assert.ok(b.length <= limits.WRITE_BATCH_LIMIT);
  // The first two go out alone; later ones gather what waited, up to the batch limit.
  assert.equal(widget.batches[0].length, 16 * KiB);
  assert.equal(widget.batches[2].length, limits.WRITE_BATCH_LIMIT);
  const got = Buffer.concat(widget.batches.map((b) => Buffer.from(b)));
  const want = Buffer.concat([...sent.map((c) => Buffer.from(c)), Buffer.from('tail'), Buffer.from(big.subarray(10, 20))]);
  assert.ok(got.equals(want));
  const p = { ...output.progress() };  // an object of the script's own realm
  assert.deepEqual(p, { received: want.length, rendered: want.length, queued: 0, skipped: 0, writing: false });
});

test('only parsed output is acknowledged: in gathered amounts, small rests after a moment', () => {
  const { output, widget, acks, acked, clock, limits } = setup();
  output.push(chunk(100 * KiB));
  output.push(chunk(100 * KiB));
  output.push(chunk(100 * KiB));
  assert.equal(acked(), 0, 'nothing parsed yet');
  widget.parse(1);
  widget.parse(1);
  assert.equal(acked(), 0, '200 KiB gathered, under the minimum');
  widget.parse(1);
  assert.deepEqual(acks, [300 * KiB], 'the minimum reached: sent at once');
  output.push(chunk(10));
  widget.parseAll();
  assert.equal(acks.length, 1);
  clock.advance(limits.ACK_DELAY_MS - 1);
  assert.equal(acks.length, 1);
  clock.advance(1);
  assert.deepEqual(acks, [300 * KiB, 10]);
});

test('acknowledgements wait for the channel and go out together once it is there', () => {
  const { output, widget, acks, state, clock } = setup({ channel: false });
  output.push(chunk(300 * KiB));
  output.push(chunk(5));
  widget.parseAll();
  clock.advance(100);
  assert.deepEqual(acks, []);
  state.channel = true;
  output.flushAcknowledgements();
  assert.deepEqual(acks, [300 * KiB + 5]);
  output.flushAcknowledgements();
  assert.equal(acks.length, 1, 'nothing twice');
  // Once the channel is let go, a pending timer sends nothing.
  output.push(chunk(7));
  widget.parseAll();
  output.stopAcknowledging();
  clock.advance(100);
  assert.equal(acks.length, 1);
});

test('a flood pauses drawing, draws one frame per interval, and ends when output calms', () => {
  const { output, widget, clock, limits } = setup();
  // Fast output: more than the flood rate within one interval.
  for (let i = 0; i < 5; i++) output.push(chunk(64 * KiB));
  assert.equal(widget.drawn(), false, 'paused');
  assert.equal(widget._core._viewport._isSyncing, true, 'scroll bar held');
  // Output goes on: each interval draws one frame and pauses again after it.
  for (let round = 0; round < 3; round++) {
    for (let i = 0; i < 5; i++) output.push(chunk(64 * KiB));
    widget.parse(1);
    clock.advance(limits.FLOOD_REDRAW_MS);
    assert.equal(widget.drawn(), true, `frame of round ${round}`);
    assert.equal(clock.pendingFrames(), 1);
    clock.frame();
    assert.equal(widget.drawn(), false, `paused again after round ${round}`);
  }
  // Still a backlog above the low mark: the flood goes on though no new output came.
  clock.advance(limits.FLOOD_REDRAW_MS);
  clock.frame();
  assert.equal(widget.drawn(), false);
  // Everything parsed and quiet: drawing resumes and the scroll bar catches up.
  widget.parseAll();
  const syncs = widget.syncs;
  clock.advance(limits.FLOOD_REDRAW_MS);
  assert.equal(widget.drawn(), true);
  assert.equal(widget._core._viewport._isSyncing, false);
  assert.ok(widget.syncs > syncs);
  assert.equal(clock.pendingFrames(), 0);
  clock.advance(10 * limits.FLOOD_REDRAW_MS);
  assert.equal(widget.drawn(), true, 'no interval left behind');
});

test('a large unparsed backlog is a flood even at a slow rate', () => {
  const { output, widget, clock, limits } = setup();
  // 64 KiB every interval stays under the rate, but the widget parses nothing.
  let pushed = 0;
  while (pushed <= limits.FLOOD_HIGH) {
    output.push(chunk(64 * KiB));
    pushed += 64 * KiB;
    if (pushed <= limits.FLOOD_HIGH) assert.equal(widget.drawn(), true);
    clock.advance(limits.FLOOD_REDRAW_MS + 1);
    clock.frame();
  }
  assert.equal(widget.drawn(), false);
  widget.parseAll();
  clock.advance(limits.FLOOD_REDRAW_MS);
  assert.equal(widget.drawn(), true);
});

test('a widget without the pause switch draws floods as usual and still gets all output', () => {
  const { output, widget, clock } = setup({ internals: false });
  for (let i = 0; i < 40; i++) output.push(chunk(64 * KiB));
  clock.advance(1000);
  widget.parseAll();
  assert.equal(total(widget.batches), 40 * 64 * KiB);
  assert.equal(clock.pendingFrames(), 0);
  assert.deepEqual(widget.drawing, []);
});

test('a backend that does not pace itself cannot grow the backlog past its limit', () => {
  const { output, widget, acked, limits } = setup();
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
  // The two batches in flight stay; the oldest waiting output went, down to the kept amount.
  assert.equal(firstSkip.queued, limits.BACKLOG_KEEP);
  const p = output.progress();
  assert.equal(p.received, pushed);
  assert.equal(p.rendered, p.skipped, 'skipped output counts as taken');
  assert.equal(acked(), p.skipped, 'and is acknowledged');
  assert.ok(widget.texts.length >= 1, 'the skip is marked in the widget');
  assert.match(widget.texts[0], /^\x1b\[0m/);
  widget.parseAll();
  assert.equal(output.progress().rendered, pushed);
});

test('an interrupt drops a large waiting backlog but not a small one', () => {
  const cases = [
    { name: 'small', chunks: 1, skipped: 0 },
    { name: 'large', chunks: 8, skipped: 6 * 256 * KiB },
  ];
  for (const c of cases) {
    const { output, widget } = setup();
    for (let i = 0; i < c.chunks; i++) output.push(chunk(256 * KiB));
    output.interrupt();
    const p = output.progress();
    assert.equal(p.skipped, c.skipped, c.name);
    assert.equal(p.queued, 0, c.name);
    assert.equal(widget.texts.length, c.skipped ? 1 : 0, c.name);
    widget.parseAll();
    assert.equal(output.progress().rendered, c.chunks * 256 * KiB, c.name);
  }
});

test('a disposed pane takes no more output and leaves its widget drawing', () => {
  const { output, widget, clock } = setup();
  for (let i = 0; i < 5; i++) output.push(chunk(64 * KiB));
  assert.equal(widget.drawn(), false);
  output.dispose();
  assert.equal(widget.drawn(), true);
  const before = output.progress().received;
  output.push(chunk(10));
  assert.equal(output.progress().received, before);
  clock.advance(1000);
  assert.equal(clock.pendingFrames(), 0);
});
