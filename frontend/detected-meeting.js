// The detected-meeting card: names the call the host detected and offers to start a private on-device
// transcript, optionally by itself after a visible countdown that pauses under the pointer.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { t, byId } = app;
  const query = app.startPanel();

  const TICK_MS = 200;
  const state = {
    callInstanceId: query.get('call') || null,
    countdownCall: null,
    countdownRemainingMs: 0,
    countdownLastTick: 0,
    countdownTimer: null,
    countdownPaused: false,
    autoStartActive: false,
    answerPending: false,
    viewState: 'idle',
    platformLabel: query.get('platformLabel') || t('Meeting app'),
  };
  const buttons = () => ['mute', 'dismiss', 'later', 'start'].map(byId);
  const setButtonsDisabled = (disabled) => buttons().forEach((b) => { b.disabled = disabled; });
  const now = () => performance.now();

  function setView(next, message, resultTitle) {
    state.viewState = next;
    document.body.dataset.state = next;
    if (next === 'starting') {
      stopCountdown();
      state.answerPending = true;
      setButtonsDisabled(true);
      byId('start').textContent = t('Starting…');
      byId('reason').textContent = t('Starting private on-device listening…');
      byId('notice').textContent = t('This usually takes only a moment.');
    } else if (next === 'listening') {
      stopCountdown();
      state.answerPending = false;
      if (resultTitle) byId('title').textContent = resultTitle;
      byId('reason').textContent = t('Listening started');
      byId('notice').textContent = t('The transcript stays on this computer.');
    } else if (next === 'error') {
      stopCountdown();
      state.answerPending = false;
      setButtonsDisabled(false);
      byId('start').textContent = t('Try again');
      byId('mute').textContent = t('Open Corvalune');
      byId('reason').textContent = message || t("Corvalune couldn't start listening.");
      byId('notice').textContent = t('Nothing was recorded. Fix the issue and try again.');
    } else {
      state.answerPending = false;
      setButtonsDisabled(false);
      byId('start').textContent = t('Start listening');
      byId('mute').textContent = t('Turn off {platform} prompts', { platform: state.platformLabel });
      byId('notice').textContent = t('Tell everyone and get permission before recording.');
    }
  }

  function stopCountdown() {
    if (state.countdownTimer) clearInterval(state.countdownTimer);
    state.countdownTimer = null;
    state.countdownLastTick = 0;
    state.autoStartActive = false;
    byId('start').textContent = t('Start listening');
    byId('later').textContent = t('Remind in 2 min');
  }

  function startCountdown(seconds) {
    const value = Number(seconds);
    state.autoStartActive = true;
    state.countdownRemainingMs = Math.max(1, Number.isFinite(value) && value !== 0 ? value : 20) * 1000;
    state.countdownLastTick = now();
    if (state.countdownTimer) clearInterval(state.countdownTimer);
    state.countdownTimer = setInterval(tick, TICK_MS);
    showCountdown();
  }

  function tick() {
    if (!state.autoStartActive) return;
    const current = now();
    if (!state.countdownPaused && !document.hidden && state.countdownLastTick > 0) {
      state.countdownRemainingMs -= current - state.countdownLastTick;
    }
    state.countdownLastTick = current;
    if (state.countdownRemainingMs <= 0) {
      stopCountdown();
      answer('accept_detected_meeting', {}, false);
      return;
    }
    showCountdown();
  }

  function showCountdown() {
    const count = Math.max(1, Math.ceil(state.countdownRemainingMs / 1000));
    byId('start').textContent = t('Start listening · {count}', { count });
    byId('later').textContent = t('Cancel auto-start');
    byId('reason').textContent = state.countdownPaused || document.hidden
      ? t('Auto-start paused. Move the pointer away to continue, or choose an action.')
      : t('Listening starts automatically in {count} seconds. Hover to pause.', { count });
  }

  function pointerOrVisibility(paused) {
    if (paused !== undefined) state.countdownPaused = paused;
    state.countdownLastTick = now();
    if (state.autoStartActive) showCountdown();
  }

  function render(meeting) {
    const m = meeting && typeof meeting === 'object' ? meeting : {};
    const next = m.callInstanceId || state.callInstanceId;
    const replaces = Boolean(next && state.callInstanceId && next !== state.callInstanceId);
    if (replaces && state.viewState === 'starting') return;
    if (replaces) {
      stopCountdown();
      setView('idle');
    }
    const changed = next !== state.callInstanceId || next !== state.countdownCall;
    if (changed) {
      state.callInstanceId = next;
      state.countdownCall = next;
    }
    const platform = m.platform || 'unknown';
    document.body.dataset.platform = platform;
    state.platformLabel = m.platformLabel || t('Meeting app');
    byId('platform').textContent = state.platformLabel;
    byId('mute').textContent = t('Turn off {platform} prompts', { platform: state.platformLabel });
    byId('title').textContent = m.title || t('{platform} call', { platform: state.platformLabel });
    byId('calendar-match').hidden = m.calendarMatched !== true;
    const count = Number(m.participantCount);
    const participants = byId('participants');
    participants.hidden = !(Number.isInteger(count) && count >= 1);
    if (!participants.hidden) {
      participants.textContent = count === 1 ? t('1 participant') : t('{count} participants', { count });
    }
    if (state.viewState !== 'idle') return;
    byId('reason').textContent = m.calendarMatched === true
      ? t('You joined the scheduled call. Start a private on-device transcript?')
      : t('An active {platform} call was detected. Start a private on-device transcript?', { platform: state.platformLabel });
    setButtonsDisabled(state.answerPending);
    if (m.autoStart === true && !state.answerPending && (changed || !state.autoStartActive)) {
      startCountdown(m.autoStartSeconds);
    } else if (m.autoStart !== true) {
      stopCountdown();
    }
  }

  async function answer(command, extra, keepOpen) {
    if (!state.callInstanceId || buttons().some((b) => b.disabled) || !app.hasBridge) return;
    if (command === 'accept_detected_meeting') {
      setView('starting');
    } else {
      state.answerPending = true;
      setButtonsDisabled(true);
    }
    try {
      await app.invoke(command, Object.assign({ callInstanceId: state.callInstanceId }, extra));
      if (keepOpen) {
        state.answerPending = false;
        stopCountdown();
        setButtonsDisabled(false);
        byId('reason').textContent = t('Auto-start cancelled. Start now, snooze, or dismiss this prompt.');
      }
    } catch (error) {
      // A failure without words of its own shows the card's own sentence.
      const worded = typeof error === 'string' || (error && typeof error.message === 'string');
      setView('error', worded ? app.hostErrorText(error).slice(0, 180) : '');
      console.error('[corvalune] detected meeting:', error);
    }
  }

  byId('start').addEventListener('click', () => {
    if (state.viewState === 'error') setView('idle');
    answer('accept_detected_meeting', {}, false);
  });
  byId('later').addEventListener('click', () => {
    if (state.autoStartActive) answer('dismiss_detected_meeting', { cancelAutoStart: true }, true);
    else answer('dismiss_detected_meeting', { snooze: true }, false);
  });
  byId('dismiss').addEventListener('click', () => answer('dismiss_detected_meeting', { snooze: false }, false));
  byId('mute').addEventListener('click', () => {
    if (state.viewState === 'error') {
      if (app.hasBridge) app.invoke('open_detected_meeting_app').catch(() => {});
      return;
    }
    answer('dismiss_detected_meeting', { snooze: false, mutePlatform: true }, false);
  });
  byId('panel').addEventListener('pointerenter', () => pointerOrVisibility(true));
  byId('panel').addEventListener('pointerleave', () => pointerOrVisibility(false));
  document.addEventListener('visibilitychange', () => pointerOrVisibility());

  const count = query.get('count');
  setView('idle');
  render({
    callInstanceId: state.callInstanceId,
    title: query.get('title') || null,
    platform: query.get('platform') || 'unknown',
    platformLabel: query.get('platformLabel') || null,
    participantCount: count === null || count === '' ? null : Number(count),
    calendarMatched: query.get('calendarMatched') === 'true',
    autoStart: query.get('autoStart') === 'true',
    autoStartSeconds: Number(query.get('autoStartSeconds')),
  });

  if (app.hasBridge) {
    app.listen('detected-meeting', (event) => render(event && event.payload)).catch(() => {});
    app.listen('detected-meeting-result', (event) => {
      const result = (event && event.payload) || {};
      if (result.state === 'listening') setView('listening', '', result.title);
      else if (result.state === 'error') setView('error', app.translateHostText(result.message || ''));
    }).catch(() => {});
    app.invoke('detected_meeting_reminder_ready').catch(() => {});
  }
})();
