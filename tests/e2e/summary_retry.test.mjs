// Without a model, "Prepare summary" says it tried again rather than drawing the same words once more.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, startAppInBrowser, TEST_TIMEOUT_MS } from './harness.mjs';
import { textOf, waitFor } from './recording_app.mjs';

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
