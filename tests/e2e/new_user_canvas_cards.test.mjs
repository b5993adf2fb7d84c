// The last rough edges of the workflow canvas and the Settings cards, as a new user meets them in the web
// shell at the window's default size, in English and in Chinese: every shipped template's connections run
// from one step straight to the next, never behind another step nor back around one; Ctrl+wheel (what a
// trackpad pinch sends) zooms the canvas around the pointer while a plain wheel scrolls it; each ℹ stands on
// the line of the text it explains; and the camera card's switch stays where it is when its panel opens.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, TEST_TIMEOUT_MS } from './harness.mjs';
import { openSettings, startRecordingApp, waitFor } from './recording_app.mjs';

const VIEWPORT = { width: 880, height: 680 };

// Every connection on the canvas, read from its path in the canvas's own units: the steps it passes
// behind (other than the two it joins) and how much longer it runs than the straight way between its
// ends along the two axes (a line that turns back around a step runs longer than that).
function connections() {
  const cards = Array.from(document.querySelectorAll('.wf-node'), (card) => ({
    id: card.dataset.nodeId, x: card.offsetLeft, y: card.offsetTop, w: card.offsetWidth, h: card.offsetHeight,
  }));
  const dots = Array.from(document.querySelectorAll('.wf-port'), (port) => ({
    id: port.closest('.wf-node').dataset.nodeId,
    x: port.closest('.wf-node').offsetLeft + port.offsetLeft + port.offsetWidth / 2,
    y: port.closest('.wf-node').offsetTop + port.offsetTop + port.offsetHeight / 2,
  }));
  const nearest = (point) => dots.reduce((best, dot) => (Math.hypot(dot.x - point.x, dot.y - point.y)
    < Math.hypot(best.x - point.x, best.y - point.y) ? dot : best)).id;
  return Array.from(document.querySelectorAll('.wf-connections path.wf-edge'), (path) => {
    const length = path.getTotalLength();
    const first = path.getPointAtLength(0);
    const last = path.getPointAtLength(length);
    const ends = [nearest(first), nearest(last)];
    const behind = new Set();
    for (let at = 0; at <= length; at += 2) {
      const point = path.getPointAtLength(at);
      for (const card of cards) {
        if (ends.includes(card.id)) continue;
        if (point.x > card.x + 1 && point.x < card.x + card.w - 1 && point.y > card.y + 1 && point.y < card.y + card.h - 1) behind.add(card.id);
      }
    }
    return { ends: ends.join(' > '), behind: [...behind], detour: Math.round(length - Math.abs(last.x - first.x) - Math.abs(last.y - first.y)) };
  });
}

// The canvas's scale, read from the world's transform.
const scaleOf = (page) => page.locator('.wf-world').evaluate((world) => new DOMMatrix(getComputedStyle(world).transform).a);

// Where the first step's card stands on the screen.
const firstCardAt = (page) => page.locator('.wf-node').first().evaluate((card) => {
  const box = card.getBoundingClientRect();
  return { x: box.x, y: box.y, width: box.width };
});

async function openTemplate(page, index) {
  await page.evaluate(() => window.CorvaluneApp.switchTab('role-workflows'));
  await page.locator('.wf-nav button').first().click();
  await page.locator('.wf-head button').first().click();
  const rows = page.locator('.wf-library-row');
  await rows.first().waitFor({ timeout: DEADLINE_MS });
  const count = await rows.count();
  if (index >= count) return null;
  const name = await rows.nth(index).locator('h3').textContent();
  await rows.nth(index).locator('button').last().click();
  await page.locator('.wf-node').nth(1).waitFor({ timeout: DEADLINE_MS });
  // The editor fits the recipe into the canvas on the next frame.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  return { name, count };
}

for (const language of ['en', 'zh-CN']) {
  describe(`the workflow canvas and the Settings cards, in ${language}`, () => {
    let app;
    let page;
    before(async () => {
      app = await startRecordingApp({ env: { CORVALUNE_OLLAMA_URL: 'http://127.0.0.1:9' }, viewport: VIEWPORT, language });
      page = app.page;
    });
    after(async () => {
      await app?.close();
    });

    test('every template\'s connections run from step to step, behind none and back around none', { timeout: TEST_TIMEOUT_MS * 2 }, async () => {
      const faults = [];
      let opened = 0;
      for (let index = 0; ; index++) {
        const template = await openTemplate(page, index);
        if (!template) break;
        opened = template.count;
        for (const line of await page.evaluate(connections)) {
          if (line.behind.length) faults.push(`${template.name}: ${line.ends} passes behind ${line.behind.join(', ')}`);
          if (line.detour > 1) faults.push(`${template.name}: ${line.ends} runs ${line.detour} units round about`);
        }
      }
      assert.ok(opened >= 7, `the shipped templates are listed (${opened})`);
      assert.deepEqual(faults, []);
    });

    test('Ctrl+wheel zooms the canvas around the pointer, and a plain wheel scrolls it', { timeout: TEST_TIMEOUT_MS }, async () => {
      await openTemplate(page, 0);
      const card = await firstCardAt(page);
      // The pointer on the first step, a little inside its top left corner.
      const pointer = { x: card.x + 20, y: card.y + 20 };
      await page.mouse.move(pointer.x, pointer.y);
      const fitted = await scaleOf(page);
      await page.keyboard.down('Control');
      try {
        for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -100);
      } finally {
        await page.keyboard.up('Control');
      }
      const zoomed = await waitFor(() => scaleOf(page), (scale) => scale > fitted, 'the canvas zoomed in');
      // The card grows with the scale, and the point under the pointer stays under it.
      const grown = await firstCardAt(page);
      const ratio = zoomed / fitted;
      assert.ok(Math.abs(grown.width / card.width - ratio) < 0.02, `the card grows with the scale: ${grown.width / card.width} vs ${ratio}`);
      const held = { x: grown.x + (pointer.x - card.x) * ratio, y: grown.y + (pointer.y - card.y) * ratio };
      assert.ok(Math.hypot(held.x - pointer.x, held.y - pointer.y) < 3,
        `the point under the pointer stays there: it went from ${JSON.stringify(pointer)} to ${JSON.stringify(held)}`);

      // A plain wheel scrolls the larger canvas and keeps the scale.
      const scrolled = () => page.locator('.wf-canvas').evaluate((node) => node.scrollTop);
      const top = await scrolled();
      await page.mouse.wheel(0, 120);
      await waitFor(scrolled, (now) => now > top, 'the canvas scrolled down');
      assert.equal(await scaleOf(page), zoomed, 'a plain wheel keeps the scale');

      // Ctrl+wheel the other way zooms back out.
      await page.keyboard.down('Control');
      try {
        for (let i = 0; i < 3; i++) await page.mouse.wheel(0, 100);
      } finally {
        await page.keyboard.up('Control');
      }
      await waitFor(() => scaleOf(page), (scale) => scale < zoomed, 'the canvas zoomed out again');
    });

    test('each ℹ stands on the line of the text it explains', { timeout: TEST_TIMEOUT_MS }, async () => {
      const groups = await page.locator('[data-settings-group]').evaluateAll((buttons) => buttons.map((button) => button.dataset.settingsGroup));
      const alone = [];
      let seen = 0;
      for (const group of groups) {
        await openSettings(page, group);
        await page.waitForSelector(`.settings-group[data-group="${group}"]:not([hidden])`, { timeout: DEADLINE_MS }).catch(() => null);
        const found = await page.evaluate(() => Array.from(document.querySelectorAll('details.settings-info')).flatMap((details) => {
          const icon = details.querySelector('summary').getBoundingClientRect();
          if (icon.width === 0 || icon.height === 0) return [];
          // The text it explains: what stands before it in its row.
          const label = details.previousElementSibling;
          const line = label ? label.getBoundingClientRect() : null;
          const middle = icon.top + icon.height / 2;
          const inLine = line && line.height > 0 && middle >= line.top && middle <= line.bottom && icon.left >= line.left;
          const card = details.closest('.card, .calendar-source');
          return [{ where: `${card ? card.id || card.className : ''} after ${label ? label.id || label.className || label.tagName : 'nothing'}`, inLine }];
        }));
        seen += found.length;
        alone.push(...found.filter((entry) => !entry.inLine).map((entry) => `${group}: ${entry.where}`));
      }
      assert.ok(seen > 10, `the ℹ icons of Settings were read (${seen})`);
      assert.deepEqual([...new Set(alone)], []);
    });

    test('the camera card\'s switch stays at its right edge, beside its title, when the panel opens', { timeout: TEST_TIMEOUT_MS }, async () => {
      await openSettings(page, 'recording');
      const toggle = page.locator('#watermark-row .switch-control');
      await toggle.waitFor({ timeout: DEADLINE_MS });
      // Read against the card, which opening the panel may scroll into view.
      const boxes = () => page.evaluate(() => {
        const card = document.getElementById('recording-privacy-card').getBoundingClientRect();
        const box = (selector) => {
          const { left, top, right, bottom } = document.querySelector(selector).getBoundingClientRect();
          return { left: left - card.left, top: top - card.top, right: right - card.left, bottom: bottom - card.top };
        };
        return { toggle: box('#watermark-row .switch-control'), title: box('#watermark-row .setting-title'), row: box('#watermark-row') };
      });
      const closed = await boxes();
      await page.click('#watermark-info summary');
      await page.locator('#watermark-info-panel').waitFor({ state: 'visible', timeout: DEADLINE_MS });
      const open = await boxes();
      assert.deepEqual(open.toggle, closed.toggle, 'the switch does not move');
      assert.ok(open.row.right - open.toggle.right < 2, 'the switch at the row\'s right edge');
      const middle = (box) => (box.top + box.bottom) / 2;
      assert.ok(Math.abs(middle(open.toggle) - middle(open.title)) < 6, 'the switch beside the title');
      await page.click('#watermark-info summary');
    });
  });
}
