// The dictation panel: a pill that floats above the application being dictated into and shows the
// words forming, so a working microphone can be told from a dead key before any text arrives. It has
// no controls and calls no command: the host's "corvalune://dictation-preview" events drive it.
// Preview text is what was said and is never translated; a refusal is the host's English sentence and is.
(function () {
  'use strict';

  const app = window.CorvaluneApp;

  const STATES = ['listening', 'decoding', 'refused'];
  const PREVIEW_EVENT = 'corvalune://dictation-preview';

  // What one event shows: the pill's state, the line's text, and whether the text is in the quiet colour.
  function view(payload, i18n) {
    const event = payload && typeof payload === 'object' ? payload : {};
    const state = STATES.includes(event.state) ? event.state : 'listening';
    const text = typeof event.text === 'string' ? event.text : '';
    if (state === 'refused') return { state, text: i18n.translateHostText(text), quiet: false };
    if (state === 'decoding') return { state, text: text || i18n.t('Transcribing…'), quiet: true };
    if (!text) return { state, text: i18n.t('Listening…'), quiet: true };
    return { state, text, quiet: false };
  }

  function show(shown) {
    document.getElementById('panel').setAttribute('data-state', shown.state);
    const line = document.getElementById('text');
    line.textContent = shown.text;
    line.classList.toggle('quiet', shown.quiet);
  }

  function start() {
    const { i18n } = app;
    i18n.setLocale(i18n.urlPreference() || 'en');
    i18n.translateDocument(document);
    if (!app.hasBridge) return;
    app.listen(PREVIEW_EVENT, (event) => show(view(event && event.payload, i18n))).catch((error) => {
      console.error('[corvalune] the dictation panel hears no previews:', error);
    });
  }

  app.define('dictationPanel', { view });
  if (typeof document !== 'undefined' && document.getElementById) start();
})();
