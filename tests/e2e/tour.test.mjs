// The README's "Try it" tour with the reply book it names, every step in the README's order in one
// application: in a fresh data folder with the desktop calendar holding today's and tomorrow's "Scripted
// release checklist review", created as the README asks, the built-in model is ready, the demo meeting is
// recorded with live translation and follow-up detection on and the live summary switched on once its
// lines are there; then each step shows what the README promises: the meeting's title, summary and
// follow-up with its owner and day, the meeting chat's rename and edits, a workflow run over the renamed
// meeting, the demo history imported through Settings and each of the Chats questions answered as checked
// with its first citation opening its line (the launch plan attached through the file dialog), and the
// briefing on tomorrow's Upcoming card with a link to the demo meeting. Every model request of the tour
// must find its reply: the stand-in writes the ones it could not answer to a file, which stays empty. The
// layout holds while tabs change after a meeting was opened.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, TEST_TIMEOUT_MS, unansweredRequests } from './harness.mjs';
import { icsTime, privateCalendarBus } from './private_calendar_bus.mjs';
import { connectDesktopCalendar, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';
import { askDocument, askRoute, importLaunchHistory, ROUTES, TOUR } from './tour_chats.mjs';

const TITLE = 'Scripted release checklist review';
const SLOW = 120_000;
const MINUTE = 60_000;

// Today's meeting, going on while the demo is recorded, and tomorrow's, with the same title and people,
// as the README asks the person to create them in Evolution: a video meeting address as the location, the
// person as organizer under the address of Evolution's mail account (ACCOUNT, which Evolution writes as
// the organizer when an attendee is added) and one attendee with an e-mail address.
const ACCOUNT = 'me@example.com';
function tourCalendar() {
  const stamp = icsTime(Date.now());
  const event = (uid, at) => ['BEGIN:VEVENT', `UID:${uid}`, `DTSTAMP:${stamp}`, `DTSTART:${icsTime(at)}`,
    `DTEND:${icsTime(at + 60 * MINUTE)}`, `SUMMARY:${TITLE}`, 'LOCATION:https://meet.google.com/abc-defg-hij',
    `ORGANIZER;CN=Me:mailto:${ACCOUNT}`, 'ATTENDEE;CN=Dana;PARTSTAT=ACCEPTED:mailto:dana@example.com',
    'END:VEVENT'].join('\r\n');
  const now = Date.now();
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune tests//EN',
    event('tour-today@example.com', now - 5 * MINUTE), event('tour-tomorrow@example.com', now + 24 * 60 * MINUTE),
    'END:VCALENDAR', ''].join('\r\n');
}

describe('the tour of the README with its reply book', () => {
  let bus;
  let app;
  let page;
  let folder;
  let unanswered;
  let recording;
  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-tour-'));
    unanswered = path.join(folder, 'unanswered.jsonl');
    bus = await privateCalendarBus(tourCalendar(), { identity: ACCOUNT });
    app = await startRecordingApp({
      env: {
        ...(bus?.appEnv ?? {}),
        CORVALUNE_OLLAMA_URL: 'http://127.0.0.1:9',
        CORVALUNE_CAPTURE_SPEED: '2',
        CORVALUNE_CAPTURE_REPLIES: TOUR,
        CORVALUNE_CAPTURE_UNANSWERED: unanswered,
      },
    });
    page = app.page;
  });
  after(async () => {
    try {
      await app?.close();
    } finally {
      await bus?.stop();
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

  const invoke = (name, args) => page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a), [name, args]);
  const asked = () => unansweredRequests(unanswered)
    .map((r) => `${r.consumer} · ${r.system.slice(0, 80)} · ${r.user.slice(0, 300)}`);
  const headVisible = () => page.evaluate(() => {
    const head = document.querySelector('.page-head');
    return Boolean(head && head.checkVisibility() && document.getElementById('page-title').textContent.trim());
  });
  const summaryText = () => textOf(page, '#meeting-panel-summary .saved-session-summary-body');
  const editStatuses = () => page.evaluate(() => Array.from(
    document.querySelectorAll('#discover-result .meeting-edit-turn .meeting-edit-status'),
    (node) => node.textContent.trim().replace(/\s+/g, ' ')));
  const openMeeting = async () => {
    await page.click('#tabs [data-tab="history"]');
    if (!(await page.locator('body.history-detail').count())) {
      await page.locator('#history .session-title', { hasText: TITLE }).first().click();
      await page.waitForSelector('body.tab-history.history-detail');
    }
    if (await page.locator('body.meeting-transcript').count()) await page.click('#meeting-tab-summary');
  };
  const askMeetingChat = async (text) => {
    await openMeeting();
    await page.waitForSelector('#meeting-composer-dock #discover-submit:not([disabled])', { timeout: SLOW });
    await page.fill('#discover-question', text);
    await page.press('#discover-question', 'Enter');
  };

  test('before the tour: the desktop calendar with today\'s and tomorrow\'s meeting is connected', { timeout: TEST_TIMEOUT_MS }, async (t) => {
    if (!bus) return t.skip('the desktop calendar service is not installed');
    await connectDesktopCalendar(page, (text) => text.startsWith('Connected'));
    // Today's meeting is going on: its reminder floats over the page, and Not now answers it.
    await page.waitForSelector('#calendar-dialog[open]', { timeout: DEADLINE_MS });
    await page.click('#calendar-dialog-later');
    await page.waitForSelector('#calendar-dialog:not([open])', { state: 'attached' });
    await page.click('[data-settings-back]');
    await page.click('#tabs [data-tab="history"]');
    await waitFor(() => page.locator('#upcoming-list .meeting-card-title').allTextContents(),
      (titles) => titles.filter((title) => title === TITLE).length === 2, 'today\'s and tomorrow\'s meeting');
  });

  test('steps 1-3: translation and follow-up detection on, the demo recorded, its live summary shown', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    // 1. Settings › Local AI: the built-in model is ready; live translation into Chinese.
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="local-ai"]');
    await waitFor(() => page.evaluate(() => [document.getElementById('llm-provider-name').value,
      document.getElementById('llm-provider-status').textContent]),
    ([provider, status]) => provider === 'built_in' && status.startsWith('Built-in model ready'), 'the built-in model ready');
    await page.waitForSelector('#translation-card:not([hidden]) #translation-language:not([disabled])');
    await page.selectOption('#translation-language', 'chinese-simplified');
    await waitFor(() => page.textContent('#translation-status'), (text) => text.startsWith('Chinese (Simplified) selected'),
      'the translation language chosen');
    await page.click('[data-settings-back]');
    // 2. Follow-ups: automatic detection on.
    await page.click('#tabs [data-tab="action-items"]');
    await page.waitForSelector('#workflow-status:not(:empty)');
    await page.click('label:has(#meeting-followups-enabled)');
    await waitFor(() => invoke('workflow_state'), (view) => view.settings.detect_followups === true, 'detection switched on');

    // 3. Meetings: record; once the six lines are there, the live summary from the window menu.
    await page.click('#tabs [data-tab="history"]');
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines', SLOW);
    // Each of the six lines with its translation.
    await waitFor(() => page.locator('#list .transcript-paragraph').evaluateAll((items) => items.map((item) =>
      item.querySelector('.translation-text')?.textContent.trim() ?? '')),
    (texts) => texts.length === 6 && texts.every(Boolean) && texts[4].includes('我会在周五前完成截图'), 'the six translated lines', SLOW);
    await page.click('#window-menu-button');
    await waitFor(() => page.locator('[data-live-assistance="summary"]').isEnabled(), Boolean, 'the Summary choice');
    await page.click('[data-live-assistance="summary"]');
    await page.keyboard.press('Escape');
    await waitFor(() => textOf(page, '#running-summary-body'), (text) => (text || '').includes('Me takes the new documentation screenshots by Friday'),
      'the running summary of the six lines', SLOW);
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: DEADLINE_MS });
    recording = Number(sql(app.database, 'SELECT max(id) FROM sessions WHERE ended_at IS NOT NULL;').trim());
    assert.deepEqual(asked(), []);
  });

  test('step 4: the meeting page shows the title, summary and follow-up, which the Follow-ups tab lists', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    await waitFor(() => textOf(page, '#history .transcript-title'), (text) => text === TITLE, 'the title', SLOW);
    // The meeting's chat, docked while the recording had no title yet, names it as the header does.
    await waitFor(() => textOf(page, '#discover-scope-note-text .discover-scope-link'), (text) => text === TITLE,
      'the chat\'s scope named by the title');
    await page.waitForSelector('#meeting-panel-summary .saved-session-summary-body', { timeout: SLOW });
    assert.match(await summaryText(), /screenshots by Friday/);
    await waitFor(() => invoke('workflow_state'), (view) => !view.busy, 'detection to finish', SLOW);
    // The promise of demo line 5 with who takes it and by when, on the meeting page and in Follow-ups.
    const promise = (text) => text.includes('Take the documentation screenshots') && /\bMe\b/.test(text) && text.includes('Friday');
    await waitFor(() => page.locator('#session-action-items li').allTextContents(), (items) => items.some(promise),
      'the follow-up on the meeting page', SLOW);

    await page.click('#tabs [data-tab="action-items"]');
    await waitFor(() => page.locator('#workflow-review-inbox .wf-action-item').allTextContents(),
      (items) => items.some(promise), 'the follow-up in the tab', SLOW);
    for (const tab of ['action-items', 'discover', 'people', 'role-workflows']) {
      await page.click(`#tabs [data-tab="${tab}"]`);
      assert.equal(await headVisible(), true, `the page header of ${tab} after a meeting was opened`);
    }
    assert.deepEqual(asked(), []);
  });

  test('step 5: the meeting chat renames Speaker 2, shortens the summary and hands the follow-up on', { timeout: TEST_TIMEOUT_MS * 3 }, async () => {
    await openMeeting();
    const margin = await page.evaluate(() => getComputedStyle(document.body).marginTop);
    assert.equal(margin, '0px', 'the meeting chat does not move the page');
    await askMeetingChat('Rename Speaker 2 to Dana');
    await waitFor(() => sql(app.database, `SELECT count(*) FROM utterances WHERE session_id = ${recording} AND speaker = 'Dana';`).trim(),
      (count) => Number(count) === 2, 'the renamed speaker in the store', SLOW);
    // The meeting's transcript names Dana where it named Speaker 2.
    await page.click('#meeting-tab-transcript');
    await waitFor(() => page.locator('#history .transcript-paragraph .paragraph-speaker').allTextContents(),
      (names) => names.filter((name) => name === 'Dana').length === 2 && !names.includes('Speaker 2'), 'the transcript naming Dana', SLOW);
    await page.click('#tabs [data-tab="people"]');
    // The renamed speaker is the invitee of that name: one person, with the address of the invitation.
    const people = await waitFor(() => page.locator('#people .people-name').allTextContents(),
      (names) => names.includes('Dana · dana@example.com'), 'the renamed speaker among the people', SLOW);
    assert.equal(people.filter((name) => name.startsWith('Dana')).length, 1, people.join(' | '));

    await askMeetingChat('Make the summary shorter');
    const card = page.locator('#discover-result .meeting-draft-card');
    await card.first().waitFor({ timeout: SLOW });
    await card.first().locator('.meeting-draft-review').click();
    await page.waitForSelector('#meeting-summary-editor', { timeout: DEADLINE_MS });
    assert.equal((await textOf(page, '.summary-save')).trim(), 'Apply changes');
    await page.click('.summary-save');
    await waitFor(summaryText, (text) => (text || '').includes('screenshots by Friday') && !(text || '').includes('installer'),
      'the shorter summary', SLOW);
    // The chat turn that offered the proposal says at once what became of it, never a blank turn.
    assert.deepEqual(await page.locator('#discover-result .meeting-edit-turn .meeting-edit-status').evaluateAll((statuses) =>
      statuses.filter((status) => !status.textContent.trim()).length), 0);
    await waitFor(() => page.locator('#discover-result .meeting-edit-turn .meeting-edit-status').allTextContents(),
      (lines) => lines.includes('Summary changes applied.'), 'the applied proposal in its chat turn');

    await askMeetingChat('Give the screenshots follow-up to Dana');
    await waitFor(editStatuses, (lines) => lines.some((line) => line.startsWith('Follow-ups saved: 0 added, 1 updated.')
      && line.includes('Take the documentation screenshots · Dana')), 'the follow-up handed to Dana', SLOW);
    // The follow-up itself now names Dana as its owner, on the meeting page and in Follow-ups.
    const handed = (text) => text.includes('Take the documentation screenshots') && text.includes('Dana') && !/\bMe\b/.test(text);
    await waitFor(() => page.locator('#session-action-items li').allTextContents(), (items) => items.some(handed),
      'the follow-up owned by Dana on the meeting page', SLOW);
    await page.click('#tabs [data-tab="action-items"]');
    await waitFor(() => page.locator('#workflow-review-inbox .wf-action-item').allTextContents(), (items) => items.some(handed),
      'the follow-up owned by Dana in Follow-ups', SLOW);
    assert.deepEqual(asked(), []);
  });

  test('step 6: a workflow run over the renamed meeting finds the promise and waits for its review', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    await page.click('#tabs [data-tab="role-workflows"]');
    await page.click('.wf-head button:has-text("New workflow")');
    await page.locator('.wf-library-row', { hasText: 'Meeting report' }).locator('button', { hasText: 'Use template' }).click();
    await page.locator('.wf-toolbar button', { hasText: /^Save$/ }).click();
    await waitFor(() => textOf(page, '.wf-save-state'), (text) => text === 'Saved', 'the recipe saved');
    // Run workflow waits for the meeting it runs over.
    const runButton = page.locator('.wf-toolbar button', { hasText: 'Run workflow' });
    assert.equal(await runButton.isDisabled(), true, 'no meeting chosen yet');
    const chooser = page.locator('select.wf-meeting');
    const labels = await chooser.locator('option').allTextContents();
    assert.ok(labels.includes(TITLE), labels.join(' | '));
    await chooser.selectOption({ label: TITLE });
    await runButton.click();
    const ended = await waitFor(() => textOf(page, '.wf-run-status strong'), (text) => /Completed|Awaiting approval|Failed/.test(text || ''),
      'the run ended', SLOW);
    const run = sql(app.database, 'SELECT * FROM workflow_runs ORDER BY id DESC LIMIT 1;');
    assert.equal(ended, 'Awaiting approval', run);
    assert.match(run, /I will take the screenshots by Friday/);
    // What the run found, shown where it waits for its review: the promise of demo line 5.
    await page.click('.wf-run-status .wf-approval summary');
    assert.match(await textOf(page, '.wf-run-status .wf-approval'), /screenshots/);
    // Follow-ups lists the run under the meeting it read, not as a bare "Meeting report".
    await page.click('#tabs [data-tab="action-items"]');
    const report = page.locator('#workflow-review-inbox .wf-inbox-row', { hasText: 'Meeting report' }).first();
    await waitFor(() => report.locator('.wf-inbox-state').textContent().catch(() => ''), (line) => line.includes(TITLE),
      'the run named by its meeting');
    assert.deepEqual(asked(), []);
  });

  test('step 7: the launch history imported, Chats answers each question as checked, its first citation at its line', { timeout: TEST_TIMEOUT_MS * 12 }, async (t) => {
    await importLaunchHistory(page);
    for (const route of ROUTES) {
      await t.test(route.question, async () => {
        await askRoute(page, app.database, route);
        assert.deepEqual(asked(), []);
      });
    }
    await t.test('With Attach file: where the launch event is streamed from, according to the launch plan', async () => {
      await askDocument(page, app.database);
      assert.deepEqual(asked(), []);
    });
  });

  test('step 8: tomorrow\'s meeting gets a briefing of the demo meeting on its Upcoming card', { timeout: TEST_TIMEOUT_MS * 3 }, async (t) => {
    if (!bus) return t.skip('the desktop calendar service is not installed');
    await page.click('#tabs [data-tab="history"]');
    if (await page.locator('body.history-detail').count()) await page.click('.transcript-nav button[aria-label^="Back"]');
    const tomorrow = await waitFor(() => page.evaluate((wanted) => {
      const cards = Array.from(document.querySelectorAll('#upcoming-list .meeting-card'))
        .filter((card) => card.querySelector('.meeting-card-title').textContent === wanted);
      return cards.length ? cards.at(-1).dataset.key : null;
    }, TITLE), Boolean, 'tomorrow\'s card');
    const card = page.locator(`details.meeting-briefing[data-event-key="${tomorrow}"]`);
    await waitFor(() => card.evaluate((node) => !node.hidden).catch(() => false), Boolean, 'the briefing', 3 * SLOW);
    await card.locator('summary').click();
    assert.match(await card.locator('.meeting-briefing-previous').textContent(), new RegExp(`^${TITLE} · `));
    const ready = await waitFor(() => invoke('meeting_briefing', { eventKey: tomorrow, retry: false, language: 'en' }),
      (view) => view.status === 'ready' && view.discussion, 'the briefing with its discussion', 3 * SLOW);
    assert.deepEqual(ready.previous.session_ids, [recording]);
    // What the demo meeting discussed, with its sources, is on the card.
    await waitFor(() => card.locator('.meeting-briefing-points li').allTextContents(),
      (points) => points.some((point) => /screenshots/.test(point) && /\bMe\b/.test(point) && /Friday/.test(point)),
      'the discussed points on the card');
    // Its link opens the demo meeting.
    await card.locator('.meeting-briefing-previous').click();
    await waitFor(() => textOf(page, '#history .transcript-title'), (text) => text === TITLE, 'the demo meeting opened from the briefing');
    assert.deepEqual(asked(), []);
  });

  test('after the tour: a renamed meeting is named so in Follow-ups', { timeout: TEST_TIMEOUT_MS }, async () => {
    const renamed = 'Release review, renamed';
    await invoke('rename_session', { sessionId: recording, title: renamed });
    await page.click('#tabs [data-tab="history"]');
    await page.click('#tabs [data-tab="action-items"]');
    const inbox = page.locator('#workflow-review-inbox');
    await waitFor(() => inbox.locator('.wf-inbox-state').allTextContents(),
      (lines) => lines.some((line) => line.includes(renamed)) && !lines.some((line) => line.includes(TITLE)), 'the new title');
    await inbox.locator('.wf-sources summary').first().click();
    const named = await inbox.locator('.wf-sources .link-button').allTextContents();
    assert.ok(named.includes(renamed) && !named.includes(TITLE), named.join(' | '));
  });
});
