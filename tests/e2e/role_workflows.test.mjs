// Role workflows in the real application with the capture-service stand-in: a recipe built in the
// builder is set to start for each completed meeting, a recorded meeting's run waits for approval in the
// review inbox and continues when approved, a manual run is cancelled, the run history lists both, and a
// broken automation beside it is skipped and reported while the others run.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS, scaled } from './harness.mjs';
import { sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const BROKEN = 'A scheduled workflow has an invalid report frequency. Save its automatic start again.';

describe('role workflows', () => {
  let app;
  before(async () => {
    app = await startRecordingApp({ env: { CORVALUNE_CAPTURE_SPEED: '4' } });
  });
  after(async () => {
    await app?.close();
  });

  const runStatus = () => textOf(app.page, '.wf-run-status strong');
  const runsOf = (workflow) => sql(app.database, `SELECT status FROM workflow_runs WHERE workflow_id = ${workflow} ORDER BY id;`)
    .trim().split('\n').filter(Boolean);

  test('a recipe built in the builder runs for a recorded meeting, waits for approval and is reported', { timeout: TEST_TIMEOUT_MS * 3 }, async () => {
    const { page } = app;
    await page.click('#tabs [data-tab="role-workflows"]');
    await page.click('.wf-head button:has-text("New workflow")');
    await page.click('button:has-text("Create from scratch")');

    // Meeting → Review and approve → Result, wired through the step inspector.
    await page.selectOption('select[aria-label="Step type"]', 'approval');
    await page.click('.wf-tools button:has-text("Add step")');
    await page.locator('.wf-inspector label:has-text("Next") select').selectOption({ label: 'Result' });
    await page.click('.wf-node[data-node-id="meeting"] .wf-node-select');
    await page.locator('.wf-inspector label:has-text("Next") select').selectOption({ label: 'Review and approve' });
    await page.click('.wf-inspector button:has-text("Workflow settings")');
    await page.getByLabel('Workflow name').fill('Approval check');
    assert.equal(await textOf(page, '.wf-save-state'), 'Unsaved changes');
    await page.locator('.wf-toolbar button', { hasText: /^Save$/ }).click();
    await waitFor(() => textOf(page, '.wf-save-state'), (text) => text === 'Saved', 'the recipe saved');
    const graph = JSON.parse(sql(app.database, 'SELECT graph FROM workflow_definitions WHERE id = 1;'));
    assert.equal(graph.name, 'Approval check');
    assert.deepEqual(graph.edges.map((edge) => `${edge.from}>${edge.to}`).sort(),
      [`${graph.nodes[2].id}>result`, `meeting>${graph.nodes[2].id}`].sort());

    // Started for each completed meeting.
    await page.click('details.wf-trigger summary');
    await page.getByLabel('Start when').selectOption('meeting');
    await page.getByLabel('Run automatically').check();
    await page.click('button:has-text("Save automatic start")');
    await waitFor(() => textOf(page, '.wf-trigger .card-status'), (text) => text === 'Automatic start saved.', 'the trigger saved');

    // Beside it, a report whose stored frequency no save would accept.
    sql(app.database, `INSERT INTO workflow_definitions(id, revision, graph) SELECT 2, 1, json_set(graph, '$.name', 'Broken report') FROM workflow_definitions WHERE id = 1;
      INSERT INTO workflow_automation(workflow_id, revision, enabled, mode, intent_rule, title_filter, interval_hours, next_due, cursor, graph)
        SELECT 2, 1, 1, 'schedule', '', '', 0, 0, 0, graph FROM workflow_definitions WHERE id = 1;`);

    // A stand-in meeting.
    await page.click('#tabs [data-tab="history"]');
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: scaled(30_000) });
    await waitFor(() => runsOf(1), (runs) => runs.join() === 'awaiting_approval', 'the meeting\'s run waiting', scaled(60_000));
    assert.deepEqual(runsOf(2), []);

    // The inbox shows the waiting run and the scheduler's report of the broken automation.
    await page.click('#tabs [data-tab="action-items"]');
    const row = page.locator('#workflow-review-inbox .wf-inbox-row', { hasText: 'Approval check' });
    await waitFor(() => row.count(), (count) => count === 1, 'the run in the inbox', scaled(30_000));
    assert.match(await row.locator('p').first().textContent(), /^Awaiting approval · /);
    await waitFor(() => textOf(page, '#workflow-review-inbox > p.settings-copy'), (text) => text === BROKEN, 'the broken automation reported');

    // Approved from the builder, the run goes on to its result.
    await row.locator('button', { hasText: 'Review result' }).click();
    await waitFor(runStatus, (text) => text === 'Awaiting approval', 'the run shown');
    await page.click('.wf-approval summary');
    await page.click('.wf-approval button:has-text("Approve and continue")');
    await waitFor(runStatus, (text) => text === 'Completed', 'the approved run finished', scaled(30_000));
    assert.deepEqual(runsOf(1), ['completed']);

    // A manual run of the same recipe, cancelled while it waits.
    await page.click('button:has-text("Back to editing")');
    const meeting = sql(app.database, 'SELECT id FROM sessions ORDER BY id DESC LIMIT 1;').trim();
    await page.selectOption('select.wf-meeting', meeting);
    await page.click('.wf-toolbar button:has-text("Run workflow")');
    await waitFor(runStatus, (text) => text === 'Awaiting approval', 'the manual run waiting', scaled(30_000));
    // The decision's two buttons stand apart, as buttons side by side do everywhere else.
    await page.click('.wf-run-status .wf-approval summary');
    const gap = await page.evaluate(() => {
      const named = (text) => Array.from(document.querySelectorAll('.wf-run-status .wf-approval button'))
        .find((b) => b.textContent === text).getBoundingClientRect();
      const [approve, reject] = [named('Approve and continue'), named('Reject')];
      return reject.top >= approve.bottom ? reject.top - approve.bottom : reject.left - approve.right;
    });
    assert.ok(gap >= 6, `Approve and continue and Reject ${gap}px apart`);
    await page.click('.wf-run-status button:has-text("Cancel run")');
    await waitFor(runStatus, (text) => text === 'Cancelled', 'the run cancelled');
    assert.deepEqual(runsOf(1), ['completed', 'cancelled']);

    // The history lists both.
    await page.click('.wf-nav button:has-text("Run history")');
    const rows = page.locator('.wf-run-row');
    await waitFor(() => rows.count(), (count) => count === 2, 'two runs listed');
    const lines = (await rows.locator('p:not(.wf-run-meetings)').allTextContents()).map((text) => text.split(' · ')[0]);
    assert.deepEqual(lines, ['Cancelled', 'Completed']);
    // Each row names the meeting it read.
    assert.deepEqual(await rows.locator('p.wf-run-meetings').allTextContents(), ['Untitled recording', 'Untitled recording']);
  });

  test('the editor wires a new service step before the result, keeps one input per step and refuses a large recipe', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    await page.click('.wf-nav button:has-text("My workflows")');
    await page.click('.wf-head button:has-text("New workflow")');
    await page.locator('.wf-library-row', { hasText: 'Meeting report' }).locator('button', { hasText: 'Use template' }).click();

    // With nothing selected, an external step takes the result's place and the result moves down.
    await page.selectOption('select[aria-label="Step type"]', 'service_action');
    await page.click('.wf-tools button:has-text("Add step")');
    // A second connection into the draft step replaces the first: the meeting now leads to it.
    await page.click('.wf-node[data-node-id="meeting"] .wf-node-select');
    await page.locator('.wf-inspector label:has-text("Next") select').selectOption({ label: 'Prepare a draft' });
    // A step cannot be connected to itself.
    await page.click('.wf-node[data-node-id="draft"] .wf-port-next');
    await page.click('.wf-node[data-node-id="draft"] .wf-input');
    await page.locator('.wf-toolbar button', { hasText: /^Save$/ }).click();
    await waitFor(() => textOf(page, '.wf-save-state'), (text) => text === 'Saved', 'the recipe saved');
    const graph = JSON.parse(sql(app.database, 'SELECT graph FROM workflow_definitions ORDER BY id DESC LIMIT 1;'));
    const added = graph.nodes.find((node) => node.operation.kind === 'service_action');
    const position = (id) => graph.nodes.find((node) => node.id === id);
    assert.deepEqual([added.x, added.y], [50, 410]);
    assert.deepEqual([position('result').x, position('result').y], [50, 590]);
    const edges = graph.edges.map((edge) => `${edge.from}>${edge.to}`).sort();
    assert.deepEqual(edges, ['draft>review', `${added.id}>result`, 'meeting>draft', `review>${added.id}`].sort());

    // A recipe file over 128 KB is refused before anything is sent.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-recipe-'));
    try {
      const file = path.join(folder, 'recipe.json');
      fs.writeFileSync(file, ' '.repeat(128_001));
      const before = sql(app.database, 'SELECT count(*) FROM workflow_definitions;').trim();
      await page.click('.wf-nav button:has-text("My workflows")');
      await page.click('.wf-head button:has-text("New workflow")');
      const chooser = page.waitForEvent('filechooser');
      await page.click('button:has-text("Import recipe")');
      await (await chooser).setFiles(file);
      await waitFor(() => textOf(page, '.wf-error'), (text) => text === 'Workflow could not continue. Recipe files must be smaller than 128 KB.', 'the refusal');
      assert.equal(sql(app.database, 'SELECT count(*) FROM workflow_definitions;').trim(), before);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

  test('the automatic-start fold shows the fields of its mode, refuses a past report and saves in turn', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    await page.click('.wf-nav button:has-text("My workflows")');
    await page.locator('.wf-library-row', { hasText: 'Approval check' }).locator('button', { hasText: 'Open' }).click();
    await page.click('details.wf-trigger summary');
    const visible = async () => (await page.locator('.wf-trigger label.wf-field:visible > span').allTextContents());

    await page.getByLabel('Start when').selectOption('schedule');
    assert.deepEqual(await visible(), ['Run automatically', 'Start when', 'Meeting label (empty means any label)', 'Meetings to process',
      'Meeting title contains (empty means all meetings)', 'Report frequency', 'Next report']);
    const note = () => textOf(page, '.wf-trigger p.wf-muted');
    assert.match(await note(), /^Reports cover new matching meetings/);
    await page.getByLabel('Meetings to process').selectOption('all');
    assert.match(await note(), /^Schedules run while Corvalune is open/);
    await page.getByLabel('Next report').fill('2001-01-01T09:00');
    await page.click('button:has-text("Save automatic start")');
    await waitFor(() => textOf(page, '.wf-trigger .card-status'), (text) => text === 'Choose a trigger and a future first report time.', 'the past report refused');

    await page.getByLabel('Start when').selectOption('manual');
    assert.deepEqual(await visible(), ['Start when']);
    const saved = () => sql(app.database, "SELECT revision || ':' || enabled || ':' || mode FROM workflow_automation WHERE workflow_id = 1;").trim();
    for (const expected of ['2:0:manual', '3:0:manual']) {
      await page.click('button:has-text("Save automatic start")');
      await waitFor(saved, (text) => text === expected, `the save stored as ${expected}`);
    }
  });

  test('a workflow name shows its markup as text and keeps its direction controls to itself', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    const graph = JSON.parse(sql(app.database, 'SELECT graph FROM workflow_definitions WHERE id = 1;'));
    graph.name = '\u202Edesrever <b>bold</b>';
    graph.role = '\u202Eelor';
    await page.evaluate((g) => window.__CORVALUNE__.invoke('workflow_save', { definition: { id: 0, revision: 0, graph: g } }), graph);
    // The library is read again when its page opens.
    await page.click('#tabs [data-tab="history"]');
    await page.click('#tabs [data-tab="role-workflows"]');
    await page.click('.wf-nav button:has-text("My workflows")');
    const row = page.locator('.wf-library-row', { hasText: '<b>bold</b>' });
    await waitFor(() => row.count(), (count) => count === 1, 'the saved workflow listed');
    const shown = await row.locator('h3, p').evaluateAll((nodes) => nodes.map((node) => ({
      text: node.textContent, elements: node.children.length, bidi: getComputedStyle(node).unicodeBidi })));
    assert.deepEqual(shown, [
      { text: graph.name, elements: 0, bidi: 'isolate' },
      { text: graph.role, elements: 0, bidi: 'isolate' },
    ]);
  });
});
