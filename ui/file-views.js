// Structured read-only views of a file (AppFileViews): the JSON walk, the CSV/TSV parser with
// its delimiter guess, and the hex dump's lines. Pure: no page access, never throws, never
// produces markup; every bound holds for hostile input.
(function () {
  'use strict';

  const LIMITS = Object.freeze({
    JSON_DEPTH: 64,
    JSON_NODES: 20000,
    JSON_RENDER: 5000,
    CSV_ROWS: 500,
    CSV_COLS: 50,
    CSV_CELL_CHARS: 2000,
    CSV_SNIFF_LINES: 20,
    HEX_BYTES: 65536,
    HEX_COLS: 16,
  });

  const BINARY_EXTENSIONS = new Set([
    'bin', 'exe', 'dll', 'so', 'dylib', 'o', 'obj', 'a', 'lib', 'class', 'jar', 'war', 'zip', 'gz',
    'tgz', 'bz2', 'xz', '7z', 'rar', 'zst', 'tar', 'wasm', 'pdf', 'sqlite', 'sqlite3', 'db', 'msi',
    'cab', 'iso', 'dmg', 'pyc', 'pdb', 'node',
  ]);

  function isBinaryName(path) {
    const text = String(path || '');
    const dot = text.lastIndexOf('.');
    if (dot < 0 || dot === text.length - 1) return false;
    return BINARY_EXTENSIONS.has(text.slice(dot + 1).toLowerCase());
  }

  // ---- JSON -------------------------------------------------------------------------------
  function isContainer(v) {
    return v !== null && typeof v === 'object';
  }

  // Depth and node bounds, walked with an explicit stack so no input can exhaust the real one.
  function checkShape(root) {
    if (!isContainer(root)) return null;
    const stack = [[root, 1]];
    let nodes = 0;
    while (stack.length) {
      const [value, depth] = stack.pop();
      if (depth > LIMITS.JSON_DEPTH) return 'too-deep';
      const members = Array.isArray(value) ? value : Object.values(value);
      for (const m of members) {
        nodes++;
        if (nodes > LIMITS.JSON_NODES) return 'too-complex';
        if (isContainer(m)) stack.push([m, depth + 1]);
      }
    }
    return null;
  }

  // Index of the first character where `text` stops being JSON (the text's length when it
  // ends too early), or -1 when it is JSON. One pass with an explicit stack, so a hostile
  // document can neither take long nor exhaust the real stack. Used when the parser fails,
  // since this engine's parser does not say where.
  function jsonFaultAt(text) {
    const n = text.length;
    const stack = []; // 1: inside an array, 2: inside an object
    let i = 0;
    const skipSpace = () => {
      for (let c = text.charCodeAt(i); c === 32 || c === 9 || c === 10 || c === 13; c = text.charCodeAt(++i));
    };
    const digits = () => {
      const start = i;
      for (let c = text.charCodeAt(i); c >= 48 && c <= 57; c = text.charCodeAt(++i));
      return i > start;
    };
    // A string from its opening quote at i; answers false at its fault (i there).
    const string = () => {
      i++;
      for (;;) {
        if (i >= n) return false;
        const c = text.charCodeAt(i);
        if (c === 34) {
          i++;
          return true;
        }
        if (c < 0x20) return false;
        if (c !== 92) {
          i++;
          continue;
        }
        i++;
        const e = text.charCodeAt(i);
        if (e === 117) {
          for (let k = 1; k <= 4; k++) {
            const h = text.charCodeAt(i + k);
            if (!((h >= 48 && h <= 57) || (h >= 65 && h <= 70) || (h >= 97 && h <= 102))) {
              i += k;
              return false;
            }
          }
          i += 5;
        } else if (e === 34 || e === 92 || e === 47 || e === 98 || e === 102 || e === 110 || e === 114 || e === 116) {
          i++;
        } else {
          return false;
        }
      }
    };
    const number = () => {
      if (text.charCodeAt(i) === 45) i++;
      const c = text.charCodeAt(i);
      if (c === 48) i++;
      else if (!(c >= 49 && c <= 57) || !digits()) return false;
      if (text.charCodeAt(i) === 46) {
        i++;
        if (!digits()) return false;
      }
      const e = text.charCodeAt(i);
      if (e === 101 || e === 69) {
        i++;
        const sign = text.charCodeAt(i);
        if (sign === 43 || sign === 45) i++;
        if (!digits()) return false;
      }
      return true;
    };
    const word = (w) => {
      for (let k = 0; k < w.length; k++, i++) if (text.charCodeAt(i) !== w.charCodeAt(k)) return false;
      return true;
    };
    // A value at i: a scalar is read whole; a container is opened (its members follow).
    const value = () => {
      const c = text.charCodeAt(i);
      if (c === 34) return string();
      if (c === 45 || (c >= 48 && c <= 57)) return number();
      if (c === 116) return word('true');
      if (c === 102) return word('false');
      if (c === 110) return word('null');
      if (c === 91 || c === 123) {
        stack.push(c === 91 ? 1 : 2);
        i++;
        return true;
      }
      return false;
    };
    // After "{" or ",": a key, ":" and the start of its value.
    const member = () => {
      if (text.charCodeAt(i) !== 34 || !string()) return false;
      skipSpace();
      if (text.charCodeAt(i) !== 58) return false;
      i++;
      skipSpace();
      return value();
    };

    skipSpace();
    if (!value()) return Math.min(i, n);
    let opened = stack.length > 0; // a container just opened: it may close at once
    while (stack.length) {
      skipSpace();
      const kind = stack[stack.length - 1];
      const c = text.charCodeAt(i);
      if (opened && (c === 93 || c === 125)) {
        if (c !== (kind === 1 ? 93 : 125)) return i;
        stack.pop();
        i++;
        opened = false;
        continue;
      }
      if (opened) {
        const depth = stack.length;
        if (!(kind === 1 ? value() : member())) return Math.min(i, n);
        opened = stack.length > depth;
        continue;
      }
      if (c === 44) {
        i++;
        skipSpace();
        const depth = stack.length;
        if (!(kind === 1 ? value() : member())) return Math.min(i, n);
        opened = stack.length > depth;
        continue;
      }
      if (c === (kind === 1 ? 93 : 125)) {
        stack.pop();
        i++;
        continue;
      }
      return Math.min(i, n);
    }
    skipSpace();
    return i < n ? i : -1;
  }

  // Line (1-based, counting line feeds before the position) and column (the position minus
  // the index of the last line feed before it) of a position in `text`.
  function lineColumn(text, position) {
    const pos = Math.min(position, text.length);
    let line = 1;
    let lastLf = -1;
    for (let i = text.indexOf('\n'); i >= 0 && i < pos; i = text.indexOf('\n', i + 1)) {
      line++;
      lastLf = i;
    }
    return { line, column: pos - lastLf };
  }

  // Where the first fault of text the parser refused lies: found by the scanner; the
  // parser's own "position N" only if the scanner saw none.
  function errorPosition(text, message) {
    const fault = jsonFaultAt(text);
    if (fault >= 0) return lineColumn(text, fault);
    const m = /position\s+(\d+)/i.exec(message);
    return m ? lineColumn(text, Number(m[1])) : { line: null, column: null };
  }

  function parseJson(text) {
    const source = typeof text === 'string' ? text : '';
    if (source.trim() === '') return { ok: false, reason: 'empty', message: 'empty', line: null, column: null };
    let value;
    try {
      value = JSON.parse(source);
    } catch (e) {
      const message = e && typeof e.message === 'string' ? e.message : String(e);
      const at = errorPosition(source, message);
      return { ok: false, reason: at.line === null ? 'parse' : 'parse-at', message, line: at.line, column: at.column };
    }
    return checkedValue(value);
  }

  // A parsed value as the viewer takes it, or why its shape is refused.
  function checkedValue(value) {
    let shape;
    try {
      shape = checkShape(value);
    } catch (_) {
      shape = 'too-deep';
    }
    if (shape) return { ok: false, reason: shape, message: shape, line: null, column: null };
    return { ok: true, value };
  }

  // The JSON parse in steps, with the result `parseJson` answers: `step(chars)` goes on for
  // about that many characters more and answers the result once the text is done (null before),
  // so a page can spread a document of megabytes over several turns. Containers are assembled
  // here and each scalar is handed to the engine's parser, which decides on its validity and
  // value; a text this walk does not follow to its end (a fault, or nesting deeper than it
  // keeps) is parsed whole by `parseJson`, which then says what and where the fault is.
  const STEP_DEPTH = 512;
  const STEP_PIECE = 1 << 16;
  function jsonParser(text) {
    const source = typeof text === 'string' ? text : '';
    const n = source.length;
    const whole = () => {
      const r = parseJson(source);
      return { step: () => r };
    };
    if (source.trim() === '') return whole();
    let i = 0;
    let done = null;
    // Frames of open containers: the container, whether it is an array, the key of the member
    // being read, and whether a member is awaited.
    const stack = [];
    let root;
    const skipSpace = () => {
      for (let c = source.charCodeAt(i); c === 32 || c === 9 || c === 10 || c === 13; c = source.charCodeAt(++i));
    };
    // The end of the string whose opening quote is at `at` (the index after its closing quote),
    // or -1 when it does not end.
    const stringEnd = (at) => {
      let q = at;
      for (;;) {
        q = source.indexOf('"', q + 1);
        if (q < 0) return -1;
        let slashes = 0;
        for (let b = q - 1; source.charCodeAt(b) === 92; b--) slashes++;
        if (slashes % 2 === 0) return q + 1;
      }
    };
    // A scalar at i, read and stepped over; undefined at a fault.
    const scalar = () => {
      const c = source.charCodeAt(i);
      let end;
      if (c === 34) {
        end = stringEnd(i);
        if (end < 0) return undefined;
      } else {
        end = i;
        for (let k = source.charCodeAt(end); (k >= 48 && k <= 57) || k === 45 || k === 43 || k === 46 || k === 101 || k === 69 ||
          (k >= 97 && k <= 122); k = source.charCodeAt(++end));
        if (end === i) return undefined;
      }
      return piece(end);
    };
    // The engine's parse of the text from i to `end`, stepped over; undefined at a fault (no
    // JSON value is undefined).
    const piece = (end) => {
      let v;
      try {
        v = JSON.parse(source.slice(i, end));
      } catch (_) {
        return undefined;
      }
      i = end;
      return v;
    };
    const put = (value) => {
      const top = stack[stack.length - 1];
      if (!top) {
        root = value;
        return;
      }
      if (top.array) top.value.push(value);
      else if (top.key === '__proto__') Object.defineProperty(top.value, top.key, { value, writable: true, enumerable: true, configurable: true });
      else top.value[top.key] = value;
    };
    // The end of the container opening at `at` (the index after its closing bracket), or -1
    // when it is longer than `most` characters or does not end. The brackets are only counted:
    // the engine's parse of the piece decides whether they match.
    const containerEnd = (at, most) => {
      const last = Math.min(n, at + most);
      let depth = 0;
      for (let j = at; j < last; j++) {
        const c = source.charCodeAt(j);
        if (c === 34) {
          const e = stringEnd(j);
          if (e < 0) return -1;
          j = e - 1;
        } else if (c === 91 || c === 123) {
          depth++;
        } else if (c === 93 || c === 125) {
          if (--depth === 0) return j + 1;
        }
      }
      return -1;
    };
    // A value at i: a scalar, or a container of at most STEP_PIECE characters, is read whole by
    // the engine's parser; a larger container is opened. False at a fault.
    const value = () => {
      const c = source.charCodeAt(i);
      if (c === 91 || c === 123) {
        const end = containerEnd(i, STEP_PIECE);
        if (end > 0) {
          const v = piece(end);
          if (v === undefined) return false;
          put(v);
          return true;
        }
        if (stack.length >= STEP_DEPTH) return false;
        const frame = { value: c === 91 ? [] : {}, array: c === 91, key: null, fresh: true };
        put(frame.value);
        stack.push(frame);
        i++;
        return true;
      }
      const v = scalar();
      if (v === undefined) return false;
      put(v);
      return true;
    };
    // The key of an object's member and its colon, at i. False at a fault.
    const key = (frame) => {
      if (source.charCodeAt(i) !== 34) return false;
      const k = scalar();
      if (typeof k !== 'string') return false;
      skipSpace();
      if (source.charCodeAt(i) !== 58) return false;
      i++;
      skipSpace();
      frame.key = k;
      return true;
    };
    const finish = () => {
      skipSpace();
      if (i < n) return parseJson(source);
      return checkedValue(root);
    };
    // One move of the walk: false at a fault.
    const move = () => {
      skipSpace();
      const top = stack[stack.length - 1];
      const c = source.charCodeAt(i);
      const close = top.array ? 93 : 125;
      if (top.fresh) {
        top.fresh = false;
        if (c === close) {
          stack.pop();
          i++;
          return true;
        }
        if (!top.array && !key(top)) return false;
        return value();
      }
      if (c === close) {
        stack.pop();
        i++;
        return true;
      }
      if (c !== 44) return false;
      i++;
      skipSpace();
      if (!top.array && !key(top)) return false;
      return value();
    };
    skipSpace();
    if (!value()) return whole();
    return {
      step(chars) {
        if (done) return done;
        const until = i + Math.max(1, chars || 0);
        while (stack.length && i < until) {
          if (!move()) {
            done = parseJson(source);
            return done;
          }
        }
        if (stack.length) return null;
        done = finish();
        return done;
      },
    };
  }

  // The values of the first part of a JSON text whose end is not read yet: the text is cut after
  // its last whole member (before a comma, or after a closing bracket) and the containers still
  // open there are closed, so the tree can show what is in while the rest is read. A fault in
  // the part, or a part without one whole member, answers what `parseJson` answers for it.
  function parseJsonPrefix(text) {
    const source = typeof text === 'string' ? text : '';
    const open = []; // the closing character of each container open at i
    let cut = -1;
    // Only opening brackets follow the last cut, so the containers open at the cut are the first
    // `depth` of those open at the end.
    let depth = 0;
    for (let i = 0; i < source.length; i++) {
      const c = source.charCodeAt(i);
      if (c === 34) {
        for (i++; i < source.length; i++) {
          const s = source.charCodeAt(i);
          if (s === 92) i++;
          else if (s === 34) break;
        }
      } else if (c === 91 || c === 123) {
        open.push(c === 91 ? ']' : '}');
      } else if (c === 93 || c === 125) {
        open.pop();
        if (open.length === 0) return parseJson(source);
        cut = i + 1;
        depth = open.length;
      } else if (c === 44 && open.length > 0) {
        cut = i;
        depth = open.length;
      }
    }
    if (cut < 0) return parseJson(source);
    return parseJson(source.slice(0, cut) + open.slice(0, depth).reverse().join(''));
  }

  // ---- Delimited text ---------------------------------------------------------------------
  const QUOTE = 34;
  const LF = 10;
  const CR = 13;
  const CANDIDATES = [',', ';', '\t'];

  function isBlank(s) {
    return s.trim() === '';
  }

  // One small state machine per candidate; the score is how many of the first 20 non-empty
  // records share the most common field count above one.
  function sniffDelimiter(text) {
    const source = typeof text === 'string' ? text : '';
    let best = ',';
    let bestScore = 0;
    for (const delim of CANDIDATES) {
      const d = delim.charCodeAt(0);
      const counts = new Map();
      let records = 0;
      let fields = 1;
      let inQuotes = false;
      let atFieldStart = true;
      let content = false;
      const endRecord = () => {
        if (content) {
          records++;
          if (fields > 1) counts.set(fields, (counts.get(fields) || 0) + 1);
        }
        fields = 1;
        atFieldStart = true;
        content = false;
      };
      for (let i = 0; i < source.length && records < LIMITS.CSV_SNIFF_LINES; i++) {
        const c = source.charCodeAt(i);
        if (inQuotes) {
          content = true;
          if (c === QUOTE) {
            if (source.charCodeAt(i + 1) === QUOTE) i++;
            else inQuotes = false;
          }
          continue;
        }
        if (c === LF || c === CR) {
          endRecord();
          continue;
        }
        if (c === d) {
          fields++;
          atFieldStart = true;
          continue;
        }
        if (c === QUOTE && atFieldStart) {
          inQuotes = true;
          content = true;
          atFieldStart = false;
          continue;
        }
        atFieldStart = false;
        if (c !== 32 && c !== 9 && c !== 12 && c !== 11) content = true;
      }
      if (records < LIMITS.CSV_SNIFF_LINES) endRecord();
      let score = 0;
      for (const n of counts.values()) score = Math.max(score, n);
      if (score > bestScore) {
        best = delim;
        bestScore = score;
      }
    }
    return best;
  }

  // The delimited parse in steps: `step(chars)` goes on for about that many characters more
  // and answers the result once the text is done (null before), so a page can spread a large
  // table over several turns.
  function delimitedParser(text, options) {
    const opts = options || {};
    const source = typeof text === 'string' ? text : '';
    if (isBlank(source)) return { step: () => ({ ok: false, reason: 'empty' }) };
    const delimiter = CANDIDATES.includes(opts.delimiter) ? opts.delimiter : sniffDelimiter(source);
    const d = delimiter.charCodeAt(0);
    const { CSV_ROWS, CSV_COLS, CSV_CELL_CHARS } = LIMITS;
    const rows = [];
    let totalRows = 0;
    let maxFields = 0;
    let rowsTruncated = false;
    let colsTruncated = false;
    let cellsTruncated = false;

    let row = [];
    let fields = 0;
    let cell = '';
    let cellLength = 0;
    let inQuotes = false;
    let atFieldStart = true;
    let keep = true; // the current row is among the first CSV_ROWS
    const n = source.length;

    const append = (piece) => {
      if (!keep || fields >= CSV_COLS || piece === '') return;
      const room = CSV_CELL_CHARS - cellLength;
      if (room <= 0) {
        cellsTruncated = true;
        return;
      }
      if (piece.length > room) {
        cell += piece.slice(0, room);
        cellLength = CSV_CELL_CHARS;
        cellsTruncated = true;
      } else {
        cell += piece;
        cellLength += piece.length;
      }
    };
    // The text of a cell from `from` to `to`, cut only for a cell that is kept: the rows past the
    // first CSV_ROWS are only counted, and cutting each of their cells out took about a third of
    // a large table's parse.
    const appendPart = (from, to) => {
      if (keep && fields < CSV_COLS && to > from) append(source.slice(from, to));
    };
    const endField = () => {
      if (keep && fields < CSV_COLS) row.push(cell);
      fields++;
      cell = '';
      cellLength = 0;
      atFieldStart = true;
    };
    const endRow = () => {
      endField();
      if (fields > CSV_COLS) colsTruncated = true;
      maxFields = Math.max(maxFields, fields);
      totalRows++;
      if (keep) rows.push(row);
      row = [];
      fields = 0;
      if (totalRows >= CSV_ROWS) keep = false;
    };

    let i = 0;
    let quoteAt = 0; // the next quote at or after a quoted field's text, once looked for
    let segment = 0; // start of plain text not yet appended
    let result = null;
    const finish = () => {
      appendPart(segment, n);
      // A trailing row without a final line end is kept; a final line end adds no empty row.
      if (fields > 0 || !atFieldStart) endRow();
      if (totalRows > CSV_ROWS) rowsTruncated = true;
      const totalCols = Math.min(maxFields, CSV_COLS);
      for (const r of rows) while (r.length < totalCols) r.push('');
      return { ok: true, delimiter, rows, totalRows, totalCols, rowsTruncated, colsTruncated, cellsTruncated };
    };
    const step = (chars) => {
      if (result) return result;
      const stop = Math.min(n, i + Math.max(1, chars));
      scan(stop);
      if (i >= n) result = finish();
      return result;
    };
    const scan = (stop) => {
      while (i < stop) {
        const c = source.charCodeAt(i);
        if (inQuotes) {
          if (c === QUOTE) {
            appendPart(segment, i);
            if (source.charCodeAt(i + 1) === QUOTE) {
              append('"');
              i += 2;
            } else {
              inQuotes = false;
              i++;
            }
            segment = i;
            continue;
          }
          // Straight to the quote that may end the field, within the step.
          if (quoteAt <= i) {
            quoteAt = source.indexOf('"', i + 1);
            if (quoteAt < 0) quoteAt = n;
          }
          i = Math.min(quoteAt, stop);
          continue;
        }
        if (c === d || c === LF || c === CR) {
          appendPart(segment, i);
          if (c === d) {
            endField();
            i++;
          } else {
            endRow();
            i += c === CR && source.charCodeAt(i + 1) === LF ? 2 : 1;
          }
          segment = i;
          continue;
        }
        if (c === QUOTE && atFieldStart) {
          inQuotes = true;
          atFieldStart = false;
          i++;
          segment = i;
          continue;
        }
        atFieldStart = false;
        i++;
      }
    };
    return { step };
  }

  function parseDelimited(text, options) {
    return delimitedParser(text, options).step(Infinity);
  }

  // ---- Hex dump ---------------------------------------------------------------------------
  function hex2(b) {
    return (b < 16 ? '0' : '') + b.toString(16);
  }

  function hexLine(bytes, start, end, address) {
    const cols = LIMITS.HEX_COLS;
    const slots = [];
    let ascii = '';
    for (let k = 0; k < cols; k++) {
      const at = start + k;
      if (at < end) {
        const b = bytes[at];
        slots.push(hex2(b));
        ascii += b >= 0x20 && b <= 0x7e ? String.fromCharCode(b) : '.';
      } else {
        slots.push('  ');
      }
    }
    return address.toString(16).padStart(8, '0') + '  ' + slots.join(' ') + '  |' + ascii + '|';
  }

  function asBytes(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return new Uint8Array(0);
  }

  function formatHex(input, options) {
    const opts = options || {};
    const bytes = asBytes(input);
    const offset = Number.isFinite(opts.offset) && opts.offset > 0 ? Math.floor(opts.offset) : 0;
    const limit = Number.isFinite(opts.limit) && opts.limit >= 0 ? Math.floor(opts.limit) : LIMITS.HEX_BYTES;
    const shown = Math.min(bytes.length, limit);
    const lines = [];
    for (let i = 0; i < shown; i += LIMITS.HEX_COLS) {
      lines.push(hexLine(bytes, i, shown, offset + i));
    }
    return { lines, shownBytes: shown, totalBytes: bytes.length, truncated: shown < bytes.length };
  }

  window.AppFileViews = Object.freeze({
    LIMITS,
    isBinaryName,
    parseJson,
    parseJsonPrefix,
    jsonParser,
    jsonFaultAt,
    sniffDelimiter,
    parseDelimited,
    delimitedParser,
    formatHex,
  });
})();
