// What a Chinese page says when something goes wrong, in the real application: a browser sign-in that the
// provider refuses (the callback sent to the application's own loopback listener) and one the browser never
// comes back from, an import source that cannot be reached with the network library's words as the details,
// a Telegram bot that cannot be reached on Connect bot, an MCP set-up with no Codex on this computer, the
// web file dialog's audio filter, the live-translation languages, and People the store cannot read; and a
// calendar that is not connected, on a fresh data folder and after a sign-in cancelled. None of it reads in
// English.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { answerTabs } from './browser_tabs.mjs';
import { DEADLINE_MS, TEST_TIMEOUT_MS } from './harness.mjs';
import { openSettings, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

// The provider pages open in this browser's tabs and never come back by themselves; nothing listens here.
const PROVIDER = 'https://127.0.0.1:9';
const UNREACHABLE = 'http://127.0.0.1:9';
// Long enough for the refused sign-in's callback, short enough to wait for the timed-out one.
const SIGN_IN_DEADLINE_MS = 8000;

describe('failures on a Chinese page', () => {
  let app;
  let page;
  let tabs;
  before(async () => {
    app = await startRecordingApp({
      language: 'zh-CN',
      env: {
        CORVALUNE_GOOGLE_ACCOUNTS_URL: PROVIDER,
        CORVALUNE_GOOGLE_OAUTH_URL: PROVIDER,
        CORVALUNE_MICROSOFT_AUTH_URL: PROVIDER,
        CORVALUNE_GOOGLE_CLIENT_ID: 'e2e-google-client',
        CORVALUNE_GOOGLE_CLIENT_SECRET: 'e2e-google-secret',
        CORVALUNE_MICROSOFT_CLIENT_ID: 'e2e-microsoft-client',
        CORVALUNE_KEYCHAIN: 'memory',
        CORVALUNE_SIGN_IN_DEADLINE_MS: String(SIGN_IN_DEADLINE_MS),
        CORVALUNE_GRANOLA_MCP_URL: `${UNREACHABLE}/mcp`,
        CORVALUNE_TELEGRAM_API_URL: UNREACHABLE,
      },
    });
    page = app.page;
    tabs = await answerTabs(page.context(), PROVIDER);
  });
  after(async () => {
    await app?.close();
  });

  async function connectCalendar(button) {
    await openSettings(page, 'calendars');
    await page.click(button);
    await page.click('#calendar-connect-confirm');
  }

  test('a calendar that is not connected says so in Chinese, before a sign-in and right after one is cancelled', { timeout: TEST_TIMEOUT_MS }, async () => {
    await openSettings(page, 'calendars');
    await waitFor(() => textOf(page, '#calendar-status'), (text) => text === 'Google 日历未连接。', 'Google Calendar on a fresh data folder');
    await waitFor(() => textOf(page, '#outlook-status'), (text) => text === 'Outlook 日历未连接。', 'Outlook Calendar on a fresh data folder');

    const asked = tabs.opened().length;
    await connectCalendar('#outlook-connect');
    await waitFor(() => tabs.opened().slice(asked).find((url) => url.includes('/oauth2/v2.0/authorize')), Boolean, 'the Microsoft sign-in page');
    await page.click('#outlook-cancel');
    await waitFor(() => textOf(page, '#outlook-status'), (text) => text === 'Outlook 日历未连接。', 'Outlook Calendar after Cancel');
    if (await page.locator('[data-settings-back]').isVisible()) await page.click('[data-settings-back]');
    await page.click('#tabs [data-tab="history"]');
    await waitFor(() => textOf(page, '#upcoming-calendar-status'), (text) => text === 'Outlook 日历未连接。', 'the Upcoming line after Cancel');
  });

  test('a refused and a timed-out sign-in over the loopback listener read in Chinese', { timeout: TEST_TIMEOUT_MS }, async () => {
    await connectCalendar('#calendar-connect');
    const opened = await waitFor(() => tabs.opened().find((url) => url.includes('/o/oauth2/v2/auth')), Boolean, 'the Google sign-in page');
    const asked = new URL(opened).searchParams;
    // The provider refuses, as its consent page does when the person says no.
    const callback = new URL(asked.get('redirect_uri'));
    callback.search = new URLSearchParams({ state: asked.get('state'), error: 'access_denied', error_description: 'The user said no' }).toString();
    const answered = await fetch(callback);
    assert.equal(answered.status, 400);
    await waitFor(() => textOf(page, '#calendar-status'), (text) => text === 'Google 未授予授权。详细信息：access_denied: The user said no',
      'the refused sign-in');

    await connectCalendar('#outlook-connect');
    await waitFor(() => tabs.opened().find((url) => url.includes('/oauth2/v2.0/authorize')), Boolean, 'the Microsoft sign-in page');
    await waitFor(() => textOf(page, '#outlook-status'), (text) => text === 'Microsoft 授权已超时。请重新连接。', 'the timed-out sign-in',
      SIGN_IN_DEADLINE_MS + DEADLINE_MS);
  });

  test('an import source that cannot be reached gives its sentence, and the network library\'s words as the details', { timeout: TEST_TIMEOUT_MS }, async () => {
    await openSettings(page, 'connected-apps');
    await page.click('#granola-connect');
    await waitFor(() => textOf(page, '#granola-detail'), (text) => text.includes('无法连接到 Granola。请检查网络连接，然后重试。'),
      'the unreachable Granola');
    assert.match(await textOf(page, '#granola-error-detail'), /^详细信息：\S/);
  });

  test('Connect bot on an unreachable Telegram says to try again, not to prepare a review', { timeout: TEST_TIMEOUT_MS }, async () => {
    await openSettings(page, 'integrations');
    await page.locator('.integration-row[data-provider="telegram"] button').click();
    await page.fill('#integration-dialog-body input[type="password"]', '123456:e2e-bot-token');
    await page.click('#integration-submit');
    await waitFor(() => textOf(page, '#integration-dialog-status'), (text) => text === '无法连接到该服务。请检查网络连接后重试。',
      'the connection failure');
    await page.click('#integration-cancel');
  });

  test('an MCP set-up without Codex says so in Chinese', { timeout: TEST_TIMEOUT_MS }, async () => {
    await openSettings(page, 'connected-apps');
    await page.click('#mcp-add-client');
    await page.fill('#mcp-client-name', 'Codex');
    await page.click('#mcp-client-save');
    await waitFor(() => page.locator('#mcp-setup-status[data-state="error"]').textContent().catch(() => ''),
      (text) => text === '未找到 Codex 命令行工具。请安装或更新 Codex，然后重试。', 'the missing Codex');
  });

  test('the web file dialog names its audio filter, and the translation languages are named, in Chinese', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
    await page.click('#history-import-audio');
    const dialog = page.locator('[data-corvalune-dialog]');
    await dialog.waitFor();
    assert.match(await dialog.locator('p').first().textContent(), /^音频 \(\*\.wav, /);
    await dialog.locator('button', { hasText: '取消' }).click();
    await dialog.waitFor({ state: 'detached' });

    await openSettings(page, 'local-ai');
    assert.equal(await textOf(page, '#translation-language option[value="english"]'), '英语');
    // The interface language list names each language in its own words.
    assert.deepEqual(await page.locator('#ui-language option').allTextContents(), ['跟随系统', 'English', '简体中文']);
  });

  test('People the store cannot read gives its words as the details, and Retry reads them again', { timeout: TEST_TIMEOUT_MS }, async () => {
    // People come from the recordings' invitations: a store without that column refuses the read.
    sql(app.database, 'ALTER TABLE sessions RENAME COLUMN calendar_participants TO calendar_participants_hidden;');
    try {
      await page.keyboard.press('Escape');
      await page.evaluate(() => window.CorvaluneApp.switchTab('people'));
      const status = await waitFor(() => textOf(page, '#people .people-status'), (text) => /calendar_participants/.test(text),
        'the refused read');
      assert.match(status, /^详细信息：/);
      await page.locator('#people .people-retry').waitFor();
    } finally {
      sql(app.database, 'ALTER TABLE sessions RENAME COLUMN calendar_participants_hidden TO calendar_participants;');
    }
    await page.click('#people .people-retry');
    await waitFor(() => textOf(page, '#people .people-empty').catch(() => ''), (text) => text === '未找到已保存的参与者。',
      'the empty list once the store reads again');
  });
});
