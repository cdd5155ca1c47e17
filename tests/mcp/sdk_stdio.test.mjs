// nrv_mcp under the MCP TypeScript SDK's client, before any bridge is involved: the handshake,
// the tool list, the exec gate and the call errors, each answer checked by the SDK's own schemas.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  connectMcp,
  resultText,
  ListToolsResultSchema,
  InitializeResultSchema,
  SUPPORTED_PROTOCOL_VERSIONS,
} from './lib/mcp-client.mjs';

const NAMES = [
  'nrv_hosts_list', 'nrv_ssh_exec', 'nrv_net_open', 'nrv_task_run', 'nrv_agent_run',
  'nrv_task_status', 'nrv_task_logs', 'nrv_task_cancel', 'nrv_task_retry',
];
const CHANGING = ['nrv_ssh_exec', 'nrv_net_open', 'nrv_task_run', 'nrv_agent_run', 'nrv_task_cancel',
  'nrv_task_retry'];

function emptyDataDir(t) {
  const dir = mkdtempSync(join(tmpdir(), 'nrv-mcp-sdk-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('the SDK accepts the handshake: the version answered is one it speaks', async (t) => {
  // The server answers 2025-06-18 whatever the client asks; an SDK that no longer lists it would
  // refuse the connection, so this fails loudly when the pinned SDK is replaced by such a one.
  assert.ok(SUPPORTED_PROTOCOL_VERSIONS.includes('2025-06-18'));
  const { client, stderr } = await connectMcp({ env: { NRV_DATA_DIR: emptyDataDir(t) } });
  t.after(() => client.close());
  assert.deepEqual(client.getServerVersion(), { name: 'nrv-mcp', version: '0.5.2' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions(), /^Tools drive the running Norvane app\. /);
  await client.ping();
  assert.equal(stderr(), 'nrv-mcp 0.5.2 on stdio; exec tools disabled (pass --allow-exec to enable them)\n');
  assert.ok(InitializeResultSchema);
});

test('the tools listed in order with their hints, with or without --allow-exec', async (t) => {
  const lists = [];
  for (const args of [[], ['--allow-exec']]) {
    const { client } = await connectMcp({ args, env: { NRV_DATA_DIR: emptyDataDir(t) } });
    t.after(() => client.close());
    const listed = await client.listTools();
    ListToolsResultSchema.parse(listed);
    lists.push(listed);
  }
  assert.deepEqual(lists[0], lists[1]);
  const { tools } = lists[0];
  assert.deepEqual(tools.map((tool) => tool.name), NAMES);
  for (const tool of tools) {
    assert.deepEqual(Object.keys(tool).sort(), ['annotations', 'description', 'inputSchema', 'name']);
    assert.equal(tool.inputSchema.type, 'object');
    assert.equal(tool.inputSchema.additionalProperties, false);
    const changing = CHANGING.includes(tool.name);
    assert.equal(tool.annotations.readOnlyHint, !changing, tool.name);
    assert.equal(tool.description.endsWith('Requires nrv-mcp to be started with --allow-exec.'), changing,
      tool.name);
  }
  const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
  assert.equal('required' in byName.nrv_hosts_list.inputSchema, false);
  assert.deepEqual(byName.nrv_hosts_list.inputSchema.properties, {});
  assert.deepEqual(byName.nrv_net_open.annotations,
    { readOnlyHint: false, destructiveHint: false, openWorldHint: true });
  assert.deepEqual(byName.nrv_agent_run.inputSchema.required, ['host', 'agent', 'prompt']);
  assert.equal(byName.nrv_agent_run.inputSchema.properties.prompt.maxLength, 12288);
  assert.deepEqual(byName.nrv_agent_run.inputSchema.properties.sandbox.enum, ['read-only', 'workspace-write']);
  assert.deepEqual(byName.nrv_task_run.inputSchema.properties.shell.enum, ['posix', 'cmd', 'powershell']);
  assert.equal(byName.nrv_ssh_exec.inputSchema.properties.timeoutSec.minimum, 0);
});

test('without --allow-exec the changing tools answer the gate text, as a tool error', async (t) => {
  const { client } = await connectMcp({ env: { NRV_DATA_DIR: emptyDataDir(t) } });
  t.after(() => client.close());
  for (const name of CHANGING) {
    const result = await client.callTool({ name, arguments: {} });
    assert.equal(result.isError, true, name);
    assert.equal(resultText(result),
      `nrv-mcp: \`${name}\` is disabled because the server was started without --allow-exec. ` +
      'Restart nrv-mcp with --allow-exec to run commands that change a remote host.');
  }
});

test('call errors: bad arguments as JSON-RPC errors, a missing bridge as a tool error', async (t) => {
  const dir = emptyDataDir(t);
  const { client } = await connectMcp({ args: ['--allow-exec'], env: { NRV_DATA_DIR: dir } });
  t.after(() => client.close());
  await assert.rejects(client.callTool({ name: 'nrv_task_status', arguments: {} }), (e) => {
    assert.equal(e.code, -32602);
    assert.match(e.message, /Invalid params: missing required string argument `taskId`/);
    return true;
  });
  await assert.rejects(client.callTool({ name: 'nrv_nothing', arguments: {} }), (e) => e.code === -32602);
  const result = await client.callTool({ name: 'nrv_hosts_list', arguments: {} });
  assert.equal(result.isError, true);
  assert.match(resultText(result),
    /^No agent endpoint found\. Is Norvane or the nrvd daemon running\?\nLooked in:\n {2}/);
  assert.ok(resultText(result).includes(join(dir, 'agent', 'endpoint.json')));
});
