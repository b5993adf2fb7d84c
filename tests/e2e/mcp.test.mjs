// corvalune-mcp as an AI assistant sees it: the reference MCP client (stdio transport) starts the real
// binary, which forwards to a fake application on the per-user socket (mcp_application.mjs).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { buildDir, spawnTracked, withDeadline, scaled } from './harness.mjs';
import { applicationTools, privateSocketPath, scriptedAnswer, startApplication, toolResults } from './mcp_application.mjs';

const serverPath = path.join(buildDir, 'corvalune-mcp');
const TEST_TIMEOUT_MS = scaled(60_000);

// Valid arguments for each application tool.
const toolArguments = {
  list_recordings: { limit: 5 },
  get_recording: { recording_id: 'r1', include_summary: true, include_transcript: true },
  search_transcripts: { query: 'launch', source: 'microphone' },
  get_transcript_range: { recording_id: 'r1', start_ms: 0, end_ms: 1000 },
  get_latest_recording: {},
  list_upcoming_meetings: { limit: 3 },
  get_meeting: { meeting_id: 'm1' },
  get_corvalune_status: {},
};

async function connect(socketPath, env = {}) {
  assert.ok(fs.existsSync(serverPath), `missing ${serverPath}: build it first`);
  const transport = new StdioClientTransport({
    command: serverPath,
    env: { CORVALUNE_MCP_ACCESS_TOKEN: 'client.secret', CORVALUNE_MCP_SOCKET: socketPath, ...env },
  });
  const client = new Client({ name: 'corvalune-e2e', version: '1.0.0' });
  const closed = new Promise((resolve) => { client.onclose = resolve; });
  await withDeadline(client.connect(transport), 'initialize');
  return { client, transport, closed };
}

const structured = (result) => ({ isError: result.isError, content: result.structuredContent });

test('lists, reads and calls everything through the reference client', { timeout: TEST_TIMEOUT_MS }, async () => {
  const app = await startApplication();
  const { client } = await connect(app.socketPath);
  try {
    assert.equal(client.getServerVersion().name, 'corvalune');
    assert.match(client.getInstructions(), /search_help/);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), [...applicationTools, 'search_help']);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      assert.equal(tool.outputSchema.oneOf.length, 2, tool.name);
      assert.deepEqual(tool.annotations, { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false });
    }

    const { resources } = await client.listResources();
    assert.equal(resources.length, 9);
    for (const resource of resources) {
      const { contents } = await client.readResource({ uri: resource.uri });
      assert.equal(contents[0].mimeType, 'text/markdown');
      assert.ok(contents[0].text.startsWith(`# ${resource.title}\n`), resource.uri);
    }

    // The client checks each result against the tool's output schema.
    for (const [name, args] of Object.entries(toolArguments)) {
      const result = await client.callTool({ name, arguments: args });
      assert.deepEqual(structured(result), { isError: false, content: toolResults[name] }, name);
      assert.deepEqual(JSON.parse(result.content[0].text), toolResults[name], name);
    }
    const help = await client.callTool({ name: 'search_help', arguments: { query: 'connect a calendar', limit: 2 } });
    assert.equal(help.isError, false);
    assert.equal(help.structuredContent.results.length, 2);

    const calls = app.requests.filter((request) => request.operation === 'call_tool');
    assert.deepEqual(calls.map((request) => request.tool), Object.keys(toolArguments));
    assert.ok(calls.every((request) => request.client_revision === 'rev-1' && request.client_id === 'client' && request.token === 'secret'));
    assert.deepEqual(calls[1].arguments, toolArguments.get_recording);
  } finally {
    await client.close();
    await app.close();
  }
});

test('argument errors are tool results, reported to the application', { timeout: TEST_TIMEOUT_MS }, async () => {
  const app = await startApplication();
  const { client } = await connect(app.socketPath);
  try {
    await client.listTools();
    const result = await client.callTool({ name: 'search_transcripts', arguments: { query: 'q', limit: 0 } });
    assert.deepEqual(structured(result), {
      isError: true,
      content: { code: 'invalid_argument', message: 'limit must be between 1 and 50.', retryable: false },
    });
    const range = await client.callTool({ name: 'get_transcript_range', arguments: { recording_id: 'r1' } });
    assert.equal(range.structuredContent.message, 'Provide either start_ms/end_ms or utterance_ids, but not both.');
    const audits = app.requests.filter((request) => request.operation === 'audit_rejected');
    assert.deepEqual(audits.map((request) => [request.tool, request.error_code]),
      [['search_transcripts', 'invalid_argument'], ['get_transcript_range', 'invalid_argument']]);
  } finally {
    await client.close();
    await app.close();
  }
});

test('permission_denied is answered, then the server stops', { timeout: TEST_TIMEOUT_MS }, async () => {
  const app = await startApplication((request) => request.operation === 'call_tool'
    ? { ok: false, error: { code: 'permission_denied', message: 'MCP access has been revoked.', retryable: false } }
    : scriptedAnswer(request));
  const { client, closed } = await connect(app.socketPath);
  try {
    await client.listTools();
    const result = await client.callTool({ name: 'get_corvalune_status', arguments: {} });
    assert.deepEqual(structured(result), {
      isError: true,
      content: { code: 'permission_denied', message: 'MCP access has been revoked.', retryable: false },
    });
    await withDeadline(closed, 'the server to end after permission_denied');
  } finally {
    await client.close();
    await app.close();
  }
});

test('without the application only the help works', { timeout: TEST_TIMEOUT_MS }, async () => {
  const place = privateSocketPath();  // a private folder where nothing listens
  const { client } = await connect(place.socketPath);
  try {
    await assert.rejects(client.listTools(), (error) => {
      assert.equal(error.code, -32000);
      assert.match(error.message, /Corvalune is not running\./);
      assert.deepEqual(error.data, { code: 'corvalune_unavailable', message: 'Corvalune is not running.', retryable: false });
      return true;
    });
    const status = await client.callTool({ name: 'get_corvalune_status', arguments: {} });
    assert.deepEqual(status.structuredContent, { code: 'corvalune_unavailable', message: 'Corvalune is not running.', retryable: false });
    assert.equal(status.isError, true);
    const help = await client.callTool({ name: 'search_help', arguments: { query: 'dictation' } });
    assert.equal(help.structuredContent.results[0].guide, 'dictation');
  } finally {
    await client.close();
    place.remove();
  }
});

test('an application that never answers times out after 15 s (slow)', { timeout: TEST_TIMEOUT_MS }, async () => {
  const app = await startApplication((request) => request.operation === 'call_tool' ? 'hang' : scriptedAnswer(request));
  const { client } = await connect(app.socketPath);
  try {
    await client.listTools();
    const started = Date.now();
    const result = await client.callTool({ name: 'get_corvalune_status', arguments: {} }, undefined, { timeout: scaled(40_000) });
    assert.deepEqual(structured(result), {
      isError: true,
      content: { code: 'corvalune_unavailable', message: 'Corvalune is not running.', retryable: false },
    });
    assert.ok(Date.now() - started >= 14_000, 'answered before the receive time-out');
    // The server goes on.
    assert.equal((await client.callTool({ name: 'search_help', arguments: { query: 'record' } })).isError, false);
  } finally {
    await client.close();
    await app.close();
  }
});

test('an over-long line gets the size error with id null, and the next line is served', { timeout: TEST_TIMEOUT_MS }, async () => {
  const child = spawnTracked(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, CORVALUNE_MCP_ACCESS_TOKEN: 'client.secret' } });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => JSON.parse((await withDeadline(lines.next(), 'a reply line')).value);
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping', params: { pad: 'x'.repeat(1 << 20) } }) + '\n');
  assert.deepEqual(await next(), { error: { code: -32700, message: 'MCP message is too large.' }, id: null, jsonrpc: '2.0' });
  child.stdin.write('{"jsonrpc":"2.0","id":2,"method":"ping"}\n');
  assert.deepEqual(await next(), { id: 2, jsonrpc: '2.0', result: {} });
  child.stdin.end();
  assert.equal(await withDeadline(exited, 'the server to exit'), 0);
});

test('--print-tool-schemas prints the nine definitions', { timeout: TEST_TIMEOUT_MS }, async () => {
  const child = spawnTracked(serverPath, ['--print-tool-schemas'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  child.stdout.on('data', (chunk) => { text += chunk; });
  const code = await withDeadline(new Promise((resolve) => child.once('exit', resolve)), 'the schemas');
  assert.equal(code, 0);
  assert.deepEqual(JSON.parse(text).map((tool) => tool.name), [...applicationTools, 'search_help']);
});
