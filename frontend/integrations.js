// The External integrations card: the outside services reviewed items can be sent to, setting up and
// forgetting their connections, and the activity record of past sends. It also owns the one dialog every
// set-up step passes through. Connections, credentials and the record live in the application's
// integrations service; credentials never come back to the page, and a password field is blanked
// whenever the dialog closes.
//
// The dialog shows one view at a time. Every new view and every close raises `generation`, cancels a
// review or a browser sign-in the earlier view left waiting, and makes that view's late answers harmless:
// they may still update the stored state and the card, never the dialog.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, el, button, t, translateHostText, dateLocale, invoke, asList, errorDetail } = app;
  const bridge = window.__CORVALUNE__;
  const available = Boolean(bridge && typeof bridge.invoke === 'function' && byId('integrations-card'));
  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  // --- The service catalogue, in the order of the card and of the workflow operations ---

  const SIGN_IN = 'browser';
  const GOOGLE = 'google';
  const FORM = 'form';
  const BOT = 'bot';

  const CATALOGUE = [
    {
      id: 'slack', title: () => 'Slack', setup: SIGN_IN, command: 'connect_slack', action: 'slack_message',
      connectLabel: () => t('Connect Slack'),
      description: () => t('Post a message to a channel or a person in your workspace.'),
      copy: () => t('Corvalune opens Slack in your browser; choose the workspace and allow the app. It can then post as Corvalune to channels and people, and lists them for you to choose from. Invite the app to any private channel it should post to.'),
      reconnect: () => t('Connecting again replaces the saved grant. To revoke it, remove the Corvalune app in Slack’s workspace settings.'),
      forget: () => t('This removes the saved Slack grant from Corvalune. The app stays installed in the workspace until you remove it there.'),
    },
    {
      id: 'jira', title: () => 'Jira', setup: SIGN_IN, command: 'connect_jira', action: 'jira_create',
      connectLabel: () => t('Connect Jira'),
      description: () => t('Create an issue or comment on an existing ticket.'),
      copy: () => t('Corvalune opens Atlassian in your browser; choose the site and allow the app. It can then create issues and comments in the projects you can see there, through your own account.'),
      reconnect: () => t('Connecting again replaces the saved grant. To revoke it, remove Corvalune under Connected apps in your Atlassian account.'),
      forget: () => t('This removes the saved Atlassian grant from Corvalune. The app stays authorized in your Atlassian account until you remove it there.'),
    },
    {
      id: 'google_calendar', title: () => t('Google Calendar actions'), setup: GOOGLE, action: 'calendar_create',
      description: () => t('Create a meeting and optionally add Google Meet.'),
      copy: () => t('Google grants permission to view and edit events on calendars you own. Corvalune uses this action connection only to create reviewed meetings on your primary calendar. Attendees receive invitations when you confirm.'),
    },
    {
      id: 'gmail', title: () => 'Gmail', setup: GOOGLE, action: 'gmail_send',
      description: () => t('Send a reviewed follow-up email.'),
      copy: () => t('Allow Google to send email on your behalf. Corvalune requests send permission without inbox access.'),
    },
    {
      id: 'google_docs', title: () => 'Google Docs', setup: GOOGLE, action: 'docs_create',
      description: () => t('Create a document from reviewed notes.'),
      copy: () => t('Allow access to files Corvalune creates or you explicitly open with it. This action creates a new Google Doc in My Drive. It does not browse your Drive or share the document.'),
    },
    {
      id: 'whatsapp', title: () => 'WhatsApp Business', setup: FORM, action: 'whatsapp_template',
      description: () => t('Send an approved message template.'),
      copy: () => t('Use a WhatsApp Business Cloud API token with messaging and template access, and your WhatsApp Business account ID. The composer lists the account’s sending numbers and the approved templates Corvalune can send. Recipient opt-in is required; Meta messaging charges may apply.'),
      credential: () => t('WhatsApp access token'),
      fields: [{ name: 'business_id', label: () => t('WhatsApp Business account ID'), type: 'text' }],
    },
    {
      id: 'teams', title: () => 'Microsoft Teams', setup: SIGN_IN, command: 'connect_teams', action: 'teams_message',
      connectLabel: () => t('Connect Microsoft Teams'),
      description: () => t('Post a message to a Teams channel or chat.'),
      copy: () => t('Corvalune opens Microsoft in your browser; sign in with your work or school account and allow it. It can then post as you to the channels and chats you choose. Your organization may require an administrator to approve it first.'),
      reconnect: () => t('Connecting again replaces the saved grant. To revoke it, remove Corvalune from the apps with access to your Microsoft work or school account.'),
      forget: () => t('This removes the saved Microsoft grant from Corvalune. The permission stays with your Microsoft account until you remove it there.'),
    },
    {
      id: 'google_chat', title: () => 'Google Chat', setup: GOOGLE, action: 'google_chat_message',
      description: () => t('Post a message as you to a Google Chat space.'),
      copy: () => t('Uses your Google action connection and a Google Workspace account. Allow Google to post messages as you and to list your spaces. Messages are posted as plain text.'),
    },
    {
      id: 'hubspot', title: () => 'HubSpot', setup: FORM, action: 'crm_activity',
      description: () => t('Create tasks and notes on existing CRM records.'),
      copy: () => t('Use a HubSpot private-app access token and your account ID. Grant access to read the selected contacts, companies, or deals and create tasks and notes. The review checks the account and loads only the record ID you enter.'),
      credential: () => t('Private-app access token'),
      fields: [{ name: 'portal_id', label: () => t('HubSpot account ID'), type: 'text' }],
    },
    {
      id: 'salesforce', title: () => 'Salesforce', setup: FORM, action: 'crm_activity',
      description: () => t('Create tasks and notes on existing CRM records.'),
      copy: () => t('An administrator must configure a Salesforce external client app with the client credentials flow and an integration user. Enter its My Domain URL, client ID, and client secret. That user needs API access, record access, and permission to create tasks and enhanced notes.'),
      credential: () => t('Client secret'),
      fields: [
        { name: 'site', label: () => t('Salesforce My Domain URL'), type: 'url' },
        { name: 'client_id', label: () => t('Client ID'), type: 'text' },
      ],
    },
    {
      id: 'telegram', title: () => 'Telegram', setup: BOT, action: 'telegram_message',
      description: () => t('Send a bot message to a selected chat.'),
      copy: () => t('Create a bot with @BotFather in Telegram and paste its token here. Corvalune then opens Telegram so you can add the bot to a group or channel, and finds the chats it was added to.'),
    },
  ];
  const GOOGLE_IDS = new Set(CATALOGUE.filter((service) => service.setup === GOOGLE).map((service) => service.id));
  // Services whose connect commands this version of the host does not answer yet. Their rows say so
  // instead of offering a set-up that could only fail; a connection saved earlier can still be forgotten.
  const SETUP_MISSING = new Set(['teams', ...GOOGLE_IDS]);
  const setupAvailable = (service) => !SETUP_MISSING.has(service.id);
  // The composer and review of an outgoing item are not part of this version, so no service takes drafts.
  const COMPOSER_AVAILABLE = false;

  const OPERATION_LABELS = {
    slack_message: () => t('Slack: send message'),
    jira_create: () => t('Jira: create issue'),
    jira_comment: () => t('Jira: add comment'),
    teams_message: () => t('Microsoft Teams: send message'),
    google_chat_message: () => t('Google Chat: send message'),
    telegram_message: () => t('Telegram: send message'),
    gmail_send: () => t('Gmail: send email'),
    docs_create: () => t('Google Docs: create document'),
    calendar_create: () => t('Google Calendar: create meeting'),
    hubspot_task: () => t('HubSpot: create task'),
    hubspot_note: () => t('HubSpot: create note'),
    salesforce_task: () => t('Salesforce: create task'),
    salesforce_note: () => t('Salesforce: create note'),
    whatsapp_template: () => t('WhatsApp Business: send template'),
  };
  const OPERATIONS_OF = {
    hubspot: ['hubspot_task', 'hubspot_note'],
    salesforce: ['salesforce_task', 'salesforce_note'],
    jira: ['jira_create', 'jira_comment'],
  };

  const OUTCOMES = {
    submitted: () => t('Request submitted to Jira. Check the automation audit log; this response does not confirm that the rule ran or changed an issue.'),
    queued: () => t('Accepted by the Teams workflow. Check Teams or the workflow history for delivery.'),
    accepted: () => t('Accepted by the service. Message delivery is not confirmed here.'),
    created: () => t('Created in Jira.'),
    rejected: () => t('The service rejected this item. Check its permissions and required fields before preparing another review.'),
    slack_not_in_channel: () => t('The app is not in that channel. Invite it in Slack, then try again.'),
    not_sent: () => t('The request could not start. No item was sent.'),
  };
  const outcomeText = (outcome) =>
    hasOwn(OUTCOMES, outcome) ? OUTCOMES[outcome]() : t('The send outcome is uncertain. Check the destination before preparing another item.');

  const ERRORS = {
    crm_account_changed: () => t('The credential belongs to another CRM account. Check the account ID before trying again.'),
    crm_record_unavailable: () => t('The selected CRM record could not be verified. Check its type, ID, and access permissions.'),
    invalid_input: () => t('Check the required fields, addresses, and text lengths. No item was sent.'),
    provider_unavailable: () => t('This service is not available in this version of Corvalune. No item was sent.'),
    not_connected: () => t('Set up this connection first.'),
    storage_unavailable: () => t('Integration storage is unavailable. Check local disk access and try again. No new item was sent.'),
    slack_unavailable: () => t('This build has no Slack app credentials, so Slack cannot be connected yet.'),
    teams_forbidden: () => t('Microsoft Teams refused this. You may not be allowed to post there, or your organization blocks the app.'),
    microsoft_unavailable: () => t('This build has no Microsoft app registration, so Teams cannot be connected.'),
    microsoft_admin_required: () => t('Your organization must approve Corvalune before it can post to Teams. Ask your IT administrator, then connect again.'),
    microsoft_permission: () => t('Microsoft did not grant every requested Teams permission. Connect again and allow all of them.'),
    telegram_webhook: () => t('The bot has a webhook set elsewhere, so its chats cannot be found automatically. Add a chat by ID or @channel instead.'),
    telegram_changed: () => t('The Telegram connection changed while looking for chats. Try again.'),
    jira_unavailable: () => t('This build has no Atlassian app credentials, so Jira cannot be connected yet.'),
    jira_no_sites: () => t('Your Atlassian account has no Jira site that Corvalune may write to.'),
    jira_permission: () => t('Atlassian did not grant every requested permission. Connect again and allow all of them.'),
    slack_permission: () => t('Slack did not grant every requested permission. Connect again and allow all of them.'),
    slack_missing_scope: () => t('The Slack app is missing a permission. Connect Slack again to grant it.'),
    slack_not_in_channel: () => t('The app is not in that channel. Invite it in Slack, then try again.'),
    authorization_busy: () => t('A Google authorization is already open. Finish or cancel it first.'),
    authorization_cancelled: () => t('Authorization was cancelled. Open the connection again to retry.'),
    authorization_failed: () => t('Google authorization failed. Reconnect and complete consent in your browser.'),
    authorization_permission: () => t('Google did not grant every requested permission. Reconnect and allow the listed permissions.'),
    authorization_account_changed: () => t('Choose the same Google account as your existing connection.'),
    google_unavailable: () => t('Google authorization is not configured in this build.'),
    review_expired: () => t('This review expired or its connection changed. Review the item again.'),
    too_many_reviews: () => t('Close an existing review before preparing another item.'),
    preview_failed: () => t('The review could not be prepared. No item was sent.'),
    connection_failed: () => t('The service could not be reached. Check your connection and try preparing the review again.'),
    connection_rejected: () => t('The service rejected access. Check the credential and destination permissions.'),
    invalid_response: () => t('The service returned an unexpected response. No item was sent.'),
    template_not_found: () => t('No matching template language was found in this WhatsApp Business account.'),
    template_unsupported: () => t('Choose an approved template with body parameters and only static text headers or footers.'),
    template_parameters: () => t('Provide exactly one value for each numbered body parameter in the template.'),
    outcome_unknown: () => t('The send outcome is uncertain. Check the destination before preparing another item.'),
    outcome_not_saved: () => t('The request was dispatched, but its result could not be saved. Check the destination before trying again.'),
  };
  // Sentences of the workflow service that pass through the host-text translation instead.
  const HOST_TEXTS = new Set([
    'This service action is no longer waiting for review.',
    'This action was already dispatched. Check its delivery result before creating another action.',
    'The selected service action changed. Reopen its draft.',
    'This workflow run was removed or its source meeting changed.',
    'This workflow run changed. Refresh it before continuing.',
  ]);

  function errorText(error) {
    let text = errorDetail(error);
    if (text.startsWith('Error: ')) text = text.slice('Error: '.length);
    if (hasOwn(ERRORS, text)) return ERRORS[text]();
    // A refusal the service explained: "code: the service's own words".
    const explained = /^([a-z_]+): (.+)$/s.exec(text);
    if (explained && hasOwn(ERRORS, explained[1])) {
      return `${ERRORS[explained[1]]()} ${t('The service said: {reason}', { reason: explained[2] })}`;
    }
    if (HOST_TEXTS.has(text)) return translateHostText(text);
    return t('The integration request could not be completed. Check your connection and account access.');
  }

  // --- Screen state ---

  const view = {
    state: null,
    loading: false,
    handler: null,
    busy: false,
    reviewId: null,
    signInWaiting: false,
    generation: 0,
  };

  const dialog = () => byId('integration-dialog');
  const dialogBody = () => byId('integration-dialog-body');
  const dialogStatus = () => byId('integration-dialog-status');
  const submitButton = () => byId('integration-submit');

  function connectionOf(id) {
    return asList(view.state && view.state.connections).find((entry) => entry && entry.provider === id) || null;
  }
  const isSaved = (id) => Boolean(connectionOf(id) && connectionOf(id).saved);
  const isEnabled = (id) => Boolean(connectionOf(id) && connectionOf(id).enabled);

  // The Google services are listed only when the host offers an entry for them.
  function listedServices() {
    return CATALOGUE.filter((service) => !GOOGLE_IDS.has(service.id) || connectionOf(service.id) !== null);
  }

  function setCardStatus(text) {
    byId('integration-status').textContent = text;
  }

  function keepState(next) {
    if (next && typeof next === 'object') view.state = next;
  }

  // --- The card ---

  function render() {
    window.dispatchEvent(new CustomEvent('corvalune:integrations-changed'));
    const list = byId('integration-list');
    list.replaceChildren();
    for (const service of listedServices()) {
      const row = el('div', null, 'integration-row');
      row.dataset.provider = service.id;
      const text = el('div', null, 'setting-text');
      text.append(el('h3', service.title(), 'setting-title'), el('p', service.description(), 'settings-copy'));
      const connection = connectionOf(service.id);
      const saved = Boolean(connection && connection.saved);
      if (saved) {
        const name = connection.account || connection.label;
        if (name) text.append(el('p', name, 'hit-time integration-account'));
      }
      if (!setupAvailable(service)) {
        text.append(el('p', t('Setting up this service is not available in this version of Corvalune.'), 'hit-time integration-unavailable'));
      }
      const open = button(saved ? t('Manage') : t('Set up'), 'ghost');
      // Without a set-up, only a saved connection has something to manage: forgetting it.
      open.disabled = !saved && !setupAvailable(service);
      open.addEventListener('click', () => openSetup(service));
      row.append(text, open);
      list.append(row);
    }
  }

  function refresh() {
    if (!available || view.loading) return Promise.resolve();
    view.loading = true;
    return invoke('integration_state')
      .then((next) => {
        keepState(next);
        setCardStatus('');
        render();
      }, (error) => setCardStatus(errorText(error)))
      .finally(() => {
        view.loading = false;
      });
  }

  // --- The dialog ---

  // Raises the generation and cancels what the view that ends left waiting at the host.
  function leaveView() {
    view.generation += 1;
    if (view.reviewId !== null) {
      const id = view.reviewId;
      view.reviewId = null;
      invoke('cancel_integration_review', { id }).catch(() => {});
    }
    if (view.signInWaiting) {
      view.signInWaiting = false;
      invoke('cancel_integration_authorization').catch(() => {});
    }
  }

  function showView({ title, submitLabel, handler }) {
    leaveView();
    byId('integration-dialog-title').textContent = title;
    dialogBody().replaceChildren();
    dialogStatus().textContent = '';
    const submit = submitButton();
    submit.hidden = !submitLabel;
    submit.textContent = submitLabel || '';
    submit.disabled = false;
    byId('integration-cancel').textContent = t('Cancel');
    view.handler = handler || null;
    view.busy = false;
    if (!dialog().open) dialog().showModal();
    return view.generation;
  }

  async function onSubmit(event) {
    event.preventDefault();
    if (view.busy || !view.handler) return;
    const generation = view.generation;
    const handler = view.handler;
    view.busy = true;
    submitButton().disabled = true;
    try {
      await handler(generation);
    } catch (error) {
      if (generation === view.generation) dialogStatus().textContent = errorText(error);
    } finally {
      if (generation === view.generation) {
        view.busy = false;
        if (view.handler) submitButton().disabled = false;
      }
    }
  }

  function onClose() {
    // A new view was shown meanwhile: the dialog stays with it.
    if (dialog().open) return;
    leaveView();
    for (const field of dialogBody().querySelectorAll('input[type="password"]')) field.value = '';
    dialogBody().replaceChildren();
    dialogStatus().textContent = '';
    view.handler = null;
    view.busy = false;
  }

  // A labelled input: required unless optional, at most `max` characters, no autocompletion.
  function inputField({ name, label, type, max, value, optional, password }) {
    const wrapper = el('label', null, 'stacked-label');
    wrapper.append(el('span', label));
    const input = document.createElement('input');
    input.name = name;
    input.type = password ? 'password' : type || 'text';
    input.maxLength = max || 255;
    input.required = !optional;
    input.autocomplete = password ? 'new-password' : 'off';
    if (password) input.spellcheck = false;
    if (value) input.value = value;
    wrapper.append(input);
    return { wrapper, input };
  }

  const note = (text) => el('p', text, 'dialog-hint');

  // After a successful set-up or forget: a view that moved on only gets its card redrawn.
  function finish(generation, next, status) {
    keepState(next);
    if (generation !== view.generation) {
      render();
      return;
    }
    dialog().close();
    render();
    setCardStatus(status);
  }

  function openSetup(service) {
    if (!setupAvailable(service)) {
      openWithoutSetup(service);
      return;
    }
    if (service.setup === BOT) {
      openTelegram();
      return;
    }
    const connection = connectionOf(service.id);
    const saved = Boolean(connection && connection.saved);
    const submitLabel =
      service.setup === GOOGLE ? t('Authorize with Google') : service.setup === SIGN_IN ? service.connectLabel() : t('Save connection');
    let inputs = {};
    showView({
      title: service.title(),
      submitLabel,
      handler: async (generation) => {
        let next;
        if (service.setup === FORM) {
          const fields = {};
          for (const field of service.fields) fields[field.name] = inputs[field.name].value.trim();
          const secret = inputs.secret.value.trim();
          next = await invoke('save_integration', {
            input: { provider: service.id, label: inputs.label.value.trim(), secret: secret ? secret : null, fields },
          });
        } else {
          view.signInWaiting = true;
          dialogStatus().textContent = t('Complete authorization in your browser.');
          try {
            next = service.setup === GOOGLE
              ? await invoke('connect_google_actions', { provider: service.id })
              : await invoke(service.command);
          } finally {
            if (generation === view.generation) view.signInWaiting = false;
          }
        }
        finish(generation, next, t('Connection saved. Workflows can prepare drafts for it now.'));
      },
    });
    const body = dialogBody();
    body.append(note(service.copy()));
    if (service.setup === GOOGLE) {
      body.append(note(t('Calendar reminders keep their read-only connection. Each new Google action permission is requested separately; existing action permissions are included again when you add another service.')));
      if (connection && connection.account) body.append(note(connection.account));
      body.append(note(t('Turning off actions stops future sends in Corvalune. It does not revoke permissions at Google. Disconnect Google in Settings → Calendars or remove Corvalune in your Google account to revoke the project grant.')));
    } else if (service.setup === SIGN_IN) {
      if (saved) body.append(note(t('Connected to {workspace}.', { workspace: connection.label })));
      body.append(note(service.reconnect()));
    } else {
      const savedFields = (connection && connection.fields) || {};
      const label = inputField({ name: 'label', label: t('Destination label'), max: 120, value: saved ? connection.label : '' });
      body.append(label.wrapper);
      inputs = { label: label.input };
      for (const field of service.fields) {
        const made = inputField({ name: field.name, label: field.label(), type: field.type, value: savedFields[field.name] || '' });
        body.append(made.wrapper);
        inputs[field.name] = made.input;
      }
      const secret = inputField({ name: 'secret', label: service.credential(), max: 4096, optional: saved, password: true });
      body.append(secret.wrapper);
      inputs.secret = secret.input;
      if (saved) body.append(note(t('Leave the credential blank to keep the saved value.')));
      body.append(note(t('Credentials are stored locally and are never shown again. Saving checks their format; the service may still reject an expired credential.')));
    }
    if (saved) {
      const forget = button(service.setup === GOOGLE ? t('Forget Google action connections') : t('Forget connection'), 'ghost');
      forget.addEventListener('click', () => openForget(service));
      body.append(forget);
    }
    const first = body.querySelector('input');
    if (first) first.focus();
  }

  // A service this version cannot set up: what is saved for it, and the way to forget it.
  function openWithoutSetup(service) {
    const connection = connectionOf(service.id);
    showView({ title: service.title() });
    const body = dialogBody();
    body.append(note(t('Setting up this service is not available in this version of Corvalune.')));
    if (connection && connection.saved) {
      const name = connection.account || connection.label;
      if (name) body.append(note(name));
      const forget = button(service.setup === GOOGLE ? t('Forget Google action connections') : t('Forget connection'), 'ghost');
      forget.addEventListener('click', () => openForget(service));
      body.append(forget);
    }
  }

  function openForget(service) {
    showView({
      title: t('Forget connection?'),
      submitLabel: t('Forget connection'),
      handler: async (generation) => {
        const next = await invoke('forget_integration', { provider: service.id });
        finish(generation, next, t('Local connection removed. Revoke the credential at the service if you also want to invalidate it there.'));
      },
    });
    const text =
      service.setup === GOOGLE
        ? t('This removes all three Google action connections from Corvalune. Calendar reminders keep their separate local connection. Google permissions remain until you revoke them in your Google account.')
        : service.setup === SIGN_IN
          ? service.forget()
          : t('This removes the local credential and cancels open reviews. It cannot recall a request already sent.');
    dialogBody().append(note(text));
  }

  // --- Telegram ---

  const CHAT_KINDS = { private: () => t('private chat'), group: () => t('group'), supergroup: () => t('group'), channel: () => t('channel') };

  // The chats a saved Telegram connection may post to: its "chats" list, plus the older single "chat_id".
  function knownChats(connection) {
    const fields = (connection && connection.fields) || {};
    let chats = [];
    try {
      const parsed = JSON.parse(fields.chats);
      if (Array.isArray(parsed)) {
        chats = parsed.filter((chat) => chat && typeof chat.id === 'string' && typeof chat.title === 'string');
      }
    } catch (ignored) {
      chats = [];
    }
    const older = fields.chat_id;
    if (typeof older === 'string' && older && !chats.some((chat) => chat.id === older)) {
      chats.push({ id: older, title: older, kind: 'chat' });
    }
    return chats;
  }

  function openTelegram(statusText) {
    const connection = connectionOf('telegram');
    const service = CATALOGUE.find((entry) => entry.id === 'telegram');
    if (!connection || !connection.saved) {
      let token = null;
      showView({
        title: service.title(),
        submitLabel: t('Connect bot'),
        handler: async (generation) => {
          const next = await invoke('connect_telegram', { token: token.value.trim() });
          keepState(next);
          render();
          if (generation === view.generation) openTelegram();
        },
      });
      const field = inputField({ name: 'secret', label: t('Bot token'), max: 256, password: true });
      token = field.input;
      dialogBody().append(note(service.copy()), field.wrapper, note(t('The token is stored locally and never shown again.')));
      token.focus();
      return;
    }
    showView({
      title: service.title(),
      submitLabel: t('Find chats'),
      handler: async (generation) => {
        dialogStatus().textContent = t('Looking for chats the bot was added to…');
        const next = await invoke('telegram_find_chats');
        keepState(next);
        render();
        if (generation === view.generation) openTelegram(t('Chats updated.'));
      },
    });
    const body = dialogBody();
    body.append(note(t('Connected as {bot}.', { bot: connection.label })));
    body.append(note(t('Add the bot where it should post: Telegram opens and asks which group or channel. Then press Find chats.')));
    const links = el('div', null, 'button-row');
    for (const [kind, label] of [['group', t('Add to a group')], ['channel', t('Add to a channel')], ['private', t('Message the bot')]]) {
      const link = button(label, 'ghost');
      const generation = view.generation;
      link.addEventListener('click', () => {
        invoke('open_telegram_link', { kind }).catch((error) => {
          if (generation === view.generation) dialogStatus().textContent = errorText(error);
        });
      });
      links.append(link);
    }
    body.append(links);
    const chats = knownChats(connection);
    if (chats.length === 0) {
      body.append(note(t('No chats found yet.')));
    } else {
      body.append(note(t('Chats it can post to:')));
      const list = el('ul', null, 'integration-chats');
      for (const chat of chats) {
        const kind = hasOwn(CHAT_KINDS, chat.kind) ? CHAT_KINDS[chat.kind]() : t('chat');
        list.append(el('li', `${chat.title} · ${kind}`));
      }
      body.append(list);
    }
    const add = inputField({ name: 'chat', label: t('Or add a chat by ID or @channel'), max: 80, optional: true });
    const addButton = button(t('Add chat'), 'ghost');
    const generation = view.generation;
    addButton.addEventListener('click', () => {
      invoke('telegram_add_chat', { chat: add.input.value.trim() }).then((next) => {
        keepState(next);
        render();
        if (generation === view.generation) openTelegram();
      }, (error) => {
        if (generation === view.generation) dialogStatus().textContent = errorText(error);
      });
    });
    body.append(add.wrapper, addButton);
    body.append(note(t('Finding chats reads the bot’s recent updates. Only each chat’s name and ID are kept; messages are not stored.')));
    const forget = button(t('Forget connection'), 'ghost');
    forget.addEventListener('click', () => openForget(service));
    body.append(forget);
    if (statusText) dialogStatus().textContent = statusText;
  }

  // --- The activity record ---

  function openActivity() {
    showView({ title: t('Integration activity') });
    byId('integration-cancel').textContent = t('Close');
    const body = dialogBody();
    body.append(note(t('The last 100 requests are kept locally without message bodies or credentials. An uncertain outcome must be checked at the destination before you send again.')));
    const records = asList(view.state && view.state.history);
    if (records.length === 0) {
      body.append(note(t('No integration actions yet.')));
      return;
    }
    for (const record of records) {
      const block = el('div', null, 'integration-record');
      const service = CATALOGUE.find((entry) => entry.id === record.provider);
      block.append(el('strong', service ? service.title() : String(record.provider)));
      const when = new Date(Number(record.time_ms));
      block.append(el('p', Number.isNaN(when.getTime()) ? '' : when.toLocaleString(dateLocale()), 'hit-time'));
      block.append(el('p', outcomeText(record.outcome), 'settings-copy'));
      if (record.reference) block.append(el('p', String(record.reference), 'hit-time integration-reference'));
      body.append(block);
    }
  }

  // --- What other views read ---

  function workflowOperations() {
    const pairs = [];
    for (const service of listedServices()) {
      for (const operation of OPERATIONS_OF[service.id] || [service.action]) {
        pairs.push([operation, hasOwn(OPERATION_LABELS, operation) ? OPERATION_LABELS[operation]() : service.title()]);
      }
    }
    return pairs;
  }

  function allowed() {
    return CATALOGUE.filter((service) => isEnabled(service.id)).map((service) => service.id);
  }

  // False for every service while this version has no composer, so no view offers a review that could
  // only fail; a draft's service stays reachable through the integrations card instead.
  function composable(id) {
    return COMPOSER_AVAILABLE && CATALOGUE.some((service) => service.id === id) && isEnabled(id);
  }

  // Without a composer: a draft for a service that is not connected is refused as the workflows expect,
  // any other as not available in this version.
  function composeDraft(draft) {
    const provider = draft && draft.action ? providerOfDraft(draft) : null;
    if (!provider || !isEnabled(provider)) return Promise.reject(new Error('workflow_connection_required'));
    return Promise.reject(new Error('provider_unavailable'));
  }

  function providerOfDraft(draft) {
    if (draft.action === 'crm_activity') return draft.provider === 'salesforce' ? 'salesforce' : 'hubspot';
    const service = CATALOGUE.find((entry) => entry.action === draft.action || (OPERATIONS_OF[entry.id] || []).includes(draft.action));
    return service ? service.id : null;
  }

  function wire() {
    byId('integration-form').addEventListener('submit', onSubmit);
    byId('integration-cancel').addEventListener('click', () => dialog().close());
    dialog().addEventListener('close', onClose);
    byId('integration-history').addEventListener('click', openActivity);
    window.addEventListener('corvalune:workflows-changed', render);
    // Shown again: read the host's state afresh.
    for (const selector of ['#tabs [data-tab="settings"]', '#tabs [data-tab="action-items"]', '[data-settings-group="integrations"]']) {
      const target = document.querySelector(selector);
      if (target) target.addEventListener('click', () => { refresh(); });
    }
  }

  if (available) wire();
  const part = app.define('integrations', {
    ready: available ? refresh() : Promise.resolve(),
    refresh: available ? refresh : () => Promise.resolve(),
    workflowOperations,
    allowed,
    composable,
    composeDraft,
    errorText,
    outcomeText,
  });
  window.CorvaluneIntegrations = part;
})();
