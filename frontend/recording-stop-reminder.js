// The "Stop recording?" panel: why it asks (the meeting's scheduled end passed, or no audio for five
// minutes) and Stop recording / Keep recording. The host raises, updates and withdraws it; an answer that
// fails comes back on the reason line, unless a newer prompt has replaced the one answered.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { t, byId, hasOwn, errorDetail } = app;
  const query = app.startPanel();

  const REASONS = {
    meeting_ended: () => t("The meeting's scheduled time has ended."),
    silence: () => t('No audio detected for 5 minutes.'),
  };
  let key = null;
  let busy = false;
  const buttons = () => [byId('keep'), byId('stop')];

  function render(payload) {
    if (!payload || typeof payload !== 'object' || typeof payload.key !== 'string' || !payload.key) return;
    if (!hasOwn(REASONS, payload.reason)) return;
    if (payload.key !== key) busy = false;
    key = payload.key;
    byId('reason').classList.remove('error');
    byId('reason').textContent = REASONS[payload.reason]();
    for (const control of buttons()) control.disabled = busy;
  }

  try {
    render(JSON.parse(query.get('payload') || 'null'));
  } catch (ignored) {
    // A malformed address leaves the buttons disabled until the host sends the prompt.
  }

  if (!app.hasBridge) return;

  function answer(stop) {
    if (!key || busy) return;
    const answered = key;
    busy = true;
    for (const control of buttons()) control.disabled = true;
    app.invoke('answer_recording_stop_reminder', { key: answered, stop }).catch((error) => {
      if (key !== answered) return;
      busy = false;
      for (const control of buttons()) control.disabled = false;
      byId('reason').classList.add('error');
      byId('reason').textContent = t(errorDetail(error));
    });
  }

  byId('stop').addEventListener('click', () => answer(true));
  byId('keep').addEventListener('click', () => answer(false));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') answer(false);
  });

  app.panelReady('recording-stop-reminder', render, 'recording_stop_reminder_ready');
})();
