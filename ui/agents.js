// Agents page: starts a coding-agent run on a saved host through the bridge (so the policy and
// the approval queue apply), lists the data directory's agent tasks, follows the selected
// task's log and stops a running one. Polls once a second while the page is on screen. Every
// text from the backend or the task files goes in as text, with control, direction and other
// invisible characters shown as visible escapes.
(function () {
  'use strict';

  const App = window.App;
  const byId = (id) => document.getElementById(id);
  const visible = window.VisibleText.show;

  const POLL_MS = 1000;
  const TASKS_LIMIT = 50;
  const LOG_MAX_BYTES = 65536;
  const PROMPT_MAX_BYTES = 49152;
  const PROMPT_MAX_ESCAPED_BYTES = 49152;
  const AGENTS = ['pi', 'codex', 'custom'];
  const SANDBOXES = ['workspace-write', 'read-only'];
  const SHELLS = ['posix', 'cmd', 'powershell'];
  const MAX_SAFE_TIMEOUT = 9007199254740991;
  const FOLLOW_SLACK_PX = 8;
  const SUMMARY_CHARS = 120;
  const STORAGE_KEY = 'nrv.agents.selectedTask';

  const st = {
    tasks: [],
    selectedId: null,
    active: false,
    timer: null,
    polling: false,
    starting: false,
    stopping: false,
    stoppingId: null,
    stopPending: new Set(),
    notice: null, // { key, params, status, kind }
    form: { status: '', error: '' }, // the form's lines, as texts or functions that make them
    listKey: null,
    listError: null,
    follow: true,
    durations: new Map(),
  };

  const api = () => window.api && window.api.agents;

  // ---- text helpers ---------------------------------------------------------------------

  function utf8Bytes(text) {
    let n = 0;
    for (const ch of text) {
      const c = ch.codePointAt(0);
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return n;
  }

  // The UTF-8 length of the text written as a JSON string, without its quotes.
  function escapedBytes(text) {
    let n = 0;
    for (const ch of text) {
      const c = ch.codePointAt(0);
      if (ch === '"' || ch === '\\' || c === 8 || c === 9 || c === 10 || c === 12 || c === 13) n += 2;
      else if (c < 0x20) n += 6;
      else n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return n;
  }

  function summarize(text) {
    const flat = String(text || '').replace(/\s+/gu, ' ').trim();
    if (!flat) return '—';
    const points = Array.from(flat);
    if (points.length <= SUMMARY_CHARS) return visible(flat);
    return visible(points.slice(0, SUMMARY_CHARS).join('')) + '…';
  }

  const str = (v) => (typeof v === 'string' ? v : '');
  const nonEmpty = (v) => (typeof v === 'string' && v !== '' ? v : null);
  const int = (v) => (Number.isInteger(v) ? v : null);
  const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

  function normalize(r) {
    if (!r || typeof r !== 'object' || typeof r.id !== 'string' || r.id === '') return null;
    return {
      id: r.id,
      hostId: str(r.hostId),
      host: str(r.host),
      command: str(r.command),
      cwd: nonEmpty(r.cwd),
      agent: nonEmpty(r.agent),
      signal: nonEmpty(r.signal),
      error: nonEmpty(r.error),
      status: nonEmpty(r.status) || 'error',
      exitCode: int(r.exitCode) ?? int(r.exit_code),
      startedAt: finite(r.startedAt) ?? finite(r.started_at) ?? 0,
      finishedAt: finite(r.finishedAt) ?? finite(r.finished_at),
      model: nonEmpty(r.model),
      sandbox: nonEmpty(r.sandbox),
      shell: nonEmpty(r.shell),
      customCommand: nonEmpty(r.customCommand) ?? nonEmpty(r.custom_command),
      timeoutSec: int(r.timeoutSec) ?? int(r.timeout_sec),
    };
  }

  function statusLabel(status) {
    const key = 'agents.status.' + status;
    return hasText(key) ? t(key) : visible(status);
  }

  function connections() {
    return (App.state.connections || []).filter((c) => c && typeof c.id === 'string' && c.id);
  }

  function endpointOf(c) {
    if (c.host) return (c.username ? c.username + '@' : '') + c.host;
    return c.name || c.id;
  }

  function hostLabel(task) {
    const c = connections().find((x) => x.id === task.hostId);
    if (c) return visible(c.name || endpointOf(c));
    return visible(task.host || task.hostId || '—');
  }

  function duration(task) {
    const end = task.status === 'running' ? Date.now() : task.finishedAt;
    if (!task.startedAt || end === null || end === undefined || end < task.startedAt) return '';
    const seconds = Math.round((end - task.startedAt) / 1000);
    return t(task.status === 'running' ? 'agents.running' : 'agents.duration', { seconds });
  }

  function backendMessage(e) {
    const err = App.errFrom(e);
    return (err && err.message) || (e && e.message) || String(e);
  }

  function selectedTask() {
    return st.tasks.find((x) => x.id === st.selectedId) || null;
  }

  // ---- form -----------------------------------------------------------------------------

  function fillHosts() {
    const select = byId('agents-host');
    const previous = select.value;
    const list = connections();
    select.replaceChildren(...list.map((c) => {
      const label = c.name ? c.name + ' · ' + endpointOf(c) : endpointOf(c);
      return el('option', { value: c.id }, visible(label));
    }));
    const offered = (id) => list.some((c) => c.id === id);
    if (offered(previous)) select.value = previous;
    else if (offered(App.state.activeId)) select.value = App.state.activeId;
    else if (list.length) select.value = list[0].id;
    else select.value = '';
    const none = list.length === 0;
    byId('agents-no-host').hidden = !none;
    select.disabled = none;
    byId('agents-start').disabled = none || st.starting;
  }

  function showAgentFields() {
    const agent = byId('agents-agent').value;
    byId('agents-sandbox-field').hidden = agent !== 'codex';
    byId('agents-shell-field').hidden = agent !== 'custom';
    byId('agents-custom-field').hidden = agent !== 'custom';
  }

  function updateCounter() {
    const prompt = byId('agents-prompt');
    const bytes = utf8Bytes(prompt.value);
    const line = byId('agents-prompt-count');
    setText(line, t('agents.bytes', { bytes, max: PROMPT_MAX_BYTES }));
    const over = bytes > PROMPT_MAX_BYTES;
    line.classList.toggle('warn', over);
    if (over) prompt.setAttribute('aria-invalid', 'true');
    else prompt.removeAttribute('aria-invalid');
  }

  // The form's status and error lines; a text given as a function is made again after a
  // language switch.
  function formMessage(status, error) {
    st.form = { status, error };
    renderForm();
  }

  function renderForm() {
    const made = (text) => (typeof text === 'function' ? text() : text) || '';
    setText(byId('agents-form-status'), made(st.form.status));
    const line = byId('agents-form-error');
    const error = made(st.form.error);
    setText(line, error);
    line.hidden = !error;
  }

  // The request to send, or (as a function that makes it) the text of the first failed check.
  function buildRequest() {
    const host = byId('agents-host').value;
    const agent = byId('agents-agent').value;
    const prompt = byId('agents-prompt').value;
    const timeout = byId('agents-timeout').value.trim();
    const custom = byId('agents-custom-command').value.trim();
    if (!host) return { error: () => t('agents.err.host') };
    if (!prompt.trim()) return { error: () => t('agents.err.prompt') };
    const bytes = utf8Bytes(prompt);
    if (bytes > PROMPT_MAX_BYTES) return { error: () => t('agents.err.promptBytes', { bytes, max: PROMPT_MAX_BYTES }) };
    const escaped = escapedBytes(prompt);
    if (escaped > PROMPT_MAX_ESCAPED_BYTES) {
      return { error: () => t('agents.err.promptEscaped', { bytes: escaped, max: PROMPT_MAX_ESCAPED_BYTES }) };
    }
    if (!AGENTS.includes(agent)) return { error: () => t('agents.err.agent') };
    if (timeout !== '' && (!/^[0-9]+$/.test(timeout) || Number(timeout) > MAX_SAFE_TIMEOUT)) {
      return { error: () => t('agents.err.timeout') };
    }
    if (agent === 'custom' && !custom) return { error: () => t('agents.err.custom') };
    const request = { host, agent, prompt };
    const cwd = byId('agents-cwd').value.trim();
    const model = byId('agents-model').value.trim();
    if (cwd) request.cwd = cwd;
    if (model) request.model = model;
    if (agent === 'codex') request.sandbox = byId('agents-sandbox').value || 'workspace-write';
    if (agent === 'custom') {
      request.shell = byId('agents-shell').value || 'posix';
      request.customCommand = custom;
    }
    if (timeout !== '') request.timeoutSec = Number(timeout);
    return { request };
  }

  function renderStartButton() {
    const button = byId('agents-start');
    setText(byId('agents-start-label'), t(st.starting ? 'agents.starting' : 'agents.start'));
    button.disabled = st.starting || connections().length === 0;
    button.setAttribute('aria-busy', st.starting ? 'true' : 'false');
    byId('agents-form').setAttribute('aria-busy', st.starting ? 'true' : 'false');
  }

  async function start(ev) {
    if (ev) ev.preventDefault();
    if (st.starting) return;
    formMessage('', '');
    updateCounter();
    const built = buildRequest();
    if (built.error) {
      formMessage('', built.error);
      return;
    }
    const a = api();
    if (!a || typeof a.start !== 'function') {
      formMessage('', () => t('agents.err.unavailable'));
      return;
    }
    st.starting = true;
    renderStartButton();
    try {
      const record = await a.start(built.request);
      const task = normalize(record);
      formMessage(() => t('agents.created', { id: task ? visible(task.id) : '—' }), '');
      await refreshList();
      if (task && !st.tasks.some((x) => x.id === task.id)) {
        st.tasks.unshift(task);
        st.listKey = null;
      }
      if (task) select(task.id);
    } catch (e) {
      const message = visible(backendMessage(e));
      formMessage('', () => t('agents.errorPrefix', { message }));
    } finally {
      st.starting = false;
      renderStartButton();
    }
  }

  function clearForm() {
    byId('agents-prompt').value = '';
    byId('agents-cwd').value = '';
    byId('agents-model').value = '';
    byId('agents-custom-command').value = '';
    byId('agents-timeout').value = '300';
    formMessage('', '');
    updateCounter();
    byId('agents-prompt').focus();
  }

  function rerun() {
    const task = selectedTask();
    if (!task || task.status === 'running' || task.status === 'cancel_requested') return;
    const select = byId('agents-host');
    const offered = (id) => !!id && Array.from(select.options).some((o) => o.value === id);
    if (offered(task.hostId)) select.value = task.hostId;
    else if (offered(task.host)) select.value = task.host;
    else if (task.hostId || task.host) select.value = '';
    if (AGENTS.includes(task.agent)) byId('agents-agent').value = task.agent;
    showAgentFields();
    byId('agents-cwd').value = task.cwd || '';
    if (task.model) byId('agents-model').value = task.model;
    if (task.customCommand) byId('agents-custom-command').value = task.customCommand;
    if (SANDBOXES.includes(task.sandbox)) byId('agents-sandbox').value = task.sandbox;
    if (SHELLS.includes(task.shell)) byId('agents-shell').value = task.shell;
    if (Number.isInteger(task.timeoutSec) && task.timeoutSec >= 0) byId('agents-timeout').value = String(task.timeoutSec);
    byId('agents-prompt').value = '';
    formMessage('', '');
    updateCounter();
    byId('agents-prompt').focus();
  }

  // ---- stop -----------------------------------------------------------------------------

  async function stop() {
    const task = selectedTask();
    if (st.stopping || !task || task.status !== 'running' || st.stopPending.has(task.id)) return;
    const a = api();
    if (!a || typeof a.cancel !== 'function') {
      st.notice = { key: 'agents.err.unavailable', params: {}, kind: 'error' };
      renderDetail();
      return;
    }
    const id = task.id;
    st.stopping = true;
    st.stoppingId = id;
    renderDetail();
    try {
      const answer = await a.cancel(id);
      st.stopPending.add(id);
      if (st.selectedId === id) {
        const answeredId = answer && typeof answer.id === 'string' ? answer.id : id;
        const status = answer && typeof answer.status === 'string' ? answer.status : 'cancel_requested';
        st.notice = { key: 'agents.stopRequested', params: { id: answeredId }, status, kind: 'info' };
      }
      await refreshList();
      if (st.selectedId) await loadLog();
    } catch (e) {
      if (st.selectedId === id) {
        st.notice = { key: 'agents.stopError', params: { message: backendMessage(e) }, kind: 'error' };
      }
    } finally {
      st.stopping = false;
      st.stoppingId = null;
      renderDetail();
    }
  }

  // ---- list -----------------------------------------------------------------------------

  async function refreshList() {
    const a = api();
    if (!a || typeof a.tasks !== 'function') return;
    try {
      const answer = await a.tasks(TASKS_LIMIT);
      const list = Array.isArray(answer) ? answer.map(normalize).filter(Boolean) : [];
      st.tasks = list;
      for (const id of Array.from(st.stopPending)) {
        const task = list.find((x) => x.id === id);
        if (!task || task.status !== 'running') st.stopPending.delete(id);
      }
      st.listError = null;
      if (st.selectedId && !list.some((x) => x.id === st.selectedId)) setSelection(null);
    } catch (e) {
      st.listError = backendMessage(e);
    }
    renderList();
    renderDetail();
  }

  function renderList() {
    const key = JSON.stringify([st.tasks, st.selectedId, st.listError, App.state.connections.length]);
    const list = byId('agents-list');
    const count = byId('agents-count');
    setText(count, String(st.tasks.length));
    setHidden(count, st.tasks.length === 0);
    setHidden(byId('agents-empty'), st.tasks.length > 0 || !!st.listError);
    const errLine = byId('agents-list-error');
    setText(errLine, st.listError ? visible(st.listError) : '');
    setHidden(errLine, !st.listError);
    setHidden(list, st.tasks.length === 0);
    if (key === st.listKey) {
      // Only the running clocks move: rebuilding would take keyboard focus away every second.
      for (const task of st.tasks) {
        const node = st.durations.get(task.id);
        if (node) setText(node, metaLine(task));
      }
      return;
    }
    st.listKey = key;
    st.durations = new Map();
    list.replaceChildren(...st.tasks.map((task) => {
      const meta = el('span', { class: 'agents-row-meta' }, metaLine(task));
      st.durations.set(task.id, meta);
      const pressed = task.id === st.selectedId;
      const button = el('button', {
        type: 'button', class: 'agents-row' + (pressed ? ' selected' : ''),
        'aria-pressed': pressed ? 'true' : 'false',
        title: task.command ? visible(task.command) : visible(task.id),
        onclick: () => select(task.id),
      },
      el('span', { class: 'agents-row-head' },
        el('strong', null, task.agent ? visible(task.agent) : t('agents.agentUnknown')),
        el('span', { class: 'agents-row-host' }, hostLabel(task)),
        el('span', { class: 'agents-status', 'data-status': task.status }, statusLabel(task.status))),
      el('code', { class: 'agents-row-command' }, summarize(task.command)),
      meta);
      return el('li', null, button);
    }));
  }

  function metaLine(task) {
    const parts = [fmtTime(task.startedAt)];
    const d = duration(task);
    if (d) parts.push(d);
    if (task.exitCode !== null) parts.push(t('agents.exit', { code: task.exitCode }));
    return parts.filter(Boolean).join(' · ');
  }

  // ---- detail ---------------------------------------------------------------------------

  function renderDetail() {
    const task = selectedTask();
    const detail = byId('agents-detail');
    const stopBtn = byId('agents-stop');
    const rerunBtn = byId('agents-rerun');
    if (!task) {
      setHidden(detail, true);
      st.notice = null;
      setHidden(stopBtn, true);
      stopBtn.disabled = false;
      stopBtn.removeAttribute('aria-busy');
      setText(stopBtn, t('agents.stop'));
      setText(rerunBtn, t('agents.rerun'));
      byId('agents-detail-meta').replaceChildren();
      renderNotice();
      return;
    }
    setHidden(detail, false);
    const finished = task.status !== 'running' && task.status !== 'cancel_requested';
    setHidden(rerunBtn, !finished);
    rerunBtn.disabled = !finished;
    setText(rerunBtn, t('agents.rerun'));
    const stopping = (st.stopping && st.stoppingId === task.id) || st.stopPending.has(task.id);
    setHidden(stopBtn, task.status !== 'running');
    stopBtn.disabled = st.stopping || st.stopPending.has(task.id);
    if (stopping) stopBtn.setAttribute('aria-busy', 'true');
    else stopBtn.removeAttribute('aria-busy');
    setText(stopBtn, t(stopping ? 'agents.stopping' : 'agents.stop'));

    const rows = [
      ['agents.id', visible(task.id)],
      ['agents.status', statusLabel(task.status)],
      ['agents.host', hostLabel(task)],
      ['agents.agent', task.agent ? visible(task.agent) : t('agents.agentUnknown')],
      ['agents.command', task.command ? visible(task.command) : '—'],
    ];
    if (task.cwd) rows.push(['agents.cwd', visible(task.cwd)]);
    if (task.exitCode !== null) rows.push(['agents.exitCode', String(task.exitCode)]);
    if (task.error) rows.push(['agents.detail.error', visible(task.error)]);
    const meta = byId('agents-detail-meta');
    const key = JSON.stringify(rows.map((r) => [t(r[0]), r[1]]));
    if (meta.dataset.key !== key) {
      meta.dataset.key = key;
      meta.replaceChildren(...rows.flatMap(([label, value]) => [el('dt', null, t(label)), el('dd', null, value)]));
    }
    renderNotice();
  }

  function renderNotice() {
    const line = byId('agents-detail-status');
    const n = st.notice;
    if (!n) {
      line.hidden = true;
      setText(line, '');
      return;
    }
    const params = { ...n.params };
    if (params.message !== undefined) params.message = visible(params.message);
    if (params.id !== undefined) params.id = visible(params.id);
    if (n.status) params.status = statusLabel(n.status);
    setText(line, t(n.key, params));
    line.classList.toggle('danger', n.kind === 'error');
    line.hidden = false;
  }

  // ---- selection and log ----------------------------------------------------------------

  function store(id) {
    try {
      if (id) window.localStorage.setItem(STORAGE_KEY, id);
      else window.localStorage.removeItem(STORAGE_KEY);
    } catch (_) { /* storage unavailable */ }
  }

  function setSelection(id) {
    if (id === st.selectedId) return;
    st.selectedId = id;
    store(id);
    st.notice = null;
    st.follow = true;
    setText(byId('agents-log'), '');
    byId('agents-log-truncated').hidden = true;
    byId('agents-log-empty').hidden = false;
    showLogError('');
  }

  function select(id) {
    setSelection(id);
    renderList();
    renderDetail();
    loadLog();
  }

  function showLogError(text) {
    const line = byId('agents-log-error');
    setText(line, text ? visible(text) : '');
    line.hidden = !text;
  }

  const nearBottom = (node) => node.scrollHeight - node.scrollTop - node.clientHeight <= FOLLOW_SLACK_PX;

  async function loadLog() {
    const a = api();
    const id = st.selectedId;
    if (!id || !a || typeof a.log !== 'function') return;
    try {
      const answer = await a.log(id, LOG_MAX_BYTES);
      if (st.selectedId !== id) return;
      const node = byId('agents-log');
      const follow = st.follow || nearBottom(node);
      const text = visible(answer && typeof answer.text === 'string' ? answer.text : '', { log: true });
      const top = node.scrollTop;
      if (node.textContent !== text) node.textContent = text;
      if (follow) node.scrollTop = node.scrollHeight;
      else node.scrollTop = top;
      st.follow = follow;
      byId('agents-log-empty').hidden = text !== '';
      byId('agents-log-truncated').hidden = !(answer && answer.truncated === true);
      showLogError('');
    } catch (e) {
      if (st.selectedId === id) showLogError(backendMessage(e));
    }
  }

  // ---- poll -----------------------------------------------------------------------------

  function onScreen() {
    if (document.hidden || document.body.classList.contains('mini')) return false;
    const view = byId('view-agents');
    const workspace = byId('workspace');
    return !!view && !view.hidden && !(workspace && workspace.hidden);
  }

  async function tick() {
    if (!st.active || !onScreen() || st.polling) return;
    st.polling = true;
    try {
      await refreshList();
      if (st.selectedId) await loadLog();
    } catch (_) {
      /* a tick's failure shows in the lines it fills */
    } finally {
      st.polling = false;
    }
  }

  function startPoll() {
    if (!st.timer) st.timer = setInterval(tick, POLL_MS);
  }

  function stopPoll() {
    if (st.timer) clearInterval(st.timer);
    st.timer = null;
  }

  async function onShow() {
    st.active = true;
    try {
      if (App.connections && App.connections.refresh) await App.connections.refresh();
    } catch (_) { /* the list already known stays */ }
    fillHosts();
    showAgentFields();
    updateCounter();
    if (!st.selectedId) {
      let stored = null;
      try {
        stored = window.localStorage.getItem(STORAGE_KEY);
      } catch (_) { /* storage unavailable */ }
      if (stored) st.selectedId = stored;
    }
    await refreshList();
    if (st.selectedId && selectedTask()) await loadLog();
    if (st.active) startPoll();
  }

  function onHide() {
    st.active = false;
    stopPoll();
  }

  function onLocaleChanged() {
    st.listKey = null;
    fillHosts();
    showAgentFields();
    updateCounter();
    renderList();
    renderDetail();
    renderStartButton();
    renderForm();
  }

  function init() {
    byId('agents-form').addEventListener('submit', start);
    byId('agents-agent').addEventListener('change', showAgentFields);
    byId('agents-prompt').addEventListener('input', updateCounter);
    byId('agents-clear').addEventListener('click', clearForm);
    byId('agents-refresh').addEventListener('click', async () => {
      await refreshList();
      if (st.selectedId) await loadLog();
    });
    byId('agents-new-conn').addEventListener('click', () => {
      if (App.connections && App.connections.openForm) App.connections.openForm();
    });
    const log = byId('agents-log');
    log.addEventListener('scroll', () => { st.follow = nearBottom(log); });
    byId('agents-stop').addEventListener('click', stop);
    byId('agents-rerun').addEventListener('click', rerun);
    document.addEventListener('visibilitychange', () => {
      if (st.active && !document.hidden) tick();
    });
    showAgentFields();
    updateCounter();
    fillHosts();
  }

  App.agents = { onShow, onHide, onLocaleChanged, tick, refresh: refreshList };
  init();
})();
