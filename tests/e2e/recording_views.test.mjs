// The recording views in the real application with the capture-service stand-in: recording a scripted
// meeting from the toggle to the saved transcript, correcting a saved transcript (each correction read
// back after a reload), the Meetings pager and month view, the search over saved transcripts, and how
// the Live page paints the recording states the stand-in cannot easily produce.

import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS, scaled } from './harness.mjs';
import { indexSeeded, revealed, seedRecordingRows, seedRecordings, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const scenario = (name) => path.join(here, name);
const LINES = [
  'Scripted planning line 1: the roadmap needs a pelican review.',
  'Scripted planning line 2: I will draft the budget notes.',
  'Scripted planning line 3: the pelican review moves to Friday.',
];

const paragraphs = (page, scope) => page.evaluate((root) => Array.from(
  document.querySelectorAll(`${root} .transcript-paragraph`),
  (item) => ({
    speaker: item.querySelector('.paragraph-speaker')?.textContent ?? null,
    text: item.querySelector('.paragraph-text').textContent,
  })), scope);
const sessionTitles = (page) => page.locator('#history .session .session-title').allTextContents();

async function openFromList(page, title) {
  await page.locator('#history .session', { hasText: title }).locator('.session-main').click();
  await page.waitForSelector('#meeting-tab-transcript');
  await page.click('#meeting-tab-transcript');
  await page.waitForSelector('#meeting-panel-transcript:not([hidden])');
}

// Opens a paragraph's editor. Its edit button shows while the pointer is over the paragraph or focus is
// inside it, as for a keyboard user who tabbed to its speaker. The view may draw the paragraph again just
// then (the seeded recording being indexed), which takes the focus with the old node: focus and click again.
// An open editor hides the button, so each round first looks for the field: a click whose field showed
// after the round stopped waiting, or an editor a repaint brought back, is open already.
async function openParagraphEditor(paragraph) {
  const field = paragraph.locator('textarea');
  const deadline = Date.now() + scaled(30_000);
  for (;;) {
    if (await field.count() > 0) {
      await field.waitFor();
      return;
    }
    try {
      await paragraph.locator('button.paragraph-speaker').focus({ timeout: scaled(5_000) });
      await paragraph.locator('.paragraph-edit').click({ timeout: scaled(2_000) });
      // Open once its field shows: a paragraph painted again meanwhile comes back open too.
      await field.waitFor({ timeout: scaled(5_000) });
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

// Opens with the keyboard alone the editor of the paragraph after `previous`, one whose speaker has nothing to
// press: Tab from the speaker of `previous` passes its pencil, then reaches the paragraph itself, then its pencil.
async function openNextEditorByKeyboard(page, previous, paragraph) {
  const deadline = Date.now() + scaled(30_000);
  for (;;) {
    // Opened by a round that stopped waiting before its field took the focus.
    if (await paragraph.locator('textarea:focus').count() > 0) return;
    await previous.locator('button.paragraph-speaker').focus();
    try {
      for (const press of [1, 2, 3]) {
        await page.keyboard.press('Tab');
        if (press === 2) assert.ok(await paragraph.evaluate((item) => item === document.activeElement), 'the paragraph takes the focus');
      }
      await paragraph.locator('.paragraph-edit:focus').waitFor({ timeout: scaled(2_000) });
      await page.keyboard.press('Enter');
      await paragraph.locator('textarea:focus').waitFor({ timeout: scaled(5_000) });
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

async function answerNameDialog(page, value) {
  await page.waitForSelector('#name-dialog[open]');
  await page.fill('#name-input', value);
  await page.click('#name-dialog button[value="save"]');
  await page.waitForSelector('#name-dialog:not([open])', { state: 'attached' });
}

// Animation frames held back, as a browser busy with other pages does, and let go again.
const holdFrames = (page) => page.evaluate(() => {
  const held = [];
  const draw = window.requestAnimationFrame;
  window.requestAnimationFrame = (callback) => held.push(callback);
  window.__releaseFrames = () => {
    window.requestAnimationFrame = draw;
    for (const callback of held) callback(performance.now());
  };
});
const releaseFrames = (page) => page.evaluate(() => window.__releaseFrames());

describe('recording a meeting', () => {
  let app;
  let page;
  before(async () => {
    app = await startRecordingApp({
      env: { CORVALUNE_CAPTURE_SCENARIO: scenario('fixtures/planning_meeting.jsonl'), CORVALUNE_CAPTURE_SPEED: '2' },
    });
    page = app.page;
  });
  after(async () => app?.close());

  test('Start shows the rows as they arrive, Stop saves the recording and opens it', { timeout: TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    assert.equal(await page.getAttribute('#toggle', 'aria-label'), 'Record a meeting using computer audio and microphone');
    // Every rebuild of the live list is recorded, so the order of arrival can be read afterwards.
    await page.evaluate(() => {
      window.liveListSeen = [];
      new MutationObserver(() => window.liveListSeen.push(
        Array.from(document.querySelectorAll('#list .paragraph-text'), (p) => p.textContent),
      )).observe(document.getElementById('list'), { childList: true });
    });

    await page.click('#toggle');
    await page.waitForSelector('body.tab-live');
    await waitFor(() => paragraphs(page, '#list'), (rows) => rows.length === 3, 'the three live rows');
    assert.deepEqual(await paragraphs(page, '#list'), [
      { speaker: 'Speaker 1', text: LINES[0] },
      { speaker: 'Me', text: LINES[1] },
      { speaker: 'Speaker 2', text: LINES[2] },
    ]);
    const seen = await page.evaluate(() => window.liveListSeen.map((rows) => rows.length).filter((n, i, all) => n !== all[i - 1]));
    // The rows are 600 ms apart: a page held up for longer on a busy machine shows two of them in one render,
    // which is right, so what holds is that the list grew row by row in order and did not wait for the end.
    const counts = seen.filter((n) => n > 0);
    assert.equal(counts.at(-1), 3);
    assert.ok(counts.length >= 2 && counts.every((n, i) => i === 0 || n > counts[i - 1]), `rows shown as they arrived: ${counts}`);
    assert.equal(await textOf(page, '#toggle-text'), 'Stop');
    assert.ok(await page.isVisible('#live-recording-title'));
    assert.equal(await textOf(page, '#live-recording-title-edit'), 'Untitled recording');
    assert.ok(await page.isHidden('#live-state'), 'the state card gives way to the transcript');
    // A live label offers naming; a microphone row never does.
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#list .paragraph-speaker'), (chip) => chip.tagName)),
      ['BUTTON', 'SPAN', 'BUTTON']);
    // Naming a live speaker: the rows take the name once the service confirmed the voice profile.
    await page.locator('#list button.paragraph-speaker').first().click();
    await answerNameDialog(page, 'Ada');
    await waitFor(() => paragraphs(page, '#list'), (rows) => rows[0].speaker === 'Ada', 'the named live speaker');
    assert.deepEqual((await paragraphs(page, '#list')).map((row) => row.speaker), ['Ada', 'Me', 'Speaker 2']);

    await page.click('#toggle');
    // The saved recording opens on its Summary panel once the host has stored it.
    await page.waitForSelector('body.tab-history.history-detail', { timeout: scaled(30_000) });
    assert.equal(await page.getAttribute('#meeting-tab-summary', 'aria-selected'), 'true');
    await page.click('#meeting-tab-transcript');
    // The panel fills once the saved transcript has been read.
    await waitFor(() => paragraphs(page, '#meeting-panel-transcript'), (rows) => rows.length === LINES.length, 'the saved transcript');
    assert.deepEqual((await paragraphs(page, '#meeting-panel-transcript')).map((row) => row.text), LINES);
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle after finishing');

    // And it is in the Meetings list, from where it opens again.
    await page.click('.meeting-back');
    await waitFor(() => sessionTitles(page), (titles) => titles.length === 1, 'the saved recording in the list');
    await openFromList(page, 'Untitled recording');
    assert.deepEqual((await paragraphs(page, '#meeting-panel-transcript')).map((row) => row.speaker), ['Ada', 'Me', 'Speaker 2']);
  });
});

describe('a long saved transcript', () => {
  const ROWS = 3000;
  let app;
  let page;
  let id;
  before(async () => {
    app = await startRecordingApp({ viewport: { width: 1280, height: 800 } });
    page = app.page;
    id = seedRecordingRows(app.database, { startedAt: Math.floor(Date.now() / 1000) - 7200, title: 'Long review', rows: ROWS });
    await page.click('#tabs [data-tab="history"]');
    await openFromList(page, 'Long review');
  });
  after(async () => app?.close());

  // Where the page stands: paragraphs in the document, the current match and the marked paragraph, and
  // whether each of those is inside the scroller's viewport.
  const view = () => page.evaluate(() => {
    const scroller = document.getElementById('scroll').getBoundingClientRect();
    const inView = (element) => {
      if (!element) return null;
      const box = element.getBoundingClientRect();
      return box.bottom > scroller.top && box.top < scroller.bottom;
    };
    const current = document.querySelector('mark.current-match');
    const target = document.querySelector('.summary-target, .search-relevant');
    return {
      inDocument: document.querySelectorAll('#meeting-panel-transcript .transcript-paragraph').length,
      count: document.querySelector('.transcript-find-count')?.textContent ?? '',
      current: current ? current.closest('.transcript-paragraph').querySelector('.paragraph-text').textContent : null,
      currentInView: inView(current),
      target: target ? target.querySelector('.paragraph-text').textContent : null,
      targetInView: inView(target),
      busy: document.querySelector('#meeting-panel-transcript')?.getAttribute('aria-busy') === 'true',
    };
  });
  const rowText = (i) => `Generated row ${i}: a sentence of ordinary length about the quarterly plan and its open questions.`;
  const scrollTo = (fraction) => page.evaluate(async (at) => {
    const scroller = document.getElementById('scroll');
    scroller.scrollTop = (scroller.scrollHeight - scroller.clientHeight) * at;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  }, fraction);

  test('find reaches paragraphs that are not in the document, in both directions', { timeout: TEST_TIMEOUT_MS }, async () => {
    const opened = await view();
    assert.ok(opened.inDocument > 0 && opened.inDocument < 200, `only the stretch near the viewport is built (${opened.inDocument})`);
    // The first page is painted while the rest is read; then the scroll height is that of every paragraph.
    await waitFor(() => page.evaluate(() => document.getElementById('scroll').scrollHeight), (height) => height > ROWS * 40, 'every row read');

    await page.click('.meeting-find-toggle');
    await page.fill('#transcript-find-input', 'row 2999:');
    assert.deepEqual(await view().then(({ count, current, currentInView }) => ({ count, current, currentInView })),
      { count: '1 of 1', current: rowText(2999), currentInView: true });

    await page.fill('#transcript-find-input', 'QUARTERLY');
    assert.equal((await view()).current, rowText(0));
    await page.press('#transcript-find-input', 'Shift+Enter');
    assert.deepEqual(await view().then(({ count, current, currentInView }) => ({ count, current, currentInView })),
      { count: `${ROWS} of ${ROWS}`, current: rowText(ROWS - 1), currentInView: true }, 'wraps back to the last paragraph');

    // Scrolled away and back, a paragraph still shows the marks of the query in force.
    await scrollTo(0);
    await scrollTo(1);
    assert.equal(await page.locator('mark.current-match').count(), 1);
    assert.ok(await page.evaluate(() => Array.from(document.querySelectorAll('#meeting-panel-transcript .paragraph-text'))
      .every((text) => text.querySelector('mark.search-match'))), 'every paragraph in the document marks "quarterly"');
    await page.press('#transcript-find-input', 'Escape');
    await scrollTo(0);
    assert.equal(await page.locator('#meeting-panel-transcript mark').count(), 0, 'Escape removes the marks of every paragraph');

    // The same for a person who asked for reduced motion.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    try {
      await page.click('.meeting-find-toggle');
      await page.fill('#transcript-find-input', 'row 2999:');
      assert.deepEqual(await view().then(({ count, current, currentInView }) => ({ count, current, currentInView })),
        { count: '1 of 1', current: rowText(2999), currentInView: true }, 'reduced motion');
      await page.press('#transcript-find-input', 'Escape');
      await scrollTo(0);
    } finally {
      await page.emulateMedia({ reducedMotion: null });
    }
  });

  test('a paragraph far down is edited and a speaker renamed from there; the page returns to it', { timeout: TEST_TIMEOUT_MS }, async () => {
    await waitFor(() => page.evaluate(() => document.getElementById('scroll').scrollHeight), (height) => height > ROWS * 40, 'every row read');
    await scrollTo(0.6);
    // The first paragraph of Speaker 2 inside the viewport.
    const row = await page.evaluate(() => {
      const view = document.getElementById('scroll').getBoundingClientRect();
      const item = Array.from(document.querySelectorAll('#meeting-panel-transcript .transcript-paragraph')).find((paragraph) => {
        const box = paragraph.getBoundingClientRect();
        return box.top > view.top + 80 && box.bottom < view.bottom && paragraph.querySelector('button.paragraph-speaker')?.textContent === 'Speaker 2';
      });
      return Number(/row (\d+):/.exec(item.querySelector('.paragraph-text').textContent)[1]);
    });
    assert.ok(row > ROWS / 2, `a paragraph from the second half (${row})`);
    const target = page.locator('#meeting-panel-transcript .transcript-paragraph', { hasText: `Generated row ${row}:` });
    await openParagraphEditor(target);
    await target.locator('textarea').fill(`Edited row ${row}: the plan moved.`);
    await target.locator('.dialog-save').click();
    await waitFor(() => page.locator('.transcript-edit-notice').allTextContents(),
      (texts) => texts[0] === 'Paragraph updated. The summary will be written again.', 'the edit notice');
    assert.equal(sql(app.database, `SELECT text FROM utterances WHERE stable_id = 'gen-${row}';`).trim(), `Edited row ${row}: the plan moved.`);
    const edited = page.locator('#meeting-panel-transcript .paragraph-text', { hasText: `Edited row ${row}:` });
    await edited.waitFor({ timeout: scaled(10_000) });
    assert.ok(await edited.isVisible(), 'the repainted page is back at the edited paragraph');

    await page.locator('#meeting-panel-transcript .transcript-paragraph', { hasText: `Edited row ${row}:` }).locator('button.paragraph-speaker').click();
    assert.equal(await textOf(page, '#name-dialog-title'), 'Name Speaker 2');
    await answerNameDialog(page, 'Bea');
    await waitFor(() => page.locator('#meeting-panel-transcript button.paragraph-speaker', { hasText: 'Bea' }).count(), (n) => n > 0, 'the new name on screen');
    assert.equal(sql(app.database, `SELECT COUNT(*) FROM utterances WHERE session_id = ${id} AND speaker = 'Bea';`).trim(), String(ROWS / 4));
    await waitFor(() => page.locator('#meeting-panel-transcript .paragraph-text', { hasText: `Edited row ${row}:` }).isVisible(),
      Boolean, 'back at the same place once every row is read again');
  });

  test('a moment far down is revealed, from a search and from a summary reference', { timeout: TEST_TIMEOUT_MS }, async () => {
    // Row i spans [4000 i, 4000 i + 3500].
    await page.evaluate((sessionId) => CorvaluneApp.transcriptView.showSession(sessionId, 'Long review', 2500 * 4000 + 100), id);
    await waitFor(view, (state) => state.target === rowText(2500) && state.targetInView && !state.busy,
      'the paragraph at the moment, every row read');
    await page.evaluate(() => CorvaluneApp.transcriptView.revealTranscriptRow(10 * 4000 + 50));
    await waitFor(view, (state) => state.target === rowText(10) && state.targetInView, 'the referenced paragraph in view');
    assert.equal(await page.locator('.summary-target').count(), 1, 'one passage is marked at a time');
  });

  test('a search hit shows its paragraph from the rows around it while the rest is read', { timeout: TEST_TIMEOUT_MS }, async () => {
    // The moment of row 1500, and the page as it stood when the paragraph was first marked.
    const first = await page.evaluate((sessionId) => new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        const target = document.querySelector('#meeting-panel-transcript .search-relevant');
        if (!target) return;
        observer.disconnect();
        resolve({
          text: target.querySelector('.paragraph-text').textContent,
          busy: document.getElementById('meeting-panel-transcript').getAttribute('aria-busy') === 'true',
          height: document.getElementById('scroll').scrollHeight,
        });
      });
      observer.observe(document.getElementById('history'), { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
      CorvaluneApp.transcriptView.showSession(sessionId, 'Long review', 1500 * 4000 + 100);
    }), id);
    assert.equal(first.text, rowText(1500));
    assert.equal(first.busy, true, 'marked before every row was read');
    await waitFor(view, (state) => state.target === rowText(1500) && state.targetInView && !state.busy,
      'the same paragraph in view once every row is read');
    const whole = await page.evaluate(() => document.getElementById('scroll').scrollHeight);
    assert.ok(first.height * 4 < whole, `first shown with ${first.height} px of ${whole}`);
  });

  test('an open paragraph editor keeps what was typed, and the focus, when the recording is painted again', { timeout: TEST_TIMEOUT_MS }, async () => {
    await scrollTo(0.3);
    const row = await page.evaluate(() => {
      const view = document.getElementById('scroll').getBoundingClientRect();
      const item = Array.from(document.querySelectorAll('#meeting-panel-transcript .transcript-paragraph')).find((paragraph) => {
        const box = paragraph.getBoundingClientRect();
        return box.top > view.top + 80 && box.bottom < view.bottom && paragraph.querySelector('button.paragraph-speaker')?.textContent === 'Speaker 1';
      });
      return Number(/row (\d+):/.exec(item.querySelector('.paragraph-text').textContent)[1]);
    });
    assert.ok(row > 120, `a paragraph beyond the first page read (${row})`);
    const target = page.locator('#meeting-panel-transcript .transcript-paragraph', { hasText: `Generated row ${row}:` });
    await openParagraphEditor(target);
    await target.locator('textarea').fill(`Row ${row}, half corrected`);
    const editor = page.locator('#meeting-panel-transcript textarea');
    const repaint = () => page.evaluate((sessionId) => CorvaluneApp.transcriptView.showSession(sessionId, 'Long review'), id);

    // What a correction elsewhere or the indexer's news does: the recording painted anew from its first page.
    await repaint();
    assert.equal(await editor.count(), 1);
    assert.equal(await editor.inputValue(), `Row ${row}, half corrected`);
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'TEXTAREA', 'the field keeps the focus');
    await page.keyboard.type(' and done');
    assert.equal(await editor.inputValue(), `Row ${row}, half corrected and done`, 'typing goes on at the caret');

    // Scrolled away and back, then painted again: still open with the text.
    await scrollTo(0.9);
    await repaint();
    await scrollTo(0.3);
    await waitFor(() => editor.count(), (n) => n === 1, 'the editor back in the document');
    assert.equal(await editor.inputValue(), `Row ${row}, half corrected and done`);

    // Cancelled, it stays closed across the next paint.
    await editor.press('Escape');
    await repaint();
    assert.equal(await editor.count(), 0);
    assert.equal(sql(app.database, `SELECT text FROM utterances WHERE stable_id = 'gen-${row}';`).trim(), rowText(row), 'nothing was saved');
  });
});

describe('the built-in demo meeting', () => {
  let app;
  before(async () => {
    // No scenario: the stand-in plays its demo meeting (about 25 s), four times faster.
    app = await startRecordingApp({ env: { CORVALUNE_CAPTURE_SPEED: '4' } });
  });
  after(async () => app?.close());

  test('records, takes the revised line in place and saves with no error', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    const revised = 'Scripted demo line 3 (revised): the build is green, and the installer is signed.';
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    await page.waitForSelector('body.tab-live');
    const live = await waitFor(() => paragraphs(page, '#list'), (rows) => rows.length === 6, 'the six demo lines');
    assert.equal(live[2].text, revised, 'the revision replaced line 3 where it stood');
    assert.equal(live.filter((row) => row.text.startsWith('Scripted demo line 3')).length, 1);
    assert.equal(await textOf(page, '#toggle-text'), 'Stop', 'still recording, not failed');

    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: scaled(30_000) });
    await page.click('#meeting-tab-transcript');
    const saved = (await paragraphs(page, '#meeting-panel-transcript')).map((row) => row.text);
    assert.equal(saved.length, 6);
    assert.equal(saved[2], revised);
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle after saving');
    assert.equal(sql(app.database, 'SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL;').trim(), '1');
    assert.equal(sql(app.database, "SELECT text FROM utterances WHERE stable_id = 'demo-system-3';").trim(), revised);
  });
});

describe('a refused start', () => {
  let app;
  before(async () => {
    app = await startRecordingApp({
      env: {
        CORVALUNE_CAPTURE_SCENARIO: path.join(here, '..', 'support', 'scenarios', 'refused_listen.jsonl'),
        CORVALUNE_CAPTURE_SPEED: '1000',
      },
    });
  });
  after(async () => app?.close());

  test('ends the wait as soon as the host counts the refusal, without the time-out', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    const startedAt = Date.now();
    await page.click('#toggle');
    await waitFor(() => page.evaluate(() => ({
      text: document.getElementById('toggle-text').textContent,
      disabled: document.getElementById('toggle').disabled,
    })), (toggle) => toggle.text === 'Record meeting' && !toggle.disabled, 'the toggle usable again');
    assert.ok(Date.now() - startedAt < 15_000, 'the 15 s client time-out did not have to fire');
  });
});

describe('saved recordings', () => {
  let app;
  let page;
  before(async () => {
    app = await startRecordingApp();
    page = app.page;
  });
  after(async () => app?.close());

  test('corrections to a saved transcript are stored and read back after a reload', { timeout: TEST_TIMEOUT_MS }, async () => {
    const now = Math.floor(Date.now() / 1000);
    seedRecordings(app.database, [{
      startedAt: now - 3600,
      title: 'Budget review',
      rows: [
        { stableId: 'r1', speaker: 'S1', text: 'We shipped the importer last week.', startMs: 0, endMs: 2000 },
        { stableId: 'r2', speaker: 'S1', text: 'The colour palette is next.', startMs: 2500, endMs: 4000 },
        { stableId: 'r3', source: 'microphone', speaker: null, text: 'I will check the colour contrast.', startMs: 5000, endMs: 7000 },
        { stableId: 'r4', speaker: 'S2', text: 'Colour tokens land on Friday.', startMs: 8000, endMs: 9000 },
      ],
    }]);
    await page.click('#tabs [data-tab="history"]');
    await waitFor(() => sessionTitles(page), (titles) => titles.includes('Budget review'), 'the seeded recording');
    await openFromList(page, 'Budget review');
    assert.deepEqual(await paragraphs(page, '#meeting-panel-transcript'), [
      { speaker: 'Speaker 1', text: 'We shipped the importer last week. The colour palette is next.' },
      { speaker: 'Me', text: 'I will check the colour contrast.' },
      { speaker: 'Speaker 2', text: 'Colour tokens land on Friday.' },
    ]);

    // Rename a speaker label everywhere.
    await page.click('#meeting-panel-transcript button.paragraph-speaker >> text=Speaker 1');
    assert.equal(await textOf(page, '#name-dialog-title'), 'Name Speaker 1');
    assert.equal(await page.inputValue('#name-input'), 'S1');
    await answerNameDialog(page, 'Ada');
    await waitFor(() => paragraphs(page, '#meeting-panel-transcript'), (rows) => rows[0]?.speaker === 'Ada', 'the renamed speaker');

    // Edit a paragraph joined from two stored rows; a blank edit is refused before any call.
    const first = page.locator('#meeting-panel-transcript .transcript-paragraph').first();
    await openParagraphEditor(first);
    assert.equal(await first.locator('textarea').inputValue(), 'We shipped the importer last week. The colour palette is next.');
    await first.locator('textarea').fill('   ');
    await first.locator('.dialog-save').click();
    assert.equal(await textOf(page, '#label'), 'Edit paragraph failed · A paragraph cannot be empty.');
    await first.locator('textarea').fill('We shipped the importer on Monday. The colour palette is next.');
    await first.locator('.dialog-save').click();
    await waitFor(() => page.locator('.transcript-edit-notice').allTextContents(),
      (texts) => texts[0] === 'Paragraph updated. The summary will be written again.', 'the edit notice');
    assert.equal(sql(app.database, "SELECT COUNT(*) FROM utterances WHERE stable_id IN ('r1', 'r2');").trim(), '1',
      'the two rows of the paragraph became one');

    // Replace a word: exact and case-sensitive, so "Colour" stays; blank replacement refused.
    await page.click('.meeting-more-button');
    await page.click('.meeting-replace');
    await page.fill('#replace-find', 'colour');
    await page.fill('#replace-with', '   ');
    await page.click('#replace-dialog button[value="save"]');
    await waitFor(() => textOf(page, '#label'), (line) => line === 'Replace text failed · Enter the text to find and its replacement.',
      'the refusal of a blank replacement');
    // A busy browser draws its frames late: the field the person picks and types in keeps what they type,
    // whenever the next frame comes.
    await holdFrames(page);
    await page.click('.meeting-more-button');
    await page.click('.meeting-replace');
    await page.click('#replace-with');
    await releaseFrames(page);
    await page.keyboard.type('color');
    await page.fill('#replace-find', 'colour');
    assert.deepEqual(await page.evaluate(() => ['replace-find', 'replace-with'].map((id) => document.getElementById(id).value)),
      ['colour', 'color']);
    await page.click('#replace-dialog button[value="save"]');
    await waitFor(() => page.locator('.transcript-edit-notice').allTextContents(),
      (texts) => texts[0] === 'Replaced in 2 paragraphs.', 'the replace notice');
    assert.equal(await page.getAttribute('#meeting-tab-transcript', 'aria-selected'), 'true', 'the repaint keeps the panel');

    // Labels: whitespace collapsed, a case-only duplicate ignored, one removed again.
    for (const typed of ['  Client   Alpha  ', 'client alpha', 'Draft']) {
      await page.click('.session-label-add');
      await answerNameDialog(page, typed);
    }
    const labels = () => page.locator('.session-labels-bar .session-label-chip > span').allTextContents();
    await waitFor(labels, (list) => list.length === 2, 'two labels');
    assert.deepEqual(await labels(), ['Client Alpha', 'Draft']);
    await page.click('.session-label-remove[aria-label="Remove the label Draft"]');
    await waitFor(labels, (list) => list.length === 1, 'one label left');

    // Find in the transcript: literal and case-insensitive, stepping through the marks.
    await page.click('.meeting-find-toggle');
    await page.fill('#transcript-find-input', 'COLOR');
    assert.equal(await textOf(page, '.transcript-find-count'), '1 of 2');
    await page.press('#transcript-find-input', 'Enter');
    assert.equal(await textOf(page, '.transcript-find-count'), '2 of 2');
    await page.press('#transcript-find-input', 'Enter');
    assert.equal(await textOf(page, '.transcript-find-count'), '1 of 2', 'wraps around');
    assert.equal(await page.locator('mark.current-match').count(), 1);

    // Everything above was stored: read it back after a reload.
    await page.reload();
    await revealed(page);
    await waitFor(() => sessionTitles(page), (titles) => titles.includes('Budget review'), 'the list after a reload');
    assert.deepEqual(await page.locator('#history .session .session-label').allTextContents(), ['Client Alpha']);
    await openFromList(page, 'Budget review');
    assert.deepEqual(await paragraphs(page, '#meeting-panel-transcript'), [
      { speaker: 'Ada', text: 'We shipped the importer on Monday. The color palette is next.' },
      { speaker: 'Me', text: 'I will check the color contrast.' },
      { speaker: 'Speaker 2', text: 'Colour tokens land on Friday.' },
    ]);
    assert.deepEqual(await labels(), ['Client Alpha']);
    await page.keyboard.press('Control+F');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'transcript-find-input');
    await page.fill('#transcript-find-input', 'color');
    assert.equal(await textOf(page, '.transcript-find-count'), '1 of 2');
    await page.keyboard.press('Escape');

    // The microphone's paragraph has no speaker to name, and its pencil is reached by the keyboard all the same;
    // Escape gives the focus back to it.
    const saved = page.locator('#meeting-panel-transcript .transcript-paragraph');
    await openNextEditorByKeyboard(page, saved.nth(0), saved.nth(1));
    assert.equal(await saved.nth(1).locator('textarea').inputValue(), 'I will check the color contrast.');
    await page.keyboard.press('Escape');
    await saved.nth(1).locator('.paragraph-edit:focus').waitFor();
  });

  test('the title is renamed in place; an empty name is refused in the field', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.click('.transcript-title');
    await page.fill('.transcript-title-input', '  ');
    await page.press('.transcript-title-input', 'Enter');
    assert.equal(await textOf(page, '.field-message'), 'A session name cannot be empty.');
    await page.fill('.transcript-title-input', 'Budget review, final');
    await page.press('.transcript-title-input', 'Enter');
    await waitFor(() => textOf(page, '.transcript-title'), (title) => title === 'Budget review, final', 'the new title');
    assert.equal(await page.getAttribute('#meeting-tab-transcript', 'aria-selected'), 'true', 'reopening keeps the Transcript panel');
    assert.equal(sql(app.database, "SELECT title FROM sessions WHERE title LIKE 'Budget%';").trim(), 'Budget review, final');
  });

  test('the pager reaches recordings that share the last row\'s second, and a month shows all of its recordings', { timeout: TEST_TIMEOUT_MS }, async () => {
    sql(app.database, 'DELETE FROM sessions;');
    const base = Math.floor(Date.now() / 1000) - 86_400;
    const pager = [];
    // 28 recordings a minute apart, then 5 in one second: the first page of 30 ends inside that second.
    for (let i = 0; i < 28; i += 1) pager.push({ startedAt: base - i * 60, title: `Pager ${String(i + 1).padStart(2, '0')}` });
    for (let i = 0; i < 5; i += 1) pager.push({ startedAt: base - 28 * 60, title: `Shared ${i + 1}` });
    const month = [];
    const march = Math.floor(Date.UTC(2024, 2, 15, 12) / 1000);
    for (let i = 0; i < 205; i += 1) month.push({ startedAt: march + i * 60, title: `March ${i + 1}` });
    seedRecordings(app.database, [...pager, ...month].map((recording) => ({ ...recording, rows: [{ text: 'A line.' }] })));

    await page.click('#tabs [data-tab="history"]');
    await waitFor(() => sessionTitles(page), (titles) => titles.length === 30 && titles[0] === 'Pager 01', 'the first page');
    const firstPage = await sessionTitles(page);
    assert.equal(await page.locator('.history-pager button', { hasText: 'Newer recordings' }).count(), 0);
    await page.click('.history-pager button >> text=Older recordings');
    await waitFor(() => sessionTitles(page), (titles) => titles[0] !== 'Pager 01', 'the second page');
    const secondPage = await sessionTitles(page);
    const shared = [...firstPage, ...secondPage].filter((title) => title.startsWith('Shared'));
    assert.deepEqual(shared.sort(), ['Shared 1', 'Shared 2', 'Shared 3', 'Shared 4', 'Shared 5'], 'no recording of the shared second is skipped or repeated');
    assert.equal(new Set([...firstPage, ...secondPage]).size, firstPage.length + secondPage.length);
    await page.click('.history-pager button >> text=Newer recordings');
    await waitFor(() => sessionTitles(page), (titles) => titles[0] === 'Pager 01', 'back on the first page');

    const monthValue = await page.evaluate(() => Array.from(document.querySelectorAll('#history-month-filter option'))
      .find((option) => /\(205\)$/.test(option.textContent))?.value);
    assert.equal(monthValue, '2024-3');
    await page.selectOption('#history-month-filter', monthValue);
    await waitFor(() => sessionTitles(page), (titles) => titles.length === 205, 'every recording of the month');
    assert.equal(await page.locator('.history-pager').count(), 0, 'a month has no pager');
    await page.selectOption('#history-month-filter', '');
    await waitFor(() => sessionTitles(page), (titles) => titles.length === 30, 'the newest page again');
  });

  test('search in Meetings finds a word of a saved transcript', { timeout: TEST_TIMEOUT_MS }, async () => {
    const storageState = () => page.evaluate(() => window.__CORVALUNE__.invoke('storage_state'));
    assert.equal((await storageState()).search_available, true, 'the transcript search worker runs');
    const [target] = seedRecordings(app.database, [{
      startedAt: Math.floor(Date.now() / 1000) - 60,
      title: 'Search target',
      rows: [{ text: 'The pelican review moves to Friday.' }],
    }]);
    await indexSeeded(page, app.database, target);
    await page.click('#tabs [data-tab="history"]');
    await page.click('#meeting-search-toggle');
    await waitFor(() => page.isEnabled('#search'), Boolean, 'the search field once the index is ready', scaled(60_000));
    await page.fill('#search', 'pelican');
    // The exact match comes first; passages related by the embedding (if any) follow in their own group.
    await waitFor(() => page.locator('.search-session-title').allTextContents(),
      (titles) => titles[0] === 'Search target', 'the search results');
    assert.match(await textOf(page, '.search-results-summary'), /^\d+ results? in \d+ recordings?$/);
    assert.equal(await page.locator('.search-hit mark.search-match').first().textContent(), 'pelican');
    await page.locator('.search-hit').first().click();
    await page.waitForSelector('body.history-detail');
    assert.equal(await page.getAttribute('.meeting-back', 'aria-label'), 'Back to results');
  });

  test('a direction control in a name reorders only that name', { timeout: TEST_TIMEOUT_MS }, async () => {
    // U+202E (right-to-left override) in one speaker's name; the names are listed in byte order, so the
    // other name follows it in the same line.
    seedRecordings(app.database, [{
      startedAt: Math.floor(Date.now() / 1000) + 3600,
      title: '\u202EReversed title',
      rows: [{ text: 'A line.', speaker: 'Ada \u202EX' }, { text: 'Another line.', speaker: 'Bob Lee' }],
    }]);
    await page.reload();
    await revealed(page);
    await page.click('#tabs [data-tab="history"]');
    const row = page.locator('#history .session', { hasText: 'Bob Lee' });
    await waitFor(() => row.count(), (count) => count === 1, 'the seeded recording listed');
    // Where the first and the last letter of "Bob Lee" are drawn: left to right unless the override of
    // the name before it reaches this far. Read in one call on the row in the document at that moment:
    // the list may be drawn again meanwhile (the new recording being indexed), and a replaced row has
    // no place on the page.
    const drawn = await waitFor(() => page.evaluate(() => {
      const row = [...document.querySelectorAll('#history .session')]
        .find((element) => element.textContent.includes('Bob Lee'));
      const node = row?.querySelector('.session-with')?.firstChild;
      if (!node) return null;
      const box = (index) => {
        const range = document.createRange();
        range.setStart(node, index);
        range.setEnd(node, index + 1);
        return range.getBoundingClientRect();
      };
      const at = node.textContent.indexOf('Bob Lee');
      const first = box(at);
      const last = box(at + 'Bob Lee'.length - 1);
      return {
        first: first.left,
        last: last.left,
        drawn: first.width > 0 && last.width > 0,
        titleBidi: getComputedStyle(row.querySelector('.session-title')).unicodeBidi,
      };
    }), (result) => result?.drawn, 'the row of "Bob Lee" drawn on the page');
    assert.ok(drawn.first < drawn.last, `"Bob Lee" is drawn reversed: ${JSON.stringify(drawn)}`);
    assert.equal(drawn.titleBidi, 'isolate');
  });

  test('the Live page paints the states the host reports', { timeout: TEST_TIMEOUT_MS }, async () => {
    // Snapshots rendered directly: the error and interruption states cannot be produced on demand.
    const painted = await page.evaluate(() => {
      const { render } = CorvaluneApp.liveView;
      // Only the paragraphs near the viewport of a shown list are in the document.
      CorvaluneApp.switchTab('live');
      const read = () => ({
        status: document.getElementById('label').textContent,
        toggle: document.getElementById('toggle-text').textContent,
        disabled: document.getElementById('toggle').disabled,
        card: document.getElementById('live-state').hidden ? null : {
          title: document.getElementById('live-state-title').textContent,
          message: document.getElementById('live-state-message').textContent,
          inline: document.getElementById('live-state').classList.contains('is-inline'),
        },
        chips: Array.from(document.querySelectorAll('#list .paragraph-speaker'), (chip) => `${chip.tagName}:${chip.textContent}`),
        stats: document.getElementById('stats').textContent,
      });
      const base = { phase: 'ready', diarization_state: 'ready', speaker_profiles_state: 'idle', label: 'Ready', transcript_rev: 1 };
      const rows = [
        { id: 'a', source: 'system', speaker: 'S01', text: 'one', start_ms: 0, end_ms: 10 },
        { id: 'b', source: 'system', speaker: 'S10', text: 'two', start_ms: 20, end_ms: 30 },
        { id: 'c', source: 'microphone', speaker: 'Me', text: 'three', start_ms: 40, end_ms: 50 },
      ];
      const out = {};
      render({ ...base });
      out.ready = read();
      render({ ...base, phase: 'listening', finalizing: true, error: 'Saving the transcript failed: disk full', transcript_rev: 2 });
      out.errorWhileFinalizing = read();
      render({ ...base, phase: 'listening', utterances: rows, transcript_rev: 3,
        metrics: { asr_ms: 12.4, system_backlog_ms: 99, microphone_backlog_ms: 40, engine_rss_mb: 512, host_rss_mb: 512 } });
      out.listening = read();
      render({ ...base, phase: 'listening', utterances: rows, transcript_rev: 3, metrics: { microphone_backlog_ms: 100 } });
      out.lag = read().stats;
      render({ ...base, phase: 'error', error: '', recording_failed: true, utterances: rows, transcript_rev: 4 });
      out.failedWithRows = read();
      render({ ...base });
      return out;
    });
    assert.deepEqual(painted.ready, {
      status: 'Ready', toggle: 'Record meeting', disabled: false,
      card: { title: 'Ready to transcribe', message: 'Listen captures computer audio and your microphone on this device.', inline: false },
      chips: [], stats: '',
    });
    assert.equal(painted.errorWhileFinalizing.status, 'Saving the transcript failed: disk full', 'the error wins over the finalizing text');
    assert.match(painted.errorWhileFinalizing.toggle, /^Finalizing · \d+s$/);
    assert.equal(painted.errorWhileFinalizing.disabled, true);
    assert.deepEqual(painted.listening.chips, ['SPAN:Speaker 01', 'BUTTON:Speaker 10', 'SPAN:Me'], 'S01 offers no naming, S10 does, a microphone row never');
    assert.equal(painted.listening.stats, 'asr 12ms · rss 1.0GB', 'a backlog under 100 ms is not shown');
    assert.equal(painted.lag, 'audio lag 100ms');
    assert.deepEqual(painted.failedWithRows.card, {
      title: 'Recording stopped unexpectedly',
      message: 'The transcript up to this point was saved to Meetings. Retry when you are ready.',
      inline: true,
    });
    assert.equal(painted.failedWithRows.toggle, 'Unavailable');
  });

  test('a new or revised live row touches only its own paragraph', { timeout: TEST_TIMEOUT_MS }, async () => {
    const changes = await page.evaluate(() => {
      const { render } = CorvaluneApp.liveView;
      CorvaluneApp.switchTab('live');
      const list = document.getElementById('list');
      const paragraphs = () => Array.from(list.querySelectorAll(':scope > .transcript-paragraph'));
      const row = (i, text, speaker = `S${(i % 2) + 1}`) => ({ id: `system:${i}`, source: 'system', speaker, text, start_ms: i * 5000, end_ms: i * 5000 + 3000 });
      const base = { phase: 'listening', diarization_state: 'ready', speaker_profiles_state: 'idle', label: 'Listening' };
      const rows = [row(0, 'First line.'), row(1, 'Second line.'), row(2, 'Third line.')];
      const texts = () => Array.from(list.querySelectorAll('.paragraph-text'), (p) => p.textContent);
      const step = (snapshot) => {
        const before = paragraphs();
        const records = [];
        const observer = new MutationObserver((found) => records.push(...found));
        observer.observe(list, { childList: true, subtree: true, characterData: true });
        render(snapshot);
        records.push(...observer.takeRecords());
        observer.disconnect();
        const after = paragraphs();
        return {
          texts: texts(),
          kept: after.map((element) => before.includes(element)),
          added: records.reduce((n, record) => n + record.addedNodes.length, 0),
          removed: records.reduce((n, record) => n + record.removedNodes.length, 0),
        };
      };
      render({ ...base, utterances: [], transcript_rev: 100 });
      const out = {};
      out.first = step({ ...base, utterances: rows, transcript_rev: 101 });
      out.appended = step({ ...base, utterances: [...rows, row(3, 'Fourth line.')], transcript_rev: 102 });
      out.revised = step({ ...base, utterances: [rows[0], row(1, 'Second line (revised).'), rows[2], row(3, 'Fourth line.')], transcript_rev: 103 });
      out.levelsOnly = step({ ...base, utterances: [rows[0], row(1, 'Second line (revised).'), rows[2], row(3, 'Fourth line.')], transcript_rev: 103, system_level: 0.2 });
      // A row that joins the last paragraph, then a microphone row that overlaps three earlier rows: the
      // list must read as the timeline functions make it from every row at once.
      const joined = { id: 'system:4', source: 'system', speaker: 'S2', text: 'Joined.', start_ms: 18200, end_ms: 19000 };
      const mine = { id: 'microphone:0', source: 'microphone', speaker: 'Me', text: 'Mine.', start_ms: 12000, end_ms: 20000 };
      const all = [rows[0], row(1, 'Second line (revised).'), rows[2], row(3, 'Fourth line.'), joined, mine];
      out.joined = step({ ...base, utterances: all.slice(0, 5), transcript_rev: 104 });
      out.overlapped = step({ ...base, utterances: all, transcript_rev: 105 });
      out.overlapped.classes = paragraphs().map((item) => item.classList.contains('cross-source-overlap'));
      const T = window.CorvaluneApp.timeline;
      const whole = T.coalescedUtterances(T.withCrossSourceOverlap(all), (r) => `${r.source}:${r.speaker}`);
      out.expected = { texts: whole.map((p) => p.text), classes: whole.map((p) => p._crossSourceOverlap) };
      render({ phase: 'ready', diarization_state: 'ready', speaker_profiles_state: 'idle', label: 'Ready', transcript_rev: 106 });
      return out;
    });
    assert.deepEqual(changes.first.texts, ['First line.', 'Second line.', 'Third line.']);
    assert.deepEqual(changes.appended, {
      texts: ['First line.', 'Second line.', 'Third line.', 'Fourth line.'], kept: [true, true, true, false], added: 1, removed: 0,
    });
    assert.deepEqual(changes.revised, {
      texts: ['First line.', 'Second line (revised).', 'Third line.', 'Fourth line.'], kept: [true, false, true, true], added: 1, removed: 1,
    });
    assert.deepEqual(changes.levelsOnly, { texts: changes.revised.texts, kept: [true, true, true, true], added: 0, removed: 0 });
    assert.deepEqual(changes.joined.kept, [true, true, true, false], 'the joined row rebuilds the last paragraph only');
    assert.equal(changes.joined.texts[3], 'Fourth line. Joined.');
    assert.deepEqual({ texts: changes.overlapped.texts, classes: changes.overlapped.classes }, changes.expected);
    assert.deepEqual(changes.overlapped.kept, [true, true, false, false, false], 'the paragraphs whose overlap changed, and the new one');
  });

  test('the device refresh of the Settings tab and a refused naming reach the error line only when they fail', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.evaluate(() => { document.getElementById('label').textContent = ''; });
    await page.click('#tabs [data-tab="settings"]');
    assert.deepEqual(await page.evaluate(() => window.__CORVALUNE__.invoke('refresh_audio_devices')), null);
    assert.doesNotMatch(await textOf(page, '#label'), /failed/);
    await page.click('[data-settings-back]');

    // A label the host's live transcript does not hold: the host's refusal is shown.
    await page.evaluate(() => {
      CorvaluneApp.switchTab('live');
      CorvaluneApp.liveView.render({
        phase: 'listening', diarization_state: 'ready', speaker_profiles_state: 'idle', label: 'Listening', transcript_rev: 200,
        utterances: [{ id: 'system:0', source: 'system', speaker: 'S1', text: 'Hello there.', start_ms: 0, end_ms: 900 }],
      });
    });
    await page.click('#list button.paragraph-speaker');
    await answerNameDialog(page, 'Ada');
    await waitFor(() => textOf(page, '#label'),
      (line) => line === 'Name speaker failed · That speaker is not present in the live transcript.', 'the naming refusal');
    await page.evaluate(() => CorvaluneApp.liveView.render({
      phase: 'ready', diarization_state: 'ready', speaker_profiles_state: 'idle', label: 'Ready', transcript_rev: 201,
    }));
  });

  test('the status lines act on the code of the host\'s label, not on its words', { timeout: TEST_TIMEOUT_MS }, async () => {
    const shown = await page.evaluate(() => {
      const line = () => document.getElementById('label').textContent;
      const profiles = document.getElementById('speaker-profile-status');
      const out = {};
      const loading = { phase: 'loading', diarization_state: 'loading', speaker_profiles_state: 'loading', loading_progress: 0.42 };
      CorvaluneApp.liveView.render({ ...loading, label: 'Downloading speech models…', label_code: 'downloading_speech_models', transcript_rev: 300 });
      out.download = line();
      CorvaluneApp.liveView.render({ ...loading, label: 'Downloading speech models · 50% · 100 of 200 MB', label_code: null, transcript_rev: 301 });
      out.figured = line();
      CorvaluneApp.liveView.render({ ...loading, label: 'Downloading speech models…', label_code: null, transcript_rev: 302 });
      out.uncoded = line();
      const ready = { phase: 'ready', speaker_profiles_state: 'ready', speaker_profiles: [] };
      CorvaluneApp.recordingSettings.renderSpeakerProfiles({ ...ready, speaker_profiles_label: 'Voice annotation ready', speaker_profiles_label_code: 'voice_annotation_ready' });
      out.readyHidden = profiles.hidden;
      CorvaluneApp.recordingSettings.renderSpeakerProfiles({ ...ready, speaker_profiles_label: 'Two voices on file', speaker_profiles_label_code: null });
      out.ownWords = profiles.hidden ? null : profiles.textContent;
      CorvaluneApp.recordingSettings.renderSpeakerProfiles({ ...ready, speaker_profiles_label: 'Voice annotation ready', speaker_profiles_label_code: null });
      out.uncodedReady = profiles.hidden ? null : profiles.textContent;
      CorvaluneApp.liveView.render({ phase: 'ready', diarization_state: 'ready', speaker_profiles_state: 'idle', label: 'Ready', transcript_rev: 303 });
      return out;
    });
    assert.deepEqual(shown, {
      download: 'Downloading speech models… · 42%',
      figured: 'Downloading speech models · 50% · 100 of 200 MB',
      uncoded: 'Downloading speech models…',
      readyHidden: true,
      ownWords: 'Two voices on file',
      uncodedReady: 'Voice annotation ready',
    });
  });
});
