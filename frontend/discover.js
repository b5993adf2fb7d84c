// The Chats page: conversations over saved meetings, each question a research run that the application
// keeps and announces through "corvalune://discover". The page only shows runs; it never decides an
// answer. Three layers, top to bottom: pure functions over run views and thread lists (exported for the
// tests), the page state with the rules that change it, and the drawing of the rail, the conversation,
// the composer and the feedback dialog. Every reply that paints the conversation carries the serial of
// the conversation it was asked for and is dropped once another conversation replaced it.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const {
    byId, el, button, t, invoke, listen, translateHostText, hostErrorText, reportCommandError,
    commandError, armedButton, readStored, writeStored, writeClipboard, state, tabActive, switchTab, asList,
    isObject, textOf,
  } = app;
  const timeline = () => app.timeline;

  const PINNED_KEY = 'corvalune.pinned-chats';
  const MAX_PINNED = 5;
  const RAIL_SHOWN = 10;
  const RECENT_SHOWN = 10;
  const FINDINGS_PAGE = 50;
  const COMPOSER_MAX_PX = 140;
  const STATE_POLL_MS = 900;
  // Views that arrived as events, kept so a command reply read before them cannot paint over them.
  const REMEMBERED_EVENTS = 32;
  const SCOPED = ['sessions', 'about', 'selected'];

  // ---- Pure functions over run views and thread lists ----

  function isRunView(value) {
    return isObject(value) && Number.isSafeInteger(value.id);
  }

  function finiteIds(list) {
    return asList(list).filter((id) => typeof id === 'number' && Number.isFinite(id));
  }

  // Two lists of recording ids name the same recordings, order and repeats aside.
  function discoverSameSessionIds(a, b) {
    const left = new Set(finiteIds(a));
    const right = new Set(finiteIds(b));
    return left.size === right.size && [...left].every((id) => right.has(id));
  }

  // Pins as stored: an array of root ids, repeats dropped, only safe integers, at most five.
  function parsePins(text) {
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch (ignored) {
      return [];
    }
    const pins = [];
    for (const id of Array.isArray(parsed) ? parsed : []) {
      if (Number.isSafeInteger(id) && !pins.includes(id)) pins.push(id);
      if (pins.length === MAX_PINNED) break;
    }
    return pins;
  }

  function discoverPhaseLabel(runState) {
    switch (String(runState || '').toLowerCase()) {
      case 'planning': return t('Planning what to look for');
      case 'retrieving': return t('Searching your transcripts');
      case 'qualifying': return t('Checking what the evidence shows');
      case 'controlling': return t('Deciding whether more evidence is needed');
      case 'synthesizing': return t('Writing the answer');
      case 'clarifying': return t('Waiting for a recording choice');
      case 'exhausted': return t('Reasoning limit reached');
      default: return t('Working');
    }
  }

  // Merges a run into a conversation (oldest first): the entry with its id is replaced, else it is added.
  function mergeRunInto(thread, run) {
    const at = thread.findIndex((entry) => entry.id === run.id);
    if (at >= 0) thread[at] = run;
    else thread.push(run);
    return thread;
  }

  // A run belongs to a conversation when it is one of its runs or follows one of them.
  function runBelongs(thread, run) {
    return thread.some((entry) => entry.id === run.id || entry.id === run.parent_run_id);
  }

  function choicesOf(run) {
    return isObject(run && run.clarification) ? asList(run.clarification.choices).filter(isObject) : [];
  }

  // A run that follows its parent with the parent's own question is the parent's question carried on: a
  // recording chosen for a clarification, or a continuation past the reasoning limit.
  function discoverContextTransition(thread, run) {
    const parent = thread.find((entry) => entry.id === run.parent_run_id);
    if (!parent || parent.question !== run.question) return null;
    const parentState = String(parent.state || '').toLowerCase();
    if (parentState === 'clarifying') {
      const choice = choicesOf(parent).find((candidate) => discoverSameSessionIds(candidate.session_ids, run.scope_session_ids));
      const label = choice && textOf(choice.label) ? choice.label : textOf(run.scope) || t('the selected recording');
      return { kind: 'choice', label };
    }
    if (parentState === 'exhausted') return { kind: 'continuation', label: textOf(run.scope) || null };
    return null;
  }

  // The identity a citation is numbered by: the passage, so one passage cited twice keeps its number.
  function citationIdentity(citation) {
    return textOf(citation.stable_id) || textOf(citation.key);
  }

  // The answer's segments with each available citation numbered from 1 in order of first citation, and
  // the passages the answer rests on, once each, in that order.
  function numberedAnswer(run) {
    const segments = timeline().discoverAnswerSegments(run);
    const numbers = new Map();
    const passages = [];
    for (const segment of segments) {
      for (const entry of segment.citations) {
        if (!entry.available) continue;
        const identity = citationIdentity(entry.citation);
        if (numbers.has(identity)) continue;
        numbers.set(identity, numbers.size + 1);
        passages.push({ number: numbers.size, citation: entry.citation });
      }
    }
    const numberOf = (citation) => numbers.get(citationIdentity(citation));
    return { segments, passages, numberOf };
  }

  // Passages grouped by recording, recordings in order of first appearance.
  function passageGroups(passages) {
    const groups = [];
    for (const passage of passages) {
      const session = passage.citation.session_id;
      let group = groups.find((candidate) => candidate.session === session);
      if (!group) {
        group = { session, passages: [] };
        groups.push(group);
      }
      group.passages.push(passage);
    }
    return groups;
  }

  // A run ended by its model rather than by its evidence (the host names the kind of failure): the way
  // on is the model's settings.
  // Settings › Local AI can help only while the model is not set up; a ready model that gave no usable
  // reply is not mended there.
  // A run that ended with the model's own status line as its reason, while the model is still not there,
  // found no model to come: that is set up in Local AI too.
  function modelFailure(run) {
    if (run.failure !== 'model') return false;
    const llm = app.localAi && app.localAi.providerState ? app.localAi.providerState() : null;
    return !(llm && timeline().llmSetupReady(llm)) || modelMissing(llm, run.detail);
  }

  function modelMissing(llm, reason) {
    return isObject(llm) && !llm.available && !llm.loading && textOf(reason) !== '' && textOf(reason) === textOf(llm.text);
  }

  function isRefused(run) {
    return run.answered === 'REFUSED' && run.controller_action === 'abstain';
  }

  function hasDocuments(run) {
    return isObject(run.selected_context) && asList(run.selected_context.documents).length > 0;
  }

  // The ids of the files some question of the open conversation was asked with.
  function askedDocumentIds() {
    const ids = new Set();
    for (const run of page.thread) {
      if (!hasDocuments(run)) continue;
      for (const document_ of asList(run.selected_context.documents)) {
        if (isObject(document_) && document_.id !== undefined) ids.add(document_.id);
      }
    }
    return ids;
  }

  // Pinned conversations first in pin order, then the rest in the host's order (the first ten unless all
  // are asked for). `more` tells whether unpinned conversations were left out or could be.
  function railOrder(threads, pins, showAll) {
    const list = asList(threads).filter(isObject);
    const pinned = pins.map((id) => list.find((thread) => thread.root_id === id)).filter(Boolean);
    const others = list.filter((thread) => !pins.includes(thread.root_id));
    return {
      pinned,
      others: showAll ? others : others.slice(0, RAIL_SHOWN),
      more: others.length > RAIL_SHOWN,
    };
  }

  // The chat start's recent list: pinned first, then the newest activity first; at most ten.
  function recentChats(threads, pins) {
    const list = asList(threads).filter(isObject);
    const time = (thread) => (typeof thread.last_discovered_at === 'number' ? thread.last_discovered_at : 0);
    const ranked = list.slice().sort((a, b) => {
      const pinA = pins.indexOf(a.root_id);
      const pinB = pins.indexOf(b.root_id);
      if (pinA >= 0 || pinB >= 0) {
        if (pinA < 0) return 1;
        if (pinB < 0) return -1;
        return pinA - pinB;
      }
      return time(b) - time(a);
    });
    return ranked.slice(0, RECENT_SHOWN);
  }

  // The rail entry of a run that just started, shown before the host's list is read again.
  function upsertThreadEntry(threads, thread, run, nowSeconds) {
    const root = thread.length ? thread[0] : run;
    const entry = {
      root_id: root.id,
      newest_run_id: run.id,
      question: root.question,
      last_discovered_at: nowSeconds,
      runs: thread.length || 1,
      last_state: run.state,
      meeting_session_id: null,
    };
    return [entry, ...asList(threads).filter((candidate) => candidate && candidate.root_id !== root.id)];
  }

  // The scope a conversation's newest run searched, for the next question to search the same.
  function scopeFromRun(run) {
    const sessions = finiteIds(run.scope_session_ids);
    const kind = SCOPED.includes(run.scope_kind) && sessions.length > 0 ? run.scope_kind : 'all';
    return {
      scope: kind,
      sessions: kind === 'all' ? [] : sessions,
      title: kind === 'all' ? null : textOf(run.scope) || null,
      startedAt: sessions.length === 1 && typeof run.scope_started_at === 'number' && Number.isFinite(run.scope_started_at)
        ? run.scope_started_at : null,
    };
  }

  // What the feedback dialog shows of the report: text lines only, since a passage is not markup.
  function feedbackLines(content) {
    const lines = [];
    lines.push({ heading: t('Question') }, { text: textOf(content.question) });
    if (textOf(content.resolvedQuestion)) lines.push({ heading: t('Searched as') }, { text: content.resolvedQuestion });
    lines.push({ heading: t('Answer') });
    const answer = asList(content.answer).filter(isObject);
    if (answer.length === 0) lines.push({ text: t('(nothing was written)') });
    for (const sentence of answer) lines.push({ text: `${sentence.bullet ? '- ' : ''}${textOf(sentence.text)}` });
    lines.push({ heading: t('Quoted passages') });
    const passages = asList(content.passages).filter(isObject);
    if (passages.length === 0) lines.push({ text: t('(none were quoted)') });
    for (const passage of passages) {
      const speaker = textOf(passage.speaker) || t('Unnamed speaker');
      const recording = textOf(passage.recordingTitle) || t('Untitled recording');
      lines.push({ source: `${speaker} · ${recording}` }, { text: textOf(passage.text) });
    }
    if (content.truncated === true) lines.push({ note: t('Long text above was shortened before sending.') });
    return lines;
  }

  // The copied report: the reason first, then every field of the content as the host gave it.
  function feedbackReportText(content, rating, reason) {
    return JSON.stringify({ reason: rating === 'helpful' ? 'helpful' : reason, ...content }, null, 2);
  }

  // ---- Page state ----

  const page = {
    thread: [], // the open conversation, oldest run first
    fresh: true, // the next question starts a new conversation
    serial: 0, // increased whenever the open conversation is replaced
    threads: [], // the rail's list
    pins: [],
    showAllChats: false,
    chosen: [], // chosen recording ids
    scopeTitle: null,
    recordingDates: new Map(), // recording id -> start seconds
    discoverState: null,
    launchPending: false,
    researchOpen: false,
    newestRendered: null,
    returnRunId: null,
    returnDraft: null,
    chatKey: '',
    chatMeetingId: null,
    composerStatus: '',
    findingsShown: new Map(), // run id -> findings shown
    stateTimer: null,
  };
  const feedback = {
    runId: null, rating: null, pending: false, epoch: 0, content: null, localOnly: false, rated: new Set(),
  };
  let eventSerial = 0;
  const eventViews = new Map(); // run id -> {serial, view}

  const newest = () => (page.thread.length ? page.thread[page.thread.length - 1] : null);
  const scopeSelect = () => byId('discover-scope');
  const composer = () => byId('discover-question');

  function newChatKey() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    const bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  }

  function rememberEvent(run) {
    eventSerial += 1;
    eventViews.delete(run.id);
    eventViews.set(run.id, { serial: eventSerial, view: run });
    while (eventViews.size > REMEMBERED_EVENTS) eventViews.delete(eventViews.keys().next().value);
  }

  // A reply read before an event of the same run arrived is older than that event: the event wins.
  function freshest(run, sinceSerial) {
    const seen = eventViews.get(run.id);
    return seen && seen.serial > sinceSerial ? seen.view : run;
  }

  function writePins() {
    writeStored(PINNED_KEY, JSON.stringify(page.pins));
  }

  function prunePins() {
    const roots = new Set(page.threads.map((thread) => thread && thread.root_id));
    const kept = page.pins.filter((id) => roots.has(id));
    if (kept.length !== page.pins.length) {
      page.pins = kept;
      writePins();
    }
  }

  function mergeRun(run) {
    mergeRunInto(page.thread, run);
  }

  function replaceConversation() {
    page.serial += 1;
    return page.serial;
  }

  function setScope(scope, sessions, title) {
    scopeSelect().value = scope;
    page.chosen = sessions.slice();
    page.scopeTitle = title;
  }

  function restoreDiscoverScopeFromRun(run) {
    if (!isRunView(run)) return;
    const context = run.selected_context;
    const key = isObject(context) && textOf(context.chat_key) ? context.chat_key : null;
    if (key !== page.chatKey) {
      page.chatKey = key || newChatKey();
      const meeting = /^meeting-(\d+)$/.exec(page.chatKey);
      page.chatMeetingId = meeting ? Number(meeting[1]) : null;
      if (app.meetingChat) app.meetingChat.refreshChatAttachments(page.chatKey, page.chatMeetingId);
    }
    const restored = scopeFromRun(run);
    setScope(restored.scope, restored.sessions, restored.title);
    if (restored.startedAt !== null) page.recordingDates.set(restored.sessions[0], restored.startedAt);
  }

  // ---- Dates ----

  function dateOf(seconds) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return null;
    const moment = new Date(seconds * 1000);
    return Number.isNaN(moment.getTime()) ? null : moment;
  }

  // A thread's or a source's moment, in the one form every screen writes.
  function momentOf(seconds) {
    const moment = dateOf(seconds);
    return moment ? app.dateTimeText(moment) : '';
  }

  function dayOf(seconds) {
    const moment = dateOf(seconds);
    return moment ? app.dateText(moment) : '';
  }

  // ---- Composer controls ----

  function availability() {
    return timeline().discoverAvailability(page.discoverState);
  }

  function isRunning() {
    return page.launchPending || timeline().discoverIsRunning(newest());
  }

  function renderResearchControls() {
    const running = isRunning();
    const available = availability();
    const last = newest();
    const scope = scopeSelect().value;
    const nothingChosen = scope === 'sessions' && page.chosen.length === 0;

    // A briefing or a meeting's chat holds the one research slot: Send waits for it, and says so.
    const busyElsewhere = Boolean(page.discoverState && page.discoverState.busy) && !running;

    let status = '';
    let error = false;
    if (!running && page.composerStatus) {
      status = page.composerStatus;
      error = true;
    } else if (!running && last && last.state === 'failed') {
      status = last.failure === 'interrupted' ? t('Discover was interrupted before it finished.') : t('Discover could not finish this question.');
      error = true;
    } else if (!running && !available.ready) {
      status = available.text;
    } else if (busyElsewhere) {
      status = t('A question is already being researched.');
    }
    if (!running && nothingChosen) {
      status = t('Choose at least one recording to search.');
      error = false;
    }
    const line = byId('discover-status');
    line.textContent = status;
    line.hidden = !status;
    line.classList.toggle('error', error);

    const submit = byId('discover-submit');
    if (!running && available.needsRepair) submit.textContent = t('Repair model');
    else if (!running && available.needsDownload) submit.textContent = t('Set up model');
    else submit.textContent = t('Send');
    submit.disabled = running || nothingChosen || (!available.ready && !available.needsModel) || busyElsewhere;

    const meetingPending = Boolean(app.meetingChat && app.meetingChat.hasPending());
    if (meetingPending || (app.meetingChat && app.meetingChat.isDictating())) submit.disabled = true;
    byId('discover-cancel').hidden = !timeline().discoverIsRunning(last) && !meetingPending;
    byId('discover-new-thread').disabled = running;
    byId('discover-scope-note-clear').disabled = running;
    composer().disabled = running;
    scopeSelect().disabled = running;
    renderDiscoverScopeNote();
  }

  function renderDiscoverScopeNote() {
    const note = byId('discover-scope-note');
    const text = byId('discover-scope-note-text');
    const scope = scopeSelect().value;
    if (!SCOPED.includes(scope) || page.chosen.length === 0) {
      note.hidden = true;
      text.replaceChildren();
      return;
    }
    note.hidden = false;
    if (page.chosen.length > 1) {
      text.replaceChildren(document.createTextNode(t('Transcripts in context: {count} selected', { count: page.chosen.length })));
      return;
    }
    const id = page.chosen[0];
    const title = textOf(page.scopeTitle).replace(/ — read in full$/, '') || t('Selected transcript');
    const link = button(title, 'link-action discover-scope-link');
    link.addEventListener('click', () => openScopedRecording(id, title));
    const parts = [link];
    const started = page.recordingDates.get(id);
    const day = dayOf(started);
    if (day) {
      const time = el('time', day);
      time.dateTime = new Date(started * 1000).toISOString();
      parts.push(document.createTextNode(' · '), time);
    }
    text.replaceChildren(...parts);
  }

  function fitDiscoverQuestion() {
    const field = composer();
    field.style.height = 'auto';
    const height = Math.min(field.scrollHeight, COMPOSER_MAX_PX);
    field.style.height = `${height}px`;
    field.style.overflowY = field.scrollHeight > COMPOSER_MAX_PX ? 'auto' : 'hidden';
  }

  // ---- Asking ----

  function openModelSettings() {
    const group = document.querySelector('.settings-group[data-group="local-ai"]');
    if (group) app.revealSetting(group, 'start');
    else app.setSettingsGroup('local-ai');
    if (!tabActive('settings')) switchTab('settings');
    if (app.localAi) app.localAi.refreshLlmProviderState();
  }

  // `research` sends the question as a Discover run even while a meeting's conversation is docked (a
  // docked composer otherwise sends an instruction to the meeting chat first).
  function submitQuestion(question, parentRunId, preserveComposer, research) {
    const meetingChat = app.meetingChat;
    if (!research && meetingChat && meetingChat.isDocked()) return meetingChat.sendInstruction(question, parentRunId, preserveComposer);
    if (page.launchPending) return Promise.resolve();
    if (availability().needsModel) {
      openModelSettings();
      return Promise.resolve();
    }
    const asked = textOf(question).trim();
    if (!asked) {
      composer().focus();
      return Promise.resolve();
    }
    page.launchPending = true;
    page.composerStatus = '';
    const serial = page.serial;
    const since = eventSerial;
    const scope = scopeSelect().value;
    renderResearchControls();
    return invoke('start_discover', {
      question: asked,
      scope,
      sessions: SCOPED.includes(scope) ? page.chosen.slice() : null,
      parentRunId: Number.isSafeInteger(parentRunId) ? parentRunId : null,
      chatKey: page.chatKey,
      meetingSessionId: page.chatMeetingId,
    }).then((answer) => {
      page.launchPending = false;
      app.clearCommandError('Discover');
      if (serial !== page.serial || !isRunView(answer)) {
        refreshThreads();
        renderResearchControls();
        return;
      }
      const run = freshest(answer, since);
      page.fresh = false;
      if (!preserveComposer) {
        composer().value = '';
        fitDiscoverQuestion();
      }
      mergeRun(run);
      page.threads = upsertThreadEntry(page.threads, page.thread, run, Math.floor(Date.now() / 1000));
      restoreDiscoverScopeFromRun(run);
      renderResearch();
      refreshThreads();
    }, (error) => {
      page.launchPending = false;
      if (serial === page.serial) {
        page.composerStatus = hostErrorText(error);
        reportCommandError('Discover', error);
      }
      renderResearchControls();
    });
  }

  function sendComposer() {
    if (byId('discover-submit').disabled) return;
    const last = newest();
    submitQuestion(composer().value, page.fresh || !last || !continuesInMeetingChat() ? null : last.id, false);
  }

  // A meeting's chat continues only a conversation about that meeting alone, as its host requires: a question
  // asked in Chats under another scope starts the meeting's own conversation instead of being refused.
  function continuesInMeetingChat() {
    const meetingChat = app.meetingChat;
    if (!meetingChat || !meetingChat.isDocked()) return true;
    const id = page.chatMeetingId;
    return page.thread.every((run) => ['sessions', 'about'].includes(run.scope_kind) && discoverSameSessionIds(run.scope_session_ids, [id]));
  }

  function newChat() {
    if (app.meetingChat) app.meetingChat.cancelComposerDictation();
    composer().value = '';
    composer().placeholder = t('Ask across your meetings…');
    page.chatKey = newChatKey();
    page.chatMeetingId = null;
    page.composerStatus = '';
    if (app.meetingChat) app.meetingChat.refreshChatAttachments(page.chatKey, null);
    replaceConversation();
    setScope('all', [], null);
    page.thread = [];
    page.fresh = true;
    page.newestRendered = null;
    renderResearch();
    fitDiscoverQuestion();
    composer().focus();
  }

  function cancelResearch() {
    if (app.meetingChat && app.meetingChat.cancelPending()) return;
    const last = newest();
    if (!last) return;
    invoke('cancel_discover', { runId: last.id }).catch(commandError('Discover'));
  }

  function chooseDiscoverClarification(run, choice) {
    const ids = finiteIds(choice && choice.session_ids);
    if (ids.length === 0) return;
    // Read in full: a hard boundary, so a similarly named meeting cannot come back in.
    setScope('selected', ids, textOf(choice.label) || null);
    submitQuestion(run.question, run.id, true);
  }

  function continueDiscoverResearch(run) {
    const serial = page.serial;
    const since = eventSerial;
    invoke('continue_discover', { runId: run.id }).then((answer) => {
      if (serial !== page.serial || !isRunView(answer)) return;
      const view = freshest(answer, since);
      mergeRun(view);
      restoreDiscoverScopeFromRun(view);
      renderResearch();
    }, commandError('Discover'));
  }

  // A failed run is no context for what follows, so its question starts a conversation of its own.
  function retryFailedDiscover(run) {
    replaceConversation();
    page.thread = [];
    page.fresh = true;
    const restored = scopeFromRun(run);
    setScope(restored.scope, restored.sessions, restored.title);
    renderResearch();
    submitQuestion(run.question, null, true);
  }

  function discoverSearchEverything() {
    setScope('all', [], null);
    renderResearch();
    composer().focus();
  }

  // ---- Conversations ----

  function showConversation(views) {
    page.thread = views;
    page.fresh = views.length === 0;
    const last = newest();
    if (last) restoreDiscoverScopeFromRun(last);
    renderResearch();
  }

  function readConversation(runId) {
    const serial = replaceConversation();
    const since = eventSerial;
    return invoke('discover_thread', { runId }).then((answer) => {
      if (serial !== page.serial) return;
      showConversation(asList(answer).filter(isRunView).map((run) => freshest(run, since)));
    }, commandError('Discover'));
  }

  function openThread(thread) {
    if (thread.meeting_session_id !== null && thread.meeting_session_id !== undefined) {
      page.returnRunId = null;
      page.returnDraft = null;
      state.transcriptOrigin = null;
      switchTab('history');
      Promise.resolve(app.transcriptView.showSession(thread.meeting_session_id, textOf(thread.question), null, '', '', 'summary'))
        .catch(commandError('Meetings'));
      return;
    }
    readConversation(thread.newest_run_id);
  }

  function deleteThread(thread) {
    const first = page.thread[0];
    const open = Boolean(first) && first.id === thread.root_id;
    if (open) replaceConversation();
    invoke('delete_discover_thread', { rootId: thread.root_id }).then((answer) => {
      page.threads = asList(answer);
      prunePins();
      if (open) {
        page.thread = [];
        page.fresh = true;
      }
      renderResearch();
    }, commandError('Discover'));
  }

  function togglePin(thread) {
    const at = page.pins.indexOf(thread.root_id);
    if (at >= 0) page.pins.splice(at, 1);
    else if (page.pins.length < MAX_PINNED) page.pins.push(thread.root_id);
    writePins();
    renderResearch();
  }

  function refreshThreads() {
    return invoke('discover_threads').then((answer) => {
      page.threads = asList(answer);
      prunePins();
      renderResearchControls();
      renderThreadList();
      if (page.thread.length === 0) renderResearchAnswer();
    }, commandError('Discover'));
  }

  function refreshResearchState() {
    return invoke('discover_state').then((answer) => {
      page.discoverState = isObject(answer) ? answer : null;
      renderResearchControls();
      if (page.stateTimer !== null) window.clearTimeout(page.stateTimer);
      page.stateTimer = null;
      const model = page.discoverState && isObject(page.discoverState.model) ? page.discoverState.model : {};
      const indexing = page.discoverState !== null && page.discoverState.search_ready === false;
      // Nothing announces the end of a model load or of indexing to this page, so the state is read
      // again while either lasts and a page that asks (Chats, or a meeting's chat) shows.
      if ((model.loading || indexing) && (tabActive('discover') || tabActive('history'))) {
        page.stateTimer = window.setTimeout(() => {
          page.stateTimer = null;
          refreshResearchState();
        }, STATE_POLL_MS);
      }
    }, commandError('Discover'));
  }

  function onDiscoverEvent(event) {
    const run = event && event.payload;
    if (!isRunView(run)) return;
    rememberEvent(run);
    if (runBelongs(page.thread, run)) {
      mergeRun(run);
      restoreDiscoverScopeFromRun(run);
      renderRunProgress(run);
    }
    if (!timeline().discoverIsRunning(run)) {
      refreshResearchState();
      refreshThreads();
    }
  }

  // ---- Leaving for a recording, and coming back ----

  function openRecordingFromChat(id, title, startMs, startedText) {
    switchTab('history');
    // Selecting the Meetings tab clears any earlier origin, so the way back is recorded after it.
    const last = newest();
    if (last) {
      page.returnRunId = last.id;
      page.returnDraft = null;
      state.transcriptOrigin = { kind: 'discover-answer', back: returnToConversation };
    } else {
      page.returnRunId = null;
      page.returnDraft = {
        question: composer().value, scope: scopeSelect().value, sessions: page.chosen.slice(), title: page.scopeTitle,
      };
      state.transcriptOrigin = { kind: 'discover-draft', back: returnToConversation };
    }
    app.transcriptView.showSession(id, title, startMs, startedText);
  }

  function openScopedRecording(id, title) {
    openRecordingFromChat(id, title, null, momentOf(page.recordingDates.get(id)));
  }

  function openCitation(citation) {
    if (!isObject(citation) || !Number.isSafeInteger(citation.session_id)) return;
    const started = momentOf(citation.started_at);
    const title = textOf(citation.session_title).trim() || started;
    const startMs = typeof citation.start_ms === 'number' && Number.isFinite(citation.start_ms) ? citation.start_ms : 0;
    openRecordingFromChat(citation.session_id, title, startMs, started);
  }

  function returnToConversation() {
    state.transcriptOrigin = null;
    const runId = page.returnRunId;
    const draft = page.returnDraft;
    page.returnRunId = null;
    page.returnDraft = null;
    switchTab('discover');
    if (runId === null) {
      if (!draft) return;
      replaceConversation();
      page.thread = [];
      page.fresh = true;
      setScope(draft.scope, draft.sessions, draft.title);
      composer().value = draft.question;
      renderResearch();
      fitDiscoverQuestion();
      return;
    }
    readConversation(runId);
  }

  // ---- Drawing: the rail ----

  function renderThreadList() {
    const list = byId('discover-thread-list');
    const order = railOrder(page.threads, page.pins, page.showAllChats);
    const openRoot = page.thread.length ? page.thread[0].id : null;
    const rows = [...order.pinned, ...order.others].map((thread) => threadRow(thread, openRoot));
    if (order.more) {
      const toggle = button(page.showAllChats ? t('Show fewer chats') : t('Show all chats'), 'quiet-action chat-show-more');
      toggle.setAttribute('aria-expanded', page.showAllChats ? 'true' : 'false');
      toggle.addEventListener('click', () => {
        page.showAllChats = !page.showAllChats;
        renderThreadList();
      });
      rows.push(toggle);
    }
    list.replaceChildren(...rows);
  }

  function threadCount(thread) {
    const count = typeof thread.runs === 'number' ? thread.runs : 0;
    const meeting = thread.meeting_session_id !== null && thread.meeting_session_id !== undefined;
    if (meeting) return count === 1 ? t('1 message') : t('{count} messages', { count });
    return count === 1 ? t('1 question') : t('{count} questions', { count });
  }

  function threadRow(thread, openRoot) {
    const pinned = page.pins.includes(thread.root_id);
    const row = el('div', null, 'discover-thread-row');
    row.classList.toggle('active', thread.root_id === openRoot);
    row.classList.toggle('pinned', pinned);
    const question = textOf(thread.question);

    const open = button(null, 'discover-thread-open');
    open.title = question;
    // The day and time wrap as one, so "PM" never stands on a line alone.
    const meta = el('span', `${threadCount(thread)} · `, 'discover-thread-meta');
    meta.append(el('span', momentOf(thread.last_discovered_at), 'discover-thread-when'));
    open.append(el('span', question, 'discover-thread-question'), el('br'), meta);
    open.addEventListener('click', () => openThread(thread));

    const pin = button(pinned ? '★' : '☆', 'icon-button discover-thread-pin');
    pin.setAttribute('aria-pressed', pinned ? 'true' : 'false');
    const full = !pinned && page.pins.length >= MAX_PINNED;
    const pinTitle = pinned ? t('Unpin chat') : t('Pin chat');
    pin.title = full ? t('You can pin up to 5 chats. Unpin one first.') : pinTitle;
    pin.setAttribute('aria-label', `${pinTitle}: ${question}`);
    pin.disabled = full;
    pin.addEventListener('click', () => togglePin(thread));

    const remove = button('×', 'icon-button discover-thread-delete');
    remove.title = t('Delete this conversation');
    remove.setAttribute('aria-label', t('Delete conversation: {question}', { question }));
    armedButton(`discover-thread-${thread.root_id}`, remove, () => deleteThread(thread), {
      idle: '×', armed: '✓', idleTitle: t('Delete this conversation'),
    });
    row.append(open, pin, remove);
    return row;
  }

  // ---- Drawing: the conversation ----

  function renderResearch() {
    renderResearchControls();
    renderResearchAnswer();
    renderThreadList();
  }

  function chatStart() {
    const start = el('div', null, 'discover-start');
    start.append(el('h2', t('New chat'), 'discover-start-title'),
      el('p', t('Search your saved transcripts. Answers include the passages they rely on.'), 'discover-start-line'));
    const recent = recentChats(page.threads, page.pins);
    if (recent.length) {
      const section = el('section', null, 'discover-recent');
      section.append(el('h3', t('Recent chats'), 'discover-recent-title'));
      for (const thread of recent) {
        const question = textOf(thread.question);
        const entry = button(null, 'discover-recent-chat');
        entry.title = question;
        entry.append(el('span', question, 'discover-recent-question'), el('span', dayOf(thread.last_discovered_at), 'hit-time'));
        entry.addEventListener('click', () => openThread(thread));
        section.append(entry);
      }
      start.append(section);
    }
    return start;
  }

  // Progress of a run already shown redraws that turn alone: the rest of the conversation keeps its
  // scroll, selection and focus while the events stream in. Anything else draws the whole page.
  function renderRunProgress(run) {
    const index = page.thread.findIndex((shown) => shown.id === run.id);
    const turn = index < 0 ? null
      : Array.from(byId('discover-result').querySelectorAll('.discover-turn')).find((element) => element.dataset.runId === String(run.id));
    if (!turn || !timeline().discoverIsRunning(page.thread[index])) {
      renderResearch();
      return;
    }
    turn.replaceWith(discoverRunElement(page.thread[index], index === page.thread.length - 1));
    renderResearchControls();
  }

  function renderResearchAnswer() {
    const result = byId('discover-result');
    if (app.meetingChat && app.meetingChat.isDocked()) {
      app.meetingChat.renderDockedConversation(result, page.thread.slice(), discoverRunElement);
      return;
    }
    result.replaceChildren();
    if (app.meetingChat) app.meetingChat.renderChatAttachments();
    if (page.thread.length === 0) {
      result.append(chatStart());
      page.newestRendered = null;
      return;
    }
    page.thread.forEach((run, index) => result.append(discoverRunElement(run, index === page.thread.length - 1)));
    const last = newest();
    if (last.id !== page.newestRendered) {
      page.newestRendered = last.id;
      const lastElement = result.lastElementChild;
      if (lastElement && typeof lastElement.scrollIntoView === 'function') lastElement.scrollIntoView({ block: 'nearest' });
    }
  }

  function discoverRunElement(run, isLast) {
    const turn = el('div', null, 'discover-turn');
    turn.dataset.runId = String(run.id);
    const transition = discoverContextTransition(page.thread, run);
    if (transition) {
      const ack = el('p', null, 'discover-context-ack');
      if (transition.kind === 'choice') ack.append(document.createTextNode(t('Using ')), el('strong', transition.label));
      else ack.textContent = transition.label ? t('Continuing Discover in {scope}', { scope: transition.label }) : t('Continuing Discover');
      turn.append(ack);
    } else {
      turn.append(el('p', textOf(run.question), 'discover-q'));
      // The files the question was asked with stay beside it; the composer is clear for the next one.
      if (hasDocuments(run)) {
        const files = el('div', null, 'discover-q-files');
        files.setAttribute('aria-label', t('Files asked with'));
        files.append(...asList(run.selected_context.documents).filter(isObject)
          .map((document_) => el('span', textOf(document_.name), 'meeting-chat-chip')));
        turn.append(files);
      }
      if (textOf(run.scope)) {
        const scopeLine = el('p', t('Scope: {scope}', { scope: run.scope }), 'discover-turn-scope hit-time');
        if (isLast) {
          const widen = button(t('Widen to all meetings'), 'link-action');
          widen.disabled = isRunning();
          widen.addEventListener('click', discoverSearchEverything);
          scopeLine.append(document.createTextNode(' '), widen);
        }
        turn.append(scopeLine);
      }
    }

    const running = timeline().discoverIsRunning(run);
    if (isLast && running) turn.append(progressLine(run));
    const runState = String(run.state || '').toLowerCase();
    // A run its process lost on the way is not over: the host continues it from its saved evidence.
    const interrupted = runState === 'failed' && run.failure === 'interrupted';
    if (interrupted) {
      turn.append(el('p', t('Discover was interrupted before it finished.'), 'discover-failed discover-interrupted'));
      turn.append(el('p', t('Continue picks the question up from the evidence saved so far.'), 'hit-time'));
      if (isLast) {
        const actions = el('div', null, 'discover-failed-actions');
        const more = button(t('Continue'), 'ghost discover-continue');
        more.addEventListener('click', () => continueDiscoverResearch(run));
        actions.append(more);
        turn.append(actions);
      }
    } else if (runState === 'failed') {
      turn.append(el('p', t('Discover could not finish this question.'), 'discover-failed'));
      if (textOf(run.detail)) turn.append(el('p', translateHostText(run.detail, run.detail_sentence), 'discover-failed-reason hit-time'));
      turn.append(el('p', t('No answer was saved. Try the question again.'), 'hit-time'));
      if (isLast) {
        const actions = el('div', null, 'discover-failed-actions');
        // A model that stopped answering or gave nothing usable is changed or repaired in Local AI:
        // asking the same model again alone would fail the same way.
        if (run.failure === 'model') {
          const setup = button(modelFailure(run) ? t('Set up Local AI') : t('Local AI settings'), 'ghost discover-setup-model');
          setup.addEventListener('click', openModelSettings);
          actions.append(setup);
        }
        const retry = button(t('Try again'), 'ghost discover-retry');
        retry.addEventListener('click', () => retryFailedDiscover(run));
        actions.append(retry);
        turn.append(actions);
      }
    }
    if (runState === 'cancelled') {
      turn.append(el('p', textOf(run.detail) ? translateHostText(run.detail, run.detail_sentence) : t('Cancelled'), 'discover-cancelled hit-time'));
    }
    const resolved = textOf(run.resolved_question);
    if (resolved && resolved !== run.question) {
      turn.append(el('p', t('Searched as: {question}', { question: resolved }), 'discover-searched-as hit-time'));
    }
    const branches = asList(run.branches).filter(isObject);
    // A failed run researched nothing that answers: its planned checks are no account of research.
    if (isLast && branches.length && (runState !== 'failed' || interrupted)) turn.append(researchDetails(branches, running || interrupted));
    if (isLast && runState === 'clarifying' && choicesOf(run).length) turn.append(clarificationBlock(run));
    if (isLast && runState === 'exhausted') turn.append(exhaustedBlock(run));
    if (hasDocuments(run)) turn.append(findingsSection(run));
    if (isRefused(run)) {
      turn.append(el('p', t('This search could not establish the answer from the passages checked.'), 'discover-refused'));
    } else {
      turn.append(...answerElements(run));
    }
    if (['answered', 'failed', 'cancelled', 'exhausted'].includes(runState) && !hasDocuments(run)) {
      turn.append(discoverFeedbackActions(run));
    }
    return turn;
  }

  function progressLine(run) {
    const line = el('p', null, 'discover-progress');
    line.setAttribute('role', 'status');
    const context = run.selected_context;
    let text;
    if (isObject(context) && context.state === 'reading' && textOf(context.current_file)) {
      const total = typeof context.total === 'number' ? context.total : 0;
      const read = typeof context.read === 'number' ? context.read : 0;
      text = t('Reading {file} · section {section} of {total}', { file: context.current_file, section: Math.min(read + 1, total), total });
    } else if (textOf(run.detail)) {
      text = translateHostText(run.detail, run.detail_sentence);
    } else {
      text = discoverPhaseLabel(run.state);
    }
    line.append(el('span', null, 'discover-progress-dot'), el('span', text));
    return line;
  }

  function researchDetails(branches, running) {
    const details = el('details', null, 'discover-research-details');
    details.open = page.researchOpen;
    details.addEventListener('toggle', () => {
      page.researchOpen = details.open;
    });
    const checks = branches.length === 1 ? t('1 evidence check') : t('{count} evidence checks', { count: branches.length });
    details.append(el('summary', running
      ? t('Research details · {checks}', { checks }) : t('How this answer was researched · {checks}', { checks })));
    for (const branch of branches) {
      const row = el('div', null, 'discover-branch');
      row.append(el('p', textOf(branch.label), 'discover-branch-label'));
      let reason = textOf(branch.reason) ? translateHostText(branch.reason) : '';
      if (branch.status === 'missing') {
        reason = asList(branch.discarded).length
          ? t('Passages were found, but none passed the evidence checks for this question.')
          : t('No saved transcript passage covers this.');
      }
      if (reason) row.append(el('p', reason, 'discover-branch-reason hit-time'));
      const queries = asList(branch.queries).filter((query) => typeof query === 'string' && query);
      if (queries.length) row.append(el('p', t('Searched: {queries}', { queries: queries.join(' · ') }), 'discover-branch-queries hit-time'));
      const status = textOf(branch.status);
      row.append(el('span', translateHostText(status), `discover-branch-status ${status}`.trim()));
      details.append(row);
    }
    return details;
  }

  function clarificationBlock(run) {
    const block = el('div', null, 'discover-clarification');
    const prompt = textOf(run.clarification.prompt);
    block.append(el('p', prompt ? translateHostText(prompt) : t('Which recording did you mean?'), 'discover-clarification-prompt'));
    const choices = el('div', null, 'discover-choices');
    for (const choice of choicesOf(run)) {
      const choose = button(textOf(choice.label), 'ghost discover-choice');
      choose.addEventListener('click', () => chooseDiscoverClarification(run, choice));
      choices.append(choose);
    }
    block.append(choices);
    return block;
  }

  function exhaustedBlock(run) {
    const block = el('div', null, 'discover-exhausted');
    block.append(el('p', t('More research needed'), 'discover-exhausted-title'),
      el('p', textOf(run.detail) ? translateHostText(run.detail, run.detail_sentence)
        : t('Corvalune reached its current review limit before resolving every point.'), 'hit-time'));
    const more = button(t('Continue'), 'ghost discover-continue');
    more.addEventListener('click', () => continueDiscoverResearch(run));
    block.append(more);
    return block;
  }

  function findingsSection(run) {
    const context = run.selected_context;
    const documents = asList(context.documents).filter(isObject);
    const findings = asList(context.findings).filter(isObject);
    const section = el('section', null, 'discover-findings');
    if (documents.length === 1 && textOf(documents[0].name)) {
      section.append(el('h3', documents[0].name, 'discover-findings-title'));
    } else {
      section.append(el('h3', t('From attached files'), 'discover-findings-title'),
        el('p', documents.map((document) => textOf(document.name)).join(' · '), 'hit-time'));
    }
    if (context.unresolved) {
      section.append(el('p', t('Some file evidence remains unresolved. Findings may be incomplete.'), 'discover-findings-unresolved'));
    }
    const list = el('div', null, 'discover-findings-list');
    const shown = Math.min(page.findingsShown.get(run.id) || FINDINGS_PAGE, findings.length);
    for (const finding of findings.slice(0, shown)) {
      const item = el('div', null, 'discover-finding');
      const source = el('details');
      const name = documents.length === 1 && textOf(finding.name) === textOf(documents[0].name)
        ? t('Source passage') : textOf(finding.name);
      // The ledger keeps the quote and its heading as the file's own Markdown bytes; the reader sees
      // them as the document shows them, with its headings as headings and its paragraphs apart.
      const heading = textOf(finding.heading).replace(/^#+\s*/, '');
      const quote = app.markdown.renderMarkdownInto(el('blockquote', null, 'discover-finding-quote'), textOf(finding.quote));
      source.append(el('summary', heading ? `${name} · ${heading}` : name), quote);
      item.append(el('p', textOf(finding.claim)), source);
      list.append(item);
    }
    section.append(list);
    if (shown < findings.length) {
      const more = button(t('Show more'), 'ghost');
      more.addEventListener('click', () => {
        page.findingsShown.set(run.id, shown + FINDINGS_PAGE);
        renderResearchAnswer();
      });
      section.append(more);
    }
    if (context.state !== 'pending' && context.state !== 'reading') {
      const reading = el('details', null, 'discover-reading-details');
      const total = typeof context.total === 'number' ? context.total : 0;
      const read = typeof context.read === 'number' ? context.read : 0;
      reading.append(el('summary', t('Reading details')), el('p', context.state === 'invalidated'
        ? t('Attached files changed. Ask again using the remaining files.')
        : t('{read} of {total} sections read', { read, total }), 'hit-time'));
      section.append(reading);
    }
    return section;
  }

  // A line no check established keeps what it cited as its source, shown apart from a citation that backs it.
  function citationChip(entry, numberOf, backing) {
    if (!entry.available) {
      const missing = button('[?]', 'discover-chip missing');
      missing.disabled = true;
      missing.title = t('The passage this rested on has been deleted.');
      return missing;
    }
    const chip = button(`[${numberOf(entry.citation)}]`, backing ? 'discover-chip' : 'discover-chip source');
    const label = `${timeline().citationLabel(entry.citation)}\n${textOf(entry.citation.text)}`;
    chip.title = backing ? label : `${t('Source, not checked against this line')}\n${label}`;
    chip.addEventListener('click', () => openCitation(entry.citation));
    return chip;
  }

  // The host's own line for an answer the passages did not establish: an abstention, not a claim that
  // lacks backing, so it is neither underlined nor counted among the unbacked lines.
  const ABSTENTION = 'This search could not establish the answer from the passages checked.';
  function isAbstention(segment) {
    return segment.citations.length === 0 && segment.text.trim() === ABSTENTION;
  }

  function answerElements(run) {
    const { segments, passages, numberOf } = numberedAnswer(run);
    // A line shown beside the source it cites was not backed by it for its own reason (a check that did
    // not run, words or a value the source does not hold); a line answered before lines kept their own
    // reads by the run's one reason.
    const runReason = String(run.state || '').toLowerCase() === 'answered' && textOf(run.detail) ? run.detail : null;
    const reasonOf = (segment) => (segment.supported || isAbstention(segment) || segment.citations.length === 0
      ? null : segment.reason || runReason);
    const sentenceOf = (segment) => (segment.reason && reasonOf(segment) === segment.reason ? segment.reasonSentence : null);
    const made = [];
    let points = null;
    for (const segment of segments) {
      if (isAbstention(segment)) {
        points = null;
        made.push(el('p', t(ABSTENTION), 'discover-refused'));
        continue;
      }
      const sentence = el(segment.bullet ? 'li' : 'div', null, 'discover-sentence');
      sentence.classList.toggle('unsupported', !segment.supported);
      const reason = reasonOf(segment);
      if (reason) sentence.title = translateHostText(reason, sentenceOf(segment));
      sentence.append(document.createTextNode(segment.text));
      for (const entry of segment.citations) sentence.append(document.createTextNode(' '), citationChip(entry, numberOf, segment.supported));
      // An unverified rewrite into the question's language is shown with the checked line it rewrites.
      if (segment.rewrites) {
        const checked = el('span', null, 'discover-rewrites hit-time');
        checked.append(el('span', t('Checked line:'), 'discover-rewrites-label'), document.createTextNode(' '),
          el('span', segment.rewrites, 'discover-rewrites-text'));
        sentence.append(checked);
      }
      if (segment.bullet) {
        if (!points) {
          points = el('ul', null, 'discover-points');
          made.push(points);
        }
        points.append(sentence);
      } else {
        points = null;
        sentence.classList.add('discover-lead');
        made.push(sentence);
      }
    }
    if (passages.length) made.push(evidenceBlock(passages));
    const unsupported = timeline().discoverUnsupportedCount(run);
    if (unsupported > 0) {
      // Each reason the underlined lines give is a note, once, in the order of the lines, naming the lines
      // it belongs to; each line names its own. Only a line that cites nothing is one that no transcript
      // passage backs.
      const reasonLines = new Map();
      segments.filter((segment) => !isAbstention(segment)).forEach((segment, index) => {
        const reason = reasonOf(segment);
        if (!reason) return;
        if (!reasonLines.has(reason)) reasonLines.set(reason, { lines: [], sentence: null });
        const entry = reasonLines.get(reason);
        entry.lines.push(index + 1);
        entry.sentence = entry.sentence || sentenceOf(segment);
      });
      const reasons = [...reasonLines.keys()];
      const uncited = reasons.length || runReason
        ? segments.filter((segment) => !segment.supported && !isAbstention(segment) && segment.citations.length === 0).length
        : unsupported;
      if (uncited > 0) {
        made.push(el('p', uncited === 1
          ? t('One line is underlined: no transcript passage backs it.')
          : t('{count} lines are underlined: no transcript passage backs them.', { count: uncited }), 'discover-unsupported-note hit-time'));
      }
      for (const [reason, { lines, sentence }] of reasonLines) {
        const said = translateHostText(reason, sentence);
        made.push(el('p', lines.length === 1
          ? t('Line {line}: {reason}', { line: lines[0], reason: said })
          : t('Lines {lines}: {reason}', { lines: lines.join(', '), reason: said }), 'discover-check-note hit-time'));
      }
    }
    // A failed run saved no answer: a branch's partial finding would read as part of one.
    const failed = String(run.state || '').toLowerCase() === 'failed';
    for (const branch of failed ? [] : asList(run.branches).filter(isObject)) {
      if (branch.status !== 'partial' || !textOf(branch.reason)) continue;
      made.push(el('p', t('Only partly established: {reason}', { reason: translateHostText(branch.reason) }), 'discover-partial-note hit-time'));
    }
    return made;
  }

  // In a meeting's own chat a passage's speaker is named as that meeting's transcript names it.
  function evidenceSpeakerName(citation) {
    const docked = app.meetingChat && app.meetingChat.isDocked();
    return docked ? timeline().meetingCitationSpeakerName(citation) : timeline().citationSpeakerName(citation);
  }

  function evidenceBlock(passages) {
    const block = el('div', null, 'discover-evidence');
    block.append(el('p', passages.length === 1 ? t('From', null, 'Discover sources') : t('From these passages'), 'discover-evidence-label'));
    for (const group of passageGroups(passages)) {
      const recording = el('div', null, 'discover-evidence-recording');
      recording.append(el('p', timeline().citationLabel(group.passages[0].citation), 'discover-evidence-title hit-time'));
      for (const passage of group.passages) {
        const row = button(null, 'discover-evidence-row');
        row.append(el('span', `[${passage.number}]`, 'discover-evidence-marker'),
          el('span', evidenceSpeakerName(passage.citation), 'discover-evidence-speaker'),
          el('span', textOf(passage.citation.text), 'discover-evidence-text'));
        row.addEventListener('click', () => openCitation(passage.citation));
        recording.append(row);
      }
      block.append(recording);
    }
    return block;
  }

  function discoverFeedbackActions(run) {
    const actions = el('div', null, 'discover-feedback-actions');
    if (feedback.rated.has(run.id)) {
      actions.append(el('p', t('Feedback sent, with the answer you were shown.'), 'hit-time discover-feedback-sent'));
      return actions;
    }
    if (String(run.state).toLowerCase() === 'answered') {
      const helpful = button(t('Helpful'), 'quiet-action discover-helpful');
      helpful.addEventListener('click', () => openDiscoverFeedback(run, 'helpful'));
      actions.append(helpful);
    }
    const report = button(t('Report a problem'), 'quiet-action discover-report');
    report.addEventListener('click', () => openDiscoverFeedback(run, 'not_helpful'));
    actions.append(report);
    return actions;
  }

  // ---- The feedback dialog ----

  const dialog = () => byId('discover-feedback-dialog');

  function setFeedbackStatus(text) {
    byId('discover-feedback-status').textContent = text;
  }

  function renderFeedbackButtons() {
    const ready = feedback.content !== null;
    byId('discover-feedback-copy').disabled = !ready || feedback.pending;
    const send = byId('discover-feedback-send');
    send.hidden = feedback.localOnly;
    send.disabled = !ready || feedback.pending || feedback.localOnly;
    byId('discover-feedback-cancel').disabled = feedback.pending;
  }

  function showFeedbackContent(content) {
    const holder = byId('discover-feedback-content');
    holder.replaceChildren(...feedbackLines(content).map((line) => {
      if (line.heading !== undefined) return el('p', line.heading, 'discover-feedback-heading');
      if (line.source !== undefined) return el('p', line.source, 'hit-time');
      if (line.note !== undefined) return el('p', line.note, 'hit-time');
      return el('p', line.text, 'discover-feedback-line');
    }));
  }

  function readFeedbackContent(name, args) {
    feedback.epoch += 1;
    const epoch = feedback.epoch;
    feedback.content = null;
    byId('discover-feedback-content').replaceChildren();
    renderFeedbackButtons();
    invoke(name, args).then((content) => {
      if (epoch !== feedback.epoch) return;
      if (!isObject(content)) throw new Error(t('This could not be read, so nothing can be sent.'));
      feedback.content = content;
      showFeedbackContent(content);
      renderFeedbackButtons();
    }).catch((error) => {
      if (epoch !== feedback.epoch) return;
      console.error(`[corvalune] ${name} failed:`, error);
      setFeedbackStatus(t('This could not be read, so nothing can be sent.'));
      renderFeedbackButtons();
    });
  }

  function prepareFeedbackDialog(title, hint, disclosure, showReason, status) {
    byId('discover-feedback-title').textContent = title;
    byId('discover-feedback-hint').textContent = hint;
    byId('discover-feedback-disclosure').textContent = disclosure;
    byId('discover-feedback-not-sent').hidden = feedback.localOnly;
    byId('discover-feedback-reason-field').hidden = !showReason;
    byId('discover-feedback-reason').value = 'incorrect';
    setFeedbackStatus(status);
    if (!dialog().open) dialog().showModal();
  }

  function openDiscoverFeedback(run, rating) {
    if (feedback.pending || feedback.rated.has(run.id)) return;
    feedback.runId = run.id;
    feedback.rating = rating === 'helpful' ? 'helpful' : 'not_helpful';
    feedback.localOnly = false;
    const helpful = feedback.rating === 'helpful';
    prepareFeedbackDialog(
      helpful ? t('Send a helpful rating?') : t('Report a problem with this response'),
      helpful ? t('This attaches the answer below so a rating can be read against what was actually written.')
        : t('Choose one category. The answer below is attached so the problem can be seen.'),
      t('Sent: the question, what the answer wrote, the passages it quoted, and technical detail about the app and the search.'),
      !helpful,
      t('Nothing is sent until you choose Send feedback.'));
    readFeedbackContent('discover_feedback_preview', { runId: run.id });
  }

  function openMeetingTurnReport(sessionId, turnId) {
    if (feedback.pending) return;
    feedback.runId = null;
    feedback.rating = 'not_helpful';
    feedback.localOnly = true;
    prepareFeedbackDialog(
      t('Report a problem with this response'),
      t('Review this meeting request and its reply before copying the report.'),
      t('Copy this report to send it to support. Nothing is sent by this dialog.'),
      true,
      t('Review the report, then choose Copy report.'));
    readFeedbackContent('meeting_chat_report_preview', { sessionId, turnId });
  }

  function closeFeedback() {
    if (feedback.pending) return;
    if (dialog().open) dialog().close();
  }

  function onFeedbackClosed() {
    feedback.epoch += 1;
    feedback.content = null;
    renderFeedbackButtons();
  }

  function copyFeedback() {
    const content = feedback.content;
    if (!content) return;
    const text = feedbackReportText(content, feedback.rating, byId('discover-feedback-reason').value);
    writeClipboard(text).then(() => {
      if (feedback.content === content) setFeedbackStatus(t('Copied'));
    }, () => {
      if (feedback.content === content) setFeedbackStatus(t('Could not copy the report. Select and copy the text instead.'));
    });
  }

  function sendFeedback() {
    if (feedback.pending || feedback.localOnly || !feedback.content || feedback.runId === null || !feedback.rating) return;
    const runId = feedback.runId;
    const rating = feedback.rating;
    const reason = rating === 'helpful' ? 'helpful' : byId('discover-feedback-reason').value;
    feedback.pending = true;
    setFeedbackStatus(t('Sending only the fields listed above…'));
    renderFeedbackButtons();
    invoke('submit_discover_feedback', { runId, rating, reason }).then(() => {
      feedback.pending = false;
      feedback.rated.add(runId);
      closeFeedback();
      renderResearchAnswer();
    }, (error) => {
      feedback.pending = false;
      setFeedbackStatus(hostErrorText(error));
    }).finally(renderFeedbackButtons);
  }

  // ---- Opening the page, start-up ----

  function openChats() {
    if (app.meetingChat) app.meetingChat.undockMeetingConversation();
    switchTab('discover');
    newChat();
    renderResearchControls();
    refreshThreads();
  }

  // ---- The conversation docked into an opened meeting ----

  // A question in a meeting's own chat is stored with the scope "selected" (that one recording), so a
  // meeting's runs carry any of the scoped kinds.
  const meetingScoped = (id) => page.chatMeetingId === id && page.chosen.length === 1 && page.chosen[0] === id
    && SCOPED.includes(scopeSelect().value);

  // Makes the conversation the meeting's: unless it already is, it is replaced by the remembered or the
  // newest run of the meeting's chat (only when every run is about exactly this meeting). Resolves with
  // the restored scope ("sessions" or "about"), or null when there was nothing to restore.
  function dockConversation(id, title, remembered) {
    if (meetingScoped(id)) {
      renderResearch();
      return Promise.resolve(scopeSelect().value);
    }
    const serial = replaceConversation();
    page.chatKey = `meeting-${id}`;
    page.chatMeetingId = id;
    setScope('sessions', [id], title);
    page.thread = [];
    page.fresh = true;
    page.newestRendered = null;
    page.composerStatus = '';
    composer().value = remembered && typeof remembered.draft === 'string' ? remembered.draft : '';
    fitDiscoverQuestion();
    renderResearch();
    const since = eventSerial;
    const known = remembered && Number.isSafeInteger(remembered.runId) ? remembered.runId : null;
    const runId = known !== null ? Promise.resolve(known) : invoke('latest_meeting_chat', { sessionId: id });
    return runId.then((run) => (Number.isSafeInteger(run) ? invoke('discover_thread', { runId: run }) : null)).then((answer) => {
      if (answer === null || serial !== page.serial || page.chatMeetingId !== id) return null;
      const views = asList(answer).filter(isRunView).map((run) => freshest(run, since));
      const aboutThis = (run) => SCOPED.includes(run.scope_kind) && discoverSameSessionIds(run.scope_session_ids, [id]);
      if (!views.length || !views.every(aboutThis)) return null;
      page.thread = views;
      page.fresh = false;
      const scope = newest().scope_kind === 'about' ? 'about' : 'sessions';
      setScope(scope, [id], title);
      renderResearch();
      return scope;
    });
  }

  function undockConversation() {
    composer().placeholder = t('Ask across your meetings…');
    renderResearch();
  }

  // A research question from the docked composer: this meeting only, or with related meetings.
  function setMeetingScope(id, title, related) {
    setScope(related ? 'about' : 'sessions', [id], title);
  }

  // A recording named after its chat opened (the summary writes its title) is named so in the scope line.
  function retitleScope(id, title) {
    if (page.chosen.length !== 1 || page.chosen[0] !== id) return;
    page.scopeTitle = title;
    renderDiscoverScopeNote();
  }

  function newestRunId() {
    const last = newest();
    return last ? last.id : null;
  }

  // A new conversation about the given recordings only (a person's meetings, from People).
  function openChatAbout(sessionIds, title) {
    switchTab('discover');
    newChat();
    setScope('sessions', [...new Set(sessionIds)], title);
    composer().placeholder = t('Ask about these meetings…');
    renderResearchControls();
    refreshThreads();
  }

  function bindControls() {
    byId('discover-new-thread').addEventListener('click', newChat);
    byId('discover-scope-note-clear').addEventListener('click', discoverSearchEverything);
    byId('discover-submit').addEventListener('click', sendComposer);
    byId('discover-cancel').addEventListener('click', cancelResearch);
    scopeSelect().addEventListener('change', renderResearchControls);
    const field = composer();
    field.addEventListener('input', fitDiscoverQuestion);
    field.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.shiftKey) return;
      // An input method choosing a candidate owns this Enter.
      if (event.isComposing || event.keyCode === 229) return;
      event.preventDefault();
      sendComposer();
    });
    byId('discover-feedback-form').addEventListener('submit', (event) => {
      event.preventDefault();
      sendFeedback();
    });
    byId('discover-feedback-cancel').addEventListener('click', closeFeedback);
    byId('discover-feedback-copy').addEventListener('click', copyFeedback);
    dialog().addEventListener('cancel', (event) => {
      if (feedback.pending) event.preventDefault();
    });
    dialog().addEventListener('close', onFeedbackClosed);
  }

  function start() {
    page.pins = parsePins(readStored(PINNED_KEY));
    page.chatKey = newChatKey();
    bindControls();
    renderResearch();
    listen('corvalune://discover', onDiscoverEvent).catch(commandError('Discover'));
    const since = eventSerial;
    const serial = page.serial;
    // The latest conversation, as it was left.
    invoke('discover_thread', { runId: null }).then((answer) => {
      if (serial !== page.serial) return;
      showConversation(asList(answer).filter(isRunView).map((run) => freshest(run, since)));
    }, commandError('Discover'));
    refreshResearchState();
    refreshThreads();
  }

  app.define('discover', {
    start,
    openChats,
    openChatAbout,
    renderResearch,
    renderResearchControls,
    renderResearchAnswer,
    refreshThreads,
    refreshResearchState,
    submitQuestion,
    dockConversation,
    undockConversation,
    setMeetingScope,
    retitleScope,
    newestRunId,
    askedDocumentIds,
    restoreDiscoverScopeFromRun,
    discoverSameSessionIds,
    openDiscoverFeedback,
    openMeetingTurnReport,
    openCitation,
    returnToConversation,
    fitDiscoverQuestion,
    discoverSearchEverything,
    openModelSettings,
    modelMissing,
    // Pure pieces, for the tests.
    model: Object.freeze({
      parsePins, discoverPhaseLabel, mergeRunInto, runBelongs, discoverContextTransition, numberedAnswer, passageGroups,
      railOrder, recentChats, upsertThreadEntry, scopeFromRun, feedbackLines, feedbackReportText,
    }),
  });
})();
