// The private calendar bus ends with the test file on every path: a file whose after hook throws before it
// stops the bus still ends, and neither the bus nor the calendar service it started is left running.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { test } from 'node:test';

import { scaled, withDeadline } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const servicesPresent = fs.existsSync('/usr/share/dbus-1/services/org.gnome.evolution.dataserver.Sources5.service');

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

test('a file whose after hook throws still ends its calendar bus and the services on it', {
  timeout: scaled(120_000),
  skip: servicesPresent ? false : 'the desktop calendar service is not installed',
}, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-bus-left-'));
  const pids = path.join(dir, 'pids');
  const file = path.join(dir, 'after_throws.mjs');
  const url = (name) => JSON.stringify(pathToFileURL(path.join(here, name)).href);
  // The fixture starts the bus, has it start the calendar sources service, notes both processes, then
  // fails in its after hook before it would stop the bus.
  fs.writeFileSync(file, `import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { privateCalendarBus } from ${url('private_calendar_bus.mjs')};
let bus;
before(async () => {
  bus = await privateCalendarBus('BEGIN:VCALENDAR\\r\\nVERSION:2.0\\r\\nEND:VCALENDAR\\r\\n');
  const call = (...args) => execFileSync('dbus-send', ['--session', '--print-reply', '--type=method_call',
    '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', ...args],
  { encoding: 'utf8', env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address } });
  call('org.freedesktop.DBus.StartServiceByName', 'string:org.gnome.evolution.dataserver.Sources5', 'uint32:0');
  const service = call('org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.gnome.evolution.dataserver.Sources5');
  fs.writeFileSync(${JSON.stringify(pids)}, bus.pid + ' ' + service.match(/uint32 (\\d+)/)[1]);
});
after(() => {
  throw new Error('the application would not close');
});
test('uses the bus', () => {});
`);
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const runner = spawn(process.execPath, ['--test', file], { stdio: ['ignore', 'pipe', 'pipe'], env });
  let output = '';
  runner.stdout.on('data', (chunk) => { output += chunk; });
  runner.stderr.on('data', (chunk) => { output += chunk; });
  const ended = new Promise((resolve) => runner.once('exit', (code) => resolve(code)));
  let code;
  let started = [];
  let left = [];
  try {
    // The file's runner waits out the harness's grace period (itself stretched with the deadlines)
    // before it ends what the file left running, so this deadline stretches with them.
    code = await withDeadline(ended, 'the file whose after hook threw', scaled(60_000));
  } finally {
    runner.kill('SIGKILL');
    started = fs.existsSync(pids) ? fs.readFileSync(pids, 'utf8').trim().split(' ').map(Number) : [];
    left = started.filter((pid) => pid > 0 && alive(pid));
    // Whatever an older harness left behind is ended here, so a failure leaves nothing running either.
    for (const pid of left) process.kill(pid, 'SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
  assert.notEqual(code, 0, output);
  assert.match(output, /the application would not close/);
  assert.equal(started.length, 2, output);
  assert.deepEqual(left, [], 'the bus and its calendar service ended with the file');
});
