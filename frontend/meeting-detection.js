// The Meeting detection settings: the Google Meet companion, native Zoom and Microsoft Teams detection,
// and the combined activity card that explains why a prompt did or did not appear. The cards display what
// the host reports and send the person's switches back; every text is composed here from status keys.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, t, el, invoke, listen, translateHostText, hostErrorText, asList, reportCommandError } = app;

  const page = {
    googleMeetCommandPending: false,
    nativeMeetingCommandPending: false,
    googleMeet: null,
  };
  // Each card shows the newest state the host numbered, whichever of the replies and pushes (from the
  // observer, the browser bridge and the commands' threads) reaches the page last.
  const nativeStates = app.newestStates();
  const presenceStates = app.newestStates();

  // Live regions are written only when their text changes, so they do not announce again.
  function writeLive(id, text) {
    const node = byId(id);
    if (node.textContent !== text) node.textContent = text;
  }

  // --- Google Meet companion ---

  const installDetail = () => t('Install the companion from the Chrome Web Store in the browser where you join calls, or open that browser if it is already installed.');

  function speakerNamesText(key, state) {
    const version = state.extensionVersion ? ` v${state.extensionVersion}` : '';
    switch (key) {
      case 'disabled': return [t('Off'), t('While this is off, the companion does not look at Google Meet pages.')];
      case 'waiting-for-extension': return [t('On · waiting for browser'), installDetail()];
      case 'connected': return [t('On · companion{version} connected', { version }), t('Start listening during a Google Meet call to name its speakers.')];
      case 'waiting-for-meet': return [t('On · waiting for a Meet speaker'), t('Waiting for Google Meet to show who is speaking.')];
      case 'active': return [t('On · naming a Meet speaker'), t('One Meet tab is providing speaker context for this recording.')];
      case 'ambiguous': return [t('Paused · more than one Meet tab'), t('More than one Google Meet tab is open for this recording, so names are withheld until one remains.')];
      case 'unavailable': return [t('Unavailable'), state.error ? translateHostText(state.error) : t('The local Google Meet bridge is unavailable.')];
      default: return [t('Checking…'), t('Checking the browser companion…')];
    }
  }

  function promptsText(key, state) {
    switch (key) {
      case 'disabled': return [t('Off'), t('Meeting prompts are off. Speaker names can remain on independently.')];
      case 'waiting-for-extension': return [t('On · waiting for browser'), installDetail()];
      case 'watching': return [t('On · watching for joined calls'), t('Pre-join pages stay quiet. A prompt appears only after the call is joined.')];
      case 'prejoin': return [t('On · pre-join page only'), t('A Meet page is open, but Corvalune has no evidence that you joined the call.')];
      case 'joined': return [t('On · call detected'), t('A joined Google Meet call is active. Corvalune will not take keyboard focus.')];
      case 'recording': return [t('On · listening to detected call'), t('This detected call is already being recorded.')];
      case 'ambiguous': return [t('Paused · more than one joined call'), t('More than one joined Meet call is active, so Corvalune waits instead of guessing.')];
      case 'stale': return [t('Waiting · last signal expired'), t('The companion stopped confirming this call. Corvalune will wait for a fresh signal.')];
      case 'unavailable': return [t('Unavailable'), state.error ? translateHostText(state.error) : t('The local Google Meet bridge is unavailable.')];
      default: return [t('Checking…'), t('Checking the browser companion…')];
    }
  }

  function renderGoogleMeetIntegration(state) {
    if (!state || typeof state !== 'object') return;
    page.googleMeet = state;
    const attribution = state.attributionEnabled ?? state.enabled ?? false;
    const detection = state.detectionEnabled ?? state.enabled ?? false;
    const autoStart = state.autoStartEnabled === true;
    const unavailable = state.available === false;
    const pending = page.googleMeetCommandPending;
    const names = byId('google-meet-enabled');
    const prompts = byId('google-meet-detection-enabled');
    const auto = byId('google-meet-auto-start-enabled');
    names.checked = attribution;
    prompts.checked = detection;
    auto.checked = autoStart;
    names.disabled = pending || (unavailable && !attribution);
    prompts.disabled = pending || (unavailable && !detection);
    auto.disabled = pending || !detection || (unavailable && !autoStart);

    const [nameStatus, nameDetail] = speakerNamesText(state.attributionStatus, state);
    byId('google-meet-status').textContent = nameStatus;
    byId('google-meet-detail').textContent = nameDetail;
    const [promptStatus, promptDetail] = promptsText(state.detectionStatus, state);
    writeLive('google-meet-detection-status', promptStatus);
    byId('google-meet-detection-detail').textContent = promptDetail;
    byId('google-meet-auto-start-status').textContent = autoStart ? t('On · 20-second countdown') : t('Off');
    byId('google-meet-auto-start-detail').textContent = !detection
      ? t('Turn on Meeting prompts to make auto-start available.')
      : autoStart
        ? t('A visible countdown starts only for one fresh joined call; hover pauses it and Cancel keeps the prompt open.')
        : t('Detected calls always wait for you to choose Start listening.');

    const supported = state.browserInstallSupported !== false;
    const targets = asList(state.browserInstallTargets).filter((x) => x && x.id);
    const select = byId('google-meet-browser');
    const previous = select.value;
    select.replaceChildren(...targets.map((target) => {
      const option = el('option', String(target.label || target.id));
      option.value = target.id;
      return option;
    }));
    if (targets.some((x) => x.id === previous)) select.value = previous;
    byId('google-meet-browser-label').hidden = !(supported && targets.length >= 2);
    const install = byId('google-meet-install');
    const browser = targets.length === 1 ? targets[0].label : null;
    if (!supported) {
      install.disabled = true;
      install.textContent = t('Unavailable');
    } else if (state.browserSetupRequired) {
      install.textContent = browser ? t('Connect companion for {browser}', { browser }) : t('Connect browser companion');
    } else {
      install.textContent = browser ? t('Get companion for {browser}', { browser }) : t('Get browser companion');
    }
    byId('google-meet-install-row').hidden = state.connected === true;
  }

  function refreshGoogleMeet() {
    return invoke('google_meet_integration_settings').then(renderGoogleMeetIntegration);
  }

  function googleMeetSwitch(id, command, report) {
    const input = byId(id);
    input.addEventListener('change', async () => {
      const enabled = input.checked;
      if (page.googleMeetCommandPending) {
        input.checked = !enabled;
        return;
      }
      page.googleMeetCommandPending = true;
      input.disabled = true;
      try {
        renderGoogleMeetIntegration(await invoke(command, { enabled }));
      } catch (error) {
        input.checked = !enabled;
        report(error);
      }
      page.googleMeetCommandPending = false;
      try {
        await refreshGoogleMeet();
      } catch (error) {
        input.disabled = false;
      }
    });
  }

  async function installCompanion() {
    const button = byId('google-meet-install');
    button.disabled = true;
    const chosen = byId('google-meet-browser').value || null;
    try {
      await app.noteOpenedTab(() => invoke('open_browser_extension', { browser: chosen }), byId('google-meet-install-note'));
    } catch (error) {
      reportCommandError('Google Meet speaker context', error);
    }
    button.disabled = false;
  }

  // --- Native Zoom and Microsoft Teams ---

  function freshNativeSignal(diagnostics, provider, platform) {
    return asList(diagnostics).some((d) => d && d.fresh && d.provider === provider && d.platform === platform
      && (d.phase === 'joined' || d.phase === 'active'));
  }

  function renderNativeMeetingPresence(given) {
    if (!given || typeof given !== 'object') return;
    const state = nativeStates.newest(given);
    const card = byId('native-meeting-card');
    card.hidden = state.supported !== true;
    const zoomSwitch = byId('native-zoom-enabled');
    const teamsSwitch = byId('native-teams-enabled');
    zoomSwitch.checked = state.zoomEnabled === true;
    teamsSwitch.checked = state.teamsEnabled === true;
    zoomSwitch.disabled = teamsSwitch.disabled = page.nativeMeetingCommandPending || state.supported !== true;
    byId('native-meeting-pill').textContent = t('Experimental');
    if (state.supported !== true) return;
    // The native detector's observations carry the provider name the application gives it.
    const provider = state.provider;
    const needsAccess = state.enabled === true && state.accessibilityRequired === true
      && state.accessibilityGranted !== true && state.status === 'permission-required';
    byId('native-meeting-accessibility-actions').hidden = !needsAccess;

    const actionable = state.actionablePresence && state.actionablePresence.diagnostics;
    const observed = state.presence && state.presence.diagnostics;
    const capable = (platform) => freshNativeSignal(actionable, provider, platform);
    const validation = (platform) => !capable(platform) && freshNativeSignal(observed, provider, platform);
    const zoom = state.zoomEnabled === true;
    const teams = state.teamsEnabled === true;
    const platforms = zoom && teams ? t('Zoom and Microsoft Teams') : zoom ? t('Zoom') : teams ? t('Microsoft Teams') : t('Zoom or Microsoft Teams');

    let status;
    let detail;
    switch (state.status) {
      case 'off': [status, detail] = [t('Off'), t('Native detection is off. Google Meet browser detection is unchanged.')]; break;
      case 'scanning': [status, detail] = [t('Checking…'), t('Checking {platforms} for an active call. Corvalune never clicks or controls meeting apps.', { platforms })]; break;
      case 'no-meeting':
        [status, detail] = [t('On · no active call'), t('No active call detected in {platforms}. Simply having the app open does not count as a meeting.', { platforms })];
        break;
      case 'meeting-detected':
        if (capable('zoom')) [status, detail] = [t('On · Zoom call detected'), t('An active Zoom call is eligible for a quiet prompt. Corvalune never takes keyboard focus.')];
        else if (capable('microsoft-teams')) [status, detail] = [t('On · Teams call detected'), t('An active Teams call is eligible for a quiet prompt. Corvalune never takes keyboard focus.')];
        else if (validation('zoom')) [status, detail] = [t('Signal found · Zoom version needs validation'), t('This Zoom version has not passed the prompt compatibility check yet. Its call stays visible here but cannot start listening.')];
        else if (validation('microsoft-teams')) [status, detail] = [t('Signal found · Teams version needs validation'), t('This Teams version has not passed the prompt compatibility check yet. Its call stays visible here but cannot start listening.')];
        else [status, detail] = [t('Signal found · validation only'), t('An active native call is visible for validation only. It cannot show a prompt or start listening.')];
        break;
      case 'ambiguous': [status, detail] = [t('Paused · multiple active calls'), t('More than one active call was detected. Corvalune will wait rather than choose one.')]; break;
      case 'timeout': [status, detail] = [t('Waiting · observer restarted'), t('A meeting app did not respond in time. Detection will retry automatically.')]; break;
      case 'error': [status, detail] = [t('Needs attention'), t('Native detection could not complete this check. It will retry automatically without affecting browser detection.')]; break;
      case 'permission-required': [status, detail] = [t('Permission required'), t('Allow Accessibility so Corvalune can check Zoom and Teams for an active-call control. It never clicks or controls them.')]; break;
      case 'unsupported': [status, detail] = [t('Unavailable'), t('Native Zoom and Teams detection is unavailable in this edition.')]; break;
      default: [status, detail] = [t('Checking…'), t('Checking meeting detection…')];
    }
    if (state.enabled !== true) detail = t('Native detection is off. Google Meet browser detection is unchanged.');
    writeLive('native-meeting-status', status);
    byId('native-meeting-detail').textContent = detail;

    const platformLine = (platform, name, on) => {
      if (!on) return t('{platform} detection is off.', { platform: name });
      if (state.status === 'timeout' || state.status === 'error') return t('{platform} could not be checked this time. The observer will retry.', { platform: name });
      if (needsAccess) return t('Waiting for the desktop’s accessibility support to be switched on.');
      const signal = asList(observed).find((d) => d && d.fresh && d.provider === provider && d.platform === platform);
      if (signal) {
        if (signal.phase === 'prejoin') return t('Pre-join screen detected. No meeting prompt will appear until the call is joined.');
        return capable(platform) ? t('Active call detected · meeting prompt available.') : t('Active call detected · validation only.');
      }
      const running = asList(state.applications).find((a) => a && a.platform === platform);
      if (running) return t('App is open. No active call detected.');
      if (state.status === 'scanning') return t('Checking for an active call…');
      return t('Detection is on. Waiting for an active call.');
    };
    byId('native-zoom-detail').textContent = platformLine('zoom', t('Zoom'), zoom);
    byId('native-teams-detail').textContent = platformLine('microsoft-teams', t('Microsoft Teams'), teams);
  }

  function nativeSwitch(id, platform, report) {
    const input = byId(id);
    input.addEventListener('change', async () => {
      const enabled = input.checked;
      if (page.nativeMeetingCommandPending) {
        input.checked = !enabled;
        return;
      }
      page.nativeMeetingCommandPending = true;
      byId('native-zoom-enabled').disabled = byId('native-teams-enabled').disabled = true;
      try {
        renderNativeMeetingPresence(await invoke('set_native_meeting_platform_enabled', { platform, enabled }));
      } catch (error) {
        input.checked = !enabled;
        report(error);
      }
      page.nativeMeetingCommandPending = false;
      try {
        renderNativeMeetingPresence(await invoke('native_meeting_presence_settings'));
      } catch (error) {
        byId('native-zoom-enabled').disabled = byId('native-teams-enabled').disabled = false;
      }
    });
  }

  async function allowAccessibility() {
    if (page.nativeMeetingCommandPending) return;
    const button = byId('native-meeting-accessibility-allow');
    page.nativeMeetingCommandPending = true;
    button.disabled = true;
    try {
      renderNativeMeetingPresence(await invoke('request_native_meeting_accessibility'));
    } catch (error) {
      reportCommandError('Accessibility', error);
    }
    page.nativeMeetingCommandPending = false;
    button.disabled = false;
    refreshNativeMeetingPresence();
  }

  async function refreshNativeMeetingPresence() {
    if (page.nativeMeetingCommandPending || document.hidden) return;
    try {
      renderNativeMeetingPresence(await invoke('native_meeting_presence_settings'));
    } catch (error) {
      // The event stream keeps the card current.
    }
    refreshMeetingPresence();
  }

  // --- Meeting detection activity ---

  const sourceName = (provider) => (provider === 'browser-extension' ? t('Browser companion') : t('Meeting detector'));
  const platformName = (platform) => (platform === 'google-meet' ? t('Google Meet') : platform === 'zoom' ? t('Zoom')
    : platform === 'microsoft-teams' ? t('Microsoft Teams') : t('Meeting app'));
  const phaseName = (phase) => ({
    detected: () => t('page detected — not joined'), prejoin: () => t('pre-join page — not joined'),
    joined: () => t('joined call'), active: () => t('active joined call'), left: () => t('left call'),
  }[phase] || (() => t('presence signal')))();

  function renderMeetingPresence(given) {
    if (!given || typeof given !== 'object') return;
    const state = presenceStates.newest(given);
    const observed = state.observed || {};
    const actionable = state.actionable || {};
    const providers = asList(state.providers);
    const noEvidence = (observed.decision === 'none' || observed.decision === 'stale')
      && actionable.decision !== 'joined' && actionable.decision !== 'ambiguous';
    const health = (name) => noEvidence && providers.some((p) => p && p.health === name);
    const conflict = actionable.decision === 'joined' && observed.decision === 'ambiguous';
    let line;
    if (!providers.length) line = [t('Off'), t('Turn on a meeting detector above to see its signals here.')];
    else if (health('permission-required')) line = [t('Permission required'), t('Waiting for the desktop’s accessibility support to be switched on.')];
    else if (health('unavailable')) line = [t('Needs attention'), t('A meeting detector could not complete its check. It will retry automatically.')];
    else if (health('checking')) line = [t('Checking…'), t('Checking enabled meeting detectors…')];
    else if (actionable.decision === 'ambiguous') line = [t('Paused · multiple active calls'), t('More than one prompt-capable call is active, so Corvalune waits instead of choosing one.')];
    else if (conflict) line = [t('Call detected · extra validation signal'), t('A promoted call remains eligible. Extra validation-only signals are visible here but cannot block it or start recording.')];
    else if (actionable.decision === 'joined') line = [t('On · call detected'), t('One fresh, unambiguous call is eligible to show a prompt.')];
    else if (observed.decision === 'ambiguous') line = [t('Paused · multiple validation signals'), t('More than one validation-only call is visible. Corvalune records the conflict in memory and takes no action.')];
    else if (observed.decision === 'joined') line = [t('Signal found · validation only'), t('A native active-call signal is visible for validation only. It cannot show a prompt or start listening.')];
    else if (observed.decision === 'prejoin') line = [t('On · pre-join page only'), t('A meeting page is open, but no provider confirms that you joined.')];
    else if (observed.decision === 'stale') line = [t('Waiting · last signal expired'), t('The last meeting signal expired. Corvalune is waiting for fresh evidence.')];
    else line = [t('On · no active call'), t('Enabled detectors report no active call.')];
    writeLive('meeting-presence-status', line[0]);
    byId('meeting-presence-detail').textContent = line[1];

    const decision = conflict ? actionable.decision : observed.decision || 'none';
    byId('meeting-presence-diagnostics').dataset.decision = decision;
    byId('meeting-presence-summary').textContent = conflict ? t('Why this call remains eligible')
      : observed.decision === 'joined' ? t('Why Corvalune thinks a meeting is active')
        : observed.decision === 'ambiguous' || observed.decision === 'stale' ? t('Why Corvalune is waiting')
          : observed.decision === 'prejoin' ? t('Why no meeting prompt appeared') : t('How meeting detection decided');

    const rows = [];
    const age = (ms) => {
      const seconds = Math.floor(Number(ms) / 1000);
      return !(seconds >= 2) ? t('now') : t('{count}s ago', { count: seconds });
    };
    for (const signal of asList(observed.diagnostics)) {
      if (!signal) continue;
      const version = typeof signal.appVersion === 'string' && /^\d+(\.\d+){1,3}$/.test(signal.appVersion) ? ` ${signal.appVersion}` : '';
      const platform = platformName(signal.platform) + version;
      const text = signal.provider === 'browser-extension'
        ? `${platform} ${phaseName(signal.phase)}`
        : `${platform} ${t('active call detected')}`;
      const promptable = asList(actionable.diagnostics).some((a) => a && a.fresh && a.provider === signal.provider
        && a.platform === signal.platform && a.appVersion === signal.appVersion && a.phase === signal.phase);
      let row = `${sourceName(signal.provider)}: ${text} · ${promptable ? t('Can show a prompt') : t('Validation only')}`;
      const count = Number(signal.participantCount);
      if (Number.isInteger(count) && count > 0) row += ` · ${count === 1 ? t('1 participant') : t('{count} participants', { count })}`;
      rows.push({ text: `${row} · ${age(signal.freshnessMs)}`, fresh: signal.fresh === true });
    }
    for (const provider of providers) {
      if (!provider || asList(observed.diagnostics).some((d) => d && d.provider === provider.provider)) continue;
      const mode = provider.mode === 'actionable' ? t('Can show a prompt') : t('Validation only');
      rows.push({ text: `${sourceName(provider.provider)}: ${t('no current signal')} · ${mode} · ${t('now')}`, fresh: true });
    }
    if (!rows.length) rows.push({ text: t('No meeting detector is enabled'), fresh: false });
    byId('meeting-presence-signals').replaceChildren(...rows.map((row) => {
      const item = el('li', row.text, 'meeting-presence-signal');
      if (row.fresh) item.classList.add('is-fresh');
      return item;
    }));
  }

  async function refreshMeetingPresence() {
    if (document.hidden) return;
    try {
      renderMeetingPresence(await invoke('meeting_presence_settings'));
    } catch (error) {
      // The event stream keeps the card current.
    }
  }

  function start() {
    googleMeetSwitch('google-meet-enabled', 'set_google_meet_integration_enabled',
      (error) => reportCommandError('Google Meet speaker context', error));
    googleMeetSwitch('google-meet-detection-enabled', 'set_google_meet_detection_enabled',
      (error) => reportCommandError('Google Meet meeting prompts', error));
    googleMeetSwitch('google-meet-auto-start-enabled', 'set_google_meet_auto_start_enabled',
      (error) => reportCommandError('Google Meet auto-start', error));
    byId('google-meet-install').addEventListener('click', installCompanion);
    nativeSwitch('native-zoom-enabled', 'zoom', (error) => reportCommandError('Zoom meeting detection', error));
    nativeSwitch('native-teams-enabled', 'microsoft-teams',
      (error) => reportCommandError('Microsoft Teams meeting detection', error));
    byId('native-meeting-accessibility-allow').addEventListener('click', allowAccessibility);
    byId('native-meeting-accessibility-settings').addEventListener('click', () => {
      // Said beside the button: the window's status line is out of sight while Settings shows.
      const status = byId('native-meeting-accessibility-status');
      status.textContent = '';
      invoke('open_native_meeting_accessibility_settings').catch((error) => {
        status.textContent = hostErrorText(error);
      });
    });
    listen('corvalune://meet-integration', (event) => renderGoogleMeetIntegration(event && event.payload)).catch(() => {});
    listen('corvalune://native-meeting-presence', (event) => renderNativeMeetingPresence(event && event.payload)).catch(() => {});
    listen('corvalune://meeting-presence', (event) => renderMeetingPresence(event && event.payload)).catch(() => {});
    window.addEventListener('focus', refreshNativeMeetingPresence);
    document.addEventListener('visibilitychange', () => { if (!document.hidden) refreshNativeMeetingPresence(); });
    refreshGoogleMeet().catch(() => {});
    refreshNativeMeetingPresence();
    refreshMeetingPresence();
  }

  app.define('meetingDetection', { start, renderGoogleMeetIntegration, renderNativeMeetingPresence, renderMeetingPresence });
  start();
})();
