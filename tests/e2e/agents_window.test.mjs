// The agents page and the approvals bar in the real window, against a private OpenSSH sshd: the
// window brings up the agent service for its data directory (it spawns nrvd beside it), a custom
// agent run started from the page streams its log into the page and is cancelled from it, and in
// ask mode a held run starts only once it is approved from the approvals bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { invoke, scratchDir } from './lib/harness.mjs';
import { startWindow } from './lib/files-page.mjs';
import { startSshdPeer } from './lib/sshd.mjs';

const work = scratchDir('agents');
const dataDir = join(work, 'data');
const programLog = join(work, 'norvane.log');
const shots = join(process.env.NRV_E2E_ARTIFACTS ?? work, 'agents');
mkdirSync(shots, { recursive: true });
let driver;
let peer;
let server;
let hostId;

const js = (expr) => driver.executeScript(`return ${expr};`);
const until = (expr, what, limit = 30000) =>
  driver.wait(() => driver.executeScript(`return ${expr};`), limit, what ?? `page never satisfied: ${expr}`);
const $ = (css) => driver.findElement(By.css(css));
// Clicks like a person, after bringing the element into the page's scrolled view.
async function click(element) {
  await driver.executeScript(`arguments[0].scrollIntoView({ block: 'center' });`, element);
  await element.click();
}
const text = (id) => js(`document.getElementById(${JSON.stringify(id)}).textContent`);
const shot = async (name) =>
  writeFileSync(join(shots, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));

async function type(css, value) {
  const input = $(css);
  await input.clear();
  await input.sendKeys(value);
}

// Fills the run form for a custom command and submits it.
async function startCustomRun(prompt, command) {
  await driver.executeScript(`const a = document.getElementById('agents-agent');
    a.value = 'custom'; a.dispatchEvent(new Event('change'));
    document.getElementById('agents-host').value = arguments[0];`, hostId);
  await type('#agents-prompt', prompt);
  await type('#agents-custom-command', command);
  await type('#agents-timeout', '0');
  await click($('#agents-start'));
}

before(async () => {
  peer = await startSshdPeer();
  server = peer.info;
  mkdirSync(dataDir, { recursive: true });
  driver = await startWindow(work, { NRV_DATA_DIR: dataDir }, programLog);
  const saved = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    api.connections.save({ name: 'sshd on loopback', host: arguments[0].host, port: arguments[0].port,
      username: arguments[0].user, authType: 'password', password: arguments[0].password, hostKeyPolicy: 'tofu' })
      .then((s) => done(s.id), (e) => done({ failed: App.errFrom(e) }));`, server);
  assert.equal(typeof saved, 'string', JSON.stringify(saved));
  hostId = saved;
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async () => { App.setLang('en'); await App.connections.refresh();
      await App.connections.activateLocal(); })().then(() => done(), () => done());`);
  await until(`!document.getElementById('workspace').hidden`, 'the workspace did not open');
  await $('button[data-tab=agents]').click();
  await until(`!document.getElementById('view-agents').hidden && document.getElementById('agents-host').options.length === 1`,
    'the agents page did not list the saved host');
});

after(async () => {
  if (driver) await driver.quit();
  if (existsSync(programLog)) process.stderr.write(readFileSync(programLog, 'utf8'));
  if (peer) await peer.stop();
});

test('the window serves its data directory through a spawned nrvd', async () => {
  const status = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    api.agentService.status().then((v) => done({ ok: true, value: v, keys: Object.keys(v) }), (e) => done({ ok: false, e }));`);
  assert.equal(status.ok, true, JSON.stringify(status));
  assert.deepEqual(status.keys, ['state', 'owner', 'address', 'pid', 'autoStart']);
  assert.equal(status.value.state, 'running');
  assert.equal(status.value.owner, 'nrvd');
  assert.match(status.value.address, /^127\.0\.0\.1:\d+$/);
  const log = readFileSync(join(dataDir, 'logs', 'nrvd.log'), 'utf8');
  assert.match(log, /\[app\] unix=\d+ nrvd is serving at 127\.0\.0\.1:\d+; it keeps running after the app exits/);
});

test('a custom agent run streams its log into the page and is cancelled from it', async () => {
  await startCustomRun('hello from the window\u202e',
    'echo started; cat "$NRV_AGENT_PROMPT_FILE"; echo; i=0; while true; do echo tick $i; i=$((i+1)); sleep 0.2; done');
  await until(`/Task created: task-/.test(document.getElementById('agents-form-status').textContent)`,
    'the run was not created');
  await until(`document.querySelector('#agents-list .agents-status[data-status=running]') !== null`);
  await until(`/tick 3/.test(document.getElementById('agents-log').textContent)`, 'the log did not follow the run');
  const log = await text('agents-log');
  assert.match(log, /^started\nhello from the window\\u\{202E\}\ntick 0\n/);
  assert.equal(await js(`document.getElementById('agents-stop').hidden`), false);
  await shot('agents-running');

  await click($('#agents-stop'));
  await until(`/Stop requested for task task-/.test(document.getElementById('agents-detail-status').textContent)`);
  await until(`document.querySelector('#agents-list .agents-status[data-status=cancelled]') !== null`,
    'the task never ended cancelled');
  assert.equal(await js(`document.getElementById('agents-stop').hidden`), true);
  assert.equal(await js(`document.getElementById('agents-rerun').hidden`), false);
  // The remote loop is gone with the task.
  const remote = await invoke(driver, 'agent_tasks_list', { limit: 5 });
  assert.equal(remote.value[0].status, 'cancelled');
  await shot('agents-cancelled');
});

test('in ask mode a held run starts only once it is approved from the approvals bar', async () => {
  const policy = join(dataDir, 'agent-policy.json');
  writeFileSync(policy, JSON.stringify({ mode: 'ask' }));
  try {
    await startCustomRun('approve me', 'echo approved-run');
    await until(`!document.getElementById('approvals-bar').hidden`, 'the approvals bar never showed');
    assert.equal(await text('approvals-count'), '1');
    assert.equal(await text('approvals-hint'), '1 task(s) waiting for your decision');
    assert.match(await text('agents-start-label'), /Starting… \(approval may be required\)/);
    await click($('#approvals-toggle'));
    await until(`document.querySelectorAll('#approvals-list .approval-row').length === 1`);
    const row = await text('approvals-list');
    assert.match(row, /agent\.run/);
    assert.match(row, /sshd on loopback|127\.0\.0\.1/);
    await shot('approvals-panel');

    await click(await driver.findElement(By.css('#approvals-list .approval-row button.primary')));
    await until(`document.getElementById('approvals-bar').hidden`, 'the approved request stayed in the bar');
    await until(`/Task created: task-/.test(document.getElementById('agents-form-status').textContent)`,
      'the approved run was not created');
    await until(`/approved-run/.test(document.getElementById('agents-log').textContent)`, 'the approved run never ran');
    await until(`document.querySelector('#agents-list li .agents-status[data-status=succeeded]') !== null`);
    await shot('agents-approved');
    const decisions = await invoke(driver, 'approvals_list', {});
    assert.deepEqual(decisions.value, []);
  } finally {
    rmSync(policy, { force: true });
  }
});

test('the run form refuses what the bridge would refuse, and a prompt at the limit reaches the bridge', async () => {
  // Fills the form in the page and submits it; answers the error line at once (the checks run
  // before anything is sent).
  const submit = (f) => js(`(() => {
    const f = ${JSON.stringify(f)};
    const set = (id, v) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event(e.tagName === 'SELECT' ? 'change' : 'input')); };
    set('agents-agent', f.agent ?? 'custom');
    document.getElementById('agents-host').value = f.host ?? ${JSON.stringify(hostId)};
    set('agents-prompt', f.prompt ?? 'p');
    set('agents-timeout', f.timeout ?? '');
    set('agents-custom-command', f.command ?? 'true');
    document.getElementById('agents-start').click();
    return document.getElementById('agents-form-error').textContent;
  })()`);
  const cases = [
    [{ host: '' }, 'Choose a target host.'],
    [{ prompt: ' \n\t ' }, 'Enter a prompt.'],
    [{ prompt: 'a'.repeat(49153) }, 'The prompt exceeds the UTF-8 limit (49153 / 49152 bytes).'],
    [{ prompt: '"'.repeat(30000) }, 'The prompt exceeds 49152 bytes after JSON escaping (60000 bytes).'],
    [{ prompt: '\u20ac'.repeat(12000) + '"'.repeat(7000) }, 'The prompt exceeds 49152 bytes after JSON escaping (50000 bytes).'],
    [{ prompt: '\u0001'.repeat(8193) }, 'The prompt exceeds 49152 bytes after JSON escaping (49158 bytes).'],
    ...['1.5', '-1', '1e3', '9007199254740992'].map((timeout) =>
      [{ timeout }, 'The timeout must be a whole number of seconds (0 or more).']),
    [{ command: '   ' }, 'A custom agent needs a custom command.'],
  ];
  for (const [fields, expected] of cases) assert.equal(await submit(fields), expected, JSON.stringify(fields).slice(0, 80));
  await submit({ prompt: '\u{1F600}'.repeat(12289) });
  assert.equal(await text('agents-prompt-count'), 'UTF-8 49156 / 49152 bytes');
  assert.equal(await js(`document.getElementById('agents-prompt').getAttribute('aria-invalid')`), 'true');

  // 49152 bytes pass every check of the page and of the bridge; the sshd's host has no codex.
  assert.equal(await submit({ agent: 'codex', prompt: 'a'.repeat(49152), timeout: '0' }), '');
  await until(`/^Could not start the task: /.test(document.getElementById('agents-form-error').textContent)`,
    'the codex run did not fail');
  assert.match(await text('agents-form-error'), /the `codex` CLI is not available on the remote host/);
  assert.equal(await js(`document.getElementById('agents-start').disabled`), false);
  await shot('agents-start-failed');
});

// Requests put into the queue directory as a bridge host writes them, decided only from the panel.
test('the approvals panel shows queued requests as text, closes with Escape and keeps a failed decision in its row', async () => {
  const pendingDir = join(dataDir, 'agent', 'approvals', 'pending');
  const decisionsDir = join(dataDir, 'agent', 'approvals', 'decisions');
  // A queue that cannot be listed: the bar says so once, with Retry, and raises no toast.
  rmSync(pendingDir, { recursive: true, force: true });
  writeFileSync(pendingDir, '');
  await until(`!document.getElementById('approvals-bar').hidden && document.getElementById('approvals-bar').dataset.state === 'error'`,
    'the bar did not show the failed listing');
  assert.match(await text('approvals-hint'), /^Could not read approvals: Could not read approvals .*pending: /);
  assert.equal(await js(`document.getElementById('approvals-retry').hidden`), false);
  assert.equal(await js(`document.getElementById('approvals-toggle').hidden`), true);
  assert.equal(await js(`document.querySelectorAll('#toasts .toast').length`), 0);
  rmSync(pendingDir);
  mkdirSync(pendingDir, { recursive: true, mode: 0o700 });
  await click($('#approvals-retry'));
  await until(`document.getElementById('approvals-bar').hidden`, 'the bar kept the error once the queue could be listed');
  const queue = (id, fields) => writeFileSync(join(pendingDir, `${id}.json`),
    JSON.stringify({ id, method: 'ssh.exec', createdAt: Date.now(), ...fields }), { mode: 0o600 });
  const counted = (n) => `!document.getElementById('approvals-bar').hidden && document.getElementById('approvals-count').textContent === '${n}'`;
  const rowOf = (id) => `document.querySelector('#approvals-list .approval-row[data-approval-id="${id}"]')`;
  const long = '\u{1F600}'.repeat(4001);
  queue('apr-e2e-long', { host: 'sshd on loopback', command: 'rm -rf \u202e/tmp/x', display: long, cwd: '/srv', ttlSec: 60 });
  queue('apr-e2e-gone', {});
  await until(counted(2), 'the bar did not count both requests');
  assert.equal(await text('approvals-hint'), '2 task(s) waiting for your decision');
  assert.equal(await js(`document.querySelectorAll('#approvals-list .approval-row').length`), 0, 'rows exist only while the panel is open');
  await click($('#approvals-toggle'));
  await until(`document.querySelectorAll('#approvals-list .approval-row').length === 2`);
  const longRow = await js(`(() => { const r = ${rowOf('apr-e2e-long')};
    return { command: r.querySelector('.approval-command').textContent, preview: r.querySelector('.approval-preview').textContent,
      text: r.textContent }; })()`);
  assert.equal(longRow.command, 'rm -rf \\u{202E}/tmp/x');
  assert.equal(Array.from(longRow.preview).length, 4000, 'the preview is cut after 4000 code points, never inside a pair');
  assert.match(longRow.text, /Preview truncated: the first 4000 characters are shown/);
  assert.match(longRow.text, /cwd \/srv · ttl 60s/);
  assert.match(await js(`${rowOf('apr-e2e-gone')}.textContent`), /Unknown host/);

  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await until(`document.getElementById('approvals-panel').hidden && document.querySelectorAll('#approvals-list .approval-row').length === 0`,
    'Escape did not close the panel');
  assert.equal(existsSync(decisionsDir) && readdirSync(decisionsDir).some((f) => f.startsWith('apr-e2e')), false,
    'Escape decided nothing');

  // The request leaves the queue while its row is still shown: the denial fails in the row and in one toast.
  // The page polls the queue once a second: a poll that lands between the file's removal and the
  // click takes the row away first. The click is made inside the page right after the removal,
  // and the request is queued again when a poll was quicker all the same.
  await click($('#approvals-toggle'));
  let clicked = false;
  for (let round = 0; round < 5 && !clicked; round++) {
    if (round > 0) queue('apr-e2e-gone', {});
    await until(`${rowOf('apr-e2e-gone')} !== null`);
    rmSync(join(pendingDir, 'apr-e2e-gone.json'));
    clicked = await js(`(() => { const b = ${rowOf('apr-e2e-gone')}?.querySelector('button.danger');
      if (!b) return false; b.click(); return true; })()`);
  }
  assert.ok(clicked, 'a poll took the gone request\'s row away before every click');
  await until(`[...document.querySelectorAll('#toasts .toast-title')].some((t) => t.textContent === 'Denial failed')`,
    'no toast for the failed denial');
  assert.match(await js(`[...document.querySelectorAll('#toasts .toast.error')].map((t) => t.textContent).join()`),
    /Approval apr-e2e-gone is no longer pending/);
  await shot('approvals-denial-failed');
  await until(counted(1), 'the gone request stayed counted');

  // Approved: the row goes at once and stays away while its file is still queued (no host waits
  // on it here): a request queued next shows alone. Its details are longer than their box:
  // Approve acts once their end has been in view.
  const approveLong = `${rowOf('apr-e2e-long')}.querySelector('button.primary')`;
  assert.equal(await js(`${approveLong}.disabled`), true, 'Approve acted before the end of the details was in view');
  await driver.executeScript(`const b = ${rowOf('apr-e2e-long')}.querySelector('.approval-preview');
    b.scrollIntoView({ block: 'end' }); b.scrollTop = b.scrollHeight;`);
  await until(`!${approveLong}.disabled`, 'Approve stayed off once the details were read');
  await click(await driver.findElement(By.css('#approvals-list .approval-row[data-approval-id="apr-e2e-long"] button.primary')));
  await until(`document.getElementById('approvals-bar').hidden`, 'the approved request stayed in the bar');
  assert.equal(JSON.parse(readFileSync(join(decisionsDir, 'apr-e2e-long.json'), 'utf8')).allow, true);
  queue('apr-e2e-next', {});
  await until(counted(1), 'the next request did not show');
  const listed = await invoke(driver, 'approvals_list', {});
  assert.deepEqual(listed.value.map((r) => r.id).sort(), ['apr-e2e-long', 'apr-e2e-next'], 'both files are queued');
  await click($('#approvals-toggle'));
  await until(`document.querySelectorAll('#approvals-list .approval-row').length === 1`);
  assert.notEqual(await js(`${rowOf('apr-e2e-next')}`), null, 'the decided request came back');
  // Once the queue no longer holds it the id is forgotten: queued again, it shows again.
  rmSync(join(pendingDir, 'apr-e2e-long.json'));
  rmSync(join(pendingDir, 'apr-e2e-next.json'));
  await until(`document.getElementById('approvals-bar').hidden`, 'the bar stayed with an empty queue');
  queue('apr-e2e-long', {});
  await until(counted(1), 'a forgotten id queued again did not show');
  rmSync(join(pendingDir, 'apr-e2e-long.json'));
  rmSync(decisionsDir, { recursive: true, force: true });
  await until(`document.getElementById('approvals-bar').hidden`);
});

test('the service stops and starts again from the window', async () => {
  const call = (name) => driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    api.agentService[arguments[0]]().then((v) => done(v), (e) => done({ failed: App.errFrom(e) }));`, name);
  const stopped = await call('stop');
  assert.deepEqual(stopped, { state: 'stopped', owner: 'none', address: null, pid: null, autoStart: true });
  assert.equal(existsSync(join(dataDir, 'agent', 'endpoint.json')), false);
  const started = await call('start');
  assert.equal(started.state, 'running', JSON.stringify(started));
  assert.equal(started.owner, 'nrvd');
  assert.equal(existsSync(join(dataDir, 'agent', 'endpoint.json')), true);
});
