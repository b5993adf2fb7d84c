// Moving the saved history between two computers: two instances of the real application, each with its
// own runtime and data folder, the card in Settings › General on each, and the shell's file dialogs
// answered over the page as a person would.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { DEADLINE_MS, TEST_TIMEOUT_MS } from './harness.mjs';
import { seedRecordings, startRecordingApp, waitFor } from './recording_app.mjs';

let source;
let target;
let folder;

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-transfer-'));
  [source, target] = await Promise.all([startRecordingApp(), startRecordingApp()]);
});

after(async () => {
  await Promise.all([source?.close(), target?.close()]);
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

async function openCard(page) {
  if (!(await page.isVisible('#settings-nav'))) await page.click('#tabs [data-tab="settings"]');
  await page.click('[data-settings-group="general"]');
  await page.waitForSelector('#history-transfer-card', { state: 'visible' });
}

const card = (page) => page.evaluate(() => ({
  status: document.getElementById('history-transfer-status').textContent,
  exportDisabled: document.getElementById('history-export').disabled,
  importDisabled: document.getElementById('history-import').disabled,
}));

// Presses the button, then answers the file dialog it opens with `chosen` (null cancels it).
async function transfer(page, buttonId, chosen) {
  await page.click(`#${buttonId}`);
  const overlay = page.locator('[data-corvalune-dialog]');
  await overlay.waitFor({ timeout: DEADLINE_MS });
  const during = await card(page);
  if (chosen === null) {
    await overlay.locator('[data-corvalune-dialog-cancel]').click();
  } else {
    await overlay.locator('[data-corvalune-dialog-path]').fill(chosen);
    await overlay.locator('[data-corvalune-dialog-ok]').click();
  }
  const done = await waitFor(() => card(page), (state) => !state.exportDisabled && !state.importDisabled, `the card after ${buttonId}`);
  return { during, done };
}

test('history moves to a second computer, and importing it again adds nothing', { timeout: TEST_TIMEOUT_MS }, async () => {
  const now = Math.floor(Date.now() / 1000);
  seedRecordings(source.database, [
    { startedAt: now - 7200, title: 'Moved planning', rows: [{ text: 'The roadmap moves to May.' }] },
    { startedAt: now - 3600, title: 'Moved review', rows: [{ text: 'The review is done.' }, { text: 'Ship it.' }] },
  ]);
  await openCard(source.page);
  assert.deepEqual(await card(source.page), { status: '', exportDisabled: false, importDisabled: false }, 'enabled once the script runs');

  // While the save dialog is open both buttons wait, and a press of the other one is ignored; nothing
  // is being exported until a file is chosen, and the line does not say so.
  const file = path.join(folder, 'moved');
  await source.page.click('#history-export');
  await source.page.locator('[data-corvalune-dialog]').waitFor({ timeout: DEADLINE_MS });
  assert.deepEqual(await card(source.page), { status: '', exportDisabled: true, importDisabled: true });
  await source.page.evaluate(() => document.getElementById('history-import').click());
  assert.equal(await source.page.locator('[data-corvalune-dialog]').count(), 1, 'no second dialog');
  await source.page.locator('[data-corvalune-dialog-path]').fill(file);
  await source.page.locator('[data-corvalune-dialog-ok]').click();
  const exported = await waitFor(() => card(source.page), (state) => !state.exportDisabled, 'the export');
  // The application adds its own extension to a name without one.
  assert.equal(exported.status, `Saved to ${file}.corvalune. Recordings: 2. Discover answers: 0.`);
  assert.ok(fs.existsSync(`${file}.corvalune`));

  await openCard(target.page);
  const first = await transfer(target.page, 'history-import', `${file}.corvalune`);
  assert.equal(first.during.status, '', 'not importing while the open dialog waits');
  assert.equal(first.done.status, 'Recordings added: 2. Already on this computer: 0. Discover answers added: 0.',
    'no voice profile and no workflow settings: only the first sentence');
  await target.page.click('[data-settings-back]');
  await target.page.click('#tabs [data-tab="history"]');
  await waitFor(() => target.page.locator('#history .session .session-title').allTextContents(),
    (titles) => titles.length === 2, 'the moved recordings in Meetings');
  assert.deepEqual((await target.page.locator('#history .session .session-title').allTextContents()).sort(),
    ['Moved planning', 'Moved review']);

  await openCard(target.page);
  const again = await transfer(target.page, 'history-import', `${file}.corvalune`);
  assert.equal(again.done.status, 'Recordings added: 0. Already on this computer: 2. Discover answers added: 0.');
});

test('a cancelled dialog leaves the line empty; a refusal shows its sentence', { timeout: TEST_TIMEOUT_MS }, async () => {
  await openCard(target.page);
  for (const buttonId of ['history-export', 'history-import']) {
    const { done } = await transfer(target.page, buttonId, null);
    assert.deepEqual(done, { status: '', exportDisabled: false, importDisabled: false }, `${buttonId} cancelled`);
  }

  const notHistory = path.join(folder, 'notes.corvalune');
  fs.writeFileSync(notHistory, 'not a history file');
  const invalid = await transfer(target.page, 'history-import', notHistory);
  assert.equal(invalid.done.status, 'That file is not a Corvalune history export.');

  const blocked = path.join(folder, 'missing-folder', 'history');
  const failed = await transfer(target.page, 'history-export', blocked);
  assert.equal(failed.done.status, 'The history could not be exported. Check that the destination has space and try again.');
});

test('while a recording runs, an import is refused before any file dialog opens', { timeout: TEST_TIMEOUT_MS }, async () => {
  const { page } = target;
  const invoke = (name) => page.evaluate((command) => window.__CORVALUNE__.invoke(command)
    .then(() => true, (error) => String(error)), name);
  await waitFor(() => invoke('start_listen'), (answer) => answer === true, 'start listening');
  await waitFor(() => page.evaluate(() => window.__CORVALUNE__.invoke('ui_state').then((state) => state.phase)),
    (phase) => phase === 'listening', 'the recording running');
  try {
    await openCard(page);
    await page.click('#history-import');
    const done = await waitFor(() => card(page), (state) => !state.importDisabled && state.status !== 'Importing history…',
      'the refused import');
    assert.equal(done.status, 'Stop listening, and let an audio import or voice enrollment finish, before importing history.');
    assert.equal(await page.locator('[data-corvalune-dialog]').count(), 0, 'no file dialog');
  } finally {
    await invoke('stop_listen');
  }
});

test('imported voice profiles reach the running capture service, which starts again to read them', { timeout: TEST_TIMEOUT_MS }, async () => {
  const profiles = (page) => page.evaluate(() => window.__CORVALUNE__.invoke('ui_state')
    .then((state) => ({ state: state.speaker_profiles_state, names: state.speaker_profiles })));
  await waitFor(() => profiles(source.page), (shown) => shown.state === 'ready' || shown.state === 'idle', 'voice profiles ready');
  await source.page.evaluate(() => window.__CORVALUNE__.invoke('start_speaker_enrollment', { name: 'Grace' }));
  await waitFor(() => profiles(source.page), (shown) => shown.names.join() === 'Grace', 'the enrolled voice');
  await openCard(source.page);
  const file = path.join(folder, 'voices');
  await transfer(source.page, 'history-export', file);

  await waitFor(() => profiles(target.page), (shown) => shown.state === 'ready' || shown.state === 'idle', 'the target ready');
  assert.deepEqual((await profiles(target.page)).names, []);
  await openCard(target.page);
  const imported = await transfer(target.page, 'history-import', `${file}.corvalune`);
  assert.match(imported.done.status, /Voice profiles added: 1\. Transcription restarts to load them\./);
  // The service reads the profile store only when it starts.
  await waitFor(() => profiles(target.page), (shown) => shown.names.join() === 'Grace', 'the voice in the restarted service');
});
