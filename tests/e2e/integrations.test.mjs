// The External integrations card in the real application against the fake Atlassian server over HTTPS
// with its test CA: connecting Jira through the browser sign-in (the page's own browser opens the sign-in
// page in a tab, which the test follows through the consent and relay redirects), seeing it listed, the grant
// kept out of every file of the data folder (the SQLite database included), and disconnecting; a saved
// Telegram bot opens its own view.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { answerTabs } from './browser_tabs.mjs';
import { revealed, TEST_TIMEOUT_MS, waitInPage } from './harness.mjs';
import { startFakeOAuth } from './fake_oauth.mjs';
import { startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const REFRESH_TOKEN = 'rt-e2e-4b1f9c';
const BOT_TOKEN = '123456:bot-e2e-77d0';

// Every file under `dir` whose bytes hold `needle`.
function filesHolding(dir, needle) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...filesHolding(file, needle));
    else if (entry.isFile() && fs.readFileSync(file).includes(needle)) found.push(file);
  }
  return found;
}

describe('the External integrations card', () => {
  let fake;
  let app;
  let page;
  let tabs;

  before(async () => {
    fake = await startFakeOAuth({
      replies: {
        '/oauth/token': {
          body: { access_token: 'at-e2e', refresh_token: REFRESH_TOKEN, expires_in: 3600,
                  scope: 'read:jira-work write:jira-work read:jira-user offline_access' },
        },
        '/oauth/token/accessible-resources': {
          body: [{ id: 'site-1', name: 'Acme Jira', url: 'https://acme.atlassian.net', scopes: ['write:jira-work'] }],
        },
      },
    });
    app = await startRecordingApp({
      // A Telegram bot saved by an earlier version in the older plain-file layout.
      prepare(dataDir) {
        fs.mkdirSync(path.join(dataDir, 'integrations'), { recursive: true });
        fs.writeFileSync(path.join(dataDir, 'integrations', 'connections.json'), JSON.stringify({
          version: 1, revision: 3,
          connections: { telegram: { label: 'Standup bot', fields: {}, secret: BOT_TOKEN, enabled: true } },
          google: null,
        }));
      },
      env: {
        CORVALUNE_KEYCHAIN: 'memory',
        CORVALUNE_PROVIDER_CA_FILE: fake.caFile,
        CORVALUNE_ATLASSIAN_AUTH_URL: fake.url,
        CORVALUNE_ATLASSIAN_API_URL: fake.url,
        CORVALUNE_JIRA_RELAY_URL: `${fake.url}/relay`,
        CORVALUNE_ATLASSIAN_CLIENT_ID: 'e2e-client',
        CORVALUNE_ATLASSIAN_CLIENT_SECRET: 'e2e-client-secret',
      },
    });
    page = app.page;
    // The user's browser: follows the consent page's redirects back to the application.
    tabs = await answerTabs(page.context(), fake.url, { caFile: fake.caFile });
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="integrations"]');
  });
  after(async () => {
    await app?.close();
    await fake?.stop();
  });

  test('connects Jira through the browser sign-in, lists it, and forgets it', { timeout: TEST_TIMEOUT_MS }, async () => {
    const jira = page.locator('.integration-row[data-provider="jira"]');
    await waitFor(() => jira.locator('button').textContent(), (text) => text === 'Set up', 'the Jira row');
    assert.equal(await page.locator('.integration-row').count(), 7);  // no Google services offered

    await jira.locator('button').click();
    assert.equal(await textOf(page, '#integration-dialog-title'), 'Jira');
    assert.equal(await textOf(page, '#integration-submit'), 'Connect Jira');
    await page.click('#integration-submit');
    await waitFor(() => textOf(page, '#integration-status'), (text) => text === 'Connection saved. Workflows can prepare drafts for it now.',
      'the connection saved');
    assert.equal(await page.locator('#integration-dialog').evaluate((dialog) => dialog.open), false);
    assert.equal(await jira.locator('.integration-account').textContent(), 'Acme Jira');
    assert.equal(await jira.locator('button').textContent(), 'Manage');

    // The exchange used PKCE, and the grant is in the keychain only: no file of the data folder holds it.
    const authorize = new URLSearchParams(fake.requests().find((request) => request.path === '/authorize').query);
    assert.equal(authorize.get('code_challenge_method'), 'S256');
    const exchange = JSON.parse(fake.requests().find((request) => request.path === '/oauth/token').body);
    assert.equal(exchange.grant_type, 'authorization_code');
    assert.ok(exchange.code_verifier.length >= 43);
    assert.deepEqual(filesHolding(path.dirname(app.database), REFRESH_TOKEN), []);

    // Manage, forget.
    await jira.locator('button').click();
    assert.match(await textOf(page, '#integration-dialog-body'), /Connected to Acme Jira\./);
    await page.locator('#integration-dialog-body button', { hasText: 'Forget connection' }).click();
    assert.equal(await textOf(page, '#integration-dialog-title'), 'Forget connection?');
    await page.click('#integration-submit');
    await waitFor(() => textOf(page, '#integration-status'),
      (text) => text === 'Local connection removed. Revoke the credential at the service if you also want to invalidate it there.',
      'the connection forgotten');
    assert.equal(await jira.locator('button').textContent(), 'Set up');
    assert.equal(await jira.locator('.integration-account').count(), 0);
  });

  test('every listed service this build can connect can be set up, and a saved bot opens its view and can be forgotten',
    { timeout: TEST_TIMEOUT_MS }, async () => {
      const row = (id) => page.locator(`.integration-row[data-provider="${id}"]`);
      await waitFor(() => row('telegram').locator('button').textContent(), (text) => text === 'Manage', 'the saved Telegram row');
      for (const id of ['jira', 'whatsapp', 'hubspot', 'salesforce']) {
        assert.equal(await row(id).locator('button').isDisabled(), false, id);
        assert.equal(await row(id).locator('.integration-unavailable').count(), 0, id);
      }
      // Slack and Teams sign in through the browser, and this build names no app of theirs: their rows
      // say so instead of offering a set-up that could only be refused, greyed or not.
      for (const [id, name] of [['slack', 'Slack'], ['teams', 'Microsoft Teams']]) {
        assert.equal(await row(id).locator('button').count(), 0, id);
        assert.equal(await row(id).locator('.integration-unavailable').textContent(),
          `This build has no sign-in for ${name}, so it cannot be connected here.`);
      }
      // The older file moved into the keychain: no file of the data folder holds the bot token.
      assert.deepEqual(filesHolding(path.dirname(app.database), BOT_TOKEN), []);

      // The saved bot opens the bot's view: its links, its chats, and forgetting it.
      const telegram = row('telegram');
      assert.equal(await telegram.locator('.integration-account').textContent(), 'Standup bot');
      await telegram.locator('button').click();
      assert.equal(await textOf(page, '#integration-dialog-title'), 'Telegram');
      assert.equal(await textOf(page, '#integration-submit'), 'Find chats');
      const body = await textOf(page, '#integration-dialog-body');
      assert.match(body, /Connected as Standup bot\./);
      assert.match(body, /No chats found yet\./);
      await page.locator('#integration-dialog-body button', { hasText: 'Forget connection' }).click();
      assert.equal(await textOf(page, '#integration-dialog-title'), 'Forget connection?');
      await page.click('#integration-submit');
      await waitFor(() => telegram.locator('button').textContent(), (text) => text === 'Set up', 'Telegram forgotten');
      assert.equal(await telegram.locator('button').isDisabled(), false);
      assert.equal(await page.locator('#integration-dialog').evaluate((dialog) => dialog.open), false);
    });

  test('a sign-in left by closing the dialog is cancelled at the host', { timeout: TEST_TIMEOUT_MS }, async () => {
    // A browser that never comes back; the tabs note each address they were given.
    tabs.follow(false);
    const before = tabs.opened().length;
    const openings = () => tabs.opened().length - before;
    const jira = page.locator('.integration-row[data-provider="jira"]');
    await jira.locator('button').click();
    await page.click('#integration-submit');
    await waitFor(() => textOf(page, '#integration-dialog-status'), (text) => text === 'Complete authorization in your browser.',
      'the sign-in waiting');
    await page.click('#integration-cancel');
    // The next sign-in is not refused as busy: the first one was cancelled.
    await jira.locator('button').click();
    await page.click('#integration-submit');
    await waitFor(() => textOf(page, '#integration-dialog-status'), (text) => text === 'Complete authorization in your browser.',
      'a second sign-in waiting');
    // The second sign-in got as far as the browser: a refusal as busy comes before it.
    await waitFor(openings, (count) => count === 2, 'the second sign-in in the browser');
    assert.equal(await textOf(page, '#integration-dialog-status'), 'Complete authorization in your browser.');
    await page.click('#integration-cancel');
    assert.equal(await jira.locator('button').textContent(), 'Set up');
    tabs.follow(true);
  });

  test('saves a typed-in credential after a refused one, keeps it out of the data folder, and reads in Chinese',
    { timeout: TEST_TIMEOUT_MS }, async () => {
      const hubspot = page.locator('.integration-row[data-provider="hubspot"]');
      await hubspot.locator('button').click();
      assert.equal(await textOf(page, '#integration-submit'), 'Save connection');
      await page.fill('#integration-dialog-body input[name="label"]', 'Sales CRM');
      await page.fill('#integration-dialog-body input[name="portal_id"]', '12a');
      await page.fill('#integration-dialog-body input[name="secret"]', 'pat-na1-e2e-secret');
      await page.click('#integration-submit');
      await waitFor(() => textOf(page, '#integration-dialog-status'),
        (text) => text === 'Check the required fields, addresses, and text lengths. No item was sent.', 'the refusal');
      await page.fill('#integration-dialog-body input[name="portal_id"]', '12345');
      await page.click('#integration-submit');
      await waitFor(() => hubspot.locator('button').textContent(), (text) => text === 'Manage', 'HubSpot saved');
      assert.equal(await hubspot.locator('.integration-account').textContent(), 'Sales CRM');
      assert.deepEqual(filesHolding(path.dirname(app.database), 'pat-na1-e2e-secret'), []);
      // Connected: a HubSpot draft opens the composer; an unconnected service's draft is refused.
      const drafts = await page.evaluate(() => {
        const part = window.CorvaluneApp.integrations;
        return part.composeDraft({ action: 'slack_message', text: 'x' })
          .catch((error) => ({ code: error.code, message: error.message }))
          .then((refusal) => ({ allowed: [...part.allowed()], composable: part.composable('hubspot'), refusal }));
      });
      assert.deepEqual(drafts, { allowed: ['hubspot'], composable: true, refusal: {
        code: 'workflow_connection_required', message: 'Connect this service in Settings → External integrations first.' } });
      await page.evaluate(() => window.CorvaluneApp.integrations.composeDraft(
        { action: 'crm_activity', provider: 'hubspot', kind: 'note', record_type: 'deal', record_id: '7', title: 'T', text: 'X', due: null }));
      assert.equal(await textOf(page, '#integration-dialog-title'), 'HubSpot');
      assert.equal(await textOf(page, '#integration-submit'), 'Review item');
      assert.equal(await page.inputValue('#integration-dialog-body select[name="crm_action"]'), 'note');
      assert.equal(await page.inputValue('#integration-dialog-body input[name="record_id"]'), '7');
      await page.click('#integration-cancel');

      // The saved form comes back without its credential, which may be left blank.
      await hubspot.locator('button').click();
      assert.equal(await page.inputValue('#integration-dialog-body input[name="portal_id"]'), '12345');
      assert.equal(await page.inputValue('#integration-dialog-body input[name="secret"]'), '');
      await page.click('#integration-cancel');
      await page.click('#integration-history');
      assert.equal(await textOf(page, '#integration-dialog-title'), 'Integration activity');
      assert.match(await textOf(page, '#integration-dialog-body'), /No integration actions yet\./);
      assert.equal(await textOf(page, '#integration-cancel'), 'Close');
      await page.click('#integration-cancel');

      await page.click('[data-settings-group="general"]');
      await page.selectOption('#ui-language', 'zh-CN');
      await page.waitForURL(/index\.html\?lang=zh-CN$/);
      await revealed(page);
      // A language change comes back to Settings by itself.
      await waitInPage(page, () => document.body.classList.contains('tab-settings'));
      await page.click('[data-settings-group="integrations"]');
      await waitFor(() => textOf(page, '#integrations-card .card-title'), (text) => text === '外部集成', 'the card in Chinese');
      await waitFor(() => hubspot.locator('button').textContent(), (text) => text === '管理', 'the row in Chinese');
      assert.equal(await hubspot.locator('.settings-copy').textContent(), '在现有 CRM 记录上创建任务和笔记。');
    });
});
