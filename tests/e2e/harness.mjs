// Shared pieces of the browser tests: start a program that prints "Corvalune UI: <address>", open
// Debian's Chromium through playwright-core, and bound every wait by a deadline. Every program and
// browser started here ends with the test file, whatever path the test took: a test that ran out of
// time leaves its awaits behind, and a program still running would keep the file (and the suite) open.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { after } from 'node:test';

import { chromium } from 'playwright-core';

import { CHROMIUM_OPTIONS } from './chromium_options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = path.resolve(process.env.CORVALUNE_BUILD_DIR ?? path.join(here, '..', '..', 'build', 'ci'));
// How much longer than usual the tests' own deadlines run: CORVALUNE_TEST_TIME_SCALE (a number of at
// least 1; the C++ suites read the same variable), set by `scripts/test --stress` for a loaded machine.
// It stretches the tests' waits, never the application's own times.
export const TIME_SCALE = (() => {
  const value = Number(process.env.CORVALUNE_TEST_TIME_SCALE ?? '');
  return Number.isFinite(value) && value >= 1 && value <= 100 ? value : 1;
})();
// A deadline of the tests, in milliseconds, stretched by TIME_SCALE.
export const scaled = (ms) => Math.round(ms * TIME_SCALE);
export const DEADLINE_MS = scaled(30_000);
export const TEST_TIMEOUT_MS = scaled(90_000);

// The programs and browsers started here that have not ended yet.
const running = new Set();
const browsers = new Set();
// Set once the file's tests are over: a test body still running after its time-out starts nothing more.
let closing = false;
// How long the file's own after hooks get to end what they started before the rest is ended for them.
const GRACE_MS = scaled(20_000);

// Each program is the leader of its own process group, so its children (the capture service, a probe)
// end with it. Only a leader not yet reaped is signalled: its number cannot have been given to another
// process, while a group whose leader has gone could by now be someone else's.
function killGroup(child, signal = 'SIGKILL') {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // The group is gone already.
  }
}

function endEverything() {
  for (const child of running) killGroup(child);
  running.clear();
  const open = [...browsers];
  browsers.clear();
  return Promise.allSettled(open.map((browser) => browser.close()));
}

// Starts `program` in a process group of its own and keeps it until it ends; `startServing`, the tests'
// own servers and helpers go through this so nothing they start outlives the file.
// Every process of the machine as /proc shows it: pid, parent, state letter (Z: ended, not yet reaped) and
// command line. A process that ends while it is read is left out.
export function processTable() {
  const rows = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      // pid (comm) state ppid …: the name may hold spaces, so read after its closing parenthesis.
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const args = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').filter(Boolean);
      rows.push({ pid: Number(entry), ppid: Number(ppid), state, args });
    } catch {
      // Ended meanwhile.
    }
  }
  return rows;
}

export function spawnTracked(program, args, options = {}) {
  if (closing) throw new Error(`${path.basename(program)}: not started, the test file is ending`);
  const child = spawn(program, args, { ...options, detached: true });
  if (child.pid === undefined) return child;
  running.add(child);
  child.once('exit', () => running.delete(child));
  return child;
}

// Once `child` has exited, ends what it left in its process group (the desktop shell's WebKit helpers
// outlive it for a while, writing into its home) and waits until the group is empty.
export async function endLeftovers(child, ms = DEADLINE_MS) {
  if (child?.pid === undefined) return;
  killGroup(child);
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      process.kill(-child.pid, 0);
    } catch {
      return;
    }
    if (Date.now() > deadline) throw new Error(`the processes ${path.basename(child.spawnfile)} left did not end`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Under the test runner: once the file's tests are over (passed, failed or timed out), whatever is still
// running is ended after the file's own after hooks had their chance. The timer does not hold the file
// open by itself; a program still running does, until the timer ends it.
const underTestRunner = Boolean(process.env.NODE_TEST_CONTEXT) || /\.test\.m?js$/.test(process.argv[1] ?? '');
if (underTestRunner) {
  after(() => {
    closing = true;
    setTimeout(() => {
      endEverything();
    }, GRACE_MS).unref();
  });
}
// The last chance, whatever ends this process: exit, or a signal from the runner or a terminal.
process.once('exit', () => {
  for (const child of running) killGroup(child);
});
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.once(signal, () => {
    for (const child of running) killGroup(child);
    process.exit(128 + number);
  });
}

export function withDeadline(promise, what, ms = DEADLINE_MS) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// Starts an Xvfb server on a free display number, which it reports through -displayfd once it accepts
// connections; resolves with {child, display} (display as ":N").
// -noreset: by default the server resets whenever its last client disconnects and hangs up on whoever
// connects meanwhile. A desktop's server always has clients (its window manager, its panels), so an
// application that opens and closes short connections never sees that; on a busy machine a test would.
export async function startXvfb() {
  const child = spawnTracked('/usr/bin/Xvfb', ['-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const number = await withDeadline(new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('exit', () => reject(new Error('Xvfb ended early')));
  }), 'Xvfb display number');
  return { child, display: `:${number}` };
}

// What a sanitizer prints when it finds a fault in a sanitized build (the ci preset): an AddressSanitizer
// error, leaks found at exit, undefined behaviour ("<file>:<line>:<column>: runtime error: ...").
const SANITIZER_REPORT = /ERROR: (?:AddressSanitizer|LeakSanitizer)\b|: runtime error: /;
// Leaks inside system libraries, each with its reason; our own code is never suppressed there.
const LEAK_SUPPRESSIONS = path.join(here, '..', '..', 'tools', 'lsan.supp');

// Passes the program's standard error through and keeps the first line of a sanitizer report in it, if any.
// `closed` settles once every process holding the stream (the program's children too) has let it go.
function watchForSanitizerReports(child) {
  const watch = { report: null, closed: new Promise((resolve) => child.stderr.once('close', resolve)) };
  let tail = '';
  child.stderr.on('data', (chunk) => {
    process.stderr.write(chunk);
    if (watch.report !== null) return;
    // A report line may arrive split over two chunks.
    const text = tail + chunk.toString();
    const match = SANITIZER_REPORT.exec(text);
    if (match) watch.report = text.slice(text.lastIndexOf('\n', match.index) + 1).split('\n')[0].trim();
    tail = text.slice(-200);
  });
  return watch;
}

// Starts `program` and resolves with {child, exited, address} once it prints its address line. A sanitizer
// report in what it prints fails stopServing.
export async function startServing(program, { env = {}, args = [] } = {}) {
  assert.ok(fs.existsSync(program), `missing ${program}: build it first`);
  // The search model download goes to a closed loopback port: tests never reach an outside host. The
  // sanitizer options add to those of the tests' own environment; later ones win.
  const joined = (name, ...more) => [process.env[name], ...more, env[name]].filter(Boolean).join(':') || undefined;
  const child = spawnTracked(program, args, {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: {
      ...process.env,
      HF_ENDPOINT: 'http://127.0.0.1:9',
      ...env,
      ASAN_OPTIONS: joined('ASAN_OPTIONS'),
      LSAN_OPTIONS: joined('LSAN_OPTIONS', `suppressions=${LEAK_SUPPRESSIONS}`),
    },
  });
  const sanitizer = watchForSanitizerReports(child);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const announced = new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      const match = /^Corvalune UI: (\S+)$/.exec(line);
      if (match) resolve(match[1]);
    });
    exited.then(({ code, signal }) => reject(new Error(`${program} ended early (code ${code}, signal ${signal})`)));
  });
  const address = await withDeadline(announced, `the address line of ${path.basename(program)}`);
  return { child, exited, address, sanitizer };
}

// A headless Chromium context of its own (fresh storage, cookies and permissions) with one page. Under
// scripts/test the run shares one browser (CORVALUNE_TEST_BROWSER names it, see browser_server.mjs) and
// close() ends the context and the connection; a file run on its own starts a browser and close() ends it.
export async function openBrowser() {
  if (closing) throw new Error('Chromium: not started, the test file is ending');
  const shared = process.env.CORVALUNE_TEST_BROWSER;
  const owner = shared
    ? await chromium.connect(shared, { timeout: DEADLINE_MS })
    : await chromium.launch(CHROMIUM_OPTIONS);
  let context;
  try {
    context = await owner.newContext();
    // Playwright's own default for a step that names no time-out, stretched with the tests' deadlines.
    context.setDefaultTimeout(DEADLINE_MS);
  } catch (error) {
    await owner.close().catch(() => {});
    throw error;
  }
  const browser = {
    context,
    page: null,
    async close() {
      browsers.delete(browser);
      // Closing the connection to a shared browser ends the contexts made through it; closing a browser
      // of its own ends the browser.
      await context.close().catch(() => {});
      await owner.close();
    },
  };
  browsers.add(browser);
  browser.page = await context.newPage();
  return browser;
}

// Opens the address and waits until the main page of the signed-in window is shown.
export async function openMainPage(page, address) {
  await page.goto(address);
  await page.waitForURL(/\/w\/[0-9a-f]+\/index\.html/, { timeout: DEADLINE_MS });
}

// Waits until `fn`, run in the page with `arg`, returns a true value, asking every 100 ms. Playwright's
// own default asks at each animation frame, which a browser busy with many pages delays or holds back for
// a page out of sight: a page already in the state waited for then times out.
export function waitInPage(page, fn, arg, options = {}) {
  return page.waitForFunction(fn, arg, { polling: 100, ...options });
}

// Waits until the boot overlay has lifted.
export async function revealed(page) {
  await page.waitForSelector('body:not(.app-booting)', { timeout: DEADLINE_MS });
}

// A fresh home folder (named after `prefix`) with a private run folder, and the environment that keeps
// the application inside it: its own data, runtime, config and cache folders, the web shell, no display.
// The requests the capture stand-in's reply book had no reply for, as it wrote them to the file named by
// CORVALUNE_CAPTURE_UNANSWERED (none when the file was never written).
export function unansweredRequests(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

export function freshHome(prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const runtimeDir = path.join(home, 'run');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const dataDir = path.join(home, 'data');
  return {
    home,
    dataDir,
    env: {
      CORVALUNE_SHELL: 'web',
      CORVALUNE_DATA_DIR: dataDir,
      XDG_RUNTIME_DIR: runtimeDir,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      HOME: home,
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
    },
  };
}

// Ends an application startServing started: SIGTERM, then SIGKILL when it has not exited in time. Fails
// when the application (or a process it started) printed a sanitizer report, leaks found at exit included.
export async function stopServing(app) {
  if (!app) return;
  if (app.child.exitCode === null && app.child.signalCode === null) {
    app.child.kill('SIGTERM');
    await withDeadline(app.exited, 'application exit').catch(() => app.child.kill('SIGKILL'));
  }
  // A leak report is written at exit; the stream closes once the processes the application left are gone.
  await withDeadline(app.sanitizer.closed, 'the end of the application\'s output').catch(async () => {
    await endLeftovers(app.child).catch(() => {});
  });
  assert.equal(app.sanitizer.report, null,
    `${path.basename(app.child.spawnfile)} printed a sanitizer report (its output above has it in full)`);
}

// Writes `files` into `folder`: each a path relative to it (its folders made) mapped to its text, its bytes,
// an object written as JSON, or { text, mode } for a file that must have that mode (a script on PATH).
export function writeFiles(folder, files) {
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(folder, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (typeof content === 'string' || Buffer.isBuffer(content)) fs.writeFileSync(file, content);
    else if (content && typeof content.text === 'string') fs.writeFileSync(file, content.text, { mode: content.mode });
    else fs.writeFileSync(file, JSON.stringify(content));
  }
}

// For a machine with no web browser: files that make a folder `tools` in the home whose xdg-open opens
// nothing (it fails as xdg-open does there, after noting the address in tools/opened), and the PATH that
// puts that folder first.
export const NO_BROWSER_FILES = {
  'tools/xdg-open': {
    text: '#!/bin/sh\necho "$1" >> "$(dirname "$0")/opened"\n'
      + 'echo "xdg-open: no method available for opening \'$1\'" >&2\nexit 3\n',
    mode: 0o755,
  },
};
export const noBrowserPath = (home) => `${path.join(home, 'tools')}:${process.env.PATH}`;

// Chooses the page's language as a user does in Settings, then waits for the page in that language.
export async function chooseLanguage(page, language) {
  if (language === 'en') return;
  await page.evaluate((code) => window.__CORVALUNE__.invoke('set_ui_language', { preference: code }), language);
  await page.goto(page.url().replace(/\?.*$/, ''));
  await page.waitForURL(new RegExp(`lang=${language}$`));
  await revealed(page);
}

// The real application in the web shell with a fresh home and data folder (named after `prefix`), its
// main page open in Chromium, in `language` (English unless given). What must be there before the start:
// `files`, written into the home folder (see writeFiles), and `prepare(dataDir)`, run after them. `env`
// adds to the environment: an object, or a function of the fresh { home, dataDir } that returns one (to
// name the files written there). `permissions` are granted to the page.
export async function startAppInBrowser({ prefix, env = {}, viewport, permissions = [], prepare, files = {}, language = 'en' }) {
  const { home, dataDir, env: homeEnv } = freshHome(prefix);
  const removeHome = () => fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  let app = null;
  let browser = null;
  let appEnv;
  try {
    writeFiles(home, files);
    appEnv = { ...homeEnv, ...(typeof env === 'function' ? env({ home, dataDir }) : env) };
    if (prepare) prepare(dataDir);
    app = await startServing(path.join(buildDir, 'corvalune'), { env: appEnv });
    browser = await openBrowser();
    if (permissions.length) await browser.context.grantPermissions(permissions);
    if (viewport) await browser.page.setViewportSize(viewport);
    await openMainPage(browser.page, app.address);
    await revealed(browser.page);
    await chooseLanguage(browser.page, language);
  } catch (error) {
    await browser?.close().catch(() => {});
    try {
      await stopServing(app);
    } finally {
      removeHome();
    }
    throw error;
  }
  const { page } = browser;
  return {
    page,
    address: app.address,
    home,
    database: path.join(dataDir, 'corvalune.db'),
    // The application's process (not the browser's), for benchmarks that read its memory.
    pid: app.child.pid,
    // The application's environment (its own folders), for a second launch beside it.
    env: appEnv,
    async close() {
      try {
        await browser.close();
        await stopServing(app);
      } finally {
        removeHome();
      }
    },
  };
}
