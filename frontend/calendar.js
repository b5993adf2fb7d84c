// The Upcoming section of the Meetings tab and the Calendars settings card. Both mirror the calendar
// snapshot the application owns (calendar_state, "corvalune://calendar", and the answer of the connect
// and disconnect commands): the page never decides which meetings exist, only how they read. Everything
// that comes from a calendar (titles, names, invitation text) is set as text, never as markup, and only
// the application opens a join link.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, el, button, t, translateHostText, dateLocale, invoke, listen, errorDetail, switchTab, revealSetting, commandError } = app;
  const bridge = window.__CORVALUNE__;
  const available = Boolean(bridge && typeof bridge.invoke === 'function' && byId('upcoming-list'));

  const COLLAPSED_COUNT = 3;

  // One row per calendar source: its buttons, status line and idle Connect label.
  const ROWS = [
    { id: 'google', row: 'google-calendar', connect: 'calendar-connect', cancel: 'calendar-cancel', disconnect: 'calendar-disconnect', status: 'calendar-status' },
    { id: 'google2', row: 'google-account-2', connect: 'google-2-connect', cancel: 'google-2-cancel', disconnect: 'google-2-disconnect', status: 'google-2-status' },
    { id: 'google3', row: 'google-account-3', connect: 'google-3-connect', cancel: 'google-3-cancel', disconnect: 'google-3-disconnect', status: 'google-3-status' },
    { id: 'microsoft', row: 'outlook-calendar', connect: 'outlook-connect', cancel: 'outlook-cancel', disconnect: 'outlook-disconnect', status: 'outlook-status' },
    { id: 'mac_calendar', row: 'mac-calendar', connect: 'mac-calendar-connect', cancel: 'mac-calendar-cancel', disconnect: 'mac-calendar-disconnect', status: 'mac-calendar-status' },
  ];

  function consent(provider) {
    switch (provider) {
      case 'google':
        return { title: t('Connect Google Calendar?'), reads: t('Reads upcoming meeting details and joining links.'),
          footnote: t('You can disconnect at any time.'), label: t('Google Calendar') };
      case 'google2':
      case 'google3':
        return { title: t('Connect another Google account?'),
          reads: t("Reads upcoming meeting details and joining links from this account's primary calendar."),
          footnote: t('You can disconnect this account without disconnecting the others.'), label: t('Google Calendar') };
      case 'microsoft':
        return { title: t('Connect Outlook Calendar?'),
          reads: t('Reads upcoming meetings, invitation text and joining links from your Microsoft account.'),
          footnote: t('Disconnecting forgets the sign-in here. Remove Corvalune in your Microsoft account to revoke it there.'),
          label: t('Outlook Calendar') };
      default:
        return { title: t('Connect Calendar on this computer?'),
          reads: t("Reads upcoming meetings from your own calendars in the desktop's calendar."),
          footnote: t('Disconnecting stops reading here. Your calendar accounts stay as they are.'),
          label: t('Calendar on this computer') };
    }
  }

  function notificationHint(snapshot) {
    const permission = snapshot.notifications_blocked ? 'denied' : (snapshot.notification_permission || 'unavailable');
    switch (permission) {
      case 'granted':
        return { text: t('Meeting reminders open in a Corvalune popup. System notifications are ready as a fallback if the popup cannot open.'), show: null };
      case 'denied':
        return { text: t('Meeting reminders still open in a Corvalune popup. System notification fallback is off; turn it back on in the system settings if you want that backup.'), show: 'calendar-notification-settings' };
      case 'unasked':
        return { text: t('Meeting reminders open in a Corvalune popup. Allow notifications to enable the independent system fallback.'), show: 'calendar-notification-ask' };
      default:
        return { text: t('Meeting reminders open in a Corvalune popup. System notification fallback is currently unavailable.'), show: null };
    }
  }

  // "Tue 14:30" style local time of a meeting's start.
  function meetingTime(startMs) {
    const date = new Date(startMs);
    if (Number.isNaN(date.getTime())) return '';
    return date.toLocaleString(dateLocale(), { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  }

  // --- State ---

  let calendarState = null;
  let upcomingExpanded = false;
  let calendarConnectProvider = 'google';
  let meetingDetailsKey = null;
  // The in-app reminder dialog: the meeting and circumstance it was built for, and whether a recording runs.
  let calendarDialogKey = null;
  let calendarDialogSignature = null;
  let listening = false;

  function providerOf(snapshot, id) {
    return (snapshot && Array.isArray(snapshot.providers) ? snapshot.providers : []).find((entry) => entry && entry.id === id) || null;
  }

  // --- Upcoming ---

  function renderUpcoming() {
    const snapshot = calendarState;
    const list = byId('upcoming-list');
    const count = byId('upcoming-count');
    const status = byId('upcoming-status');
    const more = byId('upcoming-more');
    if (!list || !snapshot) return;
    const meetings = Array.isArray(snapshot.upcoming) ? snapshot.upcoming : [];
    status.textContent = snapshot.status ? translateHostText(snapshot.status) : '';
    count.hidden = meetings.length === 0;
    count.textContent = String(meetings.length);
    list.replaceChildren();
    if (meetings.length === 0) {
      const empty = el('li', null, 'upcoming-empty');
      empty.append(el('strong', snapshot.connected ? t('No upcoming online meetings') : t('No calendar connected')),
        el('span', snapshot.connected ? t('Online meetings of the next two weeks will appear here.')
          : t('Connect a calendar to see your upcoming online meetings here.')));
      list.append(empty);
    }
    const shown = upcomingExpanded ? meetings : meetings.slice(0, COLLAPSED_COUNT);
    for (const meeting of shown) list.append(meetingRow(meeting));
    more.hidden = meetings.length <= COLLAPSED_COUNT;
    more.textContent = upcomingExpanded ? t('Show fewer') : t('Show all');
  }

  function meetingRow(meeting) {
    const row = el('li', null, 'upcoming-meeting');
    row.dataset.key = meeting.key;
    const open = button(null, 'upcoming-open');
    open.append(el('span', meeting.title, 'upcoming-meeting-title'), el('span', meetingTime(meeting.start_ms), 'hit-time upcoming-meeting-time'));
    const people = (Array.isArray(meeting.participants) ? meeting.participants : []).filter((person) => person && !person.is_self);
    if (people.length) open.append(el('span', people.map((person) => person.label).join(', '), 'upcoming-meeting-people'));
    open.addEventListener('click', () => openDetails(meeting.key));
    row.append(open);
    if (meeting.join_available) {
      const join = button(t('Join'), 'ghost upcoming-join');
      join.addEventListener('click', () => joinMeeting(meeting.key, byId('upcoming-status')));
      row.append(join);
    }
    if (briefings()) briefings().mount(row, meeting.key, false);
    return row;
  }

  async function joinMeeting(key, statusLine) {
    try {
      await invoke('join_calendar_meeting', { key });
    } catch (error) {
      if (statusLine) statusLine.textContent = translateHostText(errorDetail(error));
    }
  }

  function openDetails(key) {
    const meeting = (calendarState && calendarState.upcoming || []).find((entry) => entry.key === key);
    const dialog = byId('meeting-details-dialog');
    if (!meeting || !dialog) return;
    meetingDetailsKey = key;
    byId('meeting-details-title').textContent = meeting.title;
    byId('meeting-details-time').textContent = meetingTime(meeting.start_ms);
    const people = byId('meeting-details-participants');
    people.replaceChildren();
    for (const person of Array.isArray(meeting.participants) ? meeting.participants : []) {
      const item = el('li', person.label);
      if (person.response) item.append(el('span', ` · ${translateHostText(person.response)}`, 'hit-time'));
      people.append(item);
    }
    byId('meeting-details-description').textContent = meeting.description || t('No description');
    byId('meeting-details-join').hidden = !meeting.join_available;
    if (!dialog.open) dialog.showModal();
  }

  // --- Calendars card ---

  function renderCalendars() {
    const snapshot = calendarState;
    if (!snapshot || !byId('calendars-card')) return;
    for (const row of ROWS) {
      const provider = providerOf(snapshot, row.id) || {};
      const phase = provider.phase;
      const busy = phase === 'restoring' || phase === 'authorizing';
      const connected = Boolean(provider.connected);
      byId(row.connect).hidden = busy || connected;
      byId(row.connect).disabled = provider.available === false;
      byId(row.cancel).hidden = phase !== 'authorizing';
      byId(row.disconnect).hidden = !connected;
      const status = [provider.status ? translateHostText(provider.status) : ''];
      if (provider.account) status.push(provider.account);
      byId(row.status).textContent = status.filter(Boolean).join(' · ');
    }
    // The second and third Google accounts appear once the account before them is connected.
    const first = providerOf(snapshot, 'google') || {};
    const second = providerOf(snapshot, 'google2') || {};
    const third = providerOf(snapshot, 'google3') || {};
    byId('google-account-2').hidden = !(first.connected || second.connected || second.phase === 'authorizing');
    byId('google-account-3').hidden = !(second.connected || third.connected || third.phase === 'authorizing');
    const hint = notificationHint(snapshot);
    byId('calendar-notification-hint').textContent = hint.text;
    byId('calendar-notification-ask').hidden = hint.show !== 'calendar-notification-ask';
    byId('calendar-notification-settings').hidden = hint.show !== 'calendar-notification-settings';
  }

  // The in-app reminder: only when the application's own reminder panel could not open. Its signature is
  // the meeting and the recording circumstance it was built for; a snapshot with the same one leaves it.
  function renderReminderDialog() {
    const dialog = byId('calendar-dialog');
    const meeting = calendarState && calendarState.prompt_in_app ? calendarState.pending : null;
    if (!meeting) {
      if (dialog.open) dialog.close();
      calendarDialogKey = null;
      calendarDialogSignature = null;
      return;
    }
    const recordingTitle = (calendarState.recording && calendarState.recording.title) || '';
    const signature = JSON.stringify([meeting.key, listening, recordingTitle]);
    if (dialog.open && signature === calendarDialogSignature) return;
    calendarDialogKey = meeting.key;
    calendarDialogSignature = signature;
    const details = byId('meeting-details-dialog');
    if (details.open) details.close();
    const join = byId('calendar-dialog-join');
    const later = byId('calendar-dialog-later');
    const switchOnly = byId('calendar-dialog-switch');
    if (listening) {
      byId('calendar-dialog-hint').textContent = `${t('{title} is starting now.', { title: meeting.title })} ${
        recordingTitle ? t('Currently recording: {title}', { title: recordingTitle }) : t('Untitled recording')}`;
      join.textContent = t('Join & record separately');
      later.textContent = t('Keep recording');
      join.className = 'ghost';
      later.className = 'primary-action';
      byId('calendar-dialog-actions').append(switchOnly, join, later);
    } else {
      byId('calendar-dialog-hint').textContent = t('{title} is starting now. Open the meeting and start listening?', { title: meeting.title });
      join.textContent = t('Join & Listen');
      later.textContent = t('Not now');
      join.className = 'primary-action';
      later.className = 'ghost';
      byId('calendar-dialog-actions').append(switchOnly, later, join);
    }
    switchOnly.hidden = !listening;
    for (const control of [join, later, switchOnly]) control.disabled = false;
    if (!dialog.open) dialog.show();
  }

  async function answerCalendarReminder(command, options) {
    const buttons = [byId('calendar-dialog-join'), byId('calendar-dialog-later'), byId('calendar-dialog-switch')];
    if (!calendarDialogKey || buttons[0].disabled) return;
    for (const control of buttons) control.disabled = true;
    try {
      apply(await invoke(command, { key: calendarDialogKey, ...options }));
      if (command === 'accept_calendar_reminder') switchTab('live');
    } catch (error) {
      for (const control of buttons) control.disabled = false;
      commandError('Meeting reminder')(error);
    }
  }

  // The briefing controller follows every calendar state this view draws.
  function briefings() {
    return window.CorvaluneMeetingBriefings ? window.CorvaluneMeetingBriefings.controller : null;
  }

  // The recap of the meeting being recorded, under the live page's head.
  function renderLiveBriefing(snapshot) {
    const controller = briefings();
    if (!controller) return;
    let box = byId('live-meeting-briefing');
    if (!box) {
      const head = document.querySelector('#live .live-head');
      if (!head) return;
      box = el('div', null, 'live-meeting-briefing');
      box.id = 'live-meeting-briefing';
      head.after(box);
    }
    box.replaceChildren();
    const key = snapshot.recording && snapshot.recording.key;
    if (snapshot.connected && key) controller.mount(box, key, true);
  }

  function apply(snapshot) {
    if (!snapshot || typeof snapshot !== 'object') return;
    calendarState = snapshot;
    if (briefings()) briefings().update(snapshot);
    renderLiveBriefing(snapshot);
    renderUpcoming();
    renderCalendars();
    renderReminderDialog();
    if (meetingDetailsKey && !(snapshot.upcoming || []).some((entry) => entry.key === meetingDetailsKey)) {
      const dialog = byId('meeting-details-dialog');
      if (dialog && dialog.open) dialog.close();
      meetingDetailsKey = null;
    }
  }

  function showConnectDialog(provider) {
    calendarConnectProvider = provider;
    const texts = consent(provider);
    byId('calendar-connect-title').textContent = texts.title;
    byId('calendar-connect-reads').textContent = texts.reads;
    byId('calendar-connect-footnote').textContent = texts.footnote;
    byId('calendar-connect-error').hidden = true;
    const dialog = byId('calendar-connect-dialog');
    if (!dialog.open) dialog.showModal();
  }

  async function confirmConnect() {
    const provider = calendarConnectProvider;
    const errorLine = byId('calendar-connect-error');
    // Asking for notifications first is a courtesy: a refusal or an error never stops the connection.
    try {
      await invoke('request_calendar_notification_permission');
    } catch (ignored) { /* the hint shows what the system answered */ }
    try {
      apply(await invoke('connect_calendar', { provider }));
      byId('calendar-connect-dialog').close();
    } catch (error) {
      errorLine.textContent = `${consent(provider).label}: ${translateHostText(errorDetail(error))}`;
      errorLine.hidden = false;
    }
  }

  async function disconnect(provider, statusId) {
    try {
      apply(await invoke('disconnect_calendar', { provider }));
    } catch (error) {
      byId(statusId).textContent = translateHostText(errorDetail(error));
      try {
        apply(await invoke('calendar_state'));
      } catch (ignored) { /* the next event carries the state */ }
    }
  }

  function wire() {
    for (const row of ROWS) {
      byId(row.connect).addEventListener('click', () => showConnectDialog(row.id));
      byId(row.cancel).addEventListener('click', () => disconnect(row.id, row.status));
      byId(row.disconnect).addEventListener('click', () => disconnect(row.id, row.status));
    }
    byId('calendar-connect-form').addEventListener('submit', (event) => {
      event.preventDefault();
      confirmConnect();
    });
    byId('calendar-connect-later').addEventListener('click', () => byId('calendar-connect-dialog').close());
    byId('mac-calendar-settings').addEventListener('click', () => invoke('open_calendar_privacy_settings').catch((error) => {
      byId('mac-calendar-status').textContent = translateHostText(errorDetail(error));
    }));
    byId('calendar-notification-ask').addEventListener('click', () => invoke('request_calendar_notification_permission').catch(() => {}));
    byId('calendar-notification-settings').addEventListener('click', () => invoke('open_notification_settings').catch((error) => {
      byId('calendar-notification-hint').textContent = translateHostText(errorDetail(error));
    }));
    byId('upcoming-more').addEventListener('click', () => {
      upcomingExpanded = !upcomingExpanded;
      renderUpcoming();
    });
    byId('upcoming-settings').addEventListener('click', () => {
      switchTab('settings');
      revealSetting(byId('calendars-card'), 'start');
    });
    byId('calendar-dialog-join').addEventListener('click', () => answerCalendarReminder('accept_calendar_reminder', {}));
    byId('calendar-dialog-switch').addEventListener('click', () => answerCalendarReminder('accept_calendar_reminder', { switchOnly: true }));
    byId('calendar-dialog-later').addEventListener('click', () => answerCalendarReminder('dismiss_calendar_reminder', { keep: listening }));
    // Return answers with the primary action, so a keypress never cuts a transcript short.
    byId('calendar-dialog-form').addEventListener('submit', (event) => {
      event.preventDefault();
      if (listening) answerCalendarReminder('dismiss_calendar_reminder', { keep: true });
      else answerCalendarReminder('accept_calendar_reminder', {});
    });
    byId('calendar-dialog').addEventListener('cancel', (event) => {
      event.preventDefault();
      answerCalendarReminder('dismiss_calendar_reminder', {});
    });
    byId('meeting-details-close').addEventListener('click', () => byId('meeting-details-dialog').close());
    byId('meeting-details-join').addEventListener('click', () => {
      if (meetingDetailsKey) joinMeeting(meetingDetailsKey, byId('meeting-details-time'));
    });
  }

  // Reads the first snapshot and follows the application's changes; the window's reveal waits for it.
  async function start() {
    if (!available) return;
    wire();
    await listen('corvalune://calendar', (event) => apply(event.payload));
    await listen('corvalune://state', (event) => {
      const now = Boolean(event && event.payload && event.payload.phase === 'listening');
      if (now === listening) return;
      listening = now;
      renderReminderDialog();
    });
    try {
      apply(await invoke('calendar_state'));
    } catch (error) {
      byId('upcoming-status').textContent = translateHostText(errorDetail(error));
    }
  }

  app.define('calendar', { start, meetingTime, notificationHint, consent });
})();
