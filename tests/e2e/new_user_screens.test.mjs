// What a new user meets on the screens of the web shell, in English and in Chinese, where nothing on
// this computer opens web addresses (an xdg-open that fails is first on PATH): every address the
// application opens goes to a tab of this browser, and Join leaves the top bar as it was; a link that
// nothing opened is offered to click or copy; the live page calls a recording by its calendar meeting;
// the file dialog does not take a path to nothing; Run history names each run's meeting; a moment reads
// one way on the Meetings list, in Run history and in a meeting's details; the meeting's
// chat composer covers none of the meeting; the camera watermark's switch looks disabled when it is,
// and Check setup says that it looked.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, NO_BROWSER_FILES, noBrowserPath, TEST_TIMEOUT_MS, waitInPage } from './harness.mjs';
import { icsTime, privateCalendarBus } from './private_calendar_bus.mjs';
import { connectDesktopCalendar, openSettings, seedRecordings, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const MINUTE = 60_000;
const ACCOUNT = 'me@example.com';
const NOW_TITLE = 'Launch review';
const LINK = 'https://meet.google.com/abc-defg-hij';
const OLLAMA = 'https://ollama.com/download';

const TEXTS = {
  en: {
    linkTitle: 'Open this page in a browser',
    noFile: 'There is no file at this path.',
    invalid: 'That file is not a Corvalune history export.',
    checked: /^\S.* Checked at \d{1,2}:\d{2}\s?[AP]M\.$/,
    // "Dec 31, 2026, 1:32 PM", the time's space one that never breaks
    moment: /^[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{1,2}:\d{2}\u00a0[AP]M$/,
  },
  'zh-CN': {
    linkTitle: '在浏览器中打开此页面',
    noFile: '此路径下没有文件。',
    invalid: '该文件不是 Corvalune 历史记录导出文件。',
    checked: /^\S.* 已于 \d{1,2}:\d{2} 检查。$/,
    // "2026年12月31日 22:32"
    moment: /^\d{4}年\d{1,2}月\d{1,2}日 \d{1,2}:\d{2}$/,
  },
};

// A meeting that began a minute ago, organised by the user, with its meeting link.
function calendar() {
  const stamp = icsTime(Date.now());
  const now = Date.now();
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune tests//EN', 'BEGIN:VEVENT', 'UID:screens-now@example.com',
    `DTSTAMP:${stamp}`, `DTSTART:${icsTime(now - MINUTE)}`, `DTEND:${icsTime(now + 60 * MINUTE)}`, `SUMMARY:${NOW_TITLE}`,
    `LOCATION:${LINK}`, `ORGANIZER;CN=Me:mailto:${ACCOUNT}`, 'ATTENDEE;CN=Dana;PARTSTAT=ACCEPTED:mailto:dana@example.com',
    'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');
}

for (const language of ['en', 'zh-CN']) {
  const text = TEXTS[language];
  describe(`the screens a new user meets, in ${language}`, () => {
    let bus;
    let app;
    let page;
    let tools;
    before(async () => {
      bus = await privateCalendarBus(calendar(), { identity: ACCOUNT });
      app = await startRecordingApp({
        files: NO_BROWSER_FILES,
        env: ({ home }) => ({ ...(bus?.appEnv ?? {}), PATH: noBrowserPath(home), CORVALUNE_KEYCHAIN: 'memory',
          CORVALUNE_OLLAMA_URL: 'http://127.0.0.1:9' }),
        viewport: { width: 880, height: 680 },
        language,
      });
      page = app.page;
      tools = path.join(app.home, 'tools');
      // The outside pages a tab opens answer from here: nothing reaches the network.
      await page.context().route(/^https:\/\/(meet\.google\.com|ollama\.com)\//,
        (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'outside page' }));
    });
    after(async () => {
      try {
        await app?.close();
      } finally {
        await bus?.stop();
      }
    });

    const openedHere = () => (fs.existsSync(path.join(tools, 'opened')) ? fs.readFileSync(path.join(tools, 'opened'), 'utf8') : '');
    // Runs `press` and answers the address of the tab it opened, closing the tab.
    async function tabOpenedBy(press) {
      const tab = page.context().waitForEvent('page', { timeout: DEADLINE_MS });
      await press();
      const opened = await tab;
      await opened.waitForURL(/^https:/, { timeout: DEADLINE_MS });
      const address = opened.url();
      await opened.close();
      return address;
    }
    const cardOf = (title) => page.locator('#upcoming-list .meeting-card', { has: page.locator('.meeting-card-title', { hasText: title }) });

    test('Join and Download Ollama open a tab of this browser, and the top bar stays as it was', { timeout: TEST_TIMEOUT_MS * 2 }, async (t) => {
      if (!bus) return t.skip('the desktop calendar service is not installed');
      await connectDesktopCalendar(page, (line) => /^(Connected|已连接)/.test(line));
      await page.waitForSelector('#calendar-dialog[open]', { timeout: DEADLINE_MS });
      await page.click('#calendar-dialog-later');
      await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
      const bar = await textOf(page, '#label');
      assert.equal(await tabOpenedBy(() => cardOf(NOW_TITLE).locator('.meeting-card-join').click()), `${LINK}`);
      await waitFor(() => cardOf(NOW_TITLE).locator('.meeting-card-join').isDisabled(), (disabled) => !disabled, 'Join answered');
      assert.equal(await cardOf(NOW_TITLE).locator('.meeting-card-note').count(), 0, 'no failure on the card');
      assert.equal(await textOf(page, '#label'), bar, 'the top bar as it was');

      await openSettings(page, 'local-ai');
      await page.selectOption('#llm-provider-name', 'ollama');
      await waitInPage(page, () => !document.getElementById('llm-install-ollama').hidden, null, { timeout: DEADLINE_MS });
      // The card offers the download while its first check of Ollama still runs: the line is read once that
      // check has answered, so what follows compares it with what the press left.
      const status = await waitFor(() => textOf(page, '#llm-provider-status'),
        (line) => line !== 'Checking local Ollama…' && line !== '正在检查本地 Ollama…', 'the check of Ollama answered');
      assert.equal(await tabOpenedBy(() => page.click('#llm-install-ollama')), OLLAMA);
      assert.equal(await textOf(page, '#llm-provider-status'), status, 'no failure on the card');
      await page.selectOption('#llm-provider-name', 'built_in');
      await page.click('[data-settings-back]');
      assert.equal(openedHere(), '', 'nothing was handed to this computer\'s opener');
    });

    test('the recording is called by the calendar meeting it is attached to', { timeout: TEST_TIMEOUT_MS * 2 }, async (t) => {
      if (!bus) return t.skip('the desktop calendar service is not installed');
      await page.evaluate(() => window.CorvaluneApp.switchTab('live'));
      await waitFor(() => textOf(page, '#toggle-text'), (line) => line === 'Record meeting' || line === '录制会议', 'the toggle when ready');
      await page.click('#toggle');
      const shown = () => page.locator('#live-recording-title-edit').evaluate((node) => (node.closest('[hidden]') ? '' : node.textContent));
      let title = '';
      try {
        await waitFor(shown, (line) => line !== '', 'the live title shown');
        title = await waitFor(shown, (line) => line === NOW_TITLE, 'the live title').catch(() => shown());
      } finally {
        await page.click('#toggle');
        await waitFor(() => textOf(page, '#toggle-text'), (line) => line === 'Record meeting' || line === '录制会议', 'the recording stopped');
      }
      assert.equal(title, NOW_TITLE);
    });

    test('a link nothing opened is offered as a link to click, with Copy', { timeout: TEST_TIMEOUT_MS }, async () => {
      const url = 'https://pelmar.audio/corvalune/terms';
      await page.evaluate((address) => window.CorvaluneApp.mainWindow.onBrowserLink({ payload: { url: address, offered: true } }), url);
      await page.waitForSelector('#browser-link-dialog[open]');
      assert.equal(await textOf(page, '#browser-link-title'), text.linkTitle);
      const link = page.locator('#browser-link-dialog a#browser-link-url');
      assert.equal(await link.getAttribute('href'), url);
      assert.equal(await link.textContent(), url);
      await page.click('#browser-link-close');
    });

    test('the file dialog does not take a path to no file', { timeout: TEST_TIMEOUT_MS }, async () => {
      await openSettings(page, 'general');
      await page.click('#history-import');
      const dialog = page.locator('[data-corvalune-dialog]');
      const missing = path.join(tools, 'nothing-here.corvalune');
      await dialog.locator('[data-corvalune-dialog-path]').fill(missing);
      await dialog.locator('[data-corvalune-dialog-ok]').click();
      await waitFor(() => dialog.locator('p[role="status"]').textContent().catch(() => ''), (line) => line === text.noFile, 'the dialog asking again');
      assert.equal(await dialog.locator('[data-corvalune-dialog-path]').inputValue(), missing, 'what was typed stays');
      await dialog.locator('[data-corvalune-dialog-cancel]').click();
      await page.waitForSelector('[data-corvalune-dialog]', { state: 'detached' });
      assert.notEqual(await textOf(page, '#history-transfer-status'), text.invalid);
      await page.click('[data-settings-back]');
    });

    test('Run history names the meeting of each run, by its title now', { timeout: TEST_TIMEOUT_MS }, async () => {
      const [id] = seedRecordings(app.database, [{ startedAt: Math.floor(Date.now() / 1000) - 9000, title: 'Checklist sync',
        rows: [{ speaker: 'Dana', text: 'I will send the checklist.' }] }]);
      const graph = { version: 1, name: 'Meeting follow-ups', role: 'Owner',
        nodes: [{ id: 'meeting', label: 'Meeting', x: 0, y: 0, operation: { kind: 'meeting' } }], edges: [] };
      const steps = { meeting: { status: 'completed', output: { meeting: 'Checklist sync', sessions: [id] }, branch: null } };
      const quote = (value) => `'${JSON.stringify(value).replace(/'/g, "''")}'`;
      sql(app.database, `INSERT INTO workflow_runs(workflow_id,session_id,status,graph,steps) VALUES(0,${id},'completed',${quote(graph)},${quote(steps)});
INSERT INTO workflow_run_sources(run_id,session_id) VALUES(last_insert_rowid(),${id});`);
      await page.evaluate((sessionId) => window.__CORVALUNE__.invoke('rename_session', { sessionId, title: 'Vendor checklist' }), id);
      await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
      await page.locator('.wf-nav button').last().click();
      const row = page.locator('.wf-run-row').first();
      await waitFor(() => row.locator('.wf-run-meetings').textContent().catch(() => ''), (line) => line === 'Vendor checklist', 'the run\'s meeting');
    });

    test('a moment reads one way on the Meetings list, in Run history, on People and in a meeting\'s details', { timeout: TEST_TIMEOUT_MS * 2 }, async (t) => {
      const started = Math.floor(Date.now() / 1000) - 7200;
      const [id] = seedRecordings(app.database, [{ startedAt: started, title: 'Moments sync', rows: [{ speaker: 'Dana', text: 'We meet at ten.' }] }]);
      const graph = { version: 1, name: 'Moments follow-ups', role: 'Owner',
        nodes: [{ id: 'meeting', label: 'Meeting', x: 0, y: 0, operation: { kind: 'meeting' } }], edges: [] };
      const steps = { meeting: { status: 'completed', output: { meeting: 'Moments sync', sessions: [id] }, branch: null } };
      const quote = (value) => `'${JSON.stringify(value).replace(/'/g, "''")}'`;
      sql(app.database, `INSERT INTO workflow_runs(workflow_id,session_id,status,graph,steps,created_at) VALUES(0,${id},'completed',${quote(graph)},${quote(steps)},${started + 65});
INSERT INTO workflow_run_sources(run_id,session_id) VALUES(last_insert_rowid(),${id});`);
      const seen = {};
      await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
      await page.evaluate(() => window.CorvaluneApp.meetings.refreshHistory());
      const listed = page.locator('#history .session', { hasText: 'Moments sync' }).locator('.hit-time').first();
      seen.list = (await waitFor(() => listed.textContent().catch(() => ''), (line) => line !== '', 'the listed start')).split(' · ')[0];

      await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
      await page.locator('.wf-nav button').last().click();
      const run = page.locator('.wf-run-row', { hasText: 'Moments follow-ups' }).locator('.settings-copy').first();
      seen.runs = (await waitFor(() => run.textContent().catch(() => ''), (line) => line !== '', 'the run\'s line')).split(' · ').pop();

      // The person who spoke, with the meeting on their page.
      await page.evaluate(() => window.CorvaluneApp.switchTab('people'));
      await page.locator('.people-person', { hasText: 'Dana' }).first().click();
      const met = page.locator('.people-meeting', { hasText: 'Moments sync' }).locator('.people-meeting-line');
      seen.people = (await waitFor(() => met.textContent().catch(() => ''), (line) => line !== '', 'the meeting on the person\'s page')).split(' · ')[0];

      if (bus) {
        await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
        await cardOf(NOW_TITLE).locator('.meeting-card-details').click();
        await page.waitForSelector('#meeting-details-dialog[open]', { timeout: DEADLINE_MS });
        seen.details = await textOf(page, '#meeting-details-time');
        await page.keyboard.press('Escape');
      } else {
        t.diagnostic('the desktop calendar service is not installed: no meeting details to read');
      }
      for (const [screen, line] of Object.entries(seen)) assert.match(line, text.moment, `${screen}: ${JSON.stringify(seen)}`);
    });

    test('the meeting page: the chat composer covers none of the meeting at a laptop\'s size or smaller', { timeout: TEST_TIMEOUT_MS * 2 }, async (t) => {
      if (language !== 'en') return t.skip('a matter of layout, not of words');
      const [id] = seedRecordings(app.database, [{ startedAt: Math.floor(Date.now() / 1000) - 5000, title: 'Budget sync',
        rows: Array.from({ length: 8 }, (_, index) => ({ speaker: index % 2 ? 'Dana' : 'Me', text: `Line ${index}: we go through the budget.` })) }]);
      const graph = { version: 1, name: 'Meeting follow-ups', role: 'Owner',
        nodes: [{ id: 'meeting', label: 'Meeting', x: 0, y: 0, operation: { kind: 'meeting' } },
          { id: 'task', label: 'Follow-up', x: 250, y: 0, operation: { kind: 'action_item', item_type: 'task', title: '{{meeting}}' } }],
        edges: [{ from: 'meeting', to: 'task', port: 'next' }] };
      const meeting = { meeting: 'Budget sync', sessions: [id] };
      const quote = (value) => `'${JSON.stringify(value).replace(/'/g, "''")}'`;
      // Enough follow-ups that the meeting runs past the window's foot, where a docked composer sits.
      const titles = Array.from({ length: 14 }, (_, index) => `Send the budget, part ${index + 1}`);
      sql(app.database, titles.map((title) => {
        const steps = { meeting: { status: 'completed', output: meeting, branch: null },
          task: { status: 'completed', branch: null, output: { ...meeting,
            action_item: { title, text: `${title} to Dana.`, item_type: 'task', owner: 'Me',
              due: null, local_status: 'open', created_from: 'meeting_detection' }, citations: [] } } };
        return `INSERT INTO workflow_runs(workflow_id,session_id,status,graph,steps) VALUES(0,${id},'completed',${quote(graph)},${quote(steps)});
INSERT INTO workflow_run_sources(run_id,session_id) VALUES(last_insert_rowid(),${id});`;
      }).join('\n'));
      // The follow-ups are read with the Follow-ups page.
      await page.click('#tabs [data-tab="action-items"]');
      await waitFor(() => textOf(page, '#workflow-review-inbox').catch(() => ''), (line) => line.includes('part 14'), 'the follow-ups read');
      const before = page.viewportSize();
      try {
        for (const size of [{ width: 1280, height: 800 }, { width: 880, height: 680 }, { width: 600, height: 700 }]) {
          await page.setViewportSize(size);
          await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
          await page.evaluate((sessionId) => window.CorvaluneApp.transcriptView.showSession(sessionId, 'Budget sync', null, ''), id);
          await page.waitForSelector('#meeting-composer-dock', { timeout: DEADLINE_MS });
          await waitFor(() => textOf(page, '#session-action-items').catch(() => ''), (line) => line.includes('part 14'), 'the follow-ups listed');
          // Whatever of the meeting is on the screen is not under the composer.
          const covered = await page.evaluate(() => {
            const dock = document.getElementById('meeting-composer-dock').getBoundingClientRect();
            const under = [];
            for (const node of document.querySelectorAll('#history button, #history li, #history p, #history h2, #history h3')) {
              if (node.closest('#meeting-composer-dock') || node.closest('.transcript-backbar') || !node.getClientRects().length) continue;
              const box = node.getBoundingClientRect();
              if (box.bottom <= 0 || box.top >= window.innerHeight) continue;
              if (box.bottom > dock.top && box.top < dock.bottom && box.right > dock.left && box.left < dock.right) {
                under.push(`${node.tagName} "${node.textContent.trim().slice(0, 30)}" at ${Math.round(box.top)} under the composer at ${Math.round(dock.top)}`);
              }
            }
            return under;
          });
          assert.deepEqual(covered, [], `at ${size.width}×${size.height}`);
        }
      } finally {
        await page.setViewportSize(before);
      }
    });

    test('a set-up form draws its secret fields as its other fields', { timeout: TEST_TIMEOUT_MS }, async () => {
      await openSettings(page, 'integrations');
      await page.locator('.integration-row[data-provider="whatsapp"] button').first().click();
      await page.waitForSelector('#integration-dialog[open] input[type="password"]');
      try {
        const looks = await page.locator('#integration-dialog input:not([type="checkbox"]):not([type="radio"])').evaluateAll((inputs) => {
          const look = (input) => {
            const style = getComputedStyle(input);
            return { radius: style.borderTopLeftRadius, border: style.borderTopColor, width: style.borderTopWidth };
          };
          // A plain text field in the same place is what every field should look like.
          const probe = document.createElement('input');
          probe.type = 'text';
          inputs[0].after(probe);
          const reference = look(probe);
          probe.remove();
          return { reference, fields: inputs.map((input) => ({ type: input.type, ...look(input) })) };
        });
        assert.ok(looks.fields.some((field) => field.type === 'password'), JSON.stringify(looks));
        for (const { type, ...field } of looks.fields) assert.deepEqual(field, looks.reference, `the ${type} field`);
      } finally {
        await page.click('#integration-cancel');
        await page.waitForSelector('#integration-dialog:not([open])', { state: 'attached' });
      }
      await page.click('[data-settings-back]');
    });

    test('the camera watermark: a switch that cannot move looks it, and Check setup says it looked', { timeout: TEST_TIMEOUT_MS }, async () => {
      await openSettings(page, 'recording');
      await page.waitForSelector('#watermark-refresh:not([hidden]):not([disabled])', { timeout: DEADLINE_MS });
      const track = (disabled) => page.evaluate((off) => {
        const toggle = document.getElementById('watermark-toggle');
        const was = toggle.disabled;
        toggle.disabled = off;
        const opacity = Number(getComputedStyle(toggle.nextElementSibling).opacity);
        toggle.disabled = was;
        return opacity;
      }, disabled);
      assert.equal(await page.locator('#watermark-toggle').isDisabled(), true, 'nothing to switch on yet');
      assert.ok(await track(true) < await track(false), 'the disabled switch is drawn apart from an enabled one that is off');

      const before = await textOf(page, '#watermark-status');
      await page.click('#watermark-refresh');
      await waitFor(() => textOf(page, '#watermark-status'), (line) => text.checked.test(line), 'the result of the check');
      assert.ok((await textOf(page, '#watermark-status')).startsWith(before), 'the state it found, then when it looked');
      await page.click('[data-settings-back]');
    });
  });
}
