// The follow-up reminder panel page with a fake document and bridge: the count, services and workflows it
// shows from its address and from the host's updates, in English and Chinese, and its two buttons.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadScripts, memoryStorage } from './load.mjs';

function element() {
  const listeners = {};
  return {
    textContent: '',
    disabled: true,
    addEventListener: (name, handler) => { listeners[name] = handler; },
    click: () => listeners.click && listeners.click(),
  };
}

async function openPanel(payload, lang = 'en', { failWith } = {}) {
  const elements = { title: element(), detail: element(), later: element(), review: element() };
  const invoked = [];
  let update = null;
  const search = `?payload=${encodeURIComponent(JSON.stringify(payload))}&lang=${lang}`;
  loadScripts(['app.js', 'i18n.js', 'locales/zh-CN.js', 'follow-up-reminder.js'], {
    location: { search, href: `http://127.0.0.1:4000/w/3/follow-up-reminder.html${search}` },
    localStorage: memoryStorage(),
    navigator: { languages: [], language: '' },
    NodeFilter: { SHOW_TEXT: 4 },
    Node: { ELEMENT_NODE: 1 },
    document: {
      getElementById: (id) => elements[id] || null,
      createTreeWalker: () => ({ nextNode: () => null }),
      querySelectorAll: () => [],
      nodeType: 9,
      documentElement: { lang: 'en', setAttribute() {} },
      title: '',
    },
    __CORVALUNE__: {
      invoke: (name) => {
        invoked.push(name);
        return failWith && name !== 'follow_up_reminder_ready' ? Promise.reject(failWith) : Promise.resolve(null);
      },
      listen: (event, handler) => {
        assert.equal(event, 'follow-up-reminder');
        update = handler;
        return Promise.resolve(() => {});
      },
    },
  });
  await new Promise((resolve) => setImmediate(resolve));
  return { elements, invoked, update: (next) => update({ payload: next }) };
}

test('the panel names the count, then services before workflows, and is ready once it listens', async () => {
  const cases = [
    [{ count: 3, workflows: ['Track work'], services: ['slack', 'jira'] }, '3 action items ready to review', 'Slack, Jira · Track work'],
    [{ count: 1, workflows: ['Share decisions'], services: [] }, 'Action item ready to review', 'Share decisions'],
    [{ count: 2, workflows: [], services: ['pager'] }, '2 action items ready to review', 'pager'],
    [{ count: 'many', workflows: 'x', services: null }, 'Action item ready to review', ''],
  ];
  for (const [payload, title, detail] of cases) {
    const { elements, invoked } = await openPanel(payload);
    assert.equal(elements.title.textContent, title, JSON.stringify(payload));
    assert.equal(elements.detail.textContent, detail, JSON.stringify(payload));
    assert.equal(elements.review.disabled, false);
    assert.deepEqual(invoked, ['follow_up_reminder_ready']);
  }
});

test('updates replace the content, the buttons answer, and a failure is shown cut to 90 characters', async () => {
  const { elements, invoked, update } = await openPanel({ count: 1, workflows: ['A'], services: [] }, 'zh-CN');
  update({ count: 2, workflows: ['A'], services: ['google_calendar'] });
  assert.equal(elements.title.textContent, '2 个行动项待审核');
  assert.equal(elements.detail.textContent, 'Google 日历 · A');
  elements.review.click();
  assert.deepEqual(invoked, ['follow_up_reminder_ready', 'open_follow_ups']);
  assert.equal(elements.later.disabled, true);

  const failing = await openPanel({ count: 1, workflows: ['A'], services: [] }, 'en', { failWith: 'x'.repeat(120) });
  failing.elements.later.click();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(failing.invoked, ['follow_up_reminder_ready', 'dismiss_follow_up_reminder']);
  assert.equal(failing.elements.detail.textContent, 'x'.repeat(90));
  assert.equal(failing.elements.later.disabled, false);
});
