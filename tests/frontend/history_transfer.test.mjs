// The history card's script against a scripted bridge: what each answer and each refusal puts in the
// status line, and one action at a time. The dialogs and the real commands are driven in the browser
// test (tests/e2e/history_transfer.test.mjs).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadScripts } from './load.mjs';

function fakeElement() {
  const listeners = {};
  return {
    textContent: '',
    disabled: true,
    addEventListener: (type, handler) => { listeners[type] = handler; },
    click() { listeners.click?.(); },
  };
}

// The card with a bridge whose every call answers with the next scripted outcome ({value} or {error}).
function card(outcomes) {
  const elements = { 'history-export': fakeElement(), 'history-import': fakeElement(), 'history-transfer-status': fakeElement() };
  const calls = [];
  const pending = [];
  const heard = {};
  const bridge = {
    invoke(name) {
      calls.push(name);
      const outcome = outcomes.shift();
      return new Promise((resolve, reject) => pending.push(() => ('error' in outcome ? reject(outcome.error) : resolve(outcome.value))));
    },
    listen: (event, handler) => {
      heard[event] = handler;
      return Promise.resolve(() => {});
    },
  };
  loadScripts(['app.js', 'history-transfer.js'], {
    document: { getElementById: (id) => elements[id] ?? null },
    __CORVALUNE__: bridge,
  });
  const settle = async () => {
    pending.shift()();
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  };
  // The host's word that the file dialog returned a file for `action`.
  const chosen = (action) => heard['corvalune://history-transfer']({ payload: { working: action } });
  return { elements, calls, settle, chosen, status: () => elements['history-transfer-status'].textContent };
}

// A rejection as the bridge delivers a coded failure.
const coded = (code) => ({ code, message: code });

test('each answer and refusal puts its sentence in the status line', async () => {
  const cases = [
    // [button, outcome, status line]
    ['history-export', { value: null }, ''],
    ['history-import', { value: null }, ''],
    ['history-export', { value: { path: '/home/a/history.corvalune', recordings: 3, answers: 1 } },
      'Saved to /home/a/history.corvalune. Recordings: 3. Discover answers: 1.'],
    ['history-import', { value: { recordings_added: 2, recordings_present: 1, answers_added: 0, voice_profiles_added: 0, workflows_adopted: false, templates_added: 4 } },
      'Recordings added: 2. Already on this computer: 1. Discover answers added: 0.'],
    ['history-import', { value: { recordings_added: 1, recordings_present: 0, answers_added: 2, voice_profiles_added: 3, workflows_adopted: true } },
      'Recordings added: 1. Already on this computer: 0. Discover answers added: 2. Voice profiles added: 3. '
      + 'Transcription restarts to load them. Workflow settings were taken from the file.'],
    ['history-import', { error: coded('history_busy') }, 'Stop listening, and let an audio import or voice enrollment finish, before importing history.'],
    ['history-import', { error: coded('history_recording_open') }, 'Stop the recording before importing history.'],
    ['history-import', { error: coded('history_file_invalid') }, 'That file is not a Corvalune history export.'],
    ['history-import', { error: coded('history_file_newer') }, 'That file comes from a newer Corvalune. Update Corvalune here, then import it again.'],
    ['history-export', { error: coded('history_export_failed') }, 'The history could not be exported. Check that the destination has space and try again.'],
    ['history-import', { error: coded('history_import_failed') }, 'The history could not be imported, and nothing was added. Try again.'],
    ['history-export', { error: coded('history_unavailable') }, 'Saved history is unavailable, so nothing can be moved right now.'],
    // Only the code decides: a message that spells a code without carrying one is any other failure.
    ['history-export', { error: { message: 'history_unavailable' } }, 'The history could not be moved. Try again.'],
    ['history-export', { error: { message: 'The store lock is poisoned.' } }, 'The history could not be moved. Try again.'],
  ];
  for (const [buttonId, outcome, expected] of cases) {
    const view = card([outcome]);
    view.elements[buttonId].click();
    await view.settle();
    assert.equal(view.status(), expected, `${buttonId} answered ${JSON.stringify(outcome)}`);
    assert.equal(view.elements['history-export'].disabled || view.elements['history-import'].disabled, false, 'idle again');
  }
});

test('one action at a time: presses while one runs are ignored', async () => {
  const view = card([{ value: null }, { value: null }]);
  assert.equal(view.elements['history-export'].disabled, false, 'enabled when the script starts');
  view.elements['history-export'].click();
  // Nothing is being exported while the save dialog waits; the word for the other action changes nothing.
  assert.equal(view.status(), '');
  view.chosen('import');
  assert.equal(view.status(), '');
  view.chosen('export');
  assert.equal(view.status(), 'Exporting history…');
  assert.ok(view.elements['history-export'].disabled && view.elements['history-import'].disabled);
  view.elements['history-import'].click();
  view.elements['history-export'].click();
  assert.deepEqual(view.calls, ['export_history']);
  await view.settle();
  view.elements['history-import'].click();
  view.chosen('import');
  assert.equal(view.status(), 'Importing history…');
  assert.deepEqual(view.calls, ['export_history', 'import_history']);
});

test('without the bridge or one of its elements the card stays inert', () => {
  const button = fakeElement();
  loadScripts(['app.js', 'history-transfer.js'], { document: { getElementById: (id) => (id === 'history-export' ? button : null) } });
  assert.equal(button.disabled, true);
});
