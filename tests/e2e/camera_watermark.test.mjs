// The camera watermark row of the Recording settings in the real application, with the real watermark
// library beside it and the camera program on its simulator: enabling is refused until the camera is set
// up, setting up makes the switch available, the choice is stored, the line follows the cameras and their
// readers, a failed change keeps the last state, each visit to Settings reads the state again, and the
// two-click removal turns it off and ends the camera.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS, buildDir } from './harness.mjs';
import { pressTwice, sql, startRecordingApp, waitFor } from './recording_app.mjs';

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

  const card = () => page.evaluate(() => ({
    status: document.getElementById('watermark-status').textContent,
    on: document.getElementById('watermark-toggle').checked,
    switchable: !document.getElementById('watermark-toggle').disabled,
    setup: !document.getElementById('watermark-setup').hidden,
    check: !document.getElementById('watermark-refresh').hidden,
    remove: !document.getElementById('watermark-remove').hidden,
  }));
  // Check setup adds when it checked to the line: the state is the line before it.
  const statusIs = (text, what) => waitFor(card, (shown) => shown.status.replace(/ Checked at [^.]*\.$/, '') === text, what);
  const OFF = 'Off. Turn on the watermark when you want a video notice.';
  const CHOOSE = 'Choose a Corvalune camera and turn on video in your meeting app. The badge appears while Corvalune listens.';
  const FAILED = 'Could not update camera settings. Check setup to try again.';
  const SET_UP = 'Set up the optional camera, then enable the watermark.';
  // One request to the camera's control socket, as a meeting app's reader would send it.
  const askCamera = (request) => new Promise((resolve, reject) => {
    const socket = net.createConnection(path.join(app.env.XDG_RUNTIME_DIR, 'corvalune-camera', 'control.sock'));
    let reply = '';
    socket.on('connect', () => socket.write(`${JSON.stringify(request)}\n`));
    socket.on('data', (chunk) => {
      reply += chunk;
      if (reply.includes('\n')) {
        socket.end();
        resolve(JSON.parse(reply));
      }
    });
    socket.on('error', reject);
  });

  test('is set up and switched on, and says what the cameras do', { timeout: TEST_TIMEOUT_MS }, async () => {
    assert.deepEqual(await statusIs(SET_UP, 'the set-up hint'),
      { status: SET_UP, on: false, switchable: false, setup: true, check: true, remove: false });
    assert.deepEqual(await invoke(page, 'set_watermark_enabled', { enabled: true }),
      { ok: false, error: 'Set up the Corvalune camera before enabling its watermark.' });

    await page.click('#watermark-setup');
    assert.deepEqual(await statusIs(OFF, 'the camera ready'),
      { status: OFF, on: false, switchable: true, setup: false, check: true, remove: true });
    await page.check('#watermark-toggle');
    await waitFor(stored, (value) => value === 'true', 'the choice stored');
    await statusIs(CHOOSE, 'the hint to choose the camera');
    const view = await invoke(page, 'watermark_state');
    assert.equal(view.value.enabled, true);
    assert.deepEqual(view.value.cameras.map((camera) => camera.id), ['corvalune-watermark:simulated-0']);

    // The simulator's list is read every two seconds: with none left, there is nothing to choose.
    fs.writeFileSync(path.join(root, 'sim', 'cameras.json'), '[]');
    await statusIs('No Corvalune camera is available. Connect a camera and check setup.', 'no camera');
    fs.rmSync(path.join(root, 'sim', 'cameras.json'));
    await statusIs(CHOOSE, 'the camera back');

    // A reader of the camera during a recording sees the badge.
    await waitFor(() => invoke(page, 'start_listen'), (answer) => answer.ok, 'start listening');
    try {
      assert.deepEqual(await askCamera({ op: 'start', uid: 'corvalune-watermark:simulated-0' }), { ok: true });
      await statusIs('Corvalune camera is in use. Check the badge in your meeting preview.', 'the camera in use');
      await askCamera({ op: 'stop', uid: 'corvalune-watermark:simulated-0' });
    } finally {
      await invoke(page, 'stop_listen');
    }
    await statusIs(CHOOSE, 'the camera no longer read');
  });

  test('a failed change keeps the last state; a visit to Settings reads it again; removal asks twice', { timeout: TEST_TIMEOUT_MS }, async () => {
    await statusIs(CHOOSE, 'the camera on');
    // The recording that just ended changes the camera's state under the same line: the card reads it
    // first, so no later state lands on the failure below.
    await waitFor(() => invoke(page, 'watermark_state'), (view) => view.ok && view.value.recording === false, 'the recording over');
    await page.click('#watermark-refresh');
    assert.match((await statusIs(CHOOSE, 'the state after the recording read')).status, / Checked at [^.]+\.$/);
    // The store refuses the setting, so the command fails through its own path.
    const database = path.join(data, 'corvalune.db');
    sql(database, ['INSERT', 'UPDATE'].map((change) => `CREATE TRIGGER refuse_watermark_${change} BEFORE ${change} ON settings
      WHEN NEW.key = 'camera_watermark_enabled' BEGIN SELECT RAISE(ABORT, 'disk full'); END;`).join('\n'));
    await page.click('#watermark-toggle');
    assert.deepEqual(await statusIs(FAILED, 'the failure'),
      { status: FAILED, on: true, switchable: true, setup: false, check: true, remove: true });
    sql(database, 'DROP TRIGGER refuse_watermark_INSERT; DROP TRIGGER refuse_watermark_UPDATE;');
    await page.click('#watermark-refresh');
    await statusIs(CHOOSE, 'the state read again');
    await page.uncheck('#watermark-toggle');
    await statusIs(OFF, 'switched off');
    assert.equal(stored(), 'false');

    // Undone outside the window while it is off: nothing is announced, the next visit to Settings reads it.
    const entry = path.join(app.env.XDG_CONFIG_HOME, 'autostart', 'corvalune-camera.desktop');
    const registered = fs.readFileSync(entry);
    fs.rmSync(entry);
    const visit = async () => {
      await page.click('[data-settings-back]');
      await page.click('#tabs [data-tab="settings"]');
      return waitFor(card, (shown) => shown.status !== 'Updating camera settings…', 'the read after the visit');
    };
    await waitFor(visit, (shown) => shown.status === SET_UP, 'the visit\'s read');
    fs.writeFileSync(entry, registered);
    await waitFor(visit, (shown) => shown.status === OFF, 'the next visit\'s read');
    await page.click('[data-settings-group="recording"]');

    // Removing the camera sits in the row's information panel, beside what to do before it.
    await page.click('#watermark-info summary');
    await pressTwice(page.locator('#watermark-remove'), 'Confirm camera removal');
    await statusIs(SET_UP, 'the camera removed');
    assert.equal(stored(), 'false');
    assert.equal(await page.isChecked('#watermark-toggle'), false);
  });
});
