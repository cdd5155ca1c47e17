// The window shell in the real WebKit window: the test program nrv_shell_probe serves the page
// in tests/shell/page and answers a few test-only commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { invoke, scratchDir, startSession, waitForPage } from './lib/harness.mjs';

const PAGE = new URL('../shell/page/', import.meta.url).pathname;
const work = scratchDir('shell');
const log = join(work, 'probe.log');
let driver;

const logLines = () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n') : []);

// Bounded polling of a page expression; the driver's wait gives up after 10 s.
const until = (expr) => driver.wait(() => driver.executeScript(`return ${expr};`), 10000,
  `page never satisfied: ${expr}`);

before(async () => {
  driver = await startSession(process.env.NRV_E2E_SHELL_PROBE, ['--log', log]);
  await waitForPage(driver, 'window.probeReady === true && window.moduleAnswer === 42');
});

after(async () => {
  if (driver) await driver.quit();
});

test('the page is the default document of nrv://app with its policy header', async () => {
  assert.equal(await driver.getCurrentUrl(), 'nrv://app/index.html');
  const csp = await driver.executeAsyncScript(`const done = arguments[0];
    fetch('index.html').then((r) => done(r.headers.get('content-security-policy')));`);
  const hashes = ['probe.js', 'second.js', 'module.mjs', 'sub/helper.mjs']
    .map((p) => readFileSync(join(PAGE, p), 'utf8').replaceAll('\r\n', '\n'))
    .map((t) => `'sha256-${createHash('sha256').update(t).digest('base64')}'`)
    .sort();
  const directives = csp.split('; ');
  assert.equal(directives.length, 10);
  assert.equal(directives[1], ["script-src 'self' 'wasm-unsafe-eval'", ...hashes].join(' '));
  assert.deepEqual(directives.map((d) => d.split(' ')[0]), [
    'default-src', 'script-src', 'style-src', 'style-src-elem', 'style-src-attr', 'img-src',
    'connect-src', 'object-src', 'base-uri', 'frame-ancestors']);
});

test('the policy blocks inline scripts and style attributes but not style elements', async () => {
  const r = await driver.executeScript(`
    const color = (id) => getComputedStyle(document.getElementById(id)).color;
    return {
      injectedInline: window.injectedInlineRan,
      styleElement: color('by-style-element'),
      styleAttribute: color('by-style-attribute'),
      scriptStyleAttribute: color('script-style-attribute'),
      scriptStyleObject: color('script-style-object'),
      injectedStyleElement: color('by-injected-style'),
      sheet: color('by-sheet'),
      violated: window.violations.map((v) => v.directive),
    };`);
  assert.equal(r.injectedInline, false);
  assert.equal(r.styleElement, 'rgb(10, 20, 30)');
  assert.notEqual(r.styleAttribute, 'rgb(40, 50, 60)');
  assert.notEqual(r.scriptStyleAttribute, 'rgb(1, 2, 3)');
  assert.equal(r.scriptStyleObject, 'rgb(4, 5, 6)');
  assert.equal(r.injectedStyleElement, 'rgb(7, 8, 9)');
  assert.equal(r.sheet, 'rgb(70, 80, 90)');
  assert.ok(r.violated.some((d) => d.startsWith('script-src')), r.violated.join());
  assert.ok(r.violated.includes('style-src-attr'), r.violated.join());
});

test('assets: exact paths, content types by extension, 404 otherwise', async () => {
  const cases = [
    ['', 200, 'text/html'],
    ['index.html?v=1#top', 200, 'text/html'],
    ['probe.js', 200, 'text/javascript'],
    ['module.mjs', 200, 'text/javascript'],
    ['styles.css', 200, 'text/css'],
    ['tiny.wasm', 200, 'application/wasm'],
    ['sub/', 200, 'text/html'],
    ['sub/helper.mjs', 200, 'text/javascript'],
    ['missing.js', 404, 'text/plain'],
    ['INDEX.HTML', 404, 'text/plain'],
    ['sub', 404, 'text/plain'],
    ['Sub/helper.mjs', 404, 'text/plain'],
  ];
  const got = await driver.executeAsyncScript(`const done = arguments[1];
    Promise.all(arguments[0].map(([p]) => fetch(p).then((r) =>
      [p, r.status, (r.headers.get('content-type') || '').split(';')[0]],
      (e) => [p, String(e)]))).then(done);`, cases);
  assert.deepEqual(got, cases);
  // WebAssembly compiles under the policy (the PDF viewer's decoders need it).
  const wasm = await driver.executeAsyncScript(`const done = arguments[0];
    WebAssembly.compileStreaming(fetch('tiny.wasm')).then(() => done('compiled'), (e) => done(String(e)));`);
  assert.equal(wasm, 'compiled');
});

test('invocations settle with the raw JSON answer', async () => {
  const args = { text: 'héllo', list: [1, 2.5, null], nested: { b: true } };
  assert.deepEqual(await invoke(driver, 'probe_echo', args), { ok: true, value: args });
  assert.deepEqual(await invoke(driver, 'probe_fail', {}),
    { ok: false, error: { code: 'not_found', message: 'Nothing here' } });
  assert.deepEqual(await invoke(driver, 'probe_later', { x: 1 }),
    { ok: true, value: { later: { x: 1 } } });
  assert.deepEqual(await invoke(driver, 'probe_drop', {}),
    { ok: false, error: 'Command probe_drop ended without an answer' });
  const onThread = await invoke(driver, 'probe_on_window_thread', {});
  assert.equal(onThread.ok, true);
  for (const name of ['no_such_command', 'Probe_echo', 'probe_echo ', 'probeecho', '']) {
    assert.deepEqual(await invoke(driver, name, {}),
      { ok: false, error: `Command ${name} not found` }, name);
  }
});

test('while the page\'s thread is busy it learns that an awaited answer has left the window, until it takes it', async () => {
  const r = await driver.executeAsyncScript(`const done = arguments[0];
    (async () => {
      const shell = window.__NRV_SHELL__;
      const out = { door: typeof window.__NRV_ANSWERS_SENT__, idle: shell.answerOnItsWay(), answers: [] };
      // From the window thread at once, from a thread of its own, and an answer beside its reply
      // (65536 bytes with the 33 around t).
      for (const [cmd, args] of [['probe_echo', { x: 1 }], ['probe_later', { x: 2 }],
        ['probe_echo', { t: 'c'.repeat(65503), n: 1 }]]) {
        const answer = shell.invoke(cmd, args);
        // The page's thread stays in this task, so its event loop cannot take the answer: only
        // the window's count can tell that it left.
        const given = performance.now();
        let told = false;
        while (!(told = shell.answerOnItsWay()) && performance.now() - given < 60000);
        const v = await answer;
        out.answers.push([cmd, told, !!v, shell.answerOnItsWay()]);
      }
      return out;
    })().then(done, (e) => done({ failed: String(e) }));`);
  assert.deepEqual(r, { door: 'undefined', idle: false, answers: [
    ['probe_echo', true, true, false], ['probe_later', true, true, false], ['probe_echo', true, true, false]] });
});

test('long argument texts arrive whole beside the message, through a door the page cannot reach', async () => {
  const r = await driver.executeAsyncScript(`const done = arguments[0];
    (async () => {
      const shell = window.__NRV_SHELL__;
      // The argument text is {"t":"...","n":1}: 14 characters around t. From 65536 characters on
      // it goes beside the message.
      const texts = {
        lastInTheMessage: 'a'.repeat(65521),
        firstBeside: 'b'.repeat(65522),
        manyBytesACharacter: 'héllo € 😀 \\u0001 "q" \\\\ \\n '.repeat(20000),
        threeMiB: 'Q'.repeat(3 * 1048576),
      };
      const out = { door: typeof window.__NRV_BULK__ };
      for (const [name, t] of Object.entries(texts)) {
        const v = await shell.invoke('probe_echo', { t, n: 1 });
        out[name] = v.t === t && v.n === 1 ? 'whole' : 'changed';
      }
      return out;
    })().then(done, (e) => done({ failed: String(e) }));`);
  assert.deepEqual(r, { door: 'undefined', lastInTheMessage: 'whole', firstBeside: 'whole',
    manyBytesACharacter: 'whole', threeMiB: 'whole' });
});

test('long answers arrive whole beside their replies, through a door the page cannot reach', async () => {
  const r = await driver.executeAsyncScript(`const done = arguments[0];
    (async () => {
      const shell = window.__NRV_SHELL__;
      // The reply is {"ok":true,"value":{"t":"...","n":1}}: 33 characters around t. From 65536
      // bytes on the answer goes beside its reply.
      const texts = {
        lastInTheReply: 'a'.repeat(65502),
        firstBeside: 'b'.repeat(65503),
        manyBytesACharacter: 'héllo € 😀 \\u0001 "q" \\\\ \\n '.repeat(20000),
        threeMiB: 'Q'.repeat(3 * 1048576),
        // Taken into the page a megabyte at a time: characters of two to four bytes fall across
        // where one megabyte ends and the next begins.
        manyBytesACharacterInMegabytes: 'héllo € 😀 \\u0001 "q" \\\\ \\n '.repeat(120000),
      };
      const out = { door: typeof window.__NRV_ANSWERS__ };
      for (const [name, t] of Object.entries(texts)) {
        const v = await shell.invoke('probe_echo', { t, n: 1 });
        out[name] = v.t === t && v.n === 1 ? 'whole' : 'changed';
        const later = await shell.invoke('probe_later', { t });
        out[name] += later.later.t === t ? ', later whole' : ', later changed';
      }
      // Answers written as JSON text, small and large, on the window thread and from another.
      const value = { name: 'x"\\\\y', list: Array.from({ length: 40000 }, (_, i) => ({ i, s: 'é' + i })) };
      for (const [name, v] of Object.entries({ smallText: [1, 'two'], largeText: value })) {
        const text = JSON.stringify(v);
        const now = await shell.invoke('probe_echo_text', { text });
        const later = await shell.invoke('probe_echo_text', { text, later: true });
        out[name] = (JSON.stringify(now) === text ? 'whole' : 'changed') + (JSON.stringify(later) === text ? ', later whole' : ', later changed');
      }
      // A large array written as text with the offsets where its pieces begin (as a listing's
      // writer gives them, in bytes of its UTF-8 text) is read whole, in its order.
      const elements = Array.from({ length: 30000 }, (_, i) => ({ name: 'ñame ' + i + (i % 7 ? '' : ' 😀'), path: '/d/"' + i + '\\\\', n: i }));
      const utf8 = new TextEncoder();
      const starts = [];
      let text = '[', bytes = 1;
      elements.forEach((e, i) => {
        if (i) { text += ','; bytes += 1; }
        if (i % 5000 === 0) starts.push(bytes);
        const one = JSON.stringify(e);
        text += one;
        bytes += utf8.encode(one).length;
      });
      text += ']';
      for (const later of [false, true]) {
        const got = await shell.invoke('probe_echo_text', { text, pieces: starts, later });
        out['inPieces' + (later ? 'Later' : '')] = JSON.stringify(got) === text ? 'whole' : 'changed';
      }
      // Many at once, each to its own caller.
      const many = await Promise.all(Array.from({ length: 12 }, (_, i) =>
        shell.invoke('probe_later', { t: String(i).repeat(70000 + i) })));
      out.many = many.every((v, i) => v.later.t === String(i).repeat(70000 + i)) ? 'each its own' : 'mixed';
      // Large ones at once, each taken into the page a slice at a time while the others are.
      const large = await Promise.all(Array.from({ length: 3 }, (_, i) =>
        shell.invoke('probe_later', { t: String(i).repeat(2621440 + i) })));
      out.manyLarge = large.every((v, i) => v.later.t === String(i).repeat(2621440 + i)) ? 'each its own' : 'mixed';
      return out;
    })().then(done, (e) => done({ failed: String(e) }));`);
  assert.deepEqual(r, { door: 'undefined', lastInTheReply: 'whole, later whole', firstBeside: 'whole, later whole',
    manyBytesACharacter: 'whole, later whole', threeMiB: 'whole, later whole',
    manyBytesACharacterInMegabytes: 'whole, later whole', smallText: 'whole, later whole',
    largeText: 'whole, later whole', inPieces: 'whole', inPiecesLater: 'whole', many: 'each its own',
    manyLarge: 'each its own' });
  // Beside their replies, not inside them: the window says so when one goes inside after all.
  const said = readFileSync(join(process.env.NRV_E2E_WORK, 'driver.log'), 'utf8');
  assert.ok(!said.includes('did not go beside its reply'), said);
});

// Patterned bytes and their Base64 text, for the page scripts of the tests below.
const BYTES_HELPERS = `const bytes = (n, seed) => {
        const u8 = new Uint8Array(n);
        for (let i = 0; i < n; i++) u8[i] = (i * 131 + seed) & 255;
        return u8;
      };
      const base64 = (u8) => {
        let s = '';
        for (let i = 0; i < u8.length; i += 8192) s += String.fromCharCode.apply(null, u8.subarray(i, i + 8192));
        return btoa(s);
      };`;

test('an argument given as bytes reaches the command as their Base64 text, large ones beside the text', async () => {
  const r = await driver.executeAsyncScript(`const done = arguments[0];
    (async () => {
      const shell = window.__NRV_SHELL__;
      ${BYTES_HELPERS}
      const big = bytes(1048576 + 9, 3);
      // From 49152 bytes on, one argument goes beside the message.
      const cases = {
        empty: { args: { id: 'e', base64: new Uint8Array(0) } },
        small: { args: { id: 's', base64: bytes(49151, 1) } },
        firstBeside: { args: { id: 'f', base64: bytes(49152, 2) } },
        aViewInsideABuffer: { args: { id: 'v', base64: big.subarray(7, 7 + 1048576) } },
        onlyTheBytes: { args: { base64: big } },
        awkwardKey: { args: { ['k"\\é']: big, n: 2 } },
        twoArguments: { args: { a: big, b: bytes(30000, 5), n: 3 } },
        withALongText: { args: { t: 'x'.repeat(70000), base64: big } },
      };
      const out = {};
      for (const [name, c] of Object.entries(cases)) {
        const v = await shell.invoke('probe_echo', c.args);
        const fine = Object.entries(c.args).every(([k, x]) =>
          v[k] === (x instanceof Uint8Array ? base64(x) : x));
        out[name] = (fine ? 'whole' : 'changed') + (v.cameBeside !== undefined ? ' beside' : '');
      }
      return out;
    })().then(done, (e) => done({ failed: String(e) }));`);
  assert.deepEqual(r, {
    empty: 'whole', small: 'whole', firstBeside: 'whole beside', aViewInsideABuffer: 'whole beside',
    onlyTheBytes: 'whole beside', awkwardKey: 'whole beside', twoArguments: 'whole beside',
    withALongText: 'whole',
  });
});

test('a Base64 member of an answer comes as its bytes where the invocation asks for them', async () => {
  const r = await driver.executeAsyncScript(`const done = arguments[0];
    (async () => {
      const shell = window.__NRV_SHELL__;
      ${BYTES_HELPERS}
      const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
      const big = bytes(2097152 + 5, 7);
      // probe_echo answers its arguments; the text of a member under 65536 characters stays text.
      const cases = {
        large: { args: { base64: base64(big), n: 1, t: 'é'.repeat(3) }, options: { bytes: 'base64' } },
        firstAsBytes: { args: { base64: base64(bytes(49152, 1)), n: 1 }, options: { bytes: 'base64' } },
        small: { args: { base64: base64(bytes(49149, 2)), n: 1 }, options: { bytes: 'base64' } },
        otherMember: { args: { data: base64(big), base64: 'AAAA', n: 1 }, options: { bytes: 'data' } },
        notAsked: { args: { base64: base64(big), n: 1 } },
        notBase64: { args: { base64: 'x'.repeat(70001), n: 1 }, options: { bytes: 'base64' } },
      };
      const out = {};
      for (const [name, c] of Object.entries(cases)) {
        const v = await shell.invoke('probe_echo', c.args, c.options);
        const member = c.options ? c.options.bytes : 'base64';
        const got = v[member];
        const kind = got instanceof Uint8Array ? 'bytes' : typeof got;
        const want = c.args[member];
        const whole = got instanceof Uint8Array ? base64(got) === want : got === want;
        const rest = Object.keys(c.args).every((k) => k === member || v[k] === c.args[k]) &&
          Object.keys(v).length === Object.keys(c.args).length;
        out[name] = kind + (whole && rest ? ' whole' : ' changed');
      }
      out.viewOfItsOwn = same(new Uint8Array((await shell.invoke('probe_echo', cases.large.args, cases.large.options)).base64), big);
      try {
        await shell.invoke('probe_fail', {}, { bytes: 'base64' });
        out.failure = 'answered';
      } catch (e) {
        out.failure = e && e.code;
      }
      return out;
    })().then(done, (e) => done({ failed: String(e) }));`);
  assert.deepEqual(r, {
    large: 'bytes whole', firstAsBytes: 'bytes whole', small: 'string whole', otherMember: 'bytes whole',
    notAsked: 'string whole', notBase64: 'string whole', viewOfItsOwn: true, failure: 'not_found',
  });
  const said = readFileSync(join(process.env.NRV_E2E_WORK, 'driver.log'), 'utf8');
  assert.ok(!said.includes('did not go beside its reply'), said);
});

test('bytes staged ahead reach the invocation that takes their token, once', async () => {
  const r = await driver.executeAsyncScript(`const done = arguments[0];
    (async () => {
      const shell = window.__NRV_SHELL__;
      const base64 = (u8) => {
        let s = '';
        for (let i = 0; i < u8.length; i += 8192) s += String.fromCharCode.apply(null, u8.subarray(i, i + 8192));
        return btoa(s);
      };
      const bytes = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + seed) & 255);
      const a = bytes(1048576, 1), b = bytes(65536, 2), small = bytes(100, 3);
      const ta = shell.stageBytes(a), tb = shell.stageBytes(b);
      const out = { small: shell.stageBytes(small) === small ? 'kept as it is' : 'a token' };
      // Taken in another order than staged, and beside an argument given as bytes.
      const vb = await shell.invoke('probe_echo', { id: 'b', base64: tb, more: small });
      out.b = vb.base64 === base64(b) && vb.more === base64(small) && vb.cameBeside === 'base64';
      const va = await shell.invoke('probe_echo', { id: 'a', base64: ta });
      out.a = va.base64 === base64(a);
      out.again = await shell.invoke('probe_echo', { base64: ta }).then(() => 'answered', (e) => String(e.message));
      const t1 = shell.stageBytes(a), t2 = shell.stageBytes(b);
      out.two = await shell.invoke('probe_echo', { x: t1, y: t2 }).then(() => 'answered', (e) => String(e.message));
      out.notBytes = (() => { try { shell.stageBytes('text'); return 'taken'; } catch (e) { return e.name; } })();
      return out;
    })().then(done, (e) => done({ failed: String(e) }));`);
  assert.deepEqual(r, {
    small: 'kept as it is', b: true, a: true,
    again: 'Staged bytes go with one invocation only',
    two: 'One invocation takes staged bytes for one argument only',
    notBytes: 'TypeError',
  });
});

test('the shell object is frozen and the key guards the message port', async () => {
  const r = await driver.executeAsyncScript(`const done = arguments[0];
    const s = window.__NRV_SHELL__;
    window.__NRV_SHELL__ = {};
    window.webkit.messageHandlers.nrv.postMessage({ op: 'invoke', cmd: 'probe_echo', args: '{}' })
      .then(() => 'answered', (e) => 'refused: ' + e.message)
      .then((port) => done({ frozen: Object.isFrozen(s), same: window.__NRV_SHELL__ === s,
                             keys: Object.keys(s).sort(), port }));`);
  assert.deepEqual(r, {
    frozen: true,
    same: true,
    keys: ['acknowledge', 'answerOnItsWay', 'invoke', 'listen', 'registerCallback', 'stageBytes', 'startDragging',
      'toggleMaximize', 'unlisten', 'unregisterCallback'],
    port: 'refused: refused',
  });
});

test('a channel delivers its messages in index order, bytes as ArrayBuffer, then the end', async () => {
  const got = await driver.executeAsyncScript(`const done = arguments[0];
    const shell = window.__NRV_SHELL__, seen = [];
    const id = shell.registerCallback((d) => {
      seen.push(d.message instanceof ArrayBuffer
        ? { index: d.index, bytes: Array.from(new Uint8Array(d.message)) } : d);
      if (d.end) setTimeout(() => { shell.unregisterCallback(id); done(seen); }, 100);
    });
    shell.invoke('probe_stream', { channel: '__NRV_CHANNEL__:' + id, count: 300, bytes: 'AZ' });`);
  const want = Array.from({ length: 300 }, (_, i) => ({ index: i, message: { n: i } }));
  want.push({ index: 300, bytes: [65, 90] }, { index: 301, end: true });
  assert.deepEqual(got, want);
});

test('a channel reference is plain JSON text and anything else is no channel', async () => {
  const r = await invoke(driver, 'probe_stream', { channel: 12 });
  assert.deepEqual(r, { ok: false, error: 'no channel' });
  for (const bad of ['__NRV_CHANNEL__:', '__NRV_CHANNEL__:01', '__NRV_CHANNEL__:x1',
    '__NRV_CHANNEL__:4294967296', '__nrv_channel__:5']) {
    assert.deepEqual(await invoke(driver, 'probe_stream', { channel: bad }),
      { ok: false, error: 'no channel' }, bad);
  }
});

test('a paced producer sends only as far as the page acknowledges, and goes on when the page lets go', async () => {
  const chunk = 65536;
  // The page has taken nothing yet: four chunks fit under the limit, the fifth waits.
  await driver.executeAsyncScript(`const done = arguments[0];
    const shell = window.__NRV_SHELL__;
    window.paced = { got: 0, events: [] };
    window.pacedId = shell.registerCallback((d) => {
      if (d.message instanceof ArrayBuffer) window.paced.got += d.message.byteLength; });
    const ev = shell.registerCallback((e) => window.paced.events.push(e.payload));
    shell.acknowledge(window.pacedId, 0);
    shell.listen('probe-paced', ev).then(() => shell.invoke('probe_paced', {
      channel: '__NRV_CHANNEL__:' + window.pacedId, chunks: 12, size: ${chunk}, limit: ${4 * chunk} }))
      .then(() => done());`);
  await until(`window.paced.got === ${4 * chunk}`);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await driver.executeScript('return window.paced.got;'), 4 * chunk);

  // Each acknowledgement lets as much again through.
  await driver.executeScript(`window.__NRV_SHELL__.acknowledge(window.pacedId, ${2 * chunk});`);
  await until(`window.paced.got === ${6 * chunk}`);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await driver.executeScript('return window.paced.got;'), 6 * chunk);

  // Letting the callback go releases the waiting producer; it finds the channel closed.
  await driver.executeScript('window.__NRV_SHELL__.unregisterCallback(window.pacedId);');
  await until('window.paced.events.length === 1');
  assert.deepEqual(await driver.executeScript('return window.paced.events;'), [{ open: false, sent: 6 }]);
});

test('paced producers together wait at the window\'s budget, whatever their own limits, and go on as the page takes', async () => {
  const MiB = 1 << 20;
  // Two producers whose own limits (6 MiB each) would let 12 MiB wait for the page; the window
  // holds 8 MiB of its paced channels together, and each may send one chunk past it.
  await driver.executeAsyncScript(`const done = arguments[0];
    const shell = window.__NRV_SHELL__;
    const b = (window.budget = { got: {}, held: {}, ends: [], taking: false });
    const ids = [0, 1].map(() => {
      const id = shell.registerCallback((d) => {
        if (!(d.message instanceof ArrayBuffer)) return;
        b.got[id] += d.message.byteLength;
        if (b.taking) shell.acknowledge(id, d.message.byteLength);
      });
      b.got[id] = 0;
      shell.acknowledge(id, 0);
      return id;
    });
    b.ids = ids;
    const held = shell.registerCallback((e) => { b.held[e.payload.channel] = e.payload.sent; });
    const ended = shell.registerCallback((e) => b.ends.push(e.payload));
    Promise.all([shell.listen('probe-paced-held', held), shell.listen('probe-paced', ended)])
      .then(() => Promise.all(ids.map((id) => shell.invoke('probe_paced', {
        channel: '__NRV_CHANNEL__:' + id, chunks: 10, size: ${MiB}, limit: ${6 * MiB} }))))
      .then(() => done());`);
  await until('Object.keys(window.budget.held).length === 2');
  const b = await driver.executeScript('return window.budget;');
  const [a, c] = b.ids;
  // Everything a producer sent before it had to wait has reached the page.
  assert.equal(b.got[a], b.held[a] * MiB);
  assert.equal(b.got[c], b.held[c] * MiB);
  const held = b.got[a] + b.got[c];
  assert.ok(held >= 8 * MiB && held <= 9 * MiB, `${held} bytes wait for the page`);

  // The page takes what it has and all that follows: both producers finish.
  await driver.executeScript(`const b = window.budget;
    b.taking = true;
    for (const id of b.ids) window.__NRV_SHELL__.acknowledge(id, b.got[id]);`);
  await until('window.budget.ends.length === 2');
  assert.deepEqual(await driver.executeScript('return window.budget.ends;'), [{ open: true, sent: 10 }, { open: true, sent: 10 }]);
});

test('window events reach the listeners of their name until they unlisten', async () => {
  const got = await driver.executeAsyncScript(`const done = arguments[0];
    const shell = window.__NRV_SHELL__, seen = [];
    const a = shell.registerCallback((e) => seen.push(['a', e.event, e.payload]));
    const b = shell.registerCallback((e) => { seen.push(['b', e.event, e.payload]);
      if (e.payload.last) done(seen); });
    (async () => {
      const la = await shell.listen('probe-one', a);
      await shell.listen('probe-two', b);
      await shell.invoke('probe_emit', { event: 'probe-one', payload: { n: 1 } });
      await shell.invoke('probe_emit', { event: 'probe-two', payload: { n: 2 } });
      await new Promise((r) => setTimeout(r, 100));
      await shell.unlisten('probe-one', la);
      await shell.invoke('probe_emit', { event: 'probe-one', payload: { n: 3 } });
      await new Promise((r) => setTimeout(r, 100));
      await shell.invoke('probe_emit', { event: 'probe-two', payload: { n: 4, last: true } });
    })();`);
  assert.deepEqual(got, [
    ['a', 'probe-one', { n: 1 }],
    ['b', 'probe-two', { n: 2 }],
    ['b', 'probe-two', { n: 4, last: true }],
  ]);
});

test('the window is main: 1100 by 780, resizable, and maximize toggles', async () => {
  const inner = await driver.executeScript('return [window.innerWidth, window.innerHeight];');
  assert.deepEqual(inner, [1100, 780]);
  const w = await invoke(driver, 'probe_window', {});
  assert.deepEqual([w.value.width, w.value.height], [1100 * w.value.scale, 780 * w.value.scale]);
  assert.equal(await driver.getTitle(), 'shell probe');

  // Into mini size and back, with the minimum changed before and after the resize.
  for (const sizeFirst of [false, true]) {
    await invoke(driver, 'probe_window_op', { op: 'resize', width: 360, height: 540, minWidth: 360, minHeight: 540 });
    await until('window.innerWidth === 360 && window.innerHeight === 540');
    await invoke(driver, 'probe_window_op', { op: 'resize', width: 1100, height: 780, minWidth: 720, minHeight: 480, sizeFirst });
    await until('window.innerWidth === 1100 && window.innerHeight === 780');
  }
  // Never smaller than the minimum.
  await invoke(driver, 'probe_window_op', { op: 'resize', width: 500, height: 400, minWidth: 720, minHeight: 480 });
  await until('window.innerWidth === 720 && window.innerHeight === 480');
  await invoke(driver, 'probe_window_op', { op: 'resize', width: 1100, height: 780, minWidth: 720, minHeight: 480 });
  await until('window.innerWidth === 1100 && window.innerHeight === 780');

  const first = await invoke(driver, 'probe_window_op', { op: 'toggle_maximize' });
  const second = await invoke(driver, 'probe_window_op', { op: 'toggle_maximize' });
  assert.deepEqual([first.value, second.value], [true, false]);
  await until('window.innerWidth === 1100 && window.innerHeight === 780');

  // The page's own toggle (the title bar's double click) works the same way.
  const pageToggle = await driver.executeAsyncScript(`const done = arguments[0];
    const shell = window.__NRV_SHELL__, state = [];
    (async () => {
      for (let i = 0; i < 2; i++) {
        await shell.toggleMaximize();
        state.push((await shell.invoke('probe_window', {})).maximized);
      }
      done(state);
    })();`);
  assert.deepEqual(pageToggle, [true, false]);
  await until('window.innerWidth === 1100 && window.innerHeight === 780');

  const drag = await driver.executeAsyncScript(`const done = arguments[0];
    window.__NRV_SHELL__.startDragging().then((v) => done(['ok', v]), (e) => done(['err', String(e)]));`);
  assert.deepEqual(drag, ['ok', null]);
});

test('a screenshot of the window is taken', async () => {
  const dir = process.env.NRV_E2E_ARTIFACTS ?? work;
  mkdirSync(dir, { recursive: true });
  const png = Buffer.from(await driver.takeScreenshot(), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  writeFileSync(join(dir, 'shell-probe.png'), png);
});

test('navigation away is refused; followed web and mail links go to the system handler', async () => {
  await driver.executeScript(`window.externals = [];
    const cb = window.__NRV_SHELL__.registerCallback((e) => window.externals.push(e.payload.uri));
    window.__NRV_SHELL__.listen('probe-external', cb);
    window.stayed = 'yes';`);
  // A script's own navigation is refused and opens nothing.
  await driver.executeScript("location.href = 'https://example.invalid/by-script';");
  assert.equal(await driver.executeScript('return window.open("https://example.invalid/popup");'), null);
  await driver.findElement(By.id('web-link')).click();
  await driver.findElement(By.id('mail-link')).click();
  await until('window.externals.length === 2');
  assert.deepEqual(await driver.executeScript('return [window.stayed, window.externals, location.href];'),
    ['yes', ['https://example.invalid/from-link', 'mailto:someone@example.invalid'],
      'nrv://app/index.html']);
  assert.equal((await driver.getAllWindowHandles()).length, 1);
  assert.deepEqual(logLines().filter((l) => l.startsWith('external')),
    ['external https://example.invalid/from-link', 'external mailto:someone@example.invalid']);
});

test('our own pages load, with their markup inline scripts allowed by hash', async () => {
  await driver.findElement(By.id('page-link')).click();
  // A probe that lands while the old document unloads fails; the next one sees the new page.
  await driver.wait(() => driver.executeScript('return window.secondLoaded === true;').catch(() => false),
    10000, 'the second page never loaded');
  assert.equal(await driver.getCurrentUrl(), 'nrv://app/second.html');
  assert.equal(await driver.executeScript('return window.markupInlineRan;'), true);
  // The new document has its own door.
  assert.deepEqual(await invoke(driver, 'probe_echo', { again: 1 }), { ok: true, value: { again: 1 } });
});

test('closing the window by command delivers both run events, destruction first', async () => {
  // The page goes away with the window, so nothing waits for the answer here.
  await driver.executeScript(
    "setTimeout(() => window.__NRV_SHELL__.invoke('probe_window_op', { op: 'close' }), 100);");
  for (let i = 0; i < 200 && !logLines().includes('run-event loop_exit'); i++)
    await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(logLines().filter((l) => l.startsWith('run-event')),
    ['run-event main_window_destroyed', 'run-event loop_exit']);
  try { await driver.quit(); } catch { /* the window is gone already */ }
  driver = null;
});
