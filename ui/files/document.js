// The open document: its model (kind, line ends, encoding, what it allows) and the panels of
// the editor area that show it.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const Codec = window.AppTextCodec;
  const F = App.files;
  const P = App.filesShared;
  const { byId, TEXT_PREVIEW_BYTES, displayPath } = P;

  // ---- The open document -------------------------------------------------------------------
  P.openSerial = 0;

  const MARKDOWN_NAME = /\.(md|markdown|mdown|mkd)$/i;
  const IMAGE_TYPES = {
    png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
    svg: 'image/svg+xml', bmp: 'image/bmp', ico: 'image/x-icon', avif: 'image/avif',
  };

  function mimeFor(path) {
    const p = String(path || '');
    const dot = p.lastIndexOf('.');
    if (dot < 0) return null;
    const ext = p.slice(dot + 1).toLowerCase();
    return Object.prototype.hasOwnProperty.call(IMAGE_TYPES, ext) ? IMAGE_TYPES[ext] : null;
  }
  F.mimeFor = mimeFor;

  function editor() {
    return byId('editor');
  }

  function isTextDoc(doc) {
    return !!doc && !doc.binary && !doc.isImage && !doc.isPdf;
  }

  // A document whose whole read is still on the way is never edited.
  function editable(doc) {
    return !doc.reading && doc.encoding === 'utf-8' && !doc.lossy && !doc.unsupported && !doc.truncated && !doc.truncatedChar;
  }

  function knownSize(v) {
    return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null;
  }

  // The dominant line break (LF wins ties, then CRLF) and whether more than one kind occurs.
  function detectEol(text) {
    // A text without a carriage return, as most are, is told by the engine's own search instead
    // of a walk over every character of megabytes.
    if (text.indexOf('\r') === -1) return { eol: 'lf', mixedEol: false };
    let crlf = 0;
    let cr = 0;
    let lf = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c === 13) {
        if (text.charCodeAt(i + 1) === 10) {
          crlf++;
          i++;
        } else {
          cr++;
        }
      } else if (c === 10) {
        lf++;
      }
    }
    let eol = 'lf';
    let best = lf;
    if (crlf > best) {
      eol = 'crlf';
      best = crlf;
    }
    if (cr > best) eol = 'cr';
    const kinds = (crlf > 0 ? 1 : 0) + (cr > 0 ? 1 : 0) + (lf > 0 ? 1 : 0);
    return { eol, mixedEol: kinds >= 2 };
  }

  const toLf = (text) => {
    const s = String(text);
    return s.indexOf('\r') === -1 ? s : s.replace(/\r\n?/g, '\n');
  };

  function serialize(doc, text) {
    let out = toLf(text);
    if (doc.eol === 'crlf') out = out.replace(/\n/g, '\r\n');
    else if (doc.eol === 'cr') out = out.replace(/\n/g, '\r');
    return doc.bom ? '\uFEFF' + out : out;
  }

  function encodingSourceForBytes(bytes, dec) {
    const b = bytes || new Uint8Array(0);
    const at = (i) => b[i];
    if (dec.encoding === 'utf-8' && at(0) === 0xef && at(1) === 0xbb && at(2) === 0xbf) return 'bom';
    if (dec.encoding === 'utf-16le' && at(0) === 0xff && at(1) === 0xfe && !(at(2) === 0 && at(3) === 0)) return 'bom';
    if (dec.encoding === 'utf-16be' && at(0) === 0xfe && at(1) === 0xff) return 'bom';
    return 'detected';
  }
  F.encodingSourceForBytes = encodingSourceForBytes;

  function encodingLabel(doc) {
    const enc = doc ? doc.encoding : null;
    if (enc === 'utf-16le') return t('files.encoding.utf16le');
    if (enc === 'utf-16be') return t('files.encoding.utf16be');
    if (enc === 'gb18030') return t('files.encoding.gb18030');
    if (enc === 'utf-8' || !enc) return t('files.encoding.utf8') + (doc && doc.bom ? ' BOM' : '');
    return t('files.encoding.unknownLabel');
  }
  F.encodingLabel = encodingLabel;

  function eolLabel(doc) {
    return doc.eol === 'crlf' ? 'CRLF' : doc.eol === 'cr' ? 'CR' : 'LF';
  }

  // The read-only notice of a document that is not truncated: {title, text} or null.
  function encodingBanner(doc) {
    if (!doc || !doc.readOnly || doc.truncated) return null;
    const title = t('files.readOnly');
    if (doc.unsupported && (!doc.lossy || doc.encoding !== 'unknown')) {
      return { title, text: t('files.encoding.unsupported', { encoding: encodingLabel(doc) }) };
    }
    // Read-only only until the rest of it is read: nothing to say of its encoding.
    if (doc.reading && doc.encoding === 'utf-8' && !doc.lossy) return null;
    if (doc.encoding === 'utf-8' && doc.lossy) return { title, text: t('files.encoding.invalidUtf8') };
    if (doc.encoding === 'unknown' || doc.lossy) return { title, text: t('files.encoding.unknown') };
    return { title, text: t('files.encoding.readOnly', { encoding: encodingLabel(doc) }) };
  }
  F.encodingBanner = encodingBanner;

  function structuredKind(path) {
    const m = /\.([A-Za-z0-9]+)$/.exec(String(path || ''));
    if (!m) return null;
    const ext = m[1].toLowerCase();
    if (ext === 'json') return 'json';
    if (ext === 'csv' || ext === 'tsv') return 'csv';
    return null;
  }
  F.structuredKind = structuredKind;

  function canStructure(doc) {
    return isTextDoc(doc) && !!structuredKind(doc.path) && doc.encoding === 'utf-8' &&
      !doc.lossy && !doc.unsupported && !doc.truncated && !doc.truncatedChar;
  }
  F.canStructure = canStructure;

  function canPreview(doc) {
    return isTextDoc(doc) && !!doc.markdown && !doc.lossy && !doc.unsupported && doc.encoding !== 'unknown';
  }
  F.canPreview = canPreview;

  // ---- Panels of the editor area --------------------------------------------------------------
  function showHeader(doc) {
    const head = byId('editor-header');
    if (head) head.hidden = false;
    const path = byId('editor-path');
    if (path) {
      path.textContent = displayPath(doc.path, doc.__target);
      path.title = t('files.reveal.title');
    }
    const recent = byId('recent');
    if (recent) recent.hidden = true;
  }

  function setInfo(text) {
    const info = byId('editor-info');
    if (info) info.textContent = text || '';
  }

  function textInfo(doc) {
    const parts = [fmtBytes(doc.totalSize), fmtTime(doc.mtime), encodingLabel(doc), eolLabel(doc)].filter((p) => p);
    return parts.join(' · ') + (doc.readOnly ? ' · ' + t('files.readOnly') : '');
  }

  // `drawn`: the caller gives the view its text next, which draws it; drawing the text before
  // it would lay the page out once more for nothing.
  function setEditorAreaVisible(on, drawn) {
    const wrap = byId('editor-wrap');
    if (wrap) wrap.hidden = !on;
    // The source view draws its rows only while it is shown.
    const view = on && !drawn && P.textView ? P.textView() : null;
    if (view) view.refresh();
  }

  function showModified(doc) {
    const mark = byId('editor-modified');
    if (mark) mark.hidden = !(doc && doc.dirty);
  }

  function refreshBanner(doc) {
    const banner = byId('editor-banner');
    if (!banner) return;
    const title = byId('editor-banner-title');
    const text = byId('editor-banner-text');
    const dl = byId('editor-banner-download');
    let notice = null;
    let download = false;
    if (isTextDoc(doc) && doc.readOnly) {
      if (doc.truncated) {
        notice = {
          title: t('files.truncated.title'),
          text: t('files.truncated.banner', {
            size: fmtBytes(doc.totalSize),
            limit: fmtBytes(knownSize(doc.bytes) !== null ? doc.bytes : TEXT_PREVIEW_BYTES),
          }),
        };
        download = true;
      } else {
        notice = encodingBanner(doc);
      }
    }
    banner.hidden = !notice;
    if (title) title.textContent = notice ? notice.title : '';
    if (text) text.textContent = notice ? notice.text : '';
    if (dl) dl.hidden = !download;
  }

  function syncEncodingOptions() {
    const select = byId('editor-encoding');
    if (!select) return;
    const supported = Codec.supportedEncodings();
    for (const option of select.options) {
      option.disabled = option.value !== 'auto' && supported[option.value] !== true;
    }
  }
  F.syncEncodingOptions = syncEncodingOptions;

  function inStructuredView(doc) {
    return !!doc && (doc.viewMode === 'json' || doc.viewMode === 'csv');
  }

  function refreshEditorActions() {
    const doc = App.state.openFile;
    const text = isTextDoc(doc);
    const save = byId('btn-save');
    if (save) {
      save.hidden = !text || doc.readOnly || doc.truncated || doc.saving || (inStructuredView(doc) && !doc.dirty);
    }
    const select = byId('editor-encoding');
    if (select) {
      syncEncodingOptions();
      select.hidden = !text || inStructuredView(doc);
      select.disabled = !!(doc && (doc.saving || doc.reading));
      select.value = text && doc.encodingSource === 'manual' ? doc.encoding : 'auto';
    }
    const md = byId('btn-md-mode');
    if (md) {
      const previewable = text && canPreview(doc);
      md.hidden = !previewable;
      if (text && !previewable && doc.mdMode === 'preview') {
        doc.mdMode = 'edit';
        P.setMarkdownVisible(false);
        if (doc.viewMode === 'source') setEditorAreaVisible(true);
      }
      syncMdButton(doc);
    }
    syncFileViewButton();
    refreshBanner(doc);
    showModified(doc);
  }
  F.refreshEditorActions = refreshEditorActions;

  function setButtonLabel(button, iconName, key) {
    // The key on the label keeps it in the page's language while the button is hidden too.
    button.replaceChildren(icon(iconName), el('span', { 'data-i18n': key }, t(key)));
    button.setAttribute('data-label-key', key);
  }

  function syncMdButton(doc) {
    const md = byId('btn-md-mode');
    if (!md || md.hidden) return;
    if (doc && doc.mdMode === 'preview') setButtonLabel(md, 'edit', 'md.edit');
    else setButtonLabel(md, 'eye', 'md.preview');
  }

  function syncFileViewButton() {
    const btn = byId('btn-file-view');
    if (!btn) return;
    const doc = App.state.openFile;
    const on = canStructure(doc);
    btn.hidden = !on;
    if (!on) return;
    if (inStructuredView(doc)) setButtonLabel(btn, 'edit', 'files.view.source');
    else setButtonLabel(btn, 'eye', 'files.view.preview');
  }
  F.syncFileViewButton = syncFileViewButton;

  Object.assign(P, { MARKDOWN_NAME, mimeFor, editor, isTextDoc, editable, knownSize, detectEol, toLf,
    serialize, encodingSourceForBytes, eolLabel, structuredKind, canStructure, canPreview, showHeader,
    setInfo, textInfo, setEditorAreaVisible, showModified, inStructuredView, refreshEditorActions });
})();
