// The live monitor's session poll (mini.js) under Node: one session_status call a second, never
// two at once, and its answer reconciled into the page's session states without overriding a
// change the page made while the call was out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { loadScripts, makeShell, UI_DIR } from './stub-shell.mjs';

function runIn(context, file) {
  const full = path.join(UI_DIR, file);
  vm.runInContext(readFileSync(full, 'utf8'), context, { filename: full });
}

// A page with the facade and the monitor, and a connections module that records what the
// monitor asks of it. `status` answers session_status (it may return a promise).
function page(status, sessions = {}) {
  const stub = makeShell({ session_status: () => status() });
  const timers = [];
  const win = loadScripts(['bridge.js'], {
    shell: stub.shell,
    extra: {
      setInterval: (fn, ms) => {
        timers.push({ fn, ms });
        return timers.length;
      },
    },
  });
  const versions = new Map();
  const calls = [];
  const conns = {
    pending: new Set(),
    stateVersion: (id) => versions.get(id) || 0,
    sessionLost: (id) => {
      calls.push(['lost', id]);
      sessions[id] = { state: 'disconnected', reconnect: null };
    },
    sessionFound: (id) => {
      calls.push(['found', id]);
      sessions[id] = { state: 'connected', reconnect: null };
    },
  };
  win.App = {
    state: { connections: Object.keys(sessions).map((id) => ({ id })), sessions },
    connections: conns,
    ui: {},
  };
  // mini.js runs in the facade's context, after the modules it calls.
  runIn(win, 'mini.js');
  const setState = (id, state) => {
    sessions[id] = { state, reconnect: null };
    versions.set(id, conns.stateVersion(id) + 1);
  };
  return { stub, win, timers, calls, conns, sessions, setState };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

test('start polls once a second, only once however often it is called', () => {
  const p = page(() => []);
  p.win.App.monitor.start();
  p.win.App.monitor.start();
  assert.equal(p.timers.length, 1);
  assert.equal(p.timers[0].ms, 1000);
});

test('a tick while the previous call is out makes no second call', async () => {
  let release;
  const p = page(() => new Promise((r) => { release = r; }), { c1: { state: 'connected' } });
  p.win.App.monitor.start();
  p.timers[0].fn();
  await settle();
  p.timers[0].fn();
  p.win.App.monitor.tick();
  await settle();
  assert.deepEqual(p.stub.commands(), ['session_status']);
  release([{ id: 'c1', state: 'connected' }]);
  await settle();
  await settle();
  p.timers[0].fn();
  await settle();
  assert.deepEqual(p.stub.commands(), ['session_status', 'session_status']);
});

test('the answer is reconciled: lost and found sessions, nothing else touched', async () => {
  const sessions = {
    gone: { state: 'connected' },
    back: { state: 'disconnected' },
    failed: { state: 'error' },
    opening: { state: 'connecting' },
    retry: { state: 'connected' },
    same: { state: 'connected' },
  };
  const p = page(() => [
    { id: 'gone', state: 'disconnected' },
    { id: 'back', state: 'connected' },
    { id: 'failed', state: 'disconnected' },
    { id: 'opening', state: 'disconnected' },
    { id: 'retry', state: 'disconnected' },
    { id: 'same', state: 'connected' },
    { id: 'unknown', state: 'connected' },
  ], sessions);
  p.conns.pending.add('retry');
  await p.win.App.monitor.tick();
  assert.deepEqual(p.calls, [['lost', 'gone'], ['found', 'back']]);
});

test('a state the page changed while the call was out is left alone', async () => {
  let release;
  const p = page(() => new Promise((r) => { release = r; }), { c1: { state: 'connected' }, c2: { state: 'disconnected' } });
  const done = p.win.App.monitor.tick();
  await settle();
  // The user reconnected c1 and c2 connected while the answer was on its way.
  p.setState('c1', 'connecting');
  p.setState('c1', 'connected');
  p.setState('c2', 'connected');
  release([{ id: 'c1', state: 'disconnected' }, { id: 'c2', state: 'disconnected' }]);
  await done;
  assert.deepEqual(p.calls, []);
});

test('a failed call is dropped and the next tick calls again', async () => {
  let fail = true;
  const p = page(() => {
    if (fail) throw { code: 'internal', message: 'Configuration store is not initialized' };
    return [{ id: 'c1', state: 'disconnected' }];
  }, { c1: { state: 'connected' } });
  await p.win.App.monitor.tick();
  assert.deepEqual(p.calls, []);
  fail = false;
  await p.win.App.monitor.tick();
  assert.deepEqual(p.calls, [['lost', 'c1']]);
});
