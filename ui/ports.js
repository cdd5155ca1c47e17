// Ports page: stands in until the port forwards page is built. Refresh keeps App.state.forwards
// current, as the frame relies on.
(function () {
  'use strict';
  const App = window.App;
  const noop = () => {};
  App.ports = {
    refresh: async (id) => {
      const target = id || App.state.activeId;
      let list = [];
      if (target) {
        try {
          list = await window.api.forward.list(target);
        } catch (_) {
          list = [];
        }
      }
      if (!id || id === App.state.activeId) App.state.forwards = Array.isArray(list) ? list : [];
      return App.state.forwards;
    },
    render: noop,
    openForm: () => {
      if (!App.state.activeId || App.state.localActive) App.toast(t('fwd.needConn'), { type: 'warn' });
    },
    runBatch: () => Promise.resolve(),
    updateSelection: noop,
    updateLive: noop,
  };
})();
