// What an action item of a workflow run says and when it waits for a service review, under Node: the
// service an operation belongs to, the status line of local and service items (an uncertain send is
// never offered again), and the review state of a step. The controls themselves are driven in the
// browser (tests/e2e/integration_actions.test.mjs).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadScripts } from './load.mjs';

function actions(locale) {
  const files = locale ? ['app.js', 'i18n.js', 'locales/zh-CN.js', 'workflow-actions.js'] : ['app.js', 'workflow-actions.js'];
  const context = loadScripts(files, { document: { getElementById: () => null } });
  if (locale) context.CorvaluneApp.i18n.setLocale(locale);
  return context.CorvaluneApp.workflowActions;
}

test('an operation belongs to the service before its first underscore, with three exceptions', () => {
  const part = actions(null);
  const cases = [
    ['docs_create', 'google_docs'], ['calendar_create', 'google_calendar'], ['google_chat_message', 'google_chat'],
    ['slack_message', 'slack'], ['jira_comment', 'jira'], ['hubspot_task', 'hubspot'], ['whatsapp', 'whatsapp'],
  ];
  for (const [operation, service] of cases) assert.equal(part.provider(operation), service, operation);
});

test('the status line of local and service items, and of a cancelled run', () => {
  const part = actions(null);
  const running = { status: 'awaiting_action' };
  const cancelled = { status: 'cancelled' };
  const service = (delivery) => ({ provider: 'teams', item_type: 'task', delivery });
  const cases = [
    [{ local_status: 'open', owner: 'Me', due: 'Friday' }, running, 'To do · Me · Friday'],
    [{ local_status: 'done' }, running, 'Done'],
    [{ item_type: 'decision' }, running, 'Decision · Local action item'],
    [service(null), running, 'Waiting for review'],
    [service({ outcome: 'unknown' }), running, 'Send outcome uncertain. Check the destination before creating another action.'],
    [service({ outcome: 'rejected' }), running, 'The service rejected this item. Review it before trying again.'],
    [service({ outcome: 'queued' }), running, 'Accepted by service'],
    // A cancelled run keeps what was sent (or may have been) and otherwise reads as cancelled.
    [service({ outcome: 'accepted' }), cancelled, 'Sent'],
    [service({ outcome: 'unknown' }), cancelled, 'Send outcome uncertain. Check the destination before creating another action.'],
    [service({ outcome: 'not_sent' }), cancelled, 'Cancelled'],
    [service(null), cancelled, 'Cancelled'],
  ];
  for (const [item, run, expected] of cases) assert.equal(part.status(item, run), expected, JSON.stringify([item, run.status]));
  assert.equal(actions('zh-CN').status(service(null), running), '等待审核');
});

test('a step waits for a service review only while nothing was delivered that may not be tried again', () => {
  const part = actions(null);
  const step = (delivery, status = 'awaiting_action', provider = 'teams') => ({
    status, output: { action_item: { provider, delivery } },
  });
  const waiting = { status: 'awaiting_action' };
  const cases = [
    [waiting, step(undefined), true],
    [waiting, step({ outcome: 'not_sent' }), true],
    [waiting, step({ outcome: 'rejected' }), true],
    [waiting, step({ outcome: 'unknown' }), false],
    [waiting, step({ outcome: 'accepted' }), false],
    [waiting, step(undefined, 'completed'), false],
    [waiting, step(undefined, 'awaiting_action', null), false],
    [{ status: 'cancelled' }, step(undefined), false],
  ];
  for (const [run, given, expected] of cases) assert.equal(part.needsReview(run, given), expected, JSON.stringify([run, given]));
});

test('a run that is gone or changed reads as its own sentence, by its code', () => {
  const context = loadScripts(['app.js', 'i18n.js', 'locales/zh-CN.js', 'workflows.js'], { document: { getElementById: () => null } });
  const { workflows, i18n } = context.CorvaluneApp;
  const cases = [
    ['run_removed', 'This workflow run was removed or its source meeting changed.', '此工作流运行已被移除，或其来源会议已更改。'],
    ['run_changed', 'This workflow run changed. Refresh it before continuing.', '此工作流运行已更改。请刷新后再继续。'],
    ['workflow_settings_changed', 'Workflow settings changed. Refresh them before saving again.', null],
  ];
  for (const [code, english, chinese] of cases) {
    i18n.setLocale('en');
    assert.equal(workflows.errorText({ code, message: 'whatever the host said' }), english, code);
    if (!chinese) continue;
    i18n.setLocale('zh-CN');
    assert.equal(workflows.errorText({ code, message: english }), chinese, code);
  }
  i18n.setLocale('en');
  assert.equal(workflows.errorText({ code: '', message: 'This workflow run changed. Refresh it before continuing.' }),
    'The workflow action failed. Try again.');
});
