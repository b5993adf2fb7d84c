// The settings card "Summary template" (the default template, automatic choice, Manage) and the dialog
// that lists every template and edits the user's own as Markdown. Built-in templates are never changed:
// editing one opens a copy, and saving that copy makes it the default where the built-in was. The host
// owns the catalogue and checks every template; the window converts, shows and forwards.
//
// Part of the main page's own script, split into files: it defines functions only, takes the page's
// helpers from CorvaluneApp, and adds its own part there as CorvaluneApp.summaryTemplates.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, t, el, button, withId, invoke, hostErrorText, reportCommandError, armedButton, textOf } = app;

  let summaryTemplates = null;
  let summaryTemplateEditing = null;
  let summaryTemplateReplacing = null;
  let richEditor = null;
  let saving = false;

  const markdown = () => app.summaryTemplateMarkdown;
  const saved = () => app.savedSummary;

  function loadSummaryTemplates(force) {
    if (summaryTemplates && !force) return Promise.resolve(summaryTemplates);
    return invoke('summary_templates').then((catalogue) => {
      summaryTemplates = catalogue;
      renderSummaryTemplateDefault();
      return catalogue;
    }, (error) => {
      console.error('[corvalune] Summary templates loading failed:', error);
      return null;
    });
  }

  function templatesOf(catalogue) {
    return catalogue && Array.isArray(catalogue.templates) ? catalogue.templates : [];
  }

  function summaryTemplateSectionsPreview(template) {
    return (Array.isArray(template.sections) ? template.sections : [])
      .map((section) => saved().summaryDisplayLine(`## ${textOf(section.heading)}`)).join(' · ');
  }

  // --- The card ---

  function buildCard() {
    const group = document.querySelector('.settings-group[data-group="summary-templates"]');
    if (!group || byId('summary-template-card')) return;
    const card = withId(el('section', null, 'card settings-card'), 'summary-template-card');
    // The settings' own line layout: the text on the left, its controls on the right, the ℹ beside the title.
    const head = el('div', null, 'setting-line');
    const headText = el('div', null, 'setting-text');
    const titleRow = el('div', null, 'title-row');
    const info = el('details', null, 'settings-info');
    const infoSummary = el('summary', 'ℹ');
    infoSummary.setAttribute('aria-label', t('About summary templates'));
    info.append(infoSummary, el('p', t('A template decides which sections a saved summary is sorted into (General: decisions, actions, open questions, what was discussed; Standup: done, next, blocked; a sales call: who, need, objections, next). A template chosen on a recording always wins and is remembered for later meetings with the same title. Otherwise, with Choose automatically on, the local model reads the recording when it ends and picks the template that fits, or the default when none does. The running summary uses the default while a recording is live. A summary already written keeps its template until it is rewritten.')));
    titleRow.append(el('h3', t('Summary template'), 'card-title'), info);
    headText.append(titleRow, el('p', t('Used for recordings nobody chose a template for.'), 'settings-copy'));
    const controls = el('div', null, 'setting-controls');
    const label = el('label', null, 'field-label');
    const select = withId(el('select'), 'summary-template-default');
    select.setAttribute('aria-label', t('Default summary template'));
    select.addEventListener('change', changeDefault);
    label.append(el('span', t('Default')), select);
    const manage = withId(button(t('Manage'), 'ghost'), 'summary-template-manage');
    manage.addEventListener('click', openManage);
    controls.append(label, manage);
    head.append(headText, controls);
    const automaticRow = el('div', null, 'setting-line');
    const automaticText = el('div', null, 'setting-text');
    const automaticTitle = el('label', t('Choose automatically'), 'setting-title');
    automaticTitle.htmlFor = 'summary-template-automatic';
    automaticText.append(automaticTitle,
      el('p', t('When a recording ends, the local model reads it and picks the template that fits. Off: the default above is always used.'), 'settings-copy'));
    const automatic = withId(el('input'), 'summary-template-automatic');
    automatic.type = 'checkbox';
    automatic.setAttribute('role', 'switch');
    automatic.addEventListener('change', changeAutomatic);
    const automaticSwitch = el('label', null, 'switch-control');
    automaticSwitch.append(automatic, el('span', null, 'switch-track'));
    automaticRow.append(automaticText, automaticSwitch);
    card.append(head, automaticRow);
    group.append(card);
    buildDialog();
  }

  function renderSummaryTemplateDefault() {
    const select = byId('summary-template-default');
    if (!select || !summaryTemplates) return;
    select.replaceChildren(...templatesOf(summaryTemplates).map((template) => {
      const option = el('option', `${saved().summaryTemplateName(template.name)} · ${saved().summaryTemplatePurpose(template.purpose)}`);
      option.value = template.id;
      return option;
    }));
    select.value = summaryTemplates.default_template;
    byId('summary-template-automatic').checked = summaryTemplates.automatic !== false;
  }

  function changeCatalogue(control, command, args, action) {
    control.disabled = true;
    return invoke(command, args).then((catalogue) => {
      summaryTemplates = catalogue;
    }, (error) => reportCommandError(action, error)).finally(() => {
      control.disabled = false;
      renderSummaryTemplateDefault();
      renderSummaryTemplateList();
    });
  }

  function changeDefault() {
    const select = byId('summary-template-default');
    if (!summaryTemplates || select.value === summaryTemplates.default_template) return;
    changeCatalogue(select, 'set_default_summary_template', { template: select.value }, 'Summary template');
  }

  function changeAutomatic() {
    const input = byId('summary-template-automatic');
    changeCatalogue(input, 'set_summary_template_automatic', { enabled: input.checked }, 'Summary template');
  }

  // --- The dialog ---

  function buildDialog() {
    if (byId('summary-template-dialog')) return;
    const dialog = withId(el('dialog'), 'summary-template-dialog');
    dialog.setAttribute('aria-labelledby', 'summary-template-dialog-title');
    const listView = withId(el('div'), 'summary-template-list-view');
    const list = withId(el('div', null, 'summary-template-list'), 'summary-template-list');
    list.setAttribute('role', 'list');
    const listActions = el('div', null, 'dialog-actions');
    const close = withId(button(t('Close'), 'ghost'), 'summary-template-close');
    close.addEventListener('click', () => dialog.close());
    const create = withId(button(t('New template'), 'primary-action'), 'summary-template-new');
    create.addEventListener('click', () => openSummaryTemplateEditor(null, false));
    listActions.append(close, create);
    listView.append(withId(el('h2', t('Summary templates'), 'dialog-title'), 'summary-template-dialog-title'),
      el('p', t('A template decides which sections a summary is sorted into. Editing a built-in template saves your own copy of it.'), 'dialog-hint'),
      list, listActions);

    const form = withId(el('form', null, 'summary-template-editor'), 'summary-template-editor');
    form.hidden = true;
    const tabs = el('div', null, 'summary-template-tabs');
    tabs.setAttribute('role', 'tablist');
    tabs.setAttribute('aria-label', t('Template editor view'));
    const write = withId(button(t('Write'), 'summary-template-tab'), 'summary-template-tab-write');
    const preview = withId(button(t('Preview'), 'summary-template-tab'), 'summary-template-tab-preview');
    for (const tab of [write, preview]) tab.setAttribute('role', 'tab');
    write.addEventListener('click', () => showSummaryTemplateTab(false));
    preview.addEventListener('click', () => showSummaryTemplateTab(true));
    tabs.append(write, preview);
    const richPanel = withId(el('div', null, 'summary-template-rich-panel'), 'summary-template-rich-panel');
    const toolbar = withId(el('div', null, 'summary-editor-toolbar'), 'summary-template-format');
    toolbar.setAttribute('role', 'toolbar');
    toolbar.setAttribute('aria-label', t('Formatting'));
    richPanel.append(toolbar, withId(el('div', null, 'rich-markdown-editor'), 'summary-template-rich'));
    const source = withId(el('textarea'), 'summary-template-source');
    source.hidden = true;
    source.setAttribute('aria-label', t('Template in Markdown'));
    const previewPanel = withId(el('div', null, 'summary-template-preview'), 'summary-template-preview');
    previewPanel.hidden = true;
    const error = withId(el('p', '', 'summary-template-error'), 'summary-template-error');
    error.setAttribute('role', 'alert');
    error.hidden = true;
    const formActions = el('div', null, 'dialog-actions');
    const cancel = withId(button(t('Cancel'), 'ghost'), 'summary-template-cancel');
    cancel.addEventListener('click', closeSummaryTemplateEditor);
    const save = withId(el('button', t('Save template'), 'primary-action'), 'summary-template-save');
    save.type = 'submit';
    formActions.append(cancel, save);
    form.append(withId(el('h2', '', 'dialog-title'), 'summary-template-editor-title'),
      withId(el('p', t('The built-in template stays as it is; your changes are saved as your own template.'), 'dialog-hint'), 'summary-template-editor-note'),
      tabs, richPanel, source, previewPanel,
      el('p', t('Use a title for the name, a quote for the purpose, and headings for two to six sections. Write each section’s instructions underneath.'), 'hit-time'),
      error, formActions);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      saveSummaryTemplateEditor();
    });
    dialog.addEventListener('close', closeSummaryTemplateEditor);
    dialog.append(listView, form);
    document.body.append(dialog);
  }

  function openManage() {
    const dialog = byId('summary-template-dialog');
    if (dialog.open) return Promise.resolve();
    return loadSummaryTemplates(true).then((catalogue) => {
      if (!catalogue) return;
      closeSummaryTemplateEditor();
      renderSummaryTemplateList();
      dialog.showModal();
    });
  }

  function renderSummaryTemplateList() {
    const list = byId('summary-template-list');
    if (!list || !summaryTemplates) return;
    list.replaceChildren(...templatesOf(summaryTemplates).map((template) => {
      const row = el('div', null, 'summary-template-row');
      row.setAttribute('role', 'listitem');
      const text = el('div', null, 'summary-template-row-text');
      text.append(el('strong', saved().summaryTemplateName(template.name), 'summary-template-row-name'),
        el('span', saved().summaryTemplatePurpose(template.purpose), 'summary-template-row-purpose'),
        el('span', summaryTemplateSectionsPreview(template), 'summary-template-row-sections'));
      const kind = el('span', template.custom ? t('Custom') : t('Built-in'), 'summary-template-row-kind');
      const edit = button(t('Edit'), 'ghost summary-template-row-edit');
      edit.addEventListener('click', () => openSummaryTemplateEditor(template, !template.custom));
      row.append(text, kind, edit);
      if (template.custom) {
        const duplicate = button(t('Duplicate'), 'ghost summary-template-row-duplicate');
        duplicate.addEventListener('click', () => openSummaryTemplateEditor(template, true));
        const remove = button(t('Delete'), 'ghost summary-template-row-delete');
        armedButton(`summary-template:${template.id}`, remove, () => invoke('delete_summary_template', { template: template.id })
          .then((catalogue) => {
            summaryTemplates = catalogue;
            renderSummaryTemplateDefault();
            renderSummaryTemplateList();
          }, (error) => reportCommandError('Delete template', error)));
        row.append(duplicate, remove);
      }
      return row;
    }));
  }

  // The editor's script loads on the first opening; the latest opening asked for is the one shown.
  let editorOpening = 0;
  function openSummaryTemplateEditor(template, duplicate) {
    if (app.summaryEditor) {
      showSummaryTemplateEditor(template, duplicate);
      return;
    }
    const opening = ++editorOpening;
    const show = () => {
      if (opening === editorOpening) showSummaryTemplateEditor(template, duplicate);
    };
    app.loadPart('summaryEditor').then(show, show);
  }

  function showSummaryTemplateEditor(template, duplicate) {
    const builtIn = Boolean(template) && !template.custom;
    summaryTemplateEditing = template && !duplicate ? template.id : null;
    summaryTemplateReplacing = builtIn ? template.id : null;
    byId('summary-template-editor-title').textContent = template && (!duplicate || builtIn) ? t('Edit template') : t('New template');
    byId('summary-template-editor-note').hidden = !summaryTemplateReplacing;
    let text = '';
    if (template) {
      const name = duplicate ? t('{name} copy', { name: saved().summaryTemplateName(template.name) }) : template.name;
      text = markdown().serialize({
        name,
        purpose: builtIn ? saved().summaryTemplatePurpose(template.purpose) : template.purpose,
        sections: (template.sections || []).map((section) => ({
          heading: builtIn ? saved().summaryDisplayLine(`## ${section.heading}`) : section.heading,
          rule: section.rule,
        })),
      });
    }
    const error = byId('summary-template-error');
    error.hidden = true;
    error.textContent = '';
    byId('summary-template-list-view').hidden = true;
    byId('summary-template-editor').hidden = false;
    const host = byId('summary-template-rich');
    if (richEditor && !richEditor.isDestroyed) richEditor.destroy();
    host.replaceChildren();
    const source = byId('summary-template-source');
    source.value = text;
    richEditor = app.summaryEditor.createSummaryEditor({
      element: host, text, label: t('Template in Markdown'), references: false,
      onChange: (value) => { source.value = value; },
    });
    saved().fillSummaryEditorToolbar(byId('summary-template-format'), richEditor, true);
    showSummaryTemplateTab(false);
    richEditor.commands.focus('start', { scrollIntoView: false });
  }

  function closeSummaryTemplateEditor() {
    editorOpening += 1;  // an opening still loading the editor is not shown
    if (richEditor && !richEditor.isDestroyed) richEditor.destroy();
    richEditor = null;
    const form = byId('summary-template-editor');
    if (form) form.hidden = true;
    const listView = byId('summary-template-list-view');
    if (listView) listView.hidden = false;
    summaryTemplateEditing = null;
    summaryTemplateReplacing = null;
  }

  function showSummaryTemplateTab(preview) {
    byId('summary-template-rich-panel').hidden = preview;
    byId('summary-template-preview').hidden = !preview;
    byId('summary-template-tab-write').setAttribute('aria-selected', preview ? 'false' : 'true');
    byId('summary-template-tab-preview').setAttribute('aria-selected', preview ? 'true' : 'false');
    if (preview) renderSummaryTemplatePreview();
  }

  function renderSummaryTemplatePreview() {
    const parsed = markdown().parse(byId('summary-template-source').value);
    const host = byId('summary-template-preview');
    const name = parsed.name
      ? el('h3', parsed.name, 'summary-template-preview-name')
      : el('h3', t('A template needs a name.'), 'summary-template-preview-name missing');
    host.replaceChildren(name);
    if (parsed.purpose) host.append(el('p', parsed.purpose, 'summary-template-preview-meta'));
    for (const section of parsed.sections) {
      host.append(el('h4', section.heading, 'summary-template-preview-heading'), section.rule
        ? el('p', section.rule, 'summary-template-preview-rule')
        : el('p', t('Say what belongs under {heading}.', { heading: section.heading }), 'summary-template-preview-rule missing'));
    }
  }

  function saveSummaryTemplateEditor() {
    if (saving) return Promise.resolve();
    const parsed = markdown().parse(byId('summary-template-source').value);
    const replacing = summaryTemplateReplacing;
    const sent = { id: summaryTemplateEditing, name: parsed.name, purpose: parsed.purpose, sections: parsed.sections };
    const save = byId('summary-template-save');
    saving = true;
    save.disabled = true;
    if (richEditor) richEditor.setEditable(false);
    const before = new Set(templatesOf(summaryTemplates).map((template) => template.id));
    return invoke('save_summary_template', { template: sent }).then((catalogue) => {
      summaryTemplates = catalogue;
      const created = templatesOf(catalogue).find((template) => template.custom && !before.has(template.id));
      if (replacing && created && catalogue.default_template === replacing) {
        return invoke('set_default_summary_template', { template: created.id }).then((next) => {
          summaryTemplates = next;
        });
      }
      return undefined;
    }).then(() => {
      renderSummaryTemplateDefault();
      renderSummaryTemplateList();
      closeSummaryTemplateEditor();
    }, (error) => {
      const line = byId('summary-template-error');
      line.textContent = hostErrorText(error);
      line.hidden = false;
      showSummaryTemplateTab(false);
    }).finally(() => {
      saving = false;
      save.disabled = false;
      if (richEditor && !richEditor.isDestroyed) richEditor.setEditable(true);
    });
  }

  function start() {
    buildCard();
    return loadSummaryTemplates(false);
  }

  app.define('summaryTemplates', {
    start, loadSummaryTemplates, renderSummaryTemplateDefault, renderSummaryTemplateList, renderSummaryTemplatePreview,
    showSummaryTemplateTab, openSummaryTemplateEditor, closeSummaryTemplateEditor, saveSummaryTemplateEditor,
    summaryTemplateSectionsPreview, openManage,
  });
})();
