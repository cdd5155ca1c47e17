// File browser: stands in until the remote and local file browser is built. It keeps the
// operations the frame calls so connecting, activating and deleting hosts work today.
(function () {
  'use strict';
  const App = window.App;
  const noop = () => {};
  const done = () => Promise.resolve();
  App.files = {
    followTerminal: false,
    targetId: () => (App.state.localActive ? 'local' : App.state.activeId),
    homePath: (id) => window.api.fs.home(id),
    init: done,
    forgetConnection: done,
    navigate: done,
    goUp: done,
    loadRoot: done,
    newFile: done,
    newDir: done,
    upload: done,
    download: done,
    rename: done,
    remove: done,
    save: done,
    onEditorInput: noop,
    syncGutter: noop,
    revealInTree: noop,
    toggleMdMode: noop,
    setEditorEncoding: done,
    syncEncodingOptions: noop,
    clearRecent: done,
    ensureRecent: done,
    renderRecent: noop,
    closeEditor: () => { App.state.openFile = null; },
    loadFollowTerminal: done,
    setFollowTerminal: (on) => { App.files.followTerminal = !!on; return Promise.resolve(); },
    applyFollowCwd: noop,
    ensureLocal: done,
    onViewHidden: noop,
    onViewShown: noop,
    renderMarkdownPreview: noop,
    onLocaleChanged: noop,
    syncTargetChrome: noop,
    resetTargetView: () => {
      App.state.cwd = null;
      App.state.selected = null;
      App.state.selectedEntry = null;
      App.state.openFile = null;
    },
  };
})();
