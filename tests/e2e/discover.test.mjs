// Discover in the real application, as a person tries it: the built-in demo meeting recorded with the
// capture-service stand-in, whose Discover reply book answers the built-in model, and the question asked
// in the Chats page. The page shows the run's progress and then the answer with its citation, and the
// citation opens the transcript at the quoted line. One data folder goes through two launches: after the
// restart the conversation is still listed; a slower copy of the same book keeps a run going long enough
// to be refused a second question from another page and to be cancelled; a reasoning-limited run is
// continued; a conversation is deleted. Without a model the page says what to do.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { buildDir, DEADLINE_MS, freshHome, openBrowser, openMainPage, revealed, startServing, stopServing, TEST_TIMEOUT_MS } from './harness.mjs';
import { chooseProvider, sql, waitFor } from './recording_app.mjs';
import { newestTurn as readNewestTurn } from './discover_turns.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const BOOK = path.resolve(here, '..', '..', 'standins', 'capture_service', 'books', 'discover-demo.json');
const QUESTION = 'Who takes the screenshots, and by when?';
const LINE_5 = 'Scripted demo line 5: I will take the screenshots by Friday.';
const OFF_TEXT = 'Local AI is off. Choose Built-in or Ollama in Settings to use Discover, summaries, translation, and Live Assistance.';
const SPEED = 4;

let home;
let env;
let browser;
let database;
let scratch;
let app = null;

before(async () => {
  const fresh = freshHome('corvalune-discover-');
  home = fresh.home;
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-discover-book-'));
  env = { ...fresh.env, CORVALUNE_CAPTURE_REPLIES: BOOK, CORVALUNE_CAPTURE_SPEED: String(SPEED) };
  database = path.join(env.CORVALUNE_DATA_DIR, 'corvalune.db');
  browser = await openBrowser();
});

after(async () => {
  await stopServing(app);
  await browser?.close();
  for (const folder of [home, scratch]) if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

async function launch(extraEnv = {}) {
  app = await startServing(path.join(buildDir, 'corvalune'), { env: { ...env, ...extraEnv } });
  return openPage();
}

async function openPage() {
  const page = await browser.context.newPage();
  await openMainPage(page, app.address);
  await revealed(page);
  return page;
}

async function relaunch(extraEnv) {
  for (const page of browser.context.pages()) await page.close();
  await stopServing(app);
  return launch(extraEnv);
}

const controls = (page) => page.evaluate(() => ({
  sendDisabled: document.getElementById('discover-submit').disabled,
  status: document.getElementById('discover-status').hidden ? '' : document.getElementById('discover-status').textContent,
}));

// Every progress line the conversation showed, recorded as the page draws it.
function watchProgress(page) {
  return page.evaluate(() => {
    window.__progressSeen = [];
    new MutationObserver(() => {
      for (const line of document.querySelectorAll('#discover-result .discover-progress')) {
        const text = line.textContent.trim();
        if (text && window.__progressSeen.at(-1) !== text) window.__progressSeen.push(text);
      }
    }).observe(document.getElementById('discover-result'), { childList: true, subtree: true });
  });
}

async function ask(page, question) {
  await page.fill('#discover-question', question);
  await page.press('#discover-question', 'Enter');
}

async function openChats(page) {
  await page.click('#tabs [data-tab="discover"]');
  await page.waitForSelector('body.tab-discover');
}

async function waitReady(page) {
  await waitFor(() => controls(page), (value) => !value.sendDisabled && value.status === '', 'the Chats page ready to ask', 3 * DEADLINE_MS);
}

// The demo meeting's summary and title, which the built-in model writes after the recording ends. A
// provider change waits for that work, so a test waits for its end (however late a loaded machine ends it)
// before it reads what a change does.
const DEMO_TITLE = 'Scripted release checklist review';
async function waitDemoSummarised() {
  await waitFor(() => sql(database, "SELECT COUNT(*) FROM sessions WHERE title = '" + DEMO_TITLE + "' AND summary IS NOT NULL;").trim(),
    (count) => count === '1', 'the demo meeting summarised and named', TEST_TIMEOUT_MS);
}

async function recordDemo(page) {
  await waitFor(() => page.locator('#toggle-text').textContent(), (text) => text === 'Record meeting', 'the toggle when ready');
  await page.click('#toggle');
  await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
  await page.click('#toggle');
  await page.waitForSelector('body.tab-history.history-detail', { timeout: DEADLINE_MS });
}

// The chat conversations: each begins with a run that follows no earlier one.
const conversationCount = () =>
  Number(sql(database, "SELECT COUNT(*) FROM research_runs WHERE origin = 'chat' AND parent_run_id IS NULL;").trim());

// What the tests after the first read, made sure of by each on its own, so that one that stopped half-way
// leaves the next its own start: the demo meeting recorded and summarised, the built-in model chosen, at
// least `conversations` conversations that asked the question, and the page on a new chat.
async function startFrom(page, conversations = 1) {
  if (sql(database, 'SELECT COUNT(*) FROM sessions;').trim() === '0') await recordDemo(page);
  await waitDemoSummarised();
  await chooseProvider(page, 'built_in');
  await openChats(page);
  let asked = false;
  while (conversationCount() < conversations) {
    await page.click('#discover-new-thread');
    await waitReady(page);
    await ask(page, QUESTION);
    await waitFor(() => newestTurn(page), (turn) => turn && turn.progress.length === 0 && turn.chips.includes('[1]'),
      'the question answered', 3 * DEADLINE_MS);
    asked = true;
  }
  // The test's own question then starts a conversation of its own, as after a launch.
  if (asked) await page.click('#discover-new-thread');
  await waitReady(page);
}

const newestTurn = (page) => readNewestTurn(page, {
  chips: '.discover-chip',
  evidence: '.discover-evidence-row',
  progress: '.discover-progress',
  notes: '.discover-cancelled, .discover-failed, .discover-exhausted-title',
});

describe('Discover over the demo meeting', { timeout: 6 * TEST_TIMEOUT_MS }, () => {
  let firstRunId;
  let citedText = '';

  test('the question asked in the Chats page shows progress, then the answer citing demo line 5', async () => {
    const page = await launch();
    await recordDemo(page);

    // No model chosen: the page says what to do and offers no Send.
    await waitDemoSummarised();
    await chooseProvider(page, 'off');
    await openChats(page);
    await waitFor(() => controls(page), (value) => value.sendDisabled && value.status === OFF_TEXT, 'the page without a model');

    // The built-in model chosen (the stand-in's reply book answers it).
    await chooseProvider(page, 'built_in');
    await openChats(page);
    await waitReady(page);
    await watchProgress(page);
    await ask(page, QUESTION);
    await waitFor(() => newestTurn(page), (turn) => turn && turn.chips.includes('[1]'), 'the cited answer', 3 * DEADLINE_MS);
    citedText = await page.locator('.discover-evidence-text').first().textContent();
    const seen = await page.evaluate(() => window.__progressSeen);
    assert.ok(seen.length > 0, 'progress was shown while the run worked');

    await page.click('.discover-chip >> text=[1]');
    await page.waitForSelector('body.tab-history');
    await waitFor(() => page.locator('.search-relevant').first().textContent().catch(() => ''),
      (text) => text.includes(citedText), 'the transcript at the cited line');
    await page.click('.meeting-back');
    await page.waitForSelector('body.tab-discover');
    await waitFor(() => newestTurn(page), (value) => value && value.chips.includes('[1]'), 'the answer again');
  });

  test('the answer cites demo line 5', () => {
    assert.equal(citedText, LINE_5);
  });

  test('after a restart the conversation is listed; a second question and a model change are refused while one runs; cancel stops it', async () => {
    // The same book, each reply held a while, so a run is still working when the next question comes.
    const slow = JSON.parse(fs.readFileSync(BOOK, 'utf8'));
    for (const reply of slow.llm.replies) reply.after_ms = Math.max(reply.after_ms ?? 0, 1500 * SPEED);
    const slowBook = path.join(scratch, 'slow.json');
    fs.writeFileSync(slowBook, JSON.stringify(slow));
    const page = await relaunch({ CORVALUNE_CAPTURE_REPLIES: slowBook });
    await startFrom(page);
    await waitFor(() => page.$$eval('.discover-thread-question', (rows) => rows.map((row) => row.textContent)),
      (rows) => rows.includes(QUESTION), 'the conversation in the rail after the restart');
    await waitReady(page);

    const other = await openPage();
    await openChats(other);
    await waitReady(other);

    await ask(page, QUESTION);
    await waitFor(() => newestTurn(page), (turn) => turn && turn.progress.length > 0, 'the run working');
    await ask(other, QUESTION);
    await waitFor(() => controls(other), (value) => value.status === 'A question is already being researched.', 'the refusal');
    await other.close();
    // Nor does the model change under the run.
    const changed = await page.evaluate(() => window.__CORVALUNE__.invoke('set_llm_provider', { provider: 'off' })
      .then(() => 'changed', String));
    assert.equal(changed, 'Wait for the current Discover run to finish before changing models.');

    await page.click('#discover-cancel');
    await waitFor(() => newestTurn(page), (turn) => turn && turn.progress.length === 0 && turn.notes.length > 0, 'the cancelled run');
    assert.equal(sql(database, "SELECT state FROM research_runs ORDER BY id DESC LIMIT 1;").trim(), 'cancelled');
    await waitReady(page);
  });

  test('a reasoning-limited run continues from its saved evidence; a conversation is deleted', async () => {
    const page = await relaunch();
    await startFrom(page, 2);
    // The first answer, as if it had run out of reasoning steps: Continue resumes it from what it saved.
    firstRunId = Number(sql(database, "SELECT MIN(id) FROM research_runs WHERE origin = 'chat';").trim());
    sql(database, `UPDATE research_runs SET state = 'exhausted', detail = NULL WHERE id = ${firstRunId};`);
    await openChats(page);
    await waitReady(page);
    const rows = page.locator('.discover-thread-row', { hasText: QUESTION });
    await waitFor(() => rows.count(), (count) => count >= 2, 'both conversations in the rail');
    await rows.last().locator('.discover-thread-open').click();
    await waitFor(() => newestTurn(page), (turn) => turn && turn.notes.includes('More research needed'), 'the reasoning-limited run');
    await page.click('.discover-continue');
    // The first answer's lines stay on the run while it works again: the run is done when its progress is.
    await waitFor(() => sql(database, `SELECT state FROM research_runs WHERE id = ${firstRunId};`).trim(),
      (state) => state === 'answered', 'the continued run answered', 3 * DEADLINE_MS);
    await waitFor(() => newestTurn(page),
      (turn) => turn && turn.chips.includes('[1]') && turn.notes.length === 0 && turn.progress.length === 0,
      'the continued answer on the page');

    const before = await rows.count();
    const remove = rows.last().locator('.discover-thread-delete');
    await remove.click();
    await remove.click();
    await waitFor(() => rows.count(), (count) => count === before - 1, 'the conversation gone from the rail');
    assert.equal(sql(database, `SELECT COUNT(*) FROM research_runs WHERE id = ${firstRunId};`).trim(), '0');

    // The next question of a conversation carries the first one only as an earlier exchange: the book has
    // no reply for it, as a model that cannot answer, and nothing of the first answer is shown again.
    await page.click('#discover-new-thread');
    await waitReady(page);
    await ask(page, QUESTION);
    await waitFor(() => newestTurn(page), (turn) => turn && turn.chips.includes('[1]'), 'the answer in a new chat', 3 * DEADLINE_MS);
    await waitReady(page);
    await ask(page, 'What did Dana say about the installer?');
    await waitFor(() => newestTurn(page), (turn) => turn && turn.progress.length === 0 && turn.notes.length > 0,
      'the second question ended', 3 * DEADLINE_MS);
    const second = await newestTurn(page);
    assert.deepEqual([second.chips, second.evidence], [[], []], JSON.stringify(second));
  });

  test('a stored answer whose cited line is edited shows the edit: its line unverified, and why', async () => {
    const page = await relaunch();
    await startFrom(page);
    const recording = Number(sql(database, 'SELECT MIN(id) FROM sessions;').trim());
    const replaced = await page.evaluate((id) => window.__CORVALUNE__.invoke('replace_session_text',
      { sessionId: id, find: 'by Friday', replace: 'by Thursday' }), recording);
    assert.ok(replaced >= 1, String(replaced));
    await openChats(page);
    await waitReady(page);
    const rows = page.locator('.discover-thread-row', { hasText: QUESTION });
    await waitFor(() => rows.count(), (count) => count >= 1, 'the conversations in the rail');
    await rows.first().locator('.discover-thread-open').click();
    const shown = () => page.evaluate(() => ({
      unverified: Array.from(document.querySelectorAll('#discover-result .discover-sentence.unsupported'), (node) => node.textContent.trim()),
      reasons: Array.from(document.querySelectorAll('#discover-result .discover-sentence.unsupported'), (node) => node.title),
      notes: Array.from(document.querySelectorAll('#discover-result .discover-check-note'), (node) => node.textContent.trim()),
      quoted: Array.from(document.querySelectorAll('#discover-result .discover-evidence-text'), (node) => node.textContent.trim()),
    }));
    const seen = await waitFor(shown, (value) => value.unverified.some((line) => line.includes('by Friday')),
      'the edited answer line shown unverified');
    const edited = 'Underlined lines could not be checked against the transcripts: its passage was edited after the answer.';
    // The note names the lines its reason belongs to.
    assert.ok(seen.notes.some((note) => /^Lines? \d+(, \d+)*: /.test(note) && note.endsWith(`: ${edited}`)), JSON.stringify(seen));
    // The edited line says so itself, whatever reason another line gives.
    assert.equal(seen.reasons[seen.unverified.findIndex((line) => line.includes('by Friday'))], edited, JSON.stringify(seen));
    assert.ok(seen.quoted.some((text) => text.includes('by Thursday')), JSON.stringify(seen));
  });

  test('deleting the recording leaves the answer line no longer backed, and none of its words', async () => {
    const page = await relaunch();
    await startFrom(page);
    const recording = Number(sql(database, 'SELECT MIN(id) FROM sessions;').trim());
    await page.evaluate((id) => window.__CORVALUNE__.invoke('delete_session', { sessionId: id }), recording);
    await openChats(page);
    await waitReady(page);
    const rows = page.locator('.discover-thread-row', { hasText: QUESTION });
    await waitFor(() => rows.count(), (count) => count >= 1, 'the conversations in the rail');
    await rows.first().locator('.discover-thread-open').click();
    const shown = () => page.evaluate(() => ({
      text: document.getElementById('discover-result').innerText,
      unbacked: Array.from(document.querySelectorAll('#discover-result .unsupported'), (node) => node.textContent.trim()),
      chips: document.querySelectorAll('#discover-result .discover-chip').length,
    }));
    const seen = await waitFor(shown, (value) => value.unbacked.some((line) => line.includes('This line came from a recording that was deleted.')),
      'the answer line shown as no longer backed');
    assert.equal(seen.chips, 0, JSON.stringify(seen));
    assert.ok(!seen.text.includes('screenshots, by Friday') && !seen.text.includes(LINE_5), seen.text);
    assert.ok(seen.text.includes('no transcript passage backs'), seen.text);
  });
});
