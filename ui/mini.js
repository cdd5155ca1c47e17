// Live monitor and mini panel. The monitor samples the sessions' state once a second and
// reconciles it into the page (a session whose server went away loses its panes); the port
// forwards subsystem adds its forward rates and counts to the sample, and builds the panel.
(function () {
  'use strict';
  const App = window.App;
  const api = window.api;
  const noop = () => {};
  const POLL_MS = 1000;

  let timer = null;
  let sampling = null;

  function stateOf(id) {
    const s = App.state.sessions[id];
    return (s && s.state) || 'disconnected';
  }

  // One sample. A session the page changed while the call was out (a connect, a disconnect, a
  // reconnect) keeps what the page decided: the answer may predate that change.
  async function sample() {
    const conns = App.connections;
    if (!conns) return;
    const versions = new Map();
    for (const c of App.state.connections) versions.set(c.id, conns.stateVersion(c.id));
    const records = await api.session.status();
    if (!Array.isArray(records)) return;
    for (const r of records) {
      if (!r || typeof r.id !== 'string' || !versions.has(r.id)) continue;
      if (conns.stateVersion(r.id) !== versions.get(r.id) || conns.pending.has(r.id)) continue;
      const st = stateOf(r.id);
      if (st === 'connecting') continue;
      if (r.state === 'disconnected' && st === 'connected') conns.sessionLost(r.id);
      else if (r.state === 'connected' && st !== 'connected') conns.sessionFound(r.id);
    }
  }

  App.monitor = {
    counts: new Map(),
    // One sample at a time: a tick while one runs answers that one.
    tick() {
      if (!sampling) {
        sampling = sample()
          .catch(noop)
          .finally(() => {
            sampling = null;
          });
      }
      return sampling;
    },
    start() {
      if (timer) return;
      timer = setInterval(() => {
        if (!sampling) App.monitor.tick();
      }, POLL_MS);
    },
  };
  App.mini = { enter: noop, render: noop, drawSpark: noop, selId: null };
})();
