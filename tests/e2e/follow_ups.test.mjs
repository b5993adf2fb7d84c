// Follow-ups in the real application with the capture-service stand-in answering the built-in model from
// a reply book: the demo meeting's promise becomes a follow-up owned by its speaker with its deadline and
// the line it came from; a second meeting's request and its acceptance become one follow-up; a failed
// detection is offered for retry; the Follow-ups page dismisses a follow-up and clears its history. The
// owner hands a follow-up on from the meeting's chat, which stands only once the audit authorizes it. A
// decision found by an intent workflow raises the follow-up reminder panel, whose Review opens the
// Follow-ups tab and whose Not now closes it.

import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { scaled, TEST_TIMEOUT_MS, waitInPage } from './harness.mjs';
import { chooseProvider, seedRecordings, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PROMISE = 'I will take the screenshots by Friday';
const REQUEST = 'Can you take the screenshots by Friday?';
const ACCEPTANCE = 'Yes, I will take the screenshots by Friday.';
const HANDOVER = 'Give the screenshots follow-up to Dana and remove its deadline';

// One reply per stage and meeting, told apart by what the request carries.
function replies(keys) {
  const stage = (system_prefix, user_contains, text) => ({ system_prefix, user_contains, text: JSON.stringify(text) });
  const verification = (sourceKey, quote, act, actor, contextKeys = []) => [
    stage('Read canonical transcript evidence', `"key":"${sourceKey}"`, { action_quote: quote, context_keys: contextKeys }),
    stage('Describe the speech act', `"action_evidence":"${quote}"`, { speech_act: act, reference: 'resolved_or_explicit' }),
    stage('Read the performer', `"action_evidence":"${quote}"`, actor),
    stage('Read the timing phrase', `"action_evidence":"${quote}"`, { due_quote: 'by Friday' }),
  ];
  return {
    llm: {
      replies: [
        { system_prefix: 'Summarize a meeting transcript.', text: '## Actions\n- Me takes the new documentation screenshots by Friday' },
        { system_prefix: 'You name a meeting recording.', text: 'Release checklist review' },
        // The demo meeting: line 5 is a promise by "Me".
        stage('Select up to 6 source keys', 'Scripted demo line 5', { sources: [`${keys.demo}:0`] }),
        stage('Create separate LOCAL tasks', 'Scripted demo line 5', {
          changes: [{ title: 'Take the screenshots', text: 'Take the new documentation screenshots.', source_key: `${keys.demo}:0` }],
          has_more: false,
        }),
        ...verification(`${keys.demo}:0`, PROMISE, 'future_promise', { actor_kind: 'self', actor_name: null }),
        // The second meeting: Dana asks, Me accepts; both are proposed and merged into one.
        // Slow enough that the meeting's panel is drawn again while this detection still runs.
        { ...stage('Select up to 6 source keys', REQUEST, { sources: [`${keys.request}:0`, `${keys.acceptance}:0`] }), after_ms: 2000 },
        stage('Create separate LOCAL tasks', REQUEST, {
          changes: [
            { title: 'Take the release screenshots', text: 'Take the screenshots Dana asked for.', source_key: `${keys.request}:0` },
            { title: 'Capture screenshots', text: 'Capture the screenshots.', source_key: `${keys.acceptance}:0` },
          ],
          has_more: false,
        }),
        // Each cites the other as the row that resolves it, so both rest on the same two rows.
        ...verification(`${keys.request}:0`, REQUEST, 'future_request', { actor_kind: 'unspecified', actor_name: null }, [keys.acceptance]),
        ...verification(`${keys.acceptance}:0`, ACCEPTANCE.slice(5, -1), 'future_promise', { actor_kind: 'self', actor_name: null }, [keys.request]),
        stage('Verify follow-up fields', '', { performer_relation: 'stated', timing_relation: 'stated' }),
        stage('Audit ONE proposed local follow-up', '', { relation: 'supported' }),
        stage('Compare TWO already', '', { same_action: true }),
        stage('Audit a consolidated LOCAL', '', { authorized: true }),
        // Asked again, what is left is the follow-up already stored.
        stage('Compare a source-supported new action', '', { relation: 'same_action' }),
        // The third meeting's selection is unreadable: its detection fails.
        { system_prefix: 'Select up to 6 source keys', user_contains: 'nothing readable', text: 'I cannot say.' },
        // The owner hands the demo follow-up to Dana from the meeting's chat: the audit refuses the first
        // attempt and authorizes the second.
        { system_prefix: 'Decide whether the owner\'s request explicitly asks', user_contains: HANDOVER, text: '{"editing":true}' },
        { system_prefix: 'Choose exactly one meeting edit tool', user_contains: HANDOVER,
          text: JSON.stringify({ action: 'update_followups', old_name: null, new_name: null, needs_transcript_evidence: false }) },
        stage('Identify the fields the owner', HANDOVER, { fields: ['owner', 'due'], clears: ['due'], single_item: true }),
        // The follow-up's id names its run, which the store numbers.
        ...[1, 2, 3, 4, 5].map((run) => stage('Update the LOCAL follow-up', `"builder:${run}:task"`, {
          changes: [{ id: `builder:${run}:task`, title: null, text: null, owner: 'Dana', due: '', status: null, source_key: null, quote: null }],
          has_more: false,
        })),
        { ...stage('Audit whether a sparse PATCH', HANDOVER, { authorized: false, duplicate: false }), times: 1 },
        stage('Audit whether a sparse PATCH', HANDOVER, { authorized: true, duplicate: false }),
      ],
    },
  };
}

describe('follow-ups of finished meetings', () => {
  let app;
  // Seeded before the demo meeting is recorded, so that every transcript row's key is known in advance.
  const keys = { request: 'T1', acceptance: 'T2', demo: 'T8' };
  let second;
  let third;
  before(async () => {
    app = await startRecordingApp({ env: { CORVALUNE_CAPTURE_SPEED: '4' }, replies: replies(keys) });
    [second, third] = seedRecordings(app.database, [
      {
        startedAt: 1_700_000_000,
        title: 'Screenshot handover',
        rows: [
          { stableId: 'handover-1', speaker: 'Dana', text: REQUEST, startMs: 0 },
          { stableId: 'handover-2', source: 'microphone', speaker: 'Me', text: ACCEPTANCE, startMs: 3000 },
        ],
      },
      { startedAt: 1_700_100_000, title: 'Unclear call', rows: [{ stableId: 'unclear-1', speaker: 'Sam', text: 'nothing readable here' }] },
    ]);
  });
  after(async () => {
    await app?.close();
  });

  const invoke = (name, args) => app.page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a), [name, args]);
  const followUpRuns = () => Number(sql(app.database, 'SELECT count(*) FROM workflow_runs WHERE workflow_id = 0;').trim());
  const idle = () => waitFor(() => invoke('workflow_state'), (view) => !view.busy, 'detection to finish', scaled(60_000));

  test('the demo meeting\'s promise becomes a follow-up owned by Me, due Friday, linked to line 5', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    const { page } = app;
    // Automatic detection on, from the Follow-ups page.
    await page.click('#tabs [data-tab="action-items"]');
    await page.waitForSelector('#workflow-status:not(:empty)');
    await page.click('label:has(#meeting-followups-enabled)');
    await waitFor(() => invoke('workflow_state'), (view) => view.settings.detect_followups === true, 'detection switched on');

    await page.click('#tabs [data-tab="history"]');
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: scaled(30_000) });
    assert.equal(sql(app.database, "SELECT 'T' || id FROM utterances WHERE stable_id = 'demo-microphone-5';").trim(), keys.demo);

    await waitFor(followUpRuns, (count) => count === 1, 'the follow-up stored', scaled(60_000));
    await idle();
    await page.click('#tabs [data-tab="action-items"]');
    const item = page.locator('#workflow-review-inbox .wf-action-item').first();
    await waitFor(() => item.locator('h4').textContent(), (text) => text === 'Take the screenshots', 'the follow-up in the page');
    assert.equal(await item.locator('.wf-item-status').textContent(), 'To do · Me · by Friday');
    assert.match(await textOf(page, '#workflow-status'), /^Saved one follow-up from /);
    // Renamed since: the line names the meeting as its rows do.
    const detected = (await invoke('workflow_state')).last_detection;
    await invoke('rename_session', { sessionId: detected.session_id, title: 'Renamed demo meeting' });
    await page.click('#tabs [data-tab="action-items"]');
    await waitFor(() => textOf(page, '#workflow-status'), (line) => line === 'Saved one follow-up from Renamed demo meeting.',
      'the line after the rename');
    // Its source is demo line 5, at 0:17; the time opens the recording there.
    await item.locator('details summary').click();
    assert.equal(await item.locator('.wf-source-time').first().textContent(), '0:17');
    assert.match(await item.locator('.wf-source-line span').first().textContent(), /^Scripted demo line 5: I will take the screenshots by Friday\.$/);
    await item.locator('.wf-source-time').first().click();
    await page.waitForSelector('body.tab-history.history-detail');
  });

  test('an owner\'s change request from the meeting chat stands only once its audit authorizes it', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    const { page } = app;
    // Meeting chat runs on the chosen model.
    await chooseProvider(page, 'built_in');
    const demo = Number(sql(app.database, "SELECT session_id FROM utterances WHERE stable_id = 'demo-microphone-5';").trim());
    await page.evaluate((id) => window.dispatchEvent(new CustomEvent('corvalune:open-recording', {
      detail: { sessionId: id, startMs: 0, title: 'Release checklist review' },
    })), demo);
    await page.click('#meeting-tab-summary');
    const itemState = () => textOf(page, '#session-action-items .item-state');
    await waitFor(itemState, (text) => text === 'To do · Me · by Friday', 'the follow-up in the meeting panel', scaled(30_000));
    const turns = () => page.evaluate(() => Array.from(
      document.querySelectorAll('#discover-result .meeting-edit-turn .meeting-edit-status'),
      (node) => node.textContent.trim().replace(/\s+/g, ' '),
    ));
    const send = async () => {
      await page.waitForSelector('#meeting-composer-dock #discover-submit:not([disabled])', { timeout: scaled(60_000) });
      await page.fill('#discover-question', HANDOVER);
      await page.press('#discover-question', 'Enter');
    };

    // Refused by the audit: the turn says so and the follow-up keeps its owner and deadline.
    await send();
    await waitFor(turns, (lines) => lines.some((line) => line.includes(
      'The proposed follow-up did not match your request or transcript evidence. Nothing was changed.')), 'the refused turn', scaled(60_000));
    assert.equal(await itemState(), 'To do · Me · by Friday');

    // Authorized: Dana owns it and the deadline is gone, in the meeting panel and in the store.
    await send();
    await waitFor(itemState, (text) => text === 'To do · Dana', 'the follow-up handed to Dana', scaled(60_000));
    const steps = JSON.parse(sql(app.database, `SELECT steps FROM workflow_runs WHERE session_id = ${demo} AND workflow_id = 0;`));
    assert.equal(steps.task.output.action_item.owner, 'Dana');
    assert.equal(steps.task.output.action_item.due ?? null, null);
    assert.equal(steps.task.output.action_item.title, 'Take the screenshots');
    const states = sql(app.database, `SELECT state FROM meeting_chat_turns WHERE session_id = ${demo} ORDER BY id;`).trim().split('\n');
    assert.deepEqual(states, ['failed', 'applied']);
  });

  test('a second meeting\'s request and its acceptance make one follow-up, and asking again repeats nothing', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    const { page } = app;
    // From the meeting's own Follow-ups panel.
    await page.evaluate((id) => window.dispatchEvent(new CustomEvent('corvalune:open-recording', {
      detail: { sessionId: id, startMs: 0, title: 'Screenshot handover' },
    })), second);
    await page.click('#meeting-tab-summary');
    await page.click('#session-action-items button:has-text("Find follow-ups")');
    // The queued line outlives a redraw of the panel while the detection runs, and goes when it ends.
    const queuedLine = 'Follow-up detection queued. You can keep using Corvalune.';
    const statusLine = () => textOf(page, '#session-action-items .card-status');
    await waitFor(() => invoke('workflow_state'), (view) => view.busy && view.detecting_session === second, 'the detection running');
    const redrawn = await page.evaluate(() => {
      window.dispatchEvent(new CustomEvent('corvalune:workflows-changed'));
      return document.querySelector('#session-action-items .card-status').textContent;
    });
    if ((await invoke('workflow_state')).busy) assert.equal(redrawn, queuedLine);
    await waitFor(followUpRuns, (count) => count === 2, 'the merged follow-up stored', scaled(60_000));
    await waitFor(statusLine, (text) => text === '', 'the queued line gone once the detection ended', scaled(60_000));
    await waitFor(() => page.locator('#session-action-items .item-title').allTextContents(),
      (titles) => titles.length === 1 && titles[0] === 'Take the release screenshots', 'the follow-up in the meeting panel', scaled(30_000));
    assert.equal(await textOf(page, '#session-action-items .item-state'), 'To do · Me · by Friday');
    await idle();
    const state = await invoke('workflow_state');
    assert.deepEqual(state.last_detection, { session_id: second, title: 'Screenshot handover', created: 1, unchecked: 0 });
    const steps = JSON.parse(sql(app.database, `SELECT steps FROM workflow_runs WHERE session_id = ${second};`));
    assert.equal(steps.task.output.action_item.title, 'Take the release screenshots');
    assert.equal(steps.task.output.action_item.owner, 'Me');
    assert.equal(steps.task.output.citations[0].start_ms, 3000);

    await invoke('detect_meeting_followups', { sessionId: second });
    await waitFor(() => invoke('workflow_state'), (view) => !view.busy && view.last_detection.created === 0, 'the second pass', scaled(60_000));
    assert.equal(followUpRuns(), 2);

    await page.click('#tabs [data-tab="action-items"]');
    await waitFor(() => page.locator('#workflow-review-inbox .wf-action-item').count(), (count) => count === 2, 'both follow-ups listed');
  });

  test('a failed detection is retried, a follow-up dismissed and the history cleared from the page', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    const { page } = app;
    // The model is ready and answered nothing usable: the way on is a retry, not Settings.
    const READY_MODEL_FAILED = 'Follow-up detection could not finish. Try again.';
    await page.click('#tabs [data-tab="action-items"]');
    await invoke('detect_meeting_followups', { sessionId: third });
    await waitFor(() => textOf(page, '#workflow-status'), (text) => text === READY_MODEL_FAILED, 'the failure shown', scaled(60_000));
    await page.waitForSelector('#workflow-retry:not([hidden])');
    const asked = (await invoke('workflow_state')).last_detection;
    await page.click('#workflow-retry');
    await waitFor(() => invoke('workflow_state'), (view) => view.status === 'workflow_followup_detection_failed' && !view.busy, 'the retried detection', scaled(60_000));
    assert.deepEqual((await invoke('workflow_state')).last_detection, asked);
    // The meeting's own Follow-ups panel gives the same reason, not "No follow-ups to review.".
    await page.click('#tabs [data-tab="history"]');
    await page.locator('#history .session-title', { hasText: 'Unclear call' }).first().click();
    await page.waitForSelector('body.tab-history.history-detail');
    await waitFor(() => textOf(page, '#session-action-items .settings-copy'),
      (text) => text === READY_MODEL_FAILED, 'the failure in the meeting panel');
    await page.click('.meeting-back');
    await page.click('#tabs [data-tab="action-items"]');

    // Dismiss the first meeting's follow-up.
    const rows = page.locator('#workflow-review-inbox .wf-inbox-row');
    const before = await rows.count();
    // A meeting's one follow-up holds the button that dismisses it, inside its card.
    assert.equal(await rows.last().locator('.wf-action-item button', { hasText: 'Dismiss' }).count(), 1);
    await rows.last().locator('button', { hasText: 'Dismiss' }).click();
    await waitFor(() => rows.count(), (count) => count === before - 1, 'the follow-up dismissed');

    // Clear processed history: two presses.
    await page.click('#workflow-inbox-card details.workflow-history summary');
    await page.click('#workflow-clear');
    assert.equal(await textOf(page, '#workflow-clear'), 'Confirm clear history');
    await page.click('#workflow-clear');
    await waitFor(() => textOf(page, '#workflow-clear'), (text) => text === 'Clear processed history', 'the button back');
    const cleared = await invoke('workflow_state');
    assert.equal(cleared.last_detection, null);
    assert.equal(cleared.status, '');
    assert.equal(cleared.settings.detect_followups, true);
    await page.waitForSelector('#workflow-retry[hidden]', { state: 'attached' });
  });
});

describe('the follow-up reminder panel', () => {
  let app;
  const reminderReplies = {
    llm: {
      replies: [
        { system_prefix: 'Summarize a meeting transcript.', text: '## Decisions\n- A May pilot [T1]' },
        { system_prefix: 'You name a meeting recording.', text: 'Pilot planning' },
        // The speech-acts pass reads the one sentence as a decision; the workflow keeps it.
        { system_prefix: 'Read one finalized meeting transcript packet',
          text: JSON.stringify({ S1: { starts: 'We agreed on', act: 'decision:adopted', responds_to: [], replaces: [] } }) },
        { system_prefix: 'Read one workflow request', text: JSON.stringify({
          decision: true, commitment: false, proposal: false, question: false, requirement: false, objection: false, risk: false, problem: false,
        }) },
        { user_contains: 'Statements:', text: '{"P1":"support"}' },
      ],
    },
  };
  before(async () => {
    app = await startRecordingApp({
      env: { CORVALUNE_CAPTURE_SPEED: '4', CORVALUNE_CAPTURE_SCENARIO: path.join(here, 'fixtures', 'pilot_decision.jsonl') },
      replies: reminderReplies,
    });
  });
  after(async () => {
    await app?.close();
  });

  const invoke = (name, args) => app.page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a), [name, args]);
  const windows = async () => {
    const address = new URL(app.address);
    return (await fetch(`${address.origin}/shell/windows?token=${address.searchParams.get('token')}`)).json();
  };
  const reminderOf = (list) => list.find((w) => w.label === 'follow-up-reminder');
  // Records the one-line meeting and answers the panel it raises, opened as its window shows it.
  async function recordAndOpenPanel() {
    const { page } = app;
    await page.click('#tabs [data-tab="history"]');
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 1, 'the meeting\'s line');
    await page.click('#toggle');
    const listed = await waitFor(windows, reminderOf, 'the follow-up reminder panel', scaled(120_000));
    const panel = await page.context().newPage();
    await panel.goto(reminderOf(listed).url);
    await waitInPage(panel, () => !document.getElementById('review').disabled);
    return panel;
  }

  test('a decision found by an intent workflow raises the panel; Review opens Follow-ups and Not now closes it', { timeout: TEST_TIMEOUT_MS * 3 }, async () => {
    const { page } = app;
    // An intent workflow for every meeting; detection itself stays off, the workflow alone asks for it.
    sql(app.database, `INSERT INTO workflow_definitions(id, revision, graph) VALUES(3, 1, '{"name":"Pilot plan"}');
INSERT INTO workflow_automation(workflow_id, revision, enabled, mode, intent_rule, title_filter, interval_hours, next_due, cursor, graph, intent_condition)
VALUES(3, 2, 1, 'intent', '', '', 0, 0, 0, '{"name":"Pilot plan"}', 'What decisions were made in this meeting?');`);
    const state = await invoke('workflow_state');
    await invoke('set_meeting_followup_detection', { enabled: false, expectedRevision: state.config_revision });

    // The panel names the workflow only, never what was said.
    const first = await recordAndOpenPanel();
    assert.equal(await textOf(first, '#title'), 'Action item ready to review');
    assert.equal(await textOf(first, '#detail'), 'Pilot plan');
    assert.equal(await textOf(first, '#notice'), 'Nothing is sent until you review and confirm it.');
    const suggestions = (await invoke('workflow_state')).suggestions;
    assert.equal(suggestions.length, 1);
    assert.equal(suggestions[0].workflow_name, 'Pilot plan');
    assert.equal(suggestions[0].evidence.stable_id, 'pilot-1');

    // Review: the panel closes and the main window shows Follow-ups.
    await first.click('#review');
    await waitFor(windows, (list) => !reminderOf(list), 'the panel closing');
    await page.waitForSelector('body.tab-action-items');
    await first.close();

    // A second meeting's decision raises it again; Not now closes it and leaves the main window alone.
    await page.click('#tabs [data-tab="history"]');
    const second = await recordAndOpenPanel();
    assert.equal(await textOf(second, '#title'), 'Action item ready to review');
    assert.equal((await invoke('workflow_state')).suggestions.length, 2);
    await second.click('#later');
    await waitFor(windows, (list) => !reminderOf(list), 'the panel closing after Not now');
    assert.equal(await page.locator('body.tab-action-items').count(), 0);
    await second.close();
  });
});
