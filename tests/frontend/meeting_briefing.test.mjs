// The briefing controller's choices without a page: which meetings are asked for and when, which replies
// are kept, and how points are compacted to three.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { loadScripts } from './load.mjs';

const HOUR = 3_600_000;
const NOW = 1_800_000_000_000;

function controller(answer = (args) => ({ status: 'no_match', event_key: args.eventKey, context_stamp: '' })) {
  const calls = [];
  // The page's own controller is made as the script loads; a quiet bridge leaves it waiting.
  const context = loadScripts(['app.js', 'meeting-briefing.js'], {
    document: { documentElement: { lang: 'en' } },
    __CORVALUNE__: { invoke: () => new Promise(() => {}), listen: () => Promise.resolve(() => {}) },
  });
  const briefings = context.CorvaluneApp.meetingBriefings;
  const made = briefings.create({
    invoke: async (name, args) => {
      calls.push(args);
      return answer(args);
    },
    t: (text) => text,
    dateText: context.CorvaluneApp.dateText,
    segments: null,
    openPrevious: () => {},
    now: () => NOW,
  });
  return { made, calls, stamp: briefings.stamp, compact: briefings.compactPoints };
}

// Objects made in the script's context compare by value once copied into this one.
const plain = (value) => JSON.parse(JSON.stringify(value));

const meeting = (key, start, extra = {}) => ({ key, title: `Meeting ${key}`, start_ms: start, description: '', participants: [], ...extra });

describe('which meetings get a briefing request', () => {
  test('the next meeting even days away, others only within three hours', async () => {
    const { made, calls } = controller();
    made.update({ connected: true, upcoming: [meeting('far', NOW + 72 * HOUR), meeting('farther', NOW + 96 * HOUR)] });
    assert.deepEqual(calls.map((args) => args.eventKey), ['far']);

    const edge = controller();
    edge.made.update({ connected: true, upcoming: [meeting('next', NOW + HOUR), meeting('edge', NOW + 3 * HOUR),
      meeting('late', NOW + 3 * HOUR + 1), meeting('started', NOW - 30 * 60_000), meeting('old', NOW - 30 * 60_000 - 1)] });
    assert.deepEqual(edge.calls.map((args) => args.eventKey), ['next', 'edge', 'started']);
    assert.deepEqual(plain(edge.calls[0]), { eventKey: 'next', retry: false, language: 'en' });
  });

  test('nothing while disconnected, and no second request within thirty seconds', async () => {
    const { made, calls } = controller();
    made.update({ connected: false, upcoming: [meeting('a', NOW + HOUR)] });
    assert.equal(calls.length, 0);
    const state = { connected: true, upcoming: [meeting('a', NOW + HOUR)] };
    made.update(state);
    await new Promise((resolve) => setImmediate(resolve));
    made.update(state);
    assert.equal(calls.length, 1);
    // A changed description is a new meeting stamp: asked again at once.
    made.update({ connected: true, upcoming: [meeting('a', NOW + HOUR, { description: 'Agenda' })] });
    assert.equal(calls.length, 2);
  });

  test('a rename asks again at once for each briefing shown, so its recap names the meeting as it is now', async () => {
    const { made, calls } = controller();
    made.update({ connected: true, upcoming: [meeting('a', NOW + HOUR)] });
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(calls.length, 1);
    made.recheck();
    assert.equal(calls.length, 2);
  });
});

describe('briefing points', () => {
  test('one of each kind before a second, each text once, at most three', () => {
    const { compact } = controller();
    const points = compact([[{ text: 'd1' }, { text: 'd2' }], [{ text: 'a1' }, { text: ' d1 ' }], [{ text: '' }, { text: 'f1' }]]);
    assert.deepEqual(plain(points.map((point) => point.text)), ['d1', 'a1', 'f1']);
  });

  test('the stamp is the meeting details as the host writes them', () => {
    const { stamp } = controller();
    assert.equal(stamp(meeting('k', 5, { participants: ['Ann', { label: 'Bo' }] })), '["k","Meeting k",5,"",["Ann","Bo"]]');
  });
});
