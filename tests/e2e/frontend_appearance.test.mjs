// Theme and accent in the real application: the choice reaches the screen, page storage and the
// application; the application's answer corrects a stale mirror at start-up; a refused write puts the
// previous choice back and says why on the shared error line.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { invoke, refuseSetting, revealed, scaled, startApp, text, TEST_TIMEOUT_MS } from '../frontend/app_page.mjs';
import { waitInPage } from './harness.mjs';

let session;
let page;

before(async () => {
  session = await startApp();
  page = session.page;
  // What the head's scripts put on the document element before the page's own script runs: the values
  // the attributes had when the parser reached the body, whether or not the application's answer has
  // replaced them since (the answer can arrive before the document has finished loading). Mutation
  // records come in order, so the first change after the body arrived carries the value it replaced.
  await page.addInitScript(() => {
    const names = ['data-theme', 'data-accent'];
    let atBody = null;
    new MutationObserver((records) => {
      for (const record of records) {
        if (record.type === 'childList') {
          if (!atBody && Array.from(record.addedNodes).includes(document.body)) atBody = new Map();
        } else if (atBody && record.target === document.documentElement && !atBody.has(record.attributeName)) {
          atBody.set(record.attributeName, record.oldValue);
        }
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeOldValue: true, attributeFilter: names });
    window.atFirstPaint = (name) => (atBody?.has(name) ? atBody.get(name) : document.documentElement.getAttribute(name));
  });
  await page.click('#tabs [data-tab="settings"]');
  await page.click('[data-settings-group="general"]');
});

after(async () => {
  await session?.close();
});

const themeState = () => page.evaluate(() => ({
  attribute: document.documentElement.getAttribute('data-theme'),
  stored: localStorage.getItem('ui_theme'),
  checked: Array.from(document.querySelectorAll('[data-ui-theme][aria-checked="true"]'), (b) => b.dataset.uiTheme),
}));
const background = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--background').trim());
const accentState = () => page.evaluate(() => ({
  attribute: document.documentElement.getAttribute('data-accent'),
  stored: localStorage.getItem('ui_accent_color'),
  label: document.getElementById('accent-color-value').textContent,
  selected: document.querySelector('[data-accent-option][aria-selected="true"]').dataset.accentOption,
}));
const settled = (selector) => waitInPage(page, (s) => !document.querySelector(s).disabled, selector);

test('a theme choice reaches the screen, page storage and the application; the explicit choice beats the system', { timeout: TEST_TIMEOUT_MS }, async () => {
  assert.deepEqual(await themeState(), { attribute: null, stored: null, checked: ['system'] });
  await page.emulateMedia({ colorScheme: 'light' });
  await page.click('[data-ui-theme="dark"]');
  await settled('[data-ui-theme="dark"]');
  assert.deepEqual(await themeState(), { attribute: 'dark', stored: 'dark', checked: ['dark'] });
  assert.deepEqual(await invoke(page, 'ui_theme'), { ok: true, value: 'dark' });
  assert.equal(await background(), '0 0% 10%', 'dark tokens on a light system');

  await page.emulateMedia({ colorScheme: 'dark' });
  await page.click('[data-ui-theme="light"]');
  await settled('[data-ui-theme="light"]');
  assert.equal(await background(), '0 0% 100%', 'light tokens on a dark system');
  await page.click('[data-ui-theme="system"]');
  await settled('[data-ui-theme="system"]');
  assert.equal(await background(), '0 0% 10%', 'following the dark system');
  assert.ok(!(await text(page, '#label')).startsWith('Appearance failed · '), 'no error reported');
});

test('at start-up the application corrects a stale theme in page storage', { timeout: TEST_TIMEOUT_MS }, async () => {
  assert.deepEqual(await invoke(page, 'set_ui_theme', { theme: 'dark' }), { ok: true, value: null });
  await page.evaluate(() => localStorage.setItem('ui_theme', 'light'));
  await page.reload();
  await revealed(page);
  await waitInPage(page, () => document.documentElement.getAttribute('data-theme') === 'dark');
  assert.equal(await page.evaluate(() => window.atFirstPaint('data-theme')), 'light', 'the mirror paints first');
  assert.equal(await page.evaluate(() => localStorage.getItem('ui_theme')), 'dark');
});

test('a refused theme change puts the previous theme back and reports it', { timeout: TEST_TIMEOUT_MS }, async () => {
  await page.click('#tabs [data-tab="settings"]');
  const allow = refuseSetting(session.database, 'ui_theme', 'disk I/O error');
  try {
    await page.click('[data-ui-theme="light"]');
    await waitInPage(page, () => document.getElementById('label').textContent.startsWith('Appearance failed · '));
    assert.equal(await text(page, '#label'), 'Appearance failed · disk I/O error');
    assert.equal(await page.getAttribute('#label', 'title'), 'disk I/O error');
    await settled('[data-ui-theme="light"]');
    assert.deepEqual(await themeState(), { attribute: 'dark', stored: 'dark', checked: ['dark'] });
    assert.deepEqual(await invoke(page, 'ui_theme'), { ok: true, value: 'dark' });
  } finally {
    allow();
  }
});

test('the accent list: keys, choosing, and a choice from another window', { timeout: TEST_TIMEOUT_MS }, async () => {
  const focused = () => page.evaluate(() => document.activeElement.dataset.accentOption || document.activeElement.id);
  assert.equal(await page.getAttribute('#accent-color-button', 'aria-label'), 'Accent color: Orange');
  await page.focus('#accent-color-button');
  await page.keyboard.press('ArrowDown');
  assert.ok(await page.locator('#accent-color-menu').isVisible());
  assert.equal(await focused(), 'orange', 'opening focuses the selected option');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'orchid', 'wraps to the last');
  await page.keyboard.press('Home');
  assert.equal(await focused(), 'orange');
  await page.keyboard.press('End');
  assert.equal(await focused(), 'orchid');
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#accent-color-menu').isHidden());
  assert.equal(await focused(), 'accent-color-button');
  assert.equal(await page.evaluate(() => document.body.classList.contains('tab-settings')), true);

  // The transition class is short-lived: an observer notes it, so a slow page call cannot miss it. The
  // page changes colour at once where the system asks for reduced motion, and the shared Chromium was
  // seen to report that preference: the test states the one it checks.
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await page.evaluate(() => {
    window.__accentTransition = false;
    new MutationObserver(() => {
      if (document.documentElement.classList.contains('accent-changing')) window.__accentTransition = true;
    }).observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
  });
  await page.click('#accent-color-button');
  await page.click('[data-accent-option="teal"]');
  assert.ok(await page.locator('#accent-color-menu').isHidden());
  assert.deepEqual(await accentState(), { attribute: 'teal', stored: 'teal', label: 'Teal', selected: 'teal' });
  assert.equal(await page.evaluate(() => window.__accentTransition), true);
  await waitInPage(page, () => !document.documentElement.classList.contains('accent-changing'));
  await waitInPage(page, async () => (await window.__CORVALUNE__.invoke('accent_color')) === 'teal');

  await page.click('#accent-color-button');
  await page.mouse.click(5, 400);
  assert.ok(await page.locator('#accent-color-menu').isHidden(), 'a click outside closes the list');

  await page.evaluate(() => {
    localStorage.setItem('ui_accent_color', 'rose');
    window.dispatchEvent(new StorageEvent('storage', { key: 'ui_accent_color', newValue: 'rose' }));
  });
  assert.deepEqual(await accentState(), { attribute: 'rose', stored: 'rose', label: 'Rose', selected: 'rose' });
});

test('a refused accent change puts the previous accent back and reports it', { timeout: TEST_TIMEOUT_MS }, async () => {
  await page.click('#accent-color-button');
  await page.click('[data-accent-option="blue"]');
  await waitInPage(page, async () => (await window.__CORVALUNE__.invoke('accent_color')) === 'blue');
  const allow = refuseSetting(session.database, 'accent_color', 'database or disk is full');
  try {
    await page.click('#accent-color-button');
    await page.click('[data-accent-option="violet"]');
    await waitInPage(page, () => document.getElementById('label').textContent.startsWith('Accent color'));
    assert.equal(await text(page, '#label'), 'Accent color failed · database or disk is full');
    assert.deepEqual(await accentState(), { attribute: 'blue', stored: 'blue', label: 'Blue', selected: 'blue' });
    assert.deepEqual(await invoke(page, 'accent_color'), { ok: true, value: 'blue' });
  } finally {
    allow();
  }
});

test('the stored accent paints first; the application then corrects it', { timeout: TEST_TIMEOUT_MS }, async () => {
  await page.evaluate(() => localStorage.setItem('ui_accent_color', 'violet'));
  await page.reload();
  await revealed(page);
  assert.equal(await page.evaluate(() => window.atFirstPaint('data-accent')), 'violet');
  await waitInPage(page, () => document.documentElement.getAttribute('data-accent') === 'blue');
  assert.equal(await page.evaluate(() => localStorage.getItem('ui_accent_color')), 'blue');

  await page.evaluate(() => localStorage.setItem('ui_accent_color', 'magenta'));
  await page.reload();
  await revealed(page);
  assert.equal(await page.evaluate(() => window.atFirstPaint('data-accent')), 'orange', 'an unknown stored accent shows orange');
});

// Runs last: it holds back the application's answers to the start-up reads of the page's bridge.
test('a choice made while the start-up reads are in flight is not undone by their answers', { timeout: TEST_TIMEOUT_MS }, async () => {
  assert.deepEqual(await invoke(page, 'set_ui_theme', { theme: 'light' }), { ok: true, value: null });
  assert.deepEqual(await invoke(page, 'set_accent_color', { accent: 'violet' }), { ok: true, value: null });
  await page.evaluate(() => {
    localStorage.setItem('ui_theme', 'light');
    localStorage.setItem('ui_accent_color', 'violet');
  });
  const heldIds = new Set();
  const held = [];
  await page.routeWebSocket(/\/bridge$/, (route) => {
    const server = route.connectToServer();
    route.onMessage((message) => {
      const frame = JSON.parse(message);
      if (frame.cmd === 'ui_theme' || frame.cmd === 'accent_color') heldIds.add(frame.id);
      server.send(message);
    });
    server.onMessage((message) => {
      const frame = JSON.parse(message);
      if (heldIds.has(frame.id) && held.length < 2) held.push(() => route.send(message));
      else route.send(message);
    });
  });
  await page.reload();
  await revealed(page);
  const deadline = Date.now() + scaled(30_000);
  while (held.length < 2 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(held.length, 2, 'both start-up reads are held');

  await page.click('#tabs [data-tab="settings"]');
  await page.click('[data-ui-theme="dark"]');
  await settled('[data-ui-theme="dark"]');
  await page.click('#accent-color-button');
  await page.click('[data-accent-option="teal"]');
  await waitInPage(page, async () => (await window.__CORVALUNE__.invoke('accent_color')) === 'teal');
  for (const release of held) release();
  // A round trip after the release: the held answers have been handled by then.
  await invoke(page, 'build_info');
  assert.deepEqual(await themeState(), { attribute: 'dark', stored: 'dark', checked: ['dark'] });
  assert.deepEqual(await accentState(), { attribute: 'teal', stored: 'teal', label: 'Teal', selected: 'teal' });
});
