// What a new user runs into beside the tour, with the tour's reply book: controls that could only end in a
// refusal (a support form this build cannot send, a dictation key no X keyboard sends, a permission button
// with nothing to grant), calendar sources that vanished instead of saying why they cannot connect, a failed
// Discover run that offered only the retry that fails the same way, recipe names left in the language they
// were made in, and layouts where controls touched, ran together or were cut off.

import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, TEST_TIMEOUT_MS } from './harness.mjs';
import { chooseLanguage, openSettings, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const TOUR = path.resolve(here, '..', '..', 'standins', 'capture_service', 'books', 'tour.json');
const SLOW = 120_000;

describe('rough edges a new user meets', () => {
  let app;
  let page;
  before(async () => {
    app = await startRecordingApp({
      env: { CORVALUNE_OLLAMA_URL: 'http://127.0.0.1:9', CORVALUNE_CAPTURE_SPEED: '4', CORVALUNE_CAPTURE_REPLIES: TOUR },
    });
    page = app.page;
  });
  after(async () => {
    await app?.close();
  });

  const settings = (group) => openSettings(page, group);
  const language = (code) => chooseLanguage(page, code);
  // How far apart two elements stand: the horizontal gap on one line, else the vertical one.
  const gapBetween = (first, second) => page.evaluate(([a, b]) => {
    const [left, right] = [a, b].map((selector) => document.querySelector(selector).getBoundingClientRect());
    return right.top >= left.bottom ? right.top - left.bottom : right.left - left.right;
  }, [first, second]);

  test('no control offers what can only be refused', { timeout: TEST_TIMEOUT_MS }, async () => {
    // Support: said before anybody writes a ticket.
    await settings('account');
    await page.click('#support-details summary');
    await waitFor(() => textOf(page, '#support-summary-copy'), (text) => text === 'Support is not configured in this build.', 'the support status');
    assert.deepEqual(await page.$$eval('#support-subject, #support-body, #support-submit', (nodes) => nodes.map((n) => n.disabled)),
      [true, true, true]);

    // Calendars: every source is listed with why it cannot connect here.
    await settings('calendars');
    assert.equal(await textOf(page, '#page-subtitle'), 'Google Calendar, Outlook Calendar and the calendar on this computer');
    for (const [row, status] of [['outlook-calendar', 'outlook-status'], ['mac-calendar', 'mac-calendar-status']]) {
      await waitFor(() => page.locator(`#${row}`).isVisible(), Boolean, `the ${row} row`);
      assert.notEqual((await textOf(page, `#${status}`)).trim(), '', `${row} says why it cannot connect`);
    }
    // The upcoming list's way to the calendar settings shows the source it talks about.
    await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
    await page.click('#upcoming-settings');
    await waitFor(() => page.locator('#mac-calendar').isVisible(), Boolean, 'the desktop calendar row from Meetings');

    // Dictation: no Fn key, which an X keyboard never sends, and no permission button with nothing to grant.
    await settings('dictation');
    await waitFor(() => page.locator('#dictation-hotkey option').allTextContents(), (keys) => keys.length === 4,
      'the dictation keys');
    assert.deepEqual(await page.locator('#dictation-hotkey option').allTextContents(),
      ['Right Alt', 'Right Super', 'Right Control', 'Right Shift']);
    assert.equal(await page.locator('#dictation-grant').count(), 0);
  });

  test('settings lay out without touching, running together or being cut off', { timeout: TEST_TIMEOUT_MS }, async () => {
    await settings('summary-templates');
    await page.waitForSelector('#summary-template-manage');
    // Every side bar label reads whole.
    const cut = await page.$$eval('#settings-nav .nav-label', (labels) => labels
      .filter((label) => label.scrollWidth > label.clientWidth).map((label) => label.textContent));
    assert.deepEqual(cut, []);
    // The default template and Manage stand apart; the switch's title is a line of its own, not run into its text.
    assert.ok(await gapBetween('#summary-template-default', '#summary-template-manage') >= 6);
    const title = page.locator('#summary-template-card label.setting-title');
    assert.equal(await title.textContent(), 'Choose automatically');
    assert.ok(await gapBetween('#summary-template-card label.setting-title', '#summary-template-card .setting-line + .setting-line .settings-copy') >= 0);
    // The ℹ sits beside the card's title.
    assert.equal(await page.evaluate(() => {
      const info = document.querySelector('#summary-template-card .settings-info').getBoundingClientRect();
      const heading = document.querySelector('#summary-template-card .card-title').getBoundingClientRect();
      return Math.abs(info.top + info.height / 2 - (heading.top + heading.height / 2)) < 8;
    }), true);
    // The Manage dialog keeps its buttons in view however long its list is.
    await page.click('#summary-template-manage');
    await page.waitForSelector('#summary-template-dialog[open]');
    const inView = await page.evaluate(() => ['#summary-template-close', '#summary-template-new'].every((selector) => {
      const box = document.querySelector(selector).getBoundingClientRect();
      return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
    }));
    assert.equal(inView, true);
    await page.click('#summary-template-close');

    // The MCP access dialogs: groups under headings rather than framed boxes, and the credential's buttons on one line.
    await settings('connected-apps');
    await page.evaluate(() => document.getElementById('mcp-client-dialog').showModal());
    assert.equal(await page.$eval('#mcp-client-form fieldset', (node) => getComputedStyle(node).borderLeftStyle), 'none');
    await page.evaluate(() => document.getElementById('mcp-client-dialog').close());
    await page.evaluate(() => {
      document.getElementById('mcp-setup-action').hidden = false;
      document.getElementById('mcp-credential-dialog').showModal();
    });
    const tops = await page.$$eval('#mcp-credential-dialog .dialog-actions button', (nodes) => nodes.map((n) => n.getBoundingClientRect().top));
    assert.equal(new Set(tops).size, 1, `the credential buttons wrap: ${tops.join(', ')}`);
    await page.evaluate(() => document.getElementById('mcp-credential-dialog').close());
  });

  test('a recipe made in English reads in Chinese once the interface is', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
    await page.click('.wf-head button:has-text("New workflow")');
    await page.locator('.wf-library-row', { hasText: 'Meeting report' }).locator('button', { hasText: 'Use template' }).click();
    await page.locator('.wf-toolbar button', { hasText: /^Save$/ }).click();
    await waitFor(() => textOf(page, '.wf-save-state'), (text) => text === 'Saved', 'the recipe saved');
    await language('zh-CN');
    await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
    await waitFor(() => page.locator('.wf-library-row').first().textContent(), (text) => text.includes('会议报告') && text.includes('通用'),
      'the template name and role in Chinese');
    await page.locator('.wf-library-row').first().locator('button').first().click();
    await waitFor(() => page.locator('.wf-node-label').allTextContents(), (labels) => labels.includes('已保存的会议'), 'the step names in Chinese');
    await language('en');
  });

  test('after the demo meeting: a failed question with a ready model, and people counted in words', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: DEADLINE_MS });
    await waitFor(() => textOf(page, '#history .transcript-title'), (text) => text === 'Scripted release checklist review',
      'the written title', SLOW);

    // A question the book has no reply for fails: asking the same ready model again fails the same way, so
    // the way on is its settings; nothing says a part of the answer was established, nor that research
    // was done.
    await page.click('#tabs [data-tab="discover"]');
    await waitFor(() => page.evaluate(() => !document.getElementById('discover-submit').disabled), Boolean, 'Chats ready', SLOW);
    await page.fill('#discover-question', 'What did we decide about pricing?');
    await page.press('#discover-question', 'Enter');
    const last = page.locator('#discover-result .discover-turn').last();
    await waitFor(() => last.locator('.discover-failed').count(), (count) => count === 1, 'the failed run', SLOW);
    assert.deepEqual(await last.locator('.discover-failed-actions button').allTextContents(), ['Local AI settings', 'Try again']);
    assert.equal(await last.locator('.discover-partial-note').count(), 0);
    assert.equal(await last.locator('.discover-research-details').count(), 0);
    await last.locator('.discover-setup-model').click();
    await page.waitForSelector('body.tab-settings .settings-group.active[data-group="local-ai"]');
    await page.click('[data-settings-back]');

    // People: one meeting is "1 meeting".
    await page.click('#tabs [data-tab="history"]');
    await page.locator('#history .session-title', { hasText: 'Scripted release checklist review' }).first().click();
    await page.waitForSelector('body.tab-history.history-detail');
    // The meeting's chat docks the Chats composer under the meeting.
    await page.waitForSelector('#meeting-composer-dock #discover-submit:not([disabled])', { timeout: 2 * DEADLINE_MS });
    // The chat's starters show beside its composer as the meeting opens, not hidden under the composer.
    await page.waitForSelector('.meeting-chat-starter');
    assert.deepEqual(await page.$$eval('.meeting-chat-starter', (buttons) => buttons.map((button) => {
      const box = button.getBoundingClientRect();
      return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === button;
    })), [true, true, true]);
    await page.fill('#discover-question', 'Rename Speaker 2 to Dana');
    await page.press('#discover-question', 'Enter');
    await waitFor(() => sql(app.database, "SELECT count(*) FROM utterances WHERE speaker = 'Dana';").trim(),
      (count) => Number(count) > 0, 'the renamed speaker', SLOW);
    await page.click('#tabs [data-tab="people"]');
    await waitFor(() => page.locator('#people .people-count').allTextContents(), (counts) => counts.includes('1 meeting'),
      'the count of one meeting', SLOW);
  });
});
