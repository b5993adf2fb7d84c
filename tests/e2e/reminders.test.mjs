// The reminder panels in the real application: the desktop calendar (the real calendar service on a
// private session bus) holds a meeting that starts about a minute after launch; once it starts, the
// "Meeting starting now" panel appears, shows the invitation's title as text, and Join & Listen opens the
// meeting link and starts a recording linked to the meeting. The capture stand-in then reports only
// silence, so "Stop recording?" appears (the silence limit shortened for the test), and Stop ends the
// recording.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { buildDir, DEADLINE_MS, freshHome, openBrowser, openMainPage, scaled, startServing, stopServing, waitInPage } from './harness.mjs';
import { answerTabs } from './browser_tabs.mjs';
import { icsTime, privateCalendarBus } from './private_calendar_bus.mjs';
import { connectDesktopCalendar, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MINUTE = 60_000;
const TITLE = 'Weekly sync & plan <i>now</i>';
const LINK = 'https://zoom.us/j/5550002';

describe('the meeting reminder and the recording-stop reminder', () => {
  let bus;
  let app;
  let page;
  let tools;
  // Whole seconds: the calendar keeps no milliseconds.
  const start = Math.ceil((Date.now() + 50_000) / 1000) * 1000;

  before(async () => {
    const stamp = icsTime(Date.now());
    bus = await privateCalendarBus(['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune tests//EN',
      'BEGIN:VEVENT', 'UID:reminder-meeting@example.com', `DTSTAMP:${stamp}`, `DTSTART:${icsTime(start)}`,
      `DTEND:${icsTime(start + 30 * MINUTE)}`, `SUMMARY:${TITLE}`, `LOCATION:${LINK}`, 'END:VEVENT',
      'END:VCALENDAR', ''].join('\r\n'));
    if (!bus) return;
    // The browser is a recorder: the join link is written down, nothing is opened.
    tools = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-opener-'));
    fs.writeFileSync(path.join(tools, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(tools, 'opened.txt')}'\n`,
      { mode: 0o755 });
    app = await startRecordingApp({
      env: {
        PATH: `${tools}:${process.env.PATH}`,
        ...bus.appEnv,
        CORVALUNE_CAPTURE_SCENARIO: path.join(here, 'fixtures', 'quiet_meeting.jsonl'),
        CORVALUNE_STOP_REMINDER_SILENCE_SECONDS: '3',
      },
    });
    page = app.page;
  });
  after(async () => {
    // The bus stops whatever the application's close did.
    try {
      await app?.close();
    } finally {
      await bus?.stop();
      if (tools) fs.rmSync(tools, { recursive: true, force: true });
    }
  });

  const address = () => new URL(app.address);
  const windows = async () => {
    const response = await fetch(`${address().origin}/shell/windows?token=${address().searchParams.get('token')}`);
    return response.json();
  };
  const windowOf = (label) => (list) => list.find((w) => w.label === label);
  const calendarState = () => page.evaluate(() => window.__CORVALUNE__.invoke('calendar_state'));
  const recordingPhase = () => page.evaluate(() => window.__CORVALUNE__.invoke('ui_state').then((s) => s.phase));

  test('raises the meeting reminder, records the meeting, and asks to stop once it goes quiet', { timeout: scaled(240_000) },
    async (t) => {
      if (!bus) {
        t.skip('the desktop calendar service is not installed');
        return;
      }
      await connectDesktopCalendar(page);

      // The panel comes from the meeting the calendar state lists, once it has started, with the invitation's
      // title as text.
      await waitFor(calendarState, (state) => state.upcoming.some((meeting) => meeting.title === TITLE),
        'the meeting listed from the desktop calendar');
      const listed = await waitFor(windows, windowOf('meeting-reminder'), 'the meeting reminder panel',
        start - Date.now() + DEADLINE_MS).catch(async (error) => {
        const { pending, status } = await calendarState();
        throw new Error(`${error.message}; the calendar's reminder: ${JSON.stringify({ pending, status })}`);
      });
      const panel = await page.context().newPage();
      await panel.goto(windowOf('meeting-reminder')(listed).url);
      await waitInPage(panel, (title) => document.getElementById('title').textContent === title, TITLE);
      assert.equal(await panel.locator('#title i').count(), 0);
      // Written as the Upcoming cards write a start (the page's own locale and clock).
      const when = await panel.evaluate((at) => window.CorvaluneApp.timeText(at), start);
      assert.equal(await textOf(panel, '#when'), when);
      assert.equal(await textOf(panel, '#join'), 'Join & Listen');
      assert.equal(await panel.locator('#switch').isHidden(), true);
      assert.equal((await calendarState()).pending.title, TITLE);

      // Join & Listen: the link opens in a tab of this browser, a recording starts and carries the meeting.
      const tabs = await answerTabs(page.context(), LINK);
      await panel.click('#join');
      await waitFor(windows, (list) => !windowOf('meeting-reminder')(list), 'the panel closing');
      await waitFor(calendarState, (state) => state.recording && state.recording.title === TITLE, 'the linked recording');
      assert.equal(await recordingPhase(), 'listening');
      assert.deepEqual(await waitFor(async () => tabs.opened(), (opened) => opened.length > 0, 'the join link\'s tab'), [LINK]);
      assert.equal(fs.existsSync(path.join(tools, 'opened.txt')), false, 'nothing handed to the desktop opener');

      // Silence on both sources raises "Stop recording?"; Stop ends the recording.
      const stopListed = await waitFor(windows, windowOf('recording-stop-reminder'), 'the stop reminder panel');
      const stopPanel = await page.context().newPage();
      await stopPanel.goto(windowOf('recording-stop-reminder')(stopListed).url);
      await waitInPage(stopPanel, () => !document.getElementById('stop').disabled);
      assert.equal(await textOf(stopPanel, '#reason'), 'No audio detected for 5 minutes.');
      await stopPanel.click('#stop');
      await waitFor(recordingPhase, (phase) => phase !== 'listening', 'the recording stopping');
      await waitFor(windows, (list) => !windowOf('recording-stop-reminder')(list), 'the stop panel closing');
    });
});

describe('an answered meeting reminder after a restart', () => {
  let bus;
  let home;
  let env;
  let app;
  let browser;
  // Started a minute ago: due at once, and still within its reminder window after the restart.
  const start = Math.floor((Date.now() - MINUTE) / 1000) * 1000;

  before(async () => {
    const stamp = icsTime(Date.now());
    bus = await privateCalendarBus(['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune tests//EN',
      'BEGIN:VEVENT', 'UID:restart-meeting@example.com', `DTSTAMP:${stamp}`, `DTSTART:${icsTime(start)}`,
      `DTEND:${icsTime(start + 30 * MINUTE)}`, 'SUMMARY:Already answered', `LOCATION:${LINK}`, 'END:VEVENT',
      'END:VCALENDAR', ''].join('\r\n'));
    if (!bus) return;
    const fresh = freshHome('corvalune-reminder-restart-');
    home = fresh.home;
    // The desktop calendar was consented to before, so it connects at start-up.
    fs.mkdirSync(fresh.dataDir, { recursive: true });
    fs.writeFileSync(path.join(fresh.dataDir, 'mac-calendar-consent.json'), '{"version":1}');
    env = { ...fresh.env, ...bus.appEnv };
  });
  after(async () => {
    try {
      await browser?.close();
      await stopServing(app);
    } finally {
      await bus?.stop();
      if (home) fs.rmSync(home, { recursive: true, force: true });
    }
  });

  async function launch() {
    app = await startServing(path.join(buildDir, 'corvalune'), { env });
    browser = await openBrowser();
    await openMainPage(browser.page, app.address);
    const address = new URL(app.address);
    return async () => (await fetch(`${address.origin}/shell/windows?token=${address.searchParams.get('token')}`)).json();
  }
  async function relaunch() {
    await browser.close();
    browser = null;
    await stopServing(app);
    return launch();
  }
  const calendarState = () => browser.page.evaluate(() => window.__CORVALUNE__.invoke('calendar_state'));

  test('Not now and a snooze are not asked again once the application restarts', { timeout: scaled(240_000) }, async (t) => {
    if (!bus) {
      t.skip('the desktop calendar service is not installed');
      return;
    }
    for (const answer of [{ keep: false }, { snooze: true }]) {
      const windows = app ? await relaunch() : await launch();
      await waitFor(windows, (list) => list.some((w) => w.label === 'meeting-reminder'), `the reminder before ${JSON.stringify(answer)}`);
      const { pending } = await calendarState();
      assert.equal(pending.title, 'Already answered');
      await browser.page.evaluate((args) => window.__CORVALUNE__.invoke('dismiss_calendar_reminder', args),
        { key: pending.key, ...answer });
      await waitFor(windows, (list) => !list.some((w) => w.label === 'meeting-reminder'), 'the panel closing');

      // After a restart the calendar lists the meeting again, and several watcher passes raise nothing.
      const again = await relaunch();
      await waitFor(calendarState, (state) => (state.upcoming || []).some((m) => m.title === 'Already answered'),
        'the meeting listed again');
      const listedAt = Date.now();
      await waitFor(async () => Date.now() - listedAt, (elapsed) => elapsed > 2_000, 'a few watcher passes');
      assert.equal((await again()).some((w) => w.label === 'meeting-reminder'), false);
      assert.equal((await calendarState()).pending, null);
      // The next round starts from a reminder that was never answered.
      fs.rmSync(path.join(home, 'data', 'calendar-reminders.json'), { force: true });
    }
  });
});
