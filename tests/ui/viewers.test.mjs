// Pure logic of the file page and its viewers under Node: the page's path rules, text
// decoding, the JSON walk, the CSV parser and its delimiter guess, the hex dump, the PDF
// helpers, the diagram viewer's geometry, the code-colouring rules, the reading view's find
// and outline helpers, and the Markdown renderer on hostile input. The real window runs the
// same scripts in the e2e suite.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FILES_PAGE_SCRIPTS, fakeDocument, loadScripts, makeShell } from './stub-shell.mjs';

const MODULES = ['markdown.js', 'md-reading.js', 'code-highlight.js', 'mermaid-zoom.js', 'text-codec.js', 'text-lines.js',
  'file-views.js', 'pdf-reading.js'];

function load(extra = []) {
  return loadScripts(['bridge.js', 'i18n.js', 'ui.js', ...MODULES, ...extra], {
    shell: makeShell({}).shell,
    extra: { document: fakeDocument(), localStorage: { getItem: () => null, setItem() {} } },
  });
}

const win = load(['remote-path.js', ...FILES_PAGE_SCRIPTS]);
const { AppTextCodec: Codec, AppFileViews: Views, AppPdfReading: Pdf, AppMermaidZoom: Zoom,
  AppCodeHighlight: Code, AppMdReading: Reading, AppMarkdown: Md, AppTextLines: Lines } = win;
const plain = (v) => JSON.parse(JSON.stringify(v));
const bytes = (...b) => new Uint8Array(b);
const utf8 = (s) => new TextEncoder().encode(s);

// ---- Page path rules ---------------------------------------------------------------------------
test('the page normalizes, joins and splits paths as the tree compares them', () => {
  const F = win.App.files;
  for (const [input, want] of [['', '/'], ['/', '/'], ['a/b', '/a/b'], ['/a//b/./c/', '/a/b/c'], ['/a/../../b', '/b'],
    ['/..', '/'], ['/a/b/..', '/a']]) {
    assert.equal(F.normalizeRemote(input), want, input);
  }
  assert.equal(F.join('/', 'x'), '/x');
  assert.equal(F.join('/a', 'x'), '/a/x');
  assert.equal(F.join('/a/', 'x'), '/a/x');
  for (const [input, want] of [['/a/b', '/a'], ['/a', '/'], ['a', '/'], ['/', '/']]) assert.equal(F.dirname(input), want, input);
  assert.equal(F.basename('/a/b.txt'), 'b.txt');
  assert.equal(F.basename('/'), '');
});

test('a path is under a root only at a piece boundary, and "/" holds every path', () => {
  const F = win.App.files;
  const cases = [['/', '/etc', true], ['/home/u', '/home/u', true], ['/home/u', '/home/u/x', true],
    ['/home/u', '/home/user', false], ['/home/u/', '/home/u/x/../y', true], ['/a', '/b', false]];
  for (const [root, path, want] of cases) assert.equal(F.isUnder(root, path, 'conn-1'), want, `${root} ${path}`);
});

test('typed paths are taken as typed, except on a local Windows target', () => {
  const F = win.App.files;
  const state = win.App.state;
  state.appInfo = { platform: 'linux' };
  assert.equal(F.inputToVirtual('C:\\Users\\me ', 'local'), 'C:\\Users\\me ');
  assert.equal(F.inputToVirtual(' /tmp/x ', 'local'), ' /tmp/x ');
  assert.equal(F.displayPath('/C:/Users', 'local'), '/C:/Users');
  state.appInfo = { platform: 'windows' };
  assert.equal(F.inputToVirtual('C:\\Users\\me ', 'local'), '/C:/Users/me');
  assert.equal(F.inputToVirtual('C:\\Users\\me ', 'conn-1'), 'C:\\Users\\me ');
  assert.equal(F.displayPath('/C:/Users', 'local'), 'C:/Users');
  assert.equal(F.displayPath('/C:', 'local'), 'C:');
  assert.equal(F.isUnder('/C:/Users', '/c:/users/ME', 'local'), true);
  assert.equal(F.isUnder('/C:/Users', '/c:/users/ME', 'conn-1'), false);
  state.appInfo = { platform: 'linux' };
});

test('image references resolve against the document\'s folder; schemes and empty ones give nothing', () => {
  const F = win.App.files;
  const cases = [
    ['/docs/guide/x.md', '../img/a.png', '/docs/img/a.png'],
    ['/docs/x.md', 'a%20b.png?v=1#top', '/docs/a b.png'],
    ['/docs/x.md', '/abs/p.png', '/abs/p.png'],
    ['/docs/x.md', '../../../../etc/p.png', '/etc/p.png'],
    ['/docs/x.md', 'https://example.com/a.png', null],
    ['/docs/x.md', 'data:image/png;base64,AAAA', null],
    ['/docs/x.md', '  #frag', null],
    ['/docs/x.md', '%E0%A4%A.png', '/docs/%E0%A4%A.png'],
  ];
  for (const [doc, ref, want] of cases) assert.equal(F.resolveRemoteImage(doc, ref), want, ref);
  assert.equal(F.mimeFor('notes.svg'), 'image/svg+xml');
  assert.equal(F.mimeFor('archive.pdf.txt'), null);
  assert.equal(F.mimeFor('a.JPEG'), 'image/jpeg');
  assert.equal(F.structuredKind('/x/data.TSV'), 'csv');
  assert.equal(F.structuredKind('/x/.json'), 'json');
  assert.equal(F.structuredKind('/x/a.json.bak'), null);
});

// ---- Text decoding -----------------------------------------------------------------------------
test('automatic decoding follows the marks, the UTF-16 guess, the binary test and strict UTF-8', () => {
  const text200 = new Uint8Array(200).fill(0x61);
  text200[100] = 0;
  const text20 = new Uint8Array(20).fill(0x61);
  text20[3] = 0;
  const cases = [
    ['UTF-32 mark', bytes(0xff, 0xfe, 0, 0, 0x41, 0, 0, 0), {}, { encoding: 'unknown', unsupported: true, binary: false, text: '' }],
    ['UTF-16LE mark', bytes(0xff, 0xfe, 0x41, 0), {}, { encoding: 'utf-16le', text: 'A', bom: false }],
    ['UTF-16BE mark', bytes(0xfe, 0xff, 0, 0x42), {}, { encoding: 'utf-16be', text: 'B' }],
    ['UTF-8 mark', bytes(0xef, 0xbb, 0xbf, 0x68, 0x69), {}, { encoding: 'utf-8', text: 'hi', bom: true }],
    ['UTF-16LE guess', bytes(0x41, 0, 0x42, 0, 0x43, 0, 0x44, 0), {}, { encoding: 'utf-16le', text: 'ABCD' }],
    ['odd length: no guess', bytes(0x41, 0, 0x42, 0, 0x43, 0, 0x44, 0, 0x45), {}, { binary: true }],
    ['short with a NUL', text20, {}, { binary: true, unsupported: true, lossy: true }],
    ['0.5% NUL', text200, {}, { encoding: 'utf-8', binary: false, lossy: false }],
    ['cut tail of a truncated read', bytes(0x61, 0xe4, 0xb8), { truncated: true }, { encoding: 'utf-8', text: 'a', truncatedChar: true }],
    ['cut tail of a complete read', bytes(0x61, 0xe4, 0xb8), {}, { encoding: 'unknown', lossy: true, unsupported: true }],
    ['GB18030 is never detected', bytes(0xd6, 0xd0, 0xce, 0xc4), {}, { encoding: 'unknown', lossy: true }],
    ['chosen GB18030', bytes(0xd6, 0xd0, 0xce, 0xc4), { encoding: 'gb18030' }, { encoding: 'gb18030', text: '中文', lossy: false }],
    ['chosen UTF-8 refuses a NUL', text200, { encoding: 'utf-8' }, { binary: true, unsupported: true, lossy: true }],
    ['chosen UTF-16LE drops only its mark', bytes(0xff, 0xfe, 0x41, 0), { encoding: 'utf-16le' }, { encoding: 'utf-16le', text: 'A' }],
    ['empty', bytes(), {}, { encoding: 'utf-8', text: '', binary: false }],
    ['not bytes', 'text', {}, { encoding: 'utf-8', text: '' }],
    ['control-heavy bytes', bytes(1, 2, 3, 4, 5, 6, 7, 8, 0x61, 0x62), {}, { binary: true }],
  ];
  for (const [name, input, options, want] of cases) {
    const got = Codec.decode(input, options);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${name}: ${k}`);
  }
  assert.deepEqual(plain(Codec.supportedEncodings()), { 'utf-8': true, 'utf-16le': true, 'utf-16be': true, gb18030: true });
});

test('decoding a large read over turns answers what decoding it in one go answers', async () => {
  const MiB = 1 << 20;
  // Text whose characters of two, three and four bytes straddle the decoder's slices.
  const text = utf8('aé中𝄞\n'.repeat(Math.ceil((3 * MiB) / 11)));
  const notStrict = text.slice();
  notStrict[2 * MiB + 5] = 0xff;
  const utf16 = new Uint8Array(2 * MiB + 2).map((_, i) => (i % 2 ? 0 : 0x41));
  const binary = new Uint8Array(2 * MiB).map((_, i) => (i % 50 ? 0x41 : 0));
  const controls = new Uint8Array(2 * MiB).map((_, i) => (i % 2 ? 1 : 0x41));
  const marked = new Uint8Array([0xef, 0xbb, 0xbf, ...text.subarray(0, 2 * MiB)]);
  const cut = text.subarray(0, 2 * MiB + 2);
  const cases = [
    ['strict UTF-8', text, {}],
    ['a byte that is not UTF-8', notStrict, {}],
    ['a UTF-16 guess', utf16, {}],
    ['NULs', binary, {}],
    ['control bytes', controls, {}],
    ['a UTF-8 mark', marked, {}],
    ['a cut tail of a truncated read', cut, { truncated: true }],
    ['a cut tail of a complete read', cut, {}],
    ['a chosen encoding', text, { encoding: 'utf-16le' }],
    ['a small input', utf8('hi'), {}],
  ];
  for (const [name, input, options] of cases) {
    let turns = 0;
    const got = await Codec.decodeInTurns(input, options, async () => {
      turns++;
      return false;
    });
    assert.deepEqual(plain(got), plain(Codec.decode(input, options)), name);
    if (name === 'strict UTF-8') assert.ok(turns > 1, 'a large text is decoded over several turns');
  }
  // A turn that finds the caller gone ends the decoding.
  assert.equal(await Codec.decodeInTurns(text, {}, async () => true), null);
});

test('the source of an encoding is the mark that decided it', () => {
  const F = win.App.files;
  const cases = [
    [bytes(0xef, 0xbb, 0xbf, 0x41), 'bom'],
    [bytes(0xff, 0xfe, 0x41, 0), 'bom'],
    [bytes(0xfe, 0xff, 0, 0x41), 'bom'],
    [bytes(0x41, 0x42), 'detected'],
  ];
  for (const [b, want] of cases) assert.equal(F.encodingSourceForBytes(b, Codec.decode(b)), want);
});

// ---- Structured views --------------------------------------------------------------------------
test('binary names are recognised by their last extension only', () => {
  for (const [name, want] of [['a.EXE', true], ['x.tar', true], ['archive', false], ['name.', false], ['x.exe.txt', false],
    ['/d.zip/readme', false], ['lib.so', true]]) {
    assert.equal(Views.isBinaryName(name), want, name);
  }
});

test('the JSON walk stops at its depth and node bounds and locates parse errors', () => {
  const nested = (n) => '['.repeat(n) + ']'.repeat(n);
  const numbers = (n) => '[' + Array.from({ length: n }, (_, i) => i).join(',') + ']';
  assert.equal(Views.parseJson('  ').reason, 'empty');
  assert.equal(Views.parseJson(nested(64)).ok, true);
  assert.equal(Views.parseJson(nested(65)).reason, 'too-deep');
  assert.equal(Views.parseJson(numbers(20000)).ok, true);
  assert.equal(Views.parseJson(numbers(20001)).reason, 'too-complex');
  assert.equal(Views.parseJson('"just a string"').ok, true);
  const broken = Views.parseJson('{\n  "a": 1,\n  "b": }');
  assert.equal(broken.ok, false);
  assert.deepEqual([broken.reason, broken.line, broken.column], ['parse-at', 3, 8]);
});

test('the first part of a JSON text shows its whole members, cut wherever the read stopped', () => {
  const doc = JSON.stringify([{ id: 1, tags: ['a', 'b,]}'], text: 'say "hi", {ok}' }, { id: 2, tags: [] }, 3], null, 2);
  const value = (n) => {
    const r = Views.parseJsonPrefix(doc.slice(0, n));
    return r.ok ? plain(r.value) : r.reason;
  };
  const cases = [
    // [where the part ends, what the tree shows of it]
    ['[\n  {', 'parse-at'],
    ['"id": 1,', [{ id: 1 }]],
    ['"a",', [{ id: 1, tags: ['a'] }]],
    ['"b,]}"', [{ id: 1, tags: ['a'] }]],
    ['"b,]}"\n    ]', [{ id: 1, tags: ['a', 'b,]}'] }]],
    ['"say "', [{ id: 1, tags: ['a', 'b,]}'] }]],
    ['"id": 2,', [{ id: 1, tags: ['a', 'b,]}'], text: 'say "hi", {ok}' }, { id: 2 }]],
    ['3\n]', [{ id: 1, tags: ['a', 'b,]}'], text: 'say "hi", {ok}' }, { id: 2, tags: [] }, 3]],
  ];
  for (const [end, want] of cases) {
    const n = end === '"say "' ? doc.indexOf('"say \\"') + 6 : doc.indexOf(end) + end.length;
    assert.ok(n >= end.length, `${end} lies in the text`);
    assert.deepEqual(value(n), want, `the part up to ${JSON.stringify(end)}`);
  }
  // A fault in the part is a fault; a part that is the whole is the whole.
  assert.equal(Views.parseJsonPrefix('[1, 2 3, 4').ok, false);
  assert.equal(Views.parseJsonPrefix('[1, 2]]').ok, false);
  assert.equal(Views.parseJsonPrefix('{"a": 1}').ok, true);
  // A deep part takes no more than one pass.
  assert.equal(Views.parseJsonPrefix('[1,'.repeat(60) + '[2').ok, true);
  assert.equal(Views.parseJsonPrefix('[1,'.repeat(70)).reason, 'too-deep');
});

test('a JSON text parsed in steps gives what the whole parse gives, whatever the steps', () => {
  const nested = (n) => '['.repeat(n) + ']'.repeat(n);
  const numbers = (n) => '[' + Array.from({ length: n }, (_, i) => i).join(',') + ']';
  const record = (n) => ({ id: n, name: `item "${n}"\\`, tags: ['a', n % 2 ? null : true], size: -n * 1.5e3, text: 'x'.repeat(n % 7) });
  const big = JSON.stringify({ head: { count: 900 }, rows: Array.from({ length: 900 }, (_, n) => record(n)) }, null, 2);
  const cases = [
    '{}', '[]', ' [ 1 , -2.5e3 , "\\u00e9" , true , false , null ] ', '"a string"', '42', '  ', '\n\t',
    '{"b": 1, "a": 2, "1": 3, "a": 4}', '{"__proto__": {"x": 1}, "y": {"__proto__": 2}}',
    '["a\\\\", "b\\"]", "]"]', '{"k": [{"l": [[], {}]}]}', big,
    nested(64), nested(65), nested(700), numbers(20000), numbers(20001),
    '[1,]', '[01]', '{"a" 1}', '[1 2]', '[nul]', '[1]x', '[tru]', '[1e]', '[-]', '["\\x"]', '{"a": 1,}', '[1, 2',
    '["tab\there"]', '{"a": [1, 2}', '[{"a": 1}, {"b": [}]', '{1: 2}', '[1]]', big.slice(0, -3), big.replace('"id": 500', '"id": 05'),
  ];
  for (const text of cases) {
    const want = Views.parseJson(text);
    for (const chars of [1, 7, 1 << 12, 1 << 20]) {
      const parser = Views.jsonParser(text);
      let got = null;
      let steps = 0;
      while (!got) {
        got = parser.step(chars);
        steps++;
      }
      const label = `${JSON.stringify(text.slice(0, 40))} in steps of ${chars}`;
      assert.deepEqual(plain(got), plain(want), label);
      if (want.ok) {
        assert.deepEqual(Object.keys(got.value), Object.keys(want.value), label);
        assert.equal(Object.getPrototypeOf(got.value), Object.getPrototypeOf(want.value), label);
      }
      if (text === big && chars === 1 << 12) assert.ok(steps > 10, 'a large text takes several steps');
    }
  }
  const own = Views.jsonParser('{"__proto__": {"x": 1}}').step(100).value;
  assert.deepEqual(Object.keys(own), ['__proto__']);
  assert.equal(Object.getPrototypeOf(own), Object.getPrototypeOf(Views.parseJson('{}').value));
});

// The window's engine says nothing of where its parser stopped; Node's sometimes does. The
// same cases run against Node's parser and against one that keeps only a message.
const quietJson = {
  parse(text) {
    try {
      return JSON.parse(text);
    } catch (_) {
      throw new SyntaxError('JSON Parse error: Unexpected token');
    }
  },
  stringify: JSON.stringify,
};
const QuietViews = loadScripts(['file-views.js'], { extra: { JSON: quietJson } }).AppFileViews;

test('a JSON parse failure is located at its first fault, in lines and columns of the text', () => {
  // [text, line, column]: lines count line feeds (a CR is part of its line); the column is
  // 1-based; a text that ends too early is located just past its end.
  const cases = [
    ['{\n  "a": 1,\n  "b": }', 3, 8],
    ['[1, 2,]', 1, 7],
    ['{"a" 1}', 1, 6],
    ['{"a":1,}', 1, 8],
    ['{,}', 1, 2],
    ['[1 2]', 1, 4],
    ['[1}', 1, 3],
    ['{\n"a": "x\n"}', 2, 8],
    ['"abc', 1, 5],
    ['{"a":tru}', 1, 9],
    ['\n\n  [01]', 3, 5],
    ['[1]\n x', 2, 2],
    ['{"a":"\\q"}', 1, 8],
    ['"\\u12G4"', 1, 6],
    ['[\n\n\n', 4, 1],
    ['-', 1, 2],
    ['1.e5', 1, 3],
    ['{\r\n"a":}', 2, 5],
    ['{"é": x}', 1, 7],
    ['\ufeff{}', 1, 1],
    ['['.repeat(100000) + '}', 1, 100001],
  ];
  for (const views of [Views, QuietViews]) {
    for (const [text, line, column] of cases) {
      const r = views.parseJson(text);
      assert.equal(r.ok, false, text.slice(0, 40));
      assert.deepEqual([r.reason, r.line, r.column], ['parse-at', line, column], JSON.stringify(text.slice(0, 40)));
      assert.ok(typeof r.message === 'string' && r.message !== '');
    }
  }
  assert.equal(QuietViews.parseJson('[').message, 'JSON Parse error: Unexpected token', 'the quiet parser is the one used');
  assert.equal(QuietViews.parseJson('{"a": [1, 2, {"b": null}], "c": "\\u00e9"}').ok, true);
  assert.equal(Views.jsonFaultAt('{"a": [1, -2.5e+3, {"b": null}], "c": "\\u00e9\\n", "d": true}'), -1);
});

test('delimited text: the guessed delimiter, quoting, line ends and the bounds of the table', () => {
  const a = Views.parseDelimited('a;b;c\n1;2;3\n');
  assert.deepEqual(plain(a), { ok: true, delimiter: ';', rows: [['a', 'b', 'c'], ['1', '2', '3']], totalRows: 2, totalCols: 3,
    rowsTruncated: false, colsTruncated: false, cellsTruncated: false });
  const b = Views.parseDelimited('a,b\n"x\ny",z');
  assert.deepEqual(plain(b.rows), [['a', 'b'], ['x\ny', 'z']]);
  assert.deepEqual(plain(Views.parseDelimited('"say ""hi""",2\r\n3,4\r\n').rows), [['say "hi"', '2'], ['3', '4']]);
  assert.deepEqual(plain(Views.parseDelimited('a\rb').rows), [['a'], ['b']]);
  assert.deepEqual(plain(Views.parseDelimited('x,"a"b,c').rows), [['x', 'ab', 'c']]);
  assert.deepEqual(plain(Views.parseDelimited('a,b\n1\n').rows), [['a', 'b'], ['1', '']]);
  assert.deepEqual(plain(Views.parseDelimited('a\tb\n', { delimiter: '\t' }).rows), [['a', 'b']]);
  assert.equal(Views.parseDelimited(' \n ').reason, 'empty');
  const many = Views.parseDelimited(Array.from({ length: 600 }, (_, i) => `${i},x`).join('\n'));
  assert.equal(many.rows.length, 500);
  assert.equal(many.totalRows, 600);
  assert.equal(many.rowsTruncated, true);
  const wide = Views.parseDelimited(Array.from({ length: 60 }, (_, i) => 'c' + i).join(',') + '\n1,2');
  assert.equal(wide.totalCols, 50);
  assert.equal(wide.colsTruncated, true);
  assert.equal(wide.rows[1].length, 50);
  const long = Views.parseDelimited('"' + 'x'.repeat(2500) + '",y');
  assert.equal(long.rows[0][0].length, 2000);
  assert.equal(long.cellsTruncated, true);
  assert.equal(Views.sniffDelimiter('a\tb\tc\n1\t2\t3'), '\t');
  assert.equal(Views.sniffDelimiter('one line'), ',');
  assert.equal(Views.sniffDelimiter('"a;b",c\n"d;e",f'), ',');
});

test('the delimited parser keeps a large table bounded in work and size', () => {
  const row = Array.from({ length: 40 }, (_, i) => '"cell ' + i + ', quoted"').join(',') + '\n';
  const text = row.repeat(Math.ceil((8 * 1024 * 1024) / row.length));
  const r = Views.parseDelimited(text);
  assert.equal(r.rows.length, 500);
  assert.ok(r.totalRows > 10000);
  assert.equal(r.totalCols, 40);
});

test('the delimited parse in steps gives the table of one parse, whatever the step cuts', () => {
  const texts = [
    'a;b;c\n1;2;3\n',
    'a,b\n"x\ny",z',
    '"say ""hi""",2\r\n3,4\r\n',
    'a\rb\r\nc',
    'x,"a"b,c\n',
    'a,b\n1\n',
    Array.from({ length: 600 }, (_, i) => `${i},"q ""${i}"""\r\n`).join(''),
    '"' + 'x'.repeat(2500) + '",y',
  ];
  for (const text of texts) {
    const whole = plain(Views.parseDelimited(text));
    for (const chars of [1, 2, 3, 7, 64, 1000]) {
      const parser = Views.delimitedParser(text);
      let value = null;
      let steps = 0;
      while (!(value = parser.step(chars))) steps++;
      assert.deepEqual(plain(value), whole, `steps of ${chars} over ${JSON.stringify(text.slice(0, 20))}`);
      assert.ok(steps >= Math.ceil(text.length / (chars + 1)) - 1, 'a step goes no further than its characters and one more');
      assert.strictEqual(parser.step(chars), value, 'a finished parse answers its table again');
    }
  }
  assert.equal(Views.delimitedParser('a\tb\n', { delimiter: '\t' }).step(1), null);
  assert.equal(Views.delimitedParser(' \n ').step(1).reason, 'empty');
});

test('the hex dump lays out addresses, sixteen slots and the printable column', () => {
  const hello = Views.formatHex(utf8('Hello'));
  assert.deepEqual(plain(hello), { lines: ['00000000  48 65 6c 6c 6f' + '   '.repeat(11) + '  |Hello|'], shownBytes: 5, totalBytes: 5, truncated: false });
  const all = Views.formatHex(new Uint8Array(256).map((_, i) => i), { offset: 0x1000, limit: 32 });
  assert.equal(all.lines.length, 2);
  assert.equal(all.lines[1], '00001010  10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f  |................|');
  assert.equal(all.truncated, true);
  const big = Views.formatHex(new Uint8Array(20 * 1024 * 1024));
  assert.equal(big.lines.length, 4096);
  assert.equal(big.shownBytes, 65536);
  assert.equal(Views.formatHex(utf8(' ~\x7f')).lines[0].endsWith('| ~.|'), true);
});

// ---- The editor's lines -------------------------------------------------------------------------
const at = (line, ch) => ({ line, ch });

test('the editor\'s lines take edits across line ends and give back the text they make', () => {
  for (const [text, from, to, insert, want, after] of [
    ['abc', at(0, 1), at(0, 2), 'XY', 'aXYc', at(0, 3)],
    ['ab\ncd\nef', at(0, 1), at(2, 1), '', 'af', at(0, 1)],
    ['ab\ncd', at(1, 0), at(1, 0), 'x\ny\n', 'ab\nx\ny\ncd', at(3, 0)],
    ['ab', at(0, 9), at(0, 9), '!', 'ab!', at(0, 3)],
    ['ab\ncd', at(1, 9), at(1, 9), '!', 'ab\ncd!', at(1, 3)],
    ['', at(0, 0), at(0, 0), '\n', '\n', at(1, 0)],
    ['a\nb', at(1, 1), at(0, 0), 'z', 'z', at(0, 1)],
  ]) {
    const t = new Lines.TextLines(text);
    assert.deepEqual(plain(t.replace(from, to, insert)), after, `${JSON.stringify(text)} ${JSON.stringify(insert)}`);
    assert.equal(t.text(), want);
    assert.equal(t.lineCount(), want.split('\n').length);
    assert.equal(t.differsFromBase(), want !== text);
  }
  // A paste of more lines than one call may take at once.
  const many = Array.from({ length: 30000 }, (_, i) => 'line ' + i).join('\n');
  const t = new Lines.TextLines('head\ntail');
  t.replace(at(1, 0), at(1, 0), many + '\n');
  assert.equal(t.lineCount(), 30002);
  assert.equal(t.line(30001), 'tail');
  assert.equal(t.slice(at(0, 2), at(2, 4)), 'ad\nline 0\nline');
});

test('undo takes back a run of typing or deleting as one step, redo puts it back, and the base decides dirtiness', () => {
  const t = new Lines.TextLines('one\ntwo');
  let pos = at(0, 3);
  for (const c of ' more') pos = t.replace(pos, pos, c, 'type');
  assert.equal(t.text(), 'one more\ntwo');
  for (let i = 0; i < 3; i++) pos = t.replace(Lines.TextLines.prototype.moveChar.call(t, pos, -1), pos, '', 'backspace');
  assert.equal(t.text(), 'one m\ntwo');
  t.closeStep();
  t.replace(at(1, 0), at(1, 3), 'TWO');
  assert.deepEqual(plain(t.undo()), { anchor: at(1, 0), head: at(1, 3) });
  assert.equal(t.text(), 'one m\ntwo');
  t.undo();
  assert.equal(t.text(), 'one more\ntwo', 'the three deletions were one step');
  assert.deepEqual(plain(t.undo()), { anchor: at(0, 3), head: at(0, 3) });
  assert.equal(t.text(), 'one\ntwo', 'the typing was one step');
  assert.equal(t.differsFromBase(), false);
  assert.equal(t.undo(), null);
  t.redo();
  assert.equal(t.text(), 'one more\ntwo');
  assert.equal(t.differsFromBase(), true);
  // Typing the same text again is no change; a save makes the text the new base.
  const u = new Lines.TextLines('abc');
  u.replace(at(0, 2), at(0, 3), '');
  u.replace(at(0, 2), at(0, 2), 'c');
  assert.equal(u.differsFromBase(), false);
  u.replace(at(0, 3), at(0, 3), 'd');
  const saved = u.snapshot();
  u.replace(at(0, 4), at(0, 4), 'e');
  u.rebase(saved);
  assert.equal(u.differsFromBase(), true);
  u.undo();
  assert.equal(u.differsFromBase(), false);
});

test('long lines are cut into rows for display only, never inside a surrogate pair, and rows map back to lines', () => {
  const long = 'x'.repeat(9) + '\u{1F600}' + 'y'.repeat(15);
  const t = new Lines.TextLines(['short', long, '', 'tail'].join('\n'));
  t.setWrap(10, 20);
  assert.equal(t.rowCount(), 1 + 3 + 1 + 1);
  const rows = Array.from({ length: t.rowCount() }, (_, r) => plain(t.row(r)));
  assert.deepEqual(rows.map((r) => [r.line, t.line(r.line).slice(r.start, r.end), r.first, r.last]), [
    [0, 'short', true, true],
    [1, 'x'.repeat(9), true, false],
    [1, '\u{1F600}' + 'y'.repeat(9), false, false],
    [1, 'y'.repeat(6), false, true],
    [2, '', true, true],
    [3, 'tail', true, true],
  ]);
  assert.equal(t.widestRow(), 10);
  for (let r = 0; r < t.rowCount(); r++) {
    const row = t.row(r);
    assert.equal(t.rowOf(at(row.line, row.start)), r, `row ${r} starts where it says`);
  }
  assert.equal(t.rowOf(at(1, 26)), 3, 'the line end is on its last row');
  assert.equal(t.rowOfLine(3), 5);
  // A line within the threshold stays one row; an edit that makes it long cuts it.
  t.setWrap(10, 30);
  assert.equal(t.rowCount(), 4);
  t.replace(at(0, 5), at(0, 5), 'z'.repeat(40));
  assert.equal(t.rowCount(), 5 + 3);
  assert.equal(t.row(0).end, 10);
});

test('the caret steps over surrogate pairs and line ends, by words, and a word is picked whole', () => {
  const t = new Lines.TextLines('a\u{1F600}b\nfoo.bar  baz');
  assert.deepEqual(plain(t.moveChar(at(0, 1), 1)), at(0, 3));
  assert.deepEqual(plain(t.moveChar(at(0, 3), -1)), at(0, 1));
  assert.deepEqual(plain(t.moveChar(at(0, 4), 1)), at(1, 0));
  assert.deepEqual(plain(t.moveChar(at(1, 0), -1)), at(0, 4));
  assert.deepEqual(plain(t.clamp(at(0, 2))), at(0, 1), 'never between the halves of a pair');
  assert.deepEqual(plain(t.moveWord(at(1, 0), 1)), at(1, 3));
  assert.deepEqual(plain(t.moveWord(at(1, 3), 1)), at(1, 7));
  assert.deepEqual(plain(t.moveWord(at(1, 12), -1)), at(1, 9));
  assert.deepEqual(plain(t.moveWord(at(1, 0), -1)), at(0, 4));
  assert.deepEqual(plain(t.wordAt(at(1, 5))), { anchor: at(1, 4), head: at(1, 7) });
  assert.deepEqual(plain(t.wordAt(at(1, 8))), { anchor: at(1, 7), head: at(1, 9) });
  assert.deepEqual(plain(t.wordAt(at(1, 12))), { anchor: at(1, 9), head: at(1, 12) });
});

// ---- PDF helpers -------------------------------------------------------------------------------
test('the PDF helpers: strict Base64, page bounds and the zoom steps', () => {
  const b64 = [['QQ', [0x41]], ['QUI=', [0x41, 0x42]], ['QUJD', [0x41, 0x42, 0x43]], [' Q U\nI=\t', [0x41, 0x42]], ['', []],
    ['Q=UI', null], ['QUI*', null], ['Q', null], ['QQ===', null], ['QUI', [0x41, 0x42]], ['QQ=', null]];
  for (const [text, want] of b64) {
    const got = Pdf.base64ToBytes(text);
    assert.deepEqual(got === null ? null : Array.from(got), want, JSON.stringify(text));
  }
  assert.equal(Pdf.base64ToBytes(null), null);
  for (const [page, total, want] of [[3, 2, 2], [0, 5, 1], [2.7, 5, 2], ['x', 5, 1], [4, 0, 1], [4, NaN, 1]]) {
    assert.equal(Pdf.clampPage(page, total), want, `${page}/${total}`);
  }
  let scale = 1;
  const steps = [];
  for (let i = 0; i < 8; i++) steps.push((scale = Pdf.zoomScale(scale, Pdf.ZOOM_STEP)));
  assert.deepEqual(steps.slice(0, 2), [1.25, 1.563]);
  assert.equal(steps.at(-1), 4);
  assert.equal(Pdf.zoomScale(0.25, 1 / 1.25), 0.25);
  assert.equal(Pdf.zoomScale(0, 2), 2);
  assert.equal(Pdf.fitWidthScale(600, 776), 1.293);
  assert.equal(Pdf.fitWidthScale(0, 800), 0.25);
  assert.equal(Pdf.fitWidthScale(10, 8000), 4);
  assert.deepEqual(plain(Pdf.formatPageLabel(3, 2)), { page: 2, total: 2 });
  assert.deepEqual(plain(Pdf.formatPageLabel(1, 0)), { page: 0, total: 0 });
  for (const [name, want] of [['report.PDF', true], ['pdf', false], ['report.pdf.txt', false]]) assert.equal(Pdf.isPdfName(name), want);
  assert.equal(Pdf.canPreviewPdf({ path: 'a.pdf', size: 20971520 }), true);
  assert.equal(Pdf.canPreviewPdf({ path: 'a.pdf', size: 20971521 }), false);
  assert.equal(Pdf.canPreviewPdf({ path: 'a.pdf' }), true);
});

// ---- Diagram viewer geometry -------------------------------------------------------------------
test('the diagram viewer parses view boxes and keeps scale and pan within their bounds', () => {
  assert.deepEqual(plain(Zoom.parseViewBox('0 0 100 50')), { x: 0, y: 0, w: 100, h: 50 });
  assert.deepEqual(plain(Zoom.parseViewBox(' -8,-8.5 , 1e2 40 ')), { x: -8, y: -8.5, w: 100, h: 40 });
  for (const bad of ['0 0 0 10', '0 0 10', '0 0 a 10', '0 0 -1 1', null, '']) assert.equal(Zoom.parseViewBox(bad), null, String(bad));
  assert.equal(Zoom.clampScale(9), 4);
  assert.equal(Zoom.clampScale(0.01), 0.25);
  assert.equal(Zoom.clampScale('x'), 1);
  const base = { x: 0, y: 0, w: 400, h: 200 };
  const fit = Zoom.fitViewBox(base, 800, 800);
  assert.equal(fit.scale, 2);
  assert.deepEqual(plain(fit.view), { x: 0, y: -100, w: 400, h: 400 });
  let view = fit.view;
  for (let i = 0; i < 20; i++) view = Zoom.zoomViewBox(view, 800, 800, 1.25, 0.5, 0.5);
  assert.equal(Zoom.scaleOf(view, 800), 4);
  for (let i = 0; i < 40; i++) view = Zoom.zoomViewBox(view, 800, 800, 0.8, 0.5, 0.5);
  assert.equal(Zoom.scaleOf(view, 800), 0.25);
  // A fitting diagram does not move; a zoomed one stays inside its edges.
  const fitted = Zoom.panViewBox(fit.view, base, 0.3, 0.3);
  assert.deepEqual(plain(fitted), plain({ x: 0, y: -100, w: 400, h: 400 }));
  const zoomed = { x: 100, y: 50, w: 100, h: 50 };
  assert.deepEqual(plain(Zoom.panViewBox(zoomed, base, 5, 0)), { x: 0, y: 50, w: 100, h: 50 });
  assert.deepEqual(plain(Zoom.panViewBox(zoomed, base, -5, -5)), { x: 300, y: 150, w: 100, h: 50 });
  const anchored = Zoom.zoomViewBox({ x: 0, y: 0, w: 100, h: 100 }, 100, 100, 2, 0, 0);
  assert.deepEqual(plain(anchored), { x: 0, y: 0, w: 50, h: 50 });
  assert.deepEqual(plain(Zoom.viewForScale(base, 0, 0, 2)), base);
});

// ---- Code colouring ----------------------------------------------------------------------------
test('fence labels pick the language, never the content, within the two budgets', () => {
  const known = new Set(['javascript', 'typescript', 'bash', 'yaml', 'python', 'rust', 'markdown', 'cpp', 'csharp', 'xml', 'go']);
  const knows = (l) => known.has(l);
  const cases = [['TS', 'typescript'], [' jsx ', 'javascript'], ['c++', 'cpp'], ['html', 'xml'], ['txt', null], ['plain', null],
    ['go', 'go'], ['klingon', null], ['', null], [null, null]];
  for (const [label, want] of cases) assert.equal(Code.resolveLanguage(label, knows), want, String(label));
  assert.deepEqual(plain(Code.selectBlocks([70000, 100, 100000, 100000, 100000, 10])), [false, true, false, false, false, false]);
  assert.deepEqual(plain(Code.selectBlocks([262144, 1])), [false, false]);
  assert.deepEqual(plain(Code.selectBlocks([65536, 65536, 65536, 65536])), [true, true, true, true]);
});

// ---- Reading view helpers ----------------------------------------------------------------------
test('find queries, matches mapped across text nodes, the outline and the reading line', () => {
  assert.equal(Reading.findQuery('').kind, 'empty');
  assert.equal(Reading.findQuery('   ').kind, 'blank');
  assert.equal(Reading.findQuery('x'.repeat(201)).kind, 'tooLong');
  assert.equal(Reading.findQuery('x'.repeat(200)).kind, 'ok');
  const lower = Reading.findQuery('readme');
  assert.equal(lower.caseSensitive, false);
  assert.equal(Reading.matchesIn('README readme', lower.pattern, 10).ranges.length, 2);
  const upper = Reading.findQuery('README');
  assert.deepEqual(plain(Reading.matchesIn('README readme', upper.pattern, 10).ranges), [[0, 6]]);
  const literal = Reading.findQuery('a.b(');
  assert.deepEqual(plain(Reading.matchesIn('axb( a.b(', literal.pattern, 10).ranges), [[5, 9]]);
  const capped = Reading.matchesIn('x'.repeat(1500), Reading.findQuery('x').pattern, 1000);
  assert.equal(capped.ranges.length, 1000);
  assert.equal(capped.more, true);
  assert.deepEqual(plain(Reading.mapRangeSegments([4, 0, 3, 5], 2, 9)), [
    { node: 0, start: 2, end: 4 }, { node: 2, start: 0, end: 3 }, { node: 3, start: 0, end: 2 }]);
  assert.deepEqual(plain(Reading.mapRangeSegments([4], 3, 3)), []);
  assert.equal(Reading.outlineIndent(3, 3), 0);
  assert.equal(Reading.outlineIndent(5, 3), 2);
  assert.equal(Reading.outlineIndent(6, 1), 5);
  assert.equal(Reading.lastPassed([0, 10, 20, 30], 15), 1);
  assert.equal(Reading.lastPassed([10], 5), -1);
  assert.equal(Reading.scrollRatio(50, 200, 100), 0.5);
  assert.equal(Reading.scrollRatio('x', 200, 100), 0);
  assert.equal(Reading.scrollRatio(500, 200, 100), 1);
  assert.equal(Reading.scrollTopFor(0.5, 300, 100), 100);
});

// ---- Markdown renderer -------------------------------------------------------------------------
// The tags, attributes and addresses a rendering may hold; everything else is escaped text.
const TAGS = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'a', 'img', 'ul', 'ol', 'li', 'blockquote', 'hr', 'br', 'em',
  'strong', 'del', 'code', 'pre', 'div', 'span', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'input', 'button', 'svg', 'use']);
const ATTRS = new Set(['class', 'id', 'href', 'target', 'rel', 'title', 'tabindex', 'role', 'aria-hidden', 'alt', 'data-md-src',
  'data-md-href', 'data-md-lang', 'data-i18n', 'data-i18n-title', 'data-i18n-aria', 'data-md-copy', 'hidden', 'type', 'disabled',
  'checked', 'colspan']);

function audit(html) {
  const problems = [];
  for (const m of html.matchAll(/<\/?([a-zA-Z0-9]+)([^>]*)>/g)) {
    const tag = m[1].toLowerCase();
    if (!TAGS.has(tag)) problems.push('tag ' + tag);
    for (const a of m[2].matchAll(/([a-zA-Z_:][-a-zA-Z0-9_:.]*)(?:="([^"]*)")?/g)) {
      const name = a[1].toLowerCase();
      const value = (a[2] || '').replace(/&amp;/g, '&');
      if (!ATTRS.has(name)) problems.push('attribute ' + name);
      if (name === 'href' && tag === 'a' && !/^(https?:|mailto:|#)/i.test(value)) problems.push('href ' + value);
      if (name === 'href' && tag === 'use' && value !== '#i-copy') problems.push('use ' + value);
    }
  }
  return problems;
}

test('hostile Markdown renders as text: no script, no event attributes, no script or data addresses', () => {
  const hostile = [
    '<script>alert(1)</script>',
    '<img src=x onerror="alert(1)">',
    '<a href="javascript:alert(1)">x</a>',
    '[click](javascript:alert(1)) [c2](JAVASCRIPT:alert(1)) [c3]( <javascript:x> ) [c4](vbscript:x)',
    '![pic](javascript:alert(1)) ![p2](data:text/html;base64,PHNjcmlwdD4=) ![p3](data:image/png;base64,AAAA)',
    '[proto](//evil.example/x) [file](file:///etc/passwd) [data](data:text/html,<b>x</b>)',
    '[q](http://x" onmouseover="alert(1)) ![t](a.png "x\\" onload=\\"alert(1)")',
    '<svg onload=alert(1)><a xlink:href="javascript:alert(1)">s</a></svg>',
    '```"><script>alert(1)</script>\nx\n```',
    '# <img src=x onerror=alert(1)>',
    '| a | b |\n|---|---|\n| <script>x</script> | [l](javascript:y) |',
    '- [ ] <b onclick=alert(1)>task</b>',
    '---\ntitle: <script>alert(1)</script>\n---\n',
    'https://example.com/"onmouseover="alert(1) www.x.com/<script>',
    '\u0000\u00010\u0000 stash marks',
  ].join('\n\n');
  const html = Md.render(hostile);
  assert.deepEqual(audit(html), []);
  assert.ok(!/<script/i.test(html));
  assert.ok(html.includes('&lt;script&gt;alert(1)&lt;/script&gt;'));
  assert.ok(!/javascript:/i.test(html.replace(/&lt;[^]*?&gt;/g, '').replace(/>[^<]*</g, '><')), 'no script address in any attribute');
  assert.ok(html.includes('data-md-src="data:image/png;base64,AAAA"'));
  assert.ok(!html.includes('data:text/html'));
  assert.ok(!html.includes('\u0000') && !html.includes('\u0001'));
});

test('the renderer\'s blocks: front matter, headings and slugs, lists, tables, fences and paragraphs', () => {
  const r = (s) => Md.render(s);
  assert.match(r('---\nno key here\n---\nbody'), /^<hr>/);
  assert.match(r('---\ntitle: x\nwide row\n---\nbody'), /md-fm-key">title<.*md-fm-val">x<.*md-fm-wide">wide row/s);
  const far = '---\na: 1\n' + 'x\n'.repeat(99) + '---\n';
  assert.ok(!r(far).includes('md-frontmatter'), 'a close on line 102 is no front matter');
  assert.ok(r('---\na: 1\n' + 'x\n'.repeat(98) + '---\n').includes('md-frontmatter'), 'a close on line 101 is');
  assert.ok(r('---\na: 1\n```\n---\n```\n---\nbody').includes('<p>body</p>'), 'a fence hides the delimiter');
  const heads = r('## Intro\n## Intro\n## !!!\n# Setup 1\n# Setup\n# Setup');
  assert.deepEqual([...heads.matchAll(/id="([^"]+)"/g)].map((m) => m[1]), ['intro', 'intro-1', 'section', 'setup-1', 'setup', 'setup-2']);
  assert.match(r(' # not a heading'), /^<p># not a heading<\/p>$/);
  assert.equal(r('- a\n - b\n- c'), '<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>');
  assert.equal(r('1. a\n2. b\n- c'), '<ol><li>a</li><li>b</li></ol>\n<ul><li>c</li></ul>');
  assert.match(r('- [x] done\n- [ ] todo'), /<input type="checkbox" disabled checked> done.*<input type="checkbox" disabled> todo/);
  const table = r('| a | b | c |\n|:---:|---:|---|\n| 1 |\n| 1 | 2 | 3 | 4 |');
  assert.match(table, /<th class="ta-center">a<\/th><th class="ta-right">b<\/th><th class="ta-left">c<\/th>/);
  assert.match(table, /<tr><td class="ta-center">1<\/td><td class="ta-right"><\/td><td class="ta-left"><\/td><\/tr>/);
  assert.ok(!table.includes('>4<'));
  assert.match(r('```Mermaid\ngraph TD\n```'), /md-mermaid.*language-mermaid">graph TD</s);
  const unlabelled = r('```\nx\n```');
  assert.match(unlabelled, /md-code-lang">text</);
  assert.ok(!unlabelled.includes('data-md-lang'));
  assert.ok(r('````\nx\n````').startsWith('<p>'), 'four backticks are no fence');
  assert.match(r('~~~py\nunclosed'), /data-md-lang="py">unclosed</);
  assert.equal(r('one  \ntwo\\\nthree\\\\\nfour'), '<p>one<br>two<br>three\\\\ four</p>');
  assert.equal(r('> quote\n> **bold**\nafter'), '<blockquote><p>quote <strong>bold</strong></p></blockquote>\n<p>after</p>');
  assert.equal(r('a *em* b_c_d _u_ ~~del~~ __s__'), '<p>a <em>em</em> b_c_d <em>u</em> <del>del</del> <strong>s</strong></p>');
  assert.equal(r(null), '');
  assert.ok(r('>'.repeat(5000) + ' deep').includes('deep'));
  assert.ok(r(Array.from({ length: 3000 }, (_, i) => ' '.repeat(i) + '- x').join('\n')).startsWith('<ul>'));
});

test('the renderer\'s links: file, in-page and web links and bare addresses', () => {
  const r = (s) => Md.render(s);
  assert.equal(r('[part](docs/b.md#part)'),
    '<p><a class="md-file-link" data-md-href="docs/b.md#part" title="docs/b.md#part" tabindex="0" role="link">part</a></p>');
  assert.equal(r('[in](#intro)'), '<p><a class="md-inpage-link" href="#intro">in</a></p>');
  assert.equal(r('[w](<https://x.org/a>)'), '<p><a href="https://x.org/a" target="_blank" rel="noreferrer noopener">w</a></p>');
  assert.equal(r('[c](C:\\x.md)'), '<p><a class="md-file-link" data-md-href="C:\\x.md" title="C:\\x.md" tabindex="0" role="link">c</a></p>');
  assert.equal(r('www.example.com start'), '<p><a href="http://www.example.com" target="_blank" rel="noreferrer noopener">www.example.com</a> start</p>');
  assert.equal(r('see https://x.org/a_(b)).'),
    '<p>see <a href="https://x.org/a_(b)" target="_blank" rel="noreferrer noopener">https://x.org/a_(b)</a>).</p>');
  assert.equal(r('abchttps://x.org'), '<p>abchttps://x.org</p>');
  assert.equal(r('中文https://x.org，好'),
    '<p>中文<a href="https://x.org" target="_blank" rel="noreferrer noopener">https://x.org</a>，好</p>');
  const long = 'https://x.org/' + 'a'.repeat(2100);
  assert.equal(r(long), '<p>' + long + '</p>');
  assert.equal(r('[`code` label](#x)'), '<p><a class="md-inpage-link" href="#x"><code>code</code> label</a></p>');
  assert.equal(r('![alt `c`](p.png "T")'), '<p><img class="md-img" data-md-src="p.png" alt="alt c" title="T" data-i18n-aria="md.imageZoom"></p>');
  assert.equal(Md.escapeHtml(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(Md.escapeHtml(null), '');
});

// Every tag of a rendering is "<name", then attributes (a name, or a name and a quoted value
// without markup), then ">"; every "<" starts such a tag. Rendered HTML inside an attribute
// value, or attribute text left over from one, breaks that shape.
function strictTags(html) {
  const problems = [];
  const tag = /<\/?[a-zA-Z0-9]+(?: [a-zA-Z_:][-a-zA-Z0-9_:.]*(?:="[^"<>]*")?)*\/?>/y;
  for (let i = html.indexOf('<'); i >= 0; i = html.indexOf('<', i + 1)) {
    tag.lastIndex = i;
    if (!tag.test(html)) problems.push(html.slice(i, i + 80));
  }
  return problems;
}

test('finished pieces stay out of later rules: a link target never takes a code span, an image or a hard break', () => {
  const r = (s) => Md.render(s);
  const cases = [
    ['[a](![b](c))', '<p>[a](<img class="md-img" data-md-src="c" alt="b" data-i18n-aria="md.imageZoom">)</p>'],
    ['[w](http://x![b](c"d))', '<p>[w](<a href="http://x" target="_blank" rel="noreferrer noopener">http://x</a>' +
      '<img class="md-img" data-md-src="c&quot;d" alt="b" data-i18n-aria="md.imageZoom">)</p>'],
    ['[a](`x`)', '<p>[a](<code>x</code>)</p>'],
    ['[a](x`y`z)', '<p>[a](x<code>y</code>z)</p>'],
    ['![a](`x`)', '<p>![a](<code>x</code>)</p>'],
    ['[a](b\\\nc)', '<p>[a](b<br>c)</p>'],
    // Pieces inside labels, alt texts and titles are what those allow.
    ['[![i](p.png)](http://x)', '<p><a href="http://x" target="_blank" rel="noreferrer noopener">' +
      '<img class="md-img" data-md-src="p.png" alt="i" data-i18n-aria="md.imageZoom"></a></p>'],
    ['[a](b "t `"` u")', '<p><a class="md-file-link" data-md-href="b" title="t &quot; u" tabindex="0" role="link">a</a></p>'],
  ];
  for (const [input, want] of cases) {
    const html = r(input);
    assert.equal(html, want, input);
    assert.deepEqual(strictTags(html), [], input);
  }
  const mixed = r(cases.map((c) => c[0]).join(' ') + '\n\n# [x](`y`) ![z](`w` "q")\n\n| [a](`b`) | c |\n|---|---|\n| ![d](e`f`) |');
  assert.deepEqual(strictTags(mixed), []);
  assert.deepEqual(audit(mixed), []);
});

test('slug suffixes count on past ids other headings took, and short table rows stay bounded', () => {
  const ids = (html) => [...html.matchAll(/<h\d id="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(ids(Md.render('# A\n# A\n# A-1\n# A\n# A 2\n# A\n# A')), ['a', 'a-1', 'a-1-1', 'a-2', 'a-2-1', 'a-3', 'a-4']);
  const repeated = ids(Md.render('# Setup\n'.repeat(3000)));
  assert.equal(new Set(repeated).size, 3000);
  assert.deepEqual(repeated.slice(-2), ['setup-2998', 'setup-2999']);
  // 300 columns over 300 one-cell rows would be 89700 empty cells: past the document's budget
  // a short row gets one spanning cell for what it lacks.
  const wide = Md.render('a|'.repeat(300) + '\n---|---\n' + 'x|\n'.repeat(300));
  assert.deepEqual(strictTags(wide), []);
  const rows = wide.split('<tr>').slice(2);
  assert.equal(rows.length, 300);
  assert.equal(rows[0], '<td class="ta-left">x</td>' + '<td class="ta-left"></td>'.repeat(299) + '</tr>');
  assert.equal(rows[299], '<td class="ta-left">x</td><td class="ta-left" colspan="299"></td></tr>' + '</tbody></table></div>');
  assert.ok(wide.length < 3000000, `${wide.length} characters`);
});
