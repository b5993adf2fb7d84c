// Screens a new user found stale, in the real application in the web shell with the tour book, in English
// and in Chinese: once a question is sent the composer is clear for the next one, the file it was asked
// with stays beside it in its bubble, and the line under the composer names the chat's files that later
// questions are asked with too; after a recording with automatic follow-up detection on (the README's
// Try-it steps 2 to 4), the follow-up it found is never listed beside a "Finding follow-ups…" that says the
// detection is still looking, on the meeting page or in the Follow-ups tab.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS } from './harness.mjs';
import { chooseProvider, startRecordingApp, textOf, waitFor } from './recording_app.mjs';
import { answered, ask, attachPlan, DOCUMENT, openNewChat, TOUR } from './tour_chats.mjs';

const SLOW = 120_000;
const PLAN = 'launch plan.md';
const SECOND = 'Who prints the posters, according to the launch plan?';
const TEXTS = {
  en: { finding: 'Finding follow-ups…', files: 'Files of this chat:' },
  'zh-CN': { finding: '正在查找后续事项…', files: '此对话的文件：' },
};

for (const language of ['en', 'zh-CN']) {
  const text = TEXTS[language];
  describe(`screens that stayed stale, in ${language}`, { timeout: 6 * TEST_TIMEOUT_MS }, () => {
    let app;
    let page;
    before(async () => {
      app = await startRecordingApp({
        env: { CORVALUNE_OLLAMA_URL: 'http://127.0.0.1:9', CORVALUNE_CAPTURE_SPEED: '4', CORVALUNE_CAPTURE_REPLIES: TOUR },
        language,
      });
      page = app.page;
    });
    after(async () => {
      await app?.close();
    });

    const invoke = (name, args) => page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a), [name, args]);

    test('a sent question takes its file along: the composer is clear, the chat keeps asking with it', { timeout: 3 * TEST_TIMEOUT_MS }, async () => {
      await chooseProvider(page, 'built_in');
      const composer = () => page.evaluate(() => {
        const names = (selector) => Array.from(document.querySelectorAll(selector), (chip) => chip.firstChild.textContent);
        const line = document.getElementById('meeting-chat-files');
        return {
          chips: names('#meeting-chat-attachments .meeting-chat-chip'),
          line: line && line.checkVisibility() ? line.firstChild.textContent : null,
          kept: names('#meeting-chat-files .meeting-chat-chip'),
          bubbles: Array.from(document.querySelectorAll('#discover-result .discover-turn'),
            (turn) => Array.from(turn.querySelectorAll('.discover-q-files .meeting-chat-chip'), (chip) => chip.textContent)),
          removable: document.querySelectorAll('#discover-result .discover-q-files button').length,
        };
      });
      await openNewChat(page);
      await attachPlan(page);
      assert.deepEqual(await composer(), { chips: [PLAN], line: null, kept: [], bubbles: [], removable: 0 });

      await ask(page, DOCUMENT.question);
      await answered(page);
      assert.deepEqual(await composer(), { chips: [], line: text.files, kept: [PLAN], bubbles: [[PLAN]], removable: 0 });

      // The next question of the chat is asked with the file too, as the line said.
      await ask(page, SECOND);
      await answered(page);
      assert.deepEqual(await composer(), { chips: [], line: text.files, kept: [PLAN], bubbles: [[PLAN], [PLAN]], removable: 0 });
    });

    test('README steps 2-4: the follow-up found is never listed while the page says it is still looking', { timeout: 3 * TEST_TIMEOUT_MS }, async () => {
      // 2. Follow-ups: automatic detection on.
      await page.click('#tabs [data-tab="action-items"]');
      await page.waitForSelector('#workflow-status:not(:empty)');
      await page.click('label:has(#meeting-followups-enabled)');
      await waitFor(() => invoke('workflow_state'), (view) => view.settings.detect_followups === true, 'detection switched on');
      // Every drawing of the meeting's Follow-ups panel and of the Follow-ups tab from here on is looked at.
      await page.evaluate((finding) => {
        window.__contradictions = [];
        const look = () => {
          const panel = document.getElementById('session-action-items');
          if (panel && panel.querySelector('li') && panel.textContent.includes(finding)) {
            window.__contradictions.push(`meeting page: ${panel.textContent}`);
          }
          const status = document.getElementById('workflow-status');
          if (status && status.textContent === finding && document.querySelector('#workflow-review-inbox .wf-action-item')) {
            window.__contradictions.push(`Follow-ups tab: ${status.textContent}`);
          }
        };
        new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
      }, text.finding);

      // 3. Meetings: record the demo meeting, then stop.
      await page.click('#tabs [data-tab="history"]');
      await waitFor(() => page.evaluate(() => !document.getElementById('toggle').disabled
        && document.body.classList.contains('tab-history')), Boolean, 'the toggle when ready');
      await page.click('#toggle');
      await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines', SLOW);
      await page.click('#toggle');
      await page.waitForSelector('body.tab-history.history-detail', { timeout: SLOW });
      if (await page.locator('body.meeting-transcript').count()) await page.click('#meeting-tab-summary');

      // 4. The meeting page's Follow-ups panel holds the promise of demo line 5, which the tab lists too.
      const promise = (line) => line.includes('Take the documentation screenshots');
      await waitFor(() => page.locator('#session-action-items li').allTextContents(), (items) => items.some(promise),
        'the follow-up on the meeting page', SLOW);
      await waitFor(() => invoke('workflow_state'), (view) => !view.busy, 'detection to finish', SLOW);
      assert.notEqual(await textOf(page, '#session-action-items button'), text.finding);
      await page.click('#tabs [data-tab="action-items"]');
      await waitFor(() => page.locator('#workflow-review-inbox .wf-action-item').allTextContents(), (items) => items.some(promise),
        'the follow-up in the tab', SLOW);
      assert.notEqual(await textOf(page, '#workflow-status'), text.finding);
      assert.deepEqual(await page.evaluate(() => window.__contradictions), []);
    });
  });
}
