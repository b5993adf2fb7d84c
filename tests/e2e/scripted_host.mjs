// The page's own files served as they ship to a Chromium page whose bridge is scripted by the test: it
// records every command, answers each from what the test set (a value, an error, or a reply held until
// the test releases it) and delivers the events the test emits. For the page's rules that need a real
// document but no application behind it: what each state shows, and the order replies and events come in.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';

import { DEADLINE_MS, openBrowser } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FRONTEND = path.resolve(here, '..', '..', 'frontend');
export const ORIGIN = 'http://corvalune.test';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// Installed before the page's scripts: the bridge the shell would give.
function scriptedBridge() {
  let preset = {};
  try {
    preset = JSON.parse(localStorage.getItem('corvalune.test.answers') || '{}');
  } catch {
    // A page without storage starts with no answers.
  }
  const host = {
    calls: [],
    answers: preset,
    held: {},
    handlers: new Map(),
    answer(name, answer) {
      host.answers[name] = answer;
    },
    release(name, outcome) {
      const waiting = host.held[name] || [];
      const next = waiting.shift();
      if (!next) throw new Error(`no ${name} is held`);
      if ('error' in outcome) next.reject(outcome.error);
      else next.resolve(outcome.value);
    },
    emit(event, payload) {
      for (const handler of host.handlers.get(event) || []) handler({ event, payload });
    },
    named(name) {
      return host.calls.filter((call) => call.name === name).map((call) => call.args ?? null);
    },
  };
  window.__host = host;
  window.__CORVALUNE__ = {
    invoke(name, args) {
      host.calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      const answer = host.answers[name];
      if (!answer) return Promise.reject('Unknown command');
      if (answer.hold) return new Promise((resolve, reject) => (host.held[name] ||= []).push({ resolve, reject }));
      if ('error' in answer) return Promise.reject(answer.error);
      return Promise.resolve(JSON.parse(JSON.stringify(answer.value)));
    },
    listen(event, handler) {
      if (!host.handlers.has(event)) host.handlers.set(event, []);
      host.handlers.get(event).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

// Serves the frontend at ORIGIN to every page of `context` (and an empty page at /blank), each page with
// the scripted bridge.
export async function serveScriptedPages(context) {
  await context.addInitScript(scriptedBridge);
  await context.route(`${ORIGIN}/**`, (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname);
    const file = path.join(FRONTEND, name);
    if (name === '/blank') return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html>' });
    if (!file.startsWith(FRONTEND + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] ?? 'application/octet-stream', body: fs.readFileSync(file) });
  });
}

// For the suite it is called in: a browser of its own, opened before the suite's tests with every page of it
// served the scripted pages, and closed after them. `opened(browser)` is told the browser once it is open.
export function scriptedBrowser(opened) {
  let browser;
  before(async () => {
    browser = await openBrowser();
    opened(browser);
    await serveScriptedPages(browser.context);
  });
  after(async () => {
    await browser?.close();
  });
}

// The scripted host of `page()` (a function, so a suite may replace its page): `answer(name, answer)`
// with {value}, {error} or {hold: true}; `release(name, outcome)` answers the oldest held call of `name`,
// `releaseHeld(name, outcome)` every held one, `held(name)` counts them; `emit(event, payload)`;
// `calls(name)` lists the arguments each call of `name` carried; `openHolding(address, name)` opens `address`
// with every call of `name` held and resolves once the page has made one.
export function scriptedHost(page) {
  async function host(fn, ...args) {
    return page().evaluate(([body, values]) => {
      // eslint-disable-next-line no-new-func
      return new Function('host', ...values.map((_, index) => `a${index}`), body)(window.__host, ...values);
    }, [fn, args]);
  }
  const release = (name, outcome) => host('host.release(a0, a1)', name, outcome);
  const held = (name) => host('return (host.held[a0] || []).length', name);
  return {
    host,
    answer: (name, value) => host('host.answer(a0, a1)', name, value),
    release,
    held,
    // One release a round trip, each answered before the next is looked for, as a host answers in turn.
    async releaseHeld(name, outcome) {
      while ((await held(name)) > 0) await release(name, outcome);
    },
    emit: (event, payload) => host('host.emit(a0, a1)', event, payload),
    calls: (name) => host('return host.named(a0)', name),
    async openHolding(address, name) {
      await openWithAnswers(page(), address, { [name]: { hold: true } });
      await until(async () => (await held(name)) > 0, true, `the read of ${name} asked`);
    },
  };
}

// Opens `address` (under ORIGIN) on `page` with `answers` ({name: answer}) set before its scripts run, so
// the reads a page makes as it starts find them.
export async function openWithAnswers(page, address, answers) {
  await page.goto(`${ORIGIN}/blank`);
  await page.evaluate((text) => localStorage.setItem('corvalune.test.answers', text), JSON.stringify(answers));
  await page.goto(`${ORIGIN}${address}`);
  await page.evaluate(() => localStorage.removeItem('corvalune.test.answers'));
}

// Resolves once `page` has painted two more frames: what a change drew is on the screen by then (a view
// that paints once a frame included).
export const painted = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

// Waits until `read()` deep-equals `expected`; fails naming `what` and the last value read.
export async function until(read, expected, what) {
  const deadline = Date.now() + DEADLINE_MS;
  let pause = 20;
  for (;;) {
    const value = await read();
    try {
      assert.deepEqual(value, expected);
      return;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(value)}, wanted ${JSON.stringify(expected)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, pause));
    pause = Math.min(pause * 2, 250);
  }
}
