// File browser and editor page (App.files): one page for both targets, the active SSH
// connection or the local machine ("local"), through the facade's file functions. It owns the
// tree with its navigation and selections, the recent files, following the terminal's working
// directory, the editor with saving and the file actions, and the page side of every viewer
// (structured views, images, PDF, the Markdown reading view and its diagrams).
//
// The page is the scripts of ui/files/, each an IIFE of one job, loaded in the order
// docs/conventions.md gives. This first one makes the page object, App.files, the only name
// other modules use, and App.filesShared, the state and helpers the page's own scripts share and
// no other module touches; it holds the page's limits and its targets (which one is shown, and
// the epochs and tokens that tell a stale answer). A later script takes the names of earlier ones
// from App.filesShared when it loads, and reaches those of later ones through it only at run time.
//
// Every asynchronous step carries a token or epoch of the view that started it and paints
// nothing once the view has changed; every backend text is inserted as text, never as markup.
(function () {
  'use strict';

  const App = window.App;

  const byId = (id) => document.getElementById(id);
  // The elements of one panel by role.
  const byIds = (ids) => Object.fromEntries(Object.entries(ids).map(([role, id]) => [role, byId(id)]));
  const LOCAL = 'local';

  const RECENT_LIMIT = 40;
  const FULL_TEXT_READ_BYTES = 8388608;
  const TEXT_PREVIEW_BYTES = 2097152;
  const IMAGE_PREVIEW_MAX_BYTES = 20971520;
  const GUTTER_LINE_PX = 20;

  const F = {};
  App.files = F;
  const P = {};
  App.filesShared = P;
  F.RECENT_LIMIT = RECENT_LIMIT;
  F.followTerminal = false;

  function errToast(error, titleKey) {
    App.toast(() => App.errMsg(error), { type: 'error', title: titleKey ? () => t(titleKey) : undefined });
  }

  function warn(key, params, titleKey) {
    App.toast(() => t(key, params), { type: 'warn', title: titleKey ? () => t(titleKey) : undefined });
  }

  // ---- Targets -----------------------------------------------------------------------------
  P.treeTargetId = null;
  // The target of the listing painted or in flight: a navigation while a listing is pending
  // stays on its target, and overtakes that listing.
  P.listingTargetId = null;
  P.targetEpoch = 0;
  P.cwdToken = 0;
  P.revealToken = 0;
  P.followEpoch = 0;

  F.targetId = function () {
    return App.state.localActive ? LOCAL : App.state.activeId;
  };

  F.isTargetAlive = function (id) {
    if (id === null || id === undefined) return false;
    if (id === LOCAL) return !!App.state.localActive;
    return !App.state.localActive && App.state.activeId === id;
  };
  const isTargetAlive = F.isTargetAlive;

  function captureTarget() {
    return { id: F.targetId(), cwd: App.state.cwd, epoch: P.targetEpoch };
  }

  function targetUnchanged(snap) {
    return !!snap && snap.epoch === P.targetEpoch && snap.id === F.targetId() && isTargetAlive(snap.id);
  }

  function newCwdToken() {
    P.cwdToken++;
    return P.cwdToken;
  }

  function pathPlaceholderKey(id) {
    return id === LOCAL ? 'files.path.localPlaceholder' : 'files.path.placeholder';
  }

  // Labels that depend on the target: the path box's placeholder and the download title.
  F.syncTargetChrome = function () {
    const id = F.targetId();
    const input = byId('path-input');
    if (input) {
      const key = pathPlaceholderKey(id);
      input.setAttribute('data-i18n-placeholder', key);
      input.placeholder = t(key);
    }
    const dl = byId('btn-download');
    if (dl) {
      const key = id === LOCAL ? 'files.downloadLocal.title' : 'files.download.title';
      dl.setAttribute('data-i18n-title', key);
      dl.title = t(key);
    }
  };

  function setPathBox(path, id) {
    const input = byId('path-input');
    if (input) input.value = path === null || path === undefined ? '' : P.displayPath(path, id);
  }

  Object.assign(P, { byId, byIds, LOCAL, RECENT_LIMIT, FULL_TEXT_READ_BYTES, TEXT_PREVIEW_BYTES,
    IMAGE_PREVIEW_MAX_BYTES, GUTTER_LINE_PX, errToast, warn, isTargetAlive, captureTarget, targetUnchanged,
    newCwdToken, setPathBox });
})();
