// The whole MCP road with nothing faked: the reference MCP client starts the real corvalune-mcp with a
// client id and secret that the registry issued, the server reaches the real application over its
// per-user socket (in the runtime folder, or through the pointer under HOME), and the application answers
// from recordings the capture-service stand-in made.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS } from './harness.mjs';
import { connect, helper, startWithTwoRecordings } from './mcp_real_app.mjs';
import { sql, waitFor } from './recording_app.mjs';

function issue(dataDir, kind, ...scopes) {
  return execFileSync(helper, [dataDir, 'issue', kind, ...scopes], { encoding: 'utf8' }).trim();
}

async function toolNames(client) {
  return (await client.listTools()).tools.map((tool) => tool.name);
}

describe('the MCP service of the real application', () => {
  let home;
  let dataDir;
  let database;
  let app;
  let browser;
  let socketFolder;
  let runtimeDir;
  let fixture;

  before(async () => {
    fixture = await startWithTwoRecordings('corvalune-mcp-e2e-');
    ({ home, dataDir, database, app, browser, socketFolder, runtimeDir } = fixture);
  });

  after(async () => {
    await fixture?.stop();
  });

  test('the socket folder and file are the user\'s only', { timeout: TEST_TIMEOUT_MS }, () => {
    assert.equal(fs.statSync(socketFolder).mode & 0o777, 0o700);
    const socket = fs.statSync(path.join(socketFolder, 'corvalune-mcp-v1.sock'));
    assert.ok(socket.isSocket());
    assert.equal(socket.mode & 0o777, 0o600);
    const pointer = path.join(home, '.local', 'state', 'digital.yorv.corvalune', 'mcp-socket');
    assert.equal(fs.readFileSync(pointer, 'utf8'), `${path.join(socketFolder, 'corvalune-mcp-v1.sock')}\n`);
  });

  test('corvalune-mcp finds the socket through the runtime folder and through the pointer', { timeout: TEST_TIMEOUT_MS }, async () => {
    const token = issue(dataDir, 'all_history', 'recordings:list');
    for (const env of [{ XDG_RUNTIME_DIR: runtimeDir }, {}]) {
      const client = await connect(home, token, env);
      try {
        assert.deepEqual(await toolNames(client), ['list_recordings', 'get_corvalune_status', 'search_help'], JSON.stringify(env));
      } finally {
        await client.close();
      }
    }
  });

  test('an issued client lists its tools and pages through the recordings', { timeout: TEST_TIMEOUT_MS }, async () => {
    const token = issue(dataDir, 'all_history', 'recordings:list');
    const clientId = token.split('.')[0];
    const client = await connect(home, token);
    try {
      assert.deepEqual(await toolNames(client), ['list_recordings', 'get_corvalune_status', 'search_help']);
      const first = await client.callTool({ name: 'list_recordings', arguments: { limit: 1 } });
      assert.equal(first.isError, false, JSON.stringify(first.structuredContent));
      const page1 = first.structuredContent;
      assert.equal(page1.recordings.length, 1);
      assert.equal(typeof page1.next_cursor, 'string');
      const second = await client.callTool({ name: 'list_recordings', arguments: { limit: 1, cursor: page1.next_cursor } });
      const page2 = second.structuredContent;
      assert.equal(page2.next_cursor, null);
      const ids = sql(database, 'SELECT id FROM sessions WHERE ended_at IS NOT NULL ORDER BY started_at DESC, id DESC;').trim().split('\n');
      assert.deepEqual([page1.recordings[0].recording_id, page2.recordings[0].recording_id], ids);
      for (const recording of [...page1.recordings, ...page2.recordings]) {
        assert.equal(recording.has_transcript, true);
        assert.equal(recording.title, 'Untitled recording');
        assert.match(recording.started_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      }
      // "me" finds the microphone row of the stand-in's meeting.
      const mine = await client.callTool({ name: 'list_recordings', arguments: { speaker: 'me' } });
      assert.equal(mine.structuredContent.recordings.length, 2);

      // A tool the client has no scope for: the application refuses it (and the server then ends).
      const refused = await client.callTool({ name: 'get_recording', arguments: { recording_id: ids[0] } });
      assert.equal(refused.isError, true);
      assert.deepEqual(refused.structuredContent, { code: 'permission_denied', message: 'This MCP client does not have recordings:read permission.', retryable: false });
    } finally {
      await client.close().catch(() => {});
    }
    const rows = sql(database, `SELECT tool, required_scope, recording_ids, result_count, success, COALESCE(error_code, '-') FROM mcp_audit_log WHERE client_id = '${clientId}' ORDER BY id;`)
      .trim().split('\n');
    const ids = sql(database, 'SELECT id FROM sessions WHERE ended_at IS NOT NULL ORDER BY started_at DESC, id DESC;').trim().split('\n');
    assert.deepEqual(rows, [
      `list_recordings|recordings:list|["${ids[0]}"]|1|1|-`,
      `list_recordings|recordings:list|["${ids[1]}"]|1|1|-`,
      `list_recordings|recordings:list|["${ids[0]}","${ids[1]}"]|2|1|-`,
      `get_recording|recordings:read|["${ids[0]}"]|0|0|permission_denied`,
    ]);
  });

  test('a wrong secret and a revoked client are refused and leave no audit row', { timeout: TEST_TIMEOUT_MS }, async () => {
    const token = issue(dataDir, 'all_history', 'recordings:list');
    const [clientId] = token.split('.');
    const refusedWith = async (accessToken, message) => {
      const client = await connect(home, accessToken);
      try {
        await assert.rejects(client.listTools(), (error) => {
          assert.equal(error.code, -32000);
          assert.deepEqual(error.data, { code: 'permission_denied', message, retryable: false });
          return true;
        });
      } finally {
        await client.close().catch(() => {});
      }
    };
    await refusedWith(`${clientId}.${'A'.repeat(43)}`, 'MCP client credentials are invalid.');
    sql(database, `UPDATE mcp_clients SET revoked_at = strftime('%s','now') WHERE id = '${clientId}';`);
    await refusedWith(token, 'MCP access has been revoked.');
    assert.equal(sql(database, `SELECT COUNT(*) FROM mcp_audit_log WHERE client_id = '${clientId}';`).trim(), '0');
  });

  test('a client that calls too quickly is rate limited, and each call is audited', { timeout: TEST_TIMEOUT_MS }, async () => {
    const token = issue(dataDir, 'all_history', 'recordings:list');
    const [clientId] = token.split('.');
    const client = await connect(home, token);
    try {
      // Calls back to back until one is over the budget (20 at once, one more per second).
      const results = [];
      while (results.length < 80 && !results.some((result) => result.isError)) {
        results.push(await client.callTool({ name: 'list_recordings', arguments: { limit: 1 } }));
      }
      const limited = results.filter((result) => result.isError);
      assert.ok(limited.length >= 1, 'at least one call over the budget');
      assert.deepEqual(limited[0].structuredContent, {
        code: 'rate_limited', message: 'This MCP client is making requests too quickly.', retryable: true, retry_after_ms: 3000,
      });
      assert.ok(results.slice(0, 20).every((result) => !result.isError), 'the first twenty pass');
      const codes = sql(database, `SELECT COALESCE(error_code, 'ok') FROM mcp_audit_log WHERE client_id = '${clientId}' ORDER BY id;`).trim().split('\n');
      assert.equal(codes.length, results.length);
      assert.equal(codes.filter((code) => code === 'rate_limited').length, limited.length);
      assert.equal(codes.filter((code) => code === 'ok').length, results.length - limited.length);
    } finally {
      await client.close().catch(() => {});
    }
  });

  test('a client authorized after the recordings were made sees none of them', { timeout: TEST_TIMEOUT_MS }, async () => {
    const token = issue(dataDir, 'since_authorized', 'recordings:list');
    const client = await connect(home, token);
    try {
      const listed = await client.callTool({ name: 'list_recordings', arguments: {} });
      assert.deepEqual(listed.structuredContent, { recordings: [], next_cursor: null });
    } finally {
      await client.close().catch(() => {});
    }
  });
});
