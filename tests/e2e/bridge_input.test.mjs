// Text a page cuts inside an emoji reaches the bridge as a lone surrogate escape (JSON.stringify writes
// one for half a pair): the call still settles with an answer, and the half reads as U+FFFD.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { TEST_TIMEOUT_MS, withDeadline } from './harness.mjs';
import { seedRecordings, sql, startRecordingApp } from './recording_app.mjs';

let app;

before(async () => {
  app = await startRecordingApp();
});

after(async () => app?.close());

// Calls a command with a string argument cut inside an emoji, and answers how the call settled.
const invokeCut = (name, args, key) => app.page.evaluate(([n, a, k]) => {
  const cut = `${a[k]}${'\u{1F600}'.slice(0, 1)}`;
  return window.__CORVALUNE__.invoke(n, { ...a, [k]: cut }).then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error: String(error) }),
  );
}, [name, args, key]);

test('a title and a search cut inside an emoji settle with an answer', { timeout: TEST_TIMEOUT_MS }, async () => {
  const [id] = seedRecordings(app.database, [{
    startedAt: Math.floor(Date.now() / 1000) - 600,
    title: 'Before',
    rows: [{ text: 'The pelican review moves to Friday.' }],
  }]);

  const renamed = await withDeadline(invokeCut('rename_session', { sessionId: id, title: 'Plan ' }, 'title'), 'the rename');
  assert.equal(renamed.ok, true, JSON.stringify(renamed));
  assert.equal(sql(app.database, `SELECT title FROM sessions WHERE id = ${id};`).trim(), 'Plan \uFFFD');

  const searched = await withDeadline(invokeCut('search_transcript', { query: 'pelican ' }, 'query'), 'the search');
  assert.equal(typeof searched.ok, 'boolean', 'answered, whether with passages or a refusal');
});
