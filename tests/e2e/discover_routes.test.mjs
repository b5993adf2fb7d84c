// Every Discover route as a person tries it with the tour book (README: Try it): in a fresh data folder the
// built-in demo meeting is recorded and the shipped demo history file with its two launch meetings is
// imported; then each route's question is asked in the Chats page (the document question with the shipped
// launch plan attached). Each answer must read as checked, its citation must open the line it rests on,
// and the stored run must show that the route's own stages ran; every quote and transcript line names its
// speaker as the history file does. No request of the tour, of any feature, may be left without a reply
// (the stand-in writes those to a file, which holds none), the imported meetings included: memory reads
// them too. Questions the book has no replies for end saying the model gave no usable reply.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { buildDir, DEADLINE_MS, freshHome, openBrowser, openMainPage, revealed, startServing, stopServing, TEST_TIMEOUT_MS } from './harness.mjs';
import { newestTurn as readNewestTurn } from './discover_turns.mjs';
import { connect, helper } from './mcp_real_app.mjs';
import { sql, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const STANDIN = path.resolve(here, '..', '..', 'standins', 'capture_service');
const TOUR = path.join(STANDIN, 'books', 'tour.json');
const HISTORY = path.join(STANDIN, 'demo', 'launch-meetings.corvalune');
const PLAN = path.join(STANDIN, 'demo', 'launch plan.md');
const SLOW = 3 * DEADLINE_MS;

// One question per route: the cited line the answer must rest on, who said it (as the quote and the
// transcript name them), and what the stored run must hold to show that the route's own stages ran (an
// SQL count over the run's rows that must be positive).
const ROUTES = [
  {
    route: 'recording facts',
    question: 'Who takes the screenshots, and by when?',
    cited: 'Scripted demo line 5: I will take the screenshots by Friday.',
    speaker: 'Me',
    ran: (run) => `SELECT COUNT(*) FROM research_branches WHERE run_id = ${run} AND verified_quote IS NOT NULL`,
  },
  {
    // The exhaustive list: each of its two members was verified on its own, down to its claim relation,
    // and the branch is stored with both members' evidence.
    route: 'list',
    question: 'Which decisions were taken about the launch?',
    cited: 'We decided that the beta ships on March 3.',
    speaker: 'Nadia',
    ran: (run) => `SELECT COUNT(*) FROM research_branches b WHERE b.run_id = ${run} AND b.coverage = 'all'
      AND json_array_length(b.claim_relations) = 2
      AND (SELECT COUNT(*) FROM research_branch_evidence e WHERE e.run_id = b.run_id AND e.branch_index = b.branch_index) = 2`,
  },
  {
    // The current value: the planning's older figure was a candidate, the review's raised one is the only
    // evidence kept, and its statement status and period were audited. The raise and Tomas's agreement to
    // it are the two source events of the checked fact, resolved to their turns and remembered with it.
    route: 'current value',
    question: 'What is the current launch budget?',
    cited: 'We raised the launch budget to 55,000 euros.',
    speaker: 'Nadia',
    absent: '40,000',
    ran: (run) => `SELECT (SELECT COUNT(*) FROM research_statement_audits WHERE run_id = ${run})
      * (SELECT COUNT(*) FROM research_evidence e JOIN sessions s ON s.id = e.session_id
         WHERE e.run_id = ${run} AND s.title = 'Launch budget planning'
         AND e.evidence_key NOT IN (SELECT evidence_key FROM research_branch_evidence WHERE run_id = ${run}))
      * (SELECT COUNT(*) FROM memory_claims WHERE json_extract(payload, '$.provenance.protocol') LIKE 'dialogue-fact-%'
         AND (SELECT group_concat(json_extract(value, '$.state') || ':' || json_extract(value, '$.quote'), ' | ')
              FROM json_each(payload, '$.events'))
           = 'asserted:We raised the launch budget to 55,000 euros. | accepted:Agreed, the raised budget covers the print shop.')`,
  },
  {
    // The status: the contract's statement status was audited in the review's dialogue.
    route: 'status',
    question: 'What is the status of the vendor contract?',
    cited: 'The vendor contract is done; the print shop signed it yesterday.',
    speaker: 'Tomas',
    absent: 'started',
    ran: (run) => `SELECT COUNT(*) FROM research_statement_audits WHERE run_id = ${run}
      AND json_extract(audit_json, '$.candidate_state_supported') = 1`,
  },
  {
    // The briefing: an overview branch whose passages were kept row by row, stored with their evidence.
    route: 'briefing',
    question: 'Brief me for the next launch budget meeting.',
    cited: 'We set the launch budget at 40,000 euros.',
    speaker: 'Nadia',
    ran: (run) => `SELECT COUNT(*) FROM research_branches b WHERE b.run_id = ${run}
      AND b.claim_act = 'overview_or_summary' AND b.status = 'supported'
      AND EXISTS (SELECT 1 FROM research_branch_evidence e WHERE e.run_id = b.run_id AND e.branch_index = b.branch_index)`,
  },
];

let home;
let dataDir;
let runtimeDir;
let database;
let unanswered;
let browser;
let app = null;
let page;

before(async () => {
  const fresh = freshHome('corvalune-routes-');
  home = fresh.home;
  dataDir = fresh.env.CORVALUNE_DATA_DIR;
  runtimeDir = fresh.env.XDG_RUNTIME_DIR;
  database = path.join(fresh.env.CORVALUNE_DATA_DIR, 'corvalune.db');
  unanswered = path.join(home, 'unanswered.jsonl');
  // MCP access on, so an assistant can be asked about the imported speakers too.
  execFileSync(helper, [fresh.env.CORVALUNE_DATA_DIR, 'enable']);
  browser = await openBrowser();
  app = await startServing(path.join(buildDir, 'corvalune'), {
    env: { ...fresh.env, CORVALUNE_CAPTURE_REPLIES: TOUR, CORVALUNE_CAPTURE_UNANSWERED: unanswered, CORVALUNE_CAPTURE_SPEED: '4' },
  });
  page = await browser.context.newPage();
  await openMainPage(page, app.address);
  await revealed(page);
});

after(async () => {
  await stopServing(app);
  await browser?.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const invoke = (name, args) => page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a).then(
  (value) => ({ ok: true, value }),
  (error) => ({ ok: false, error: String(error) }),
), [name, args]);

// The requests of any feature the book had no reply for, shortened for a failure message.
const unansweredRequests = () => (fs.existsSync(unanswered) ? fs.readFileSync(unanswered, 'utf8').split('\n').filter(Boolean) : [])
  .map((line) => JSON.parse(line))
  .map((request) => `${request.consumer} · ${request.system.slice(0, 70)} · ${request.user.slice(0, 120)}`);

const newestTurn = () => readNewestTurn(page, {
  chips: '.discover-chip',
  sentences: '.discover-sentence',
  evidence: '.discover-evidence-text',
  speakers: '.discover-evidence-speaker',
  unsupported: '.discover-sentence.unsupported',
  claims: '.discover-finding > p',
  quotes: '.discover-finding blockquote',
  progress: '.discover-progress',
  notes: '.discover-cancelled, .discover-failed, .discover-exhausted-title',
  reasons: '.discover-failed-reason',
});

const ready = () => page.evaluate(() => !document.getElementById('discover-submit').disabled
  && document.getElementById('discover-status').hidden);

async function openNewChat() {
  await page.click('#tabs [data-tab="discover"]');
  await page.waitForSelector('body.tab-discover');
  await waitFor(ready, Boolean, 'the Chats page ready to ask', SLOW);
  await page.click('#discover-new-thread');
  await waitFor(ready, Boolean, 'a new chat ready to ask', SLOW);
}

async function ask(question) {
  await page.fill('#discover-question', question);
  await page.press('#discover-question', 'Enter');
}

const lastRun = (question) => sql(database, `SELECT id, state, answered FROM research_runs WHERE question = '${question.replace(/'/g, "''")}' ORDER BY id DESC LIMIT 1;`)
  .trim().split('|');

describe('every Discover route of the tour', { timeout: 12 * TEST_TIMEOUT_MS }, () => {
  test('the demo meeting is recorded and the demo history imported', { timeout: 3 * TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => page.locator('#toggle-text').textContent(), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: DEADLINE_MS });

    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="general"]');
    await page.waitForSelector('#history-transfer-card', { state: 'visible' });
    await page.click('#history-import');
    const overlay = page.locator('[data-corvalune-dialog]');
    await overlay.waitFor({ timeout: DEADLINE_MS });
    await overlay.locator('[data-corvalune-dialog-path]').fill(HISTORY);
    await overlay.locator('[data-corvalune-dialog-ok]').click();
    await waitFor(() => page.textContent('#history-transfer-status'), (text) => text.startsWith('Recordings added: 2.'),
      'the two launch meetings imported', SLOW);
    await page.click('[data-settings-back]');

    const chosen = await invoke('set_llm_provider', { provider: 'built_in' });
    assert.equal(chosen.ok, true, chosen.error);
  });

  test('memory reads the imported meetings, and an assistant finds Tomas by name', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    // Both passes over both launch meetings, each window answered and learned from.
    const windows = () => sql(database, `SELECT s.title || ' ' || w.pass || ' ' || w.outcome || ' ' || (w.facts > 0)
      FROM memory_enrichment_windows w JOIN sessions s ON s.id = w.session_id
      WHERE s.title LIKE 'Launch budget %' ORDER BY s.title, w.pass;`).trim().split('\n');
    await waitFor(windows, (rows) => rows.length === 4, 'the enrichment windows of the launch meetings', SLOW);
    assert.deepEqual(windows(), [
      'Launch budget planning acts complete 1',
      'Launch budget planning facts complete 1',
      'Launch budget review acts complete 1',
      'Launch budget review facts complete 1',
    ]);
    assert.deepEqual(unansweredRequests(), []);
    // The summaries the file brings are current ones, kept as they are.
    assert.match(sql(database, "SELECT summary FROM sessions WHERE title = 'Launch budget review';"), /The vendor contract is signed/);

    const token = execFileSync(helper, [dataDir, 'issue', 'all_history', 'recordings:list', 'transcripts:search'],
      { encoding: 'utf8' }).trim();
    const client = await connect(home, token, { XDG_RUNTIME_DIR: runtimeDir });
    try {
      const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.structuredContent)}`);
        return result.structuredContent;
      };
      const listed = await call('list_recordings', { speaker: 'Tomas' });
      assert.deepEqual(listed.recordings.map((recording) => recording.title).sort(), ['Launch budget planning', 'Launch budget review']);
      assert.deepEqual((await call('list_recordings', { speaker: 'me' })).recordings.map((recording) => recording.title),
        ['Scripted release checklist review']);
      const found = await waitFor(() => call('search_transcripts', { query: 'vendor contract', speaker: 'Tomas' }),
        (value) => value.results.length > 0, 'the search over the launch meetings');
      assert.deepEqual(found.results.map((match) => [match.speaker, match.text]).sort(), [
        ['Tomas', 'I have started the vendor contract with the print shop.'],
        ['Tomas', 'The vendor contract is done; the print shop signed it yesterday.'],
      ]);
    } finally {
      await client.close();
    }
  });

  for (const { route, question, cited, speaker, absent, ran } of ROUTES) {
    test(`${route}: "${question}" is answered as checked, cited and through its own stages`, { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
      await openNewChat();
      await ask(question);
      const turn = await waitFor(newestTurn, (value) => value && value.progress.length === 0
        && (value.chips.includes('[1]') || value.notes.length > 0), 'the answer', SLOW);
      assert.deepEqual(turn.notes, [], JSON.stringify(turn));
      // The focus audit's verdict is stored once the run has ended.
      const [run] = await waitFor(() => lastRun(question), ([, state, answered]) => state === 'answered' && answered === 'ANSWERED',
        'the run answered and its focus audit passed');
      assert.deepEqual(turn.unsupported, [], 'every line supported');
      assert.equal(turn.evidence[0], cited);
      assert.equal(turn.speakers[0], speaker, 'the quote names who said it');
      if (absent) assert.doesNotMatch(turn.sentences.join(' '), new RegExp(absent), 'the older value is not given as current');
      assert.ok(Number(sql(database, `${ran(run)};`).trim()) > 0, `the ${route} stages ran`);

      await page.click('#discover-result .discover-turn:last-child .discover-chip >> text=[1]');
      await page.waitForSelector('body.tab-history');
      await waitFor(() => page.locator('.search-relevant').first().textContent().catch(() => ''),
        (text) => text.includes(cited), 'the transcript at the cited line');
      // The transcript names every speaker of the meeting as its rows do: the launch meetings have no "Me".
      const named = await page.locator('.transcript-paragraph').evaluateAll((items) => items.map((item) => [
        item.querySelector('.paragraph-speaker')?.textContent ?? '', item.querySelector('.paragraph-text')?.textContent ?? '']));
      const line = named.find(([, text]) => text.includes(cited));
      assert.equal(line?.[0], speaker, JSON.stringify(named));
      if (speaker !== 'Me') assert.ok(named.every(([name]) => name === 'Nadia' || name === 'Tomas'), JSON.stringify(named));
      assert.deepEqual(unansweredRequests(), []);
    });
  }

  test('document: a question over the attached launch plan is answered from its quoted text', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    const question = 'Where is the launch event streamed from, according to the launch plan?';
    await openNewChat();
    await page.click('#meeting-chat-attach');
    const overlay = page.locator('[data-corvalune-dialog]');
    await overlay.waitFor({ timeout: DEADLINE_MS });
    await overlay.locator('[data-corvalune-dialog-path]').fill(PLAN);
    await overlay.locator('[data-corvalune-dialog-ok]').click();
    await waitFor(() => page.locator('#meeting-chat-attachments .meeting-chat-chip').count(), (count) => count === 1, 'the plan attached');
    await ask(question);
    const turn = await waitFor(newestTurn, (value) => value && value.progress.length === 0 && (value.claims.length > 0 || value.notes.length > 0),
      'the document answer', SLOW);
    assert.deepEqual(turn.claims, ['The launch event is streamed from the studio on the third floor.'], JSON.stringify(turn));
    assert.ok(turn.quotes[0].includes('The launch event is streamed from the studio on the third floor.'), turn.quotes[0]);
    const [run, state] = lastRun(question);
    assert.equal(state, 'answered');
    const ledger = JSON.parse(sql(database, `SELECT ledger FROM discover_selected_context WHERE run_id = ${run};`));
    assert.deepEqual([ledger.state, ledger.findings.length], ['complete', 1]);
    assert.deepEqual(unansweredRequests(), []);
  });

  // Questions about the launch meetings that the book has no replies for: no stage of theirs is answered
  // (not even the screen of a passage the book knows), so each run ends saying so, not as a reasoning limit
  // over evidence that could not be judged.
  for (const question of ['What was decided in the first launch meeting?', 'Who presents the launch demo?', 'When is the budget review?']) {
    test(`"${question}", which the book does not answer, ends saying the model gave no usable reply`, { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
      await openNewChat();
      await ask(question);
      const turn = await waitFor(newestTurn, (value) => value && value.progress.length === 0 && value.notes.length > 0,
        'the end of the run', SLOW);
      assert.deepEqual([turn.notes, turn.reasons, turn.chips, turn.sentences], [
        ['Discover could not finish this question.'],
        ['The model gave no usable reply to this question, so no answer could be written.'],
        [],
        [],
      ], JSON.stringify(turn));
      assert.equal(lastRun(question)[1], 'failed');
    });
  }
});
