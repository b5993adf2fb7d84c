// The application's status surfaces in the real application with a fake support service on loopback:
// the version row from update_state, and the transcription problem report from the problem banner to a
// ticket, which carries exactly the text the dialog showed.

import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS } from './harness.mjs';
import { startRecordingApp, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const TICKET = 'st_0123456789abcdef0123456789abcdef';

// The support service: answers each ticket with TICKET and remembers what it was sent.
function startSupportService() {
  const received = [];
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      received.push({ method: request.method, url: request.url, body });
      response.writeHead(request.url === '/v1/support/tickets' ? 201 : 404, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ id: TICKET, status: 'open' }));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      received,
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}

describe('application status', () => {
  let app;
  let support;
  before(async () => {
    support = await startSupportService();
    app = await startRecordingApp({
      env: {
        CORVALUNE_SUPPORT_BASE_URL: support.url,
        CORVALUNE_RELEASE_BASE_URL: '',
        CORVALUNE_TELEMETRY_BASE_URL: '',
        CORVALUNE_CAPTURE_SCENARIO: path.join(here, 'fixtures', 'capture_error.jsonl'),
        CORVALUNE_CAPTURE_SPEED: '1000',
      },
    });
  });
  after(async () => {
    await app?.close();
    await support?.close();
  });

  test('the version row shows the running version', { timeout: TEST_TIMEOUT_MS }, async () => {
    const label = await app.page.evaluate(() => ({
      hidden: document.getElementById('app-version').hidden,
      text: document.getElementById('app-version-label').textContent,
      whatsNew: document.getElementById('update-whats-new').hidden,
    }));
    assert.equal(label.hidden, false);
    assert.match(label.text, /^Version 0\.1\.4\+[0-9a-f]{12} \(Build 15\)$/);
    assert.equal(label.whatsNew, true);
  });

  test('a problem report sends what the dialog showed and shows the ticket', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    await waitFor(() => page.locator('#toggle-text').textContent(), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await page.waitForSelector('#capture-problem-banner:not([hidden])');

    await page.click('#capture-problem-report');
    await page.waitForSelector('#capture-report-dialog[open]');
    const shown = await waitFor(() => page.inputValue('#capture-report-body'), (text) => text.includes('Diagnostic details:'),
      'the report details');
    assert.ok(shown.startsWith('Describe what happened:\n\nDiagnostic details:\n{\n  "'), shown);
    const details = JSON.parse(shown.slice(shown.indexOf('{')));
    assert.equal(details.platform, 'linux');
    assert.ok(details.appVersion && details.architecture);
    assert.equal(await page.isDisabled('#capture-report-send'), false);

    await page.fill('#capture-report-body', `It stopped.\n\n${shown}`);
    await page.click('#capture-report-send');
    await waitFor(() => page.locator('#capture-report-status').textContent(),
      (text) => text === `Ticket ${TICKET} opened. Replies are available in the Pelmar console.`, 'the ticket status');
    assert.equal(support.received.length, 1);
    assert.equal(support.received[0].method, 'POST');
    assert.deepEqual(JSON.parse(support.received[0].body),
      { subject: 'Report a transcription problem', body: `It stopped.\n\n${shown}` });
    assert.equal(await page.isDisabled('#capture-report-send'), true);
    assert.equal(await page.isHidden('#capture-report-ticket'), false);

    // Closing clears the report; opening again loads it afresh.
    await page.click('#capture-report-cancel');
    await page.waitForSelector('#capture-report-dialog:not([open])', { state: 'attached' });
    assert.equal(await page.inputValue('#capture-report-body'), '');
    await page.click('#capture-problem-report');
    await waitFor(() => page.inputValue('#capture-report-body'), (text) => text.includes('Diagnostic details:'), 'reloaded details');
    assert.equal(await page.isDisabled('#capture-report-send'), false);
    assert.equal(await page.isHidden('#capture-report-ticket'), true);
    await page.click('#capture-report-cancel');
  });

  test('an offered release raises the reminder once, shows its notes as text, and "Later" dismisses it',
    { timeout: TEST_TIMEOUT_MS }, async () => {
      const { page } = app;
      const offer = {
        installedVersion: '0.1.4+0123456789ab',
        installedBuild: '15',
        release: { version: '0.2.0', publishedAt: '2026-03-05', notes: ['<b>Faster</b> start'], localizedNotes: { 'zh-CN': ['启动更快'] } },
        dismissed: false,
        checked: true,
      };
      await page.evaluate((state) => window.CorvaluneApp.appStatus.renderUpdateState(state), offer);
      await page.waitForSelector('#update-dialog[open]');
      const shown = await page.evaluate(() => ({
        title: document.getElementById('update-title').textContent,
        hint: document.getElementById('update-hint').textContent,
        notes: Array.from(document.querySelectorAll('#update-notes li'), (item) => item.innerHTML),
        badge: !document.getElementById('settings-update-badge').hidden,
        version: document.getElementById('app-version-label').textContent,
        whatsNew: !document.getElementById('update-whats-new').hidden,
      }));
      assert.equal(shown.title, 'Corvalune 0.2.0 is available');
      assert.ok(shown.hint.startsWith('Released Mar 5, 2026. You have 0.1.4+0123456789ab.'), shown.hint);
      assert.deepEqual(shown.notes, ['&lt;b&gt;Faster&lt;/b&gt; start']);
      assert.equal(shown.badge, true);
      assert.equal(shown.version, 'Version 0.1.4+0123456789ab (Build 15) · 0.2.0 is available');
      assert.equal(shown.whatsNew, true);

      // The same state again does not raise it a second time once it is closed.
      await page.evaluate(() => document.getElementById('update-dialog').close());
      await page.evaluate((state) => window.CorvaluneApp.appStatus.renderUpdateState(state), offer);
      assert.equal(await page.evaluate(() => document.getElementById('update-dialog').open), false);

      // "What's new" opens it by hand; "Later" closes it and asks the application to dismiss, whose
      // answer (no offer in this build) hides the badges.
      await page.evaluate(() => window.CorvaluneApp.switchTab('settings'));
      await page.evaluate(() => document.getElementById('update-whats-new').click());
      await page.waitForSelector('#update-dialog[open]');
      await page.click('#update-later');
      await page.waitForSelector('#update-dialog:not([open])', { state: 'attached' });
      await waitFor(() => page.evaluate(() => document.getElementById('settings-update-badge').hidden), (hidden) => hidden,
        'the badge after the dismissal');
    });
});
