// Every Discover route as a person tries it with the tour book (README: Try it): in a fresh data folder the
// built-in demo meeting is recorded and the shipped demo history file with its two launch meetings is
// imported; then each route's question is asked in the Chats page (the document question with the shipped
// launch plan attached). Each answer must read as checked, its citation must open the line it rests on,
// and the stored run must show that the route's own stages ran; every quote and transcript line names its
// speaker as the history file does. No request of the tour, of any feature, may be left without a reply
// (the stand-in writes those to a file, which holds none), the imported meetings included: memory reads
// them too. Questions the book has no replies for end saying the model gave no usable reply.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, startAppInBrowser, TEST_TIMEOUT_MS, unansweredRequests as readUnanswered } from './harness.mjs';
import { connect, helper } from './mcp_real_app.mjs';
import { chooseProvider, sql, waitFor } from './recording_app.mjs';
import { ask, askDocument, askRoute, importLaunchHistory, lastRun, newestTurn, openNewChat, ROUTES, TOUR } from './tour_chats.mjs';

const SLOW = 3 * DEADLINE_MS;

let home;
let dataDir;
let runtimeDir;
let database;
let unanswered;
let app = null;
let page;

before(async () => {
  app = await startAppInBrowser({
    prefix: 'corvalune-routes-',
    // MCP access on, so an assistant can be asked about the imported speakers too.
    prepare: (data) => execFileSync(helper, [data, 'enable']),
    env: ({ home: folder }) => ({ CORVALUNE_CAPTURE_REPLIES: TOUR,
      CORVALUNE_CAPTURE_UNANSWERED: path.join(folder, 'unanswered.jsonl'), CORVALUNE_CAPTURE_SPEED: '4' }),
  });
  ({ page, database, home } = app);
  dataDir = app.env.CORVALUNE_DATA_DIR;
  runtimeDir = app.env.XDG_RUNTIME_DIR;
  unanswered = path.join(home, 'unanswered.jsonl');
});

after(async () => {
  await app?.close();
});

// The requests of any feature the book had no reply for, shortened for a failure message.
const unansweredRequests = () => readUnanswered(unanswered)
  .map((request) => `${request.consumer} · ${request.system.slice(0, 70)} · ${request.user.slice(0, 120)}`);

describe('every Discover route of the tour', { timeout: 12 * TEST_TIMEOUT_MS }, () => {
  test('the demo meeting is recorded and the demo history imported', { timeout: 3 * TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => page.locator('#toggle-text').textContent(), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: DEADLINE_MS });

    await importLaunchHistory(page);

    // The demo meeting's summary and the imported meetings' memory may still be on the model.
    await chooseProvider(page, 'built_in');
  });

  test('memory reads the imported meetings, and an assistant finds Tomas by name', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    // Both passes over both launch meetings, each window answered and learned from.
    const windows = () => sql(database, `SELECT s.title || ' ' || w.pass || ' ' || w.outcome || ' ' || (w.facts > 0)
      FROM memory_enrichment_windows w JOIN sessions s ON s.id = w.session_id
      WHERE s.title LIKE 'Launch budget %' ORDER BY s.title, w.pass;`).trim().split('\n');
    await waitFor(windows, (rows) => rows.length === 4, 'the enrichment windows of the launch meetings', SLOW);
    assert.deepEqual(windows(), [
      'Launch budget planning acts complete 1',
      'Launch budget planning facts complete 1',
      'Launch budget review acts complete 1',
      'Launch budget review facts complete 1',
    ]);
    assert.deepEqual(unansweredRequests(), []);
    // The summaries the file brings are current ones, kept as they are.
    assert.match(sql(database, "SELECT summary FROM sessions WHERE title = 'Launch budget review';"), /The vendor contract is signed/);

    const token = execFileSync(helper, [dataDir, 'issue', 'all_history', 'recordings:list', 'transcripts:search'],
      { encoding: 'utf8' }).trim();
    const client = await connect(home, token, { XDG_RUNTIME_DIR: runtimeDir });
    try {
      const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.structuredContent)}`);
        return result.structuredContent;
      };
      const listed = await call('list_recordings', { speaker: 'Tomas' });
      assert.deepEqual(listed.recordings.map((recording) => recording.title).sort(), ['Launch budget planning', 'Launch budget review']);
      assert.deepEqual((await call('list_recordings', { speaker: 'me' })).recordings.map((recording) => recording.title),
        ['Scripted release checklist review']);
      const found = await waitFor(() => call('search_transcripts', { query: 'vendor contract', speaker: 'Tomas' }),
        (value) => value.results.length > 0, 'the search over the launch meetings');
      assert.deepEqual(found.results.map((match) => [match.speaker, match.text]).sort(), [
        ['Tomas', 'I have started the vendor contract with the print shop.'],
        ['Tomas', 'The vendor contract is done; the print shop signed it yesterday.'],
      ]);
    } finally {
      await client.close();
    }
  });

  for (const entry of ROUTES) {
    test(`${entry.route}: "${entry.question}" is answered as checked, cited and through its own stages`, { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
      await askRoute(page, database, entry);
      assert.deepEqual(unansweredRequests(), []);
    });
  }

  test('document: a question over the attached launch plan is answered from its quoted text', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    await askDocument(page, database);
    assert.deepEqual(unansweredRequests(), []);
  });

  // Questions about the launch meetings that the book has no replies for: no stage of theirs is answered
  // (not even the screen of a passage the book knows), so each run ends saying so, not as a reasoning limit
  // over evidence that could not be judged.
  for (const question of ['What was decided in the first launch meeting?', 'Who presents the launch demo?', 'When is the budget review?']) {
    test(`"${question}", which the book does not answer, ends saying the model gave no usable reply`, { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
      await openNewChat(page);
      await ask(page, question);
      const turn = await waitFor(() => newestTurn(page), (value) => value && value.progress.length === 0 && value.notes.length > 0,
        'the end of the run', SLOW);
      assert.deepEqual([turn.notes, turn.reasons, turn.chips, turn.sentences], [
        ['Discover could not finish this question.'],
        ['The model gave no usable reply to this question, so no answer could be written.'],
        [],
        [],
      ], JSON.stringify(turn));
      assert.equal(lastRun(database, question)[1], 'failed');
    });
  }
});
