// Transfer station panel: stands in until the transfer station is built.
(function () {
  'use strict';
  const noop = () => {};
  window.App.transfer = {
    init: () => Promise.resolve(),
    onLocaleChanged: noop,
    onWorkspaceChanged: noop,
    onSessionState: noop,
  };
})();
