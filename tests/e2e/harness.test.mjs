// The harness itself: a test that runs out of time while the program it started (and that program's own
// child) still runs must not keep its file open; the file ends with a failure and leaves nothing running.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { test } from 'node:test';

import { withDeadline, scaled } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

test('a timed-out test ends the program it started and that program\'s child, and its file ends', { timeout: scaled(120_000) }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-harness-'));
  try {
    const pids = path.join(dir, 'pids');
    // A server that announces itself, starts a child of its own, and never ends.
    const program = path.join(dir, 'server');
    fs.writeFileSync(program, `#!/bin/sh
sleep 600 &
echo $$ $! > '${pids}'
echo "Corvalune UI: http://127.0.0.1:9/"
exec sleep 600
`, { mode: 0o700 });
    const file = path.join(dir, 'left_running.mjs');
    fs.writeFileSync(file, `import { test } from 'node:test';
import { startServing } from ${JSON.stringify(pathToFileURL(path.join(here, 'harness.mjs')).href)};
test('runs out of time', { timeout: 1000 }, async () => {
  await startServing(${JSON.stringify(program)});
  await new Promise(() => {});
});
`);
    // A runner of its own, not a test run nested in this one.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const runner = spawn(process.execPath, ['--test', file], { stdio: ['ignore', 'pipe', 'pipe'], env });
    let output = '';
    runner.stdout.on('data', (chunk) => { output += chunk; });
    runner.stderr.on('data', (chunk) => { output += chunk; });
    const ended = new Promise((resolve) => runner.once('exit', (code) => resolve(code)));
    let code;
    let left = [];
    try {
      code = await withDeadline(ended, 'the file whose test timed out', scaled(60_000));
    } finally {
      runner.kill('SIGKILL');
      const started = fs.existsSync(pids) ? fs.readFileSync(pids, 'utf8').trim().split(' ').map(Number) : [];
      left = started.filter(alive);
      // What an older harness left behind is ended here, so a failure leaves nothing running either.
      for (const pid of left) process.kill(pid, 'SIGKILL');
    }
    assert.notEqual(code, 0, output);
    assert.match(output, /test timed out after 1000ms/);
    assert.ok(fs.existsSync(pids), output);
    assert.deepEqual(left, [], 'the server and its child ended with the file');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
