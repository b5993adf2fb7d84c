// The "Move to another computer" card in Settings › General: exports the whole saved history to one
// file and imports such a file. The file's format, the export and the merge belong to the application;
// this card only starts them (each command opens its own file dialog), keeps the two actions from
// overlapping, and reports the outcome in its status line. It runs once at page load, offers nothing to
// other scripts, and stays inert when its elements or the shell's bridge are missing.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const exportButton = document.getElementById('history-export');
  const importButton = document.getElementById('history-import');
  const status = document.getElementById('history-transfer-status');
  if (!app.hasBridge || !exportButton || !importButton || !status) return;
  const { t, invoke, listen, codedSentence, numberOf } = app;

  // The application answers a refusal with its code; any other failure gets the general sentence.
  const ERROR_TEXTS = {
    history_busy: () => t('Stop listening, and let an audio import or voice enrollment finish, before importing history.'),
    history_recording_open: () => t('Stop the recording before importing history.'),
    history_file_invalid: () => t('That file is not a Corvalune history export.'),
    history_file_newer: () => t('That file comes from a newer Corvalune. Update Corvalune here, then import it again.'),
    history_export_failed: () => t('The history could not be exported. Check that the destination has space and try again.'),
    history_import_failed: () => t('The history could not be imported, and nothing was added. Try again.'),
    history_unavailable: () => t('Saved history is unavailable, so nothing can be moved right now.'),
  };

  const errorText = codedSentence(ERROR_TEXTS, () => t('The history could not be moved. Try again.'));

  function exported(result) {
    return t('Saved to {path}. Recordings: {recordings}. Discover answers: {answers}.', {
      path: typeof result.path === 'string' ? result.path : '',
      recordings: numberOf(result.recordings),
      answers: numberOf(result.answers),
    });
  }

  function imported(result) {
    const parts = [t('Recordings added: {added}. Already on this computer: {present}. Discover answers added: {answers}.', {
      added: numberOf(result.recordings_added),
      present: numberOf(result.recordings_present),
      answers: numberOf(result.answers_added),
    })];
    const voices = numberOf(result.voice_profiles_added);
    if (voices !== 0) parts.push(t('Voice profiles added: {count}. Transcription restarts to load them.', { count: voices }));
    if (result.workflows_adopted === true) parts.push(t('Workflow settings were taken from the file.'));
    return parts.join(' ');
  }

  // One action at a time: both buttons wait while either runs, and presses meanwhile are ignored.
  let busy = false;
  // The action under way and its working text, shown once its file dialog returned a file: while the
  // dialog waits, nothing is being exported or imported yet.
  let running = null;

  function setBusy(value) {
    busy = value;
    exportButton.disabled = value;
    importButton.disabled = value;
  }

  function run(command, workingText, doneText) {
    if (busy) return;
    setBusy(true);
    status.textContent = '';
    running = { action: command === 'export_history' ? 'export' : 'import', text: workingText };
    invoke(command).then((result) => {
      // Null: the file dialog was cancelled, which changes nothing.
      status.textContent = result === null || result === undefined ? '' : doneText(result);
    }, (error) => {
      status.textContent = errorText(error);
    }).finally(() => {
      running = null;
      setBusy(false);
    });
  }

  listen('corvalune://history-transfer', (event) => {
    const payload = event && event.payload;
    if (running && payload && payload.working === running.action) status.textContent = running.text;
  }).catch(() => {});

  exportButton.addEventListener('click', () => run('export_history', t('Exporting history…'), exported));
  importButton.addEventListener('click', () => run('import_history', t('Importing history…'), imported));
  setBusy(false);
})();
