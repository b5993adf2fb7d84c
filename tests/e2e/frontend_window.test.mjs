// The main window in the real application: the reveal, the tabs and their mapping, the settings
// navigation, the fold button, the window mode, the two-click delete button and the storage indicator.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { DEADLINE_MS, revealed, startApp, text, TEST_TIMEOUT_MS } from '../frontend/app_page.mjs';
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

const tabClasses = () => page.evaluate(() => Array.from(document.body.classList).filter((name) => name.startsWith('tab-')));
const currentTab = () => page.evaluate(() => Array.from(document.querySelectorAll('#tabs [aria-current="page"]'), (b) => b.dataset.tab));
const head = () => page.evaluate(() => ({
  title: document.getElementById('page-title').textContent,
  alpha: !document.getElementById('page-stage').hidden,
}));

test('the window opens on Meetings with its tabs', { timeout: TEST_TIMEOUT_MS }, async () => {
  assert.equal(await page.title(), 'Corvalune — Private on-device AI meeting assistant');
  assert.deepEqual(await tabClasses(), ['tab-history']);
  assert.deepEqual(await currentTab(), ['history']);
  assert.deepEqual(await head(), { title: 'Meetings', alpha: false });
  const labels = await page.locator('#tabs .nav-button:visible .nav-label').allTextContents();
  assert.deepEqual(labels, ['Meetings', 'Chats', 'Follow-ups', 'People', 'Workflows', 'Settings']);
  assert.equal(await page.evaluate(() => localStorage.getItem('corvalune.plain-transcript')), null);
});

test('tabs, the tab mapping and the in-page navigation requests', { timeout: TEST_TIMEOUT_MS }, async () => {
  const cases = [
    // [what is done, body class, Meetings-style current button, title, Alpha badge]
    [() => page.click('#tabs [data-tab="discover"]'), 'tab-discover', 'discover', 'Chats', true],
    [() => page.click('#tabs [data-tab="people"]'), 'tab-people', 'people', 'People', false],
    [() => page.click('#tabs [data-tab="action-items"]'), 'tab-action-items', 'action-items', 'Follow-ups', true],
    [() => page.evaluate(() => CorvaluneApp.switchTab('upcoming')), 'tab-history', 'history', 'Meetings', false],
    [() => page.evaluate(() => CorvaluneApp.switchTab('role-workflows')), 'tab-role-workflows', 'role-workflows', 'Workflows', true],
    [() => page.evaluate(() => CorvaluneApp.switchTab('live')), 'tab-live', 'history', 'Transcription status', false],
    [() => page.evaluate(() => CorvaluneApp.switchTab('no-such-tab')), 'tab-live', 'history', 'Transcription status', false],
    [() => page.click('#tabs [data-tab="action-items"]'), 'tab-action-items', 'action-items', 'Follow-ups', true],
    [() => page.evaluate(() => window.dispatchEvent(new Event('corvalune:show-builder'))), 'tab-role-workflows', 'role-workflows', 'Workflows', true],
    [() => page.click('#tabs [data-tab="history"]'), 'tab-history', 'history', 'Meetings', false],
  ];
  for (const [act, bodyClass, current, title, alpha] of cases) {
    await act();
    assert.deepEqual(await tabClasses(), [bodyClass], String(act));
    assert.deepEqual(await currentTab(), [current], String(act));
    assert.deepEqual(await head(), { title, alpha }, String(act));
  }
});

test('Settings opens on the stored group and Back returns to the last workspace tab', { timeout: TEST_TIMEOUT_MS }, async () => {
  await page.click('#tabs [data-tab="settings"]');
  assert.ok(await page.locator('#settings-nav').isVisible());
  assert.ok(!(await page.locator('#tabs').isVisible()));
  assert.deepEqual(await head(), { title: 'Account', alpha: false });

  await page.click('[data-settings-group="connected-apps"]');
  assert.deepEqual(await head(), { title: 'Connected apps', alpha: true });
  await page.click('[data-settings-group="general"]');
  assert.deepEqual(await head(), { title: 'General', alpha: false });
  assert.ok(await page.locator('#appearance-card').isVisible());
  assert.equal(await page.evaluate(() => localStorage.getItem('corvalune.settings-group')), 'general');
  assert.equal(await page.getAttribute('[data-settings-group="general"]', 'aria-current'), 'page');

  await page.click('[data-settings-back]');
  assert.deepEqual(await tabClasses(), ['tab-history'], 'from Meetings, Back returns to Meetings');

  await page.click('#tabs [data-tab="people"]');
  await page.click('#tabs [data-tab="discover"]');
  await page.click('#tabs [data-tab="settings"]');
  await page.click('[data-settings-back]');
  assert.deepEqual(await tabClasses(), ['tab-people'], 'from Chats, Back returns to the tab before Chats');

  // revealSetting opens Settings on the group holding the element.
  await page.evaluate(() => {
    CorvaluneApp.setSettingsGroup('account');
    CorvaluneApp.switchTab('history');
    CorvaluneApp.revealSetting(document.getElementById('window-card'));
  });
  assert.deepEqual(await tabClasses(), ['tab-settings']);
  assert.deepEqual(await head(), { title: 'General', alpha: false });
  assert.ok(await page.locator('#window-card').isVisible());

  // A stored group is used after a reload; one the window does not know opens Account.
  await page.reload();
  await revealed(page);
  await page.click('#tabs [data-tab="settings"]');
  assert.deepEqual(await head(), { title: 'General', alpha: false });
  await page.evaluate(() => localStorage.setItem('corvalune.settings-group', 'no-such-group'));
  await page.reload();
  await revealed(page);
  await page.click('#tabs [data-tab="settings"]');
  assert.deepEqual(await head(), { title: 'Account', alpha: false });
  await page.click('[data-settings-back]');
});

test('the sidebar keeps one width on every page, and Upcoming starts where Recent meetings does', { timeout: TEST_TIMEOUT_MS }, async () => {
  const sidebarWidth = () => page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().width);
  const widths = {};
  for (const tab of ['history', 'people', 'settings']) {
    await page.evaluate((name) => CorvaluneApp.switchTab(name), tab);
    widths[tab] = await sidebarWidth();
  }
  assert.deepEqual(widths, { history: widths.history, people: widths.history, settings: widths.history });

  // Recent meetings is the head of the list section, which starts at the column's left edge.
  await page.evaluate(() => CorvaluneApp.switchTab('history'));
  const left = await page.evaluate(() => ({
    upcoming: document.querySelector('#upcoming .upcoming-title').getBoundingClientRect().left,
    recent: document.getElementById('history').getBoundingClientRect().left,
  }));
  assert.equal(left.upcoming, left.recent);
});

test('the fold button folds the menu and the choice survives a reload', { timeout: TEST_TIMEOUT_MS }, async () => {
  const fold = page.locator('#nav-collapse');
  await fold.click();
  assert.ok(await page.evaluate(() => document.body.classList.contains('nav-collapsed')));
  assert.equal(await fold.getAttribute('aria-expanded'), 'false');
  assert.equal(await fold.getAttribute('title'), 'Expand the menu');
  assert.ok(!(await page.locator('#tabs .nav-label').first().isVisible()), 'labels hide in the icon rail');
  await page.reload();
  await revealed(page);
  assert.ok(await page.evaluate(() => document.body.classList.contains('nav-collapsed')));
  await page.locator('#nav-collapse').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('corvalune.nav-collapsed')), 'false');
  assert.equal(await page.getAttribute('#nav-collapse', 'aria-label'), 'Collapse the menu');
});

test('window mode: the menu and the card are one choice', { timeout: TEST_TIMEOUT_MS }, async () => {
  const modes = () => page.evaluate(() => Array.from(document.querySelectorAll('[data-window-mode]'),
    (control) => `${control.dataset.windowMode}:${control.getAttribute('aria-checked')}`));
  await page.click('#window-menu-button');
  assert.equal(await page.getAttribute('#window-menu-button', 'aria-expanded'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.windowMode), 'full', 'focus on the current choice');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.windowMode), 'float');
  await page.keyboard.press('Enter');
  await waitInPage(page, () => !document.querySelector('[data-window-mode]').disabled);
  assert.ok(await page.evaluate(() => document.body.classList.contains('compact-mode')));
  assert.ok(await page.locator('#window-menu').isHidden());
  assert.deepEqual(await modes(), ['float:true', 'full:false', 'full:false', 'float:true']);
  assert.equal(await page.getAttribute('#window-menu-button', 'title'), 'Window options — floating on top');
  assert.ok(!(await page.locator('#sidebar').isVisible()), 'the floating window shows no sidebar');

  await page.click('#window-menu-button');
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#window-menu').isHidden());
  assert.equal(await page.evaluate(() => document.activeElement.id), 'window-menu-button');

  await page.click('#window-menu-button');
  await page.click('#window-menu [data-window-mode="full"]');
  await waitInPage(page, () => !document.body.classList.contains('compact-mode'));
  assert.deepEqual(await modes(), ['float:false', 'full:true', 'full:true', 'float:false']);
});

test('settings info disclosures: one open at a time, closed by leaving, Escape or a tab change', { timeout: TEST_TIMEOUT_MS }, async () => {
  await page.click('#tabs [data-tab="settings"]');
  await page.click('[data-settings-group="general"]');
  const open = () => page.evaluate(() => Array.from(document.querySelectorAll('details.settings-info'),
    (details) => details.closest('.card').id).filter((id) => document.querySelector(`#${id} details`).open));
  await page.click('#language-card summary');
  assert.deepEqual(await open(), ['language-card']);
  // The click's toggle event is a task of its own: let it run before the second one opens, or it would
  // close the second as if it had come later.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  // The open text covers the next icon, so the second one is opened from its element.
  await page.evaluate(() => { document.querySelector('#window-card details').open = true; });
  await waitInPage(page, () => !document.querySelector('#language-card details').open);
  assert.deepEqual(await open(), ['window-card']);
  await page.hover('#window-card summary');
  await page.mouse.move(400, 600);
  await waitInPage(page, () => !document.querySelector('#window-card details').open);
  await page.click('#language-card summary');
  await page.keyboard.press('Escape');
  assert.deepEqual(await open(), []);
  await page.click('#window-card summary');
  assert.deepEqual(await open(), ['window-card']);
  await page.evaluate(() => CorvaluneApp.setSettingsGroup('account'));
  assert.deepEqual(await open(), []);
  await page.click('[data-settings-back]');
});

test('the sign-in link dialog opens for an offered link and closes only when that link is withdrawn', { timeout: TEST_TIMEOUT_MS }, async () => {
  const offer = (payload) => page.evaluate((p) => CorvaluneApp.mainWindow.onBrowserLink({ event: 'corvalune://browser-link', payload: p }), payload);
  const dialog = page.locator('#browser-link-dialog');
  const url = 'https://accounts.example.test/sign-in?state=<b>1</b>';
  await offer({ brand: 'Granola', url, offered: true });
  assert.ok(await dialog.isVisible());
  assert.equal(await text(page, '#browser-link-title'), 'Open the Granola sign-in page');
  assert.equal(await text(page, '#browser-link-url'), url, 'the link is shown as text');
  await page.click('#browser-link-copy');
  await waitInPage(page, () => document.getElementById('browser-link-copy').textContent === 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
  await offer({ brand: 'Otter', url: 'https://other.example.test/', offered: false });
  assert.ok(await dialog.isVisible(), 'another link being withdrawn leaves it open');
  await offer({ brand: 'Granola', url, offered: false });
  assert.ok(await dialog.isHidden());
  await offer({ brand: 'Granola', url, offered: true });
  assert.equal(await text(page, '#browser-link-copy'), 'Copy link');
  await page.click('#browser-link-close');
  assert.ok(await dialog.isHidden());
});

// The last two tests run on the page's fake clock, paused, so the 3 s and 1.5 s limits are met exactly.
test('the two-click delete button arms for three seconds', { timeout: TEST_TIMEOUT_MS }, async () => {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await page.evaluate(() => {
    window.confirmed = [];
    const list = document.createElement('div');
    list.id = 'armed-fixture';
    document.getElementById('scroll').prepend(list);
    window.drawFixture = () => {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Delete';
      button.title = 'Delete this recording';
      list.replaceChildren(button);
      CorvaluneApp.armedDeleteButton('recording-7', button, () => window.confirmed.push('recording-7'));
    };
    window.drawFixture();
  });
  const button = page.locator('#armed-fixture button');
  const look = async () => ({
    text: await button.textContent(),
    danger: await button.evaluate((b) => b.classList.contains('danger')),
    title: await button.getAttribute('title'),
  });
  const idle = { text: 'Delete', danger: false, title: 'Delete this recording' };
  const armed = { text: 'Confirm', danger: true, title: 'Click again to delete' };

  await button.click();
  assert.deepEqual(await look(), armed);
  await page.clock.runFor(3099);
  assert.deepEqual(await look(), armed, 'still armed 3.099 s after the first click');
  await page.clock.runFor(1);
  assert.deepEqual(await look(), idle, 'disarmed 3.1 s after the first click');

  // Armed, then the list re-renders: the new button is drawn armed and confirms once.
  await button.click();
  await page.evaluate(() => window.drawFixture());
  assert.deepEqual(await look(), armed);
  await button.click();
  assert.deepEqual(await page.evaluate(() => window.confirmed), ['recording-7']);
  assert.deepEqual(await look(), idle);
  await button.click();
  await page.clock.runFor(2000);
  await button.click();
  await page.clock.runFor(5000);
  assert.deepEqual(await page.evaluate(() => window.confirmed), ['recording-7', 'recording-7']);
  assert.deepEqual(await look(), idle);
  await page.evaluate(() => document.getElementById('armed-fixture').remove());
});

test('the capture waveform: bars between 2 and 24 px, one sample per 80 ms, flat when not listening', { timeout: TEST_TIMEOUT_MS }, async () => {
  // The strip scrolls only where motion is welcome (with reduced motion every bar shows the last level),
  // and the shared Chromium was seen to report reduced motion: the test states the preference it checks.
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  const heights = () => page.evaluate(() => Array.from(document.querySelectorAll('.capture-wave'),
    (strip) => Array.from(strip.children, (bar) => parseFloat(bar.style.height))));
  // The Live page has its own strips; a page without them gets a pair for this test.
  const created = await page.evaluate(() => {
    if (document.getElementById('capture-sources')) return false;
    const row = document.createElement('div');
    row.id = 'capture-sources';
    for (const source of ['system', 'microphone']) {
      const strip = document.createElement('div');
      strip.className = 'capture-wave';
      strip.dataset.source = source;
      row.append(strip);
    }
    document.getElementById('live').append(row);
    return true;
  });
  const levels = (state) => page.evaluate((s) => CorvaluneApp.material.levels(s), state);
  await levels({ phase: 'listening', system_level: 10, microphone_level: Number.NaN, microphone_capture_required: true });
  let [system, microphone] = await heights();
  assert.equal(system.length, 40);
  assert.deepEqual([system.at(-1), microphone.at(-1), Math.min(...system)], [24, 2, 2]);
  await page.clock.runFor(79);
  await levels({ phase: 'listening', system_level: 0.1, microphone_level: 0.2, microphone_capture_required: true });
  [system] = await heights();
  assert.equal(system.at(-1), 24, 'a state within 80 ms of the last sample draws nothing');
  await page.clock.runFor(1);
  await levels({ phase: 'listening', level: 0.1, microphone_level: 0.2, microphone_capture_required: false });
  [system, microphone] = await heights();
  assert.deepEqual([system.at(-2), system.at(-1), microphone.at(-1)], [24, 7.2, 14.4], 'the strip scrolls left');
  assert.ok(await page.locator('.capture-wave[data-source="microphone"]').isHidden());
  await levels({ phase: 'ready' });
  assert.ok(await page.locator('#capture-sources').isHidden());
  assert.ok((await heights()).flat().every((height) => height === 2));
  if (created) await page.evaluate(() => document.getElementById('capture-sources').remove());
});

test('the shared error line takes any kind of error', { timeout: TEST_TIMEOUT_MS }, async () => {
  const shown = (action, error) => page.evaluate(([a, e]) => {
    CorvaluneApp.reportCommandError(a, e === 'error-object' ? new Error('boom') : e);
    return document.getElementById('label').textContent;
  }, [action, error]);
  assert.equal(await shown('Quit', 'This Corvalune command is not registered.'), 'Quit failed · This Corvalune command is not registered.');
  assert.equal(await shown('Quit', { message: 'from an object' }), 'Quit failed · from an object');
  assert.equal(await shown('Quit', 'error-object'), 'Quit failed · boom');
  assert.equal(await shown('Quit', 42), 'Quit failed · 42');
  assert.equal(await shown('Quit', null), 'Quit failed · null');
  assert.deepEqual(await page.evaluate(() => {
    const { asList } = CorvaluneApp;
    return [asList(null), asList({ length: 1 }), asList([1])];
  }), [[], [], [1]]);
});

test('storage indicator: banner sentences, backlog proportion and copying details', { timeout: TEST_TIMEOUT_MS }, async () => {
  // The application's own answer on a healthy store shows no banner.
  assert.ok(await page.locator('#storage-banner').isHidden());

  const render = (state) => page.evaluate((s) => CorvaluneApp.mainWindow.renderStorageState(s), state);
  const healthy = {
    available: true, error: null, search_available: true, search_ready: true,
    search_pending_sessions: 0, search_total_sessions: 0, search_error: null, failure: null,
  };
  const unavailable = (failure) => ({ ...healthy, available: false, search_available: false, search_ready: false, failure });
  const reasons = [
    ['schema_newer_than_app', 'This database was made by a newer Corvalune. Update Corvalune to open it.'],
    ['migration_failed', 'The database could not be updated to this version. Update Corvalune, or send the details below to support.'],
    ['open_failed', 'The database file could not be opened. Reopen Corvalune; if it happens again, send the details below to support.'],
    ['something_new', 'Reopen Corvalune; if it happens again, send the details below to support.'],
  ];
  for (const [reason, sentence] of reasons) {
    await render(unavailable({ reason, details: '' }));
    assert.equal(await text(page, '#storage-banner-text'), `Transcript storage could not open · ${sentence}`);
    assert.ok(await page.locator('#storage-banner-copy').isHidden(), 'no details, no copy button');
  }

  await render(unavailable({ reason: 'open_failed', details: 'schema 9, expected 8' }));
  await page.click('#storage-banner-copy');
  await waitInPage(page, () => document.getElementById('storage-banner-copy').textContent === 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'schema 9, expected 8');
  await page.clock.runFor(1500);
  assert.equal(await text(page, '#storage-banner-copy'), 'Copy details');

  await render({ ...healthy, search_ready: false, search_pending_sessions: 40, search_total_sessions: 42 });
  assert.ok(await page.locator('#storage-banner').isHidden());
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('indexing').hidden,
    document.getElementById('indexing-text').textContent,
    document.getElementById('indexing-count').textContent,
    document.getElementById('indexing-bar').style.width,
  ]), [false, 'Indexing saved transcripts — History and Discover open when this finishes', '2 of 42', '5%']);
  await render({ ...healthy, search_ready: false });
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('indexing-text').textContent,
    document.getElementById('indexing-count').textContent,
    document.getElementById('indexing-bar').style.width,
  ]), ['Preparing transcript search…', '', '0%']);

  // The pending re-read brings the application's own state back.
  await page.clock.runFor(250);
  await waitInPage(page, () => document.getElementById('indexing').hidden
    || document.getElementById('indexing-count').textContent !== '', null, { timeout: DEADLINE_MS });
});
