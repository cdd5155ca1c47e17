// Loads page scripts of ui/ into a fresh script context with a stub window shell, so the
// facade's own logic runs under Node exactly as the page loads it (plain scripts, one global).
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import vm from 'node:vm';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../ui');

// The stub answers commands from `answers`: a function (args, call) whose return value
// resolves the invocation and whose thrown value rejects it, as the real shell settles with
// the raw JSON value. Arguments are recorded after a JSON round trip, as the shell sends them:
// an argument given as a Uint8Array arrives as the Base64 text of its bytes.
const asSent = (args) => {
  if (!args || typeof args !== 'object' || Array.isArray(args)) return args;
  const out = {};
  for (const [k, v] of Object.entries(args)) {
    // The page's scripts run in a context of their own, with their own Uint8Array.
    const bytes = ArrayBuffer.isView(v) && Object.prototype.toString.call(v) === '[object Uint8Array]';
    out[k] = bytes ? Buffer.from(v.buffer, v.byteOffset, v.byteLength).toString('base64') : v;
  }
  return out;
};

export function makeShell(answers = {}) {
  const calls = [];
  const callbacks = new Map();
  const released = [];
  const listens = [];
  const unlistens = [];
  let nextId = 1;
  let nextEventId = 100;
  const shell = {
    invoke(cmd, args) {
      const sent = JSON.parse(JSON.stringify(asSent(args)));
      calls.push({ cmd, args: sent });
      const answer = answers[cmd];
      return new Promise((resolve, reject) => {
        queueMicrotask(() => {
          if (!answer) return reject(`Command ${cmd} not found`);
          try {
            resolve(answer(sent, calls.length - 1));
          } catch (e) {
            reject(e);
          }
        });
      });
    },
    registerCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      released.push(id);
      callbacks.delete(id);
    },
    listen(event, callbackId) {
      const eventId = nextEventId++;
      listens.push({ event, callbackId, eventId });
      return Promise.resolve(eventId);
    },
    unlisten(event, eventId) {
      unlistens.push({ event, eventId });
    },
  };
  return {
    shell,
    calls,
    callbacks,
    released,
    listens,
    unlistens,
    deliver(id, value) {
      const fn = callbacks.get(id);
      if (fn) fn(value);
    },
    commands: () => calls.map((c) => c.cmd),
  };
}

// The little of `document` the shared helpers touch while they load.
export function fakeDocument() {
  return {
    documentElement: { setAttribute() {}, getAttribute: () => null, style: { setProperty() {} } },
    getElementById: () => null,
    querySelector: () => null,
    querySelectorAll: () => [],
  };
}

// The page's scripts in the order index.html loads them: the one place that order is written.
export const PAGE_SCRIPTS = [...readFileSync(path.join(UI_DIR, 'index.html'), 'utf8')
  .matchAll(/<script defer src="([^"]+)"><\/script>/g)].map((m) => m[1]);

// The scripts of one folder of the page ('files' for App.files, 'transfer' for the station), in
// the page's order.
export const folderScripts = (folder) => PAGE_SCRIPTS.filter((f) => f.startsWith(folder + '/'));

export const FILES_PAGE_SCRIPTS = folderScripts('files');

// Runs the named ui/ scripts in order in one context whose global object is `window`.
export function loadScripts(files, { shell, extra = {} } = {}) {
  const context = {
    __NRV_SHELL__: shell,
    console,
    setTimeout,
    clearTimeout,
    queueMicrotask,
    TextDecoder,
    TextEncoder,
    performance,
    atob,
    btoa,
    Blob,
    ...extra,
  };
  context.window = context;
  vm.createContext(context);
  for (const f of files) {
    const file = path.join(UI_DIR, f);
    vm.runInContext(readFileSync(file, 'utf8'), context, { filename: file });
  }
  return context;
}

export function loadFacade(answers) {
  const stub = makeShell(answers);
  const win = loadScripts(['bridge.js'], { shell: stub.shell });
  return { ...stub, api: win.api, NrvBase64: win.NrvBase64, win };
}

// The parsed coded error envelope of a facade failure, or null.
export function envelope(error) {
  const text = error && error.message;
  return typeof text === 'string' && text.startsWith('{"__nrv":1,') ? JSON.parse(text) : null;
}
