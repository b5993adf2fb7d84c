// Chat about one meeting, inside the opened meeting. The Chats page's conversation and composer are
// docked into the meeting page; an instruction goes to the host as a meeting chat request, which answers
// with an applied change, a proposal (a draft with cited sources, reviewed in the summary editor), a
// choice (which speaker label to rename), or nothing: then the request is a question and becomes a
// Discover run scoped to the meeting. Also the meeting context panel (agenda and attached documents) and
// the "Search all meetings" switch. Every late reply checks that its meeting is still the docked one.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const {
    byId, el, button, t, invoke, listen, translateHostText, hostErrorText, errorDetail, commandError, state,
    asList, isObject, textOf,
  } = app;

  const chat = {
    turns: new Map(), // meeting id -> its turns, host turns merged with local ones
    newestRendered: new Map(), // meeting id -> "request id:state" of the turn last scrolled to
    newestRun: new Map(), // meeting id -> id of the newest Discover run shown (null: none yet)
    pending: null, // the request in flight: {sessionId, clientRequestId, turn, cancelled}
    dockedId: null,
    dockedTitle: '',
    conversations: new Map(), // meeting id -> {runId, draft}, remembered when the meeting is left
    serial: 0, // increased whenever a meeting is docked or undocked
    attaching: false,
    // The free chat's attachments (Chats page).
    workspaceKey: null,
    workspaceMeetingId: null,
    workspaceDocuments: [],
    // Composer dictation: null, or {token, before, start, end, timer, heardSpeech}.
    dictation: null,
    // The Chats page's chat area and composer, kept so they can go back even when the meeting page that
    // held them was replaced meanwhile.
    area: null,
    box: null,
  };

  const composer = () => byId('discover-question') || (chat.box ? chat.box.querySelector('#discover-question') : null);
  const discover = () => app.discover;
  const isDocked = () => chat.dockedId !== null;
  const stillOpen = (id, serial) => chat.dockedId === id && state.openSession === id && (serial === undefined || serial === chat.serial);
  const hostText = (error) => hostErrorText(error);

  function newRequestId() {
    return `meeting-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
  }

  function turnKey(turn) {
    return textOf(turn.client_request_id) || String(turn.id);
  }

  // The composer's status line, hidden when empty (also used by the summary editor and Chats).
  function chatAttachmentStatus(message) {
    const line = byId('meeting-attachment-status');
    if (!line) return;
    line.textContent = message || '';
    line.hidden = !message;
  }

  // ---- Composer parts ----

  function ensureComposerParts() {
    const box = document.querySelector('.discover-composer');
    if (!box || byId('meeting-attachment-status')) return;
    const sources = el('div', null, 'meeting-chat-sources');
    const select = el('select');
    select.id = 'meeting-chat-sources';
    select.hidden = true;
    for (const [value, label] of [['transcript', t('Transcript evidence only')], ['related', t('Related meetings when useful')]]) {
      const option = el('option', label);
      option.value = value;
      select.append(option);
    }
    const segments = el('div', null, 'meeting-chat-source-segments');
    segments.id = 'meeting-chat-source-segments';
    sources.append(select, segments);
    const chips = el('div', null, 'meeting-chat-attachments');
    chips.id = 'meeting-chat-attachments';
    const status = el('p', '', 'hit-time meeting-attachment-status');
    status.id = 'meeting-attachment-status';
    status.setAttribute('role', 'status');
    status.hidden = true;
    const files = el('div', null, 'meeting-chat-files hit-time');
    files.id = 'meeting-chat-files';
    files.hidden = true;
    const attach = button(t('Attach file'), 'ghost meeting-chat-attach');
    attach.id = 'meeting-chat-attach';
    attach.addEventListener('click', () => (isDocked() ? attachMeetingDocument() : attachChatDocument()));
    const dictate = button(t('Dictate message'), 'ghost chat-dictate');
    dictate.id = 'chat-dictate';
    dictate.title = t('Dictate message');
    dictate.setAttribute('aria-pressed', 'false');
    dictate.addEventListener('click', pressDictation);
    box.prepend(sources, chips);
    box.append(files, status);
    const actions = box.querySelector('.discover-composer-actions');
    if (actions) actions.prepend(attach, dictate);
    else box.append(attach, dictate);
  }

  function sourcesSelect() {
    return byId('meeting-chat-sources');
  }

  function relatedMeetings() {
    const select = sourcesSelect();
    return Boolean(select) && select.value === 'related';
  }

  function renderMeetingSourceSegments() {
    const holder = byId('meeting-chat-source-segments');
    if (!holder) return;
    let toggle = byId('meeting-related-toggle');
    if (!toggle) {
      toggle = document.createElement('input');
      toggle.type = 'checkbox';
      toggle.id = 'meeting-related-toggle';
      const label = el('label', null, 'meeting-related-label');
      label.append(toggle, document.createTextNode(` ${t('Search all meetings')}`));
      toggle.addEventListener('change', () => {
        sourcesSelect().value = toggle.checked ? 'related' : 'transcript';
        renderMeetingSourceSegments();
      });
      holder.append(label);
    }
    toggle.checked = relatedMeetings();
    holder.title = t('Search across all saved meetings.');
  }

  // ---- Docking ----

  // The docked meeting's new name, where the chat shows it.
  function retitle(id, title) {
    if (!isDocked() || chat.dockedId !== id) return;
    chat.dockedTitle = textOf(title);
    const context = byId('meeting-chat-context');
    if (context) context.title = chat.dockedTitle;
    discover().retitleScope(id, chat.dockedTitle);
  }

  function dockMeetingConversation(id, title) {
    const history = byId('history');
    const chatArea = chat.area;
    if (!history || !chatArea || !chat.box) return;
    if (isDocked()) undockMeetingConversation();
    ensureComposerParts();
    chat.serial += 1;
    const serial = chat.serial;
    chat.dockedId = id;
    chat.dockedTitle = textOf(title);

    const section = el('section', null, 'meeting-conversation');
    const heading = el('h2', t('Chat'), 'meeting-conversation-title');
    heading.id = 'meeting-conversation-title';
    section.setAttribute('aria-labelledby', heading.id);
    const contextPanel = el('div', null, 'meeting-context-panel');
    contextPanel.id = 'meeting-context-panel';
    contextPanel.hidden = true;
    section.append(contextPanel, heading, chatArea, meetingDraftTools(id));
    const footer = el('section', null, 'meeting-composer-dock');
    footer.id = 'meeting-composer-dock';
    const context = el('h3', t('This meeting'), 'meeting-chat-context');
    context.id = 'meeting-chat-context';
    context.title = chat.dockedTitle;
    const starters = el('div', null, 'meeting-chat-starters-slot');
    starters.id = 'meeting-chat-starters-slot';
    footer.append(context, starters, chat.box);
    history.append(section, footer);
    document.body.classList.add('meeting-conversation');

    sourcesSelect().value = 'transcript';
    const remembered = chat.conversations.get(id) || null;
    discover().dockConversation(id, chat.dockedTitle, remembered).then((scope) => {
      if (!stillOpen(id, serial)) return;
      if (scope === 'about') sourcesSelect().value = 'related';
      renderMeetingSourceSegments();
    }, () => {
      if (stillOpen(id, serial)) chatAttachmentStatus(t('Could not restore this meeting’s chat. Reopen the meeting to retry.'));
    });
    renderMeetingSourceSegments();
    composer().placeholder = t('Ask a question, edit the summary, or manage follow-ups…');
    meetingContextPanel(id);
    loadMeetingTurns(id);
    loadDrafts(id);
    discover().renderResearch();
    discover().refreshResearchState();
  }

  function undockMeetingConversation() {
    if (chat.pending) {
      chat.pending.cancelled = true;
      invoke('cancel_meeting_draft', { sessionId: chat.pending.sessionId }).catch(() => {});
    }
    if (!isDocked()) return;
    const id = chat.dockedId;
    chat.conversations.set(id, { runId: discover().newestRunId(), draft: composer().value });
    chat.dockedId = null;
    chat.serial += 1;
    const chatArea = chat.area;
    if (chatArea && chat.box) chatArea.append(chat.box);
    const footer = byId('meeting-composer-dock');
    if (footer) footer.remove();
    const page = byId('discover');
    if (page && chatArea) page.append(chatArea);
    for (const section of document.querySelectorAll('section.meeting-conversation')) section.remove();
    document.body.classList.remove('meeting-conversation');
    chatAttachmentStatus('');
    discover().undockConversation();
  }

  // ---- Sending ----

  function editContext() {
    return document.body.classList.contains('meeting-transcript') ? 'transcript' : 'summary';
  }

  function sendInstruction(instruction, parentRunId, preserveComposer) {
    const id = chat.dockedId;
    const text = textOf(instruction).trim();
    if (id === null || !text || chat.pending) return Promise.resolve();
    if (app.savedSummary && app.savedSummary.isEditingSummary(id)) {
      chatAttachmentStatus(t('Save or cancel your current summary edit first.'));
      return Promise.resolve();
    }
    const turn = {
      client_request_id: newRequestId(), instruction: text, parent_run_id: Number.isSafeInteger(parentRunId) ? parentRunId : null,
      state: 'pending', reply: null, error: null, detail: '',
    };
    const turns = chat.turns.get(id) || [];
    turns.push(turn);
    chat.turns.set(id, turns);
    const pending = { sessionId: id, clientRequestId: turn.client_request_id, turn, cancelled: false };
    chat.pending = pending;
    if (!preserveComposer) {
      composer().value = '';
      discover().fitDiscoverQuestion();
    }
    chatAttachmentStatus('');
    redraw();
    return invoke('prepare_meeting_reply', {
      sessionId: id, instruction: text, parentRunId: turn.parent_run_id, editContext: editContext(),
      clientRequestId: turn.client_request_id,
    }).then((reply) => {
      if (chat.pending === pending) chat.pending = null;
      app.clearCommandError('Discover');
      const applied = isObject(reply) && (reply.summary_renamed || reply.speaker_renamed || reply.followups_changed);
      // An applied change stays applied even when the cancellation came late.
      if ((pending.cancelled && !applied) || chat.dockedId !== id) {
        turn.state = 'cancelled';
        redraw();
        return undefined;
      }
      if (isObject(reply)) return receiveReply(id, turn, reply);
      return askAsResearch(id, turn, text);
    }, (error) => {
      if (chat.pending === pending) chat.pending = null;
      if (chat.dockedId !== id) return;
      if (pending.cancelled) {
        turn.state = 'cancelled';
      } else {
        // Said on the turn in the meeting's chat: the window's status line is the recording's, on
        // every tab, and would keep the failure there after the meeting was left.
        turn.state = 'failed';
        turn.error = errorDetail(error);
        console.error('[corvalune] Meeting chat failed:', error);
      }
      chatAttachmentStatus('');
      redraw();
      loadMeetingTurns(id);
    });
  }

  function receiveReply(id, turn, reply) {
    turn.reply = reply;
    if (Number.isSafeInteger(reply.conversation_turn_id)) turn.id = reply.conversation_turn_id;
    if (reply.summary_renamed || reply.speaker_renamed || reply.followups_changed) turn.state = 'applied';
    else if (reply.rename_request) turn.state = 'choice';
    else turn.state = 'draft';
    redraw();
    if (reply.summary_renamed || reply.speaker_renamed) {
      refreshMeetingAfterEdit(id, 'summary').catch(() => chatAttachmentStatus(t('Change applied. Reopen the meeting to refresh its text.')));
    }
    if (reply.followups_changed) {
      const workflows = app.workflows;
      Promise.resolve(workflows && workflows.refreshInbox ? workflows.refreshInbox() : null).catch(() => {
        chatAttachmentStatus(t('Follow-ups saved. Reopen the meeting to refresh the list.'));
      });
      if (stillOpen(id) && workflows && workflows.renderMeetingPanel) workflows.renderMeetingPanel(id);
    }
    loadMeetingTurns(id);
    discover().refreshResearchState();
    return undefined;
  }

  // A null reply: the request is a question. The run takes it over from the local turn.
  function askAsResearch(id, turn, text) {
    if (!stillOpen(id)) return undefined;
    discover().setMeetingScope(id, chat.dockedTitle, relatedMeetings());
    return discover().submitQuestion(text, turn.parent_run_id, true, true).then(() => {
      const turns = chat.turns.get(id) || [];
      chat.turns.set(id, turns.filter((entry) => entry !== turn));
      redraw();
    });
  }

  function cancelPending() {
    const pending = chat.pending;
    if (!pending) return false;
    pending.cancelled = true;
    invoke('cancel_meeting_draft', { sessionId: pending.sessionId }).catch(commandError('Summary'));
    chatAttachmentStatus(t('Stopping…'));
    return true;
  }

  // ---- Turns ----

  // The host's turns replace the shown ones; local turns the host does not list (and the request in
  // flight) stay, after the host's.
  function loadMeetingTurns(id) {
    return invoke('meeting_chat_turns', { sessionId: id }).then((answer) => {
      const host = asList(answer).filter(isObject);
      const listed = new Set(host.map((turn) => textOf(turn.client_request_id)).filter(Boolean));
      const inFlight = chat.pending && chat.pending.sessionId === id ? chat.pending.turn : null;
      const local = (chat.turns.get(id) || []).filter((turn) => turn === inFlight
        || (textOf(turn.client_request_id) && !listed.has(turn.client_request_id) && !Number.isSafeInteger(turn.id)));
      const merged = host.filter((turn) => !inFlight || turn.client_request_id !== inFlight.client_request_id);
      chat.turns.set(id, merged.concat(local));
      if (stillOpen(id)) redraw();
    }, () => {});
  }

  function redraw() {
    if (isDocked()) discover().renderResearchAnswer();
    discover().renderResearchControls();
  }

  function starterButtons() {
    const holder = el('div', null, 'meeting-chat-starters');
    for (const [label, text] of [
      [t('Decisions'), t('What did we decide in this meeting?')],
      [t('Next steps'), t('What are the next steps from this meeting?')],
      [t('Refine summary'), t('Update my summary to ')],
    ]) {
      const starter = button(label, 'ghost meeting-chat-starter');
      starter.addEventListener('click', () => {
        composer().value = text;
        discover().fitDiscoverQuestion();
        composer().focus();
      });
      holder.append(starter);
    }
    return holder;
  }

  // The docked conversation: turns without a parent, then each run with the turns that follow it.
  function renderDockedConversation(result, runs, runElement) {
    const id = chat.dockedId;
    const turns = chat.turns.get(id) || [];
    result.replaceChildren();
    // A question asked here is scrolled to; the conversation restored when the meeting opens is not.
    const runKey = runs.length ? runs[runs.length - 1].id : null;
    if (!chat.newestRun.has(id)) chat.newestRun.set(id, runKey);
    // The starters sit in the composer's dock, which stays in view: below the conversation they were hidden
    // behind the dock until the page was scrolled to its end.
    const starters = byId('meeting-chat-starters-slot');
    if (!runs.length && !turns.length) {
      if (starters) starters.replaceChildren(starterButtons());
      else result.append(starterButtons());
      return;
    }
    if (starters) starters.replaceChildren();
    const shown = new Set();
    const add = (turn) => {
      shown.add(turn);
      result.append(meetingEditTurnElement(turn));
    };
    turns.filter((turn) => turn.parent_run_id === null || turn.parent_run_id === undefined).forEach(add);
    let newestRun = null;
    runs.forEach((run, index) => {
      newestRun = runElement(run, index === runs.length - 1);
      result.append(newestRun);
      turns.filter((turn) => !shown.has(turn) && turn.parent_run_id === run.id).forEach(add);
    });
    turns.filter((turn) => !shown.has(turn)).forEach(add);
    // A question just asked shows where its answer grows, as an edit request does below.
    if (newestRun && chat.newestRun.get(id) !== runKey) {
      chat.newestRun.set(id, runKey);
      if (app.timeline && app.timeline.discoverIsRunning(runs[runs.length - 1])) revealAboveComposer(newestRun);
    }
    const last = turns[turns.length - 1];
    if (!last) return;
    const key = `${turnKey(last)}:${last.state}`;
    if (chat.newestRendered.get(id) === key) return;
    chat.newestRendered.set(id, key);
    for (const node of result.querySelectorAll('[data-request-id]')) {
      if (node.dataset.requestId === turnKey(last)) revealAboveComposer(node);
    }
  }

  // Scrolls `node` into view above the composer, which stays at the bottom over the conversation.
  function revealAboveComposer(node) {
    if (typeof node.scrollIntoView !== 'function') return;
    const dock = byId('meeting-composer-dock');
    if (dock) node.style.scrollMarginBottom = `${dock.offsetHeight}px`;
    node.scrollIntoView({ block: 'nearest' });
  }

  function followUpLines(changed) {
    const created = Number.isSafeInteger(changed.created) && changed.created > 0 ? changed.created : 0;
    const updated = Number.isSafeInteger(changed.updated) && changed.updated > 0 ? changed.updated : 0;
    const parts = [el('p', created || updated ? t('Follow-ups saved: {created} added, {updated} updated.', { created, updated })
      : t('No new follow-ups to add.'))];
    const list = el('ul', null, 'meeting-followup-items');
    const words = { open: t('To do'), done: t('Done'), cancelled: t('Cancelled') };
    for (const item of asList(changed.items).filter(isObject)) {
      const entry = el('li');
      const open = button(textOf(item.title), 'link-action');
      open.addEventListener('click', () => window.dispatchEvent(new CustomEvent('corvalune:show-follow-ups', { detail: { id: item.id } })));
      const rest = [textOf(item.owner), textOf(item.due), words[item.status] || ''].filter(Boolean);
      entry.append(open);
      if (rest.length) entry.append(document.createTextNode(` · ${rest.join(' · ')}`));
      list.append(entry);
    }
    if (list.childElementCount) parts.push(list);
    if (Number.isSafeInteger(changed.skipped) && changed.skipped > 0) {
      parts.push(el('p', t('Skipped {count} existing follow-ups.', { count: changed.skipped })));
    }
    return parts;
  }

  function meetingEditTurnElement(turn) {
    const id = chat.dockedId;
    const article = el('article', null, 'discover-turn meeting-edit-turn');
    article.dataset.requestId = turnKey(turn);
    article.append(el('p', textOf(turn.instruction), 'discover-q'));
    const status = el('div', null, 'meeting-edit-status');
    status.setAttribute('role', 'status');
    article.append(status);
    const reply = isObject(turn.reply) ? turn.reply : {};
    const stateName = textOf(turn.state);
    if (stateName === 'pending') {
      status.append(el('p', textOf(turn.detail) || t('Preparing a reply…')));
    } else if (stateName === 'failed' || stateName === 'interrupted' || stateName === 'cancelled') {
      if (stateName === 'cancelled') {
        status.append(el('p', t('Request cancelled. Nothing was changed.')));
      } else {
        const why = textOf(turn.error) ? translateHostText(turn.error) : t('The previous request was interrupted. Try again.');
        status.append(el('p', `${t('Could not finish this request.')} ${why}`, 'discover-failed'));
        // No model to come: asking again cannot help until one is set up.
        const llm = app.localAi && app.localAi.providerState ? app.localAi.providerState() : null;
        if (stateName === 'failed' && discover().modelMissing(llm, turn.error)) {
          const setup = button(t('Set up Local AI'), 'ghost meeting-setup-model');
          setup.addEventListener('click', () => discover().openModelSettings());
          status.append(setup);
        }
      }
      const retry = button(t('Retry'), 'ghost');
      retry.addEventListener('click', () => {
        if (stillOpen(id)) sendInstruction(turn.instruction, turn.parent_run_id, true);
      });
      status.append(retry);
    } else if (stateName === 'kept') {
      status.append(el('p', t('Kept the current summary.')));
    } else if (isObject(reply.summary_renamed)) {
      status.append(el('p', t('Renamed {from} to {to} in the summary.', { from: textOf(reply.summary_renamed.from), to: textOf(reply.summary_renamed.to) })));
    } else if (isObject(reply.speaker_renamed)) {
      // The old label as the transcript shows it ("Speaker 2" reads in the window's language).
      status.append(el('p', t('Renamed {from} to {to} in this recording’s transcript.', { from: speakerName(textOf(reply.speaker_renamed.from)), to: textOf(reply.speaker_renamed.to) })));
    } else if (isObject(reply.followups_changed)) {
      status.append(...followUpLines(reply.followups_changed));
    } else if (stateName === 'applied') {
      status.append(el('p', t('Summary changes applied.')));
    } else if (isObject(reply.rename_request)) {
      status.append(reviewMeetingRename(id, reply.rename_request, null, turn.id));
    } else if (Number.isSafeInteger(reply.id) && typeof reply.text === 'string') {
      status.append(meetingDraftElement(id, reply, false));
    }
    if (stateName !== 'pending' && Number.isSafeInteger(turn.id)) {
      const report = button(t('Report a problem'), 'link-action meeting-turn-report');
      report.addEventListener('click', () => discover().openMeetingTurnReport(id, turn.id));
      article.append(report);
    }
    return article;
  }

  // ---- Reopening after an edit ----

  function refreshMeetingAfterEdit(id, panel) {
    if (!stillOpen(id)) return Promise.resolve();
    const field = composer();
    const kept = field.value;
    // Somebody typing the next request as this one lands keeps typing there: the repaint moves the
    // composer out of the page and back, and would leave the focus on the meeting's back button.
    const typing = document.activeElement === field;
    const caret = [field.selectionStart, field.selectionEnd];
    return Promise.resolve(app.transcriptView.showSession(id, chat.dockedTitle, null, '', '', panel)).then(() => {
      if (state.openSession !== id) return;
      // A long meeting shows its composer again before its last rows are read: what was typed there
      // meanwhile stays; only a composer the repaint emptied gets its text back.
      if (!composer().value) composer().value = kept;
      if (typing && document.activeElement !== composer()) {
        composer().focus({ preventScroll: true });
        composer().setSelectionRange(caret[0], caret[1]);
      }
      discover().fitDiscoverQuestion();
      chat.newestRendered.delete(id);
      redraw();
    });
  }

  // ---- Rename review ----

  function speakerName(label) {
    return app.paragraphs.defaultSpeakerName(label);
  }

  function reviewMeetingRename(sessionId, request, conversation, turnId) {
    const review = el('div', null, 'meeting-rename-review');
    const from = textOf(request.from);
    const to = textOf(request.to);
    review.append(el('p', t('Rename {from} to {to}', { from, to }), 'meeting-rename-title'),
      el('p', t('More than one speaker label matches. Choose which label to rename.'), 'hit-time'));
    const line = el('p', '', 'hit-time meeting-rename-status');
    line.setAttribute('role', 'status');
    const actions = el('div', null, 'meeting-rename-actions');
    const settle = (control, args, after) => {
      control.disabled = true;
      line.textContent = '';
      invoke('resolve_meeting_rename', { sessionId, turnId, speaker: null, expectedRevision: null, dismiss: false, ...args })
        .then((answer) => after(answer), (error) => {
          line.textContent = hostText(error);
          control.disabled = false;
        });
    };
    const speakers = asList(request.speakers).filter((value) => typeof value === 'string');
    for (const speaker of speakers) {
      const choose = button(t('Name {speaker}', { speaker: speakerName(speaker) }), 'ghost');
      choose.addEventListener('click', () => settle(choose, { speaker }, () => {
        review.remove();
        refreshMeetingAfterEdit(sessionId, 'summary').then(() => {
          loadMeetingTurns(sessionId);
          chatAttachmentStatus(t('Speaker renamed in this recording. The summary is unchanged.'));
        });
      }));
      actions.append(choose);
    }
    if (request.summary_available === true) {
      const summaryOnly = button(t('Change summary only'), 'ghost');
      summaryOnly.addEventListener('click', () => {
        summaryOnly.disabled = true;
        invoke('saved_session_summary', { sessionId }).then((view) => {
          settle(summaryOnly, { expectedRevision: isObject(view) ? view.revision : null }, () => {
            review.remove();
            refreshMeetingAfterEdit(sessionId, 'summary').then(() => loadMeetingTurns(sessionId));
          });
        }, (error) => {
          line.textContent = hostText(error);
          summaryOnly.disabled = false;
        });
      });
      actions.append(summaryOnly);
    }
    if (!speakers.length && request.summary_available !== true) {
      review.append(el('p', t('That name is not a speaker label or an exact name in this summary. Open the transcript or Edit summary to choose it.')));
    }
    const cancel = button(t('Cancel'), 'ghost');
    cancel.addEventListener('click', () => settle(cancel, { dismiss: true }, () => loadMeetingTurns(sessionId)));
    actions.append(cancel);
    review.append(actions, line);
    if (conversation) conversation.append(review);
    return review;
  }

  // ---- Proposals ----

  function meetingDraftElement(id, view, showInstruction) {
    const card = el('article', null, 'meeting-draft-card');
    card.dataset.draftId = String(view.id);
    if (showInstruction) card.append(el('h3', textOf(view.instruction)));
    card.append(el('p', t('Draft · review the wording and sources before applying'), 'hit-time'));
    const body = el('div', null, 'meeting-draft-text');
    app.markdown.renderMarkdownInto(body, textOf(view.text));
    app.savedSummary.bindMeetingContextReferences(body, asList(view.sources));
    card.append(body, app.savedSummary.meetingDraftSources(view.sources));
    const line = el('p', '', 'hit-time meeting-draft-status');
    line.setAttribute('role', 'status');
    const review = button(t('Review changes'), 'primary-action meeting-draft-review');
    review.addEventListener('click', () => {
      line.textContent = '';
      invoke('review_meeting_draft', { sessionId: id, draftId: view.id })
        .then((draft) => invoke('saved_session_summary', { sessionId: id }).then((summary) => [draft, summary]))
        .then(([draft, summary]) => {
          if (state.openSession !== id) return;
          if (app.savedSummary.isEditingSummary(id)) {
            line.textContent = t('Save or cancel your current summary edit first.');
            return;
          }
          app.transcriptView.selectMeetingPanel('summary');
          app.savedSummary.editMeetingSummary(summary, null, textOf(draft.text), draft.id, asList(draft.sources));
          const editor = byId('meeting-summary-editor');
          if (editor && typeof editor.scrollIntoView === 'function') editor.scrollIntoView({ block: 'center' });
        }, (error) => {
          line.textContent = hostText(error);
        });
    });
    const keep = button(t('Keep current'), 'ghost meeting-draft-keep');
    keep.addEventListener('click', () => {
      keep.disabled = true;
      invoke('dismiss_meeting_draft', { sessionId: id, draftId: view.id }).then(() => {
        card.remove();
        loadMeetingTurns(id);
      }, () => {
        keep.disabled = false;
        line.textContent = t('Could not dismiss this proposal. Your summary is unchanged. Try again.');
      });
    });
    const actions = el('div', null, 'meeting-draft-actions');
    actions.append(review, keep);
    card.append(actions, line);
    return card;
  }

  function meetingDraftTools(id) {
    const tools = el('section', null, 'meeting-context-drafts');
    tools.id = 'meeting-context-drafts';
    tools.hidden = true;
    const line = el('p', '', 'hit-time meeting-drafts-status');
    line.dataset.sessionId = String(id);
    line.setAttribute('role', 'status');
    const retry = button(t('Retry'), 'ghost');
    retry.hidden = true;
    retry.addEventListener('click', () => loadDrafts(id));
    const cards = el('div', null, 'meeting-draft-cards');
    tools.append(line, retry, cards);
    return tools;
  }

  function loadDrafts(id) {
    const serial = chat.serial;
    invoke('meeting_chat_turns', { sessionId: id })
      .then((turns) => invoke('meeting_context_drafts', { sessionId: id }).then((drafts) => [turns, drafts]))
      .then(([turns, drafts]) => {
        if (!stillOpen(id, serial)) return;
        const tools = byId('meeting-context-drafts');
        if (!tools) return;
        const shownIds = new Set(asList(turns).filter(isObject).map((turn) => (isObject(turn.reply) ? turn.reply.id : null)));
        const cards = tools.querySelector('.meeting-draft-cards');
        for (const draft of asList(drafts).filter(isObject)) {
          if (shownIds.has(draft.id)) continue;
          cards.append(meetingDraftElement(id, draft, true));
          tools.hidden = false;
        }
      }, () => {
        if (!stillOpen(id, serial)) return;
        const tools = byId('meeting-context-drafts');
        if (!tools) return;
        tools.hidden = false;
        tools.querySelector('.meeting-drafts-status').textContent = t('Could not load saved drafts. Your summary is unchanged.');
        tools.querySelector('button').hidden = false;
      });
  }

  function onDraftProgress(event) {
    const payload = event && isObject(event.payload) ? event.payload : null;
    if (!payload || !Number.isSafeInteger(payload.session_id)) return;
    const text = t('Reading context {current} of {total}…', { current: payload.current, total: payload.total });
    for (const line of document.querySelectorAll('.meeting-drafts-status')) {
      if (line.dataset.sessionId === String(payload.session_id)) line.textContent = text;
    }
    const pending = chat.pending;
    if (pending && pending.sessionId === payload.session_id && stillOpen(payload.session_id)) {
      pending.turn.detail = text;
      redraw();
    }
  }

  // ---- Meeting context ----

  function meetingContextPanel(id) {
    const attach = byId('meeting-chat-attach');
    if (attach) attach.title = t('PDF, Word, Excel, Markdown or text · up to 20 MB per file');
    chatAttachmentStatus('');
    const serial = chat.serial;
    invoke('meeting_context', { sessionId: id }).then((context) => {
      if (stillOpen(id, serial)) drawMeetingContext(id, context);
    }, (error) => {
      if (stillOpen(id, serial)) chatAttachmentStatus(hostText(error));
    });
  }

  function drawMeetingContext(id, context) {
    const panel = byId('meeting-context-panel');
    if (!panel || !isObject(context)) return;
    const agenda = textOf(context.agenda);
    const documents = asList(context.documents).filter(isObject);
    const heading = byId('meeting-chat-context');
    if (heading) heading.textContent = agenda ? t('This meeting · Agenda') : t('This meeting');
    renderMeetingSourceSegments();
    const chips = byId('meeting-chat-attachments');
    if (chips) {
      chips.replaceChildren(...documents.map((document_) => {
        const chip = el('span', textOf(document_.name), 'meeting-chat-chip');
        const remove = button('×', 'icon-button');
        remove.setAttribute('aria-label', t('Remove {name}', { name: textOf(document_.name) }));
        remove.addEventListener('click', () => removeDocument(id, document_, remove));
        chip.append(remove);
        return chip;
      }));
    }
    panel.replaceChildren();
    panel.hidden = !agenda && !documents.length;
    if (agenda) {
      const details = el('details', null, 'meeting-context-agenda');
      details.append(el('summary', t('Agenda')));
      const body = el('div');
      app.markdown.renderMarkdownInto(body, agenda);
      details.append(body);
      panel.append(details);
    }
    if (documents.length) {
      const details = el('details', null, 'meeting-context-documents');
      details.append(el('summary', t('Documents')));
      for (const document_ of documents) {
        const entry = el('details');
        entry.append(el('summary', textOf(document_.name)), el('pre', textOf(document_.markdown)));
        const remove = button(t('Remove'), 'ghost');
        remove.setAttribute('aria-label', t('Remove {name}', { name: textOf(document_.name) }));
        remove.addEventListener('click', () => removeDocument(id, document_, remove));
        entry.append(remove);
        details.append(entry);
      }
      panel.append(details);
    }
  }

  function removeDocument(id, document_, control) {
    control.disabled = true;
    invoke('remove_meeting_document', { sessionId: id, documentId: document_.id }).then((context) => {
      if (stillOpen(id)) drawMeetingContext(id, context);
    }, (error) => {
      chatAttachmentStatus(hostText(error));
      control.disabled = false;
    });
  }

  function attachMeetingDocument() {
    const id = chat.dockedId;
    const attach = byId('meeting-chat-attach');
    if (id === null || chat.attaching) return;
    chat.attaching = true;
    if (attach) attach.disabled = true;
    chatAttachmentStatus(t('Choose a file. Conversion will run on this computer…'));
    invoke('attach_meeting_document', { sessionId: id }).then((context) => {
      chatAttachmentStatus('');
      if (context && stillOpen(id)) drawMeetingContext(id, context);
    }, (error) => {
      chatAttachmentStatus(hostText(error));
    }).finally(() => {
      chat.attaching = false;
      if (attach && stillOpen(id)) attach.disabled = false;
    });
  }

  // ---- The free chat's attachments (Chats page) ----

  // The composer holds the files attached since the last question; once a question is sent they are
  // shown with it, and the line under the composer names the files every later question of the chat is
  // asked with (the host reads all of the chat's files for each of them), each still removable there.
  function renderChatAttachments() {
    if (isDocked()) return;
    const chips = byId('meeting-chat-attachments');
    if (!chips) return;
    const asked = discover() ? discover().askedDocumentIds() : new Set();
    const fresh = chat.workspaceDocuments.filter((document_) => !asked.has(document_.id));
    const kept = chat.workspaceDocuments.filter((document_) => asked.has(document_.id));
    chips.replaceChildren(...fresh.map(removableChip));
    const line = byId('meeting-chat-files');
    if (line) {
      line.replaceChildren(...(kept.length ? [el('span', t('Files of this chat:'), 'meeting-chat-files-label'), ...kept.map(removableChip)] : []));
      line.hidden = kept.length === 0;
    }
  }

  function removableChip(document_) {
    const key = chat.workspaceKey;
    const chip = el('span', textOf(document_.name), 'meeting-chat-chip');
    const remove = button('×', 'icon-button');
    remove.setAttribute('aria-label', t('Remove {name}', { name: textOf(document_.name) }));
    remove.addEventListener('click', () => {
      remove.disabled = true;
      const meeting = chat.workspaceMeetingId;
      const removal = meeting !== null
        ? invoke('remove_meeting_document', { sessionId: meeting, documentId: document_.id })
        : invoke('remove_chat_document', { chatKey: key, documentId: document_.id });
      removal.then((answer) => {
        if (chat.workspaceKey !== key) return;
        chat.workspaceDocuments = documentsOf(answer);
        renderChatAttachments();
      }, (error) => {
        if (chat.workspaceKey !== key) return;
        chatAttachmentStatus(hostText(error));
        remove.disabled = false;
      });
    });
    chip.append(remove);
    return chip;
  }

  // A list of documents, or an object holding them under `documents`.
  function documentsOf(answer) {
    const list = isObject(answer) ? answer.documents : answer;
    return asList(list).filter(isObject);
  }

  function refreshChatAttachments(key, meetingId) {
    chat.workspaceKey = key;
    chat.workspaceMeetingId = Number.isSafeInteger(meetingId) ? meetingId : null;
    chat.workspaceDocuments = [];
    renderChatAttachments();
    if (!key) return;
    const read = chat.workspaceMeetingId !== null
      ? invoke('meeting_context', { sessionId: chat.workspaceMeetingId })
      : invoke('chat_documents', { chatKey: key });
    read.then((answer) => {
      if (chat.workspaceKey !== key) return;
      chat.workspaceDocuments = documentsOf(answer);
      renderChatAttachments();
    }, () => {});
  }

  function attachChatDocument() {
    const key = chat.workspaceKey;
    const attach = byId('meeting-chat-attach');
    if (!key || chat.attaching) return;
    chat.attaching = true;
    if (attach) attach.disabled = true;
    chatAttachmentStatus(t('Choose a file. Conversion will run on this computer…'));
    const meeting = chat.workspaceMeetingId;
    const attached = meeting !== null
      ? invoke('attach_meeting_document', { sessionId: meeting })
      : invoke('attach_chat_document', { chatKey: key });
    attached.then((answer) => {
      if (chat.workspaceKey !== key) return;
      chatAttachmentStatus('');
      if (answer) {
        chat.workspaceDocuments = documentsOf(answer);
        renderChatAttachments();
      }
    }, (error) => {
      if (chat.workspaceKey === key) chatAttachmentStatus(hostText(error));
    }).finally(() => {
      chat.attaching = false;
      if (attach) attach.disabled = false;
    });
  }

  // ---- Composer dictation ----

  const DICTATION_SILENCE_MS = 8000;
  const DICTATION_MAX_CHARS = 500;
  const hasWords = (text) => /[\p{L}\p{N}]/u.test(textOf(text));

  function dictationButton() {
    return byId('chat-dictate');
  }

  function isDictating() {
    return chat.dictation !== null;
  }

  function endComposerDictation() {
    const session = chat.dictation;
    chat.dictation = null;
    if (session && session.timer !== null) window.clearTimeout(session.timer);
    composer().readOnly = false;
    const control = dictationButton();
    if (control) {
      control.disabled = false;
      control.setAttribute('aria-pressed', 'false');
      control.textContent = t('Dictate message');
      control.title = t('Dictate message');
    }
    discover().renderResearchControls();
  }

  function cancelComposerDictation() {
    const session = chat.dictation;
    if (!session) return;
    invoke('finish_composer_dictation', { token: session.token, cancel: true }).catch(() => {});
    chatAttachmentStatus('');
    endComposerDictation();
  }

  function pressDictation() {
    const control = dictationButton();
    if (isDictating()) {
      const session = chat.dictation;
      control.disabled = true;
      chatAttachmentStatus(t('Transcribing…'));
      invoke('finish_composer_dictation', { token: session.token, cancel: false }).catch((error) => {
        if (chat.dictation !== session) return;
        chatAttachmentStatus(hostText(error));
        endComposerDictation();
      });
      return;
    }
    const field = composer();
    const session = {
      token: window.crypto.randomUUID(), before: field.value, start: field.selectionStart ?? field.value.length,
      end: field.selectionEnd ?? field.value.length, timer: null, heardSpeech: false,
    };
    session.timer = window.setTimeout(() => {
      session.timer = null;
      if (chat.dictation === session && !session.heardSpeech) {
        chatAttachmentStatus(t('No words recognized yet. Check your microphone, or stop and try again.'));
      }
    }, DICTATION_SILENCE_MS);
    chat.dictation = session;
    field.readOnly = true;
    control.disabled = true;
    chatAttachmentStatus(t('Starting microphone…'));
    discover().renderResearchControls();
    invoke('start_composer_dictation', { token: session.token }).then(() => {
      if (chat.dictation !== session) return;
      control.disabled = false;
      control.setAttribute('aria-pressed', 'true');
      control.textContent = t('Stop dictation');
      control.title = t('Stop dictation');
    }, (error) => {
      if (chat.dictation !== session) return;
      endComposerDictation();
      chatAttachmentStatus(hostText(error));
    });
  }

  function onComposerDictation(event) {
    const payload = event && isObject(event.payload) ? event.payload : null;
    const session = chat.dictation;
    if (!payload || !session || payload.token !== session.token) return;
    const text = textOf(payload.text);
    switch (payload.state) {
      case 'listening':
      case 'preview':
        if (hasWords(text)) {
          session.heardSpeech = true;
          if (session.timer !== null) window.clearTimeout(session.timer);
          session.timer = null;
        }
        chatAttachmentStatus(text || t('Listening… Press the microphone to finish.'));
        return;
      case 'decoding':
        chatAttachmentStatus(t('Transcribing…'));
        return;
      case 'ready': {
        if (!hasWords(text)) {
          chatAttachmentStatus(t('No speech was recognized. Your message is unchanged. Try again.'));
          endComposerDictation();
          return;
        }
        const result = session.before.slice(0, session.start) + text + session.before.slice(session.end);
        endComposerDictation();
        composer().value = result;
        discover().fitDiscoverQuestion();
        chatAttachmentStatus(result.length > DICTATION_MAX_CHARS ? t('Shorten your message to 500 characters before sending.') : '');
        return;
      }
      default:
        chatAttachmentStatus(payload.state === 'cancelled' ? '' : (text || t('Dictation could not finish. Try again.')));
        endComposerDictation();
    }
  }

  // ---- Start-up ----

  function start() {
    chat.area = byId('discover-chat');
    chat.box = document.querySelector('.discover-composer');
    ensureComposerParts();
    window.addEventListener('blur', cancelComposerDictation);
    listen('corvalune://composer-dictation', onComposerDictation).catch(commandError('Dictation'));
    listen('corvalune://meeting-draft-progress', onDraftProgress).catch(commandError('Summary'));
  }

  app.define('meetingChat', {
    start,
    isDocked,
    dockMeetingConversation,
    retitle,
    undockMeetingConversation,
    sendInstruction,
    cancelPending,
    hasPending: () => chat.pending !== null,
    renderDockedConversation,
    loadMeetingTurns,
    meetingEditTurnElement,
    refreshMeetingAfterEdit,
    reviewMeetingRename,
    meetingDraftElement,
    meetingDraftTools,
    meetingContextPanel,
    renderMeetingSourceSegments,
    chatAttachmentStatus,
    composerStatus: chatAttachmentStatus,
    renderChatAttachments,
    refreshChatAttachments,
    cancelComposerDictation,
    endComposerDictation,
    isDictating,
  });
})();
