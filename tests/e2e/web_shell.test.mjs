// The web shell in a real browser: Debian's Chromium, driven by playwright-core, opens the address that
// web_shell_host prints and talks to it through window.__CORVALUNE__ like the application's pages do.
// CORVALUNE_BUILD_DIR names the build folder that holds tests/web_shell_host (default: build/ci).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  buildDir, DEADLINE_MS, openBrowser, openMainPage, startServing, TEST_TIMEOUT_MS, withDeadline,
} from './harness.mjs';

const hostPath = path.join(buildDir, 'tests', 'web_shell_host');

let host;
let address;
let browser;
let page;

before(async () => {
  host = await startServing(hostPath);
  address = host.address;
  browser = await openBrowser();
  page = browser.page;
  await openMainPage(page, address);
});

after(async () => {
  await browser?.close();
  if (!host) return;
  host.child.stdin.end();
  const ended = await withDeadline(host.exited, 'host exit', 15_000).catch(() => {
    host.child.kill('SIGKILL');
    return null;
  });
  assert.deepEqual(ended, { code: 0, signal: null }, 'the host ends cleanly when its input closes');
});

test('the address signs the browser in and the page calls build_info through the bridge', { timeout: TEST_TIMEOUT_MS }, async () => {
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/);
  assert.ok(!page.url().includes('token='), 'the token does not stay in the page address');
  const value = await page.evaluate(() => window.__CORVALUNE__.invoke('build_info'));
  assert.deepEqual(Object.keys(value), ['version', 'builtAt']);
  assert.equal(typeof value.version, 'string');
});

test('a rejected call carries its message, and a coded failure its code and the service\'s words', { timeout: TEST_TIMEOUT_MS }, async () => {
  const failures = await page.evaluate(async () => {
    const seen = [];
    for (const name of ['no_such_command', 'test_refuse']) {
      await window.__CORVALUNE__.invoke(name).then(
        () => seen.push(null),
        (reason) => seen.push({ ...reason, text: String(reason) }),
      );
    }
    return seen;
  });
  assert.deepEqual(failures, [
    { message: 'Unknown command', text: 'Unknown command' },
    {
      message: 'slack_permission: missing chat:write',
      code: 'slack_permission',
      detail: 'missing chat:write',
      text: 'slack_permission: missing chat:write',
    },
  ]);
});

test('the content security policy blocks a fetch to another origin', { timeout: TEST_TIMEOUT_MS }, async () => {
  let hits = 0;
  const server = http.createServer((request, response) => {
    hits += 1;
    response.setHeader('Access-Control-Allow-Origin', '*');
    response.end('reached');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const url = `http://127.0.0.1:${server.address().port}/data`;
    const outcome = await page.evaluate(async (target) => {
      const violation = new Promise((resolve) => {
        document.addEventListener(
          'securitypolicyviolation',
          (event) => resolve({ directive: event.effectiveDirective, blocked: event.blockedURI }),
          { once: true },
        );
      });
      let error = null;
      try {
        await fetch(target);
      } catch (failure) {
        error = String(failure);
      }
      return { error, violation: await violation };
    }, url);
    assert.notEqual(outcome.error, null, 'the fetch failed');
    assert.equal(outcome.violation.directive, 'connect-src');
    assert.equal(outcome.violation.blocked, url);
    assert.equal(hits, 0, 'the other origin was never contacted');
  } finally {
    await new Promise((resolve) => server.close(resolve));
  }
});

test('a listener hears the events of its window until it unlistens', { timeout: TEST_TIMEOUT_MS }, async () => {
  const heard = await page.evaluate(async () => {
    const bridge = window.__CORVALUNE__;
    const received = [];
    const unlisten = await bridge.listen('corvalune://e2e', (event) => received.push(event));
    // Events and answers share one ordered connection: the event arrives before this call's answer.
    await bridge.invoke('test_emit', { event: 'corvalune://e2e', payload: { n: 1 } });
    unlisten();
    await bridge.invoke('test_emit', { event: 'corvalune://e2e', payload: { n: 2 } });
    await bridge.invoke('build_info');
    return received;
  });
  assert.deepEqual(heard, [{ event: 'corvalune://e2e', payload: { n: 1 } }]);
});

test('a file dialog appears over the main page and a person answers it', { timeout: TEST_TIMEOUT_MS }, async () => {
  const answer = page.evaluate(() => window.__CORVALUNE__.invoke('test_dialog'));
  const overlay = page.locator('[data-corvalune-dialog]');
  await overlay.waitFor({ timeout: DEADLINE_MS });
  assert.match(await overlay.innerText(), /Text \(\*\.txt\)/);
  const input = overlay.locator('[data-corvalune-dialog-path]');
  // The path starts in the home folder.
  assert.match(await input.inputValue(), /^\/.*\/$/);
  await input.fill('notes.txt');
  await overlay.locator('[data-corvalune-dialog-ok]').click();
  assert.equal(await overlay.count(), 1, 'a relative path is not accepted');
  // A file to open must be there: a path to nothing is asked for again, with what was typed kept.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-dialog-'));
  const notes = path.join(folder, 'notes.txt');
  await input.fill(notes);
  await overlay.locator('[data-corvalune-dialog-ok]').click();
  await overlay.getByText('There is no file at this path.').waitFor({ timeout: DEADLINE_MS });
  assert.equal(await input.inputValue(), notes);
  fs.writeFileSync(notes, 'notes');
  await overlay.locator('[data-corvalune-dialog-ok]').click();
  try {
    assert.equal(await withDeadline(answer, 'dialog answer'), notes);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
  await overlay.waitFor({ state: 'detached', timeout: DEADLINE_MS });
});
