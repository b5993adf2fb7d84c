// The main window at rest, on the page's fake clock: the page's own timers sleep while nothing they
// update is on screen, it asks the host for nothing, and what it shows still follows the host's events.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { invoke, revealed, startApp, TEST_TIMEOUT_MS, until } from '../frontend/app_page.mjs';

let session;
let page;
// The commands the page sent over its bridge, in order.
const sent = [];

// Counts, per script file, the page's timer callbacks that ran. Added after the fake clock, so it wraps
// the fake timers; a timer set from outside any script file counts under '?'.
function countTimerFires() {
  const fired = {};
  window.__timerFires = fired;
  for (const name of ['setTimeout', 'setInterval']) {
    const original = window[name];
    window[name] = function (callback, delay, ...rest) {
      if (typeof callback !== 'function') return original.call(this, callback, delay, ...rest);
      const lines = (new Error().stack || '').split('\n').slice(2);
      const origin = lines.map((line) => line.match(/\/([\w.-]+\.js):\d+:\d+/)).find(Boolean);
      const key = origin ? origin[1] : '?';
      return original.call(this, function (...args) {
        fired[key] = (fired[key] || 0) + 1;
        return callback.apply(this, args);
      }, delay, ...rest);
    };
  }
}

const fires = () => page.evaluate(() => ({ ...window.__timerFires }));
const resetFires = () => page.evaluate(() => { for (const key of Object.keys(window.__timerFires)) delete window.__timerFires[key]; });
const sentOf = (name) => sent.filter((cmd) => cmd === name).length;

before(async () => {
  session = await startApp();
  page = session.page;
  page.on('websocket', (socket) => socket.on('framesent', ({ payload }) => {
    try {
      const frame = JSON.parse(String(payload));
      if (frame && typeof frame.cmd === 'string') sent.push(frame.cmd);
    } catch {
      // not a command frame
    }
  }));
  await page.clock.install();
  await page.addInitScript(countTimerFires);
  // Every script of the page starts again, now under the fake clock and the counter.
  await page.reload();
  await revealed(page);
  await page.clock.pauseAt(Date.now() + 1000);
});

after(async () => {
  await session?.close();
});

test('at rest on Meetings no timer of the live panels, the inbox or the MCP card fires, and nothing is refreshed', { timeout: TEST_TIMEOUT_MS }, async () => {
  // The counter sees the fake clock's timers at all.
  await page.evaluate(() => { setTimeout(() => {}, 10); });
  await page.clock.runFor(20);
  assert.ok((await fires())['?'] >= 1, 'a timer set from the test is counted');

  await resetFires();
  sent.length = 0;
  await page.clock.runFor(60_000);
  const fired = await fires();
  for (const script of ['live-assistance.js', 'workflows.js', 'mcp-settings.js']) {
    assert.equal(fired[script] || 0, 0, `${script} timers in a minute at rest`);
  }
  assert.equal(sentOf('workflow_inbox'), 0, 'inbox refreshes in a minute at rest');
  assert.equal(sentOf('mcp_state'), 0, 'MCP refreshes in a minute at rest');
});

test('the review inbox is read again when the host says the workflows changed', { timeout: TEST_TIMEOUT_MS }, async () => {
  const state = await invoke(page, 'workflow_state', {});
  assert.ok(state.ok, state.error);
  sent.length = 0;
  const changed = await invoke(page, 'set_meeting_followup_detection', {
    enabled: !state.value.detect_followups, expectedRevision: state.value.config_revision,
  });
  assert.ok(changed.ok, changed.error);
  await until(() => sentOf('workflow_inbox') > 0, true, 'the inbox read after corvalune://workflows');
});

// Resolves in the page once the MCP card is on screen (`shown`) or off it. An observer of the test's own,
// made after the page's, is told in the same update and after it: once it hears, the page has heard too.
function watchCard(shown) {
  return page.evaluate((wanted) => {
    window.__cardSeen = new Promise((resolve) => {
      const watch = new IntersectionObserver((entries) => {
        if (entries[entries.length - 1].isIntersecting !== wanted) return;
        watch.disconnect();
        resolve(true);
      });
      watch.observe(document.getElementById('mcp-access-card'));
    });
  }, shown);
}
const cardSeen = () => page.evaluate(() => window.__cardSeen);

test('the MCP card is read when it comes on screen, kept current while it shows, and left alone after', { timeout: TEST_TIMEOUT_MS }, async () => {
  sent.length = 0;
  await watchCard(true);
  await page.evaluate(() => CorvaluneApp.switchTab('settings'));
  await page.click('[data-settings-group="connected-apps"]');
  // Below the group's first card: on screen once scrolled to.
  await page.locator('#mcp-access-card').scrollIntoViewIfNeeded();
  assert.equal(await cardSeen(), true);
  await until(() => sentOf('mcp_state') > 0, true, 'the MCP state read on showing the card');
  sent.length = 0;
  await page.clock.runFor(5_000);
  await until(() => sentOf('mcp_state') > 0, true, 'the MCP state read again while the card shows');

  // The card leaves the screen with the tab.
  await watchCard(false);
  await page.evaluate(() => CorvaluneApp.switchTab('history'));
  assert.equal(await cardSeen(), true);
  await resetFires();
  sent.length = 0;
  await page.clock.runFor(30_000);
  assert.equal((await fires())['mcp-settings.js'] || 0, 0, 'MCP timers after the card left the screen');
  assert.equal(sentOf('mcp_state'), 0, 'MCP refreshes after the card left the screen');
});
