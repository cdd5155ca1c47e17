// Agents page: stands in until the agent service's interface is built.
(function () {
  'use strict';
  const noop = () => {};
  window.App.agents = { onShow: noop, onHide: noop, onLocaleChanged: noop };
})();
