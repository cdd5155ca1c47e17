// The live monitor's forward part (mini.js) and the ports page's own rules (ports.js) under
// Node: after session_status, one forwards_list per connected session, one sample at a time;
// rates from counter changes; forward counts for the connection list; and the page's address,
// status, group and port rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fakeDocument, loadScripts, makeShell, UI_DIR } from './stub-shell.mjs';

function runIn(context, file) {
  const full = path.join(UI_DIR, file);
  vm.runInContext(readFileSync(full, 'utf8'), context, { filename: full });
}

// A page with the facade, the shared helpers, the ports page and the monitor. `answers` holds
// the stub shell's commands; `now` the clock the monitor reads.
function page(answers, sessions) {
  const stub = makeShell(answers);
  const clock = { now: 1_000_000 };
  const FakeDate = class extends Date {
    static now() {
      return clock.now;
    }
  };
  const win = loadScripts(['bridge.js', 'i18n.js', 'ui.js', 'ports.js'], {
    shell: stub.shell,
    extra: { document: fakeDocument(), localStorage: { getItem: () => null, setItem() {} }, Date: FakeDate,
      setInterval: () => 1 },
  });
  const App = win.App;
  App.state.connections = Object.keys(sessions).map((id) => ({ id, host: 'h', port: 22 }));
  App.state.sessions = sessions;
  const renders = [];
  App.connections = {
    pending: new Set(),
    stateVersion: () => 0,
    sessionLost() {},
    sessionFound() {},
    render: () => renders.push(Array.from(App.monitor.counts.entries())),
  };
  const live = [];
  App.ports.updateLive = () => live.push(App.state.forwards);
  // mini.js after the modules it calls, as the page loads it.
  runIn(win, 'mini.js');
  return { stub, win, App, clock, renders, live };
}

const rec = (id, status, up, down, extra = {}) => ({
  id, type: 'local', bindHost: '127.0.0.1', bindPort: 8000, destHost: 'h', destPort: 80, group: '', configuredBindPort: 8000,
  label: id, status, exposed: false, connections: 0, bytesUp: up, bytesDown: down, error: null, errorCode: null,
  attempts: 0, maxAttempts: 5, ...extra,
});

test('a sample asks session_status, then each connected session\'s forwards, never two samples at once', async () => {
  let release;
  const p = page({
    session_status: () => [{ id: 'c1', state: 'connected' }, { id: 'c2', state: 'connected' }, { id: 'c3', state: 'disconnected' }],
    forwards_list: (args) => (args.id === 'c1' ? new Promise((r) => { release = () => r([]); }) : []),
  }, { c1: { state: 'connected' }, c2: { state: 'connected' }, c3: { state: 'disconnected' } });
  const first = p.App.monitor.tick();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(p.App.monitor.tick(), first, 'a tick during a sample answers that sample');
  assert.deepEqual(p.stub.commands(), ['session_status', 'forwards_list']);
  release();
  await first;
  assert.deepEqual(p.stub.calls.map((c) => [c.cmd, c.args.id]),
    [['session_status', undefined], ['forwards_list', 'c1'], ['forwards_list', 'c2']]);
});

test('rates come from counter changes over the time between answers', async () => {
  let list = [rec('a', 'active', 0, 0), rec('b', 'active', 500, 500), rec('s', 'stopped', 0, 0)];
  const p = page({ session_status: () => [{ id: 'c1', state: 'connected' }], forwards_list: () => list },
    { c1: { state: 'connected' } });
  p.App.state.activeId = 'c1';
  await p.App.monitor.tick();
  assert.deepEqual({ ...p.App.monitor.rateOf('c1', 'a') }, { up: 0, down: 0 }, 'no rate from a first sample');
  p.clock.now += 2000;
  list = [rec('a', 'active', 4000, 1000), rec('b', 'active', 100, 600), rec('s', 'stopped', 0, 0)];
  await p.App.monitor.tick();
  assert.deepEqual({ ...p.App.monitor.rateOf('c1', 'a') }, { up: 2000, down: 500 });
  assert.deepEqual({ ...p.App.monitor.rateOf('c1', 'b') }, { up: 0, down: 0 }, 'a restarted forward has no rate');
  assert.equal(p.App.monitor.rateOf('c1', 's'), null, 'a stopped forward has none');
  const h = p.App.monitor.history('c1');
  assert.equal(h.length, 2);
  assert.deepEqual({ ...h[1] }, { up: 2000, down: 500 });
  assert.equal(p.App.state.forwards, list, 'the active connection\'s list reaches the ports page');
  assert.equal(p.live.length, 2);
});

test('forward counts follow the active forwards and redraw the connection list only when they change', async () => {
  let list = [rec('a', 'active', 0, 0), rec('b', 'stopped', 0, 0)];
  let state = 'connected';
  const p = page({ session_status: () => [{ id: 'c1', state }], forwards_list: () => list }, { c1: { state: 'connected' } });
  await p.App.monitor.tick();
  assert.equal(p.App.monitor.counts.get('c1'), 1);
  await p.App.monitor.tick();
  assert.equal(p.renders.length, 1);
  list = [rec('a', 'active', 0, 0), rec('b', 'active', 0, 0)];
  await p.App.monitor.tick();
  assert.equal(p.App.monitor.counts.get('c1'), 2);
  assert.equal(p.renders.length, 2);
  // A session that is no longer connected has no counts, rates or list.
  p.App.state.sessions.c1.state = 'disconnected';
  state = 'disconnected';
  await p.App.monitor.tick();
  assert.equal(p.App.monitor.counts.size, 0);
  assert.equal(p.App.monitor.rateOf('c1', 'a'), null);
  assert.equal(p.App.monitor.forwardsOf('c1').length, 0);
  assert.equal(p.renders.length, 3);
});

test('a failing forwards_list skips that session and leaves the others', async () => {
  const p = page({
    session_status: () => [{ id: 'c1', state: 'connected' }, { id: 'c2', state: 'connected' }],
    forwards_list: (args) => {
      if (args.id === 'c1') throw { code: 'internal', message: 'Connection not found: c1' };
      return [rec('x', 'active', 1, 1)];
    },
  }, { c1: { state: 'connected' }, c2: { state: 'connected' } });
  await p.App.monitor.tick();
  assert.equal(p.App.monitor.counts.has('c1'), false);
  assert.equal(p.App.monitor.counts.get('c2'), 1);
});

test('the ports page\'s rules: listen address, status, group filter and ports', () => {
  const p = page({}, {});
  const P = p.App.ports;
  assert.equal(P.listenAddress(rec('a', 'active', 0, 0)), '127.0.0.1:8000');
  assert.equal(P.listenAddress(rec('d', 'active', 0, 0, { type: 'dynamic', bindHost: ' ' })), '127.0.0.1:8000');
  assert.equal(P.listenAddress(rec('v6', 'active', 0, 0, { bindHost: '::1' })), '[::1]:8000');
  const t = p.win.t;
  assert.equal(P.statusOf(rec('a', 'active', 0, 0)).text, t('fwd.status.active'));
  assert.equal(P.statusOf(rec('a', 'stopped', 0, 0)).text, t('fwd.status.disconnected'));
  const failed = P.statusOf(rec('a', 'stopped', 0, 0, { type: 'remote', error: 'refused', errorCode: 'forward' }));
  assert.equal(failed.text, t('fwd.status.error'));
  assert.ok(failed.title.length > 0);
  assert.equal(P.statusOf(rec('a', 'unsupported', 0, 0)).cls, 'error');
  const list = [rec('a', 'active', 0, 0, { group: 'web' }), rec('b', 'active', 0, 0), rec('c', 'active', 0, 0, { group: 'db' })];
  assert.deepEqual(P.filtered(list, '__all__').map((f) => f.id), ['a', 'b', 'c']);
  assert.deepEqual(P.filtered(list, 'web').map((f) => f.id), ['a']);
  assert.deepEqual(P.filtered(list, '__ungrouped__').map((f) => f.id), ['b']);
  assert.deepEqual(Array.from(P.groupsOf(list)), ['db', 'web']);
  for (const [text, min, want] of [['80', 1, 80], [' 65535 ', 1, 65535], ['0', 1, null], ['0', 0, 0], ['65536', 1, null],
    ['8o', 1, null], ['', 1, null], ['-1', 1, null], ['1e3', 1, null]]) {
    assert.equal(P.parsePort(text, min), want, JSON.stringify(text));
  }
});
