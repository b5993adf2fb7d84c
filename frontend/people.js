// The People page: everybody who took part in saved meetings (calendar invitations and named transcript
// speakers, as the application lists them), with a search, two sort orders, one person's meetings and a
// chat about all of them. Every name and title is set as text.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { el, button, icon, readStored, writeStored, hostErrorText } = app;

  const SORT_KEY = 'corvalune.people-sort';
  const SEARCH_ICON = ['M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13z', 'M15.5 15.5 20 20'];

  // The order chosen last; a browser without storage keeps the choice for this page only.
  const readSort = () => (readStored(SORT_KEY) === 'name' ? 'name' : 'meetings');

  // The search toggle, the search field (hidden until opened) and the sort choice above the list.
  function buildToolbar(t, sortValue) {
    const toolbar = el('div', null, 'people-toolbar');
    const toggle = button('', 'icon-button');
    toggle.id = 'people-search-toggle';
    toggle.title = t('Find a person…');
    toggle.setAttribute('aria-label', t('Find a person…'));
    toggle.setAttribute('aria-controls', 'people-search');
    toggle.setAttribute('aria-expanded', 'false');
    toggle.append(icon(SEARCH_ICON));
    const search = el('input');
    search.id = 'people-search';
    search.type = 'search';
    search.placeholder = t('Find a person…');
    search.setAttribute('aria-label', t('Find a person…'));
    search.hidden = true;
    const sort = el('select');
    sort.id = 'people-sort';
    sort.setAttribute('aria-label', t('Sort people'));
    for (const [value, label] of [['meetings', t('Most meetings')], ['name', t('Name A–Z')]]) {
      const option = el('option', label);
      option.value = value;
      sort.append(option);
    }
    sort.value = sortValue;
    toolbar.append(toggle, search, sort);
    return { toolbar, toggle, search, sort };
  }

  // The people the list shows: not the user, matching the query by name or address, in the chosen order.
  function listedPeople(view, own, locale) {
    const query = view.query.toLowerCase();
    const collator = new Intl.Collator(locale);
    const people = view.people.filter((person) => !(person.email && own.has(person.email.toLowerCase())))
      .filter((person) => `${person.name} ${person.email || ''}`.toLowerCase().includes(query));
    people.sort((a, b) => (view.sort === 'meetings' ? b.meetings.length - a.meetings.length : 0)
      || collator.compare(a.name, b.name) || collator.compare(a.id, b.id));
    return people;
  }

  function meetingCount(person, t) {
    if (person.meetings.length === 1) return t('1 meeting');
    return t('{count} meetings', { count: person.meetings.length });
  }

  function personLabel(person) {
    return person.email && person.email !== person.name ? `${person.name} · ${person.email}` : person.name;
  }

  function personList(people, t, select) {
    const list = el('div', null, 'people-list');
    for (const person of people) {
      const item = button('', 'people-person');
      item.append(el('span', personLabel(person), 'people-name'), el('span', meetingCount(person, t), 'people-count'));
      item.addEventListener('click', () => select(person.id));
      list.append(item);
    }
    return list;
  }

  // One person's meetings, each opening its recording, with when it was and how the person took part.
  function personMeetings(person, t, openMeeting) {
    const meetings = el('div', null, 'people-meetings');
    for (const meeting of person.meetings) {
      const item = button('', 'people-meeting');
      const when = app.dateTimeText(meeting.started_at * 1000);
      const how = meeting.spoken ? t('Named transcript speaker') : t('Calendar invitation only');
      item.append(el('span', meeting.title || t('Untitled meeting'), 'people-meeting-title'),
        el('span', `${when} · ${how}`, 'people-meeting-line'));
      item.addEventListener('click', () => openMeeting(meeting, person.id));
      meetings.append(item);
    }
    return meetings;
  }

  function personHeader(person, selected, t, back) {
    const header = el('div', null, 'people-header');
    header.append(back, el('h2', person ? person.name : selected));
    if (!person) return header;
    const line = [];
    if (person.email && person.email !== person.name) line.push(person.email);
    line.push(meetingCount(person, t));
    header.append(el('p', line.join(' · '), 'people-line'));
    return header;
  }

  function create({ host, invoke, t, openMeeting, openChat, ownEmails, dateLocale }) {
    const view = { people: [], selected: null, query: '', serial: 0, sort: readSort(), searchOpen: false, error: null, loading: false };
    const { toolbar, toggle, search, sort } = buildToolbar(t, view.sort);
    const status = el('p', null, 'people-status');
    status.setAttribute('role', 'status');
    const content = el('div', null, 'people-content');
    host.replaceChildren(toolbar, status, content);

    function own() {
      const list = typeof ownEmails === 'function' ? ownEmails() : ownEmails;
      return new Set((list || []).filter(Boolean).map((address) => String(address).toLowerCase()));
    }

    function drawList() {
      host.classList.remove('person-detail');
      toolbar.hidden = false;
      const people = listedPeople(view, own(), dateLocale ? dateLocale() : undefined);
      content.replaceChildren(people.length ? personList(people, t, select) : el('p', t('No saved participants found.'), 'people-empty'));
    }

    function drawPerson() {
      host.classList.add('person-detail');
      toolbar.hidden = true;
      const person = view.people.find((candidate) => candidate.id === view.selected);
      const back = button('‹', 'icon-button people-back');
      back.title = t('All people');
      back.setAttribute('aria-label', t('All people'));
      back.addEventListener('click', () => {
        view.selected = null;
        draw();
        (view.searchOpen ? search : toggle).focus();
      });
      const header = personHeader(person, view.selected, t, back);
      if (!person) {
        status.textContent = t('No saved meetings for this person.');
        content.replaceChildren(header);
        return;
      }
      const chat = button(t('Open chat'), 'ghost people-chat');
      chat.title = t('Chat about these meetings');
      chat.disabled = person.meetings.length === 0;
      chat.addEventListener('click', () => openChat(person));
      content.replaceChildren(header, chat, personMeetings(person, t, openMeeting));
    }

    function draw() {
      if (view.error !== null) {
        toolbar.hidden = true;
        status.textContent = view.error;
        const retry = button(t('Retry'), 'people-retry');
        retry.addEventListener('click', () => refresh());
        content.replaceChildren(retry);
        return;
      }
      if (!view.loading) status.textContent = '';
      if (view.selected !== null) drawPerson();
      else drawList();
    }

    function openSearch() {
      view.searchOpen = true;
      search.hidden = false;
      toggle.setAttribute('aria-expanded', 'true');
      search.focus();
    }

    function closeSearch() {
      view.searchOpen = false;
      search.hidden = true;
      search.value = '';
      view.query = '';
      toggle.setAttribute('aria-expanded', 'false');
      draw();
      toggle.focus();
    }

    function select(personId) {
      view.selected = personId;
      draw();
    }

    async function refresh() {
      view.serial += 1;
      const serial = view.serial;
      view.loading = true;
      view.error = null;
      status.textContent = t('Loading people…');
      try {
        const people = await invoke('meeting_people');
        if (serial !== view.serial) return;
        view.people = Array.isArray(people) ? people : [];
        view.loading = false;
        status.textContent = '';
      } catch (error) {
        if (serial !== view.serial) return;
        view.loading = false;
        view.error = hostErrorText(error);
      }
      draw();
    }

    wireToolbar({ toggle, search, sort }, view, { draw, openSearch, closeSearch });
    draw();
    // The user's own addresses may arrive after the list was drawn: draw it again without them.
    return { select, refresh, ownEmailsChanged: draw };
  }

  // The search toggle and field, Escape in the field, the sort choice, and Ctrl/Cmd+F on the People tab.
  function wireToolbar({ toggle, search, sort }, view, { draw, openSearch, closeSearch }) {
    toggle.addEventListener('click', () => (view.searchOpen ? closeSearch() : openSearch()));
    search.addEventListener('input', () => {
      view.query = search.value;
      view.selected = null;
      draw();
    });
    search.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      closeSearch();
    });
    sort.addEventListener('change', () => {
      view.sort = sort.value === 'name' ? 'name' : 'meetings';
      writeStored(SORT_KEY, view.sort);
      draw();
    });
    document.addEventListener('keydown', (event) => {
      if (!(event.metaKey || event.ctrlKey) || event.altKey || event.key.toLowerCase() !== 'f') return;
      if (!document.body.classList.contains('tab-people') || document.querySelector('dialog[open]')) return;
      event.preventDefault();
      view.selected = null;
      draw();
      openSearch();
      search.select();
    });
  }

  // The main window's People page.
  if (!app.byId('people')) return;
  let own = [];
  function ownFrom(snapshot) {
    const found = [];
    if (!snapshot) return found;
    if (snapshot.account) found.push(snapshot.account);
    for (const provider of snapshot.providers || []) if (provider.connected && provider.account) found.push(provider.account);
    for (const meeting of [...(snapshot.upcoming || []), ...(snapshot.pending ? [snapshot.pending] : [])]) {
      for (const person of meeting.participants || []) if (person && person.is_self && person.email) found.push(person.email);
    }
    return found;
  }
  const people = create({
    host: app.byId('people'),
    invoke: app.invoke,
    t: app.t,
    dateLocale: app.dateLocale,
    ownEmails: () => own,
    openMeeting: (meeting, personId) => {
      app.switchTab('history');
      // Selecting the Meetings tab clears any earlier origin, so the way back is recorded after it.
      app.state.transcriptOrigin = {
        kind: 'people',
        back: () => {
          app.switchTab('people');
          people.select(personId);
        },
      };
      const started = app.dateTimeText(meeting.started_at * 1000);
      app.transcriptView.showSession(meeting.id, meeting.title || app.t('Untitled meeting'), null, started);
    },
    openChat: (person) => app.discover.openChatAbout(person.meetings.map((meeting) => meeting.id),
      app.t('Meetings with {name}', { name: person.name || person.id })),
  });
  app.define('people', { select: people.select, refresh: people.refresh });
  // The first read may come after a pushed snapshot that is newer.
  const snapshots = app.newestStates();
  function takeOwn(snapshot) {
    const found = ownFrom(snapshots.newest(snapshot));
    const changed = found.join('\n').toLowerCase() !== own.join('\n').toLowerCase();
    own = found;
    if (changed) people.ownEmailsChanged();
  }
  app.listen('corvalune://calendar', (event) => takeOwn(event.payload)).catch(() => {});
  app.invoke('calendar_state').then(takeOwn).catch(() => {});
})();
