// Without a model, "Prepare summary" says it tried again rather than drawing the same words once more.
// A reply book whose embeddings the search model refuses (four numbers where it needs 768): transcript
// search indexes the recordings by their words alone, and the summaries that wait for search go ahead
// once those words are indexed instead of waiting for vectors that are tried again only later.

import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, startAppInBrowser, TEST_TIMEOUT_MS } from './harness.mjs';
import { sql, textOf, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const BOOK = path.resolve(here, '..', 'support', 'scenarios', 'demo_replies.json');
const QUEUED = 'A summary will be written automatically once the recording is indexed. This usually takes a minute or two.';

describe('summaries when search has only the words', () => {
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

  test('the summaries of two recordings are written, not left queued for the vectors', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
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
    }
    await page.locator('#history .session-title').first().click();
    await page.click('#meeting-tab-summary');
    assert.notEqual(await textOf(page, '#meeting-panel-summary'), QUEUED);
    assert.ok(!(await textOf(page, '#meeting-panel-summary')).includes(QUEUED));
  });
});

describe('a summary asked for again without a model', () => {
  let app;
  before(async () => {
    app = await startAppInBrowser({ prefix: 'corvalune-no-model-retry-', env: { CORVALUNE_OLLAMA_URL: 'http://127.0.0.1:9', CORVALUNE_CAPTURE_SPEED: '4' } });
  });
  after(async () => {
    await app?.close();
  });

  test('Prepare summary shows that it was tried', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: DEADLINE_MS });
    await page.click('#meeting-tab-summary');
    await page.waitForSelector('#meeting-panel-summary .summary-failed', { timeout: DEADLINE_MS });
    assert.equal(await page.locator('#meeting-panel-summary .summary-retried').count(), 0);
    await page.click('#meeting-panel-summary .summary-prepare');
    await page.waitForSelector('#meeting-panel-summary .summary-retried', { timeout: DEADLINE_MS });
    assert.equal(await textOf(page, '#meeting-panel-summary .summary-retried'), 'Tried again just now: the reason above still stands.');
  });
});
