// The Recording settings in the real application with the capture-service stand-in: the microphone and
// Headphones mode (the stand-in lists the devices of an ALSA listing written by the test), the language
// guide, the custom vocabulary, the troubleshooting-audio switch, the open-at-login switch, the dictation key,
// voice enrolment and deletion (the stand-in's profile file), the Storage card's clean-up of an unused model
// folder, and the cards in Chinese (a voice saved and an argument refusal read by their sentences). One test per control group; each reads back what the host stored.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS } from './harness.mjs';
import { sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const invoke = (page, name, args) => page.evaluate(([command, given]) => window.__CORVALUNE__.invoke(command, given)
  .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) })), [name, args]);
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

describe('the Recording settings', () => {
  let app;
  let page;
  let data;
  let root;
  const database = () => path.join(data, 'corvalune.db');

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-recording-settings-'));
    data = path.join(root, 'data');
    // A microphone chosen earlier that is no longer plugged in, and a downloaded model the light pipeline
    // does not use.
    fs.mkdirSync(path.join(data, 'models', 'final-transcription'), { recursive: true });
    fs.writeFileSync(path.join(data, 'models', 'final-transcription', 'weights.bin'), Buffer.alloc(4096, 1));
    fs.writeFileSync(path.join(data, 'audio-devices.json'), '{"microphone_device_id":"gone-mic","bypass_echo_cancellation":false}');
    const pcm = path.join(root, 'pcm');
    fs.writeFileSync(pcm, '00-00: ALC257 Analog : ALC257 Analog : playback 1 : capture 1\n'
      + '01-00: USB Audio : USB Headset : playback 1 : capture 1\n');
    app = await startRecordingApp({
      env: { CORVALUNE_DATA_DIR: data, CORVALUNE_CAPTURE_PCM_LIST: pcm, CORVALUNE_CAPTURE_SPEED: '40' },
    });
    page = app.page;
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="recording"]');
  });
  after(async () => {
    await app?.close();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test('the microphone and Headphones mode reach the file and the service', { timeout: TEST_TIMEOUT_MS }, async () => {
    const options = () => page.evaluate(() => Array.from(document.querySelectorAll('#audio-device-select option'),
      (option) => [option.value, option.textContent]));
    await waitFor(options, (list) => list.length === 5, 'the devices of the listing');
    assert.deepEqual(await options(), [
      ['', 'System default (Default capture device (ALSA))'],
      ['default', 'Default capture device (ALSA)'],
      ['hw:0,0', 'ALC257 Analog'],
      ['hw:1,0', 'USB Headset'],
      ['gone-mic', 'Selected microphone (not connected)'],
    ]);
    assert.equal(await page.inputValue('#audio-device-select'), 'gone-mic');
    assert.match(await textOf(page, '#audio-devices-status'), /^The selected microphone is not connected\./);

    await page.selectOption('#audio-device-select', 'hw:1,0');
    await waitFor(() => readJson(path.join(data, 'audio-devices.json')),
      (saved) => saved.microphone_device_id === 'hw:1,0', 'the chosen microphone in its file');
    await waitFor(() => page.isHidden('#audio-devices-status'), Boolean, 'the warning gone');
    await page.check('#audio-bypass-aec-toggle');
    await waitFor(() => fs.readFileSync(path.join(data, 'audio-devices.json'), 'utf8'),
      (text) => text === '{"microphone_device_id":"hw:1,0","bypass_echo_cancellation":true}', 'Headphones mode in the file');
    const state = await invoke(page, 'ui_state');
    assert.equal(state.value.audio_device_id, 'hw:1,0');
    assert.equal(state.value.bypass_echo_cancellation, true);
  });

  test('the language guide is drafted, saved in the host\'s order and kept', { timeout: TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => page.isEnabled('#transcription-language-add'), Boolean, 'the guide loaded');
    assert.equal(await textOf(page, '#transcription-language-chips'), 'Automatic');
    assert.ok(await page.isDisabled('#transcription-language-save'));
    await page.selectOption('#transcription-language-add', 'fr-FR');
    await page.selectOption('#transcription-language-add', 'en-US');
    assert.equal(await textOf(page, '#transcription-language-status'), 'Guide changed. Save guide to apply.');
    assert.deepEqual(await page.locator('#transcription-language-chips li span').allTextContents(), ['French (France)', 'English (US)']);
    await page.click('#transcription-language-save');
    await waitFor(() => textOf(page, '#transcription-language-status'),
      (text) => text === 'Saved. Applies to new recordings and imports.', 'the saved guide');
    assert.equal(sql(database(), "SELECT value FROM settings WHERE key = 'transcription.language_guide';").trim(), '["fr-FR","en-US"]');
    // Removing the last chip moves focus back to the Add select; Use automatic drafts only.
    await page.click('#transcription-language-chips li:last-child .chip-remove');
    await page.click('#transcription-language-chips li:last-child .chip-remove');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'transcription-language-add');
    assert.equal(sql(database(), "SELECT value FROM settings WHERE key = 'transcription.language_guide';").trim(), '["fr-FR","en-US"]');
  });

  test('custom vocabulary is checked in the page and stored as the host normalised it', { timeout: TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => page.isVisible('#vocabulary-card'), Boolean, 'the vocabulary card');
    await page.fill('#vocabulary-terms', 'x,y');
    await page.click('#vocabulary-save');
    assert.equal(await page.getAttribute('#vocabulary-terms', 'aria-invalid'), 'true');
    assert.equal(await textOf(page, '#vocabulary-status'), 'Use words or short phrases without control characters or prompt delimiters.');
    assert.equal(sql(database(), "SELECT COUNT(*) FROM settings WHERE key = 'transcription.hotwords';").trim(), '0');

    await page.fill('#vocabulary-terms', ' Databricks \non-call shift\n零售\nDatabricks');
    await page.click('#vocabulary-save');
    await waitFor(() => textOf(page, '#vocabulary-status'), (text) => text.startsWith('Saved'), 'the saved vocabulary');
    assert.equal(await page.inputValue('#vocabulary-terms'), 'Databricks\non-call shift\n零售');
    assert.ok(await page.isDisabled('#vocabulary-save'));
    assert.equal(sql(database(), "SELECT value FROM settings WHERE key = 'transcription.hotwords';").trim(),
      '["Databricks","on-call shift","零售"]');
  });

  test('the troubleshooting-audio switch is saved', { timeout: TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => page.isEnabled('#save-audio-toggle'), Boolean, 'the switch enabled');
    assert.equal(await page.isChecked('#save-audio-toggle'), false);
    await page.check('#save-audio-toggle');
    await waitFor(() => textOf(page, '#save-audio-status'), (text) => text === 'Saved. Applies to the next recording.', 'the saved switch');
    assert.deepEqual(await invoke(page, 'recording_privacy'), { ok: true, value: { saveTroubleshootingAudio: true } });
  });

  test('the open-at-login switch changes the login item and reads it back', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.click('[data-settings-group="general"]');
    await waitFor(() => page.isEnabled('#open-at-login-toggle'), Boolean, 'the login switch enabled');
    const before = await page.isChecked('#open-at-login-toggle');
    assert.deepEqual(await invoke(page, 'open_at_login'), { ok: true, value: { enabled: before } });
    await page.locator('#open-at-login-toggle').setChecked(!before, { force: true });
    await waitFor(() => textOf(page, '#open-at-login-status'), (text) => text === 'Saved.', 'the saved login switch');
    assert.deepEqual(await invoke(page, 'open_at_login'), { ok: true, value: { enabled: !before } });
    await page.reload();
    await page.waitForSelector('body:not(.app-booting)');
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="general"]');
    await waitFor(() => page.isEnabled('#open-at-login-toggle'), Boolean, 'the login switch enabled again');
    assert.equal(await page.isChecked('#open-at-login-toggle'), !before);
    await page.click('[data-settings-group="recording"]');
  });

  test('the dictation key is saved and shown again after a reload', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.click('[data-settings-group="dictation"]');
    await waitFor(() => page.isEnabled('#dictation-hotkey'), Boolean, 'the key choices');
    assert.deepEqual(await page.locator('#dictation-hotkey option').allTextContents(),
      ['Right Alt', 'Right Super', 'Right Control', 'Right Shift']);
    await page.selectOption('#dictation-hotkey', 'right-shift');
    await waitFor(() => textOf(page, '#dictation-status'), (text) => text === 'Saved.', 'the saved key');
    assert.equal((await invoke(page, 'dictation_state')).value.hotkey, 'right-shift');
    await page.reload();
    await page.waitForSelector('body:not(.app-booting)');
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="dictation"]');
    await waitFor(() => page.inputValue('#dictation-hotkey'), (value) => value === 'right-shift', 'the key after a reload');
    await page.click('[data-settings-group="recording"]');
  });

  test('a voice is enrolled into the profile file and deleted with two clicks', { timeout: TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => page.isEnabled('#enroll-name'), Boolean, 'voice profiles ready');
    await page.click('#enroll-submit');
    assert.equal(await textOf(page, '#label'), 'Voice enrollment failed · Enter a speaker name first.');
    await page.fill('#enroll-name', 'Speaker 3');
    await page.click('#enroll-submit');
    await waitFor(() => textOf(page, '#label'),
      (line) => line === 'Voice enrollment failed · Names such as S1 and Speaker 1 are reserved for temporary speaker labels.',
      'the reserved name refused');

    await page.fill('#enroll-name', 'Grace');
    await page.click('#enroll-submit');
    await waitFor(() => page.locator('#speaker-profile-list .speaker-profile-name').allTextContents(),
      (names) => names.join() === 'Grace', 'the enrolled profile');
    assert.equal(await textOf(page, '#speaker-profile-count'), '1');
    const profiles = readJson(path.join(data, 'speaker-profiles.json')).profiles;
    assert.deepEqual(profiles.map((p) => p.name), ['Grace']);

    await page.locator('#speaker-profile-list-box summary').click();
    const remove = page.locator('#speaker-profile-list button');
    await remove.click();
    assert.equal(readJson(path.join(data, 'speaker-profiles.json')).profiles.length, 1, 'the first click only arms');
    await page.locator('#speaker-profile-list button').click();
    await waitFor(() => textOf(page, '#speaker-profile-list'), (text) => text === 'No saved voice profiles yet.', 'the profile gone');
    assert.deepEqual(readJson(path.join(data, 'speaker-profiles.json')).profiles, []);
  });

  test('the Storage card cleans up the model folder the light pipeline leaves unused', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.click('[data-settings-group="general"]');
    await waitFor(() => page.isVisible('#storage-card'), Boolean, 'the Storage card');
    const cleanUp = page.locator('#storage-rows button', { hasText: 'Clean up' });
    await cleanUp.click();
    await page.locator('#storage-rows button', { hasText: 'Confirm removal' }).click();
    await waitFor(() => fs.existsSync(path.join(data, 'models', 'final-transcription')), (present) => !present, 'the folder removed');
    await page.click('[data-settings-group="recording"]');
  });

  test('the cards read in Chinese', { timeout: TEST_TIMEOUT_MS }, async () => {
    assert.equal((await invoke(page, 'set_ui_language', { preference: 'zh-CN' })).ok, true);
    await page.goto(page.url().replace(/\?.*$/, ''));
    await page.waitForURL(/index\.html\?lang=zh-CN$/);
    await page.waitForSelector('body:not(.app-booting)');
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="recording"]');
    assert.deepEqual(await page.locator('[data-group="recording"] .card-title').allTextContents(),
      ['麦克风', '语言指引', '自定义词汇', '录音隐私', '声纹标注']);
    await waitFor(() => page.locator('#transcription-language-chips li span').allTextContents(),
      (chips) => chips.join() === '法语（法国）,英语（美国）', 'the saved guide in Chinese');
    assert.equal(await page.getAttribute('#enroll-name', 'placeholder'), '说话人名称');

    // The capture service's line comes with its sentence and reads by its template, the name in its place.
    await page.fill('#enroll-name', 'Ana');
    await page.click('#enroll-submit');
    await waitFor(() => textOf(page, '#speaker-profile-status'), (line) => line === '已为 Ana 保存声纹档案',
      'the saved voice in Chinese');

    // A call refused for its arguments answers with its code, and the page reads the refusal by its sentence.
    const refusal = await page.evaluate(() => window.__CORVALUNE__.invoke('start_speaker_enrollment', {})
      .then(() => null, (error) => ({ code: error.code, message: error.message, shown: CorvaluneApp.hostErrorText(error) })));
    assert.deepEqual(refusal, {
      code: 'missing_argument',
      message: 'invalid args `name` for command `start_speaker_enrollment`: command start_speaker_enrollment missing required key name',
      shown: '命令 `start_speaker_enrollment` 的参数 `name` 无效：命令 start_speaker_enrollment 缺少必需的键 name',
    });
  });
});
