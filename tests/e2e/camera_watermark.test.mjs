// The camera watermark row of the Recording settings in the real application, with the real watermark
// library beside it and the camera program on its simulator: enabling is refused until the camera is set
// up, setting up makes the switch available, the choice is stored, and removal turns it off and ends the
// camera.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS, buildDir } from './harness.mjs';
import { sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const invoke = (page, name, args) => page.evaluate(([command, given]) => window.__CORVALUNE__.invoke(command, given)
  .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) })), [name, args]);

describe('the camera watermark', () => {
  let app;
  let page;
  let root;
  let data;
  const stored = () => sql(path.join(data, 'corvalune.db'),
    "SELECT value FROM settings WHERE key = 'camera_watermark_enabled';").trim();

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-watermark-'));
    data = path.join(root, 'data');
    fs.mkdirSync(path.join(root, 'sim'));
    app = await startRecordingApp({
      env: {
        CORVALUNE_DATA_DIR: data,
        // The build folder stands for the installed application's folder.
        CORVALUNE_APPLICATIONS_DIR: path.dirname(buildDir),
        CORVALUNE_CAMERA_SIMULATOR: path.join(root, 'sim'),
        // Where the camera is placed when set up.
        XDG_DATA_HOME: path.join(root, 'user-data'),
      },
    });
    page = app.page;
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="recording"]');
  });
  after(async () => {
    await app?.close();
    // A camera left running by a failed step: the one started from this test's folder, ended by its id.
    for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
      let command = '';
      try { command = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { continue; }
      if (root && command.startsWith(path.join(root, 'user-data'))) process.kill(Number(pid), 'SIGTERM');
    }
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test('is set up, switched on and removed from the Recording settings', { timeout: TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => textOf(page, '#watermark-status'),
      (text) => text === 'Set up the Corvalune camera to use the watermark.', 'the set-up hint');
    assert.ok(await page.isDisabled('#watermark-toggle'));
    assert.deepEqual(await invoke(page, 'set_watermark_enabled', { enabled: true }),
      { ok: false, error: 'Set up the Corvalune camera before enabling its watermark.' });

    await page.click('#watermark-setup');
    await waitFor(() => page.isEnabled('#watermark-toggle'), Boolean, 'the camera ready');
    assert.ok(await page.isHidden('#watermark-status'));
    await page.check('#watermark-toggle');
    await waitFor(stored, (value) => value === 'true', 'the choice stored');
    const view = await invoke(page, 'watermark_state');
    assert.equal(view.value.enabled, true);
    assert.deepEqual(view.value.cameras.map((camera) => camera.id), ['corvalune-watermark:simulated-0']);

    await page.click('#watermark-remove');
    await waitFor(() => textOf(page, '#watermark-status'),
      (text) => text === 'Set up the Corvalune camera to use the watermark.', 'the camera removed');
    assert.equal(stored(), 'false');
    assert.equal(await page.isChecked('#watermark-toggle'), false);
  });
});
