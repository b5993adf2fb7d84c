// Words a new user lost, in the real application in the web shell, in English and in Chinese: every
// moment on the screens is written in one form and a time is never cut or split; Agenda following
// during a recording without an agenda says why instead of showing nothing; a deleted meeting is said
// to be deleted; a run awaiting approval outlives a Replace text in its meeting; a workflow step's dot
// dragged onto another step connects them; the camera card keeps what to do after Check setup, and its
// information pushes the card's buttons down instead of covering them.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, NO_BROWSER_FILES, noBrowserPath, TEST_TIMEOUT_MS, revealed } from './harness.mjs';
import { openSettings, pressTwice, seedRecordings, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';
import { painted } from './scripted_host.mjs';

const TEXTS = {
  en: {
    noCalendarAgenda: 'This recording is not a calendar meeting, so it has no agenda to follow. Choose Summary in Live assistance to follow it instead.',
    deleted: (title) => `Deleted “${title}”.`,
    nothingNoted: 'Nothing was noted under Decisions or Open questions.',
    moveToApplications: 'Install Corvalune under /usr or /opt, reopen it, then set up the camera.',
    confirm: 'Confirm',
    workflow: { create: 'New workflow', template: 'Meeting report', use: 'Use template', add: 'Add step', saved: 'Saved' },
  },
  'zh-CN': {
    noCalendarAgenda: '这段录音不是日历会议，因此没有可跟踪的议程。请在实时辅助中选择“摘要”来跟进它。',
    deleted: (title) => `已删除“${title}”。`,
    nothingNoted: '决定或未决问题下没有记录任何内容。',
    moveToApplications: '请将 Corvalune 安装到 /usr 或 /opt 下，重新打开它，然后设置摄像头。',
    confirm: '确认',
    workflow: { create: '新建工作流', template: '会议报告', use: '使用模板', add: '添加步骤', saved: '已保存' },
  },
};

for (const language of ['en', 'zh-CN']) {
  const text = TEXTS[language];
  describe(`words a new user lost, in ${language}`, () => {
    let app;
    let page;
    before(async () => {
      // The built-in model is ready and has no reply for anything; nothing here opens web addresses.
      app = await startRecordingApp({
        files: NO_BROWSER_FILES,
        env: ({ home }) => ({ PATH: noBrowserPath(home), CORVALUNE_OLLAMA_URL: 'http://127.0.0.1:9' }),
        replies: { llm: { replies: [] } },
        viewport: { width: 880, height: 680 },
        language,
      });
      page = app.page;
    });
    after(async () => {
      await app?.close();
    });

    const oneLine = (locator) => locator.evaluate((node) => new Set(Array.from(node.getClientRects(), (r) => Math.round(r.top))).size === 1);
    const formatted = (seconds) => page.evaluate((at) => window.CorvaluneApp.dateTimeText(at * 1000), seconds);

    test('every moment in one form, whole and on one line', { timeout: TEST_TIMEOUT_MS }, async () => {
      const start = Math.floor(new Date(2026, 10, 16, 13, 55).getTime() / 1000);
      const [id] = seedRecordings(app.database, [{ startedAt: start, title: 'Vendor sync',
        rows: [{ speaker: 'Dana', source: 'system', text: 'The vendor contract is signed.', startMs: 0, endMs: 4000, ts: start }] }]);
      sql(app.database, 'INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state, answer, answered_at) '
        + `VALUES (${start}, 'Which decisions were taken about the vendor contract and the launch budget this quarter?', 'all', '[]', 'completed', 'An answer.', ${start});`);
      await page.reload();
      await revealed(page);
      const moment = await formatted(start);
      assert.match(moment, /2026/, moment);

      // The Meetings list writes the start as the chat list does.
      await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
      const row = page.locator('#history .session', { hasText: 'Vendor sync' });
      await waitFor(() => row.locator('.hit-time').first().textContent().catch(() => ''), (line) => line.startsWith(moment), 'the start in the list');

      // The chat list: the question count and the whole moment, never cut, the time on one line.
      await page.evaluate(() => window.CorvaluneApp.switchTab('discover'));
      const when = page.locator('#discover-thread-list .discover-thread-when').first();
      await when.waitFor({ timeout: DEADLINE_MS });
      assert.equal(await when.textContent(), moment);
      assert.ok(await oneLine(when), 'the moment on one line');
      const meta = page.locator('#discover-thread-list .discover-thread-meta').first();
      assert.ok(await meta.evaluate((node) => node.scrollWidth <= node.clientWidth + 1), 'nothing cut from the line');
      assert.ok(id > 0);
    });

    test('Agenda following with no agenda to follow says why', { timeout: TEST_TIMEOUT_MS }, async () => {
      await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
      await waitFor(() => textOf(page, '#toggle-text'), (line) => line === 'Record meeting' || line === '录制会议', 'the toggle when ready');
      await page.click('#toggle');
      await waitFor(() => page.evaluate(() => window.CorvaluneApp.state.recording && window.CorvaluneApp.state.recording.phase),
        (phase) => phase === 'listening', 'the recording');
      await page.click('#window-menu-button');
      await waitFor(() => page.locator('[data-live-assistance="agenda"]').isEnabled(), Boolean, 'the Agenda choice');
      await page.click('[data-live-assistance="agenda"]');
      await waitFor(() => page.getAttribute('[data-live-assistance="agenda"]', 'aria-checked'), (checked) => checked === 'true', 'agenda following on');
      await page.click('#window-menu-button');
      await page.waitForSelector('#agenda-panel:not([hidden]) #agenda-missing:not([hidden])', { timeout: DEADLINE_MS });
      assert.equal(await textOf(page, '#agenda-missing'), text.noCalendarAgenda);
      await page.click('#window-menu-button');
      await page.click('[data-live-assistance="off"]');
      await page.click('#window-menu-button');
      await page.waitForSelector('#agenda-panel[hidden]', { state: 'attached', timeout: DEADLINE_MS });
      await page.click('#toggle');
      await waitFor(() => page.evaluate(() => (window.CorvaluneApp.state.recording || {}).phase), (phase) => phase !== 'listening', 'the recording stopped');
    });

    test('a deleted meeting is said to be deleted', { timeout: TEST_TIMEOUT_MS }, async () => {
      const start = Math.floor(Date.now() / 1000) - 7200;
      seedRecordings(app.database, [{ startedAt: start, title: 'Old retro',
        rows: [{ speaker: 'Dana', source: 'system', text: 'We keep the retro short.', startMs: 0, endMs: 3000, ts: start }] },
      { startedAt: start + 60, title: 'Kept retro',
        rows: [{ speaker: 'Dana', source: 'system', text: 'We keep this one.', startMs: 0, endMs: 3000, ts: start + 60 }] }]);
      await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
      await page.evaluate(() => window.CorvaluneApp.meetings.showSessions());
      const row = page.locator('#history .session', { hasText: 'Old retro' });
      await row.waitFor({ timeout: DEADLINE_MS });
      await pressTwice(row.locator('.session-delete'), text.confirm);
      await waitFor(() => page.locator('#history .history-notice').textContent().catch(() => ''), (line) => line === text.deleted('Old retro'), 'the word on the page');
      assert.equal(await row.count(), 0);
      // Said once: opening a recording and coming back to the list leaves it behind.
      await page.locator('#history .session', { hasText: 'Kept retro' }).locator('.session-main').click();
      await page.waitForSelector('.meeting-back');
      await page.click('.meeting-back');
      await page.locator('#history .session', { hasText: 'Kept retro' }).waitFor({ timeout: DEADLINE_MS });
      assert.equal(await page.locator('#history .history-notice').count(), 0);
      // The window menu opened over a meeting gives way to a press elsewhere, and then the way back is free.
      await page.locator('#history .session', { hasText: 'Kept retro' }).locator('.session-main').click();
      await page.click('#window-menu-button');
      await page.waitForSelector('#window-menu:not([hidden])');
      // It covers much of the meeting here: the press lands just beside it, on the meeting's page.
      const menu = await page.locator('#window-menu').boundingBox();
      await page.mouse.click(Math.max(4, menu.x - 24), menu.y + menu.height / 2);
      await page.waitForSelector('#window-menu', { state: 'hidden' });
      await page.click('.meeting-back');
      await page.locator('#history .session', { hasText: 'Kept retro' }).waitFor({ timeout: DEADLINE_MS });
    });

    test('a summary says in one sentence which of its sections nothing was noted under', { timeout: TEST_TIMEOUT_MS }, async () => {
      const start = Math.floor(Date.now() / 1000) - 9000;
      const [id] = seedRecordings(app.database, [{ startedAt: start, title: 'Pricing sync',
        rows: [{ speaker: 'Dana', source: 'system', text: 'I will send the price list.', startMs: 0, endMs: 3000, ts: start }] }]);
      sql(app.database, `UPDATE sessions SET summary = '## Actions\n- Dana sends the price list\n\n## Discussed\n- The price list', `
        + `summary_version = 1000 WHERE id = ${id};`);
      await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
      await page.evaluate(() => window.CorvaluneApp.meetings.showSessions());
      await page.locator('#history .session', { hasText: 'Pricing sync' }).locator('.session-main').click();
      await waitFor(() => page.locator('#meeting-panel-summary .summary-nothing-said').textContent().catch(() => ''),
        (line) => line === text.nothingNoted, 'the sections nothing was noted under');
    });

    test('the meeting chosen beside Run workflow stays chosen through an edit of the workflow', { timeout: TEST_TIMEOUT_MS }, async () => {
      const start = Math.floor(Date.now() / 1000) - 10800;
      const [id] = seedRecordings(app.database, [{ startedAt: start, title: 'Budget review',
        rows: [{ speaker: 'Dana', source: 'system', text: 'I will send the budget.', startMs: 0, endMs: 3000, ts: start }] }]);
      await page.reload();
      await revealed(page);
      await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
      await page.locator('.wf-head button', { hasText: text.workflow.create }).click();
      await page.locator('.wf-library-row', { hasText: text.workflow.template }).locator('button', { hasText: text.workflow.use }).click();
      await page.selectOption('select.wf-meeting', String(id));
      await page.locator('.wf-tools button', { hasText: text.workflow.add }).click();
      await waitFor(() => page.locator('.wf-node').count(), (count) => count === 6, 'the added step');
      for (const edit of ['added', 'saved']) {
        if (edit === 'saved') {
          await page.locator('.wf-toolbar button.ghost').nth(1).click();
          await waitFor(() => page.locator('.wf-save-state').textContent(), (state) => state === text.workflow.saved, 'the workflow saved');
        }
        assert.equal(await page.inputValue('select.wf-meeting'), String(id), edit);
        assert.equal(await page.isEnabled('.wf-toolbar button.primary'), true, edit);
      }
    });

    test('a run awaiting approval stays in Run history after a Replace text in its meeting', { timeout: TEST_TIMEOUT_MS }, async () => {
      const start = Math.floor(Date.now() / 1000) - 5400;
      const [id] = seedRecordings(app.database, [{ startedAt: start, title: 'Supplier sync',
        rows: [{ speaker: 'Dana', source: 'system', text: 'The vendor contract is signed.', startMs: 0, endMs: 4000, ts: start }] }]);
      const graph = { version: 1, name: 'Review flow', role: 'Owner',
        nodes: [{ id: 'meeting', label: 'Meeting', x: 0, y: 0, operation: { kind: 'meeting' } },
          { id: 'review', label: 'Review', x: 250, y: 0, operation: { kind: 'approval' } }],
        edges: [{ from: 'meeting', to: 'review', port: 'next' }] };
      const steps = { meeting: { status: 'completed', output: { meeting: 'Supplier sync', sessions: [id] }, branch: null },
        review: { status: 'awaiting_approval', output: null, branch: null } };
      const quote = (value) => `'${JSON.stringify(value).replace(/'/g, "''")}'`;
      sql(app.database, `INSERT INTO workflow_runs(workflow_id,session_id,status,graph,steps) VALUES(0,${id},'awaiting_approval',${quote(graph)},${quote(steps)});
INSERT INTO workflow_run_sources(run_id,session_id) VALUES(last_insert_rowid(),${id});`);
      const changed = await page.evaluate((sessionId) => window.__CORVALUNE__.invoke('replace_session_text',
        { sessionId, find: 'vendor', replace: 'supplier' }), id);
      assert.equal(changed, 1);
      await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
      await page.locator('.wf-nav button').last().click();
      const row = page.locator('.wf-run-row', { hasText: 'Review flow' });
      await row.first().waitFor({ timeout: DEADLINE_MS });
      assert.equal(await row.count(), 1);
    });

    test('a workflow step\'s dot dragged onto another step connects them', { timeout: TEST_TIMEOUT_MS }, async () => {
      await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
      await page.locator('.wf-nav button').first().click();
      await page.locator('.wf-head button').first().click();
      await page.locator('.wf-library-row').first().locator('button').last().click();
      const meeting = page.locator('.wf-node').first();
      const result = page.locator('.wf-node').last();
      await result.waitFor({ timeout: DEADLINE_MS });
      // The editor fits the workflow into view on the frame after it draws it: the dot is where the fit put it.
      await painted(page);
      const edges = () => page.locator('.wf-connections path.wf-edge').count();
      const before = await edges();
      // Each position is taken as the pointer goes there, once the element is still and nothing covers it: the
      // page may still move under a box measured earlier (a notice shown above the editor, say).
      await meeting.locator('.wf-output').hover();
      await page.mouse.down();
      await result.hover();
      assert.equal(await page.locator('.wf-connections path.wf-edge-drawing').count(), 1, 'a line follows the pointer from the dot');
      await page.mouse.up();
      // The meeting's one output now leads to the result (whose one input it takes over), as its step
      // settings show.
      await waitFor(() => page.locator('.wf-connections path.wf-edge-drawing').count(), (count) => count === 0, 'the drawn line gone');
      assert.equal(await edges(), before - 1, 'the meeting\'s line and the result\'s line replaced by one');
      await meeting.locator('.wf-node-select').click();
      const chosen = page.locator('.wf-inspector select').last();
      const resultLabel = await result.locator('.wf-node-label').textContent();
      await waitFor(() => chosen.evaluate((select) => select.selectedOptions[0] ? select.selectedOptions[0].textContent : ''),
        (label) => label === resultLabel, 'the result chosen as the meeting\'s next step');
    });

    test('a workflow\'s dots face the steps they lead to, its lines pass beside the steps and every step can be reached', { timeout: TEST_TIMEOUT_MS }, async () => {
      await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
      await page.locator('.wf-nav button').first().click();
      await page.locator('.wf-head button').first().click();
      await page.locator('.wf-library-row').first().locator('button').last().click();
      await page.locator('.wf-node').last().waitFor({ timeout: DEADLINE_MS });
      // Each dot's place on its step, by the step and the dot's name.
      const dots = () => page.locator('.wf-port').evaluateAll((ports) => Object.fromEntries(ports.map((port) => {
        const card = port.closest('.wf-node').getBoundingClientRect();
        const dot = port.getBoundingClientRect();
        const name = port.classList.contains('wf-input') ? 'in' : port.className.match(/wf-port-(\w+)/)[1];
        return [`${port.closest('.wf-node').dataset.nodeId}:${name}`,
          [Math.round((dot.x - card.x) / card.width * 100), Math.round((dot.y - card.y) / card.height * 100)]];
      })));
      // An added "Analyze transcript" step, chosen as the step before the result.
      await page.locator('.wf-tools select').selectOption('analyze');
      await page.locator('.wf-tools button').first().click();
      await waitFor(() => page.locator('.wf-node').count(), (count) => count === 6, 'the step added');
      const placed = await dots();
      await page.locator('.wf-inspector select').last().selectOption('result');
      await waitFor(() => page.locator('.wf-connections path.wf-edge').count(), (count) => count === 4, 'the result\'s one input taken over');
      // A dot faces the step at the other end of its line: the added step's output turns to the result on its
      // left, whose input turns to it; the review step, no longer leading anywhere, has its output on the
      // right again. Those share their sides with the added step's input and the review step's input (which
      // faces the draft), and dots on one side make room for each other; every other dot keeps its place.
      const side = ([x, y]) => (x < 10 ? 'left' : x > 90 ? 'right' : y < 10 ? 'top' : y > 90 ? 'bottom' : 'inside');
      const added = Object.keys(placed).find((key) => !/^(meeting|analyze|draft|review|result):/.test(key)).split(':')[0];
      const moved = [`${added}:next`, `${added}:in`, 'result:in', 'review:next', 'review:in'];
      const now = await dots();
      assert.deepEqual(moved.map((key) => side(now[key])), ['left', 'left', 'right', 'right', 'right']);
      const others = (all) => Object.fromEntries(Object.entries(all).filter(([key]) => !moved.includes(key)));
      assert.deepEqual(others(now), others(placed));

      const geometry = () => page.evaluate(() => {
        const canvas = document.querySelector('.wf-canvas');
        const cards = Array.from(document.querySelectorAll('.wf-node')).map((card) => ({ id: card.dataset.nodeId, box: card.getBoundingClientRect() }));
        const dotsAt = Array.from(document.querySelectorAll('.wf-port')).map((port) => {
          const box = port.getBoundingClientRect();
          return { id: port.closest('.wf-node').dataset.nodeId, x: box.x + box.width / 2, y: box.y + box.height / 2 };
        });
        const inside = (point, box) => point.x > box.left + 1 && point.x < box.right - 1 && point.y > box.top + 1 && point.y < box.bottom - 1;
        const crossings = [];
        for (const path of document.querySelectorAll('.wf-connections path.wf-edge')) {
          const matrix = path.getScreenCTM();
          const at = (length) => new DOMPoint(path.getPointAtLength(length).x, path.getPointAtLength(length).y).matrixTransform(matrix);
          const length = path.getTotalLength();
          // A line's ends are the steps of the dots nearest its first and last points.
          const nearest = (point) => dotsAt.reduce((best, dot) => (Math.hypot(dot.x - point.x, dot.y - point.y)
            < Math.hypot(best.x - point.x, best.y - point.y) ? dot : best)).id;
          const ends = [nearest(at(0)), nearest(at(length))];
          for (let l = 0; l <= length; l += 2) {
            const point = at(l);
            for (const card of cards) {
              if (!ends.includes(card.id) && inside(point, card.box)) crossings.push(`${ends.join('>')} crosses ${card.id}`);
            }
          }
        }
        // A step out of the canvas's view must be within what its scrolling reaches.
        const style = getComputedStyle(canvas);
        const frame = canvas.getBoundingClientRect();
        const reach = (overflow, start, client, scroll, position) => (['auto', 'scroll'].includes(overflow)
          ? [start - position, start - position + scroll] : [start, start + client]);
        const [left, right] = reach(style.overflowX, frame.left + canvas.clientLeft, canvas.clientWidth, canvas.scrollWidth, canvas.scrollLeft);
        const [top, bottom] = reach(style.overflowY, frame.top + canvas.clientTop, canvas.clientHeight, canvas.scrollHeight, canvas.scrollTop);
        const outside = cards.filter(({ box }) => box.left < left - 0.5 || box.right > right + 0.5 || box.top < top - 0.5 || box.bottom > bottom + 0.5)
          .map((card) => card.id);
        return { crossings: [...new Set(crossings)], outside };
      });
      // In a narrower window, and zoomed in there.
      for (const [width, zoomIns] of [[880, 0], [640, 0], [640, 3]]) {
        await page.setViewportSize({ width, height: 680 });
        for (let i = 0; i < zoomIns; i++) await page.locator('.wf-tools button', { hasText: /^\+$/ }).click();
        assert.deepEqual(await geometry(), { crossings: [], outside: [] }, `at ${width}px, zoomed in ${zoomIns} times`);
      }
      await page.setViewportSize({ width: 880, height: 680 });
    });

    test('the camera card keeps what to do after Check setup, and its information covers no button', { timeout: TEST_TIMEOUT_MS }, async () => {
      await openSettings(page, 'recording');
      await page.waitForSelector('#watermark-setup:not([hidden]):not([disabled])', { timeout: DEADLINE_MS });
      await page.click('#watermark-setup');
      await waitFor(() => textOf(page, '#watermark-status'), (line) => line === text.moveToApplications, 'what this build needs');
      await page.click('#watermark-refresh');
      await waitFor(() => textOf(page, '#watermark-status'), (line) => line.startsWith(`${text.moveToApplications} `) && /\d:\d\d/.test(line),
        'the same line, checked');
      await page.click('#watermark-info summary');
      // The open panel pushes the buttons down as the card lays itself out again: the boxes are read
      // once that layout has settled.
      const covered = async () => {
        const panel = await page.locator('#watermark-info-panel').boundingBox();
        if (!panel) return ['the panel itself'];
        const hidden = [];
        for (const id of ['#watermark-setup', '#watermark-refresh']) {
          const button = await page.locator(id).boundingBox();
          if (!button) continue;
          // Covered means the boxes meet: a button beside the panel on a wide card is not covered by it.
          const apart = panel.y + panel.height <= button.y || button.y + button.height <= panel.y ||
            panel.x + panel.width <= button.x || button.x + button.width <= panel.x;
          if (!apart) hidden.push(id);
        }
        return hidden;
      };
      await waitFor(covered, (hidden) => hidden.length === 0, 'the panel leaving every button in view');
      await page.click('#watermark-info summary');
    });
  });
}
