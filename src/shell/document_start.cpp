/*
 * Builds the JavaScript that gives a page its calls into the shell, with a key spliced into the
 * text. In the script, invoke turns arguments into text, or into bytes sent beside the message;
 * send posts them with the key, and the reply settles the caller's promise from its own text or
 * from an answer that arrived earlier under the number it names. Traffic the other way enters
 * through deliver, which hands each item of a batch to a callback found by id or to listeners
 * matched by event name. Without the nrv message handler the script returns early and defines
 * neither global.
 */
#include "shell/document_start.hpp"

namespace nrv::shell {

namespace {

// Runs at document start in our own pages only (the user script's allow list), before any page
// script, so it captures the message handler before the page could shadow window.webkit. The
// key stays inside this closure: the page's own scripts reach it only through the frozen
// object, and a foreign document never receives this script at all.
constexpr std::string_view SCRIPT = R"NRVJS((function () {
  'use strict';
  const KEY = '@KEY@';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.nrv;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const parse = JSON.parse, stringify = JSON.stringify, decode64 = window.atob.bind(window);
  const encode64 = window.btoa.bind(window);
  const random = crypto.getRandomValues.bind(crypto);
  const U8 = Uint8Array;
  // The page extension's door for long argument texts, taken out of the page's reach.
  const bulk = window.__NRV_BULK__;
  delete window.__NRV_BULK__;
  const encoder = new TextEncoder();
  const encodeInto = encoder.encodeInto.bind(encoder);
  const BULK_FROM = 65536, BYTES_BESIDE_FROM = 49152, SCRATCH_KEPT = 4194304;
  let scratch = new Uint8Array(0);

  // Long answers come beside their replies, through the page extension, before the reply that
  // names them; this document's number tells its answers from those meant for a document the
  // view showed before (see replies.hpp). The bytes of an answer's text come as arrays of a
  // megabyte or so each, in order, each made in a turn of its own: one array of all of them was
  // made in one go, and the first touch of its fresh memory held the page for tens of
  // milliseconds. An array that comes with the offsets of its pieces is read a piece at a time,
  // the page answering between pieces: a listing of a hundred thousand entries read at once held
  // it for a quarter of a second. Raw bytes may follow the answer's text (`raw`): those of the
  // member its invocation asked to take as bytes.
  const answers = window.__NRV_ANSWERS__;
  delete window.__NRV_ANSWERS__;
  const arrived = new Map();
  let besideNumber = 0;
  // Messages sent whose answers the page has not read yet: while there are, the page extension
  // puts off its collection of the page's heap.
  let unanswered = 0;
  if (typeof answers === 'function') {
    const cell = new Uint32Array(1);
    do { random(cell); besideNumber = cell[0]; } while (besideNumber === 0);
    answers(function (reply, number, chunks, raw, pieces) {
      if (number === besideNumber) arrived.set(reply, { chunks: chunks, raw: raw, pieces: pieces });
    }, function () { return unanswered > 0; });
  }
  // The window's count of the answers to invocations it has sent this page's documents, read
  // in shared memory (see replies.hpp); -1 while there is none. `taken` is that count as far as
  // the page has taken its answers: it starts afresh whenever the page sends an invocation while
  // it awaits none (an answer meant for an earlier document then no longer counts), and each
  // answer taken adds one, never past the count (a count that ran ahead of the page's answers
  // holds only until the page awaits none again).
  const answersSent = window.__NRV_ANSWERS_SENT__;
  delete window.__NRV_ANSWERS_SENT__;
  const sentCount = typeof answersSent === 'function' ? answersSent : function () { return -1; };
  let awaited = 0, taken = -1;
  function invocationSent() {
    if (awaited++ === 0) taken = sentCount();
  }
  function invocationAnswered() {
    awaited--;
    const sent = sentCount();
    taken = awaited === 0 ? sent : Math.min(taken + 1, sent);
  }
  // Whether an answer the page awaits has left the window and waits for the page's event loop.
  function answerOnItsWay() {
    return awaited > 0 && taken >= 0 && sentCount() > taken;
  }
  const utf8 = new TextDecoder();
  const ARRAY_OPENS = encoder.encode('{"ok":true,"value":['), ARRAY_CLOSES = encoder.encode(']}');
  const nextTask = function () { return new Promise(function (resolve) { setTimeout(resolve, 0); }); };

  // The text's bytes from `from` to `to`, read across the arrays they came in.
  function Text(chunks) {
    const starts = new Array(chunks.length);
    let length = 0;
    for (let i = 0; i < chunks.length; i++) { starts[i] = length; length += chunks[i].length; }
    const chunkAt = function (at) {
      let lo = 0, hi = chunks.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (starts[mid] <= at) lo = mid; else hi = mid - 1;
      }
      return lo;
    };
    return {
      length: length,
      byteAt: function (at) { const i = chunkAt(at); return chunks[i][at - starts[i]]; },
      decode: function (from, to) {
        if (from >= to) return '';
        let i = chunkAt(from);
        if (starts[i] + chunks[i].length >= to) return utf8.decode(chunks[i].subarray(from - starts[i], to - starts[i]));
        let out = '';
        for (; i < chunks.length && starts[i] < to; i++) {
          const c = chunks[i];
          out += utf8.decode(c.subarray(Math.max(from - starts[i], 0), Math.min(to - starts[i], c.length)), { stream: true });
        }
        return out + utf8.decode();
      },
    };
  }

  function holds(text, at, part) {
    if (at < 0 || at + part.length > text.length) return false;
    for (let i = 0; i < part.length; i++) if (text.byteAt(at + i) !== part[i]) return false;
    return true;
  }

  // {ok: true, value: [...]} read from its pieces; each piece runs from its offset to the comma
  // before the next one, the last one to the array's end.
  async function readPieces(text, pieces) {
    const value = [];
    const end = text.length - ARRAY_CLOSES.length;
    for (let i = 0; i < pieces.length; i++) {
      if (i > 0) await nextTask();
      const to = i + 1 < pieces.length ? pieces[i + 1] - 1 : end;
      const part = parse('[' + text.decode(pieces[i], to) + ']');
      for (let k = 0; k < part.length; k++) value.push(part[k]);
    }
    return { ok: true, value: value };
  }

  function readBeside(got, member) {
    const text = Text(got.chunks), pieces = got.pieces;
    if (got.raw) {
      const answer = parse(text.decode(0, text.length));
      if (answer.ok && member && answer.value !== null && typeof answer.value === 'object')
        answer.value[member] = got.raw;
      return answer;
    }
    const inPieces = pieces && pieces.length > 1 && pieces[0] === ARRAY_OPENS.length &&
      holds(text, 0, ARRAY_OPENS) && holds(text, text.length - ARRAY_CLOSES.length, ARRAY_CLOSES);
    return inPieces ? readPieces(text, pieces) : parse(text.decode(0, text.length));
  }

  function send(op, fields) {
    const message = Object.assign({ key: KEY, op: op }, fields);
    if (op === 'invoke' && besideNumber) message.answerBeside = besideNumber;
    else delete message.answerBytes;
    const invocation = op === 'invoke';
    const sent = post(message);
    if (invocation) invocationSent();
    unanswered++;
    const answered = function () { unanswered--; };
    const reached = function () { if (invocation) invocationAnswered(); };
    return sent.then(function (text) {
      reached();
      const answer = parse(text);
      if (answer.beside === undefined) return answer;
      const got = arrived.get(answer.beside);
      arrived.delete(answer.beside);
      if (got === undefined) throw new Error('The answer beside the reply never arrived');
      return readBeside(got, message.answerBytes);
    }, function (e) {
      reached();
      throw e;
    }).then(function (answer) {
      answered();
      if (answer.ok) return answer.value;
      throw answer.error;
    }, function (e) {
      answered();
      throw e;
    });
  }

  // A long argument text goes beside the message, its UTF-8 bytes in a memory file the page
  // extension hands the shell, and the message names it: the message port carries a long string
  // character by character (a 1 MiB upload chunk in Base64 takes about 30 ms that way, 2 beside
  // it). The bytes are encoded into a kept buffer, and only what was written goes out.
  function sendBeside(text) {
    if (scratch.length < text.length) scratch = new Uint8Array(text.length);
    let done = encodeInto(text, scratch);
    if (done.read < text.length) {
      scratch = new Uint8Array(text.length * 3);
      done = encodeInto(text, scratch);
    }
    const id = bulk(scratch.subarray(0, done.written));
    if (scratch.length > SCRATCH_KEPT) scratch = new Uint8Array(0);
    return id;
  }

  const nativeBase64 = U8.prototype.toBase64;
  const toBase64 = typeof nativeBase64 === 'function'
    ? function (u8) { return nativeBase64.call(u8); }
    : function (u8) {
      let s = '';
      for (let i = 0; i < u8.length; i += 32768) s += String.fromCharCode.apply(null, u8.subarray(i, i + 32768));
      return encode64(s);
    };

  // Bytes handed to the shell ahead of the invocation that takes them, as a token to give that
  // invocation as the argument's value: the next upload chunk goes while the backend writes the
  // last, and its invocation carries only a number. Small ones stay as they are.
  const staged = new WeakMap();
  function stageBytes(bytes) {
    if (!(bytes instanceof U8)) throw new TypeError('staged bytes must be a Uint8Array');
    if (typeof bulk !== 'function' || bytes.length < BYTES_BESIDE_FROM) return bytes;
    const token = Object.freeze(Object.create(null));
    staged.set(token, { id: bulk(bytes), taken: false });
    return token;
  }

  // An argument given as a Uint8Array reaches the command as the Base64 text of its bytes. One
  // of a size worth it goes beside the message as it is, and the command takes the bytes
  // without anyone encoding them: the Base64 text of a 1 MiB upload chunk cost the page about
  // 10 ms to make and write as JSON, and the backend 2 to read and decode, where copying the
  // bytes out takes a fraction of one.
  function argumentText(given) {
    let plain = given, raw = null, id = null;
    const isObject = typeof given === 'object' && !Array.isArray(given);
    const keys = isObject ? Object.keys(given) : [];
    for (const k of keys) {
      const v = given[k];
      const ahead = v !== null && typeof v === 'object' ? staged.get(v) : undefined;
      if (!ahead) continue;
      if (ahead.taken) throw new Error('Staged bytes go with one invocation only');
      if (raw !== null) throw new Error('One invocation takes staged bytes for one argument only');
      ahead.taken = true;
      raw = k;
      id = ahead.id;
    }
    for (const k of keys) {
      const v = given[k];
      if (k !== raw && !(v instanceof U8)) continue;
      if (plain === given) plain = Object.assign({}, given);
      if (k === raw) delete plain[k];
      else if (raw === null && typeof bulk === 'function' && v.length >= BYTES_BESIDE_FROM) raw = k;
      else plain[k] = toBase64(v);
    }
    if (raw === null || id !== null) return { text: stringify(plain), raw, id };
    delete plain[raw];
    const text = stringify(plain);
    if (text.length < BULK_FROM) return { text, raw, id: bulk(given[raw]) };
    plain[raw] = toBase64(given[raw]);
    return { text: stringify(plain), raw: null, id: null };
  }

  // `options.bytes` names a member of the answer's value holding the Base64 text of bytes: the
  // caller may get the bytes themselves there, a Uint8Array, instead of that text.
  function invoke(cmd, args, options) {
    let fields;
    try {
      const a = argumentText(args === undefined || args === null ? {} : args);
      if (a.raw !== null) fields = { cmd: String(cmd), args: a.text, bytesFor: a.raw, bulk: a.id };
      else if (a.text.length < BULK_FROM) fields = { cmd: String(cmd), args: a.text };
      else if (typeof bulk === 'function') fields = { cmd: String(cmd), bulk: sendBeside(a.text) };
      else throw new Error('The window shell has no page extension for long arguments');
      if (options && typeof options.bytes === 'string' && options.bytes) fields.answerBytes = options.bytes;
    } catch (e) {
      return Promise.reject(e);
    }
    return send('invoke', fields);
  }

  const callbacks = new Map();
  function registerCallback(fn) {
    if (typeof fn !== 'function') throw new TypeError('a callback must be a function');
    const cell = new Uint32Array(1);
    let id;
    do { random(cell); id = cell[0]; } while (id === 0 || callbacks.has(id));
    callbacks.set(id, fn);
    return id;
  }
  // The shell stops sending on a channel whose callback is gone, and its producers learn so.
  function unregisterCallback(id) {
    if (callbacks.delete(id)) send('release', { channel: id }).catch(function () {});
  }

  // Tells the shell how many bytes of a byte channel the page has consumed. A producer that
  // paces itself on the channel waits while too many bytes are unacknowledged, so a page that
  // acknowledges only what it has really taken holds a flood back at its source.
  function acknowledge(id, bytes) {
    if (!callbacks.has(id) || !(bytes >= 0)) return;
    send('ack', { channel: id, bytes: Math.floor(bytes) }).catch(function () {});
  }

  let nextEventId = 1;
  const listeners = new Map();
  function listen(event, callbackId) {
    const id = nextEventId++;
    listeners.set(id, { event: String(event), callback: callbackId });
    return Promise.resolve(id);
  }
  function unlisten(event, eventId) {
    listeners.delete(eventId);
    return Promise.resolve();
  }

  function startDragging() { return send('drag', {}); }
  function toggleMaximize() { return send('maximize', {}); }

  function bytes(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text).buffer;
    const s = decode64(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  }

  // A throwing handler must not stop the rest of the batch.
  function call(id, value) {
    const fn = callbacks.get(id);
    if (!fn) return;
    try { fn(value); } catch (e) { setTimeout(function () { throw e; }, 0); }
  }

  // One batch per main-loop turn of the shell: [0, callback, value], [1, callback, index,
  // base64] for bytes inside the batch, [3, callback, index] for bytes that came beside it (the
  // next of `arrays`), [2, event, payload] for a window event.
  function deliver(batch, arrays) {
    let next = 0;
    for (const item of batch) {
      if (item[0] === 0) call(item[1], item[2]);
      else if (item[0] === 1) call(item[1], { index: item[2], message: bytes(item[3]) });
      else if (item[0] === 3) call(item[1], { index: item[2], message: arrays[next++].buffer });
      else if (item[0] === 2)
        for (const [id, l] of Array.from(listeners))
          if (l.event === item[1]) call(l.callback, { event: item[1], id: id, payload: item[2] });
    }
  }

  // Batches come through the page extension, their bytes as arrays of their own (see
  // outbox.hpp), in the middle of whatever the page runs; each is taken in a task of the page's
  // own, as a script's would be, so that what its callbacks start runs before the next task.
  // The task comes through a message to the window itself, back within a fraction of a
  // millisecond.
  const deliveries = window.__NRV_DELIVERIES__;
  delete window.__NRV_DELIVERIES__;
  if (typeof deliveries === 'function') {
    const waiting = [];
    const cell = new Uint32Array(2);
    random(cell);
    const token = 'nrv-deliveries-' + cell[0] + '-' + cell[1];
    window.addEventListener('message', function (e) {
      if (e.source !== window || e.data !== token) return;
      e.stopImmediatePropagation();
      const batches = waiting.splice(0);
      for (const b of batches) deliver(parse(b.text), b.arrays);
    });
    deliveries(function (text, arrays) {
      waiting.push({ text: text, arrays: arrays });
      if (waiting.length === 1) window.postMessage(token, '*');
    });
  }

  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-quorl-drag-region]')) return;
    if (e.target.closest('button, a[href], input, select, textarea, [contenteditable]')) return;
    e.preventDefault();
    (e.detail === 2 ? toggleMaximize() : startDragging()).catch(function () {});
  }, true);

  const shell = Object.freeze({
    invoke: invoke,
    stageBytes: stageBytes,
    registerCallback: registerCallback,
    unregisterCallback: unregisterCallback,
    acknowledge: acknowledge,
    listen: listen,
    unlisten: unlisten,
    startDragging: startDragging,
    toggleMaximize: toggleMaximize,
    answerOnItsWay: answerOnItsWay,
  });
  Object.defineProperty(window, '__NRV_SHELL__', { value: shell });
  Object.defineProperty(window, '__NRV_SHELL_DELIVER__', { value: deliver });
})();
)NRVJS";

// Edits s in place and leaves it unchanged when `from` does not occur. `from` must not be empty:
// an empty search text matches at each position, so the loop would go on inserting `to` and never
// reach the end. Neither view may point into s, because a replacement of another length moves the
// characters behind it and may reallocate the buffer, which would leave the view reading changed
// or freed memory.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The next search starts behind the text just put in, so inserted text is not scanned again
    // and a `to` that contains `from` cannot make the loop endless. Replacing "@" by "@@" in "a@b"
    // finds position 1, gives "a@@b", searches on from 1 + 2 = 3 and ends there. Stepping by the
    // length of `to` rather than of `from` matters because s already holds the new text: with a
    // shorter `to`, a step by the old length could jump over a match that follows directly.
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

}  // namespace

// The text must run once per document, after the globals it takes over exist: it reads each of
// them at the start and then deletes it, so one set later goes unnoticed. A second run would throw
// where it redefines __NRV_SHELL__, a property made neither writable nor configurable. Absent
// globals have fallbacks: without __NRV_BULK__, byte arguments travel as Base64 and argument texts
// of 65536 characters or more are rejected; without __NRV_ANSWERS__, besideNumber stays 0 and
// messages do not ask for answers beside the reply; without __NRV_ANSWERS_SENT__, the count is -1
// and answerOnItsWay returns false.
std::string document_start_script(std::string_view key) {
    // Works on a copy, as SCRIPT is a constant view. Sizes inside the text depend on each other:
    // 49152 bytes make 49152 / 3 * 4 = 65536 Base64 characters, so byte arguments start going
    // beside the message just where their Base64 text alone would reach BULK_FROM. A message names
    // one bulk item only; when the remaining argument text is itself that long, argumentText puts
    // the bytes back as Base64 and the whole text goes beside. In sendBeside the second buffer is
    // three times the text's length because a UTF-16 unit needs at most three bytes in UTF-8.
    std::string s(SCRIPT);
    // The key lands as it is between single quotes in the script, so it must hold no single quote,
    // backslash or line break; any of these would change the literal or stop the whole script from
    // parsing. A key of ab12 gives const KEY = 'ab12'. The send function puts it into the key
    // field of every message, whatever the operation: invoke, release, ack, drag or maximize. The
    // placeholder's spelling here must match the one in SCRIPT, since a mismatch raises no error
    // and the page would send the placeholder itself as its key.
    replace_all(s, "@KEY@", key);
    // In the finished script, offsets for an answer read in pieces count bytes, not characters.
    // For {"ok":true,"value":[1,2,3]} with pieces 20 and 24, the opening part is 20 bytes long and
    // the array ends at 27 - 2 = 25. The first piece covers bytes 20 to 23, leaving out the comma
    // before the next offset, and parses as [1,2]; the second covers 24 to 25 and parses as [3].
    // readBeside checks the opening and closing bytes first and parses the text whole if they
    // differ, if the first offset is not 20, or if there are fewer than two pieces.
    return s;
}

// The named function takes an already parsed batch and its byte arrays, and works through the
// items in order. With [[3,7,0],[0,9,"x"],[3,7,1]] and arrays A and B, callback 7 gets index 0
// with A, callback 9 gets "x", then callback 7 gets index 1 with B. An item of kind 3 uses up its
// array even when its callback is gone, so later items keep their own bytes. Each array must span
// its whole buffer, because the callback receives the buffer and not the array's view of it. The
// returned view points to a literal and stays valid.
std::string_view deliver_function_name() {
    // Must equal the name in the script's last defineProperty call; if only one of them changes, a
    // call by this name finds nothing. A call by name runs the callbacks at once, while batches
    // that come through __NRV_DELIVERIES__ wait in a list for a message event. Only the first
    // entry in an empty list posts that message, and the handler empties the list before it
    // delivers. A batch that arrives while callbacks run therefore posts a message of its own and
    // is taken in a later task instead of being left behind.
    return "__NRV_SHELL_DELIVER__";
}

}  // namespace nrv::shell
