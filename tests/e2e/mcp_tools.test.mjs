// The MCP tools through the whole road: the reference MCP client, the real corvalune-mcp and the real
// application, answering from two recordings the capture-service stand-in made from a scripted meeting.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, beforeEach, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS } from './harness.mjs';
import { connect, helper, startWithTwoRecordings } from './mcp_real_app.mjs';
import { sql, waitFor } from './recording_app.mjs';

const ALL_SCOPES = ['recordings:list', 'recordings:read', 'transcripts:read', 'transcripts:search', 'meetings:list',
  'meetings:read', 'summaries:read', 'participants:read', 'agenda:read'];

function issue(dataDir, { hideNames = false } = {}) {
  const env = { ...process.env };
  if (hideNames) env.MCP_HELPER_HIDE_NAMES = '1';
  return execFileSync(helper, [dataDir, 'issue', 'all_history', ...ALL_SCOPES], { encoding: 'utf8', env }).trim();
}

async function ok(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.structuredContent)}`);
  return result.structuredContent;
}

async function refused(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, `${name} should fail`);
  return result.structuredContent;
}

describe('the MCP tools of the real application', () => {
  let home;
  let dataDir;
  let database;
  let app;
  let browser;
  let socketFolder;
  let fixture;
  let ids; // finished recordings, newest first
  let client; // all scopes, names exposed; a fresh one per test (each client has a request budget)
  let hidden; // all scopes, names hidden
  const opened = [];
  const fresh = async (options) => {
    const made = await connect(home, issue(dataDir, options));
    opened.push(made);
    return made;
  };

  before(async () => {
    fixture = await startWithTwoRecordings('corvalune-mcp-tools-');
    ({ home, dataDir, database, app, browser, socketFolder } = fixture);
    ids = sql(database, 'SELECT id FROM sessions WHERE ended_at IS NOT NULL ORDER BY started_at DESC, id DESC;').trim().split('\n');
  });

  beforeEach(async () => {
    client = await fresh();
    hidden = await fresh({ hideNames: true });
  });

  after(async () => {
    for (const made of opened) await made.close().catch(() => {});
    await fixture?.stop();
  });

  test('get_recording shows a recording and pages through its transcript', { timeout: TEST_TIMEOUT_MS }, async () => {
    const first = await ok(client, 'get_recording', { recording_id: ` +${ids[0]} `, include_transcript: true, include_summary: true, limit: 2 });
    assert.deepEqual(Object.keys(first), ['calendar', 'recording', 'summary', 'transcript']);
    assert.equal(first.calendar, null);
    assert.equal(first.summary, null);
    assert.equal(first.recording.recording_id, ids[0]);
    assert.equal(first.recording.title, 'Untitled recording');
    assert.equal(first.recording.has_transcript, true);
    assert.match(first.recording.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.deepEqual(first.transcript.utterances.map((u) => [u.source, u.speaker]), [
      ['system', { label: 'S1', kind: 'provisional' }],
      ['microphone', { label: 'Me', kind: 'source' }],
    ]);
    assert.equal(typeof first.transcript.next_cursor, 'string');
    const second = await ok(client, 'get_recording', { recording_id: ` +${ids[0]} `, include_transcript: true, include_summary: true, limit: 2, cursor: first.transcript.next_cursor });
    assert.deepEqual(second.transcript.utterances.map((u) => u.text), ['Scripted planning line 3: the pelican review moves to Friday.']);
    assert.equal(second.transcript.next_cursor, null);
    // The cursor is bound to its request.
    const stale = await refused(client, 'get_recording', { recording_id: ids[1], include_transcript: true, limit: 2, cursor: first.transcript.next_cursor });
    assert.equal(stale.code, 'invalid_cursor');

    // Without flags there is no transcript; the names of hidden speakers become aliases.
    const plain = await ok(hidden, 'get_recording', { recording_id: ids[1], include_transcript: true });
    assert.deepEqual(plain.transcript.utterances.map((u) => u.speaker.label), ['Speaker 1', 'Me', 'Speaker 2']);
    assert.equal((await ok(client, 'get_recording', { recording_id: ids[1] })).transcript, null);

    for (const [sent, id] of [['abc', 'abc'], ['0', '0'], ['-3', '-3'], ['99999999999999999999', '99999999999999999999']]) {
      assert.deepEqual(await refused(client, 'get_recording', { recording_id: sent }),
        { code: 'not_found', message: 'Recording not found.', retryable: false, entity: 'recording', id });
    }
  });

  test('get_latest_recording answers the newest recording without calendar', { timeout: TEST_TIMEOUT_MS }, async () => {
    const latest = await ok(client, 'get_latest_recording', { include_transcript: true });
    assert.deepEqual(Object.keys(latest).sort(), ['recording', 'summary', 'transcript']);
    assert.equal(latest.recording.recording_id, ids[0]);
    assert.equal(latest.transcript.utterances.length, 3);
    assert.equal(latest.transcript.next_cursor, null);
  });

  test('get_transcript_range reads time ranges and utterance ids', { timeout: TEST_TIMEOUT_MS }, async () => {
    const texts = (page) => page.utterances.map((u) => u.text.slice(0, 25));
    const middle = await ok(client, 'get_transcript_range', { recording_id: ids[1], start_ms: 3000, end_ms: 8000 });
    assert.deepEqual(middle.requested_range, { start_ms: 3000, end_ms: 8000 });
    assert.deepEqual(texts(middle), ['Scripted planning line 2:']);
    assert.deepEqual(middle.actual_range, { start_ms: 2600, end_ms: 5000 });
    // Context reaches back past the start of the recording; the requested range stays as sent.
    const context = await ok(client, 'get_transcript_range', { recording_id: ids[1], start_ms: 3000, end_ms: 8000, context_before_ms: 5000 });
    assert.deepEqual(context.requested_range, { start_ms: 3000, end_ms: 8000 });
    assert.deepEqual(texts(context), ['Scripted planning line 1:', 'Scripted planning line 2:']);
    const empty = await ok(client, 'get_transcript_range', { recording_id: ids[1], start_ms: 6000, end_ms: 8000 });
    assert.deepEqual([empty.utterances, empty.actual_range, empty.next_cursor], [[], null, null]);

    const rowIds = sql(database, `SELECT id FROM utterances WHERE session_id = ${ids[1]} ORDER BY start_ms;`).trim().split('\n');
    const byIds = await ok(client, 'get_transcript_range', { recording_id: ids[1], utterance_ids: [`+${rowIds[2]}`, rowIds[0]] });
    assert.deepEqual(byIds.requested_range, { utterance_ids: [rowIds[2], rowIds[0]], start_ms: 0, end_ms: 11000 });
    assert.equal(byIds.utterances.length, 3);
    const otherRow = sql(database, `SELECT id FROM utterances WHERE session_id = ${ids[0]} LIMIT 1;`).trim();
    assert.deepEqual(await refused(client, 'get_transcript_range', { recording_id: ids[1], utterance_ids: [otherRow] }),
      { code: 'not_found', message: 'Utterance evidence not found.', retryable: false, entity: 'utterance' });
    for (const bad of ['0', '-4', '1x']) {
      assert.deepEqual(await refused(client, 'get_transcript_range', { recording_id: ids[1], utterance_ids: [bad] }),
        { code: 'invalid_argument', message: 'Invalid utterance_id.', retryable: false });
    }
  });

  test('search_transcripts finds the scripted words and cites stored utterances', { timeout: TEST_TIMEOUT_MS }, async () => {
    // The index catches up with the two recordings first.
    const waiter = await fresh();
    const found = await waitFor(async () => (await waiter.callTool({ name: 'search_transcripts', arguments: { query: 'pelican' } })).structuredContent,
      (answer) => Array.isArray(answer.results) && answer.results.length === 4, 'the index has both recordings');
    for (const match of found.results) {
      assert.match(match.text, /pelican/);
      assert.deepEqual(Object.keys(match), Object.keys(match).slice().sort());
      assert.deepEqual(match.evidence, { end_ms: match.end_ms, recording_id: match.recording_id, start_ms: match.start_ms, utterance_ids: match.utterance_ids });
      const stored = sql(database, `SELECT session_id || '|' || text FROM utterances WHERE id = ${match.utterance_ids[0]};`).trim();
      assert.equal(stored, `${match.recording_id}|${match.text}`);
      assert.equal(match.recording_title, 'Untitled recording');
    }
    assert.deepEqual(new Set(found.results.map((m) => m.speaker)), new Set(['S1', 'S2']));
    // Each result says how strong it is: the query's own words are exact.
    for (const match of found.results) {
      assert.equal(match.strength, match.match_type === 'lexical' ? 'exact' : match.strength, JSON.stringify(match));
      assert.ok(['exact', 'partial', 'close', 'weak'].includes(match.strength), JSON.stringify(match));
    }
    assert.ok(found.results.some((m) => m.strength === 'exact'));

    // Scoped road: one recording, one match.
    const scoped = await ok(client, 'search_transcripts', { query: 'pelican', recording_ids: [ids[1]], limit: 1 });
    assert.equal(scoped.results.length, 1);
    assert.equal(scoped.results[0].recording_id, ids[1]);
    assert.deepEqual((await ok(client, 'search_transcripts', { query: 'budget', speaker: 'ME' })).results.map((m) => m.speaker), ['Me', 'Me']);

    // Without name exposure: aliases, generic filters only.
    const aliased = await ok(hidden, 'search_transcripts', { query: 'pelican', speaker: 'speaker 2' });
    assert.equal(aliased.results.length, 2);
    assert.ok(aliased.results.every((m) => m.speaker === 'Speaker 2' && m.text.includes('Friday')));
    assert.deepEqual(await refused(hidden, 'search_transcripts', { query: 'pelican', speaker: 'S1' }),
      { code: 'permission_denied', message: 'This MCP client does not have speaker-name exposure permission.', retryable: false });
    assert.deepEqual(await refused(client, 'search_transcripts', { query: 'pelican', date_from: '2030-01-02', date_to: '2030-01-01' }),
      { code: 'invalid_argument', message: 'date_from cannot be after date_to.', retryable: false });
    assert.deepEqual(await ok(client, 'search_transcripts', { query: 'pelican', date_from: '2001-01-01', date_to: '2001-01-01' }), { results: [] });
  });

  test('the status and meeting tools', { timeout: TEST_TIMEOUT_MS }, async () => {
    const waiter = await fresh();
    const status = await waitFor(() => ok(waiter, 'get_corvalune_status', {}), (s) => s.search_state === 'ready', 'search ready');
    assert.deepEqual(Object.keys(status).sort(), ['current_recording_id', 'finalizing', 'listening', 'search_state', 'status']);
    assert.equal(status.listening, false);
    assert.equal(status.current_recording_id, null);
    assert.ok(['ready', 'preparing'].includes(status.status), status.status);
    // No calendar on this machine: nothing upcoming.
    assert.deepEqual(await ok(client, 'list_upcoming_meetings', {}), { meetings: [] });
    assert.deepEqual(await refused(client, 'list_upcoming_meetings', { from: '2025-03-05', to: '2025-03-04' }),
      { code: 'invalid_argument', message: 'from cannot be after to.', retryable: false });
    assert.deepEqual(await refused(client, 'list_upcoming_meetings', { from: 'soon' }),
      { code: 'invalid_argument', message: 'Invalid date: soon. Use ISO 8601.', retryable: false });
    assert.deepEqual(await refused(client, 'get_meeting', { meeting_id: ' calendar: ' }),
      { code: 'not_found', message: 'Meeting not found.', retryable: false, entity: 'meeting', id: 'calendar:' });
  });

  // An assistant asking how to do something lands on the section that is about it, not on one that only
  // shares a word with the question.
  test('search_help answers each question with the guide section about it', { timeout: TEST_TIMEOUT_MS }, async () => {
    for (const [query, guide, heading, says] of [
      ['move to another computer export history', 'after-the-meeting', 'Move to another computer', 'Export history…'],
      ['delete a meeting', 'after-the-meeting', 'Delete a meeting', 'choose Delete'],
    ]) {
      const { results } = await ok(client, 'search_help', { query });
      assert.deepEqual({ guide: results[0].guide, heading: results[0].heading }, { guide, heading }, `${query}: ${JSON.stringify(results)}`);
      assert.ok(results[0].excerpt.includes(says), results[0].excerpt);
    }
  });

  test('get_recording serves the summary as the user edited it, and says which one it is', { timeout: TEST_TIMEOUT_MS }, async () => {
    const id = ids[1];
    sql(database, `UPDATE sessions SET summary = '## Decisions\n- The launch moves to March', summary_version = 1000, `
      + `summary_updated_at = 1736155920 WHERE id = ${id};`);
    const generated = await ok(client, 'get_recording', { recording_id: id, include_summary: true });
    assert.deepEqual(generated.summary, { text: '## Decisions\n- The launch moves to March', generated_at: '2025-01-06T09:32:00Z', edited: false });

    // Edited in the meeting page, as a person does.
    const { page } = browser;
    await page.evaluate(async (sessionId) => {
      const view = await window.__CORVALUNE__.invoke('saved_session_summary', { sessionId });
      await window.__CORVALUNE__.invoke('save_meeting_summary',
        { sessionId, expectedRevision: view.revision, text: '## Decisions\n- The launch moves to April' });
    }, Number(id));
    const edited = await ok(client, 'get_recording', { recording_id: id, include_summary: true });
    assert.equal(edited.summary.text, '## Decisions\n- The launch moves to April');
    assert.equal(edited.summary.edited, true);
    assert.equal(edited.recording.has_summary, true);
    const listed = await ok(client, 'list_recordings', {});
    assert.equal(listed.recordings.find((recording) => recording.recording_id === id).has_summary, true);
  });
  test('get_recording gives its calendar meeting\'s participants as the meeting tools give them', { timeout: TEST_TIMEOUT_MS }, async () => {
    const id = ids[1];
    // The labels a linked meeting leaves on its recording: name and address, a name, an address, the user.
    sql(database, `UPDATE sessions SET calendar_key = 'tools-meeting', calendar_title = 'Planning', calendar_participants = `
      + `'["Dana \u00B7 dana@example.com","Ravi","lee@example.com","You"]' WHERE id = ${id};`);
    const view = await ok(client, 'get_recording', { recording_id: id, include_participants: true });
    assert.deepEqual(view.calendar.participants, [
      { name: 'Dana', email: 'dana@example.com', response: 'Unknown', is_self: false },
      { name: 'Ravi', email: null, response: 'Unknown', is_self: false },
      { name: null, email: 'lee@example.com', response: 'Unknown', is_self: false },
      { name: null, email: null, response: 'Unknown', is_self: true },
    ]);
    assert.equal((await ok(client, 'get_recording', { recording_id: id })).calendar.participants, null);
  });
});
