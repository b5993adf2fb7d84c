// What a new user meets in an answer read from an attached document, in English and in Chinese: the
// launch plan attached in Chats and asked about with the tour book. The finding's source passage names
// the file and the heading it stands under without Markdown marks, and holds the quoted text as the
// document shows it: its headings as headings, its paragraphs apart, no "#" left in the text.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startAppInBrowser, TEST_TIMEOUT_MS } from './harness.mjs';
import { chooseProvider } from './recording_app.mjs';
import { answered, ask, attachPlan, DOCUMENT, openNewChat, TOUR } from './tour_chats.mjs';

const SOURCE = { en: 'Source passage', 'zh-CN': '来源段落' };

for (const language of ['en', 'zh-CN']) {
  describe(`an answer from an attached document, in ${language}`, { timeout: 4 * TEST_TIMEOUT_MS }, () => {
    let app = null;
    let page;
    before(async () => {
      app = await startAppInBrowser({ prefix: 'corvalune-document-answer-', language,
        env: { CORVALUNE_CAPTURE_REPLIES: TOUR, CORVALUNE_CAPTURE_SPEED: '4' } });
      page = app.page;
      await chooseProvider(page, 'built_in');
    });
    after(async () => {
      await app?.close();
    });

    test('the source passage is the document\'s text, its headings as headings', { timeout: 3 * TEST_TIMEOUT_MS }, async () => {
      await openNewChat(page);
      await attachPlan(page);
      await ask(page, DOCUMENT.question);
      const turn = await answered(page);
      assert.deepEqual(turn.claims, [DOCUMENT.claim], JSON.stringify(turn));
      const finding = page.locator('#discover-result .discover-turn:last-child .discover-finding').first();
      await finding.locator('summary').click();
      const shown = await finding.evaluate((node) => {
        const quote = node.querySelector('blockquote');
        return {
          summary: node.querySelector('summary').textContent,
          headings: Array.from(quote.querySelectorAll('h1, h2, h3, h4, h5, h6'), (item) => item.textContent),
          paragraphs: Array.from(quote.querySelectorAll('p'), (item) => item.textContent),
          marks: quote.textContent.includes('#'),
          visible: quote.checkVisibility(),
        };
      });
      assert.deepEqual(shown, {
        summary: `${SOURCE[language]} · Launch plan`,
        headings: ['Launch plan', 'Venue', 'Printing'],
        paragraphs: [
          'Written for the Discover demo; nothing here is real.',
          DOCUMENT.claim,
          'Posters are printed by the print shop; the printed manual is no longer planned.',
        ],
        marks: false,
        visible: true,
      });
    });
  });
}
