// The Live page's assistance panels while a meeting is recorded: the running summary ("Summary so far")
// or the agenda with a reading of where the meeting stands, the mode buttons of the window menu that
// choose between them, the fold state of both panels and the age of what they show. The host keeps the
// mode and every result; this script only paints what summary_state and "corvalune://summary" say.
//
// Part of the main page's own script, split into files: it defines functions only, takes the page's
// helpers from CorvaluneApp, and adds its own part there as CorvaluneApp.liveAssistance.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const {
    byId, t, el, button, withId, invoke, listen, translateHostText, commandError, readStored, writeStored,
    switchTab, setSettingsGroup, textOf,
  } = app;

  const SUMMARY_BRIEF_POINTS = 3;
  const AGE_TICK_MS = 1000;
  const PANELS_KEY = 'corvalune.live-panels-open';
  const DETAILS_KEY = 'corvalune.summary-details';
  const BOUND_REFERENCE = /\s*\[#\d+(?:,\s*#\d+)*\]/g;
  const HEADING_LINE = /^#{1,6}\s+(.*)$/;
  const LIST_MARK = /^(?:[-*+•]|\d+[.)])\s+/;

  let runningSummary = {
    mode: 'off', text: '', spans: 0, running: false, detail: null, updated_ms: null, agenda: null,
    enabled: false, agenda_enabled: false,
  };
  let liveAgendaText = '';
  let recordingMeeting = null;
  let modePending = false;
  // The age line ticks once a second, but only while an age is shown and its panel is on screen: with
  // nothing to age (no recording, another tab, the window hidden) the page takes no timer at all.
  let ageTimer = null;
  const agesOnScreen = new Set();
  let ageWatch = null;

  const timeline = () => app.timeline;

  function renderMarkdown(host, text) {
    return app.markdown.renderMarkdownInto(host, text);
  }

  function liveAssistanceMode(state) {
    if (!state || typeof state !== 'object') return 'off';
    if (['off', 'summary', 'agenda'].includes(state.mode)) return state.mode;
    if (state.agenda_enabled) return 'agenda';
    return state.enabled ? 'summary' : 'off';
  }

  function summaryAgeLabel(ms) {
    if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
    const seconds = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (seconds < 5) return t('just now');
    if (seconds < 60) return t('{seconds}s ago', { seconds });
    if (seconds < 3600) return t('{minutes}m ago', { minutes: Math.floor(seconds / 60) });
    return t('{hours}h ago', { hours: Math.floor(seconds / 3600) });
  }

  // The running summary is what a person switches live assistance on for: it opens unfolded until they
  // fold it (an empty stored list then keeps both folded).
  function openPanels() {
    const stored = readStored(PANELS_KEY);
    if (stored === null || stored === undefined) return new Set(['summary']);
    return new Set(textOf(stored).split(',').filter((name) => name === 'summary' || name === 'agenda'));
  }

  function detailsOn() {
    return readStored(DETAILS_KEY) === 'true';
  }

  function sectionLabel(name) {
    const saved = app.savedSummary;
    return saved ? saved.summaryDisplayLine(`## ${name}`) : name;
  }

  // The lines to show: items without their list marks, each heading only above an item of its own.
  function summaryPoints(text) {
    const points = [];
    let heading = null;
    for (const raw of textOf(text).split('\n')) {
      const line = raw.trim();
      const found = HEADING_LINE.exec(line);
      if (found) {
        heading = sectionLabel(found[1].trim());
        continue;
      }
      const point = line.replace(LIST_MARK, '').replace(BOUND_REFERENCE, '').trim();
      if (!point) continue;
      if (heading) points.push({ text: heading, heading: true });
      heading = null;
      points.push({ text: point, heading: false });
    }
    return points;
  }

  // The first `count` items with the headings above them: a heading never ends the list without an item.
  function firstItems(points, count) {
    const shown = [];
    let items = 0;
    for (const point of points) {
      if (items === count) break;
      shown.push(point);
      if (!point.heading) items += 1;
    }
    return shown;
  }

  // --- Markup ---

  function foldButton(id, title, controls, name) {
    const fold = withId(button(null, 'live-panel-fold'), id);
    fold.setAttribute('aria-controls', controls);
    fold.setAttribute('aria-expanded', 'false');
    const mark = el('span', '›', 'live-panel-mark');
    mark.setAttribute('aria-hidden', 'true');
    fold.append(mark, withId(el('span', title, 'live-panel-title'), `${id.replace('-fold', '')}-title`));
    fold.addEventListener('click', () => {
      const open = openPanels();
      if (open.has(name)) open.delete(name);
      else open.add(name);
      writeStored(PANELS_KEY, Array.from(open).join(','));
      applyFolds();
      renderRunningSummary();
    });
    return fold;
  }

  function buildMarkup() {
    if (byId('running-summary')) return;
    const list = byId('list');
    if (!list) return;

    const agenda = withId(el('section', null, 'live-panel agenda-panel'), 'agenda-panel');
    agenda.hidden = true;
    const agendaHead = el('div', null, 'live-panel-head');
    const edit = withId(button(t('Edit'), 'link-action'), 'agenda-edit');
    edit.hidden = true;
    agendaHead.append(foldButton('agenda-fold', t('Agenda'), 'agenda-parts', 'agenda'),
      withId(el('span', '', 'hit-time'), 'agenda-meeting'), edit);
    const parts = withId(el('div', null, 'live-panel-body'), 'agenda-parts');
    const invitation = withId(el('div', null, 'agenda-part'), 'agenda-invitation-part');
    invitation.append(el('h4', t('From the invitation'), 'agenda-part-title'), withId(el('div'), 'agenda-invitation'));
    const notes = withId(el('div', null, 'agenda-part'), 'agenda-notes-part');
    notes.append(el('h4', t('Your notes'), 'agenda-part-title'), withId(el('div'), 'agenda-body'));
    // Why there is nothing to follow, in place of an empty panel.
    const missing = withId(el('p', '', 'agenda-missing hit-time'), 'agenda-missing');
    missing.hidden = true;
    parts.append(invitation, notes);
    agenda.append(agendaHead, missing);
    const progress = withId(el('div', null, 'agenda-progress'), 'agenda-progress');
    progress.hidden = true;
    const progressHead = el('div', null, 'agenda-progress-head');
    progressHead.append(withId(el('span', t('Where the meeting is'), 'agenda-progress-label'), 'agenda-progress-label'),
      withId(el('span', '', 'hit-time'), 'agenda-progress-age'));
    progress.append(progressHead, withId(el('div', null, 'agenda-progress-body'), 'agenda-progress-body'));
    agenda.append(parts, progress);

    const summary = withId(el('section', null, 'live-panel running-summary'), 'running-summary');
    summary.hidden = true;
    const head = el('div', null, 'live-panel-head');
    const state = withId(el('span', '', 'hit-time running-summary-state'), 'running-summary-state');
    state.setAttribute('role', 'status');
    const detail = withId(button(t('Details'), 'link-action'), 'running-summary-detail');
    detail.addEventListener('click', () => {
      writeStored(DETAILS_KEY, detailsOn() ? 'false' : 'true');
      renderRunningSummary();
    });
    head.append(foldButton('running-summary-fold', t('Summary so far'), 'running-summary-body', 'summary'),
      withId(el('span', '', 'hit-time'), 'running-summary-age'), state, detail);
    summary.append(head, withId(el('div', null, 'live-panel-body running-summary-body'), 'running-summary-body'));

    list.before(agenda, summary);
    applyFolds();
  }

  function applyFolds() {
    const open = openPanels();
    for (const [name, fold, body] of [['summary', 'running-summary-fold', 'running-summary-body'], ['agenda', 'agenda-fold', 'agenda-parts']]) {
      const unfolded = open.has(name);
      const control = byId(fold);
      if (control) control.setAttribute('aria-expanded', unfolded ? 'true' : 'false');
      if (byId(body)) byId(body).hidden = !unfolded;
    }
  }

  // --- Painting ---

  function llmState() {
    return app.localAi && app.localAi.providerState ? app.localAi.providerState() : null;
  }

  function renderRunningSummary() {
    const mode = liveAssistanceMode(runningSummary);
    for (const choice of document.querySelectorAll('[data-live-assistance]')) {
      const active = choice.dataset.liveAssistance === mode;
      choice.classList.toggle('active', active);
      choice.setAttribute('aria-checked', active ? 'true' : 'false');
    }
    const panel = byId('running-summary');
    if (panel) {
      const text = textOf(runningSummary.text);
      const detail = textOf(runningSummary.detail);
      // Shown from the moment it is switched on during a recording, before the first span is summarized.
      const recording = Boolean(app.state.recording && app.state.recording.phase === 'listening');
      panel.hidden = !(mode === 'summary' && (text.trim() || runningSummary.running || detail || recording));
      const points = summaryPoints(text);
      const details = detailsOn();
      const shown = details ? points : firstItems(points, SUMMARY_BRIEF_POINTS);
      const bodyEl = byId('running-summary-body');
      bodyEl.replaceChildren();
      // A section's name reads as a heading above its items, as in the saved summary.
      shown.forEach((point, index) => {
        if (point.heading) {
          bodyEl.append(el('h4', point.text, 'md-heading summary-section running-summary-heading'));
          return;
        }
        if (index && !shown[index - 1].heading) bodyEl.append(el('br'));
        bodyEl.append(document.createTextNode(point.text));
      });
      const items = (list) => list.filter((point) => !point.heading).length;
      const cut = items(points) - items(shown);
      const folded = !openPanels().has('summary');
      const more = byId('running-summary-detail');
      more.hidden = folded || items(points) <= SUMMARY_BRIEF_POINTS;
      more.textContent = details ? t('Fewer') : t('Details (+{count})', { count: cut });
      more.setAttribute('aria-expanded', details ? 'true' : 'false');
      const spans = Number(runningSummary.spans) || 0;
      let stateText = '';
      if (detail) stateText = translateHostText(detail);
      else if (runningSummary.running) stateText = t('Updating…');
      else if (spans === 1) stateText = t('1 span summarized');
      else if (spans > 1) stateText = t('{count} spans summarized', { count: spans });
      else if (!text.trim()) stateText = t('Running summary on, nothing summarized yet');
      byId('running-summary-state').textContent = stateText;
    }
    renderAgendaProgress();
    renderAges();
    if (app.localAi) app.localAi.renderSharedModelControls(modePending);
    const status = byId('live-assistance-status');
    const llm = llmState();
    if (status && (!llm || timeline().llmSetupReady(llm))) {
      status.className = 'sr-only';
      if (mode === 'agenda') status.textContent = t('Agenda following on');
      else if (mode === 'summary' && textOf(runningSummary.text).trim()) status.textContent = t('Running summary updated');
      else if (mode === 'summary') status.textContent = t('Running summary on, nothing summarized yet');
      else status.textContent = t('Live assistance off');
    }
  }

  function renderAges() {
    const mode = liveAssistanceMode(runningSummary);
    const summaryAge = byId('running-summary-age');
    if (summaryAge) {
      summaryAge.textContent = mode === 'summary' && textOf(runningSummary.text).trim() ? summaryAgeLabel(runningSummary.updated_ms) : '';
    }
    const agendaAge = byId('agenda-progress-age');
    if (agendaAge) {
      agendaAge.textContent = mode === 'agenda' && textOf(runningSummary.agenda).trim() ? summaryAgeLabel(runningSummary.updated_ms) : '';
    }
    syncAgeTimer();
  }

  // Whether an age is shown where it can be seen. Without a way to watch what is on screen, a shown age
  // counts as seen.
  function ageVisible() {
    if (document.visibilityState === 'hidden') return false;
    return ['running-summary-age', 'agenda-progress-age'].some((id) => {
      const age = byId(id);
      return Boolean(age && age.textContent && (!ageWatch || agesOnScreen.has(age)));
    });
  }

  function syncAgeTimer() {
    const needed = ageVisible();
    if (needed && ageTimer === null) ageTimer = window.setInterval(renderAges, AGE_TICK_MS);
    else if (!needed && ageTimer !== null) {
      window.clearInterval(ageTimer);
      ageTimer = null;
    }
  }

  // Follows the two age lines on and off screen (a tab change, a folded panel, a hidden panel), and the
  // window in and out of sight; each change paints the ages at once, which starts or stops the tick.
  function watchAges() {
    document.addEventListener('visibilitychange', renderAges);
    if (typeof IntersectionObserver !== 'function') return;
    ageWatch = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (entry.isIntersecting) agesOnScreen.add(entry.target);
        else agesOnScreen.delete(entry.target);
      }
      renderAges();
    });
    for (const id of ['running-summary-age', 'agenda-progress-age']) {
      const age = byId(id);
      if (age) ageWatch.observe(age);
    }
  }

  function renderAgenda(state) {
    liveAgendaText = state && typeof state.text === 'string' ? state.text : '';
    const invitation = recordingMeeting ? textOf(recordingMeeting.agenda).trim() : '';
    if (!byId('agenda-panel')) return;
    byId('agenda-invitation-part').hidden = !invitation;
    renderMarkdown(byId('agenda-invitation'), invitation);
    byId('agenda-notes-part').hidden = !liveAgendaText.trim();
    renderMarkdown(byId('agenda-body'), liveAgendaText);
    renderAgendaProgress();
    byId('agenda-meeting').textContent = recordingMeeting ? textOf(recordingMeeting.title) : '';
    byId('agenda-edit').hidden = !recordingMeeting;
  }

  function renderAgendaProgress() {
    const panel = byId('agenda-panel');
    if (!panel) return;
    const mode = liveAssistanceMode(runningSummary);
    let reading = '';
    if (textOf(runningSummary.detail)) reading = translateHostText(runningSummary.detail);
    else if (textOf(runningSummary.agenda)) reading = runningSummary.agenda;
    else if (runningSummary.running) reading = t('Updating…');
    const following = timeline().shouldShowLiveAgenda(mode, liveAgendaText);
    // Agenda following during a recording with no agenda to follow says why and what to do instead.
    const recording = Boolean(app.state.recording && app.state.recording.phase === 'listening');
    const missing = mode === 'agenda' && recording && !following;
    panel.hidden = !following && !missing;
    byId('agenda-missing').hidden = !missing;
    byId('agenda-missing').textContent = !missing ? ''
      : recordingMeeting ? t('This meeting has no agenda to follow yet. Choose Edit to write one.')
        : t('This recording is not a calendar meeting, so it has no agenda to follow. Choose Summary in Live assistance to follow it instead.');
    const progress = byId('agenda-progress');
    progress.hidden = panel.hidden || !reading;
    if (reading) renderMarkdown(byId('agenda-progress-body'), reading);
    else byId('agenda-progress-body').replaceChildren();
  }

  function refreshAgenda() {
    const key = recordingMeeting ? recordingMeeting.key || null : null;
    return invoke('agenda_state', { eventKey: key }).then((answer) => {
      const now = recordingMeeting ? recordingMeeting.key || null : null;
      if (now !== key) return;
      renderAgenda(answer);
    }, commandError('Agenda'));
  }

  function applyState(state) {
    if (!state || typeof state !== 'object') return;
    runningSummary = { ...runningSummary, ...state, mode: liveAssistanceMode(state) };
    renderRunningSummary();
  }

  function chooseMode(mode) {
    if (modePending || mode === liveAssistanceMode(runningSummary)) return Promise.resolve();
    if (mode !== 'off' && !timeline().llmSetupReady(llmState())) return Promise.resolve();
    modePending = true;
    renderRunningSummary();
    return invoke('set_live_assistance', { mode })
      .then(applyState, commandError('Live assistance'))
      .finally(() => {
        modePending = false;
        renderRunningSummary();
      });
  }

  // The calendar's recording entry, when the calendar view publishes one.
  function setRecordingMeeting(meeting) {
    const before = recordingMeeting ? recordingMeeting.key : null;
    recordingMeeting = meeting && typeof meeting === 'object' ? meeting : null;
    if ((recordingMeeting ? recordingMeeting.key : null) !== before) {
      renderAgenda(null);
      refreshAgenda();
    }
  }

  function start() {
    buildMarkup();
    for (const choice of document.querySelectorAll('[data-live-assistance]')) {
      choice.addEventListener('click', () => chooseMode(choice.dataset.liveAssistance));
    }
    const setup = byId('live-assistance-setup');
    if (setup) {
      setup.addEventListener('click', () => {
        const menu = byId('window-menu');
        if (menu) menu.hidden = true;
        setSettingsGroup('local-ai');
        switchTab('settings');
      });
    }
    const agendaEdit = byId('agenda-edit');
    // The recording meeting's details, straight into its agenda editor.
    if (agendaEdit) {
      agendaEdit.addEventListener('click', () => {
        if (recordingMeeting && recordingMeeting.key && app.calendar) app.calendar.openMeetingAgenda(recordingMeeting.key);
      });
    }
    watchAges();
    listen('corvalune://summary', (event) => {
      applyState(event && event.payload);
      refreshAgenda();
    }).catch(commandError('Running summary subscription'));
    renderRunningSummary();
    refreshAgenda();
    return invoke('summary_state').then(applyState, commandError('Running summary'));
  }

  app.define('liveAssistance', {
    start, liveAssistanceMode, summaryAgeLabel, renderRunningSummary, renderAgenda, renderAgendaProgress,
    refreshAgenda, setRecordingMeeting, renderMarkdown,
  });
})();
