// Transfer station panel (App.transfer): the station's entries beside the workspace. The backend
// owns the station; the panel keeps a copy fed by one snapshot and the station's event channel,
// and stores only its width, its collapsed state and a one-time notice flag in local storage.
//
// The panel is the scripts of ui/transfer/, each an IIFE of one job, loaded in the order of
// index.html. This first one makes App.transferShared, the state and helpers the panel's own
// scripts share and no other module touches: the station's copy (S), the panel's limits and
// stored keys. A later script takes the names of earlier ones from App.transferShared when it
// loads, and reaches those of later ones through it only at run time. The last one publishes
// App.transfer, the only name other modules use.
(function () {
  'use strict';

  const App = window.App;
  const P = {};
  App.transferShared = P;

  const WIDTH_MIN = 280;
  const WIDTH_MAX = 520;
  const WIDTH_DEFAULT = 320;
  const STAGE_LIMIT_BYTES = 536870912;
  const DRAWER_MAX_WIDTH = 1099;
  const GIB = 1073741824;
  const KEY_WIDTH = 'nrv.transferWidth';
  const KEY_COLLAPSED = 'nrv.transferCollapsed';
  const KEY_NOTICE = 'nrv.transferPlainNotice';

  const S = {
    settings: { stationDir: '', quotaBytes: 10737418240 },
    activeDir: '',
    fallback: false,
    degraded: false,
    initError: null,
    entries: [],
    jobs: new Map(),
    selection: new Set(),
    anchor: null,
    tombstones: new Set(),
    lastTargets: new Map(),
    width: WIDTH_DEFAULT,
    collapsed: true,
    drawerOpen: false,
    ready: false,
    pending: [],
    snapshotSeq: 0,
    menuEntry: null,
    staging: new Map(),
  };

  const byId = (id) => document.getElementById(id);
  const store = {
    get(key) {
      try {
        return window.localStorage.getItem(key);
      } catch (_) {
        return null;
      }
    },
    set(key, value) {
      try {
        window.localStorage.setItem(key, value);
      } catch (_) {
        // private mode or full: the panel goes on with its defaults
      }
    },
  };

  function clampWidth(v) {
    const n = Number(v);
    if (v === null || v === '' || !Number.isFinite(n)) return WIDTH_DEFAULT;
    return Math.min(WIDTH_MAX, Math.max(WIDTH_MIN, Math.round(n)));
  }

  Object.assign(P, { S, byId, store, clampWidth, WIDTH_DEFAULT, STAGE_LIMIT_BYTES, DRAWER_MAX_WIDTH, GIB,
    KEY_WIDTH, KEY_COLLAPSED, KEY_NOTICE });
})();
