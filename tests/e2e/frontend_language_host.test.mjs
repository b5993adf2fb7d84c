// Host sentences of several modules on a Chinese page: each failure is met through the page's own
// controls and read where the page shows it, in Chinese (the document converter's refusal of a file
// type and the MCP registry's refusal of a history range read in English before their entries).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { DEADLINE_MS, invoke, revealed, startApp, TEST_TIMEOUT_MS } from '../frontend/app_page.mjs';
import { waitInPage } from './harness.mjs';

let session;
let page;

before(async () => {
  session = await startApp();
  page = session.page;
  assert.equal((await invoke(page, 'set_ui_language', { preference: 'zh-CN' })).ok, true);
  await page.goto(page.url().replace(/\?.*$/, '') + '?lang=zh-CN');
  await revealed(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
});

after(async () => {
  await session?.close();
});

async function toTab(tab) {
  if (await page.evaluate(() => document.body.classList.contains('tab-settings'))) await page.click('[data-settings-back]');
  await page.click(`#tabs [data-tab="${tab}"]`);
  await page.waitForSelector(`body.tab-${tab}`);
}

// Waits for the line at `selector` to show text and returns it.
async function lineAt(selector) {
  const handle = await waitInPage(page, (where) => {
    const line = document.querySelector(where);
    return line && !line.hidden && line.textContent.trim() ? line.textContent : null;
  }, selector, { timeout: DEADLINE_MS });
  return handle.jsonValue();
}

const cases = [
  {
    what: 'a chat attachment the document converter does not read',
    async meet() {
      const file = path.join(path.dirname(session.database), 'minutes.odt');
      fs.writeFileSync(file, 'not a document the converter takes');
      await toTab('discover');
      await waitInPage(page, () => !document.getElementById('meeting-chat-attach')?.disabled, null, { timeout: DEADLINE_MS });
      await page.click('#meeting-chat-attach');
      const overlay = page.locator('[data-corvalune-dialog]');
      await overlay.waitFor({ timeout: DEADLINE_MS });
      await overlay.locator('[data-corvalune-dialog-path]').fill(file);
      await overlay.locator('[data-corvalune-dialog-ok]').click();
      await waitInPage(page, () => !document.getElementById('meeting-chat-attach').disabled, null, { timeout: DEADLINE_MS });
      return lineAt('#meeting-attachment-status');
    },
    shown: '请选择 PDF、DOCX、XLSX、Markdown 或文本文件。',
  },
  {
    what: 'MCP access whose history range ends before it starts',
    async meet() {
      await toTab('settings');
      await page.click('[data-settings-group="connected-apps"]');
      await page.click('#mcp-add-client');
      await page.check('input[name="mcp-data-scope"][value="date_range"]');
      await page.fill('#mcp-date-from', '2026-03-10');
      await page.fill('#mcp-date-to', '2026-03-01');
      const before = await page.locator('#mcp-status').textContent();
      await page.click('#mcp-client-save');
      await waitInPage(page, (earlier) => document.getElementById('mcp-status').textContent !== earlier, before,
        { timeout: DEADLINE_MS });
      const shown = await page.locator('#mcp-status').textContent();
      await page.keyboard.press('Escape');
      return shown;
    },
    shown: '无法保存 MCP 访问: MCP 历史范围的开始不能晚于结束。',
  },
];

for (const { what, meet, shown } of cases) {
  test(`in Chinese: ${what}`, { timeout: TEST_TIMEOUT_MS }, async () => {
    assert.equal(await meet(), shown);
  });
}
