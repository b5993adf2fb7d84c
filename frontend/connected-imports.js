// The connected-import cards (Granola, Otter.ai, Fireflies.ai): each mirrors its source in the host's
// connected-import state (every source command answers with the whole state, and
// "corvalune://connected-imports" pushes it) and sends Connect, Cancel, Import transcripts and Disconnect
// back. One command per card runs at a time; a click meanwhile is dropped. A reply older than a state
// pushed before it came (a sign-in that failed at once) gives way to that state.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, t, invoke, listen, hostErrorText, reportCommandError, countOf } = app;

  const SOURCES = [
    { id: 'granola', brand: 'Granola' },
    { id: 'otter', brand: 'Otter.ai' },
    { id: 'fireflies', brand: 'Fireflies.ai' },
  ];

  const page = { connectedImportsState: null, pending: {} };
  const states = app.newestStates();

  function sourceState(id) {
    const sources = page.connectedImportsState && Array.isArray(page.connectedImportsState.sources)
      ? page.connectedImportsState.sources : [];
    return sources.find((source) => source && source.id === id) || null;
  }

  function statusText(phase, source) {
    switch (phase) {
      case 'disconnected': return t('Not connected');
      case 'authorizing': return t('Signing in…');
      case 'connected':
        return source && typeof source.account === 'string' && source.account
          ? t('Connected as {account}', { account: source.account }) : t('Connected');
      case 'syncing': return t('Syncing…');
      case 'failing': return t('Needs attention');
      case 'expired': return t('Sign in again');
      default: return t('Checking…');
    }
  }

  function timeText(seconds) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
    return app.timeText(seconds * 1000);
  }

  function detailText(phase, source, brand) {
    const parts = [];
    const progress = source && source.progress;
    if (phase === 'syncing' && progress && typeof progress === 'object') {
      parts.push(t('Importing {done} of {total}…', { done: countOf(progress.done), total: countOf(progress.total) }));
    }
    const imported = countOf(source && source.imported);
    if (phase !== 'disconnected' || imported > 0) parts.push(t('{count} meetings imported', { count: imported }));
    if (phase !== 'disconnected') {
      const without = countOf(source && source.withoutTranscript);
      if (without > 0) parts.push(t('{count} without a transcript on your {brand} plan', { count: without, brand }));
      const last = timeText(source && source.lastSyncAt);
      if (last) parts.push(t('Last synced at {time}', { time: last }));
    }
    if (source && typeof source.error === 'string' && source.error) {
      parts.push(hostErrorText({ message: source.error, sentence: source.error_sentence }));
    }
    return parts.join(' · ');
  }

  // Paints one card from the last state.
  function bindConnectedSourceRow({ id, brand }) {
    const source = sourceState(id);
    const phase = source && typeof source.phase === 'string' ? source.phase : 'disconnected';
    const pending = Boolean(page.pending[id]);
    byId(`${id}-status`).textContent = statusText(phase, source);
    const detail = byId(`${id}-detail`);
    const text = detailText(phase, source, brand);
    detail.textContent = text;
    detail.hidden = !text;
    // What the network library or the service said about a failure, apart from the sentence and as said.
    const said = byId(`${id}-error-detail`);
    const words = source && typeof source.error === 'string' && source.error && typeof source.error_detail === 'string'
      ? source.error_detail : '';
    // In another language the words are marked as the details, as every other failure's are.
    const translating = app.i18n && app.i18n.currentLocale() !== 'en';
    said.textContent = words && translating ? t('Details: {detail}', { detail: words }) : words;
    said.hidden = !words;
    const show = {
      connect: phase === 'disconnected' || phase === 'expired',
      cancel: phase === 'authorizing',
      sync: phase === 'connected' || phase === 'failing',
      disconnect: phase !== 'disconnected' && phase !== 'authorizing',
    };
    for (const [suffix, visible] of Object.entries(show)) {
      const button = byId(`${id}-${suffix}`);
      button.hidden = !visible;
      button.disabled = pending;
    }
  }

  function paint(state) {
    if (state && typeof state === 'object') page.connectedImportsState = states.newest(state);
    for (const source of SOURCES) bindConnectedSourceRow(source);
  }

  function phaseOf(id) {
    const source = sourceState(id);
    return source && typeof source.phase === 'string' ? source.phase : 'disconnected';
  }

  function runSourceCommand(source, command) {
    if (page.pending[source.id]) return;
    if (command === 'sync_import_source' && !['connected', 'failing'].includes(phaseOf(source.id))) return;
    page.pending[source.id] = true;
    paint();
    invoke(command, { source: source.id })
      .then((state) => { page.pending[source.id] = false; paint(state); })
      .catch((error) => { page.pending[source.id] = false; paint(); reportCommandError(source.brand, error); });
  }

  function wire() {
    for (const source of SOURCES) {
      byId(`${source.id}-connect`).addEventListener('click', () => runSourceCommand(source, 'connect_import_source'));
      byId(`${source.id}-cancel`).addEventListener('click', () => runSourceCommand(source, 'cancel_import_source_connect'));
      byId(`${source.id}-sync`).addEventListener('click', () => runSourceCommand(source, 'sync_import_source'));
      byId(`${source.id}-disconnect`).addEventListener('click', () => runSourceCommand(source, 'disconnect_import_source'));
    }
  }

  function start() {
    wire();
    listen('corvalune://connected-imports', (event) => paint(event.payload)).catch(() => {});
    // Without an answer the cards keep what was pushed meanwhile, or show every source not connected.
    return invoke('connected_import_state').then(paint, () => paint());
  }

  app.define('connectedImports', { start, paint, bindConnectedSourceRow });
})();
