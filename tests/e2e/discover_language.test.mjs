// An answer rewritten into the question's language, in the real application on a Chinese page: the
// built-in demo meeting recorded with the capture-service stand-in, whose stage book answers the built-in
// model, and a question asked in Chinese. The checked English answer is rewritten into Chinese with
// another weekday, and the book's audit vouches for it; read in Chinese the rewrite does not say what its
// English line says, so the page shows it unverified with the English line beside it, and the note says
// which line its reason belongs to and quotes the two days. After a restart the saved chat shows the same.
// An English answer line on the same Chinese page that adds a hedge its passage does not say is shown
// unverified, its note naming the line and quoting the hedge, in Chinese, before and after a restart.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { DEADLINE_MS, TEST_TIMEOUT_MS } from './harness.mjs';
import { chooseLanguage, chooseProvider, waitFor } from './recording_app.mjs';
import { ask, bookApplication, lastRun, openNewChat, STANDIN } from './tour_chats.mjs';

const SLOW = 3 * DEADLINE_MS;
const BOOK = path.join(STANDIN, 'books', 'discover-stages.json');
const QUESTION = '谁负责截图，什么时候完成？';
const REWRITE = 'Me 在周二前完成截图。';
const ENGLISH = 'Me takes the screenshots, by Friday.';
const NOTE = '第 1 行：带下划线的行未能对照转写核对：某行改写成问题的语言后，星期与它改写的原句不同：以 “周二” 代替 “Friday”。';
const HEDGED_QUESTION = 'Who takes the screenshots, and by which day?';
const HEDGED = 'Me may take the screenshots, by Friday.';
const HEDGED_NOTE = '第 1 行：带下划线的行未能对照转写核对：某行多出了它引用的原话没有的不确定的说法：“may”。';

// The stage book with one answer changed: the line it writes for HEDGED_QUESTION adds "may", and the
// answer checks vouch for it, so only the host's own check can tell.
function hedgedBook(folder) {
  const book = JSON.parse(fs.readFileSync(BOOK, 'utf8'));
  const key = '{{key opening: I will take the screenshots by Friday}}';
  for (const reply of book.llm.replies) {
    if (reply.system_prefix.startsWith('You answer a question from saved meeting transcripts.') && reply.user_contains === HEDGED_QUESTION)
      reply.text = `${HEDGED.slice(0, -1)} [${key}].`;
  }
  book.llm.replies.unshift(
    { consumer: 'discover', system_prefix: 'You decompose a finished answer about saved meeting transcripts into atomic factual claims',
      user_contains: `L1 | ${HEDGED}`, text: JSON.stringify({ lines: [{ id: 'L1', atoms: [{ id: 'A1', claim: HEDGED }] }] }) },
    { consumer: 'discover', system_prefix: 'You independently audit atomic claims from a finished answer',
      user_contains: `Original line: ${HEDGED}`,
      text: JSON.stringify({ lines: [{ id: 'L1', decomposition: 'COMPLETE', atoms: [{ id: 'A1', verdict: 'SUPPORT', reason: 'Me takes them by Friday.' }] }] }) });
  const file = path.join(folder, 'hedged-book.json');
  fs.writeFileSync(file, JSON.stringify(book));
  return file;
}

const application = bookApplication({ prefix: 'corvalune-language-', book: hedgedBook });
const { launch, record, unansweredStages } = application;

async function relaunchInChinese() {
  const page = await launch();
  // The page keeps its language where the browser keeps the choice; it is chosen again where it does not.
  if (await page.evaluate(() => document.documentElement.lang) !== 'zh-CN') {
    await chooseLanguage(page, 'zh-CN');
    await page.click('[data-settings-back]');
  }
  return page;
}

async function openSavedChat(page, question) {
  await page.click('#tabs [data-tab="discover"]');
  await page.waitForSelector('body.tab-discover');
  await page.locator('.discover-thread-row', { hasText: question }).locator('.discover-thread-open').first().click();
}

// What the newest turn shows of its answer: each line as written, whether it is underlined, the checked
// line shown beside it, and the notes under the answer.
const shownAnswer = (page) => page.evaluate(() => {
  const turns = document.querySelectorAll('#discover-result .discover-turn');
  const turn = turns[turns.length - 1];
  if (!turn) return null;
  return {
    lines: Array.from(turn.querySelectorAll('.discover-sentence'), (line) => ({
      text: line.firstChild ? line.firstChild.textContent : '',
      underlined: line.classList.contains('unsupported'),
      beside: Array.from(line.querySelectorAll('.discover-rewrites'), (node) => node.textContent.replace(/\s+/g, ' ').trim()),
    })),
    notes: Array.from(turn.querySelectorAll('.discover-check-note'), (node) => node.textContent),
  };
});

const EXPECTED = {
  lines: [{ text: REWRITE, underlined: true, beside: [`核对过的原句： ${ENGLISH}`] }],
  notes: [NOTE],
};

describe('an answer rewritten into the question\'s language', { timeout: 4 * TEST_TIMEOUT_MS }, () => {
  test('a wrong Chinese rewrite is shown unverified beside its English line, on a Chinese page', { timeout: 3 * TEST_TIMEOUT_MS }, async () => {
    let page = await launch();
    await chooseProvider(page, 'built_in');
    await record(page, 6, 'Scripted release checklist review');

    await chooseLanguage(page, 'zh-CN');
    await page.click('[data-settings-back]');
    await openNewChat(page);
    await ask(page, QUESTION);
    await waitFor(() => lastRun(application.database, QUESTION), ([, state]) => state === 'answered', 'the answered run', SLOW);
    assert.deepEqual(unansweredStages(), []);
    await waitFor(() => shownAnswer(page), (shown) => JSON.stringify(shown) === JSON.stringify(EXPECTED), 'the unverified rewrite beside its line');

    // The saved chat, opened again after a restart, still shows the English line beside the rewrite.
    page = await relaunchInChinese();
    await openSavedChat(page, QUESTION);
    await waitFor(() => shownAnswer(page), (shown) => JSON.stringify(shown) === JSON.stringify(EXPECTED), 'the saved rewrite beside its line');
  });

  test('an unverified line\'s note names its line and quotes the words at fault, in Chinese', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    const expected = { lines: [{ text: HEDGED, underlined: true, beside: [] }], notes: [HEDGED_NOTE] };
    let page = await relaunchInChinese();
    await openNewChat(page);
    await ask(page, HEDGED_QUESTION);
    await waitFor(() => lastRun(application.database, HEDGED_QUESTION), ([, state]) => state === 'answered', 'the answered run', SLOW);
    assert.deepEqual(unansweredStages(), []);
    await waitFor(() => shownAnswer(page), (shown) => JSON.stringify(shown) === JSON.stringify(expected), 'the hedged line with its note');

    // The reason is saved with its words: after a restart the saved chat says the same.
    page = await relaunchInChinese();
    await openSavedChat(page, HEDGED_QUESTION);
    await waitFor(() => shownAnswer(page), (shown) => JSON.stringify(shown) === JSON.stringify(expected), 'the saved hedged line with its note');
  });
});
