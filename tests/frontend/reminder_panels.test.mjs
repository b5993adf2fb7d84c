// The meeting reminder and "Stop recording?" panel pages with a fake document and bridge: what they show
// from their address and from the host's events, the one command each button sends, and failures.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadScripts, memoryStorage } from './load.mjs';

function classList() {
  const names = new Set();
  return {
    add: (name) => names.add(name),
    remove: (name) => names.delete(name),
    toggle: (name, on) => (on ? names.add(name) : names.delete(name)),
    contains: (name) => names.has(name),
  };
}

function element() {
  const listeners = {};
  return {
    textContent: '',
    disabled: false,
    hidden: false,
    classList: classList(),
    addEventListener: (name, handler) => { listeners[name] = handler; },
    click: () => listeners.click && listeners.click(),
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

// Opens `script` with the query `search`; `answer(name, args)` scripts the bridge's replies.
async function openPage(script, ids, search, event, answer = () => Promise.resolve(null)) {
  const elements = Object.fromEntries(ids.map((id) => [id, element()]));
  const invoked = [];
  const documentListeners = {};
  let handler = null;
  loadScripts(['app.js', 'i18n.js', 'locales/zh-CN.js', script], {
    location: { search, href: `http://127.0.0.1:4000/w/2/page.html${search}` },
    localStorage: memoryStorage(),
    navigator: { languages: [], language: '' },
    NodeFilter: { SHOW_TEXT: 4 },
    Node: { ELEMENT_NODE: 1 },
    console: { error() {}, log() {} },
    document: {
      getElementById: (id) => elements[id] || null,
      createTreeWalker: () => ({ nextNode: () => null }),
      querySelectorAll: () => [],
      addEventListener: (name, listener) => { documentListeners[name] = listener; },
      body: { classList: classList() },
      nodeType: 9,
      documentElement: { lang: 'en', setAttribute() {} },
      title: '',
    },
    __CORVALUNE__: {
      invoke: (name, args) => {
        invoked.push(args === undefined ? [name] : [name, JSON.parse(JSON.stringify(args))]);
        return answer(name, args);
      },
      listen: (name, listener) => {
        assert.equal(name, event);
        handler = listener;
        return Promise.resolve(() => {});
      },
    },
  });
  await settle();
  return { elements, invoked, send: (payload) => handler({ payload }), documentListeners };
}

const MEETING_IDS = ['title', 'when', 'join', 'later', 'switch'];
const meetingQuery = (values) => `?${new URLSearchParams(values)}`;

test('the meeting panel offers Join & Listen, or the three choices while a recording runs', async () => {
  const idle = await openPage('reminder.js', MEETING_IDS,
    meetingQuery({ key: 'k1', title: 'Plan & <b>go</b>', when: '11:00', lang: 'en', listening: 'false', recordingTitle: '' }),
    'meeting-reminder');
  assert.equal(idle.elements.title.textContent, 'Plan & <b>go</b>');
  assert.equal(idle.elements.when.textContent, '11:00');
  assert.equal(idle.elements.join.textContent, 'Join & Listen');
  assert.equal(idle.elements.later.textContent, 'Not now');
  assert.equal(idle.elements.switch.hidden, true);
  assert.deepEqual(idle.invoked, [['meeting_reminder_ready']]);
  idle.elements.later.click();
  idle.elements.later.click();
  assert.deepEqual(idle.invoked.slice(1), [['dismiss_calendar_reminder', { key: 'k1', keep: false }]]);

  // With the start itself, the time reads as the main window's cards write it, in the page's locale.
  const startMs = Date.UTC(2026, 0, 5, 17, 7);
  const timed = await openPage('reminder.js', MEETING_IDS,
    meetingQuery({ key: 'k4', title: 'Plan', when: '17:07', lang: 'en', listening: 'false', recordingTitle: '', startMs: String(startMs) }),
    'meeting-reminder');
  assert.equal(timed.elements.when.textContent.replace('\u00a0', ' '),
    new Date(startMs).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' }));

  const busy = await openPage('reminder.js', MEETING_IDS,
    meetingQuery({ key: 'k2', title: '', when: '11:00', lang: 'zh-CN', listening: 'true', recordingTitle: 'Standup' }),
    'meeting-reminder');
  assert.equal(busy.elements.title.textContent, '会议即将开始');
  assert.equal(busy.elements.when.textContent, '正在录音：Standup');
  assert.equal(busy.elements.join.textContent, '加入并单独录音');
  assert.equal(busy.elements.later.textContent, '继续录音');
  assert.equal(busy.elements.switch.hidden, false);
  for (const [button, args] of [['join', { key: 'k2' }], ['switch', { key: 'k2', switchOnly: true }], ['later', { key: 'k2', keep: true }]]) {
    busy.elements[button].click();
    assert.deepEqual(busy.invoked.at(-1), [button === 'later' ? 'dismiss_calendar_reminder' : 'accept_calendar_reminder', args]);
    // The host re-uses the panel with an event, which brings the buttons back.
    busy.send({ key: 'k2', title: 'Next', when: '11:30', listening: true, recordingTitle: '' });
  }
  assert.equal(busy.elements.when.textContent, '未命名录音');
  // Re-used for a meeting while nothing records: back to the two choices and the event's time.
  busy.send({ key: 'k3', title: 'Later one', when: '12:00', listening: false, recordingTitle: null });
  assert.equal(busy.elements.join.textContent, '加入并聆听');
  assert.equal(busy.elements.switch.hidden, true);
  assert.equal(busy.elements.when.textContent, '12:00');
});

test('a failed answer is shown cut to 90 characters and the buttons come back; no key leaves them inert', async () => {
  const failing = await openPage('reminder.js', MEETING_IDS, meetingQuery({ key: 'k1', title: 'T', when: '09:05' }),
    'meeting-reminder', (name) => (name === 'meeting_reminder_ready' ? Promise.resolve(null) : Promise.reject('y'.repeat(120))));
  failing.elements.join.click();
  assert.equal(failing.elements.later.disabled, true);
  await settle();
  assert.equal(failing.elements.when.textContent, 'y'.repeat(90));
  assert.equal(failing.elements.later.disabled, false);

  const keyless = await openPage('reminder.js', MEETING_IDS, meetingQuery({ title: 'T' }), 'meeting-reminder');
  keyless.elements.join.click();
  assert.deepEqual(keyless.invoked, [['meeting_reminder_ready']]);
});

const STOP_IDS = ['reason', 'keep', 'stop'];
const stopQuery = (payload, lang = 'en') => `?payload=${encodeURIComponent(JSON.stringify(payload))}&lang=${lang}`;

test('the stop panel names its reason, ignores malformed prompts, and answers once', async () => {
  const ended = await openPage('recording-stop-reminder.js', STOP_IDS, stopQuery({ key: '1:1', reason: 'meeting_ended' }),
    'recording-stop-reminder');
  assert.equal(ended.elements.reason.textContent, "The meeting's scheduled time has ended.");
  assert.deepEqual(ended.invoked, [['recording_stop_reminder_ready']]);
  ended.elements.stop.click();
  ended.elements.keep.click();
  assert.deepEqual(ended.invoked.slice(1), [['answer_recording_stop_reminder', { key: '1:1', stop: true }]]);
  // A new prompt replaces the one being answered.
  ended.send({ key: '1:2', reason: 'silence' });
  assert.equal(ended.elements.reason.textContent, 'No audio detected for 5 minutes.');
  assert.equal(ended.elements.keep.disabled, false);
  ended.documentListeners.keydown({ key: 'Escape' });
  assert.deepEqual(ended.invoked.at(-1), ['answer_recording_stop_reminder', { key: '1:2', stop: false }]);

  for (const payload of [{ reason: 'silence' }, { key: '1:1', reason: 'other' }]) {
    const ignored = await openPage('recording-stop-reminder.js', STOP_IDS, stopQuery(payload), 'recording-stop-reminder');
    ignored.elements.keep.disabled = true;
    ignored.elements.keep.click();
    assert.equal(ignored.elements.reason.textContent, '', JSON.stringify(payload));
    assert.deepEqual(ignored.invoked, [['recording_stop_reminder_ready']]);
  }
});

test('a failed stop answer is shown translated, unless a newer prompt came meanwhile', async () => {
  let reject;
  const page = await openPage('recording-stop-reminder.js', STOP_IDS, stopQuery({ key: '1:1', reason: 'silence' }, 'zh-CN'),
    'recording-stop-reminder', (name) => (name === 'recording_stop_reminder_ready'
      ? Promise.resolve(null) : new Promise((resolve, fail) => { reject = fail; })));
  page.elements.keep.click();
  reject('This recording reminder is no longer active.');
  await settle();
  assert.equal(page.elements.reason.textContent, '此录音提醒已失效。');
  assert.equal(page.elements.reason.classList.contains('error'), true);
  assert.equal(page.elements.stop.disabled, false);

  page.elements.stop.click();
  page.send({ key: '1:2', reason: 'meeting_ended' });
  reject('late failure');
  await settle();
  assert.equal(page.elements.reason.textContent, '会议的预定时间已结束。');
});
