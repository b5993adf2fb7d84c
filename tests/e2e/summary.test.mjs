// The demo meeting recorded in the real application, with the capture-service stand-in answering the
// built-in model from a reply book: once saved, the recording's summary and title are written, and the
// page reads the summary through saved_session_summary.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS, scaled } from './harness.mjs';
import { sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

describe('the summary of a recorded meeting', () => {
  let app;
  before(async () => {
    const replies = {
      llm: {
        replies: [
          { system_prefix: 'Summarize a meeting transcript.', text: '## Actions\n- Me walks through the release checklist [T2]' },
          { system_prefix: 'You name a meeting recording.', text: 'Release checklist review' },
        ],
      },
    };
    // No scenario: the stand-in plays its demo meeting, four times faster.
    app = await startRecordingApp({ env: { CORVALUNE_CAPTURE_SPEED: '4' }, replies });
  });
  after(async () => {
    await app?.close();
  });

  test('is stored with a title and read through saved_session_summary', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: scaled(30_000) });

    const id = Number(sql(app.database, 'SELECT id FROM sessions WHERE ended_at IS NOT NULL;').trim());
    const view = await waitFor(
      () => page.evaluate((sessionId) => window.__CORVALUNE__.invoke('saved_session_summary', { sessionId }), id),
      (answer) => answer && typeof answer.text === 'string',
      'the saved summary');
    assert.match(view.text, /^## Actions\n- Me walks through the release checklist \[#\d+\]$/);
    assert.equal(view.template, 'general');
    assert.equal(view.stale, false);
    assert.equal(view.edited, false);
    assert.equal(sql(app.database, `SELECT title FROM sessions WHERE id = ${id};`).trim(), 'Release checklist review');
  });
});
