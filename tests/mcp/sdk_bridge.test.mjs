// nrv_mcp under the MCP TypeScript SDK's client against the real nrvd and a real sshd: the
// tools carry out real work (a command with its captured output and exit code, a task and its
// log, a forward carrying bytes) and every answer passes the SDK's own schemas.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startSshdPeer } from '../e2e/lib/sshd.mjs';
import { connectMcp, resultText, ListToolsResultSchema } from './lib/mcp-client.mjs';

let sshd;
let dataDir;
let nrvd;
let mcp;

function startNrvd(dir) {
  const program = process.env.NRV_NRVD_PROGRAM;
  if (!program) throw new Error('NRV_NRVD_PROGRAM names no nrvd program');
  const child = spawn(program, ['--data-dir', dir], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      log += chunk.toString('utf8');
      if (log.includes('nrvd 0.5.2 serving the local agent bridge on ')) resolve({ child, exited, log: () => log });
    });
    exited.then((code) => reject(new Error(`nrvd exited with ${code}: ${log}`)));
  });
}

async function stopNrvd() {
  const stop = spawn(process.env.NRV_NRVD_PROGRAM, ['--stop', '--data-dir', dataDir], { stdio: 'ignore' });
  await new Promise((resolve) => stop.once('exit', resolve));
  await nrvd.exited;
}

before(async () => {
  sshd = await startSshdPeer();
  dataDir = mkdtempSync(join(tmpdir(), 'nrv-mcp-bridge-'));
  const box = {
    id: 'box', name: 'Box', host: sshd.info.host, port: sshd.info.port, username: sshd.info.user,
    authType: 'key', privateKeyPath: sshd.info.keyPath, hostKeyPolicy: 'accept',
  };
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({ connections: [box], settings: {} }));
  nrvd = await startNrvd(dataDir);
  mcp = await connectMcp({ args: ['--allow-exec'], env: { NRV_DATA_DIR: dataDir } });
});

after(async () => {
  await mcp?.client.close();
  if (nrvd) await stopNrvd();
  await sshd?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

// The tool's text, parsed as the JSON it holds.
async function callJson(name, args, { isError = false } = {}) {
  const result = await mcp.client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  assert.equal(result.isError, isError, resultText(result));
  return JSON.parse(resultText(result));
}

test('the tools are listed, and the saved host too', async () => {
  ListToolsResultSchema.parse(await mcp.client.listTools());
  const { hosts } = await callJson('nrv_hosts_list', {});
  assert.equal(hosts.length, 1);
  assert.equal(hosts[0].id, 'box');
  assert.equal(hosts[0].port, sshd.info.port);
});

test('nrv_ssh_exec: exit code, both streams, and the 1 MiB capture', async () => {
  const r = await callJson('nrv_ssh_exec', { host: 'box', command: 'printf out; printf err >&2; exit 3' });
  assert.deepEqual(r, {
    exitCode: 3, signal: null, stderr: 'err', stderrTruncated: false, stdout: 'out',
    stdoutTruncated: false, timedOut: false, truncated: false,
  });
  const full = await callJson('nrv_ssh_exec', { host: 'box', command: "head -c 1048576 /dev/zero | tr '\\0' a" });
  assert.equal(full.stdout.length, 1048576);
  assert.equal(full.stdoutTruncated, false);
  const over = await callJson('nrv_ssh_exec', { host: 'box', command: "head -c 1048577 /dev/zero | tr '\\0' a; printf '\\377' >&2" });
  assert.equal(over.stdout, 'a'.repeat(1048576));
  assert.equal(over.stdoutTruncated, true);
  assert.equal(over.truncated, true);
  assert.equal(over.stderr, '\uFFFD');
  const timedOut = await callJson('nrv_ssh_exec', { host: 'box', command: 'sleep 30', timeoutSec: 1 });
  assert.equal(timedOut.timedOut, true);
  assert.equal(timedOut.exitCode, null);
});

test('nrv_task_run answers at once; nrv_task_status and nrv_task_logs follow the task', async () => {
  const started = await callJson('nrv_task_run', { host: 'box', command: 'echo one; sleep 1; echo two; exit 2' });
  assert.equal(started.note, 'started; poll nrv_task_status/nrv_task_logs');
  assert.equal(started.status, 'running');
  assert.match(started.taskId, /^task-/);
  let record;
  const deadline = Date.now() + 60000;
  do {
    record = await callJson('nrv_task_status', { taskId: started.taskId });
    if (record.status === 'running') await new Promise((resolve) => setTimeout(resolve, 100));
  } while (record.status === 'running' && Date.now() < deadline);
  assert.equal(record.status, 'failed');
  assert.equal(record.exitCode, 2);
  const logs = await mcp.client.callTool({ name: 'nrv_task_logs', arguments: { taskId: started.taskId } });
  assert.equal(logs.isError, false);
  assert.equal(resultText(logs), 'one\ntwo\n');
  const unknown = await mcp.client.callTool({ name: 'nrv_task_status', arguments: { taskId: 'task-0-0' } });
  assert.equal(unknown.isError, true);
  assert.match(resultText(unknown), /\(not_found\)$/);
});

test('nrv_net_open: the forward carries bytes and outlives the call', async (t) => {
  const echo = createServer((socket) => socket.pipe(socket));
  await new Promise((resolve) => echo.listen(0, '127.0.0.1', resolve));
  t.after(() => echo.close());
  const opened = await callJson('nrv_net_open', { host: 'box', dest: `127.0.0.1:${echo.address().port}`, ttlSec: 60 });
  const [host, port] = opened.endpoint.split(':');
  assert.equal(host, '127.0.0.1');
  const sent = 'bytes through nrv_net_open';
  const reply = await new Promise((resolve, reject) => {
    const socket = connect(Number(port), host, () => socket.write(sent));
    let got = '';
    socket.on('data', (chunk) => {
      got += chunk;
      if (got.length >= sent.length) {
        socket.destroy();
        resolve(got);
      }
    });
    socket.on('close', () => resolve(got));
    socket.on('error', reject);
  });
  assert.equal(reply, sent);
});

async function waitForStatus(taskId, done) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const record = await callJson('nrv_task_status', { taskId });
    if (done(record.status) || Date.now() > deadline) return record;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Whether a process on this machine (the remote side runs here too) has exactly this command line.
function running(command) {
  return new Promise((resolve) => {
    execFile('pgrep', ['-f', `^${command}$`], (error) => resolve(!error));
  });
}

test('a command and a task whose server dies end with the transport\'s reason', async () => {
  const task = await callJson('nrv_task_run', { host: 'box', command: 'sleep 3067' });
  const call = mcp.client.callTool({ name: 'nrv_ssh_exec', arguments: { host: 'box', command: 'echo started; sleep 3071' } },
    undefined, { timeout: 120000 });
  const deadline = Date.now() + 60000;
  while (!(await running('sleep 3071') && await running('sleep 3067')) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await sshd.killConnections();
  const result = await call;
  assert.equal(result.isError, true, resultText(result));
  const exec = JSON.parse(resultText(result));
  assert.equal(exec.code, 'internal');
  assert.match(exec.error, /^The SSH transport closed: .+/);
  assert.equal(exec.stdout, 'started\n');
  assert.equal(exec.exitCode, null);
  const record = await waitForStatus(task.taskId, (s) => s !== 'running');
  assert.equal(record.status, 'error');
  assert.equal(record.error, exec.error);
});

test('nrv_task_cancel stops a running task; nrv_task_retry runs it again', async () => {
  const started = await callJson('nrv_task_run', { host: 'box', command: 'sleep 3023' });
  const cancel = await callJson('nrv_task_cancel', { taskId: started.taskId });
  assert.deepEqual(cancel, { id: started.taskId, status: 'cancel_requested' });
  assert.equal((await waitForStatus(started.taskId, (s) => s !== 'running')).status, 'cancelled');
  const again = await mcp.client.callTool({ name: 'nrv_task_cancel', arguments: { taskId: started.taskId } });
  assert.equal(again.isError, true);
  assert.match(resultText(again), /\(task_not_running\)$/);
  const retried = await callJson('nrv_task_retry', { taskId: started.taskId });
  assert.notEqual(retried.taskId, started.taskId);
  assert.equal(retried.status, 'running');
  assert.equal((await callJson('nrv_task_status', { taskId: retried.taskId })).retryOf, started.taskId);
  await callJson('nrv_task_cancel', { taskId: retried.taskId });
});

test('nrv_agent_run dispatches a custom agent that reads its prompt', async () => {
  const started = await callJson('nrv_agent_run', {
    host: 'box', agent: 'custom', prompt: 'prompt through the SDK\n',
    customCommand: 'cat "$NRV_AGENT_PROMPT_FILE"',
  });
  assert.equal((await waitForStatus(started.taskId, (s) => s !== 'running')).status, 'succeeded');
  const logs = await mcp.client.callTool({ name: 'nrv_task_logs', arguments: { taskId: started.taskId } });
  assert.equal(resultText(logs), 'prompt through the SDK\n');
});

test('ask mode: the call waits for a person, and a denial is a tool error', async (t) => {
  writeFileSync(join(dataDir, 'agent-policy.json'), JSON.stringify({ mode: 'ask' }));
  t.after(() => rmSync(join(dataDir, 'agent-policy.json'), { force: true }));
  const pendingDir = join(dataDir, 'agent', 'approvals', 'pending');
  const call = mcp.client.callTool({ name: 'nrv_ssh_exec', arguments: { host: 'box', command: 'echo never' } },
    undefined, { timeout: 120000 });
  let pending = [];
  const deadline = Date.now() + 30000;
  while (pending.length === 0 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    try {
      pending = readdirSync(pendingDir).filter((name) => name.endsWith('.json'));
    } catch {
      pending = [];
    }
  }
  assert.equal(pending.length, 1);
  const id = pending[0].replace(/\.json$/, '');
  const deny = spawn(process.env.NRV_NRV_PROGRAM, ['approvals', 'deny', id, '--reason', 'not now'], {
    env: { ...process.env, NRV_DATA_DIR: dataDir }, stdio: 'ignore',
  });
  assert.equal(await new Promise((resolve) => deny.once('exit', resolve)), 0);
  const result = await call;
  assert.equal(result.isError, true);
  const exec = JSON.parse(resultText(result));
  assert.equal(exec.code, 'policy_denied');
  assert.match(exec.error, /nothing was run/);
  assert.equal(exec.exitCode, null);
  assert.match(mcp.stderr(), /\nnrv-mcp: .+/);
});

test('without --allow-exec the same bridge is never asked', async () => {
  const plain = await connectMcp({ env: { NRV_DATA_DIR: dataDir } });
  try {
    const result = await plain.client.callTool({ name: 'nrv_ssh_exec', arguments: { host: 'box', command: 'touch /tmp/never' } });
    assert.equal(result.isError, true);
    assert.equal(resultText(result),
      'nrv-mcp: `nrv_ssh_exec` is disabled because the server was started without --allow-exec. ' +
      'Restart nrv-mcp with --allow-exec to run commands that change a remote host.');
    const { hosts } = JSON.parse(resultText(await plain.client.callTool({ name: 'nrv_hosts_list', arguments: {} })));
    assert.equal(hosts[0].id, 'box');
  } finally {
    await plain.client.close();
  }
});
