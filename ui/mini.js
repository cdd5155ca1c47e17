// Live monitor and mini panel: stand in until the port forwards subsystem builds them.
(function () {
  'use strict';
  const App = window.App;
  const noop = () => {};
  App.monitor = { start: noop, tick: () => Promise.resolve(), counts: new Map() };
  App.mini = { enter: noop, render: noop, drawSpark: noop, selId: null };
})();
