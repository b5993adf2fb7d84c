// A recording whose transcript lines were lost before they could be saved says so on its own page
// after the restart: the application ends with a journal of unsaved rows that cannot be read, and the
// next start notes the loss with the recording the journal names; a count noted earlier shows as a
// number, in Chinese too; a recording that lost nothing shows no notice.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { buildDir, freshHome, openBrowser, openMainPage, revealed, startServing, stopServing, TEST_TIMEOUT_MS, withDeadline } from './harness.mjs';
import { seedRecordings, sql, waitFor } from './recording_app.mjs';

const appPath = path.join(buildDir, 'corvalune');

let fresh;
let browser;
let app;

before(async () => {
  fresh = freshHome('corvalune-lost-');
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await stopServing(app);
  if (fresh) fs.rmSync(fresh.home, { recursive: true, force: true });
});

const notice = (page) => page.locator('#history .transcript-lost-notice');

async function openMeeting(page, title) {
  await page.click('#tabs [data-tab="history"]');
  const card = page.locator('#history .session', { hasText: title });
  await card.first().waitFor();
  await card.locator('.session-main').click();
  await page.waitForSelector('#meeting-tab-transcript');
}

test('the page of a recording that lost lines says so after the restart, with the count when known', { timeout: TEST_TIMEOUT_MS }, async () => {
  const database = path.join(fresh.dataDir, 'corvalune.db');
  app = await startServing(appPath, { env: fresh.env });
  const schemaReady = () => {
    try {
      return sql(database, "SELECT count(*) FROM sqlite_master WHERE name = 'recording_lost_lines';").trim() === '1';
    } catch {
      return false;  // not created yet
    }
  };
  await waitFor(async () => schemaReady(), Boolean, 'the database');
  const now = Math.floor(Date.now() / 1000);
  const [damaged, counted] = seedRecordings(database, [
    { startedAt: now - 7200, title: 'Damaged journal', rows: [{ text: 'The first line was saved.' }] },
    { startedAt: now - 5400, title: 'Counted loss', rows: [{ text: 'Only this line was saved.' }] },
    { startedAt: now - 3600, title: 'Nothing lost', rows: [{ text: 'Every line was saved.' }] },
  ]);
  // The application is killed with rows of the first recording in a journal that a crash left half
  // written; the second lost 53 lines at an earlier start.
  app.child.kill('SIGKILL');
  await withDeadline(app.exited, 'the killed application');
  await stopServing(app);
  fs.writeFileSync(path.join(fresh.dataDir, 'unsaved-transcript.json'),
    `{"groups":[{"recording":${damaged},"rows":[{"end_ms":4000,"index":1,"source":"microph`);
  sql(database, `INSERT INTO recording_lost_lines(session_id, lines) VALUES (${counted}, 53);`);

  app = await startServing(appPath, { env: fresh.env });
  const page = await browser.context.newPage();
  await openMainPage(page, app.address);
  await revealed(page);

  await openMeeting(page, 'Damaged journal');
  await notice(page).waitFor();
  assert.equal(await notice(page).textContent(), 'Some transcript lines were lost before they could be saved.');
  assert.equal(fs.existsSync(path.join(fresh.dataDir, 'unsaved-transcript.json')), false, 'the damaged journal is set aside');

  await openMeeting(page, 'Counted loss');
  await waitFor(() => notice(page).textContent().catch(() => null),
    (text) => text === '53 transcript lines were lost before they could be saved.', 'the counted notice');

  await openMeeting(page, 'Nothing lost');
  await page.locator('#history .meeting-labels-row').waitFor();
  // The page asked for its losses with the rest of it: once the answer is in, no notice shows.
  const asked = await page.evaluate((id) => window.__CORVALUNE__.invoke('session_lost_lines', { sessionId: id }),
    Number(sql(database, "SELECT id FROM sessions WHERE title = 'Nothing lost';").trim()));
  assert.equal(asked, null);
  assert.equal(await notice(page).isVisible(), false);

  // The note is the recording's own: it is still there after another start, in Chinese too.
  await page.close();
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
  await openMeeting(again, 'Damaged journal');
  await waitFor(() => notice(again).textContent().catch(() => null), (text) => text === '部分转写内容在保存前丢失。', 'the notice in Chinese');
  await openMeeting(again, 'Counted loss');
  await waitFor(() => notice(again).textContent().catch(() => null), (text) => text === '有 53 行转写在保存前丢失。', 'the counted notice in Chinese');
  await again.close();
});
