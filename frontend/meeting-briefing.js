// The briefing of an upcoming calendar meeting: a passive recap of the earlier related meeting (a link
// to it and up to three verified points) on the meeting's card and on the live page while it is being
// recorded. The host prepares briefings one at a time; this script decides which meetings to ask for and
// when, and shows nothing at all until it has something useful. A result belongs to a meeting only while
// its context stamp equals the meeting's stamp.
(function () {
  'use strict';

  const app = window.CorvaluneApp;

  const WINDOW_AHEAD_MS = 3 * 60 * 60 * 1000;
  const WINDOW_BEHIND_MS = 30 * 60 * 1000;
  const RECHECK_MS = 30 * 1000;
  const MOST_POINTS = 3;
  const SHOWN = new Set(['ready', 'unconfirmed', 'model_required', 'failed']);
  // Still being worked on: "busy" is the host's answer while another meeting's preparation runs.
  const working = (view) => Boolean(view) && (view.status === 'preparing' || view.status === 'busy');
  // A briefing still being worked on never takes the place of a finished one.
  const replaces = (view, shown) => !(working(view) && shown && !working(shown));

  function labelOf(participant) {
    if (typeof participant === 'string') return participant;
    return participant && typeof participant.label === 'string' ? participant.label : '';
  }

  function stamp(meeting) {
    const participants = (Array.isArray(meeting.participants) ? meeting.participants : []).map(labelOf);
    return JSON.stringify([meeting.key, meeting.title, meeting.start_ms, meeting.description || '', participants]);
  }

  // At most three points, one of each kind before a second of any, each text once.
  function compactPoints(groups) {
    const taken = [];
    const seen = new Set();
    const cursors = groups.map(() => 0);
    let progressed = true;
    while (taken.length < MOST_POINTS && progressed) {
      progressed = false;
      for (let g = 0; g < groups.length && taken.length < MOST_POINTS; g += 1) {
        const group = groups[g];
        while (cursors[g] < group.length) {
          const point = group[cursors[g]];
          cursors[g] += 1;
          const text = String(point.text || '').trim();
          if (!text || seen.has(text)) continue;
          seen.add(text);
          taken.push(point);
          progressed = true;
          break;
        }
      }
    }
    return taken;
  }

  function nextMeeting(state, now) {
    let next = null;
    for (const meeting of state.upcoming || []) {
      if (meeting.start_ms > now && (!next || meeting.start_ms < next.start_ms)) next = meeting;
    }
    return next;
  }

  // The points a ready recap shows: what was discussed (each sentence verified against available
  // sources), then what was agreed and deferred with their sources, compacted to three.
  function verifiedPoints(view, segments) {
    const discussed = (segments ? segments(view.discussion) : [])
      .filter((segment) => segment.supported && segment.citations.length > 0
        && segment.citations.every((citation) => citation.available))
      .map((segment) => ({ text: segment.text }));
    const withSources = (list) => (Array.isArray(list) ? list : []).filter((point) => Array.isArray(point.sources) && point.sources.length > 0);
    return compactPoints([discussed, withSources(view.agreed), withSources(view.deferred)]);
  }

  // A recap the invitation itself rules out says so: the person can change that, unlike a meeting that
  // simply has no earlier one.
  const NO_RECAP_REASONS = {
    own_address_unknown: (t) => t('No recap: your own e-mail address is not known, so you cannot be told apart from the other attendees. Add the mail account you are invited with to your calendar app.'),
    owner_unknown: (t) => t('No recap: none of the attendees is known to be you. Add yourself to the invitation with your own e-mail address, as its organizer or an attendee.'),
    attendee_without_email: (t) => t('No recap: an attendee has no e-mail address, so earlier meetings with the same people cannot be found.'),
  };

  const STATUS_NOTES = {
    unconfirmed: (t) => t('An earlier meeting was found, but its topic could not be matched.'),
    model_required: (t) => t('Choose a ready local model in Settings to prepare this recap.'),
    failed: (t) => t('The earlier meeting recap could not be prepared. Try again.'),
  };

  function noteLine(text) {
    return Object.assign(document.createElement('p'), { className: 'meeting-briefing-note', textContent: text });
  }

  // The recap's lines under a briefing that has something to show: its status note, the link to the
  // earlier meeting, the points and the retry.
  function recapLines(view, status, previous, shown, { t, dateText, openPrevious, retry }) {
    const lines = [];
    if (STATUS_NOTES[status]) lines.push(noteLine(STATUS_NOTES[status](t)));
    if (previous) {
      const link = document.createElement('button');
      link.type = 'button';
      link.className = 'meeting-briefing-previous link-action';
      const date = dateText(previous.started_at * 1000);
      link.textContent = `${previous.title} · ${date}`;
      link.addEventListener('click', () => openPrevious(previous));
      lines.push(link);
    }
    if (shown.length) {
      const list = document.createElement('ul');
      list.className = 'meeting-briefing-points';
      for (const point of shown) {
        const item = document.createElement('li');
        item.textContent = point.text;
        list.append(item);
      }
      lines.push(list);
      if (view.partial) lines.push(noteLine(t('Some passages could not be checked; this recap is incomplete.')));
    }
    if (status === 'failed' || status === 'unconfirmed' || status === 'model_required') {
      const again = document.createElement('button');
      again.type = 'button';
      again.className = 'ghost meeting-briefing-retry';
      again.textContent = t('Retry recap');
      again.addEventListener('click', retry);
      lines.push(again);
    }
    return lines;
  }

  // Draws `view` (null while nothing came yet) into a briefing `host`; false when it has nothing to
  // show and is hidden.
  function drawBriefing(host, body, view, parts) {
    const status = view ? view.status : 'preparing';
    const previous = view && SHOWN.has(status) && view.previous && Array.isArray(view.previous.session_ids)
      && view.previous.session_ids.length > 0 ? view.previous : null;
    const shown = status === 'ready' ? verifiedPoints(view, parts.segments) : [];
    const reason = status === 'no_match' && view && typeof view.reason === 'string'
      && app.hasOwn(NO_RECAP_REASONS, view.reason)
      ? NO_RECAP_REASONS[view.reason](parts.t) : null;
    body.replaceChildren();
    if (reason) {
      host.hidden = false;
      body.append(noteLine(reason));
      return true;
    }
    if (!previous && shown.length === 0) {
      host.hidden = true;
      return false;
    }
    host.hidden = false;
    body.append(...recapLines(view, status, previous, shown, parts));
    return true;
  }

  // A briefing's element, a disclosure that remembers per placement whether it was left open.
  function briefingHost(entry, key, placement, t) {
    const details = document.createElement('details');
    details.className = 'meeting-briefing';
    details.dataset.eventKey = key;
    details.dataset.placement = placement;
    details.open = entry.open[placement];
    const summary = document.createElement('summary');
    summary.textContent = t('Previous meeting');
    const body = document.createElement('div');
    body.className = 'meeting-briefing-body';
    body.setAttribute('aria-live', 'polite');
    details.append(summary, body);
    details.addEventListener('toggle', () => { entry.open[placement] = details.open; });
    return details;
  }

  // The entry of `meeting` in `entries`, its briefing dropped (and `redraw` told) when the meeting's
  // stamp changed.
  function track(entries, meeting, redraw) {
    let entry = entries.get(meeting.key);
    const signature = stamp(meeting);
    if (!entry) {
      entry = { meeting, signature, view: null, pending: false, serial: 0, hosts: new Set(), checked: 0,
        open: { live: true, upcoming: false } };
      entries.set(meeting.key, entry);
    } else if (entry.signature !== signature) {
      Object.assign(entry, { meeting, signature, view: null, pending: false, checked: 0 });
      entry.serial += 1;
      redraw(entry);
    } else {
      entry.meeting = meeting;
    }
    return entry;
  }

  function removeHosts(entry) {
    for (const host of entry.hosts) host.remove();
    entry.hosts.clear();
  }

  function create({ invoke, t, dateText, segments, openPrevious, now = () => Date.now() }) {
    const entries = new Map();
    const drawn = new WeakMap();
    let epoch = 0;
    let calendar = null;

    // Within the hours ahead, or the next meeting however far off.
    function soon(meeting, next) {
      return meeting.start_ms <= now() + WINDOW_AHEAD_MS || (next !== null && next.key === meeting.key);
    }

    function inWindow(entry) {
      return soon(entry.meeting, calendar ? nextMeeting(calendar, now()) : null);
    }

    function redraw(entry) {
      for (const host of [...entry.hosts]) {
        if (!host.isConnected) entry.hosts.delete(host);
        else render(host, entry);
      }
    }

    // Forgets the meetings neither upcoming nor being recorded, and every one while disconnected.
    function forgetGone(state, upcoming) {
      const keep = new Set(upcoming.map((meeting) => meeting.key));
      if (state && state.recording && state.recording.key) keep.add(state.recording.key);
      for (const [key, entry] of entries) {
        if (!keep.has(key)) {
          removeHosts(entry);
          entries.delete(key);
        }
      }
      if (state && state.connected) return;
      epoch += 1;
      for (const entry of entries.values()) removeHosts(entry);
      entries.clear();
    }

    function update(state) {
      calendar = state || null;
      const upcoming = state && Array.isArray(state.upcoming) ? state.upcoming : [];
      forgetGone(state, upcoming);
      if (!state || !state.connected) return;
      const next = nextMeeting(state, now());
      const ordered = next ? [next, ...upcoming.filter((meeting) => meeting !== next)] : upcoming;
      for (const meeting of ordered) {
        const entry = track(entries, meeting, redraw);
        const notLong = meeting.start_ms >= now() - WINDOW_BEHIND_MS;
        if (soon(meeting, next) && notLong && !entry.pending && now() - entry.checked > RECHECK_MS) request(entry, false);
      }
    }

    async function request(entry, retry) {
      if (!calendar || !calendar.connected || entry.pending) return;
      const requestEpoch = epoch;
      entry.serial += 1;
      const serial = entry.serial;
      const signature = entry.signature;
      entry.pending = true;
      entry.checked = now();
      if (!entry.view) entry.view = { status: 'preparing', event_key: entry.meeting.key, context_stamp: signature };
      redraw(entry);
      const current = () => epoch === requestEpoch && entries.get(entry.meeting.key) === entry
        && entry.serial === serial && entry.signature === signature;
      try {
        const view = await invoke('meeting_briefing', { eventKey: entry.meeting.key, retry, language: document.documentElement.lang || 'en' });
        if (current() && view && view.context_stamp === signature && replaces(view, entry.view)) entry.view = view;
      } catch (error) {
        if (current()) entry.view = { status: 'failed', event_key: entry.meeting.key, context_stamp: signature };
      }
      if (entry.serial === serial) {
        entry.pending = false;
        redraw(entry);
      }
    }

    // Asks again for every briefing already shown, whatever its last check: an earlier meeting was
    // renamed, and its recap names it as it is named now.
    function recheck() {
      for (const entry of entries.values()) if (entry.view && !entry.pending) request(entry, false);
    }

    function receive(view) {
      if (!calendar || !calendar.connected || !view) return;
      const entry = entries.get(view.event_key);
      if (!entry || view.context_stamp !== entry.signature) return;
      if (!replaces(view, entry.view)) return;
      entry.view = view;
      entry.checked = now();
      redraw(entry);
    }

    function mount(parent, key, live) {
      const entry = entries.get(key);
      if (!entry || !parent) return null;
      if (!live && !inWindow(entry)) return null;
      for (const host of [...entry.hosts]) if (!host.isConnected) entry.hosts.delete(host);
      const details = briefingHost(entry, key, live ? 'live' : 'upcoming', t);
      parent.append(details);
      entry.hosts.add(details);
      render(details, entry);
      return details;
    }

    function render(host, entry) {
      if (entries.get(host.dataset.eventKey) !== entry) {
        host.remove();
        return;
      }
      const body = host.querySelector('.meeting-briefing-body');
      const view = entry.view;
      body.setAttribute('aria-busy', String(entry.pending || !view || working(view)));
      if (drawn.get(host) === view) return;
      drawn.set(host, view);
      const hadFocus = host.contains(document.activeElement);
      const parts = { t, dateText, segments, openPrevious, retry: () => request(entry, true) };
      if (drawBriefing(host, body, view, parts) && hadFocus) host.firstElementChild.focus();
    }

    return { update, mount, receive, recheck };
  }

  // The main window's controller: created once, fed by the calendar view and the briefing event.
  const controller = create({
    invoke: app.invoke,
    t: app.t,
    dateText: app.dateText,
    segments: app.timeline ? app.timeline.discoverAnswerSegments : null,
    openPrevious: (previous) => {
      app.switchTab('history');
      const started = app.dateTimeText(previous.started_at * 1000);
      app.transcriptView.showSession(previous.session_ids[0], previous.title || app.t('Untitled meeting'), null, started);
    },
  });
  app.define('meetingBriefings', { create, compactPoints, stamp, controller });
  app.listen('corvalune://meeting-briefing', (event) => controller.receive(event.payload))
    .catch(app.commandError('Calendar'));
})();
