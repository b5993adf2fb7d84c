// The "Stop recording?" panel: why it asks (the meeting's scheduled end passed, or no audio for five
// minutes) and Stop recording / Keep recording. The host raises, updates and withdraws it; an answer that
// fails comes back on the reason line, unless a newer prompt has replaced the one answered.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { t, byId } = app;
  const i18n = app.i18n;
  const query = new URLSearchParams(window.location.search);
  if (i18n) {
    i18n.setLocale(query.get('lang') === 'zh-CN' ? 'zh-CN' : 'en');
    i18n.translateDocument(document);
  }

  const REASONS = {
    meeting_ended: () => t("The meeting's scheduled time has ended."),
    silence: () => t('No audio detected for 5 minutes.'),
  };
  let key = null;
  let busy = false;
  const buttons = () => [byId('keep'), byId('stop')];

  function render(payload) {
    if (!payload || typeof payload !== 'object' || typeof payload.key !== 'string' || !payload.key) return;
    if (!Object.prototype.hasOwnProperty.call(REASONS, payload.reason)) return;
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
      const message = typeof error === 'string' ? error : String(error && error.message ? error.message : error);
      byId('reason').classList.add('error');
      byId('reason').textContent = t(message);
    });
  }

  byId('stop').addEventListener('click', () => answer(true));
  byId('keep').addEventListener('click', () => answer(false));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') answer(false);
  });

  app.listen('recording-stop-reminder', (event) => render(event && event.payload))
    .then(() => app.invoke('recording_stop_reminder_ready'))
    .catch(() => {});
})();
