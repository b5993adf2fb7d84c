// Meeting chat in the real application: the stand-in's demo meeting is recorded while live assistance
// follows the agenda written for its calendar meeting, then the opened meeting's chat renames a speaker
// in the summary (undone from the summary panel) and in the transcript, writes a shorter summary as a
// proposal that is reviewed against the current one, applied and undone, hands a question to Discover,
// which answers it with a citation, and takes a document through the file dialog and removes it again.
// The stand-in's built-in model answers from a reply book.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, TEST_TIMEOUT_MS, waitInPage } from './harness.mjs';
import { chooseProvider, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DISCOVER_BOOK = path.resolve(here, '..', '..', 'standins', 'capture_service', 'books', 'discover-demo.json');
const QUESTION = 'Who takes the screenshots, and by when?';
const INTENT = 'Decide whether the owner\'s request explicitly asks';
const ACTION = 'Choose exactly one meeting edit tool';
const AGENDA = '# Release review\n\n## To cover\n\n- Screenshots for the documentation\n';
const TRACKING = '- Screenshots for the documentation: the owner takes them by Friday.';
const SUMMARY = '## Actions\n- Speaker 2 closes the checklist for today [T6]\n- Speaker 2 confirms the signed installer [T3]';

const discoverReplies = JSON.parse(fs.readFileSync(DISCOVER_BOOK, 'utf8')).llm.replies;

const replies = {
  llm: {
    replies: [
      // Live assistance following the agenda.
      { system_prefix: 'You are given an agenda and one span', text: '- Nothing on the agenda yet.' },
      { system_prefix: 'You are helping somebody keep a meeting on track.', user_contains: 'Screenshots for the documentation', text: TRACKING },
      // The saved summary and title of the demo meeting.
      { system_prefix: 'You are given summaries of consecutive spans', text: SUMMARY },
      { system_prefix: 'Summarize a meeting transcript.', text: SUMMARY },
      { system_prefix: 'You name a meeting recording.', text: 'Release review' },
      // Meeting chat: a rename in the summary, a rename in the transcript, a shorter summary, a question.
      { consumer: 'discover', system_prefix: INTENT, user_contains: 'Rename Speaker 2', text: '{"editing":true}' },
      { consumer: 'discover', system_prefix: ACTION, user_contains: 'in the transcript',
        text: '{"action":"rename_speaker","old_name":"Speaker 2","new_name":"Dana","needs_transcript_evidence":false}' },
      { consumer: 'discover', system_prefix: ACTION, user_contains: 'Rename Speaker 2', after_ms: 1500,
        text: '{"action":"replace_summary_text","old_name":"speaker 2","new_name":"Dana","needs_transcript_evidence":false}' },
      { consumer: 'discover', system_prefix: INTENT, user_contains: 'shorter', text: '{"editing":true}' },
      { consumer: 'discover', system_prefix: ACTION, user_contains: 'shorter',
        text: '{"action":"revise_summary","old_name":null,"new_name":null,"needs_transcript_evidence":false}' },
      { consumer: 'discover', system_prefix: 'Select up to 3 short exact excerpts', user_contains: 'shorter',
        text: '{"excerpts":[{"key":"T3_0","quote":"the build is green"}]}', times: 1 },
      { consumer: 'discover', system_prefix: 'Select up to 3 short exact excerpts', text: '{"excerpts":[]}' },
      { consumer: 'discover', system_prefix: 'Return the complete revised meeting summary', text: '## Actions\n- The build is green [S1].' },
      // The meeting's agenda is one of its documents: read with the transcript, it holds no finding.
      { consumer: 'discover', system_prefix: 'Plan source', user_contains: QUESTION, text: '{"mode":"full","transcripts":true}' },
      { consumer: 'discover', system_prefix: 'Select source', user_contains: QUESTION, text: '{"ids":[],"more":false}' },
      ...discoverReplies,
    ],
  },
};

const invoke = (page, name, args) => page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a).then(
  (value) => ({ ok: true, value }),
  (error) => ({ ok: false, error: String(error) }),
), [name, args]);

async function send(page, text) {
  // The chat shows with the Summary tab, never beside the transcript.
  if (await page.locator('body.meeting-transcript').count()) await page.click('#meeting-tab-summary');
  await page.waitForSelector('#meeting-composer-dock #discover-submit:not([disabled])', { timeout: 2 * DEADLINE_MS });
  await page.fill('#discover-question', text);
  await page.press('#discover-question', 'Enter');
}

const turnStatuses = (page) => page.evaluate(() => Array.from(
  document.querySelectorAll('#discover-result .meeting-edit-turn .meeting-edit-status'),
  (node) => node.textContent.trim().replace(/\s+/g, ' '),
));

const summaryText = (page) => textOf(page, 'section.saved-session-summary');

// Types `text` over the composer where the meeting shows it, in one step of the page, as a person's
// typing lands: the reply to a request may repaint the meeting at any moment, and a step split in two
// (focus, then the keys) would send its keys nowhere while the meeting reloads.
const typeInComposer = (page, text) => waitInPage(page, (typed) => {
  const field = document.querySelector('#meeting-composer-dock #discover-question');
  if (!field || field.disabled) return false;
  field.focus();
  field.select();
  return document.execCommand('insertText', false, typed) && field.value === typed;
}, text, { timeout: DEADLINE_MS });

// Discover's run states that end a run.
const ENDED = ['answered', 'clarifying', 'exhausted', 'cancelled', 'failed'];

describe('meeting chat on the demo meeting', { timeout: 8 * TEST_TIMEOUT_MS }, () => {
  let app;
  let page;
  let recording;

  before(async () => {
    app = await startRecordingApp({ env: { CORVALUNE_CAPTURE_SPEED: '4' }, replies });
    page = app.page;
  });
  after(async () => {
    await app?.close();
  });

  test('live assistance follows the agenda written for the recording\'s meeting', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    // The built-in model answers from the reply book; Discover and meeting chat need it chosen.
    await chooseProvider(page, 'built_in');
    const saved = await invoke(page, 'save_agenda', { eventKey: 'release-review', text: AGENDA, expected: null });
    assert.deepEqual(saved, { ok: true, value: null });
    const state = await invoke(page, 'agenda_state', { eventKey: 'release-review' });
    assert.equal(state.value.text, AGENDA.trim());
    assert.equal(state.value.exists, true);

    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count >= 1, 'the first demo line');
    // The recording is the calendar meeting's: its agenda is the one live assistance follows.
    sql(app.database, "UPDATE sessions SET calendar_key = 'release-review', calendar_title = 'Release review' WHERE ended_at IS NULL;");
    assert.equal((await invoke(page, 'set_live_assistance', { mode: 'agenda' })).ok, true);
    await waitFor(async () => (await invoke(page, 'summary_state')).value, (value) => value && value.agenda === TRACKING,
      'the agenda tracking', 3 * DEADLINE_MS);

    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines', 3 * DEADLINE_MS);
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: 3 * DEADLINE_MS });
    recording = Number(sql(app.database, 'SELECT id FROM sessions WHERE ended_at IS NOT NULL;').trim());
    assert.equal((await invoke(page, 'set_live_assistance', { mode: 'off' })).ok, true);
    // The meeting context shows the agenda of the recording's meeting.
    const context = await invoke(page, 'meeting_context', { sessionId: recording });
    assert.equal(context.value.agenda, AGENDA);
  });

  test('a rename in the summary is made at once and undone from the summary panel', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => summaryText(page), (text) => (text || '').includes('Speaker 2 closes the checklist'), 'the saved summary', 3 * DEADLINE_MS);
    await page.waitForSelector('#meeting-composer-dock #discover-question', { timeout: DEADLINE_MS });
    await page.waitForSelector('body.meeting-conversation');

    await send(page, 'Rename Speaker 2 to Dana');
    // Sending cleared the composer at once; what is typed while the request runs stays.
    assert.equal(await page.inputValue('#discover-question'), '');
    await typeInComposer(page, 'Typed while it ran');
    await waitFor(() => turnStatuses(page), (lines) => lines.includes('Renamed Speaker 2 to Dana in the summary.'), 'the rename turn', 3 * DEADLINE_MS);
    // The meeting is shown again with the renamed summary; the composer keeps the text and the focus.
    await waitFor(() => summaryText(page), (text) => (text || '').includes('Dana closes the checklist') && (text || '').includes('Dana confirms'),
      'every occurrence renamed');
    await page.waitForSelector('#meeting-composer-dock #discover-question');
    assert.equal(await page.inputValue('#discover-question'), 'Typed while it ran');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'discover-question');
    // The transcript keeps its labels: only the summary was asked for.
    assert.equal(sql(app.database, `SELECT count(*) FROM utterances WHERE session_id = ${recording} AND speaker = 'Dana';`).trim(), '0');

    await page.click('.summary-undo');
    await waitFor(() => summaryText(page), (text) => (text || '').includes('Speaker 2 closes the checklist'), 'the summary restored');
  });

  test('a rename in the transcript renames every row of the label', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    // The demo's second speaker, under whichever form its label was stored.
    const label = sql(app.database, `SELECT speaker FROM utterances WHERE session_id = ${recording} AND source = 'system' AND speaker IN ('Speaker 2', 'S2') LIMIT 1;`).trim();
    const before = Number(sql(app.database, `SELECT count(*) FROM utterances WHERE session_id = ${recording} AND speaker = '${label}';`).trim());
    assert.ok(before >= 2, `rows of Speaker 2: ${before}`);
    await send(page, 'Rename Speaker 2 to Dana in the transcript');
    await waitFor(() => sql(app.database, `SELECT count(*) FROM utterances WHERE session_id = ${recording} AND speaker = 'Dana';`).trim(),
      (count) => Number(count) === before, 'the renamed rows', 3 * DEADLINE_MS);
    assert.equal(sql(app.database, `SELECT count(*) FROM utterances WHERE session_id = ${recording} AND speaker = '${label}';`).trim(), '0');
    await waitFor(() => turnStatuses(page), (lines) => lines.some((line) => line.startsWith('Renamed Speaker 2 to Dana in this recording')),
      'the speaker rename turn', 3 * DEADLINE_MS);
  });

  test('a shorter summary is proposed, compared with the current one, applied and undone', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    await send(page, 'Make the summary shorter');
    const card = page.locator('#discover-result .meeting-draft-card');
    await card.first().waitFor({ timeout: 3 * DEADLINE_MS });
    assert.match(await card.first().textContent(), /The build is green/);
    await card.first().locator('.meeting-draft-review').click();
    await page.waitForSelector('#meeting-summary-editor', { timeout: DEADLINE_MS });
    assert.equal(await textOf(page, '.summary-editor-label'), 'Proposed summary');
    assert.match(await textOf(page, 'details.summary-current-comparison'), /Speaker 2 closes the checklist/);
    await page.click('.summary-save');
    await waitFor(() => summaryText(page), (text) => (text || '').includes('The build is green') && !(text || '').includes('closes the checklist'),
      'the applied proposal');
    const turns = await invoke(page, 'meeting_chat_turns', { sessionId: recording });
    assert.equal(turns.value.at(-1).state, 'applied');

    await page.click('.summary-undo');
    await waitFor(() => summaryText(page), (text) => (text || '').includes('Speaker 2 closes the checklist'), 'the summary before the proposal');
  });

  test('a question about the meeting is answered by Discover with a citation', { timeout: 3 * TEST_TIMEOUT_MS }, async () => {
    await send(page, QUESTION);
    await waitFor(() => page.evaluate(() => Array.from(document.querySelectorAll('#discover-result .discover-chip'), (chip) => chip.textContent.trim())),
      (chips) => chips.includes('[1]'), 'the cited answer', 6 * DEADLINE_MS);
    const run = Number(sql(app.database, 'SELECT max(id) FROM research_runs;').trim());
    // The answer shows while the run still checks it: its state is read once the run has ended.
    const state = await waitFor(() => sql(app.database, `SELECT state FROM research_runs WHERE id = ${run};`).trim(),
      (value) => ENDED.includes(value), 'the end of the run', 2 * DEADLINE_MS);
    assert.equal(state, 'answered');
    const scope = sql(app.database, `SELECT scope_kind || ' ' || scope_sessions FROM research_runs WHERE id = ${run};`).trim();
    // The meeting's own recording is its chat's selection, read in full.
    assert.equal(scope, `selected [${recording}]`);
    // The question became the run: no chat turn keeps it.
    const turns = await invoke(page, 'meeting_chat_turns', { sessionId: recording });
    assert.equal(turns.value.some((turn) => turn.instruction === QUESTION), false);
  });

  test('a document attached through the file dialog joins the meeting context and is removed', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    const notes = path.join(app.env.HOME, 'release-notes.md');
    fs.writeFileSync(notes, '# Release notes\n\n- Screenshots are due on Friday.\n');
    await page.waitForSelector('#meeting-composer-dock #meeting-chat-attach:not([disabled])', { timeout: DEADLINE_MS });
    await page.click('#meeting-chat-attach');
    const overlay = page.locator('[data-corvalune-dialog]');
    await overlay.waitFor({ timeout: DEADLINE_MS });
    await overlay.locator('[data-corvalune-dialog-path]').fill(notes);
    await overlay.locator('[data-corvalune-dialog-ok]').click();
    const chip = page.locator('#meeting-chat-attachments .meeting-chat-chip', { hasText: 'release-notes.md' });
    await chip.waitFor({ timeout: 3 * DEADLINE_MS });
    const listed = page.locator('#meeting-context-panel .meeting-context-documents pre');
    assert.match(await listed.first().textContent(), /Screenshots are due on Friday/);
    const context = await invoke(page, 'meeting_context', { sessionId: recording });
    assert.deepEqual(context.value.documents.map((document) => document.name), ['release-notes.md']);
    assert.equal(context.value.agenda, AGENDA);

    await chip.getByRole('button', { name: 'Remove release-notes.md' }).click();
    await chip.waitFor({ state: 'detached', timeout: DEADLINE_MS });
    assert.equal(await page.locator('#meeting-context-panel .meeting-context-documents').count(), 0);
    assert.equal(sql(app.database, `SELECT count(*) FROM meeting_documents WHERE session_id = ${recording};`).trim(), '0');
  });
});
