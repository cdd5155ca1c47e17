// PDF preview helpers that touch no page (AppPdfReading): the preview limit, names, a strict
// Base64 decoder for the read answer, and the page and zoom arithmetic of the toolbar.
// Never throws.
(function () {
  'use strict';

  const MAX_PDF_BYTES = 20971520;
  const MIN_SCALE = 0.25;
  const MAX_SCALE = 4;
  const ZOOM_STEP = 1.25;

  function round3(v) {
    return Math.round(v * 1000) / 1000;
  }

  function clampScale(v) {
    return Math.min(MAX_SCALE, Math.max(MIN_SCALE, v));
  }

  function isPdfName(path) {
    const text = String(path || '');
    const dot = text.lastIndexOf('.');
    return dot >= 0 && text.slice(dot + 1).toLowerCase() === 'pdf';
  }

  function canPreviewPdf(entry) {
    if (!entry || !isPdfName(entry.path || entry.name)) return false;
    const size = entry.size;
    if (typeof size !== 'number' || !Number.isFinite(size) || size < 0) return true;
    return size <= MAX_PDF_BYTES;
  }

  const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const VALUE = new Int16Array(128).fill(-1);
  for (let i = 0; i < ALPHABET.length; i++) VALUE[ALPHABET.charCodeAt(i)] = i;

  // Standard Base64: blanks ignored, at most two "=" at the end, no "=" inside, a missing "="
  // tail accepted. Gives the bytes, or null when the text is not Base64.
  function base64ToBytes(text) {
    if (typeof text !== 'string') return null;
    const clean = text.replace(/[ \t\n\r\v\f]/g, '');
    if (clean === '') return new Uint8Array(0);
    let pad = 0;
    while (pad < clean.length && clean.charCodeAt(clean.length - 1 - pad) === 61) pad++;
    if (pad > 2) return null;
    const body = clean.slice(0, clean.length - pad);
    if (body.length % 4 === 1 || body.indexOf('=') !== -1) return null;
    if (pad > 0 && clean.length % 4 !== 0) return null;
    for (let i = 0; i < body.length; i++) {
      const c = body.charCodeAt(i);
      if (c >= 128 || VALUE[c] < 0) return null;
    }
    const full = Math.floor(body.length / 4);
    const rest = body.length % 4;
    const out = new Uint8Array(full * 3 + (rest === 0 ? 0 : rest - 1));
    let o = 0;
    let i = 0;
    for (let g = 0; g < full; g++, i += 4) {
      const n = (VALUE[body.charCodeAt(i)] << 18) | (VALUE[body.charCodeAt(i + 1)] << 12) |
        (VALUE[body.charCodeAt(i + 2)] << 6) | VALUE[body.charCodeAt(i + 3)];
      out[o++] = (n >> 16) & 0xff;
      out[o++] = (n >> 8) & 0xff;
      out[o++] = n & 0xff;
    }
    if (rest >= 2) {
      const n = (VALUE[body.charCodeAt(i)] << 18) | (VALUE[body.charCodeAt(i + 1)] << 12) |
        (rest === 3 ? VALUE[body.charCodeAt(i + 2)] << 6 : 0);
      out[o++] = (n >> 16) & 0xff;
      if (rest === 3) out[o++] = (n >> 8) & 0xff;
    }
    return out;
  }

  function clampPage(page, total) {
    if (typeof total !== 'number' || !Number.isFinite(total) || total < 1) return 1;
    if (typeof page !== 'number' || Number.isNaN(page)) return 1;
    return Math.min(Math.floor(total), Math.max(1, Math.floor(page)));
  }

  function fitWidthScale(pageWidth, containerWidth) {
    if (typeof pageWidth !== 'number' || !(pageWidth > 0) || !Number.isFinite(pageWidth)) return MIN_SCALE;
    const width = Number(containerWidth);
    if (!Number.isFinite(width)) return MIN_SCALE;
    return round3(clampScale(width / pageWidth));
  }

  function zoomScale(current, factor) {
    const base = typeof current === 'number' && current > 0 && Number.isFinite(current) ? current : 1;
    const f = typeof factor === 'number' && factor > 0 && Number.isFinite(factor) ? factor : 1;
    return round3(clampScale(base * f));
  }

  function formatPageLabel(page, total) {
    const t = typeof total === 'number' && Number.isFinite(total) && total >= 1 ? Math.floor(total) : 0;
    if (t === 0) return { page: 0, total: 0 };
    return { page: clampPage(page, t), total: t };
  }

  window.AppPdfReading = Object.freeze({
    MAX_PDF_BYTES,
    MIN_SCALE,
    MAX_SCALE,
    ZOOM_STEP,
    isPdfName,
    canPreviewPdf,
    base64ToBytes,
    clampPage,
    fitWidthScale,
    zoomScale,
    formatPageLabel,
  });
})();
