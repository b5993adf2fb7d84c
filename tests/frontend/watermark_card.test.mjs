// The camera watermark row of the Recording settings against a fake bridge: which controls each host
// status leaves usable, the ready line for each camera situation, and one command at a time.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadScripts } from './load.mjs';

function fakeElement() {
  return {
    hidden: false, disabled: false, checked: false, textContent: '', title: '', isConnected: true,
    classList: { add() {}, remove() {}, toggle() {} },
    listeners: {},
    style: {},
    append() {}, appendChild(node) { return node; }, replaceChildren() {}, setAttribute() {}, removeAttribute() {},
    addEventListener(type, listener) { (this.listeners[type] ||= []).push(listener); },
    click() { for (const listener of this.listeners.click || []) listener({ target: this }); },
  };
}

function card() {
  const elements = new Map();
  const element = (id) => {
    if (!elements.has(id)) elements.set(id, fakeElement());
    return elements.get(id);
  };
  const calls = [];
  const answers = [];
  const handlers = {};
  const context = loadScripts(['app.js', 'recording-settings.js'], {
    document: {
      getElementById: element,
      createElement: () => fakeElement(),
      querySelector: () => null,
      querySelectorAll: () => [],
      addEventListener() {},
    },
    addEventListener() {},
    navigator: { languages: [], language: '' },
    setTimeout, clearTimeout,
    __CORVALUNE__: {
      invoke: (name, args) => {
        calls.push(name);
        return new Promise((resolve, reject) => answers.push({ resolve, reject, name, args }));
      },
      listen: (name, handler) => {
        handlers[name] = handler;
        return Promise.resolve(() => {});
      },
    },
  });
  const settings = context.CorvaluneApp.recordingSettings;
  const byId = element;
  const shown = () => ({
    status: byId('watermark-status').hidden ? '' : byId('watermark-status').textContent,
    switchable: !byId('watermark-toggle').disabled,
    setup: !byId('watermark-setup').hidden,
    check: !byId('watermark-refresh').hidden,
    remove: !byId('watermark-remove').hidden,
  });
  const emit = (payload) => handlers['corvalune://watermark']({ payload });
  return { settings, byId, shown, calls, answers, emit };
}

const view = (revision, status, more = {}) => ({ revision, state_revision: revision, status, enabled: false, recording: false, cameras: [], ...more });

test('each status leaves the controls the person can use, and says what to do', () => {
  const { settings, shown } = card();
  const cases = [
    [view(1, 'not_installed'), { switchable: false, setup: true, check: true, remove: false }],
    [view(2, 'installing'), { switchable: false, setup: false, check: true, remove: false }],
    [view(3, 'removing'), { switchable: false, setup: false, check: true, remove: false }],
    [view(4, 'approval_required'), { switchable: false, setup: false, check: true, remove: true }],
    [view(5, 'restart_required'), { switchable: false, setup: false, check: true, remove: false }],
    [view(6, 'package_unavailable'), { switchable: false, setup: false, check: false, remove: false }],
    [view(7, 'signing_required'), { switchable: false, setup: false, check: false, remove: false }],
    [view(8, 'move_to_applications'), { switchable: false, setup: true, check: true, remove: false }],
    [view(9, 'permission_denied'), { switchable: false, setup: true, check: true, remove: false }],
    [view(10, 'unavailable'), { switchable: false, setup: true, check: true, remove: false }],
    [view(11, 'something new'), { switchable: false, setup: true, check: true, remove: false }],
    [view(12, 'ready'), { switchable: true, setup: false, check: true, remove: true }],
    // A switch that is on can be turned off whatever the status.
    [view(13, 'package_unavailable', { enabled: true }), { switchable: true, setup: false, check: false, remove: false }],
  ];
  for (const [state, controls] of cases) {
    settings.renderWatermark(state);
    const { status, ...rest } = shown();
    assert.deepEqual(rest, controls, state.status);
    assert.ok(status, `${state.status} says something`);
  }
  settings.renderWatermark(view(11, 'not_installed'));
  assert.equal(shown().switchable, true, 'an older state changes nothing');
});

test('a ready camera says whether it is off, missing, in use or waiting to be chosen', () => {
  const { settings, shown } = card();
  const camera = (inUse) => ({ id: 'corvalune-watermark:usb-1', name: 'Desk', inUse });
  const cases = [
    [{}, 'Off. Turn on the watermark when you want a video notice.'],
    [{ enabled: true }, 'No Corvalune camera is available. Connect a camera and check setup.'],
    [{ enabled: true, recording: true, cameras: [camera(false), camera(true)] },
      'Corvalune camera is in use. Check the badge in your meeting preview.'],
    [{ enabled: true, recording: false, cameras: [camera(true)] },
      'Choose a Corvalune camera and turn on video in your meeting app. The badge appears while Corvalune listens.'],
    [{ enabled: true, recording: true, cameras: [camera(false)] },
      'Choose a Corvalune camera and turn on video in your meeting app. The badge appears while Corvalune listens.'],
  ];
  cases.forEach(([more, line], index) => {
    settings.renderWatermark(view(index + 1, 'ready', more));
    assert.equal(shown().status, line, JSON.stringify(more));
  });
});

test('one command at a time: events wait, a failure keeps the last state and offers Check setup', async () => {
  const { settings, byId, shown, calls, answers, emit } = card();
  settings.start();
  const read = answers.find((answer) => answer.name === 'watermark_state');
  assert.equal(shown().status, 'Updating camera settings…');
  read.resolve(view(3, 'ready', { enabled: true, cameras: [{ id: 'c', name: 'C', inUse: false }] }));
  await new Promise(setImmediate);
  assert.equal(shown().switchable, true);

  byId('watermark-toggle').checked = false;
  for (const listener of byId('watermark-toggle').listeners.change) listener({ target: byId('watermark-toggle') });
  byId('watermark-refresh').click();
  assert.deepEqual(calls.filter((name) => name.includes('watermark')), ['watermark_state', 'set_watermark_enabled'],
    'the click during the change is dropped');
  assert.deepEqual({ ...shown(), status: undefined }, { status: undefined, switchable: false, setup: false, check: true, remove: true });
  assert.equal(byId('watermark-refresh').disabled, true);
  emit(view(4, 'not_installed'));
  assert.equal(shown().status, 'Updating camera settings…', 'an event during the change is not painted');
  answers.at(-1).reject('disk full');
  await new Promise(setImmediate);
  assert.deepEqual(shown(), { status: 'Could not update camera settings. Check setup to try again.',
    switchable: true, setup: false, check: true, remove: true });
  assert.equal(byId('watermark-toggle').checked, true, 'back to the last confirmed value');
  assert.equal(byId('watermark-refresh').disabled, false);

  emit(view(5, 'ready'));
  assert.equal(shown().status, 'Off. Turn on the watermark when you want a video notice.', 'events are painted again');

  // The removal asks twice.
  byId('watermark-remove').click();
  assert.equal(calls.includes('remove_watermark_camera'), false);
  assert.equal(byId('watermark-remove').textContent, 'Confirm camera removal');
  byId('watermark-remove').click();
  assert.equal(calls.at(-1), 'remove_watermark_camera');
});

test('a newer state told while the set-up runs is painted after its answer; an older one is not', async () => {
  const { settings, byId, shown, answers, emit } = card();
  settings.start();
  answers.find((answer) => answer.name === 'watermark_state').resolve(view(1, 'not_installed'));
  await new Promise(setImmediate);
  assert.equal(shown().setup, true);

  // The refresh after the install is told before the set-up's own answer arrives.
  byId('watermark-setup').click();
  emit(view(3, 'ready'));
  emit(view(2, 'installing'));
  answers.at(-1).resolve(view(2, 'installing'));
  await new Promise(setImmediate);
  assert.deepEqual(shown(), { status: 'Off. Turn on the watermark when you want a video notice.',
    switchable: true, setup: false, check: true, remove: true });

  // An event older than the answer changes nothing.
  byId('watermark-refresh').click();
  emit(view(3, 'ready'));
  answers.at(-1).resolve(view(4, 'restart_required'));
  await new Promise(setImmediate);
  assert.equal(shown().switchable, false);
  assert.equal(shown().remove, false, 'the answer, not the older event');
});
