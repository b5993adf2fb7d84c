// The accent script under a minimal document: what reaches the document element and page storage, and
// when the transition class comes and goes (timers driven by the test, not by waiting).

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadScripts, memoryStorage } from './load.mjs';

function fakePage({ stored, failing = false, reducedMotion = false } = {}) {
  const attributes = new Map([['data-accent', 'orange']]);
  const classes = new Set();
  const timers = new Map();
  let nextTimer = 1;
  const listeners = [];
  const root = {
    getAttribute: (name) => (attributes.has(name) ? attributes.get(name) : null),
    setAttribute: (name, value) => attributes.set(name, String(value)),
    classList: { add: (name) => classes.add(name), remove: (name) => classes.delete(name) },
  };
  const storage = memoryStorage(stored === undefined ? {} : { ui_accent_color: stored }, { failing });
  const context = loadScripts(['app.js', 'accent.js'], {
    document: { documentElement: root },
    localStorage: storage,
    matchMedia: (query) => ({ matches: reducedMotion && query.includes('reduce') }),
    getComputedStyle: () => ({ getPropertyValue: () => '22deg' }),
    setTimeout: (fn, ms) => (timers.set(nextTimer, { fn, ms }), nextTimer++),
    clearTimeout: (id) => timers.delete(id),
    addEventListener: (type, fn) => listeners.push({ type, fn }),
  });
  const fire = () => {
    const pending = [...timers.entries()];
    timers.clear();
    for (const [, timer] of pending) timer.fn();
  };
  const storageEvent = (key, newValue) => {
    for (const listener of listeners) if (listener.type === 'storage') listener.fn({ key, newValue });
  };
  return { accent: context.CorvaluneApp.accent, attributes, classes, timers, storage, fire, storageEvent };
}

test('the stored accent is applied as the script loads; anything else is orange', () => {
  assert.equal(fakePage({ stored: 'violet' }).attributes.get('data-accent'), 'violet');
  assert.equal(fakePage({ stored: 'magenta' }).attributes.get('data-accent'), 'orange');
  const failing = fakePage({ failing: true });
  assert.equal(failing.attributes.get('data-accent'), 'orange');
  assert.equal(failing.accent.read(), 'orange');
  assert.doesNotThrow(() => failing.accent.write('blue'));
  assert.equal(failing.attributes.get('data-accent'), 'blue', 'storage failure does not stop the change');
});

test('normalize keeps the six names only', () => {
  const { accent } = fakePage();
  assert.deepEqual([...accent.COLORS], ['orange', 'violet', 'blue', 'teal', 'rose', 'orchid']);
  for (const name of accent.COLORS) assert.equal(accent.normalize(name), name);
  for (const other of ['Blue', '', null, undefined, 'green']) assert.equal(accent.normalize(other), 'orange');
});

test('writing animates: class added, removed when the 420 ms timer fires, restarted by a newer change', () => {
  const page = fakePage();
  assert.equal(page.accent.write('blue'), 'blue');
  assert.equal(page.attributes.get('data-accent'), 'blue');
  assert.equal(page.storage.map.get('ui_accent_color'), 'blue');
  assert.ok(page.classes.has('accent-changing'));
  assert.deepEqual([...page.timers.values()].map((timer) => timer.ms), [420]);
  page.accent.write('teal');
  assert.equal(page.timers.size, 1, 'a newer change replaces the timer');
  page.fire();
  assert.ok(!page.classes.has('accent-changing'));
});

test('reduced motion switches without the transition class; the accent in force does nothing', () => {
  const page = fakePage({ reducedMotion: true });
  page.accent.write('teal');
  assert.equal(page.attributes.get('data-accent'), 'teal');
  assert.ok(!page.classes.has('accent-changing'));
  assert.equal(page.timers.size, 0);
  const calm = fakePage({ stored: 'rose' });
  calm.accent.apply('rose', true);
  assert.ok(!calm.classes.has('accent-changing'));
});

test("another window's choice arrives through a storage event", () => {
  const page = fakePage();
  page.storageEvent('ui_accent_color', 'rose');
  assert.equal(page.attributes.get('data-accent'), 'rose');
  assert.ok(page.classes.has('accent-changing'));
  page.storageEvent('ui_theme', 'dark');
  assert.equal(page.attributes.get('data-accent'), 'rose', 'other keys are ignored');
});
