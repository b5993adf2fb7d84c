// The interface language in the real application: switching to Simplified Chinese reloads the window
// in Chinese and back; a preference changed elsewhere is adopted before the reveal; the shared error
// line speaks the window's language, with a library's own words marked as the details; a failed audio
// import reads in Chinese; the document walker leaves code, typed text and unknown text alone.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { DEADLINE_MS, invoke, refuseSetting, revealed, startApp, text, TEST_TIMEOUT_MS } from '../frontend/app_page.mjs';
import { waitInPage } from './harness.mjs';

let session;
let page;

before(async () => {
  session = await startApp();
  page = session.page;
});

after(async () => {
  await session?.close();
});

// A language change reloads the window back in Settings, where the side bar lists the settings groups.
async function openGeneralSettings() {
  if (!(await page.evaluate(() => document.body.classList.contains('tab-settings')))) await page.click('#tabs [data-tab="settings"]');
  await page.click('[data-settings-group="general"]');
}

// `table` says whether the page loaded the Chinese translation table: only a window in Chinese needs it.
const shown = () => page.evaluate(() => ({
  lang: document.documentElement.lang,
  table: performance.getEntriesByType('resource').some((entry) => entry.name.endsWith('/locales/zh-CN.js')),
  title: document.title,
  meetings: document.querySelector('#tabs [data-tab="history"] .nav-label').textContent,
  boot: document.querySelector('#app-boot span:last-child').textContent,
  select: document.getElementById('ui-language').value,
  stored: localStorage.getItem('corvalune.ui-language'),
}));

test('switching to 简体中文 reloads the window in Chinese, and back to English', { timeout: TEST_TIMEOUT_MS }, async () => {
  await openGeneralSettings();
  assert.deepEqual(await page.locator('#ui-language option').allTextContents(), ['Follow system', 'English', '简体中文']);
  await page.selectOption('#ui-language', 'zh-CN');
  await page.waitForURL(/index\.html\?lang=zh-CN$/);
  await revealed(page);
  assert.deepEqual(await shown(), {
    lang: 'zh-CN',
    table: true,
    title: 'Corvalune — 本机运行的私密 AI 会议助手',
    meetings: '会议',
    boot: '正在打开 Corvalune…',
    select: 'zh-CN',
    stored: 'zh-CN',
  });
  assert.deepEqual(await invoke(page, 'ui_language'), { ok: true, value: { preference: 'zh-CN', effective: 'zh-CN' } });
  assert.equal(await page.title(), 'Corvalune — 本机运行的私密 AI 会议助手');

  await openGeneralSettings();
  assert.equal(await text(page, '#page-title'), '通用');
  assert.equal(await page.getAttribute('#ui-language', 'aria-label'), '界面语言');
  assert.deepEqual(await page.locator('#ui-language option').allTextContents(), ['跟随系统', 'English', '简体中文']);
  assert.equal(await page.getAttribute('#accent-color-button', 'aria-label'), '强调色: 橙色');
  await page.click('#window-menu-button');
  await page.click('#window-menu [data-window-mode="float"]');
  await waitInPage(page, () => document.getElementById('window-menu-button').title === '窗口选项 — 浮动置顶');
  await page.click('#window-menu-button');
  await page.click('#window-menu [data-window-mode="full"]');
  await waitInPage(page, () => !document.body.classList.contains('compact-mode'));

  await page.selectOption('#ui-language', 'en');
  await page.waitForURL(/index\.html\?lang=en$/);
  await revealed(page);
  assert.deepEqual(await shown(), {
    lang: 'en',
    table: false,
    title: 'Corvalune — Private on-device AI meeting assistant',
    meetings: 'Meetings',
    boot: 'Opening Corvalune…',
    select: 'en',
    stored: 'en',
  });
});

test('a preference changed outside the window is adopted before the reveal', { timeout: TEST_TIMEOUT_MS }, async () => {
  assert.deepEqual((await invoke(page, 'set_ui_language', { preference: 'zh-CN' })).ok, true);
  const plain = page.url().replace(/\?.*$/, '');
  await page.goto(plain);
  await page.waitForURL(/index\.html\?lang=zh-CN$/);
  await revealed(page);
  const state = await shown();
  assert.equal(state.lang, 'zh-CN');
  assert.equal(state.stored, 'zh-CN');
  // The converged page does not reload again: it stays revealed on the same address.
  const address = page.url();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(page.url(), address);
});

test('in Chinese, a failed command shows the translated action and host sentence', { timeout: TEST_TIMEOUT_MS }, async () => {
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  await openGeneralSettings();
  // The refusal's words are the host's own fixed sentence; words from outside would stay as they came.
  const allowTheme = refuseSetting(session.database, 'ui_theme', 'Transcript storage is unavailable.');
  try {
    await page.click('[data-ui-theme="dark"]');
    await waitInPage(page, () => document.getElementById('label').textContent.startsWith('外观'));
    assert.equal(await text(page, '#label'), '外观失败 · 转写存储不可用。');
    assert.equal(await page.getAttribute('#label', 'title'), '转写存储不可用。');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), null);
  } finally {
    allowTheme();
  }
  const allowAccent = refuseSetting(session.database, 'accent_color', 'database or disk is full');
  try {
    await page.click('#accent-color-button');
    await page.click('[data-accent-option="rose"]');
    await waitInPage(page, () => document.getElementById('label').textContent.startsWith('强调色'));
    // The store's own words are no sentence of ours: the line says they are the details.
    assert.equal(await text(page, '#label'), '强调色失败 · 详细信息：database or disk is full');
  } finally {
    allowAccent();
  }
});

test('in Chinese, a failed audio import reads as its Chinese sentence with the decoder\'s words as the details', { timeout: TEST_TIMEOUT_MS }, async () => {
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  const junk = path.join(path.dirname(session.database), 'not audio.wav');
  fs.writeFileSync(junk, 'these bytes are no audio');
  if (await page.evaluate(() => document.body.classList.contains('tab-settings'))) await page.click('[data-settings-back]');
  await page.click('#tabs [data-tab="history"]');
  await page.click('#history-import-audio');
  const overlay = page.locator('[data-corvalune-dialog]');
  await overlay.waitFor({ timeout: DEADLINE_MS });
  await overlay.locator('[data-corvalune-dialog-path]').fill(junk);
  await overlay.locator('[data-corvalune-dialog-ok]').click();
  const failed = page.locator('.import-row.failed .import-status');
  await failed.waitFor({ timeout: DEADLINE_MS });
  const shown = await failed.textContent();
  // The decoder's words are the details, on a line of their own under the sentence.
  const lines = (await failed.innerText()).split('\n');
  assert.equal(lines.length, 2, shown);
  assert.equal(lines[0], '无法解码该音频文件。');
  assert.match(lines[1], /^详细信息：\S/, shown);
  // The decoder's own words stay as it wrote them, after the Chinese.
  assert.doesNotMatch(shown, /could not be decoded/, shown);
  await page.locator('.import-row.failed button').click();
  await page.locator('.import-row').waitFor({ state: 'detached', timeout: DEADLINE_MS });
  await openGeneralSettings();
});

test('the document walker translates text and attributes only where it should', { timeout: TEST_TIMEOUT_MS }, async () => {
  const result = await page.evaluate(() => {
    const box = document.createElement('div');
    const spoken = document.createElement('p');
    spoken.textContent = '\n      Close\n    ';
    const code = document.createElement('script');
    code.type = 'text/plain';
    code.textContent = 'Close';
    const typed = document.createElement('textarea');
    typed.value = 'Close';
    const unknown = document.createElement('span');
    unknown.textContent = 'Northwind Atlas weekly';
    const control = document.createElement('input');
    control.setAttribute('title', 'Delete');
    control.setAttribute('aria-label', 'Close');
    control.setAttribute('placeholder', '');
    box.append(spoken, code, typed, unknown, control);
    CorvaluneApp.i18n.translateDocument(box);
    return [spoken.textContent, code.textContent, typed.value, unknown.textContent,
      control.getAttribute('title'), control.getAttribute('aria-label'), control.getAttribute('placeholder')];
  });
  assert.deepEqual(result, ['\n      关闭\n    ', 'Close', 'Close', 'Northwind Atlas weekly', '删除', '关闭', '']);

  // Back to English for whoever runs next on this data folder.
  await page.selectOption('#ui-language', 'en');
  await page.waitForURL(/\?lang=en$/);
  await revealed(page);
});
