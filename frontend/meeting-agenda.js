// "Your agenda" in the meeting details dialog: the agenda the person keeps for a calendar meeting, read
// as Markdown, written or changed in the rich Markdown editor, imported from a file or deleted. The
// application keeps the file (editable_agenda, agenda_draft, save_agenda, choose_agenda, delete_agenda);
// this script keeps only the text being edited and the text it was read as, which a save quotes so the
// application can refuse to overwrite a change made elsewhere.
//
// Part of the main page's own script: the dialog itself and the meeting it shows are calendar.js's, read
// through CorvaluneApp.calendar.detailsMeeting().
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, t, invoke, hostErrorText, armedButton } = app;

  let agendaEditing = false;
  // Every read or editing session takes a new serial; an answer for an older one is dropped.
  let agendaEditorRequest = 0;
  // The agenda as read when editing began (null: the meeting had none), quoted by the save.
  let agendaExpected = null;
  let agendaMarkdown = '';
  let agendaRichEditor = null;
  let agendaExists = false;
  // An import or a delete is out; the actions wait for its answer.
  let agendaBusy = false;

  const details = () => app.calendar.detailsMeeting();

  // The answer is still wanted: the dialog is open on that meeting and no newer read or session began.
  function current(key, serial) {
    const now = details();
    return now.open && now.key === key && serial === agendaEditorRequest;
  }

  function setStatus(text) {
    byId('meeting-agenda-status').textContent = text || '';
  }

  const hostText = (error) => hostErrorText(error);

  function refreshLiveAgenda() {
    if (app.liveAssistance) app.liveAssistance.refreshAgenda();
  }

  function actionButtons() {
    return [byId('meeting-agenda-edit'), byId('meeting-agenda-import'), byId('meeting-agenda-delete')];
  }

  function destroyEditor() {
    if (agendaRichEditor && !agendaRichEditor.isDestroyed) agendaRichEditor.destroy();
    agendaRichEditor = null;
    byId('meeting-agenda-source').replaceChildren();
    byId('meeting-agenda-format').replaceChildren();
  }

  function showEditor(shown) {
    byId('meeting-agenda-editor').hidden = !shown;
    byId('meeting-agenda-view').hidden = shown;
    if (!shown) return;
    byId('meeting-agenda-empty').hidden = true;
    for (const control of actionButtons()) control.hidden = true;
  }

  // Write or Edit always; Import only without an agenda (it writes a whole file); Delete only with one.
  function showAgendaActions(exists) {
    agendaExists = exists;
    const [edit, importing, remove] = actionButtons();
    edit.hidden = false;
    edit.textContent = exists ? t('Edit') : t('Write agenda');
    importing.hidden = exists;
    remove.hidden = !exists;
    for (const control of actionButtons()) control.disabled = agendaBusy;
  }

  // Leaves editing and shows the agenda as the application has it now.
  function renderMeetingAgenda() {
    const { key } = details();
    agendaEditing = false;
    const serial = ++agendaEditorRequest;
    destroyEditor();
    showEditor(false);
    setStatus('');
    if (!key) return Promise.resolve();
    return invoke('editable_agenda', { eventKey: key }).then((text) => {
      if (!current(key, serial)) return;
      const written = typeof text === 'string' ? text : '';
      app.markdown.renderMarkdownInto(byId('meeting-agenda-view'), written);
      byId('meeting-agenda-empty').hidden = Boolean(written.trim());
      showAgendaActions(typeof text === 'string');
    }, (error) => {
      if (current(key, serial)) setStatus(hostText(error));
    });
  }

  function setSaving(saving) {
    byId('meeting-agenda-save').disabled = saving || !agendaRichEditor;
    byId('meeting-agenda-cancel').disabled = saving;
    for (const control of byId('meeting-agenda-format').querySelectorAll('button')) control.disabled = saving;
    if (agendaRichEditor && !agendaRichEditor.isDestroyed) agendaRichEditor.setEditable(!saving);
  }

  function draftParticipants(meeting) {
    return (meeting && Array.isArray(meeting.participants) ? meeting.participants : [])
      .filter((person) => person && !person.is_self && typeof person.label === 'string' && person.label.trim())
      .map((person) => person.label);
  }

  // Opens the editor on the agenda, or on a starting text when the meeting has none; nothing is
  // written until Save, so Cancel leaves no agenda behind.
  function openMeetingAgenda() {
    const { key, meeting } = details();
    if (!key) return;
    agendaEditing = true;
    const serial = ++agendaEditorRequest;
    const wanted = () => agendaEditing && current(key, serial);
    destroyEditor();
    showEditor(false);
    for (const control of actionButtons()) control.hidden = true;
    setStatus(t('Loading…'));
    invoke('editable_agenda', { eventKey: key }).then(async (text) => {
      if (!wanted()) return;
      agendaExpected = typeof text === 'string' ? text : null;
      let start = agendaExpected;
      if (start === null) {
        const title = meeting && typeof meeting.title === 'string' ? meeting.title : null;
        start = await invoke('agenda_draft', { title, participants: draftParticipants(meeting) });
        if (!wanted()) return;
      }
      agendaMarkdown = typeof start === 'string' ? start : '';
      const summaryEditor = await app.loadPart('summaryEditor');
      if (!wanted()) return;
      agendaRichEditor = summaryEditor.createSummaryEditor({
        element: byId('meeting-agenda-source'),
        text: agendaMarkdown,
        label: t('Agenda'),
        references: false,
        onChange: (markdown) => { agendaMarkdown = markdown; },
      });
      app.savedSummary.fillSummaryEditorToolbar(byId('meeting-agenda-format'), agendaRichEditor, false);
      setSaving(false);
      showEditor(true);
      setStatus('');
      agendaRichEditor.commands.focus('start', { scrollIntoView: false });
    }).catch((error) => {
      if (!current(key, serial)) return;
      renderMeetingAgenda();
      setStatus(hostText(error));
    });
  }

  // A refused save (changed elsewhere, too large) keeps every edit in the editor.
  function saveMeetingAgenda() {
    const save = byId('meeting-agenda-save');
    const { key } = details();
    if (save.disabled || !agendaEditing || !agendaRichEditor || !key) return;
    const serial = agendaEditorRequest;
    setSaving(true);
    setStatus(t('Saving…'));
    invoke('save_agenda', { eventKey: key, text: agendaMarkdown, expected: agendaExpected }).then(() => {
      if (current(key, serial)) renderMeetingAgenda();
      refreshLiveAgenda();
    }, (error) => {
      if (!current(key, serial)) return;
      setStatus(hostText(error));
      setSaving(false);
    });
  }

  // Runs an import or a delete for the shown meeting, then reads the agenda again if it is still shown.
  function changeAgenda(command) {
    const { key } = details();
    if (!key || agendaBusy || agendaEditing) return;
    agendaBusy = true;
    for (const control of actionButtons()) control.disabled = true;
    setStatus('');
    invoke(command, { eventKey: key }).then((answer) => {
      agendaBusy = false;
      if (command === 'delete_agenda' || answer) refreshLiveAgenda();
      if (details().key === key && !agendaEditing) renderMeetingAgenda();
    }, (error) => {
      agendaBusy = false;
      if (details().key !== key || agendaEditing) return;
      showAgendaActions(agendaExists);
      setStatus(hostText(error));
    });
  }

  // Forgets the shown agenda and any editor: the dialog closed or moved to another meeting.
  function leave() {
    agendaEditing = false;
    agendaEditorRequest += 1;
    destroyEditor();
    showEditor(false);
    byId('meeting-agenda-view').replaceChildren();
    byId('meeting-agenda-empty').hidden = true;
    for (const control of actionButtons()) control.hidden = true;
    setStatus('');
  }

  function wire() {
    byId('meeting-agenda-edit').addEventListener('click', openMeetingAgenda);
    byId('meeting-agenda-import').addEventListener('click', () => changeAgenda('choose_agenda'));
    armedButton(() => `agenda:${details().key}`, byId('meeting-agenda-delete'), () => changeAgenda('delete_agenda'),
      { idle: t('Delete'), armed: t('Confirm'), idleTitle: t('Delete this agenda') });
    byId('meeting-agenda-save').addEventListener('click', saveMeetingAgenda);
    byId('meeting-agenda-cancel').addEventListener('click', () => {
      if (!byId('meeting-agenda-cancel').disabled) renderMeetingAgenda();
    });
    // Caught on the way down, so the editor never also takes the keys as a line break.
    byId('meeting-agenda-source').addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || !(event.metaKey || event.ctrlKey)) return;
      event.preventDefault();
      event.stopPropagation();
      saveMeetingAgenda();
    }, true);
  }

  app.define('meetingAgenda', {
    wire, renderMeetingAgenda, openMeetingAgenda, leave,
    editing: () => agendaEditing,
  });
})();
