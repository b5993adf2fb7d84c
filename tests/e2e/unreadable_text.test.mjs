// A recording whose stored speaker name is not UTF-8 is left out of transcript search alone: the other
// recordings are indexed and found, and that recording's own page says why its words cannot be
// searched, after a restart too, in English and in Chinese.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { buildDir, freshHome, openBrowser, openMainPage, revealed, startServing, stopServing, TEST_TIMEOUT_MS } from './harness.mjs';
import { seedRecordings, sql, waitFor } from './recording_app.mjs';

const appPath = path.join(buildDir, 'corvalune');

let fresh;
let browser;
let app;

before(async () => {
  fresh = freshHome('corvalune-unreadable-');
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await stopServing(app);
  if (fresh) fs.rmSync(fresh.home, { recursive: true, force: true });
});

const notice = (page) => page.locator('#history .transcript-search-notice');
const noticeText = (page) => notice(page).textContent().catch(() => null);

async function openMeeting(page, title) {
  await page.click('#tabs [data-tab="history"]');
  const card = page.locator('#history .session', { hasText: title });
  await card.first().waitFor();
  await card.locator('.session-main').click();
  await page.waitForSelector('#meeting-tab-transcript');
}

const found = (page, query) => page.evaluate(
  (words) => window.__CORVALUNE__.invoke('search_transcript', { query: words, limit: 50 }).then(
    (rows) => [...new Set(rows.map((row) => row.session_id))].sort(), (error) => `refused: ${error.message}`),
  query);

test('a recording with an unreadable speaker is left out of search alone and its page says why', { timeout: TEST_TIMEOUT_MS }, async () => {
  const database = path.join(fresh.dataDir, 'corvalune.db');
  // The store is made by a first start; the recordings are written while nothing runs, as an older
  // import left them.
  app = await startServing(appPath, { env: fresh.env });
  const schemaReady = () => {
    try {
      return sql(database, "SELECT count(*) FROM sqlite_master WHERE name = 'recording_lost_lines';").trim() === '1';
    } catch {
      return false;  // not created yet
    }
  };
  await waitFor(async () => schemaReady(), Boolean, 'the database');
  await stopServing(app);
  const now = Math.floor(Date.now() / 1000);
  const [spoiled, hiring, planning] = seedRecordings(database, [
    { startedAt: now - 7200, title: 'Spoiled speaker', rows: [{ speaker: 'S1', text: 'The pelican launch moves to Friday.' }] },
    { startedAt: now - 5400, title: 'Hiring', rows: [{ speaker: 'S1', text: 'Two pelican engineers join in March.' }] },
    { startedAt: now - 3600, title: 'Planning', rows: [{ speaker: 'S2', text: 'The pelican budget is approved.' }] },
  ]);
  // A speaker name with bytes that are not UTF-8.
  sql(database, `UPDATE utterances SET speaker = CAST(X'53706BFFC080EDA080' AS TEXT) WHERE session_id = ${spoiled};`);

  app = await startServing(appPath, { env: fresh.env });
  const page = await browser.context.newPage();
  await openMainPage(page, app.address);
  await revealed(page);
  await waitFor(() => found(page, 'pelican'), (ids) => JSON.stringify(ids) === JSON.stringify([hiring, planning].sort()),
    'the readable recordings found, the unreadable one left out');
  assert.deepEqual(await found(page, 'launch'), []);

  await openMeeting(page, 'Spoiled speaker');
  await waitFor(() => noticeText(page),
    (text) => text === 'The words of this recording could not be indexed for search: a speaker name is not valid UTF-8.',
    'the notice on the recording');
  await openMeeting(page, 'Hiring');
  await page.locator('#history .meeting-labels-row').waitFor();
  assert.equal(await page.evaluate((id) => window.__CORVALUNE__.invoke('session_search_state', { sessionId: id }), hiring), null);
  assert.equal(await notice(page).isVisible(), false);
  await page.close();

  // Acknowledged, the recording is not tried again after a restart, and its page still says why.
  await stopServing(app);
  app = await startServing(appPath, { env: fresh.env });
  const again = await browser.context.newPage();
  await openMainPage(again, app.address);
  await revealed(again);
  assert.deepEqual(await again.evaluate(() => window.__CORVALUNE__.invoke('set_ui_language', { preference: 'zh-CN' })),
    { preference: 'zh-CN', effective: 'zh-CN' });
  await again.goto(again.url().replace(/\?.*$/, ''));
  await again.waitForURL(/index\.html\?lang=zh-CN$/);
  await revealed(again);
  await openMeeting(again, 'Spoiled speaker');
  await waitFor(() => noticeText(again), (text) => text === '这场录音的文字无法编入搜索索引：其中一个发言人名称不是有效的 UTF-8 文本。',
    'the notice in Chinese');
  assert.deepEqual(await found(again, 'pelican'), [hiring, planning].sort());

  await again.close();

  // Its text repaired (an edit queues it again), the recording is searched and the notice is gone.
  await stopServing(app);
  sql(database, `UPDATE utterances SET speaker = 'S1' WHERE session_id = ${spoiled};`);
  app = await startServing(appPath, { env: fresh.env });
  const repaired = await browser.context.newPage();
  await openMainPage(repaired, app.address);
  await revealed(repaired);
  await waitFor(() => found(repaired, 'launch'), (ids) => JSON.stringify(ids) === JSON.stringify([spoiled]), 'the repaired recording found');
  await openMeeting(repaired, 'Spoiled speaker');
  await repaired.locator('#history .meeting-labels-row').waitFor();
  assert.equal(await repaired.evaluate((id) => window.__CORVALUNE__.invoke('session_search_state', { sessionId: id }), spoiled), null);
  assert.equal(await notice(repaired).isVisible(), false);
  await repaired.close();
});
