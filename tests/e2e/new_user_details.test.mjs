// What a new user sees at the window's default size (880 × 680) and in Chinese: the side bar with many
// chats, dialogs, lists and workflow steps that fit, the summary editor within the page's policy, the
// camera watermark row's information panel, and texts that no longer stay English in a Chinese window.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { revealed, TEST_TIMEOUT_MS } from './harness.mjs';
import { chooseLanguage, openSettings, seedRecordings, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const SUBTITLE = 'Show “Transcribing” on your video while Corvalune listens.';
const SUBTITLE_ZH = 'Corvalune 聆听时在你的视频上显示“正在转写”。';

describe('a new user at the default window size', () => {
  let app;
  let page;
  const policyRefusals = [];
  before(async () => {
    app = await startRecordingApp({ viewport: { width: 880, height: 680 } });
    page = app.page;
    page.on('console', (message) => {
      if (/Content Security Policy/.test(message.text())) policyRefusals.push(message.text());
    });
    const now = Math.floor(Date.now() / 1000);
    seedRecordings(app.database, [{
      startedAt: now - 7200,
      title: 'Scripted release checklist review',
      rows: [
        { speaker: 'Speaker 1', text: 'The documentation still needs the new screenshots.' },
        { speaker: 'Me', source: 'microphone', text: 'I will take the screenshots by Friday.' },
      ],
    }]);
    sql(app.database, "UPDATE sessions SET summary = '## Actions' || char(10) || '- Me takes the screenshots by Friday', "
      + 'summary_version = 1000;');
    const chats = Array.from({ length: 14 }, (_, i) => `(${now - i * 3600}, 'Question ${i} about the launch budget?', `
      + `'all', '[]', 'completed', 'An answer.', ${now - i * 3600})`);
    sql(app.database, 'INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state, answer, answered_at) '
      + `VALUES ${chats.join(', ')};`);
    await page.reload();
    await revealed(page);
  });
  after(async () => {
    await app?.close();
  });

  const settings = (group) => openSettings(page, group);
  const language = (code) => chooseLanguage(page, code);
  const box = (selector) => page.locator(selector).first().evaluate((node) => {
    const { top, bottom, left, right } = node.getBoundingClientRect();
    return { top, bottom, left, right };
  });

  test('the chat list scrolls between Chats and Follow-ups, and the side bar keeps its footer', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.click('#tabs [data-tab="discover"]');
    await waitFor(() => page.locator('#discover-thread-list .discover-thread-row').count(), (rows) => rows >= 10, 'the chats listed');
    const list = await box('#discover-thread-list');
    const followUps = await box('#tabs [data-tab="action-items"]');
    assert.ok(list.bottom <= followUps.top, `the list ends at ${list.bottom}, Follow-ups starts at ${followUps.top}`);
    const footer = await box('.privacy-note');
    assert.ok(footer.bottom <= 680, `the footer ends at ${footer.bottom}`);
    assert.ok(await page.locator('#discover-thread-list').evaluate((node) => node.scrollHeight > node.clientHeight),
      'the list scrolls within its room');
  });

  test('the meeting summary keeps the height, and the summary editor opens within the page policy', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.click('#tabs [data-tab="history"]');
    await page.click('.session-title-line');
    await page.waitForSelector('#meeting-composer-dock');
    // A short window does not dock the composer over the summary.
    assert.equal(await page.locator('#meeting-composer-dock').evaluate((node) => getComputedStyle(node).position), 'static');
    // The summary's template chip opens a list of templates: it is drawn as the window's other lists (the
    // interface language's, here), not as the toolkit's button, in both the prefixed and unprefixed property.
    await page.waitForSelector('.summary-template-chip');
    const drawn = (selector) => page.locator(selector).first().evaluate((node) => {
      const style = getComputedStyle(node);
      return Object.fromEntries(['appearance', 'webkitAppearance', 'borderTopWidth', 'borderTopStyle', 'borderTopColor',
        'borderRadius', 'backgroundColor', 'backgroundImage', 'paddingRight', 'fontSize', 'color']
        .map((name) => [name, style[name]]));
    });
    const chip = await drawn('.summary-template-chip');
    assert.equal(chip.appearance, 'none');
    assert.equal(chip.webkitAppearance, 'none');
    assert.deepEqual(chip, await drawn('#ui-language'));
    assert.equal(await page.locator('.summary-template-chip .summary-template-mark').isVisible(), false,
      'the list\'s arrow, not a second text mark');
    // Its menu lies on a card of its own: the summary under it does not show through.
    await page.click('.summary-template-chip');
    await page.waitForSelector('.summary-template-menu:not([hidden]) .summary-template-item');
    const menu = await page.locator('.summary-template-menu').evaluate((node) => getComputedStyle(node).backgroundColor);
    assert.equal(menu, await page.locator('#ui-language').evaluate((node) => getComputedStyle(node).backgroundColor));
    await page.click('.summary-template-chip');
    await page.waitForSelector('.summary-template-menu', { state: 'hidden' });
    await page.click('button:has-text("Edit summary")');
    await page.waitForSelector('#meeting-summary-editor');
    await waitFor(() => page.locator('#meeting-summary-editor [contenteditable="true"]').count(), (count) => count > 0, 'the editor');
    assert.deepEqual(policyRefusals, []);
  });

  test('dialogs, lists and workflow steps fit', { timeout: TEST_TIMEOUT_MS }, async () => {
    // The Details dialog's close button beside its title.
    await page.evaluate(() => {
      document.getElementById('meeting-details-title').textContent = 'Scripted release checklist review';
      document.getElementById('meeting-details-dialog').showModal();
    });
    const title = await box('#meeting-details-title');
    const close = await box('#meeting-details-close');
    assert.ok(close.top < title.bottom && close.left >= title.right - 1, JSON.stringify({ title, close }));
    await page.evaluate(() => document.getElementById('meeting-details-dialog').close());

    // The month list is drawn as the other fields, not by the toolkit.
    await page.click('#tabs [data-tab="history"]');
    await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
    await page.waitForSelector('#history-month-filter');
    assert.equal(await page.locator('#history-month-filter').evaluate((node) => getComputedStyle(node).appearance), 'none');

    // A template's step titles are not cut off.
    await page.click('#tabs [data-tab="role-workflows"]');
    await page.click('button:has-text("New workflow")');
    await page.locator('.wf-library-row', { hasText: 'Meeting report' }).locator('button:has-text("Use template")').click();
    await page.waitForSelector('.wf-node-label');
    const cut = await page.locator('.wf-node-label').evaluateAll((labels) => labels
      .filter((label) => label.scrollHeight > label.clientHeight + 1 || label.scrollWidth > label.clientWidth + 1)
      .map((label) => label.textContent));
    assert.deepEqual(cut, []);
    await page.click('button:has-text("Save")');
    await waitFor(() => page.evaluate(() => window.__CORVALUNE__.invoke('workflow_definitions')),
      (list) => list.length === 1, 'the recipe saved');
  });

  test('the default template list leaves its card\'s title and description their room', { timeout: TEST_TIMEOUT_MS }, async () => {
    await settings('summary-templates');
    await waitFor(() => page.locator('#summary-template-default option').count(), (count) => count > 0, 'the templates listed');
    // Lines as drawn: one box per line of text.
    const lines = (selector) => page.locator(selector).first().evaluate((node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
    });
    const card = '.setting-line:has(#summary-template-default)';
    assert.equal(await lines(`${card} .setting-title, ${card} .card-title`), 1);
    assert.ok(await lines(`${card} .settings-copy`) <= 2);
  });

  test('the camera watermark row says what the watermark is, with Remove camera in its panel', { timeout: TEST_TIMEOUT_MS }, async () => {
    await settings('recording');
    await page.waitForSelector('#watermark-row');
    assert.equal(await textOf(page, '#watermark-row .settings-copy'), SUBTITLE);
    await page.click('#watermark-info summary');
    const panel = await textOf(page, '#watermark-info-panel');
    for (const part of ['Optional and off by default.', 'Video is processed on this computer and never saved.',
      'it is a notice, not a check that anyone agreed to be recorded', 'removes the badge, not the camera',
      'Before removing the camera, switch your meeting apps back to your usual camera.']) {
      assert.ok(panel.includes(part), `${part} in ${panel}`);
    }
    assert.equal(await page.locator('#watermark-info-panel #watermark-remove').count(), 1);
    assert.equal(await page.locator('#recording-privacy-card .card-actions #watermark-remove').count(), 0);
  });

  test('in Chinese: the badge, the watermark row, the accessibility failure and workflow texts', { timeout: TEST_TIMEOUT_MS }, async () => {
    await language('zh-CN');
    try {
      await page.evaluate(() => window.CorvaluneApp.switchTab('discover'));
      assert.equal(await textOf(page, '#page-stage'), '内测版');

      // The stand-in's own sentence inside a translated one, as a failed workflow analysis sends it.
      assert.equal(await page.evaluate(() => window.CorvaluneApp.translateHostText(
        "workflow analysis model: The capture stand-in's reply book has no reply for this request.",
        { key: 'workflow analysis model: {0}', args: ["The capture stand-in's reply book has no reply for this request."] })),
      '工作流分析模型：捕获替身的应答簿中没有对这个请求的应答。');

      await settings('recording');
      assert.equal(await textOf(page, '#watermark-row .settings-copy'), SUBTITLE_ZH);

      // No desktop settings program here: the reason is said in Chinese too, as the button beside the
      // accessibility permission (shown when a meeting app needs it) says it.
      const failure = await page.evaluate(() => window.__CORVALUNE__.invoke('open_native_meeting_accessibility_settings')
        .then(() => 'opened', (error) => window.CorvaluneApp.hostErrorText(error)));
      assert.equal(failure, '无法打开隐私设置：没有安装无障碍设置程序');

      // A draft for a service that is not connected fails with its code, so the page says what to do.
      const refusal = await page.evaluate(() => window.CorvaluneApp.integrations.composeDraft({ action: 'slack_message' })
        .then(() => null, (error) => ({ code: error.code, shown: window.CorvaluneApp.workflows.errorText(error) })));
      assert.deepEqual(refusal, { code: 'workflow_connection_required', shown: '请先在“设置 → 外部集成”中连接此服务。' });

      // The recipe made from a template in English drafts in Chinese when it runs in Chinese.
      await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
      await page.locator('.wf-library-row').first().locator('button:has-text("打开")').click();
      const meeting = await page.locator('.wf-meeting option').nth(1).getAttribute('value');
      await page.selectOption('.wf-meeting', meeting);
      await page.click('button:has-text("运行工作流")');
      const drafted = await waitFor(() => page.evaluate(() => window.__CORVALUNE__.invoke('workflow_definitions')),
        (list) => list.length === 1 && list[0].graph.nodes.some((node) => node.operation.kind === 'draft'
          && node.operation.template.startsWith('会议报告：')), 'the recipe drafting in Chinese');
      const template = drafted[0].graph.nodes.find((node) => node.operation.kind === 'draft').operation.template;
      assert.equal(template, '会议报告：{{meeting}}\n\n{{text}}\n\n已准备好供审核。');
    } finally {
      await language('en');
    }
  });
});
