// The Chats page's rules over run views and thread lists under Node: which conversation a run belongs
// to, what a follow-up turn acknowledges, how citations are numbered and their passages listed, the
// pins as stored, the rail and recent-chats order, the scope a reopened conversation restores, and the
// feedback report as shown and copied. What is painted and clicked is driven in the browser tests.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { loadScripts } from './load.mjs';

function discover(locale = null) {
  const files = locale ? ['app.js', 'i18n.js', 'locales/zh-CN.js', 'timeline.js', 'discover.js'] : ['app.js', 'timeline.js', 'discover.js'];
  const context = loadScripts(files);
  if (locale) context.CorvaluneApp.i18n.setLocale(locale);
  return context.CorvaluneApp.discover;
}

const D = discover();
const M = D.model;
// Answers made in the script's own context come back through JSON, so deepEqual compares plain values.
const plain = (value) => JSON.parse(JSON.stringify(value));

const run = (id, fields = {}) => ({ id, parent_run_id: null, question: 'Who takes the screenshots?', state: 'answered', ...fields });

describe('conversations', () => {
  test('a run belongs when it is in the conversation or follows one of its runs', () => {
    const thread = [run(5), run(8, { parent_run_id: 5 })];
    const cases = [
      [run(8, { parent_run_id: 5, state: 'planning' }), true],
      [run(9, { parent_run_id: 8 }), true],
      [run(12, { parent_run_id: 11 }), false], // another conversation finishing
      [run(13), false],
    ];
    for (const [candidate, expected] of cases) assert.equal(M.runBelongs(thread, candidate), expected, `run ${candidate.id}`);
    assert.equal(M.runBelongs([], run(5)), false);
  });

  test('merging replaces the run with the same id in place and appends a new one', () => {
    const thread = [run(5, { state: 'clarifying' }), run(8, { parent_run_id: 5, state: 'planning' })];
    M.mergeRunInto(thread, run(8, { parent_run_id: 5, state: 'answered' }));
    M.mergeRunInto(thread, run(9, { parent_run_id: 8, state: 'planning' }));
    assert.deepEqual(thread.map((entry) => `${entry.id}:${entry.state}`), ['5:clarifying', '8:answered', '9:planning']);
  });

  test('a follow-up with its parent\'s question acknowledges the choice or the continuation', () => {
    const clarifying = run(5, {
      state: 'clarifying',
      clarification: { prompt: 'Which one?', choices: [
        { id: 'a', label: 'Roadmap review', session_ids: [3, 7] },
        { id: 'b', label: 'Budget sync', session_ids: [9] },
      ] },
    });
    const exhausted = run(6, { state: 'exhausted' });
    const answered = run(7);
    const thread = [clarifying, exhausted, answered];
    const cases = [
      // [the follow-up, the acknowledgement]
      [run(20, { parent_run_id: 5, scope_session_ids: [7, 3, 7], scope: 'two recordings' }), { kind: 'choice', label: 'Roadmap review' }],
      [run(21, { parent_run_id: 5, scope_session_ids: [4], scope: 'Weekly sync' }), { kind: 'choice', label: 'Weekly sync' }],
      [run(22, { parent_run_id: 5, scope_session_ids: [4], scope: null }), { kind: 'choice', label: 'the selected recording' }],
      [run(23, { parent_run_id: 6, scope: 'Weekly sync' }), { kind: 'continuation', label: 'Weekly sync' }],
      [run(24, { parent_run_id: 6 }), { kind: 'continuation', label: null }],
      [run(25, { parent_run_id: 7 }), null], // an answered parent: a question asked again
      [run(26, { parent_run_id: 5, question: 'And by when?' }), null],
      [run(27, { parent_run_id: 99 }), null],
    ];
    for (const [candidate, expected] of cases) {
      assert.deepEqual(plain(M.discoverContextTransition(thread, candidate)), expected, `run ${candidate.id}`);
    }
  });

  test('the rail entry of a started run replaces its conversation\'s entry and goes first', () => {
    const threads = [
      { root_id: 9, newest_run_id: 9, question: 'Other', runs: 1 },
      { root_id: 5, newest_run_id: 5, question: 'Who takes the screenshots?', runs: 1 },
    ];
    const thread = [run(5), run(8, { parent_run_id: 5, state: 'planning', question: 'And by when?' })];
    const list = M.upsertThreadEntry(threads, thread, thread[1], 1700000000);
    assert.deepEqual(plain(list), [
      { root_id: 5, newest_run_id: 8, question: 'Who takes the screenshots?', last_discovered_at: 1700000000, runs: 2, last_state: 'planning', meeting_session_id: null },
      { root_id: 9, newest_run_id: 9, question: 'Other', runs: 1 },
    ]);
    // A first question is its own root.
    const first = M.upsertThreadEntry([], [], run(3, { state: 'planning' }), 1);
    assert.equal(first[0].root_id, 3);
    assert.equal(first[0].runs, 1);
  });

  test('a reopened conversation searches what its newest run searched', () => {
    const cases = [
      // [scope fields of the run, restored {scope, sessions, title, startedAt}]
      [{ scope_kind: 'selected', scope_session_ids: [42], scope: 'Weekly sync — read in full', scope_started_at: 1700000000 },
        { scope: 'selected', sessions: [42], title: 'Weekly sync — read in full', startedAt: 1700000000 }],
      [{ scope_kind: 'sessions', scope_session_ids: [1, 2], scope: '2 recordings', scope_started_at: 1700000000 },
        { scope: 'sessions', sessions: [1, 2], title: '2 recordings', startedAt: null }],
      [{ scope_kind: 'about', scope_session_ids: [], scope: 'x' }, { scope: 'all', sessions: [], title: null, startedAt: null }],
      [{ scope_kind: 'all', scope_session_ids: [], scope: 'All saved recordings' }, { scope: 'all', sessions: [], title: null, startedAt: null }],
      [{ scope_kind: 'current', scope_session_ids: [4] }, { scope: 'all', sessions: [], title: null, startedAt: null }],
      [{ scope_kind: 'selected', scope_session_ids: ['7', 8], scope: null }, { scope: 'selected', sessions: [8], title: null, startedAt: null }],
    ];
    for (const [fields, expected] of cases) assert.deepEqual(plain(M.scopeFromRun(run(1, fields))), expected, JSON.stringify(fields));
  });

  test('recording lists compare as sets of finite ids', () => {
    const cases = [
      [[1, 2], [2, 1, 1], true],
      [[1], [1, 2], false],
      [[], null, true],
      [[1, 'x', NaN], [1], true],
      [[3], [4], false],
    ];
    for (const [a, b, expected] of cases) assert.equal(D.discoverSameSessionIds(a, b), expected, `${JSON.stringify(a)} ${JSON.stringify(b)}`);
  });
});

describe('the answer', () => {
  const passage = (key, stable, session, text) => ({
    key, stable_id: stable, session_id: session, session_title: `Recording ${session}`, ts: 1700000000, start_ms: 1000, text,
  });

  test('a passage cited by several lines keeps one number and is listed once; a lost passage takes none', () => {
    const answer = run(1, {
      sentences: [
        { text: 'Me takes them.', supported: true, bullet: true, evidence: ['E1'] },
        { text: 'By Friday.', supported: true, bullet: true, evidence: ['E1', 'E9'] },
        { text: 'Before the review.', supported: true, bullet: true, evidence: ['E1', 'E2'] },
        { text: 'Also noted.', supported: false, bullet: false, evidence: ['E3', 'E4'] },
      ],
      citations: [
        passage('E1', 'u5', 1, 'I will take the screenshots by Friday.'),
        passage('E2', 'u8', 2, 'The review is next week.'),
        passage('E3', 'u5', 1, 'I will take the screenshots by Friday.'), // same utterance under another key
        passage('E4', 'u9', 1, 'Noted.'),
      ],
    });
    const { segments, passages, numberOf } = M.numberedAnswer(answer);
    const chips = segments.map((segment) => segment.citations.map((entry) => (entry.available ? numberOf(entry.citation) : '?')));
    assert.deepEqual(plain(chips), [[1], [1, '?'], [1, 2], [1, 3]]);
    assert.deepEqual(plain(passages.map((entry) => `${entry.number}:${entry.citation.stable_id}`)), ['1:u5', '2:u8', '3:u9']);
    // Grouped by recording in order of first appearance.
    assert.deepEqual(plain(M.passageGroups(passages).map((group) => `${group.session}:${group.passages.map((entry) => entry.number).join(',')}`)),
      ['1:1,3', '2:2']);
  });

  test('a citation without a stable id is numbered by its key', () => {
    const answer = run(1, {
      sentences: [{ text: 'A.', supported: true, evidence: ['E1', 'E2', 'E1'] }],
      citations: [{ key: 'E1', session_id: 1, text: 'a' }, { key: 'E2', session_id: 1, text: 'b' }],
    });
    const { passages } = M.numberedAnswer(answer);
    assert.deepEqual(plain(passages.map((entry) => `${entry.number}:${entry.citation.key}`)), ['1:E1', '2:E2']);
  });
});

describe('the rail', () => {
  const threads = Array.from({ length: 14 }, (_, index) => ({ root_id: 100 - index, last_discovered_at: 1000 + index, question: `q${index}` }));

  test('pins as stored: repeats, unsafe and non-integer ids dropped, five at most, anything else empty', () => {
    const cases = [
      ['[3, 1, 3, 2]', [3, 1, 2]],
      ['[1, 2, 3, 4, 5, 6, 7]', [1, 2, 3, 4, 5]],
      ['[1, "2", 2.5, 9007199254740993, -4, null]', [1, -4]],
      ['{"0": 1}', []],
      ['not json', []],
      [null, []],
    ];
    for (const [text, expected] of cases) assert.deepEqual(plain(M.parsePins(text)), expected, String(text));
  });

  test('pinned conversations first in pin order, then the first ten of the rest unless all are asked for', () => {
    const order = M.railOrder(threads, [90, 999, 100], false);
    assert.deepEqual(plain(order.pinned.map((thread) => thread.root_id)), [90, 100]);
    assert.deepEqual(plain(order.others.map((thread) => thread.root_id)), [99, 98, 97, 96, 95, 94, 93, 92, 91, 89]);
    assert.equal(order.more, true);
    const all = M.railOrder(threads, [90, 100], true);
    assert.equal(all.others.length, 12);
    assert.equal(M.railOrder(threads.slice(0, 12), [90, 100], false).more, false);
  });

  test('recent chats: pinned first, then the newest activity, ten at most', () => {
    const recent = M.recentChats(threads, [95, 99]);
    assert.deepEqual(plain(recent.map((thread) => thread.root_id)), [95, 99, 87, 88, 89, 90, 91, 92, 93, 94]);
  });
});

describe('labels', () => {
  test('phase labels by state in any case, "Working" for anything else, in the interface language', () => {
    const cases = [
      ['planning', 'Planning what to look for', '正在规划要查找的内容'],
      ['RETRIEVING', 'Searching your transcripts', '正在搜索你的转写'],
      ['qualifying', 'Checking what the evidence shows', '正在核查证据说明了什么'],
      ['controlling', 'Deciding whether more evidence is needed', '正在判断是否需要更多证据'],
      ['synthesizing', 'Writing the answer', '正在撰写回答'],
      ['clarifying', 'Waiting for a recording choice', '正在等待选择录音'],
      ['exhausted', 'Reasoning limit reached', '已达到推理上限'],
      ['answered', 'Working', '正在处理'],
      [null, 'Working', '正在处理'],
    ];
    const chinese = discover('zh-CN').model;
    for (const [state, english, translated] of cases) {
      assert.equal(M.discoverPhaseLabel(state), english, String(state));
      assert.equal(chinese.discoverPhaseLabel(state), translated, String(state));
    }
  });
});

describe('the feedback report', () => {
  const content = {
    question: 'Who takes the screenshots?',
    resolvedQuestion: 'Who takes the screenshots, and by when?',
    answer: [
      { text: 'Me takes them.', evidence: ['E1'], supported: true, bullet: false },
      { text: 'By Friday.', evidence: ['E1'], supported: true, bullet: true },
    ],
    passages: [
      { key: 'E1', recordingTitle: 'Demo meeting', speaker: 'Me', startMs: 12000, text: 'I will take the screenshots.' },
      { key: 'E2', startMs: 0, text: '<b>not markup</b>' },
    ],
    truncated: true,
  };

  test('is shown as text lines, with the fallbacks for what is absent', () => {
    const lines = plain(M.feedbackLines(content)).map((line) => Object.entries(line)[0].join(': '));
    assert.deepEqual(lines, [
      'heading: Question', 'text: Who takes the screenshots?',
      'heading: Searched as', 'text: Who takes the screenshots, and by when?',
      'heading: Answer', 'text: Me takes them.', 'text: - By Friday.',
      'heading: Quoted passages',
      'source: Me · Demo meeting', 'text: I will take the screenshots.',
      'source: Unnamed speaker · Untitled recording', 'text: <b>not markup</b>',
      'note: Long text above was shortened before sending.',
    ]);
    const bare = plain(M.feedbackLines({ question: 'Q', answer: [], passages: [], truncated: false })).map((line) => Object.values(line)[0]);
    assert.deepEqual(bare, ['Question', 'Q', 'Answer', '(nothing was written)', 'Quoted passages', '(none were quoted)']);
  });

  test('is copied as indented JSON with the reason first and every field of the content after it', () => {
    const copied = M.feedbackReportText(content, 'not_helpful', 'wrong_citation');
    assert.ok(copied.startsWith('{\n  "reason": "wrong_citation",\n  "question": '));
    assert.deepEqual(JSON.parse(copied), { reason: 'wrong_citation', ...content });
    assert.equal(JSON.parse(M.feedbackReportText(content, 'helpful', 'incorrect')).reason, 'helpful');
  });
});
