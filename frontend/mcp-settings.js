// The MCP Access card: the switch of the local MCP bridge, the AI assistants allowed to read the history
// (with what and which part of it), the one-time credential and the assistant's set-up, and the access
// log. Everything lives in the application's MCP service; the card draws what "mcp_state" answers and
// sends the user's choices back. The access token exists in the page only while the credential dialog
// is open.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, el, button, asList, t, translateHostText, hostErrorText, invoke, replaceUnlessSame } = app;
  const { isolate } = app.i18n;
  // Without the shell's bridge or the card there is nothing to read: the part still answers, at once.
  const available = app.hasBridge && Boolean(byId('mcp-access-card'));
  const idle = () => Promise.resolve();

  const ARM_MS = 5000;
  const REFRESH_MS = 5000;

  // Labels are looked up when shown, so they follow a language chosen after this script loaded.
  const SCOPES = [
    { value: 'recordings:list', group: 'recordings', fresh: true, dialog: () => t('List recordings'), list: () => t('list recordings') },
    { value: 'recordings:read', group: 'recordings', fresh: true, dialog: () => t('Read recording details'), list: () => t('recording details') },
    { value: 'transcripts:search', group: 'recordings', fresh: true, dialog: () => t('Search transcript excerpts'), list: () => t('search excerpts') },
    { value: 'transcripts:read', group: 'recordings', fresh: false, dialog: () => t('Read full transcripts'), list: () => t('full transcripts') },
    { value: 'summaries:read', group: 'recordings', fresh: true, dialog: () => t('Read summaries'), list: () => t('summaries') },
    { value: 'meetings:list', group: 'calendar', fresh: false, dialog: () => t('List upcoming meetings'), list: () => t('list meetings') },
    { value: 'meetings:read', group: 'calendar', fresh: false, dialog: () => t('Read meeting details'), list: () => t('meeting details') },
    { value: 'participants:read', group: 'calendar', fresh: false, dialog: () => t('Read invited participants'), list: () => t('participants') },
    { value: 'agenda:read', group: 'calendar', fresh: false, dialog: () => t('Read descriptions and agendas'), list: () => t('agendas') },
  ];
  const DATA_SCOPES = [
    {
      value: 'since_authorized',
      radio: () => t('Only recordings created from now on'),
      list: () => t('recordings created after access was granted'),
      hint: () => t('The assistant sees none of the meetings recorded before now. Choose Entire history to include them.'),
    },
    { value: 'all_history', radio: () => t('Entire history'), list: () => t('entire history') },
    { value: 'date_range', radio: () => t('Date range'), list: () => t('a date range') },
    { value: 'selected_recordings', radio: () => t('Selected recordings'), list: () => t('selected recordings') },
  ];
  const KINDS = [
    { value: 'codex', label: () => t('Codex'), description: () => t('Configure automatically with the official Codex CLI.') },
    { value: 'claude_code', label: () => t('Claude Code'), description: () => t('Configure automatically for the current user.') },
    { value: 'claude_desktop', label: () => t('Claude Desktop'), description: () => t('Create an official installable .mcpb extension.') },
  ];
  const labelOf = (table, value, field) => {
    const found = table.find((entry) => entry.value === value);
    return found ? found[field]() : String(value);
  };
  const kindLabels = () => KINDS.map((kind) => kind.label());

  const page = {
    state: null,
    editingId: null,
    mode: 'new',
    credential: null,
    credentialKind: null,
    armedRevoke: null,
    armedTimer: null,
    unfolded: new Set(),
    clearTimer: null,
    // The card's refresh while it is on screen (watchCard).
    refreshTimer: null,
    // Set while the switch's own command is out: until it answers, the switch shows the person's choice.
    switching: false,
  };

  function showFailure(prefix, error) {
    const detail = hostErrorText(error);
    const status = byId('mcp-status');
    status.textContent = `${prefix}: ${detail}`;
    status.title = detail;
  }

  function localTime(text) {
    if (!text) return t('never');
    return app.dateTimeText(new Date(text)) || text;
  }

  function localDate(text) {
    return app.dateText(new Date(text)) || text;
  }

  // --- State and the client list ---

  // A state read sent before the switch was pressed answers after the press; drawing its switch would
  // flip it back under the person's hand.
  function applyState(state) {
    page.state = state;
    const toggle = byId('mcp-enabled');
    if (!page.switching) toggle.checked = Boolean(state.enabled);
    toggle.disabled = page.switching;
    const status = byId('mcp-status');
    const shown = translateHostText(state.status);
    status.textContent = state.error ? `${shown}: ${state.error}` : shown;
    status.title = state.error || '';
    drawClients();
  }

  function armRevoke(clientId) {
    if (page.armedTimer !== null) window.clearTimeout(page.armedTimer);
    page.armedRevoke = clientId;
    page.armedTimer = window.setTimeout(() => {
      page.armedTimer = null;
      page.armedRevoke = null;
      drawClients();
    }, ARM_MS);
    drawClients();
  }

  function revoke(clientId) {
    invoke('revoke_mcp_client', { clientId }).then((state) => {
      if (page.armedTimer !== null) window.clearTimeout(page.armedTimer);
      page.armedTimer = null;
      page.armedRevoke = null;
      applyState(state);
    }, (error) => showFailure(t('Could not revoke access'), error));
  }

  function stateClients() {
    return asList(page.state && page.state.clients);
  }

  // The client as the last state has it: a row kept through a redraw acts on what is current.
  function clientById(clientId) {
    return stateClients().find((client) => client.clientId === clientId) || null;
  }

  function openClientDialogFor(mode, clientId) {
    const client = clientById(clientId);
    if (client && !client.revoked) openClientDialog(mode, client);
  }

  // Drawn again every few seconds while Settings shows; a row that reads as before stays, with the focus.
  function drawClients() {
    const list = byId('mcp-client-list');
    const clients = stateClients();
    if (clients.length === 0) {
      replaceUnlessSame(list, [el('p', t('No AI clients have access.'), 'settings-copy')]);
      return;
    }
    replaceUnlessSame(list, clients.map(clientRow));
  }

  function clientRow(client) {
    const id = client.clientId;
    const row = el('details', null, 'mcp-client-row');
    row.dataset.clientId = id;
    row.open = page.unfolded.has(id);
    row.addEventListener('toggle', () => {
      if (row.open) page.unfolded.add(id);
      else page.unfolded.delete(id);
    });
    const summary = el('summary');
    summary.append(el('strong', client.revoked ? t('{name} · Revoked', { name: client.name }) : client.name));
    summary.append(el('span', t('Access: {scope}. Last used: {lastUsed}.', {
      scope: labelOf(DATA_SCOPES, client.dataScope, 'list'),
      lastUsed: localTime(client.lastUsedAt),
    }), 'settings-copy'));
    summary.append(el('span', '›', 'mcp-chevron'));
    row.append(summary);
    const scopes = Array.isArray(client.scopes) ? client.scopes : [];
    row.append(el('p', scopes.length === 0
      ? t('Permissions: status only.')
      : t('Permissions: {permissions}.', { permissions: scopes.map((scope) => labelOf(SCOPES, scope, 'list')).join(', ') }), 'settings-copy'));
    if (!client.revoked) {
      const buttons = el('div', null, 'button-row');
      const edit = button(t('Edit access'), 'ghost');
      edit.addEventListener('click', () => openClientDialogFor('edit', id));
      const regenerate = button(t('Regenerate'), 'ghost');
      regenerate.addEventListener('click', () => openClientDialogFor('reconnect', id));
      const armed = page.armedRevoke === id;
      const revokeButton = button(armed ? t('Revoke now') : t('Revoke'), armed ? 'ghost danger' : 'ghost');
      revokeButton.addEventListener('click', () => {
        if (page.armedRevoke === id) revoke(id);
        else armRevoke(id);
      });
      buttons.append(edit, regenerate, revokeButton);
      row.append(buttons);
    }
    return row;
  }

  function refresh() {
    return invoke('mcp_state').then(applyState, (error) => showFailure(t('MCP unavailable'), error));
  }

  // --- The client dialog ---

  function inferKind(name) {
    const lowered = String(name || '').toLowerCase();
    if (lowered.includes('claude desktop')) return 'claude_desktop';
    if (lowered.includes('claude')) return 'claude_code';
    return 'codex';
  }

  function chosenKind() {
    const checked = document.querySelector('input[name="mcp-client-kind"]:checked');
    return checked ? checked.value : 'codex';
  }

  function chosenDataScope() {
    const checked = document.querySelector('input[name="mcp-data-scope"]:checked');
    return checked ? checked.value : 'since_authorized';
  }

  function showScopeFields() {
    const scope = chosenDataScope();
    byId('mcp-date-range').hidden = scope !== 'date_range';
    byId('mcp-selected-recordings').hidden = scope !== 'selected_recordings';
  }

  function drawPicker(kind) {
    const picker = byId('mcp-client-kinds');
    picker.replaceChildren();
    for (const entry of KINDS) {
      const label = el('label', null, 'mcp-choice');
      const input = el('input');
      input.type = 'radio';
      input.name = 'mcp-client-kind';
      input.value = entry.value;
      input.checked = entry.value === kind;
      input.addEventListener('change', () => {
        const name = byId('mcp-client-name');
        if (page.editingId === null || page.mode === 'new' || kindLabels().includes(name.value.trim())) {
          name.value = entry.label();
        }
      });
      const text = el('span', null, 'mcp-choice-text');
      text.append(el('strong', entry.label()), el('span', entry.description(), 'settings-copy'));
      label.append(input, text);
      picker.append(label);
    }
  }

  function drawScopes(ticked) {
    for (const group of ['recordings', 'calendar']) {
      const holder = byId(`mcp-scopes-${group}`);
      holder.replaceChildren();
      for (const scope of SCOPES.filter((entry) => entry.group === group)) {
        const label = el('label', null, 'mcp-choice');
        const input = el('input');
        input.type = 'checkbox';
        input.name = 'mcp-scope';
        input.value = scope.value;
        input.checked = ticked.includes(scope.value);
        label.append(input, el('span', scope.dialog()));
        holder.append(label);
      }
    }
  }

  function drawDataScopes(chosen) {
    const holder = byId('mcp-data-scopes');
    holder.replaceChildren();
    for (const entry of DATA_SCOPES) {
      const label = el('label', null, 'mcp-choice');
      const input = el('input');
      input.type = 'radio';
      input.name = 'mcp-data-scope';
      input.value = entry.value;
      input.checked = entry.value === chosen;
      input.addEventListener('change', showScopeFields);
      label.append(input, el('span', entry.radio()));
      holder.append(label);
      if (entry.hint) holder.append(el('p', entry.hint(), 'dialog-hint mcp-choice-hint'));
    }
  }

  function drawRecordingChoices(selected) {
    const holder = byId('mcp-selected-recordings');
    holder.replaceChildren();
    const recordings = (page.state && page.state.recordings) || [];
    if (recordings.length === 0) {
      holder.append(el('p', t('No completed recordings are available.'), 'settings-copy'));
      return;
    }
    for (const recording of recordings) {
      const label = el('label', null, 'mcp-choice');
      const input = el('input');
      input.type = 'checkbox';
      input.name = 'mcp-recording';
      input.value = recording.recordingId;
      input.checked = selected.includes(recording.recordingId);
      label.append(input, el('span', `${isolate(recording.title)} · ${localDate(recording.startedAt)}`));
      holder.append(label);
    }
  }

  function openClientDialog(mode, client) {
    page.mode = mode;
    page.editingId = client ? client.clientId : null;
    const name = client ? client.name : '';
    const title = { new: () => t('Allow an AI client to access Corvalune?'), edit: () => t('Edit access for “{name}”', { name }), reconnect: () => t('Reconnect “{name}”', { name }) }[mode]();
    byId('mcp-client-dialog-title').textContent = title;
    const save = byId('mcp-client-save');
    save.textContent = { new: () => t('Allow and connect'), edit: () => t('Save access'), reconnect: () => t('Regenerate and reconnect') }[mode]();
    save.disabled = false;
    const kind = client ? inferKind(client.name) : 'codex';
    byId('mcp-client-picker').hidden = mode === 'edit';
    drawPicker(kind);
    byId('mcp-client-name').value = client ? client.name : labelOf(KINDS, kind, 'label');
    drawScopes(client ? client.scopes || [] : SCOPES.filter((scope) => scope.fresh).map((scope) => scope.value));
    byId('mcp-expose-speakers').checked = client ? Boolean(client.exposeSpeakerNames) : true;
    drawDataScopes(client ? client.dataScope : 'since_authorized');
    byId('mcp-date-from').value = client && client.dateFrom ? client.dateFrom.slice(0, 10) : '';
    byId('mcp-date-to').value = client && client.dateTo ? client.dateTo.slice(0, 10) : '';
    drawRecordingChoices(client ? client.selectedRecordingIds || [] : []);
    showScopeFields();
    const dialog = byId('mcp-client-dialog');
    if (!dialog.open) dialog.showModal();
    byId('mcp-client-name').focus();
  }

  function closeClientDialog() {
    const dialog = byId('mcp-client-dialog');
    if (dialog.open) dialog.close();
    page.mode = 'new';
    page.editingId = null;
  }

  function readGrant() {
    const ticked = (name) => Array.from(document.querySelectorAll(`input[name="${name}"]:checked`)).map((input) => input.value);
    const scopes = ticked('mcp-scope');
    return {
      name: byId('mcp-client-name').value.trim(),
      scopes: SCOPES.map((scope) => scope.value).filter((value) => scopes.includes(value)),
      dataScope: chosenDataScope(),
      dateFrom: byId('mcp-date-from').value || null,
      dateTo: byId('mcp-date-to').value || null,
      selectedRecordingIds: ticked('mcp-recording'),
      exposeSpeakerNames: byId('mcp-expose-speakers').checked,
    };
  }

  function saveClient(event) {
    event.preventDefault();
    const grant = readGrant();
    if (!grant.name) {
      byId('mcp-client-name').focus();
      return;
    }
    const save = byId('mcp-client-save');
    save.disabled = true;
    const kind = chosenKind();
    const mode = page.mode;
    const clientId = page.editingId;
    let work;
    if (mode === 'edit') {
      work = invoke('update_mcp_client', { update: { clientId, ...grant } }).then((state) => {
        applyState(state);
        closeClientDialog();
      });
    } else if (mode === 'new') {
      work = invoke('add_mcp_client', { grant }).then((result) => {
        closeClientDialog();
        openCredential(result, kind);
      });
    } else {
      work = invoke('update_mcp_client', { update: { clientId, ...grant } })
        .then((state) => {
          applyState(state);
          return invoke('regenerate_mcp_client_secret', { clientId });
        })
        .then((result) => {
          closeClientDialog();
          openCredential(result, kind);
        });
    }
    work.catch((error) => {
      save.disabled = false;
      showFailure(t('Could not save MCP access'), error);
    });
  }

  // --- The credential dialog ---

  function setSetupStatus(state, text) {
    const status = byId('mcp-setup-status');
    status.dataset.state = state;
    status.textContent = text;
  }

  function runSetup() {
    const result = page.credential;
    const kind = page.credentialKind;
    if (!result) return;
    const action = byId('mcp-setup-action');
    if (kind === 'claude_desktop') {
      setSetupStatus('progress', t('Save and install the Corvalune .mcpb extension, then paste the access token above when Claude Desktop asks for it.'));
      action.textContent = t('Save .mcpb');
      action.hidden = false;
      return;
    }
    action.hidden = true;
    setSetupStatus('progress', t('Connecting {client}…', { client: labelOf(KINDS, kind, 'label') }));
    invoke('configure_mcp_client', { clientId: result.clientId, clientSecret: result.clientSecret, clientKind: kind }).then((reply) => {
      if (page.credential !== result) return;
      setSetupStatus('success', translateHostText(reply.message));
    }, (error) => {
      if (page.credential !== result) return;
      setSetupStatus('error', hostErrorText(error));
      action.textContent = t('Try again');
      action.hidden = false;
    });
  }

  function exportExtension() {
    const action = byId('mcp-setup-action');
    action.disabled = true;
    setSetupStatus('progress', t('Creating the Claude Desktop extension…'));
    invoke('export_claude_desktop_extension').then((reply) => {
      action.disabled = false;
      if (reply === null || reply === undefined) {
        setSetupStatus('progress', t('Extension export was cancelled. The access token remains available while this window is open.'));
        return;
      }
      if (reply.warning) {
        setSetupStatus('error', t('{warning} Install {path} from Claude Desktop → Settings → Extensions → Advanced settings.', { warning: translateHostText(reply.warning), path: reply.path }));
      } else {
        setSetupStatus('success', t('Saved to {path}. Complete installation in Claude Desktop and paste the access token above.', { path: reply.path }));
      }
      action.textContent = t('Save another copy');
    }, (error) => {
      action.disabled = false;
      setSetupStatus('error', hostErrorText(error));
    });
  }

  function openCredential(result, kind) {
    if (result && result.state) applyState(result.state);
    page.credential = result;
    page.credentialKind = kind;
    byId('mcp-credential').textContent = kind === 'claude_desktop' ? result.accessToken : JSON.stringify(result.configuration, null, 2);
    byId('mcp-copy-credential').textContent = kind === 'claude_desktop' ? t('Copy access token') : t('Copy manual configuration');
    byId('mcp-setup-action').hidden = true;
    byId('mcp-setup-action').disabled = false;
    setSetupStatus('progress', '');
    const dialog = byId('mcp-credential-dialog');
    if (!dialog.open) dialog.showModal();
    runSetup();
  }

  function closeCredential() {
    page.credential = null;
    page.credentialKind = null;
    byId('mcp-credential').textContent = '';
    setSetupStatus('progress', '');
    byId('mcp-setup-action').hidden = true;
    const dialog = byId('mcp-credential-dialog');
    if (dialog.open) dialog.close();
  }

  function copyCredential() {
    const text = byId('mcp-credential').textContent;
    const copy = byId('mcp-copy-credential');
    const write = navigator.clipboard && typeof navigator.clipboard.writeText === 'function'
      ? navigator.clipboard.writeText(text)
      : Promise.reject(new Error(t('The clipboard is not available.')));
    write.then(() => { copy.textContent = t('Copied'); }, (error) => showFailure(t('Could not copy configuration'), error));
  }

  // --- The access log ---

  // The application's failure codes as a person reads them; an unknown code is shown as it is.
  const AUDIT_FAILURES = {
    permission_denied: () => t('Permission denied'),
    rate_limited: () => t('Too many requests'),
    invalid_argument: () => t('Invalid request'),
    not_found: () => t('Not found'),
    scope_restricted: () => t('Outside the allowed recordings'),
    search_unavailable: () => t('Search unavailable'),
    invalid_cursor: () => t('Expired page of results'),
    response_too_large: () => t('Response too large'),
    internal_error: () => t('Internal error'),
    corvalune_unavailable: () => t('Corvalune unavailable'),
  };

  function auditFailure(code) {
    if (typeof code !== 'string' || code === '') return t('error');
    return Object.hasOwn(AUDIT_FAILURES, code) ? AUDIT_FAILURES[code]() : code;
  }

  function drawAudit(entries) {
    const list = byId('mcp-audit-list');
    list.replaceChildren();
    if (!Array.isArray(entries) || entries.length === 0) {
      list.append(el('p', t('No MCP access has been recorded.'), 'settings-copy'));
      return;
    }
    for (const entry of entries) {
      const row = el('div', null, 'mcp-audit-row');
      const head = el('div', null, 'mcp-audit-head');
      head.append(el('strong', `${entry.clientName === null || entry.clientName === undefined ? t('Deleted client') : entry.clientName} · ${entry.tool}`));
      head.append(el('span', localTime(entry.timestamp), 'hit-time'));
      row.append(head);
      row.append(el('p', entry.success
        ? t('{count} result(s) · {bytes} bytes · {duration} ms', { count: entry.resultCount, bytes: entry.bytesReturned, duration: entry.durationMs })
        : t('{error} · {duration} ms', { error: auditFailure(entry.errorCode), duration: entry.durationMs }), 'settings-copy'));
      const parts = [];
      if (Array.isArray(entry.recordingIds) && entry.recordingIds.length) parts.push(t('recordings {ids}', { ids: entry.recordingIds.join(', ') }));
      if (Array.isArray(entry.meetingIds) && entry.meetingIds.length) parts.push(t('meetings {ids}', { ids: entry.meetingIds.join(', ') }));
      if (parts.length) row.append(el('p', parts.join(' · '), 'hit-time'));
      list.append(row);
    }
  }

  function openAudit() {
    const list = byId('mcp-audit-list');
    list.replaceChildren(el('p', t('Loading…'), 'settings-copy'));
    const dialog = byId('mcp-audit-dialog');
    if (!dialog.open) dialog.showModal();
    invoke('mcp_audit_log', { limit: 200 }).then(drawAudit, (error) => {
      list.replaceChildren(el('p', `${t('Could not load the access log')}: ${hostErrorText(error)}`, 'settings-copy'));
    });
  }

  function disarmClear() {
    const clear = byId('mcp-clear-log');
    if (page.clearTimer !== null) window.clearTimeout(page.clearTimer);
    page.clearTimer = null;
    clear.dataset.armed = 'false';
    clear.textContent = t('Clear log');
  }

  function pressClear() {
    const clear = byId('mcp-clear-log');
    if (clear.dataset.armed !== 'true') {
      clear.dataset.armed = 'true';
      clear.textContent = t('Clear now');
      page.clearTimer = window.setTimeout(disarmClear, ARM_MS);
      return;
    }
    invoke('clear_mcp_audit_log').then(() => {
      disarmClear();
      drawAudit([]);
    }, (error) => {
      byId('mcp-audit-list').replaceChildren(el('p', `${t('Could not clear the access log')}: ${hostErrorText(error)}`, 'settings-copy'));
    });
  }

  // --- Wiring ---

  function changeSwitch(event) {
    const toggle = event.target;
    const enabled = toggle.checked;
    toggle.disabled = true;
    page.switching = true;
    invoke('set_mcp_enabled', { enabled }).then((state) => {
      page.switching = false;
      applyState(state);
    }, (error) => {
      page.switching = false;
      toggle.checked = !enabled;
      toggle.disabled = false;
      showFailure(t('Could not change MCP server'), error);
    });
  }

  function wire() {
    byId('mcp-enabled').addEventListener('change', changeSwitch);
    byId('mcp-add-client').addEventListener('click', () => openClientDialog('new', null));
    byId('mcp-view-log').addEventListener('click', openAudit);
    byId('mcp-client-form').addEventListener('submit', saveClient);
    byId('mcp-client-cancel').addEventListener('click', closeClientDialog);
    byId('mcp-client-dialog').addEventListener('cancel', (event) => {
      event.preventDefault();
      closeClientDialog();
    });
    byId('mcp-copy-credential').addEventListener('click', copyCredential);
    byId('mcp-setup-action').addEventListener('click', () => {
      if (page.credentialKind === 'claude_desktop') exportExtension();
      else runSetup();
    });
    byId('mcp-credential-done').addEventListener('click', closeCredential);
    byId('mcp-credential-dialog').addEventListener('cancel', (event) => {
      event.preventDefault();
      closeCredential();
    });
    byId('mcp-clear-log').addEventListener('click', pressClear);
    byId('mcp-audit-done').addEventListener('click', () => {
      disarmClear();
      byId('mcp-audit-dialog').close();
    });
    const nav = document.querySelector('[data-settings-group="connected-apps"]');
    if (nav) nav.addEventListener('click', () => { refresh(); });
    watchCard();
  }

  // The card is kept current (a client's last use, the server's state) only while it is on screen and
  // the window in sight, never under an edit in progress: elsewhere the page takes no timer for it, and
  // coming back into view reads the state at once.
  function watchCard() {
    const card = byId('mcp-access-card');
    let onScreen = typeof IntersectionObserver !== 'function';
    const sync = (cameIntoView) => {
      const needed = onScreen && document.visibilityState !== 'hidden';
      if (needed && cameIntoView) refresh();
      if (needed && page.refreshTimer === null) {
        page.refreshTimer = window.setInterval(() => {
          if (!byId('mcp-client-dialog').open) refresh();
        }, REFRESH_MS);
      } else if (!needed && page.refreshTimer !== null) {
        window.clearInterval(page.refreshTimer);
        page.refreshTimer = null;
      }
    };
    document.addEventListener('visibilitychange', () => sync(document.visibilityState !== 'hidden'));
    if (card && !onScreen) {
      new IntersectionObserver((entries) => {
        const was = onScreen;
        onScreen = entries[entries.length - 1].isIntersecting;
        sync(onScreen && !was);
      }).observe(card);
    }
    sync(false);
  }

  if (available) wire();
  app.define('mcpSettings', { ready: available ? refresh() : idle(), refresh: available ? refresh : idle });
})();
