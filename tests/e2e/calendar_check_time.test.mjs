// The check time a calendar source shows, on the page's fake clock. The application tells the page of a
// check only when what it shows would differ: the page moves the check time it was told on by whole check
// intervals itself and repaints it when it comes to another minute. The calendar snapshots come through
// the page's own bridge, put there by the test.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { revealed, startApp, TEST_TIMEOUT_MS } from '../frontend/app_page.mjs';
import { waitInPage } from './harness.mjs';

const MINUTE = 60_000;
const INTERVAL = 30_000;

let session;
let page;
let toPage = null;

before(async () => {
  session = await startApp();
  page = session.page;
  // The bridge's frames pass through unchanged; the test adds calendar events of its own.
  await page.routeWebSocket(/\/bridge$/, (socket) => {
    const server = socket.connectToServer();
    socket.onMessage((message) => server.send(message));
    server.onMessage((message) => socket.send(message));
    toPage = socket;
  });
  await page.clock.install();
  await page.reload();
  await revealed(page);
});

after(async () => {
  await session?.close();
});

// A snapshot with the calendar on this computer connected and checked at `checked`.
function snapshot(checked, phase = 'connected') {
  const source = {
    id: 'mac_calendar', available: true, connected: true, connecting: false, phase,
    status: phase === 'failing' ? 'The calendar service did not answer.' : 'Connected.', account: null,
    last_checked_ms: checked,
  };
  return {
    available: true, connected: true, connecting: false, status: 'Connected.', last_checked_ms: checked,
    check_interval_ms: INTERVAL, upcoming: [], pending: null, prompt_in_app: false, notifications_blocked: false,
    self_name: null, notification_permission: 'granted', scheduled: null, account: null, recording: null,
    providers: [source],
  };
}

const tell = (state) => toPage.send(JSON.stringify({ event: 'corvalune://calendar', payload: state }));
const shown = () => page.locator('#mac-calendar-status').textContent();
// The minute of `ms` as the page writes a time.
const minuteOf = (ms) => page.evaluate((at) => CorvaluneApp.timeText(at), ms);

async function shows(ms, what) {
  const wanted = `Connected · checked at ${await minuteOf(ms)}`;
  await waitInPage(page, (text) => document.getElementById('mac-calendar-status').textContent === text,
    wanted, { timeout: 10_000 }).catch(async () => assert.fail(`${what}: "${await shown()}", wanted "${wanted}"`));
}

test('a source shows its latest regular check by the minute without being told of each one', { timeout: TEST_TIMEOUT_MS }, async () => {
  assert.ok(toPage, 'the bridge was routed through the test');
  // Ten seconds into a minute, so a check lands in each half of the minutes that follow.
  const told = (Math.floor(Date.now() / MINUTE) + 2) * MINUTE + 10_000;
  await page.clock.pauseAt(told);
  tell(snapshot(told));
  await shows(told, 'as told');

  // The check 30 s on is in the same minute; the one 60 s on begins the next, shown at that moment.
  await page.clock.runFor(MINUTE - 1);
  await shows(told, 'just before the check of the next minute');
  await page.clock.runFor(1);
  await shows(told + MINUTE, 'at the check of the next minute');
  await page.clock.runFor(5 * MINUTE);
  await shows(told + 6 * MINUTE, 'six minutes on');

  // A check the application tells of (late, off the interval, in a minute the page would not show yet) is
  // shown from its own time on.
  const late = told + 6 * MINUTE + 55_000;
  await page.clock.runFor(55_000);
  tell(snapshot(late));
  await shows(late, 'a late check as told');
  await page.clock.runFor(INTERVAL);
  await shows(late, 'the check after the late one, still in its minute');
  await page.clock.runFor(INTERVAL);
  await shows(late + 2 * INTERVAL, 'the next minute from the late check');

  // A failing source shows why, not a time.
  tell(snapshot(late, 'failing'));
  await waitInPage(page, () => document.getElementById('mac-calendar-status').textContent.includes('did not answer'));
});
