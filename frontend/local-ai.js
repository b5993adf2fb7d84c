// The Settings cards of the one local language model: the provider card (Off, Built-in or Ollama, the
// Ollama model and its preparation), the live translation card, the Storage card of the downloaded
// models and the model download source. It also owns the shared model controls: every control elsewhere
// in the window that needs a ready model follows the one readiness rule of the timeline script.
//
// Each card shows what the host last said. A card's own command runs one at a time; while it runs the
// card's controls are disabled, further clicks are dropped and events never paint over it, because the
// command's own answer follows. A card whose host command answers nothing stays hidden.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const {
    byId, t, el, button, invoke, listen, translateHostText, asList, errorDetail, reportCommandError, commandError,
    armedButton, tabActive, isObject, numberOf,
  } = app;

  const PROVIDERS = ['off', 'built_in', 'ollama'];
  const LOADING_POLL_MS = 900;
  const OPEN_POLL_MS = 500;
  const OPEN_POLL_READS = 30;
  const DOWNLOAD_SOURCES = ['hugging-face', 'china-mirror'];
  // The mirror's host, as the capture bridge's download settings name it.
  const MIRROR_HOST = 'hf-mirror.com';


  // --- Page state ---

  // A reply older than a state pushed before it came gives way to that state.
  const llmStates = app.newestStates();
  const translationStates = app.newestStates();
  const page = {
    llmProviderState: null,
    llmProviderPending: false,
    llmModelDirty: false,
    llmProviderPollTimer: null,
    // The host's sentence of the last failed provider command or read, shown until the next status.
    llmError: null,
    llmErrorSentence: null,
    // A model event arrived while a command ran. The command's answer may have been taken before the
    // host applied that event, so the status is read again once the command settles.
    llmEventDuringCommand: false,
    translationState: null,
    translationCommandPending: false,
    storageFoldersKey: null,
    storageModeKey: null,
    storageRequest: 0,
    storageProvider: null,
    storageRemovalPending: false,
    storageAnswer: null,
  };
  // Serial of the reads that follow "Open Ollama"; a newer command or a newer opening stops them.
  let openPollSerial = 0;
  let openPollTimer = null;

  const knownProvider = (value) => (PROVIDERS.includes(value) ? value : null);

  function llmSetupReady(status) {
    return app.timeline.llmSetupReady(status);
  }

  // --- What each status shows (pure) ---

  function checkingText(provider) {
    if (provider === 'built_in') return t('Checking the built-in model…');
    if (provider === 'ollama') return t('Checking local Ollama…');
    return t('Checking the local language model…');
  }

  // Everything the provider card shows for a status (null before the first), given what the select
  // shows, whether the Ollama field was edited, whether a command runs and the last command's error (with
  // its sentence, when it carries one).
  function providerCardView(status, {
    selectValue = null, dirty = false, pending = false, error = null, errorSentence = null,
  } = {}) {
    const s = isObject(status) ? status : {};
    const provider = knownProvider(s.provider) || knownProvider(selectValue);
    const loading = s.loading === true;
    const busy = pending || loading;
    const ollama = provider === 'ollama';
    const runtime = s.runtime_state;
    const available = s.available === true;
    const builtInSettled = provider === 'built_in' && !s.download_required && !loading;

    let prepareLabel;
    if (loading) prepareLabel = t('Preparing…');
    else if (dirty) prepareLabel = t('Use model');
    else if (s.download_required) prepareLabel = provider === 'built_in' ? t('Download model') : t('Set up model');
    else if (s.repair_required) prepareLabel = t('Repair model');
    else prepareLabel = t('Load model');

    let statusText;
    let statusError;
    if (error !== null) {
      statusText = translateHostText(error, errorSentence);
      statusError = true;
    } else {
      statusText = isObject(status) && typeof s.text === 'string' && s.text ? translateHostText(s.text, s.text_sentence) : checkingText(provider);
      const progress = numberOf(s.progress);
      if (loading && progress > 0) statusText += ` · ${Math.round(progress * 100)}%`;
      // Off is a choice, never a failure.
      statusError = provider !== 'off' && Boolean(s.runtime_required || s.local_only_required || s.repair_required);
    }

    return {
      provider,
      selectDisabled: busy,
      builtInDisabled: s.built_in_supported === false,
      fieldHidden: !ollama,
      fieldDisabled: busy,
      installedModels: asList(s.installed_models).filter((name) => typeof name === 'string'),
      refreshHidden: provider === 'off',
      openHidden: !(ollama && runtime === 'stopped' && s.runtime_can_open === true),
      installHidden: !(ollama && (runtime === 'missing' || runtime === 'stopped')),
      prepareHidden: provider === 'off' || Boolean(s.runtime_required) || builtInSettled
        || (Boolean(s.local_only_required) && !dirty) || (available && !dirty),
      prepareDisabled: busy || (available && !dirty),
      prepareLabel,
      statusText,
      statusError,
    };
  }

  // The sentence that explains why a model-bound control is unavailable, for a known status that is not
  // ready: the translation select's tooltip and the translation card's status line.
  function translationSetupSentence(status) {
    return status && status.provider === 'off'
      ? t('Local AI is off. Choose Built-in or Ollama above to enable translation.')
      : t('Set up the local language model above to enable translation.');
  }

  function sharedControlsView(status, { translationPending = false, liveAssistancePending = false } = {}) {
    const known = isObject(status);
    const ready = llmSetupReady(known ? status : null);
    const off = known && status.provider === 'off';
    return {
      ready,
      translationDisabled: translationPending || !ready,
      translationTitle: ready ? '' : translationSetupSentence(known ? status : null),
      liveAssistanceDisabled: (choice) => liveAssistancePending || (choice !== 'off' && !ready),
      setupHidden: !known || ready,
      liveStatus: known && !ready
        ? { visible: true, text: off ? t('Local AI is off. Set it up to enable live assistance.') : t('Set up Local AI to enable live assistance.') }
        : { visible: false, text: '' },
    };
  }

  const ASSUMED_TRANSLATION = Object.freeze({ target: null, status: 'off', pending: 0 });

  // The translation card's language name and status line (null hides the line).
  function translationView(translation, status) {
    const current = isObject(translation) ? translation : ASSUMED_TRANSLATION;
    const target = typeof current.target === 'string' && current.target ? current.target : null;
    const language = typeof current.target_label === 'string' && current.target_label
      ? translateHostText(current.target_label)
      : (target || '');
    let line = null;
    if (isObject(status) && !llmSetupReady(status)) {
      line = translationSetupSentence(status);
    } else if (target) {
      const detail = typeof current.detail === 'string' && current.detail
        ? translateHostText(current.detail, current.detail_sentence) : null;
      const pending = Math.max(0, Math.floor(numberOf(current.pending)));
      switch (current.status) {
        case 'setup':
          line = detail || t('The selected local language model is not ready yet.');
          break;
        case 'error':
          line = detail || t('Local translation is paused.');
          break;
        case 'translating':
          if (pending === 1) line = t('Translating 1 final paragraph into {language}…', { language });
          else if (pending > 1) line = t('Translating {count} final paragraphs into {language}…', { count: pending, language });
          else line = t('Preparing local translation into {language}…', { language });
          break;
        case 'waiting':
          line = t('{language} selected · final speech will be translated locally', { language });
          break;
        default:
          line = t('Live translation into {language} · original transcript remains saved', { language });
      }
    }
    return { target, language, line };
  }

  // --- Local language model card ---

  function stopLoadingPoll() {
    if (page.llmProviderPollTimer !== null) window.clearTimeout(page.llmProviderPollTimer);
    page.llmProviderPollTimer = null;
  }

  function stopOpenPolling() {
    openPollSerial += 1;
    if (openPollTimer !== null) window.clearTimeout(openPollTimer);
    openPollTimer = null;
  }

  // Paints the card with a new status, or with none to repaint the last one.
  function renderLlmProviderState(status) {
    if (status !== undefined) {
      page.llmProviderState = isObject(status) ? llmStates.newest(status) : null;
      page.llmError = null;
      const measured = page.llmProviderState ? knownProvider(page.llmProviderState.provider) : null;
      // Whether the built-in model may be removed depends on the provider.
      if (measured && measured !== page.storageProvider) {
        page.storageProvider = measured;
        refreshModelStorage();
      }
    }
    const current = page.llmProviderState;
    const select = byId('llm-provider-name');
    const field = byId('llm-model-name');
    const view = providerCardView(current, {
      selectValue: select.value,
      dirty: page.llmModelDirty,
      pending: page.llmProviderPending,
      error: page.llmError,
      errorSentence: page.llmErrorSentence,
    });

    if (current && knownProvider(current.provider) && document.activeElement !== select) select.value = current.provider;
    select.disabled = view.selectDisabled;
    byId('llm-provider-built-in').disabled = view.builtInDisabled;

    byId('llm-model-field').hidden = view.fieldHidden;
    // The built-in model's own name never lands in the Ollama field.
    if (current && current.provider !== 'built_in' && typeof current.model === 'string' && !page.llmModelDirty
      && document.activeElement !== field) {
      field.value = current.model;
    }
    field.disabled = view.fieldDisabled;
    byId('llm-model-options').replaceChildren(...view.installedModels.map((name) => {
      const option = el('option');
      option.value = name;
      return option;
    }));

    byId('llm-provider-refresh').hidden = view.refreshHidden;
    byId('llm-provider-refresh').disabled = page.llmProviderPending;
    byId('llm-open-ollama').hidden = view.openHidden;
    byId('llm-open-ollama').disabled = page.llmProviderPending;
    byId('llm-install-ollama').hidden = view.installHidden;
    const prepare = byId('llm-model-prepare');
    prepare.hidden = view.prepareHidden;
    prepare.disabled = view.prepareDisabled;
    prepare.textContent = view.prepareLabel;

    const line = byId('llm-provider-status');
    line.textContent = view.statusText;
    line.classList.toggle('error', view.statusError);

    renderTranslationState();

    // The built-in model's progress arrives as events; only a load seen on the Settings tab is re-read.
    stopLoadingPoll();
    if (current && current.loading === true && tabActive('settings')) {
      page.llmProviderPollTimer = window.setTimeout(() => {
        page.llmProviderPollTimer = null;
        if (tabActive('settings')) refreshLlmProviderState();
      }, LOADING_POLL_MS);
    }
  }

  function showLlmError(error) {
    page.llmError = errorDetail(error);
    page.llmErrorSentence = error && typeof error === 'object' ? error.sentence || null : null;
    renderLlmProviderState();
  }

  // Reads the status and paints it; a read that lands while a command of the card runs is left to that
  // command's own answer. Yields the status, or null when the read failed.
  function refreshLlmProviderState() {
    return invoke('llm_provider_state').then((status) => {
      if (!page.llmProviderPending) renderLlmProviderState(status);
      return status;
    }, (error) => {
      if (!page.llmProviderPending) showLlmError(error);
      return null;
    });
  }

  // Runs one provider command: marks the card pending, and settles it with the status the command
  // yields (painted) or its error (shown in the card's status line). Yields "done", "failed", or
  // "dropped" when another command runs.
  function runProviderCommand(work, onError) {
    if (page.llmProviderPending) return Promise.resolve('dropped');
    stopOpenPolling();
    page.llmProviderPending = true;
    page.llmError = null;
    page.llmEventDuringCommand = false;
    renderLlmProviderState();
    const settle = () => {
      page.llmProviderPending = false;
      const missed = page.llmEventDuringCommand;
      page.llmEventDuringCommand = false;
      return missed;
    };
    return work().then((status) => {
      const missed = settle();
      if (status === undefined) renderLlmProviderState();
      else renderLlmProviderState(status);
      if (missed) refreshLlmProviderState();
      return 'done';
    }, (error) => {
      // The refusal stays on screen; the next event or read brings what was missed.
      settle();
      if (onError) onError();
      showLlmError(error);
      return 'failed';
    });
  }

  function changeProvider() {
    const select = byId('llm-provider-name');
    const previous = (page.llmProviderState && knownProvider(page.llmProviderState.provider)) || 'built_in';
    if (page.llmProviderPending) {
      select.value = previous;
      return Promise.resolve('dropped');
    }
    const provider = select.value;
    return runProviderCommand(
      () => invoke('set_llm_provider', { provider }).then((status) => {
        page.llmModelDirty = false;
        return status;
      }),
      () => {
        select.value = previous;
      });
  }

  function onModelInput() {
    const current = page.llmProviderState;
    const shown = providerCardView(current, { selectValue: byId('llm-provider-name').value }).provider;
    const saved = current && typeof current.model === 'string' ? current.model : '';
    page.llmModelDirty = shown === 'ollama' && byId('llm-model-name').value.trim() !== saved;
    renderLlmProviderState();
  }

  // The edited Ollama model, or null when there is nothing that may be saved (an empty name, or one the
  // form reports invalid).
  function modelToSave() {
    const model = byId('llm-model-name').value.trim();
    if (!model || !byId('llm-model-form').checkValidity()) return null;
    return model;
  }

  function sendModel(model) {
    return invoke('set_llm_model', { model }).then((status) => {
      page.llmModelDirty = false;
      return status;
    });
  }

  function saveLlmModel() {
    const model = modelToSave();
    if (model === null) return Promise.resolve('dropped');
    return runProviderCommand(() => sendModel(model));
  }

  // The primary button and Enter in the form: an edited model is saved first, then the selected model
  // is prepared and the status read again.
  function prepareModel() {
    if (page.llmProviderPending) return Promise.resolve('dropped');
    let model = null;
    if (page.llmModelDirty) {
      model = modelToSave();
      if (model === null) {
        byId('llm-model-form').reportValidity();
        return Promise.resolve('dropped');
      }
    }
    return runProviderCommand(() => {
      const saved = model === null ? Promise.resolve() : sendModel(model).then((status) => renderLlmProviderState(status));
      return saved
        .then(() => invoke('prepare_llm_provider'))
        .then(() => invoke('llm_provider_state'));
    });
  }

  function openOllama() {
    return runProviderCommand(() => invoke('open_ollama').then(() => undefined)).then((outcome) => {
      if (outcome === 'done') pollAfterOpening();
      return outcome;
    });
  }

  // Up to 30 reads 500 ms apart after opening Ollama, ending at the first that finds its server running.
  function pollAfterOpening() {
    stopOpenPolling();
    const serial = openPollSerial;
    let reads = 0;
    const step = () => {
      openPollTimer = null;
      if (serial !== openPollSerial) return;
      reads += 1;
      refreshLlmProviderState().then((status) => {
        if (serial !== openPollSerial) return;
        if (isObject(status) && status.runtime_state === 'running') return;
        if (reads < OPEN_POLL_READS) openPollTimer = window.setTimeout(step, OPEN_POLL_MS);
      });
    };
    openPollTimer = window.setTimeout(step, OPEN_POLL_MS);
  }

  // A download page nothing could open is told on the card, with its address to open by hand.
  function downloadOllama() {
    return invoke('open_ollama_download').catch((error) => {
      showLlmError(error);
      commandError('Ollama setup')(error);
    });
  }

  function onLanguageModelEvent(event) {
    const payload = event ? event.payload : null;
    if (!isObject(payload)) return;
    if (page.llmProviderPending) {
      page.llmEventDuringCommand = true;
      return;
    }
    renderLlmProviderState(payload);
  }

  // --- Shared model controls ---

  function renderSharedModelControls(liveAssistancePending = false) {
    const view = sharedControlsView(page.llmProviderState, {
      translationPending: page.translationCommandPending,
      liveAssistancePending,
    });
    const translationSelect = byId('translation-language');
    translationSelect.disabled = view.translationDisabled;
    translationSelect.title = view.translationTitle;
    for (const choice of document.querySelectorAll('[data-live-assistance]')) {
      choice.disabled = view.liveAssistanceDisabled(choice.dataset.liveAssistance);
    }
    const setup = byId('live-assistance-setup');
    if (setup) setup.hidden = view.setupHidden;
    const liveStatus = byId('live-assistance-status');
    if (liveStatus) {
      liveStatus.className = view.liveStatus.visible ? 'hit-time model-required' : 'sr-only';
      if (view.liveStatus.visible) liveStatus.textContent = view.liveStatus.text;
    }
    return view.ready;
  }

  // Local AI is known to be off (the Live Assistance choices explain themselves with it).
  function localModelOff() {
    return Boolean(page.llmProviderState) && page.llmProviderState.provider === 'off';
  }

  // --- Live translation card ---

  function renderTranslationState(translation) {
    if (translation !== undefined) page.translationState = isObject(translation) ? translationStates.newest(translation) : null;
    const view = translationView(page.translationState, page.llmProviderState);
    const select = byId('translation-language');
    select.value = view.target || '';
    const line = byId('translation-status');
    line.hidden = view.line === null;
    line.textContent = view.line || '';
    renderSharedModelControls();
    if (tabActive('live')) byId('page-subtitle').textContent = liveSubtitle();
    if (app.liveView) app.liveView.repaintTranscript();
  }

  function currentTranslationState() {
    return page.translationState;
  }

  // The Live page's subtitle: with a target it says which language final speech is shown in.
  function liveSubtitle() {
    const view = translationView(page.translationState, null);
    return view.target
      ? t('Final speech translated into {language}; the original transcript is saved', { language: view.language })
      : t('Computer audio and your microphone, transcribed on device');
  }

  function changeTranslation() {
    const select = byId('translation-language');
    const current = page.translationState || ASSUMED_TRANSLATION;
    const previous = typeof current.target === 'string' && current.target ? current.target : '';
    if (page.translationCommandPending || !llmSetupReady(page.llmProviderState)) {
      select.value = previous;
      return Promise.resolve(false);
    }
    const language = select.value || null;
    page.translationCommandPending = true;
    renderSharedModelControls();
    return invoke('set_translation_language', { language }).then((answer) => {
      page.translationCommandPending = false;
      renderTranslationState(answer);
      refreshLlmProviderState();
      return true;
    }, (error) => {
      page.translationCommandPending = false;
      select.value = previous;
      renderTranslationState();
      reportCommandError('Live translation', error);
      return true;
    });
  }

  // The card shows once the host answers for live translation; a host without it keeps the card hidden.
  function readTranslationState() {
    return invoke('translation_state').then((answer) => {
      byId('translation-card').hidden = false;
      renderTranslationState(answer);
    }, () => {});
  }

  function onTranslationEvent(event) {
    byId('translation-card').hidden = false;
    renderTranslationState(event ? event.payload : null);
  }

  // --- Storage card ---

  function storageApi() {
    return app.modelStorage;
  }

  function hideStorage() {
    page.storageAnswer = null;
    byId('storage-card').hidden = true;
    byId('storage-rows').replaceChildren();
  }

  // Every recording-state snapshot: the sizes are read when the named folders or the transcription mode
  // change; with no folders named the card is hidden (it never lists part of what is kept).
  function syncStorageFolders(ui) {
    const snapshot = isObject(ui) ? ui : {};
    const folders = asList(snapshot.storage_folders)
      .filter((folder) => isObject(folder) && typeof folder.kind === 'string' && typeof folder.path === 'string');
    const foldersKey = JSON.stringify(folders.map((folder) => [folder.kind, folder.path]));
    const modeKey = JSON.stringify([snapshot.transcription_pipeline, snapshot.transcription_pipeline_pending,
      snapshot.transcription_pipeline_switchable].map((value) => (value === undefined ? null : value)));
    if (foldersKey === page.storageFoldersKey && modeKey === page.storageModeKey) return;
    page.storageFoldersKey = foldersKey;
    page.storageModeKey = modeKey;
    if (folders.length) {
      refreshModelStorage();
    } else {
      page.storageRequest += 1;
      hideStorage();
    }
  }

  function storageFoldersNamed() {
    return page.storageFoldersKey !== null && page.storageFoldersKey !== '[]';
  }

  // Reads the sizes while folders are named; only the newest read is painted, a failed one changes nothing.
  function refreshModelStorage() {
    if (!storageFoldersNamed()) return Promise.resolve();
    page.storageRequest += 1;
    const serial = page.storageRequest;
    return invoke('model_storage').then((answer) => {
      if (serial === page.storageRequest) paintStorage(answer);
    }, () => {});
  }

  function paintStorage(answer) {
    const storage = storageApi();
    const measured = isObject(answer) ? answer : {};
    const rows = storage.storageRows(measured.folders);
    if (!rows.length) {
      hideStorage();
      return;
    }
    page.storageAnswer = measured;
    const binary = measured.binary_units === true;
    const total = rows.reduce((sum, row) => sum + row.bytes, 0);
    byId('storage-summary').textContent = total > 0
      ? t('Downloads use {size} on this computer.', { size: storage.formatStorageSize(total, binary) })
      : t('Nothing has been downloaded yet.');
    const folder = byId('storage-folder');
    folder.hidden = typeof measured.folder !== 'string' || !measured.folder;
    folder.textContent = folder.hidden ? '' : measured.folder;

    byId('storage-rows').replaceChildren(...rows.map((row) => {
      const item = el('li', null, 'storage-row');
      const speech = row.kind === 'models';
      item.append(el('span', speech ? t('Speech models') : t('Built-in AI model'), 'storage-row-title'));
      const target = speech ? row.cleanupKind : (row.removable ? row.kind : null);
      if (target) {
        const labels = speech
          ? { idle: t('Clean up'), armed: t('Confirm removal'), idleTitle: t('Remove unused speech downloads') }
          : { idle: t('Remove'), armed: t('Confirm removal'), idleTitle: t('Remove the built-in AI model from this computer') };
        const action = button(labels.idle, 'ghost');
        action.title = labels.idleTitle;
        action.disabled = page.storageRemovalPending;
        armedButton(`storage:${target}`, action, () => removeStorage(target, action), labels);
        item.append(action);
      }
      item.append(el('span', storage.formatStorageSize(row.bytes, binary), 'storage-row-size'));
      return item;
    }));
    byId('storage-card').hidden = false;
  }

  function removeStorage(kind, pressed) {
    if (page.storageRemovalPending) return Promise.resolve(false);
    page.storageRemovalPending = true;
    for (const action of document.querySelectorAll('#storage-rows button')) action.disabled = true;
    pressed.disabled = true;
    const removal = kind === 'language-model'
      ? invoke('remove_language_model').catch(commandError('Remove the built-in AI model'))
      : invoke('remove_transcription_model', { kind }).catch(commandError('Remove the transcription model'));
    return removal.then(() => {
      page.storageRemovalPending = false;
      if (page.storageAnswer) paintStorage(page.storageAnswer);
      return refreshModelStorage().then(() => true);
    });
  }

  // --- Model download source ---

  function renderDownloadSource(answer) {
    const current = isObject(answer) ? answer : {};
    byId('model-download-card').hidden = current.chinaMirrorAvailable !== true;
    const source = DOWNLOAD_SOURCES.includes(current.source) ? current.source : 'hugging-face';
    const select = byId('model-download-source');
    select.value = source;
    const mirror = byId('model-download-mirror');
    mirror.textContent = `${t('China mirror')} (${MIRROR_HOST})`;
    byId('model-download-current').textContent = source === 'china-mirror' ? mirror.textContent : t('Hugging Face');
    byId('model-download-note').textContent = t(
      'The mirror at {host} is run by neither Pelmar nor Hugging Face. It sees which public models are downloaded and this computer’s IP address, never audio, transcripts, account or calendar data. Models still run only on this device, and the choice applies to future downloads.',
      { host: MIRROR_HOST });
  }

  function readDownloadSource() {
    return invoke('model_download_source').then(renderDownloadSource, commandError('Model downloads'));
  }

  function changeDownloadSource() {
    const select = byId('model-download-source');
    const source = select.value;
    select.disabled = true;
    return invoke('set_model_download_source', { source }).then(renderDownloadSource, (error) => {
      // Show the source in force, never a choice that was not applied.
      const reread = invoke('model_download_source').then(renderDownloadSource, () => {});
      reportCommandError('Model downloads', error);
      return reread;
    }).finally(() => {
      select.disabled = false;
    });
  }

  // --- Start-up ---

  function wire() {
    byId('llm-provider-name').addEventListener('change', changeProvider);
    byId('llm-model-name').addEventListener('input', onModelInput);
    byId('llm-model-form').addEventListener('submit', (event) => {
      event.preventDefault();
      prepareModel();
    });
    byId('llm-open-ollama').addEventListener('click', openOllama);
    byId('llm-install-ollama').addEventListener('click', downloadOllama);
    byId('llm-provider-refresh').addEventListener('click', () => {
      if (!page.llmProviderPending) refreshLlmProviderState();
    });
    byId('translation-language').addEventListener('change', changeTranslation);
    byId('model-download-source').addEventListener('change', changeDownloadSource);
  }

  // Wires the cards, subscribes to the model and translation events and issues the first reads. Yields
  // the reads the window waits for before it reveals itself.
  function start() {
    wire();
    renderLlmProviderState();
    listen('corvalune://translation', onTranslationEvent).catch(commandError('Live translation'));
    const translationRead = readTranslationState();
    listen('corvalune://language-model', onLanguageModelEvent).catch(commandError('Local language model'));
    const sourceRead = readDownloadSource();
    refreshLlmProviderState();
    return Promise.allSettled([translationRead, sourceRead]);
  }

  app.define('localAi', {
    start,
    providerState: () => page.llmProviderState,
    renderLlmProviderState,
    refreshLlmProviderState,
    saveLlmModel,
    renderSharedModelControls,
    localModelOff,
    renderTranslationState,
    currentTranslationState,
    liveSubtitle,
    syncStorageFolders,
    refreshModelStorage,
    providerCardView,
    sharedControlsView,
    translationView,
  });
})();
