// The main page's transcript pieces shared by the live transcript, the search results and a saved
// transcript: the speaker-name helpers, the paragraph element and the two modal dialogs (a name, and
// find-and-replace). Everything a paragraph shows is built from text nodes, so what people said and
// what the application sends is never read as markup.
//
// Part of the main page's own script, split into files: it defines functions only, takes the page's
// helpers from CorvaluneApp, and adds its own part there as CorvaluneApp.paragraphs.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, t, el, dateLocale, state, GENERIC_SPEAKER_LABEL, hasOwn } = app;

  const MICROPHONE_SOURCE = 'microphone';

  function timeline() {
    return app.timeline;
  }

  // Live speaker label -> name, from the latest recording-state snapshot.
  function speakerNames() {
    const names = state.recording ? state.recording.speaker_names : null;
    return names && typeof names === 'object' && !Array.isArray(names) ? names : {};
  }

  function defaultSpeakerName(speaker) {
    const label = speaker === undefined || speaker === null ? '' : String(speaker);
    if (!label) return '';
    const generic = GENERIC_SPEAKER_LABEL.exec(label);
    return generic ? t('Speaker {number}', { number: generic[1] }) : label;
  }

  function sameSpeakerName(a, b) {
    if (!a || !b) return false;
    return String(a).localeCompare(String(b), dateLocale(), { sensitivity: 'base' }) === 0;
  }

  function displaySpeakerName(speaker) {
    const label = speaker === undefined || speaker === null ? '' : String(speaker);
    if (!label) return '';
    const names = speakerNames();
    const named = hasOwn(names, label) ? names[label] : null;
    return typeof named === 'string' && named ? named : defaultSpeakerName(label);
  }

  function sourceSpeakerName(source, speaker, live = false) {
    const name = live ? displaySpeakerName(speaker) : defaultSpeakerName(speaker);
    return timeline().transcriptSpeakerName(source, name);
  }

  // The text with each range wrapped in a mark; ranges outside the text or overlapping an earlier one
  // are skipped rather than breaking the paragraph.
  function appendMarked(host, text, ranges) {
    let copied = 0;
    const sorted = ranges.slice().sort((a, b) => a.start - b.start);
    for (const range of sorted) {
      if (!(range.start >= copied && range.end > range.start && range.end <= text.length)) continue;
      if (range.start > copied) host.append(document.createTextNode(text.slice(copied, range.start)));
      host.append(el('mark', text.slice(range.start, range.end), 'search-match'));
      copied = range.end;
    }
    if (copied < text.length) host.append(document.createTextNode(text.slice(copied)));
  }

  function utteranceItem(source, speaker, text, timeText, speakerAction, liveSpeaker = false, overlap = false,
    highlightQuery = '', highlightRanges = null, translation = null) {
    const model = timeline();
    const body = text === undefined || text === null ? '' : String(text);
    const item = el('div', null, 'utterance transcript-paragraph');
    item.classList.add(source === MICROPHONE_SOURCE ? 'source-microphone' : 'source-system');
    if (model.isUnlabelledSystem(source, speaker)) item.classList.add('unlabelled-speaker');
    if (overlap) item.classList.add('cross-source-overlap');

    if (timeText) item.append(el('div', timeText, 'hit-time'));

    const labelRow = el('div', null, 'paragraph-label-row');
    if (model.hasTranscriptSpeakerLabel(source, speaker)) {
      const name = sourceSpeakerName(source, speaker, liveSpeaker);
      const offered = source !== MICROPHONE_SOURCE && speaker !== null && speaker !== undefined
        && typeof speakerAction === 'function';
      const chip = el(offered ? 'button' : 'span', name, 'paragraph-speaker');
      if (offered) {
        chip.type = 'button';
        chip.title = t('Name this speaker in every matching paragraph');
        chip.addEventListener('click', (event) => {
          event.stopPropagation();
          speakerAction(speaker);
        });
      }
      if (liveSpeaker && source !== MICROPHONE_SOURCE && speaker) chip.dataset.speakerKey = String(speaker);
      labelRow.append(chip);
    }
    if (overlap) {
      const badge = el('span', t('overlap'), 'paragraph-overlap');
      badge.title = t('This phrase overlaps the other captured audio source');
      labelRow.append(badge);
    }
    if (labelRow.childNodes.length) item.append(labelRow);

    const paragraph = el('p', null, 'paragraph-text');
    if (translation && typeof translation.text === 'string') {
      paragraph.textContent = translation.text;
      paragraph.classList.add('translation-text');
      item.append(paragraph);
      const original = el('div', null, 'translation-original');
      original.append(el('span', t('Original'), 'translation-original-label'), el('span', body));
      item.append(original);
      return item;
    }
    const ranges = Array.isArray(highlightRanges) && highlightRanges.length
      ? highlightRanges
      : (highlightQuery ? model.searchHighlightRanges(body, highlightQuery) : []);
    appendMarked(paragraph, body, ranges);
    item.append(paragraph);
    return item;
  }

  // --- Dialogs ---

  function dialogField(labelText, input) {
    const label = el('label', null, 'dialog-field');
    label.append(el('span', labelText), input);
    return label;
  }

  function dialogActions(cancelId, saveText) {
    const actions = el('div', null, 'dialog-actions');
    const cancel = el('button', t('Cancel'), 'ghost');
    cancel.type = 'button';
    cancel.id = cancelId;
    const save = el('button', saveText, 'dialog-save');
    save.type = 'submit';
    save.value = 'save';
    actions.append(cancel, save);
    return { actions, cancel };
  }

  // Both dialogs of the page, once; their texts go through t because the page has already been
  // translated when these are built.
  function buildParagraphDialogs() {
    if (byId('name-dialog')) return;

    const nameDialog = el('dialog', null, 'surface-dialog');
    nameDialog.id = 'name-dialog';
    nameDialog.setAttribute('aria-labelledby', 'name-dialog-title');
    const nameForm = el('form');
    nameForm.method = 'dialog';
    const nameTitle = el('h2', t('Name speaker'), 'dialog-title');
    nameTitle.id = 'name-dialog-title';
    const nameHint = el('p', '', 'dialog-hint');
    nameHint.id = 'name-dialog-hint';
    const nameInput = el('input');
    nameInput.id = 'name-input';
    nameInput.type = 'text';
    nameInput.required = true;
    nameInput.autocomplete = 'off';
    nameInput.setAttribute('aria-labelledby', 'name-dialog-title');
    const nameButtons = dialogActions('name-cancel', t('Save'));
    nameButtons.cancel.addEventListener('click', () => nameDialog.close('cancel'));
    nameForm.append(nameTitle, nameHint, nameInput, nameButtons.actions);
    nameDialog.append(nameForm);

    const replaceDialog = el('dialog', null, 'surface-dialog');
    replaceDialog.id = 'replace-dialog';
    replaceDialog.setAttribute('aria-labelledby', 'replace-dialog-title');
    const replaceForm = el('form');
    replaceForm.method = 'dialog';
    const replaceTitle = el('h2', t('Replace text in this recording'), 'dialog-title');
    replaceTitle.id = 'replace-dialog-title';
    const replaceHint = el('p', t('Every exact match is replaced. Matching is case-sensitive, so a name is corrected only where it was heard that way.'), 'dialog-hint');
    replaceHint.id = 'replace-dialog-hint';
    const findInput = el('input');
    findInput.id = 'replace-find';
    const withInput = el('input');
    withInput.id = 'replace-with';
    for (const input of [findInput, withInput]) {
      input.type = 'text';
      input.required = true;
      input.autocomplete = 'off';
      input.spellcheck = false;
    }
    const replaceButtons = dialogActions('replace-cancel', t('Replace'));
    replaceButtons.cancel.addEventListener('click', () => replaceDialog.close('cancel'));
    replaceForm.append(replaceTitle, replaceHint, dialogField(t('Find'), findInput),
      dialogField(t('Replace with'), withInput), replaceButtons.actions);
    replaceDialog.append(replaceForm);

    document.body.append(nameDialog, replaceDialog);
  }

  function whenClosed(dialog, answer) {
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'save' ? answer() : null), { once: true });
    });
  }

  // One line of text from the person: {name} (trimmed) on Save, null on Cancel or Escape, and null at
  // once when the dialog is already open (the open one is left as it is).
  function askForName(options) {
    const given = options || {};
    const dialog = byId('name-dialog');
    if (!dialog || dialog.open) return Promise.resolve(null);
    const input = byId('name-input');
    byId('name-dialog-title').textContent = given.title || '';
    byId('name-dialog-hint').textContent = given.hint || '';
    input.value = given.value === undefined || given.value === null ? '' : String(given.value);
    if (Number.isInteger(given.maxLength) && given.maxLength > 0) input.maxLength = given.maxLength;
    else input.removeAttribute('maxlength');
    dialog.returnValue = 'cancel';
    const answer = whenClosed(dialog, () => ({ name: input.value.trim() }));
    dialog.showModal();
    // At once, not on a later frame: a person (or a test) already typing in the dialog keeps the field
    // they chose, where a late focus would send the rest of their typing to this one.
    input.focus();
    input.select();
    return answer;
  }

  // {find, replace} exactly as typed on Replace, else null; null at once when already open.
  function askForReplacement() {
    const dialog = byId('replace-dialog');
    if (!dialog || dialog.open) return Promise.resolve(null);
    const findInput = byId('replace-find');
    const withInput = byId('replace-with');
    findInput.value = '';
    withInput.value = '';
    dialog.returnValue = 'cancel';
    const answer = whenClosed(dialog, () => ({ find: findInput.value, replace: withInput.value }));
    dialog.showModal();
    findInput.focus();
    return answer;
  }

  app.define('paragraphs', {
    defaultSpeakerName,
    sameSpeakerName,
    displaySpeakerName,
    sourceSpeakerName,
    utteranceItem,
    buildParagraphDialogs,
    askForName,
    askForReplacement,
  });
})();
