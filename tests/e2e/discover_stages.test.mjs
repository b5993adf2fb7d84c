// The stage book's questions over its second meeting, asked in the real application: the stand-in plays
// that meeting's scenario, then the built-in demo meeting, each recorded as a person records it, and the
// questions are asked in new chats with the stage book answering the built-in model. The application stores
// the second meeting's two close lines of one speaker as one row; the book's replies are written against
// that row, so each run ends as the stage book's own test says, with no request left unanswered.

import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import { DEADLINE_MS, TEST_TIMEOUT_MS } from './harness.mjs';
import { chooseProvider, sql, waitFor } from './recording_app.mjs';
import { ask, bookApplication, lastRun, openNewChat, STANDIN } from './tour_chats.mjs';

const SLOW = 3 * DEADLINE_MS;
const BOOK = path.join(STANDIN, 'books', 'discover-stages.json');
const SECOND = path.join(STANDIN, 'demo', 'hiring-and-launch-sync.jsonl');
const TIMELINE = 'When is the launch review now?';
const BRIEFING = 'Brief me on what Priya raised across our meetings.';

// Every briefing is mapped over its recordings, as the book's briefing is asked in its test.
const application = bookApplication({
  prefix: 'corvalune-stages-', book: () => BOOK, env: { CORVALUNE_DISCOVER_MAP_REDUCE: 'all' },
});
const { launch, record, unansweredStages } = application;

// Asks in a new chat; the ended run's state and its answer lines (supported, bullet, text).
async function askAndWait(page, question) {
  await openNewChat(page);
  await ask(page, question);
  const [id, state] = await waitFor(() => lastRun(application.database, question),
    ([, value]) => ['answered', 'clarifying', 'exhausted', 'cancelled', 'failed'].includes(value), `the end of "${question}"`, SLOW);
  const lines = sql(application.database, `SELECT supported || '|' || bullet || '|' || text FROM research_answer_sentences
    WHERE run_id = ${id} ORDER BY position;`).trim().split('\n').filter(Boolean)
    .map((line) => { const [supported, bullet, ...text] = line.split('|'); return { supported: supported === '1', bullet: bullet === '1', text: text.join('|') }; });
  return { state, lines };
}

describe('the stage book over its recorded second meeting', { timeout: 8 * TEST_TIMEOUT_MS }, () => {
  test('the timeline and briefing questions end as the stage book says', { timeout: 7 * TEST_TIMEOUT_MS }, async () => {
    // The second meeting first, so it is the older recording, as the book's test dates it.
    let page = await launch({ CORVALUNE_CAPTURE_SCENARIO: SECOND });
    await chooseProvider(page, 'built_in');
    await record(page, 5, 'Scripted hiring and launch sync');
    const rows = sql(application.database, `SELECT stable_id FROM utterances WHERE session_id =
      (SELECT id FROM sessions WHERE title = 'Scripted hiring and launch sync') ORDER BY start_ms;`).trim().split('\n');
    assert.deepEqual(rows, ['second-system-1', 'second-microphone-2', 'second-system-3', 'second-system-5'],
      'lines 3 and 4 stored as one row');
    page = await launch();
    await record(page, 6, 'Scripted release checklist review');

    const timeline = await askAndWait(page, TIMELINE);
    assert.deepEqual(unansweredStages(), []);
    assert.equal(timeline.state, 'answered');
    assert.equal(timeline.lines.length, 1);
    assert.ok(timeline.lines[0].supported && timeline.lines[0].text.includes('March 17'), JSON.stringify(timeline.lines));

    // The meetings' Speaker 1 goes by Priya in the briefing, as in the book's test.
    sql(application.database, "UPDATE utterances SET speaker = 'Priya' WHERE speaker = 'Speaker 1';");
    const briefing = await askAndWait(page, BRIEFING);
    assert.deepEqual(unansweredStages(), []);
    assert.equal(briefing.state, 'answered');
    assert.equal(briefing.lines.length, 3, JSON.stringify(briefing.lines));
    // The lead line answers the question in words of the turns it cites, so it is checked and shown
    // supported like the bullets; none of the three is underlined.
    for (const [index, bullet, word] of [[0, false, 'laptops'], [1, true, 'screenshots'], [2, true, 'analysts']]) {
      const line = briefing.lines[index];
      assert.ok(line.supported && line.bullet === bullet && line.text.includes(word), JSON.stringify(line));
    }
  });
});
