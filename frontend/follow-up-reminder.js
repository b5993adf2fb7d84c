// The follow-up reminder panel: how many action items wait for review, from which workflows and for which
// services. It names workflows and services only, never what was said, because it floats over every
// desktop space. It opens the follow-ups in the main window or dismisses itself; the application creates,
// updates and closes the window.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { t, byId, hasOwn, errorDetail } = app;
  const query = app.startPanel();

  const SERVICES = {
    slack: () => t('Slack'), jira: () => t('Jira'), google_calendar: () => t('Google Calendar'), gmail: () => t('Gmail'), google_docs: () => t('Google Docs'),
    whatsapp: () => t('WhatsApp Business'), telegram: () => t('Telegram'), teams: () => t('Microsoft Teams'), google_chat: () => t('Google Chat'),
    hubspot: () => t('HubSpot'), salesforce: () => t('Salesforce'),
  };
  const texts = (value) => (Array.isArray(value) ? value.map((entry) => String(entry)) : []);
  const buttons = () => [byId('later'), byId('review')];

  function render(payload) {
    const value = payload && typeof payload === 'object' ? payload : {};
    const count = typeof value.count === 'number' ? value.count : 0;
    const workflows = texts(value.workflows);
    const services = texts(value.services).map((id) => (hasOwn(SERVICES, id) ? SERVICES[id]() : id));
    byId('title').textContent = count > 1 ? t('{count} action items ready to review', { count }) : t('Action item ready to review');
    // Services first, so that the ellipsis cuts the workflow names.
    byId('detail').textContent = [services.join(', '), workflows.join(', ')].filter(Boolean).join(' · ');
    for (const control of buttons()) control.disabled = false;
  }

  let payload = {};
  try {
    payload = JSON.parse(query.get('payload') || '{}');
  } catch (ignored) {
    payload = {};
  }
  render(payload);

  if (!app.hasBridge) return;

  function answer(command) {
    for (const control of buttons()) control.disabled = true;
    app.invoke(command).catch((error) => {
      for (const control of buttons()) control.disabled = false;
      byId('detail').textContent = errorDetail(error).slice(0, 90);
      console.error('[corvalune] follow-up reminder:', error);
    });
  }

  app.panelReady('follow-up-reminder', (given) => render(given || {}), 'follow_up_reminder_ready', () => {
    byId('review').addEventListener('click', () => answer('open_follow_ups'));
    byId('later').addEventListener('click', () => answer('dismiss_follow_up_reminder'));
  });
})();
