// The Recording settings cards: the microphone and Headphones mode, the language guide, the custom
// vocabulary, the troubleshooting-audio switch, the camera watermark and the voice profiles. Every card shows what the host
// owns: a control sends one command and the card repaints from the answer or from the next recording
// state snapshot. Each card runs one command of its own at a time; a click meanwhile is dropped.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, t, el, invoke, listen, translateHostText, asList, reportCommandError, armedButton, hasOwn } = app;

  const MAX_LANGUAGES = 8;
  const MAX_TERMS = 32;
  const MAX_TERM_CHARS = 64;
  const MAX_TOTAL_CHARS = 1024;
  // Control characters, the line and paragraph separators, and the delimiters a prompt could be built from.
  const FORBIDDEN_TERM = /[\u0000-\u001f\u007f-\u009f\u2028\u2029<>[\]{}:,;\\"]/u;
  const chars = (text) => Array.from(text).length;

  const page = {
    renderedAudioDeviceKey: null,
    lastSnapshot: null,
    transcriptionLanguageState: null,
    transcriptionLanguageDraft: [],
    transcriptionLanguagePending: false,
    vocabularyLoaded: false,
    vocabularySaving: false,
    savedVocabulary: '',
    savedAudioPreference: null,
    savedOpenAtLogin: null,
    dictationPreference: null,
    dictationBusy: false,
    dictationState: null,
    renderedSpeakerProfileKey: null,
    speakerProfileState: null,
    watermarkState: null,
    watermarkBusy: false,
    watermarkLater: null,  // the newest state told while a command ran, painted after its answer
  };

  function showStatus(id, text) {
    const line = byId(id);
    line.textContent = text || '';
    line.hidden = !text;
  }

  // --- Microphone ---

  function renderAudioDevices(ui) {
    if (!ui || typeof ui !== 'object') return;
    page.lastSnapshot = ui;
    const devices = asList(ui.audio_devices).filter((d) => d && typeof d.id === 'string' && typeof d.name === 'string');
    const selected = typeof ui.audio_device_id === 'string' ? ui.audio_device_id : '';
    const headphones = ui.bypass_echo_cancellation === true;
    const listening = ui.phase === 'listening' || ui.finalizing === true;
    const key = JSON.stringify([devices, selected, headphones, listening]);
    if (key === page.renderedAudioDeviceKey) return;
    page.renderedAudioDeviceKey = key;

    const select = byId('audio-device-select');
    const marked = devices.find((d) => d.is_default === true);
    // Device names come from the system and are shown as written.
    const options = [el('option', marked ? t('System default ({name})', { name: marked.name }) : t('System default'))];
    options[0].value = '';
    for (const device of devices) {
      const option = el('option', device.name);
      option.value = device.id;
      options.push(option);
    }
    const missing = selected !== '' && !devices.some((d) => d.id === selected);
    if (missing) {
      const option = el('option', 'Selected microphone (not connected)');
      option.value = selected;
      options.push(option);
    }
    select.replaceChildren(...options);
    select.value = selected;
    const toggle = byId('audio-bypass-aec-toggle');
    toggle.checked = headphones;
    select.disabled = listening;
    toggle.disabled = listening;
    const status = listening
      ? 'Stop listening to change the microphone.'
      : (missing ? 'The selected microphone is not connected. Recording will not start until it is back, or another one is chosen.' : '');
    showStatus('audio-devices-status', status);
  }

  function changeAudioDevices(args, action) {
    invoke('set_audio_devices', args).catch((error) => {
      // Show what is really in force again.
      page.renderedAudioDeviceKey = null;
      renderAudioDevices(page.lastSnapshot);
      reportCommandError(action, error);
    });
  }

  // --- Language guide ---

  // The host's guide state when it is well formed; null otherwise.
  function acceptedGuide(state) {
    if (!state || typeof state.supported !== 'boolean' || !Array.isArray(state.languages)) return null;
    const languages = state.languages;
    if (languages.length > MAX_LANGUAGES || new Set(languages).size !== languages.length) return null;
    if (!state.supported) return { supported: false, languages: [], options: [] };
    const options = state.options;
    if (!Array.isArray(options) || options.length === 0) return null;
    const codes = new Set();
    for (const option of options) {
      if (!option || typeof option.code !== 'string' || !option.code || typeof option.label !== 'string') return null;
      if (codes.has(option.code)) return null;
      codes.add(option.code);
    }
    if (!languages.every((code) => codes.has(code))) return null;
    return { supported: true, languages: languages.slice(), options: options.slice() };
  }

  function renderTranscriptionLanguage(state) {
    const accepted = acceptedGuide(state);
    if (!accepted) throw new Error('Invalid transcription language guide state.');
    page.transcriptionLanguageState = accepted;
    page.transcriptionLanguageDraft = accepted.languages.slice();
    byId('transcription-language-card').hidden = !accepted.supported;
    showStatus('transcription-language-status', '');
    byId('transcription-language-retry').hidden = true;
    paintGuideEditor();
  }

  const sameSet = (a, b) => a.length === b.length && a.slice().sort().join('\n') === b.slice().sort().join('\n');

  function guideEditing() {
    const state = page.transcriptionLanguageState;
    return Boolean(state && state.supported && !page.transcriptionLanguagePending);
  }

  function guideLabel(code) {
    const state = page.transcriptionLanguageState;
    const option = state && state.options.find((o) => o.code === code);
    return option ? t(option.label) : code;
  }

  function paintGuideEditor() {
    const state = page.transcriptionLanguageState;
    const draft = page.transcriptionLanguageDraft;
    const editing = guideEditing();
    const add = byId('transcription-language-add');
    const first = el('option', t('Choose a language'));
    first.value = '';
    const offered = (state ? state.options : []).filter((o) => !draft.includes(o.code)).map((o) => {
      const option = el('option', t(o.label));
      option.value = o.code;
      return option;
    });
    add.replaceChildren(first, ...offered);
    add.value = '';
    add.disabled = !editing || draft.length >= MAX_LANGUAGES;
    byId('transcription-language-save').disabled = !editing || !state || sameSet(draft, state.languages);
    byId('transcription-language-automatic').disabled = !editing || draft.length === 0;
    const chips = byId('transcription-language-chips');
    if (draft.length === 0) {
      chips.replaceChildren(el('li', t('Automatic'), 'language-chip automatic'));
      return;
    }
    chips.replaceChildren(...draft.map((code) => {
      const label = guideLabel(code);
      const chip = el('li', null, 'language-chip');
      chip.append(el('span', label));
      const remove = el('button', '×', 'chip-remove');
      remove.type = 'button';
      remove.title = t('Remove {language} from the guide', { language: label });
      remove.setAttribute('aria-label', remove.title);
      remove.disabled = !editing;
      remove.addEventListener('click', () => removeLanguage(code));
      chip.append(remove);
      return chip;
    }));
  }

  function addLanguage() {
    const add = byId('transcription-language-add');
    const code = add.value;
    const state = page.transcriptionLanguageState;
    const draft = page.transcriptionLanguageDraft;
    if (!guideEditing() || !code || draft.includes(code) || !state.options.some((o) => o.code === code)) {
      add.value = '';
      return;
    }
    if (draft.length >= MAX_LANGUAGES) {
      add.value = '';
      showStatus('transcription-language-status', t('Choose up to 8 supported transcription languages.'));
      return;
    }
    draft.push(code);
    paintGuideEditor();
    showStatus('transcription-language-status', draft.length === MAX_LANGUAGES
      ? t('8 languages selected. Remove one to add another, then save the guide.')
      : t('Guide changed. Save guide to apply.'));
  }

  function removeLanguage(code) {
    if (!guideEditing()) return;
    const draft = page.transcriptionLanguageDraft;
    const position = draft.indexOf(code);
    if (position < 0) return;
    draft.splice(position, 1);
    paintGuideEditor();
    showStatus('transcription-language-status', t('Guide changed. Save guide to apply.'));
    const buttons = byId('transcription-language-chips').querySelectorAll('.chip-remove');
    if (buttons.length === 0) byId('transcription-language-add').focus();
    else buttons[Math.min(position, buttons.length - 1)].focus();
  }

  function useAutomatic() {
    if (!guideEditing()) return;
    page.transcriptionLanguageDraft = [];
    paintGuideEditor();
    showStatus('transcription-language-status', t('Automatic selected. Save guide to apply.'));
    const save = byId('transcription-language-save');
    (save.disabled ? byId('transcription-language-add') : save).focus();
  }

  function saveGuide(event) {
    event.preventDefault();
    const state = page.transcriptionLanguageState;
    if (!guideEditing() || sameSet(page.transcriptionLanguageDraft, state.languages)) return;
    page.transcriptionLanguagePending = true;
    paintGuideEditor();
    byId('transcription-language-retry').disabled = true;
    showStatus('transcription-language-status', t('Saving language guide…'));
    const draft = page.transcriptionLanguageDraft.slice();
    invoke('set_transcription_language_guide', { languages: draft }).then((answer) => {
      page.transcriptionLanguagePending = false;
      renderTranscriptionLanguage(answer);
      showStatus('transcription-language-status', t('Saved. Applies to new recordings and imports.'));
    }).catch(() => {
      page.transcriptionLanguagePending = false;
      page.transcriptionLanguageDraft = draft;
      paintGuideEditor();
      showStatus('transcription-language-status', t('Could not save the language guide. Your selections are still here; try again.'));
    }).finally(() => {
      byId('transcription-language-retry').disabled = false;
    });
  }

  function loadTranscriptionLanguage() {
    if (page.transcriptionLanguagePending) return Promise.resolve();
    page.transcriptionLanguagePending = true;
    const retry = byId('transcription-language-retry');
    retry.hidden = true;
    retry.disabled = true;
    paintGuideEditor();
    showStatus('transcription-language-status', t('Loading language guide…'));
    return invoke('transcription_language_guide').then((answer) => {
      page.transcriptionLanguagePending = false;
      renderTranscriptionLanguage(answer);
    }).catch(() => {
      page.transcriptionLanguagePending = false;
      page.transcriptionLanguageState = null;
      page.transcriptionLanguageDraft = [];
      byId('transcription-language-card').hidden = false;
      paintGuideEditor();
      showStatus('transcription-language-status', t('Could not load the language guide. Try again.'));
      retry.hidden = false;
    }).finally(() => {
      retry.disabled = false;
    });
  }

  // --- Custom vocabulary ---

  // { terms } or { error } for the textarea's text, by the host's own rules.
  function vocabularyInput(text) {
    const lines = String(text).split('\n').map((line) => line.replace(/\r$/, '').replace(/^ +| +$/g, ''));
    const terms = lines.filter((line) => line !== '');
    if (terms.length > MAX_TERMS) return { error: t('Use at most 32 vocabulary terms.') };
    if (terms.some((term) => chars(term) > MAX_TERM_CHARS)) return { error: t('Keep each vocabulary term within 64 characters.') };
    if (terms.some((term) => FORBIDDEN_TERM.test(term))) {
      return { error: t('Use words or short phrases without control characters or prompt delimiters.') };
    }
    const distinct = Array.from(new Set(terms));
    if (distinct.reduce((sum, term) => sum + chars(term), 0) > MAX_TOTAL_CHARS) {
      return { error: t('Keep custom vocabulary within 1,024 characters in total.') };
    }
    return { terms: distinct };
  }

  function renderVocabulary(state) {
    const card = byId('vocabulary-card');
    const field = byId('vocabulary-terms');
    page.vocabularyLoaded = Boolean(state && state.supported === true);
    card.hidden = !page.vocabularyLoaded;
    if (!page.vocabularyLoaded) return;
    page.savedVocabulary = asList(state.terms).filter((term) => typeof term === 'string').join('\n');
    field.value = page.savedVocabulary;
    field.disabled = false;
    field.removeAttribute('aria-invalid');
    byId('vocabulary-save').disabled = true;
  }

  function vocabularyTyped() {
    const field = byId('vocabulary-terms');
    field.removeAttribute('aria-invalid');
    showStatus('vocabulary-status', '');
    byId('vocabulary-save').disabled = page.vocabularySaving || field.value === page.savedVocabulary;
  }

  function vocabularyLeft() {
    const field = byId('vocabulary-terms');
    const parsed = vocabularyInput(field.value);
    if (parsed.error) {
      field.setAttribute('aria-invalid', 'true');
      showStatus('vocabulary-status', parsed.error);
    }
  }

  function saveVocabulary(event) {
    event.preventDefault();
    if (page.vocabularySaving || !page.vocabularyLoaded) return;
    const field = byId('vocabulary-terms');
    const parsed = vocabularyInput(field.value);
    if (parsed.error) {
      field.setAttribute('aria-invalid', 'true');
      showStatus('vocabulary-status', parsed.error);
      field.focus();
      return;
    }
    page.vocabularySaving = true;
    field.disabled = true;
    byId('vocabulary-save').disabled = true;
    showStatus('vocabulary-status', t('Saving vocabulary…'));
    invoke('set_transcription_vocabulary', { terms: parsed.terms }).then((answer) => {
      page.vocabularySaving = false;
      renderVocabulary(answer);
      showStatus('vocabulary-status', t('Saved. Applies to new recordings and imports in Full mode.'));
    }, () => {
      page.vocabularySaving = false;
      field.disabled = false;
      byId('vocabulary-save').disabled = field.value === page.savedVocabulary;
      showStatus('vocabulary-status', t('Could not save vocabulary. Your edits are still here; try again.'));
    });
  }

  // --- Save troubleshooting audio ---

  function renderRecordingPrivacy(state) {
    const toggle = byId('save-audio-toggle');
    page.savedAudioPreference = Boolean(state && state.saveTroubleshootingAudio === true);
    toggle.checked = page.savedAudioPreference;
    toggle.disabled = false;
  }

  function changeSaveAudio() {
    const toggle = byId('save-audio-toggle');
    toggle.disabled = true;
    showStatus('save-audio-status', '');
    invoke('set_save_troubleshooting_audio', { enabled: toggle.checked }).then((answer) => {
      renderRecordingPrivacy(answer);
      showStatus('save-audio-status', t('Saved. Applies to the next recording.'));
    }, () => {
      toggle.checked = page.savedAudioPreference === true;
      toggle.disabled = false;
      showStatus('save-audio-status', t('Could not save the audio preference. Try again.'));
    });
  }

  // --- Open at login ---

  function renderOpenAtLogin(state) {
    const toggle = byId('open-at-login-toggle');
    page.savedOpenAtLogin = Boolean(state && state.enabled === true);
    toggle.checked = page.savedOpenAtLogin;
    toggle.disabled = false;
  }

  function changeOpenAtLogin() {
    const toggle = byId('open-at-login-toggle');
    toggle.disabled = true;
    showStatus('open-at-login-status', '');
    invoke('set_open_at_login', { enabled: toggle.checked }).then((answer) => {
      renderOpenAtLogin(answer);
      showStatus('open-at-login-status', t('Saved.'));
    }, () => {
      toggle.checked = page.savedOpenAtLogin === true;
      toggle.disabled = false;
      showStatus('open-at-login-status', t('Could not change the login item. Try again.'));
    });
  }

  // --- Dictation ---

  const DICTATION_KEY_NAMES = {
    'right-option': () => t('Right Alt'), 'right-command': () => t('Right Super'),
    'right-control': () => t('Right Control'), 'right-shift': () => t('Right Shift'),
  };
  const missingInputMonitoring = (state) => Boolean(state && state.enabled === true && state.input_monitoring !== true);
  const missingAccessibility = (state) => Boolean(state && state.enabled === true && state.accessibility !== true);

  function renderDictation(state) {
    if (!state || typeof state !== 'object') return;
    page.dictationState = state;
    page.dictationPreference = state.enabled === true;
    const toggle = byId('dictation-toggle');
    toggle.checked = page.dictationPreference;
    toggle.disabled = page.dictationBusy;
    const select = byId('dictation-hotkey');
    const choices = Array.isArray(state.hotkey_choices) ? state.hotkey_choices.map(String) : [];
    select.replaceChildren(...choices.map((id) => {
      const option = document.createElement('option');
      option.value = id;
      option.textContent = hasOwn(DICTATION_KEY_NAMES, id) ? DICTATION_KEY_NAMES[id]() : id;
      return option;
    }));
    if (typeof state.hotkey === 'string') select.value = state.hotkey;
    select.disabled = choices.length === 0;
    const input = missingInputMonitoring(state);
    const typing = missingAccessibility(state);
    if (input && typing) {
      showStatus('dictation-status', t('Corvalune cannot reach this X display’s keyboard, so it can neither see the key you hold nor type what you said. Start Corvalune from your desktop session.'));
    } else if (input) {
      showStatus('dictation-status', t('Corvalune cannot read this X display’s keys, so it cannot see the key you hold.'));
    } else if (typing) {
      showStatus('dictation-status', t('Corvalune cannot send keys to this X display, so it cannot type what you said.'));
    } else if (state.enabled === true && state.watching !== true) {
      showStatus('dictation-status', t('Reopen Corvalune to finish switching dictation on.'));
    } else {
      showStatus('dictation-status', '');
    }
  }

  async function changeDictation() {
    if (page.dictationBusy) return;
    const toggle = byId('dictation-toggle');
    const enabled = toggle.checked;
    page.dictationBusy = true;
    toggle.disabled = true;
    showStatus('dictation-status', '');
    try {
      const answer = await invoke('set_dictation_enabled', { enabled });
      renderDictation(answer);
      if (enabled && (missingInputMonitoring(answer) || missingAccessibility(answer))) {
        renderDictation(await invoke('request_dictation_accessibility'));
      }
      if (byId('dictation-status').hidden) showStatus('dictation-status', t('Saved.'));
    } catch (error) {
      toggle.checked = page.dictationPreference === true;
      showStatus('dictation-status', t('Could not change dictation. Try again.'));
    } finally {
      page.dictationBusy = false;
      toggle.disabled = false;
    }
  }

  function changeDictationKey() {
    const select = byId('dictation-hotkey');
    select.disabled = true;
    showStatus('dictation-status', '');
    invoke('set_dictation_hotkey', { hotkey: select.value }).then((answer) => {
      renderDictation(answer);
      if (byId('dictation-status').hidden) showStatus('dictation-status', t('Saved.'));
    }, () => {
      showStatus('dictation-status', t('That key cannot be used to dictate.'));
    }).finally(() => { select.disabled = false; });
  }

  // Returning to the window reads the state again (a permission may have been granted meanwhile).
  function refreshDictation() {
    if (page.dictationBusy || document.hidden) return;
    invoke('dictation_state').then((state) => {
      if (!page.dictationBusy) renderDictation(state);
    }, () => {});
  }

  // --- Camera watermark ---

  // What a status other than ready means for the user; a ready camera's line depends on the cameras.
  function watermarkStatusText(status) {
    switch (status) {
      case 'not_installed': return t('Set up the optional camera, then enable the watermark.');
      case 'installing': return t('Setting up the Corvalune camera…');
      case 'removing': return t('Removing the Corvalune camera…');
      case 'approval_required': return t('A virtual video device is missing for a camera. Load v4l2loopback, then check again.');
      case 'restart_required': return t('The Corvalune camera starts after you sign in again.');
      case 'package_unavailable': return t('Camera watermark is not included in this build.');
      case 'signing_required': return t('The Corvalune camera in this installation was changed and is refused.');
      case 'move_to_applications': return t('Install Corvalune under /usr or /opt, reopen it, then set up the camera.');
      case 'permission_denied': return t('Corvalune may not use the cameras.');
      default: return t('Camera setup could not be verified. Check setup to try again.');
    }
  }

  // The line for a ready camera: whether the switch is on, and whether a meeting app reads the camera.
  function readyWatermarkText(view) {
    if (view.enabled !== true) return t('Off. Turn on the watermark when you want a video notice.');
    const cameras = asList(view.cameras).filter((camera) => camera && typeof camera === 'object');
    if (cameras.length === 0) return t('No Corvalune camera is available. Connect a camera and check setup.');
    if (view.recording === true && cameras.some((camera) => camera.inUse === true)) {
      return t('Corvalune camera is in use. Check the badge in your meeting preview.');
    }
    return t('Choose a Corvalune camera and turn on video in your meeting app. The badge appears while Corvalune listens.');
  }

  // Paints the last accepted state; while a command runs every control is disabled.
  function paintWatermark() {
    const view = page.watermarkState;
    const busy = page.watermarkBusy;
    const toggle = byId('watermark-toggle');
    const setup = byId('watermark-setup');
    const refresh = byId('watermark-refresh');
    const remove = byId('watermark-remove');
    if (!view) {
      toggle.checked = false;
      toggle.disabled = true;
      setup.hidden = true;
      remove.hidden = true;
      refresh.hidden = false;
      refresh.disabled = busy;
      return;
    }
    const status = typeof view.status === 'string' ? view.status : 'unavailable';
    // While a change runs the switch keeps the position the person gave it; the answer settles it.
    if (!busy) toggle.checked = view.enabled === true;
    // A switch that is on can always be turned off.
    toggle.disabled = busy || (view.enabled !== true && status !== 'ready');
    setup.hidden = ['package_unavailable', 'signing_required', 'installing', 'removing', 'approval_required', 'ready',
      'restart_required'].includes(status);
    refresh.hidden = ['package_unavailable', 'signing_required'].includes(status);
    remove.hidden = !['ready', 'approval_required'].includes(status);
    setup.disabled = busy;
    refresh.disabled = busy;
    remove.disabled = busy;
    showStatus('watermark-status', status === 'ready' ? readyWatermarkText(view) : watermarkStatusText(status));
  }

  // Takes a state unless it is older than the one on screen, so an older heartbeat never overwrites a
  // newer answer. False for something that is not a state at all.
  // The host numbers each state under the watermark's lock; the card keeps the newest it was given.
  const watermarkStates = app.newestStates();
  function acceptWatermark(view) {
    if (!view || typeof view !== 'object' || typeof view.state_revision !== 'number') return false;
    page.watermarkState = watermarkStates.newest(view);
    return true;
  }

  function renderWatermark(view) {
    if (acceptWatermark(view)) paintWatermark();
  }

  function watermarkFailed() {
    page.watermarkBusy = false;
    page.watermarkLater = null;
    paintWatermark();
    showStatus('watermark-status', t('Could not update camera settings. Check setup to try again.'));
    const refresh = byId('watermark-refresh');
    refresh.hidden = false;
    refresh.disabled = false;
  }

  // One watermark command at a time (a second is dropped); its answer is painted, and after it a newer
  // state that arrived as an event meanwhile (the refresh that follows a set-up can be told before the
  // set-up's own answer, and is not told again). Reads go through here too, so a read never paints over a
  // change in flight.
  function changeWatermark(command, args, checked = false) {
    if (page.watermarkBusy) return Promise.resolve();
    page.watermarkBusy = true;
    page.watermarkLater = null;
    paintWatermark();
    showStatus('watermark-status', t('Updating camera settings…'));
    return invoke(command, args).then((view) => {
      const later = page.watermarkLater;
      if (!acceptWatermark(view)) {
        watermarkFailed();
        return;
      }
      if (later) acceptWatermark(later);
      page.watermarkBusy = false;
      page.watermarkLater = null;
      paintWatermark();
      // A check that finds what was already shown still says it looked, and when.
      if (command === 'watermark_state' && checked) {
        const line = byId('watermark-status');
        const time = app.timeText(new Date());
        showStatus('watermark-status', `${line.textContent} ${t('Checked at {time}.', { time })}`.trim());
      }
    }, watermarkFailed);
  }

  // --- Voice annotation ---

  function renderSpeakerProfiles(ui) {
    if (!ui || typeof ui !== 'object') return;
    const state = typeof ui.speaker_profiles_state === 'string' ? ui.speaker_profiles_state : 'unavailable';
    const raw = typeof ui.speaker_profiles_progress === 'number' && Number.isFinite(ui.speaker_profiles_progress)
      ? ui.speaker_profiles_progress : 0;
    const progress = Math.min(1, Math.max(0, raw));
    const label = typeof ui.speaker_profiles_label === 'string' && ui.speaker_profiles_label ? ui.speaker_profiles_label : null;
    const profiles = asList(ui.speaker_profiles).filter((name) => typeof name === 'string');
    const key = JSON.stringify([ui.phase, state, progress, label, profiles]);
    if (key === page.renderedSpeakerProfileKey) return;
    page.renderedSpeakerProfileKey = key;
    page.speakerProfileState = state;

    const ready = state === 'ready' || state === 'idle';
    const enrolling = state === 'enrolling';
    const listening = ui.phase === 'listening';
    const bar = byId('speaker-profile-progress');
    bar.hidden = !(state === 'loading' || enrolling);
    byId('speaker-profile-progress-bar').style.width = `${Math.round(progress * 100)}%`;
    const shown = label !== null ? label : (ready ? 'Voice annotation ready' : 'Voice annotation unavailable');
    const status = byId('speaker-profile-status');
    status.textContent = label !== null ? translateHostText(shown, ui.speaker_profiles_label_sentence) : t(shown);
    status.hidden = ready && ui.speaker_profiles_label_code === 'voice_annotation_ready';

    byId('enroll-name').disabled = enrolling || !ready || listening;
    const submit = byId('enroll-submit');
    submit.textContent = enrolling ? t('Cancel') : t('Enroll voice');
    submit.classList.toggle('cancel', enrolling);
    submit.disabled = enrolling ? false : (!ready || listening);

    byId('speaker-profile-count').textContent = String(profiles.length);
    const list = byId('speaker-profile-list');
    if (profiles.length === 0) {
      list.replaceChildren(el('li', t('No saved voice profiles yet.'), 'speaker-profile-empty'));
      return;
    }
    list.replaceChildren(...profiles.map((name) => {
      const row = el('li', null, 'speaker-profile-row');
      row.append(el('span', name, 'speaker-profile-name'));
      const remove = el('button', t('Delete'), 'ghost');
      remove.type = 'button';
      remove.disabled = listening || enrolling;
      if (remove.disabled) remove.title = t('Stop listening before deleting a voice profile');
      armedButton(`profile:${name}`, remove, () => {
        invoke('delete_speaker_profile', { name }).catch((error) => reportCommandError('Delete voice profile', error));
      });
      row.append(remove);
      return row;
    }));
  }

  function submitEnrolment(event) {
    event.preventDefault();
    if (page.speakerProfileState === 'enrolling') {
      invoke('cancel_speaker_enrollment').catch((error) => reportCommandError('Voice enrollment', error));
      return;
    }
    const field = byId('enroll-name');
    const name = field.value.trim();
    if (!name) {
      reportCommandError('Voice enrollment', t('Enter a speaker name first.'));
      field.focus();
      return;
    }
    invoke('start_speaker_enrollment', { name }).catch((error) => reportCommandError('Voice enrollment', error));
  }

  // --- Start-up ---

  function wire() {
    byId('audio-device-select').addEventListener('change', (event) => {
      changeAudioDevices({ microphoneDeviceId: event.target.value }, 'Microphone');
    });
    byId('audio-bypass-aec-toggle').addEventListener('change', (event) => {
      changeAudioDevices({ bypassEchoCancellation: event.target.checked }, 'Headphones mode');
    });
    byId('transcription-language-add').addEventListener('change', addLanguage);
    byId('transcription-language-automatic').addEventListener('click', useAutomatic);
    byId('transcription-language-retry').addEventListener('click', () => { loadTranscriptionLanguage(); });
    byId('transcription-language-form').addEventListener('submit', saveGuide);
    const vocabulary = byId('vocabulary-terms');
    vocabulary.addEventListener('input', vocabularyTyped);
    vocabulary.addEventListener('blur', vocabularyLeft);
    byId('vocabulary-form').addEventListener('submit', saveVocabulary);
    byId('save-audio-toggle').addEventListener('change', changeSaveAudio);
    byId('open-at-login-toggle').addEventListener('change', changeOpenAtLogin);
    byId('dictation-toggle').addEventListener('change', changeDictation);
    byId('dictation-hotkey').addEventListener('change', changeDictationKey);
    window.addEventListener('focus', refreshDictation);
    document.addEventListener('visibilitychange', refreshDictation);
    byId('enroll-form').addEventListener('submit', submitEnrolment);
    byId('watermark-toggle').addEventListener('change', (event) => {
      changeWatermark('set_watermark_enabled', { enabled: event.target.checked });
    });
    byId('watermark-setup').addEventListener('click', () => changeWatermark('setup_watermark'));
    byId('watermark-refresh').addEventListener('click', () => changeWatermark('watermark_state', undefined, true));
    armedButton('watermark-camera', byId('watermark-remove'), () => changeWatermark('remove_watermark_camera'),
      { idle: t('Remove camera'), armed: t('Confirm camera removal') });
    // Setup may have been finished or undone outside the window: every visit to Settings reads it again.
    const settingsTab = document.querySelector('#tabs [data-tab="settings"]');
    if (settingsTab) settingsTab.addEventListener('click', () => changeWatermark('watermark_state'));
  }

  // Wires the cards and issues their first reads; yields the reads the window waits for.
  function start() {
    wire();
    const guide = loadTranscriptionLanguage();
    const vocabulary = invoke('transcription_vocabulary').then(renderVocabulary, () => {
      byId('vocabulary-card').hidden = false;
      showStatus('vocabulary-status', t('Could not load vocabulary. Reopen Corvalune to try again.'));
    });
    const privacy = invoke('recording_privacy').then(renderRecordingPrivacy, () => {
      showStatus('save-audio-status', t('Could not load the audio preference. Reopen Corvalune to try again.'));
    });
    invoke('dictation_state').then(renderDictation, () => {
      showStatus('dictation-status', t('Could not load dictation. Reopen Corvalune to try again.'));
    });
    const login = invoke('open_at_login').then(renderOpenAtLogin, () => {
      showStatus('open-at-login-status', t('Could not load the login item. Reopen Corvalune to try again.'));
    });
    // Events are painted only while no command runs; the newest one meanwhile waits for the command's
    // answer. The host repeats a state under its revision; a repeat brings nothing new and would wipe a
    // failure line.
    listen('corvalune://watermark', (event) => {
      const view = event && event.payload;
      if (view && page.watermarkState && view.state_revision === page.watermarkState.state_revision) return;
      if (page.watermarkBusy) {
        const kept = page.watermarkLater;
        if (view && typeof view.state_revision === 'number' && (!kept || view.state_revision > kept.state_revision)) page.watermarkLater = view;
        return;
      }
      renderWatermark(view);
    }).catch((error) => reportCommandError('Camera watermark', error));
    const watermark = changeWatermark('watermark_state');
    return Promise.allSettled([guide, vocabulary, privacy, login, watermark]);
  }

  app.define('recordingSettings', {
    start,
    renderAudioDevices,
    renderSpeakerProfiles,
    loadTranscriptionLanguage,
    renderVocabulary,
    renderRecordingPrivacy,
    renderWatermark,
    vocabularyInput,
  });
})();
