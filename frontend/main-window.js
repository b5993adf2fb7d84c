// The main window's own chrome around the views: the language applied before anything is painted, the
// navigation buttons and in-page navigation requests, the fold button, the settings "ℹ" disclosures,
// the window mode and its menu, the theme, the accent picker, the interface language, the Application
// card and legal pages, the storage and indexing indicators, the sign-in link dialog, and the start-up
// reads with the reveal. The page calls CorvaluneApp.mainWindow.start once every script has loaded.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const {
    byId, t, invoke, listen, translateHostText, reportCommandError, commandError, writeClipboard, readStored,
    writeStored, removeStored, switchTab, leaveSettings, setSettingsGroup, revealSetting, closeInfoDisclosures, hasOwn, countOf,
  } = app;

  // --- Interface language, before anything is painted ---

  const i18n = app.i18n;
  let mirroredPreference = 'system';
  if (i18n) {
    mirroredPreference = i18n.readPreference();
    i18n.setLocale(i18n.resolve(mirroredPreference, i18n.systemLanguages()));
    i18n.translateDocument(document);
  }
  removeStored('corvalune.plain-transcript');

  // --- Navigation ---

  const body = document.body;
  const NAV_COLLAPSED_KEY = 'corvalune.nav-collapsed';

  function openChats() {
    app.discover.openChats();
  }

  for (const button of document.querySelectorAll('#tabs [data-tab]')) {
    button.addEventListener('click', () => {
      if (button.dataset.tab === 'discover') openChats();
      else switchTab(button.dataset.tab);
    });
  }
  document.querySelector('[data-settings-back]').addEventListener('click', () => leaveSettings());
  for (const button of document.querySelectorAll('[data-settings-group]')) {
    button.addEventListener('click', () => setSettingsGroup(button.dataset.settingsGroup));
  }
  // The conversation list sits directly after the Chats button.
  document.querySelector('#tabs [data-tab="discover"]').after(byId('discover-rail'));

  // In-page requests of the feature scripts.
  window.addEventListener('corvalune:show-follow-ups', () => {
    switchTab('action-items');
    const card = byId('workflow-inbox-card');
    if (card) card.scrollIntoView({ block: 'start' });
  });
  window.addEventListener('corvalune:show-action-services', () => {
    const card = byId('integrations-card');
    if (card) revealSetting(card, 'start');
  });
  window.addEventListener('corvalune:show-workflow-settings', () => switchTab('role-workflows'));
  window.addEventListener('corvalune:show-builder', () => switchTab('role-workflows'));

  // --- Fold button ---

  const navCollapse = byId('nav-collapse');

  function renderNavCollapsed() {
    const folded = body.classList.contains('nav-collapsed');
    const label = folded ? t('Expand the menu') : t('Collapse the menu');
    navCollapse.title = label;
    navCollapse.setAttribute('aria-label', label);
    navCollapse.setAttribute('aria-expanded', folded ? 'false' : 'true');
  }

  body.classList.toggle('nav-collapsed', readStored(NAV_COLLAPSED_KEY) === 'true');
  renderNavCollapsed();
  navCollapse.addEventListener('click', () => {
    const folded = !body.classList.contains('nav-collapsed');
    body.classList.toggle('nav-collapsed', folded);
    writeStored(NAV_COLLAPSED_KEY, folded ? 'true' : 'false');
    renderNavCollapsed();
  });

  // --- Settings info disclosures ---

  const INFO_LEAVE_MS = 120;

  for (const details of document.querySelectorAll('details.settings-info')) {
    let leaveTimer = null;
    // A disclosure with a panel of the card's (data-panel) shows it while open; the panel counts as the
    // disclosure's for the pointer and the focus.
    const panel = details.dataset.panel ? byId(details.dataset.panel) : null;
    const parts = panel ? [details, panel] : [details];
    const holds = (node) => parts.some((part) => part.contains(node));
    details.addEventListener('toggle', () => {
      if (panel) panel.hidden = !details.open;
      if (details.open) closeInfoDisclosures(details);
    });
    for (const part of parts) {
      part.addEventListener('pointerenter', () => {
        if (leaveTimer !== null) window.clearTimeout(leaveTimer);
        leaveTimer = null;
      });
      part.addEventListener('pointerleave', () => {
        if (leaveTimer !== null) window.clearTimeout(leaveTimer);
        leaveTimer = window.setTimeout(() => {
          leaveTimer = null;
          if (!parts.some((one) => one.matches(':hover'))) details.open = false;
        }, INFO_LEAVE_MS);
      });
      part.addEventListener('focusout', () => {
        window.requestAnimationFrame(() => {
          if (!holds(document.activeElement)) details.open = false;
        });
      });
    }
  }

  // --- Window mode and the window menu ---

  const windowMenuButton = byId('window-menu-button');
  const windowMenu = byId('window-menu');
  let compact = false;
  let windowModePending = false;

  function renderWindowMode() {
    body.classList.toggle('compact-mode', compact);
    for (const control of document.querySelectorAll('[data-window-mode]')) {
      const active = (control.dataset.windowMode === 'float') === compact;
      control.classList.toggle('active', active);
      control.setAttribute('aria-checked', active ? 'true' : 'false');
      control.disabled = windowModePending;
    }
    windowMenuButton.title = compact ? t('Window options — floating on top') : t('Window options — full window');
    windowMenuButton.setAttribute('aria-label', windowMenuButton.title);
  }

  function setWindowMode(wanted) {
    const next = Boolean(wanted);
    if (windowModePending || next === compact) return;
    const previous = compact;
    compact = next;
    windowModePending = true;
    renderWindowMode();
    invoke('set_window_mode', { compact: next })
      .catch((error) => {
        compact = previous;
        reportCommandError('Window mode', error);
      })
      .finally(() => {
        windowModePending = false;
        renderWindowMode();
      });
  }

  function windowMenuOpen() {
    return !windowMenu.hidden;
  }

  function closeWindowMenu(returnFocus) {
    if (!windowMenuOpen()) return;
    windowMenu.hidden = true;
    windowMenuButton.setAttribute('aria-expanded', 'false');
    if (returnFocus) windowMenuButton.focus();
  }

  function menuButtons() {
    return Array.from(windowMenu.querySelectorAll('button')).filter(
      (button) => !button.disabled && button.getClientRects().length > 0);
  }

  function openWindowMenu() {
    windowMenu.hidden = false;
    windowMenuButton.setAttribute('aria-expanded', 'true');
    const current = menuButtons().find((button) => button.classList.contains('active')) || menuButtons()[0];
    if (current) current.focus();
  }

  windowMenuButton.addEventListener('click', () => {
    if (windowMenuOpen()) closeWindowMenu(false);
    else openWindowMenu();
  });

  // A press anywhere else closes the menu, so it never stays over what the person went on to use.
  document.addEventListener('pointerdown', (event) => {
    if (!windowMenuOpen() || windowMenu.contains(event.target) || windowMenuButton.contains(event.target)) return;
    closeWindowMenu(false);
  }, true);

  function moveFocus(list, from, step) {
    if (!list.length) return;
    const at = list.indexOf(from);
    const next = at < 0 ? 0 : (at + step + list.length) % list.length;
    list[next].focus();
  }

  windowMenu.addEventListener('keydown', (event) => {
    const all = menuButtons();
    const current = document.activeElement;
    const row = current && current.closest('.menu-row');
    if (row && (event.key === 'ArrowLeft' || event.key === 'ArrowRight')) {
      const inRow = all.filter((button) => row.contains(button));
      moveFocus(inRow, current, event.key === 'ArrowRight' ? 1 : -1);
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      moveFocus(all, current, event.key === 'ArrowDown' ? 1 : -1);
    } else if (event.key === 'Home' || event.key === 'End') {
      if (all.length) all[event.key === 'Home' ? 0 : all.length - 1].focus();
    } else if (event.key === 'Escape') {
      closeWindowMenu(true);
      event.stopPropagation();
    } else if (event.key === 'Tab') {
      closeWindowMenu(false);
      return;
    } else {
      return;
    }
    event.preventDefault();
  });

  for (const control of document.querySelectorAll('[data-window-mode]')) {
    control.addEventListener('click', () => {
      closeWindowMenu(false);
      setWindowMode(control.dataset.windowMode === 'float');
    });
  }

  // --- Appearance: theme ---

  const THEME_KEY = 'ui_theme';
  const THEMES = ['system', 'light', 'dark'];
  const root = document.documentElement;
  let themeInForce = ['light', 'dark'].includes(root.getAttribute('data-theme')) ? root.getAttribute('data-theme') : 'system';
  let themePending = false;
  let themeChoices = 0;

  function renderTheme() {
    if (themeInForce === 'light' || themeInForce === 'dark') root.setAttribute('data-theme', themeInForce);
    else root.removeAttribute('data-theme');
    for (const button of document.querySelectorAll('[data-ui-theme]')) {
      const active = button.dataset.uiTheme === themeInForce;
      button.classList.toggle('active', active);
      button.setAttribute('aria-checked', active ? 'true' : 'false');
      button.disabled = themePending;
    }
  }

  function chooseTheme(theme) {
    if (themePending || !THEMES.includes(theme) || theme === themeInForce) return;
    const previous = themeInForce;
    themeChoices += 1;
    themeInForce = theme;
    writeStored(THEME_KEY, theme);
    themePending = true;
    renderTheme();
    invoke('set_ui_theme', { theme })
      .catch((error) => {
        themeInForce = previous;
        writeStored(THEME_KEY, previous);
        reportCommandError('Appearance', error);
      })
      .finally(() => {
        themePending = false;
        renderTheme();
      });
  }

  for (const button of document.querySelectorAll('[data-ui-theme]')) {
    button.addEventListener('click', () => chooseTheme(button.dataset.uiTheme));
  }

  // --- Appearance: accent ---

  const accentApi = app.accent;
  const ACCENT_LABELS = {
    orange: () => t('Orange'),
    violet: () => t('Violet'),
    blue: () => t('Blue'),
    teal: () => t('Teal'),
    rose: () => t('Rose'),
    orchid: () => t('Orchid'),
  };
  const accentButton = byId('accent-color-button');
  const accentMenu = byId('accent-color-menu');
  const accentControl = byId('accent-control');
  const accentOptions = Array.from(accentMenu.querySelectorAll('[data-accent-option]'));
  const normalizeAccent = (value) => (accentApi ? accentApi.normalize(value) : (ACCENT_LABELS[value] ? value : 'orange'));
  let accentInForce = normalizeAccent(root.getAttribute('data-accent'));
  let accentChoices = 0;

  function renderAccent() {
    const label = ACCENT_LABELS[accentInForce]();
    byId('accent-color-value').textContent = label;
    accentButton.setAttribute('aria-label', `${t('Accent color')}: ${label}`);
    for (const option of accentOptions) {
      const selected = option.dataset.accentOption === accentInForce;
      option.setAttribute('aria-selected', selected ? 'true' : 'false');
      option.tabIndex = selected ? 0 : -1;
    }
  }

  function writeAccent(accent, animate) {
    if (accentApi) return accentApi.write(accent, animate);
    root.setAttribute('data-accent', accent);
    return accent;
  }

  function chooseAccent(value) {
    const accent = normalizeAccent(value);
    if (accent === accentInForce) return;
    const previous = accentInForce;
    const choice = ++accentChoices;
    accentInForce = writeAccent(accent, true);
    renderAccent();
    invoke('set_accent_color', { accent }).catch((error) => {
      if (choice !== accentChoices) return;
      accentInForce = writeAccent(previous, true);
      renderAccent();
      reportCommandError('Accent color', error);
    });
  }

  function accentMenuOpen() {
    return !accentMenu.hidden;
  }

  function openAccentMenu() {
    accentMenu.hidden = false;
    accentButton.setAttribute('aria-expanded', 'true');
    const selected = accentOptions.find((option) => option.dataset.accentOption === accentInForce) || accentOptions[0];
    selected.focus();
  }

  function closeAccentMenu(returnFocus) {
    if (!accentMenuOpen()) return;
    accentMenu.hidden = true;
    accentButton.setAttribute('aria-expanded', 'false');
    if (returnFocus) accentButton.focus();
  }

  accentButton.addEventListener('click', () => {
    if (accentMenuOpen()) closeAccentMenu(false);
    else openAccentMenu();
  });
  accentButton.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    openAccentMenu();
  });
  accentMenu.addEventListener('keydown', (event) => {
    const at = accentOptions.indexOf(document.activeElement);
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      moveFocus(accentOptions, accentOptions[at], event.key === 'ArrowDown' ? 1 : -1);
    } else if (event.key === 'Home') {
      accentOptions[0].focus();
    } else if (event.key === 'End') {
      accentOptions[accentOptions.length - 1].focus();
    } else if (event.key === 'Escape') {
      closeAccentMenu(true);
      event.stopPropagation();
    } else if (event.key === 'Tab') {
      closeAccentMenu(false);
      return;
    } else if ((event.key === 'Enter' || event.key === ' ') && at >= 0) {
      closeAccentMenu(true);
      chooseAccent(accentOptions[at].dataset.accentOption);
    } else {
      return;
    }
    event.preventDefault();
  });
  for (const option of accentOptions) {
    option.addEventListener('click', () => {
      closeAccentMenu(true);
      chooseAccent(option.dataset.accentOption);
    });
  }
  // Another window's choice arrives through page storage; the accent script applies it, this follows.
  window.addEventListener('storage', (event) => {
    if (accentApi && event.key === accentApi.STORAGE_KEY) {
      accentInForce = normalizeAccent(root.getAttribute('data-accent'));
      renderAccent();
    }
  });

  // --- Pointer and keys everywhere ---

  document.addEventListener('pointerdown', (event) => {
    const target = event.target;
    if (!byId('window-control').contains(target)) closeWindowMenu(false);
    if (!accentControl.contains(target)) closeAccentMenu(false);
    if (!target.closest || !target.closest('details.settings-info, .settings-info-panel')) closeInfoDisclosures();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    closeWindowMenu(false);
    closeInfoDisclosures();
  });

  // --- Language ---

  const languageSelect = byId('ui-language');
  const PREFERENCES = ['system', 'en', 'zh-CN'];
  let preferenceInForce = mirroredPreference;
  let languageReloadTarget = null;
  const LANGUAGE_RETURN_KEY = 'corvalune.language-return';

  function renderLanguage() {
    const known = Array.from(languageSelect.options).some((option) => option.value === preferenceInForce);
    languageSelect.value = known ? preferenceInForce : 'system';
  }

  languageSelect.addEventListener('change', () => {
    const preference = languageSelect.value;
    if (preference === preferenceInForce) return;
    languageSelect.disabled = true;
    invoke('set_ui_language', { preference }).then(
      (answer) => {
        const adopted = answer && PREFERENCES.includes(answer.preference) ? answer.preference : preference;
        // The window comes back where the language was chosen.
        writeStored(LANGUAGE_RETURN_KEY, 'settings');
        if (i18n) {
          i18n.writePreference(adopted);
          window.location.replace(i18n.languageUrl(adopted));
        } else {
          window.location.reload();
        }
      },
      (error) => {
        languageSelect.disabled = false;
        renderLanguage();
        reportCommandError('Language', error);
      },
    );
  });

  function readUiLanguage() {
    return invoke('ui_language').then((answer) => {
      const preference = answer && PREFERENCES.includes(answer.preference) ? answer.preference : null;
      if (!preference) return;
      preferenceInForce = preference;
      renderLanguage();
      if (preference !== mirroredPreference && i18n) {
        i18n.writePreference(preference);
        languageReloadTarget = i18n.languageUrl(preference);
      }
    }, commandError('Language'));
  }

  // --- Application card and legal pages ---

  const quitButton = byId('quit-app');
  quitButton.addEventListener('click', () => {
    invoke('quit_app').catch(commandError('Quit'));
  });
  for (const [id, page] of [['open-terms', 'terms'], ['open-privacy', 'privacy']]) {
    byId(id).addEventListener('click', () => {
      app.noteOpenedTab(() => invoke('open_legal_page', { page }), byId('legal-page-note'))
        .catch(commandError('Could not open the page. Try again.'));
    });
  }

  // --- Storage and indexing indicators ---

  const STORAGE_RETRY_MS = 250;
  const STORAGE_PROBLEM_RETRY_MS = 10_000;
  const COPIED_MS = 1500;
  const STORAGE_REASONS = {
    schema_newer_than_app: () => t('This database was made by a newer Corvalune. Update Corvalune to open it.'),
    schema_not_migratable: () => t('The database could not be updated to this version. Update Corvalune, or send the details below to support.'),
    migration_failed: () => t('The database could not be updated to this version. Update Corvalune, or send the details below to support.'),
    open_failed: () => t('The database file could not be opened. Reopen Corvalune; if it happens again, send the details below to support.'),
    index_probe_failed: () => t('The search index could not be checked. Reopen Corvalune; if it happens again, send the details below to support.'),
  };
  const storageCopy = byId('storage-banner-copy');
  let storageDetails = '';
  let storageRetryTimer = null;
  let storageCopiedTimer = null;

  function storageReason(failure) {
    const reason = failure && typeof failure === 'object' ? failure.reason : null;
    if (typeof reason === 'string' && hasOwn(STORAGE_REASONS, reason)) {
      return STORAGE_REASONS[reason]();
    }
    return t('Reopen Corvalune; if it happens again, send the details below to support.');
  }

  function renderSearchField(state, storageAvailable, searchAvailable, searchReady, pending) {
    const field = byId('search');
    if (!field) return;
    let placeholder;
    let tooltip = '';
    if (!storageAvailable) {
      placeholder = t('Storage unavailable');
      tooltip = state.error ? translateHostText(state.error) : t('Storage unavailable');
    } else if (!searchAvailable) {
      placeholder = t('Search index unavailable');
      tooltip = state.search_error ? translateHostText(state.search_error) : t('Native transcript search is unavailable');
    } else if (!searchReady) {
      placeholder = pending > 0
        ? t('Indexing saved transcripts ({count} remaining)…', { count: pending })
        : t('Preparing transcript search…');
      tooltip = t('Existing history is being indexed locally');
    } else {
      placeholder = t('Search saved transcripts');
    }
    field.disabled = !(storageAvailable && searchAvailable && searchReady);
    field.placeholder = placeholder;
    field.title = tooltip;
  }

  function renderStorageState(answer) {
    const state = answer && typeof answer === 'object' ? answer : {};
    const storageAvailable = state.available !== false;
    const searchAvailable = state.search_available === true;
    const searchReady = state.search_ready === true;
    const pending = countOf(state.search_pending_sessions);

    const banner = byId('storage-banner');
    banner.hidden = storageAvailable;
    if (!storageAvailable) {
      const failure = state.failure && typeof state.failure === 'object' ? state.failure : null;
      byId('storage-banner-text').textContent =
        t('Transcript storage could not open · {reason}', { reason: storageReason(failure) });
      storageDetails = failure && typeof failure.details === 'string' ? failure.details : '';
      storageCopy.hidden = !storageDetails;
    }

    renderSearchField(state, storageAvailable, searchAvailable, searchReady, pending);

    const indexing = storageAvailable && searchAvailable && !searchReady;
    // A running index that reports a problem says why: nothing is being indexed, or recordings are
    // indexed by their words alone until the capture service gives their vectors again.
    const problem = storageAvailable && searchAvailable && typeof state.search_error === 'string' && state.search_error
      ? translateHostText(state.search_error) : '';
    byId('indexing').hidden = !(indexing || problem);
    if (indexing) {
      const total = Math.max(countOf(state.search_total_sessions), pending);
      const done = Math.max(0, total - pending);
      byId('indexing-text').textContent = problem
        ? t('Indexing is paused: {reason}. Corvalune tries again by itself.', { reason: problem })
        : pending > 0
          ? t('Indexing saved transcripts — History and Discover open when this finishes')
          : t('Preparing transcript search…');
      byId('indexing-count').textContent = total > 0 ? t('{done} of {total}', { done, total }) : '';
      byId('indexing-bar').style.width = `${total > 0 ? Math.round((done / total) * 100) : 0}%`;
    } else if (problem) {
      byId('indexing-text').textContent =
        t('Search finds exact words only for now: {reason}. Related passages return once this is resolved.', { reason: problem });
      byId('indexing-count').textContent = '';
      byId('indexing-bar').style.width = '100%';
    }

    if (storageRetryTimer !== null) window.clearTimeout(storageRetryTimer);
    // A problem of a caught-up index is read again now and then, to see it go.
    const retry = indexing ? STORAGE_RETRY_MS : problem ? STORAGE_PROBLEM_RETRY_MS : null;
    storageRetryTimer = retry === null ? null : window.setTimeout(readStorageState, retry);
  }

  function readStorageState() {
    storageRetryTimer = null;
    return invoke('storage_state').then(renderStorageState, commandError('Storage loading'));
  }

  storageCopy.addEventListener('click', () => {
    writeClipboard(storageDetails).then(() => {
      storageCopy.textContent = t('Copied');
      if (storageCopiedTimer !== null) window.clearTimeout(storageCopiedTimer);
      storageCopiedTimer = window.setTimeout(() => {
        storageCopiedTimer = null;
        storageCopy.textContent = t('Copy details');
      }, COPIED_MS);
    }, commandError('Copy details'));
  });

  // --- Sign-in link dialog ---

  const browserLinkDialog = byId('browser-link-dialog');
  const browserLinkUrl = byId('browser-link-url');
  const browserLinkCopy = byId('browser-link-copy');

  function onBrowserLink(event) {
    const payload = event && event.payload && typeof event.payload === 'object' ? event.payload : {};
    const url = typeof payload.url === 'string' ? payload.url : '';
    if (payload.offered === true) {
      // A sign-in names its brand; any other address the application opened is offered the same way.
      const signIn = typeof payload.brand === 'string' && payload.brand !== '';
      byId('browser-link-title').textContent = signIn
        ? t('Open the {brand} sign-in page', { brand: payload.brand })
        : t('Open this page in a browser');
      byId('browser-link-hint').textContent = signIn
        ? t('Your browser did not open. Copy this link into a browser on this computer and sign in there. Corvalune continues when you finish.')
        : t('Your browser did not open. Open the link, or copy it into a browser on this computer.');
      browserLinkUrl.textContent = url;
      if (/^https?:\/\//.test(url)) browserLinkUrl.href = url;
      else browserLinkUrl.removeAttribute('href');
      browserLinkCopy.textContent = t('Copy link');
      if (!browserLinkDialog.open) browserLinkDialog.showModal();
    } else if (payload.offered === false && browserLinkDialog.open && browserLinkUrl.textContent === url) {
      browserLinkDialog.close();
    }
  }

  byId('browser-link-close').addEventListener('click', () => browserLinkDialog.close());
  browserLinkCopy.addEventListener('click', () => {
    writeClipboard(browserLinkUrl.textContent).then(() => {
      browserLinkCopy.textContent = t('Copied');
    }, commandError('Sign-in link'));
  });

  // --- Start-up ---

  function settled(promise) {
    return Promise.resolve(promise).then(() => undefined, () => undefined);
  }

  function nextFrame() {
    return new Promise((resolve) => window.requestAnimationFrame(() => resolve()));
  }

  function startUp() {
    // A tab chosen while the window starts (a run opened from a notice, a reminder taken) is kept.
    const switchesBefore = app.tabSwitches();
    const revealWaits = [];
    // The recording views: their markup, the recording-state subscription and its first read.
    revealWaits.push(settled(app.liveView.startRecordingViews()));

    // Reads and subscriptions in the order the window issues them; each answer renders when it arrives.
    listen('corvalune://browser-link', onBrowserLink).catch(commandError('Sign-in link'));
    listen('corvalune://open-follow-ups', () => {
      window.dispatchEvent(new CustomEvent('corvalune:show-follow-ups'));
    }).catch(commandError('Update notice'));

    renderTheme();
    const themeChoiceAtRead = themeChoices;
    invoke('ui_theme').then((answer) => {
      // An older application without the setting, or a choice made meanwhile, must not be undone.
      if (themeChoices !== themeChoiceAtRead || !THEMES.includes(answer) || answer === themeInForce) return;
      themeInForce = answer;
      writeStored(THEME_KEY, answer);
      renderTheme();
    }, () => {});

    renderAccent();
    const accentChoiceAtRead = accentChoices;
    invoke('accent_color').then((answer) => {
      if (accentChoices !== accentChoiceAtRead || !hasOwn(ACCENT_LABELS, answer)) return;
      if (answer === accentInForce) return;
      accentInForce = writeAccent(answer, false);
      renderAccent();
    }, () => {});

    renderWindowMode();
    invoke('set_window_mode', { compact: false }).catch(commandError('Window mode'));

    // The Local AI cards: their events, the translation state and the model download source (both
    // awaited), and the model status.
    revealWaits.push(settled(app.localAi.start()));
    // The Recording cards: the language guide, vocabulary and troubleshooting-audio reads are awaited.
    revealWaits.push(settled(app.recordingSettings.start()));
    // The Phone recordings card: the window's reveal waits for the phone link state.
    revealWaits.push(settled(app.phoneLink.start()));
    // The connected-import cards read the sources' state.
    app.connectedImports.start();
    // The MCP Access card's first state read.
    revealWaits.push(settled(app.mcpSettings.ready));
    // The Upcoming section and the Calendars card: the calendar snapshot and its events.
    revealWaits.push(settled(app.calendar.start()));

    // The version row, the update reminder and its events, the support card and the problem report.
    revealWaits.push(settled(app.appStatus.start()));

    // The Chats page: its event, the Discover state, the latest conversation and the conversation list.
    app.discover.start();
    app.meetingChat.start();

    // Live assistance, the saved summary's event and the summary template settings.
    revealWaits.push(settled(app.liveAssistance.start()));
    app.savedSummary.start();
    app.summaryTemplates.start();

    renderLanguage();
    revealWaits.push(settled(readUiLanguage()));

    readStorageState();

    // In a browser the application can end while the page stays open: the page then says so.
    const ended = () => body.classList.add('app-ended');
    window.addEventListener('corvalune-bridge-closed', ended);
    if (document.documentElement.dataset.corvaluneBridge === 'closed') ended();

    Promise.all(revealWaits)
      .then(nextFrame)
      .then(nextFrame)
      .then(() => {
        if (languageReloadTarget) {
          window.location.replace(languageReloadTarget);
          return;
        }
        const returning = readStored(LANGUAGE_RETURN_KEY) === 'settings';
        removeStored(LANGUAGE_RETURN_KEY);
        if (returning || app.tabSwitches() === switchesBefore) switchTab(returning ? 'settings' : 'upcoming');
        body.classList.remove('app-booting');
      });
  }

  app.define('mainWindow', { start: startUp, onBrowserLink, renderStorageState, readStorageState });
})();
