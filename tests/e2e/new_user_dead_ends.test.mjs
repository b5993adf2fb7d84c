// What a new user met as dead ends and self-contradicting states, in English and in Chinese, in the
// real application in the web shell: the desktop calendar (the real calendar service on a private bus)
// holds a meeting that began a minute ago and tomorrow's invitation with one attendee and nobody known to
// be the user; nothing here opens web addresses (an xdg-open that fails as it does without a browser);
// no Ollama answers; the built-in model is ready but has no reply for anything. Each button or state
// says on the page what it could not do and why, and nothing it says contradicts what else is shown:
// no Local AI set-up for a model that is ready or a recording too short, a failed meeting-chat request
// only in its chat, a failed question saying no answer was saved, People and Follow-ups naming people and meetings
// as they are now.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, NO_BROWSER_FILES, noBrowserPath, TEST_TIMEOUT_MS, waitInPage } from './harness.mjs';
import { icsTime, privateCalendarBus } from './private_calendar_bus.mjs';
import { connectDesktopCalendar, seedRecordings, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const MINUTE = 60_000;
const NOW_TITLE = 'Standup now';
const NEXT_TITLE = 'Planning with Dana';
const LINK = 'https://meet.google.com/abc-defg-hij';

// The texts each language shows; the Chinese ones are the translation table's.
const TEXTS = {
  en: {
    reminder: 'Meeting starting now',
    owner: 'No recap: your own e-mail address is not known, so you cannot be told apart from the other attendees. Add the mail account you are invited with to your calendar app.',
    // The camera row's lines, before and after Set up camera on a build that is not installed, and for
    // the statuses this computer does not reach.
    camera: {
      not_installed: 'Set up the optional camera, then enable the watermark.',
      move_to_applications: 'Install Corvalune under /usr or /opt, reopen it, then set up the camera.',
      package_unavailable: 'Camera watermark is not included in this build.',
      unavailable: 'Camera setup could not be verified. Check setup to try again.',
    },
    tooShort: 'This recording is too short to summarize.',
    detection: 'Follow-up detection could not finish. Try again.',
    chatFailed: 'Could not finish this request.',
    failed: 'Discover could not finish this question.',
    noAnswer: 'No answer was saved. Try the question again.',
  },
  'zh-CN': {
    reminder: '会议即将开始',
    owner: '没有回顾：不知道您自己的电子邮件地址，因此无法把您与其他参会者区分开。请在日历应用中添加您收到邀请所用的邮件账户。',
    camera: {
      not_installed: '请先设置可选的摄像头，然后开启水印。',
      move_to_applications: '请将 Corvalune 安装到 /usr 或 /opt 下，重新打开它，然后设置摄像头。',
      package_unavailable: '此版本不包含摄像头水印。',
      unavailable: '无法确认摄像头设置。请检查设置后重试。',
    },
    tooShort: '这段录音太短，无法生成摘要。',
    detection: '后续事项检测未能完成。请重试。',
    chatFailed: '无法完成此请求。',
    failed: '探索未能完成这个问题。',
    noAnswer: '没有保存任何回答。请重新提问。',
  },
};

// The meeting going on now (its reminder is due at once) and tomorrow's invitation as a person writes
// it without being on it: one attendee with an address, no organizer.
function calendar() {
  const stamp = icsTime(Date.now());
  const now = Date.now();
  const event = (uid, title, at) => ['BEGIN:VEVENT', `UID:${uid}`, `DTSTAMP:${stamp}`, `DTSTART:${icsTime(at)}`,
    `DTEND:${icsTime(at + 60 * MINUTE)}`, `SUMMARY:${title}`, `LOCATION:${LINK}`,
    'ATTENDEE;CN=Dana;PARTSTAT=ACCEPTED:mailto:dana@example.com', 'END:VEVENT'].join('\r\n');
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune tests//EN',
    event('dead-ends-now@example.com', NOW_TITLE, now - MINUTE),
    event('dead-ends-next@example.com', NEXT_TITLE, now + 24 * 60 * MINUTE), 'END:VCALENDAR', ''].join('\r\n');
}

for (const language of ['en', 'zh-CN']) {
  const text = TEXTS[language];
  describe(`dead ends and contradictions a new user met, in ${language}`, () => {
    let bus;
    let app;
    let page;
    let tools;
    before(async () => {
      bus = await privateCalendarBus(calendar());
      // A reply book with no replies: the built-in model is ready, and every request it gets finds nothing.
      app = await startRecordingApp({
        files: NO_BROWSER_FILES,
        env: ({ home }) => ({ ...(bus?.appEnv ?? {}), PATH: noBrowserPath(home), CORVALUNE_OLLAMA_URL: 'http://127.0.0.1:9',
          // Jira can be signed in to; its sign-in page is answered by the test, never the network.
          CORVALUNE_KEYCHAIN: 'memory', CORVALUNE_ATLASSIAN_CLIENT_ID: 'e2e-client', CORVALUNE_ATLASSIAN_CLIENT_SECRET: 'e2e-secret',
          CORVALUNE_JIRA_RELAY_URL: 'https://127.0.0.1:9/relay' }),
        replies: { llm: { replies: [] } },
        language,
      });
      page = app.page;
      tools = path.join(app.home, 'tools');
    });
    after(async () => {
      try {
        await app?.close();
      } finally {
        await bus?.stop();
      }
    });

    const settings = async (group) => {
      await page.evaluate(() => window.CorvaluneApp.switchTab('settings'));
      await page.click(`[data-settings-group="${group}"]`);
    };
    const cardOf = (title) => page.locator('#upcoming-list .meeting-card', { has: page.locator('.meeting-card-title', { hasText: title }) });

    test('the calendar: the reminder shows on the page, Join opens a tab, the briefing says why there is none',
      { timeout: TEST_TIMEOUT_MS * 2 }, async (t) => {
        if (!bus) return t.skip('the desktop calendar service is not installed');
        await connectDesktopCalendar(page, (line) => /^(Connected|已连接)/.test(line));

        // The browser shows only the main page: the reminder the card waits for is there.
        await page.waitForSelector('#calendar-dialog[open]', { timeout: DEADLINE_MS });
        assert.equal(await textOf(page, '#calendar-dialog-title'), text.reminder);
        await page.click('#calendar-dialog-later');
        await page.waitForSelector('#calendar-dialog:not([open])', { state: 'attached' });

        // Join with nothing on this computer to open the link: it opens in a tab of this browser.
        await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
        const context = page.context();
        await context.route(/^https:\/\/meet\.google\.com\//, (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'meeting' }));
        const tab = context.waitForEvent('page', { timeout: DEADLINE_MS });
        await cardOf(NOW_TITLE).locator('.meeting-card-join').click();
        const opened = await tab;
        await opened.waitForURL(LINK, { timeout: DEADLINE_MS });
        await opened.close();
        await context.unroute(/^https:\/\/meet\.google\.com\//);
        await waitFor(() => cardOf(NOW_TITLE).locator('.meeting-card-join').isDisabled(), (disabled) => !disabled, 'Join answered');
        assert.equal(await cardOf(NOW_TITLE).locator('.meeting-card-note').count(), 0, 'no failure on the card');

        // No own address is known here (no mail identity): tomorrow's card says that is what is missing.
        const briefing = cardOf(NEXT_TITLE).locator('details.meeting-briefing');
        await waitFor(() => briefing.evaluate((node) => !node.hidden).catch(() => false), Boolean, 'the briefing note');
        await briefing.locator('summary').click();
        assert.equal(await briefing.locator('.meeting-briefing-note').textContent(), text.owner);
        assert.equal(await briefing.locator('.meeting-briefing-retry').count(), 0);
      });

    test('Settings: Download Ollama and the camera say what this computer and this build can do', { timeout: TEST_TIMEOUT_MS }, async () => {
      await settings('local-ai');
      await page.selectOption('#llm-provider-name', 'ollama');
      await waitInPage(page, () => !document.getElementById('llm-install-ollama').hidden, null, { timeout: DEADLINE_MS });
      // The download page opens in a tab of this browser, though nothing on this computer opens addresses.
      const context = page.context();
      await context.route(/^https:\/\/ollama\.com\//, (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'download' }));
      const tab = context.waitForEvent('page', { timeout: DEADLINE_MS });
      await page.click('#llm-install-ollama');
      const opened = await tab;
      await opened.waitForURL(/^https:\/\/ollama\.com\/download$/, { timeout: DEADLINE_MS });
      await opened.close();
      await context.unroute(/^https:\/\/ollama\.com\//);
      await page.selectOption('#llm-provider-name', 'built_in');
      await page.click('[data-settings-back]');

      await settings('recording');
      await page.waitForSelector('#watermark-setup:not([hidden]):not([disabled])', { timeout: DEADLINE_MS });
      assert.equal(await textOf(page, '#watermark-status'), text.camera.not_installed);
      await page.click('#watermark-setup');
      await waitFor(() => textOf(page, '#watermark-status'), (line) => line === text.camera.move_to_applications, 'what this build can do');
      // The statuses a build without the camera, or a set-up that could not be checked, is told: each
      // shows its own line (a state newer than any the host has sent).
      for (const [revision, status] of [[1e9, 'package_unavailable'], [1e9 + 1, 'unavailable'], [1e9 + 2, 'a_status_from_later']]) {
        await page.evaluate((view) => window.CorvaluneApp.recordingSettings.renderWatermark(view),
          { state_revision: revision, status, enabled: false, recording: false, cameras: [] });
        assert.equal(await textOf(page, '#watermark-status'), text.camera[status] ?? text.camera.unavailable, status);
      }
      await page.click('[data-settings-back]');
    });

    test('Connect Jira opens its sign-in page in a tab of this browser, with nothing on this computer to open it',
      { timeout: TEST_TIMEOUT_MS }, async () => {
        const context = page.context();
        const signIn = /^https:\/\/auth\.atlassian\.com\//;
        await context.route(signIn, (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'sign-in page' }));
        try {
          await settings('integrations');
          const jira = page.locator('.integration-row[data-provider="jira"]');
          await jira.locator('button').click();
          const opened = context.waitForEvent('page', { timeout: DEADLINE_MS });
          await page.click('#integration-submit');
          const tab = await opened;
          await tab.waitForURL(/^https:\/\/auth\.atlassian\.com\/authorize\?/, { timeout: DEADLINE_MS });
          const query = new URL(tab.url()).searchParams;
          assert.equal(query.get('client_id'), 'e2e-client');
          assert.equal(query.get('code_challenge_method'), 'S256');
          await tab.close();
          // The tab opened it, so no link is offered in its place.
          assert.equal(await page.locator('#browser-link-dialog').evaluate((dialog) => dialog.open), false);
        } finally {
          // The dialog closes whatever happened, so the next test finds the page as it was.
          if (await page.locator('#integration-dialog').evaluate((dialog) => dialog.open)) await page.click('#integration-cancel');
          await page.waitForSelector('#integration-dialog:not([open])', { state: 'attached' });
          await context.unroute(signIn);
        }
        await page.click('[data-settings-back]');
      });

    test('a Claude Desktop extension that nothing here could open is saved and says it was not opened', { timeout: TEST_TIMEOUT_MS }, async () => {
      const saved = path.join(tools, `Corvalune-${language}.mcpb`);
      const reply = page.evaluate(() => window.__CORVALUNE__.invoke('export_claude_desktop_extension'));
      const overlay = page.locator('[data-corvalune-dialog]');
      await overlay.waitFor();
      await overlay.locator('[data-corvalune-dialog-path]').fill(saved);
      await overlay.locator('[data-corvalune-dialog-ok]').click();
      assert.deepEqual(await reply, { path: saved, opened: false,
        warning: 'The extension was saved, but it could not be opened automatically: no program on this computer opens the address' });
      assert.ok(fs.statSync(saved).size > 0);
    });

    test('a recording too short to summarize offers no Local AI set-up and no retry', { timeout: TEST_TIMEOUT_MS }, async () => {
      const [id] = seedRecordings(app.database, [{ startedAt: Math.floor(Date.now() / 1000) - 3600, title: 'Two words',
        rows: [{ speaker: 'Dana', text: 'Hello there.' }] }]);
      await page.evaluate((sessionId) => window.__CORVALUNE__.invoke('regenerate_saved_summary', { sessionId }).catch(() => null), id);
      await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
      await page.locator('#history .session-title', { hasText: 'Two words' }).first().click();
      await page.waitForSelector('body.tab-history.history-detail');
      const failed = await waitFor(() => textOf(page, '#meeting-panel-summary .summary-failed').catch(() => ''), Boolean,
        'the summary refusal');
      assert.equal(failed, text.tooShort);
      assert.equal(await page.locator('#meeting-panel-summary .summary-setup-model').count(), 0);
      assert.equal(await page.locator('#meeting-panel-summary .summary-prepare').count(), 0);
      assert.equal(Number(sql(app.database, `SELECT count(*) FROM sessions WHERE id = ${id};`).trim()), 1);
    });

    test('People: a speaker named like the meeting\'s invitee is that invitee, listed once', { timeout: TEST_TIMEOUT_MS }, async () => {
      const [id] = seedRecordings(app.database, [{ startedAt: Math.floor(Date.now() / 1000) - 5400, title: 'Budget check',
        rows: [{ speaker: 'Priya', text: 'The budget is fine.' }, { speaker: 'Me', source: 'microphone', text: 'Good.' }] }]);
      sql(app.database, `UPDATE sessions SET calendar_participants = '["Priya · priya@example.com"]' WHERE id = ${id};`);
      await page.click('#tabs [data-tab="people"]');
      const names = await waitFor(() => page.locator('#people .people-name').allTextContents(),
        (list) => list.includes('Priya · priya@example.com'), 'Priya among the people');
      assert.deepEqual(names.filter((name) => name.startsWith('Priya')), ['Priya · priya@example.com']);
    });

    test('Follow-ups names each row\'s meeting, by the title it has now', { timeout: TEST_TIMEOUT_MS }, async () => {
      const [id] = seedRecordings(app.database, [{ startedAt: Math.floor(Date.now() / 1000) - 9000, title: 'Checklist sync',
        rows: [{ speaker: 'Dana', text: 'I will send the checklist.' }] }]);
      // A follow-up as detection saves it: its steps keep the title the meeting had then.
      const graph = { version: 1, name: 'Meeting follow-ups', role: 'Owner',
        nodes: [{ id: 'meeting', label: 'Meeting', x: 0, y: 0, operation: { kind: 'meeting' } },
          { id: 'task', label: 'Follow-up', x: 250, y: 0, operation: { kind: 'action_item', item_type: 'task', title: '{{meeting}}' } }],
        edges: [{ from: 'meeting', to: 'task', port: 'next' }] };
      const meeting = { meeting: 'Checklist sync', sessions: [id] };
      const steps = { meeting: { status: 'completed', output: meeting, branch: null },
        task: { status: 'completed', branch: null, output: { ...meeting,
          action_item: { title: 'Send the checklist', text: 'Send the checklist to the vendor.', item_type: 'task', owner: 'Dana',
            due: null, local_status: 'open', created_from: 'meeting_detection' },
          citations: [{ session_id: id, session_title: 'Checklist sync', start_ms: 0, text: 'I will send the checklist.', speaker: 'Dana' }] } } };
      const quote = (value) => `'${JSON.stringify(value).replace(/'/g, "''")}'`;
      sql(app.database, `INSERT INTO workflow_runs(workflow_id,session_id,status,graph,steps) VALUES(0,${id},'completed',${quote(graph)},${quote(steps)});
INSERT INTO workflow_run_sources(run_id,session_id) VALUES(last_insert_rowid(),${id});`);
      await page.evaluate((sessionId) => window.__CORVALUNE__.invoke('rename_session', { sessionId, title: 'Vendor checklist' }), id);
      await page.click('#tabs [data-tab="action-items"]');
      const row = page.locator('#workflow-review-inbox .wf-inbox-row', { hasText: 'Send the checklist' });
      await waitFor(() => row.locator('.wf-inbox-state').textContent().catch(() => ''), (line) => line.includes(' · Vendor checklist · '),
        'the row named by its meeting\'s title now');
      await row.locator('.wf-sources summary').click();
      const named = await row.locator('.wf-sources .link-button').allTextContents();
      assert.ok(named.includes('Vendor checklist') && !named.includes('Checklist sync'), named.join(' | '));
    });

    test('follow-up detection that fails with Local AI ready does not send the person to set it up', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
      const lines = Array.from({ length: 12 }, (_, index) => ({ speaker: index % 2 ? 'Dana' : 'Me', source: index % 2 ? 'system' : 'microphone',
        text: `Line ${index}: I will send the launch checklist to the vendor by Thursday and review the budget afterwards.` }));
      seedRecordings(app.database, [{ startedAt: Math.floor(Date.now() / 1000) - 7200, title: 'Vendor review', rows: lines }]);
      await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
      await page.locator('#history .session-title', { hasText: 'Vendor review' }).first().click();
      await page.waitForSelector('body.tab-history.history-detail');
      await page.locator('#session-action-items .title-row button').click();
      await waitFor(() => textOf(page, '#session-action-items .follow-ups-failed').catch(() => ''),
        (line) => line === text.detection, 'the failed detection on the meeting', 4 * DEADLINE_MS);
    });

    test('a failed meeting-chat request stays in the meeting; a failed question says no answer was saved', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
      // The meeting opened by the test before.
      await page.waitForSelector('#meeting-composer-dock #discover-submit:not([disabled])', { timeout: 2 * DEADLINE_MS });
      await page.fill('#discover-question', 'Rename Dana to Dana Lee');
      await page.press('#discover-question', 'Enter');
      const failed = await waitFor(() => page.locator('#discover-result .discover-failed').last().textContent().catch(() => ''),
        (line) => line.startsWith(text.chatFailed), 'the failed request in the meeting chat', 4 * DEADLINE_MS);
      const why = failed.slice(text.chatFailed.length).trim();
      for (const tab of ['action-items', 'people', 'history']) {
        await page.click(`#tabs [data-tab="${tab}"]`);
        assert.ok(!(await textOf(page, '#label')).includes(why), `the header on ${tab}`);
      }

      await page.click('#tabs [data-tab="discover"]');
      await page.click('#discover-new-thread');
      await waitFor(() => page.evaluate(() => !document.getElementById('discover-submit').disabled), Boolean, 'Chats ready', 2 * DEADLINE_MS);
      await page.fill('#discover-question', 'Who sends the launch checklist to the vendor?');
      await page.press('#discover-question', 'Enter');
      const last = page.locator('#discover-result .discover-turn').last();
      await waitFor(() => last.locator('.discover-failed').count(), (count) => count === 1, 'the failed question', 4 * DEADLINE_MS);
      assert.equal(await last.locator('.discover-failed').textContent(), text.failed);
      assert.ok((await last.locator('.hit-time').allTextContents()).includes(text.noAnswer));
    });
  });
}
