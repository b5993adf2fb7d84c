// The Upcoming section of the Meetings tab, the meeting details dialog and the Calendars settings card.
// All of them mirror the calendar snapshot the application owns (calendar_state, "corvalune://calendar",
// and the answer of the connect, disconnect and reminder commands): the page never decides which
// meetings exist, only how they read. Everything that comes from a calendar (titles, names, invitation
// text) is set as text or rendered from Markdown into created nodes, never parsed as markup, and only the
// application opens a join link. The agenda part of the details dialog is meeting-agenda.js.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const {
    byId, el, button, t, translateHostText, hostErrorText, dateLocale, invoke, listen, switchTab, revealSetting,
    commandError, reportCommandError, replaceUnlessSame,
  } = app;
  const available = app.hasBridge && Boolean(byId('upcoming-list'));

  const COLLAPSED_COUNT = 3;
  // Relative times move while the page waits for the next snapshot.
  const REPAINT_MS = 60_000;
  const MINUTE_MS = 60_000;

  // One row per calendar source: its buttons, status line and idle Connect label.
  const ROWS = [
    { id: 'google', row: 'google-calendar', connect: 'calendar-connect', cancel: 'calendar-cancel', disconnect: 'calendar-disconnect',
      status: 'calendar-status', idle: () => t('Connect Google Calendar') },
    { id: 'google2', row: 'google-account-2', connect: 'google-2-connect', cancel: 'google-2-cancel', disconnect: 'google-2-disconnect',
      status: 'google-2-status', idle: () => t('Add Google account') },
    { id: 'google3', row: 'google-account-3', connect: 'google-3-connect', cancel: 'google-3-cancel', disconnect: 'google-3-disconnect',
      status: 'google-3-status', idle: () => t('Add Google account') },
    { id: 'microsoft', row: 'outlook-calendar', connect: 'outlook-connect', cancel: 'outlook-cancel', disconnect: 'outlook-disconnect',
      status: 'outlook-status', idle: () => t('Connect Outlook Calendar') },
    { id: 'mac_calendar', row: 'mac-calendar', connect: 'mac-calendar-connect', cancel: 'mac-calendar-cancel',
      disconnect: 'mac-calendar-disconnect', status: 'mac-calendar-status', idle: () => t('Connect Calendar on this computer') },
  ];

  function consent(provider) {
    switch (provider) {
      case 'google':
        return { title: t('Connect Google Calendar?'), reads: t('Reads upcoming meeting details and joining links.'),
          footnote: t('You can disconnect at any time.'), label: 'Google Calendar' };
      case 'google2':
      case 'google3':
        return { title: t('Connect another Google account?'),
          reads: t("Reads upcoming meeting details and joining links from this account's primary calendar."),
          footnote: t('You can disconnect this account without disconnecting the others.'), label: 'Google Calendar' };
      case 'microsoft':
        return { title: t('Connect Outlook Calendar?'),
          reads: t('Reads upcoming meetings, invitation text and joining links from your Microsoft account.'),
          footnote: t('Disconnecting forgets the sign-in here. Remove Corvalune in your Microsoft account to revoke it there.'),
          label: 'Outlook Calendar' };
      default:
        return { title: t('Connect Calendar on this computer?'),
          reads: t("Reads upcoming meetings from your own calendars in the desktop's calendar."),
          footnote: t('Disconnecting stops reading here. Your calendar accounts stay as they are.'),
          label: 'Calendar on this computer' };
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

  // --- Time texts, in the interface locale ---

  function validDate(startMs) {
    if (typeof startMs !== 'number' || !Number.isFinite(startMs)) return null;
    const date = new Date(startMs);
    return Number.isNaN(date.getTime()) ? null : date;
  }

  function meetingTime(startMs) {
    const date = validDate(startMs);
    if (!date) return t('the scheduled time');
    return app.timeText(date);
  }

  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  function meetingDay(startMs, now = Date.now()) {
    const date = validDate(startMs);
    if (!date) return t('Upcoming');
    const today = new Date(now);
    if (sameDay(date, today)) return t('Today');
    if (sameDay(date, new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1))) return t('Tomorrow');
    return date.toLocaleDateString(dateLocale(), { weekday: 'long', month: 'short', day: 'numeric' });
  }

  function hasStarted(meeting, now) {
    return typeof meeting.start_ms === 'number' && meeting.start_ms <= now;
  }

  function meetingRelativeTime(startMs, now = Date.now()) {
    if (!validDate(startMs)) return t('Online meeting');
    if (startMs <= now) return t('In progress');
    const minutes = Math.max(1, Math.ceil((startMs - now) / MINUTE_MS));
    if (minutes === 1) return t('Starts in 1 minute');
    if (minutes < 60) return t('Starts in {minutes} minutes', { minutes });
    const hours = Math.round(minutes / 60);
    if (hours === 1) return t('Starts in about 1 hour');
    if (hours < 24) return t('Starts in about {hours} hours', { hours });
    return t('Online meeting');
  }

  function upcomingMeetingStatus(meetings, now = Date.now()) {
    if (!meetings.length) return t('No online meetings in the next two weeks');
    const started = meetings.filter((meeting) => hasStarted(meeting, now)).length;
    const later = meetings.length - started;
    const parts = [];
    if (started === 1) parts.push(t('1 meeting in progress'));
    else if (started > 1) parts.push(t('{count} meetings in progress', { count: started }));
    if (later === 1) parts.push(t('1 upcoming meeting'));
    else if (later > 1) parts.push(t('{count} upcoming meetings', { count: later }));
    return parts.join(' · ');
  }

  // --- State ---

  let calendarState = null;
  let upcomingExpanded = false;
  let repaintTimer = null;
  let checkTimeTimer = null;
  let calendarConnectProvider = 'google';
  let meetingDetailsKey = null;
  let meetingDetailsMeeting = null;
  // The in-app reminder dialog: the meeting and circumstance it was built for, and whether a recording runs.
  let calendarDialogKey = null;
  let calendarDialogSignature = null;
  let listening = false;
  const joining = new Set();
  // Meeting key -> why its last Join opened nothing, shown on its card until a Join works.
  const joinFailures = new Map();

  const agenda = () => app.meetingAgenda;
  const liveAssistance = () => app.liveAssistance;

  function providers(snapshot) {
    return snapshot && Array.isArray(snapshot.providers) ? snapshot.providers.filter((entry) => entry && typeof entry === 'object') : [];
  }

  function providerOf(snapshot, id) {
    return providers(snapshot).find((entry) => entry.id === id) || null;
  }

  function meetingsOf(snapshot) {
    return snapshot && Array.isArray(snapshot.upcoming) ? snapshot.upcoming.filter((entry) => entry && typeof entry === 'object') : [];
  }

  function titleOf(meeting) {
    return meeting && typeof meeting.title === 'string' && meeting.title.trim() ? meeting.title : t('Online meeting');
  }

  // --- Upcoming ---

  function upcomingStatusLine(snapshot, meetings) {
    const status = snapshot.status ? translateHostText(snapshot.status, snapshot.status_sentence) : '';
    // The empty state gives the reason no calendar can be had; the line does not say it twice.
    if (!snapshot.available) return '';
    if (snapshot.connecting) return status;
    if (!snapshot.connected) return status;
    // A failure is news only when no connected calendar still answers.
    const connected = providers(snapshot).filter((entry) => entry.connected);
    if (connected.length && connected.every((entry) => entry.phase === 'failing')) {
      return connected[0].status ? translateHostText(connected[0].status, connected[0].status_sentence) : status;
    }
    if (typeof snapshot.last_checked_ms === 'number') return upcomingMeetingStatus(meetings);
    return t('Checking for online meetings…');
  }

  // The empty state that replaces the list, or null when there are meetings to show.
  function emptyState(snapshot, meetings) {
    if (!snapshot.available) {
      return [t('Calendar is unavailable'), snapshot.status ? translateHostText(snapshot.status, snapshot.status_sentence)
        : t('This build needs calendar credentials before meetings can be shown.')];
    }
    if (!snapshot.connected) {
      const list = providers(snapshot);
      if (snapshot.connecting && list.some((entry) => entry.phase === 'restoring')) {
        return [t('Checking your Calendar connection'), t('Corvalune is reading the saved local authorization.')];
      }
      if (snapshot.connecting) {
        const authorizing = list.filter((entry) => entry.phase === 'authorizing');
        const local = authorizing.length > 0 && authorizing.every((entry) => entry.id === 'mac_calendar');
        return [local ? t('Allow calendar access when the system asks') : t('Complete authorization in your browser'),
          t('Corvalune will refresh this panel when authorization finishes.')];
      }
      return [t('Connect a calendar'), t('Connect a calendar in Settings to see upcoming online meetings.')];
    }
    if (typeof snapshot.last_checked_ms !== 'number') {
      return [t('Checking your calendar'), t('Upcoming online meetings will appear here.')];
    }
    if (!meetings.length) return [t('Your next two weeks are clear'), t('No online meetings were found on your connected calendars.')];
    return null;
  }

  // Writes only what changed: the list is drawn again every minute, and a page that changes nothing on
  // screen leaves the window asleep.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }
  function setHidden(node, hidden) {
    if (node.hidden !== hidden) node.hidden = hidden;
  }

  function renderUpcomingMeetings() {
    const snapshot = calendarState;
    const list = byId('upcoming-list');
    if (!list || !snapshot) return;
    const meetings = meetingsOf(snapshot);
    const now = Date.now();
    const count = byId('upcoming-count');
    setHidden(count, meetings.length === 0);
    setText(count, String(meetings.length));
    setText(byId('upcoming-calendar-status'), upcomingStatusLine(snapshot, meetings));
    const more = byId('upcoming-more');
    const empty = emptyState(snapshot, meetings);
    if (empty) {
      const box = el('div', null, 'upcoming-empty');
      const icon = el('span', '○', 'upcoming-empty-icon');
      icon.setAttribute('aria-hidden', 'true');
      box.append(icon, el('strong', empty[0]), el('span', empty[1]));
      replaceUnlessSame(list, [box]);
      setHidden(more, true);
      return;
    }
    const shown = upcomingExpanded ? meetings : meetings.slice(0, COLLAPSED_COUNT);
    const rows = [];
    let day = null;
    for (const meeting of shown) {
      const heading = meetingDay(meeting.start_ms, now);
      if (heading !== day) rows.push(el('h3', heading, 'upcoming-day'));
      day = heading;
      rows.push(meetingCard(meeting, now));
    }
    replaceUnlessSame(list, rows);
    setHidden(more, meetings.length <= COLLAPSED_COUNT);
    setText(more, upcomingExpanded ? t('Show fewer upcoming meetings') : t('Show all upcoming meetings'));
    const expanded = upcomingExpanded ? 'true' : 'false';
    if (more.getAttribute('aria-expanded') !== expanded) more.setAttribute('aria-expanded', expanded);
  }

  function meetingBadge(meeting, now) {
    const snapshot = calendarState || {};
    if (snapshot.scheduled && snapshot.scheduled.key === meeting.key) return [t('Starting Listen'), true];
    if (snapshot.pending && snapshot.pending.key === meeting.key) return [t('Awaiting response'), true];
    if (hasStarted(meeting, now)) return [t('In progress'), true];
    return [t('Online'), false];
  }

  function meetingCard(meeting, now) {
    const title = titleOf(meeting);
    const card = el('article', null, 'meeting-card');
    card.dataset.key = meeting.key;
    const line = el('div', null, 'meeting-card-line');
    const time = el('time', meetingTime(meeting.start_ms), 'meeting-card-time');
    const date = validDate(meeting.start_ms);
    if (date) time.dateTime = date.toISOString();
    const text = el('div', null, 'meeting-card-text');
    const name = el('span', title, 'meeting-card-title');
    name.title = title;
    const relative = el('span', meetingRelativeTime(meeting.start_ms, now), 'hit-time meeting-card-relative');
    relative.hidden = hasStarted(meeting, now);
    text.append(name, relative);
    const [badgeText, action] = meetingBadge(meeting, now);
    const badge = el('span', badgeText, action ? 'meeting-card-badge action' : 'meeting-card-badge');
    const actions = el('div', null, 'meeting-card-actions');
    const details = button(t('Details'), 'ghost meeting-card-details');
    details.setAttribute('aria-label', t('View details for {title}', { title }));
    details.addEventListener('click', () => openMeetingDetails(meeting.key));
    actions.append(details);
    if (meeting.join_available) {
      const join = button(t('Join'), 'ghost meeting-card-join');
      join.setAttribute('aria-label', t('Join {title}', { title }));
      join.disabled = joining.has(meeting.key);
      join.addEventListener('click', () => joinMeeting(meeting.key, join));
      actions.append(join);
    }
    line.append(time, text, badge, actions);
    card.append(line);
    if (joinFailures.has(meeting.key)) {
      // The failure stays until the person has read it: Join again, or this note's own close button.
      const note = el('p', joinFailures.get(meeting.key), 'meeting-card-note');
      note.setAttribute('role', 'alert');
      const dismiss = button('×', 'ghost meeting-card-note-dismiss');
      dismiss.title = t('Dismiss');
      dismiss.setAttribute('aria-label', t('Dismiss'));
      dismiss.addEventListener('click', () => {
        joinFailures.delete(meeting.key);
        renderUpcomingMeetings();
      });
      const row = el('div', null, 'meeting-card-note-row');
      row.append(note, dismiss);
      card.append(row);
    }
    if (briefings()) briefings().mount(card, meeting.key, false);
    return card;
  }

  // `inDialog`: pressed in the details dialog, which then says what went wrong where it was pressed,
  // not on the card behind it.
  async function joinMeeting(key, control, inDialog = false) {
    if (!key || joining.has(key)) return;
    joining.add(key);
    if (control) control.disabled = true;
    const dialogNote = byId('meeting-details-join-note');
    if (inDialog) dialogNote.hidden = true;
    try {
      await invoke('join_calendar_meeting', { key });
      joinFailures.delete(key);
    } catch (error) {
      if (inDialog && meetingDetailsKey === key) {
        dialogNote.textContent = hostErrorText(error);
        dialogNote.hidden = false;
      } else {
        joinFailures.set(key, hostErrorText(error));
      }
      // Said where it was pressed; the top bar keeps what it showed.
      console.error('[corvalune] Join meeting failed:', error);
    } finally {
      joining.delete(key);
      if (control) control.disabled = false;
      renderUpcomingMeetings();
    }
  }

  // Repaints the list a minute after the last snapshot, and every minute after that.
  function scheduleRepaint() {
    if (repaintTimer !== null) window.clearInterval(repaintTimer);
    repaintTimer = window.setInterval(renderUpcomingMeetings, REPAINT_MS);
  }

  // --- Meeting details ---

  // The meeting the dialog can show for `key`: the listed one, or the meeting the recording is attached
  // to, which stays editable while it runs even after the calendar has moved past it.
  function meetingFor(snapshot, key) {
    const listed = meetingsOf(snapshot).find((entry) => entry.key === key);
    if (listed) return listed;
    const recording = snapshot && snapshot.recording;
    if (!recording || recording.key !== key) return null;
    const people = Array.isArray(recording.participants) ? recording.participants : [];
    return {
      key, title: recording.title, description: recording.agenda, join_available: false, start_ms: null,
      participants: people.map((person) => (typeof person === 'string' ? { label: person } : person)).filter(Boolean),
    };
  }

  function paintMeetingDetails(meeting, refresh) {
    byId('meeting-details-title').textContent = titleOf(meeting);
    const date = validDate(meeting.start_ms);
    byId('meeting-details-time').textContent = date ? app.dateTimeText(date) : t('Scheduled time unavailable');
    const people = byId('meeting-details-participants');
    people.replaceChildren();
    const participants = (Array.isArray(meeting.participants) ? meeting.participants : []).filter((entry) => entry && typeof entry === 'object');
    for (const person of participants) {
      const label = typeof person.label === 'string' && person.label.trim() ? person.label : t('Participant');
      const item = el('li', person.is_self ? t('{name} (you)', { name: label }) : label);
      const response = typeof person.response === 'string' && person.response.trim() ? translateHostText(person.response) : t('Unknown');
      item.append(el('span', ` · ${response}`, 'hit-time'));
      people.append(item);
    }
    if (!participants.length) people.append(el('li', t('No participant list was provided.'), 'hit-time meeting-participants-none'));
    const description = byId('meeting-details-description');
    const text = typeof meeting.description === 'string' ? meeting.description : '';
    if (text.trim()) app.markdown.renderMarkdownInto(description, text);
    else description.replaceChildren(el('p', t('No description was provided.'), 'hit-time'));
    byId('meeting-details-join').hidden = !meeting.join_available;
    if (!(refresh && agenda().editing())) agenda().renderMeetingAgenda();
  }

  function openMeetingDetails(key) {
    const dialog = byId('meeting-details-dialog');
    const meeting = meetingFor(calendarState, key);
    if (!dialog || !meeting) return false;
    try {
      const same = dialog.open && meetingDetailsKey === key;
      if (!same) {
        agenda().leave();
        byId('meeting-details-join-note').hidden = true;
      }
      meetingDetailsKey = key;
      meetingDetailsMeeting = meeting;
      paintMeetingDetails(meeting, same);
      if (!dialog.open) dialog.showModal();
      // The first focusable control sits at the bottom; the invitation reads from its top.
      byId('meeting-details-body').scrollTop = 0;
      return true;
    } catch (error) {
      forgetMeetingDetails();
      reportCommandError('Meeting details', error);
      return false;
    }
  }

  // Opens the meeting's details straight into its agenda editor (the live agenda's Edit).
  function openMeetingAgenda(key) {
    const dialog = byId('meeting-details-dialog');
    // Already being edited there: the edits stay.
    if (dialog && dialog.open && meetingDetailsKey === key && agenda().editing()) return;
    if (!key || !openMeetingDetails(key)) return;
    agenda().openMeetingAgenda();
  }

  function forgetMeetingDetails() {
    agenda().leave();
    meetingDetailsKey = null;
    meetingDetailsMeeting = null;
  }

  // What the details dialog shows now: its meeting and whether it is open.
  function detailsMeeting() {
    const dialog = byId('meeting-details-dialog');
    return { key: meetingDetailsKey, meeting: meetingDetailsMeeting, open: Boolean(dialog && dialog.open) };
  }

  function refreshMeetingDetails(snapshot) {
    if (!meetingDetailsKey) return;
    const dialog = byId('meeting-details-dialog');
    const meeting = meetingFor(snapshot, meetingDetailsKey);
    if (!meeting) {
      if (dialog.open) dialog.close();
      forgetMeetingDetails();
      return;
    }
    meetingDetailsMeeting = meeting;
    if (dialog.open) paintMeetingDetails(meeting, true);
  }

  // --- Calendars card ---

  function calendarProviderStatus(provider) {
    const phase = provider.phase;
    if (!provider.connected || provider.connecting || phase === 'failing') {
      return provider.status ? translateHostText(provider.status, provider.status_sentence) : '';
    }
    const connected = typeof provider.account === 'string' && provider.account
      ? t('Connected as {account}', { account: provider.account }) : t('Connected');
    if (typeof provider.last_checked_ms !== 'number') return t('{connected} · checking for meetings…', { connected });
    const at = app.timeText(latestCheck(provider.last_checked_ms, Date.now()));
    return t('{connected} · checked at {time}', { connected, time: at });
  }

  // The latest regular check a check time stands for. The host tells the page of a check only when its
  // time is not this one, so the page moves the time it was told on by whole check intervals itself.
  function latestCheck(checkedMs, now) {
    const interval = calendarState && calendarState.check_interval_ms;
    if (typeof interval !== 'number' || interval <= 0 || now <= checkedMs) return checkedMs;
    return checkedMs + Math.floor((now - checkedMs) / interval) * interval;
  }

  // Repaints the sources' check times when the next check the page derives begins another minute, and
  // only then: the line shows the time by the minute.
  function scheduleCheckTimeRepaint(snapshot) {
    if (checkTimeTimer !== null) window.clearTimeout(checkTimeTimer);
    checkTimeTimer = null;
    const interval = snapshot.check_interval_ms;
    if (typeof interval !== 'number' || interval <= 0) return;
    const now = Date.now();
    let next = Infinity;
    for (const provider of providers(snapshot)) {
      if (!provider.connected || provider.phase === 'failing' || typeof provider.last_checked_ms !== 'number') continue;
      const shown = latestCheck(provider.last_checked_ms, now);
      const nextMinute = shown - (shown % MINUTE_MS) + MINUTE_MS;
      next = Math.min(next, provider.last_checked_ms
        + Math.ceil((nextMinute - provider.last_checked_ms) / interval) * interval);
    }
    if (next === Infinity) return;
    checkTimeTimer = window.setTimeout(() => {
      checkTimeTimer = null;
      renderCalendars();
    }, Math.max(0, next - now));
  }

  // Each further Google account is offered only after the one before it is connected. Every other source
  // stays listed when this build or this desktop cannot connect it, with its status saying why.
  function rowHidden(snapshot, id, provider) {
    const previous = { google2: 'google', google3: 'google2' }[id];
    if (!previous) return false;
    if (provider.available === false) return true;
    const before = providerOf(snapshot, previous) || {};
    return !(before.connected || provider.connected || provider.connecting);
  }

  function renderCalendarProvider(snapshot, row) {
    const provider = providerOf(snapshot, row.id) || {};
    const phase = provider.phase;
    const connected = Boolean(provider.connected);
    const waiting = phase === 'authorizing' || phase === 'blocked';
    const section = byId(row.row);
    if (section) section.hidden = rowHidden(snapshot, row.id, provider);
    const connect = byId(row.connect);
    connect.hidden = connected || waiting;
    connect.disabled = provider.available === false || Boolean(provider.connecting);
    connect.textContent = phase === 'restoring' ? t('Checking authorization…') : row.idle();
    byId(row.cancel).hidden = !waiting;
    const disconnect = byId(row.disconnect);
    disconnect.hidden = !connected;
    disconnect.disabled = Boolean(provider.connecting);
    if (row.id === 'mac_calendar') byId('mac-calendar-settings').hidden = phase !== 'blocked';
    setText(byId(row.status), calendarProviderStatus(provider));
  }

  function renderCalendars() {
    const snapshot = calendarState;
    if (!snapshot || !byId('calendars-card')) return;
    for (const row of ROWS) renderCalendarProvider(snapshot, row);
    scheduleCheckTimeRepaint(snapshot);
    const hint = notificationHint(snapshot);
    byId('calendar-notification-hint').textContent = hint.text;
    byId('calendar-notification-ask').hidden = hint.show !== 'calendar-notification-ask';
    byId('calendar-notification-settings').hidden = hint.show !== 'calendar-notification-settings';
    // The consent dialog has done its work once its source is connected or waiting for the browser.
    const dialog = byId('calendar-connect-dialog');
    const asked = providerOf(snapshot, calendarConnectProvider) || {};
    if (dialog.open && (asked.connected || asked.phase === 'authorizing')) dialog.close();
  }

  // --- In-app reminder ---

  // When the application's own reminder panel could not open, or nobody sees it (a browser shows only
  // the main page). Its signature is the meeting and the
  // recording circumstance it was built for; a snapshot with the same one leaves it.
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
      renderCalendar(await invoke(command, { key: calendarDialogKey, ...options }));
      if (command === 'accept_calendar_reminder') switchTab('live');
    } catch (error) {
      for (const control of buttons) control.disabled = false;
      commandError('Meeting reminder')(error);
    }
  }

  // --- Briefings ---

  // The briefing controller follows every calendar state this view draws.
  function briefings() {
    return app.meetingBriefings ? app.meetingBriefings.controller : null;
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

  // --- Snapshots ---

  // A reply older than a snapshot pushed before it came gives way to that snapshot.
  const snapshots = app.newestStates();
  function renderCalendar(answered) {
    if (!answered || typeof answered !== 'object') return;
    const snapshot = snapshots.newest(answered);
    calendarState = snapshot;
    if (briefings()) briefings().update(snapshot);
    renderLiveBriefing(snapshot);
    // The live agenda belongs to the meeting the recording is attached to; a change clears and re-reads it.
    if (liveAssistance()) liveAssistance().setRecordingMeeting(snapshot.recording || null);
    if (app.liveView) app.liveView.setLinkedMeeting(snapshot.recording || null);
    renderUpcomingMeetings();
    scheduleRepaint();
    refreshMeetingDetails(snapshot);
    renderCalendars();
    renderReminderDialog();
  }

  // --- Connecting ---

  function showConnectDialog(provider) {
    const dialog = byId('calendar-connect-dialog');
    if (dialog.open) return;
    calendarConnectProvider = provider;
    const texts = consent(provider);
    byId('calendar-connect-title').textContent = texts.title;
    byId('calendar-connect-reads').textContent = texts.reads;
    byId('calendar-connect-footnote').textContent = texts.footnote;
    byId('calendar-connect-later').disabled = false;
    byId('calendar-connect-confirm').disabled = false;
    dialog.showModal();
  }

  async function confirmConnect() {
    const provider = calendarConnectProvider;
    const row = ROWS.find((entry) => entry.id === provider);
    const confirm = byId('calendar-connect-confirm');
    if (confirm.disabled) return;
    if (row) byId(row.connect).disabled = true;
    confirm.disabled = true;
    byId('calendar-connect-later').disabled = true;
    byId('calendar-connect-dialog').close();
    // Asking for notifications first is a courtesy: a refusal or an error never stops the connection.
    try {
      await invoke('request_calendar_notification_permission');
    } catch (ignored) { /* the hint shows what the system answered */ }
    try {
      renderCalendar(await invoke('connect_calendar', { provider }));
    } catch (error) {
      renderCalendar(calendarState);
      reportCommandError(consent(provider).label, error);
    }
  }

  // Cancel and Disconnect are one host action: forget this source's authorization or pending sign-in.
  async function disconnect(row, control) {
    control.disabled = true;
    try {
      renderCalendar(await invoke('disconnect_calendar', { provider: row.id }));
    } catch (error) {
      control.disabled = false;
      reportCommandError(consent(row.id).label, error);
    }
  }

  function wire() {
    for (const row of ROWS) {
      byId(row.connect).addEventListener('click', () => showConnectDialog(row.id));
      byId(row.cancel).addEventListener('click', () => disconnect(row, byId(row.cancel)));
      byId(row.disconnect).addEventListener('click', () => disconnect(row, byId(row.disconnect)));
    }
    byId('calendar-connect-form').addEventListener('submit', (event) => {
      event.preventDefault();
      confirmConnect();
    });
    byId('calendar-connect-later').addEventListener('click', () => byId('calendar-connect-dialog').close());
    byId('mac-calendar-settings').addEventListener('click', () => invoke('open_calendar_privacy_settings').catch(() => {
      byId('mac-calendar-status').textContent = t('Privacy settings could not be opened.');
    }));
    const ask = byId('calendar-notification-ask');
    ask.addEventListener('click', () => {
      ask.disabled = true;
      invoke('request_calendar_notification_permission')
        .catch(commandError('Notification permission'))
        .finally(() => { ask.disabled = false; });
    });
    byId('calendar-notification-settings').addEventListener('click', () => invoke('open_notification_settings')
      .catch(commandError('Notification settings')));
    byId('upcoming-more').addEventListener('click', () => {
      upcomingExpanded = !upcomingExpanded;
      renderUpcomingMeetings();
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
    const details = byId('meeting-details-dialog');
    byId('meeting-details-close').addEventListener('click', () => details.close());
    // Closing by "×", Escape or a vanished meeting discards any editor and forgets the meeting.
    details.addEventListener('close', forgetMeetingDetails);
    byId('meeting-details-join').addEventListener('click', (event) => {
      if (meetingDetailsKey) joinMeeting(meetingDetailsKey, event.currentTarget, true);
    });
    agenda().wire();
  }

  // Reads the first snapshot and follows the application's changes; the window's reveal waits for it.
  async function start() {
    if (!available) return;
    wire();
    await listen('corvalune://calendar', (event) => renderCalendar(event.payload));
    await listen('corvalune://state', (event) => {
      const now = Boolean(event && event.payload && event.payload.phase === 'listening');
      if (now === listening) return;
      listening = now;
      renderReminderDialog();
    });
    try {
      renderCalendar(await invoke('calendar_state'));
    } catch (error) {
      byId('upcoming-calendar-status').textContent = hostErrorText(error);
      reportCommandError('Calendar', error);
    }
  }

  app.define('calendar', {
    start, meetingTime, meetingDay, meetingRelativeTime, upcomingMeetingStatus, notificationHint, consent,
    openMeetingDetails, openMeetingAgenda, detailsMeeting,
    calendarState: () => calendarState,
  });
})();
