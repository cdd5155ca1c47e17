// Facade over the backend's IPC commands: window.api and NrvBase64.
// Every interface module reaches the backend through this file only. It adapts argument and
// result shapes and holds the client-side logic no module should repeat (chunked uploads,
// strict text decoding, forward composites, ordered channels, the coded error envelope).
// Checks that guard data stay in the backend.
(function () {
  'use strict';

  const UPLOAD_CHUNK_BYTES = 1048576;
  const MAX_TRANSFER_BYTES = 536870912;
  const BASE64_WINDOW_BYTES = 32768;
  const LOCAL_TARGET = 'local';
  const ENVELOPE_PREFIX = '{"__nrv":1,';

  // ---- Window shell adapter -------------------------------------------------------------
  // The only part that knows how the window shell's entry points are named and how a channel
  // reference is written. A rename in the shell is one edit here.
  const shell = (function () {
    const s = (typeof window !== 'undefined' && window.__NRV_SHELL__) || null;
    const has = (name) => !!s && typeof s[name] === 'function';
    return {
      invoke(cmd, args, options) {
        if (!has('invoke')) return Promise.reject('Window shell is unavailable');
        try {
          return Promise.resolve(options ? s.invoke(cmd, args, options) : s.invoke(cmd, args));
        } catch (e) {
          return Promise.reject(e);
        }
      },
      canRegisterCallback: has('registerCallback'),
      registerCallback: (fn) => s.registerCallback(fn),
      unregisterCallback: (id) => s.unregisterCallback(id),
      acknowledge: (id, bytes) => (has('acknowledge') ? s.acknowledge(id, bytes) : undefined),
      // Bytes the shell takes ahead of the invocation they go with (the token stands for them
      // there); a shell that cannot keeps them as they are.
      stageBytes: (bytes) => (has('stageBytes') ? s.stageBytes(bytes) : bytes),
      channelReference: (id) => '__NRV_CHANNEL__:' + id,
      canListen: has('registerCallback') && has('listen'),
      listen: (event, callbackId) => Promise.resolve(s.listen(event, callbackId)),
      unlisten: (event, eventId) => (has('unlisten') ? s.unlisten(event, eventId) : undefined),
      answerOnItsWay: () => has('answerOnItsWay') && s.answerOnItsWay() === true,
    };
  })();

  // ---- Errors ---------------------------------------------------------------------------
  function coded(code, message, details) {
    const body = { __nrv: 1, code, message };
    if (details && typeof details === 'object') {
      for (const k of Object.keys(details)) {
        if (k !== '__nrv' && k !== 'code' && k !== 'message') body[k] = details[k];
      }
    }
    return new Error(JSON.stringify(body));
  }

  function errorCode(error) {
    if (error && typeof error === 'object' && typeof error.code === 'string') return error.code;
    const text =
      error && typeof error === 'object' && typeof error.message === 'string'
        ? error.message
        : typeof error === 'string'
          ? error
          : '';
    if (text.startsWith(ENVELOPE_PREFIX)) {
      try {
        const parsed = JSON.parse(text);
        return parsed && typeof parsed.code === 'string' ? parsed.code : null;
      } catch (_) {
        return null;
      }
    }
    return null;
  }

  function errorText(error) {
    if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function rethrowLater(e) {
    setTimeout(() => {
      throw e;
    }, 0);
  }

  // ---- Base64 ---------------------------------------------------------------------------
  function encodeBytes(bytes) {
    const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes || 0);
    // The engine's own encoder, where it has one: a hundred times faster than the loop below
    // (0.2 ms for a 1 MiB upload chunk against 20 ms).
    if (typeof u8.toBase64 === 'function') return u8.toBase64();
    let binary = '';
    for (let i = 0; i < u8.length; i += BASE64_WINDOW_BYTES) {
      binary += String.fromCharCode.apply(null, u8.subarray(i, i + BASE64_WINDOW_BYTES));
    }
    return btoa(binary);
  }

  function decodeBase64(text) {
    if (text === undefined || text === null || text === '') return new Uint8Array(0);
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(String(text));
    const binary = atob(String(text));
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  function utf8Base64(text) {
    return encodeBytes(new TextEncoder().encode(text ? String(text) : ''));
  }

  // ---- Invocation -----------------------------------------------------------------------
  // `options.bytes`: the member of the answer holding Base64 text that may come as bytes.
  function call(cmd, args, options) {
    return shell.invoke(cmd, args || {}, options);
  }

  // Leaves out keys whose value is absent (undefined).
  function compact(obj) {
    const out = {};
    for (const k of Object.keys(obj)) if (obj[k] !== undefined) out[k] = obj[k];
    return out;
  }

  // ---- Ordered callback channel ---------------------------------------------------------
  class IpcChannel {
    constructor(onmessage) {
      if (!shell.canRegisterCallback) {
        throw coded('internal', 'Quorl channel support is unavailable');
      }
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      this.nextIndex = 0;
      this.pending = new Map();
      this.endIndex = null;
      this.cleaned = false;
      this.id = shell.registerCallback((delivery) => this.receive(delivery));
    }

    receive(delivery) {
      if (this.cleaned || !delivery || typeof delivery !== 'object') return;
      const index = delivery.index;
      if (delivery.end === true) {
        if (index === this.nextIndex) this.cleanup();
        else this.endIndex = index;
        return;
      }
      if (index !== this.nextIndex) {
        this.pending.set(index, delivery.message);
        return;
      }
      this.hand(delivery.message);
      while (this.pending.has(this.nextIndex)) {
        const message = this.pending.get(this.nextIndex);
        this.pending.delete(this.nextIndex);
        this.hand(message);
      }
      if (this.endIndex !== null && this.nextIndex === this.endIndex) this.cleanup();
    }

    hand(message) {
      this.nextIndex++;
      try {
        this.onmessage(message);
      } catch (e) {
        rethrowLater(e);
      }
    }

    // Flow control of a byte channel: tells the shell how many bytes of it the page has
    // consumed, so a producer that paces itself holds back while too many wait (see
    // openTerminal's `paced`). Nothing once the channel is cleaned up.
    acknowledge(bytes) {
      if (this.cleaned) return;
      try {
        shell.acknowledge(this.id, bytes);
      } catch (_) {
        // The channel is already gone.
      }
    }

    cleanup() {
      if (this.cleaned) return;
      this.cleaned = true;
      this.pending.clear();
      try {
        shell.unregisterCallback(this.id);
      } catch (_) {
        // Already released by the shell.
      }
    }

    toJSON() {
      return shell.channelReference(this.id);
    }
  }

  // ---- Window events --------------------------------------------------------------------
  function on(event, handler) {
    const nothing = () => {};
    if (!shell.canListen) return nothing;
    let callbackId;
    try {
      callbackId = shell.registerCallback((delivered) => {
        const value =
          delivered && typeof delivered === 'object' && 'payload' in delivered
            ? delivered.payload
            : delivered;
        try {
          handler(value);
        } catch (e) {
          rethrowLater(e);
        }
      });
    } catch (_) {
      return nothing;
    }
    const sub = { cancelled: false, eventId: null };
    const release = () => {
      try {
        shell.unregisterCallback(callbackId);
      } catch (_) {
        // gone already
      }
    };
    const stop = (eventId) => {
      try {
        Promise.resolve(shell.unlisten(event, eventId)).catch(() => {});
      } catch (_) {
        // ignored
      }
    };
    shell.listen(event, callbackId).then(
      (eventId) => {
        if (sub.cancelled) {
          release();
          stop(eventId);
        } else {
          sub.eventId = eventId;
        }
      },
      () => release(),
    );
    return function unsubscribe() {
      sub.cancelled = true;
      if (sub.eventId !== null && sub.eventId !== undefined) {
        const id = sub.eventId;
        sub.eventId = null;
        stop(id);
        release();
      }
    };
  }

  // ---- Shapes ---------------------------------------------------------------------------
  function withFlags(record) {
    const out = Object.assign({}, record);
    out.has_password = record.hasPassword === true;
    out.has_private_key = record.hasPrivateKey === true;
    out.has_passphrase = record.hasPassphrase === true;
    return out;
  }

  function normalizeProfile(profile) {
    const out = withFlags(profile || {});
    out.jump = Array.isArray(out.jump) ? out.jump.map((hop) => withFlags(hop || {})) : [];
    return out;
  }

  function normalizeSecrets(record) {
    const pairs = [
      ['password', 'clearPassword'],
      ['passphrase', 'clearPassphrase'],
      ['privateKey', 'clearPrivateKey'],
    ];
    for (const [secret, flag] of pairs) {
      if (record[secret] === null) {
        delete record[secret];
        record[flag] = true;
      }
    }
    return record;
  }

  function normalizeHopInput(hop) {
    return normalizeSecrets(Object.assign({}, hop));
  }

  function normalizeConnectionInput(input) {
    const out = normalizeSecrets(Object.assign({}, input));
    if (out.homeDir === undefined || out.homeDir === null || out.homeDir === '') out.homeDir = '';
    if (Array.isArray(out.jump)) out.jump = out.jump.map(normalizeHopInput);
    return out;
  }

  function mapEntry(e) {
    return {
      name: e.name,
      path: e.path,
      type: e.isSymlink ? 'symlink' : e.isDir ? 'dir' : 'file',
      size: e.len,
    };
  }

  // A listing is reshaped a slice at a time, the page answering between slices: a folder of a
  // hundred thousand entries would otherwise hold it for the whole of one.
  const ENTRIES_PER_SLICE = 5000;
  const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));
  async function mapEntries(list) {
    for (let i = 0; i < list.length; i++) {
      if (i > 0 && i % ENTRIES_PER_SLICE === 0) await nextTask();
      list[i] = mapEntry(list[i]);
    }
    return list;
  }

  function statFile(s) {
    return { type: s && s.isDir ? 'dir' : 'file', size: s.size, mtime: s.mtime, mode: s.mode };
  }

  function normalizeForwardForSave(record) {
    const out = Object.assign({}, record);
    if ('configuredBindPort' in out) {
      const configured = out.configuredBindPort;
      delete out.configuredBindPort;
      if (Number.isInteger(configured)) out.bindPort = configured;
    }
    return out;
  }

  function saveForwards(id, list) {
    return call('forwards_save', { id, forwards: list.map(normalizeForwardForSave) });
  }

  function newForwardId() {
    const chars = '0123456789abcdefghijklmnopqrstuvwxyz';
    let tail = '';
    for (let i = 0; i < 6; i++) tail += chars[Math.floor(Math.random() * 36)];
    return 'fwd-' + Date.now() + '-' + tail;
  }

  function lastSegment(path) {
    const parts = String(path || '').split(/[\\/]/).filter((p) => p !== '');
    return parts.length ? parts[parts.length - 1] : '';
  }

  // ---- Reading files ----------------------------------------------------------------------
  function strictUtf8(bytes) {
    try {
      return { ok: true, text: new TextDecoder('utf-8', { fatal: true }).decode(bytes) };
    } catch (_) {
      return { ok: false };
    }
  }

  async function readFile(id, path, options) {
    const opts = options || {};
    const local = id === LOCAL_TARGET;
    const args = compact({
      connectionId: local ? undefined : id,
      path,
      maxBytes: opts.maxBytes,
      truncate: opts.truncate,
    });
    // The file's bytes come as they are where the shell can hand them so (a Uint8Array in
    // `base64`), sparing the page their Base64 text and its decoding.
    const r = await call(local ? 'local_fs_read' : 'sftp_read', args, { bytes: 'base64' });
    const raw = r.base64 instanceof Uint8Array ? r.base64 : null;
    const meta = {
      size: r.totalSize,
      totalSize: r.totalSize,
      bytes: r.bytes,
      truncated: r.truncated === true,
      mtime: r.mtime,
      mode: r.mode,
    };
    if (opts.encoding === 'base64') {
      const out = Object.assign(meta, { encoding: 'base64', binary: false, bom: false, truncatedChar: false });
      if (!raw) return Object.assign(out, { content: r.base64 });
      // `raw` holds the bytes; their Base64 text is made only for a caller that reads it.
      let text = null;
      Object.defineProperty(out, 'content', {
        enumerable: true,
        get: () => (text === null ? (text = encodeBytes(raw)) : text),
      });
      return Object.assign(out, { raw });
    }
    const bytes = raw || decodeBase64(r.base64);
    if (bytes.indexOf(0) !== -1) return Object.assign(meta, { binary: true });
    const bom = bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
    const whole = strictUtf8(bytes);
    if (whole.ok) {
      return Object.assign(meta, { content: whole.text, binary: false, bom, truncatedChar: false });
    }
    if (meta.truncated) {
      // A bounded read can cut one multi-byte character in half; only that is repaired.
      for (let drop = 1; drop <= 3 && drop < bytes.length; drop++) {
        const part = strictUtf8(bytes.subarray(0, bytes.length - drop));
        if (part.ok) {
          return Object.assign(meta, { content: part.text, binary: false, bom, truncatedChar: true });
        }
      }
    }
    return Object.assign(meta, { binary: true });
  }

  // ---- Chunked uploads and staging ---------------------------------------------------------
  async function readSlice(file, start, end) {
    const blob = file.slice(start, end);
    return new Uint8Array(await blob.arrayBuffer());
  }

  function checkLocalFile(file, sizeMessage, limitWord) {
    if (!file || typeof file !== 'object' || typeof file.size !== 'number' ||
        !Number.isFinite(file.size) || file.size < 0) {
      throw coded('EINVAL', sizeMessage);
    }
    if (file.size > MAX_TRANSFER_BYTES) {
      throw coded(
        'ETOOLARGE',
        'File is ' + file.size + ' bytes; the ' + limitWord + ' limit is ' + MAX_TRANSFER_BYTES + ' bytes',
        { size: file.size, maxBytes: MAX_TRANSFER_BYTES },
      );
    }
  }

  // The file's chunks in order, one call each: UPLOAD_CHUNK_BYTES (the last one shorter). A
  // file the engine can stream is read through one stream, which reads a File faster here than
  // a slice read for every chunk; the parts it hands out are gathered into whole chunks. Anything
  // else is read a slice a chunk. Either way no more than `file.size` bytes are taken, and a
  // file that ends early gives a short chunk (the finish then reports what arrived).
  function chunkSource(file) {
    const size = file.size;
    let taken = 0;
    if (typeof file.stream !== 'function') {
      return {
        next: () => {
          const start = taken;
          taken = Math.min(start + UPLOAD_CHUNK_BYTES, size);
          return readSlice(file, start, taken);
        },
        stop: () => {},
      };
    }
    let reader = null;
    let part = null;
    let used = 0;
    return {
      next: async () => {
        if (!reader) reader = file.stream().getReader();
        const want = Math.min(UPLOAD_CHUNK_BYTES, size - taken);
        taken += want;
        const chunk = new Uint8Array(want);
        let filled = 0;
        while (filled < want) {
          if (!part || used >= part.length) {
            const r = await reader.read();
            if (r.done) return chunk.subarray(0, filled);
            part = r.value;
            used = 0;
          }
          const n = Math.min(want - filled, part.length - used);
          chunk.set(part.subarray(used, used + n), filled);
          filled += n;
          used += n;
        }
        return chunk;
      },
      stop: () => {
        if (reader) reader.cancel().catch(() => {});
      },
    };
  }

  // The next chunk being read and handed to the shell: both go on while the caller awaits the
  // chunk before it, and a read nobody awaits any more (the upload failed) leaves no unhandled
  // rejection behind.
  function readAhead(source, start, size) {
    if (start >= size) return null;
    const reading = source.next().then((bytes) => shell.stageBytes(bytes));
    reading.catch(() => {});
    return reading;
  }

  // steps: {begin() -> handle, chunk(handle, bytes), finish(handle), abort(handle)}; the chunk
  // step hands the shell the chunk's bytes (a Uint8Array, or the token of bytes the shell took
  // already), which reach the command as Base64 text.
  // One chunk is in flight at a time, in file order. The next chunk is read, and its bytes
  // handed to the shell, while the backend writes the current one: reading a File costs about
  // as much as sending it here, and the two overlap.
  async function sendInChunks(file, steps, onProgress) {
    const size = file.size;
    const source = chunkSource(file);
    let next = readAhead(source, 0, size);
    try {
      const handle = await steps.begin();
      try {
        let offset = 0;
        while (offset < size) {
          const end = Math.min(offset + UPLOAD_CHUNK_BYTES, size);
          const bytes = await next;
          next = readAhead(source, end, size);
          await steps.chunk(handle, bytes);
          offset = end;
          if (typeof onProgress === 'function') onProgress(offset, size);
        }
        return await steps.finish(handle);
      } catch (e) {
        try {
          await steps.abort(handle);
        } catch (_) {
          // The abort is idempotent in the backend; its own failure changes nothing.
        }
        throw e;
      }
    } finally {
      source.stop();
    }
  }

  async function uploadFile(id, remotePath, file, options) {
    const opts = options || {};
    checkLocalFile(file, 'Upload requires a local file with a numeric size', 'upload');
    const local = id === LOCAL_TARGET;
    const conn = local ? {} : { connectionId: id };
    return sendInChunks(
      file,
      {
        begin: async () => {
          const r = await call(local ? 'local_fs_upload_begin' : 'sftp_upload_begin',
            Object.assign({}, conn, { path: remotePath, size: file.size, overwrite: !!opts.overwrite }));
          return r && r.uploadId;
        },
        chunk: (uploadId, bytes) =>
          call(local ? 'local_fs_upload_chunk' : 'sftp_upload_chunk',
            Object.assign({}, conn, { uploadId, base64: bytes })),
        finish: (uploadId) =>
          call(local ? 'local_fs_upload_finish' : 'sftp_upload_finish',
            Object.assign({}, conn, { uploadId })),
        abort: (uploadId) =>
          call(local ? 'local_fs_upload_abort' : 'sftp_upload_abort',
            Object.assign({}, conn, { uploadId })),
      },
      opts.onProgress,
    );
  }

  async function stageLocalFile(file, options) {
    const opts = options || {};
    checkLocalFile(file, 'Staging requires a local file with a numeric size', 'staging');
    return sendInChunks(
      file,
      {
        begin: async () => {
          const r = await call('transfer_stage_local_begin', { name: file.name, size: file.size });
          return r && r.stagingId;
        },
        chunk: (stagingId, bytes) => call('transfer_stage_local_chunk', { stagingId, base64: bytes }),
        finish: (stagingId) => call('transfer_stage_local_finish', { stagingId }),
        abort: (stagingId) => call('transfer_stage_local_abort', { stagingId }),
      },
      opts.onProgress,
    );
  }

  // ---- Terminals and subscriptions ----------------------------------------------------------
  async function openTerminal(cmd, baseArgs, handlers) {
    const h = handlers || {};
    const onData = new IpcChannel(h.onData);
    // A caller that acknowledges the output it has consumed (see the shell's acknowledge) says
    // so with `paced`; the backend then holds output back from the first byte on.
    if (h.paced) shell.acknowledge(onData.id, 0);
    let onControl;
    try {
      onControl = new IpcChannel(h.onControl);
    } catch (e) {
      onData.cleanup();
      throw e;
    }
    try {
      const r = await call(cmd, Object.assign({}, baseArgs, { onData, onControl }));
      return Object.assign({}, r, { onData, onControl });
    } catch (e) {
      onData.cleanup();
      onControl.cleanup();
      throw e;
    }
  }

  // ---- Forwards -----------------------------------------------------------------------------
  async function addForward(id, definition) {
    const before = await call('forwards_list', { id });
    const def = Object.assign({}, definition);
    if (!def.id) def.id = newForwardId();
    await saveForwards(id, before.concat([def]));
    try {
      return await call('forward_start', { connectionId: id, forwardId: def.id });
    } catch (e) {
      try {
        await saveForwards(id, before);
      } catch (_) {
        // The start's error is the one the caller needs.
      }
      throw e;
    }
  }

  async function removeForward(id, fid) {
    try {
      await call('tunnel_stop', { tunnelId: fid });
    } catch (_) {
      // It may already be stopped.
    }
    const list = await call('forwards_list', { id });
    return saveForwards(id, list.filter((f) => f.id !== fid));
  }

  async function setForwardGroup(id, fid, group) {
    const list = await call('forwards_list', { id });
    const changed = list.map((f) => (f.id === fid ? Object.assign({}, f, { group }) : f));
    await saveForwards(id, changed);
    const again = await call('forwards_list', { id });
    return again.find((f) => f.id === fid);
  }

  async function batchForwards(id, input) {
    const req = input || {};
    const list = await call('forwards_list', { id });
    let targets;
    if (Array.isArray(req.ids)) {
      targets = list.filter((f) => req.ids.includes(f.id));
    } else if (req.group === '__ungrouped__') {
      targets = list.filter((f) => !f.group);
    } else {
      targets = list.filter((f) => f.group === req.group);
    }
    let succeeded = 0;
    const failed = [];
    for (const f of targets) {
      try {
        if (req.action === 'start') await call('forward_start', { connectionId: id, forwardId: f.id });
        else await call('tunnel_stop', { tunnelId: f.id });
        succeeded++;
      } catch (e) {
        failed.push({ id: f.id, error: { code: errorCode(e) || 'internal', message: errorText(e) } });
      }
    }
    const forwards = await call('forwards_list', { id });
    return { forwards, succeeded, failed };
  }

  // ---- Settings key aliases -------------------------------------------------------------------
  function settingKey(key) {
    if (key === 'ui.theme') return 'theme';
    if (key === 'ui.lang') return 'language';
    return key;
  }

  // ---- The facade -----------------------------------------------------------------------------
  const fsCmd = (id, local, remote, args) =>
    id === LOCAL_TARGET ? call(local, args) : call(remote, Object.assign({ connectionId: id }, args));

  const api = {
    connections: {
      list: async () => (await call('connections_list')).map(normalizeProfile),
      save: (input) => call('connection_save', { input: normalizeConnectionInput(input || {}) }),
      delete: (id) => call('connection_delete', { id }),
      setRestoreForwards: (id, enabled) => call('connection_set_restore_forwards', { id, enabled }),
    },
    sshconfig: {
      preview: () => call('ssh_config_preview'),
      import: (names) => call('ssh_config_import', { names }),
    },
    session: {
      connect: (configOrId) =>
        call('session_connect', {
          request: typeof configOrId === 'string' ? { connectionId: configOrId } : configOrId,
        }),
      disconnect: (id) => call('ssh_disconnect', { connectionId: id }),
      reconnect: async (id) => {
        try {
          await call('ssh_disconnect', { connectionId: id });
        } catch (e) {
          if (errorCode(e) !== 'not_found') throw e;
        }
        return call('session_connect', { request: { connectionId: id } });
      },
      status: () => call('session_status'),
    },
    fs: {
      home: (id) => (id === LOCAL_TARGET ? call('local_fs_home') : call('sftp_realpath', { connectionId: id, path: '.' })),
      realpath: (id, path) => fsCmd(id, 'local_fs_realpath', 'sftp_realpath', { path }),
      list: async (id, path) => {
        const entries = await fsCmd(id, 'local_fs_list', 'sftp_list', { path });
        return { entries: await mapEntries(entries || []) };
      },
      stat: async (id, path) => statFile(await fsCmd(id, 'local_fs_stat', 'sftp_stat', { path })),
      read: (id, path, options) => readFile(id, path, options),
      write: (id, path, content, options) => {
        const o = options || {};
        return fsCmd(id, 'local_fs_write', 'sftp_write', {
          path,
          base64: utf8Base64(content),
          expectedMtime: o.expectedMtime === undefined ? null : o.expectedMtime,
          mode: o.mode === undefined ? null : o.mode,
        });
      },
      mkdir: (id, path, options) =>
        fsCmd(id, 'local_fs_mkdir', 'sftp_mkdir', { path, recursive: !!(options && options.recursive) }),
      rename: (id, oldPath, newPath, options) =>
        fsCmd(id, 'local_fs_rename', 'sftp_rename', {
          oldPath, newPath, overwrite: !!(options && options.overwrite),
        }),
      remove: (id, path, options) =>
        fsCmd(id, 'local_fs_remove', 'sftp_remove', { path, recursive: !!(options && options.recursive) }),
      uploadBegin: (id, path, size, overwrite) =>
        fsCmd(id, 'local_fs_upload_begin', 'sftp_upload_begin', { path, size, overwrite: !!overwrite }),
      uploadChunk: (id, uploadId, base64) =>
        fsCmd(id, 'local_fs_upload_chunk', 'sftp_upload_chunk', { uploadId, base64 }),
      uploadFinish: (id, uploadId) => fsCmd(id, 'local_fs_upload_finish', 'sftp_upload_finish', { uploadId }),
      uploadAbort: (id, uploadId) => fsCmd(id, 'local_fs_upload_abort', 'sftp_upload_abort', { uploadId }),
      upload: (id, remotePath, file, options) => uploadFile(id, remotePath, file, options),
      downloadDir: () => call('local_download_dir'),
      download: async (id, remotePath, options) => {
        const o = options || {};
        const where = await call('local_download_dir');
        const fileName = o.fileName || lastSegment(remotePath);
        const overwrite = !!o.overwrite;
        const r = id === LOCAL_TARGET
          ? await call('local_fs_download', { path: remotePath, fileName, overwrite })
          : await call('sftp_download', { connectionId: id, remotePath, fileName, overwrite });
        return { localPath: r.localPath, size: r.size, dir: where && where.dir };
      },
    },
    transfer: {
      snapshot: () => call('transfer_snapshot'),
      subscribe: async (onmessage) => {
        const channel = new IpcChannel(onmessage);
        try {
          await call('transfer_subscribe', { channel });
          return channel;
        } catch (e) {
          channel.cleanup();
          throw e;
        }
      },
      settingsGet: () => call('transfer_settings_get'),
      settingsSet: (stationDir, quotaBytes) =>
        call('transfer_settings_set', {
          stationDir: stationDir === undefined ? null : stationDir,
          quotaBytes: quotaBytes === undefined ? null : quotaBytes,
        }),
      addRemote: (connectionId, paths) => call('transfer_add_remote', { connectionId, paths }),
      addLocalNative: (paths) => call('transfer_add_local_native', { paths }),
      addLocalVirtual: (paths) => call('transfer_add_local_virtual', { paths }),
      stageBegin: (name, size) => call('transfer_stage_local_begin', { name, size }),
      stageChunk: (stagingId, base64) => call('transfer_stage_local_chunk', { stagingId, base64 }),
      stageFinish: (stagingId) => call('transfer_stage_local_finish', { stagingId }),
      stageAbort: (stagingId) => call('transfer_stage_local_abort', { stagingId }),
      stageFile: (file, options) => stageLocalFile(file, options),
      planSend: (connectionId, targetDir, entryIds) =>
        call('transfer_plan_send', { connectionId, targetDir, entryIds }),
      executeSend: (planId, decisions) => call('transfer_execute_send', { planId, decisions }),
      cancelJob: (jobId) => call('transfer_cancel_job', { jobId }),
      cancelBatch: (batchId) => call('transfer_cancel_batch', { batchId }),
      retryFetch: (entryId) => call('transfer_retry_fetch', { entryId }),
      removeEntry: (entryId) => call('transfer_remove_entry', { entryId }),
      clear: (cancelRunning) => call('transfer_clear', { cancelRunning: !!cancelRunning }),
    },
    exec: (id, command, opts) =>
      call('exec', compact({
        connectionId: id,
        command,
        timeoutMs: opts ? opts.timeoutMs : undefined,
        maxBytes: opts ? opts.maxBytes : undefined,
      })),
    approvals: {
      list: () => call('approvals_list'),
      decide: (id, allow, reason) =>
        call('approvals_decide', {
          id,
          allow: !!allow,
          reason: reason === undefined || reason === null ? null : String(reason),
        }),
    },
    agents: {
      start: (request) => call('agent_start', { request }),
      cancel: (taskId) => call('agent_task_cancel', { taskId: String(taskId) }),
      tasks: (limit) => call('agent_tasks_list', { limit: limit === undefined || limit === null ? 50 : limit }),
      log: (taskId, maxBytes) =>
        call('agent_task_log', {
          taskId,
          maxBytes: maxBytes === undefined || maxBytes === null ? 65536 : maxBytes,
        }),
    },
    terminal: {
      open: (id, cols, rows, handlers) => openTerminal('terminal_open', { connectionId: id, cols, rows }, handlers),
      write: (terminalId, data) => call('terminal_write', { terminalId, data }),
      resize: (terminalId, cols, rows) => call('terminal_resize', { terminalId, cols, rows }),
      close: (terminalId) => call('terminal_close', { terminalId }),
      closeAll: () => call('terminal_close_all'),
    },
    localTerminal: {
      open: (cols, rows, handlers) => openTerminal('local_terminal_open', { cols, rows }, handlers),
    },
    forward: {
      list: (id) => call('forwards_list', { id }),
      start: (id, fid) => call('forward_start', { connectionId: id, forwardId: fid }),
      add: (id, definition) => addForward(id, definition),
      stop: (id, fid) => call('tunnel_stop', { tunnelId: fid }),
      restart: (id, fid) => call('forward_start', { connectionId: id, forwardId: fid }),
      remove: (id, fid) => removeForward(id, fid),
      checkHealth: async (id) => {
        const list = await call('forwards_list', { id });
        return list.find((f) => f.status === 'active') || null;
      },
      setGroup: (id, fid, group) => setForwardGroup(id, fid, group),
      batch: (id, input) => batchForwards(id, input),
    },
    settings: {
      get: (key, fallback) =>
        call('settings_get', { key: settingKey(key), default: fallback === undefined ? null : fallback }),
      set: (key, value) => call('settings_set', { key: settingKey(key), value: value === undefined ? null : value }),
    },
    app: {
      // The flag follows the backend's answer where the backend reports it, so a missing
      // Secret Service never shows as encrypted storage.
      info: async () => {
        const info = await call('app_info');
        const flag = info && typeof info.encryptionAvailable === 'boolean' ? info.encryptionAvailable : true;
        return Object.assign({}, info, { encryptionAvailable: flag });
      },
      rebuildMenu: () => Promise.resolve(),
    },
    window: {
      setMini: (mini, pinned) => call('window_set_mini', { mini: !!mini, pinned: !!pinned }),
      state: () => call('window_state'),
      minimize: () => call('window_minimize'),
      toggleMaximize: () => call('window_toggle_maximize'),
      close: () => call('window_close'),
    },
    agentService: {
      status: () => call('agent_service_status'),
      start: () => call('agent_service_start'),
      stop: () => call('agent_service_stop'),
    },
    on,
    // Whether an answer the page awaits has left the backend and waits for the page's event
    // loop: long work of the page gives the loop back then.
    answerOnItsWay: () => shell.answerOnItsWay(),
  };

  for (const key of Object.keys(api)) {
    if (api[key] && typeof api[key] === 'object') Object.freeze(api[key]);
  }
  Object.freeze(api);

  Object.defineProperty(window, 'api', { value: api, enumerable: true });
  Object.defineProperty(window, 'NrvBase64', {
    value: Object.freeze({ decode: decodeBase64 }),
    enumerable: true,
  });
})();
