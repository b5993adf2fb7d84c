// The main page's Meetings library: the saved recordings in `history` a page or a month at a time,
// narrowed by one label, with renaming and deleting in place; the import of an audio file; and the
// search over saved transcripts with its grouped results. Opening a recording hands over to the
// transcript view.
//
// Every list, search or transcript read carries the serial taken when it was asked (CorvaluneApp's
// history serial); an answer whose serial is no longer current is dropped, so a slow list never paints
// over a recording opened since.
//
// Part of the main page's own script, split into files: it defines functions only, takes the page's
// helpers from CorvaluneApp, and adds its own part there as CorvaluneApp.meetings.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const {
    byId, t, el, button, icon, invoke, translateHostText, hostErrorText, dateLocale, asList, reportCommandError,
    commandError, armedDeleteButton, readStored, writeStored, tabActive, switchTab, setSettingsGroup,
    revealSetting, state, nextHistorySerial, isCurrentHistorySerial, hasOwn,
  } = app;
  const { isolate } = app.i18n;

  const HISTORY_PAGE_SIZE = 30;
  // The host's largest page: a month is read in pages of this size until a short one arrives.
  const MONTH_PAGE_SIZE = 200;
  const SEARCH_PASSAGES_PER_RECORDING = 3;
  const SEARCH_HIT_LIMIT = 50;
  const SEARCH_TITLE_LIMIT = 500;
  const SEARCH_DELAY_MS = 200;
  const IMPORT_CARD_KEY = 'corvalune.import-card-dismissed';
  const IMPORT_ORIGIN_LABELS = { otter: 'Otter.ai', granola: 'Granola', fireflies: 'Fireflies.ai', zoom: 'Zoom' };

  let historyLabelFilter = null;
  let historyMonth = null; // {year, month}
  // Cursor of each older page shown: the start second and id of the last row of the page before it.
  let historyPageStarts = [];
  let historyPageKey = null;
  // What the last delete did, said above the list it changed until the list shows other meetings.
  let historyNotice = '';
  let historySearchRunning = false;
  let historySearchWaiting = null; // {query, serial}
  let searchTimer = null;
  let importPending = false;

  const timeline = () => app.timeline;
  const body = () => document.body;

  function sameLabel(a, b) {
    return String(a).toLocaleLowerCase() === String(b).toLocaleLowerCase();
  }

  // Starts as every screen writes a moment.
  function startText(startedAt) {
    if (typeof startedAt !== 'number' || !Number.isFinite(startedAt)) return '';
    return app.dateTimeText(startedAt * 1000);
  }

  function durationText(seconds) {
    if (seconds < 60) return t('Less than a minute');
    const minutes = Math.round(seconds / 60);
    if (minutes < 60) return t('{count} min', { count: minutes });
    return t('{hours} h {minutes} min', { hours: Math.floor(minutes / 60), minutes: minutes % 60 });
  }

  function importOriginName(origin) {
    return hasOwn(IMPORT_ORIGIN_LABELS, origin) ? IMPORT_ORIGIN_LABELS[origin] : t('another app');
  }

  // --- The list ---

  function leaveDetail() {
    if (app.meetingChat) app.meetingChat.undockMeetingConversation();
    body().classList.remove('meeting-transcript', 'meeting-search', 'history-detail');
    state.openSession = null;
    syncAudioImportRow();
    state.searchReturn = null;
    state.transcriptOrigin = null;
  }

  function monthWindow(month) {
    return {
      from: Math.floor(new Date(month.year, month.month - 1, 1).getTime() / 1000),
      until: Math.floor(new Date(month.year, month.month, 1).getTime() / 1000),
    };
  }

  // A month shows every recording it holds, read page after page on (start, id) so that none is
  // skipped where a page ends inside one second.
  async function readWholeMonth(label, bounds, serial) {
    const rows = [];
    let cursor = null;
    for (;;) {
      const page = asList(await invoke('recent_sessions', {
        limit: MONTH_PAGE_SIZE, label, before: cursor ? cursor.startedAt : null,
        beforeId: cursor ? cursor.id : null, from: bounds.from, until: bounds.until,
      }));
      rows.push(...page);
      if (page.length < MONTH_PAGE_SIZE || !isCurrentHistorySerial(serial)) return rows;
      const last = page[page.length - 1];
      cursor = { startedAt: last.started_at, id: last.id };
    }
  }

  function showSessions() {
    leaveDetail();
    // Recordings saved since the last look may be indexing, or indexed with a problem the page shows.
    if (app.mainWindow) app.mainWindow.readStorageState();
    const serial = nextHistorySerial();
    const label = historyLabelFilter;
    const month = historyMonth;
    const key = JSON.stringify([label, month]);
    if (key !== historyPageKey) {
      historyPageStarts = [];
      historyPageKey = key;
      historyNotice = '';
    }
    const cursor = !month && historyPageStarts.length ? historyPageStarts[historyPageStarts.length - 1] : null;
    const list = month
      ? readWholeMonth(label, monthWindow(month), serial)
      : invoke('recent_sessions', {
        limit: HISTORY_PAGE_SIZE, label, before: cursor ? cursor.startedAt : null,
        beforeId: cursor ? cursor.id : null, from: null, until: null,
      });
    const labelCounts = invoke('session_label_counts').then(asList, () => []);
    const monthCounts = invoke('session_months', { label }).then(asList, () => []);
    return Promise.all([list, labelCounts, monthCounts]).then(([rows, labels, months]) => {
      if (!isCurrentHistorySerial(serial)) return undefined;
      if (month && !months.some((entry) => entry.year === month.year && entry.month === month.month)) {
        historyMonth = null;
        return showSessions();
      }
      if (label && !labels.some((entry) => entry && sameLabel(entry.label, label))) {
        historyLabelFilter = null;
        return showSessions();
      }
      paintList(asList(rows), labels, months);
      return undefined;
    }, (error) => {
      if (!isCurrentHistorySerial(serial)) return;
      const history = byId('history');
      history.replaceChildren();
      const note = el('p', `${t('Saved meetings could not be loaded.')} ${hostErrorText(error)}`, 'history-note');
      const retry = button(t('Retry'), 'ghost');
      retry.addEventListener('click', () => showSessions());
      history.append(note, retry);
      syncAudioImportRow();
      reportCommandError('Saved sessions loading', error);
    });
  }

  function paintList(rows, labelCounts, monthCounts) {
    const history = byId('history');
    const parts = [historyBar(labelCounts, monthCounts)];
    if (historyNotice) {
      const notice = el('p', historyNotice, 'hit-time history-notice');
      notice.setAttribute('role', 'status');
      parts.push(notice);
    }
    const status = state.recording && state.recording.audio_import;
    if (status && typeof status === 'object') parts.push(importRow(status));
    if (!historyLabelFilter && rows.length < 3 && readStored(IMPORT_CARD_KEY) !== 'true') parts.push(connectedAppsCard());
    if (!rows.length) {
      parts.push(el('p', historyLabelFilter
        ? t('No recordings carry the label {label}.', { label: historyLabelFilter })
        : t('No saved meetings yet. Start transcription or import a recording.'), 'hit-time history-note'));
    } else {
      const monthFormat = new Intl.DateTimeFormat(dateLocale(), { month: 'long', year: 'numeric' });
      let lastMonth = null;
      for (const session of rows) {
        const started = new Date(session.started_at * 1000);
        const monthKey = `${started.getFullYear()}-${started.getMonth()}`;
        if (monthKey !== lastMonth) {
          parts.push(el('h3', monthFormat.format(started), 'history-month'));
          lastMonth = monthKey;
        }
        parts.push(sessionRow(session));
      }
      if (!historyMonth) {
        const pager = el('div', null, 'history-pager');
        if (historyPageStarts.length) {
          const newer = button(t('Newer recordings'), 'ghost');
          newer.addEventListener('click', () => turnPage(() => historyPageStarts.pop()));
          pager.append(newer);
        }
        if (rows.length === HISTORY_PAGE_SIZE) {
          const last = rows[rows.length - 1];
          const older = button(t('Older recordings'), 'ghost');
          older.addEventListener('click', () => turnPage(() => historyPageStarts.push({ startedAt: last.started_at, id: last.id })));
          pager.append(older);
        }
        if (pager.childNodes.length) parts.push(pager);
      }
    }
    history.replaceChildren(...parts);
  }

  function turnPage(move) {
    move();
    byId('scroll').scrollTop = 0;
    return showSessions();
  }

  function connectedAppsCard() {
    const card = el('div', null, 'import-card');
    card.append(el('p', t('Coming from Otter, Granola or Fireflies? Connect it, and its meetings arrive here labelled with its name.')));
    const open = button(t('Connected apps'), 'ghost');
    open.addEventListener('click', () => {
      const first = document.querySelector('.settings-group[data-group="connected-apps"] .card');
      if (first) {
        revealSetting(first, 'start');
      } else {
        setSettingsGroup('connected-apps');
        switchTab('settings');
      }
    });
    const later = button(t('Not now'), 'quiet-action');
    later.addEventListener('click', () => {
      writeStored(IMPORT_CARD_KEY, 'true');
      card.remove();
    });
    const actions = el('div', null, 'import-card-actions');
    actions.append(open, later);
    card.append(actions);
    return card;
  }

  // --- History bar: label and month filters, and the import button ---

  function historyBar(labelCounts, monthCounts) {
    const bar = el('div', null, 'history-bar');
    const labels = labelCounts.filter((entry) => entry && typeof entry.label === 'string');
    if (labels.length) {
      const group = el('div', null, 'history-label-filter');
      group.id = 'history-label-filter';
      group.setAttribute('role', 'group');
      group.setAttribute('aria-label', t('Show recordings with a label'));
      const choices = [[null, t('All')]].concat(labels.map((entry) => [entry.label,
        t('{label} ({count})', { label: entry.label, count: entry.count })]));
      for (const [label, text] of choices) {
        const choice = button(text, 'label-filter-option');
        const pressed = label === null ? !historyLabelFilter : Boolean(historyLabelFilter) && sameLabel(label, historyLabelFilter);
        choice.setAttribute('aria-pressed', pressed ? 'true' : 'false');
        choice.addEventListener('click', () => {
          historyLabelFilter = label;
          showSessions().then(() => {
            const again = Array.from(document.querySelectorAll('#history-label-filter button'))
              .find((candidate) => candidate.textContent === text);
            if (again) again.focus();
          });
        });
        group.append(choice);
      }
      bar.append(group);
    }
    const months = monthCounts.filter((entry) => entry && Number.isInteger(entry.year) && Number.isInteger(entry.month));
    if (months.length) {
      const select = el('select', null, 'history-month-filter');
      select.id = 'history-month-filter';
      select.setAttribute('aria-label', t('Show recordings from a month'));
      const newest = el('option', t('Newest first'));
      newest.value = '';
      select.append(newest);
      const monthName = new Intl.DateTimeFormat(dateLocale(), { month: 'long' });
      let group = null;
      for (const entry of months) {
        if (!group || group.dataset.year !== String(entry.year)) {
          group = el('optgroup');
          group.label = String(entry.year);
          group.dataset.year = String(entry.year);
          select.append(group);
        }
        const option = el('option', t('{label} ({count})', {
          label: monthName.format(new Date(entry.year, entry.month - 1, 1)), count: entry.count,
        }));
        option.value = `${entry.year}-${entry.month}`;
        group.append(option);
      }
      select.value = historyMonth ? `${historyMonth.year}-${historyMonth.month}` : '';
      select.addEventListener('change', () => {
        const match = /^(\d+)-(\d+)$/.exec(select.value);
        historyMonth = match ? { year: Number(match[1]), month: Number(match[2]) } : null;
        showSessions();
      });
      bar.append(select);
    }
    placeImportButton(true);
    return bar;
  }

  // The import button sits first among the section's heading actions whenever the platform can import
  // files; `fresh` replaces an earlier one (the list rebuilds it with the history bar).
  function placeImportButton(fresh) {
    const earlier = byId('history-import-audio');
    const supported = Boolean(state.recording && state.recording.audio_import_supported === true);
    if (earlier && (fresh || !supported)) earlier.remove();
    if (supported && (fresh || !earlier)) {
      const importButton = button(t('Import audio'), 'ghost');
      importButton.id = 'history-import-audio';
      importButton.title = t('Transcribe an audio file into a saved recording');
      importButton.addEventListener('click', () => {
        if (importPending) return;
        importPending = true;
        refreshImportButton();
        invoke('import_audio_file').catch(commandError('Import audio')).finally(() => {
          importPending = false;
          syncAudioImportRow();
          refreshImportButton();
        });
      });
      byId('meeting-section-actions').prepend(importButton);
    }
    refreshImportButton();
  }

  function refreshImportButton() {
    const importButton = byId('history-import-audio');
    if (!importButton) return;
    const s = state.recording || {};
    const status = s.audio_import && typeof s.audio_import === 'object' ? s.audio_import : null;
    importButton.disabled = importPending || Boolean(status && !status.error) || s.phase === 'listening' || s.finalizing === true;
  }

  // --- Recording rows ---

  function sessionRow(session) {
    const id = session.id;
    const row = el('div', null, 'utterance session');
    const main = el('div', null, 'session-main');
    main.setAttribute('role', 'button');
    main.tabIndex = 0;
    const titleLine = el('div', null, 'session-title-line');
    const title = el('span', session.title || t('Untitled recording'), 'session-title');
    const pencil = button(null, 'icon-button session-rename');
    pencil.title = t('Rename this recording');
    pencil.setAttribute('aria-label', pencil.title);
    pencil.append(icon(['M4 20h4L19 9l-4-4L4 16v4zM13.5 6.5l4 4']));
    titleLine.append(title, pencil);

    const when = startText(session.started_at);
    let timeLine = when;
    if (typeof session.ended_at === 'number') timeLine += ` · ${durationText(session.ended_at - session.started_at)}`;
    const labels = asList(session.labels).filter((label) => typeof label === 'string');
    if (typeof session.origin === 'string' && session.origin) {
      const app = importOriginName(session.origin);
      if (!labels.some((label) => sameLabel(label, app))) timeLine += ` · ${t('Imported from {app}', { app })}`;
    }
    const time = el('div', timeLine, 'hit-time');
    const count = Number.isFinite(session.utterances) ? session.utterances : 0;
    time.title = count === 1 ? t('1 transcript paragraph') : t('{count} transcript paragraphs', { count });
    main.append(titleLine, time);

    const attendees = asList(session.participants)
      .map((participant) => String(participant).split(' · ')[0].trim()).filter(Boolean);
    // The microphone's own label is the window's word for "me", as in the transcript.
    const names = attendees.length ? attendees : asList(session.speakers).filter((name) => typeof name === 'string' && name)
      .map((name) => (name === 'Me' ? t('Me') : name));
    if (names.length) main.append(el('div', t('With {names}', { names: names.map(isolate).join(', ') }), 'session-with'));

    // What the list said of the last deletion is done with once a recording is opened from it.
    const open = () => {
      historyNotice = '';
      return app.transcriptView.showSession(id, session.title || t('Untitled recording'), null, when);
    };
    main.addEventListener('click', (event) => {
      if (event.target.closest('input, .session-rename')) return;
      open();
    });
    main.addEventListener('keydown', (event) => {
      if (event.target !== main || (event.key !== 'Enter' && event.key !== ' ')) return;
      event.preventDefault();
      open();
    });
    pencil.addEventListener('click', (event) => {
      event.stopPropagation();
      renameInRow(session, title, pencil);
    });

    row.append(main);
    if (labels.length) {
      const chips = el('div', null, 'session-labels');
      for (const label of labels) {
        const chip = button(label, 'session-label');
        chip.title = t('Show recordings labelled {label}', { label });
        chip.addEventListener('click', () => {
          historyLabelFilter = label;
          showSessions();
        });
        chips.append(chip);
      }
      row.append(chips);
    }
    const remove = button(t('Delete'), 'ghost session-delete');
    armedDeleteButton(`session:${id}`, remove, () => {
      invoke('delete_session', { sessionId: id }).then(() => {
        historyNotice = t('Deleted “{title}”.', { title: session.title || t('Untitled recording') });
        return showSessions();
      }, commandError('Delete'));
    });
    row.append(remove);
    return row;
  }

  function renameInRow(session, title, pencil) {
    const input = el('input', null, 'session-title-input');
    input.type = 'text';
    input.maxLength = 120;
    input.value = session.title || '';
    input.setAttribute('aria-label', t('Rename this recording'));
    let settled = false;
    const restore = (focusPencil) => {
      settled = true;
      input.replaceWith(title);
      pencil.hidden = false;
      if (focusPencil) pencil.focus();
    };
    const save = () => {
      if (settled || input.disabled) return;
      const wanted = input.value.trim();
      if (!wanted || wanted === (session.title || '')) {
        restore(false);
        return;
      }
      input.disabled = true;
      invoke('rename_session', { sessionId: session.id, title: wanted }).then(() => {
        if (app.meetingBriefings) app.meetingBriefings.controller.recheck();
        session.title = wanted;
        title.textContent = wanted;
        restore(false);
      }, (error) => {
        input.disabled = false;
        input.focus();
        reportCommandError('Rename', error);
      });
    };
    input.addEventListener('click', (event) => event.stopPropagation());
    input.addEventListener('keydown', (event) => {
      event.stopPropagation();
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        save();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        restore(true);
      }
    });
    input.addEventListener('blur', save);
    title.replaceWith(input);
    pencil.hidden = true;
    input.focus();
    input.select();
  }

  // --- Audio import row ---

  function importShape(status) {
    if (!status || typeof status !== 'object') return '';
    return [status.session_id, status.stage, status.error || ''].join(':');
  }

  function importStageText(stage) {
    if (stage === 'decoding') return t('Reading the audio file…');
    if (stage === 'finishing') return t('Finishing the transcript…');
    return t('Transcribing…');
  }

  function importRow(status) {
    const row = el('div', null, 'import-row');
    row.dataset.shape = importShape(status);
    row.append(el('strong', typeof status.title === 'string' ? status.title : '', 'import-title'));
    if (status.error) {
      row.classList.add('failed');
      row.append(el('span', translateHostText(String(status.error), status.error_sentence), 'import-status'));
      const dismiss = button(t('Dismiss'), 'ghost');
      dismiss.addEventListener('click', () => {
        dismiss.disabled = true;
        invoke('dismiss_audio_import').then(() => showSessions(), (error) => {
          dismiss.disabled = false;
          reportCommandError('Import audio', error);
        });
      });
      row.append(dismiss);
      return row;
    }
    row.append(el('span', importStageText(status.stage), 'import-status'));
    const progress = el('progress', null, 'import-progress');
    row.append(progress);
    moveImportProgress(row, status);
    const cancel = button(t('Cancel'), 'ghost');
    cancel.addEventListener('click', () => {
      cancel.disabled = true;
      invoke('cancel_audio_import').catch((error) => {
        cancel.disabled = false;
        reportCommandError('Import audio', error);
      });
    });
    row.append(cancel);
    return row;
  }

  function moveImportProgress(row, status) {
    const progress = row.querySelector('.import-progress');
    if (!progress) return;
    const total = typeof status.total_ms === 'number' && Number.isFinite(status.total_ms) ? status.total_ms : 0;
    const known = status.stage === 'transcribing' && total > 0;
    progress.hidden = !known;
    if (!known) return;
    const processed = typeof status.processed_ms === 'number' && Number.isFinite(status.processed_ms) ? status.processed_ms : 0;
    progress.max = total;
    progress.value = Math.min(Math.max(0, processed), total);
  }

  // Follows the host at once, so a finished import never keeps saying "Finishing" while a list read is
  // slow; a progress tick alone moves the bar and leaves the list (and its scroll position) alone.
  function syncAudioImportRow() {
    if (!tabActive('history') || state.openSession !== null || body().classList.contains('meeting-search')) return;
    placeImportButton(false);
    const history = byId('history');
    const existing = history.querySelector('.import-row');
    const snapshot = state.recording;
    const status = snapshot && snapshot.audio_import && typeof snapshot.audio_import === 'object' ? snapshot.audio_import : null;
    if (!status) {
      if (existing) existing.remove();
      return;
    }
    if (existing && existing.dataset.shape === importShape(status)) {
      moveImportProgress(existing, status);
      return;
    }
    const row = importRow(status);
    if (existing) {
      existing.replaceWith(row);
    } else {
      const bar = history.querySelector('.history-bar');
      if (bar) bar.after(row);
      else history.prepend(row);
    }
  }

  // --- Search ---

  function refreshHistory() {
    const field = byId('search');
    const query = field ? field.value.trim() : '';
    return query ? showSearchResults(query) : showSessions();
  }

  function setMeetingSearchOpen(open, focus) {
    const bar = byId('histbar');
    bar.hidden = !open;
    byId('meeting-search-toggle').setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open && focus) byId('search').focus();
  }

  function showSearchResults(query) {
    setMeetingSearchOpen(true, false);
    body().classList.add('meeting-search');
    body().classList.remove('history-detail', 'meeting-transcript');
    state.openSession = null;
    const serial = nextHistorySerial();
    if (historySearchRunning) {
      // Only the newest waits: a queue would run searches for words already replaced.
      historySearchWaiting = { query, serial };
      return Promise.resolve();
    }
    return runSearch(query, serial);
  }

  function runSearch(query, serial) {
    historySearchRunning = true;
    const hits = invoke('search_transcript', { query, limit: SEARCH_HIT_LIMIT });
    const sessions = invoke('recent_sessions', { limit: SEARCH_TITLE_LIMIT }).then(asList, () => []);
    return Promise.all([hits, sessions]).then(([found, list]) => {
      if (isCurrentHistorySerial(serial)) paintSearchResults(query, asList(found), list);
    }, (error) => {
      if (isCurrentHistorySerial(serial)) reportCommandError('Transcript search', error);
    }).finally(() => {
      historySearchRunning = false;
      const waiting = historySearchWaiting;
      historySearchWaiting = null;
      if (waiting && isCurrentHistorySerial(waiting.serial)) runSearch(waiting.query, waiting.serial);
    });
  }

  function paintSearchResults(query, hits, sessions) {
    const model = timeline();
    const history = byId('history');
    history.replaceChildren();
    if (!hits.length) {
      history.append(el('p', t('No matches in saved transcripts.'), 'hit-time history-note'));
      return;
    }
    const known = new Map(sessions.filter((session) => session && typeof session === 'object').map((session) => [session.id, session]));
    const recordings = new Set(hits.map((hit) => hit.session_id));
    history.append(el('p', t('{results} in {recordings}', {
      results: hits.length === 1 ? t('1 result') : t('{count} results', { count: hits.length }),
      recordings: recordings.size === 1 ? t('1 recording') : t('{count} recordings', { count: recordings.size }),
    }), 'search-results-summary'));

    const marked = markedSearchWords(hits, query);
    // "Closest passage" names one passage: the nearest of the related ones when no passage has the
    // exact words. Below an exact match a related passage is not the closest, however near it is.
    let closestTagged = hits.some((hit) => hit.match_kind !== 'semantic');
    for (const group of model.searchResultGroups(hits)) {
      if (group.kind === 'semantic') history.append(el('h3', t('Related passages without an exact wording match'), 'search-group-heading'));
      const perRecording = new Map();
      for (const hit of model.prioritizeExactSearchHits(group.hits, marked)) {
        if (!perRecording.has(hit.session_id)) perRecording.set(hit.session_id, []);
        perRecording.get(hit.session_id).push(hit);
      }
      for (const [sessionId, recordingHits] of perRecording) {
        const session = known.get(sessionId);
        const title = session && session.title ? session.title : t('Untitled recording');
        const started = session ? startText(session.started_at) : '';
        const openAt = (hit) => openSearchHit(query, marked, hit, session && session.title ? session.title : t('Untitled recording'), started);

        const block = el('div', null, 'search-session');
        const heading = button(null, 'search-session-heading');
        const matches = recordingHits.length === 1 ? t('1 match') : t('{count} matches', { count: recordingHits.length });
        heading.append(el('span', title, 'search-session-title'),
          el('span', [started, matches].filter(Boolean).join(' · '), 'hit-time'));
        heading.addEventListener('click', () => openAt(recordingHits[0]));
        block.append(heading);

        for (const hit of recordingHits.slice(0, SEARCH_PASSAGES_PER_RECORDING)) {
          const excerpt = model.searchResultExcerpt(String(hit.text || ''), model.highlightRangesForHit(hit, marked));
          const time = typeof hit.ts === 'number' ? app.timeText(hit.ts * 1000) : '';
          const item = app.paragraphs.utteranceItem(hit.source, hit.speaker, excerpt.text, time, null, false, false, marked,
            excerpt.ranges);
          item.classList.add('search-hit');
          if (group.kind === 'semantic') item.classList.add('search-semantic');
          if (hit.most_relevant === true && !closestTagged) {
            closestTagged = true;
            item.classList.add('search-relevant');
            item.prepend(el('span', t('Closest passage'), 'search-relevant-tag'));
          }
          item.tabIndex = 0;
          item.setAttribute('role', 'button');
          item.title = t('Open the transcript at this passage');
          item.addEventListener('click', () => openAt(hit));
          item.addEventListener('keydown', (event) => {
            if (event.key !== 'Enter' && event.key !== ' ') return;
            event.preventDefault();
            openAt(hit);
          });
          block.append(item);
        }
        const hidden = recordingHits.length - SEARCH_PASSAGES_PER_RECORDING;
        if (hidden > 0) {
          const more = button(hidden === 1
            ? t('1 more match in this meeting')
            : t('{count} more matches in this meeting', { count: hidden }), 'link-action search-more');
          more.addEventListener('click', () => openAt(recordingHits[SEARCH_PASSAGES_PER_RECORDING]));
          block.append(more);
        }
        history.append(block);
      }
    }
  }

  // The words to mark in results and in a transcript opened from them. The index marks the words that
  // found each passage (leaving out "the" or "for" of a longer query); those words, and only those, are
  // marked wherever the results lead. Without any mark from the index the query's own words are marked.
  function markedSearchWords(hits, query) {
    const words = new Set();
    for (const hit of hits) {
      const text = typeof hit.text === 'string' ? hit.text : '';
      for (const pair of Array.isArray(hit.highlights) ? hit.highlights : []) {
        if (!Array.isArray(pair) || !Number.isInteger(pair[0]) || !Number.isInteger(pair[1])) continue;
        if (pair[0] < 0 || pair[0] >= pair[1] || pair[1] > text.length) continue;
        const word = text.slice(pair[0], pair[1]).trim();
        if (word) words.add(word);
      }
    }
    return words.size ? Array.from(words).join(' ') : query;
  }

  function openSearchHit(query, marked, hit, title, started) {
    const moment = typeof hit.start_ms === 'number' && Number.isFinite(hit.start_ms) ? hit.start_ms : null;
    state.searchReturn = query;
    app.transcriptView.showSession(hit.session_id, title, moment, started, marked);
  }

  function returnToSearchResults() {
    const query = state.searchReturn;
    state.searchReturn = null;
    if (!query) return showSessions();
    const field = byId('search');
    if (field.value !== query) field.value = query;
    return showSearchResults(query);
  }

  // --- Markup and start-up ---

  function buildMeetingsMarkup() {
    const section = byId('meeting-history-search');
    if (byId('search')) return;
    const head = el('div', null, 'meeting-section-head');
    const actions = el('div', null, 'meeting-section-actions');
    actions.id = 'meeting-section-actions';
    const toggle = button(null, 'icon-button meeting-search-toggle');
    toggle.id = 'meeting-search-toggle';
    toggle.title = t('Search saved transcripts');
    toggle.setAttribute('aria-label', toggle.title);
    toggle.setAttribute('aria-controls', 'histbar');
    toggle.setAttribute('aria-expanded', 'false');
    toggle.append(icon(['M10.5 4a6.5 6.5 0 1 1 0 13a6.5 6.5 0 0 1 0-13zM15.5 15.5L20 20']));
    actions.append(toggle);
    head.append(el('h2', t('Recent meetings'), 'meeting-section-title'), actions);

    const bar = el('div', null, 'histbar');
    bar.id = 'histbar';
    bar.hidden = true;
    const field = el('input', null, 'meeting-search-field');
    field.id = 'search';
    field.type = 'search';
    field.disabled = true;
    field.autocomplete = 'off';
    field.placeholder = t('Preparing transcript search…');
    field.setAttribute('aria-label', t('Search saved transcripts'));
    bar.append(field);
    section.append(head, bar);

    toggle.addEventListener('click', () => {
      if (bar.hidden) {
        setMeetingSearchOpen(true, true);
        return;
      }
      setMeetingSearchOpen(false, false);
      toggle.focus();
      if (field.value) {
        field.value = '';
        showSessions();
      }
    });
    field.addEventListener('input', () => {
      if (searchTimer !== null) window.clearTimeout(searchTimer);
      searchTimer = window.setTimeout(() => {
        searchTimer = null;
        refreshHistory();
      }, SEARCH_DELAY_MS);
    });
    field.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      if (searchTimer !== null) window.clearTimeout(searchTimer);
      searchTimer = null;
      field.value = '';
      setMeetingSearchOpen(false, false);
      toggle.focus();
      showSessions();
    });
  }

  function anyDialogOpen() {
    return Array.from(document.querySelectorAll('dialog')).some((dialog) => dialog.open);
  }

  function startMeetingsView() {
    buildMeetingsMarkup();
    document.addEventListener('keydown', (event) => {
      if (event.key.toLowerCase() !== 'f' || !(event.metaKey || event.ctrlKey) || event.altKey) return;
      if (!tabActive('history') || anyDialogOpen()) return;
      event.preventDefault();
      if (state.openSession !== null) {
        app.transcriptView.openTranscriptFind();
        return;
      }
      setMeetingSearchOpen(true, true);
      byId('search').select();
    });
  }

  app.define('meetings', {
    showSessions,
    refreshHistory,
    returnToSearchResults,
    syncAudioImportRow,
    importShape,
    startMeetingsView,
    startText,
  });
})();
