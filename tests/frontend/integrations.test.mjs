// The pure parts of the integrations script under Node, in English and Chinese: how host codes become
// sentences (the workflow side's refusals by their codes too, anything else one fallback), the outcome
// texts, and what workflows are offered for which connections.
// The card and its dialog are driven in the browser test (tests/e2e/integrations.test.mjs).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadScripts } from './load.mjs';

function integrations(locale) {
  const files = locale ? ['app.js', 'i18n.js', 'locales/zh-CN.js', 'integrations.js'] : ['app.js', 'integrations.js'];
  const context = loadScripts(files, { document: { getElementById: () => null } });
  if (locale) context.CorvaluneApp.i18n.setLocale(locale);
  return context.CorvaluneApp.integrations;
}

// A rejection as the bridge delivers it: the message, the code the page acts on, the service's words.
const refusal = (code, detail) => ({ code, message: detail ? `${code}: ${detail}` : code, ...(detail ? { detail } : {}) });

test('failure codes become the screen’s sentences in either language', () => {
  const english = integrations(null);
  assert.equal(english.errorText(refusal('invalid_input')), 'Check the required fields, addresses, and text lengths. No item was sent.');
  assert.equal(english.errorText(refusal('storage_unavailable')),
    'Integration storage is unavailable. Check local disk access and try again. No new item was sent.');
  const runChanged = { code: 'run_changed', message: 'This workflow run changed. Refresh it before continuing.' };
  assert.equal(english.errorText(runChanged), 'This workflow run changed. Refresh it before continuing.');
  // The page decides by the code alone: a message that spells a code or a sentence, without the code, is any
  // other failure.
  for (const failure of [{ message: 'invalid_input' }, 'invalid_input', new Error('storage_unavailable'),
    { message: 'This workflow run changed. Refresh it before continuing.' },
    { message: 'unexpected host text with a token-like part' }, refusal('made_up', 'words')]) {
    assert.equal(english.errorText(failure),
      'The integration request could not be completed. Check your connection and account access.', JSON.stringify(failure));
  }
  assert.equal(english.outcomeText('created'), 'Created in Jira.');
  assert.equal(english.outcomeText('anything else'), 'The send outcome is uncertain. Check the destination before preparing another item.');

  // A refusal the service explained keeps the service's words after the code's sentence.
  assert.equal(english.errorText(refusal('connection_rejected', 'The app is not installed on this site.')),
    'The service rejected access. Check the credential and destination permissions. The service said: The app is not installed on this site.');

  const chinese = integrations('zh-CN');
  assert.equal(chinese.errorText(refusal('jira_no_sites')), '你的 Atlassian 账户中没有 Corvalune 可以写入的 Jira 站点。');
  assert.match(chinese.errorText(refusal('invalid_input', 'Bad Request: chat not found')), /服务返回：Bad Request: chat not found$/);
  assert.equal(chinese.outcomeText('not_sent'), '请求无法开始。没有发送任何内容。');
  assert.equal(chinese.errorText(runChanged), '此工作流运行已更改。请刷新后再继续。');
  assert.equal(chinese.errorText({ code: 'already_dispatched', message: 'This action was already dispatched. Check its delivery result before creating another action.' }),
    '此操作已发出。请先查看它的发送结果，再创建另一个操作。');
});

test('without connections nothing is allowed, and the Google operations are not offered', async () => {
  const part = integrations(null);
  assert.deepEqual([...part.allowed()], []);
  assert.equal(part.composable('slack'), false);
  const operations = [...part.workflowOperations()].map(([operation]) => operation);
  assert.deepEqual(operations, ['slack_message', 'jira_create', 'jira_comment', 'whatsapp_template', 'teams_message',
    'hubspot_task', 'hubspot_note', 'salesforce_task', 'salesforce_note', 'telegram_message']);
  await assert.rejects(part.composeDraft({ action: 'gmail_send' }), { code: 'workflow_connection_required' });
});
