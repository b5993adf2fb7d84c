// What a new user meets in an answer read from an attached document, in English and in Chinese: the
// launch plan attached in Chats and asked about with the tour book. The finding's source passage names
// the file and the heading it stands under without Markdown marks, and holds the quoted text as the
// document shows it: its headings as headings, its paragraphs apart, no "#" left in the text.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { buildDir, DEADLINE_MS, freshHome, openBrowser, openMainPage, revealed, startServing, stopServing, TEST_TIMEOUT_MS } from './harness.mjs';
import { chooseProvider } from './recording_app.mjs';
import { answered, ask, attachPlan, DOCUMENT, openNewChat, TOUR } from './tour_chats.mjs';

const SOURCE = { en: 'Source passage', 'zh-CN': '来源段落' };

for (const language of ['en', 'zh-CN']) {
  describe(`an answer from an attached document, in ${language}`, { timeout: 4 * TEST_TIMEOUT_MS }, () => {
    let home;
    let browser;
    let app = null;
    let page;
    before(async () => {
      const fresh = freshHome('corvalune-document-answer-');
      home = fresh.home;
      browser = await openBrowser();
      app = await startServing(path.join(buildDir, 'corvalune'), {
        env: { ...fresh.env, CORVALUNE_CAPTURE_REPLIES: TOUR, CORVALUNE_CAPTURE_SPEED: '4' },
      });
      page = await browser.context.newPage();
      await openMainPage(page, app.address);
      await revealed(page);
      if (language !== 'en') {
        await page.evaluate((code) => window.__CORVALUNE__.invoke('set_ui_language', { preference: code }), language);
        await page.goto(page.url().replace(/\?.*$/, ''));
        await page.waitForURL(new RegExp(`lang=${language}$`));
        await revealed(page);
      }
      await chooseProvider(page, 'built_in');
    });
    after(async () => {
      await stopServing(app);
      await browser?.close();
      if (home) fs.rmSync(home, { recursive: true, force: true });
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
