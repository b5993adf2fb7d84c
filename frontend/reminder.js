// The meeting reminder panel: "Meeting starting now" with Join & Listen and Not now, or, while a recording
// runs, Join & record separately, Keep recording and Switch transcript only. Everything shown at first
// paint comes from the address; the host re-uses the window through "meeting-reminder" events and closes it
// after an answer. Meeting titles are invitation text and are only ever set as text.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { t, byId, errorDetail, textOf } = app;
  const query = app.startPanel();

  let key = query.get('key') || null;
  let listening = false;
  const buttons = () => [byId('join'), byId('later'), byId('switch')];
  // The start as the main window's cards write it (the locale's clock), else the host's text.
  const whenText = (when, startMs) => {
    const at = typeof startMs === 'string' && /^-?\d+$/.test(startMs) ? Number(startMs) : startMs;
    if (!Number.isSafeInteger(at)) return textOf(when);
    const date = new Date(at);
    return Number.isNaN(date.getTime()) ? textOf(when)
      : app.timeText(date);
  };

  function showTitle(title) {
    byId('title').textContent = textOf(title) || t('Meeting starting now');
  }

  function renderRecordingChoice(isListening, recordingTitle, when) {
    listening = isListening;
    byId('switch').hidden = !listening;
    document.body.classList.toggle('splitting', listening);
    if (listening) {
      byId('join').textContent = t('Join & record separately');
      byId('join').classList.remove('primary');
      byId('later').textContent = t('Keep recording');
      byId('later').classList.add('primary');
      const title = textOf(recordingTitle);
      byId('when').textContent = title ? t('Currently recording: {title}', { title }) : t('Untitled recording');
    } else {
      byId('join').textContent = t('Join & Listen');
      byId('join').classList.add('primary');
      byId('later').textContent = t('Not now');
      byId('later').classList.remove('primary');
      byId('when').textContent = textOf(when);
    }
  }

  showTitle(query.get('title'));
  renderRecordingChoice(query.get('listening') === 'true', query.get('recordingTitle'),
    whenText(query.get('when'), query.get('startMs')));

  if (!app.hasBridge) return;

  function answer(command, extra) {
    if (!key || byId('join').disabled) return;
    for (const control of buttons()) control.disabled = true;
    app.invoke(command, Object.assign({ key }, extra)).catch((error) => {
      for (const control of buttons()) control.disabled = false;
      byId('when').textContent = errorDetail(error).slice(0, 90);
      console.error('[corvalune] meeting reminder:', error);
    });
  }

  byId('join').addEventListener('click', () => answer('accept_calendar_reminder', {}));
  byId('switch').addEventListener('click', () => answer('accept_calendar_reminder', { switchOnly: true }));
  byId('later').addEventListener('click', () => answer('dismiss_calendar_reminder', { keep: listening }));

  app.panelReady('meeting-reminder', (given) => {
    const payload = given && typeof given === 'object' ? given : {};
    key = typeof payload.key === 'string' && payload.key ? payload.key : null;
    showTitle(payload.title);
    renderRecordingChoice(payload.listening === true, payload.recordingTitle, whenText(payload.when, payload.startMs));
    for (const control of buttons()) control.disabled = false;
  }, 'meeting_reminder_ready');
})();
