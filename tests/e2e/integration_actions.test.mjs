// Reviewed actions in the real application against fake provider services over HTTPS with a test CA: a
// follow-up's Teams draft is composed, previewed, approved and sent, its link opens in the browser, a
// second approval of the same follow-up sends nothing, an expired review is refused, a WhatsApp
// template, a HubSpot task and a Salesforce note each go out through their fake, and a workflow's Teams
// step waiting in the review inbox is reviewed in the composer and sent, while another is rejected.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { answerTabs } from './browser_tabs.mjs';
import { TEST_TIMEOUT_MS } from './harness.mjs';
import { startFakeOAuth } from './fake_oauth.mjs';
import { seedRecordings, sql, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const USER = '0a1b2c3d-0000-4000-8000-00000000feed';
const TEAM = '6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b';
const CHANNEL = '19:general@thread.tacv2';
const WEB_URL = `https://teams.microsoft.com/l/message/${CHANNEL}/1700000000001`;
const CONTACT = '003Ak00000Xyz12AAB';
const QUOTE = 'Please send the budget summary to the team channel.';

const TEMPLATE = {
  name: 'follow_up', language: 'en', status: 'APPROVED', parameter_format: 'POSITIONAL',
  components: [{ type: 'BODY', text: 'Hello {{1}}, the notes are ready.' }],
};

function replies() {
  const graph = '/v1.0';
  return {
    '/organizations/oauth2/v2.0/token': { body: { access_token: 'graph-at-e2e', expires_in: 3600, token_type: 'Bearer' } },
    [`${graph}/me/joinedTeams`]: { body: { value: [{ id: TEAM, displayName: 'Finance' }] } },
    [`${graph}/teams/${TEAM}/channels`]: { body: { value: [{ id: CHANNEL, displayName: 'General' }] } },
    [`${graph}/me/chats`]: { body: { value: [] } },
    [`${graph}/teams/${TEAM}`]: { body: { displayName: 'Finance' } },
    [`${graph}/teams/${TEAM}/channels/${CHANNEL}`]: { body: { id: CHANNEL, displayName: 'General' } },
    [`${graph}/teams/${TEAM}/channels/${CHANNEL}/messages`]: { status: 201, body: { id: '1700000000001', webUrl: WEB_URL } },
    '/v24.0/1029384756/phone_numbers': { body: { data: [{ id: '1098765', display_phone_number: '+49 30 1234', verified_name: 'Acme' }] } },
    '/v24.0/1029384756/message_templates': { body: { data: [TEMPLATE] } },
    '/v24.0/1098765/messages': { body: { messaging_product: 'whatsapp', messages: [{ id: 'wamid.HBgLe2e==' }] } },
    '/oauth/v2/private-apps/get/access-token-info': { body: { hubId: 4455667 } },
    '/crm/v3/objects/deals/search': { body: { results: [{ id: '77', properties: { dealname: 'Renewal 2027' } }] } },
    '/crm/v3/objects/deals/77': { body: { id: '77', archived: false, properties: { dealname: 'Renewal 2027' } } },
    '/crm/v4/associations/tasks/deals/labels': { body: { results: [{ category: 'HUBSPOT_DEFINED', typeId: 216, label: null }] } },
    '/crm/v3/objects/tasks': { status: 201, body: { id: '9001' } },
    '/services/oauth2/token': { body: { access_token: '00De2e!token', token_type: 'Bearer' } },
    '/services/data/v66.0/parameterizedSearch/': {
      body: { searchRecords: [{ attributes: { type: 'Contact' }, Id: CONTACT, Name: 'Ana Lima' }] },
    },
    [`/services/data/v66.0/sobjects/Contact/${CONTACT}`]: { body: { attributes: { type: 'Contact' }, Id: CONTACT, Name: 'Ana Lima' } },
    '/services/data/v66.0/composite': {
      body: {
        compositeResponse: [
          { body: { id: '069Ak00000Note1AAA', success: true, errors: [] }, httpStatusCode: 201, referenceId: 'note' },
          { body: { id: '06AAk00000Link1AAA', success: true, errors: [] }, httpStatusCode: 201, referenceId: 'link' },
        ],
      },
    },
  };
}

// The fingerprint the follow-up inbox keeps of the utterance a suggestion rests on.
function fingerprint({ source, startMs, endMs, speaker, text }) {
  return crypto.createHash('sha256').update(`${source}\0${startMs}\0${endMs}\0Some("${speaker}")\0${text}`).digest('hex');
}

describe('reviewed actions', () => {
  let fake;
  let app;
  let page;
  let tabs;
  let meeting;

  const posts = (suffix) => fake.requests().filter((request) => request.method === 'POST' && request.path.endsWith(suffix));
  const status = () => textOf(page, '#integration-dialog-status');

  before(async () => {
    fake = await startFakeOAuth({ replies: replies() });
    app = await startRecordingApp({
      prepare(dataDir) {
        fs.mkdirSync(path.join(dataDir, 'integrations'), { recursive: true });
        fs.writeFileSync(path.join(dataDir, 'integrations', 'connections.json'), JSON.stringify({
          version: 1,
          revision: 1,
          connections: {
            whatsapp: { label: 'Acme WhatsApp', fields: { business_id: '1029384756', phone_id: '1098765' }, secret: 'EAAG-e2e', enabled: true },
            teams: { label: 'ana@example.com', fields: { user_id: USER }, secret: 'M.e2e-refresh', enabled: true },
            hubspot: { label: 'Acme CRM', fields: { portal_id: '4455667' }, secret: 'pat-na1-e2e', enabled: true },
            salesforce: { label: 'Acme org', fields: { client_id: '3MVG9e2e', site: 'https://acme.my.salesforce.com' }, secret: 'sf-e2e', enabled: true },
          },
          google: null,
        }));
      },
      env: {
        CORVALUNE_KEYCHAIN: 'memory',
        CORVALUNE_PROVIDER_CA_FILE: fake.caFile,
        CORVALUNE_MICROSOFT_CLIENT_ID: 'e2e-microsoft-client',
        CORVALUNE_MICROSOFT_AUTH_URL: fake.url,
        CORVALUNE_GRAPH_API_URL: `${fake.url}/v1.0`,
        CORVALUNE_WHATSAPP_API_URL: `${fake.url}/v24.0`,
        CORVALUNE_HUBSPOT_API_URL: fake.url,
        CORVALUNE_SALESFORCE_API_URL: fake.url,
      },
    });
    page = app.page;
    // Links the services gave open in the page's own browser; the test answers their tabs.
    tabs = await answerTabs(page.context(), 'https://teams.microsoft.com');

    // A finished meeting with a follow-up whose step drafts a Teams message; a second recording is
    // deleted so the application reads the seeded follow-up document again.
    const row = { stableId: 's1', source: 'system', startMs: 1000, endMs: 4000, speaker: 'Dana', text: QUOTE };
    let spare;
    [meeting, spare] = seedRecordings(app.database, [
      { startedAt: 1_760_000_000, title: 'Budget review', rows: [{ ...row, ts: 1_760_000_001 }] },
      { startedAt: 1_760_100_000, title: 'Spare', rows: [] },
    ]);
    const suggestion = {
      id: 'sug-budget', workflow_id: 'w', workflow_name: 'Share decisions', session_id: meeting,
      recording_title: 'Budget review', created_ms: 1_760_000_500_000, title: 'Send the budget summary',
      evidence: { stable_id: 's1', fingerprint: fingerprint(row), source: 'system', start_ms: 1000, speaker: 'Dana', quote: QUOTE },
      steps: [{ provider: 'teams', draft: { action: 'teams_message', text: 'Budget approved.', team: TEAM, channel: CHANNEL, chat: '' }, opened: false }],
    };
    const document = JSON.stringify({ suggestions: [suggestion] }).replace(/'/g, "''");
    sql(app.database, `INSERT INTO settings(key, value) VALUES ('workflows.v1', '${document}')
      ON CONFLICT(key) DO UPDATE SET value = excluded.value;`);
    await page.evaluate((id) => window.__CORVALUNE__.invoke('delete_session', { sessionId: id }), spare);
  });
  after(async () => {
    await app?.close();
    await fake?.stop();
  });

  test('a follow-up becomes a Teams message that is sent once and whose link opens', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.click('#tabs [data-tab="action-items"]');
    const review = page.locator('[data-suggestion="sug-budget"] button', { hasText: 'Microsoft Teams' });
    await waitFor(() => review.count(), (count) => count === 1, 'the follow-up with its Teams step');
    await review.click();

    // The composer, prefilled, with the destination picked from the host's list.
    await waitFor(() => textOf(page, '#integration-submit'), (text) => text === 'Review item', 'the composer');
    assert.equal(await textOf(page, '#integration-dialog-title'), 'Microsoft Teams');
    const destination = '#integration-dialog-body select[name="destination"]';
    await waitFor(() => page.inputValue(destination), (value) => value === `channel|${TEAM}|${CHANNEL}`, 'the prefilled channel');
    assert.equal(await page.inputValue('#integration-dialog-body textarea[name="text"]'), 'Budget approved.');
    await page.fill('#integration-dialog-body textarea[name="text"]', 'Budget approved: 42k.');
    await page.click('#integration-submit');

    // The review shows exactly what will be sent.
    await waitFor(() => textOf(page, '#integration-submit'), (text) => text === 'Confirm and send', 'the review');
    assert.equal(await textOf(page, '#integration-dialog-title'), 'Review before sending');
    const shown = await textOf(page, '#integration-dialog-body');
    assert.match(shown, /Finance · General · ana@example\.com/);
    assert.match(shown, /Budget approved: 42k\./);
    assert.equal(posts('/messages').length, 0, 'nothing is sent before the confirmation');
    await page.click('#integration-submit');
    await waitFor(status, (text) => text.startsWith('Accepted by the service.'), 'the accepted outcome');
    assert.equal(await page.locator('#integration-submit').isHidden(), true);
    const sent = posts(`/channels/${CHANNEL}/messages`);
    assert.equal(sent.length, 1);
    assert.deepEqual(JSON.parse(sent[0].body), { body: { content: 'Budget approved: 42k.', contentType: 'text' } });

    // The link the service gave opens in the browser.
    await page.locator('#integration-dialog-status button', { hasText: WEB_URL }).click();
    await waitFor(() => tabs.opened(), (links) => links.includes(WEB_URL), 'the opened link');
    await page.click('#integration-cancel');

    // Approving the same follow-up again sends nothing.
    await waitFor(() => review.count(), (count) => count === 1, 'the follow-up still listed');
    await review.click();
    await waitFor(() => page.inputValue(destination), (value) => value !== '', 'the composer again');
    await page.click('#integration-submit');
    await waitFor(status, (text) => text === 'This action was already dispatched. Check its delivery result before creating another action.',
      'the refusal');
    assert.equal(await textOf(page, '#integration-submit'), 'Review item');
    assert.equal(posts('/messages').length, 1);
    await page.click('#integration-cancel');
  });

  test('an expired review is refused and sends nothing', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.evaluate(() => window.CorvaluneApp.integrations.composeDraft(
      { action: 'teams_message', text: 'Late note.', team: '6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b', channel: '19:general@thread.tacv2', chat: '' }));
    await waitFor(() => page.inputValue('#integration-dialog-body select[name="destination"]'), (value) => value !== '', 'the composer');
    await page.click('#integration-submit');
    await waitFor(() => textOf(page, '#integration-submit'), (text) => text === 'Confirm and send', 'the review');
    const before = posts('/messages').length;
    // Saving any connection makes every pending review stale, as five minutes do.
    await page.evaluate(() => window.__CORVALUNE__.invoke('save_integration', {
      input: { provider: 'hubspot', label: 'Acme CRM', secret: null, fields: { portal_id: '4455667' } },
    }));
    await page.click('#integration-submit');
    await waitFor(status, (text) => text === 'This review expired or its connection changed. Review the item again.', 'the refusal');
    assert.equal(posts('/messages').length, before);
    await page.click('#integration-cancel');
  });

  test('WhatsApp, HubSpot and Salesforce each send through their fake', { timeout: TEST_TIMEOUT_MS }, async () => {
    const compose = (draft) => page.evaluate((value) => window.CorvaluneApp.integrations.composeDraft(value), draft);
    const confirm = async (button) => {
      await page.click('#integration-submit');
      await waitFor(() => textOf(page, '#integration-submit'), (text) => text === button, 'the review');
      if (await page.locator('#integration-dialog-body input[name="consent"]').count()) {
        await page.check('#integration-dialog-body input[name="consent"]');
      }
      await page.click('#integration-submit');
      await waitFor(status, (text) => text.startsWith('Accepted by the service.'), 'the accepted outcome');
      await page.click('#integration-cancel');
    };

    await compose({ action: 'whatsapp_template', to: '4915112345678', template: 'follow_up', language: 'en', parameters: ['Ana'], phone_id: '' });
    await waitFor(() => page.inputValue('#integration-dialog-body select[name="template_choice"]'), (value) => value === '0', 'the template');
    assert.equal(await page.inputValue('#integration-dialog-body input[name="parameter_1"]'), 'Ana');
    await confirm('Confirm and send');
    assert.equal(posts('/1098765/messages').length, 1);

    await compose({ action: 'crm_activity', provider: 'hubspot', kind: 'task', record_type: 'deal', record_id: '', title: 'Renew', text: 'Call them.', due: '2027-01-15T08:30:00.000Z' });
    await page.fill('#integration-dialog-body input[name="record_query"]', 'Renewal');
    await waitFor(() => page.locator('#integration-dialog-body select[name="record"] option').count(), (count) => count === 2, 'the search answer');
    await page.selectOption('#integration-dialog-body select[name="record"]', '77');
    await confirm('Confirm and create');
    assert.equal(JSON.parse(posts('/crm/v3/objects/tasks')[0].body).associations[0].to.id, '77');

    await compose({ action: 'crm_activity', provider: 'salesforce', kind: 'note', record_type: 'contact', record_id: CONTACT, title: 'Call notes', text: 'Agreed.', due: null });
    await confirm('Confirm and create');
    assert.equal(JSON.parse(posts('/services/data/v66.0/composite')[0].body).compositeRequest[1].body.LinkedEntityId, CONTACT);

    // The activity record lists every send, newest first.
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="integrations"]');
    await page.click('#integration-history');
    assert.equal(await page.locator('#integration-dialog-body .integration-record').count(), 4);
    await page.click('#integration-cancel');
  });

  test('a workflow\'s service step is reviewed in the composer and sent, and another is rejected in two steps', { timeout: TEST_TIMEOUT_MS }, async () => {
    // A saved workflow whose Teams step waits for review, run twice over the meeting as a person would.
    const node = (id, label, y, operation) => ({ id, label, x: 0, y, operation });
    const graph = {
      version: 1, name: 'Budget to Teams', role: 'Manager',
      nodes: [
        node('meeting', 'Meeting', 0, { kind: 'meeting' }),
        node('post', 'Post to Teams', 180, { kind: 'service_action', service: 'teams_message', title: 'Share {{meeting}}', template: 'Notes from {{meeting}}.' }),
        node('result', 'Result', 360, { kind: 'output' }),
      ],
      edges: [{ from: 'meeting', to: 'post', port: 'next' }, { from: 'post', to: 'result', port: 'next' }],
    };
    const saved = await page.evaluate((value) => window.__CORVALUNE__.invoke('workflow_save', { definition: { id: 0, revision: 0, graph: value } }), graph);
    const start = () => page.evaluate(({ id, revision, sessionId }) => window.__CORVALUNE__.invoke('workflow_start', { id, revision, sessionId }),
      { id: saved.id, revision: saved.revision, sessionId: meeting });
    const reviewed = (await start()).id;
    const rejected = (await start()).id;
    const runStatus = (id) => sql(app.database, `SELECT status FROM workflow_runs WHERE id = ${id};`).trim();
    for (const id of [reviewed, rejected]) await waitFor(() => runStatus(id), (text) => text === 'awaiting_action', `run ${id} waiting for review`);

    // Settings is open from the test before: the Follow-ups page is brought up as its reminder does.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('corvalune:show-follow-ups')));
    const item = (id) => page.locator(`#workflow-review-inbox .wf-action-item[data-suggestion="builder:${id}:post"]`);
    await waitFor(() => item(rejected).count(), (count) => count === 1, 'the two runs in the inbox');
    assert.equal(await item(reviewed).locator('.wf-item-status').textContent(), 'Waiting for review');
    // The integrations card redrawing tells this page once; the page's own redraw does not call it back.
    const echoes = await page.evaluate(() => {
      let count = 0;
      const counter = () => { count += 1; };
      window.addEventListener('corvalune:workflows-changed', counter);
      window.dispatchEvent(new CustomEvent('corvalune:integrations-changed'));
      window.removeEventListener('corvalune:workflows-changed', counter);
      return count;
    });
    assert.equal(echoes, 0);

    // Reviewed: the host's draft opens in the composer, is completed there and sent.
    const sentBefore = posts(`/channels/${CHANNEL}/messages`).length;
    await item(reviewed).locator('button', { hasText: 'Review service action' }).click();
    await waitFor(() => textOf(page, '#integration-submit'), (text) => text === 'Review item', 'the composer');
    assert.equal(await textOf(page, '#integration-dialog-title'), 'Microsoft Teams');
    assert.equal(await page.inputValue('#integration-dialog-body textarea[name="text"]'), 'Notes from Budget review.');
    const destination = '#integration-dialog-body select[name="destination"]';
    await waitFor(() => page.locator(`${destination} option`).count(), (count) => count > 1, 'the destinations');
    await page.selectOption(destination, `channel|${TEAM}|${CHANNEL}`);
    await page.click('#integration-submit');
    await waitFor(() => textOf(page, '#integration-submit'), (text) => text === 'Confirm and send', 'the review');
    await page.click('#integration-submit');
    await waitFor(status, (text) => text.startsWith('Accepted by the service.'), 'the accepted outcome');
    await page.click('#integration-cancel');
    const sent = posts(`/channels/${CHANNEL}/messages`);
    assert.equal(sent.length, sentBefore + 1);
    assert.equal(JSON.parse(sent.at(-1).body).body.content, 'Notes from Budget review.');
    // The delivery completes the step and the run goes on to its result.
    await waitFor(() => runStatus(reviewed), (text) => text === 'completed', 'the reviewed run finished');
    const delivery = JSON.parse(sql(app.database, `SELECT steps FROM workflow_runs WHERE id = ${reviewed};`)).post.output.action_item.delivery;
    assert.deepEqual([delivery.outcome, delivery.reference], ['accepted', WEB_URL]);
    // The inbox learns of the finished run at its next periodic look (every 5 s): no event tells it.
    await waitFor(() => item(reviewed).locator('.wf-item-status').textContent(), (text) => text === 'Sent', 'the sent item');
    assert.equal(await item(reviewed).locator('button', { hasText: 'Reject action' }).count(), 0);
    // What the send created opens in the browser from the item.
    const openedLinks = () => tabs.opened();
    const linksBefore = openedLinks().length;
    await item(reviewed).locator('button', { hasText: 'Open in service' }).click();
    await waitFor(openedLinks, (links) => links.length === linksBefore + 1 && links.at(-1) === WEB_URL, 'the opened link');

    // Rejected: the first press only asks again; the second ends the run and sends nothing.
    const reject = item(rejected).locator('button', { hasText: /^(Reject action|Confirm reject)$/ });
    await reject.click();
    assert.equal(await reject.textContent(), 'Confirm reject');
    assert.equal(runStatus(rejected), 'awaiting_action');
    await reject.click();
    await waitFor(() => runStatus(rejected), (text) => text === 'cancelled', 'the rejected run');
    await waitFor(() => item(rejected).locator('.wf-item-status').textContent(), (text) => text === 'Cancelled', 'the inbox redrawn');
    assert.equal(await item(rejected).locator('.wf-item-controls button').count(), 0);
    assert.equal(posts(`/channels/${CHANNEL}/messages`).length, sentBefore + 1);
  });
});
