// A Chats question of the tour asked with one recording in scope, in the chat of one imported launch
// meeting, with the tour book: the book answers that question across every recording, not over one meeting
// read in full, so the extraction of that reading goes unanswered. The run says that the model gave no usable
// reply, as the same question with no reply at all does, not that it reached a reasoning limit or that the
// passages do not establish the answer.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, startAppInBrowser, TEST_TIMEOUT_MS, unansweredRequests } from './harness.mjs';
import { chooseProvider, sql, waitFor } from './recording_app.mjs';
import { importLaunchHistory, newestTurn, TOUR } from './tour_chats.mjs';

const SLOW = 3 * DEADLINE_MS;
const QUESTION = 'Which decisions were taken about the launch?';
const MEETING = 'Launch budget review';
const INTENT = 'Decide whether the owner\'s request explicitly asks';

let database;
let unanswered;
let app = null;
let page;

before(async () => {
  // The tour book, and the meeting chat's word that the question asks for no edit.
  const book = {
    include: [TOUR],
    llm: { replies: [{ consumer: 'discover', system_prefix: INTENT, user_contains: QUESTION, text: '{"editing":false}' }] },
  };
  app = await startAppInBrowser({
    prefix: 'corvalune-scoped-',
    files: { 'scoped.json': book },
    env: ({ home }) => ({ CORVALUNE_CAPTURE_REPLIES: path.join(home, 'scoped.json'),
      CORVALUNE_CAPTURE_UNANSWERED: path.join(home, 'unanswered.jsonl'), CORVALUNE_CAPTURE_SPEED: '4' }),
  });
  ({ page, database } = app);
  unanswered = path.join(app.home, 'unanswered.jsonl');
});

after(async () => {
  await app?.close();
});

// The requests the book had no reply for, by their instruction's opening.
const unansweredStages = () => unansweredRequests(unanswered)
  .filter((request) => request.consumer === 'discover')
  .filter((request) => !request.system.startsWith(INTENT))
  .map((request) => request.system.slice(0, 60));

const run = () => sql(database, `SELECT id || '|' || state || '|' || coalesce(detail, '') FROM research_runs
  WHERE question = '${QUESTION.replace(/'/g, "''")}' ORDER BY id DESC LIMIT 1;`).trim().split('|');

const ended = (state) => ['answered', 'clarifying', 'exhausted', 'cancelled', 'failed'].includes(state);

describe('a tour question asked in one meeting\'s chat', { timeout: 4 * TEST_TIMEOUT_MS }, () => {
  test('the run whose reading went unanswered says the model gave no usable reply', { timeout: 3 * TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => page.locator('#toggle-text').textContent(), (text) => text === 'Record meeting', 'the application ready');
    await importLaunchHistory(page);
    await chooseProvider(page, 'built_in');

    await page.click('#tabs [data-tab="history"]');
    await page.locator('#history .session-title', { hasText: MEETING }).first().click();
    await page.waitForSelector('body.tab-history.history-detail');
    if (await page.locator('body.meeting-transcript').count()) await page.click('#meeting-tab-summary');
    await page.waitForSelector('#meeting-composer-dock #discover-submit:not([disabled])', { timeout: SLOW });
    await page.fill('#discover-question', QUESTION);
    await page.press('#discover-question', 'Enter');

    const [id, state, detail] = await waitFor(run, ([, value]) => ended(value), 'the end of the run', SLOW);
    const recording = sql(database, `SELECT id FROM sessions WHERE title = '${MEETING}';`).trim();
    assert.equal(sql(database, `SELECT scope_kind || ' ' || scope_sessions FROM research_runs WHERE id = ${id};`).trim(),
      `selected [${recording}]`);
    // The book's replies for the list read passages found across every recording, not one meeting read
    // in full: the findings of that reading are never extracted.
    assert.ok(unansweredStages().some((stage) => stage.startsWith('You extract candidate findings')), JSON.stringify(unansweredStages()));
    assert.deepEqual([state, detail], ['failed', 'The model gave no usable reply to this question, so no answer could be written.'],
      JSON.stringify(unansweredStages()));
    const turn = await waitFor(() => newestTurn(page),
      (value) => value && value.progress.length === 0 && value.notes.length > 0, 'the run\'s end on the page', SLOW);
    assert.deepEqual([turn.notes, turn.reasons], [
      ['Discover could not finish this question.'],
      ['The model gave no usable reply to this question, so no answer could be written.'],
    ], JSON.stringify(turn));
  });
});
