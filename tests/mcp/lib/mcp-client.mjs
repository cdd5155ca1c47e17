// The MCP TypeScript SDK's own client, started on nrv_mcp as its child.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  CallToolResultSchema,
  ListToolsResultSchema,
  InitializeResultSchema,
  SUPPORTED_PROTOCOL_VERSIONS,
} from '@modelcontextprotocol/sdk/types.js';

export { CallToolResultSchema, ListToolsResultSchema, InitializeResultSchema, SUPPORTED_PROTOCOL_VERSIONS };

export function mcpProgram() {
  const program = process.env.NRV_MCP_PROGRAM;
  if (!program) throw new Error('NRV_MCP_PROGRAM names no nrv_mcp program');
  return program;
}

// A connected client and what the server wrote on standard error. The SDK hands the child only a
// few variables of its own; the bridge's location goes through `env`.
export async function connectMcp({ args = [], env = {} } = {}) {
  const transport = new StdioClientTransport({
    command: mcpProgram(),
    args,
    env,
    stderr: 'pipe',
  });
  const stderr = [];
  transport.stderr.on('data', (chunk) => stderr.push(chunk.toString('utf8')));
  const client = new Client({ name: 'norvane-mcp-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr.join('') };
}

// The one text of a tool result, after the SDK's own schema accepted the result.
export function resultText(result) {
  CallToolResultSchema.parse(result);
  if (result.content.length !== 1 || result.content[0].type !== 'text') {
    throw new Error(`unexpected tool result ${JSON.stringify(result)}`);
  }
  return result.content[0].text;
}
