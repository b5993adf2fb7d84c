// Case tables for the pure pieces of the saved-transcript view: the find script's matcher (literal,
// case-insensitive, Unicode-aware, non-overlapping, UTF-16 offsets) and the paragraph a moment lands on.
// Stepping through marks and everything painted is driven in the browser test of the recording views.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadScripts } from './load.mjs';

const find = loadScripts(['app.js', 'transcript-find.js']).CorvaluneApp.transcriptFind;
// Array.from brings the answer into this realm (the script runs in a context of its own).
const found = (text, query) => Array.from(find.ranges(text, query), ({ start, end }) => `${text.slice(start, end)}@${start}`);

test('ranges: every occurrence of the query taken literally, ignoring case', () => {
  const cases = [
    // [text, query, matches as "text@start"]
    ['A Jira ticket and a JIRA ticket.', 'jira ticket', ['Jira ticket@2', 'JIRA ticket@20']],
    ['transcription transcript', 'trans', ['trans@0', 'trans@14']],
    ['x a+b y aab', 'a+b', ['a+b@2']],
    ['keep [x] not x', '[x]', ['[x]@5']],
    ['cost is $5.00 (approx.)', '$5.00 (', ['$5.00 (@8']],
    ['a-b and a/b', 'a-b', ['a-b@0']],
    ['😀 Марина и МАРИНА', 'марина', ['Марина@3', 'МАРИНА@12']],
    ['قال مرحبا للجميع', 'مرحبا', ['مرحبا@4']],
    ['aaaa', 'aa', ['aa@0', 'aa@2']],
    ['  padded query  ', '  query ', ['query@9']],
    ['nothing here', '   ', []],
    ['nothing here', 'absent', []],
    ['', 'anything', []],
  ];
  for (const [text, query, expected] of cases) {
    assert.deepEqual(found(text, query), expected, `${JSON.stringify(query)} in ${JSON.stringify(text)}`);
  }
  assert.equal(find.ranges(null, 'x').length, 0);
  assert.equal(find.ranges('x', undefined).length, 0);
});

test('moments: the paragraph a moment lands on, and the reference chip time', () => {
  const app = loadScripts(['app.js', 'transcript-view.js']).CorvaluneApp;
  const view = app.transcriptView;
  const rows = [
    { name: 'a', start_ms: 0, end_ms: 5000 },
    { name: 'b', start_ms: 4000, end_ms: 9000 },
    { name: 'c', start_ms: 20000 },
    { name: 'd', start_ms: 30000, end_ms: 31000 },
  ];
  const cases = [
    // [moment, first covering (a summary reference), last covering (opening from a search)]
    [4500, 'a', 'b'],
    [0, 'a', 'a'],
    [9000, 'b', 'b'],
    [20000, 'c', 'c'],
    [14000, 'c', 'c'], // covered by none: the nearest start, 20000 (c) at 6 s against 4000 (b) at 10 s
    [25000, 'c', 'c'], // equally near to 20000 and 30000: the first of equals
    [99000, 'd', 'd'],
  ];
  for (const [ms, first, last] of cases) {
    assert.equal(view.rowAtMoment(rows, ms).name, first, `first at ${ms}`);
    assert.equal(view.rowAtMoment(rows, ms, true).name, last, `last at ${ms}`);
  }
  assert.equal(view.rowAtMoment([], 10), null);
  // The chip's time is the page's one form of a place in a recording; before the start or unknown reads 0:00.
  assert.deepEqual([761000, 0, 59999, 3600000, -5000, 'soon'].map((ms) => app.elapsedText(ms)),
    ['12:41', '0:00', '0:59', '60:00', '0:00', '0:00']);
});
