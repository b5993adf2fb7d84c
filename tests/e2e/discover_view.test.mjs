// The Chats page in Chromium against a scripted host (scripted_host.mjs) that delivers
// "corvalune://discover" events when the test emits them. What the application itself does with a question
// is the real-application suite's (discover.test.mjs); this one covers the page's rules that need a real
// document: keys, ordering of replies and events, what each run state shows, the rail, the way to a cited
// passage and back, and the feedback dialog.

import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

import { revealed, TEST_TIMEOUT_MS } from './harness.mjs';
import { ORIGIN, scriptedBrowser, scriptedHost, until } from './scripted_host.mjs';

const READY_STATE = {
  busy: false, search_ready: true, search_detail: null,
  model: { provider: 'built_in', available: true, loading: false, download_required: false, runtime_required: false, text: 'Ready' },
};

function runView(id, fields = {}) {
  return {
    selected_context: null, id, question: 'Who takes the screenshots, and by when?', parent_run_id: null,
    resolved_question: null, state: 'planning', detail: null, failure: null, branches: [], evidence_sufficiency: 'pending',
    sentences: [], citations: [], model_passes: 0, answered: null, controller_action: null, clarification: null,
    controller_steps: [], scope: null, scope_kind: 'all', scope_session_ids: [], scope_started_at: null, ...fields,
  };
}

// Every chat run has a ledger; without documents it stays "pending" and must not keep the run going.
const ANSWERED = {
  selected_context: {
    chat_key: 'chat-0001', documents: [], findings: [], state: 'pending', read: 0, total: 0, current_file: null, unresolved: 0,
    transcripts: true,
  },
  state: 'answered', answered: 'ANSWERED', controller_action: 'answer',
  branches: [{ index: 0, label: 'Who takes the screenshots', queries: ['screenshots'], status: 'supported', reason: null, discarded: [] }],
  sentences: [
    { text: 'Me takes the screenshots.', evidence: ['E1'], supported: true, bullet: false },
    { text: 'By Friday.', evidence: ['E1', 'E7'], supported: true, bullet: true },
    { text: 'Everyone agreed.', evidence: [], supported: false, bullet: true },
  ],
  citations: [{
    key: 'E1', session_id: 3, session_title: 'Demo meeting', started_at: 1765000000, stable_id: 'u5', source: 'microphone',
    speaker: null, start_ms: 21000, end_ms: 25000, ts: 1765000021, text: 'I will take the screenshots by Friday.',
  }],
};

let page;

const { host, answer, release, calls } = scriptedHost(() => page);
const emit = (view) => host("host.emit('corvalune://discover', a0)", view);

// What the conversation shows, turn by turn, as a person reads it.
const turns = () => page.$$eval('#discover-result .discover-turn', (elements) => elements.map((turn) => {
  const pick = (selector) => Array.from(turn.querySelectorAll(selector), (node) => node.textContent.trim());
  return {
    question: pick('.discover-q'),
    ack: pick('.discover-context-ack'),
    progress: pick('.discover-progress'),
    lines: pick('.discover-sentence').map((line) => line.replace(/\s+/g, ' ')),
    evidence: pick('.discover-evidence-row').map((line) => line.replace(/\s+/g, ' ')),
    notes: pick('.discover-failed, .discover-refused, .discover-unsupported-note, .discover-cancelled'),
    buttons: Array.from(turn.querySelectorAll('button:not(.discover-chip):not(.discover-evidence-row)'), (node) => node.textContent.trim()),
  };
}));
const controls = () => page.evaluate(() => ({
  send: document.getElementById('discover-submit').textContent,
  sendDisabled: document.getElementById('discover-submit').disabled,
  cancel: !document.getElementById('discover-cancel').hidden,
  status: document.getElementById('discover-status').hidden ? '' : document.getElementById('discover-status').textContent,
}));

async function openPage({ state = READY_STATE, threads = [], storage = {} } = {}) {
  await page.goto(`${ORIGIN}/blank`);
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
  await page.goto(`${ORIGIN}/index.html`);
  await answer('discover_state', { value: state });
  await answer('discover_threads', { value: threads });
  await answer('discover_thread', { value: [] });
  await revealed(page);
  await page.click('#tabs [data-tab="discover"]');
  await page.waitForSelector('body.tab-discover');
}

async function ask(question) {
  await page.fill('#discover-question', question);
  await page.press('#discover-question', 'Enter');
}

// A suite's time-out bounds all of its tests together: each of the nineteen gets a test's time, and every wait
// inside has its own deadline.
describe('the Chats page against a scripted host', { timeout: 19 * TEST_TIMEOUT_MS }, () => {
  scriptedBrowser((browser) => { page = browser.page; });
  beforeEach(async () => {
    await openPage();
  });

  test('a question shows its progress, then the cited answer; another conversation\'s run stays out', async () => {
    await answer('start_discover', { hold: true });
    await ask('  Who takes the screenshots, and by when?  ');
    const [sent] = await calls('start_discover');
    assert.match(sent.chatKey, /^[A-Za-z0-9-]{8,80}$/);
    assert.deepEqual({ ...sent, chatKey: 'key' }, {
      question: 'Who takes the screenshots, and by when?', scope: 'all', sessions: null, parentRunId: null, chatKey: 'key',
      meetingSessionId: null,
    });
    await until(controls, { send: 'Send', sendDisabled: true, cancel: false, status: '' }, 'controls while the send is in flight');

    await release('start_discover', { value: runView(7) });
    await until(async () => (await turns()).map((turn) => turn.progress), [['Planning what to look for']], 'the phase');
    assert.equal(await page.inputValue('#discover-question'), '');
    assert.deepEqual(await controls(), { send: 'Send', sendDisabled: true, cancel: true, status: '' });

    await emit(runView(7, { state: 'retrieving', detail: 'Searching 3 recordings' }));
    await emit(runView(12, { parent_run_id: 11, state: 'answered', question: 'Elsewhere' }));
    await until(async () => (await turns()).map((turn) => turn.progress), [['Searching 3 recordings']], 'the host\'s detail');

    const readsBefore = (await calls('discover_threads')).length;
    await emit(runView(7, ANSWERED));
    await until(turns, [{
      question: ['Who takes the screenshots, and by when?'],
      ack: [],
      progress: [],
      lines: ['Me takes the screenshots. [1]', 'By Friday. [1] [?]', 'Everyone agreed.'],
      evidence: ['[1]MeI will take the screenshots by Friday.'],
      notes: ['One line is underlined: no transcript passage backs it.'],
      buttons: ['Helpful', 'Report a problem'],
    }], 'the answer');
    assert.deepEqual(await controls(), { send: 'Send', sendDisabled: false, cancel: false, status: '' });
    assert.ok((await calls('discover_threads')).length > readsBefore, 'the rail is read again once the run has ended');
    const missing = page.locator('.discover-chip.missing');
    assert.equal(await missing.isDisabled(), true);
    assert.equal(await missing.getAttribute('title'), 'The passage this rested on has been deleted.');
  });

  test('an event that arrives before the start reply is not painted over by the older reply', async () => {
    await answer('start_discover', { hold: true });
    await ask('Who takes the screenshots, and by when?');
    await emit(runView(7, ANSWERED));
    await release('start_discover', { value: runView(7) });
    await until(async () => (await turns()).map((turn) => turn.lines.length), [3], 'the answer from the event');
    assert.equal((await controls()).cancel, false);
  });

  test('Enter during text composition and Shift+Enter send nothing', async () => {
    await answer('start_discover', { value: runView(7) });
    await page.fill('#discover-question', '会议');
    await page.evaluate(() => {
      const field = document.getElementById('discover-question');
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true }));
      const legacy = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
      Object.defineProperty(legacy, 'keyCode', { value: 229 });
      field.dispatchEvent(legacy);
    });
    await page.press('#discover-question', 'Shift+Enter');
    assert.deepEqual(await calls('start_discover'), []);
    await page.press('#discover-question', 'Enter');
    assert.equal((await calls('start_discover')).length, 1);
  });

  test('a refused question keeps its text and says why in the composer and on the status line', async () => {
    await answer('start_discover', { error: 'A question is already being researched.' });
    await ask('Who takes the screenshots, and by when?');
    await until(async () => (await controls()).status, 'A question is already being researched.', 'the composer status');
    assert.equal(await page.textContent('#label'), 'Discover failed · A question is already being researched.');
    assert.equal(await page.inputValue('#discover-question'), 'Who takes the screenshots, and by when?');
    assert.deepEqual(await turns(), []);
  });

  test('without a model the page says what to do, and a model to download opens Local AI instead of sending', async () => {
    const off = 'Local AI is off. Choose Built-in or Ollama in Settings to use Discover, summaries, translation, and Live Assistance.';
    await openPage({ state: { ...READY_STATE, model: { provider: 'off', available: false, runtime_required: true, text: off } } });
    assert.deepEqual(await controls(), { send: 'Send', sendDisabled: true, cancel: false, status: off });

    await openPage({ state: { ...READY_STATE, model: { provider: 'built_in', available: false, download_required: true, text: '' } } });
    assert.deepEqual(await controls(), {
      send: 'Set up model', sendDisabled: false, cancel: false,
      status: 'Discover needs the local language model downloaded. Nothing downloads until you choose to.',
    });
    await ask('Who takes the screenshots?');
    await page.waitForSelector('body.tab-settings');
    assert.equal(await page.getAttribute('[data-settings-group="local-ai"]', 'aria-current'), 'page');
    assert.deepEqual(await calls('start_discover'), []);
  });

  test('a clarification choice asks again inside the chosen recordings; Continue advances the same run', async () => {
    const clarifying = runView(7, {
      state: 'clarifying',
      clarification: { prompt: 'Which meeting?', choices: [{ id: 'a', label: 'Demo meeting', session_ids: [3] }, { id: 'b', label: 'Other', session_ids: [4, 5] }] },
    });
    await answer('start_discover', { value: clarifying });
    await ask('Who takes the screenshots, and by when?');
    await page.click('.discover-choice >> text=Demo meeting');
    await until(async () => (await calls('start_discover')).length, 2, 'the second start');
    const second = (await calls('start_discover'))[1];
    assert.deepEqual([second.question, second.scope, second.sessions, second.parentRunId],
      ['Who takes the screenshots, and by when?', 'selected', [3], 7]);

    const child = runView(8, { parent_run_id: 7, state: 'exhausted', detail: null, scope: 'Demo meeting', scope_kind: 'selected', scope_session_ids: [3] });
    await emit(child); // belongs: its parent is on screen
    await until(async () => (await turns()).map((turn) => [turn.question, turn.ack]),
      [[['Who takes the screenshots, and by when?'], []], [[], ['Using Demo meeting']]], 'the acknowledged choice');
    assert.deepEqual((await turns())[1].buttons, ['Continue', 'Report a problem']);
    assert.equal(await page.textContent('#discover-scope-note-text'), 'Demo meeting');

    await answer('continue_discover', { value: { ...child, state: 'controlling', detail: 'Continuing from the saved evidence' } });
    await page.click('.discover-continue');
    await until(async () => (await turns()).map((turn) => turn.progress.join('')), ['', 'Continuing from the saved evidence'], 'the continued run');
    assert.deepEqual(await calls('continue_discover'), [{ runId: 8 }]);
  });

  test('a failed run starts a new conversation when tried again; a refused search shows only its line', async () => {
    await answer('start_discover', { value: runView(7, { state: 'failed', failure: 'other', detail: 'boom' }) });
    await ask('Who takes the screenshots, and by when?');
    await until(async () => (await controls()).status, 'Discover could not finish this question.', 'the failure status');
    await answer('start_discover', { value: runView(9, { state: 'answered', answered: 'REFUSED', controller_action: 'abstain', sentences: ANSWERED.sentences, citations: ANSWERED.citations }) });
    await page.click('.discover-retry');
    await until(async () => (await calls('start_discover')).length, 2, 'the retry');
    assert.equal((await calls('start_discover'))[1].parentRunId, null);
    await until(async () => (await turns()).map((turn) => [turn.lines, turn.notes]),
      [[[], ['This search could not establish the answer from the passages checked.']]], 'the refusal alone');
  });

  test('a citation opens its recording at the quoted moment, and the way back reads the conversation again', async () => {
    await answer('start_discover', { value: runView(7, ANSWERED) });
    await answer('session_transcript', { value: [] });
    await answer('discover_thread', { value: [runView(7, ANSWERED)] });
    await ask('Who takes the screenshots, and by when?');
    await page.click('.discover-chip >> nth=0');
    await page.waitForSelector('body.tab-history');
    await until(async () => (await calls('session_transcript')).map((args) => args.sessionId), [3], 'the recording read');
    await page.click('.meeting-back');
    await page.waitForSelector('body.tab-discover');
    await until(async () => (await calls('discover_thread')).at(-1), { runId: 7 }, 'the conversation read again');
    await until(async () => (await turns()).length, 1, 'the conversation shown again');
  });

  test('a recording still being read when the person goes back to Chats leaves the composer in Chats', async () => {
    const row = { id: 1, stable_id: 'u5', source: 'microphone', speaker: null, text: 'I will take the screenshots by Friday.',
      start_ms: 21000, end_ms: 25000, ts: 1765000021 };
    await answer('start_discover', { value: runView(7, ANSWERED) });
    await answer('session_transcript_position', { value: { offset: 0 } });
    await answer('session_transcript', { hold: true });
    await ask('Who takes the screenshots, and by when?');
    await page.click('.discover-chip >> nth=0');
    // The rows around the quoted moment are painted first, with the meeting's chat docked under them.
    await until(async () => (await calls('session_transcript')).length, 1, 'the rows around the moment asked for');
    await release('session_transcript', { value: [row] });
    await page.waitForSelector('#meeting-composer-dock #discover-question', { state: 'attached' });
    // The whole recording is still being read when the person goes back to Chats.
    await until(async () => (await calls('session_transcript')).length, 2, 'the whole recording asked for');
    await page.click('#tabs [data-tab="discover"]');
    await page.waitForSelector('body.tab-discover');
    await host("host.release('session_transcript', { value: [a0] }); return new Promise((resolve) => setTimeout(resolve, 0));", row);
    assert.equal(await page.locator('#discover #discover-question').isVisible(), true, 'the composer is on the Chats page');
    await page.fill('#discover-question', 'And the budget?');
  });

  test('each underlined line gives its own reason, in English and in Chinese; a line that gives none reads by its run', async () => {
    const negation = "Underlined lines could not be checked against the transcripts: a line's negation differs from the words it cites.";
    const edited = 'Underlined lines could not be checked against the transcripts: its passage was edited after the answer.';
    const two = {
      ...ANSWERED,
      detail: negation,
      sentences: [
        { text: 'Me does not take the screenshots.', evidence: ['E1'], supported: false, bullet: false, reason: negation },
        { text: 'By Friday.', evidence: ['E1'], supported: false, bullet: true, reason: edited },
        { text: 'Tomas prints the flyers.', evidence: ['E1'], supported: false, bullet: true, reason: null },
      ],
    };
    const shown = () => page.$$eval('#discover-result .discover-turn', (elements) => elements.map((turn) => ({
      lines: Array.from(turn.querySelectorAll('.discover-sentence.unsupported'), (node) => node.getAttribute('title')),
      notes: Array.from(turn.querySelectorAll('.discover-check-note'), (node) => node.textContent),
      uncited: turn.querySelectorAll('.discover-unsupported-note').length,
    })));
    await answer('start_discover', { value: runView(7, two) });
    await ask('Who takes the screenshots, and by when?');
    await until(shown, [{ lines: [negation, edited, negation], notes: [`Lines 1, 3: ${negation}`, `Line 2: ${edited}`], uncited: 0 }],
      'each line\'s own reason, with the lines it belongs to');

    await openPage({ storage: { 'corvalune.ui-language': 'zh-CN' } });
    await answer('start_discover', { value: runView(7, two) });
    await ask('Who takes the screenshots, and by when?');
    const chinese = ['带下划线的行未能对照转写核对：某行的否定与它引用的原话不一致。', '带下划线的行未能对照转写核对：回答之后，它的段落被编辑过。'];
    await until(shown, [{ lines: [chinese[0], chinese[1], chinese[0]], notes: [`第 1, 3 行：${chinese[0]}`, `第 2 行：${chinese[1]}`], uncited: 0 }],
      'each line\'s own reason in Chinese');
  });

  test('an unverified rewrite into the question\'s language shows the line it rewrites beside it, and its reason by its template', async () => {
    const template = "Underlined lines could not be checked against the transcripts: a line rewritten into the question's language gives {0} otherwise than the line it rewrites: {1} for {2}.";
    const reason = "Underlined lines could not be checked against the transcripts: a line rewritten into the question's language gives a weekday otherwise than the line it rewrites: “周二” for “Friday”.";
    const rewritten = {
      ...ANSWERED,
      question: '谁负责截图？',
      detail: reason,
      sentences: [
        { text: 'Me 负责截图。', evidence: ['E1'], supported: true, bullet: false },
        { text: 'Me 在周二前完成截图。', evidence: ['E1'], supported: false, bullet: true, reason,
          reason_sentence: { key: template, args: ['a weekday', '“周二”', '“Friday”'] }, rewrites: 'By Friday.' },
      ],
    };
    const shown = () => page.$$eval('#discover-result .discover-turn', (elements) => elements.map((turn) => ({
      lines: Array.from(turn.querySelectorAll('.discover-sentence'), (node) => ({
        underlined: node.classList.contains('unsupported'),
        beside: Array.from(node.querySelectorAll('.discover-rewrites'), (beside) => beside.textContent.replace(/\s+/g, ' ').trim()),
        title: node.getAttribute('title'),
      })),
      notes: Array.from(turn.querySelectorAll('.discover-check-note'), (node) => node.textContent),
    })));
    await answer('start_discover', { value: runView(7, rewritten) });
    await ask('谁负责截图？');
    await until(shown, [{
      lines: [{ underlined: false, beside: [], title: null }, { underlined: true, beside: ['Checked line: By Friday.'], title: reason }],
      notes: [`Line 2: ${reason}`],
    }], 'the rewrite beside its checked line');

    await openPage({ storage: { 'corvalune.ui-language': 'zh-CN' } });
    await answer('start_discover', { value: runView(7, rewritten) });
    await ask('谁负责截图？');
    const chinese = '带下划线的行未能对照转写核对：某行改写成问题的语言后，星期与它改写的原句不同：以 “周二” 代替 “Friday”。';
    await until(shown, [{
      lines: [{ underlined: false, beside: [], title: null }, { underlined: true, beside: ['核对过的原句： By Friday.'], title: chinese }],
      notes: [`第 2 行：${chinese}`],
    }], 'the rewrite beside its checked line, in Chinese');
  });

  test('a line no check established reads as unverified, with its source and the reason; a checked answer and an abstention carry no such note', async () => {
    const note = 'Underlined lines could not be checked against the transcripts: the model gave no usable reply to the check.';
    const unverified = {
      ...ANSWERED,
      detail: note,
      branches: [{ index: 0, label: 'Who takes the screenshots', queries: ['screenshots'], status: 'partial', reason: 'Evidence was found but could not be judged.', discarded: [] }],
      sentences: [{ text: 'Me takes the screenshots by Thursday.', evidence: ['E1'], supported: false, bullet: false }],
    };
    await answer('start_discover', { value: runView(7, unverified) });
    await ask('Who takes the screenshots, and by when?');
    await until(async () => (await turns()).map((turn) => turn.lines), [['Me takes the screenshots by Thursday. [1]']], 'the unverified line');
    const line = page.locator('.discover-sentence');
    assert.equal(await line.evaluate((node) => node.classList.contains('unsupported')), true);
    const chip = page.locator('.discover-chip');
    assert.equal(await chip.evaluate((node) => node.classList.contains('source')), true);
    assert.match(await chip.getAttribute('title'), /^Source, not checked against this line\n/);
    assert.deepEqual(await page.$$eval('.discover-check-note, .discover-partial-note', (nodes) => nodes.map((n) => n.textContent)),
      [`Line 1: ${note}`, 'Only partly established: Evidence was found but could not be judged.']);
    // The line cites a passage: its note is its own reason, not that no passage backs it.
    assert.equal(await page.locator('.discover-unsupported-note').count(), 0);

    await answer('start_discover', { value: runView(9, { ...ANSWERED, sentences: [ANSWERED.sentences[0]] }) });
    await ask('Who takes the screenshots, and by when?');
    await until(async () => (await turns()).at(-1).lines, ['Me takes the screenshots. [1]'], 'the checked answer');
    const last = page.locator('.discover-turn').last();
    assert.equal(await last.locator('.discover-sentence.unsupported, .discover-chip.source, .discover-check-note').count(), 0);

    // The host's own line for an answer the passages did not establish is an abstention, not a flagged claim.
    const abstention = 'This search could not establish the answer from the passages checked.';
    await answer('start_discover', { value: runView(11, { ...ANSWERED, sentences: [{ text: abstention, evidence: [], supported: false, bullet: false }] }) });
    await ask('Who takes the screenshots, and by when?');
    await until(async () => {
      const { lines, notes } = (await turns()).at(-1);
      return { lines, notes };
    }, { lines: [], notes: [abstention] }, 'the abstention');
    assert.equal(await page.locator('.discover-turn').last().locator('.unsupported, .discover-unsupported-note').count(), 0);
  });

  test('a Chinese answer with a partly established branch reads in Chinese, and its citation opens the row it rests on', async () => {
    await openPage({ storage: { 'corvalune.ui-language': 'zh-CN' } });
    const rests = {
      key: 'E1', session_id: 3, session_title: 'Demo meeting', started_at: 1765000000, stable_id: 'u9', source: 'system',
      speaker: 'Priya', start_ms: 48000, end_ms: 52000, ts: 1765000048, text: '供应商的报价要在周五之前发给托马斯。',
    };
    const partial = {
      ...ANSWERED,
      branches: [{ index: 0, label: '报价', queries: ['报价'], status: 'partial', reason: 'Evidence was found but could not be judged.', discarded: [] }],
      sentences: [{ text: '供应商报价周五之前发给托马斯。', evidence: ['E1'], supported: true, bullet: false }],
      citations: [rests],
    };
    await answer('start_discover', { value: runView(7, partial) });
    await answer('session_transcript_position', { value: { offset: 0 } });
    await answer('session_transcript', { value: [] });
    await ask('供应商的报价什么时候发给托马斯？');
    await until(async () => (await turns()).map((turn) => [turn.lines, turn.evidence]),
      [[['供应商报价周五之前发给托马斯。 [1]'], ['[1]Priya供应商的报价要在周五之前发给托马斯。']]], 'the Chinese answer');
    assert.equal(await page.textContent('.discover-evidence-label'), '来源');
    assert.deepEqual(await page.$$eval('.discover-partial-note', (nodes) => nodes.map((n) => n.textContent)),
      ['仅部分确认：找到了证据，但无法判断。']);
    await page.click('.discover-chip >> nth=0');
    await page.waitForSelector('body.tab-history');
    await until(async () => (await calls('session_transcript_position')).at(-1), { sessionId: 3, atMs: 48000 }, 'the row the line rests on');
  });

  test('an interrupted run says it can be continued, and Continue takes the same run up again', async () => {
    const interrupted = runView(12, {
      state: 'failed', failure: 'interrupted',
      detail: 'This run was interrupted before it finished. Continue picks it up from the evidence saved so far.',
      branches: [{ index: 0, label: 'Who takes the screenshots', queries: ['screenshots'], status: 'partial', reason: null, discarded: [] }],
    });
    await answer('start_discover', { value: interrupted });
    await ask('Who takes the screenshots, and by when?');
    await until(async () => (await turns()).map((turn) => [turn.notes, turn.buttons]),
      [[['Discover was interrupted before it finished.'], ['Continue', 'Report a problem']]], 'the interrupted run');
    assert.equal(await page.textContent('.discover-research-details summary'), 'Research details · 1 evidence check');
    assert.equal((await controls()).status, 'Discover was interrupted before it finished.');
    assert.equal(await page.locator('.discover-retry').count(), 0, 'no new run in place of the one that can go on');

    await answer('continue_discover', { value: { ...interrupted, state: 'controlling', failure: null, detail: 'Continuing from the saved evidence' } });
    await page.click('.discover-continue');
    await until(async () => (await turns()).map((turn) => turn.progress.join('')), ['Continuing from the saved evidence'], 'the continued run');
    assert.deepEqual(await calls('continue_discover'), [{ runId: 12 }]);
    assert.deepEqual(await calls('start_discover').then((started) => started.length), 1);
  });

  test('a run its model could not answer says why and offers the Local AI settings; the kind decides, not the words', async () => {
    // A failure of another kind whose words name the model offers no model settings.
    await answer('start_discover', { value: runView(6, { state: 'failed', failure: 'other', detail: 'Saving the model passes failed.' }) });
    await ask('What is the launch budget?');
    await until(async () => (await turns()).map((turn) => turn.buttons), [['Try again', 'Report a problem']], 'no model settings');

    await answer('start_discover', { value: runView(7, { state: 'failed', failure: 'model', detail: 'The model gave no usable reply to this question, so no answer could be written.' }) });
    await ask('What is the launch budget?');
    await until(async () => (await turns()).at(-1).buttons, ['Set up Local AI', 'Try again', 'Report a problem'], 'the way on');
    assert.equal(await page.locator('.discover-failed-reason').last().textContent(),
      'The model gave no usable reply to this question, so no answer could be written.');
    await page.click('.discover-setup-model');
    await page.waitForSelector('body.tab-settings');
    assert.equal(await page.locator('.settings-group.active').getAttribute('data-group'), 'local-ai');
  });

  test('a failed run keeps no partial finding, and the status line gives up a failure once Discover answers again', async () => {
    const failed = runView(6, {
      state: 'failed', failure: 'model', detail: 'The model gave no usable reply to this question, so no answer could be written.',
      branches: [{ index: 0, label: 'Launch budget', queries: ['budget'], status: 'partial', reason: 'Evidence was found but could not be judged.', discarded: [] }],
    });
    await answer('start_discover', { value: failed });
    await ask('What is the launch budget?');
    await until(async () => (await turns()).at(-1).notes, ['Discover could not finish this question.'], 'the failed run');
    assert.equal(await page.locator('.discover-partial-note').count(), 0, 'no "only partly established" beside "no answer was saved"');
    assert.equal(await page.locator('.discover-research-details').count(), 0, 'no account of research that did not happen');

    await answer('start_discover', { error: 'Discover is busy with another question.' });
    await ask('What is the launch budget?');
    await until(() => page.textContent('#label'), 'Discover failed · Discover is busy with another question.', 'the failure shown');
    await answer('start_discover', { value: runView(9, ANSWERED) });
    await ask('Who takes the screenshots, and by when?');
    await until(async () => (await turns()).at(-1).lines.length > 0, true, 'the later answer');
    assert.doesNotMatch(await page.textContent('#label'), /failed/, 'the old failure no longer shown on every tab');
  });

  test('a meeting\'s summary read that answers after an undo does not paint the summary the undo replaced', async () => {
    const view = (text, edited) => ({
      state_revision: edited ? 1 : 2, text, edited, revision: edited ? 'edit:1' : 'generated:1', sections: ['Actions'], template: 'general', template_name: 'General',
      origin: null, regenerating: false, scheduled: false, stale: false, error: null, title: 'Demo meeting', edit_sources: [],
    });
    const EDITED = view('## Actions\n- Dana closes the checklist', true);
    const GENERATED = view('## Actions\n- Speaker 2 closes the checklist', false);
    const summary = () => page.locator('section.saved-session-summary').textContent();
    await answer('start_discover', { value: runView(7, ANSWERED) });
    await answer('session_transcript', { value: [] });
    await answer('saved_session_summary', { value: EDITED });
    await ask('Who takes the screenshots, and by when?');
    await page.click('.discover-chip >> nth=0');
    // The citation opens the transcript at its moment; the summary is the other tab.
    await page.click('body.tab-history #meeting-tab-summary');
    await page.waitForSelector('.summary-undo');

    // A read the page starts on the host's word that the summary changed, still out when the undo answers.
    await answer('saved_session_summary', { hold: true });
    await host("host.emit('corvalune://recording-summary', a0)", 3);
    await until(async () => (await calls('saved_session_summary')).length, 2, 'the read after the event');
    await answer('undo_meeting_summary', { value: GENERATED });
    await page.click('.summary-undo');
    await page.waitForSelector('section.saved-session-summary:not(:has(.summary-undo))');
    assert.match(await summary(), /Speaker 2 closes the checklist/);

    // Its answer, read before the undo, comes last: the panel keeps what the undo left.
    await release('saved_session_summary', { value: EDITED });
    assert.match(await summary(), /Speaker 2 closes the checklist/);
    assert.equal(await page.locator('.summary-undo').count(), 0);
  });

  test('a regeneration told of before the Regenerate command answers is not painted over by that answer', async () => {
    const view = (fields) => ({
      text: '## Actions\n- Dana closes the checklist', edited: false, revision: 'generated:1', sections: ['Actions'],
      template: 'general', template_name: 'General', origin: null, regenerating: false, scheduled: false, stale: false,
      error: null, title: 'Demo meeting', edit_sources: [], ...fields,
    });
    const summary = () => page.locator('section.saved-session-summary').textContent();
    await answer('start_discover', { value: runView(7, ANSWERED) });
    await answer('session_transcript', { value: [] });
    await answer('saved_session_summary', { value: view({ state_revision: 3, stale: true }) });
    await ask('Who takes the screenshots, and by when?');
    await page.click('.discover-chip >> nth=0');
    await page.click('body.tab-history #meeting-tab-summary');
    await page.waitForSelector('.summary-regenerate');

    // Regenerate is pressed; the host answers with the view taken while the rewrite ran, but the rewrite
    // ends and is told of (and read again) before that answer comes back.
    await answer('regenerate_saved_summary', { hold: true });
    await page.click('.summary-regenerate');
    await until(async () => (await calls('regenerate_saved_summary')).length, 1, 'the regeneration asked for');
    await answer('saved_session_summary', {
      value: view({ state_revision: 5, text: '## Actions\n- Speaker 2 closes the checklist', revision: 'generated:2' }),
    });
    await host("host.emit('corvalune://recording-summary', a0)", 3);
    await until(async () => /Speaker 2 closes the checklist/.test(await summary()), true, 'the rewritten summary');
    await release('regenerate_saved_summary', { value: view({ state_revision: 4, regenerating: true }) });
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.match(await summary(), /Speaker 2 closes the checklist/);
    assert.doesNotMatch(await summary(), /Rewriting…/);

    // A view without a revision (none to compare) is taken as it comes.
    await answer('saved_session_summary', { value: view({ regenerating: true }) });
    await host("host.emit('corvalune://recording-summary', a0)", 3);
    await until(async () => /Rewriting…/.test(await summary()), true, 'a view without a revision');
  });

  test('five pins at most; deleting a pinned conversation removes its pin', async () => {
    const threads = Array.from({ length: 6 }, (_, index) => ({
      root_id: 10 + index, newest_run_id: 10 + index, question: `Question ${index}`, last_discovered_at: 1765000000 + index,
      runs: index + 1, last_state: 'answered', meeting_session_id: null,
    }));
    await openPage({ threads, storage: { 'corvalune.pinned-chats': '[10, 11, 12, 13, 14]' } });
    const pins = () => page.$$eval('.discover-thread-row', (rows) => rows.map((row) => {
      const pin = row.querySelector('.discover-thread-pin');
      return `${row.querySelector('.discover-thread-question').textContent}:${pin.disabled ? 'full' : pin.getAttribute('aria-pressed')}`;
    }));
    await until(pins, ['Question 0:true', 'Question 1:true', 'Question 2:true', 'Question 3:true', 'Question 4:true', 'Question 5:full'], 'the rail');
    assert.equal(await page.getAttribute('.discover-thread-row >> nth=5 >> .discover-thread-pin', 'title'), 'You can pin up to 5 chats. Unpin one first.');

    await answer('delete_discover_thread', { value: threads.filter((thread) => thread.root_id !== 12) });
    const remove = page.locator('.discover-thread-row >> nth=2 >> .discover-thread-delete');
    await remove.click();
    assert.equal(await remove.textContent(), '✓');
    await remove.click();
    await until(() => page.evaluate(() => localStorage.getItem('corvalune.pinned-chats')), '[10,11,13,14]', 'the stored pins');
    assert.deepEqual(await calls('delete_discover_thread'), [{ rootId: 12 }]);
    await until(pins, ['Question 0:true', 'Question 1:true', 'Question 3:true', 'Question 4:true', 'Question 5:false'], 'the rail after');
  });

  test('feedback: the preview read gates Send, the report sends the chosen reason, and the turn then says so', async () => {
    await answer('start_discover', { value: runView(7, ANSWERED) });
    await ask('Who takes the screenshots, and by when?');
    await answer('discover_feedback_preview', { hold: true });
    await page.click('.discover-report');
    await page.waitForSelector('#discover-feedback-dialog[open]');
    assert.equal(await page.isDisabled('#discover-feedback-send'), true);
    await release('discover_feedback_preview', { value: {
      question: 'Who takes the screenshots, and by when?', answer: [{ text: 'By Friday.', evidence: ['E1'], supported: true, bullet: true }],
      passages: [{ key: 'E1', speaker: 'Me', startMs: 21000, text: '<i>I will</i>' }], truncated: false,
    } });
    await until(() => page.isDisabled('#discover-feedback-send'), false, 'Send once the preview is read');
    assert.deepEqual(await page.$$eval('#discover-feedback-content p', (lines) => lines.map((line) => line.textContent)),
      ['Question', 'Who takes the screenshots, and by when?', 'Answer', '- By Friday.', 'Quoted passages', 'Me · Untitled recording', '<i>I will</i>']);
    await page.selectOption('#discover-feedback-reason', 'wrong_citation');
    await answer('submit_discover_feedback', { value: null });
    await page.click('#discover-feedback-send');
    await page.waitForSelector('#discover-feedback-dialog:not([open])', { state: 'attached' });
    assert.deepEqual(await calls('submit_discover_feedback'), [{ runId: 7, rating: 'not_helpful', reason: 'wrong_citation' }]);
    await until(async () => (await turns())[0].buttons, [], 'no rating actions once sent');
    assert.equal(await page.textContent('.discover-feedback-sent'), 'Feedback sent, with the answer you were shown.');
  });
});
