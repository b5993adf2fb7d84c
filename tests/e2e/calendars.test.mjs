// The Calendars settings and the Upcoming section in the real application: Google and Outlook signed in
// through the fake Google Calendar and Microsoft Graph (HTTPS with the test CA; the page's own browser opens
// the sign-in page in a tab, which the test follows through the consent redirect back to the application), and the desktop calendar through
// its consent button against the real calendar service on a private session bus with a temporary home.
// One meeting that all three calendars list shows once; disconnecting Outlook takes its own meeting away;
// a provider that answers 401 or 429 leaves the slot connected with the reconnect hint or the throttling
// text, its meetings kept.
// A recording started while a Google or an Outlook meeting is on is saved with that meeting's title and
// people, as one started during a desktop calendar meeting is.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { answerTabs } from './browser_tabs.mjs';
import { scaled } from './harness.mjs';
import { startFakeOAuth } from './fake_oauth.mjs';
import { icsTime, privateCalendarBus } from './private_calendar_bus.mjs';
import { sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MINUTE = 60_000;
// A refresh cycle of the calendar (30 s) plus the time of the fetch itself.
const NEXT_FETCH_MS = 50_000;

// The application's environment for signing in to the fake Google and Microsoft: every provider address
// is the fake's, the keychain in memory. The sign-in pages open in the page's tabs (answerTabs).
function signInEnvironment(fake) {
  const endpoints = Object.fromEntries(['GOOGLE_ACCOUNTS', 'GOOGLE_OAUTH', 'GOOGLE_OPENID', 'GOOGLE_API',
    'MICROSOFT_AUTH'].map((name) => [`CORVALUNE_${name}_URL`, fake.url]));
  return {
    ...endpoints,
    CORVALUNE_GRAPH_API_URL: `${fake.url}/v1.0`,
    CORVALUNE_KEYCHAIN: 'memory',
    CORVALUNE_PROVIDER_CA_FILE: fake.caFile,
    CORVALUNE_GOOGLE_CLIENT_ID: 'e2e-google-client',
    CORVALUNE_GOOGLE_CLIENT_SECRET: 'e2e-google-secret',
    CORVALUNE_MICROSOFT_CLIENT_ID: 'e2e-microsoft-client',
  };
}

describe('the calendars and the Upcoming meetings', () => {
  let fake;
  let bus;
  let app;
  let page;
  // Half an hour from now, on a whole minute, so the three copies share their start minute.
  const start = (Math.floor(Date.now() / MINUTE) + 30) * MINUTE;

  before(async () => {
    const person = { email: 'ada@example.com', name: 'Ada' };
    fake = await startFakeOAuth({
      calendars: {
        google_account: 'me@example.com',
        microsoft_account: 'me@example.org',
        microsoft_name: 'Me',
        microsoft_client_id: 'e2e-microsoft-client',
        google_events: [
          { id: 'g1', uid: 'shared-meeting@example.com', title: 'Design review', start_ms: start, duration_s: 1800,
            join_url: 'https://meet.google.com/abc-defg-hij', attendees: [person] },
          { id: 'g2', uid: 'google-only@example.com', title: 'Google only <b>bold</b>', start_ms: start + 60 * MINUTE,
            duration_s: 1800, join_url: 'https://meet.google.com/klm-nopq-rst', attendees: [] },
        ],
        graph_events: [
          { id: 'o1', uid: 'shared-meeting@example.com', title: 'Design review (Outlook copy)', start_ms: start, duration_s: 1800,
            join_url: 'https://teams.microsoft.com/l/meetup-join/shared', attendees: [person] },
          { id: 'o2', uid: 'outlook-only@example.com', title: 'Outlook only', start_ms: start + 120 * MINUTE, duration_s: 1800,
            join_url: 'https://teams.microsoft.com/l/meetup-join/only', attendees: [] },
        ],
      },
    });
    const stamp = icsTime(Date.now());
    const event = (uid, title, at, link) => ['BEGIN:VEVENT', `UID:${uid}`, `DTSTAMP:${stamp}`, `DTSTART:${icsTime(at)}`,
      `DTEND:${icsTime(at + 30 * MINUTE)}`, `SUMMARY:${title}`, `LOCATION:${link}`, 'END:VEVENT'].join('\r\n');
    bus = await privateCalendarBus(['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune tests//EN',
      event('shared-meeting@example.com', 'Design review (desktop copy)', start, 'https://meet.google.com/abc-defg-hij'),
      event('desktop-only@example.com', 'Desktop only', start + 180 * MINUTE, 'https://zoom.us/j/5550001'),
      'END:VCALENDAR', ''].join('\r\n'));
    app = await startRecordingApp({
      env: {
        ...signInEnvironment(fake),
        ...bus?.appEnv,
      },
    });
    page = app.page;
    await answerTabs(page.context(), fake.url, { caFile: fake.caFile });
  });
  after(async () => {
    // The bus stops whatever the application's close did.
    try {
      await app?.close();
      await fake?.stop();
    } finally {
      await bus?.stop();
    }
  });

  async function openCalendarSettings() {
    if (await page.locator('#tabs [data-tab="settings"]').isVisible()) await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="calendars"]');
  }

  async function connect(connectButton, statusLine) {
    await openCalendarSettings();
    await page.click(connectButton);
    await page.click('#calendar-connect-confirm');
    await waitFor(() => textOf(page, statusLine), (text) => text.startsWith('Connected'),
      `${connectButton} connected`);
  }

  async function upcomingTitles() {
    if (await page.locator('[data-settings-back]').isVisible()) await page.click('[data-settings-back]');
    await page.click('#tabs [data-tab="history"]');
    if (await page.locator('#upcoming-more').isVisible() && (await textOf(page, '#upcoming-more')) === 'Show all upcoming meetings') {
      await page.click('#upcoming-more');
    }
    return page.locator('#upcoming-list .meeting-card-title').allTextContents();
  }

  test('connects the three calendars, lists their meetings once in local time, and drops Outlook’s when it goes',
    { timeout: scaled(240_000) }, async () => {
      await connect('#calendar-connect', '#calendar-status');
      assert.match(await textOf(page, '#calendar-status'), /^Connected as me@example\.com · /);
      await connect('#outlook-connect', '#outlook-status');
      if (bus) await connect('#mac-calendar-connect', '#mac-calendar-status');

      const expected = ['Design review', 'Google only <b>bold</b>', 'Outlook only', ...(bus ? ['Desktop only'] : [])];
      await waitFor(upcomingTitles, (titles) => JSON.stringify(titles) === JSON.stringify(expected), 'the merged meetings');
      // Calendar text is text: the markup in a title is shown as written, never rendered.
      assert.equal(await page.locator('#upcoming-list b').count(), 0);
      assert.equal(await page.locator('#upcoming-count').textContent(), String(expected.length));
      // The start in the page's local time.
      const shown = await page.locator('#upcoming-list .meeting-card-time').first().textContent();
      const local = await page.evaluate((at) => window.CorvaluneApp.timeText(at), start);
      assert.equal(shown, local);

      // The details dialog shows the invitation's people as text.
      await page.locator('#upcoming-list .meeting-card-details').first().click();
      assert.equal(await textOf(page, '#meeting-details-title'), 'Design review');
      assert.match(await textOf(page, '#meeting-details-participants'), /Ada · ada@example\.com/);
      await page.click('#meeting-details-close');

      // Google's events answer 401 once and Graph's 429: both slots stay connected with their texts.
      const control = path.join(fake.dir, 'control.ndjson');
      fs.appendFileSync(control, `${JSON.stringify({ fail: '/calendar/v3/calendars/primary/events', status: 401 })}\n`);
      fs.appendFileSync(control, `${JSON.stringify({ fail: '/v1.0/me/calendarView', status: 429, headers: { 'Retry-After': '120' } })}\n`);
      await openCalendarSettings();
      await waitFor(() => textOf(page, '#calendar-status'),
        (text) => text.startsWith('Calendar check failed: Google authorization expired; reconnect if this continues.'),
        'the Google reconnect hint', NEXT_FETCH_MS);
      await waitFor(() => textOf(page, '#outlook-status'),
        (text) => text.startsWith('Calendar check failed: Outlook Calendar returned HTTP 429 Too Many Requests.'),
        'the Outlook throttling text', NEXT_FETCH_MS);
      assert.equal((await upcomingTitles()).length, expected.length);

      // Disconnecting Outlook takes its own meeting away; the shared one stays, once.
      await openCalendarSettings();
      await page.click('#outlook-disconnect');
      await waitFor(() => textOf(page, '#outlook-status'), (text) => text === 'Outlook Calendar is not connected.', 'Outlook gone');
      assert.deepEqual(await upcomingTitles(), expected.filter((title) => title !== 'Outlook only'));
    });
});

describe('a web calendar meeting on now and the recording started now', () => {
  let fake;
  let app;
  let page;
  // Both have begun; Outlook's began later, so once both calendars are connected it is the one on now.
  const now = Math.floor(Date.now() / 1000) * 1000;

  before(async () => {
    fake = await startFakeOAuth({
      calendars: {
        google_account: 'me@example.com',
        microsoft_account: 'me@example.org',
        microsoft_name: 'Me',
        microsoft_client_id: 'e2e-microsoft-client',
        google_events: [{ id: 'g-now', uid: 'google-now@example.com', title: 'Google standup', start_ms: now - 2 * MINUTE,
          duration_s: 1800, join_url: 'https://meet.google.com/now-goog-now', attendees: [{ email: 'ada@example.com', name: 'Ada' }] }],
        graph_events: [{ id: 'o-now', uid: 'outlook-now@example.org', title: 'Outlook standup', start_ms: now - MINUTE,
          duration_s: 1800, join_url: 'https://teams.microsoft.com/l/meetup-join/now',
          attendees: [{ email: 'bo@example.org', name: 'Bo' }, { email: 'cy@example.org', name: 'Cy' }] }],
      },
    });
    app = await startRecordingApp({
      env: {
        ...signInEnvironment(fake),
        CORVALUNE_CAPTURE_SCENARIO: path.join(here, 'fixtures', 'planning_meeting.jsonl'),
        CORVALUNE_CAPTURE_SPEED: '4',
      },
    });
    page = app.page;
    await answerTabs(page.context(), fake.url, { caFile: fake.caFile });
  });
  after(async () => {
    await app?.close();
    await fake?.stop();
  });

  const invoke = (command) => page.evaluate((name) => window.__CORVALUNE__.invoke(name).then(() => true, String), command);
  const saved = () => sql(app.database, 'SELECT title, calendar_title, calendar_participants FROM sessions '
    + 'WHERE ended_at IS NOT NULL ORDER BY id;').trim().split('\n').filter(Boolean);

  async function connect(connectButton, statusLine) {
    if (await page.locator('#tabs [data-tab="settings"]').isVisible()) await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="calendars"]');
    await page.click(connectButton);
    await page.click('#calendar-connect-confirm');
    await waitFor(() => textOf(page, statusLine), (text) => text.startsWith('Connected'),
      `${connectButton} connected`);
  }

  async function recordOnce(title, count) {
    await waitFor(() => page.evaluate(() => window.__CORVALUNE__.invoke('calendar_state')),
      (state) => (state.upcoming || []).some((m) => m.title === title), `${title} listed`);
    await waitFor(() => invoke('start_listen'), (answer) => answer === true, 'start listening');
    await waitFor(() => sql(app.database, 'SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL;').trim(),
      (open) => open === '1', 'the recording row');
    await invoke('stop_listen');
    await waitFor(saved, (rows) => rows.length === count, `recording ${count} saved`);
  }

  test('each calendar’s meeting gives its title and people to the recording', { timeout: scaled(240_000) }, async () => {
    await connect('#calendar-connect', '#calendar-status');
    await recordOnce('Google standup', 1);
    await connect('#outlook-connect', '#outlook-status');
    await recordOnce('Outlook standup', 2);
    assert.deepEqual(saved(), [
      'Google standup|Google standup|["Ada · ada@example.com"]',
      'Outlook standup|Outlook standup|["Bo · bo@example.org","Cy · cy@example.org"]',
    ]);
  });
});
