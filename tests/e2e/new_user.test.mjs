// What a new user meets in the browser UI, from the first start: the demo meeting recorded with no model
// set up (the Summary tab says why nothing is written and where to choose a model, in English and in
// Chinese), a reply book whose embeddings the search model refuses (transcript search still opens and
// says why related passages are missing), the reply book the README names for trying summaries, web
// links opened by the page itself, search results that mark only the words that found them, what the
// page remembers across launches, and what quitting and a second launch look like.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { buildDir, DEADLINE_MS, freshHome, openBrowser, openMainPage, revealed, spawnTracked, startAppInBrowser, startServing, stopServing, TEST_TIMEOUT_MS, waitInPage, withDeadline } from './harness.mjs';
import { connect } from './mcp_real_app.mjs';
import { indexSeeded, seedRecordings, sql, textOf, waitFor } from './recording_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.resolve(here, '..', '..');
const NO_MODEL = 'No local model is ready to write summaries. Choose a model in Settings › Local AI; the summary is '
  + 'written once it is ready.';
const NO_MODEL_ZH = '没有可以撰写摘要的本地模型。请在“设置 › 本地 AI”中选择模型；模型就绪后会自动撰写摘要。';
// A workflow run's reason when no model answers: the capture stand-in's own words for its missing model.
const NO_MODEL_RUN = 'The workflow could not check this meeting because no local model answered: No built-in model is '
  + 'available in the capture stand-in. To try the model-driven features, start Corvalune with the tour book (see Try it '
  + 'in the README), or use Ollama in Settings › Local AI. Choose a model in Settings › Local AI, then run the workflow '
  + 'again.';
// Nothing may reach Ollama's real address or the network.
const QUIET = { CORVALUNE_OLLAMA_URL: 'http://127.0.0.1:9', CORVALUNE_CAPTURE_SPEED: '4' };

// Records the stand-in's demo meeting through the page and waits until its page opens.
async function recordDemo(page) {
  await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting' || text === '录制会议', 'the toggle when ready');
  await page.click('#toggle');
  await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
  await page.click('#toggle');
  await page.waitForSelector('body.tab-history.history-detail', { timeout: DEADLINE_MS });
}

const savedId = (database) => Number(sql(database, 'SELECT id FROM sessions WHERE ended_at IS NOT NULL;').trim());

// Visible texts under `root` that still read as English: two Latin words in a row, leaving out product
// names and what the meeting itself said (the transcript, its speakers and its title).
async function englishLeft(page, root) {
  return page.evaluate((selector) => {
    const skipped = '.transcript-paragraph, .transcript-row, .session-title, .transcript-title, code, kbd, input, textarea, select';
    const names = /\b(Corvalune|Ollama|MCP|AI|Local AI|Gemma|Chromium|Chrome|Google Meet|Google OAuth|Microsoft Teams|Outlook\.com|Zoom|Hugging Face|README|Try it)\b/g;
    const found = [];
    const start = document.querySelector(selector);
    const walker = document.createTreeWalker(start, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!element || element.closest(skipped) || !element.checkVisibility()) continue;
      const text = node.nodeValue.replace(names, '').trim();
      if (/[A-Za-z]{2,}[\s,.:;'’-]+[A-Za-z]{2,}/.test(text)) found.push(node.nodeValue.trim());
    }
    return found;
  }, root);
}

async function switchToChinese(page) {
  if (!(await page.evaluate(() => document.body.classList.contains('tab-settings')))) await page.click('#tabs [data-tab="settings"]');
  await page.click('[data-settings-group="general"]');
  await page.selectOption('#ui-language', 'zh-CN');
  await page.waitForURL(/index\.html\?lang=zh-CN$/);
  await revealed(page);
}

describe('a new user with no model set up', () => {
  let app;
  before(async () => {
    app = await startAppInBrowser({ prefix: 'corvalune-new-user-', env: QUIET });
  });
  after(async () => {
    await app?.close();
  });

  test('the demo meeting\'s summary says why it is not written and where to choose a model, in both languages', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    const { page } = app;
    // Meetings gives the reason Settings › Calendars gives: no desktop calendar service runs here.
    await waitFor(() => textOf(page, '#upcoming-list .upcoming-empty'), (text) => (text || '').includes('Calendar is unavailable'),
      'the calendar empty state');
    assert.equal(await textOf(page, '#upcoming-list .upcoming-empty span:last-child'),
      'Calendar on this computer needs the desktop\'s calendar service, which is not running.');
    assert.equal(await textOf(page, '#upcoming-calendar-status'), '');
    await recordDemo(page);
    const id = savedId(app.database);

    // The Summary tab: no "Queued…" for ever, but the reason and the way to a model.
    await waitFor(() => textOf(page, '#meeting-panel-summary .summary-failed'), (text) => text === NO_MODEL, 'the no-model reason');
    assert.equal(await page.locator('#meeting-panel-summary [role="status"]', { hasText: 'Queued' }).count(), 0);
    const view = await page.evaluate((sessionId) => window.__CORVALUNE__.invoke('saved_session_summary', { sessionId }), id);
    assert.equal(view.scheduled, false);
    assert.equal(view.error, NO_MODEL);
    // One name for a recording without a title.
    assert.equal(await textOf(page, '#history .transcript-title'), 'Untitled recording');
    // The label dialog names the tab the labels group recordings in.
    await page.click('#history .session-label-add');
    await page.waitForSelector('#name-dialog[open]');
    assert.match(await textOf(page, '#name-dialog-hint'), /^A label groups recordings in Meetings,/);
    await page.keyboard.press('Escape');
    await waitInPage(page, () => !document.getElementById('name-dialog').open);

    // Its two buttons stand apart.
    const gap = await page.evaluate(() => {
      const [setup, prepare] = ['.summary-setup-model', '.summary-prepare']
        .map((selector) => document.querySelector(`#meeting-panel-summary ${selector}`).getBoundingClientRect());
      return prepare.top >= setup.bottom ? prepare.top - setup.bottom : prepare.left - setup.right;
    });
    assert.ok(gap >= 6, `the gap between Set up Local AI and Prepare summary: ${gap}px`);
    await page.click('#meeting-panel-summary .summary-setup-model');
    await page.waitForSelector('body.tab-settings [data-settings-group="local-ai"][aria-current="page"]');

    // The same screens in Chinese: nothing left in English, nothing waiting without a reason.
    await switchToChinese(page);
    // Back where the language was chosen.
    assert.equal(await page.evaluate(() => document.body.classList.contains('tab-settings')), true);
    await page.click('[data-settings-group="recording"]');
    await waitFor(() => page.locator('#audio-device-select option').first().textContent(), (text) => /^系统默认/.test(text), 'the microphone choice');
    await page.click('[data-settings-group="summary-templates"]');
    await waitFor(() => page.locator('#summary-template-default option').allTextContents(),
      (options) => options.length === 7 && options.every((text) => !/[A-Za-z]{2,}\s+[A-Za-z]{2,}/.test(text)), 'the templates in Chinese');
    // Settings replace the tabs in the side bar: back to Meetings as its back button does.
    await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
    // The list names the microphone's speaker as the transcript does.
    await waitFor(() => textOf(page, '#history .session-with'), (text) => text.includes('我') && !text.includes('Me'), 'the speakers in Chinese');
    await page.locator('#history .session', { hasText: '未命名录音' }).locator('.session-main').click();
    await waitFor(() => textOf(page, '#meeting-panel-summary .summary-failed'), (text) => text === NO_MODEL_ZH, 'the reason in Chinese');
    assert.deepEqual(await englishLeft(page, '#history'), []);
    // Unnamed voices are named in the window's language, as the microphone is.
    await page.click('#meeting-tab-transcript');
    const transcript = await textOf(page, '#meeting-panel-transcript');
    assert.ok(transcript.includes('说话人 1') && transcript.includes('我') && !/Speaker \d|\bMe\b/.test(transcript), transcript);
    await page.click('#meeting-tab-summary');
    await page.click('#meeting-panel-summary .summary-setup-model');
    await page.waitForSelector('body.tab-settings [data-settings-group="local-ai"][aria-current="page"]');
    await waitFor(() => englishLeft(page, '.settings-group[data-group="local-ai"]'), (left) => left.length === 0,
      'the Local AI settings without English');
    // The calendars' own status lines, in Settings and on Meetings, read in Chinese too.
    await page.click('[data-settings-group="calendars"]');
    await waitFor(() => textOf(page, '#mac-calendar-status'), (text) => text.includes('桌面的日历服务'), 'the desktop calendar\'s reason');
    await waitFor(() => englishLeft(page, '.settings-group[data-group="calendars"]'), (left) => left.length === 0,
      'the Calendars settings without English');
    // Meetings opens on its list: the open recording gives way to it once the list has arrived.
    await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
    await page.waitForSelector('.meeting-back', { state: 'detached' });
    await waitFor(() => textOf(page, '#upcoming-list .upcoming-empty'), (text) => (text || '').includes('桌面的日历服务'),
      'the calendar empty state in Chinese');
    assert.deepEqual(await englishLeft(page, '#upcoming-list'), []);
  });
});

describe('a workflow run with no model set up', () => {
  let app;
  before(async () => {
    app = await startAppInBrowser({ prefix: 'corvalune-no-model-workflow-', env: QUIET });
  });
  after(async () => {
    await app?.close();
  });

  test('fails as soon as it fails, with the missing model as its reason, in both languages', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    const { page } = app;
    await recordDemo(page);
    await page.click('#tabs [data-tab="role-workflows"]');
    await page.click('.wf-head button:has-text("New workflow")');
    await page.locator('.wf-library-row', { hasText: 'Meeting report' }).locator('button', { hasText: 'Use template' }).click();
    await page.locator('.wf-toolbar button', { hasText: /^Save$/ }).click();
    await waitFor(() => textOf(page, '.wf-save-state'), (text) => text === 'Saved', 'the recipe saved');
    assert.equal(await textOf(page, '.wf-hint'), 'Connect an output dot to an input dot.');

    // The page's own timers stand still from here, so no poll can redraw the run: what it shows comes from
    // the application saying that the run changed.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.selectOption('select.wf-meeting', String(savedId(app.database)));
    await page.click('.wf-toolbar button.primary:has-text("Run workflow")');
    await waitFor(() => textOf(page, '.wf-run-status strong'), (text) => text === 'Failed', 'the run shown failed');
    assert.equal(await textOf(page, '.wf-failure p'), NO_MODEL_RUN);
    // The run is shown read-only: no hint on connecting steps there.
    assert.equal(await page.locator('.wf-hint').count(), 0);
    // The step that needed the model failed with the same reason; the steps after it did not run.
    const step = (id) => page.locator(`.wf-node[data-node-id="${id}"]`);
    assert.equal(await step('meeting').locator('.wf-node-state').textContent(), 'Completed');
    assert.equal(await step('analyze').locator('.wf-node-state').textContent(), 'Failed');
    assert.ok((await step('analyze').locator('.wf-node-select').getAttribute('title')).endsWith(NO_MODEL_RUN));
    for (const id of ['draft', 'review', 'result']) assert.equal(await step(id).locator('.wf-node-state').textContent(), 'Not run', id);
    await page.clock.resume();

    // In Chinese the run history opens the same run with its reason in Chinese.
    await switchToChinese(page);
    // Settings replace the tabs in the side bar: on to Workflows as its back button and tabs do.
    await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
    await page.locator('.wf-nav button').nth(1).click();
    await page.locator('.wf-run-row button').first().click();
    await waitFor(() => textOf(page, '.wf-run-status strong'), (text) => text === '失败', 'the run in Chinese');
    assert.equal(await page.locator('.wf-hint').count(), 0);
    assert.match(await textOf(page, '.wf-failure p'), /没有本地模型应答：捕获替身中没有可用的内置模型。/);
    assert.deepEqual(await englishLeft(page, '.wf-run-status'), []);

    // While the stand-in plays its meeting, the status line says so in Chinese.
    await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === '录制会议', 'the toggle when ready');
    await page.click('#toggle');
    await waitFor(() => textOf(page, '#label'), (text) => text === '正在播放捕获替身的演示会议：不会录制或转写任何内容。',
      'the stand-in\'s line in Chinese');
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines');
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: DEADLINE_MS });
  });
});

// The capture stand-in's own status line when it has no built-in model, in both languages.
const NO_BUILT_IN = {
  en: 'No built-in model is available in the capture stand-in. To try the model-driven features, start Corvalune with '
    + 'the tour book (see Try it in the README), or use Ollama in Settings › Local AI.',
  'zh-CN': '捕获替身中没有可用的内置模型。要试用由模型驱动的功能，请用导览应答簿启动 Corvalune（见 README 中的“Try it”），或在“设置 › 本地 AI”中使用 Ollama。',
};

describe('questions and meeting chat with no model set up', () => {
  let app;
  before(async () => {
    app = await startAppInBrowser({ prefix: 'corvalune-no-model-chats-', env: QUIET });
  });
  after(async () => {
    await app?.close();
  });

  // Asks in Chats and reads the newest turn once it has failed: waiting for a model that cannot come
  // would leave it in progress far beyond the deadline.
  async function askFailed(page, question) {
    const before = await page.locator('#discover-result .discover-turn').count();
    await page.fill('#discover-question', question);
    await page.press('#discover-question', 'Enter');
    await waitFor(() => page.locator('#discover-result .discover-turn').count(), (count) => count === before + 1, 'the new turn');
    const last = page.locator('#discover-result .discover-turn').last();
    await waitFor(() => last.locator('.discover-failed').count(), (count) => count === 1, `the failed run for "${question}"`);
    return last;
  }

  test('end at once as the model\'s failure, name the missing model and lead to Local AI, in both languages', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    const { page } = app;
    await recordDemo(page);
    const id = savedId(app.database);
    const words = { en: { setup: 'Set up Local AI', retry: 'Try again', chat: 'Could not finish this request.' },
      'zh-CN': { setup: '设置本地 AI', retry: '重试', chat: '无法完成此请求。' } };
    for (const language of ['en', 'zh-CN']) {
      if (language === 'zh-CN') await switchToChinese(page);
      const word = words[language];
      // The meeting's chat says which model is missing and leads to Local AI.
      if (language === 'zh-CN') {
        // Meetings opens on its list; the meeting is opened from it.
        await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
        await page.waitForSelector('.meeting-back', { state: 'detached' });
        await page.locator('#history .session').first().locator('.session-main').click();
      }
      await page.waitForSelector('#meeting-composer-dock #discover-submit:not([disabled])', { timeout: 2 * DEADLINE_MS });
      const turns = await page.locator('.meeting-edit-turn').count();
      await page.fill('#discover-question', 'Rename Speaker 2 to Dana');
      await page.press('#discover-question', 'Enter');
      const turn = page.locator('.meeting-edit-turn').nth(turns);
      await waitFor(() => turn.locator('.discover-failed').count(), (count) => count === 1, 'the failed chat request');
      assert.equal(await turn.locator('.discover-failed').textContent(), `${word.chat} ${NO_BUILT_IN[language]}`);
      await turn.locator('.meeting-setup-model').click();
      await page.waitForSelector('body.tab-settings .settings-group.active[data-group="local-ai"]');
      assert.equal(Number(sql(app.database, `SELECT count(*) FROM utterances WHERE session_id = ${id} AND speaker = 'Dana';`)), 0);
      // A transcript rename, once a model makes one, names the old label as the transcript shows it.
      const renamed = await page.evaluate(() => window.CorvaluneApp.meetingChat.meetingEditTurnElement({
        id: 1, state: 'applied', instruction: 'Rename Speaker 2 to Dana', reply: { speaker_renamed: { from: 'Speaker 2', to: 'Dana' } },
      }).querySelector('.meeting-edit-status').textContent);
      assert.equal(renamed, { en: 'Renamed Speaker 2 to Dana in this recording’s transcript.', 'zh-CN': '已在此录音的转写中将 说话人 2 重命名为 Dana。' }[language]);

      // Chats: two questions in a row, the second ending as soon as the first did.
      await page.evaluate(() => window.CorvaluneApp.switchTab('discover'));
      await waitFor(() => page.evaluate(() => !document.getElementById('discover-submit').disabled), Boolean, 'Chats ready');
      for (const question of ['What did we decide about pricing?', 'Who owns the release checklist?']) {
        const last = await askFailed(page, question);
        assert.equal(await last.locator('.discover-failed-reason').textContent(), NO_BUILT_IN[language]);
        assert.deepEqual(await last.locator('.discover-failed-actions button').allTextContents(), [word.setup, word.retry]);
      }
      const runs = sql(app.database, "SELECT failure FROM research_runs WHERE state = 'failed';").trim().split('\n');
      assert.ok(runs.length >= 2 && runs.every((failure) => failure === 'model'), runs.join(','));
      await page.locator('#discover-result .discover-turn').last().locator('.discover-setup-model').click();
      await page.waitForSelector('body.tab-settings .settings-group.active[data-group="local-ai"]');
    }
  });
});

describe('a reply book whose embeddings the search model refuses', () => {
  let app;
  before(async () => {
    app = await startAppInBrowser({
      prefix: 'corvalune-bad-embedding-',
      env: { ...QUIET, CORVALUNE_CAPTURE_REPLIES: path.join(repository, 'tests', 'support', 'scenarios', 'demo_replies.json') },
    });
  });
  after(async () => {
    await app?.close();
  });

  test('transcript search opens by the words and says why related passages are missing', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    await recordDemo(page);
    await page.click('.meeting-back');
    await page.click('#meeting-search-toggle');
    await waitFor(() => page.isEnabled('#search'), Boolean, 'the search field', DEADLINE_MS);
    await waitFor(() => textOf(page, '#indexing-text'), (text) => text === 'Search finds exact words only for now: the capture service answered search vectors of the wrong size. Related passages return once this is resolved.',
      'the reason on the page');
    assert.equal(sql(app.database, 'SELECT COUNT(*) FROM index_outbox;').trim(), '0');
    await page.fill('#search', 'screenshots');
    await page.waitForSelector('#history .search-session', { timeout: DEADLINE_MS });

    // In Chinese the reason inside the sentence is Chinese too.
    await switchToChinese(page);
    await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
    await page.click('#meeting-search-toggle');
    await waitFor(() => textOf(page, '#indexing-text'), (text) => text.startsWith('搜索目前只能查找完全相同的词语：采集服务返回的搜索向量大小不符'),
      'the reason in Chinese');
    assert.deepEqual(await englishLeft(page, '#indexing'), []);
  });
});

describe('the reply book the README names for trying summaries', () => {
  let app;
  before(async () => {
    app = await startAppInBrowser({
      prefix: 'corvalune-summary-book-',
      // At its own pace, so live assistance is switched on before the first line is said.
      env: { ...QUIET, CORVALUNE_CAPTURE_SPEED: '1', CORVALUNE_CAPTURE_REPLIES: path.join(repository, 'standins', 'capture_service', 'books', 'summaries.json') },
    });
  });
  after(async () => {
    await app?.close();
  });

  test('shows live assistance as soon as it is on, writes the summary and title, and the open page takes the title', { timeout: 2 * TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await page.click('#toggle');
    // Switched on before anything was said: the panel is there and says so, for the whole recording.
    await page.click('#window-menu-button');
    await waitFor(() => page.locator('[data-live-assistance="summary"]').isEnabled(), Boolean, 'the Summary choice');
    await page.click('[data-live-assistance="summary"]');
    await page.keyboard.press('Escape');
    await waitFor(() => page.evaluate(() => !document.getElementById('running-summary').hidden
      && document.getElementById('running-summary-state').textContent), (text) => text === 'Running summary on, nothing summarized yet',
    'the running summary panel');
    // The demo meeting plays at its own pace here, about 24 s.
    await waitFor(() => page.locator('#list .transcript-paragraph').count(), (count) => count === 6, 'the six demo lines', 2 * DEADLINE_MS);
    assert.equal(await page.isHidden('#running-summary'), false);
    await page.click('#toggle');
    await page.waitForSelector('body.tab-history.history-detail', { timeout: DEADLINE_MS });
    await page.waitForSelector('#meeting-panel-summary .saved-session-summary-body', { timeout: DEADLINE_MS });
    await waitFor(() => textOf(page, '#history .transcript-title'), (text) => text === 'Scripted release checklist review',
      'the written title on the open page');
    assert.match(await textOf(page, '#meeting-panel-summary .saved-session-summary-body'), /screenshots by Friday/);
    await page.click('.meeting-back');
    await waitFor(() => page.isHidden('#indexing'), Boolean, 'transcript search without a problem to tell');
  });
});

describe('the browser UI', () => {
  let app;
  before(async () => {
    app = await startAppInBrowser({ prefix: 'corvalune-browser-ui-', env: QUIET });
  });
  after(async () => {
    await app?.close();
  });

  test('opens Terms and Privacy in a new tab of the browser', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    const context = page.context();
    // The tab opens the maker's address; the test answers it here instead of the network.
    await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'legal page' }));
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="account"]');
    for (const [button, page_] of [['#open-terms', 'terms'], ['#open-privacy', 'privacy']]) {
      const opened = context.waitForEvent('page', { timeout: DEADLINE_MS });
      await page.click(button);
      const tab = await opened;
      await tab.waitForURL(new RegExp(`/corvalune/${page_}$`), { timeout: DEADLINE_MS });
      await tab.close();
    }
    assert.doesNotMatch(await textOf(page, '#label'), /failed/);
  });

  test('the settings buttons and cards have the window\'s own style', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    if (!(await page.evaluate(() => document.body.classList.contains('tab-settings')))) await page.click('#tabs [data-tab="settings"]');
    const style = (selector) => page.evaluate((found) => {
      const element = document.querySelector(found);
      const computed = getComputedStyle(element);
      return { background: computed.backgroundColor, fontSize: computed.fontSize };
    }, selector);
    // Drawn like the other plain buttons, not as the browser's own grey ones.
    for (const selector of ['#mcp-add-client', '#google-meet-install']) {
      assert.equal((await style(selector)).background, 'rgba(0, 0, 0, 0)', selector);
    }
    await page.click('[data-settings-group="summary-templates"]');
    await page.waitForSelector('#summary-template-card h3');
    assert.equal((await style('#summary-template-card h3')).fontSize, (await style('#llm-provider-card .card-title')).fontSize);

    // A main action looks like the others wherever it is: the calendar's Connect is the model.
    const look = (selector) => page.evaluate((found) => {
      const computed = getComputedStyle(document.querySelector(found));
      return `${computed.backgroundColor} ${computed.borderTopStyle} ${computed.borderRadius} ${computed.fontWeight}`;
    }, selector);
    const primary = await look('#mac-calendar-connect');
    for (const selector of ['#granola-connect', '#otter-connect', '#fireflies-connect', '#phone-link-pair']) {
      assert.equal(await look(selector), primary, selector);
    }
    // The Connected apps cards stand apart.
    await page.click('[data-settings-group="connected-apps"]');
    const gaps = await page.evaluate(() => {
      const boxes = [...document.querySelectorAll('.settings-group.active')].map((group) => group.getBoundingClientRect());
      return boxes.slice(1).map((box, index) => Math.round(box.top - boxes[index].bottom));
    });
    assert.ok(gaps.length >= 4 && gaps.every((gap) => gap >= 12), JSON.stringify(gaps));
    // So do the Workflows page's own main actions.
    await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
    await page.waitForSelector('.wf-head button.primary');
    assert.equal(await look('.wf-head button.primary'), primary);
    await page.click('.wf-head button.primary');
    await page.locator('.wf-library-row', { hasText: 'Meeting report' }).locator('button', { hasText: 'Use template' }).click();
    assert.equal(await look('.wf-toolbar button.primary'), primary);
  });

  test('search marks the words that found a passage, and no related passage is the closest below an exact one', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    const now = Math.floor(Date.now() / 1000);
    seedRecordings(app.database, [
      { startedAt: now - 7200, title: 'Launch notes', rows: [{ text: 'The pelican review moves to Friday.' }, { text: 'The team meets for lunch.' }] },
      { startedAt: now - 3600, title: 'Design sync', rows: [{ text: 'We review the pelican sketches.' }] },
    ]);
    const designSync = Number(sql(app.database, "SELECT MAX(id) FROM sessions WHERE title = 'Design sync';").trim());
    await indexSeeded(page, app.database, designSync);
    // From Workflows, where the test before left the window, back to Meetings.
    await page.evaluate(() => window.CorvaluneApp.switchTab('history'));
    await page.click('#meeting-search-toggle');
    await waitFor(() => page.isEnabled('#search'), Boolean, 'the search field', DEADLINE_MS);
    await page.fill('#search', 'the pelican review for Friday');
    await waitFor(() => page.locator('#history .search-session-title').allTextContents(),
      (titles) => titles[0] === 'Launch notes', 'the results');
    // The passage with the words, not every line that says "the" or "for".
    assert.deepEqual(await page.locator('#history .search-hit:not(.search-semantic) .paragraph-text').allTextContents(),
      ['The pelican review moves to Friday.']);
    assert.deepEqual(await page.locator('#history .search-hit:not(.search-semantic) mark').allTextContents(), ['pelican', 'review', 'Friday']);
    assert.ok((await page.locator('#history mark').allTextContents()).every((word) => !/^(the|for)$/i.test(word)));
    // Below an exact match nothing is announced as the closest passage.
    assert.equal(await page.locator('#history .search-relevant-tag').count(), 0);
    // The transcript opened from the result marks the same words.
    await page.locator('#history .search-hit').first().click();
    await page.waitForSelector('body.history-detail');
    await waitFor(() => page.locator('#history mark').allTextContents(),
      (marks) => marks.length > 0 && marks.every((word) => ['pelican', 'review', 'Friday'].includes(word)), 'the marks in the transcript');
    await page.click('.meeting-back');
  });

  test('corvalune-mcp says that MCP access is off, not that Corvalune is not running', { timeout: TEST_TIMEOUT_MS }, async () => {
    const client = await connect(app.env.HOME, 'client.secret', { XDG_RUNTIME_DIR: app.env.XDG_RUNTIME_DIR });
    try {
      const status = await client.callTool({ name: 'get_corvalune_status', arguments: {} });
      assert.equal(status.isError, true);
      assert.deepEqual(status.structuredContent, {
        code: 'permission_denied',
        message: 'Corvalune is running, but MCP access is off. Switch it on in Corvalune under Settings › Connected apps › MCP Access.',
        retryable: false,
      });
    } finally {
      await client.close();
    }
  });

  test('a second launch prints the running instance\'s address, and Quit leaves a page that says it ended', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = app;
    const second = spawnTracked(path.join(buildDir, 'corvalune'), ['pelmar-corvalune://open'], {
      env: { ...process.env, ...app.env },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const lines = readline.createInterface({ input: second.stdout });
    const printed = [];
    lines.on('line', (line) => printed.push(line));
    // 'close' comes once its output has been read to the end.
    const code = await withDeadline(new Promise((resolve) => second.once('close', resolve)), 'the second launch');
    assert.equal(code, 0);
    assert.deepEqual(printed, [`Corvalune UI: ${app.address}`]);

    await page.evaluate(() => window.__CORVALUNE__.invoke('quit_app').catch(() => {}));
    await page.waitForSelector('#app-ended', { state: 'visible', timeout: DEADLINE_MS });
    assert.equal(await page.isHidden('#app-shell'), true);
    assert.equal(await textOf(page, '#app-ended strong'), 'Corvalune has ended.');
    assert.ok(fs.existsSync(app.database));
  });
});

describe('a second launch', () => {
  test('keeps what the page remembered: the connected-apps card waved away stays away', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
    const { home, env } = freshHome('corvalune-relaunch-');
    const program = path.join(buildDir, 'corvalune');
    const appEnv = { ...env, ...QUIET };
    let app = await startServing(program, { env: appEnv });
    const browser = await openBrowser();
    try {
      const { page } = browser;
      await openMainPage(page, app.address);
      await revealed(page);
      await page.click('.import-card .quiet-action');
      await waitFor(() => page.locator('.import-card').count(), (count) => count === 0, 'the card waved away');
      const first = new URL(app.address);
      await stopServing(app);

      app = await startServing(program, { env: appEnv });
      // The same origin as before, so the page finds what it stored.
      assert.equal(new URL(app.address).host, first.host);
      await openMainPage(page, app.address);
      await revealed(page);
      await waitFor(() => textOf(page, '#history .history-note'), (text) => /^No saved meetings yet/.test(text), 'the list painted');
      assert.equal(await page.locator('.import-card').count(), 0);
    } finally {
      await browser.close();
      await stopServing(app);
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
