// The application cut off at moments of a recording, by kill -9 and by SIGTERM: after the next start
// every recording is finished, found by search and exported, and no capture service outlives the
// application. One data folder goes through all the trials, as one computer would.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { buildDir, DEADLINE_MS, freshHome, openBrowser, openMainPage, processTable, startServing, TEST_TIMEOUT_MS, withDeadline, scaled } from './harness.mjs';
import { sql, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const appPath = path.join(buildDir, 'corvalune');

let home;
let env;
let browser;
let database;

before(async () => {
  const fresh = freshHome('corvalune-crash-');
  home = fresh.home;
  env = {
    ...fresh.env,
    CORVALUNE_CAPTURE_SCENARIO: path.join(here, 'fixtures', 'planning_meeting.jsonl'),
    CORVALUNE_CAPTURE_SPEED: '4',
  };
  database = path.join(env.CORVALUNE_DATA_DIR, 'corvalune.db');
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// The processes whose parent is `pid`, with their state letter (Z: ended, not yet reaped).
const children = (pid) => processTable().filter((row) => row.ppid === pid);

// A process that ended counts as gone even while nobody has reaped it yet.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

// Starts the application on the shared data folder with its main page open; answers once the capture
// service is ready to record.
async function launch() {
  const app = await startServing(appPath, { env });
  const page = await browser.context.newPage();
  await openMainPage(page, app.address);
  const invoke = (name, args) => page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a).then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error: String(error) }),
  ), [name, args]);
  await waitFor(() => invoke('ui_state'), (answer) => answer.ok && answer.value.phase === 'ready', 'the capture service ready');
  const services = children(app.child.pid).filter((child) => child.state !== 'Z');
  assert.equal(services.length, 1, 'one capture service runs beside the application');
  return { app, page, invoke, service: services[0].pid };
}

const rowCount = () => Number(sql(database, 'SELECT count(*) FROM utterances;').trim());
const openRecordings = () => Number(sql(database, 'SELECT count(*) FROM sessions WHERE ended_at IS NULL;').trim());
const recordingsWithRows = () => sql(database, 'SELECT DISTINCT session_id FROM utterances ORDER BY session_id;')
  .trim().split('\n').filter(Boolean).map(Number);

// After a start: nothing left open, and every recording with words is found by search.
async function checkRecovered(running) {
  assert.equal(openRecordings(), 0, 'every recording is finished');
  const expected = recordingsWithRows();
  const found = await waitFor(
    () => running.invoke('search_transcript', { query: 'pelican', limit: 500 }),
    (answer) => answer.ok && expected.every((id) => answer.value.some((row) => row.session_id === id)),
    'every recording found by search', scaled(60_000));
  assert.ok(found.ok);
}

async function killHard(running) {
  running.app.child.kill('SIGKILL');
  await withDeadline(running.app.exited, 'the killed application');
  await running.page.close();
  // The capture service dies with its parent.
  await waitFor(async () => alive(running.service), (up) => !up, 'the capture service after its parent died', scaled(5_000));
}

// Moments of a recording at which the application is killed, two trials each.
const MOMENTS = [
  ['right after the start', async () => {}],
  ['after the first row', async (before) => waitFor(async () => rowCount(), (n) => n >= before + 1, 'the first row')],
  ['after every row', async (before) => waitFor(async () => rowCount(), (n) => n >= before + 3, 'every row')],
  ['while the recording is stopped', async (before, running) => {
    await waitFor(async () => rowCount(), (n) => n >= before + 2, 'two rows');
    await running.invoke('stop_listen');
  }],
];

test('kill -9 at moments of a recording: the next start finishes, indexes and exports every recording', { timeout: 4 * TEST_TIMEOUT_MS }, async () => {
  let running = await launch();
  for (const [moment, reach] of MOMENTS) {
    for (let trial = 0; trial < 2; ++trial) {
      const before = rowCount();
      const started = await running.invoke('start_listen');
      assert.deepEqual(started, { ok: true, value: null }, `${moment}: the start`);
      await reach(before, running);
      await killHard(running);
      running = await launch();
      await checkRecovered(running);
    }
  }
  assert.ok(recordingsWithRows().length >= 6, 'the trials left recordings with words');

  // The history export holds every recording.
  const file = path.join(home, 'exported.corvalune');
  const exported = running.invoke('export_history');
  const overlay = running.page.locator('[data-corvalune-dialog]');
  await overlay.waitFor({ timeout: DEADLINE_MS });
  await overlay.locator('[data-corvalune-dialog-path]').fill(file);
  await overlay.locator('[data-corvalune-dialog-ok]').click();
  assert.equal((await exported).ok, true, JSON.stringify(await exported));
  assert.equal(sql(file, 'SELECT count(*) FROM sessions;').trim(), sql(database, 'SELECT count(*) FROM sessions;').trim());
  await killHard(running);
});

test('SIGTERM mid-recording exits in order: the recording ends, the WAL is folded in, the service goes', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
  const running = await launch();
  await checkRecovered(running);
  const before = rowCount();
  assert.deepEqual(await running.invoke('start_listen'), { ok: true, value: null });
  await waitFor(async () => rowCount(), (n) => n >= before + 1, 'the first row');
  running.app.child.kill('SIGTERM');
  assert.deepEqual(await withDeadline(running.app.exited, 'the orderly exit'), { code: 0, signal: null });
  await running.page.close();
  assert.equal(alive(running.service), false, 'the capture service was stopped');
  assert.equal(fs.existsSync(`${database}-wal`), false, 'the last connection folded the WAL into the database');
  assert.equal(openRecordings(), 0, 'the recording was finished at exit');
  const third = rowCount();
  assert.ok(third >= before + 1);

  const again = await launch();
  await checkRecovered(again);
  await killHard(again);
});
