// The Chats part of the tour as a person walks it with the tour book: the shipped demo history imported
// through Settings › General, each question asked in a new chat, the launch plan attached through the file
// dialog, and an answer's first citation opened at its line. Shared by the tour and the test of every
// Discover route, which ask the same questions, and by the tests that record the stand-in's meetings in the
// real application and ask about them with another reply book.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';

import { buildDir, DEADLINE_MS, freshHome, openBrowser, openMainPage, revealed, startServing, stopServing, unansweredRequests } from './harness.mjs';
import { newestTurn as readNewestTurn } from './discover_turns.mjs';
import { sql, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const STANDIN = path.resolve(here, '..', '..', 'standins', 'capture_service');
export const TOUR = path.join(STANDIN, 'books', 'tour.json');
export const HISTORY = path.join(STANDIN, 'demo', 'launch-meetings.corvalune');
export const PLAN = path.join(STANDIN, 'demo', 'launch plan.md');
const SLOW = 3 * DEADLINE_MS;

// One question per route, as the tour lists them: the line its first citation opens, who said it (as the
// quote and the transcript name them), the lines the answer's citations must include and the meetings
// they come from (`from`, their titles as the passages are grouped under them), what the
// answer says (`says`) and must not give as current (`absent`), and what the stored run must hold to show
// that the route's own stages ran (an SQL count over the run's rows that must be positive).
export const ROUTES = [
  {
    route: 'recording facts',
    question: 'Who takes the screenshots, and by when?',
    cited: 'Scripted demo line 5: I will take the screenshots by Friday.',
    speaker: 'Me',
    from: ['Scripted release checklist review'],
    says: [/\bMe\b/, /Friday/],
    ran: (run) => `SELECT COUNT(*) FROM research_branches WHERE run_id = ${run} AND verified_quote IS NOT NULL`,
  },
  {
    // The exhaustive list: each of its two members was verified on its own, down to its claim relation,
    // and the branch is stored with both members' evidence, each from its own meeting.
    route: 'list',
    question: 'Which decisions were taken about the launch?',
    cited: 'We decided that the beta ships on March 3.',
    speaker: 'Nadia',
    cites: ['We decided that the beta ships on March 3.', 'We decided to drop the printed manual.'],
    from: ['Launch budget planning', 'Launch budget review'],
    says: [/March 3/, /printed manual/],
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
    from: ['Launch budget review'],
    says: [/55,000 euros/],
    absent: /40,000/,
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
    from: ['Launch budget review'],
    says: [/\bdone\b/],
    absent: /started/,
    ran: (run) => `SELECT COUNT(*) FROM research_statement_audits WHERE run_id = ${run}
      AND json_extract(audit_json, '$.candidate_state_supported') = 1`,
  },
  {
    // The briefing: an overview branch whose passages were kept row by row, stored with their evidence.
    route: 'briefing',
    question: 'Brief me for the next launch budget meeting.',
    cited: 'We set the launch budget at 40,000 euros.',
    speaker: 'Nadia',
    cites: ['We set the launch budget at 40,000 euros.', 'We raised the launch budget to 55,000 euros.'],
    from: ['Launch budget planning', 'Launch budget review'],
    says: [/40,000 euros/, /55,000 euros/],
    // The headline and its bullets each say their own fact: no amount is told twice.
    distinct: /\d[\d,]* euros/g,
    ran: (run) => `SELECT COUNT(*) FROM research_branches b WHERE b.run_id = ${run}
      AND b.claim_act = 'overview_or_summary' AND b.status = 'supported'
      AND EXISTS (SELECT 1 FROM research_branch_evidence e WHERE e.run_id = b.run_id AND e.branch_index = b.branch_index)`,
  },
];

// The question over the attached launch plan and the plan's own sentence its finding quotes.
export const DOCUMENT = {
  question: 'Where is the launch event streamed from, according to the launch plan?',
  claim: 'The launch event is streamed from the studio on the third floor.',
};

// What the newest turn of the Chats page shows.
export const newestTurn = (page) => readNewestTurn(page, {
  chips: '.discover-chip',
  sentences: '.discover-sentence',
  evidence: '.discover-evidence-text',
  meetings: '.discover-evidence-title',
  speakers: '.discover-evidence-speaker',
  unsupported: '.discover-sentence.unsupported',
  claims: '.discover-finding > p',
  quotes: '.discover-finding blockquote',
  progress: '.discover-progress',
  notes: '.discover-cancelled, .discover-failed, .discover-exhausted-title',
  // What tells a reader an answer is not wholly checked: an unbacked line, a partial finding, a check that
  // did not run, or the passages not establishing the answer at all.
  caveats: '.discover-unsupported-note, .discover-partial-note, .discover-check-note, .discover-refused',
  reasons: '.discover-failed-reason',
});

// The newest run of `question`: [id, state, answered].
export const lastRun = (database, question) => sql(database,
  `SELECT id, state, answered FROM research_runs WHERE question = '${question.replace(/'/g, "''")}' ORDER BY id DESC LIMIT 1;`)
  .trim().split('|');

// Chooses `file` in the web shell's file dialog, which `open` brings up.
async function chooseFile(page, open, file) {
  await open();
  const overlay = page.locator('[data-corvalune-dialog]');
  await overlay.waitFor({ timeout: DEADLINE_MS });
  await overlay.locator('[data-corvalune-dialog-path]').fill(file);
  await overlay.locator('[data-corvalune-dialog-ok]').click();
}

// Settings › General › Import history… with the demo history file; back where Settings was opened from.
export async function importLaunchHistory(page) {
  await page.click('#tabs [data-tab="settings"]');
  await page.click('[data-settings-group="general"]');
  await page.waitForSelector('#history-transfer-card', { state: 'visible' });
  await chooseFile(page, () => page.click('#history-import'), HISTORY);
  await waitFor(() => page.textContent('#history-transfer-status'), (text) => text.startsWith('Recordings added: 2.'),
    'the two launch meetings imported', SLOW);
  await page.click('[data-settings-back]');
}

const ready = (page) => page.evaluate(() => !document.getElementById('discover-submit').disabled
  && document.getElementById('discover-status').hidden);

// Chats › a new chat, ready to ask.
export async function openNewChat(page) {
  await page.click('#tabs [data-tab="discover"]');
  await page.waitForSelector('body.tab-discover');
  await waitFor(() => ready(page), Boolean, 'the Chats page ready to ask', SLOW);
  await page.click('#discover-new-thread');
  await waitFor(() => ready(page), Boolean, 'a new chat ready to ask', SLOW);
}

// Asks as a person does, once Send can be pressed. A briefing that takes the one research slot between
// that look and the key leaves the question in the composer while Send waits and says why; the person
// presses Enter again once it is free. A question taken shows as the composer locked or emptied.
export async function ask(page, question) {
  await page.fill('#discover-question', question);
  for (let attempt = 0; attempt < 5; attempt += 1) {
    await waitFor(() => ready(page), Boolean, 'Send ready for the question', SLOW);
    await page.press('#discover-question', 'Enter');
    const taken = await page.evaluate(() => {
      const field = document.getElementById('discover-question');
      return field.disabled || field.value === '';
    });
    if (taken) return;
  }
  assert.fail(`the question was never taken: ${question}`);
}

// Attach file with the launch plan; resolves once its chip is in the composer.
export async function attachPlan(page) {
  await chooseFile(page, () => page.click('#meeting-chat-attach'), PLAN);
  await waitFor(() => page.locator('#meeting-chat-attachments .meeting-chat-chip').count(), (count) => count === 1, 'the plan attached');
}

// Waits for the newest turn to end: cited, with a finding, or with a note saying why it has neither.
export const answered = (page) => waitFor(() => newestTurn(page), (value) => value && value.progress.length === 0
  && (value.chips.includes('[1]') || value.claims.length > 0 || value.notes.length > 0), 'the answer', SLOW);

// Clicks the newest answer's first citation and waits for the transcript to open at `cited`; answers each
// transcript line as [speaker, text].
export async function openFirstCitation(page, cited) {
  await page.click('#discover-result .discover-turn:last-child .discover-chip >> text=[1]');
  await page.waitForSelector('body.tab-history');
  // The cited line is marked and scrolled into the view, not only somewhere in the transcript.
  await waitFor(() => page.evaluate((line) => {
    const node = Array.from(document.querySelectorAll('.search-relevant')).find((item) => item.textContent.includes(line));
    if (!node || !node.checkVisibility()) return null;
    const box = node.getBoundingClientRect();
    return box.bottom > 0 && box.top < window.innerHeight ? node.textContent : null;
  }, cited), Boolean, 'the transcript open at the cited line');
  return page.locator('.transcript-paragraph').evaluateAll((items) => items.map((item) => [
    item.querySelector('.paragraph-speaker')?.textContent ?? '', item.querySelector('.paragraph-text')?.textContent ?? '']));
}

// Asks a route's question in a new chat and checks its answer as the tour promises it: read as checked
// (no note, every line supported, the run answered and its focus audit passed), saying what it should and
// not the older value, resting on the lines named, through the route's own stages; then its first
// citation opens the transcript at the line, which names its speaker as the meeting's rows do.
export async function askRoute(page, database, { route, question, cited, speaker, cites = [], from = [], says = [], distinct, absent, ran }) {
  await openNewChat(page);
  await ask(page, question);
  const turn = await answered(page);
  assert.deepEqual(turn.notes, [], JSON.stringify(turn));
  const [run] = await waitFor(() => lastRun(database, question), ([, state, checked]) => state === 'answered' && checked === 'ANSWERED',
    'the run answered and its focus audit passed');
  assert.deepEqual([turn.unsupported, turn.caveats], [[], []], 'every line supported, nothing left unchecked');
  assert.equal(turn.evidence[0], cited);
  assert.equal(turn.speakers[0], speaker, 'the quote names who said it');
  for (const line of cites) assert.ok(turn.evidence.includes(line), `${line} among ${JSON.stringify(turn.evidence)}`);
  for (const title of from) assert.ok(turn.meetings.some((label) => label.startsWith(title)), `${title} among ${JSON.stringify(turn.meetings)}`);
  if (from.length) assert.equal(turn.meetings.length, from.length, JSON.stringify(turn.meetings));
  const said = turn.sentences.join(' ');
  for (const words of says) assert.match(said, words);
  if (absent) assert.doesNotMatch(said, absent, 'the older value is not given as current');
  if (distinct) {
    const facts = turn.sentences.map((sentence) => sentence.match(distinct) ?? []);
    turn.sentences.forEach((sentence, i) => turn.sentences.slice(i + 1).forEach((other, k) => {
      const shared = facts[i].filter((fact) => facts[i + 1 + k].includes(fact));
      assert.ok(sentence !== other && shared.length === 0, `lines repeat ${JSON.stringify(shared)}: ${JSON.stringify(turn.sentences)}`);
    }));
  }
  assert.ok(Number(sql(database, `${ran(run)};`).trim()) > 0, `the ${route} stages ran`);

  const named = await openFirstCitation(page, cited);
  const line = named.find(([, text]) => text.includes(cited));
  assert.equal(line?.[0], speaker, JSON.stringify(named));
  // The launch meetings have no "Me": the transcript names every speaker as the history file does.
  if (speaker !== 'Me') assert.ok(named.every(([name]) => name === 'Nadia' || name === 'Tomas'), JSON.stringify(named));
}

// Attach file with the launch plan and its question in a new chat: the finding, with the plan's own
// sentence quoted, read from the whole attached document.
export async function askDocument(page, database) {
  await openNewChat(page);
  await attachPlan(page);
  await ask(page, DOCUMENT.question);
  const turn = await answered(page);
  assert.deepEqual([turn.notes, turn.caveats], [[], []], JSON.stringify(turn));
  assert.deepEqual(turn.claims, [DOCUMENT.claim], JSON.stringify(turn));
  assert.ok(turn.quotes[0].includes(DOCUMENT.claim), turn.quotes[0]);
  const [run, state] = lastRun(database, DOCUMENT.question);
  assert.equal(state, 'answered');
  const ledger = JSON.parse(sql(database, `SELECT ledger FROM discover_selected_context WHERE run_id = ${run};`));
  assert.deepEqual([ledger.state, ledger.findings.length], ['complete', 1]);
}

// The real application with the capture stand-in answering its built-in model from a reply book, for a test
// file's top level: one fresh home (named after `prefix`) and a browser of its own, made before the file's
// tests and removed after them, and the application started again in that home at each launch. `book(home)`
// names the book (it may write one into the home); `env` adds to the environment of every launch. The
// stand-in plays its scenario at four times its speed and notes each request it has no reply for.
export function bookApplication({ prefix, book, env = {} }) {
  let home;
  let launchEnv;
  let unanswered;
  let browser;
  let app = null;
  // `database` is the store's file once the home is made.
  const served = { database: null };

  before(async () => {
    const fresh = freshHome(prefix);
    home = fresh.home;
    served.database = path.join(fresh.env.CORVALUNE_DATA_DIR, 'corvalune.db');
    unanswered = path.join(home, 'unanswered.jsonl');
    launchEnv = { ...fresh.env, CORVALUNE_CAPTURE_REPLIES: book(home), CORVALUNE_CAPTURE_UNANSWERED: unanswered,
      CORVALUNE_CAPTURE_SPEED: '4', ...env };
    browser = await openBrowser();
  });

  after(async () => {
    await stopServing(app);
    await browser?.close();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  // The application started again (with `extraEnv` for this launch) and its main page open in a new page,
  // the earlier pages closed; resolves with the page once revealed.
  served.launch = async (extraEnv = {}) => {
    for (const page of browser.context.pages()) await page.close();
    await stopServing(app);
    app = await startServing(path.join(buildDir, 'corvalune'), { env: { ...launchEnv, ...extraEnv } });
    const page = await browser.context.newPage();
    await openMainPage(page, app.address);
    await revealed(page);
    return page;
  };

  // Records what the stand-in plays until `lines` rows are stored, then waits for the book's title.
  served.record = async (page, lines, title) => {
    await waitFor(() => page.locator('#toggle-text').textContent(), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => sql(served.database, 'SELECT count(*) FROM utterances WHERE session_id = (SELECT max(id) FROM sessions);').trim(),
      (count) => Number(count) === lines, `the ${lines} lines of ${title}`, SLOW);
    await page.click('#toggle');
    await waitFor(() => sql(served.database, `SELECT count(*) FROM sessions WHERE title = '${title.replace(/'/g, "''")}' AND ended_at IS NOT NULL;`).trim(),
      (count) => count === '1', `the recording titled ${title}`, SLOW);
  };

  // The discover requests the book had no reply for, each as the start of its system and user text.
  served.unansweredStages = () => unansweredRequests(unanswered)
    .filter((request) => request.consumer === 'discover')
    .map((request) => `${request.system.slice(0, 60)} | ${request.user.slice(0, 300)}`);

  return served;
}
