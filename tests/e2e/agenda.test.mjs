// The Upcoming meetings and their agendas in the real application. The desktop calendar (the real
// calendar service on a private session bus) lists six meetings over four days: one that began twenty
// minutes ago, one that began two minutes ago (its reminder is out), one in half an hour, one tomorrow
// and two on a later day. The list shows them under day headings with their badges, the overview line
// and start times that move each minute on the page's clock, and an assistant lists the same meetings
// through MCP; the details dialog renders the invitation's Markdown as text nodes; its agenda is written from the starting draft, edited, refused when it changed
// elsewhere, deleted and imported through the file dialog. Then a recording runs
// during the meeting that is on, and the live agenda panel's Edit opens the same editor, whose saves,
// deletes and imports the panel follows.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS } from './harness.mjs';
import { connect, helper } from './mcp_real_app.mjs';
import { icsTime, privateCalendarBus } from './private_calendar_bus.mjs';
import { connectDesktopCalendar, pressTwice, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const MINUTE = 60_000;
const SLOW = 240_000;
const CHANGED_ELSEWHERE = 'The agenda changed elsewhere. Copy your edits before reloading it.';
// The invitation's text as its sender wrote it: Markdown, with markup that must stay text. The calendar
// takes tags out of an invitation and decodes its entities, so the escaped tags reach the page as the
// text "<b>risks</b>".
const DESCRIPTION = '# Goals\\n\\n- **Ship** the beta\\n- Check &lt\\;b&gt\\;risks&lt\\;/b&gt\\; first';

const replies = {
  llm: {
    available: true,
    replies: [
      { system_prefix: 'You are given an agenda and one span', text: '- Nothing on the agenda yet.' },
      { system_prefix: 'You are helping somebody keep a meeting on track.', text: '- Still on the first point.' },
    ],
  },
};

// The heading the list gives a day: today and tomorrow by name, other days by weekday and date.
function expectedDay(ms) {
  const date = new Date(ms);
  const today = new Date();
  const same = (a, b) => a.toDateString() === b.toDateString();
  if (same(date, today)) return 'Today';
  if (same(date, new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1))) return 'Tomorrow';
  return date.toLocaleDateString(undefined, { weekday: 'long', month: 'short', day: 'numeric' });
}

describe('upcoming meetings and their agendas', () => {
  let bus;
  let app;
  let page;
  let files;
  const now = Math.floor(Date.now() / 1000) * 1000;
  const today = new Date(now);
  const at = (days, hour) => new Date(today.getFullYear(), today.getMonth(), today.getDate() + days, hour).getTime();
  const meetings = [
    { uid: 'retro@example.com', title: 'Retro', start: now - 20 * MINUTE },
    { uid: 'design@example.com', title: 'Design review', start: now - 2 * MINUTE, description: DESCRIPTION },
    { uid: 'standup@example.com', title: 'Standup', start: now + 30 * MINUTE },
    { uid: 'planning@example.com', title: 'Planning', start: at(1, 9) },
    { uid: 'budget@example.com', title: 'Budget sync', start: at(3, 10) },
    { uid: 'hiring@example.com', title: 'Hiring chat', start: at(3, 11) },
  ];

  before(async () => {
    const stamp = icsTime(Date.now());
    const event = ({ uid, title, start, description }) => ['BEGIN:VEVENT', `UID:${uid}`, `DTSTAMP:${stamp}`,
      `DTSTART:${icsTime(start)}`, `DTEND:${icsTime(start + 60 * MINUTE)}`, `SUMMARY:${title}`,
      'LOCATION:https://meet.google.com/abc-defg-hij', ...(description ? [`DESCRIPTION:${description}`] : []),
      'ORGANIZER;CN=Me:mailto:me@example.com', 'ATTENDEE;CN=Me;PARTSTAT=ACCEPTED:mailto:me@example.com',
      'ATTENDEE;CN=Ada;PARTSTAT=ACCEPTED:mailto:ada@example.com', 'END:VEVENT'].join('\r\n');
    bus = await privateCalendarBus(['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune tests//EN',
      ...meetings.map(event), 'END:VCALENDAR', ''].join('\r\n'), { identity: 'me@example.com' });
    if (!bus) return;
    files = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-agenda-files-'));
    // MCP access on, so an assistant can list the upcoming meetings too.
    app = await startRecordingApp({ replies, env: bus.appEnv, prepare: (dataDir) => execFileSync(helper, [dataDir, 'enable']) });
    page = app.page;
  });
  after(async () => {
    await app?.close();
    await bus?.stop();
    if (files) fs.rmSync(files, { recursive: true, force: true });
  });

  const invoke = (name, args) => page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a), [name, args]);
  const calendarState = () => invoke('calendar_state');
  const keyOf = async (title) => (await calendarState()).upcoming.find((meeting) => meeting.title === title).key;
  const dialog = () => page.locator('#meeting-details-dialog');
  const editor = () => page.locator('#meeting-agenda-source .ProseMirror');
  const agendaView = () => textOf(page, '#meeting-agenda-view');
  const shown = (selector) => page.locator(selector).isVisible();
  const actions = () => page.locator('#meeting-agenda-actions button:not([hidden])').allTextContents();

  // The list as it reads: day headings and cards in order, each card as title, badge and relative time.
  const upcomingList = () => page.evaluate(() => Array.from(document.querySelectorAll('#upcoming-list > *'), (node) => {
    if (node.matches('.upcoming-day')) return `# ${node.textContent}`;
    const relative = node.querySelector('.meeting-card-relative');
    return [node.querySelector('.meeting-card-title').textContent, node.querySelector('.meeting-card-badge').textContent,
      relative.hidden ? '' : relative.textContent].join(' | ');
  }));

  async function openUpcoming() {
    if (await page.locator('[data-settings-back]').isVisible()) await page.click('[data-settings-back]');
    await page.click('#tabs [data-tab="history"]');
  }

  // Answers the file dialog the import opens with `file`.
  async function importFile(file) {
    await page.click('#meeting-agenda-import');
    const overlay = page.locator('[data-corvalune-dialog]');
    await overlay.waitFor({ timeout: DEADLINE_MS });
    await overlay.locator('[data-corvalune-dialog-path]').fill(file);
    await overlay.locator('[data-corvalune-dialog-ok]').click();
  }

  async function typeAtEnd(text) {
    await editor().click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(text);
  }

  // The rows the list should show for `shown` meetings: a heading wherever the day changes, then each
  // card's title and badge (the relative time is checked where it does not depend on the hour).
  function expectedRows(shown, badges) {
    const rows = [];
    let day = null;
    for (const meeting of shown) {
      const heading = expectedDay(meeting.start);
      if (heading !== day) rows.push(`# ${heading}`);
      day = heading;
      rows.push(`${meeting.title} | ${badges[meeting.title] || 'Online'} | `);
    }
    return rows;
  }
  const matches = (list, rows) => list.length === rows.length && list.every((line, index) => line.startsWith(rows[index]));

  test('the list reads by day with badges, and the details dialog renders the invitation', { timeout: SLOW }, async (t) => {
    if (!bus) return t.skip('the desktop calendar service is not installed');
    // The page's clock runs on, but can be moved ahead to see the minute repaint.
    await page.clock.install();
    await connectDesktopCalendar(page, (text) => /^Connected( as .+)? · checked at \d{1,2}:\d\d/.test(text));
    await openUpcoming();

    // The meeting that began two minutes ago has its reminder out; the one of twenty minutes ago is on.
    await waitFor(calendarState, (state) => state.pending && state.pending.title === 'Design review', 'the reminder');
    const badges = { Retro: 'In progress', 'Design review': 'Awaiting response' };
    await waitFor(upcomingList, (list) => matches(list, expectedRows(meetings.slice(0, 3), badges)), 'the first three meetings under their days');
    assert.equal(await textOf(page, '#upcoming-calendar-status'), '2 meetings in progress · 4 upcoming meetings');
    assert.equal(await textOf(page, '#upcoming-count'), '6');
    assert.equal(await textOf(page, '#upcoming-more'), 'Show all upcoming meetings');
    await page.click('#upcoming-more');
    const expanded = await upcomingList();
    assert.ok(matches(expanded, expectedRows(meetings, badges)), JSON.stringify(expanded));
    // Started meetings hide how soon they start; the later day's two meetings share one heading.
    assert.ok(expanded.includes('Retro | In progress | '));
    assert.deepEqual(expanded.slice(-3), [`# ${expectedDay(meetings[4].start)}`, 'Budget sync | Online | Online meeting',
      'Hiring chat | Online | Online meeting']);
    assert.equal(await textOf(page, '#upcoming-more'), 'Show fewer upcoming meetings');
    assert.equal(await page.getAttribute('#upcoming-more', 'aria-expanded'), 'true');

    // The relative times move every minute without a new snapshot.
    const minutesLeft = async () => Number(/^Standup \| Online \| Starts in (\d+) minutes$/
      .exec((await upcomingList()).find((line) => line.startsWith('Standup')))?.[1]);
    const before = await minutesLeft();
    assert.ok(before > 5 && before <= 30, String(before));
    // A card that reads the same stays as it was, with the focus on its Details button.
    await page.focus('#upcoming-list [aria-label="View details for Hiring chat"]');
    await page.evaluate(() => { window.keptDetails = document.activeElement; });
    await page.clock.runFor(5 * MINUTE);
    const later = await minutesLeft();
    assert.ok(later <= before - 5 && later >= before - 6, `${before} then ${later}`);
    assert.deepEqual(await page.evaluate(() => [window.keptDetails.isConnected, document.activeElement === window.keptDetails]),
      [true, true]);

    // Answering the reminder leaves the meeting in progress.
    const design = await keyOf('Design review');
    await invoke('dismiss_calendar_reminder', { key: design, keep: false });
    await waitFor(upcomingList, (list) => list.includes('Design review | In progress | '), 'the reminder answered');

    await page.click('#upcoming-list [aria-label="View details for Design review"]');
    await dialog().waitFor({ state: 'visible' });
    assert.equal(await textOf(page, '#meeting-details-title'), 'Design review');
    assert.deepEqual(await page.locator('#meeting-details-participants li').allTextContents(),
      ['Me · me@example.com (you) · Accepted', 'Ada · ada@example.com · Accepted']);
    // The invitation's Markdown becomes nodes; its markup stays text.
    const description = await page.evaluate(() => {
      const host = document.getElementById('meeting-details-description');
      return { html: host.innerHTML, bold: host.querySelectorAll('b').length };
    });
    assert.equal(description.bold, 0);
    assert.equal(description.html, '<h4 class="md-heading">Goals</h4><ul class="md-list"><li><strong>Ship</strong> the beta</li>'
      + '<li>Check &lt;b&gt;risks&lt;/b&gt; first</li></ul>');
    assert.equal(await shown('#meeting-details-join'), true);
    await page.click('#meeting-details-close');

    // An assistant lists the same meetings through MCP, in start order.
    const token = execFileSync(helper, [app.env.CORVALUNE_DATA_DIR, 'issue', 'all_history', 'meetings:list'],
      { encoding: 'utf8' }).trim();
    const client = await connect(app.env.HOME, token, { XDG_RUNTIME_DIR: app.env.XDG_RUNTIME_DIR });
    try {
      const listed = await client.callTool({ name: 'list_upcoming_meetings', arguments: {} });
      assert.equal(listed.isError, false, JSON.stringify(listed.structuredContent));
      assert.deepEqual(listed.structuredContent.meetings.map((meeting) => meeting.title), meetings.map((meeting) => meeting.title));
    } finally {
      await client.close();
    }
  });

  test('an agenda is written, edited, kept when it changed elsewhere, deleted and imported', { timeout: SLOW }, async (t) => {
    if (!bus) return t.skip('the desktop calendar service is not installed');
    const design = await keyOf('Design review');
    await page.click('#upcoming-list [aria-label="View details for Design review"]');
    await waitFor(actions, (list) => list.join() === 'Import…,Write agenda', 'the actions without an agenda');
    assert.equal(await shown('#meeting-agenda-empty'), true);

    // The starting draft names the meeting and the other people; Cancel leaves no agenda behind.
    await page.click('#meeting-agenda-edit');
    await waitFor(() => editor().textContent().catch(() => ''), (text) => text.includes('Design review') && text.includes('Ada'),
      'the starting draft');
    assert.equal((await editor().textContent()).includes('Me · me@example.com'), false);
    assert.deepEqual(await actions(), []);
    await page.click('#meeting-agenda-cancel');
    await waitFor(actions, (list) => list.join() === 'Import…,Write agenda', 'back to the view');
    assert.equal(await invoke('editable_agenda', { eventKey: design }), null);

    // Written from the draft and saved.
    await page.click('#meeting-agenda-edit');
    await editor().waitFor();
    await typeAtEnd('Demo the beta');
    await page.click('#meeting-agenda-save');
    await waitFor(agendaView, (text) => text.includes('Demo the beta'), 'the saved agenda');
    assert.deepEqual(await actions(), ['Edit', 'Delete']);
    assert.match(await invoke('editable_agenda', { eventKey: design }), /Demo the beta/);

    // Changed elsewhere while it is being edited: the save is refused and every edit stays.
    await page.click('#meeting-agenda-edit');
    await waitFor(() => editor().textContent().catch(() => ''), (text) => text.includes('Demo the beta'), 'the editor');
    await typeAtEnd(' on Friday');
    const before = await invoke('editable_agenda', { eventKey: design });
    await invoke('save_agenda', { eventKey: design, text: '# Written elsewhere\n', expected: before });
    await page.click('#meeting-agenda-save');
    await waitFor(() => textOf(page, '#meeting-agenda-status'), (text) => text === CHANGED_ELSEWHERE, 'the refusal');
    assert.match(await editor().textContent(), /Demo the beta on Friday/);
    assert.equal(await page.isEnabled('#meeting-agenda-save'), true);
    await page.click('#meeting-agenda-cancel');
    await waitFor(agendaView, (text) => text === 'Written elsewhere', 'the agenda as it is now');

    // Deleted with two presses, then imported from a file.
    await pressTwice(page.locator('#meeting-agenda-delete'), 'Confirm');
    await waitFor(actions, (list) => list.join() === 'Import…,Write agenda', 'the agenda deleted');
    assert.equal(await shown('#meeting-agenda-empty'), true);
    assert.equal(await invoke('editable_agenda', { eventKey: design }), null);
    const file = path.join(files, 'imported.md');
    fs.writeFileSync(file, '# Imported plan\n\n- First point\n');
    await importFile(file);
    await waitFor(() => page.locator('#meeting-agenda-view h4').allTextContents(), (list) => list.join() === 'Imported plan',
      'the imported agenda');
    assert.deepEqual(await page.locator('#meeting-agenda-view li').allTextContents(), ['First point']);
    await page.click('#meeting-details-close');
    assert.equal(await dialog().isVisible(), false);
  });

  test('the live agenda panel follows the agenda its Edit changes', { timeout: SLOW }, async (t) => {
    if (!bus) return t.skip('the desktop calendar service is not installed');
    const design = await keyOf('Design review');
    await openUpcoming();
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    // The recording belongs to the meeting that began last.
    await waitFor(calendarState, (state) => state.recording && state.recording.key === design, 'the recording meeting');
    // Live assistance follows the agenda, chosen in the window menu.
    await page.click('#window-menu-button');
    await waitFor(() => page.locator('[data-live-assistance="agenda"]').isEnabled(), Boolean, 'the Agenda choice');
    await page.click('[data-live-assistance="agenda"]');
    await waitFor(() => page.getAttribute('[data-live-assistance="agenda"]', 'aria-checked'), (checked) => checked === 'true',
      'agenda following on');
    await page.click('#window-menu-button');
    const notes = () => textOf(page, '#agenda-body');
    await page.waitForSelector('#agenda-panel:not([hidden])', { timeout: DEADLINE_MS });
    assert.equal(await textOf(page, '#agenda-meeting'), 'Design review');
    await page.click('#agenda-fold');
    await waitFor(notes, (text) => text.includes('First point'), 'the notes in the panel');
    assert.match(await textOf(page, '#agenda-invitation'), /Ship the beta/);

    // Edit opens the meeting's details straight in the editor; a save reaches the panel.
    await page.click('#agenda-edit');
    await waitFor(() => editor().textContent().catch(() => ''), (text) => text.includes('First point'), 'the editor from the panel');
    assert.equal(await textOf(page, '#meeting-details-title'), 'Design review');
    await typeAtEnd('Second point');
    await page.click('#meeting-agenda-save');
    await waitFor(notes, (text) => text.includes('First point') && text.includes('Second point'), 'the edit in the panel');

    // Deleted there, the panel has nothing to follow and says so; imported and written again, it follows them.
    await pressTwice(page.locator('#meeting-agenda-delete'), 'Confirm');
    await waitFor(() => textOf(page, '#agenda-panel:not([hidden]) #agenda-missing:not([hidden])').catch(() => ''),
      (text) => text === 'This meeting has no agenda to follow yet. Choose Edit to write one.', 'why there is nothing to follow');
    const file = path.join(files, 'second.md');
    fs.writeFileSync(file, '- Imported from the panel\n');
    await importFile(file);
    await page.waitForSelector('#agenda-panel:not([hidden])', { timeout: DEADLINE_MS });
    await waitFor(notes, (text) => text.includes('Imported from the panel'), 'the imported agenda in the panel');
    await pressTwice(page.locator('#meeting-agenda-delete'), 'Confirm');
    await waitFor(actions, (list) => list.join() === 'Import…,Write agenda', 'deleted again');
    await page.click('#meeting-agenda-edit');
    await editor().waitFor();
    await typeAtEnd('Written from the panel');
    await page.keyboard.press('Control+Enter');
    await waitFor(notes, (text) => text.includes('Written from the panel'), 'the written agenda in the panel');
    // The draft names Ada with her address, which the editor saves as a Markdown link: the panel shows
    // the link's text, its address as the tooltip, and no link syntax.
    const written = await page.evaluate(() => {
      const host = document.getElementById('agenda-body');
      return { text: host.textContent, anchors: host.querySelectorAll('a').length,
        links: Array.from(host.querySelectorAll('.md-link'), (link) => [link.textContent, link.title]) };
    });
    assert.match(await invoke('editable_agenda', { eventKey: design }), /\[ada@example\.com\]\(mailto:ada@example\.com\)/);
    assert.match(written.text, /Ada · ada@example\.com/);
    assert.doesNotMatch(written.text, /\]\(/);
    assert.deepEqual({ anchors: written.anchors, links: written.links },
      { anchors: 0, links: [['ada@example.com', 'mailto:ada@example.com']] });
    await page.click('#meeting-details-close');
    await page.click('#toggle');
  });
});
