// The README's "Try it" tour with the reply book it names: in a fresh data folder the demo meeting is
// recorded with live translation, the live summary and follow-up detection on; then each tab shows what
// the book answered: the meeting's title and summary, its follow-up with the line it came from, the
// meeting chat's edits, a workflow run over the meeting, the people of the history and the answer to the
// Discover question in Chats. Every model request of the tour must find its reply: the stand-in writes
// the ones it could not answer to a file, which stays empty. The layout holds while tabs change after a
// meeting was opened.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, TEST_TIMEOUT_MS } from './harness.mjs';
import { sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const TOUR = path.resolve(here, '..', '..', 'standins', 'capture_service', 'books', 'tour.json');
const SLOW = 120_000;

describe('the tour of the README with its reply book', () => {
  let app;
  let page;
  let folder;
  let unanswered;
  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-tour-'));
    unanswered = path.join(folder, 'unanswered.jsonl');
    app = await startRecordingApp({
      env: {
        CORVALUNE_OLLAMA_URL: 'http://127.0.0.1:9',
        CORVALUNE_CAPTURE_SPEED: '2',
        CORVALUNE_CAPTURE_REPLIES: TOUR,
        CORVALUNE_CAPTURE_UNANSWERED: unanswered,
      },
    });
    page = app.page;
  });
  after(async () => {
    await app?.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  const invoke = (name, args) => page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a), [name, args]);
  const asked = () => (fs.existsSync(unanswered) ? fs.readFileSync(unanswered, 'utf8').trim().split('\n').filter(Boolean)
    .map((line) => { const r = JSON.parse(line); return `${r.consumer} · ${r.system.slice(0, 80)} · ${r.user.slice(0, 160)}`; }) : []);
  const headVisible = () => page.evaluate(() => {
    const head = document.querySelector('.page-head');
    return Boolean(head && head.checkVisibility() && document.getElementById('page-title').textContent.trim());
  });

  test('records the demo meeting with translation, the live summary and follow-up detection on', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    // Settings › Local AI: live translation into Chinese.
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="local-ai"]');
    await page.waitForSelector('#translation-card:not([hidden]) #translation-language:not([disabled])');
    await page.selectOption('#translation-language', 'chinese-simplified');
    await waitFor(() => page.textContent('#translation-status'), (text) => text.startsWith('Chinese (Simplified) selected'),
      'the translation language chosen');
    await page.click('[data-settings-back]');
    // Follow-ups: automatic detection on.
    await page.click('#tabs [data-tab="action-items"]');
    await page.waitForSelector('#workflow-status:not(:empty)');
    await page.click('label:has(#meeting-followups-enabled)');
    await waitFor(() => invoke('workflow_state'), (view) => view.settings.detect_followups === true, 'detection switched on');

    // Meetings: record, with the live summary from the window menu.
    await page.click('#tabs [data-tab="history"]');
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await page.click('#window-menu-button');
    await waitFor(() => page.locator('[data-live-assistance="summary"]').isEnabled(), Boolean, 'the Summary choice');
    await page.click('[data-live-assistance="summary"]');
    await page.keyboard.press('Escape');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
    await waitFor(() => page.locator('#list .translation-text').allTextContents(),
      (texts) => texts.some((text) => text.includes('我会在周五前完成截图')), 'the translated line 5', SLOW);
    await waitFor(() => page.evaluate(() => !document.getElementById('running-summary').hidden), Boolean,
      'the live summary panel');
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: DEADLINE_MS });
  });

  test('the meeting page shows the written title, summary and follow-up', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    await waitFor(() => textOf(page, '#history .transcript-title'), (text) => text === 'Scripted release checklist review',
      'the written title', SLOW);
    // The meeting's chat, docked while the recording had no title yet, names it as the header does.
    await waitFor(() => textOf(page, '#discover-scope-note-text .discover-scope-link'),
      (text) => text === 'Scripted release checklist review', 'the chat\'s scope named by the written title');
    await page.waitForSelector('#meeting-panel-summary .saved-session-summary-body', { timeout: SLOW });
    assert.match(await textOf(page, '#meeting-panel-summary .saved-session-summary-body'), /screenshots by Friday/);
    await waitFor(() => invoke('workflow_state'), (view) => !view.busy, 'detection to finish', SLOW);
    assert.deepEqual(asked(), []);
  });

  test('the Follow-ups tab lists the follow-up, and every tab keeps its page header', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.click('#tabs [data-tab="action-items"]');
    await waitFor(() => page.locator('#workflow-review-inbox .wf-action-item').allTextContents(),
      (items) => items.some((text) => text.includes('screenshots')), 'the follow-up in the tab', SLOW);
    for (const tab of ['action-items', 'discover', 'people', 'role-workflows']) {
      await page.click(`#tabs [data-tab="${tab}"]`);
      assert.equal(await headVisible(), true, `the page header of ${tab} after a meeting was opened`);
    }
  });

  test('a workflow run over the meeting finds the promise and waits for its review', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    await page.click('#tabs [data-tab="role-workflows"]');
    await page.click('.wf-head button:has-text("New workflow")');
    await page.locator('.wf-library-row', { hasText: 'Meeting report' }).locator('button', { hasText: 'Use template' }).click();
    await page.locator('.wf-toolbar button', { hasText: /^Save$/ }).click();
    await waitFor(() => textOf(page, '.wf-save-state'), (text) => text === 'Saved', 'the recipe saved');
    await page.click('.wf-toolbar button:has-text("Run workflow")');
    const chooser = page.locator('select.wf-meeting');
    if (await chooser.count()) {
      const labels = await chooser.locator('option').allTextContents();
      assert.ok(labels.includes('Scripted release checklist review'), labels.join(' | '));
      await chooser.selectOption({ label: 'Scripted release checklist review' });
      await page.locator('button.primary', { hasText: 'Run workflow' }).last().click();
    }
    const ended = await waitFor(() => textOf(page, '.wf-run-status strong'), (text) => /Completed|Awaiting approval|Failed/.test(text || ''),
      'the run ended', SLOW);
    assert.doesNotMatch(ended, /Failed/, sql(app.database, 'SELECT * FROM workflow_runs ORDER BY id DESC LIMIT 1;'));
    assert.deepEqual(asked(), []);
  });

  test('the meeting chat renames a speaker', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    await page.click('#tabs [data-tab="history"]');
    await page.locator('#history .session-title', { hasText: 'Scripted release checklist review' }).first().click();
    await page.waitForSelector('body.tab-history.history-detail');
    const margin = await page.evaluate(() => getComputedStyle(document.body).marginTop);
    assert.equal(margin, '0px', 'the meeting chat does not move the page');
    await page.fill('#meeting-chat-input, #discover-input, textarea', 'Rename Speaker 2 to Dana');
    await page.keyboard.press('Enter');
    await waitFor(() => sql(app.database, "SELECT count(*) FROM utterances WHERE speaker = 'Dana';").trim(),
      (count) => Number(count) > 0, 'the renamed speaker', SLOW);
    assert.deepEqual(asked(), []);
  });

  test('People lists the speakers of the history', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.click('#tabs [data-tab="people"]');
    await waitFor(() => page.locator('#people .people-name').allTextContents(), (names) => names.includes('Dana'),
      'the renamed speaker among the people', SLOW);
  });

  test('Chats answers the Discover question with a citation of demo line 5', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    await page.click('#tabs [data-tab="discover"]');
    await page.waitForSelector('body.tab-discover');
    await waitFor(() => page.evaluate(() => !document.getElementById('discover-submit').disabled
      && document.getElementById('discover-status').hidden), Boolean, 'the Chats page ready to ask', SLOW);
    await page.fill('#discover-question', 'Who takes the screenshots, and by when?');
    await page.press('#discover-question', 'Enter');
    await waitFor(() => page.locator('#discover-result .discover-turn').last().locator('.discover-chip').allTextContents(),
      (chips) => chips.some((chip) => chip.includes('[1]')), 'the cited answer', SLOW);
    assert.equal(await page.locator('#discover-result .discover-turn').last().locator('.discover-evidence-text').first().textContent(),
      'Scripted demo line 5: I will take the screenshots by Friday.');
    assert.deepEqual(asked(), []);
  });
});
