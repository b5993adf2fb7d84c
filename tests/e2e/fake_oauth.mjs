// The fake OAuth server (tests/support/fake_oauth_server) as a child process for the browser suite: HTTPS
// on loopback with a test CA of its own. Give the application its address and CA through the environment
// the caller builds, and read back what the application asked of it.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { buildDir, spawnTracked, withDeadline } from './harness.mjs';

export const fakeOAuthBinary = path.join(buildDir, 'tests', 'fake_oauth');

// Resolves with {url, caFile, requests(), stop()} once the server listens. `script`: {code, replies:
// {"/path": {status, body}}}.
export async function startFakeOAuth(script = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-oauth-'));
  const scriptFile = path.join(dir, 'script.json');
  const recordFile = path.join(dir, 'requests.ndjson');
  const caFile = path.join(dir, 'ca.pem');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  // Commands appended to `control.ndjson` in `dir` reach the running server (see its main).
  const controlFile = path.join(dir, 'control.ndjson');
  const child = spawnTracked(fakeOAuthBinary, [scriptFile, '--record', recordFile, '--ca-out', caFile, '--control', controlFile], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const announced = new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      const match = /^Fake OAuth: (\S+)$/.exec(line);
      if (match) resolve(match[1]);
    });
    exited.then(({ code, signal }) => reject(new Error(`fake_oauth ended early (code ${code}, signal ${signal})`)));
  });
  const url = await withDeadline(announced, 'the address line of fake_oauth');
  return {
    url,
    caFile,
    dir,
    // Every request so far: {method, path, query, body}.
    requests() {
      if (!fs.existsSync(recordFile)) return [];
      return fs.readFileSync(recordFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
    },
    async stop() {
      child.kill('SIGTERM');
      await withDeadline(exited, 'fake_oauth to stop');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
