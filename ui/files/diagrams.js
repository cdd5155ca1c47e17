// The Mermaid diagrams of the Markdown reading view and their zoomable viewer.
// The page's scripts share their names through App.filesShared (see shared.js).
(function () {
  'use strict';

  const App = window.App;
  const Zoom = window.AppMermaidZoom;
  const F = App.files;
  const P = App.filesShared;
  const { byId, byIds, mdv, isPreviewVisible, syncOutlineActive, closeImagePreview, loadScriptOnce } = P;

  // ---- Mermaid diagrams ----------------------------------------------------------------------
  const MERMAID_SOURCE_MAX = 49152;
  const SVG_REMOVED = new Set(['script', 'foreignobject', 'iframe', 'object', 'embed', 'audio', 'video', 'link',
    // Animation elements can rewrite an href after the cleaning; they never reach the page.
    'animate', 'set', 'animatemotion', 'animatetransform']);

  function cssVar(name, fallback) {
    const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || fallback;
  }

  function mermaidConfig() {
    const bg = cssVar('--bg', '#0a0e13');
    const s2 = cssVar('--surface-2', '#1c2430');
    const fg = cssVar('--fg', '#dce6f2');
    const accent = cssVar('--accent', '#2ee6a8');
    const s3 = cssVar('--surface-3', '#242d3b');
    const s1 = cssVar('--surface', '#141a22');
    const muted = cssVar('--fg-muted', '#93a0b4');
    const border = cssVar('--border', '#2a3544');
    return {
      startOnLoad: false,
      securityLevel: 'strict',
      htmlLabels: false,
      suppressErrorRendering: true,
      logLevel: 'fatal',
      fontFamily: cssVar('--sans', 'sans-serif'),
      theme: 'base',
      flowchart: { htmlLabels: false, useMaxWidth: true },
      sequence: { useMaxWidth: true },
      themeVariables: {
        darkMode: document.documentElement.getAttribute('data-theme') !== 'daylight',
        background: bg, edgeLabelBackground: bg,
        primaryColor: s2, mainBkg: s2, actorBkg: s2,
        primaryTextColor: fg, secondaryTextColor: fg, tertiaryTextColor: fg, textColor: fg, titleColor: fg,
        actorTextColor: fg, signalColor: fg, signalTextColor: fg, noteTextColor: fg,
        primaryBorderColor: accent, nodeBorder: accent, actorBorder: accent,
        secondaryColor: s3, noteBkgColor: s3,
        tertiaryColor: s1, clusterBkg: s1,
        lineColor: muted,
        clusterBorder: border, noteBorderColor: border,
      },
    };
  }

  const URL_REF = /url\(\s*(['"]?)(.*?)\1\s*\)/gi;

  function localUrlsOnly(text) {
    return String(text).replace(URL_REF, (whole, _q, inner) => (/^#[^\s]/.test(inner.trim()) ? whole : 'none'));
  }

  function escapeRe(s) {
    return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  // Gives every id below the root the diagram's own scope, so two diagrams of one page never
  // share a marker or gradient, and rewrites the references to them.
  function namespaceMermaidIds(root, renderId) {
    const scope = String(renderId || root.getAttribute('id') || 'mmd').replace(/[^A-Za-z0-9_-]/g, '-');
    const all = Array.from(root.querySelectorAll('[id]'));
    const taken = new Set(all.map((n) => n.getAttribute('id')));
    if (root.getAttribute('id')) taken.add(root.getAttribute('id'));
    const map = new Map();
    for (const node of all) {
      const old = node.getAttribute('id');
      if (map.has(old)) continue;
      let next = scope + '--' + old;
      for (let n = 2; taken.has(next); n++) next = scope + '--' + old + '-' + n;
      taken.add(next);
      map.set(old, next);
      node.setAttribute('id', next);
    }
    if (!map.size) return;
    const olds = Array.from(map.keys()).sort((a, b) => b.length - a.length);
    const hashRe = new RegExp('#(' + olds.map(escapeRe).join('|') + ')(?![A-Za-z0-9_-])', 'g');
    const urlRe = new RegExp('url\\(\\s*([\'"]?)#(' + olds.map(escapeRe).join('|') + ')\\1\\s*\\)', 'g');
    const timingRe = new RegExp('(^|[\\s;])(' + olds.map(escapeRe).join('|') + ')\\.', 'g');
    const rewriteCss = (text) => text.replace(hashRe, (_, id) => '#' + map.get(id));
    for (const node of [root, ...root.querySelectorAll('*')]) {
      if (node.localName === 'style') node.textContent = rewriteCss(node.textContent);
      for (const attr of Array.from(node.attributes)) {
        const name = attr.name;
        let value = attr.value;
        if (name === 'style') value = rewriteCss(value);
        value = value.replace(urlRe, (_, q, id) => 'url(' + q + '#' + map.get(id) + q + ')');
        if ((name === 'href' || name.endsWith(':href')) && value.startsWith('#') && map.has(value.slice(1))) {
          value = '#' + map.get(value.slice(1));
        }
        if (name === 'aria-labelledby' || name === 'aria-describedby') {
          value = value.split(/\s+/).map((id) => map.get(id) || id).join(' ');
        }
        if (name === 'begin' || name === 'end') value = value.replace(timingRe, (_, pre, id) => pre + map.get(id) + '.');
        if (value !== attr.value) node.setAttribute(name, value);
      }
    }
  }
  F.namespaceMermaidIds = namespaceMermaidIds;

  // Parses Mermaid's SVG text and keeps only what draws: no event attributes, no links out of
  // the picture, no external references, no scripts or embedded documents. Style attributes
  // become style-object values (the page's policy refuses style attributes).
  // Mermaid writes link addresses as xlink:href without declaring the prefix, which the XML
  // parser refuses; the declaration is added so such diagrams parse (their links are cleaned).
  function withXlinkPrefix(svgText) {
    const text = String(svgText);
    const open = /<svg\b[^>]*>/.exec(text);
    if (!open || /\sxmlns:xlink=/.test(open[0]) || !/\bxlink:/.test(text)) return text;
    return text.slice(0, open.index + 4) + ' xmlns:xlink="http://www.w3.org/1999/xlink"' + text.slice(open.index + 4);
  }

  function adoptMermaidSvg(svgText, renderId) {
    const parsed = new DOMParser().parseFromString(withXlinkPrefix(svgText), 'image/svg+xml');
    const root = parsed.documentElement;
    if (!root || root.localName !== 'svg' || parsed.getElementsByTagName('parsererror').length) return null;
    for (const node of Array.from(root.querySelectorAll('*'))) {
      if (SVG_REMOVED.has(node.localName.toLowerCase())) node.remove();
    }
    for (const node of [root, ...root.querySelectorAll('*')]) {
      for (const attr of Array.from(node.attributes)) {
        const name = attr.name.toLowerCase();
        if (name.startsWith('on')) {
          node.removeAttribute(attr.name);
        } else if ((name === 'href' || name.endsWith(':href')) && !attr.value.trim().startsWith('#')) {
          node.removeAttribute(attr.name);
        } else if (/url\(/i.test(attr.value)) {
          const clean = localUrlsOnly(attr.value);
          if (clean !== attr.value) node.setAttribute(attr.name, clean);
        }
      }
      if (node.localName === 'style') node.textContent = localUrlsOnly(node.textContent);
    }
    namespaceMermaidIds(root, renderId);
    const styles = [];
    [root, ...root.querySelectorAll('*')].forEach((node, i) => {
      if (node.hasAttribute('style')) {
        styles.push([i, node.getAttribute('style')]);
        node.removeAttribute('style');
      }
    });
    const adopted = document.importNode(root, true);
    const nodes = [adopted, ...adopted.querySelectorAll('*')];
    for (const [i, css] of styles) if (nodes[i]) nodes[i].style.cssText = css;
    return adopted;
  }
  F.adoptMermaidSvg = adoptMermaidSvg;

  function showMermaidError(block) {
    const view = block.querySelector('.md-mermaid-view');
    const src = block.querySelector('.md-mermaid-src');
    const error = block.querySelector('.md-mermaid-error');
    if (view) {
      for (const a of ['tabindex', 'role', 'aria-label', 'data-i18n-aria']) view.removeAttribute(a);
      view.classList.remove('md-mermaid-zoomable');
      view.hidden = true;
      view.replaceChildren();
    }
    if (src) src.hidden = false;
    if (error) {
      error.textContent = t('md.mermaidFailed');
      error.setAttribute('data-i18n', 'md.mermaidFailed');
      error.hidden = false;
    }
  }

  async function renderMermaid(preview, token) {
    const blocks = Array.from(preview.querySelectorAll('.md-mermaid'));
    if (!blocks.length) return;
    let mermaid;
    try {
      mermaid = await loadScriptOnce('mermaid', 'vendor/mermaid.min.js', 'mermaid');
    } catch (_) {
      if (token === mdv.token) blocks.forEach(showMermaidError);
      return;
    }
    if (token !== mdv.token) return;
    try {
      mermaid.initialize(mermaidConfig());
    } catch (_) {
      blocks.forEach(showMermaidError);
      return;
    }
    let n = 0;
    for (const block of blocks) {
      if (token !== mdv.token) return;
      const code = block.querySelector('code');
      const view = block.querySelector('.md-mermaid-view');
      const source = code ? code.textContent : '';
      if (!view || source.length > MERMAID_SOURCE_MAX) {
        showMermaidError(block);
        continue;
      }
      const id = 'mmd' + token + 'x' + n++;
      let svg = null;
      try {
        const out = await mermaid.render(id, source);
        svg = out && out.svg;
      } catch (_) {
        svg = null;
      }
      for (const leftover of [document.getElementById(id), document.getElementById('d' + id)]) {
        if (leftover && !preview.contains(leftover)) leftover.remove();
      }
      if (token !== mdv.token) return;
      const adopted = svg ? adoptMermaidSvg(svg, id) : null;
      if (!adopted) {
        showMermaidError(block);
        continue;
      }
      view.replaceChildren(adopted);
      view.hidden = false;
      const src = block.querySelector('.md-mermaid-src');
      if (src) src.hidden = true;
      const error = block.querySelector('.md-mermaid-error');
      if (error) error.hidden = true;
      view.setAttribute('tabindex', '0');
      view.setAttribute('role', 'button');
      view.setAttribute('aria-label', t('md.mermaidZoom'));
      // Relabelled by a language switch even while another document is shown.
      view.setAttribute('data-i18n-aria', 'md.mermaidZoom');
      view.classList.add('md-mermaid-zoomable');
    }
    if (token === mdv.token) syncOutlineActive();
  }

  // ---- Diagram viewer ----
  let viewer = null;
  let _zoomBound = false;

  const viewerEls = () => byIds({
    dialog: 'md-mermaid-dialog',
    stage: 'md-mermaid-stage',
    percent: 'md-mermaid-percent',
    zoomOut: 'md-mermaid-zoom-out',
    zoomIn: 'md-mermaid-zoom-in',
    fit: 'md-mermaid-fit',
    actual: 'md-mermaid-actual',
    reset: 'md-mermaid-reset',
    close: 'md-mermaid-close',
  });

  function stageSize() {
    const s = viewerEls();
    return { w: s.stage.clientWidth, h: s.stage.clientHeight };
  }

  function writeView() {
    if (!viewer) return;
    const v = viewer.view;
    viewer.svg.setAttribute('viewBox', [v.x, v.y, v.w, v.h].join(' '));
    const s = viewerEls();
    const { w } = stageSize();
    if (s.percent) s.percent.textContent = Math.round(Zoom.clampScale(Zoom.scaleOf(v, w)) * 100) + '%';
  }

  function viewerCurrent() {
    if (!viewer) return false;
    if (viewer.token !== mdv.token || viewer.doc !== App.state.openFile) {
      closeMermaidPreview(false);
      return false;
    }
    return true;
  }

  function applyMermaidFit() {
    if (!viewerCurrent()) return;
    const { w, h } = stageSize();
    viewer.view = Zoom.fitViewBox(viewer.base, w, h).view;
    viewer.fit = true;
    writeView();
  }

  function actualMermaidSize() {
    if (!viewerCurrent()) return;
    const { w, h } = stageSize();
    viewer.view = Zoom.viewForScale(viewer.base, w, h, 1);
    viewer.fit = false;
    writeView();
  }

  function zoomMermaid(factor, ax, ay) {
    if (!viewerCurrent()) return;
    const { w, h } = stageSize();
    viewer.view = Zoom.zoomViewBox(viewer.view, w, h, factor, ax, ay);
    viewer.fit = false;
    writeView();
  }

  function openMermaidPreview(view) {
    const s = viewerEls();
    const svg = view && view.isConnected && !view.hidden ? view.querySelector(':scope > svg') : null;
    if (!svg || !s.dialog) return;
    closeImagePreview(false);
    closeMermaidPreview(false);
    const preview = byId('markdown-preview');
    const written = (name) => (svg.hasAttribute(name) ? svg.getAttribute(name) : null);
    let base = Zoom.parseViewBox(written('viewBox') || '');
    if (!base) {
      const w = parseFloat(written('width'));
      const h = parseFloat(written('height'));
      base = w > 0 && h > 0 && !/%/.test(written('width') || '') ? { x: 0, y: 0, w, h } : { x: 0, y: 0, w: 800, h: 600 };
    }
    viewer = {
      svg,
      parent: svg.parentNode,
      next: svg.nextSibling,
      opener: view,
      base,
      view: Object.assign({}, base),
      fit: true,
      token: mdv.token,
      doc: App.state.openFile,
      drag: null,
      viewBox: written('viewBox'),
      aspect: written('preserveAspectRatio'),
      scrollTop: preview ? preview.scrollTop : 0,
      resizeGen: 0,
      frames: [],
    };
    svg.setAttribute('preserveAspectRatio', 'xMidYMid meet');
    s.stage.replaceChildren(svg);
    s.dialog.hidden = false;
    document.addEventListener('keydown', onViewerKey, true);
    applyMermaidFit();
    s.close.focus();
  }
  F.openMermaidPreview = openMermaidPreview;

  function closeMermaidPreview(restoreFocus) {
    const s = viewerEls();
    document.removeEventListener('keydown', onViewerKey, true);
    const v = viewer;
    viewer = null;
    if (!v) {
      if (s.dialog && !s.dialog.hidden) s.dialog.hidden = true;
      return;
    }
    for (const f of v.frames) cancelAnimationFrame(f);
    if (v.drag && s.stage.hasPointerCapture && s.stage.hasPointerCapture(v.drag.id)) {
      s.stage.releasePointerCapture(v.drag.id);
    }
    s.stage.classList.remove('is-grabbing');
    for (const [name, value] of [['viewBox', v.viewBox], ['preserveAspectRatio', v.aspect]]) {
      if (value === null) v.svg.removeAttribute(name);
      else v.svg.setAttribute(name, value);
    }
    if (v.parent && v.parent.isConnected) {
      if (v.next && v.next.parentNode === v.parent) v.parent.insertBefore(v.svg, v.next);
      else v.parent.appendChild(v.svg);
    }
    s.stage.replaceChildren();
    if (restoreFocus && v.opener && v.opener.isConnected) v.opener.focus({ preventScroll: true });
    const preview = byId('markdown-preview');
    const sameView = () => preview && App.state.openFile === v.doc && mdv.token === v.token && isPreviewVisible();
    if (sameView()) {
      preview.scrollTop = v.scrollTop;
      requestAnimationFrame(() => {
        if (sameView()) preview.scrollTop = v.scrollTop;
      });
    }
    s.dialog.hidden = true;
    if (s.percent) s.percent.textContent = '100%';
  }
  F.closeMermaidPreview = closeMermaidPreview;

  function viewerFocusables() {
    const s = viewerEls();
    return Array.from(s.dialog.querySelectorAll('button, [tabindex="0"]'))
      .filter((n) => !n.disabled && !n.hidden && n.getClientRects().length > 0);
  }

  function onViewerKey(ev) {
    const s = viewerEls();
    if (!viewer || s.dialog.hidden || (App.ui && App.ui.mini) || ev.isComposing) return;
    const consume = () => {
      ev.preventDefault();
      ev.stopPropagation();
    };
    if (ev.key === 'Tab') {
      consume();
      const list = viewerFocusables();
      if (!list.length) return;
      const at = list.indexOf(document.activeElement);
      const next = ev.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at + 1) % list.length;
      list[next].focus();
    } else if (ev.key === 'Escape') {
      consume();
      closeMermaidPreview(true);
    } else if (ev.key === '+' || ev.key === '=') {
      consume();
      zoomMermaid(1.25, 0.5, 0.5);
    } else if (ev.key === '-') {
      consume();
      zoomMermaid(1 / 1.25, 0.5, 0.5);
    } else if (ev.key === '0') {
      consume();
      applyMermaidFit();
    }
  }

  function onViewerResize() {
    if (!viewer) return;
    const v = viewer;
    const gen = ++v.resizeGen;
    for (const f of v.frames) cancelAnimationFrame(f);
    v.frames = [];
    // The stage has its new size only after layout: recompute two frames later.
    v.frames.push(requestAnimationFrame(() => {
      v.frames.push(requestAnimationFrame(() => {
        if (viewer !== v || gen !== v.resizeGen) return;
        if (v.fit) applyMermaidFit();
        else writeView();
      }));
    }));
  }

  function bindMermaidZoom() {
    if (_zoomBound) return;
    _zoomBound = true;
    const s = viewerEls();
    if (!s.dialog) return;
    const on = (b, fn) => b && b.addEventListener('click', fn);
    on(s.zoomOut, () => zoomMermaid(0.8, 0.5, 0.5));
    on(s.zoomIn, () => zoomMermaid(1.25, 0.5, 0.5));
    on(s.fit, applyMermaidFit);
    on(s.reset, applyMermaidFit);
    on(s.actual, actualMermaidSize);
    on(s.close, () => closeMermaidPreview(true));
    s.stage.addEventListener('dblclick', applyMermaidFit);
    s.stage.addEventListener('wheel', (ev) => {
      if (!viewer || !(ev.ctrlKey || ev.metaKey)) return;
      ev.preventDefault();
      const rect = s.stage.getBoundingClientRect();
      const ax = rect.width > 0 ? (ev.clientX - rect.left) / rect.width : 0.5;
      const ay = rect.height > 0 ? (ev.clientY - rect.top) / rect.height : 0.5;
      zoomMermaid(ev.deltaY < 0 ? 1.1 : 1 / 1.1, ax, ay);
    }, { passive: false });
    s.stage.addEventListener('pointerdown', (ev) => {
      if (!viewer || ev.button !== 0) return;
      viewer.drag = { id: ev.pointerId, x: ev.clientX, y: ev.clientY };
      s.stage.setPointerCapture(ev.pointerId);
      s.stage.classList.add('is-grabbing');
    });
    s.stage.addEventListener('pointermove', (ev) => {
      if (!viewer || !viewer.drag || viewer.drag.id !== ev.pointerId) return;
      if (!viewerCurrent()) return;
      ev.preventDefault();
      const { w, h } = stageSize();
      const dx = w > 0 ? (ev.clientX - viewer.drag.x) / w : 0;
      const dy = h > 0 ? (ev.clientY - viewer.drag.y) / h : 0;
      viewer.drag.x = ev.clientX;
      viewer.drag.y = ev.clientY;
      viewer.view = Zoom.panViewBox(viewer.view, viewer.base, dx, dy);
      viewer.fit = false;
      writeView();
    });
    const endDrag = (ev) => {
      if (!viewer || !viewer.drag || viewer.drag.id !== ev.pointerId) return;
      viewer.drag = null;
      s.stage.classList.remove('is-grabbing');
    };
    s.stage.addEventListener('pointerup', endDrag);
    s.stage.addEventListener('pointercancel', endDrag);
    window.addEventListener('resize', onViewerResize);
  }

  Object.assign(P, { renderMermaid, openMermaidPreview, closeMermaidPreview, bindMermaidZoom });
})();
