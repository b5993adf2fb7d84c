// Meeting detection in the real application: the settings page switches native Zoom detection on, the
// observer runs the real probe binary over a fixture process table and window list, and the
// detected-meeting panel it raises starts a recording with the capture-service stand-in, or is dismissed
// for good.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { buildDir, DEADLINE_MS, freshHome, openBrowser, openMainPage, revealed, scaled, startServing, stopServing, TEST_TIMEOUT_MS, waitInPage } from './harness.mjs';
import { waitFor } from './recording_app.mjs';

const FIXTURE = {
  display: true,
  processes: [{ pid: 4711, executable: '/opt/zoom/zoom', version: '7.1.9.48550' }],
  windows: [{ pid: 4711, title: 'Zoom Meeting' }],
};

async function startApp() {
  const { home, env } = freshHome('corvalune-detect-');
  const fixture = path.join(home, 'probe.json');
  fs.writeFileSync(fixture, JSON.stringify(FIXTURE));
  const app = await startServing(path.join(buildDir, 'corvalune'), {
    env: { ...env, CORVALUNE_MEETING_PROBE_FIXTURE: fixture },
  });
  const browser = await openBrowser();
  const { page } = browser;
  await openMainPage(page, app.address);
  await revealed(page);
  const address = new URL(app.address);
  const token = address.searchParams.get('token');
  const windows = async () => {
    const response = await fetch(`${address.origin}/shell/windows?token=${token}`);
    return response.json();
  };
  return {
    page,
    browser,
    home,
    windows,
    async close() {
      await browser.close();
      await stopServing(app);
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

async function openMeetingDetectionSettings(page) {
  await page.click('[data-tab="settings"]');
  await page.click('[data-settings-group="meeting-detection"]');
  await page.waitForSelector('#google-meet-card', { state: 'visible' });
}

async function switchZoomOn(page) {
  await page.waitForSelector('#native-meeting-card', { state: 'visible', timeout: DEADLINE_MS });
  await page.locator('#native-zoom-enabled').check({ force: true });
  await waitInPage(page, 
    () => document.getElementById('native-meeting-status').textContent === 'On · Zoom call detected',
    null, { timeout: DEADLINE_MS });
}

const reminderWindow = (list) => list.find((w) => w.label === 'detected-meeting-reminder');
// How long one answering probe may take to come: probes run every 4 s, and each one that times out gives
// the next a longer limit (up to 10 s).
const PROBES_MS = scaled(60_000);

test('the settings page turns Zoom detection on and the detected-meeting panel starts a recording', { timeout: TEST_TIMEOUT_MS }, async () => {
  const app = await startApp();
  try {
    const { page } = app;
    await openMeetingDetectionSettings(page);
    // Google Meet prompts are off by default, so automatic starts cannot be switched on yet.
    await waitInPage(page, () => document.getElementById('google-meet-detection-status').textContent === 'Off');
    assert.equal(await page.locator('#google-meet-auto-start-enabled').isDisabled(), true);
    assert.equal(await page.textContent('#google-meet-auto-start-detail'), 'Turn on Meeting prompts to make auto-start available.');

    await switchZoomOn(page);
    assert.equal(await page.textContent('#native-zoom-detail'), 'Active call detected · meeting prompt available.');
    // What the activity card says, beside what the host says of it, so a card left behind shows as such.
    await waitFor(() => page.evaluate(async () => ({
      card: document.getElementById('meeting-presence-status').textContent,
      host: await window.__CORVALUNE__.invoke('meeting_presence_settings'),
    })), (seen) => seen.card === 'On · call detected', 'the activity card to show the call');
    assert.match(await page.textContent('#meeting-presence-signals'), /Meeting detector: Zoom 7\.1\.9\.48550 active call detected · Can show a prompt/);

    const reminder = await waitFor(app.windows, reminderWindow, 'the detected-meeting panel');
    const panel = await app.browser.context.newPage();
    await panel.goto(reminderWindow(reminder).url);
    await waitInPage(panel, () => document.getElementById('title').textContent === 'Zoom call');
    assert.equal(await panel.textContent('#platform'), 'Zoom');
    assert.equal(await panel.textContent('#mute'), 'Turn off Zoom prompts');
    assert.equal(await panel.textContent('#reason'), 'An active Zoom call was detected. Start a private on-device transcript?');

    // A start while transcription still prepares is refused ("Transcription is still preparing…"): the
    // panel is pressed once the application says it is ready, as a person presses it again then.
    await waitFor(() => page.evaluate(() => window.__CORVALUNE__.invoke('ui_state')), (state) => state.phase === 'ready',
      'transcription ready');
    await panel.click('#start');
    await waitInPage(panel, () => document.body.dataset.state === 'listening', null, { timeout: DEADLINE_MS });
    assert.equal(await panel.textContent('#reason'), 'Listening started');
    assert.equal(await panel.textContent('#title'), 'Zoom call');
    // The listening result comes only once the capture service confirmed the recording; a second accept
    // then finds no candidate (a recording runs).
    // A refusal reads as its message.
    await assert.rejects(panel.evaluate((id) => window.__CORVALUNE__.invoke('accept_detected_meeting', { callInstanceId: id })
      .catch((error) => { throw new Error(String(error)); }),
      await panel.evaluate(() => new URLSearchParams(window.location.search).get('call'))),
    /This detected meeting is no longer active\./);
  } finally {
    await app.close();
  }
});

test('a dismissed meeting is not offered again while the app keeps seeing it', { timeout: TEST_TIMEOUT_MS + 2 * PROBES_MS }, async () => {
  const app = await startApp();
  try {
    const { page } = app;
    await openMeetingDetectionSettings(page);
    await switchZoomOn(page);
    const reminder = await waitFor(app.windows, reminderWindow, 'the detected-meeting panel');
    const panel = await app.browser.context.newPage();
    await panel.goto(reminderWindow(reminder).url);
    await waitInPage(panel, () => document.getElementById('title').textContent === 'Zoom call');
    const call = await panel.evaluate(() => new URLSearchParams(window.location.search).get('call'));
    assert.match(call, /^native:linux:zoom:4711:\d+$/);

    await panel.click('#dismiss');
    await waitFor(app.windows, (list) => !reminderWindow(list), 'the panel closing');
    // Two more probes that answered see the same meeting; the panel stays closed. A probe that ran out of
    // time on a busy machine saw nothing and does not count, and the next one gets longer: the deadline
    // leaves room for a few of those.
    const checked = () => page.evaluate(() => window.__CORVALUNE__.invoke('native_meeting_presence_settings'));
    const seenAfter = (since) => (view) => view.lastCheckedAtMs > since && view.status === 'meeting-detected';
    let since = (await checked()).lastCheckedAtMs;
    for (const what of ['a probe after the dismissal', 'a second probe after it']) {
      since = (await waitFor(checked, seenAfter(since), what, PROBES_MS)).lastCheckedAtMs;
      assert.equal(reminderWindow(await app.windows()), undefined, `the panel stays closed after ${what}`);
    }
  } finally {
    await app.close();
  }
});

test('the panel counts down, pauses under the pointer, and shows a refused start as an error', { timeout: TEST_TIMEOUT_MS }, async () => {
  const app = await startApp();
  try {
    const { page } = app;
    await openMeetingDetectionSettings(page);
    await switchZoomOn(page);
    const reminder = reminderWindow(await waitFor(app.windows, reminderWindow, 'the detected-meeting panel'));
    // The panel's own page with an automatic start for a call that is not the detected one.
    const panel = await app.browser.context.newPage();
    // The host re-renders the card for its own candidate at every probe; those renders are held back here
    // so that the card's countdown for the call in the address can be watched.
    await panel.addInitScript(() => {
      const define = Object.defineProperty;
      Object.defineProperty = function (target, key, descriptor) {
        if (target === window && key === '__CORVALUNE__' && descriptor && descriptor.value) {
          const real = descriptor.value;
          const listen = (event, handler) => (event === 'detected-meeting' ? Promise.resolve(() => {}) : real.listen(event, handler));
          descriptor = { ...descriptor, value: Object.freeze({ ...real, listen }) };
        }
        return define.call(Object, target, key, descriptor);
      };
    });
    // Paused, so the countdown moves only when the test runs the clock: on a busy machine a second may
    // pass between two reads of the card.
    await panel.clock.install();
    await panel.clock.pauseAt(Date.now() + 1000);
    const address = new URL(reminder.url);
    address.search = new URLSearchParams({
      call: 'stale-call', title: 'Planning', platform: 'zoom', platformLabel: 'Zoom', count: '3',
      calendarMatched: 'false', autoStart: 'true', autoStartSeconds: '2', lang: 'en',
    }).toString();
    await panel.goto(address.toString());
    await waitInPage(panel, () => document.getElementById('start').textContent === 'Start listening · 2');
    assert.equal(await panel.textContent('#later'), 'Cancel auto-start');
    assert.equal(await panel.textContent('#participants'), '3 participants');
    assert.equal(await panel.textContent('#reason'), 'Listening starts automatically in 2 seconds. Hover to pause.');

    await panel.hover('#panel');
    await panel.clock.runFor(5000);
    assert.equal(await panel.textContent('#start'), 'Start listening · 2');
    assert.equal(await panel.textContent('#reason'), 'Auto-start paused. Move the pointer away to continue, or choose an action.');

    await panel.mouse.move(600, 400);
    await panel.clock.runFor(2200);
    await waitInPage(panel, () => document.body.dataset.state === 'error');
    assert.equal(await panel.textContent('#reason'), 'This detected meeting is no longer active.');
    assert.equal(await panel.textContent('#start'), 'Try again');
    assert.equal(await panel.textContent('#mute'), 'Open Corvalune');
    assert.equal(await panel.locator('#start').isDisabled(), false);
  } finally {
    await app.close();
  }
});
