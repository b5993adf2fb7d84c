// The harness itself: a test that runs out of time while the program it started (and that program's own
// child) still runs must not keep its file open; the file ends with a failure and leaves nothing running.
// A sanitizer report the program prints, up to its exit, fails the stop; other output does not. The
// suites' Chromium starts with the switches they ask for.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { test } from 'node:test';

import { chromium } from 'playwright-core';

import { CHROMIUM_OPTIONS } from './chromium_options.mjs';
import { NO_BROWSER_FILES, noBrowserPath, processTable, scaled, startAppInBrowser, startServing, stopServing, withDeadline, writeFiles } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

test('a timed-out test ends the program it started and that program\'s child, and its file ends', { timeout: scaled(120_000) }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-harness-'));
  try {
    const pids = path.join(dir, 'pids');
    // A server that announces itself, starts a child of its own, and never ends.
    const program = path.join(dir, 'server');
    fs.writeFileSync(program, `#!/bin/sh
sleep 600 &
echo $$ $! > '${pids}'
echo "Corvalune UI: http://127.0.0.1:9/"
exec sleep 600
`, { mode: 0o700 });
    const file = path.join(dir, 'left_running.mjs');
    fs.writeFileSync(file, `import { test } from 'node:test';
import { startServing } from ${JSON.stringify(pathToFileURL(path.join(here, 'harness.mjs')).href)};
test('runs out of time', { timeout: 1000 }, async () => {
  await startServing(${JSON.stringify(program)});
  await new Promise(() => {});
});
`);
    // A runner of its own, not a test run nested in this one.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const runner = spawn(process.execPath, ['--test', file], { stdio: ['ignore', 'pipe', 'pipe'], env });
    let output = '';
    runner.stdout.on('data', (chunk) => { output += chunk; });
    runner.stderr.on('data', (chunk) => { output += chunk; });
    const ended = new Promise((resolve) => runner.once('exit', (code) => resolve(code)));
    let code;
    let left = [];
    try {
      code = await withDeadline(ended, 'the file whose test timed out', scaled(60_000));
    } finally {
      runner.kill('SIGKILL');
      const started = fs.existsSync(pids) ? fs.readFileSync(pids, 'utf8').trim().split(' ').map(Number) : [];
      left = started.filter(alive);
      // What an older harness left behind is ended here, so a failure leaves nothing running either.
      for (const pid of left) process.kill(pid, 'SIGKILL');
    }
    assert.notEqual(code, 0, output);
    assert.match(output, /test timed out after 1000ms/);
    assert.ok(fs.existsSync(pids), output);
    assert.deepEqual(left, [], 'the server and its child ended with the file');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a sanitizer report in what the program printed up to its exit fails its stop', { timeout: scaled(120_000) }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-harness-'));
  try {
    // A server that announces itself, then idles until asked to end, and prints its last words as a sanitized
    // build would.
    const program = path.join(dir, 'server');
    fs.writeFileSync(program, `#!/bin/sh
trap 'kill $! 2>/dev/null; printf "%s\\n" "$LAST_WORDS" >&2; exit 0' TERM
echo "Corvalune UI: http://127.0.0.1:9/"
tail -f /dev/null >/dev/null 2>&1 &
wait $!
`, { mode: 0o700 });
    const cases = [
      ['==4242==ERROR: LeakSanitizer: detected memory leaks', true],
      ['==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010', true],
      ['src/store/store.cpp:12:7: runtime error: signed integer overflow', true],
      ['[corvalune] transcript search worker exited', false],
    ];
    for (const [lastWords, fails] of cases) {
      const app = await startServing(program, { env: { LAST_WORDS: lastWords } });
      const stopped = stopServing(app);
      if (fails) await assert.rejects(stopped, /printed a sanitizer report/, lastWords);
      else await stopped;
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The processes this file started, with their command lines.
function descendants() {
  const rows = processTable();
  const mine = new Set([process.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const row of rows) {
      if (!mine.has(row.pid) && mine.has(row.ppid)) {
        mine.add(row.pid);
        grew = true;
      }
    }
  }
  return rows.filter((row) => row.pid !== process.pid && mine.has(row.pid));
}

test('the suites\' Chromium gets playwright-core\'s disabled features and ours in one switch, and no popup renderer per window', { timeout: scaled(120_000) }, async () => {
  const browser = await chromium.launch(CHROMIUM_OPTIONS);
  try {
    const context = await browser.newContext();
    await (await context.newPage()).goto('data:text/html,<p>page</p>');
    // Chromium retitles its helpers: their command line is one string.
    const lines = descendants().map((row) => row.args.join(' '));
    const main = lines.find((line) => line.includes('--remote-debugging-pipe') && !line.includes('--type='));
    assert.ok(main, `no Chromium among ${JSON.stringify(lines)}`);
    const switches = main.split(' ').filter((arg) => arg.startsWith('--disable-features='));
    assert.equal(switches.length, 1, main);
    const features = switches[0].slice('--disable-features='.length).split(',');
    for (const feature of ['PaintHolding', 'WebUIOmniboxPopup', 'WebUIOmniboxAimPopup']) {
      assert.ok(features.includes(feature), `${feature} missing from ${switches[0]}`);
    }
    assert.deepEqual(lines.filter((line) => line.includes('--top-chrome-webui')), []);
    await context.close();
  } finally {
    await browser.close();
  }
});

test('the files a start needs are written into its home folder, each as its kind of content says', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-harness-files-'));
  try {
    writeFiles(dir, {
      'book.json': { llm: { replies: [] } },
      'notes/plain.txt': 'words\n',
      'raw.bin': Buffer.from([0, 255, 1]),
      ...NO_BROWSER_FILES,
    });
    const rows = [
      ['book.json', '{"llm":{"replies":[]}}'],
      ['notes/plain.txt', 'words\n'],
      ['raw.bin', Buffer.from([0, 255, 1]).toString('latin1')],
    ];
    for (const [name, content] of rows) assert.equal(fs.readFileSync(path.join(dir, name), 'latin1'), content, name);
    // The stand-in opener runs from PATH, fails as xdg-open does without a browser, and notes the address.
    const opened = spawnSync('xdg-open', ['https://example.test/page'], {
      env: { ...process.env, PATH: noBrowserPath(dir) }, encoding: 'utf8',
    });
    assert.equal(opened.status, 3, opened.stderr);
    assert.match(opened.stderr, /no method available for opening 'https:\/\/example\.test\/page'/);
    assert.equal(fs.readFileSync(path.join(dir, 'tools', 'opened'), 'utf8'), 'https://example.test/page\n');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a start that fails before the application serves leaves no home folder behind', async () => {
  const prefix = `corvalune-harness-failed-${process.pid}-`;
  const left = () => fs.readdirSync(os.tmpdir()).filter((name) => name.startsWith(prefix));
  await assert.rejects(startAppInBrowser({
    prefix, files: { 'book.json': {} }, prepare() { throw new Error('the data folder cannot be written'); },
  }), /the data folder cannot be written/);
  assert.deepEqual(left(), []);
});
