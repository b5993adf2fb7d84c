// A reply book whose embeddings the search model refuses (four numbers where it needs 768) and whose
// replies give the closing summary nothing usable: transcript search indexes the recordings by their words
// alone, and each recording's summary ends written or with its reason, never left "queued" once nothing
// is left to wait for.

import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, startAppInBrowser, TEST_TIMEOUT_MS } from './harness.mjs';
import { sql, textOf, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const BOOK = path.resolve(here, '..', 'support', 'scenarios', 'demo_replies.json');
const QUEUED = 'A summary will be written automatically once the recording is indexed. This usually takes a minute or two.';

describe('summaries when search has only the words and the model nothing usable', () => {
  let app;
  before(async () => {
    app = await startAppInBrowser({
      prefix: 'corvalune-words-only-',
      env: { CORVALUNE_OLLAMA_URL: 'http://127.0.0.1:9', CORVALUNE_CAPTURE_SPEED: '4', CORVALUNE_CAPTURE_REPLIES: BOOK },
    });
  });
  after(async () => {
    await app?.close();
  });

  test('the summaries of two recordings end written or with their reason, not left queued', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    const { page } = app;
    for (let made = 1; made <= 2; made += 1) {
      await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
      await page.click('#toggle');
      await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
      await page.click('#toggle');
      await page.waitForSelector('body.tab-history.history-detail', { timeout: DEADLINE_MS });
      await page.click('.meeting-back');
    }
    // Search has the words and says why the vectors are missing.
    await waitFor(() => textOf(page, '#indexing-text'), (text) => /^Search finds exact words only for now/.test(text || ''),
      'the words-only notice');
    const ids = sql(app.database, 'SELECT id FROM sessions WHERE ended_at IS NOT NULL ORDER BY id;').trim().split('\n').map(Number);
    assert.equal(ids.length, 2);
    for (const id of ids) {
      const view = await waitFor(() => page.evaluate((sessionId) => window.__CORVALUNE__.invoke('saved_session_summary', { sessionId })
        .then((v) => (typeof v === 'string' ? JSON.parse(v) : v)), id),
        (answer) => answer && !answer.scheduled && !answer.regenerating, `recording ${id} no longer queued`, 90_000);
      assert.ok(view.text || view.error, JSON.stringify(view));
      if (!view.text) assert.equal(view.error, 'The model wrote nothing usable for this recording.');
    }
    await page.locator('#history .session-title').first().click();
    await page.click('#meeting-tab-summary');
    assert.notEqual(await textOf(page, '#meeting-panel-summary'), QUEUED);
    assert.ok(!(await textOf(page, '#meeting-panel-summary')).includes(QUEUED));
  });
});

