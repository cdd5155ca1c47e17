// The editor: its gutter, opening a file into the fitting view, and closing the document.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const api = window.api;
  const Codec = window.AppTextCodec;
  const Views = window.AppFileViews;
  const Pdf = window.AppPdfReading;
  const { TextLines } = window.AppTextLines;
  const F = App.files;
  const P = App.filesShared;
  const { byId, FULL_TEXT_READ_BYTES, TEXT_PREVIEW_BYTES, GUTTER_LINE_PX, errToast, basename, isTargetAlive,
    recordRecent, MARKDOWN_NAME, mimeFor, editor, isTextDoc, editable, knownSize, detectEol, toLf,
    encodingSourceForBytes, structuredKind, canStructure, canPreview, showHeader, setInfo, textInfo,
    setEditorAreaVisible, showModified, inStructuredView, refreshEditorActions, textView } = P;

  // ---- Gutter ------------------------------------------------------------------------------
  let _gutterFrame = 0;

  F.syncGutter = function () {
    if (_gutterFrame) return;
    _gutterFrame = requestAnimationFrame(() => {
      _gutterFrame = 0;
      paintGutter();
    });
  };

  // The numbers of the rows in view: a line's number on its first row, none on the rows a long
  // line is cut into.
  function paintGutter() {
    const ed = editor();
    const gutter = byId('editor-gutter');
    const view = textView();
    if (!ed || !gutter || !view) return;
    const doc = App.state.openFile;
    if (!isTextDoc(doc) || ed.offsetParent === null) {
      gutter.replaceChildren();
      return;
    }
    const lh = parseFloat(getComputedStyle(ed).lineHeight) || GUTTER_LINE_PX;
    const first = Math.floor(ed.scrollTop / lh);
    const fit = Math.ceil(ed.clientHeight / lh) + 2;
    const last = Math.min(view.model.rowCount(), first + fit);
    const numbers = [];
    for (let r = first; r < last; r++) {
      const row = view.model.row(r);
      numbers.push(row.first ? String(row.line + 1) : '');
    }
    const inner = el('div', { class: 'editor-gutter-lines' }, numbers.join('\n'));
    inner.style.transform = 'translateY(' + (first * lh - ed.scrollTop) + 'px)';
    gutter.replaceChildren(inner);
  }

  F.onEditorInput = function () {
    const doc = App.state.openFile;
    const view = textView();
    if (!isTextDoc(doc) || !view) return;
    doc.editSerial = (doc.editSerial || 0) + 1;
    doc.dirty = view.model.differsFromBase();
    showModified(doc);
    if (inStructuredView(doc)) refreshEditorActions();
    else {
      const save = byId('btn-save');
      if (save) save.hidden = doc.readOnly || doc.truncated || doc.saving;
    }
    paintGutter();
  };

  function putText(doc, opts, model) {
    const view = textView();
    if (!view) return;
    view.setText(doc.content, doc.readOnly, model);
    if (opts && opts.line > 0) view.selectLine(opts.line);
  }

  // ---- Opening -------------------------------------------------------------------------------
  const nextTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

  function editSerialOf(doc) {
    return doc ? doc.editSerial || 0 : 0;
  }

  function readIsStale(serial, target, snap) {
    if (serial !== P.openSerial || !isTargetAlive(target)) return true;
    return !!snap.doc && editSerialOf(snap.doc) !== snap.edits;
  }

  async function turnIsStale(serial, target, snap) {
    await nextTurn();
    return readIsStale(serial, target, snap);
  }

  // The Base64 of a large read decoded a slice at a time, a turn between slices; a slice is a
  // multiple of four characters, so each decodes alone. Null when a turn found the open stale.
  const BASE64_TURN_CHARS = 1 << 21;
  async function decodeBase64InTurns(text, stale) {
    const s = typeof text === 'string' ? text : '';
    if (s.length <= BASE64_TURN_CHARS) return window.NrvBase64.decode(s);
    const parts = [];
    let total = 0;
    for (let i = 0; i < s.length; i += BASE64_TURN_CHARS) {
      if (i > 0 && (await stale())) return null;
      const part = window.NrvBase64.decode(s.slice(i, i + BASE64_TURN_CHARS));
      parts.push(part);
      total += part.length;
    }
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const part of parts) {
      bytes.set(part, at);
      at += part.length;
    }
    return bytes;
  }

  // The structured view goes first: its scroll is put back while the page is still laid out,
  // before the other views' changes would have it laid out again at once. `keepStructured`: it
  // stays, for the document that comes next to take over.
  function dropDocumentViews(keepStructured) {
    if (!keepStructured) F.resetStructuredView();
    P.invalidateMarkdown();
    P.clearPdfView();
    P.closeImagePreview(false);
    P.clearImageFilePreview();
    P.setMarkdownVisible(false);
    P.closeMermaidPreview(false);
  }

  // Where the keyboard was when the latest open began. The document's read takes a while (a slow
  // host, a large file), and one that arrives after the user has put the keyboard elsewhere (a
  // dialog opened meanwhile, a field moved to) leaves it there: what is typed into the dialog
  // must not land in the document behind it.
  let keyboardAtOpen = null;
  function keyboardStillFree() {
    if (App.modalOpen()) return false;
    const now = document.activeElement;
    return !now || now === document.body || now === keyboardAtOpen;
  }

  // `options.answer` hands in a read answer already at hand instead of reading the file.
  F.openFile = async function (entry, options) {
    const opts = options || {};
    if (!entry || typeof entry.path !== 'string') return false;
    const target = entry.__target || F.targetId();
    if (!isTargetAlive(target)) return false;
    const e = {
      name: entry.name || basename(entry.path),
      path: entry.path,
      type: entry.type || 'file',
      size: entry.size,
      __target: target,
    };
    const prev = App.state.openFile;
    const serial = ++P.openSerial;
    keyboardAtOpen = document.activeElement;
    const stale = () => serial !== P.openSerial || !isTargetAlive(target);
    if (prev && prev.__target === target && prev.path === e.path && !opts.answer) {
      if (prev.dirty) return true;
      // Its whole read is on the way.
      if (prev.reading) {
        prev.readSerial = serial;
        return true;
      }
      if (prev.isPdf && !prev.pdfError) return true;
      if (isTextDoc(prev) && knownSize(prev.mtime) !== null && knownSize(prev.totalSize) !== null) {
        let st = null;
        try {
          st = await api.fs.stat(target, e.path);
        } catch (_) {
          st = null;
        }
        if (stale()) return false;
        if (st && st.mtime === prev.mtime && st.size === prev.totalSize) {
          applyOpenMode(prev, opts);
          return true;
        }
      }
    } else if (prev && prev.dirty && !opts.discardConfirmed) {
      const ok = await App.confirm({
        title: t('discard.title'), message: t('discard.msg'), okLabel: t('discard.ok'), danger: true,
      });
      if (!ok || stale()) return false;
    }
    let size = knownSize(e.size);
    if (size === null && opts.answer) size = knownSize(opts.answer.totalSize);
    if (size === null) {
      try {
        size = knownSize((await api.fs.stat(target, e.path)).size);
      } catch (_) {
        size = null;
      }
      if (stale()) return false;
    }
    if (size === null) size = FULL_TEXT_READ_BYTES;
    const snap = { doc: App.state.openFile, edits: editSerialOf(App.state.openFile) };
    const mime = mimeFor(e.path);
    if (mime) return P.openImageFile(e, target, size, mime, snap, serial, opts);
    if (Pdf.isPdfName(e.path)) return P.openPdfFile(e, target, size, snap, serial, opts);
    return openTextFile(e, target, size, snap, serial, opts);
  };

  async function readFor(target, path, options, opts) {
    if (opts.answer) return opts.answer;
    return api.fs.read(target, path, options);
  }

  // A document larger than this shows its first screen from a read of its first bytes alone
  // (64 KiB: a screenful of any view, and little to decode and cut before the first paint), and
  // the read of the whole follows once that is painted. Until the whole is in, the document is
  // read-only: no edit, save or encoding switch ever acts on a part of it.
  const FIRST_READ_BYTES = 1 << 16;

  // After the next frame is painted, or soon in a window that paints none (hidden, minimized).
  function afterNextPaint() {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(late);
        resolve();
      };
      const late = setTimeout(done, 100);
      requestAnimationFrame(() => setTimeout(done, 0));
    });
  }

  // The answer of the first read as the whole read will answer: cut at the same limit.
  function firstPartAnswer(answer, maxBytes) {
    const total = knownSize(answer.totalSize);
    if (total === null) return Object.assign({}, answer, { truncated: true });
    return Object.assign({}, answer, { truncated: total > maxBytes, bytes: Math.min(total, maxBytes) });
  }

  async function openTextFile(e, target, size, snap, serial, opts) {
    const maxBytes = size > FULL_TEXT_READ_BYTES ? TEXT_PREVIEW_BYTES : FULL_TEXT_READ_BYTES;
    const readOptions = { encoding: 'base64', maxBytes, truncate: true };
    // Markdown is rendered whole, and a line asked for may lie past the first part.
    let first = !opts.answer && size > FIRST_READ_BYTES && !MARKDOWN_NAME.test(e.path) && !(opts.line > 0);
    App.setStatus(t('status.opening'));
    let answer;
    try {
      answer = await readFor(target, e.path, first ? Object.assign({}, readOptions, { maxBytes: FIRST_READ_BYTES }) : readOptions, opts);
    } catch (error) {
      if (serial === P.openSerial) App.setStatus();
      if (!readIsStale(serial, target, snap)) errToast(error, 'files.openFailed');
      return false;
    }
    // A file no longer than the first read was read whole by it.
    if (first && answer.truncated !== true) first = false;
    let whole = null;
    if (first) {
      // Asked for once the first part is painted: the whole's answer, handed into the page
      // before that, would hold the first screen back by its copy.
      whole = afterNextPaint().then(() => api.fs.read(target, e.path, readOptions));
      whole.catch(() => {});
    } else if (serial === P.openSerial) {
      App.setStatus();
    }
    if (readIsStale(serial, target, snap)) return false;
    const shown = await showTextAnswer(e, target, first ? firstPartAnswer(answer, maxBytes) : answer, snap, serial, opts, first);
    if (!first) return shown;
    if (shown === 'whole') return openWhole(e, target, whole, { readSerial: serial }, opts);
    if (!shown) return false;
    const doc = App.state.openFile;
    doc.readSerial = serial;
    openWhole(e, target, whole, doc, opts);
    return true;
  }

  // The rest of a document shown from its first part: the whole read is opened in its place,
  // where the reader stands in it kept, unless another open began meanwhile (a click on the
  // same file moves `readSerial` on). When the first part could not be shown (its structured
  // view needs more), `part` holds only that serial and the whole is simply opened.
  async function openWhole(e, target, whole, part, opts) {
    const shown = App.state.openFile === part;
    const current = () => P.openSerial === part.readSerial && isTargetAlive(target) && (!shown || App.state.openFile === part);
    let answer;
    try {
      answer = await whole;
    } catch (error) {
      if (current()) {
        App.setStatus();
        errToast(error, 'files.openFailed');
      }
      return false;
    }
    if (!current()) return false;
    const entry = { path: e.path, name: e.name, type: 'file', size: answer.totalSize, __target: target };
    return F.openFile(entry, Object.assign({}, opts, { answer, placeOf: shown ? part : null }));
  }

  // Where the reader stands in `doc`: its view, and the scroll and selection of that view.
  function placeIn(doc) {
    const body = byId('structured-body');
    const view = textView();
    return {
      binary: !!doc.binary,
      viewMode: doc.viewMode,
      text: view ? view.place() : null,
      top: body ? body.scrollTop : 0,
      left: body ? body.scrollLeft : 0,
    };
  }

  // `kept`: the structured view stayed as the reader left it.
  function restorePlace(doc, place, kept) {
    // The whole may have proved another kind of file than its first part.
    if (place.binary !== !!doc.binary) return;
    if (place.viewMode !== doc.viewMode) F.setFileViewMode(place.viewMode);
    if (doc.viewMode === 'source') {
      const view = textView();
      if (view && place.text) view.restorePlace(place.text);
      F.syncGutter();
      return;
    }
    const body = byId('structured-body');
    if (!body || kept) return;
    // A view made afresh starts at the top: a scroll set there would only lay it out at once.
    if (place.top !== 0 || place.left !== 0) {
      body.scrollTop = place.top;
      body.scrollLeft = place.left;
    }
    if (P.structured.list) P.structured.list.render();
  }

  // Shows a read's answer in the view the file gets. `part`: the answer is the first part of
  // the file, shown read-only while the rest is read; it answers "whole" when that part is not
  // enough for the view (a structured view that cannot show it yet).
  async function showTextAnswer(e, target, answer, snap, serial, opts, part) {
    // Each step over the megabytes read takes a turn of its own, so the page never holds still
    // for their sum (the reply's delivery is one already); a turn may find the open overtaken.
    const stale = () => turnIsStale(serial, target, snap);
    if (await stale()) return false;
    const bytes = answer.raw instanceof Uint8Array ? answer.raw : await decodeBase64InTurns(answer.content, stale);
    if (!bytes || (await stale())) return false;
    const place = opts.placeOf && opts.placeOf === App.state.openFile ? () => placeIn(opts.placeOf) : null;
    const shownHex = () => {
      const at = place ? place() : null;
      P.openHexFile(e, target, answer, bytes);
      const hex = App.state.openFile;
      if (part) hex.reading = true;
      if (at) restorePlace(hex, at);
      return true;
    };
    // A binary name is shown in hex whatever its bytes decode to, so they are not decoded.
    if (Views.isBinaryName(e.path)) return shownHex();
    const truncated = answer.truncated === true;
    // A first part is cut where the read stopped, whatever the whole is.
    const dec = await Codec.decodeInTurns(bytes, { truncated: truncated || part }, stale);
    if (!dec) return false;
    if (dec.binary) return shownHex();
    if (await turnIsStale(serial, target, snap)) return false;
    const lines = detectEol(dec.text);
    if (await turnIsStale(serial, target, snap)) return false;
    const content = toLf(dec.text);
    if (await turnIsStale(serial, target, snap)) return false;
    const model = new TextLines(content);
    if (await turnIsStale(serial, target, snap)) return false;
    const doc = {
      __target: target,
      path: e.path,
      name: e.name,
      content,
      original: content,
      totalSize: knownSize(answer.totalSize) !== null ? answer.totalSize : knownSize(answer.size) !== null ? answer.size : bytes.length,
      bytes: knownSize(answer.bytes) !== null ? answer.bytes : bytes.length,
      truncated,
      truncatedChar: part ? false : dec.truncatedChar,
      encoding: dec.encoding,
      encodingSource: encodingSourceForBytes(bytes, dec),
      lossy: dec.lossy,
      unsupported: dec.unsupported,
      bom: dec.bom,
      rawBytes: bytes,
      reading: part,
      viewMode: 'source',
      markdown: MARKDOWN_NAME.test(e.path),
      mdMode: 'edit',
      mtime: answer.mtime,
      mode: answer.mode,
      eol: lines.eol,
      mixedEol: lines.mixedEol,
      dirty: false,
      saving: false,
      binary: false,
      isImage: false,
      isPdf: false,
      editSerial: 0,
      mdImageCache: new Map(),
      mdScroll: { sourceRatio: 0, previewRatio: 0, anchorId: null, anchorOffset: 0, fromSource: false },
    };
    doc.size = doc.totalSize;
    doc.readOnly = !editable(doc);
    const kind = structuredKind(doc.path);
    const structured = kind && canStructure(doc) && opts.mode !== 'edit';
    if (structured && part) {
      if (!P.parseStructuredPart(doc, kind, content)) return 'whole';
      if (await turnIsStale(serial, target, snap)) return false;
    } else if (structured) {
      if (!(await P.parseStructuredInTurns(doc, kind, content, () => turnIsStale(serial, target, snap)))) return false;
    }
    const at = place ? place() : null;
    // The whole of a document whose first part shows as a tree takes over the part's tree.
    const keep = at && structured && kind === 'json' && at.viewMode === 'json' ? opts.placeOf : null;
    dropDocumentViews(!!keep);
    App.state.openFile = doc;
    showHeader(doc);
    setInfo(textInfo(doc));
    // A document shown first in its structured view never shows its source on the way.
    setEditorAreaVisible(!structured, true);
    putText(doc, opts, model);
    refreshEditorActions();
    F.syncGutter();
    if (structured) {
      F.setFileViewMode(kind, keep);
    } else if (canPreview(doc) && opts.mode !== 'edit') {
      P.setMdMode('preview', { focus: keyboardStillFree() });
    } else if (!doc.readOnly && keyboardStillFree()) {
      const view = textView();
      if (view) view.focus();
    }
    if (at) restorePlace(doc, at, !!keep);
    recordRecent(doc);
    return true;
  }

  // A re-click on the unchanged open file keeps it; a terminal link may ask for a mode or line.
  function applyOpenMode(doc, opts) {
    if (!isTextDoc(doc)) return;
    if (opts.mode === 'preview' && canPreview(doc) && doc.mdMode !== 'preview') P.setMdMode('preview');
    else if (opts.mode === 'edit' && doc.mdMode === 'preview') P.setMdMode('edit');
    if (opts.line > 0) {
      if (doc.mdMode === 'preview') P.setMdMode('edit');
      if (doc.viewMode !== 'source') F.setFileViewMode('source');
      const view = textView();
      if (view) view.selectLine(opts.line);
    }
  }

  F.closeEditor = function () {
    P.openSerial++;
    dropDocumentViews();
    App.state.openFile = null;
    const head = byId('editor-header');
    if (head) head.hidden = true;
    setEditorAreaVisible(false);
    const banner = byId('editor-banner');
    if (banner) banner.hidden = true;
    const view = textView();
    if (view) view.setText('', false);
    const select = byId('editor-encoding');
    if (select) select.value = 'auto';
    setInfo('');
    const gutter = byId('editor-gutter');
    if (gutter) gutter.replaceChildren();
    const recent = byId('recent');
    if (recent) recent.hidden = false;
    F.renderRecent();
  };

  Object.assign(P, { paintGutter, readIsStale, dropDocumentViews, readFor, FIRST_READ_BYTES });
})();
