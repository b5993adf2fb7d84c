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
  const {
    byId, el, button, t, invoke, asList, errorWords, codedSentence, hasOwn, dateTimeFieldValue,
  } = app;
  const available = app.hasBridge && Boolean(byId('integrations-card'));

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
  const SETUP_MISSING = new Set(GOOGLE_IDS);
  const setupAvailable = (service) => !SETUP_MISSING.has(service.id);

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
    google_unavailable: () => t('Google authorization is not configured in this build.'),
    review_expired: () => t('This review expired or its connection changed. Review the item again.'),
    too_many_reviews: () => t('Close an existing review before preparing another item.'),
    preview_failed: () => t('The review could not be prepared. No item was sent.'),
    connection_failed: () => t('The service could not be reached. Check your connection and try again.'),
    connection_rejected: () => t('The service rejected access. Check the credential and destination permissions.'),
    invalid_response: () => t('The service returned an unexpected response. No item was sent.'),
    template_not_found: () => t('No matching template language was found in this WhatsApp Business account.'),
    template_unsupported: () => t('Choose an approved template with body parameters and only static text headers or footers.'),
    template_parameters: () => t('Provide exactly one value for each numbered body parameter in the template.'),
    outcome_unknown: () => t('The send outcome is uncertain. Check the destination before preparing another item.'),
    outcome_not_saved: () => t('The request was dispatched, but its result could not be saved. Check the destination before trying again.'),
    // The workflow side's refusals of an action one of its runs proposed.
    action_not_waiting: () => t('This service action is no longer waiting for review.'),
    already_dispatched: () => t('This action was already dispatched. Check its delivery result before creating another action.'),
    action_changed: () => t('The selected service action changed. Reopen its draft.'),
    run_removed: () => t('This workflow run was removed or its source meeting changed.'),
    run_changed: () => t('This workflow run changed. Refresh it before continuing.'),
  };

  // A failure's code reads as its sentence, with the service's own words when it explained the refusal.
  const withServiceWords = (sentence) => (error) => {
    const words = errorWords(error);
    return words ? `${sentence()} ${t('The service said: {reason}', { reason: words })}` : sentence();
  };
  const errorText = codedSentence(
    Object.fromEntries(Object.entries(ERRORS).map(([code, sentence]) => [code, withServiceWords(sentence)])),
    () => t('The integration request could not be completed. Check your connection and account access.'));

  // --- Screen state ---

  const view = {
    state: null,
    loading: false,
    handler: null,
    busy: false,
    reviewId: null,
    signInWaiting: false,
    generation: 0,
    // Services that sign in through the browser but have no app registration in this build.
    noSignIn: new Set(),
  };

  const dialog = () => byId('integration-dialog');
  const dialogBody = () => byId('integration-dialog-body');
  const dialogStatus = () => byId('integration-dialog-status');
  const submitButton = () => byId('integration-submit');

  function connectionOf(id) {
    return asList(view.state && view.state.connections).find((entry) => entry && entry.provider === id) || null;
  }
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
      const noSignIn = service.setup === SIGN_IN && view.noSignIn.has(service.id);
      if (!setupAvailable(service)) {
        text.append(el('p', t('Setting up this service is not available in this version of Corvalune.'), 'hit-time integration-unavailable'));
      } else if (noSignIn && !saved) {
        text.append(el('p', t('This build has no sign-in for {service}, so it cannot be connected here.', { service: service.title() }),
          'hit-time integration-unavailable'));
      }
      row.append(text);
      // Without a set-up, only a saved connection has something to manage (forgetting it); a row with
      // nothing to set up offers no button, as its line says.
      if (saved || (setupAvailable(service) && !noSignIn)) {
        const open = button(saved ? t('Manage') : t('Set up'), 'ghost');
        open.addEventListener('click', () => openSetup(service));
        row.append(open);
      }
      list.append(row);
    }
  }

  function refresh() {
    if (!available || view.loading) return Promise.resolve();
    view.loading = true;
    return invoke('integration_state')
      .then((next) => {
        keepState(next);
        if (next && Array.isArray(next.sign_in_missing)) view.noSignIn = new Set(next.sign_in_missing);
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
      block.append(el('p', app.dateTimeText(when), 'hit-time'));
      block.append(el('p', outcomeText(record.outcome), 'settings-copy'));
      if (record.reference) block.append(referenceLine(record));
      body.append(block);
    }
  }

  // --- The composer and review of an outgoing item ---
  //
  // A workflow draft opens the composer, where the user checks and completes it; "Review item" asks the
  // host to prepare exactly what will be sent, and the review shows that. Confirming spends the review
  // id before the request leaves, so a lost answer never leads to a second send.

  const CONFIRM_CREATE = new Set(['calendar_create', 'jira_create', 'docs_create', 'crm_activity']);
  const TEXT_LIMITS = { slack_message: 3000, telegram_message: 4096, teams_message: 4000, google_chat_message: 4000 };
  const REVIEW_LABELS = {
    Due: () => t('Due'), Message: () => t('Message'), Title: () => t('Title'), Description: () => t('Description'),
    Comment: () => t('Comment'), 'Existing issue key': () => t('Existing issue key'), 'Project key': () => t('Project key'),
    'Issue type': () => t('Issue type'), 'Existing issue': () => t('Existing issue'), Starts: () => t('Starts'),
    Ends: () => t('Ends'), 'Invitations sent to': () => t('Invitations sent to'), 'Google Meet': () => t('Google Meet'),
    To: () => t('To'), Subject: () => t('Subject'), 'Document text': () => t('Document text'),
    'Send from': () => t('Send from'), Template: () => t('Template'), Language: () => t('Language'),
  };
  const CRM_TYPES = {
    hubspot: [['contact', () => t('Contact')], ['company', () => t('Company')], ['deal', () => t('Deal')]],
    salesforce: [['contact', () => t('Contact')], ['lead', () => t('Lead')], ['account', () => t('Account')], ['opportunity', () => t('Opportunity')]],
  };

  const addresses = (text) => String(text || '').split(/[,;\r\n]+/).map((part) => part.trim()).filter(Boolean);

  function option(value, text) {
    const made = el('option', text);
    made.value = value;
    return made;
  }

  // A labelled list; `loading` shows one disabled empty entry until the entries arrive.
  function selectField({ name, label, required, loading }) {
    const wrapper = el('label', null, 'stacked-label');
    wrapper.append(el('span', label));
    const select = document.createElement('select');
    select.name = name;
    select.required = Boolean(required);
    if (loading) {
      select.append(option('', loading));
      select.disabled = true;
    }
    wrapper.append(select);
    return { wrapper, select };
  }

  function textArea({ name, label, max, value }) {
    const wrapper = el('label', null, 'stacked-label');
    wrapper.append(el('span', label));
    const area = document.createElement('textarea');
    area.name = name;
    area.maxLength = max;
    area.required = true;
    area.rows = 6;
    if (value) area.value = value;
    wrapper.append(area);
    return { wrapper, input: area };
  }

  function instantOf(local) {
    const when = new Date(local);
    return Number.isNaN(when.getTime()) ? '' : when.toISOString();
  }

  // Fills a list once its entries arrived, keeping the prefill's value when it is among them.
  function fillSelect(select, first, entries, wanted) {
    select.replaceChildren();
    if (first !== null) select.append(option('', first));
    for (const entry of entries) select.append(entry);
    select.disabled = false;
    if (wanted !== undefined && wanted !== null && wanted !== '' && [...select.options].some((o) => o.value === wanted)) {
      select.value = wanted;
    }
  }

  function group(label, entries) {
    const made = document.createElement('optgroup');
    made.label = label;
    made.append(...entries);
    return made;
  }

  // Asks the host for a list for the current view; a late answer for an earlier view is dropped.
  function loadList(generation, command, args, fill) {
    return invoke(command, args).then((answer) => {
      if (generation === view.generation) fill(answer || {});
    }, (error) => {
      if (generation === view.generation) dialogStatus().textContent = errorText(error);
    });
  }

  function openComposer(service, action, activity, prefill, origin) {
    const inputs = {};
    const local = { templates: [], searches: 0, timer: null, parametersFilled: false };
    const generation = showView({
      title: service.title(),
      submitLabel: t('Review item'),
      handler: async (current) => {
        const draft = buildDraft(service, action, activity, inputs, local);
        dialogStatus().textContent = t('Preparing the review…');
        const review = await invoke('preview_integration_action', { draft, origin: origin || null });
        if (current !== view.generation || !dialog().open) {
          invoke('cancel_integration_review', { id: review.id }).catch(() => {});
          return;
        }
        openReview(service, action, review);
      },
    });
    const body = dialogBody();
    body.dataset.composer = action;
    body.append(note(t('Enter only the note or follow-up you want to share. The next screen shows the exact outgoing item.')));
    if (prefill) body.append(note(t('Suggested from a recording. Check the wording and fill in any missing details before reviewing.')));
    const value = (name) => (prefill && prefill[name] !== undefined && prefill[name] !== null ? prefill[name] : '');
    const add = (name, made) => {
      body.append(made.wrapper);
      inputs[name] = made.input || made.select;
      return inputs[name];
    };
    const rebuild = (nextAction, nextActivity) => openComposer(service, nextAction, nextActivity, prefill, null);
    const composer = { body, add, value, generation, inputs, local, rebuild, service, action, activity };

    if (action === 'teams_message') {
      const list = add('destination', selectField({ name: 'destination', label: t('Destination'), required: true, loading: t('Loading teams and chats…') }));
      const wanted = value('chat') ? `chat|${value('chat')}` : value('team') && value('channel') ? `channel|${value('team')}|${value('channel')}` : '';
      loadList(generation, 'teams_destinations', undefined, (answer) => {
        const groups = [];
        for (const team of asList(answer.teams)) {
          const channels = asList(team.channels).map((channel) => option(`channel|${team.id}|${channel.id}`, channel.name));
          if (channels.length > 0) groups.push(group(team.name, channels));
        }
        const chats = asList(answer.chats).map((chat) => option(`chat|${chat.id}`, chat.name));
        if (chats.length > 0) groups.push(group(t('Chats'), chats));
        fillSelect(list, t('Choose a channel or a chat'), groups, wanted);
      });
    } else if (action === 'slack_message') {
      const list = add('channel', selectField({ name: 'channel', label: t('Destination'), required: true, loading: t('Loading channels and people…') }));
      loadList(generation, 'slack_destinations', undefined, (answer) => {
        const channels = asList(answer.channels).map((channel) => {
          let text = `#${channel.name}`;
          if (channel.private) text += ` ${t('(private)')}`;
          if (!channel.member) text += ` ${t('(invite the app first)')}`;
          return option(channel.id, text);
        });
        const people = asList(answer.people).map((person) => option(person.id, person.name));
        fillSelect(list, t('Choose a channel or a person'), [group(t('Channels'), channels), group(t('People'), people)], value('channel'));
      });
    } else if (action === 'telegram_message') {
      const chats = knownChats(connectionOf('telegram'));
      const list = add('chat', selectField({ name: 'chat', label: t('Destination'), required: true }));
      const first = chats.length === 1 ? null : chats.length === 0
        ? t('No chats yet. Add the bot to a chat in Settings → External integrations.') : t('Choose a chat');
      fillSelect(list, first, chats.map((chat) => option(chat.id, chat.title)), value('chat'));
    } else if (action === 'google_chat_message') {
      const list = add('space', selectField({ name: 'space', label: t('Destination'), required: true, loading: t('Loading spaces…') }));
      loadList(generation, 'google_chat_spaces', undefined, (answer) => {
        const spaces = asList(answer.spaces || answer);
        fillSelect(list, spaces.length ? t('Choose a space') : t('No named spaces found.'),
          spaces.map((space) => option(space.name, space.title)), value('space'));
      });
    } else if (service.id === 'jira') {
      composeJiraFields(composer);
    } else if (action === 'crm_activity') {
      composeCrmFields(composer);
    } else if (action === 'whatsapp_template') {
      composeWhatsappFields(composer);
    }

    if (['jira_create', 'docs_create', 'calendar_create', 'crm_activity'].includes(action)) {
      add('title', inputField({ name: 'title', label: t('Title'), value: value('title') }));
    }
    if (action === 'gmail_send') {
      add('to', inputField({ name: 'to', label: t('To (email addresses separated by commas)'), max: 6000, value: asList(value('to')).join(', ') }));
      add('subject', inputField({ name: 'subject', label: t('Subject'), value: value('subject') }));
    }
    if (action === 'calendar_create') {
      body.append(note(t('Times use this computer’s time zone. Invitations are sent to every listed attendee when you confirm.')));
      add('start', inputField({ name: 'start', label: t('Starts'), type: 'datetime-local', value: dateTimeFieldValue(value('start')) }));
      add('end', inputField({ name: 'end', label: t('Ends'), type: 'datetime-local', value: dateTimeFieldValue(value('end')) }));
      add('attendees', inputField({ name: 'attendees', label: t('Attendee emails (optional)'), max: 6000, optional: true, value: asList(value('attendees')).join(', ') }));
      const meet = Object.assign(document.createElement('input'), { type: 'checkbox', name: 'meet', checked: Boolean(value('meet')) });
      const wrapper = el('label', null, 'checkbox-label');
      wrapper.append(meet, el('span', t('Add Google Meet')));
      body.append(wrapper);
      inputs.meet = meet;
    }
    if (action !== 'whatsapp_template') {
      add('text', textArea({
        name: 'text',
        label: action === 'docs_create' ? t('Document text') : t('Message or description'),
        max: TEXT_LIMITS[action] || 12000,
        value: value('text'),
      }));
    }
    const first = body.querySelector('input:not([type="hidden"]), select, textarea');
    if (first) first.focus();
  }

  // Jira's fields: the action, then a project and issue type to create in, or the site and key of an issue to comment on.
  function composeJiraFields(composer) {
    const { body, add, value, generation, inputs, rebuild, action, activity } = composer;
    const choice = add('jira_action', selectField({ name: 'jira_action', label: t('Action') }));
    fillSelect(choice, null, [option('jira_create', t('Create issue')), option('jira_comment', t('Comment on existing issue'))], action);
    choice.addEventListener('change', () => rebuild(choice.value, activity));
    const sites = { list: [] };
    if (action === 'jira_create') {
      const project = add('project', selectField({ name: 'project', label: t('Project'), required: true, loading: t('Loading projects…') }));
      const types = add('issue_type', selectField({ name: 'issue_type', label: t('Issue type'), required: true, loading: t('Choose a project first') }));
      const loadTypes = () => {
        const [site, key] = project.value.split(':');
        if (!site || !key) return;
        fillSelect(types, null, [option('', t('Loading issue types…'))]);
        types.disabled = true;
        loadList(generation, 'jira_issue_types', { site, project: key }, (answer) => {
          const list = asList(answer);
          fillSelect(types, null, list.map((type) => option(type.id, type.name)));
          const preferred = list.find((type) => type.id === value('issue_type')) || list.find((type) => type.name === 'Task') || list[0];
          if (preferred) types.value = preferred.id;
        });
      };
      project.addEventListener('change', loadTypes);
      loadList(generation, 'jira_destinations', undefined, (answer) => {
        sites.list = asList(answer.sites);
        const groups = sites.list.map((site) => group(site.name, asList(site.projects).map((p) => option(`${site.id}:${p.key}`, `${p.key} · ${p.name}`))));
        const site = value('site') || (sites.list[0] && sites.list[0].id);
        fillSelect(project, t('Choose a project'), groups, value('project') ? `${site}:${value('project')}` : '');
        loadTypes();
      });
    } else {
      const site = Object.assign(document.createElement('input'), { type: 'hidden', name: 'site', value: value('site') });
      body.append(site);
      inputs.site = site;
      loadList(generation, 'jira_destinations', undefined, (answer) => {
        const list = asList(answer.sites);
        if (list.length === 1) {
          site.value = list[0].id;
        } else {
          const made = selectField({ name: 'site', label: t('Site'), required: true });
          fillSelect(made.select, null, list.map((entry) => option(entry.id, entry.name)), value('site'));
          site.replaceWith(made.wrapper);
          inputs.site = made.select;
        }
      });
      add('issue_key', inputField({ name: 'issue_key', label: t('Existing issue key'), max: 90, value: value('issue_key') }));
    }
  }

  // A CRM activity's fields: the action, the record found by a search as the person types, and a task's due time.
  function composeCrmFields(composer) {
    const { body, add, value, generation, inputs, local, rebuild, service, action, activity } = composer;
    const choice = add('crm_action', selectField({ name: 'crm_action', label: t('Action') }));
    fillSelect(choice, null, [option('task', t('Create task')), option('note', t('Add note'))], activity);
    choice.addEventListener('change', () => rebuild(action, choice.value));
    const types = add('record_type', selectField({ name: 'record_type', label: t('Record type') }));
    fillSelect(types, null, CRM_TYPES[service.id].map(([id, label]) => option(id, label())), value('record_type'));
    const recordId = Object.assign(document.createElement('input'), { type: 'hidden', name: 'record_id', value: String(value('record_id')).trim() });
    body.append(recordId);
    inputs.record_id = recordId;
    const search = add('record_query', inputField({ name: 'record_query', label: t('Find a record'), max: 100, optional: true }));
    const records = add('record', selectField({ name: 'record', label: t('Record'), required: !recordId.value }));
    fillSelect(records, t('Type at least two letters to search.'), []);
    records.addEventListener('change', () => { recordId.value = records.value; });
    const runSearch = () => {
      const query = search.value.trim();
      if ([...query].length < 2) return;
      const request = ++local.searches;
      loadList(generation, 'crm_search', { provider: service.id, recordType: types.value, query }, (answer) => {
        if (request !== local.searches) return;
        const found = asList(answer);
        recordId.value = '';
        fillSelect(records, found.length ? t('Choose a record') : t('No matching records.'),
          found.map((record) => option(record.id, record.detail ? `${record.name} · ${record.detail}` : record.name)));
        records.required = true;
      });
    };
    search.addEventListener('input', () => {
      clearTimeout(local.timer);
      local.timer = setTimeout(runSearch, 400);
    });
    types.addEventListener('change', () => { recordId.value = ''; runSearch(); });
    if (activity === 'task') {
      const hubspot = service.id === 'hubspot';
      const due = add('due', inputField({ name: 'due', label: t('Due'), type: hubspot ? 'datetime-local' : 'date', value: hubspot ? dateTimeFieldValue(value('due')) : value('due') }));
      due.required = true;
    }
    body.append(note(t('The next screen resolves this record before you can confirm. The new item is visible according to the CRM record’s access rules.')));
    if (service.id === 'salesforce' && activity === 'note') body.append(note(t('Salesforce notes are linked for internal users with access to the selected record.')));
  }

  // A WhatsApp template's fields: the sending number, the recipient, the template and one value per parameter.
  function composeWhatsappFields(composer) {
    const { body, add, value, generation, inputs, local } = composer;
    body.append(note(t('Choose the sending number and an approved template. The next screen renders the template with your values.')));
    const numbers = add('phone_id', selectField({ name: 'phone_id', label: t('Send from'), required: true, loading: t('Loading numbers and templates…') }));
    add('to', inputField({ name: 'to', label: t('Recipient number with country code (digits only)'), max: 15, value: value('to') }));
    const chosen = add('template_choice', selectField({ name: 'template_choice', label: t('Template'), required: true }));
    const parameters = el('div', null, 'integration-template');
    body.append(parameters);
    const showTemplate = () => {
      parameters.replaceChildren();
      const entry = local.templates[Number(chosen.value)];
      if (chosen.value === '' || !entry) return;
      parameters.append(el('p', entry.body, 'settings-copy'));
      const given = local.parametersFilled ? [] : asList(value('parameters'));
      local.parametersFilled = true;
      for (let number = 1; number <= entry.parameters; number += 1) {
        const made = inputField({ name: `parameter_${number}`, label: t('Value for {placeholder}', { placeholder: `{{${number}}}` }), max: 1024, value: given[number - 1] || '' });
        parameters.append(made.wrapper);
        inputs[`parameter_${number}`] = made.input;
      }
    };
    chosen.addEventListener('change', showTemplate);
    loadList(generation, 'whatsapp_destinations', undefined, (answer) => {
      fillSelect(numbers, null, asList(answer.numbers).map((n) => option(n.id, n.name ? `${n.display} · ${n.name}` : n.display)), value('phone_id'));
      local.templates = asList(answer.templates);
      const match = local.templates.findIndex((entry) => entry.name === value('template') && entry.language === value('language'));
      fillSelect(chosen, local.templates.length ? t('Choose a template') : t('No approved templates this integration can send were found.'),
        local.templates.map((entry, index) => option(String(index), `${entry.name} · ${entry.language}`)), match >= 0 ? String(match) : '');
      showTemplate();
    });
  }

  function buildDraft(service, action, activity, inputs, local) {
    const read = (name) => (inputs[name] ? inputs[name].value : '');
    switch (action) {
      case 'slack_message': return { action, text: read('text'), channel: read('channel') };
      case 'telegram_message': return { action, text: read('text'), chat: read('chat') };
      case 'google_chat_message': return { action, text: read('text'), space: read('space') };
      case 'docs_create': return { action, title: read('title'), text: read('text') };
      case 'teams_message': {
        const [kind, first, second] = read('destination').split('|');
        return kind === 'chat'
          ? { action, text: read('text'), team: '', channel: '', chat: first || '' }
          : { action, text: read('text'), team: first || '', channel: second || '', chat: '' };
      }
      case 'crm_activity': {
        const due = activity === 'task' ? (service.id === 'hubspot' ? instantOf(read('due')) : read('due')) : null;
        return {
          action, provider: service.id, kind: activity, record_type: read('record_type'), record_id: read('record_id').trim(),
          title: read('title'), text: read('text'), due,
        };
      }
      case 'jira_create': {
        const [site, project] = read('project').split(':');
        return { action, title: read('title'), text: read('text'), site: site || '', project: project || '', issue_type: read('issue_type') };
      }
      case 'jira_comment': return { action, issue_key: read('issue_key').trim(), text: read('text'), site: read('site') };
      case 'gmail_send': return { action, to: addresses(read('to')), subject: read('subject'), text: read('text') };
      case 'calendar_create':
        return {
          action, title: read('title'), text: read('text'), start: instantOf(read('start')), end: instantOf(read('end')),
          attendees: addresses(read('attendees')), meet: Boolean(inputs.meet && inputs.meet.checked),
        };
      case 'whatsapp_template': {
        const entry = local.templates[Number(read('template_choice'))];
        const parameters = [];
        for (let number = 1; entry && number <= entry.parameters; number += 1) parameters.push(read(`parameter_${number}`));
        return {
          action, phone_id: read('phone_id'), to: read('to').trim(),
          template: entry && read('template_choice') !== '' ? entry.name : '', language: entry && read('template_choice') !== '' ? entry.language : '', parameters,
        };
      }
      default: return { action };
    }
  }

  // The reference a sent item left, as a control that opens it.
  function referenceLine(record) {
    const line = el('p', null, 'hit-time integration-reference');
    const open = button(String(record.reference), 'link-button');
    open.addEventListener('click', () => {
      invoke('open_action_reference', { id: record.id }).catch((error) => { dialogStatus().textContent = errorText(error); });
    });
    line.append(open);
    return line;
  }

  function openReview(service, action, review) {
    const generation = showView({
      title: t('Review before sending'),
      submitLabel: CONFIRM_CREATE.has(action) ? t('Confirm and create') : t('Confirm and send'),
      handler: async (current) => {
        // The review id is spent before anything is sent: it is used once, even when the answer is lost.
        const id = view.reviewId;
        view.reviewId = null;
        view.handler = null;
        dialogStatus().textContent = t('Sending the reviewed item…');
        let record = null;
        let failure = null;
        try {
          record = await invoke('execute_integration_action', { id });
        } catch (error) {
          failure = error;
        }
        if (current !== view.generation || !dialog().open) {
          refresh();
          return;
        }
        const status = dialogStatus();
        if (failure) {
          status.textContent = errorText(failure);
        } else {
          status.replaceChildren(el('span', outcomeText(record.outcome)));
          if (record.reason) status.append(' ', el('span', t('The service said: {reason}', { reason: record.reason })));
          if (record.reference) status.append(referenceLine(record));
        }
        submitButton().hidden = true;
        byId('integration-cancel').textContent = t('Close');
        refresh();
      },
    });
    view.reviewId = review.id;
    const body = dialogBody();
    body.dataset.review = action;
    body.append(note(t('This item will leave your computer and go directly to {service} when you confirm.', { service: service.title() })));
    if (service.id === 'jira') {
      body.append(note(t('Corvalune creates the issue or comment through your Atlassian account. The review shows the project and issue type, or the existing issue’s summary.')));
    }
    const list = el('dl', null, 'integration-review');
    const pair = (label, value) => {
      list.append(el('dt', label));
      const dd = el('dd');
      dd.append(el('pre', value === '' ? t('None') : value));
      list.append(dd);
    };
    pair(t('Destination'), String(review.destination || ''));
    for (const entry of asList(review.fields)) {
      const [label, raw] = Array.isArray(entry) ? entry : ['', ''];
      let shown = String(raw ?? '');
      if (label === 'Google Meet') shown = shown === 'Requested' ? t('Requested') : t('Off');
      pair(hasOwn(REVIEW_LABELS, label) ? REVIEW_LABELS[label]() : String(label), shown);
    }
    body.append(list);
    body.append(note(t('The review expires after five minutes. Changing a connection cancels it. A timeout is not proof that the item was not sent.')));
    if (action === 'whatsapp_template') {
      const consent = Object.assign(document.createElement('input'), { type: 'checkbox', name: 'consent', required: true });
      const wrapper = el('label', null, 'checkbox-label');
      wrapper.append(consent, el('span', t('This recipient agreed to receive WhatsApp messages from this business.')));
      body.append(wrapper);
    }
    // Enter must not send: the cancel button holds the focus.
    byId('integration-cancel').focus();
    return generation;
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

  // Whether a workflow draft for this service can be composed: the service is known and connected.
  function composable(id) {
    return CATALOGUE.some((service) => service.id === id) && isEnabled(id);
  }

  // Opens the composer for a draft the host prepared; the origin links the sent item to its workflow step.
  function composeDraft(draft, origin) {
    const provider = draft && draft.action ? providerOfDraft(draft) : null;
    const service = provider ? CATALOGUE.find((entry) => entry.id === provider) : null;
    if (!service || !isEnabled(provider)) {
      // Coded as the host's refusals are, so the workflow pages say what to connect.
      const refusal = new Error(t('Connect this service in Settings → External integrations first.'));
      refusal.code = 'workflow_connection_required';
      return Promise.reject(refusal);
    }
    const action = provider === 'jira' && !String(draft.action).startsWith('jira_') ? 'jira_create' : draft.action;
    openComposer(service, action, draft.kind === 'note' ? 'note' : 'task', draft, origin || null);
    return Promise.resolve();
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
  app.define('integrations', {
    ready: available ? refresh() : Promise.resolve(),
    refresh: available ? refresh : () => Promise.resolve(),
    workflowOperations,
    allowed,
    composable,
    composeDraft,
    errorText,
    outcomeText,
  });
})();
