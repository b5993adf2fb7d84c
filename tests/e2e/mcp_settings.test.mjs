// The MCP Access card in the real application: switching the bridge on, allowing an assistant (its
// command line tool is a recording script on PATH), using the one-time token through the real server,
// the access log, reconnecting with a new secret, revoking, and clearing the log.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { buildDir, TEST_TIMEOUT_MS, withDeadline } from './harness.mjs';
import { pressTwice, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

async function listRecordings(home, token) {
  const transport = new StdioClientTransport({ command: path.join(buildDir, 'corvalune-mcp'), env: { HOME: home, CORVALUNE_MCP_ACCESS_TOKEN: token } });
  const client = new Client({ name: 'corvalune-e2e', version: '1.0.0' });
  try {
    await withDeadline(client.connect(transport), 'initialize');
    return await client.callTool({ name: 'list_recordings', arguments: {} });
  } catch (error) {
    return { refused: String(error && error.message) };
  } finally {
    await client.close().catch(() => {});
  }
}

// The card's Revoke and Clear log buttons stay armed for five seconds after their first press.
const MCP_ARMED_MS = 5000;

describe('the MCP Access card', () => {
  let app;
  let page;
  let home;
  let tools;
  let record;

  before(async () => {
    tools = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-mcp-tools-'));
    record = path.join(tools, 'record.txt');
    // The assistant's tool: writes down its arguments and the token its environment carries.
    fs.writeFileSync(path.join(tools, 'codex'),
      `#!/bin/sh\necho "args: $*" >> '${record}'\necho "token: $CORVALUNE_MCP_ACCESS_TOKEN" >> '${record}'\nexit 0\n`, { mode: 0o755 });
    fs.writeFileSync(path.join(tools, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${path.join(tools, 'opened.txt')}'\n`, { mode: 0o755 });
    app = await startRecordingApp({ env: { PATH: `${tools}:${process.env.PATH}` } });
    page = app.page;
    home = path.dirname(path.dirname(app.database));
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="connected-apps"]');
  });
  after(async () => {
    await app?.close();
    if (tools) fs.rmSync(tools, { recursive: true, force: true });
  });

  test('allows, uses, reconnects and revokes an assistant, with its access log', { timeout: TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => textOf(page, '#mcp-status'), (text) => text === 'Stopped', 'the bridge is off');
    assert.equal(await textOf(page, '#mcp-client-list'), 'No AI clients have access.');
    await page.locator('#mcp-enabled').check({ force: true });
    await waitFor(() => textOf(page, '#mcp-status'), (text) => text === 'Running', 'the bridge runs');

    // Allow Codex with the default grant plus the whole history.
    await page.click('#mcp-add-client');
    assert.equal(await page.inputValue('#mcp-client-name'), 'Codex');
    assert.ok(await page.isHidden('#mcp-selected-recordings'));
    // The default scope says beside it what it leaves out.
    assert.equal(await page.isChecked('input[name="mcp-data-scope"][value="since_authorized"]'), true);
    assert.equal(await textOf(page, '#mcp-data-scopes .mcp-choice-hint'),
      'The assistant sees none of the meetings recorded before now. Choose Entire history to include them.');
    await page.check('input[name="mcp-data-scope"][value="all_history"]');
    await page.click('#mcp-client-save');
    await waitFor(() => page.getAttribute('#mcp-setup-status', 'data-state'), (state) => state === 'success', 'Codex set up');
    assert.equal(await textOf(page, '#mcp-setup-status'), 'Codex is connected. Restart the active Codex task so it loads the new MCP server.');
    const configuration = JSON.parse(await textOf(page, '#mcp-credential'));
    const token = configuration.env.CORVALUNE_MCP_ACCESS_TOKEN;
    const clientId = token.split('.')[0];
    // The tool got the token in its environment only; its arguments name the variable.
    const lines = fs.readFileSync(record, 'utf8').trim().split('\n');
    const name = `corvalune-${clientId.slice(-12)}`;
    assert.deepEqual(lines, [
      `args: mcp remove ${name}`, `token: ${token}`,
      `args: mcp add ${name} --env CORVALUNE_MCP_ACCESS_TOKEN -- ${configuration.command}`, `token: ${token}`,
    ]);
    await page.click('#mcp-credential-done');
    assert.equal(await textOf(page, '#mcp-credential'), '');

    // The token works through the real server, and the call is in the access log.
    const listed = await listRecordings(home, token);
    assert.equal(listed.isError, false, JSON.stringify(listed));
    await page.click('#mcp-view-log');
    await waitFor(() => textOf(page, '#mcp-audit-list .mcp-audit-row strong'), (text) => text === 'Codex · list_recordings', 'the audit row');
    assert.match(await textOf(page, '#mcp-audit-list .mcp-audit-row p'), /^0 result\(s\) · \d+ bytes · \d+ ms$/);
    await page.click('#mcp-audit-done');

    // Reconnect: a new secret; the old token stops working.
    await page.click('.mcp-client-row summary');
    assert.match(await textOf(page, '.mcp-client-row summary'), /^CodexAccess: entire history\. Last used: .+\.›$/);
    // The card is read again every few seconds while Settings shows; a row that reads as before stays, and
    // so does the focus on its buttons.
    await page.evaluate(() => window.CorvaluneApp.mcpSettings.refresh());
    const edit = await page.locator('.mcp-client-row button:text("Edit access")').elementHandle();
    await edit.focus();
    await page.evaluate(() => window.CorvaluneApp.mcpSettings.refresh());
    assert.deepEqual(await edit.evaluate((button) => [button.isConnected, document.activeElement === button]), [true, true]);
    await page.click('.mcp-client-row button:text("Regenerate")');
    assert.equal(await textOf(page, '#mcp-client-dialog-title'), 'Reconnect “Codex”');
    await page.click('#mcp-client-save');
    await waitFor(() => page.getAttribute('#mcp-setup-status', 'data-state'), (state) => state === 'success', 'reconnected');
    const renewed = JSON.parse(await textOf(page, '#mcp-credential')).env.CORVALUNE_MCP_ACCESS_TOKEN;
    assert.notEqual(renewed, token);
    await page.click('#mcp-credential-done');
    assert.equal((await listRecordings(home, renewed)).isError, false);
    const stale = await listRecordings(home, token);
    assert.match(stale.refused ?? JSON.stringify(stale), /credentials are invalid/);

    // Revoke takes two presses; a used client stays listed as revoked, without buttons.
    await pressTwice(page.locator('.mcp-client-row button', { hasText: /^Revoke/ }), 'Revoke now', MCP_ARMED_MS);
    await waitFor(() => textOf(page, '.mcp-client-row summary strong'), (text) => text === 'Codex · Revoked', 'revoked');
    assert.equal(await page.locator('.mcp-client-row button').count(), 0);

    // Clearing the log takes two presses too.
    await page.click('#mcp-view-log');
    await waitFor(() => page.locator('#mcp-audit-list .mcp-audit-row').count(), (count) => count >= 2, 'the log rows');
    await pressTwice(page.locator('#mcp-clear-log'), 'Clear now', MCP_ARMED_MS);
    await waitFor(() => textOf(page, '#mcp-audit-list'), (text) => text === 'No MCP access has been recorded.', 'cleared');
    await page.click('#mcp-audit-done');
  });

  test('Claude Desktop: the token to paste and the extension package saved where the user chose', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.click('#mcp-add-client');
    await page.check('input[name="mcp-client-kind"][value="claude_desktop"]');
    assert.equal(await page.inputValue('#mcp-client-name'), 'Claude Desktop');
    await page.click('#mcp-client-save');
    await page.locator('#mcp-setup-action').waitFor({ state: 'visible' });
    assert.match(await textOf(page, '#mcp-credential'), /^mcp_[A-Za-z0-9_-]{24}\.[A-Za-z0-9_-]{43}$/);
    // The status points up at the token, so the token is drawn above it.
    assert.equal(await textOf(page, '#mcp-setup-status'),
      'Save and install the Corvalune .mcpb extension, then paste the access token above when Claude Desktop asks for it.');
    const token = await page.locator('#mcp-credential').boundingBox();
    const status = await page.locator('#mcp-setup-status').boundingBox();
    assert.ok(token.y + token.height <= status.y, `token ${JSON.stringify(token)} above status ${JSON.stringify(status)}`);
    assert.equal(await textOf(page, '#mcp-setup-action'), 'Save .mcpb');
    await page.click('#mcp-setup-action');
    const overlay = page.locator('[data-corvalune-dialog]');
    await overlay.waitFor();
    await overlay.locator('[data-corvalune-dialog-path]').fill(path.join(tools, 'Corvalune'));
    await overlay.locator('[data-corvalune-dialog-ok]').click();
    const saved = path.join(tools, 'Corvalune.mcpb');
    await waitFor(() => page.getAttribute('#mcp-setup-status', 'data-state'), (state) => state === 'success', 'the package saved');
    assert.equal(await textOf(page, '#mcp-setup-status'), `Saved to ${saved}. Complete installation in Claude Desktop and paste the access token above.`);
    assert.equal(await textOf(page, '#mcp-setup-action'), 'Save another copy');
    assert.deepEqual(execFileSync('unzip', ['-Z1', saved], { encoding: 'utf8' }).trim().split('\n'), ['manifest.json', 'server/corvalune-mcp']);
    const manifest = JSON.parse(execFileSync('unzip', ['-p', saved, 'manifest.json'], { encoding: 'utf8' }));
    assert.equal(manifest.manifest_version, '0.4');
    assert.equal(manifest.user_config.access_token.sensitive, true);
    assert.equal(fs.readFileSync(path.join(tools, 'opened.txt'), 'utf8').trim(), `file://${saved}`);
    await page.click('#mcp-credential-done');
  });
});

// The access log's refusals in words, never as the codes the log keeps; its closing button reads as a
// button ("完成"), not as the status word "Done" is elsewhere ("已完成").
for (const [language, words] of [
  ['en', { invalid_argument: 'Invalid request', not_found: 'Not found', rate_limited: 'Too many requests', ms: 'ms', done: 'Done' }],
  ['zh-CN', { invalid_argument: '无效请求', not_found: '未找到', rate_limited: '请求过多', ms: '毫秒', done: '完成' }],
]) {
  describe(`the MCP access log's refusals, in ${language}`, () => {
    let app;
    before(async () => {
      app = await startRecordingApp({ language });
    });
    after(async () => {
      await app?.close();
    });

    test('read as words', { timeout: TEST_TIMEOUT_MS }, async () => {
      const { page } = app;
      const now = Math.floor(Date.now() / 1000);
      const codes = Object.keys(words).filter((key) => key !== 'ms' && key !== 'done');
      sql(app.database, codes.map((code, index) => 'INSERT INTO mcp_audit_log(timestamp, client_id, tool, required_scope, success, '
        + `error_code, duration_ms) VALUES (${now - index}, 'gone', 'get_recording', 'transcripts:read', 0, '${code}', 7);`).join('\n'));
      await page.click('#tabs [data-tab="settings"]');
      await page.click('[data-settings-group="connected-apps"]');
      await page.click('#mcp-view-log');
      await waitFor(() => page.locator('#mcp-audit-list .mcp-audit-row').count(), (count) => count === codes.length, 'the log rows');
      assert.deepEqual(await page.locator('#mcp-audit-list .mcp-audit-row p.settings-copy').allTextContents(),
        codes.map((code) => `${words[code]} · 7 ${words.ms}`));
      assert.equal(await textOf(page, '#mcp-audit-done'), words.done);
      assert.equal(await textOf(page, '#mcp-credential-done'), words.done);
      await page.click('#mcp-audit-done');
    });
  });
}
