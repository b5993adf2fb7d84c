// The main page's recording controls and Live page: the record toggle with its status line and level
// meters, the state card, the processing row, the live transcript and draft, the recording title, and
// the recording rows of the Meetings dashboard. All of it is painted from the recording-state snapshot;
// the only state of its own is the toggle's pending command and the finalization clock.
//
// Part of the main page's own script, split into files: it defines functions only, takes the page's
// helpers from CorvaluneApp, and adds its own part there as CorvaluneApp.liveView.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const {
    byId, t, el, invoke, listen, translateHostText, dateLocale, asList, reportCommandError, commandError, switchTab,
    tabActive, state, GENERIC_SPEAKER_LABEL, PARAGRAPH_LOCAL_LABEL, withId, numberOf,
  } = app;

  // The host answers a start or a stop through the snapshot; these only end the window's own wait.
  const START_TIMEOUT_MS = 15000;
  const STOP_TIMEOUT_MS = 30000;
  const FINALIZATION_TICK_MS = 1000;
  const NEAR_BOTTOM_PX = 60;

  let currentUi = null;
  let pendingUi = null;
  let renderFrame = 0;
  let lastPhase = null;
  let listenCommandPending = null; // null, "start" or "stop"
  let listenRejectionRevAtStart = 0;
  let listenCommandTimer = null;
  let finalizationStartedAt = null;
  let finalizationTimer = null;
  let liveRetryPending = false;
  let liveHasContent = false;
  let activeRecordingTitle = '';
  let activeRecordingTitleLoading = false;
  // The title of the calendar meeting the recording is attached to: what the recording is called until
  // the person names it.
  let linkedMeetingTitle = '';
  let renderedUtteranceKey = null;
  // The live paragraphs painted, in order (what each shows), and the window that shows them.
  let liveParagraphs = [];
  let liveWindow = null;
  // What the paragraphs were derived from, so the next rows can be joined from where they changed.
  let liveDerived = null;

  const timeline = () => app.timeline;

  function percentText(fraction) {
    return new Intl.NumberFormat(dateLocale(), { style: 'percent', maximumFractionDigits: 0 }).format(fraction);
  }

  // --- Derived conditions ---

  const readyish = (value) => value === 'ready' || value === 'idle';
  const isListening = (s) => Boolean(s) && s.phase === 'listening';
  const isFinalizing = (s) => Boolean(s) && s.finalizing === true;
  const isReady = (s) => Boolean(s) && s.phase === 'ready' && readyish(s.diarization_state) && readyish(s.speaker_profiles_state);
  const isDownloading = (s) => Boolean(s) && s.phase === 'loading' && typeof s.loading_progress === 'number' && Number.isFinite(s.loading_progress);
  const isEnrolling = (s) => Boolean(s) && s.speaker_profiles_state === 'enrolling';
  const isRecovering = (s) => Boolean(s) && numberOf(s.restart_attempt) > 0;

  function preparationLabel(s) {
    if (s.phase === 'error') return t('Audio setup needs attention');
    if (isEnrolling(s)) return t('Voice enrollment in progress');
    if (isRecovering(s)) return t('Reconnecting to the audio service');
    return t('Getting transcription ready');
  }

  function finalizationElapsed() {
    return finalizationStartedAt === null ? 0 : Date.now() - finalizationStartedAt;
  }

  // --- Render scheduling ---

  // A read answered after a newer state was pushed (the first read, the read after a retry) gives way to it.
  const recordingStates = app.newestStates();
  function scheduleRender(snapshot) {
    if (!snapshot || typeof snapshot !== 'object') return;
    pendingUi = recordingStates.newest(snapshot);
    if (renderFrame) return;
    renderFrame = window.requestAnimationFrame(() => {
      renderFrame = 0;
      const next = pendingUi;
      pendingUi = null;
      if (next) render(next);
    });
  }

  function render(snapshot) {
    const previousImportShape = app.meetings.importShape(currentUi && currentUi.audio_import);
    currentUi = snapshot;
    state.recording = snapshot;
    app.localAi.syncStorageFolders(snapshot);
    app.recordingSettings.renderAudioDevices(snapshot);
    app.recordingSettings.renderSpeakerProfiles(snapshot);
    const s = snapshot;
    const listening = isListening(s);
    const finalizing = isFinalizing(s);

    if (tabActive('live')) {
      byId('page-title').textContent = listening
        ? t('Live transcript')
        : (finalizing ? t('Finishing transcript…') : t('Transcription status'));
    }
    renderMeetingsDashboard(s);
    if (tabActive('history') && state.openSession === null && !document.body.classList.contains('meeting-search')) {
      app.meetings.syncAudioImportRow();
      if (app.meetings.importShape(s.audio_import) !== previousImportShape) app.meetings.showSessions();
    }

    const started = lastPhase !== 'listening' && listening;
    const stopped = lastPhase === 'listening' && !listening;
    lastPhase = s.phase;

    renderRecordingTitle(listening);
    if (started && !activeRecordingTitleLoading) readActiveRecordingTitle();

    const dot = byId('dot');
    dot.classList.toggle('finalizing', finalizing);
    dot.classList.toggle('listening', !finalizing && listening);
    dot.classList.toggle('error', !finalizing && !listening && s.phase === 'error');

    if (finalizing) startFinalizationClock();
    else if (listenCommandPending !== 'stop') stopFinalizationClock();
    renderListenStatus(s);
    renderListenControl(s);
    if (app.appStatus) app.appStatus.syncUpdatePromptWithRecording();

    renderProcessingRow(s);
    renderLevels(s);
    if (app.material) app.material.levels(s);

    const scroller = byId('scroll');
    const nearBottom = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= NEAR_BOTTOM_PX;
    const changed = renderLiveTranscript(s);
    renderLiveState(s, liveHasContent);
    if (changed && nearBottom && tabActive('live')) {
      // The window measures what it brings in, which can move the bottom: follow it once more.
      scroller.scrollTop = scroller.scrollHeight;
      liveList().update();
      scroller.scrollTop = scroller.scrollHeight;
    }

    if (stopped) {
      if (!finalizing && tabActive('live') && !asList(s.utterances).length) switchTab('history');
      // A recording open for reading stays open; the list under it is read again when it is shown.
      if (tabActive('history') && state.openSession === null) app.meetings.refreshHistory();
    }
  }

  // --- Status line and toggle ---

  function renderListenStatus(s) {
    if (!s) return;
    const line = byId('label');
    const downloading = isDownloading(s);
    const hostLabel = typeof s.label === 'string' ? s.label : '';
    let shown;
    if (s.error) {
      shown = translateHostText(String(s.error), s.error_sentence);
    } else if (isFinalizing(s)) {
      shown = timeline().finalizationProgress(finalizationElapsed()).status;
    } else if (!isListening(s) && !isReady(s) && !downloading) {
      shown = preparationLabel(s);
    } else if (downloading && s.label_code === 'downloading_speech_models') {
      shown = `${t('Downloading speech models…')} · ${percentText(Math.min(1, Math.max(0, s.loading_progress)))}`;
    } else {
      shown = translateHostText(hostLabel, s.label_sentence);
    }
    line.textContent = shown;
    line.title = shown;
    app.statusLineDrawn();
  }

  function clearListenCommand() {
    listenCommandPending = null;
    if (listenCommandTimer !== null) window.clearTimeout(listenCommandTimer);
    listenCommandTimer = null;
  }

  function setToggle(text, label, tooltip) {
    byId('toggle-text').textContent = text;
    const toggle = byId('toggle');
    toggle.setAttribute('aria-label', label);
    toggle.title = tooltip;
  }

  function renderListenControl(s) {
    if (!s) return;
    const toggle = byId('toggle');
    const listening = isListening(s);
    const finalizing = isFinalizing(s);
    const ready = isReady(s);
    const banner = byId('capture-problem-banner');
    if (banner) banner.hidden = s.phase !== 'error';
    toggle.classList.toggle('is-listening', listening);
    toggle.classList.toggle('finalizing', finalizing);
    toggle.setAttribute('aria-busy', finalizing ? 'true' : 'false');

    if (listenCommandPending === 'start'
      && (listening || s.phase === 'error' || numberOf(s.listen_rejection_rev) !== listenRejectionRevAtStart)) {
      clearListenCommand();
    } else if (listenCommandPending === 'stop' && (finalizing || !listening)) {
      clearListenCommand();
    }

    if (finalizing) {
      setToggle(timeline().finalizationProgress(finalizationElapsed()).button,
        t('Finalizing the current transcription'), t('Already-captured audio is still being transcribed'));
    } else if (s.phase === 'error' && !listening) {
      setToggle(t('Unavailable'), t('Unavailable'), s.error ? translateHostText(String(s.error), s.error_sentence)
        : translateHostText(String(s.label || ''), s.label_sentence));
    } else if (listenCommandPending === 'start') {
      setToggle(t('Starting…'), t('Starting transcription'), t('Starting transcription'));
    } else if (listenCommandPending === 'stop') {
      setToggle(t('Stopping…'), t('Stopping transcription'), t('Stopping the current transcription'));
      const line = byId('label');
      line.textContent = t('Stop requested · stopping capture…');
      line.title = line.textContent;
    } else if (listening) {
      setToggle(t('Stop'), t('Stop listening'), t('Stop and save the current transcription'));
    } else if (ready) {
      const label = t('Record a meeting using computer audio and microphone');
      setToggle(t('Record meeting'), label, label);
    } else {
      const label = preparationLabel(s);
      setToggle(t('Preparing…'), label, label);
    }
    toggle.disabled = finalizing || listenCommandPending !== null || (!listening && (!ready || isEnrolling(s)));
  }

  app.setStatusLineRestorer(() => renderListenStatus(currentUi));

  function repaintControls() {
    renderListenStatus(currentUi);
    renderListenControl(currentUi);
    renderMeetingsDashboard(currentUi);
  }

  function onToggleClick() {
    const s = currentUi;
    if (!s || isFinalizing(s) || listenCommandPending !== null) return;
    const intent = isListening(s) ? 'stop' : 'start';
    listenCommandPending = intent;
    if (intent === 'stop') startFinalizationClock();
    else listenRejectionRevAtStart = numberOf(s.listen_rejection_rev);
    listenCommandTimer = window.setTimeout(() => {
      listenCommandTimer = null;
      if (listenCommandPending !== intent) return;
      listenCommandPending = null;
      if (intent === 'stop' && !isFinalizing(currentUi)) stopFinalizationClock();
      repaintControls();
      reportCommandError('Listening control', intent === 'stop'
        ? t('Stopping the transcription took too long. You can retry Stop.')
        : t('Starting transcription took too long. You can retry Listen.'));
    }, intent === 'stop' ? STOP_TIMEOUT_MS : START_TIMEOUT_MS);
    renderListenControl(currentUi);
    renderMeetingsDashboard(currentUi);
    invoke(intent === 'stop' ? 'stop_listen' : 'start_listen').then(() => {
      if (intent === 'start') switchTab('live');
    }, (error) => {
      if (listenCommandPending === intent) clearListenCommand();
      if (intent === 'stop' && !isFinalizing(currentUi)) stopFinalizationClock();
      repaintControls();
      reportCommandError('Listening control', error);
    });
  }

  // --- Finalization clock ---

  function startFinalizationClock() {
    if (finalizationStartedAt === null) finalizationStartedAt = Date.now();
    if (finalizationTimer === null) finalizationTimer = window.setInterval(finalizationTick, FINALIZATION_TICK_MS);
  }

  function stopFinalizationClock() {
    finalizationStartedAt = null;
    if (finalizationTimer !== null) window.clearInterval(finalizationTimer);
    finalizationTimer = null;
  }

  // Moves the elapsed time although the capture service sends nothing between drained paragraphs.
  function finalizationTick() {
    if (!isFinalizing(currentUi)) {
      if (listenCommandPending !== 'stop') stopFinalizationClock();
      return;
    }
    renderListenStatus(currentUi);
    renderListenControl(currentUi);
  }

  // --- State card ---

  function renderLiveState(s, hasContent) {
    if (!s) return;
    const card = byId('live-state');
    const listening = isListening(s);
    const errorPhase = s.phase === 'error';
    const ready = isReady(s);
    const enrolling = isEnrolling(s);
    card.hidden = listening || (hasContent && !errorPhase);
    card.classList.toggle('is-error', errorPhase);
    card.classList.toggle('is-inline', errorPhase && hasContent);

    const retry = byId('live-state-retry');
    retry.textContent = liveRetryPending ? t('Restarting audio…') : t('Retry audio setup');
    retry.disabled = liveRetryPending;
    byId('live-state-actions').hidden = !errorPhase;
    byId('live-state-details').hidden = !(errorPhase && s.error);
    byId('live-state-saved').hidden = !(s.recording_saved === true && !errorPhase);
    byId('live-state-detail').textContent = errorPhase
      ? (s.error ? translateHostText(String(s.error), s.error_sentence) : t('The audio service could not be initialized.'))
      : '';

    let title;
    let message;
    let showsProgress = false;
    if (errorPhase && s.recording_failed === true) {
      title = t('Recording stopped unexpectedly');
      message = hasContent
        ? t('The transcript up to this point was saved to Meetings. Retry when you are ready.')
        : t('The recording ended before any text was saved. Retry when you are ready.');
    } else if (errorPhase) {
      title = t('Audio setup needs attention');
      message = t('Check that your output and microphone are available, then retry.');
    } else if (ready) {
      title = t('Ready to transcribe');
      message = t('Listen captures computer audio and your microphone on this device.');
    } else if (enrolling) {
      title = t('Voice enrollment in progress');
      message = t('Finish or cancel enrollment in Settings to start listening.');
    } else if (isRecovering(s)) {
      title = t('Reconnecting to the audio service');
      message = t('The capture service stopped and is restarting on its own (attempt {attempt} of {max}).',
        { attempt: numberOf(s.restart_attempt), max: numberOf(s.restart_max) });
      showsProgress = true;
    } else {
      title = t('Getting transcription ready');
      message = isDownloading(s)
        ? translateHostText(String(s.label || ''), s.label_sentence)
        : t('This finishes before Listen becomes available.');
      showsProgress = true;
    }
    byId('live-state-title').textContent = title;
    byId('live-state-message').textContent = message;

    const progress = byId('live-state-progress');
    const bar = byId('live-state-progress-bar');
    const percent = byId('live-state-percent');
    const hideProgress = ready || errorPhase || enrolling || !showsProgress;
    progress.hidden = hideProgress;
    percent.hidden = hideProgress;
    if (hideProgress) return;
    let value = null;
    if (isDownloading(s)) {
      value = Math.min(100, Math.max(0, Math.round(s.loading_progress * 100)));
    } else {
      const candidates = [s.diarization_progress, s.speaker_profiles_progress]
        .filter((v) => typeof v === 'number' && Number.isFinite(v) && v > 0);
      if (candidates.length) value = Math.min(96, Math.max(4, Math.round(Math.max(...candidates) * 100)));
    }
    if (value === null) {
      percent.hidden = true;
      percent.textContent = '';
      bar.classList.add('is-indeterminate');
      bar.style.width = '';
      progress.removeAttribute('aria-valuenow');
    } else {
      percent.textContent = percentText(value / 100);
      bar.classList.remove('is-indeterminate');
      bar.style.width = `${value}%`;
      progress.setAttribute('aria-valuenow', String(value));
    }
  }

  function retryAudioSetup() {
    if (liveRetryPending || isListening(currentUi)) return;
    liveRetryPending = true;
    renderLiveState(currentUi, liveHasContent);
    invoke('retry_transcription_engine').catch(commandError('Audio setup')).finally(() => {
      liveRetryPending = false;
      renderLiveState(currentUi, liveHasContent);
      invoke('ui_state').then(scheduleRender, commandError('State loading'));
    });
  }

  // --- Live transcript ---

  function sortedSpeakerNames(names) {
    if (!names || typeof names !== 'object') return [];
    return Object.keys(names).sort().map((label) => [label, names[label]]);
  }

  // Returns whether the transcript on screen changed.
  function renderLiveTranscript(s) {
    const model = timeline();
    const { displaySpeakerName } = app.paragraphs;
    const draft = model.renderedPartials(s);
    const partial = byId('partial');
    const draftChanged = partial.textContent !== draft;
    if (draftChanged) partial.textContent = draft;
    byId('live-draft').hidden = !draft;
    const rows = asList(s.utterances);
    liveHasContent = rows.length > 0 || draft !== '';

    // The live translation card keeps the translation state; without a target no row is translated.
    const held = app.localAi.currentTranslationState();
    const translation = held && typeof held.target === 'string' && held.target ? held : null;
    const key = JSON.stringify([numberOf(s.transcript_rev), sortedSpeakerNames(s.speaker_names),
      s.transcription_pipeline === undefined ? null : s.transcription_pipeline,
      translation ? translation.target : null, translation ? numberOf(translation.revision) : null]);
    if (key === renderedUtteranceKey) return draftChanged;
    renderedUtteranceKey = key;

    // One name per label for this render: the join key and every chip ask for it.
    const names = new Map();
    const nameOf = (speaker) => {
      if (!names.has(speaker)) names.set(speaker, displaySpeakerName(speaker));
      return names.get(speaker);
    };
    const joinKey = (row) => `${row.source || 'system'}:${nameOf(row.speaker)}`;
    // Names, pipeline or translation changed: everything is derived again.
    const namesKey = key.slice(key.indexOf(','));
    const previous = liveDerived && liveDerived.namesKey === namesKey && !translation ? liveDerived : null;
    const derived = deriveLiveParagraphs(model, rows, previous, translation ? null : joinKey);
    derived.namesKey = namesKey;
    liveDerived = derived;

    // Only the paragraphs whose content differs from what was painted are built again, so a row that
    // arrives, or one revised in place, touches its own paragraph and leaves the rest of a long list be;
    // and only the stretch near the viewport is in the document at all.
    const list = liveList();
    const before = liveParagraphs;
    const shown = before.slice(0, derived.firstChanged);
    for (let index = derived.firstChanged; index < derived.paragraphs.length; index += 1) {
      const paragraph = derived.paragraphs[index];
      const speaker = paragraph.speaker;
      const translated = model.translationForUtterance(translation, paragraph);
      const painted = {
        source: paragraph.source,
        speaker,
        name: nameOf(speaker),
        text: paragraph.text,
        nameable: paragraph.source !== 'microphone' && !(typeof speaker === 'string' && PARAGRAPH_LOCAL_LABEL.test(speaker)),
        overlap: paragraph._crossSourceOverlap === true,
        translation: translated && typeof translated.text === 'string' ? translated.text : null,
        translated,
      };
      shown.push(before[index] && samePaintedParagraph(before[index], painted) ? before[index] : painted);
    }
    liveParagraphs = shown;
    list.setCount(shown.length);
    for (let index = derived.firstChanged; index < Math.min(before.length, shown.length); index += 1) {
      if (before[index] !== shown[index]) list.invalidate(index);
    }
    list.update();
    return true;
  }

  // --- Live paragraphs, derived again only from where the rows changed ---

  function liveSpan(row) {
    const start = typeof row.start_ms === 'number' && Number.isFinite(row.start_ms) ? row.start_ms : 0;
    const end = typeof row.end_ms === 'number' && Number.isFinite(row.end_ms) ? row.end_ms : start;
    return { source: row.source || 'system', start, end };
  }

  function sameLiveRow(a, b) {
    return a === b || (Boolean(a) && Boolean(b) && a.id === b.id && a.text === b.text && a.speaker === b.speaker
      && a.source === b.source && a.start_ms === b.start_ms && a.end_ms === b.end_ms);
  }

  function sameExceptText(a, b) {
    return sameLiveRow(a, { ...b, text: a.text });
  }

  // The rows marked for overlap (`marked`, each with `_row`, its index) and joined into paragraphs, as
  // the timeline functions make them over all rows. The capture service appends rows and revises the
  // text of recent ones; for those two changes only the paragraphs from the first one touched are
  // joined again (joining runs front to back, so the ones before it cannot change), and an appended
  // row is checked for overlap against the others directly. `firstChanged` is that first paragraph.
  function deriveLiveParagraphs(model, rows, previous, joinKey) {
    const full = () => {
      const marked = model.withCrossSourceOverlap(rows);
      marked.forEach((row, index) => {
        row._row = index;
      });
      // With a translation every row keeps its own paragraph (and its own translation).
      return { rows, marked, paragraphs: joinKey ? model.coalescedUtterances(marked, joinKey) : marked, firstChanged: 0 };
    };
    if (!previous || !previous.rows.length || rows.length < previous.rows.length || !rows.every(Boolean)) return full();
    const before = previous.rows;
    const marked = previous.marked.slice();
    let touched = before.length;
    if (rows.length > before.length) {
      for (let i = 0; i < before.length; i += 1) if (!sameLiveRow(before[i], rows[i])) return full();
      touched = before.length - 1; // a new row can join the last paragraph
      const spans = rows.map(liveSpan);
      for (let k = before.length; k < rows.length; k += 1) {
        const own = spans[k];
        let overlaps = false;
        if (own.end > own.start) {
          spans.forEach((other, j) => {
            if (j === k || other.source === own.source || !(other.end > other.start)) return;
            if (!(own.start < other.end && other.start < own.end)) return;
            overlaps = true;
            if (j < before.length && !marked[j]._crossSourceOverlap) {
              marked[j] = { ...marked[j], _crossSourceOverlap: true };
              touched = Math.min(touched, j);
            }
          });
        }
        marked[k] = { ...rows[k], _crossSourceOverlap: overlaps, _row: k };
      }
    } else {
      for (let i = 0; i < rows.length; i += 1) {
        if (sameLiveRow(before[i], rows[i])) continue;
        if (!sameExceptText(before[i], rows[i])) return full();
        marked[i] = { ...marked[i], text: rows[i].text };
        touched = Math.min(touched, i);
      }
      if (touched === before.length) return { rows, marked, paragraphs: previous.paragraphs, firstChanged: previous.paragraphs.length };
    }
    // The paragraph that holds the first touched row: the last one starting at or before it.
    const kept = previous.paragraphs;
    let low = 0;
    let high = kept.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (kept[middle]._row <= touched) low = middle;
      else high = middle - 1;
    }
    const tail = model.coalescedUtterances(marked.slice(kept[low]._row), joinKey);
    return { rows, marked, paragraphs: kept.slice(0, low).concat(tail), firstChanged: low };
  }

  const PAINTED_FIELDS = ['source', 'speaker', 'name', 'text', 'nameable', 'overlap', 'translation'];

  function samePaintedParagraph(a, b) {
    return PAINTED_FIELDS.every((field) => a[field] === b[field]);
  }

  // The live list, in a window that keeps only the stretch near the viewport in the document.
  function liveList() {
    if (!liveWindow) {
      liveWindow = app.paragraphWindow.mount({
        panel: byId('list'),
        scroller: byId('scroll'),
        count: 0,
        build: (index) => {
          const painted = liveParagraphs[index];
          return app.paragraphs.utteranceItem(painted.source, painted.speaker, painted.text, '',
            painted.nameable ? nameLiveSpeaker : null, true, painted.overlap, '', null, painted.translated);
        },
      });
    }
    return liveWindow;
  }

  // Reached only from a speaker chip.
  function nameLiveSpeaker(speaker) {
    const label = speaker === undefined || speaker === null ? '' : String(speaker);
    if (!label) return;
    if (PARAGRAPH_LOCAL_LABEL.test(label)) {
      reportCommandError('Name speaker', t('This paragraph-local speaker label belongs to one completed paragraph.'));
      return;
    }
    const names = currentUi && currentUi.speaker_names && typeof currentUi.speaker_names === 'object' ? currentUi.speaker_names : {};
    const named = typeof names[label] === 'string' && names[label] ? names[label] : null;
    const current = named || (GENERIC_SPEAKER_LABEL.test(label) ? '' : label);
    const { askForName, displaySpeakerName, sameSpeakerName } = app.paragraphs;
    const savedVoice = asList(currentUi && currentUi.speaker_profiles).some((profile) => sameSpeakerName(profile, current));
    askForName({
      title: t('Name {speaker}', { speaker: displaySpeakerName(label) }),
      hint: savedVoice
        ? t('Use this saved voice for matching speakers.')
        : t('Save this voice for future recordings after 6 seconds of consistent speech from two fragments.'),
      value: current,
      maxLength: 60,
    }).then((answer) => {
      if (!answer) return;
      if (!answer.name) {
        reportCommandError('Name speaker', t('A speaker name cannot be empty.'));
        return;
      }
      invoke('name_speaker', { speaker: label, name: answer.name }).catch(commandError('Name speaker'));
    });
  }

  // --- Recording title ---

  function renderRecordingTitle(listening) {
    byId('live-recording-title').hidden = !listening;
    byId('live-recording-title-edit').textContent = recordingTitle() || t('Untitled recording');
  }

  function recordingTitle() {
    return activeRecordingTitle || linkedMeetingTitle;
  }

  // The calendar's word on the meeting the running recording is attached to (none: not attached).
  function setLinkedMeeting(meeting) {
    const title = meeting && typeof meeting.title === 'string' ? meeting.title.trim() : '';
    if (title === linkedMeetingTitle) return;
    linkedMeetingTitle = title;
    renderRecordingTitle(isListening(currentUi));
    renderMeetingsDashboard(currentUi);
  }

  function readActiveRecordingTitle() {
    activeRecordingTitleLoading = true;
    invoke('active_recording_title').then((answer) => {
      activeRecordingTitle = typeof answer === 'string' ? answer : '';
      renderRecordingTitle(isListening(currentUi));
      renderMeetingsDashboard(currentUi);
    }, () => {}).finally(() => {
      activeRecordingTitleLoading = false;
    });
  }

  function onActiveRecordingTitle(event) {
    const payload = event && event.payload;
    const title = payload && typeof payload.title === 'string' ? payload.title.trim() : '';
    if (!title || !isListening(currentUi)) return;
    activeRecordingTitle = title;
    renderRecordingTitle(true);
    renderMeetingsDashboard(currentUi);
  }

  function renameActiveRecording() {
    if (!isListening(currentUi)) return;
    app.paragraphs.askForName({
      title: t('Name this recording'),
      hint: t('You can change the name while Corvalune is listening.'),
      value: activeRecordingTitle,
      maxLength: 120,
    }).then((answer) => {
      if (!answer) return;
      invoke('rename_active_recording', { title: answer.name }).then((title) => {
        if (typeof title === 'string') activeRecordingTitle = title;
        renderRecordingTitle(isListening(currentUi));
        renderMeetingsDashboard(currentUi);
      }, commandError('Name recording'));
    });
  }

  // --- Meetings dashboard, processing row, meters ---

  function renderMeetingsDashboard(s) {
    if (!s) return;
    const listening = isListening(s);
    const finalizing = isFinalizing(s);
    const preparation = byId('meeting-preparation');
    preparation.hidden = listening || finalizing || isReady(s);
    byId('meeting-preparation-status').textContent = s.error
      ? translateHostText(String(s.error), s.error_sentence)
      : (s.label ? translateHostText(String(s.label), s.label_sentence) : t('Preparing…'));
    const recording = byId('meeting-recording');
    recording.hidden = !(listening || finalizing);
    byId('meeting-recording-title').textContent = recordingTitle() || t('Recording now');
    byId('meeting-recording-status').textContent = finalizing
      ? t('Finishing transcript…')
      : (s.label ? translateHostText(String(s.label), s.label_sentence) : t('Listening'));
    byId('meeting-stop').disabled = !listening || finalizing || listenCommandPending !== null;
    byId('meetings-dashboard').classList.toggle('has-visible-row', !preparation.hidden || !recording.hidden);
  }

  function renderProcessingRow(s) {
    const state = timeline().recordingProcessingState(s);
    const row = byId('recording-processing');
    row.hidden = !state.visible;
    if (!state.visible) return;
    const words = byId('recording-processing-transcription');
    words.textContent = state.transcription === 'finishing' ? t('Finishing') : t('Live');
    words.classList.toggle('finishing', state.transcription === 'finishing');
    byId('recording-processing-speaker-kind').textContent = state.speakers === 'joint-live'
      ? t('Speaker separation')
      : t('Speaker analysis');
    const speakers = byId('recording-processing-speakers');
    speakers.textContent = state.speakers === 'finishing'
      ? t('Finishing')
      : (state.speakers === 'catching-up' ? t('Catching up') : t('Live'));
    speakers.classList.toggle('catching-up', state.speakers === 'catching-up');
    speakers.classList.toggle('finishing', state.speakers === 'finishing');
  }

  function meterWidth(level) {
    return `${Math.min(100, Math.round(numberOf(level) * 300))}%`;
  }

  function renderLevels(s) {
    const levels = byId('levels');
    const microphone = s.microphone_capture_required === true;
    levels.hidden = !isListening(s);
    levels.classList.toggle('microphone-required', microphone);
    levels.setAttribute('aria-label', microphone ? t('Computer audio and microphone levels') : t('Computer audio level'));
    const system = typeof s.system_level === 'number' ? s.system_level : s.level;
    byId('system-level').style.width = meterWidth(system);
    byId('microphone-level').style.width = meterWidth(s.microphone_level);

    // Diagnostic and untranslated: the footer that holds it is never shown.
    const metrics = s.metrics && typeof s.metrics === 'object' ? s.metrics : {};
    const parts = [];
    if (numberOf(metrics.asr_ms) > 0) parts.push(`asr ${Math.round(metrics.asr_ms)}ms`);
    if (numberOf(metrics.preview_first_token_ms) > 0) parts.push(`preview ${Math.round(metrics.preview_first_token_ms)}ms`);
    const lag = Math.max(numberOf(metrics.system_backlog_ms), numberOf(metrics.microphone_backlog_ms));
    if (lag >= 100) parts.push(`audio lag ${Math.round(lag)}ms`);
    const rss = numberOf(metrics.engine_rss_mb) + numberOf(metrics.host_rss_mb);
    if (rss > 0) parts.push(`rss ${(rss / 1024).toFixed(1)}GB`);
    const stats = byId('stats');
    if (stats) {
      stats.textContent = parts.join(' · ');
      stats.title = '';
    }
  }

  // --- Saved recording ---

  function onRecordingSaved(event) {
    const id = event ? event.payload : null;
    if (!Number.isSafeInteger(id) || id <= 0) return;
    const title = recordingTitle() || t('Untitled recording');
    if (tabActive('live')) {
      switchTab('history');
      app.transcriptView.showSession(id, title, null, '', '', 'summary').then(() => {
        if (state.openSession === id) byId('scroll').scrollTop = 0;
      });
      return;
    }
    if (tabActive('history') && state.openSession === null && !document.body.classList.contains('meeting-search')) {
      app.meetings.showSessions();
    }
    showSavedNotice(id, title);
  }

  function showSavedNotice(id, title) {
    let notice = byId('saved-meeting-notice');
    if (!notice) {
      notice = el('div', null, 'saved-meeting-notice');
      notice.id = 'saved-meeting-notice';
      notice.setAttribute('role', 'status');
      byId('workspace').prepend(notice);
    }
    const open = el('button', t('Open meeting'), 'primary-action');
    open.type = 'button';
    open.addEventListener('click', () => {
      notice.remove();
      switchTab('history');
      app.transcriptView.showSession(id, title, null, '', '', 'summary');
    });
    const dismiss = el('button', '×', 'icon-button');
    dismiss.type = 'button';
    dismiss.title = t('Dismiss');
    dismiss.setAttribute('aria-label', t('Dismiss'));
    dismiss.addEventListener('click', () => notice.remove());
    notice.replaceChildren(el('span', t('Meeting saved')), open, dismiss);
  }

  // --- Markup and start-up ---

  function button(id, text, className) {
    const made = el('button', text, className);
    made.type = 'button';
    if (id) made.id = id;
    return made;
  }

  function buildLiveMarkup() {
    if (!byId('toggle')) {
      const toggle = button('toggle', null, 'record-toggle');
      toggle.disabled = true;
      toggle.setAttribute('aria-label', t('Preparing transcription'));
      toggle.setAttribute('aria-describedby', 'recording-notice');
      toggle.setAttribute('aria-busy', 'false');
      const mark = el('span', null, 'toggle-mark');
      mark.setAttribute('aria-hidden', 'true');
      toggle.append(mark, withId(el('span', t('Preparing…')), 'toggle-text'));
      byId('topbar').append(toggle);
    }
    toggleClicks(byId('toggle'));

    const levels = byId('levels');
    if (!byId('system-level')) {
      for (const [id, source] of [['system-level', 'system'], ['microphone-level', 'microphone']]) {
        const strip = el('div', null, `level-strip level-${source}`);
        strip.append(withId(el('span', null, 'level-fill'), id));
        levels.append(strip);
      }
    }

    const live = byId('live');
    if (!byId('list')) {
      const head = el('div', null, 'live-head');
      const back = button('live-back-meetings', t('← Meetings'), 'link-action live-back');
      back.addEventListener('click', () => switchTab('history'));
      const titleRow = withId(el('div', null, 'live-recording-title'), 'live-recording-title');
      titleRow.hidden = true;
      const titleButton = button('live-recording-title-edit', t('Untitled recording'), 'live-title-button');
      titleButton.title = t('Name this recording');
      titleButton.addEventListener('click', renameActiveRecording);
      titleRow.append(titleButton);
      head.append(back, titleRow);

      const sources = withId(el('div', null, 'capture-sources'), 'capture-sources');
      sources.hidden = true;
      for (const source of ['system', 'microphone']) {
        const strip = el('div', null, 'capture-wave');
        strip.dataset.source = source;
        strip.setAttribute('aria-hidden', 'true');
        sources.append(strip);
      }

      const processing = withId(el('div', null, 'recording-processing'), 'recording-processing');
      processing.hidden = true;
      const words = el('div', null, 'processing-item');
      words.append(el('span', t('Transcription'), 'processing-kind'),
        withId(el('span', null, 'processing-state'), 'recording-processing-transcription'));
      const speakers = el('div', null, 'processing-item');
      speakers.append(withId(el('span', null, 'processing-kind'), 'recording-processing-speaker-kind'),
        withId(el('span', null, 'processing-state'), 'recording-processing-speakers'));
      processing.append(words, speakers);

      const card = withId(el('div', null, 'live-state'), 'live-state');
      const progress = withId(el('div', null, 'live-state-progress'), 'live-state-progress');
      progress.setAttribute('role', 'progressbar');
      progress.setAttribute('aria-valuemin', '0');
      progress.setAttribute('aria-valuemax', '100');
      progress.append(withId(el('div', null, 'live-state-progress-bar is-indeterminate'), 'live-state-progress-bar'));
      const details = withId(el('div', null, 'live-state-details'), 'live-state-details');
      details.hidden = true;
      details.append(withId(el('p', null, 'live-state-detail'), 'live-state-detail'));
      const actions = withId(el('div', null, 'live-state-actions'), 'live-state-actions');
      actions.hidden = true;
      const retry = button('live-state-retry', t('Retry audio setup'), 'ghost');
      retry.addEventListener('click', retryAudioSetup);
      actions.append(retry);
      const saved = withId(el('p', t('Your recording is saved in Meetings.'), 'live-state-saved'), 'live-state-saved');
      saved.hidden = true;
      const percent = withId(el('span', '', 'live-state-percent'), 'live-state-percent');
      percent.hidden = true;
      card.append(withId(el('h2', t('Getting transcription ready'), 'live-state-title'), 'live-state-title'),
        withId(el('p', t('Corvalune is preparing its on-device models.'), 'live-state-message'), 'live-state-message'),
        progress, percent, saved, details, actions);

      const list = withId(el('div', null, 'live-list'), 'list');
      const draft = withId(el('div', null, 'live-draft'), 'live-draft');
      draft.hidden = true;
      draft.append(el('span', t('Live draft · replaced after a pause'), 'live-draft-label'),
        withId(el('p', '', 'live-partial'), 'partial'));
      live.append(head, sources, processing, card, list, draft);
    }

    const dashboard = byId('meetings-dashboard');
    if (!byId('meeting-recording')) {
      const preparation = withId(el('div', null, 'dashboard-row'), 'meeting-preparation');
      preparation.hidden = true;
      const open = button('meeting-preparation-open', t('View transcription status'), 'ghost');
      open.addEventListener('click', () => switchTab('live'));
      preparation.append(withId(el('span', t('Preparing…'), 'dashboard-status'), 'meeting-preparation-status'), open);
      const recording = withId(el('div', null, 'dashboard-row is-recording'), 'meeting-recording');
      recording.hidden = true;
      const text = el('div', null, 'dashboard-text');
      text.append(withId(el('strong', t('Recording now')), 'meeting-recording-title'),
        withId(el('span', '', 'dashboard-status'), 'meeting-recording-status'));
      const openLive = button('meeting-open-live', t('Open transcript'), 'ghost');
      openLive.addEventListener('click', () => switchTab('live'));
      const stop = button('meeting-stop', t('Stop'), 'ghost destructive-action');
      stop.disabled = true;
      stop.addEventListener('click', onToggleClick);
      recording.append(text, openLive, stop);
      dashboard.append(preparation, recording);
    }
  }

  function toggleClicks(toggle) {
    if (toggle.dataset.wired) return;
    toggle.dataset.wired = 'true';
    toggle.addEventListener('click', onToggleClick);
  }

  // Builds the recording views, subscribes to the recording state and reads it; the answer of that read
  // is what the window waits for before it reveals itself.
  function startRecordingViews() {
    app.paragraphs.buildParagraphDialogs();
    buildLiveMarkup();
    app.meetings.startMeetingsView();
    app.transcriptView.startTranscriptView();
    listen('corvalune://state', (event) => scheduleRender(event && event.payload)).catch(commandError('State subscription'));
    const first = invoke('ui_state').then(scheduleRender, commandError('State loading'));
    listen('corvalune://active-recording-title', onActiveRecordingTitle).catch(commandError('Recording title'));
    listen('corvalune://recording-saved', onRecordingSaved).catch(commandError('Saved recording'));
    return first;
  }

  // Paints the last snapshot's transcript again (the translated lines changed, the rows did not).
  function repaintTranscript() {
    if (currentUi) renderLiveTranscript(currentUi);
  }

  app.define('liveView', { startRecordingViews, scheduleRender, render, repaintTranscript, setLinkedMeeting });
})();
