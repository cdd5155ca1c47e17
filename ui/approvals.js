// Approval bar: stands in until the agent service's interface is built.
(function () {
  'use strict';
  const noop = () => {};
  window.App.approvals = { start: noop, onLocaleChanged: noop };
})();
