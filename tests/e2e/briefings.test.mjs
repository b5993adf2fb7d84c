// Briefings and people in the real application: the desktop calendar on a private session bus lists
// three upcoming meetings, the stand-in's built-in model answers the briefing's checks from a reply book,
// and one earlier recording of the same people sits in the store. The meeting that continues the earlier
// series gets a recap citing the earlier recording; the unrelated meeting gets none; a model failure is
// never kept, and the next request prepares again. The People tab lists the people of the history.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { scaled } from './harness.mjs';
import { icsTime, privateCalendarBus } from './private_calendar_bus.mjs';
import { connectDesktopCalendar, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const MINUTE = 60_000;
const SLOW = scaled(240_000);
const BRIEFING = 'meeting-briefing';

const replies = {
  llm: {
    available: true,
    replies: [
      // The first look at "Budget Sync" fails; nothing of it may be kept.
      { consumer: BRIEFING, system_prefix: 'Decide whether this upcoming', user_contains: 'Budget Sync',
        error: 'The on-device model did not answer in time.', times: 1 },
      { consumer: BRIEFING, system_prefix: 'Decide whether this upcoming', text: '{"matches":true}' },
      { consumer: BRIEFING, system_prefix: 'Decide whether this meeting title', text: '{"matches":true}' },
      { consumer: BRIEFING, system_prefix: 'Compare meeting purposes', text: '{"conflict":false}' },
      { consumer: BRIEFING, system_prefix: 'Determine whether a scheduled', text: '{"matches":true}' },
      { consumer: BRIEFING, system_prefix: 'Read one workflow request', text: '{"decision":true,"commitment":true,"proposal":false,"question":false,"requirement":false,"objection":false,"risk":false,"problem":false}' },
      { consumer: BRIEFING, user_contains: 'Statements:', text: '{"P1":"support"}' },
    ],
  },
};

describe('briefings before calendar meetings, and the people of the history', () => {
  let bus;
  let app;
  let page;
  let earlier;
  const start = (Math.floor(Date.now() / MINUTE) + 60) * MINUTE;

  before(async () => {
    const stamp = icsTime(Date.now());
    const event = (uid, title, at, attendees) => ['BEGIN:VEVENT', `UID:${uid}`, `DTSTAMP:${stamp}`,
      `DTSTART:${icsTime(at)}`, `DTEND:${icsTime(at + 30 * MINUTE)}`, `SUMMARY:${title}`,
      'LOCATION:https://meet.google.com/abc-defg-hij', 'ORGANIZER;CN=Me:mailto:me@example.com',
      ...attendees.map(([name, address]) => `ATTENDEE;CN=${name};PARTSTAT=ACCEPTED:mailto:${address}`),
      'END:VEVENT'].join('\r\n');
    const team = [['Ada', 'ada@example.com'], ['Bo', 'bo@example.com']];
    bus = await privateCalendarBus(['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune tests//EN',
      event('orchid@example.com', 'Orchid Sync', start, team),
      event('hiring@example.com', 'Hiring chat', start + 15 * MINUTE, [['Zed', 'zed@example.com']]),
      event('budget@example.com', 'Budget Sync', start + 30 * MINUTE, team),
      'END:VCALENDAR', ''].join('\r\n'), { identity: 'me@example.com' });
    app = await startRecordingApp({ replies, env: bus?.appEnv ?? {} });
    page = app.page;
    // The earlier meeting of the series, two days ago, with its decision already read from the transcript.
    const startedAt = Math.floor(Date.now() / 1000) - 2 * 86_400;
    earlier = Number(sql(app.database, `BEGIN;
INSERT INTO sessions(started_at, ended_at, title, calendar_key, calendar_title, calendar_participants, summary)
VALUES (${startedAt}, ${startedAt + 1800}, 'Orchid Sync', 'earlier-orchid', 'Orchid Sync',
        '["Ada · ada@example.com","Bo · bo@example.com","Me · me@example.com"]', 'Beta planning.');
CREATE TEMP TABLE seeded AS SELECT last_insert_rowid() AS id;
INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) VALUES
  ((SELECT id FROM seeded), 0, 'e0', 'system', 0, 900, ${startedAt}, 'Ada', 'When do we ship the beta?'),
  ((SELECT id FROM seeded), 1, 'e1', 'system', 1000, 1900, ${startedAt + 1}, 'Bo', 'We ship the beta on Friday.');
INSERT INTO memory_acts(session_id, stable_id, kind, state, quote, window_index, source_revision, protocol)
VALUES ((SELECT id FROM seeded), 'e1', 'decision', 'adopted', 'ship the beta on Friday', 0, 0, 'seeded');
INSERT INTO memory_enrichment_windows(session_id, pass, window_index, first_row, last_row, source_revision, protocol,
  outcome, attempts, facts) VALUES ((SELECT id FROM seeded), 'acts', 0, 0, 1, 0, 'seeded', 'complete', 1, 1);
SELECT id FROM seeded;
COMMIT;`).trim());
  });
  after(async () => {
    // The bus stops whatever the application's close did.
    try {
      await app?.close();
    } finally {
      await bus?.stop();
    }
  });

  const invoke = (name, args) => page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a), [name, args]);
  const keyOf = (title) => page.evaluate((wanted) => {
    for (const row of document.querySelectorAll('#upcoming-list .meeting-card')) {
      if (row.querySelector('.meeting-card-title').textContent === wanted) return row.dataset.key;
    }
    return null;
  }, title);
  const briefingOf = (key) => invoke('meeting_briefing', { eventKey: key, retry: false, language: 'en' });

  test('a continued series gets a cited recap, an unrelated meeting none, and a failure is never kept',
    { timeout: 3 * SLOW }, async (t) => {
      if (!bus) return t.skip('the desktop calendar service is not installed');
      await connectDesktopCalendar(page, (text) => text.startsWith('Connected'));
      await page.click('[data-settings-back]');
      await page.click('#tabs [data-tab="history"]');
      const orchid = await waitFor(() => keyOf('Orchid Sync'), Boolean, 'the Orchid Sync card');

      // The recap on the card: the earlier meeting as a link and the decision it cites.
      const card = page.locator(`details.meeting-briefing[data-event-key="${orchid}"]`);
      await waitFor(() => card.evaluate((node) => !node.hidden).catch(() => false), Boolean, 'the recap', SLOW);
      await card.locator('summary').click();
      assert.match(await card.locator('.meeting-briefing-previous').textContent(), /^Orchid Sync · /);
      assert.deepEqual(await card.locator('.meeting-briefing-points li').allTextContents(), ['Bo: ship the beta on Friday']);
      const ready = await briefingOf(orchid);
      assert.equal(ready.status, 'ready');
      assert.deepEqual(ready.previous.session_ids, [earlier]);
      assert.equal(ready.agreed[0].sources[0].session_id, earlier);
      assert.equal(ready.agreed[0].sources[0].stable_id, 'e1');
      // What was discussed is a Discover run over the earlier meeting: whatever its end, it is the
      // briefing's discussion.
      assert.ok(ready.discussion, JSON.stringify(ready));
      assert.ok(ready.discussion.id > 0, JSON.stringify(ready.discussion));

      // Nobody of the history was invited to the hiring chat.
      const hiring = await keyOf('Hiring chat');
      assert.equal((await briefingOf(hiring)).status, 'no_match');
      assert.equal(await page.locator(`details.meeting-briefing[data-event-key="${hiring}"]:not([hidden])`).count(), 0);

      // "Budget Sync" continues the same people: its first preparation fails and is not kept; a later
      // request prepares it again and it is ready.
      const budget = await keyOf('Budget Sync');
      await waitFor(() => briefingOf(budget), (view) => view.status === 'ready', 'the Budget Sync recap', 2 * SLOW);
      const kept = sql(app.database, "SELECT result FROM meeting_briefings;");
      assert.doesNotMatch(kept, /"status":"failed"/);
    });

  test('the People tab lists the people of the history with their meetings', { timeout: SLOW }, async () => {
    await page.click('#tabs [data-tab="people"]');
    const names = () => page.locator('#people .people-person .people-name').allTextContents();
    const listed = await waitFor(names, (list) => list.includes('Ada · ada@example.com'), 'the people');
    assert.ok(listed.includes('Bo · bo@example.com'), JSON.stringify(listed));
    // Invited by address and named as a speaker of that meeting: one person, who spoke in it.
    const meetingOf = async (person) => {
      await page.locator('#people .people-person', { has: page.locator('.people-name', { hasText: new RegExp(`^${person}$`) }) }).click();
      const line = [await textOf(page, '#people .people-meeting .people-meeting-title'),
        await textOf(page, '#people .people-meeting .people-meeting-line')];
      await page.click('#people .people-back');
      return line;
    };
    const [title, line] = await meetingOf('Bo · bo@example.com');
    assert.equal(title, 'Orchid Sync');
    assert.match(line, / · Named transcript speaker$/);
    assert.ok(!listed.includes('Bo'), JSON.stringify(listed));

    // A meeting opened from a person leads back to that person.
    await page.locator('#people .people-person', { has: page.locator('.people-name', { hasText: /^Bo · bo@example\.com$/ }) }).click();
    await page.click('#people .people-meeting');
    await page.click('.transcript-nav button[aria-label="Back to People"]');
    await page.waitForSelector('#people.person-detail .people-chat');
    assert.equal(await textOf(page, '#people h2'), 'Bo');
    await page.click('#people .people-back');

    // Open chat starts a conversation about that person's meetings only.
    await page.locator('#people .people-person', { has: page.locator('.people-name', { hasText: /^Bo · bo@example\.com$/ }) }).click();
    await page.click('#people .people-chat');
    await page.waitForSelector('#discover-question:visible');
    assert.equal(await page.inputValue('#discover-scope'), 'sessions');
    assert.equal(await page.getAttribute('#discover-question', 'placeholder'), 'Ask about these meetings…');
    assert.equal(await textOf(page, '#discover-scope-note-text .discover-scope-link'), 'Meetings with Bo');
  });
});
