// The stand-in's demo meeting recorded in the real application with scripted model replies: the running
// summary panel fills in while the meeting is recorded; afterwards the saved summary appears, is edited
// in the editor, saved, survives a reload, and is written again with another template. The templates
// dialog creates (editing a built-in makes a copy), sets as default and deletes a custom template, and shows
// the host's refusals.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS, scaled } from './harness.mjs';
import { sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

describe('summaries in the window', () => {
  let app;
  before(async () => {
    const replies = {
      llm: {
        replies: [
          // An empty heading, as models write them: the panel leaves it out.
          { system_prefix: 'You are given summaries of consecutive spans', text: '## Decisions\n- Me opens the release review [T1]\n\n## Actions\n' },
          { system_prefix: 'Summarize a meeting transcript.', system_contains: '## Blocked', text: '## Done\n- Me finished the release checklist [T2]' },
          { system_prefix: 'Summarize a meeting transcript.', text: '## Actions\n- Me walks through the release checklist [T2]' },
          { system_prefix: 'You name a meeting recording.', text: 'Release checklist review' },
        ],
      },
    };
    app = await startRecordingApp({ env: { CORVALUNE_CAPTURE_SPEED: '4' }, replies });
  });
  after(async () => {
    await app?.close();
  });

  test('running summary, saved summary, edit, reload and regeneration', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    const { page } = app;
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count >= 2, 'the first demo lines');

    // Live assistance from the window menu, while the meeting is being recorded.
    await page.click('#window-menu-button');
    await waitFor(() => page.locator('[data-live-assistance="summary"]').isEnabled(), Boolean, 'the Summary choice');
    await page.click('[data-live-assistance="summary"]');
    await page.waitForSelector('#running-summary:not([hidden])', { timeout: scaled(30_000) });
    assert.equal(await page.getAttribute('[data-live-assistance="summary"]', 'aria-checked'), 'true');
    // It opens unfolded: the running summary is what the person switched live assistance on for.
    assert.equal(await page.getAttribute('#running-summary-fold', 'aria-expanded'), 'true');
    await waitFor(() => textOf(page, '#running-summary-body'), (text) => text.includes('Me opens the release review'),
      'the running summary');
    // Its age is shown beside it, from the host's event (and kept by the page's tick while it shows).
    await waitFor(() => textOf(page, '#running-summary-age'), (text) => /^(just now|\d+s ago)$/.test(text || ''),
      'the running summary\'s age');
    const body = await textOf(page, '#running-summary-body');
    // The heading, then the item without its list mark or reference; no heading without items.
    assert.equal(body, 'DecisionsMe opens the release review');
    // The section's name is a heading, not one more line of text.
    assert.deepEqual(await page.locator('#running-summary-body h4').allTextContents(), ['Decisions']);
    assert.equal(await page.evaluate(() => window.__CORVALUNE__.invoke('ui_state').then((s) => s.phase)), 'listening');

    // After the recording, the saved summary.
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: scaled(30_000) });
    const id = Number(sql(app.database, 'SELECT id FROM sessions WHERE ended_at IS NOT NULL;').trim());
    await waitFor(() => textOf(page, 'section.saved-session-summary'), (text) => (text || '').includes('Me walks through the release checklist'),
      'the saved summary in the panel', scaled(60_000));
    assert.equal(await page.locator('section.saved-session-summary h4.summary-section').first().textContent(), 'Actions');

    // Edited in the editor and saved: a few words typed at the end keep the transcript reference.
    await page.click('.meeting-edit-summary');
    const editor = page.locator('#meeting-summary-editor [role="textbox"]');
    await editor.waitFor();
    // The editor takes the focus on its next frame; keys typed before that would go to the page.
    await waitFor(() => page.evaluate(() => Boolean(document.activeElement?.closest('#meeting-summary-editor'))),
      Boolean, 'the summary editor focused');
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' on Friday');
    await page.click('.summary-save');
    await waitFor(() => textOf(page, 'section.saved-session-summary'),
      (text) => (text || '').includes('on Friday') && text.includes('Edited by you'), 'the edited summary');
    assert.ok((await textOf(page, 'section.saved-session-summary')).includes('Edited by you'));
    const stored = sql(app.database, `SELECT text FROM meeting_summary_edits WHERE session_id = ${id};`).trim();
    assert.match(stored, /^## Actions\n[\s\S]*Me walks through the release checklist \[#\d+\][\s\S]*on Friday/);

    // Survives a reload.
    await page.reload();
    await page.waitForSelector('body:not(.app-booting)');
    await page.evaluate((sessionId) => {
      window.CorvaluneApp.switchTab('history');
      return window.CorvaluneApp.transcriptView.showSession(sessionId, 'Release checklist review');
    }, id);
    await waitFor(() => textOf(page, 'section.saved-session-summary'), (text) => (text || '').includes('on Friday'),
      'the edit after a reload');

    // Undone, then written again with another template.
    await page.click('.summary-undo');
    await waitFor(() => page.locator('.summary-template-chip').count(), (count) => count === 1, 'the template chip');
    await page.click('.summary-template-chip');
    await page.locator('.summary-template-item', { hasText: 'Standup' }).click();
    await page.waitForSelector('.summary-regenerate');
    await page.click('.summary-regenerate');
    await waitFor(() => textOf(page, 'section.saved-session-summary'), (text) => (text || '').includes('Me finished the release checklist'),
      'the summary written from Standup', scaled(60_000));
    assert.equal(await page.locator('section.saved-session-summary h4.summary-section').first().textContent(), 'Done');
    assert.equal(await page.locator('.summary-regenerate').count(), 0);
    assert.equal(sql(app.database, `SELECT summary_written_template FROM sessions WHERE id = ${id};`).trim(), 'standup');
  });

  test('the templates dialog creates from a built-in, sets as default and deletes a template', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    const storedDefault = () => sql(app.database, "SELECT COALESCE((SELECT value FROM settings WHERE key = 'summary.template'), 'none');").trim();
    await page.evaluate(() => {
      window.CorvaluneApp.setSettingsGroup('summary-templates');
      window.CorvaluneApp.switchTab('settings');
    });
    await page.click('#summary-template-manage');
    await page.waitForSelector('#summary-template-dialog[open]');

    // Editing the built-in General saves a copy, which becomes the default General was.
    await page.locator('.summary-template-row', { hasText: 'General' }).locator('.summary-template-row-edit').click();
    await page.locator('#summary-template-rich h1').click();
    assert.equal(await page.isVisible('#summary-template-editor-note'), true);
    await page.keyboard.press('End');
    await page.keyboard.type(' for hiring');
    await page.click('#summary-template-save');
    const created = page.locator('.summary-template-row', { hasText: 'General copy for hiring' });
    await created.waitFor();
    assert.equal(await created.locator('.summary-template-row-sections').textContent(), 'Decisions · Actions · Open questions · Discussed');
    const id = sql(app.database, 'SELECT id FROM summary_templates;').trim();
    assert.match(id, /^custom-\d+$/);
    await waitFor(() => Promise.resolve(storedDefault()), (value) => value === id, 'the copy as the default');

    // A refusal shows the host's text and keeps the editor open.
    await page.click('#summary-template-new');
    await page.locator('#summary-template-rich [role="textbox"]').waitFor();
    await page.click('#summary-template-save');
    await waitFor(() => textOf(page, '#summary-template-error'), (text) => text === 'A template needs a name.', 'the refusal');
    assert.equal(await page.isVisible('#summary-template-editor'), true);
    await page.click('#summary-template-cancel');

    // The default chosen in the card, then the template deleted with two clicks.
    await page.click('#summary-template-close');
    await page.selectOption('#summary-template-default', 'standup');
    await waitFor(() => Promise.resolve(storedDefault()), (value) => value === 'standup', 'the chosen default');
    await page.selectOption('#summary-template-default', id);
    await waitFor(() => Promise.resolve(storedDefault()), (value) => value === id, 'the custom default');
    await page.click('#summary-template-manage');
    const remove = page.locator('.summary-template-row', { hasText: 'General copy for hiring' }).locator('.summary-template-row-delete');
    await remove.click();
    await remove.click();
    await waitFor(() => page.locator('.summary-template-row', { hasText: 'General copy' }).count(), (count) => count === 0, 'the deleted row');
    assert.equal(sql(app.database, 'SELECT COUNT(*) FROM summary_templates;').trim(), '0');
    assert.equal(storedDefault(), 'none');
    assert.equal(await page.inputValue('#summary-template-default'), 'general');
  });
});
