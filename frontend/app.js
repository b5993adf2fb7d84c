// The shared core of every page, loaded before any other script (in the head where a page's first paint
// needs a part, as the accent). It installs the one global the page's scripts share, CorvaluneApp, and
// `define`, through which every other script adds its own part (CorvaluneApp.i18n, .accent, .liveView …)
// for the others to call; a script reaches another only through those parts. It is the one place that
// talks to the shell's bridge, and holds the readers of the members the application sends, the one form
// of a moment, an elapsed time and a date-and-time field, the element helpers (byId and friends), the
// reduced-motion wish, the error helpers, page storage and the clipboard, the two-click confirmation,
// the speaker-label patterns, the main window's navigation between tabs and settings groups, and the
// state more than one view reads. Every text written here goes through t, every text the application
// sends through translateHostText, and nothing from outside is ever parsed as markup. Nothing here
// touches the document until it is called.
(function () {
  'use strict';

  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  // A member the application sends as text: the text, or '' for anything else.
  const textOf = (value) => (typeof value === 'string' ? value : '');
  // A plain object: not null, not an array.
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  // A member the application sends as a number: the number, or 0 for anything else (NaN and the
  // infinities included).
  const numberOf = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
  // A member the application sends as a count: its whole part, or 0 for anything not above zero.
  const countOf = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0);

  // --- The shell's bridge, then the language functions ---

  // The only read of the bridge the shell installs before any page script runs. Scripts ask hasBridge
  // before wiring what only works with the application behind the page.
  const shellBridge = window.__CORVALUNE__;
  const hasBridge = Boolean(shellBridge && typeof shellBridge.invoke === 'function');
  const invoke = shellBridge
    ? (name, args) => shellBridge.invoke(name, args)
    : () => Promise.reject(new Error(t('The command bridge is not available.')));
  const listen = shellBridge
    ? (event, handler) => shellBridge.listen(event, handler)
    : () => Promise.reject(new Error(t('The command bridge is not available.')));

  // Every state a page both asks for and is told about (a saved summary, the calendar, phone link …)
  // carries the host's own revision of it, `state_revision`, counted up on every change of that state and
  // sent in each command's reply and each push alike. The host runs commands side by side, so a reply can
  // come after the push of a change that followed it; a view keeps the newest state it was given. A state
  // numbered below the newest one seen is older and gives way to it; one with the same number is the same
  // state; one without a number is taken as it comes. `key` tells the states of several things apart
  // (one per meeting, one per run).
  function newestStates() {
    const seen = new Map();
    const revisionOf = (value) => {
      const revision = isObject(value) ? value.state_revision : undefined;
      return Number.isSafeInteger(revision) && revision >= 0 ? revision : null;
    };
    // The state to show of `key` now that `value` came: `value`, or the newer one seen before it.
    const newest = (value, key = '') => {
      const revision = revisionOf(value);
      if (revision === null) return value;
      const before = seen.get(key);
      if (before && revision < before.revision) return before.value;
      seen.set(key, { revision, value });
      return value;
    };
    return Object.freeze({
      newest,
      // Whether `value` is no older than the newest state of `key` seen, which it then is.
      take: (value, key = '') => newest(value, key) === value,
      forget: (key = '') => seen.delete(key),
    });
  }

  // The language runtime (i18n.js) loads after this script and adds its part; until it has, or on a page
  // without it, texts stay English with their placeholders filled.
  const language = () => (hasOwn(app, 'i18n') ? app.i18n : null);
  // `text` with each {name} that `params` gives filled in; a name it does not give stays as written.
  function interpolate(text, params) {
    if (params === undefined || params === null) return text;
    return String(text).replace(/\{(\w+)\}/g, (whole, name) =>
      hasOwn(params, name) && params[name] !== undefined ? String(params[name]) : whole);
  }
  function t(key, params, context) {
    const i18n = language();
    if (i18n) return i18n.t(key, params, context);
    return interpolate(key, params);
  }
  // `sentence`: the {key, args} the application sends beside a text that carries a number or a name.
  function translateHostText(text, sentence) {
    const i18n = language();
    return i18n ? i18n.translateHostText(text, sentence) : text;
  }
  // The locale dates, numbers and name comparisons follow; undefined keeps the platform's own.
  function dateLocale() {
    const i18n = language();
    return i18n ? i18n.dateLocale() || undefined : undefined;
  }
  // Every screen writes a moment in one form, in the window's language: "Jan 1, 2027, 1:55 PM" or
  // "2027年1月1日 13:55"; the day alone and the time alone are the same form's parts. `when` is a Date or
  // Unix milliseconds; an invalid one gives ''.
  const MOMENT_PARTS = {
    dateTime: { year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' },
    date: { year: 'numeric', month: 'short', day: 'numeric' },
    time: { hour: 'numeric', minute: '2-digit' },
  };
  const CLOCK_PARTS = new Set(['hour', 'minute', 'second', 'dayPeriod']);
  function momentText(when, parts) {
    const moment = when instanceof Date ? when : new Date(when);
    if (Number.isNaN(moment.getTime())) return '';
    const pieces = new Intl.DateTimeFormat(dateLocale(), parts).formatToParts(moment);
    // A time never breaks across lines ("1:55" on one, "PM" on the next): the spaces inside it hold.
    return pieces.map((piece, index) => {
      const inClock = piece.type === 'literal' && index > 0 && CLOCK_PARTS.has(pieces[index - 1].type)
        && index + 1 < pieces.length && CLOCK_PARTS.has(pieces[index + 1].type);
      return inClock ? piece.value.replace(/\s/g, '\u00a0') : piece.value;
    }).join('');
  }
  const dateTimeText = (when) => momentText(when, MOMENT_PARTS.dateTime);
  const dateText = (when) => momentText(when, MOMENT_PARTS.date);
  // With `seconds` where two times within a minute must read apart (transcript stamps).
  const timeText = (when, { seconds = false } = {}) =>
    momentText(when, seconds ? { ...MOMENT_PARTS.time, second: '2-digit' } : MOMENT_PARTS.time);
  // A place in a recording, or a time left, as minutes and seconds: "12:41", "0:05", "60:00". `ms` below
  // zero or not a number reads "0:00".
  function elapsedText(ms) {
    const seconds = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
  }
  // A moment as a date-and-time field reads and writes it, "2027-01-15T09:30" in this computer's time;
  // `when` is anything Date takes (a Date, Unix milliseconds, an ISO instant), and an invalid one gives ''.
  function dateTimeFieldValue(when) {
    const moment = when instanceof Date ? when : new Date(when);
    if (Number.isNaN(moment.getTime())) return '';
    const two = (n) => String(n).padStart(2, '0');
    return `${moment.getFullYear()}-${two(moment.getMonth() + 1)}-${two(moment.getDate())}`
      + `T${two(moment.getHours())}:${two(moment.getMinutes())}`;
  }

  // --- Speaker labels ---

  // "S<n>" or "Speaker <n>": a speaker the capture service told apart but nobody has named yet, shown in
  // the window's language.
  const GENERIC_SPEAKER_LABEL = /^(?:S|Speaker )(\d+)$/;
  // "S0<n>": a label that belongs to one completed paragraph only, so it cannot be named everywhere.
  const PARAGRAPH_LOCAL_LABEL = /^S0\d+$/;

  // --- Elements ---

  function byId(id) {
    return document.getElementById(id);
  }

  function el(tag, text, className) {
    const element = document.createElement(tag);
    if (text !== undefined && text !== null) element.textContent = text;
    if (className) element.className = className;
    return element;
  }

  // `element` with the id `id`, for markup built in one expression.
  function withId(element, id) {
    element.id = id;
    return element;
  }

  function button(text, className) {
    const made = el('button', text, className);
    made.type = 'button';
    return made;
  }

  // A stroked 24-unit icon drawn from path data.
  function icon(paths) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    for (const d of paths) {
      const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
      path.setAttribute('d', d);
      svg.append(path);
    }
    return svg;
  }

  // Lists that are drawn again on every state or timer mostly change little or nothing: a row that reads
  // as before stays in place, so a click or the focus on it is not lost to the redraw. A kept row's
  // handlers must find what they act on when they run (by a key the row shows), not hold it from the draw.
  function replaceUnlessSame(list, rows) {
    rows.forEach((row, i) => {
      const shown = list.children[i];
      if (!shown) list.append(row);
      else if (!row.isEqualNode(shown)) shown.replaceWith(row);
    });
    while (list.children.length > rows.length) list.lastElementChild.remove();
  }

  function asList(value) {
    return Array.isArray(value) ? value : [];
  }

  // The system's wish for less motion as a media query list, null where the platform offers none: its
  // `matches` says animations jump to their end, its change event says when the wish changes.
  function reducedMotionQuery() {
    try {
      return typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
    } catch (ignored) {
      return null;
    }
  }
  function reducedMotion() {
    const query = reducedMotionQuery();
    return Boolean(query && query.matches);
  }

  // --- Errors ---

  function errorDetail(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    try {
      return String(error);
    } catch (ignored) {
      return Object.prototype.toString.call(error);
    }
  }

  // A command's failure as the text a person reads, translated by its sentence when it carries one. Words
  // no table translates are a library's or a service's own ("no such table: sessions"): a window in
  // another language says they are the details instead of running two languages together. What the text
  // holds decides nothing: only whether a table translated it.
  function hostErrorText(error) {
    const english = errorDetail(error);
    const shown = translateHostText(english, error && typeof error === 'object' ? error.sentence : undefined);
    const i18n = language();
    const translating = i18n && i18n.currentLocale() !== 'en';
    if (!translating || shown !== english || english === '') return shown;
    return t('Details: {detail}', { detail: english });
  }

  // The code of a command's failure, where the page acts on its kind ('' when it has none).
  function errorCode(error) {
    return error && typeof error.code === 'string' ? error.code : '';
  }

  // An outside service's own words about a coded refusal ('' when it gave none).
  function errorWords(error) {
    return error && typeof error.detail === 'string' ? error.detail : '';
  }

  // A page's reading of its failures: the failure's code reads as its sentence (`sentences` maps each code
  // to a function given the failure), and any other failure as the page's general sentence.
  function codedSentence(sentences, general) {
    return (error) => {
      const code = errorCode(error);
      return hasOwn(sentences, code) ? sentences[code](error) : general(error);
    };
  }

  // The start-up the reminder panels share: the language their address names applied to the page; the
  // address's query is returned for the rest of what it carries.
  function startPanel() {
    const query = new URLSearchParams(window.location.search);
    const i18n = app.i18n;
    if (i18n) {
      i18n.setLocale(query.get('lang') === 'zh-CN' ? 'zh-CN' : 'en');
      i18n.translateDocument(document);
    }
    return query;
  }

  // A panel hears its event before it tells the host it is ready (`readyCommand`), so no update sent
  // after that is missed; `listening`, when given, runs between the two.
  function panelReady(event, onPayload, readyCommand, listening) {
    return listen(event, (heard) => onPayload(heard && heard.payload))
      .then(() => {
        if (listening) listening();
        return invoke(readyCommand);
      })
      .catch(() => {});
  }

  // The status line shows the last failure until something else writes it; `shownFailure` names the action
  // whose failure it shows, so that action's next success can give the line back to the recording status.
  let shownFailure = null;
  let statusLineRestorer = null;

  function reportCommandError(action, error) {
    console.error(`[corvalune] ${action} failed:`, error);
    const detail = hostErrorText(error);
    const line = byId('label');
    line.textContent = t('{action} failed · {detail}', { action: t(action), detail });
    line.title = detail;
    shownFailure = action;
  }

  // Runs `open` (a command that opens a web address) and, when the web shell showed the address in a new
  // tab of this browser, says so in `note`: a tab that could not load the page (no network) then says what
  // it was. The desktop shells hand the address to the system's browser and send no such word.
  async function noteOpenedTab(open, note) {
    let address = '';
    const seen = (event) => { address = textOf(event.detail && event.detail.address); };
    window.addEventListener('corvalune:opened-in-tab', seen);
    note.hidden = true;
    note.textContent = '';
    try {
      await open();
    } finally {
      window.removeEventListener('corvalune:opened-in-tab', seen);
    }
    if (!address) return;
    note.textContent = t('Opened {address} in a new tab. The page needs an internet connection.', { address });
    note.hidden = false;
  }

  // An action that succeeded after failing: the status line no longer reports its old failure.
  function clearCommandError(action) {
    if (shownFailure !== action) return;
    shownFailure = null;
    const line = byId('label');
    line.textContent = '';
    line.title = '';
    if (statusLineRestorer) statusLineRestorer();
  }

  // The live view draws the status line; any drawing of it replaces a failure shown there.
  function setStatusLineRestorer(restore) {
    statusLineRestorer = restore;
  }

  function statusLineDrawn() {
    shownFailure = null;
  }

  function commandError(action) {
    return (error) => reportCommandError(action, error);
  }

  // --- Two-click confirmation ---

  const ARMED_MS = 3000;
  const armedUntil = new Map(); // confirmation key -> expiry (ms since the epoch)

  function isArmed(key) {
    const expiry = armedUntil.get(key);
    if (expiry === undefined) return false;
    if (expiry > Date.now()) return true;
    armedUntil.delete(key);
    return false;
  }

  // The page's only confirmation: a first click arms the key for three seconds, a second click while
  // armed confirms. The arming belongs to the key, not the button, so a list re-rendered between the two
  // clicks draws its new button armed.
  function armedButton(keyOf, target, onConfirm, labels) {
    const given = labels || {};
    const idle = given.idle !== undefined ? given.idle : t('Delete');
    const armedLabel = given.armed !== undefined ? given.armed : t('Confirm');
    const idleTitle = given.idleTitle !== undefined ? given.idleTitle : target.title;
    const currentKey = () => String(typeof keyOf === 'function' ? keyOf() : keyOf);
    let drawnKey = null;
    let timer = null;

    function stopTimer() {
      if (timer !== null) window.clearTimeout(timer);
      timer = null;
    }
    function drawArmed(key) {
      drawnKey = key;
      target.classList.add('danger');
      target.textContent = armedLabel;
      target.title = t('Click again to delete');
      stopTimer();
      const remaining = Math.max(0, armedUntil.get(key) - Date.now());
      timer = window.setTimeout(() => {
        timer = null;
        if (!isArmed(key)) disarm(key);
      }, remaining + 100);
    }
    function disarm(key) {
      armedUntil.delete(key);
      if (drawnKey !== key) return;
      drawnKey = null;
      stopTimer();
      if (!target.isConnected) return;
      target.classList.remove('danger');
      target.textContent = idle;
      target.title = idleTitle || '';
    }

    target.addEventListener('click', (event) => {
      const key = currentKey();
      if (isArmed(key)) {
        disarm(key);
        onConfirm(event);
        return;
      }
      armedUntil.set(key, Date.now() + ARMED_MS);
      drawArmed(key);
    });
    const key = currentKey();
    if (isArmed(key)) drawArmed(key);
    return target;
  }

  function armedDeleteButton(key, target, onConfirm) {
    return armedButton(key, target, onConfirm);
  }

  // --- Page storage and the clipboard ---

  function readStored(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (ignored) {
      return null;
    }
  }

  function writeStored(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (ignored) {
      // Page storage only mirrors the application's settings or remembers a view choice.
    }
  }

  function removeStored(key) {
    try {
      window.localStorage.removeItem(key);
    } catch (ignored) {
      // Nothing to do: the retired value cannot be read either.
    }
  }

  function writeClipboard(text) {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
      return Promise.reject(new Error(t('The clipboard is not available.')));
    }
    return navigator.clipboard.writeText(text);
  }

  // --- State more than one view reads ---

  // Sealed, so a misspelt field fails instead of starting a state of its own. Who writes what:
  // - recording: the latest recording-state snapshot; the live view.
  // - openSession: the id of the saved recording shown in Meetings, null for the list or the search
  //   results; the Meetings library and the transcript view.
  // - transcriptOrigin: where another view opened that recording from, {kind, back}; the transcript
  //   view, and the Meetings library clears it when it leaves the recording.
  // - searchReturn: the query whose results that recording was opened from; the Meetings library.
  const state = Object.seal({ recording: null, openSession: null, transcriptOrigin: null, searchReturn: null });

  // The list, the search results and a saved recording all paint #history. Every read that paints it
  // carries the serial taken when it was asked; an answer whose serial is no longer current is dropped,
  // so a slow list never paints over a recording opened since.
  let historyRequestSerial = 0;

  function nextHistorySerial() {
    historyRequestSerial += 1;
    return historyRequestSerial;
  }

  function isCurrentHistorySerial(serial) {
    return serial === historyRequestSerial;
  }

  // --- Navigation ---

  const TAB_NAMES = ['upcoming', 'live', 'discover', 'people', 'history', 'action-items', 'settings', 'role-workflows'];
  const TAB_ALIASES = { upcoming: 'history' };
  const YOUNG_TABS = new Set(['discover', 'action-items', 'role-workflows']);
  const TABS = {
    history: {
      title: () => t('Meetings'),
      subtitle: () => t('Upcoming conversations and saved meetings'),
    },
    live: {
      title: () => (liveIsActive() ? t('Live transcript') : t('Transcription status')),
      subtitle: () => (app.localAi ? app.localAi.liveSubtitle() : t('Computer audio and your microphone, transcribed on device')),
    },
    discover: {
      title: () => t('Chats'),
      subtitle: () => t('Answers use your saved transcripts. Check the cited passages before relying on an answer.'),
    },
    people: {
      title: () => t('People'),
      subtitle: () => t('People in your saved meetings'),
    },
    'action-items': {
      title: () => t('Follow-ups'),
      subtitle: () => t('Experimental. Action items the on-device model found in your recordings. One can be missed or misread, so check each draft against its passage before sending.'),
    },
    'role-workflows': {
      title: () => t('Workflows'),
      subtitle: () => t('Role-specific analysis and review for your saved meetings'),
    },
    settings: null, // the page head follows the settings group
  };

  const SETTINGS_GROUP_KEY = 'corvalune.settings-group';
  const YOUNG_GROUPS = new Set(['integrations', 'connected-apps']);
  const SETTINGS_GROUPS = {
    account: { title: () => t('Account'), subtitle: () => t('Support requests, version and legal pages') },
    calendars: { title: () => t('Calendars'), subtitle: () => t('Google Calendar, Outlook Calendar and the calendar on this computer') },
    recording: { title: () => t('Recording'), subtitle: () => t('Microphone, recording privacy and saved voices') },
    'local-ai': { title: () => t('Local AI'), subtitle: () => t('The on-device model behind summaries, live assistance and translation') },
    'summary-templates': { title: () => t('Summary templates'), subtitle: () => t('Default template, automatic selection and your own templates') },
    dictation: { title: () => t('Dictation'), subtitle: () => t('Hold a key, speak, and have the words typed where your cursor is') },
    'meeting-detection': { title: () => t('Meeting detection'), subtitle: () => t('Browser companion, Zoom and Teams access, and detection status') },
    'connected-apps': { title: () => t('Connected apps'), subtitle: () => t('Meeting imports, phone recordings, and MCP access. An import can arrive incomplete, so compare an imported transcript with its source before relying on it.') },
    integrations: { title: () => t('External integrations'), subtitle: () => t("Connections and permissions for actions you review and send. Each service is built to its documented API and not yet proven across real accounts, so check the service's own record after sending.") },
    general: { title: () => t('General'), subtitle: () => t('Appearance, language, window, storage and login') },
  };

  let activeTab = 'upcoming';
  // How many times a tab was chosen: the start-up's first tab gives way to one chosen while it started.
  let tabSwitches = 0;
  let lastWorkspaceTab = 'upcoming';
  let settingsGroup = readStored(SETTINGS_GROUP_KEY) || 'account';

  function tabActive(name) {
    return document.body.classList.contains(`tab-${name}`);
  }

  // The recording state decides the Live page's title.
  function liveIsActive() {
    const snapshot = state.recording;
    return Boolean(snapshot && (snapshot.phase === 'listening' || snapshot.finalizing === true));
  }

  function setPageHead(title, subtitle, young) {
    byId('page-title').textContent = title;
    byId('page-subtitle').textContent = subtitle;
    byId('page-stage').hidden = !young;
  }

  function scrollMainToTop() {
    byId('scroll').scrollTop = 0;
  }

  function closeInfoDisclosures(except) {
    for (const details of document.querySelectorAll('details.settings-info')) {
      if (details !== except && details.open) details.open = false;
    }
  }

  function renderSettingsGroup() {
    const group = hasOwn(SETTINGS_GROUPS, settingsGroup) ? settingsGroup : 'account';
    closeInfoDisclosures();
    for (const container of document.querySelectorAll('.settings-group')) {
      container.classList.toggle('active', container.dataset.group === group);
    }
    for (const navButton of document.querySelectorAll('[data-settings-group]')) {
      const active = navButton.dataset.settingsGroup === group;
      navButton.classList.toggle('active', active);
      if (active) navButton.setAttribute('aria-current', 'page');
      else navButton.removeAttribute('aria-current');
    }
    const entry = SETTINGS_GROUPS[group];
    setPageHead(entry.title(), entry.subtitle(), YOUNG_GROUPS.has(group));
    scrollMainToTop();
  }

  function switchTab(requested) {
    const name = hasOwn(TAB_ALIASES, requested) ? TAB_ALIASES[requested] : requested;
    if (!hasOwn(TABS, name)) return;
    // A meeting's docked conversation goes back to Chats on any tab but Meetings, and a meeting still being
    // read is dropped: painted later, it would take the composer back into a page no longer shown.
    if (app.meetingChat) app.meetingChat.cancelComposerDictation();
    if (name !== 'history') {
      nextHistorySerial();
      if (app.meetingChat) app.meetingChat.undockMeetingConversation();
    }
    closeInfoDisclosures();
    if (app.roleWorkflows) app.roleWorkflows.deactivate();
    activeTab = name;
    tabSwitches += 1;
    if (name !== 'settings' && name !== 'discover') lastWorkspaceTab = name;
    for (const tab of TAB_NAMES) document.body.classList.toggle(`tab-${tab}`, tab === name);
    const current = name === 'live' ? 'history' : name;
    for (const navButton of document.querySelectorAll('#tabs [data-tab]')) {
      const active = navButton.dataset.tab === current;
      navButton.classList.toggle('active', active);
      if (active) navButton.setAttribute('aria-current', 'page');
      else navButton.removeAttribute('aria-current');
    }
    if (name === 'settings') {
      renderSettingsGroup();
      // The device list is whatever is plugged in now; a failure leaves the last list, and is said on
      // the error line so a refusal (such as a build without the command) is never silent.
      invoke('refresh_audio_devices').catch(commandError('Audio devices'));
      // The model may have been set up or removed elsewhere since the last look.
      app.localAi.refreshLlmProviderState();
      app.localAi.refreshModelStorage();
      return;
    }
    const entry = TABS[name];
    setPageHead(entry.title(), entry.subtitle(), YOUNG_TABS.has(name));
    scrollMainToTop();
    if (name === 'history') app.meetings.refreshHistory();
    if (name === 'people' && app.people) app.people.refresh();
    if (name === 'discover' && app.discover) app.discover.refreshResearchState();
    if (name === 'role-workflows' && app.roleWorkflows) app.roleWorkflows.refresh();
  }

  // Settings' Back: the last tab that was neither Settings nor Chats.
  function leaveSettings() {
    switchTab(lastWorkspaceTab);
  }

  function setSettingsGroup(group) {
    if (!hasOwn(SETTINGS_GROUPS, group)) return;
    settingsGroup = group;
    writeStored(SETTINGS_GROUP_KEY, group);
    if (activeTab === 'settings') renderSettingsGroup();
  }

  function revealSetting(element, block) {
    const group = element && element.closest('.settings-group');
    if (!group) return;
    setSettingsGroup(group.dataset.group);
    if (activeTab !== 'settings') switchTab('settings');
    element.scrollIntoView({ block: block || 'center' });
  }

  // --- The object ---

  const app = {};
  const core = {
    hasBridge,
    invoke,
    listen,
    newestStates,
    t,
    interpolate,
    translateHostText,
    dateLocale,
    dateTimeText,
    dateText,
    timeText,
    elapsedText,
    dateTimeFieldValue,
    GENERIC_SPEAKER_LABEL,
    PARAGRAPH_LOCAL_LABEL,
    byId,
    el,
    withId,
    button,
    icon,
    replaceUnlessSame,
    asList,
    reducedMotion,
    reducedMotionQuery,
    errorDetail,
    hostErrorText,
    startPanel,
    panelReady,
    errorCode,
    errorWords,
    codedSentence,
    hasOwn,
    textOf,
    isObject,
    numberOf,
    countOf,
    reportCommandError,
    clearCommandError,
    noteOpenedTab,
    setStatusLineRestorer,
    statusLineDrawn,
    commandError,
    armedButton,
    armedDeleteButton,
    readStored,
    writeStored,
    removeStored,
    writeClipboard,
    state,
    nextHistorySerial,
    isCurrentHistorySerial,
    tabActive,
    switchTab,
    tabSwitches: () => tabSwitches,
    leaveSettings,
    setSettingsGroup,
    revealSetting,
    closeInfoDisclosures,
    define,
    loadPart,
  };
  for (const [name, value] of Object.entries(core)) Object.defineProperty(app, name, { value, enumerable: true });

  // Adds a feature script's part under `name`, once; its functions are reached as CorvaluneApp[name].
  function define(name, part) {
    if (hasOwn(app, name)) throw new Error(`CorvaluneApp.${name} is already defined`);
    Object.defineProperty(app, name, { value: Object.freeze({ ...part }), enumerable: true });
    return app[name];
  }

  // Parts that only some views need, with the script that defines each. A page does not name them among
  // its scripts: each loads on its first use, so a window that never shows such a view does not carry it
  // (the summary editor's script holds a few megabytes of the page's memory once it has run).
  const LATER_PARTS = Object.freeze({ summaryEditor: 'editor/summary-editor.js' });
  const loadingParts = new Map();

  // The part `name` of LATER_PARTS, its script loaded the first time; rejects when the script does not
  // load or does not define the part (a later call tries again).
  function loadPart(name) {
    if (hasOwn(app, name)) return Promise.resolve(app[name]);
    if (!hasOwn(LATER_PARTS, name)) return Promise.reject(new Error(`CorvaluneApp.${name} is not a part loaded later`));
    let loading = loadingParts.get(name);
    if (!loading) {
      loading = new Promise((resolve, reject) => {
        const script = document.createElement('script');
        script.src = LATER_PARTS[name];
        script.addEventListener('load', () => {
          if (hasOwn(app, name)) resolve(app[name]);
          else reject(new Error(`${LATER_PARTS[name]} did not define CorvaluneApp.${name}`));
        });
        script.addEventListener('error', () => reject(new Error(`${LATER_PARTS[name]} did not load`)));
        document.head.append(script);
      });
      loadingParts.set(name, loading);
      loading.catch(() => {
        loadingParts.delete(name);
        document.querySelector(`head > script[src="${LATER_PARTS[name]}"]`)?.remove();
      });
    }
    return loading;
  }

  window.CorvaluneApp = app;
})();
