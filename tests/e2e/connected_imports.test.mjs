// Connected imports in the real application against a fake note-taker built with the reference MCP SDK
// over HTTPS with its test CA: the Granola card connects through the browser sign-in (the page's own
// browser opens the sign-in page in a tab, which the test follows through the consent redirect), the sync imports the listed meetings with their speakers and times
// as saved recordings (searchable, summarised by the scripted model), a second sync adds nothing, a
// changed meeting is updated in place, a rate limit makes the sync back off, a disconnect during a sync
// sticks, and a kill -9 during a sync leaves no half-saved meeting behind.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { freshHome, openBrowser, openMainPage, revealed, startServing, stopServing, TEST_TIMEOUT_MS, withDeadline, scaled } from './harness.mjs';
import { answerTabs } from './browser_tabs.mjs';
import { startFakeNotetaker } from './fake_notetaker.mjs';
import { buildDir } from './harness.mjs';
import { sql, textOf, waitFor } from './recording_app.mjs';

// Long enough for a summary to be written (a summary needs sixty words).
const LONG_TURN = 'We went through every line of the plan, the costs for the spring, the hires we still need, '
  + 'the vendors we compared and the dates that matter for the launch, and we agreed who writes the next update.';

const meeting = (id, title, startTime, transcript) => ({
  id, title, start_time: startTime, attendees: [{ name: 'Ann', email: 'ann@example.com' }, 'Bob'], transcript,
});

describe('connected imports from a note-taker', () => {
  let fake;
  let home;
  let app;
  let browser;
  let page;
  let database;
  let env;

  const invoke = (name, args) => page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a).then(
    (value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) })), [name, args]);
  const granola = async () => (await invoke('connected_import_state')).value.sources[0];
  const imported = () => sql(database, "SELECT import_digest, title, started_at FROM sessions WHERE origin = 'granola' ORDER BY import_digest;")
    .trim().split('\n').filter(Boolean);
  const logFile = () => path.join(home.dataDir, 'diagnostics', 'connected-import-granola-latest.log');
  const logStamp = () => (fs.existsSync(logFile()) ? fs.statSync(logFile()).mtimeMs + fs.readFileSync(logFile(), 'utf8') : '');
  // Runs `start` and waits until the sync it begins has written its log.
  async function syncedAfter(start) {
    const before = logStamp();
    await start();
    await waitFor(async () => logStamp(), (stamp) => stamp !== before && stamp !== '', 'the sync log');
    return waitFor(granola, (source) => source.phase !== 'syncing', 'the sync applied');
  }

  async function launch() {
    app = await startServing(path.join(buildDir, 'corvalune'), { env });
    browser = await openBrowser();
    page = browser.page;
    await answerTabs(browser.context, fake.url, { caFile: fake.caFile });
    await openMainPage(page, app.address);
    await revealed(page);
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="connected-apps"]');
  }

  before(async () => {
    fake = await startFakeNotetaker();
    fake.state.meetings = [
      meeting('m1', 'Pelican budget review', '2026-03-02T09:00:00Z', `Ann  0:01\nThe pelican budget is approved. ${LONG_TURN}\n\nBob\t1:00\nGood, thanks. ${LONG_TURN}`),
      meeting('m2', 'Roadmap', '2026-03-03T09:00:00Z', '[00:00:01 - 00:00:05] Ann: first point\n[00:00:06 - 00:00:09] Bob: second point'),
      meeting('m3', 'Hiring sync', '2026-03-01T09:00:00Z', 'Me: we need two engineers\n\nThem: agreed'),
    ];
    home = freshHome('corvalune-imports-');
    const book = path.join(home.home, 'replies.json');
    fs.writeFileSync(book, JSON.stringify({ llm: { replies: [
      { system_prefix: 'Summarize a meeting transcript.', text: '## Notes\n- The imported meeting was discussed [T1]' },
      { system_prefix: 'You name a meeting recording.', text: 'Imported meeting' },
    ] } }));
    env = {
      ...home.env,
      CORVALUNE_KEYCHAIN: 'memory',
      CORVALUNE_PROVIDER_CA_FILE: fake.caFile,
      CORVALUNE_GRANOLA_MCP_URL: `${fake.url}/mcp`,
      CORVALUNE_CAPTURE_REPLIES: book,
    };
    database = path.join(home.dataDir, 'corvalune.db');
    await launch();
  });
  after(async () => {
    await browser?.close();
    await stopServing(app);
    await fake?.stop();
    if (home) fs.rmSync(home.home, { recursive: true, force: true });
  });

  test('connect imports the meetings as searchable, summarised recordings', { timeout: TEST_TIMEOUT_MS }, async () => {
    assert.equal(await textOf(page, '#granola-status'), 'Not connected');
    await syncedAfter(() => page.click('#granola-connect'));
    await waitFor(() => textOf(page, '#granola-status'), (text) => text === 'Connected as ann@example.com', 'the card connected');
    assert.match(await textOf(page, '#granola-detail'), /^3 meetings imported · Last synced at /);
    assert.equal(await page.locator('#granola-sync').isVisible(), true);
    assert.equal(await page.locator('#granola-connect').isVisible(), false);

    assert.deepEqual(imported(), [
      `granola:m1|Pelican budget review|${Date.parse('2026-03-02T09:00:00Z') / 1000}`,
      `granola:m2|Roadmap|${Date.parse('2026-03-03T09:00:00Z') / 1000}`,
      `granola:m3|Hiring sync|${Date.parse('2026-03-01T09:00:00Z') / 1000}`,
    ]);
    // Newest first; speakers, times and the user's own side kept.
    assert.equal(sql(database, "SELECT group_concat(import_digest, ',') FROM (SELECT import_digest FROM sessions ORDER BY id);").trim(),
      'granola:m2,granola:m1,granola:m3');
    assert.equal(sql(database, "SELECT group_concat(speaker || '@' || start_ms || ':' || source, ',') FROM (SELECT u.* FROM utterances u "
      + "JOIN sessions s ON s.id = u.session_id WHERE s.import_digest = 'granola:m1' ORDER BY idx);").trim(),
    'Ann@1000:system,Bob@60000:system');
    assert.equal(sql(database, "SELECT source FROM utterances u JOIN sessions s ON s.id = u.session_id "
      + "WHERE s.import_digest = 'granola:m3' AND speaker = 'Me';").trim(), 'microphone');
    assert.equal(sql(database, "SELECT label FROM session_labels l JOIN sessions s ON s.id = l.session_id WHERE import_digest = 'granola:m1';").trim(), 'Granola');

    const id = Number(sql(database, "SELECT id FROM sessions WHERE import_digest = 'granola:m1';").trim());
    const found = await waitFor(() => invoke('search_transcript', { query: 'pelican' }),
      (answer) => answer.ok && answer.value.some((row) => row.session_id === id), 'the imported meeting found by search', scaled(60_000));
    assert.ok(found.ok);
    const summary = await waitFor(() => invoke('saved_session_summary', { sessionId: id }),
      (answer) => answer.ok && answer.value && typeof answer.value.text === 'string', 'the imported meeting summarised', scaled(60_000));
    assert.match(summary.value.text, /^## Notes\n- The imported meeting was discussed/);
  });

  test('a second sync adds nothing and a changed meeting is updated in place', { timeout: TEST_TIMEOUT_MS }, async () => {
    const transcriptsBefore = fake.calls('get_meeting_transcript').length;
    await syncedAfter(() => page.click('#granola-sync'));
    assert.equal(fake.calls('get_meeting_transcript').length, transcriptsBefore);
    assert.equal(imported().length, 3);

    const id = sql(database, "SELECT id FROM sessions WHERE import_digest = 'granola:m2';").trim();
    fake.state.meetings[1] = meeting('m2', 'Roadmap (revised)', '2026-03-03T09:00:00Z', 'Ann: the revised first point');
    await syncedAfter(() => page.click('#granola-sync'));
    assert.equal(fake.calls('get_meeting_transcript').length, transcriptsBefore + 1);
    assert.equal(imported().length, 3);
    assert.equal(sql(database, "SELECT id || '|' || title FROM sessions WHERE import_digest = 'granola:m2';").trim(), `${id}|Roadmap (revised)`);
    assert.equal(sql(database, `SELECT group_concat(text, '/') FROM utterances WHERE session_id = ${id};`).trim(), 'the revised first point');
  });

  test('a rate limit makes the sync back off; the rest follows later', { timeout: TEST_TIMEOUT_MS }, async () => {
    fake.state.meetings.push(meeting('m4', 'Launch plan', '2026-03-04T09:00:00Z', 'Ann: launch on Monday'));
    fake.state.rateLimitTranscripts = 1;
    const source = await syncedAfter(() => page.click('#granola-sync'));
    assert.equal(source.phase, 'connected');
    assert.equal(source.error, 'Granola asked Corvalune to slow down; the rest will follow.');
    assert.equal(imported().length, 3);
    assert.match(await textOf(page, '#granola-detail'), /Granola asked Corvalune to slow down; the rest will follow\.$/);

    const retried = await syncedAfter(() => page.click('#granola-sync'));
    assert.equal(retried.error, null);
    assert.equal(imported().length, 4);
  });

  test('a disconnect during a sync sticks', { timeout: TEST_TIMEOUT_MS }, async () => {
    fake.state.meetings.push(meeting('m5', 'Retro', '2026-03-05T09:00:00Z', 'Ann: what went well'));
    const hold = fake.holdTranscripts();
    const before = logStamp();
    await page.click('#granola-sync');
    await withDeadline(hold.reached, 'the transcript call');
    await page.click('#granola-disconnect');
    await waitFor(() => textOf(page, '#granola-status'), (text) => text === 'Not connected', 'the card disconnected');
    hold.release();
    await waitFor(async () => logStamp(), (stamp) => stamp !== before, 'the sync log');
    const source = await granola();
    assert.equal(source.phase, 'disconnected');
    assert.equal(source.account, null);
    assert.equal(imported().length, 4, 'nothing saved after the disconnect');
    assert.equal(await page.locator('#granola-connect').isVisible(), true);
    assert.equal((await invoke('sync_import_source', { source: 'granola' })).error, 'Connect Granola first.');
  });

  test('a kill -9 during a sync leaves no half-saved meeting', { timeout: TEST_TIMEOUT_MS }, async () => {
    const hold = fake.holdTranscripts();
    await page.click('#granola-connect');
    await withDeadline(hold.reached, 'the transcript call after connecting');
    app.child.kill('SIGKILL');
    await withDeadline(app.exited, 'the killed application');
    hold.release();
    await browser.close();
    // Every imported recording is whole: finished, with its words.
    assert.equal(sql(database, "SELECT count(*) FROM sessions WHERE origin = 'granola' AND (ended_at IS NULL OR "
      + 'NOT EXISTS (SELECT 1 FROM utterances u WHERE u.session_id = sessions.id));').trim(), '0');
    assert.equal(imported().length, 4);
    await launch();
    assert.equal(imported().length, 4);
  });
});
