// Dictation in the real application (web shell) on a display of its own: an Xvfb server started here,
// the held key synthesised with xdotool (XTest). The dictation panel page, listed by the web shell, shows
// the stand-in's scripted previews; releasing the key ends the dictation, and since no window has the
// keyboard the final text is only put on the clipboard, which the main window hears.
// The panel page opens only once the panel is shown and hears only the previews sent after it listens;
// the stand-in sends one a second for as long as any wait of the test may last, so on a busy machine a
// late page still sees one.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { DEADLINE_MS, startAppInBrowser, startXvfb, TEST_TIMEOUT_MS, waitInPage } from './harness.mjs';
import { invoke, until } from '../frontend/app_page.mjs';

const tools = ['/usr/bin/Xvfb', '/usr/bin/xdotool'];
const missing = tools.filter((tool) => !fs.existsSync(tool));

let xvfb;
let display;
let session;
let scenarioDir;

// Previews once a second, then the final text once the key is let go.
function writeScenario(seconds) {
  scenarioDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-dictation-scenario-'));
  const file = path.join(scenarioDir, 'dictation.jsonl');
  const lines = Array.from({ length: seconds }, (_, i) => ({
    when: 'dictation', after_ms: 1000, event: { event: 'dictation', state: 'preview', text: `Scripted preview ${i + 1}` },
  }));
  lines.push({ when: 'dictation', event: { event: 'dictation', state: 'ready', text: 'Scripted dictation, final.' } });
  fs.writeFileSync(file, lines.map((line) => JSON.stringify(line)).join('\n'));
  return file;
}

const key = (action) => execFileSync('/usr/bin/xdotool', [action, 'Alt_R'], { env: { ...process.env, DISPLAY: display } });

async function windows() {
  const url = new URL(session.address);
  const reply = await fetch(`${url.origin}/shell/windows?token=${url.searchParams.get('token')}`);
  return reply.json();
}

before(async () => {
  if (missing.length) return;
  ({ child: xvfb, display } = await startXvfb());
  session = await startAppInBrowser({
    prefix: 'corvalune-dictation-',
    env: { DISPLAY: display, CORVALUNE_CAPTURE_SCENARIO: writeScenario(Math.ceil(TEST_TIMEOUT_MS / 1000)) },
  });
});

after(async () => {
  await session?.close();
  xvfb?.kill('SIGTERM');
  if (scenarioDir) fs.rmSync(scenarioDir, { recursive: true, force: true });
});

test('a held key dictates: the panel shows the previews, the final text goes to the clipboard',
  { timeout: TEST_TIMEOUT_MS, skip: missing.length ? `missing ${missing.join(', ')}` : false }, async () => {
    const { page } = session;
    const switched = await invoke(page, 'set_dictation_enabled', { enabled: true });
    assert.equal(switched.ok, true, JSON.stringify(switched));
    assert.deepEqual(switched.value, {
      enabled: true, accessibility: true, input_monitoring: true, hotkey: 'right-option',
      hotkey_choices: ['right-option', 'right-command', 'right-control', 'right-shift'],
      asked: false, watching: true,
    });
    await page.evaluate(() => {
      window.heardDictation = [];
      return window.__CORVALUNE__.listen('corvalune://dictation', (event) => window.heardDictation.push(event.payload));
    });

    key('keydown');
    await until(async () => (await windows()).some((w) => w.label === 'dictation' && w.visible), true, 'panel shown');
    const listed = (await windows()).find((w) => w.label === 'dictation');
    assert.equal(listed.title, 'Dictation');
    assert.equal(listed.focused, false);
    assert.match(listed.url, /\/dictation\.html\?lang=en$/);
    const panel = await session.page.context().newPage();
    await panel.goto(listed.url);
    await waitInPage(panel, () => /^Scripted preview \d+$/.test(document.getElementById('text').textContent),
      null, { timeout: DEADLINE_MS });
    assert.equal(await panel.getAttribute('#panel', 'data-state'), 'listening');

    key('keyup');
    await waitInPage(page, () => window.heardDictation.some((p) => p.state === 'ready'), null, { timeout: DEADLINE_MS });
    const ready = await page.evaluate(() => window.heardDictation.find((p) => p.state === 'ready'));
    assert.deepEqual(ready, {
      state: 'ready', text: 'Scripted dictation, final.', insertion: { outcome: 'copied', reason: 'no_text_field' },
    });
    await until(async () => (await windows()).find((w) => w.label === 'dictation').visible, false, 'panel hidden');
    const states = await page.evaluate(() => window.heardDictation.map((p) => p.state));
    assert.deepEqual(states.filter((s) => s !== 'preview'), ['listening', 'decoding', 'ready']);

    // The page's own start: the same session, ended here by a cancel before any decoding.
    assert.deepEqual(await invoke(page, 'start_dictation'), { ok: true, value: null });
    assert.deepEqual(await invoke(page, 'start_dictation'), { ok: false, error: 'Dictation is already active.' });
    assert.deepEqual(await invoke(page, 'cancel_dictation'), { ok: true, value: null });
    await waitInPage(page, () => window.heardDictation.some((p) => p.state === 'cancelled'), null, { timeout: DEADLINE_MS });
    assert.deepEqual(await invoke(page, 'start_dictation'), { ok: true, value: null }, 'a cancelled session is over at once');
    assert.deepEqual(await invoke(page, 'stop_dictation'), { ok: true, value: null });
    await until(async () => (await page.evaluate(() => window.heardDictation.filter((p) => p.state === 'ready').length)), 2,
      'second final text');
    await panel.close();
  });
