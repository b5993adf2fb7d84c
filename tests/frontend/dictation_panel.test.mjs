// The dictation panel page: what each "corvalune://dictation-preview" event shows, in English and in
// Simplified Chinese, and the page wired to a fake bridge.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadScripts, memoryStorage } from './load.mjs';

function panel(search) {
  const context = loadScripts(['app.js', 'i18n.js', 'locales/zh-CN.js', 'dictation.js'], {
    location: { search, href: `http://127.0.0.1:4000/w/2/dictation.html${search}` },
    localStorage: memoryStorage(),
    navigator: { languages: [], language: '' },
  });
  const i18n = context.CorvaluneApp.i18n;
  i18n.setLocale(i18n.urlPreference(search) || 'en');
  return { view: (payload) => ({ ...context.CorvaluneApp.dictationPanel.view(payload, i18n) }) };
}

test('each state looks as the host says, and anything else looks like listening', () => {
  const { view } = panel('?lang=en');
  const cases = [
    [{ state: 'listening', text: null }, { state: 'listening', text: 'Listening…', quiet: true }],
    [{ state: 'listening', text: '' }, { state: 'listening', text: 'Listening…', quiet: true }],
    [{ state: 'listening', text: 'hello wor' }, { state: 'listening', text: 'hello wor', quiet: false }],
    [{ state: 'decoding', text: null }, { state: 'decoding', text: 'Transcribing…', quiet: true }],
    [{ state: 'decoding', text: 'hello world' }, { state: 'decoding', text: 'hello world', quiet: true }],
    [{ state: 'refused', text: 'The microphone is busy.' }, { state: 'refused', text: 'The microphone is busy.', quiet: false }],
    [{ state: 'refused' }, { state: 'refused', text: '', quiet: false }],
    [{ state: 'ready', text: 'x' }, { state: 'listening', text: 'x', quiet: false }],
    [{ state: 7 }, { state: 'listening', text: 'Listening…', quiet: true }],
    [null, { state: 'listening', text: 'Listening…', quiet: true }],
    [undefined, { state: 'listening', text: 'Listening…', quiet: true }],
  ];
  for (const [payload, shown] of cases) assert.deepEqual(view(payload), shown, JSON.stringify(payload));
});

test('in Chinese the placeholders and a known host sentence are translated, what was said is not', () => {
  const { view } = panel('?lang=zh-CN');
  assert.deepEqual(view({ state: 'listening', text: null }), { state: 'listening', text: '正在聆听…', quiet: true });
  assert.deepEqual(view({ state: 'decoding', text: null }), { state: 'decoding', text: '正在转写…', quiet: true });
  assert.equal(view({ state: 'listening', text: 'Transcribing…' }).text, 'Transcribing…');
  assert.equal(view({ state: 'refused', text: 'Listen captures computer audio and your microphone on this device.' }).text,
    '聆听会在本机采集电脑音频和你的麦克风。');
});

test('the page subscribes to the previews and puts each one on the pill', async () => {
  const element = () => {
    const attributes = new Map();
    const classes = new Set();
    return {
      textContent: '',
      setAttribute: (name, value) => attributes.set(name, String(value)),
      getAttribute: (name) => (attributes.has(name) ? attributes.get(name) : null),
      classList: { toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)), contains: (name) => classes.has(name) },
    };
  };
  const elements = { panel: element(), text: element() };
  let handler = null;
  const calls = [];
  loadScripts(['app.js', 'i18n.js', 'locales/zh-CN.js', 'dictation.js'], {
    location: { search: '?lang=en', href: 'http://127.0.0.1:4000/w/2/dictation.html?lang=en' },
    localStorage: memoryStorage(),
    navigator: { languages: [], language: '' },
    document: { getElementById: (id) => elements[id] ?? null, documentElement: {} },
    __CORVALUNE__: {
      invoke: (name) => (calls.push(name), Promise.resolve(null)),
      listen: (name, fn) => ((handler = { name, fn }), Promise.resolve(() => {})),
    },
  });
  assert.equal(handler?.name, 'corvalune://dictation-preview');
  handler.fn({ event: 'corvalune://dictation-preview', payload: { state: 'decoding', text: null } });
  assert.equal(elements.panel.getAttribute('data-state'), 'decoding');
  assert.equal(elements.text.textContent, 'Transcribing…');
  assert.equal(elements.text.classList.contains('quiet'), true);
  handler.fn({ event: 'corvalune://dictation-preview' });
  assert.equal(elements.panel.getAttribute('data-state'), 'listening');
  assert.equal(elements.text.textContent, 'Listening…');
  assert.deepEqual(calls, [], 'the panel calls no command');
});
