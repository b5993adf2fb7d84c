// The fold "Automatic start and reports" of a saved, unchanged workflow in the builder: when runs of it
// start without the user (an intent found in a meeting, each completed meeting, or a recurring report),
// with the filters that choose the meetings. The application's scheduler runs the automations; this
// fold only reads and saves the definition's automation record.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { el, button, t, hostErrorText, invoke, asList, dateTimeFieldValue } = app;

  const DAY = 86400;

  function defaults(definition) {
    return {
      workflow_id: definition.id,
      revision: 0,
      enabled: false,
      mode: 'manual',
      intent_rule: '',
      intent_condition: '',
      label_filter: '',
      meeting_scope: 'new',
      title_filter: '',
      interval_hours: 24,
      next_due: Math.floor(Date.now() / 1000) + DAY,
    };
  }

  function field(labelText, control) {
    const label = el('label', null, 'wf-field');
    label.append(el('span', labelText), control);
    return label;
  }

  function select(options, value) {
    const list = el('select');
    for (const [optionValue, text] of options) {
      const option = el('option', text);
      option.value = String(optionValue);
      list.append(option);
    }
    list.value = String(value);
    return list;
  }

  function renderTrigger(parent, definition) {
    const fold = el('details', null, 'wf-trigger');
    fold.append(el('summary', t('Automatic start and reports')));
    const status = el('p', '', 'card-status');
    status.setAttribute('role', 'status');
    parent.append(fold);

    invoke('workflow_automations').then((list) => {
      if (!fold.isConnected) return;
      const found = asList(list).find((entry) => Number(entry.workflow_id) === Number(definition.id));
      const record = Object.assign(defaults(definition), found || {});
      fill(fold, status, record, definition);
    }).catch((error) => {
      if (!fold.isConnected) return;
      status.textContent = hostErrorText(error);
      fold.append(status);
    });
  }

  function fill(fold, status, record, definition) {
    const enabled = el('input');
    enabled.type = 'checkbox';
    enabled.checked = Boolean(record.enabled);
    const enabledField = el('label', null, 'wf-field wf-check');
    enabledField.append(enabled, el('span', t('Run automatically')));

    const mode = select([
      ['manual', t('Run manually')], ['intent', t('An intent is detected')],
      ['meeting', t('A meeting is completed')], ['schedule', t('On a schedule')],
    ], record.mode);
    const condition = el('textarea');
    condition.maxLength = 600;
    condition.placeholder = t('Example: a customer requests a refund. Ignore hypothetical examples.');
    condition.value = record.intent_condition || '';
    const label = el('input');
    label.maxLength = 80;
    label.value = record.label_filter || '';
    const labels = el('datalist');
    labels.id = `wf-labels-${definition.id}`;
    label.setAttribute('list', labels.id);
    invoke('session_label_counts').then((counts) => {
      for (const entry of asList(counts)) {
        const option = el('option');
        option.value = entry.label;
        labels.append(option);
      }
    }).catch(() => {});
    const scope = select([['new', t('New meetings only')], ['all', t('All matching meetings')]], record.meeting_scope);
    const title = el('input');
    title.maxLength = 200;
    title.value = record.title_filter || '';
    const interval = select([[1, t('Every hour')], [24, t('Every 24 hours')], [168, t('Every 7 days')]], record.interval_hours);
    const due = el('input');
    due.type = 'datetime-local';
    due.value = dateTimeFieldValue(record.next_due * 1000);
    const note = el('p', '', 'wf-muted');

    const conditionField = field(t('What should start this workflow?'), condition);
    const labelField = field(t('Meeting label (empty means any label)'), label);
    const scopeField = field(t('Meetings to process'), scope);
    const titleField = field(t('Meeting title contains (empty means all meetings)'), title);
    const intervalField = field(t('Report frequency'), interval);
    const dueField = field(t('Next report'), due);

    function applyVisibility() {
      const chosen = mode.value;
      conditionField.hidden = chosen !== 'intent';
      enabledField.hidden = chosen === 'manual';
      labelField.hidden = chosen === 'manual';
      titleField.hidden = chosen === 'manual';
      const schedule = chosen === 'schedule';
      scopeField.hidden = !schedule;
      intervalField.hidden = !schedule;
      dueField.hidden = !schedule;
      note.hidden = !schedule;
      note.textContent = scope.value === 'all'
        ? t('Schedules run while Corvalune is open and catch up when reopened. All matching meetings are processed again each period, in reports of up to 50 meetings.')
        : t('Reports cover new matching meetings after enabling. Applying a label later does not reprocess an older meeting.');
    }
    mode.addEventListener('change', applyVisibility);
    scope.addEventListener('change', applyVisibility);

    const save = button(t('Save automatic start'), 'primary');
    save.addEventListener('click', () => {
      save.disabled = true;
      const dueSeconds = Math.floor(new Date(due.value).getTime() / 1000);
      const automation = Object.assign({}, record, {
        enabled: enabled.checked && mode.value !== 'manual',
        mode: mode.value,
        intent_rule: '',
        intent_condition: condition.value,
        label_filter: label.value,
        meeting_scope: scope.value,
        title_filter: title.value,
        interval_hours: Number(interval.value),
        next_due: Number.isFinite(dueSeconds) ? dueSeconds : record.next_due,
      });
      invoke('workflow_automation_save', { automation, definitionRevision: definition.revision })
        .then(() => {
          Object.assign(record, automation, { revision: record.revision + 1 });
          status.textContent = t('Automatic start saved.');
        })
        .catch((error) => { status.textContent = hostErrorText(error); })
        .finally(() => { save.disabled = false; });
    });

    fold.append(enabledField, field(t('Start when'), mode), conditionField, labelField, labels, scopeField, titleField,
      intervalField, dueField, note,
      el('p', t('Saving publishes this saved recipe for future runs. Manual runs remain available for any completed meeting.'), 'wf-muted'),
      save, status);
    applyVisibility();
  }

  app.define('workflowAutomation', { renderTrigger });
})();
