// Live translation in the real application: the stand-in's demo meeting is recorded while the built-in
// model (the stand-in's reply book) translates each finished row into Chinese. The first reply for one
// row fails once: the card shows the failure, and the next row tries that row again. The demo meeting
// revises one row after it was translated: its translation follows the revision. The summary editor
// bundle and the Markdown renderer load in the same page.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, TEST_TIMEOUT_MS } from './harness.mjs';
import { startRecordingApp, waitFor } from './recording_app.mjs';

// The demo meeting's rows in order, each version with the Chinese the scripted model gives for it.
const ROWS = [
  ['demo-system-1', 'Scripted demo line 1: welcome to the stand-in meeting; nothing here was transcribed.',
    '脚本演示第 1 行：欢迎来到替身会议；这里没有任何内容是转写出来的。'],
  ['demo-microphone-2', 'Scripted demo line 2: thanks, today we walk through the release checklist.',
    '脚本演示第 2 行：谢谢，今天我们过一遍发布清单。'],
  ['demo-system-3', 'Scripted demo line 3: the build is green and the installer is signed.',
    '脚本演示第 3 行：构建已通过，安装程序已签名。'],
  ['demo-system-3', 'Scripted demo line 3 (revised): the build is green, and the installer is signed.',
    '脚本演示第 3 行（修订）：构建已通过，而且安装程序已签名。'],
  ['demo-system-4', 'Scripted demo line 4: the documentation still needs the new screenshots.',
    '脚本演示第 4 行：文档仍然需要新的截图。'],
  ['demo-microphone-5', 'Scripted demo line 5: I will take the screenshots by Friday.',
    '脚本演示第 5 行：我会在周五前完成截图。'],
  ['demo-system-6', 'Scripted demo line 6: great, that closes the checklist for today.',
    '脚本演示第 6 行：很好，今天的清单就到这里。'],
];
const FAILURE = 'Scripted translation failure.';

// One reply per batch the loop can send: every row version alone, and every two versions of different
// rows in transcript order (a batch holds one or two rows). The batch is matched by its whole message.
function replyBook() {
  const item = ([id, text]) => ({ id, text });
  const batch = (rows) => JSON.stringify({ items: rows.map(item) });
  const reply = (rows) => JSON.stringify({ translations: rows.map(([id, , zh]) => ({ id, text: zh })) });
  const replies = [
    { consumer: 'translation', user_contains: '"id":"demo-microphone-2"', error: FAILURE, times: 1 },
  ];
  ROWS.forEach((first, i) => {
    replies.push({ consumer: 'translation', user_contains: batch([first]), text: reply([first]) });
    ROWS.slice(i + 1).filter((second) => second[0] !== first[0]).forEach((second) => {
      replies.push({ consumer: 'translation', user_contains: batch([first, second]), text: reply([first, second]) });
    });
  });
  return { llm: { text: 'Built-in model ready (scripted replies).', replies } };
}

describe('live translation of a recording', () => {
  let app;
  let page;
  before(async () => {
    app = await startRecordingApp({ env: { CORVALUNE_CAPTURE_SPEED: '2' }, replies: replyBook() });
    page = app.page;
  });
  after(async () => {
    await app?.close();
  });

  test('translation follows the live rows, a revised row, and recovers from a failed reply', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    await page.evaluate(() => {
      window.translationSeen = [];
      return window.__CORVALUNE__.listen('corvalune://translation', (event) => window.translationSeen.push(event.payload));
    });
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="local-ai"]');
    await page.waitForSelector('#translation-card:not([hidden]) #translation-language:not([disabled])');
    await page.selectOption('#translation-language', 'chinese-simplified');
    await waitFor(() => page.textContent('#translation-status'),
      (text) => text === 'Chinese (Simplified) selected · final speech will be translated locally', 'the waiting card');

    await page.click('#toggle');
    await page.waitForSelector('body.tab-live');
    assert.equal(await page.textContent('#page-subtitle'),
      'Final speech translated into Chinese (Simplified); the original transcript is saved');

    const shown = () => page.evaluate(() => Array.from(document.querySelectorAll('#list .transcript-paragraph'), (item) => ({
      translation: item.querySelector('.translation-text')?.textContent ?? null,
      original: item.querySelector('.translation-original span:last-child')?.textContent ?? null,
    })));
    const finalRows = ROWS.filter((row, i) => ROWS[i + 1]?.[0] !== row[0]);
    const expected = finalRows.map(([, text, zh]) => ({ translation: zh, original: text }));
    // The whole demo meeting plays first (about 13 s at this speed), then the last rows are translated.
    await waitFor(shown, (rows) => JSON.stringify(rows) === JSON.stringify(expected), 'every row translated', 3 * DEADLINE_MS);

    // The rows can show their last translation in the event that still says the loop is busy; the
    // loop's own settled state follows it.
    await waitFor(() => page.evaluate(() => window.translationSeen.at(-1)),
      (state) => state?.status === 'ready' && state.pending === 0, 'the loop settled');
    const seen = await page.evaluate(() => window.translationSeen);
    const failed = seen.find((state) => state.status === 'error');
    assert.ok(failed, 'the failed reply was shown');
    assert.equal(failed.detail, `Local translation paused: ${FAILURE}`);
    assert.equal(failed.running, false);
    // The revised row ends translated from its revision. Its original text is translated first only when
    // the loop reaches it before the revision arrives, which depends on the machine's load.
    const sources = [...new Set(seen.map((state) => state.translations['demo-system-3']?.source_text).filter(Boolean))];
    assert.equal(sources.at(-1), ROWS[3][1]);
    assert.ok(sources.every((source) => source === ROWS[2][1] || source === ROWS[3][1]), sources.join(' | '));
  });

  test('the summary editor bundle and the Markdown renderer load in the page', { timeout: TEST_TIMEOUT_MS }, async () => {
    // The bundle is not part of the page's start: it loads on first use.
    assert.equal(await page.evaluate(() => 'summaryEditor' in window.CorvaluneApp
      || document.querySelector('script[src="editor/summary-editor.js"]') !== null), false);
    const loaded = await page.evaluate(async () => {
      const host = document.createElement('div');
      document.body.append(host);
      const summaryEditor = await window.CorvaluneApp.loadPart('summaryEditor');
      const editor = summaryEditor.createSummaryEditor({
        element: host,
        text: '## Decisions\n\n- **Ship** on Friday [#61500]\n- Docs [S2]\n\n| Owner | Task |\n| --- | --- |\n| Dana | Docs |\n',
        label: 'Edit summary',
        describeSource: (raw) => `source ${raw}`,
      });
      const chips = Array.from(host.querySelectorAll('.summary-source-chip'), (chip) => chip.textContent);
      const view = {
        markdown: editor.getMarkdown(),
        chips,
        table: host.querySelectorAll('table td, table th').length,
        role: host.querySelector('[role="textbox"]')?.getAttribute('aria-label'),
        bold: editor.chain().focus().toggleBold().run(),
      };
      host.remove();
      return new Promise((resolve) => setTimeout(() => resolve({ ...view, destroyed: editor.isDestroyed }), 50));
    });
    assert.deepEqual(loaded.chips, ['source [#61500]', 'source [S2]']);
    assert.match(loaded.markdown, /^## Decisions\n\n- \*\*Ship\*\* on Friday \[#61500\]\n- Docs \[S2\]/);
    assert.match(loaded.markdown, /\| Owner \| Task \|/);
    assert.equal(loaded.table, 4);
    assert.equal(loaded.role, 'Edit summary');
    assert.equal(loaded.bold, true);
    assert.equal(loaded.destroyed, true, 'the editor ends once its element leaves the page');

    // Hostile model text renders as text in the real page: nothing runs, no element carries a handler.
    const rendered = await page.evaluate(() => {
      window.hostileRan = false;
      const host = document.createElement('div');
      window.CorvaluneApp.markdown.renderMarkdownInto(host,
        '# <img src=x onerror="window.hostileRan=true">\n- <script>window.hostileRan=true</script> **bold**\n[x](javascript:window.hostileRan=true)');
      document.body.append(host);
      const tags = Array.from(host.querySelectorAll('*'), (node) => node.tagName.toLowerCase());
      const attributes = Array.from(host.querySelectorAll('*')).flatMap((node) => node.getAttributeNames());
      host.remove();
      return { tags, attributes };
    });
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.deepEqual(rendered.tags, ['h4', 'ul', 'li', 'strong', 'p']);
    assert.deepEqual([...new Set(rendered.attributes)], ['class']);
    assert.equal(await page.evaluate(() => window.hostileRan), false);
  });
});
