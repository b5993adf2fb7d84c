// The connected-import cards painted from host states under Node, in English and Chinese: the status
// line and detail fragments of each phase, which buttons each phase offers, and a source the host did
// not list shown as not connected.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadScripts } from './load.mjs';

function cards(locale) {
  const elements = new Map();
  const element = (id) => {
    if (!elements.has(id)) elements.set(id, { id, textContent: '', hidden: false, disabled: false });
    return elements.get(id);
  };
  const files = locale ? ['app.js', 'i18n.js', 'locales/zh-CN.js', 'connected-imports.js'] : ['app.js', 'connected-imports.js'];
  const context = loadScripts(files, { document: { getElementById: element } });
  if (locale) context.CorvaluneApp.i18n.setLocale(locale);
  const visible = (id) => ['connect', 'cancel', 'sync', 'disconnect'].filter((suffix) => !element(`${id}-${suffix}`).hidden);
  return { part: context.CorvaluneApp.connectedImports, element, visible };
}

const source = (id, fields) => ({ id, account: null, imported: 0, withoutTranscript: 0, lastSyncAt: null, progress: null, error: null, ...fields });

test('each phase shows its status, its details and its buttons', () => {
  const { part, element, visible } = cards(null);
  part.paint({ sources: [
    source('granola', { phase: 'syncing', imported: 4, withoutTranscript: 2, progress: { done: 1, total: 3 } }),
    source('otter', { phase: 'connected', account: 'ann@example.com', imported: 1, error: 'Waiting for the current recording to finish before importing more.' }),
  ] });
  assert.equal(element('granola-status').textContent, 'Syncing…');
  assert.equal(element('granola-detail').textContent,
    'Importing 1 of 3… · 4 meetings imported · 2 without a transcript on your Granola plan');
  assert.deepEqual(visible('granola'), ['disconnect']);
  assert.equal(element('otter-status').textContent, 'Connected as ann@example.com');
  assert.equal(element('otter-detail').textContent,
    '1 meetings imported · Waiting for the current recording to finish before importing more.');
  assert.deepEqual(visible('otter'), ['sync', 'disconnect']);
  // Fireflies is not in the state: not connected, nothing to say.
  assert.equal(element('fireflies-status').textContent, 'Not connected');
  assert.equal(element('fireflies-detail').hidden, true);
  assert.deepEqual(visible('fireflies'), ['connect']);

  part.paint({ sources: [source('granola', { phase: 'authorizing' }), source('otter', { phase: 'expired', error: 'Otter.ai sign-in has expired. Connect Otter.ai again.' }),
    source('fireflies', { phase: 'failing', error: 'reach the server: timeout' })] });
  assert.equal(element('granola-status').textContent, 'Signing in…');
  assert.deepEqual(visible('granola'), ['cancel']);
  assert.equal(element('otter-status').textContent, 'Sign in again');
  assert.deepEqual(visible('otter'), ['connect', 'disconnect']);
  assert.equal(element('fireflies-status').textContent, 'Needs attention');
  assert.deepEqual(visible('fireflies'), ['sync', 'disconnect']);
});

test('the cards speak Chinese', () => {
  const { part, element } = cards('zh-CN');
  part.paint({ sources: [source('granola', { phase: 'connected', account: 'ann@example.com', imported: 3 })] });
  assert.equal(element('granola-status').textContent, '已连接为 ann@example.com');
  assert.equal(element('granola-detail').textContent, '已导入 3 个会议');
  assert.equal(element('otter-status').textContent, '未连接');

  // A sign-in sentence by its template; a library's words, as the error or beside it, marked as the details.
  part.paint({ sources: [
    source('granola', { phase: 'disconnected', error: 'Granola authorization timed out. Try Connect again.',
      error_sentence: { key: '{0} authorization timed out. Try Connect again.', args: ['Granola'] } }),
    source('otter', { phase: 'failing', error: 'Could not resolve host: mcp.otter.ai' }),
    source('fireflies', { phase: 'disconnected', error: 'Could not reach Fireflies.ai. Check the internet connection, then try again.',
      error_sentence: { key: 'Could not reach {0}. Check the internet connection, then try again.', args: ['Fireflies.ai'] },
      error_detail: 'Could not resolve host: api.fireflies.ai' }),
  ] });
  assert.equal(element('granola-detail').textContent, 'Granola 授权已超时。请重新连接。');
  assert.equal(element('otter-detail').textContent, '已导入 0 个会议 · 详细信息：Could not resolve host: mcp.otter.ai');
  assert.equal(element('fireflies-detail').textContent, '无法连接到 Fireflies.ai。请检查网络连接，然后重试。');
  assert.equal(element('fireflies-error-detail').textContent, '详细信息：Could not resolve host: api.fireflies.ai');
});

test('a state pushed while a command is out is not painted over by the command\'s older reply', async () => {
  const elements = new Map();
  const element = (id) => {
    if (!elements.has(id)) {
      const node = { id, textContent: '', hidden: false, disabled: false, listeners: [] };
      node.addEventListener = (name, handler) => node.listeners.push(handler);
      elements.set(id, node);
    }
    return elements.get(id);
  };
  const held = [];
  let push = null;
  const bridge = {
    invoke: (name) => (name === 'connected_import_state'
      ? Promise.resolve({ state_revision: 1, sources: [source('granola', { phase: 'disconnected' })] })
      : new Promise((resolve) => held.push(resolve))),
    listen: (event, handler) => {
      push = handler;
      return Promise.resolve(() => {});
    },
  };
  const context = loadScripts(['app.js', 'connected-imports.js'], { document: { getElementById: element }, __CORVALUNE__: bridge });
  await context.CorvaluneApp.connectedImports.start();
  assert.equal(element('granola-status').textContent, 'Not connected');

  // Connect is pressed; the sign-in fails at once and its state is pushed before the command's reply,
  // which was taken while it was still signing in.
  for (const handler of element('granola-connect').listeners) handler();
  const failed = { state_revision: 3, sources: [source('granola', { phase: 'disconnected', error: 'Could not reach Granola. Check the internet connection, then try again.' })] };
  push({ payload: failed });
  held.shift()({ state_revision: 2, sources: [source('granola', { phase: 'authorizing' })] });
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(element('granola-status').textContent, 'Not connected');
  assert.equal(element('granola-detail').textContent, 'Could not reach Granola. Check the internet connection, then try again.');
  assert.equal(element('granola-connect').hidden, false);
  assert.equal(element('granola-connect').disabled, false, 'the card takes a command again');

  // With no push meanwhile, the reply is painted.
  for (const handler of element('granola-connect').listeners) handler();
  held.shift()({ state_revision: 4, sources: [source('granola', { phase: 'authorizing' })] });
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(element('granola-status').textContent, 'Signing in…');
});
