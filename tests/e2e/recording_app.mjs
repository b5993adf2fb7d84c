// The real application in the web shell with the capture-service stand-in beside it, for the browser
// tests and benchmarks of the recording views: a fresh home and data folder, the stand-in's scenario
// and speed from the caller, saved recordings written straight into the store, and the main page
// open in Chromium.

import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { DEADLINE_MS, revealed, scaled, startAppInBrowser } from './harness.mjs';

// `replies`, when given, is a reply book for the stand-in's built-in model, written into the home folder
// beside `files` (see startAppInBrowser), which close() removes with the rest.
export async function startRecordingApp({ env = {}, viewport, replies, prepare, files = {}, language } = {}) {
  return startAppInBrowser({
    prefix: 'corvalune-views-', viewport, prepare, language,
    files: replies ? { ...files, 'replies.json': replies } : files,
    env: (fresh) => ({
      ...(typeof env === 'function' ? env(fresh) : env),
      ...(replies ? { CORVALUNE_CAPTURE_REPLIES: path.join(fresh.home, 'replies.json') } : {}),
    }),
  });
}

export { revealed };

// The text of the first element `selector` matches.
export const textOf = (page, selector) => page.locator(selector).first().textContent();

// Settings › Calendars › Connect Calendar on this computer, confirmed, until its status line reads as
// `connected` accepts (by default: connected and checked once).
export async function connectDesktopCalendar(page, connected = (text) => /^Connected( as .+)? · checked at /.test(text)) {
  await page.click('#tabs [data-tab="settings"]');
  await page.click('[data-settings-group="calendars"]');
  await page.click('#mac-calendar-connect');
  await page.click('#calendar-connect-confirm');
  await waitFor(() => textOf(page, '#mac-calendar-status'), connected, 'the desktop calendar connected');
}

// Settings › `group`, from wherever the window is.
export async function openSettings(page, group) {
  if (!(await page.evaluate(() => document.body.classList.contains('tab-settings')))) await page.click('#tabs [data-tab="settings"]');
  await page.click(`[data-settings-group="${group}"]`);
}

// Settings › General › the interface language; the window comes back where it was chosen.
export async function chooseLanguage(page, code) {
  await openSettings(page, 'general');
  await page.selectOption('#ui-language', code);
  await page.waitForURL(new RegExp(`lang=${code}$`));
  await revealed(page);
}

// Runs SQL on the store the application has open (it waits for the application's write lock).
export function sql(database, text) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', database], { input: text, encoding: 'utf8' });
}

const quote = (value) => (value === null || value === undefined ? 'NULL' : `'${String(value).replace(/'/g, "''")}'`);

// Writes finished recordings with their rows in one transaction and answers their ids in order.
// Each recording: {startedAt, endedAt, title, labels, rows: [{stableId, source, speaker, text, startMs,
// endMs, ts}]}.
export function seedRecordings(database, recordings) {
  const statements = ['BEGIN;', 'CREATE TEMP TABLE seeded(id INTEGER);'];
  for (const recording of recordings) {
    statements.push(`INSERT INTO sessions(started_at, ended_at, title) VALUES (${Number(recording.startedAt)}, `
      + `${recording.endedAt === undefined ? Number(recording.startedAt) + 1800 : Number(recording.endedAt)}, ${quote(recording.title)});`);
    statements.push('INSERT INTO seeded VALUES (last_insert_rowid());');
    (recording.rows || []).forEach((row, index) => {
      statements.push('INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) VALUES ('
        + `(SELECT MAX(id) FROM seeded), ${index}, ${quote(row.stableId ?? `row-${index}`)}, ${quote(row.source ?? 'system')}, `
        + `${Number(row.startMs ?? index * 1000)}, ${Number(row.endMs ?? index * 1000 + 900)}, `
        + `${Number(row.ts ?? recording.startedAt)}, ${quote(row.speaker)}, ${quote(row.text)});`);
    });
    (recording.labels || []).forEach((label, index) => {
      statements.push(`INSERT INTO session_labels(session_id, label, created_at) VALUES ((SELECT MAX(id) FROM seeded), ${quote(label)}, ${index});`);
    });
  }
  statements.push('SELECT id FROM seeded ORDER BY rowid;', 'COMMIT;');
  return sql(database, statements.join('\n')).trim().split('\n').filter(Boolean).map(Number);
}

// Writes one finished recording with `rows` generated rows (three system speakers and the microphone
// in turn, four seconds apart) and answers its id; for large transcripts.
export function seedRecordingRows(database, { startedAt, title, rows }) {
  return Number(sql(database, `BEGIN;
INSERT INTO sessions(started_at, ended_at, title) VALUES (${Number(startedAt)}, ${Number(startedAt) + 3600}, ${quote(title)});
CREATE TEMP TABLE seeded_one AS SELECT last_insert_rowid() AS id;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${Number(rows)})
INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text)
SELECT (SELECT id FROM seeded_one), i, 'gen-' || i, CASE WHEN i % 4 = 3 THEN 'microphone' ELSE 'system' END,
       i * 4000, i * 4000 + 3500, ${Number(startedAt)} + i * 4,
       CASE WHEN i % 4 = 3 THEN 'Me' ELSE 'S' || (i % 4 + 1) END,
       'Generated row ' || i || ': a sentence of ordinary length about the quarterly plan and its open questions.'
  FROM n;
SELECT id FROM seeded_one;
COMMIT;`).trim());
}

// Rows seeded behind the application's back are read once a commit of its own tells its search worker the
// queue changed (nothing else writes its database; the idle worker reads nothing until then): renaming
// a seeded recording to its own name through the page's command is one. Resolves once every recording
// is in the index.
export async function indexSeeded(page, database, recordingId) {
  const title = sql(database, `SELECT title FROM sessions WHERE id = ${Number(recordingId)};`).trim();
  await page.evaluate(({ sessionId, title: same }) => window.__CORVALUNE__.invoke('rename_session', { sessionId, title: same }),
    { sessionId: Number(recordingId), title });
  return waitFor(() => page.evaluate(() => window.__CORVALUNE__.invoke('storage_state')),
    (state) => state.search_ready && state.search_pending_sessions === 0, 'the seeded recordings indexed', scaled(60_000));
}

// Polls `read` until `accept` holds for its answer, or fails after the deadline with the last answer.
// Looks again soon at first and then less often: each look is a round trip to the page or a database
// process, and on a small machine frequent looks take the time the application needs to get there.
export async function waitFor(read, accept, what, ms = DEADLINE_MS) {
  const deadline = Date.now() + ms;
  let last;
  let pause = 25;
  for (;;) {
    last = await read();
    if (accept(last)) return last;
    if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(last)}`);
    await new Promise((resolve) => setTimeout(resolve, pause));
    pause = Math.min(pause * 2, 250);
  }
}

// The refusal of a model change while the model is at work.
export const MODEL_BUSY = 'Wait for the current local AI request or model setup to finish before changing models.';

// Chooses the local AI provider through the page's bridge. A meeting's summary and title, the memory of an
// imported meeting or the model's setup may still be running on the model, and a change waits for them:
// the choice is asked again until the model is free, and any other refusal fails at once.
export async function chooseProvider(page, provider) {
  const answer = await waitFor(() => page.evaluate((chosen) => window.__CORVALUNE__.invoke('set_llm_provider', { provider: chosen })
    .then(() => ({ ok: true }), (error) => ({ ok: false, error: String(error) })), provider),
  (value) => value.ok || value.error !== MODEL_BUSY, 'the model free to change', 3 * DEADLINE_MS);
  if (!answer.ok) throw new Error(`choosing ${provider}: ${answer.error}`);
}

// The page's two-press buttons stay armed for three seconds after the first press (some for longer:
// `armedMs`).
const ARMED_MS = 3000;

// Presses a two-press button: the first press arms it (its text becomes `armed`), the second confirms.
// On a machine so loaded that more than the armed time passed between a press and the next look at the
// button, it may have disarmed itself before it was read, or the later press may have armed it again; only
// then is it pressed once more, so a press that never arms and a confirmation that never comes still fail.
export async function pressTwice(locator, armed, armedMs = ARMED_MS) {
  let armedFrom = Date.now();
  await locator.click();
  const shown = async () => (await locator.allTextContents())[0];
  for (let press = 0, text = await shown(); text !== armed; press += 1, text = await shown()) {
    if (Date.now() - armedFrom <= armedMs || press === 3) {
      throw new Error(`the first press did not arm the button: ${JSON.stringify(text)}`);
    }
    armedFrom = Date.now();
    await locator.click();
  }
  for (let press = 0; press < 3; press += 1) {
    const pressedAt = Date.now();
    await locator.click();
    const rearmed = (await shown()) === armed;
    if (!rearmed || Date.now() - armedFrom <= armedMs) return;
    armedFrom = pressedAt;
  }
}
