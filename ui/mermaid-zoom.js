// Geometry of the diagram viewer (AppMermaidZoom): view rectangles {x, y, w, h} in SVG user
// units, the scale in stage pixels per unit, fitting, zooming around an anchor and panning.
// Pure: touches no document; unusable numbers degrade to safe defaults, nothing throws.
(function () {
  'use strict';

  const MIN_SCALE = 0.25;
  const MAX_SCALE = 4;

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const positive = (v) => finite(v) && v > 0;
  const usableView = (v) => !!v && finite(v.x) && finite(v.y) && positive(v.w) && positive(v.h);
  const copy = (v) => ({ x: v.x, y: v.y, w: v.w, h: v.h });

  function parseViewBox(text) {
    if (typeof text !== 'string') return null;
    const parts = text.trim().split(/[\s,]+/).filter((p) => p !== '');
    if (parts.length !== 4) return null;
    const nums = [];
    for (const p of parts) {
      if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(p)) return null;
      nums.push(Number(p));
    }
    const [x, y, w, h] = nums;
    if (!nums.every(finite) || !(w > 0) || !(h > 0)) return null;
    return { x, y, w, h };
  }

  function clampScale(scale) {
    if (!finite(scale)) return 1;
    return Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale));
  }

  function scaleOf(view, stageW) {
    if (!usableView(view) || !positive(stageW)) return 1;
    return stageW / view.w;
  }

  function viewForScale(base, stageW, stageH, scale) {
    if (!usableView(base)) return { x: 0, y: 0, w: 800, h: 600 };
    if (!positive(stageW) || !positive(stageH)) return copy(base);
    const s = clampScale(scale);
    const w = stageW / s;
    const h = stageH / s;
    return { x: base.x + (base.w - w) / 2, y: base.y + (base.h - h) / 2, w, h };
  }

  function fitViewBox(base, stageW, stageH) {
    if (!usableView(base) || !positive(stageW) || !positive(stageH)) {
      return { view: usableView(base) ? copy(base) : { x: 0, y: 0, w: 800, h: 600 }, scale: 1 };
    }
    const scale = clampScale(Math.min(stageW / base.w, stageH / base.h));
    return { view: viewForScale(base, stageW, stageH, scale), scale };
  }

  function anchor(v) {
    if (!finite(v)) return 0.5;
    return Math.min(1, Math.max(0, v));
  }

  function zoomViewBox(view, stageW, stageH, factor, ax, ay) {
    if (!usableView(view) || !positive(stageW) || !positive(stageH)) {
      return usableView(view) ? copy(view) : { x: 0, y: 0, w: 800, h: 600 };
    }
    const f = positive(factor) ? factor : 1;
    const scale = clampScale(scaleOf(view, stageW) * f);
    const w = stageW / scale;
    const h = stageH / scale;
    const fx = anchor(ax);
    const fy = anchor(ay);
    return { x: view.x + fx * view.w - fx * w, y: view.y + fy * view.h - fy * h, w, h };
  }

  // Keeps the window on the diagram along one axis: centred when it is at least as large,
  // else inside it.
  function placeAxis(start, size, baseStart, baseSize) {
    if (size >= baseSize) return baseStart + (baseSize - size) / 2;
    return Math.min(baseStart + baseSize - size, Math.max(baseStart, start));
  }

  function panViewBox(view, base, dx, dy) {
    if (!usableView(view)) return { x: 0, y: 0, w: 800, h: 600 };
    if (!usableView(base)) return copy(view);
    const mx = finite(dx) ? dx : 0;
    const my = finite(dy) ? dy : 0;
    const x = view.x - mx * view.w;
    const y = view.y - my * view.h;
    return {
      x: placeAxis(x, view.w, base.x, base.w),
      y: placeAxis(y, view.h, base.y, base.h),
      w: view.w,
      h: view.h,
    };
  }

  window.AppMermaidZoom = Object.freeze({
    MIN_SCALE,
    MAX_SCALE,
    parseViewBox,
    clampScale,
    scaleOf,
    viewForScale,
    fitViewBox,
    zoomViewBox,
    panViewBox,
  });
})();
