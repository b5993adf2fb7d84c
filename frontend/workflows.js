// The Follow-ups page: the automatic follow-up detection switch and its status, the older suggestion list,
// the review inbox of workflow runs (follow-ups found in meetings are completed runs holding one action
// item each, with the transcript lines that created them), clearing processed history, the navigation
// badge, and the helpers the meeting view uses for its Follow-ups panel. Everything lives in the
// application's follow-up and workflow services; this page only draws their answers.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, el, button, t, translateHostText, hostErrorText, invoke, asList, errorDetail, codedSentence, hasOwn, textOf, elapsedText } = app;
  const { isolate } = app.i18n;
  const available = app.hasBridge && Boolean(byId('workflow-inbox-card'));

  const SERVICES = {
    jira: () => t('Jira'), slack: () => t('Slack'), google_calendar: () => t('Google Calendar'), gmail: () => t('Gmail'), google_docs: () => t('Google Docs'),
    telegram: () => t('Telegram'), teams: () => t('Microsoft Teams'), google_chat: () => t('Google Chat'), hubspot: () => t('HubSpot'),
    salesforce: () => t('Salesforce'), whatsapp: () => t('WhatsApp Business'),
  };
  const serviceName = (id) => (hasOwn(SERVICES, id) ? SERVICES[id]() : String(id));

  const ERRORS = {
    workflow_storage_unavailable: () => t('Could not load or save workflows. Check local storage and try again.'),
    workflow_invalid_settings: () => t('Give each workflow a name and an intent description.'),
    workflow_settings_changed: () => t('Workflow settings changed. Refresh them before saving again.'),
    workflow_model_unavailable: () => t('The local model is unavailable. Check Settings → Local AI.'),
    workflow_detection_failed: () => t('Intent detection failed. Check the local model, then retry detection.'),
    // Settings is the way only while the local model is not ready; a ready one failed this time.
    workflow_followup_detection_failed: () => (localAiReady()
      ? t('Follow-up detection could not finish. Try again.')
      : t('Follow-up detection could not finish. Check Settings → Local AI, then retry.')),
    workflow_meeting_still_recording: () => t('Finish recording this meeting before finding follow-ups.'),
    workflow_source_changed: () => t('This transcript passage changed or was deleted. Refresh the action items.'),
    workflow_inbox_full: () => t('Workflow storage is full. Existing action items are kept; detection is paused.'),
    workflow_queue_full: () => t('Too many recordings are waiting for intent detection.'),
    workflow_recording_too_large: () => t('This recording exceeds the intent detection limit.'),
    workflow_connection_required: () => t('Connect this service in Settings → External integrations first.'),
    reference_unavailable: () => t('That item can no longer be opened from here.'),
    run_removed: () => t('This workflow run was removed or its source meeting changed.'),
    run_changed: () => t('This workflow run changed. Refresh it before continuing.'),
  };

  // Set up and answering: a built-in model counts as set up even where it cannot answer.
  function localAiReady() {
    const llm = app.localAi && app.localAi.providerState ? app.localAi.providerState() : null;
    return Boolean(llm && llm.available === true && app.timeline && app.timeline.llmSetupReady(llm));
  }

  // A failure's code, or a status code of the state, maps to its sentence; anything else is the generic one.
  const codedErrorText = codedSentence(ERRORS, () => t('The workflow action failed. Try again.'));
  function errorText(error) {
    return codedErrorText(typeof error === 'string' ? { code: error } : error);
  }

  // `queued`: the recording whose Follow-ups panel asked for a detection, and whether the request has been
  // accepted; its status line stays through every redraw until a later state shows detection idle.
  const state = {
    last: null, loading: null, runs: [], inboxText: null, inboxAnswer: null, inboxLoad: null, inboxServices: '', queued: null,
  };

  // --- Detection state ---

  function refresh() {
    if (!available) return Promise.resolve();
    if (state.loading) return state.loading;
    // Only a state asked for after the host accepted the queued detection can say it has ended.
    const queued = state.queued && state.queued.accepted ? state.queued : null;
    state.loading = invoke('workflow_state')
      .then((answer) => {
        state.last = answer;
        if (queued && state.queued === queued && !answer.busy) state.queued = null;
        drawCard();
      })
      .catch((error) => { byId('workflow-status').textContent = errorText(error); })
      .finally(() => { state.loading = null; });
    return state.loading;
  }

  // After a change the host announced: a read already in flight may have been answered before it, so a
  // new read follows that one rather than joining it.
  function refreshAfterChange() {
    if (!available) return Promise.resolve();
    return (state.loading || Promise.resolve()).then(() => refresh());
  }

  function suggestions() {
    return asList(state.last && state.last.suggestions);
  }

  function stepNeedsReview(step) {
    const sent = step && step.sent;
    return !sent || sent.outcome === 'not_sent' || sent.outcome === 'rejected';
  }

  function actionItemSteps(run) {
    const steps = run && run.steps && typeof run.steps === 'object' ? run.steps : {};
    return Object.keys(steps).sort()
      .map((node) => ({ node, step: steps[node] }))
      .filter(({ step }) => step && step.output && step.output.action_item);
  }

  // The recordings an action item of a run comes from: those its step names, else the run's own.
  function stepSessions(run, step) {
    return Array.isArray(step.output.sessions) ? step.output.sessions.map(Number) : [Number(run.session_id)];
  }

  function pendingCount() {
    let count = suggestions().filter((s) => asList(s.steps).length === 0 || asList(s.steps).some(stepNeedsReview)).length;
    for (const run of state.runs) {
      for (const { step } of actionItemSteps(run)) {
        if ((run.status === 'awaiting_approval' && step.status === 'awaiting_approval') || actions().needsReview(run, step)) count += 1;
      }
    }
    return count;
  }

  function runItemCount() {
    return state.runs.reduce((sum, run) => sum + actionItemSteps(run).length, 0);
  }

  function updateCounts() {
    const badge = byId('workflow-count');
    if (!badge) return;
    const count = pendingCount();
    badge.textContent = String(count);
    badge.hidden = count === 0;
  }

  // Whether the host is still looking for follow-ups (a host without the word: while it is busy).
  function findingFollowups(last) {
    return typeof last.finding_followups === 'boolean' ? last.finding_followups : Boolean(last.busy);
  }

  function statusLine(last) {
    if (last.status) return errorText(last.status);
    if (findingFollowups(last)) return t('Finding follow-ups…');
    const detection = last.last_detection;
    if (detection) {
      const meeting = detection.title || t('Recording');
      const parts = [];
      if (detection.created === 1) parts.push(t('Saved one follow-up from {meeting}.', { meeting }));
      else if (detection.created > 1) parts.push(t('Saved {count} follow-ups from {meeting}.', { count: detection.created, meeting }));
      else if (!detection.unchecked) parts.push(t('No new follow-ups found in {meeting}.', { meeting }));
      if (detection.unchecked) parts.push(t('Some possible follow-ups could not be verified. Retry detection to check again.'));
      return parts.join(' ');
    }
    const pending = pendingCount();
    if (pending > 0) return t('Review action items ({count})', { count: pending });
    if (suggestions().length > 0 || runItemCount() > 0) return t('No action items are waiting for review.');
    const settings = last.settings || {};
    if (settings.detect_followups || asList(settings.workflows).length > 0) return t('Follow-ups appear here after each recording ends.');
    return t('Automatic follow-up detection is off. Open a meeting to find its follow-ups.');
  }

  // The services a draft can open in; whether a run's service step can be reviewed follows the same list.
  function allowedServices() {
    const integrations = app.integrations;
    return integrations ? asList(integrations.allowed()) : [];
  }

  function drawServices() {
    const services = allowedServices();
    byId('workflow-services').textContent = services.length
      ? t('Drafts can open in {services}.', { services: services.map(serviceName).join(', ') })
      : t('Local follow-ups are available without an external integration.');
  }

  function drawCard() {
    const last = state.last;
    if (!last) return;
    drawServices();
    byId('workflow-settings-status').textContent = '';
    byId('meeting-followups-enabled').checked = Boolean(last.settings && last.settings.detect_followups);
    byId('workflow-retry').hidden = !last.retry_available;
    byId('workflow-status').textContent = statusLine(last);
    const setAside = byId('workflow-set-aside');
    setAside.hidden = !last.set_aside;
    setAside.textContent = last.set_aside ? t('Passages too long to examine and set aside: {count}', { count: last.set_aside }) : '';
    drawSuggestions();
  }

  // --- Suggestions ---

  function sentText(step) {
    const service = serviceName(step.provider);
    const sent = step.sent || {};
    switch (sent.outcome) {
      case 'created': return sent.label ? t('Created {key} in {service}', { key: sent.label, service }) : t('Created in {service}', { service });
      case 'accepted': return t('Sent to {service}', { service });
      case 'submitted': return t('Submitted to {service}', { service });
      case 'queued': return t('Accepted by {service}', { service });
      case 'rejected': return t('{service} rejected it', { service });
      case 'not_sent': return t('Not sent to {service}', { service });
      default: return t('Send outcome uncertain. Check {service}.', { service });
    }
  }

  function openRecording(sessionId, startMs, title, id) {
    window.dispatchEvent(new CustomEvent('corvalune:open-recording', {
      detail: { sessionId, startMs, title, suggestion: id },
    }));
  }

  function suggestionRow(suggestion) {
    const row = el('div', null, 'integration-row');
    row.dataset.suggestion = suggestion.id;
    row.append(el('h3', suggestion.title || ''));
    const origin = el('p', null, 'settings-copy');
    const evidence = suggestion.evidence || {};
    const link = button(suggestion.recording_title || t('Recording'), 'link-button');
    link.title = t('Open this passage');
    link.addEventListener('click', () => openRecording(suggestion.session_id, evidence.start_ms || 0, suggestion.recording_title, suggestion.id));
    origin.append(link, document.createTextNode(` · ${isolate(suggestion.workflow_name || '')}`));
    row.append(origin);
    const steps = asList(suggestion.steps);
    for (const step of steps.filter((s) => s.sent)) row.append(el('p', sentText(step), 'settings-copy'));
    if (!steps.some((s) => s.sent) && steps.some((s) => s.opened)) {
      row.append(el('p', t('A draft was opened before. Check External integrations → Activity before sending it again.'), 'settings-copy'));
    }
    const fold = el('details');
    fold.append(el('summary', t('Supporting transcript')));
    const when = suggestion.created_ms ? app.dateTimeText(suggestion.created_ms) : '';
    fold.append(el('p', [evidence.speaker || t('Unknown speaker'), when].filter(Boolean).join(' · '), 'settings-copy'));
    fold.append(el('blockquote', evidence.quote || ''));
    row.append(fold);
    const actions = el('div', null, 'button-row');
    steps.forEach((step, index) => {
      const review = button(step.opened ? t('Reopen {service} draft', { service: serviceName(step.provider) })
        : t('Review {service} draft', { service: serviceName(step.provider) }), 'ghost');
      review.addEventListener('click', () => openDraft(review, suggestion, step, index));
      actions.append(review);
    });
    const dismiss = button(t('Dismiss'), 'ghost');
    dismiss.addEventListener('click', () => {
      if (dismiss.dataset.armed !== 'true') {
        dismiss.dataset.armed = 'true';
        dismiss.textContent = t('Confirm dismiss');
        return;
      }
      dismiss.disabled = true;
      invoke('dismiss_workflow_suggestion', { id: suggestion.id })
        .then((answer) => { state.last = answer; drawCard(); })
        .catch((error) => { dismiss.disabled = false; byId('workflow-status').textContent = errorText(error); });
    });
    actions.append(dismiss);
    row.append(actions);
    return row;
  }

  function openDraft(control, suggestion, step, index) {
    control.disabled = true;
    const integrations = app.integrations;
    if (!integrations || !integrations.composable(step.provider)) {
      byId('workflow-status').textContent = errorText('workflow_connection_required');
      control.disabled = false;
      return;
    }
    invoke('open_workflow_draft', { id: suggestion.id, step: index })
      .then((draft) => integrations.composeDraft(draft, { suggestion: suggestion.id, step: index }))
      .then(() => refresh())
      .catch((error) => { byId('workflow-status').textContent = errorText(error); })
      .finally(() => { control.disabled = false; });
  }

  function drawSuggestions() {
    const list = byId('workflow-inbox');
    const items = suggestions().slice().reverse();
    if (items.length === 0 && runItemCount() === 0) {
      list.replaceChildren(el('p', t('No follow-ups to review.'), 'settings-copy'));
    } else {
      list.replaceChildren(...items.map(suggestionRow));
    }
    updateCounts();
    window.dispatchEvent(new CustomEvent('corvalune:workflows-changed'));
  }

  // --- Review inbox of runs ---

  const actions = () => app.workflowActions;

  function itemStatus(item, run) {
    return actions().status(item, run);
  }

  // A meeting's title as the host reads it now (a rename since the run is shown), else the one it saved.
  function currentTitle(run, session, saved) {
    const titles = run && run.meeting_titles && typeof run.meeting_titles === 'object' ? run.meeting_titles : {};
    const now = hasOwn(titles, String(session)) ? textOf(titles[String(session)]).trim() : '';
    return now || saved;
  }

  function sourcesFold(run, node, output) {
    const citations = asList(output.citations);
    const item = output.action_item;
    const builderId = `builder:${run.id}:${node}`;
    const fold = el('details', null, 'wf-sources');
    fold.append(el('summary', t('Source passages')));
    if (citations.length === 0) {
      if (item.created_from === 'meeting_chat') return null;
      const meeting = currentTitle(run, run.session_id, output.meeting);
      const open = button(meeting || t('Recording'), 'link-button');
      open.addEventListener('click', () => openRecording(run.session_id, 0, meeting, builderId));
      fold.append(open);
      return fold;
    }
    const groups = new Map();
    for (const citation of citations) {
      const session = citation.session_id ?? run.session_id;
      if (!groups.has(session)) groups.set(session, []);
      groups.get(session).push(citation);
    }
    for (const [session, group] of groups) {
      group.sort((a, b) => (a.start_ms || 0) - (b.start_ms || 0));
      const title = currentTitle(run, session, group[0].session_title || output.meeting) || t('Recording');
      const head = button(title, 'link-button');
      head.addEventListener('click', () => openRecording(session, group[0].start_ms || 0, title, builderId));
      fold.append(head);
      for (const citation of group) {
        const line = el('p', null, 'wf-source-line');
        const time = button(elapsedText(citation.start_ms), 'link-button wf-source-time');
        time.title = t('Open this passage');
        time.addEventListener('click', () => openRecording(session, citation.start_ms || 0, title, builderId));
        line.append(time, document.createTextNode(' '), el('span', citation.text || ''));
        fold.append(line);
      }
    }
    return fold;
  }

  function runRow(run) {
    const row = el('div', null, 'wf-library-row wf-inbox-row');
    const items = actionItemSteps(run);
    const graph = run.graph && typeof run.graph === 'object' ? run.graph : {};
    row.append(el('h3', run.workflow_id === 0 ? t('Meeting follow-ups') : t(graph.name || ''), 'wf-name'));
    let stateText;
    if (run.workflow_id === 0) {
      stateText = items.some(({ step }) => step.output.action_item.created_from === 'meeting_detection')
        ? t('Detected from meeting') : t('Saved from meeting chat');
    } else {
      stateText = {
        awaiting_action: t('Awaiting service review'), cancelled: t('Cancelled'), awaiting_approval: t('Awaiting approval'),
        completed: t('Completed'), failed: t('Failed'), interrupted: t('Interrupted'),
      }[run.status] || run.status;
    }
    const created = app.dateTimeText(Number(run.created_at) * 1000);
    // Which meetings the row is about: several runs of one workflow read alike without them.
    const titles = run.meeting_titles && typeof run.meeting_titles === 'object' ? Object.values(run.meeting_titles) : [];
    const meetings = titles.map((title) => textOf(title).trim() || t('Untitled meeting')).join(', ');
    row.append(el('p', [stateText, meetings, created].filter(Boolean).join(' · '), 'settings-copy wf-inbox-state'));
    if (run.error) row.append(el('p', translateHostText(run.error, run.error_sentence), 'settings-copy'));
    let lastBlock = null;
    for (const { node, step } of items) {
      const item = step.output.action_item;
      const block = el('div', null, 'wf-action-item');
      lastBlock = block;
      block.dataset.suggestion = `builder:${run.id}:${node}`;
      block.append(el('h4', item.title || ''), el('p', item.text || '', 'settings-copy'));
      actions().render(block, run, node);
      const fold = sourcesFold(run, node, step.output);
      if (fold) block.append(fold);
      row.append(block);
    }
    // The run's own buttons: inside its card when it holds one follow-up (they act on it), else below.
    const controls = el('div', null, 'button-row wf-run-controls');
    if (run.workflow_id !== 0 && app.roleWorkflows) {
      const review = button(t('Review result'), 'ghost');
      review.addEventListener('click', () => app.roleWorkflows.openRun(run.id));
      controls.append(review);
    }
    if (run.status !== 'awaiting_approval' && run.status !== 'awaiting_action') {
      const dismiss = button(t('Dismiss'), 'ghost');
      dismiss.addEventListener('click', () => {
        dismiss.disabled = true;
        invoke('workflow_inbox_dismiss', { id: run.id })
          .then(() => reloadInbox())
          .catch((error) => {
            dismiss.disabled = false;
            row.append(el('p', hostErrorText(error), 'settings-copy'));
          });
      });
      controls.append(dismiss);
    }
    if (controls.childElementCount) (items.length === 1 ? lastBlock : row).append(controls);
    return row;
  }

  function drawInbox(answer) {
    state.runs = asList(answer && answer.runs);
    state.inboxServices = allowedServices().join();
    const inbox = byId('workflow-review-inbox');
    const children = [el('h3', t('Workflow reviews and reports'))];
    if (answer && answer.status) children.push(el('p', translateHostText(answer.status), 'settings-copy'));
    if (state.runs.length === 0) children.push(el('p', t('Workflow reviews and scheduled reports will appear here.'), 'settings-copy'));
    children.push(...state.runs.map(runRow));
    inbox.replaceChildren(...children);
    if (state.last) drawCard();
    else updateCounts();
  }

  // Whether the runs hold a follow-up of the recording the held state says is still being examined.
  function foundWhileFinding(answer) {
    const last = state.last;
    if (!last || !findingFollowups(last) || last.detecting_session === null || last.detecting_session === undefined) return false;
    const recording = Number(last.detecting_session);
    return asList(answer && answer.runs).some((run) => actionItemSteps(run).some(({ step }) => stepSessions(run, step).includes(recording)));
  }

  function refreshInbox() {
    if (!available) return Promise.resolve();
    if (state.inboxLoad) return state.inboxLoad;
    state.inboxLoad = invoke('workflow_inbox')
      .then((answer) => {
        const text = JSON.stringify(answer);
        if (text === state.inboxText) return undefined;
        state.inboxText = text;
        state.inboxAnswer = answer;
        // Follow-ups of the meeting the state says is still being examined were saved after that state was
        // read: a state read now is at least as new as these runs, and the two are drawn together.
        if (!foundWhileFinding(answer)) return drawInbox(answer);
        return refreshAfterChange().then(() => {
          if (state.inboxAnswer === answer) drawInbox(answer);
        });
      })
      .catch((error) => { byId('workflow-review-inbox').replaceChildren(el('p', hostErrorText(error), 'settings-copy')); })
      .finally(() => { state.inboxLoad = null; });
    return state.inboxLoad;
  }

  // After a change the host announced: a load already in flight may have read the runs before it, so a
  // new load follows that one rather than joining it.
  function refreshInboxAfterChange() {
    if (!available) return Promise.resolve();
    return (state.inboxLoad || Promise.resolve()).then(() => refreshInbox());
  }

  // After an inbox action: a load that started before it may hold the old runs, so a new one follows it
  // and is drawn whatever it holds.
  function reloadInbox() {
    if (!available) return Promise.resolve();
    return (state.inboxLoad || Promise.resolve()).then(() => {
      state.inboxText = null;
      return refreshInbox();
    });
  }

  // --- Bringing an item into view ---

  function showItem(id) {
    requestAnimationFrame(() => {
      const target = document.querySelector(`#workflow-inbox-card [data-suggestion="${CSS.escape(String(id))}"]`);
      if (!target) return;
      const fold = target.querySelector('details');
      if (fold) fold.open = true;
      target.scrollIntoView({ block: 'center' });
      if (!String(id).startsWith('builder:')) {
        target.classList.add('workflow-item-focus');
        setTimeout(() => target.classList.remove('workflow-item-focus'), 2400);
      }
    });
  }

  // --- Controls ---

  function wire() {
    const toggle = byId('meeting-followups-enabled');
    toggle.addEventListener('change', () => {
      if (!state.last) return;
      toggle.disabled = true;
      invoke('set_meeting_followup_detection', { enabled: toggle.checked, expectedRevision: state.last.config_revision })
        .then((answer) => { state.last = answer; drawCard(); })
        .catch((error) => {
          toggle.checked = Boolean(state.last.settings && state.last.settings.detect_followups);
          byId('workflow-status').textContent = errorText(error);
        })
        .finally(() => { toggle.disabled = false; });
    });
    byId('workflow-retry').addEventListener('click', () => {
      invoke('retry_workflow_detection').then(() => refresh())
        .catch((error) => { byId('workflow-status').textContent = errorText(error); });
    });
    byId('workflow-services-open').addEventListener('click', () => window.dispatchEvent(new CustomEvent('corvalune:show-action-services')));
    const clear = byId('workflow-clear');
    clear.addEventListener('click', () => {
      if (clear.dataset.armed !== 'true') {
        clear.dataset.armed = 'true';
        clear.textContent = t('Confirm clear history');
        return;
      }
      clear.disabled = true;
      invoke('clear_workflow_history')
        .then((answer) => { state.last = answer; drawCard(); })
        .catch((error) => { byId('workflow-settings-status').textContent = errorText(error); })
        .finally(() => {
          clear.disabled = false;
          delete clear.dataset.armed;
          clear.textContent = t('Clear processed history');
        });
    });
    window.addEventListener('corvalune:show-follow-ups', (event) => {
      refresh();
      refreshInboxAfterChange();
      const id = event && event.detail && event.detail.id;
      if (id !== undefined && id !== null) showItem(id);
    });
    // Only the services line, and the inbox when a service step's review changed its reach; the card's own
    // redraw tells the integrations card, which tells this page again.
    window.addEventListener('corvalune:integrations-changed', () => {
      if (state.last) drawServices();
      if (state.inboxAnswer && allowedServices().join() !== state.inboxServices) drawInbox(state.inboxAnswer);
    });
    for (const selector of ['#tabs [data-tab="action-items"]', '#tabs [data-tab="settings"]']) {
      const target = document.querySelector(selector);
      if (target) target.addEventListener('click', () => { refresh().then(refreshInbox); });
    }
    // The state is read before the runs: what a detection found is listed only once the state that says
    // whether it is still looking is drawn, never beside an older state that says it is.
    app.listen('corvalune://workflows', () => { refreshAfterChange().then(refreshInboxAfterChange); }).catch(() => {});
    // The open meeting's panel follows every redraw of the lists.
    window.addEventListener('corvalune:workflows-changed', () => {
      if (byId('session-action-items') && app.state.openSession !== null) renderMeetingPanel(app.state.openSession);
    });
  }

  // --- Helpers of the meeting view ---

  function itemsForRecording(id) {
    const recording = Number(id);
    const items = suggestions().filter((s) => Number(s.session_id) === recording)
      .map((s) => ({ id: s.id, title: s.title || '', status: s.steps && s.steps.length ? t('Waiting for review') : t('Intent detected') }));
    for (const run of state.runs) {
      for (const { node, step } of actionItemSteps(run)) {
        if (!stepSessions(run, step).includes(recording)) continue;
        const item = step.output.action_item;
        items.push({ id: `builder:${run.id}:${node}`, title: item.title || '', status: itemStatus(item, run) });
      }
    }
    return items;
  }

  // The Follow-ups panel of an open meeting, under its summary.
  function renderMeetingPanel(id) {
    const earlier = byId('session-action-items');
    if (earlier) earlier.remove();
    const panel = byId('meeting-panel-summary');
    if (!panel || id === null || id === undefined) return;
    const section = el('section', null, 'session-action-items');
    section.id = 'session-action-items';
    const head = el('div', null, 'title-row');
    head.append(el('h3', t('Follow-ups')));
    const examining = detectingRecording(id);
    const find = button(examining ? t('Finding follow-ups…') : t('Find follow-ups'), 'ghost');
    find.disabled = examining;
    head.append(find);
    section.append(head);
    const status = el('p', '', 'card-status');
    status.setAttribute('role', 'status');
    const items = itemsForRecording(id);
    if (items.length === 0) {
      // A detection of this meeting that ended in an error says so here as the Follow-ups tab does.
      const failed = !examining && state.last && state.last.status && Number(state.last.status_session) === Number(id);
      section.append(el('p', examining ? t('Finding follow-ups…') : failed ? errorText(state.last.status) : t('No follow-ups to review.'),
        failed ? 'settings-copy follow-ups-failed' : 'settings-copy'));
    } else {
      const list = el('ul', null, 'session-action-list');
      for (const item of items) {
        const entry = el('li');
        entry.dataset.suggestion = item.id;
        const title = button(item.title, 'link-button item-title');
        title.id = `follow-up-title-${id}-${item.id}`;
        title.title = t('Show in Follow-ups');
        title.addEventListener('click', () => window.dispatchEvent(new CustomEvent('corvalune:show-follow-ups', { detail: { id: item.id } })));
        entry.append(title, el('span', item.status, 'item-state'));
        list.append(entry);
      }
      section.append(list);
    }
    const queued = state.queued && Number(state.queued.id) === Number(id);
    if (queued) {
      find.disabled = true;
      find.textContent = t('Finding follow-ups…');
      status.textContent = t('Follow-up detection queued. You can keep using Corvalune.');
    }
    section.append(status);
    find.addEventListener('click', () => {
      find.disabled = true;
      find.textContent = t('Finding follow-ups…');
      status.textContent = t('Follow-up detection queued. You can keep using Corvalune.');
      const request = { id: Number(id), accepted: false };
      state.queued = request;
      findForRecording(id, request).catch((error) => {
        if (state.queued === request) state.queued = null;
        if (app.state.openSession !== id) return;
        status.textContent = errorText(error);
        find.disabled = false;
        find.textContent = t('Find follow-ups');
      });
    });
    panel.append(section);
  }

  function detectingRecording(id) {
    return Boolean(state.last && findingFollowups(state.last) && Number(state.last.detecting_session) === Number(id));
  }

  // `request`, from the meeting panel, is marked accepted once the host has queued the detection, so the
  // next idle state ends its status line.
  function findForRecording(id, request) {
    return invoke('detect_meeting_followups', { sessionId: Number(id) }).then(() => {
      if (request) request.accepted = true;
      // A state asked for before the acceptance may still be on its way; the one after it decides.
      return (state.loading || Promise.resolve()).then(() => refresh());
    });
  }

  if (available) {
    wire();
    refresh();
    refreshInbox();
  }
  app.define('workflows', {
    refresh,
    refreshInbox,
    reloadInbox,
    updateCounts,
    builderChanged: () => { updateCounts(); if (state.last) drawCard(); },
    errorText,
    detectingRecording,
    findForRecording,
    itemStatus,
    itemsForRecording,
    renderMeetingPanel,
  });
})();
