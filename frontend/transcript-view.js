// The main page's view of one saved recording inside the Meetings tab: the sticky back bar (the way
// back, the name editable in place, the date, Find, More actions and the Summary / Transcript tabs),
// the labels row, and the Transcript panel with every stored row joined into paragraphs. Corrections
// happen here: a paragraph edited in place, a speaker label renamed everywhere, a word replaced
// everywhere, labels added and removed. Every repaint after a correction goes through showSession
// again, which keeps the panel and the find text.
//
// Part of the main page's own script, split into files: it defines functions only, takes the page's
// helpers from CorvaluneApp, and adds its own part there as CorvaluneApp.transcriptView.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const {
    byId, t, el, button, icon, invoke, asList, reportCommandError, commandError, writeClipboard, switchTab,
    state, nextHistorySerial, isCurrentHistorySerial, PARAGRAPH_LOCAL_LABEL,
  } = app;

  // The first page holds a screen of rows with room to spare, so a long recording shows at once; the
  // rest is read in the largest pages the host gives.
  const TRANSCRIPT_FIRST_PAGE_ROWS = 120;
  const TRANSCRIPT_PAGE_ROWS = 2000;
  const HIDDEN_FRAME_WAIT_MS = 100;
  const MAX_SESSION_LABELS = 12;
  const MAX_LABEL_CHARS = 40;
  const MAX_TITLE_CHARS = 120;
  const MAX_SPEAKER_CHARS = 60;
  const COPIED_STATE_MS = 1500;
  const EDITOR_MAX_PX = 360;
  // Where nothing hovers, the pencil of every paragraph shows.
  const noHover = window.matchMedia ? window.matchMedia('(hover: none)') : { matches: false };
  const BOUND_REFERENCE = /\s?\[#\d+(?:\s*,\s*#\d+)*\]/g;

  let transcriptEditNotice = '';
  let selectedPanel = 'summary';
  let openSummaryText = '';
  let copiedTimer = null;
  // The open recording's paragraphs and the window that shows the stretch of them near the viewport.
  let openParagraphs = [];
  let openWindow = null;
  let openFinder = null;
  let pendingPlace = null;
  let summaryTarget = null;
  // The paragraph editors open in the shown recording, by the paragraph's first row id: {area, text,
  // start, end, focused}. A repaint builds the paragraph anew (the rest of a long recording arriving,
  // a correction elsewhere, the indexer's news), and its editor comes back with what was typed.
  const openEditors = new Map();
  // Each built paragraph's way to size its open editor's field, which needs the field in the document.
  const editorGrowers = new WeakMap();

  const timeline = () => app.timeline;
  const body = () => document.body;

  const ICONS = {
    back: ['M15 5l-7 7 7 7'],
    pencil: ['M4 20h4L19 9l-4-4L4 16v4zM13.5 6.5l4 4'],
    sheets: ['M8 8h11v12H8z', 'M5 16V4h11'],
    check: ['M5 12l5 5 9-10'],
    find: ['M10.5 4a6.5 6.5 0 1 1 0 13a6.5 6.5 0 0 1 0-13zM15.5 15.5L20 20'],
  };

  // Where a recording was opened from, when another view opened it: {kind, back} with kind one of
  // "discover-draft", "discover-answer", "action-item", "people". A search origin is the Meetings
  // library's own (state.searchReturn).
  function setTranscriptOrigin(origin) {
    state.transcriptOrigin = origin && typeof origin === 'object' ? origin : null;
  }

  // --- Moments ---

  function spanOf(row) {
    const start = typeof row.start_ms === 'number' && Number.isFinite(row.start_ms) ? row.start_ms : 0;
    const end = typeof row.end_ms === 'number' && Number.isFinite(row.end_ms) ? row.end_ms : start;
    return { start, end };
  }

  // The first row whose span covers the moment (or the last, when `last` is set), else the one whose
  // start is nearest, the first of equals; null for no rows.
  function rowAtMoment(rows, ms, last = false) {
    let covering = null;
    let nearest = null;
    let nearestDistance = Infinity;
    for (const row of rows) {
      const { start, end } = spanOf(row);
      if (start <= ms && ms <= end) {
        if (!last) return row;
        covering = row;
      }
      const distance = Math.abs(start - ms);
      if (distance < nearestDistance) {
        nearest = row;
        nearestDistance = distance;
      }
    }
    return covering || nearest;
  }

  // The paragraph of the open recording at a moment, as its index; -1 for none.
  function paragraphAtMoment(ms, last = false) {
    const target = rowAtMoment(openParagraphs, ms, last);
    return target ? openParagraphs.indexOf(target) : -1;
  }

  function revealTranscriptRow(ms) {
    selectMeetingPanel('transcript');
    const index = paragraphAtMoment(ms);
    if (index < 0 || !openWindow) return;
    const element = openWindow.reveal(index);
    if (!element) return;
    for (const marked of document.querySelectorAll('.summary-target')) marked.classList.remove('summary-target');
    if (summaryTarget) summaryTarget.classList.remove('summary-target');
    summaryTarget = element;
    element.classList.add('summary-target');
    element.scrollIntoView({ block: 'center', behavior: app.reducedMotion() ? 'auto' : 'smooth' });
  }

  // --- Opening a recording ---

  // Every row of the recording, a page at a time. `onFirstPage` (optional) hears the first page when
  // more are to come, so a long recording can be shown while the rest is read; the rest is asked for
  // once what it answers has been painted, so reading a large page never holds up that first frame.
  function loadHistoryTranscript(id, serial, onFirstPage) {
    const rows = [];
    const next = () => {
      const limit = rows.length ? TRANSCRIPT_PAGE_ROWS : TRANSCRIPT_FIRST_PAGE_ROWS;
      return invoke('session_transcript', { sessionId: id, limit, offset: rows.length }).then((answer) => {
        if (!isCurrentHistorySerial(serial)) return [];
        const page = asList(answer);
        rows.push(...page);
        if (page.length < limit) return rows;
        if (rows.length === page.length && typeof onFirstPage === 'function') {
          return Promise.resolve(onFirstPage(rows.slice())).then(afterNextFrame, afterNextFrame).then(next);
        }
        return next();
      });
    };
    return next();
  }

  // The rows around a moment, as many as a first page with half of them before it, so a recording opened at
  // a moment (a search hit) shows that place before the rest is read.
  function loadAroundMoment(id, serial, moment) {
    return invoke('session_transcript_position', { sessionId: id, atMs: Math.round(moment) }).then((position) => {
      const before = position && Number.isFinite(position.offset) ? position.offset : 0;
      const offset = Math.max(0, before - TRANSCRIPT_FIRST_PAGE_ROWS / 2);
      return invoke('session_transcript', { sessionId: id, limit: TRANSCRIPT_FIRST_PAGE_ROWS, offset });
    }).then((answer) => (isCurrentHistorySerial(serial) ? asList(answer) : []));
  }

  // After the next frame; a page that draws no frames (a hidden window) waits a moment instead.
  function afterNextFrame() {
    return new Promise((resolve) => {
      window.requestAnimationFrame(() => window.setTimeout(resolve, 0));
      window.setTimeout(resolve, HIDDEN_FRAME_WAIT_MS);
    });
  }

  function showSession(id, title, moment = null, startedText = '', highlightQuery = '', initialPanel = '') {
    // The docked chat lives in the page about to be replaced: it goes back to Chats first.
    if (app.meetingChat) app.meetingChat.undockMeetingConversation();
    body().classList.remove('meeting-search');
    const sameOpen = state.openSession === id;
    const hasMoment = typeof moment === 'number' && Number.isFinite(moment);
    let panel = 'summary';
    if (initialPanel === 'summary' || initialPanel === 'transcript') panel = initialPanel;
    else if (hasMoment) panel = 'transcript';
    else if (sameOpen && selectedPanel === 'transcript') panel = 'transcript';
    const findField = byId('transcript-find-input');
    const carriedFind = sameOpen && findField ? findField.value : '';
    // A repaint of the same recording (after a correction) returns to the same reading place.
    const place = sameOpen && openWindow && !hasMoment ? openWindow.anchor() : null;
    if (sameOpen) captureEditors();
    else openEditors.clear();

    state.openSession = id;
    body().classList.add('history-detail');
    const serial = nextHistorySerial();
    const history = byId('history');
    const loading = el('p', t('Loading meeting…'), 'hit-time history-note');
    loading.setAttribute('role', 'status');
    history.replaceChildren(loading);

    const view = {
      id, title, moment: hasMoment ? moment : null, startedText, highlightQuery, panel, carriedFind, serial, place,
    };
    // A recording longer than one page is painted from its first page while the rest is read, then
    // completed in place. One opened at a moment is painted first from the rows around the moment, with
    // the moment revealed, and painted whole (the moment revealed again) once every row is read. What is
    // shown first is asked for first: the host answers in order.
    let earlyPaint = Promise.resolve(false);
    let companions = null;
    const around = hasMoment ? loadAroundMoment(id, serial, moment).catch(() => []) : null;
    const readAll = () => loadHistoryTranscript(id, serial, hasMoment ? null : (firstRows) => {
      earlyPaint = companions.then(([savedSummary, savedLabels]) => {
        if (!isCurrentHistorySerial(serial)) return false;
        paintSession(view, firstRows, savedSummary, savedLabels, { more: true });
        return true;
      });
      return earlyPaint;
    });
    // A missing or unreadable summary never hides the transcript.
    const summary = invoke('saved_session_summary', { sessionId: id }).catch(() => null);
    const labels = invoke('session_labels', { sessionId: id }).then(asList, () => []);
    companions = Promise.all([summary, labels]);
    let transcript;
    if (around) {
      earlyPaint = Promise.all([around, companions]).then(([rows, [savedSummary, savedLabels]]) => {
        if (!isCurrentHistorySerial(serial) || !rows.length) return false;
        paintSession(view, rows, savedSummary, savedLabels, { more: true, fromStart: false });
        return true;
      });
      transcript = earlyPaint.then(afterNextFrame, afterNextFrame).then(readAll);
    } else {
      transcript = readAll();
    }
    return Promise.all([transcript, summary, labels]).then(([rows, savedSummary, savedLabels]) => earlyPaint.then((painted) => {
      if (!isCurrentHistorySerial(serial)) return;
      if (painted && !hasMoment) {
        completeSession(rows);
      } else {
        // What was typed into an editor of the rows shown first comes back in the whole recording.
        if (painted) captureEditors();
        paintSession(view, rows, savedSummary, savedLabels);
      }
    }), () => {
      if (!isCurrentHistorySerial(serial)) return;
      const note = el('p', t('The meeting could not be loaded. Try again.'), 'history-note');
      const retry = button(t('Retry'), 'ghost');
      retry.addEventListener('click', () => showSession(id, title, moment, startedText, highlightQuery, panel));
      const back = button(t('← Meetings'), 'ghost');
      back.addEventListener('click', () => app.meetings.showSessions());
      history.replaceChildren(note, retry, back);
    });
  }

  // `more`: rows are still being read (the panel says it is busy until they are in); `fromStart`: the rows
  // begin with the recording's first.
  function paintSession(view, rows, savedSummary, labels, { more = false, fromStart = true } = {}) {
    const model = timeline();
    const history = byId('history');
    if (app.meetingChat) app.meetingChat.undockMeetingConversation();
    history.replaceChildren();
    const paragraphs = model.coalescedUtterances(model.withCrossSourceOverlap(rows));
    openSummaryText = savedSummary && typeof savedSummary.text === 'string' ? savedSummary.text : '';
    let startedText = view.startedText;
    // Rows from the middle of a recording do not tell when it started.
    if (!startedText && fromStart && rows.length && typeof rows[0].ts === 'number') {
      startedText = app.meetings.startText(rows[0].ts);
    }
    const reload = () => showSession(view.id, view.title, null, startedText, view.highlightQuery, selectedPanel);

    const bar = backBar(view, startedText, reload);
    const labelsRow = el('div', null, 'meeting-labels-row');
    const contentActions = el('div', null, 'meeting-content-actions');
    const editSummary = button(t('Edit summary'), 'ghost meeting-edit-summary');
    editSummary.addEventListener('click', () => editSavedSummary(view.id, rows));
    const copy = button(null, 'icon-button transcript-copy meeting-content-copy');
    copy.addEventListener('click', () => copyPanel(copy, openParagraphs));
    const copyNote = el('span', '', 'hit-time meeting-copy-note');
    copyNote.setAttribute('role', 'status');
    copyNote.setAttribute('aria-live', 'polite');
    contentActions.append(copyNote, editSummary, copy);
    labelsRow.append(sessionLabelsBar(view.id, labels), contentActions);

    const summaryPanel = el('section', null, 'meeting-panel');
    summaryPanel.id = 'meeting-panel-summary';
    summaryPanel.setAttribute('role', 'tabpanel');
    summaryPanel.setAttribute('aria-labelledby', 'meeting-tab-summary');
    const transcriptPanel = el('section', null, 'meeting-panel');
    transcriptPanel.id = 'meeting-panel-transcript';
    transcriptPanel.setAttribute('role', 'tabpanel');
    transcriptPanel.setAttribute('aria-labelledby', 'meeting-tab-transcript');
    if (more) transcriptPanel.setAttribute('aria-busy', 'true');
    const lostNotice = el('p', '', 'transcript-lost-notice');
    lostNotice.setAttribute('role', 'status');
    lostNotice.hidden = true;
    const searchNotice = el('p', '', 'transcript-search-notice');
    searchNotice.setAttribute('role', 'status');
    searchNotice.hidden = true;
    history.append(bar, lostNotice, searchNotice, labelsRow, summaryPanel, transcriptPanel);
    showLostLines(view, lostNotice);
    showSearchState(view, searchNotice);
    app.savedSummary.renderSavedSessionSummary(savedSummary, bar, rows);
    if (app.workflows) app.workflows.renderMeetingPanel(view.id);
    if (transcriptEditNotice) {
      const notice = el('p', transcriptEditNotice, 'transcript-edit-notice');
      notice.setAttribute('role', 'status');
      transcriptPanel.after(notice);
      transcriptEditNotice = '';
    }

    let finder = null;
    paintParagraphs(transcriptPanel, view, paragraphs, reload, (index, item) => {
      if (finder) finder.paint(index, item.querySelector('.paragraph-text'));
      const grow = editorGrowers.get(item);
      if (grow) grow();
    });
    const paragraphTextOf = (item) => (item ? item.querySelector('.paragraph-text') : null);
    finder = openFinder = app.transcriptFind.mount({
      host: bar,
      texts: paragraphs.map((paragraph) => paragraph.text),
      shown: () => (openWindow ? openWindow.shown().map(([index, item]) => [index, paragraphTextOf(item)]) : []),
      reveal: (index) => (openWindow ? paragraphTextOf(openWindow.reveal(index)) : null),
      t,
      initialQuery: view.carriedFind,
      onChange: () => {},
    });
    const findBar = finder.input.closest('.transcript-find');
    findBar.hidden = !view.carriedFind.trim();
    const findToggle = bar.querySelector('.meeting-find-toggle');
    findToggle.setAttribute('aria-expanded', findBar.hidden ? 'false' : 'true');
    finder.input.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || event.isComposing) return;
      event.preventDefault();
      findBar.hidden = true;
      findToggle.setAttribute('aria-expanded', 'false');
      findToggle.focus();
    });

    selectMeetingPanel(view.panel);
    if (app.meetingChat) app.meetingChat.dockMeetingConversation(view.id, view.title);
    if (!restoreEditorFocus()) bar.querySelector('.meeting-back').focus({ preventScroll: true });

    if (view.moment !== null) {
      const index = paragraphAtMoment(view.moment, true);
      const target = index >= 0 && openWindow ? openWindow.reveal(index) : null;
      if (target) {
        target.classList.add('search-relevant');
        window.requestAnimationFrame(() => target.scrollIntoView({ block: 'center' }));
      }
    } else if (view.place && openWindow) {
      // A place beyond the first page is returned to once the rest has been read.
      if (view.place.index < paragraphs.length) openWindow.restore(view.place);
      else pendingPlace = view.place;
    }
  }

  // Lines the recording lost before they could be saved (the disk refused them and the application
  // ended first): said above its content, with how many when that is known.
  // Asked once for an opened recording, however many times it is painted (first rows, then whole).
  function askOnce(view, name) {
    view.asked ??= {};
    view.asked[name] ??= invoke(name, { sessionId: view.id });
    return view.asked[name];
  }

  function showLostLines(view, notice) {
    askOnce(view, 'session_lost_lines').then((lost) => {
      if (!isCurrentHistorySerial(view.serial) || !lost || typeof lost !== 'object') return;
      const count = lost.lines;
      if (typeof count === 'number' && count <= 0) return;
      notice.textContent = typeof count !== 'number'
        ? t('Some transcript lines were lost before they could be saved.')
        : count === 1 ? t('1 transcript line was lost before it could be saved.')
          : t('{count} transcript lines were lost before they could be saved.', { count });
      notice.hidden = false;
    }, () => {});
  }

  // A recording whose stored text cannot be read is left out of search, alone: said on its page, with
  // which part of it is at fault, by the code the host gives.
  const UNSEARCHABLE = {
    title: () => t('The words of this recording could not be indexed for search: its title is not valid UTF-8.'),
    speaker_name: () => t('The words of this recording could not be indexed for search: a speaker name is not valid UTF-8.'),
    transcript_text: () => t('The words of this recording could not be indexed for search: the text of a transcript line is not valid UTF-8.'),
    transcript_line: () => t('The words of this recording could not be indexed for search: a transcript line is not valid UTF-8.'),
  };

  function showSearchState(view, notice) {
    askOnce(view, 'session_search_state').then((state) => {
      if (!isCurrentHistorySerial(view.serial) || !state || typeof state !== 'object' || !state.unreadable) return;
      const words = Object.hasOwn(UNSEARCHABLE, state.unreadable) ? UNSEARCHABLE[state.unreadable] : null;
      notice.textContent = words ? words() : t('The words of this recording could not be indexed for search.');
      notice.hidden = false;
    }, () => {});
  }

  // The rest of a recording painted from its first page: paragraphs from the first that differs (the
  // last one painted can grow by rows of the next page) are built again, and find covers them all.
  function completeSession(rows) {
    const model = timeline();
    const before = openParagraphs;
    const paragraphs = model.coalescedUtterances(model.withCrossSourceOverlap(rows));
    let same = 0;
    while (same < before.length && same < paragraphs.length && sameParagraph(before[same], paragraphs[same])) same += 1;
    openParagraphs = paragraphs;
    const panel = byId('meeting-panel-transcript');
    if (panel) panel.removeAttribute('aria-busy');
    if (!openWindow) return;
    captureEditors();
    openWindow.setCount(paragraphs.length);
    for (let index = same; index < before.length; index += 1) openWindow.invalidate(index);
    openWindow.update();
    if (openFinder) openFinder.setTexts(paragraphs.map((paragraph) => paragraph.text));
    if (pendingPlace) openWindow.restore(pendingPlace);
    pendingPlace = null;
    restoreEditorFocus();
  }

  // Reads each open editor's text, selection and focus from its field before a repaint takes it out;
  // a field out of the document (its paragraph scrolled away, or not built again yet) holds nothing newer.
  function captureEditors() {
    for (const draft of openEditors.values()) {
      if (!draft.area || !draft.area.isConnected) continue;
      draft.text = draft.area.value;
      draft.start = draft.area.selectionStart;
      draft.end = draft.area.selectionEnd;
      draft.focused = document.activeElement === draft.area;
    }
  }

  // Gives the focus back to the editor that held it before the repaint, when its paragraph is in the
  // document again; true when it did.
  function restoreEditorFocus() {
    for (const draft of openEditors.values()) {
      if (!draft.focused || !draft.area || !draft.area.isConnected) continue;
      draft.focused = false;
      draft.area.focus({ preventScroll: true });
      draft.area.setSelectionRange(draft.start, draft.end);
      return true;
    }
    return false;
  }

  function sameParagraph(a, b) {
    return a.text === b.text && a.speaker === b.speaker && a.source === b.source && a.ts === b.ts
      && a.start_ms === b.start_ms && a.end_ms === b.end_ms && a._crossSourceOverlap === b._crossSourceOverlap
      && asList(a._rowIds).join('\n') === asList(b._rowIds).join('\n');
  }

  // The paragraphs in a window that keeps only the stretch near the viewport in the document, so a
  // recording of any length opens, scrolls and is searched at the same speed.
  function paintParagraphs(panel, view, paragraphs, reload, onAttach) {
    if (openWindow) openWindow.destroy();
    openWindow = null;
    openParagraphs = paragraphs;
    summaryTarget = null;
    pendingPlace = null;
    if (!paragraphs.length) {
      panel.append(el('p', t('This session has no transcript paragraphs.'), 'hit-time history-note'));
      return;
    }
    // Paragraphs are stamped with their time of day; when two would read the same (a short meeting,
    // several lines a minute) the seconds are shown too, so the stamps tell the lines apart.
    const minutes = paragraphs.map((paragraph) => (typeof paragraph.ts === 'number' && Number.isFinite(paragraph.ts)
      ? app.timeText(paragraph.ts * 1000) : null)).filter((text) => text !== null);
    const seconds = new Set(minutes).size < minutes.length;
    const build = (index) => {
      const paragraph = openParagraphs[index];
      const speaker = paragraph.speaker;
      const nameable = paragraph.source !== 'microphone' && speaker !== null && speaker !== undefined
        && !(typeof speaker === 'string' && PARAGRAPH_LOCAL_LABEL.test(speaker));
      const time = typeof paragraph.ts === 'number' && Number.isFinite(paragraph.ts)
        ? app.timeText(paragraph.ts * 1000, { seconds })
        : '';
      const item = app.paragraphs.utteranceItem(paragraph.source, speaker, paragraph.text, time,
        nameable ? (label) => renameSavedSpeaker(view.id, label, reload) : null,
        false, paragraph._crossSourceOverlap === true, view.highlightQuery);
      const { start, end } = spanOf(paragraph);
      item.dataset.startMs = String(start);
      item.dataset.endMs = String(end);
      if (asList(paragraph._rowIds).length) attachParagraphEditor(item, view.id, paragraph, reload);
      return item;
    };
    openWindow = app.paragraphWindow.mount({
      panel,
      scroller: byId('scroll'),
      count: paragraphs.length,
      build,
      onAttach,
      // An open editor, or the mark of a moment, stays with its paragraph however far it scrolls away.
      keep: (item) => item.classList.contains('search-relevant') || item.classList.contains('summary-target')
        || item.querySelector('.transcript-editor') !== null,
    });
  }

  // --- Back bar ---

  function backLabel() {
    const origin = state.transcriptOrigin;
    const kind = origin ? origin.kind : null;
    if (kind === 'discover-draft') return t('← Back to Chats');
    if (kind === 'discover-answer') return t('← Back to the answer');
    if (kind === 'action-item') return t('← Back to Follow-ups');
    if (state.searchReturn) return t('← Back to results');
    if (kind === 'people') return t('Back to People');
    return t('← All meetings');
  }

  function goBack() {
    const origin = state.transcriptOrigin;
    if (origin && origin.kind !== 'people' && typeof origin.back === 'function') {
      state.transcriptOrigin = null;
      origin.back();
    } else if (state.searchReturn) {
      app.meetings.returnToSearchResults();
    } else if (origin && typeof origin.back === 'function') {
      state.transcriptOrigin = null;
      origin.back();
    } else {
      app.meetings.showSessions();
    }
  }

  // The recording whose header is shown, so a title written later (by the summary) can replace its name.
  let shownView = null;

  function showTitle(id, title) {
    if (!shownView || shownView.id !== id || typeof title !== 'string' || !title.trim() || title === shownView.title) return;
    shownView.title = title;
    const header = document.querySelector('#history .transcript-title');
    if (header) header.textContent = title;
    if (app.meetingChat) app.meetingChat.retitle(id, title);
  }

  function backBar(view, startedText, reload) {
    shownView = view;
    const bar = el('div', null, 'transcript-backbar');
    const nav = el('div', null, 'transcript-nav');
    const label = backLabel();
    const back = button(null, 'icon-button meeting-back');
    const name = label.replace(/^←\s*/, '');
    back.title = name;
    back.setAttribute('aria-label', name);
    back.append(icon(ICONS.back));
    back.addEventListener('click', goBack);
    nav.append(back);
    const kind = state.transcriptOrigin ? state.transcriptOrigin.kind : null;
    if (kind === 'discover-answer' || kind === 'action-item') {
      const all = button(t('All meetings'), 'ghost meeting-all-sessions');
      all.addEventListener('click', () => app.meetings.showSessions());
      nav.append(all);
    }

    const identity = el('div', null, 'transcript-identity');
    const title = button(view.title, 'transcript-title');
    title.title = t('Rename this recording');
    title.setAttribute('aria-label', t('Rename this recording'));
    title.addEventListener('click', () => renameOnPage(view, title, startedText));
    identity.append(title, el('span', startedText, 'transcript-date'));
    nav.append(identity);

    const actions = el('div', null, 'meeting-header-actions');
    const findToggle = button(null, 'icon-button meeting-find-toggle');
    findToggle.title = t('Find in this transcript');
    findToggle.setAttribute('aria-label', findToggle.title);
    findToggle.setAttribute('aria-expanded', 'false');
    findToggle.append(icon(ICONS.find));
    findToggle.addEventListener('click', () => {
      const findBar = bar.querySelector('.transcript-find');
      if (!findBar) return;
      if (findBar.hidden) {
        openTranscriptFind();
      } else {
        findBar.hidden = true;
        findToggle.setAttribute('aria-expanded', 'false');
      }
    });
    actions.append(findToggle, moreMenu(view, reload));
    nav.append(actions);

    const tabs = el('div', null, 'meeting-tabs');
    tabs.setAttribute('role', 'tablist');
    tabs.setAttribute('aria-label', t('Meeting view'));
    for (const [panel, text] of [['summary', t('Summary')], ['transcript', t('Transcript')]]) {
      const tab = button(text, 'meeting-tab');
      tab.id = `meeting-tab-${panel}`;
      tab.setAttribute('role', 'tab');
      tab.setAttribute('aria-controls', `meeting-panel-${panel}`);
      tab.addEventListener('click', () => selectMeetingPanel(panel));
      tab.addEventListener('keydown', (event) => {
        let next = null;
        if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') next = panel === 'summary' ? 'transcript' : 'summary';
        else if (event.key === 'Home') next = 'summary';
        else if (event.key === 'End') next = 'transcript';
        if (!next) return;
        event.preventDefault();
        selectMeetingPanel(next);
        byId(`meeting-tab-${next}`).focus();
      });
      tabs.append(tab);
    }
    bar.append(nav, tabs);
    return bar;
  }

  function moreMenu(view, reload) {
    const wrap = el('div', null, 'meeting-more transcript-tools');
    const toggle = button('⋯', 'icon-button meeting-more-button');
    toggle.title = t('More actions');
    toggle.setAttribute('aria-label', t('More actions'));
    toggle.setAttribute('aria-haspopup', 'true');
    toggle.setAttribute('aria-expanded', 'false');
    const menu = el('div', null, 'popover meeting-more-menu');
    menu.hidden = true;
    const replace = button(t('Replace text'), 'meeting-replace');
    replace.title = t('Replace a word or phrase everywhere in this recording');
    menu.append(replace);
    const close = (focusToggle) => {
      menu.hidden = true;
      toggle.setAttribute('aria-expanded', 'false');
      if (focusToggle) toggle.focus();
    };
    toggle.addEventListener('click', () => {
      if (!menu.hidden) {
        close(false);
        return;
      }
      menu.hidden = false;
      toggle.setAttribute('aria-expanded', 'true');
      replace.focus();
    });
    wrap.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || menu.hidden) return;
      event.preventDefault();
      event.stopPropagation();
      close(true);
    });
    wrap.addEventListener('focusout', (event) => {
      if (!wrap.contains(event.relatedTarget)) close(false);
    });
    replace.addEventListener('click', () => {
      close(false);
      replaceText(view.id, reload);
    });
    wrap.append(toggle, menu);
    return wrap;
  }

  function openTranscriptFind() {
    const findBar = document.querySelector('.transcript-backbar .transcript-find');
    if (!findBar) return;
    selectMeetingPanel('transcript');
    findBar.hidden = false;
    const toggle = document.querySelector('.meeting-find-toggle');
    if (toggle) toggle.setAttribute('aria-expanded', 'true');
    const input = byId('transcript-find-input');
    input.focus();
    input.select();
  }

  function renameOnPage(view, titleButton, startedText) {
    const input = el('input', null, 'transcript-title-input');
    input.type = 'text';
    input.maxLength = MAX_TITLE_CHARS;
    input.value = view.title;
    input.setAttribute('aria-label', t('Rename this recording'));
    const message = el('span', '', 'field-message');
    message.setAttribute('role', 'alert');
    let settled = false;
    const restore = () => {
      settled = true;
      input.replaceWith(titleButton);
      message.remove();
    };
    const save = () => {
      if (settled || input.disabled) return;
      const wanted = input.value.trim();
      if (!wanted) {
        message.textContent = t('A session name cannot be empty.');
        return;
      }
      if (wanted === view.title) {
        restore();
        return;
      }
      input.disabled = true;
      invoke('rename_session', { sessionId: view.id, title: wanted }).then(() => {
        if (app.meetingBriefings) app.meetingBriefings.controller.recheck();
        settled = true;
        if (isCurrentHistorySerial(view.serial)) showSession(view.id, wanted, null, startedText, view.highlightQuery, selectedPanel);
      }, (error) => {
        input.disabled = false;
        reportCommandError('Rename', error);
        input.focus();
      });
    };
    input.addEventListener('input', () => {
      message.textContent = '';
    });
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        save();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        restore();
        titleButton.focus();
      }
    });
    input.addEventListener('blur', save);
    titleButton.replaceWith(input);
    input.after(message);
    input.focus();
    input.select();
  }

  // --- Panels, summary and copying ---

  function setTranscriptCopyState(copyButton, copied, summary) {
    const label = copied ? t('Copied') : (summary ? t('Copy summary') : t('Copy transcript'));
    copyButton.title = label;
    copyButton.setAttribute('aria-label', label);
    copyButton.replaceChildren(icon(copied ? ICONS.check : ICONS.sheets));
    copyButton.classList.toggle('copied', copied);
  }

  function selectMeetingPanel(panel) {
    const chosen = panel === 'transcript' ? 'transcript' : 'summary';
    selectedPanel = chosen;
    body().classList.toggle('meeting-transcript', chosen === 'transcript');
    const editSummary = document.querySelector('.meeting-edit-summary');
    if (editSummary) editSummary.hidden = chosen !== 'summary';
    const copy = document.querySelector('.meeting-content-copy');
    if (copy) {
      copy.disabled = false;
      if (copiedTimer !== null) window.clearTimeout(copiedTimer);
      copiedTimer = null;
      setTranscriptCopyState(copy, false, chosen === 'summary');
    }
    for (const name of ['summary', 'transcript']) {
      const tab = byId(`meeting-tab-${name}`);
      const section = byId(`meeting-panel-${name}`);
      if (tab) {
        tab.setAttribute('aria-selected', name === chosen ? 'true' : 'false');
        tab.tabIndex = name === chosen ? 0 : -1;
      }
      if (section) section.hidden = name !== chosen;
    }
    // The window fills in the stretch it could not measure while its panel was hidden.
    if (chosen === 'transcript' && openWindow) openWindow.update();
  }

  function copyPanel(copyButton, paragraphs) {
    const summary = selectedPanel === 'summary';
    const text = summary
      ? openSummaryText.replace(BOUND_REFERENCE, '').trim()
      : timeline().transcriptClipboardText(paragraphs, (row) => app.paragraphs.sourceSpeakerName(row.source, row.speaker));
    const note = document.querySelector('.meeting-copy-note');
    if (!text) {
      if (note) note.textContent = t('Nothing to copy yet.');
      return;
    }
    if (note) note.textContent = '';
    writeClipboard(text).then(() => {
      setTranscriptCopyState(copyButton, true, summary);
      if (copiedTimer !== null) window.clearTimeout(copiedTimer);
      copiedTimer = window.setTimeout(() => {
        copiedTimer = null;
        setTranscriptCopyState(copyButton, false, selectedPanel === 'summary');
      }, COPIED_STATE_MS);
    }, commandError(summary ? 'Copy summary' : 'Copy transcript'));
  }

  function editSavedSummary(id, rows) {
    invoke('saved_session_summary', { sessionId: id }).then((view) => {
      if (state.openSession !== id) return;
      selectMeetingPanel('summary');
      app.savedSummary.editMeetingSummary(view, rows);
    }, commandError('Summary'));
  }

  // --- Labels ---

  function sessionLabelsBar(id, labels) {
    const bar = el('div', null, 'session-labels-bar');
    let current = asList(labels).filter((label) => typeof label === 'string');
    let saving = false;

    const save = (next) => {
      saving = true;
      paint();
      invoke('set_session_labels', { sessionId: id, labels: next }).then((answer) => {
        current = asList(answer).filter((label) => typeof label === 'string');
      }, commandError('Labels')).finally(() => {
        saving = false;
        paint();
      });
    };

    const add = () => {
      let list = byId('session-label-suggestions');
      if (!list) {
        list = el('datalist');
        list.id = 'session-label-suggestions';
        document.body.append(list);
      }
      const carried = current.map((label) => label.toLocaleLowerCase());
      invoke('session_label_counts').then(asList, () => []).then((counts) => {
        list.replaceChildren(...counts
          .filter((entry) => entry && typeof entry.label === 'string' && !carried.includes(entry.label.toLocaleLowerCase()))
          .map((entry) => {
            const option = el('option');
            option.value = entry.label;
            return option;
          }));
        const input = byId('name-input');
        input.setAttribute('list', list.id);
        return app.paragraphs.askForName({
          title: t('Add a label'),
          hint: t('A label groups recordings in Meetings, such as a customer, a project or where it was recorded.'),
          value: '',
          maxLength: MAX_LABEL_CHARS,
        }).finally(() => input.removeAttribute('list'));
      }).then((answer) => {
        if (!answer) return;
        const label = answer.name.replace(/\s+/g, ' ').trim();
        if (!label) {
          reportCommandError('Labels', t('A label cannot be empty.'));
          return;
        }
        if (current.some((carriedLabel) => carriedLabel.toLocaleLowerCase() === label.toLocaleLowerCase())) return;
        save(current.concat([label]));
      });
    };

    function paint() {
      bar.replaceChildren();
      for (const label of current) {
        const chip = el('span', null, 'session-label-chip');
        const remove = button('×', 'session-label-remove');
        remove.title = t('Remove the label {label}', { label });
        remove.setAttribute('aria-label', remove.title);
        remove.disabled = saving;
        remove.addEventListener('click', () => save(current.filter((other) => other !== label)));
        chip.append(el('span', label), remove);
        bar.append(chip);
      }
      const addButton = button(t('Add label'), 'ghost session-label-add');
      addButton.disabled = saving || current.length >= MAX_SESSION_LABELS;
      addButton.addEventListener('click', add);
      bar.append(addButton);
    }

    paint();
    return bar;
  }

  // --- Corrections ---

  function renameSavedSpeaker(id, speaker, reload) {
    app.paragraphs.askForName({
      title: t('Name {speaker}', { speaker: app.paragraphs.defaultSpeakerName(speaker) }),
      hint: t('This name will replace every matching speaker label in this saved recording.'),
      value: speaker,
      maxLength: MAX_SPEAKER_CHARS,
    }).then((answer) => {
      if (!answer) return;
      if (!answer.name) {
        reportCommandError('Name speaker', t('A speaker name cannot be empty.'));
        return;
      }
      invoke('rename_session_speaker', { sessionId: id, speaker, name: answer.name })
        .then(() => reload(), commandError('Name speaker'));
    });
  }

  function replaceText(id, reload) {
    app.paragraphs.askForReplacement().then((answer) => {
      if (!answer) return;
      if (!answer.find.trim() || !answer.replace.trim()) {
        reportCommandError('Replace text', t('Enter the text to find and its replacement.'));
        return;
      }
      invoke('replace_session_text', { sessionId: id, find: answer.find, replace: answer.replace }).then((changed) => {
        const count = typeof changed === 'number' ? changed : 0;
        transcriptEditNotice = count === 1 ? t('Replaced in 1 paragraph.') : t('Replaced in {count} paragraphs.', { count });
        return reload();
      }, commandError('Replace text'));
    });
  }

  // A correction in place, so the misheard words stay in view beside their neighbours. An editor
  // left open when the paragraph is built again opens again with what was typed.
  function attachParagraphEditor(item, id, paragraph, reload) {
    const text = item.querySelector('.paragraph-text');
    let labelRow = item.querySelector('.paragraph-label-row');
    if (!labelRow) {
      labelRow = el('div', null, 'paragraph-label-row');
      item.insertBefore(labelRow, text);
    }
    // The pencil shows while the pointer is over the paragraph or focus is inside it, so it is built
    // then: a long transcript builds paragraphs as fast as it scrolls, and most are never pointed at.
    let pencil = null;
    const addPencil = () => {
      if (pencil) return;
      pencil = button(null, 'icon-button paragraph-edit');
      pencil.title = t('Correct what this paragraph says');
      pencil.setAttribute('aria-label', pencil.title);
      pencil.append(icon(ICONS.pencil));
      pencil.addEventListener('click', () => openEditor(null));
      labelRow.append(pencil);
    };
    const key = String(asList(paragraph._rowIds)[0]);

    const openEditor = (kept) => {
      const editor = el('div', null, 'transcript-editor');
      const area = el('textarea');
      area.setAttribute('aria-label', t('Paragraph text'));
      area.value = kept ? kept.text : paragraph.text;
      const save = button(t('Save'), 'dialog-save');
      const cancel = button(t('Cancel'), 'ghost');
      const actions = el('div', null, 'dialog-actions');
      actions.append(cancel, save);
      editor.append(area, actions);
      addPencil();
      text.hidden = true;
      pencil.hidden = true;
      text.after(editor);
      const draft = kept || { text: area.value, start: area.value.length, end: area.value.length, focused: false };
      draft.area = area;
      openEditors.set(key, draft);
      const grow = () => {
        if (!area.isConnected) return;
        area.style.height = 'auto';
        area.style.height = `${Math.min(area.scrollHeight + 2, EDITOR_MAX_PX)}px`;
      };
      editorGrowers.set(item, grow);
      grow();
      area.addEventListener('input', () => {
        draft.text = area.value;
        grow();
      });
      if (!kept) {
        area.focus();
        area.setSelectionRange(area.value.length, area.value.length);
        area.scrollTop = 0;
      }

      const close = () => {
        if (openEditors.get(key) === draft) openEditors.delete(key);
        editorGrowers.delete(item);
        // The pencil takes the focus before the field goes: it shows only while something in its paragraph
        // holds the focus (or the pointer is over it), and a hidden one cannot take it.
        text.hidden = false;
        pencil.hidden = false;
        pencil.focus();
        editor.remove();
      };
      cancel.addEventListener('click', close);
      area.addEventListener('keydown', (event) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        event.stopPropagation();
        close();
      });
      save.addEventListener('click', () => {
        const wanted = area.value.trim();
        if (!wanted) {
          reportCommandError('Edit paragraph', t('A paragraph cannot be empty.'));
          return;
        }
        if (wanted === paragraph.text) {
          close();
          return;
        }
        save.disabled = true;
        invoke('edit_session_utterance', { sessionId: id, stableIds: paragraph._rowIds, text: wanted }).then(() => {
          if (openEditors.get(key) === draft) openEditors.delete(key);
          transcriptEditNotice = t('Paragraph updated. The summary will be written again.');
          return reload();
        }, (error) => {
          save.disabled = false;
          reportCommandError('Edit paragraph', error);
        });
      });
    };

    if (noHover.matches) addPencil();
    else {
      item.addEventListener('pointerenter', addPencil, { once: true });
      item.addEventListener('focusin', addPencil, { once: true });
      // A paragraph with nothing of its own to focus (the microphone's, with no speaker to name) takes the
      // focus itself, so a keyboard reaches its pencil too.
      if (!item.querySelector('button')) item.tabIndex = 0;
    }
    const kept = openEditors.get(key);
    if (kept) openEditor(kept);
  }

  // --- Start-up ---

  function startTranscriptView() {
    // A follow-up's "open the recording" request: Meetings, then the recording at that moment, with the
    // way back to the follow-up.
    window.addEventListener('corvalune:open-recording', (event) => {
      const detail = event && event.detail && typeof event.detail === 'object' ? event.detail : {};
      if (detail.sessionId === undefined || detail.sessionId === null) return;
      const suggestion = detail.suggestion;
      switchTab('history');
      setTranscriptOrigin({
        kind: 'action-item',
        back: () => window.dispatchEvent(new CustomEvent('corvalune:show-follow-ups', {
          detail: suggestion === undefined || suggestion === null ? undefined : { id: suggestion },
        })),
      });
      const startMs = typeof detail.startMs === 'number' && Number.isFinite(detail.startMs) ? detail.startMs : 0;
      showSession(detail.sessionId, typeof detail.title === 'string' && detail.title ? detail.title : t('Recording'), startMs);
    });
  }

  app.define('transcriptView', {
    showSession,
    selectMeetingPanel,
    showTitle,
    openTranscriptFind,
    startTranscriptView,
    revealTranscriptRow,
    rowAtMoment,
  });
})();
