// What a new user still met in the real application in the web shell, in English and in Chinese, at the
// window's default size: the desktop calendar (the real calendar service on a private bus, with a mail
// identity that is the user's own) holds a meeting that began a minute ago with the user as organizer and
// tomorrow's invitation that does not name the user; nothing here opens web addresses. The meeting reminder
// floats inside the window and moves nothing; Join opens the meeting in a tab of this browser; an
// invitation without the user says so; the shell's file dialog, the support card
// and the integration rows say only what is so, in the page's language; Run workflow waits for a meeting,
// and the workflow fields look like every other field.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, NO_BROWSER_FILES, noBrowserPath, TEST_TIMEOUT_MS, revealed } from './harness.mjs';
import { icsTime, privateCalendarBus } from './private_calendar_bus.mjs';
import { connectDesktopCalendar, openSettings, seedRecordings, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const MINUTE = 60_000;
const ACCOUNT = 'me@example.com';
const NOW_TITLE = 'Standup now';
const NEXT_TITLE = 'Planning with Dana';
const LINK = 'https://meet.google.com/abc-defg-hij';
const VIEWPORT = { width: 880, height: 680 };

const TEXTS = {
  en: {
    notInvited: 'No recap: none of the attendees is known to be you. Add yourself to the invitation with your own e-mail address, as its organizer or an attendee.',
    support: 'Support is not configured in this build.',
    unreachable: 'Could not reach Granola. Check the internet connection, then try again.',
    open: 'Open a file',
    save: 'Save as',
    filter: 'Corvalune history (*.corvalune)',
    buttons: ['Cancel', 'OK'],
    opened: (address) => `Opened ${address} in a new tab. The page needs an internet connection.`,
  },
  'zh-CN': {
    notInvited: '没有回顾：无法确定哪位参会者是您。请用您自己的电子邮件地址把自己加入邀请，作为组织者或参会者。',
    support: '此版本未配置支持服务。',
    unreachable: '无法连接到 Granola。请检查网络连接，然后重试。',
    open: '打开文件',
    save: '另存为',
    filter: 'Corvalune 历史记录 (*.corvalune)',
    buttons: ['取消', '确定'],
    opened: (address) => `已在新标签页中打开 ${address}。该页面需要网络连接。`,
  },
};

// The meeting going on now, organised by the user, and tomorrow's invitation with Dana alone.
function calendar() {
  const stamp = icsTime(Date.now());
  const now = Date.now();
  const event = (uid, title, at, lines) => ['BEGIN:VEVENT', `UID:${uid}`, `DTSTAMP:${stamp}`, `DTSTART:${icsTime(at)}`,
    `DTEND:${icsTime(at + 60 * MINUTE)}`, `SUMMARY:${title}`, `LOCATION:${LINK}`, ...lines,
    'ATTENDEE;CN=Dana;PARTSTAT=ACCEPTED:mailto:dana@example.com', 'END:VEVENT'].join('\r\n');
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune tests//EN',
    event('finish-now@example.com', NOW_TITLE, now - MINUTE, [`ORGANIZER;CN=Me:mailto:${ACCOUNT}`]),
    event('finish-next@example.com', NEXT_TITLE, now + 24 * 60 * MINUTE, []), 'END:VCALENDAR', ''].join('\r\n');
}

for (const language of ['en', 'zh-CN']) {
  const text = TEXTS[language];
  describe(`what a new user meets, finished, in ${language}`, () => {
    let bus;
    let app;
    let page;
    before(async () => {
      bus = await privateCalendarBus(calendar(), { identity: ACCOUNT });
      // The keychain in memory: the connections' store opens, as on a desktop with its keyring.
      app = await startRecordingApp({
        files: NO_BROWSER_FILES,
        env: ({ home }) => ({
          ...(bus?.appEnv ?? {}), PATH: noBrowserPath(home), CORVALUNE_KEYCHAIN: 'memory',
          // Granola's server out of reach, as with no network: nothing listens on the discard port.
          CORVALUNE_GRANOLA_MCP_URL: 'http://127.0.0.1:9/mcp',
        }),
        viewport: VIEWPORT,
        language,
      });
      page = app.page;
    });
    after(async () => {
      try {
        await app?.close();
      } finally {
        await bus?.stop();
      }
    });

    const box = (selector) => page.locator(selector).first().evaluate((node) => {
      const { top, bottom, left, right } = node.getBoundingClientRect();
      return { top, bottom, left, right };
    });
    const cardOf = (title) => page.locator('#upcoming-list .meeting-card', { has: page.locator('.meeting-card-title', { hasText: title }) });

    test('the calendar: the reminder floats in the window, Join opens the meeting in a tab, the invitation without the user says so',
      { timeout: TEST_TIMEOUT_MS * 2 }, async (t) => {
        if (!bus) return t.skip('the desktop calendar service is not installed');
        await connectDesktopCalendar(page, (line) => /^(Connected|已连接)/.test(line));

        // The reminder shows inside the visible page, over it: nothing scrolls, and the top bar with
        // Record stays in sight and within reach.
        await page.waitForSelector('#calendar-dialog[open]', { timeout: DEADLINE_MS });
        const reminder = await box('#calendar-dialog');
        assert.ok(reminder.top >= 0 && reminder.left >= 0 && reminder.bottom <= VIEWPORT.height && reminder.right <= VIEWPORT.width,
          `the reminder at ${JSON.stringify(reminder)}`);
        const scrolled = await page.evaluate(() => [document.scrollingElement.scrollTop, document.body.scrollTop,
          document.getElementById('app-shell').getBoundingClientRect().top]);
        assert.deepEqual(scrolled, [0, 0, 0]);
        const bar = await box('#topbar');
        assert.ok(bar.top >= 0 && bar.bottom <= VIEWPORT.height, `the top bar at ${JSON.stringify(bar)}`);
        assert.equal(await page.evaluate(() => {
          const { left, top, width, height } = document.getElementById('toggle').getBoundingClientRect();
          return document.getElementById('toggle').contains(document.elementFromPoint(left + width / 2, top + height / 2));
        }), true, 'Record is not covered');
        await page.click('#calendar-dialog-later');
        await page.waitForSelector('#calendar-dialog:not([open])', { state: 'attached' });

        // Join from the Details dialog, then on the card: the meeting opens in a tab of this browser, though
        // nothing on this computer opens addresses, and nothing says it failed.
        await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
        const context = page.context();
        await context.route(/^https:\/\/meet\.google\.com\//, (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'meeting' }));
        try {
          const joinedIn = async (press) => {
            const tab = context.waitForEvent('page', { timeout: DEADLINE_MS });
            await press();
            const opened = await tab;
            await opened.waitForURL(LINK, { timeout: DEADLINE_MS });
            await opened.close();
          };
          await cardOf(NOW_TITLE).locator('.meeting-card-details').click();
          await page.waitForSelector('#meeting-details-dialog[open]');
          await joinedIn(() => page.click('#meeting-details-join'));
          await waitFor(() => page.locator('#meeting-details-join').isDisabled(), (disabled) => !disabled, 'Join answered');
          assert.equal(await page.locator('#meeting-details-join-note').evaluate((node) => node.hidden), true, 'no failure in the dialog');
          await page.click('#meeting-details-close');
          await joinedIn(() => cardOf(NOW_TITLE).locator('.meeting-card-join').click());
          await waitFor(() => cardOf(NOW_TITLE).locator('.meeting-card-join').isDisabled(), (disabled) => !disabled, 'Join answered');
          assert.equal(await cardOf(NOW_TITLE).locator('.meeting-card-note').count(), 0, 'no failure on the card');
        } finally {
          await context.unroute(/^https:\/\/meet\.google\.com\//);
        }

        // Tomorrow's invitation does not name the user, whose address is known: the card says so.
        const briefing = cardOf(NEXT_TITLE).locator('details.meeting-briefing');
        await waitFor(() => briefing.evaluate((node) => !node.hidden).catch(() => false), Boolean, 'the note of the invitation');
        await briefing.locator('summary').click();
        assert.equal(await briefing.locator('.meeting-briefing-note').textContent(), text.notInvited);
      });

    test('the shell\'s file dialogs speak the page\'s language', { timeout: TEST_TIMEOUT_MS }, async () => {
      await openSettings(page, 'general');
      for (const [button, title] of [['#history-import', text.open], ['#history-export', text.save]]) {
        await page.click(button);
        const overlay = page.locator('[data-corvalune-dialog]');
        await overlay.waitFor({ timeout: DEADLINE_MS });
        assert.equal(await overlay.locator('h2').textContent(), title);
        // Nothing is being moved while the dialog waits for a choice, and the card does not say so.
        assert.equal(await textOf(page, '#history-transfer-status'), '');
        const shown = await overlay.evaluate((node) => ({
          text: node.innerText,
          buttons: Array.from(node.querySelectorAll('button'), (b) => b.textContent),
          labels: Array.from(node.querySelectorAll('[aria-label]'), (n) => n.getAttribute('aria-label')),
        }));
        assert.ok(shown.text.includes(text.filter), shown.text);
        assert.deepEqual(shown.buttons, text.buttons);
        if (language !== 'en') {
          // Nothing English is left once the product's name and the file type are set aside (the path
          // field holds a path, the application's proposed file name included).
          const rest = [shown.text, ...shown.labels].join(' ').replace(/Corvalune|\*\.corvalune|\/\S*/g, '');
          assert.doesNotMatch(rest, /[A-Za-z]{2,}/, rest);
        }
        await overlay.locator('[data-corvalune-dialog-cancel]').click();
        await waitFor(() => page.locator('#history-import').isDisabled(), (disabled) => !disabled, 'the card idle again');
        assert.equal(await textOf(page, '#history-transfer-status'), '');
      }
    });

    test('Settings say only what is so: Support, and the services this build cannot connect', { timeout: TEST_TIMEOUT_MS }, async () => {
      await openSettings(page, 'account');
      await waitFor(() => textOf(page, '#support-summary-copy'), (line) => line === text.support, 'the support card');
      const support = await page.evaluate(() => ({
        console: document.getElementById('support-console-copy').hidden,
        form: document.getElementById('support-form').hidden,
        offer: getComputedStyle(document.querySelector('#support-details summary'), '::after').content,
      }));
      assert.deepEqual(support, { console: true, form: true, offer: 'none' });

      await openSettings(page, 'integrations');
      for (const id of ['slack', 'jira', 'teams']) {
        const row = page.locator(`.integration-row[data-provider="${id}"]`);
        await waitFor(() => row.locator('.integration-unavailable').count(), (count) => count === 1, `the ${id} row saying why`);
        assert.equal(await row.locator('button').count(), 0, `${id} offers no Set up`);
      }
    });

    test('the Terms and the browser companion open in a new tab, and the page says which address it opened', { timeout: TEST_TIMEOUT_MS }, async () => {
      const before = page.context().pages().length;
      try {
        for (const [group, button, note, address] of [
          ['account', '#open-terms', '#legal-page-note', 'https://pelmar.audio/corvalune/terms'],
          ['meeting-detection', '#google-meet-install', '#google-meet-install-note',
            'https://chromewebstore.google.com/detail/corvalune-companion/hgmkclbfkdjdhdpjhdmbgnlejoiojehp'],
        ]) {
          await openSettings(page, group);
          const tab = page.context().waitForEvent('page', { timeout: DEADLINE_MS });
          await page.click(button);
          await tab;
          await waitFor(() => page.locator(note).evaluate((node) => (node.hidden ? '' : node.textContent)),
            (line) => line === text.opened(address), `the note beside ${button}`);
        }
      } finally {
        for (const extra of page.context().pages().slice(before)) await extra.close();
      }
    });

    test('a note-taker out of reach: one whole sentence in the page\'s language, the library\'s words apart', { timeout: TEST_TIMEOUT_MS }, async () => {
      await openSettings(page, 'connected-apps');
      await page.click('#granola-connect');
      await waitFor(() => page.locator('#granola-detail').textContent(), (line) => line === text.unreachable, 'the failure on the card');
      const said = await page.locator('#granola-error-detail').evaluate((node) => (node.hidden ? '' : node.textContent));
      assert.ok(said.length > 0 && !text.unreachable.includes(said), `the detail apart: ${said}`);
      assert.equal(await page.locator('#granola-connect').isVisible(), true, 'Connect again');
    });

    test('a short meeting\'s lines are told apart, one way on the screen; a chat\'s time is never split', { timeout: TEST_TIMEOUT_MS }, async () => {
      const start = Math.floor(Date.now() / 1000) - 3 * 3600;
      const [id] = seedRecordings(app.database, [{ startedAt: start, title: 'Short sync',
        rows: Array.from({ length: 6 }, (_, i) => ({ speaker: i % 2 ? 'Dana' : 'Me', source: i % 2 ? 'system' : 'microphone',
          text: `Line ${i} of a 25-second meeting.`, startMs: i * 5000, endMs: i * 5000 + 4000, ts: start + i * 5 })) }]);
      sql(app.database, 'INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state, answer, answered_at) '
        + `VALUES (${start}, 'Which decisions were taken about the launch budget and the vendor contract?', 'all', '[]', 'completed', 'An answer.', ${start});`);
      await page.reload();
      await revealed(page);
      await page.evaluate((sessionId) => window.dispatchEvent(new CustomEvent('corvalune:open-recording', {
        detail: { sessionId, startMs: 0, title: 'Short sync' } })), id);
      await page.click('#meeting-tab-transcript');
      const stamps = await waitFor(() => page.locator('#history .transcript-paragraph .hit-time').allTextContents(),
        (list) => list.length === 6, 'the six lines');
      assert.equal(new Set(stamps).size, 6, stamps.join(' | '));
      // The meeting's date above them writes its time the way the lines do.
      const header = await textOf(page, '#history .transcript-date');
      const hour = (text) => (text.match(/(\d{1,2}):\d\d/) || [])[1] || '';
      assert.equal(hour(header).length, hour(stamps[0]).length, `${header} | ${stamps[0]}`);

      await page.evaluate(() => window.CorvaluneApp.switchTab('discover'));
      const when = page.locator('#discover-thread-list .discover-thread-when').first();
      await when.waitFor({ timeout: DEADLINE_MS });
      assert.equal(await when.evaluate((node) => new Set(Array.from(node.getClientRects(), (r) => Math.round(r.top))).size), 1,
        'the day and time on one line');
    });

    test('the chat\'s scope line keeps to the meeting\'s column at every width; a new chat is about all meetings', { timeout: TEST_TIMEOUT_MS }, async () => {
      const [id] = seedRecordings(app.database, [{ startedAt: Math.floor(Date.now() / 1000) - 5400, title: 'Scope check',
        rows: [{ speaker: 'Dana', text: 'The scope line sits where the summary starts.' }] }]);
      await page.evaluate((sessionId) => window.dispatchEvent(new CustomEvent('corvalune:open-recording', {
        detail: { sessionId, startMs: 0, title: 'Scope check' } })), id);
      await page.click('#meeting-tab-summary');
      const note = page.locator('#discover-scope-note');
      try {
        for (const size of [{ width: 880, height: 680 }, { width: 1280, height: 800 }, { width: 600, height: 700 }]) {
          await page.setViewportSize(size);
          const [line, column] = await waitFor(() => page.evaluate(() => [
            document.getElementById('discover-scope-note'), document.querySelector('section.saved-session-summary'),
          ].map((node) => (node && node.getClientRects().length ? Math.round(node.getBoundingClientRect().left) : null))),
          ([left, content]) => left !== null && content !== null, `the scope line and the summary at ${size.width}`);
          assert.equal(line, column, `the scope line's left edge at ${JSON.stringify(size)}`);
        }
      } finally {
        await page.setViewportSize(VIEWPORT);
      }
      await page.evaluate(() => window.CorvaluneApp.switchTab('discover'));
      await page.click('#discover-new-thread');
      await waitFor(() => note.evaluate((node) => node.hidden), Boolean, 'no meeting\'s scope on a new chat');
      assert.equal(await page.locator('#discover-scope').inputValue(), 'all');
    });

    test('Workflows: Run workflow waits for a meeting, and the fields and buttons look finished', { timeout: TEST_TIMEOUT_MS }, async () => {
      const [id] = seedRecordings(app.database, [{ startedAt: Math.floor(Date.now() / 1000) - 7200, title: 'Vendor review',
        rows: [{ speaker: 'Dana', text: 'I will send the checklist.' }] }]);
      await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
      await page.locator('.wf-head button').first().click();
      await page.locator('.wf-library-row').first().locator('button').last().click();
      await page.waitForSelector('.wf-toolbar select.wf-meeting');
      const run = page.locator('.wf-toolbar button.primary');
      await waitFor(() => page.locator('select.wf-meeting option').count(), (count) => count >= 2, 'the meeting listed');
      assert.equal(await run.isDisabled(), true, 'no meeting chosen: nothing to run yet');
      await page.selectOption('select.wf-meeting', String(id));
      assert.equal(await run.isDisabled(), false);
      assert.equal(await page.locator('.wf-alert:not([hidden]), .wf-error:not([hidden])').count(), 0);

      // The recipe's name and role are drawn as the window's other text fields, not as the toolkit's.
      const fields = await page.locator('.wf-inspector .wf-field input').evaluateAll((inputs) => inputs.map((input) => {
        const style = getComputedStyle(input);
        return { radius: parseFloat(style.borderTopLeftRadius), border: style.borderTopColor, width: style.borderTopWidth };
      }));
      const reference = await page.evaluate(() => {
        const probe = document.createElement('input');
        probe.type = 'text';
        document.body.append(probe);
        const style = getComputedStyle(probe);
        const seen = { radius: parseFloat(style.borderTopLeftRadius), border: style.borderTopColor, width: style.borderTopWidth };
        probe.remove();
        return seen;
      });
      assert.ok(fields.length >= 2, JSON.stringify(fields));
      for (const field of fields) assert.deepEqual(field, reference);
    });
  });
}
