// The application's own status in the main window: the version row with "What's new", the update
// reminder (raised once per offered version, never over a recording), the Support card, and the
// transcription problem report opened from the problem banner. Every control calls one command and
// repaints from its answer or the next "corvalune://update" event.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, t, invoke, listen, translateHostText, commandError, writeClipboard, revealSetting, state } = app;

  const RETRY_MS = 60_000;

  // --- Update reminder ---

  let updateState = null;
  let dismissPending = false;
  let raisedVersion = null;
  let openedByHand = false;
  let retryTimer = null;

  const reminder = () => byId('update-dialog');
  const offered = () => Boolean(updateState && updateState.release);
  const reminderOpen = () => reminder().open;

  function stopRetry() {
    if (retryTimer !== null) window.clearInterval(retryTimer);
    retryTimer = null;
  }

  function closeReminder() {
    if (reminderOpen()) reminder().close();
    openedByHand = false;
  }

  // A "YYYY-MM-DD" date as a local calendar day, so no time zone moves it to the day before.
  function releasedSentence(publishedAt) {
    const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(publishedAt || '');
    if (!match) return '';
    const date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
    const text = app.dateText(date);
    return `${t('Released {date}.', { date: text })} `;
  }

  function renderReminderContent() {
    const release = updateState.release;
    byId('update-title').textContent = t('Corvalune {version} is available', { version: release.version });
    byId('update-hint').textContent = releasedSentence(release.publishedAt) + t(
      'You have {installed}. Download the new version, replace the app and sign in as usual; recordings and settings stay on this computer.',
      { installed: updateState.installedVersion });
    const locale = document.documentElement.lang || 'en';
    const localized = release.localizedNotes && Array.isArray(release.localizedNotes[locale]) ? release.localizedNotes[locale] : null;
    const notes = localized || (Array.isArray(release.notes) ? release.notes : []);
    const list = byId('update-notes');
    list.replaceChildren();
    for (const note of notes) {
      const item = document.createElement('li');
      item.textContent = String(note);  // from outside the computer: text, never markup
      list.append(item);
    }
    byId('update-later').disabled = dismissPending;
    byId('update-download').disabled = dismissPending;
  }

  function renderUpdateState(next) {
    if (next !== undefined) updateState = next;
    if (!updateState) return;
    const row = byId('app-version');
    row.hidden = false;
    const installed = t('{version} (Build {build})', { version: updateState.installedVersion, build: updateState.installedBuild });
    byId('app-version-label').textContent = offered()
      ? t('Version {installed} · {available} is available', { installed, available: updateState.release.version })
      : t('Version {installed}', { installed });
    byId('update-whats-new').hidden = !offered();
    const badge = offered() && !updateState.dismissed;
    byId('settings-update-badge').hidden = !badge;
    byId('settings-group-update-badge').hidden = !badge;
    if (!offered()) {
      closeReminder();
      stopRetry();
      return;
    }
    if (updateState.dismissed) {
      raisedVersion = null;
      if (!openedByHand) closeReminder();
    }
    renderReminderContent();
    maybePromptUpdate();
  }

  function busy() {
    const s = state.recording;
    if (!s) return true;
    if (s.phase === 'listening' || s.finalizing === true) return true;
    const meetingPrompt = byId('calendar-dialog');
    return Boolean(meetingPrompt && meetingPrompt.open);
  }

  function maybePromptUpdate() {
    const wanted = offered() && !updateState.dismissed && raisedVersion !== updateState.release.version;
    if (!wanted) {
      stopRetry();
      return;
    }
    if (busy()) {
      if (retryTimer === null) retryTimer = window.setInterval(maybePromptUpdate, RETRY_MS);
      return;
    }
    stopRetry();
    raisedVersion = updateState.release.version;
    openedByHand = false;
    renderReminderContent();
    if (!reminderOpen()) reminder().show();
  }

  function syncUpdatePromptWithRecording() {
    const s = state.recording;
    const recording = Boolean(s) && (s.phase === 'listening' || s.finalizing === true);
    if (recording && reminderOpen() && !openedByHand) {
      reminder().close();
      raisedVersion = null;
    }
    maybePromptUpdate();
  }

  function openWhatsNew() {
    if (!offered()) return;
    raisedVersion = updateState.release.version;
    openedByHand = true;
    renderReminderContent();
    if (!reminderOpen()) reminder().show();
  }

  function snoozeUpdate() {
    if (dismissPending) return;
    dismissPending = true;
    renderUpdateState();
    invoke('dismiss_update').then((answer) => {
      dismissPending = false;
      renderUpdateState(answer);
    }, (error) => {
      dismissPending = false;
      commandError('Update reminder')(error);
      renderUpdateState();
    });
  }

  function later() {
    closeReminder();
    raisedVersion = null;
    snoozeUpdate();
  }

  function download() {
    invoke('open_download_page').catch(commandError('Download Corvalune'));
    later();
  }

  // --- Support card ---

  let supportPending = false;
  let supportMessage = '';
  let supportTicket = null;
  // False once the host said this build has no support service: nobody is asked to write a ticket that
  // can only be refused. Until it answers the form stays as it is.
  let supportConfigured = null;

  function renderSupport() {
    const closed = supportConfigured === false;
    byId('support-subject').disabled = supportPending || closed;
    byId('support-body').disabled = supportPending || closed;
    const submit = byId('support-submit');
    submit.disabled = supportPending || closed;
    submit.textContent = supportPending ? t('Sending ticket…') : t('Send ticket');
    const open = byId('support-open-ticket');
    open.hidden = supportTicket === null;
    open.disabled = supportPending;
    // Without a support service the card says only that: no ticket to create, no console for replies.
    byId('support-details').classList.toggle('support-unavailable', closed);
    byId('support-summary-copy').textContent = closed ? t('Support is not configured in this build.') : t('Send a support request.');
    byId('support-console-copy').hidden = closed;
    byId('support-form').hidden = closed;
    byId('support-status').hidden = closed && !supportMessage;
    byId('support-status').textContent = supportMessage || (closed ? '' : t('Only the text you enter will be sent.'));
  }

  function sendSupport(event) {
    event.preventDefault();
    if (supportPending) return;
    const form = byId('support-form');
    if (!form.reportValidity()) return;
    const subject = byId('support-subject').value.trim();
    const body = byId('support-body').value.trim();
    if (!subject || !body) return;
    supportPending = true;
    supportMessage = t('Sending only your account, subject, and description…');
    renderSupport();
    invoke('create_support_ticket', { subject, body }).then((answer) => {
      supportTicket = answer.id;
      supportMessage = t('Ticket {id} opened. Replies are available in the Pelmar console.', { id: answer.id });
      form.reset();
    }, (error) => {
      supportMessage = translateHostText(app.errorDetail(error));
    }).finally(() => {
      supportPending = false;
      renderSupport();
    });
  }

  function openTicket(ticketId) {
    invoke('open_support_ticket', { ticketId }).catch(commandError('Support ticket'));
  }

  // --- Transcription problem report ---

  let reportEpoch = 0;
  let reportLoaded = false;
  let reportPending = false;
  let reportTicket = null;

  const reportDialog = () => byId('capture-report-dialog');

  function renderReport() {
    byId('capture-report-send').disabled = !reportLoaded || reportPending || reportTicket !== null;
    byId('capture-report-copy').disabled = !reportLoaded || reportPending;
    byId('capture-report-cancel').disabled = reportPending;
    byId('capture-report-body').disabled = reportPending;
    byId('capture-report-ticket').hidden = reportTicket === null;
  }

  function setReportStatus(text) {
    byId('capture-report-status').textContent = text;
  }

  function openReport() {
    const dialog = reportDialog();
    if (dialog.open) return;
    const epoch = ++reportEpoch;
    reportLoaded = false;
    reportPending = false;
    reportTicket = null;
    byId('capture-report-body').value = '';
    setReportStatus(t('Loading…'));
    renderReport();
    dialog.showModal();
    invoke('capture_problem_details').then((details) => {
      if (epoch !== reportEpoch || !dialog.open) return;
      byId('capture-report-body').value =
        `${t('Describe what happened:')}\n\n${t('Diagnostic details:')}\n${JSON.stringify(details, null, 2)}`;
      reportLoaded = true;
      setReportStatus('');
      renderReport();
    }, () => {
      if (epoch !== reportEpoch) return;
      setReportStatus(t('Diagnostic details could not be loaded. Try opening the report again.'));
    });
  }

  function clearReport() {
    reportEpoch += 1;
    byId('capture-report-body').value = '';
    reportTicket = null;
    reportLoaded = false;
    reportPending = false;
    renderReport();
  }

  function copyReport() {
    const epoch = reportEpoch;
    writeClipboard(byId('capture-report-body').value).then(() => {
      if (epoch === reportEpoch) setReportStatus(t('Copied'));
    }, () => {
      if (epoch === reportEpoch) setReportStatus(t('Could not copy the report. Select and copy the text instead.'));
    });
  }

  function sendReport(event) {
    event.preventDefault();
    if (!reportLoaded || reportPending || reportTicket !== null) return;
    const field = byId('capture-report-body');
    if (!field.reportValidity()) return;
    const text = field.value.trim();
    if (!text) return;
    const epoch = reportEpoch;
    reportPending = true;
    setReportStatus(t('Sending report…'));
    renderReport();
    invoke('create_support_ticket', { subject: t('Report a transcription problem'), body: text }).then((answer) => {
      if (epoch !== reportEpoch) return;
      reportTicket = answer.id;
      setReportStatus(t('Ticket {id} opened. Replies are available in the Pelmar console.', { id: answer.id }));
    }, (error) => {
      if (epoch !== reportEpoch) return;
      setReportStatus(translateHostText(app.errorDetail(error)));
    }).finally(() => {
      if (epoch !== reportEpoch) return;
      reportPending = false;
      renderReport();
    });
  }

  // --- Start ---

  function start() {
    byId('update-whats-new').addEventListener('click', openWhatsNew);
    byId('update-later').addEventListener('click', later);
    byId('update-download').addEventListener('click', download);
    reminder().addEventListener('cancel', (event) => {
      event.preventDefault();
      later();
    });
    byId('support-form').addEventListener('submit', sendSupport);
    byId('support-open-ticket').addEventListener('click', () => openTicket(supportTicket));
    byId('capture-problem-report').addEventListener('click', openReport);
    byId('capture-report-form').addEventListener('submit', sendReport);
    byId('capture-report-copy').addEventListener('click', copyReport);
    byId('capture-report-cancel').addEventListener('click', () => {
      reportDialog().close();
      clearReport();
    });
    byId('capture-report-ticket').addEventListener('click', () => openTicket(reportTicket));
    reportDialog().addEventListener('cancel', (event) => {
      if (reportPending) event.preventDefault();
    });
    // Escape and any other way of closing clear the report too.
    reportDialog().addEventListener('close', clearReport);
    renderSupport();
    renderReport();
    invoke('support_state').then((answer) => {
      supportConfigured = !(answer && answer.configured === false);
      renderSupport();
    }, () => {});

    listen('corvalune://update', (event) => renderUpdateState(event && event.payload)).catch(commandError('Update notice'));
    listen('corvalune://open-update', () => {
      const row = byId('app-version');
      if (row) revealSetting(row, 'nearest');
      openWhatsNew();
    }).catch(commandError('Update notice'));
    return invoke('update_state').then((answer) => renderUpdateState(answer), commandError('Update check'));
  }

  app.define('appStatus', { start, renderUpdateState, syncUpdatePromptWithRecording, maybePromptUpdate });
})();
