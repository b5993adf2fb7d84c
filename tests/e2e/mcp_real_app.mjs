// The real application with MCP access on and two recordings the capture-service stand-in made from a
// scripted meeting, for suites that drive it through the reference MCP client and the real corvalune-mcp.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { buildDir, freshHome, openBrowser, openMainPage, revealed, startServing, stopServing, withDeadline } from './harness.mjs';
import { sql, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const helper = path.join(buildDir, 'mcp_client_helper');
const serverPath = path.join(buildDir, 'corvalune-mcp');

// A client of the real corvalune-mcp. With only HOME (an assistant's bare environment) it finds the
// application's socket through the pointer the application left under HOME; `env` may add the
// XDG_RUNTIME_DIR the application has.
export async function connect(home, accessToken, env = {}) {
  const transport = new StdioClientTransport({ command: serverPath, env: { HOME: home, CORVALUNE_MCP_ACCESS_TOKEN: accessToken, ...env } });
  const client = new Client({ name: 'corvalune-e2e', version: '1.0.0' });
  await withDeadline(client.connect(transport), 'initialize');
  return client;
}

// Starts the application in its own folders with MCP access on (so start-up starts the listener) and
// records two meetings through its own commands. `stop()` ends it and removes its folders.
export async function startWithTwoRecordings(prefix) {
  const { home, dataDir, env } = freshHome(prefix);
  const database = path.join(dataDir, 'corvalune.db');
  execFileSync(helper, [dataDir, 'enable']);
  // The socket lives in the application's runtime folder. The fixed name in /tmp that earlier versions
  // used is taken by another user first (as root: a folder handed to nobody), which must change nothing.
  const socketFolder = path.join(env.XDG_RUNTIME_DIR, 'digital.yorv.corvalune');
  const digest = crypto.createHash('sha256').update(home).digest('hex').slice(0, 16);
  const squatted = `/tmp/digital.yorv.corvalune-${digest}`;
  if (process.getuid() === 0) {
    fs.mkdirSync(squatted, { recursive: true, mode: 0o755 });
    fs.chownSync(squatted, 65534, 65534);
  }
  const started = { home, dataDir, database, socketFolder, runtimeDir: env.XDG_RUNTIME_DIR, app: null, browser: null };
  started.stop = async () => {
    await started.browser?.close();
    await stopServing(started.app);
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(squatted, { recursive: true, force: true });
  };
  started.app = await startServing(path.join(buildDir, 'corvalune'), {
    env: {
      ...env,
      CORVALUNE_CAPTURE_SCENARIO: path.join(here, 'fixtures', 'planning_meeting.jsonl'),
      CORVALUNE_CAPTURE_SPEED: '4',
    },
  });
  started.browser = await openBrowser();
  const { page } = started.browser;
  await openMainPage(page, started.app.address);
  await revealed(page);
  for (let made = 1; made <= 2; made += 1) {
    await waitFor(() => page.evaluate(() => window.__CORVALUNE__.invoke('start_listen').then(() => true, (error) => String(error))),
      (answer) => answer === true, 'start listening');
    await waitFor(() => Number(sql(database, 'SELECT COUNT(*) FROM utterances u JOIN sessions s ON s.id = u.session_id WHERE s.ended_at IS NULL;').trim()),
      (rows) => rows === 3, 'the three rows of the recording');
    await page.evaluate(() => window.__CORVALUNE__.invoke('stop_listen'));
    await waitFor(() => Number(sql(database, 'SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL;').trim()),
      (count) => count === made, `recording ${made} saved`);
  }
  return started;
}
