// Text decoding of file contents (AppTextCodec): the backend hands files over as raw bytes, so
// the page decodes them itself and can switch the encoding of an open file without reading it
// again. Pure: no page access, never throws, never produces markup.
(function () {
  'use strict';

  const KNOWN = ['utf-8', 'utf-16le', 'utf-16be', 'gb18030'];
  const REPLACEMENT = '\uFFFD';

  function makeDecoder(encoding, fatal) {
    try {
      return new TextDecoder(encoding, { fatal: !!fatal });
    } catch (_) {
      return null;
    }
  }

  // Which of the known encodings the webview's standard decoder accepts.
  function supportedEncodings() {
    const out = {};
    for (const enc of KNOWN) out[enc] = makeDecoder(enc, false) !== null;
    return out;
  }

  function asBytes(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return new Uint8Array(0);
  }

  function result(fields) {
    return Object.assign({
      text: '',
      encoding: 'unknown',
      bom: false,
      binary: false,
      supported: false,
      truncatedChar: false,
      unsupported: false,
      lossy: false,
    }, fields);
  }

  function startsWith(bytes, prefix) {
    if (bytes.length < prefix.length) return false;
    for (let i = 0; i < prefix.length; i++) if (bytes[i] !== prefix[i]) return false;
    return true;
  }

  const BOM_UTF8 = [0xef, 0xbb, 0xbf];
  const BOM_UTF16LE = [0xff, 0xfe];
  const BOM_UTF16BE = [0xfe, 0xff];
  const BOM_UTF32LE = [0xff, 0xfe, 0x00, 0x00];
  const BOM_UTF32BE = [0x00, 0x00, 0xfe, 0xff];

  // The byte counts the binary test and the UTF-16 guess rest on, added up over bytes[from, to):
  // NULs at even and at odd places, and control bytes other than the usual text ones. Kept
  // apart from the verdicts so a large input can be counted a slice at a time.
  const freshCounts = () => ({ evenNul: 0, oddNul: 0, control: 0 });
  function countBytes(bytes, from, to, counts) {
    for (let i = from; i < to; i++) {
      const b = bytes[i];
      if (b >= 0x20) continue;
      if (b === 0) {
        if (i & 1) counts.oddNul++;
        else counts.evenNul++;
      } else if (b !== 0x09 && b !== 0x0a && b !== 0x0c && b !== 0x0d && b !== 0x1b) {
        counts.control++;
      }
    }
    return counts;
  }

  // NULs of at least 1% (or any NUL in a short input), else control bytes of at least 30%.
  function binaryByCounts(counts, n) {
    const nul = counts.evenNul + counts.oddNul;
    if (nul > 0 && (nul * 100 >= n || n < 32)) return true;
    return counts.control * 10 >= n * 3;
  }

  function looksBinary(bytes) {
    const n = bytes.length;
    if (n === 0) return false;
    return binaryByCounts(countBytes(bytes, 0, n, freshCounts()), n);
  }

  // The byte order NULs in every other place suggest for a text without a mark, or null.
  function utf16ByCounts(counts, n) {
    if (n < 4 || n % 2 !== 0) return null;
    const pairs = n / 2;
    const be = counts.evenNul / pairs;
    const le = counts.oddNul / pairs;
    if (be >= 0.4 && le <= 0.1) return 'utf-16be';
    if (le >= 0.4 && be <= 0.1) return 'utf-16le';
    return null;
  }

  function hasNul(bytes) {
    return bytes.indexOf(0) !== -1;
  }

  function lenient(encoding, bytes) {
    const d = makeDecoder(encoding, false);
    if (!d) return null;
    return d.decode(bytes);
  }

  function strict(bytes) {
    const d = makeDecoder('utf-8', true);
    if (!d) return null;
    try {
      return d.decode(bytes);
    } catch (_) {
      return null;
    }
  }

  // Length of a trailing, incomplete UTF-8 sequence (1 to 3 bytes), or 0.
  function cutTailLength(bytes) {
    const n = bytes.length;
    let cont = 0;
    while (cont < 3 && cont < n && (bytes[n - 1 - cont] & 0xc0) === 0x80) cont++;
    const at = n - 1 - cont;
    if (at < 0) return 0;
    const lead = bytes[at];
    let need = 0;
    if (lead >= 0xc2 && lead <= 0xdf) need = 2;
    else if (lead >= 0xe0 && lead <= 0xef) need = 3;
    else if (lead >= 0xf0 && lead <= 0xf4) need = 4;
    const have = cont + 1;
    return need > 0 && have < need ? have : 0;
  }

  // Strict UTF-8; a cut prefix may lose one incomplete character at its end.
  function strictWithCutTail(bytes, truncated) {
    const whole = strict(bytes);
    if (whole !== null) return { text: whole, truncatedChar: false };
    if (!truncated) return null;
    const cut = cutTailLength(bytes);
    if (cut === 0) return null;
    const part = strict(bytes.subarray(0, bytes.length - cut));
    return part === null ? null : { text: part, truncatedChar: true };
  }

  function countControls(text) {
    let n = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c < 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d) n++;
    }
    return n;
  }

  function guessUtf16(bytes) {
    const encoding = utf16ByCounts(countBytes(bytes, 0, bytes.length, freshCounts()), bytes.length);
    if (!encoding) return null;
    const text = lenient(encoding, bytes);
    if (text === null) return null;
    if (countControls(text) * 10 > text.length) return null;
    return { encoding, text };
  }

  function lossyText(text) {
    return text.indexOf(REPLACEMENT) !== -1;
  }

  // UTF-8 (strictly, with the cut-tail repair); failure keeps a replacement-character text.
  function decodeUtf8(bytes, truncated, bom) {
    const supported = makeDecoder('utf-8', false) !== null;
    const ok = strictWithCutTail(bytes, truncated);
    if (ok) return result({ text: ok.text, encoding: 'utf-8', bom, supported, truncatedChar: ok.truncatedChar });
    const text = lenient('utf-8', bytes);
    return result({ text: text || '', encoding: 'utf-8', bom, supported, lossy: true, unsupported: !supported });
  }

  function decodeLenient(encoding, bytes) {
    const text = lenient(encoding, bytes);
    if (text === null) {
      const fallback = lenient('utf-8', bytes) || '';
      return result({ text: fallback, encoding, supported: false, unsupported: true, lossy: true });
    }
    return result({ text, encoding, supported: true, lossy: lossyText(text) });
  }

  function binaryResult() {
    return result({ binary: true, unsupported: true, lossy: true });
  }

  function decodeAuto(bytes, truncated) {
    if (bytes.length === 0) return result({ encoding: 'utf-8', supported: makeDecoder('utf-8', false) !== null });
    // UTF-32 first: its little-endian mark begins like the UTF-16 one.
    if (startsWith(bytes, BOM_UTF32LE) || startsWith(bytes, BOM_UTF32BE)) {
      return result({ encoding: 'unknown', unsupported: true });
    }
    if (startsWith(bytes, BOM_UTF8)) return decodeUtf8(bytes.subarray(3), truncated, true);
    if (startsWith(bytes, BOM_UTF16LE)) return decodeLenient('utf-16le', bytes.subarray(2));
    if (startsWith(bytes, BOM_UTF16BE)) return decodeLenient('utf-16be', bytes.subarray(2));
    const guess = guessUtf16(bytes);
    if (guess) return result({ text: guess.text, encoding: guess.encoding, supported: true, lossy: lossyText(guess.text) });
    if (looksBinary(bytes)) return binaryResult();
    const ok = strictWithCutTail(bytes, truncated);
    if (ok) return result({ text: ok.text, encoding: 'utf-8', supported: true, truncatedChar: ok.truncatedChar });
    return result({ text: lenient('utf-8', bytes) || '', encoding: 'unknown', unsupported: true, lossy: true });
  }

  function decode(input, options) {
    const opts = options || {};
    const bytes = asBytes(input);
    const truncated = opts.truncated === true;
    const encoding = typeof opts.encoding === 'string' ? opts.encoding : 'auto';
    try {
      if (encoding === 'utf-8') {
        const bom = startsWith(bytes, BOM_UTF8);
        const rest = bom ? bytes.subarray(3) : bytes;
        if (hasNul(rest) || looksBinary(rest)) return Object.assign(binaryResult(), { bom });
        return decodeUtf8(rest, truncated, bom);
      }
      if (encoding === 'utf-16le') {
        return decodeLenient('utf-16le', startsWith(bytes, BOM_UTF16LE) ? bytes.subarray(2) : bytes);
      }
      if (encoding === 'utf-16be') {
        return decodeLenient('utf-16be', startsWith(bytes, BOM_UTF16BE) ? bytes.subarray(2) : bytes);
      }
      if (encoding === 'gb18030') return decodeLenient('gb18030', bytes);
      return decodeAuto(bytes, truncated);
    } catch (_) {
      return result({ encoding: 'unknown', unsupported: true, lossy: true });
    }
  }

  // The automatic decoding of `decode` spread over turns for a large input: its scans and the
  // strict UTF-8 decoding go a slice at a time (the decoder streams across slices), and
  // `stale()` ends each turn, answering whether the caller still wants the text. Answers what
  // `decode` answers, or null once `stale()` said so. What this does not finish in slices (an
  // input that may be UTF-16, or one that is not strict UTF-8) is decoded by `decode` in one go.
  const SLICE_BYTES = 1 << 20;
  const TURN_MS = 8;
  async function decodeInTurns(input, options, stale) {
    const opts = options || {};
    const bytes = asBytes(input);
    const auto = typeof opts.encoding !== 'string' || opts.encoding === 'auto';
    if (!auto || bytes.length <= SLICE_BYTES || typeof TextDecoder !== 'function') return decode(input, options);
    const whole = () => decode(input, options);
    if (startsWith(bytes, BOM_UTF32LE) || startsWith(bytes, BOM_UTF32BE) || startsWith(bytes, BOM_UTF16LE) ||
      startsWith(bytes, BOM_UTF16BE)) return whole();
    const bom = startsWith(bytes, BOM_UTF8);
    const body = bom ? bytes.subarray(3) : bytes;
    let end = performance.now() + TURN_MS;
    const turn = async () => {
      if (performance.now() < end) return false;
      if (await stale()) return true;
      end = performance.now() + TURN_MS;
      return false;
    };
    if (!bom) {
      // The counts of the UTF-16 guess and of the binary test, in one pass.
      const counts = freshCounts();
      const n = body.length;
      for (let from = 0; from < n; from += SLICE_BYTES) {
        if (await turn()) return null;
        countBytes(body, from, Math.min(n, from + SLICE_BYTES), counts);
      }
      if (utf16ByCounts(counts, n)) return whole();
      if (binaryByCounts(counts, n)) return binaryResult();
    }
    const decoder = makeDecoder('utf-8', true);
    if (!decoder) return whole();
    const parts = [];
    try {
      for (let from = 0; from < body.length; from += SLICE_BYTES) {
        if (await turn()) return null;
        parts.push(decoder.decode(body.subarray(from, Math.min(body.length, from + SLICE_BYTES)), { stream: true }));
      }
      parts.push(decoder.decode());
    } catch (_) {
      return whole();
    }
    if (await turn()) return null;
    return result({ text: parts.join(''), encoding: 'utf-8', bom, supported: true, truncatedChar: false });
  }

  window.AppTextCodec = Object.freeze({ decode, decodeInTurns, supportedEncodings, looksBinary });
})();
