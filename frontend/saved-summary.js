// The Summary panel of an opened meeting: the head (template chip and menu, where the template came
// from, the writing state, Regenerate, Undo), the body (sections in the template's order, transcript
// references turned into openable chips, speakers set apart) and the Markdown editor that changes it.
// Everything comes from the saved-summary view the host answers; the only state of the window's own is
// an unsaved editor draft per meeting, which survives leaving and reopening the meeting.
//
// Part of the main page's own script, split into files: it defines functions only, takes the page's
// helpers from CorvaluneApp, and adds its own part there as CorvaluneApp.savedSummary.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, t, el, button, invoke, listen, translateHostText, hostErrorText, reportCommandError, commandError, state, tabActive, hasOwn, textOf } = app;

  const REFERENCE = /\[#\d+(?:,\s*#\d+)*\]/g;
  const REFERENCE_WITH_SPACE = /\s*\[#\d+(?:,\s*#\d+)*\]/g;
  const SOURCE_KEY = /\[(S\d+)\]/g;
  const HEADING_LINE = /^#{1,6}\s+(.*)$/;
  const MAX_CHIPS = 3;
  // The host's refusal of a recording with too few words: neither Settings nor a retry changes it.

  // Section headings, built-in template names and purposes arrive in English; shown in the interface
  // language, anything else unchanged.
  const SECTION_LABELS = () => ({
    'Decisions': t('Decisions'), 'Actions': t('Actions'), 'Open questions': t('Open questions'),
    'Discussed': t('Discussed'), 'Done': t('Done'), 'Next': t('Next'), 'Blocked': t('Blocked'), 'Topics': t('Topics'),
    'Agreed': t('Agreed'), 'Follow-ups': t('Follow-ups'), 'Who': t('Who'), 'Need': t('Need'),
    'Objections': t('Objections'), 'Claims': t('Claims'), 'Evidence': t('Evidence'), 'Concerns': t('Concerns'),
    'Went well': t('Went well'), 'Did not go well': t('Did not go well'), 'Key points': t('Key points'),
    'Definitions': t('Definitions'),
  });
  const TEMPLATE_NAMES = () => ({
    'General': t('General'), 'Standup': t('Standup'), '1:1': t('1:1'), 'Sales call': t('Sales call'),
    'Interview': t('Interview'), 'Retro or planning': t('Retro or planning'), 'Lecture': t('Lecture'),
  });
  const TEMPLATE_PURPOSES = () => ({
    'decisions, actions, questions': t('decisions, actions, questions'), 'done, next, blocked': t('done, next, blocked'),
    'topics, agreed, follow-ups': t('topics, agreed, follow-ups'),
    'who, need, objections, next': t('who, need, objections, next'),
    'claims, evidence, concerns': t('claims, evidence, concerns'),
    'went well, did not, actions': t('went well, did not, actions'),
    'key points, definitions': t('key points, definitions'),
    // The built-in templates' purposes as the host sends them.
    'Any meeting without a clear format': t('Any meeting without a clear format'),
    "A team's daily round": t("A team's daily round"),
    'A manager and a report, one to one': t('A manager and a report, one to one'),
    'A call with a customer or prospect': t('A call with a customer or prospect'),
    'A job interview with a candidate': t('A job interview with a candidate'),
    'Looking back at a period, or planning': t('Looking back at a period, or planning'),
    'A talk, class or presentation': t('A talk, class or presentation'),
  });

  // The meeting's unsaved editor drafts: id -> {text, revision, draftId, sources, saving, changed}.
  const meetingSummaryDrafts = new Map();
  // The open meeting's panel: {id, view, rows}.
  let open = null;
  // A meeting whose summary changed while its page was loading.
  let refreshWhenShown = null;
  // The newest summary view of each meeting the host answered or told of: a read begun before a change
  // and answered after it, or a change's own reply that comes after the push of the regeneration it
  // started, gives way to it.
  const summaries = app.newestStates();
  let editor = null;

  const transcriptView = () => app.transcriptView;

  // --- Tables ---

  // A proposal's cards once it was applied or declined: the chat turn that offered it says what became of
  // it at once (as it reads when the chat is read again), and a card elsewhere goes.
  function settleDraftCards(draftId, outcome) {
    for (const card of document.querySelectorAll(`[data-draft-id="${draftId}"]`)) {
      if (card.closest('.meeting-edit-status')) card.replaceWith(el('p', outcome));
      else card.remove();
    }
  }

  function summarySectionLabels() {
    return Object.keys(SECTION_LABELS());
  }
  function translated(table, value) {
    return hasOwn(table, value) ? table[value] : value;
  }
  // "A, B, or C" in the window's language.
  function eitherOf(names) {
    try {
      return new Intl.ListFormat(app.dateLocale(), { type: 'disjunction' }).format(names);
    } catch (error) {
      return names.join(', ');
    }
  }

  function sectionName(name) {
    return translated(SECTION_LABELS(), name);
  }
  function summaryTemplateName(name) {
    return translated(TEMPLATE_NAMES(), textOf(name));
  }
  function summaryTemplatePurpose(purpose) {
    return translated(TEMPLATE_PURPOSES(), textOf(purpose));
  }
  function summaryTemplateOriginLabel(origin) {
    if (origin === 'invitation') return t('from the invitation');
    if (origin === 'detected') return t('guessed from the meeting');
    if (origin === 'series') return t('from an earlier recording');
    return '';
  }

  function withoutSummaryReferences(text) {
    return textOf(text).replace(REFERENCE_WITH_SPACE, '');
  }

  function summaryDisplayLine(line) {
    const trimmed = textOf(line).trim();
    const heading = /^#{1,6} (.*)$/.exec(trimmed);
    if (heading) return sectionName(heading[1].trim());
    return trimmed.replace(REFERENCE_WITH_SPACE, '').trim();
  }

  function renderMarkdown(host, text) {
    return app.liveAssistance.renderMarkdown(host, text);
  }

  // --- References ---

  function rowAt(rows, ms) {
    for (const row of rows || []) {
      if (row && row.start_ms <= ms && row.end_ms >= ms) return row;
    }
    return null;
  }

  function speakerOf(row) {
    return app.paragraphs ? app.paragraphs.sourceSpeakerName(row.source, row.speaker) : textOf(row.speaker);
  }

  function removePreviews() {
    for (const preview of document.querySelectorAll('#history .meeting-source-preview')) preview.remove();
  }

  function previewMeetingSource(row, ms, trigger) {
    removePreviews();
    const preview = el('aside', null, 'meeting-source-preview');
    preview.setAttribute('aria-label', t('Source passage'));
    const close = button('×', 'icon-button');
    close.title = t('Close');
    close.setAttribute('aria-label', t('Close'));
    close.addEventListener('click', () => {
      preview.remove();
      trigger.focus();
    });
    const quote = el('blockquote');
    const link = el('a', textOf(row.text));
    link.href = '#meeting-panel-transcript';
    link.title = t('Open in transcript');
    link.addEventListener('click', (event) => {
      event.preventDefault();
      transcriptView().revealTranscriptRow(ms);
    });
    quote.append(link);
    preview.append(el('strong', speakerOf(row)), close, quote);
    const item = trigger.closest('li');
    if (item) item.append(preview);
    else (trigger.closest('p') || trigger).after(preview);
    link.focus();
  }

  function bindSummaryReferences(host, rows) {
    const walker = document.createTreeWalker(host, NodeFilter.SHOW_TEXT);
    const nodes = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      REFERENCE.lastIndex = 0;
      if (REFERENCE.test(node.nodeValue)) nodes.push(node);
    }
    for (const node of nodes) {
      const text = node.nodeValue;
      const parts = [];
      let at = 0;
      REFERENCE.lastIndex = 0;
      for (let match = REFERENCE.exec(text); match; match = REFERENCE.exec(text)) {
        const before = text.slice(at, match.index).replace(/\s+$/, '');
        at = match.index + match[0].length;
        const chips = [];
        for (const number of match[0].match(/\d+/g)) {
          const ms = Number(number);
          const row = rowAt(rows, ms);
          if (!row || typeof row.ts !== 'number' || !Number.isFinite(row.ts)) continue;
          const chip = button(`${speakerOf(row)} · ${app.elapsedText(ms)}`, 'summary-ref');
          chip.title = t('Open this passage');
          chip.addEventListener('click', () => previewMeetingSource(row, ms, chip));
          chips.push(chip);
        }
        if (before) parts.push(document.createTextNode(chips.length ? `${before} ` : before));
        parts.push(...chips.slice(0, MAX_CHIPS));
        if (chips.length > MAX_CHIPS) {
          const hidden = chips.slice(MAX_CHIPS);
          const more = button(`+${hidden.length}`, 'summary-ref-more');
          more.title = t('{count} more passages', { count: hidden.length });
          more.addEventListener('click', () => more.replaceWith(...hidden));
          parts.push(more);
        }
      }
      const rest = text.slice(at);
      if (rest) parts.push(document.createTextNode(rest));
      node.replaceWith(...parts);
    }
  }

  function markSummarySpeakers(host) {
    for (const item of host.querySelectorAll('li')) {
      const first = item.firstChild;
      if (!first || first.nodeType !== Node.TEXT_NODE) continue;
      const match = /^([^:.!?\n]{1,48}):\s+([\s\S]*)$/.exec(first.nodeValue);
      if (!match) continue;
      const who = el('span', match[1], 'summary-who');
      first.nodeValue = ` ${match[2]}`;
      item.insertBefore(who, first);
    }
  }

  function meetingDraftSources(sources) {
    const details = el('details', null, 'meeting-context');
    details.append(el('summary', t('Source excerpts')));
    for (const source of Array.isArray(sources) ? sources : []) {
      const row = el('div', null, 'meeting-context-source');
      row.append(el('strong', `[${textOf(source.key)}] ${textOf(source.name)}`));
      if (typeof source.start_ms === 'number') {
        const reveal = button(textOf(source.text), 'discover-evidence-row');
        reveal.title = t('Open in transcript');
        reveal.addEventListener('click', () => transcriptView().revealTranscriptRow(source.start_ms));
        row.append(reveal);
      } else {
        row.append(el('blockquote', textOf(source.text)));
      }
      details.append(row);
    }
    return details;
  }

  // --- The panel ---

  function queued(view) {
    const llm = app.localAi && app.localAi.providerState ? app.localAi.providerState() : null;
    return Boolean(view && view.scheduled) && !(llm && llm.provider === 'off');
  }

  // Recordings whose failed summary the person asked for again in this page.
  const retriedSummaries = new Set();

  function redrawFrom(id, view) {
    if (state.openSession !== id || !open) return;
    renderSavedSessionSummary(view, null, open.rows);
  }

  function closeSummaryTemplateMenus(except) {
    for (const menu of document.querySelectorAll('.summary-template-menu')) {
      if (except && except.contains(menu)) continue;
      menu.hidden = true;
      const chip = menu.parentElement && menu.parentElement.querySelector('.summary-template-chip');
      if (chip) chip.setAttribute('aria-expanded', 'false');
    }
  }

  function templatePicker(id, view) {
    const picker = el('div', null, 'summary-template-picker');
    const name = summaryTemplateName(view.template_name);
    const chip = button(null, 'summary-template-chip');
    chip.append(el('span', name), el('span', ' ▾', 'summary-template-mark'));
    chip.title = t('Change the summary template');
    chip.setAttribute('aria-label', t('Summary template: {name}', { name }));
    chip.setAttribute('aria-haspopup', 'menu');
    chip.setAttribute('aria-expanded', 'false');
    const menu = el('div', null, 'summary-template-menu');
    menu.setAttribute('role', 'menu');
    menu.hidden = true;
    chip.addEventListener('click', () => {
      if (!menu.hidden) {
        closeSummaryTemplateMenus();
        return;
      }
      app.summaryTemplates.loadSummaryTemplates(false).then((catalogue) => {
        if (!catalogue) return;
        closeSummaryTemplateMenus(picker);
        menu.replaceChildren();
        let current = null;
        for (const template of catalogue.templates) {
          const item = button(null, 'summary-template-item');
          item.setAttribute('role', 'menuitemradio');
          const active = template.id === view.template;
          item.classList.toggle('active', active);
          item.setAttribute('aria-checked', active ? 'true' : 'false');
          item.append(el('span', summaryTemplateName(template.name)), el('span', summaryTemplatePurpose(template.purpose), 'purpose'));
          item.addEventListener('click', () => {
            closeSummaryTemplateMenus();
            if (active) return;
            invoke('set_saved_summary_template', { sessionId: id, template: template.id })
              .then((reply) => redrawFrom(id, reply), commandError('Summary template'));
          });
          if (active) current = item;
          menu.append(item);
        }
        menu.hidden = false;
        chip.setAttribute('aria-expanded', 'true');
        if (current) current.focus();
      });
    });
    picker.append(chip, menu);
    return picker;
  }

  function savedSummaryHead(id, view, showError = true) {
    const head = el('div', null, 'saved-session-summary-head');
    head.append(el('h3', t('Summary'), 'saved-session-summary-title'));
    if (view.edited) return head;
    head.append(templatePicker(id, view));
    const origin = summaryTemplateOriginLabel(view.origin);
    if (origin) head.append(el('span', origin, 'summary-template-origin'));
    head.append(el('span', null, 'summary-head-spacer'));
    const hasText = Boolean(textOf(view.text).trim());
    const status = (text, className) => {
      const line = el('span', text, className || 'summary-template-status');
      line.setAttribute('role', 'status');
      return line;
    };
    if (view.regenerating) {
      head.append(status(hasText ? t('Rewriting…') : t('Writing…')));
      return head;
    }
    if (queued(view) && !hasText) {
      head.append(status(t('Queued…')));
      return head;
    }
    if (view.stale) {
      const regenerate = button(t('Regenerate'), 'ghost summary-regenerate');
      regenerate.title = t('Rewrite the summary with the template now chosen');
      regenerate.addEventListener('click', () => {
        regenerate.disabled = true;
        invoke('regenerate_saved_summary', { sessionId: id }).then((reply) => redrawFrom(id, reply), (error) => {
          regenerate.disabled = false;
          reportCommandError('Regenerate summary', error);
        });
      });
      head.append(regenerate);
    }
    if (showError && textOf(view.error)) head.append(status(translateHostText(view.error), 'summary-template-status error'));
    return head;
  }

  function savedSummaryBody(view, rows) {
    const body = el('div', null, 'saved-session-summary-body');
    const scratch = renderMarkdown(el('div'), view.text);
    if (view.edited) {
      body.append(...Array.from(scratch.childNodes));
      bindSummaryReferences(body, rows);
      bindMeetingContextReferences(body, view.edit_sources);
      body.append(meetingDraftSources(view.edit_sources));
      return body;
    }
    const lead = [];
    const groups = new Map();
    let group = null;
    for (const node of Array.from(scratch.childNodes)) {
      const isHeading = node.nodeType === Node.ELEMENT_NODE && /^H[1-6]$/.test(node.tagName);
      if (isHeading) {
        const name = node.textContent.trim();
        if (!groups.has(name)) groups.set(name, []);
        group = groups.get(name);
      } else if (group) {
        group.push(node);
      } else {
        lead.push(node);
      }
    }
    body.append(...lead);
    const sectionHeading = (name) => el('h4', name, 'md-heading summary-section');
    const unfilled = [];
    const sections = Array.isArray(view.sections) ? view.sections : [];
    for (const name of sections) {
      const nodes = groups.get(name);
      if (nodes && nodes.length) body.append(sectionHeading(sectionName(name)), ...nodes);
      else unfilled.push(sectionName(name));
    }
    for (const [name, nodes] of groups) {
      if (sections.includes(name) || !nodes.length) continue;
      body.append(sectionHeading(sectionName(name)), ...nodes);
    }
    if (unfilled.length) body.append(el('div', t('Nothing was noted under {sections}.', { sections: eitherOf(unfilled) }), 'summary-nothing-said'));
    bindSummaryReferences(body, rows);
    markSummarySpeakers(body);
    return body;
  }

  function bindMeetingContextReferences(host, sources) {
    const list = Array.isArray(sources) ? sources : [];
    const walker = document.createTreeWalker(host, NodeFilter.SHOW_TEXT);
    const nodes = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (/\[S\d+\]/.test(node.nodeValue)) nodes.push(node);
    }
    for (const node of nodes) {
      const text = node.nodeValue;
      const parts = [];
      let at = 0;
      SOURCE_KEY.lastIndex = 0;
      for (let match = SOURCE_KEY.exec(text); match; match = SOURCE_KEY.exec(text)) {
        const source = list.find((entry) => entry && entry.key === match[1]);
        if (!source) continue;
        parts.push(document.createTextNode(text.slice(at, match.index)));
        at = match.index + match[0].length;
        const chip = button(textOf(source.name), 'summary-ref');
        chip.title = textOf(source.name);
        parts.push(chip);
      }
      parts.push(document.createTextNode(text.slice(at)));
      node.replaceWith(...parts);
    }
  }

  // `answered` is the view a read or change answered, or the newer one of the meeting already shown.
  function renderSavedSessionSummary(answered, backbar, rows) {
    const panel = byId('meeting-panel-summary');
    if (!panel) return;
    const id = state.openSession;
    const summary = summaries.newest(answered, id);
    if (meetingSummaryDrafts.has(id) && byId('meeting-summary-editor')) return;
    open = { id, view: summary && typeof summary === 'object' ? summary : null, rows: Array.isArray(rows) ? rows : [] };
    if (refreshWhenShown === id) {
      refreshWhenShown = null;
      window.setTimeout(() => onRecordingSummary({ payload: id }), 0);
    }
    const view = open.view;
    if (view && textOf(view.title).trim() && app.transcriptView) app.transcriptView.showTitle(id, view.title);
    for (const previous of panel.querySelectorAll('section.saved-session-summary')) previous.remove();
    const section = el('section', null, 'saved-session-summary');
    const hasText = Boolean(view && textOf(view.text).trim());
    let content = null;
    if (view && !hasText && (view.regenerating || queued(view)) && !textOf(view.error)) {
      section.append(savedSummaryHead(id, view));
      content = el('p', view.regenerating
        ? t('Corvalune is writing the summary from the transcript. This usually takes a minute or two.')
        : t('A summary will be written automatically once the recording is indexed. This usually takes a minute or two.'),
      'summary-writing');
      content.setAttribute('role', 'status');
      section.append(content);
    } else if (view && !hasText && !view.regenerating && textOf(view.error)) {
      // No summary, and the last attempt failed or no model can write one: say why and what to do.
      section.append(savedSummaryHead(id, view, false));
      content = el('p', translateHostText(view.error), 'summary-failed');
      content.setAttribute('role', 'status');
      section.append(content);
      const actions = el('div', null, 'meeting-edit-actions');
      const setup = button(t('Set up Local AI'), 'ghost summary-setup-model');
      setup.addEventListener('click', () => {
        app.setSettingsGroup('local-ai');
        app.switchTab('settings');
      });
      // A retry that meets the same reason redraws the same words: say that it was tried.
      if (retriedSummaries.has(id)) {
        const again = el('p', t('Tried again just now: the reason above still stands.'), 'summary-retried');
        again.setAttribute('role', 'status');
        section.append(again);
      }
      const retry = button(t('Prepare summary'), 'ghost summary-prepare');
      retry.addEventListener('click', () => {
        retriedSummaries.add(id);
        retry.disabled = true;
        invoke('regenerate_saved_summary', { sessionId: id }).then((reply) => redrawFrom(id, reply), (error) => {
          retry.disabled = false;
          reportCommandError('Summary', error);
        });
      });
      // A recording too short to summarize stays so with any model and on every retry.
      if (!view.error_lasts) actions.append(setup, retry);
      section.append(actions);
    } else if (view && (hasText || view.regenerating || textOf(view.error))) {
      section.append(savedSummaryHead(id, view));
      content = savedSummaryBody(view, open.rows);
      section.append(content);
    } else {
      section.append(el('p', t('No summary is available yet. You can read the transcript or prepare a summary.'), 'summary-empty'));
      const prepare = button(t('Prepare summary'), 'ghost summary-prepare');
      prepare.addEventListener('click', () => {
        prepare.disabled = true;
        invoke('regenerate_saved_summary', { sessionId: id }).then((reply) => redrawFrom(id, reply), (error) => {
          prepare.disabled = false;
          reportCommandError('Summary', error);
        });
      });
      section.append(prepare);
    }
    panel.prepend(section);
    const edit = document.querySelector('.meeting-edit-summary');
    if (edit) edit.disabled = !hasText;
    if (content) {
      content.classList.add('summary-editable-body');
      content.addEventListener('click', (event) => {
        if (!hasText || event.target.closest('button, a, .meeting-source-preview, details')) return;
        const selection = window.getSelection();
        if (selection && String(selection)) return;
        editMeetingSummary(view, open.rows);
      });
    }
    if (view && view.edited) {
      const actions = el('div', null, 'meeting-edit-actions');
      const undo = button(t('Undo last edit'), 'ghost summary-undo');
      undo.addEventListener('click', () => {
        undo.disabled = true;
        invoke('undo_meeting_summary', { sessionId: id, expectedRevision: view.revision })
          .then((reply) => redrawFrom(id, reply), (error) => {
            undo.disabled = false;
            reportCommandError('Summary', error);
          });
      });
      actions.append(el('span', t('Edited by you'), 'hit-time'), undo);
      (section.querySelector('.saved-session-summary-head') || section).append(actions);
    }
    if (meetingSummaryDrafts.has(id)) editMeetingSummary(view, open.rows);
  }

  // --- The editor ---

  function fillSummaryEditorToolbar(toolbar, instance, template) {
    const entries = [];
    if (template) {
      entries.push([t('Name'), 'H1', (c) => c.toggleHeading({ level: 1 }), ['heading', { level: 1 }]]);
      entries.push([t('Purpose'), '❞', (c) => c.toggleBlockquote(), ['blockquote']]);
    }
    entries.push([t('Bold'), 'B', (c) => c.toggleBold(), ['bold']], [t('Italic'), 'I', (c) => c.toggleItalic(), ['italic']],
      [t('Heading'), 'H', (c) => c.toggleHeading({ level: 2 }), ['heading', { level: 2 }]],
      [t('Bullet list'), '•', (c) => c.toggleBulletList(), ['bulletList']],
      [t('Numbered list'), '1.', (c) => c.toggleOrderedList(), ['orderedList']],
      [t('Undo'), '↶', (c) => c.undo(), null], [t('Redo'), '↷', (c) => c.redo(), null]);
    toolbar.replaceChildren();
    const pressed = [];
    for (const [name, glyph, command, active] of entries) {
      const control = button(glyph, 'summary-editor-button');
      control.title = name;
      control.setAttribute('aria-label', name);
      control.addEventListener('mousedown', (event) => event.preventDefault());
      control.addEventListener('click', () => command(instance.chain().focus()).run());
      if (active) pressed.push([control, active]);
      toolbar.append(control);
    }
    const refresh = () => {
      for (const [control, active] of pressed) control.setAttribute('aria-pressed', instance.isActive(...active) ? 'true' : 'false');
    };
    instance.on('transaction', refresh);
    refresh();
  }

  // The editor's script loads on the first edit; a meeting closed meanwhile opens no editor. A script that
  // did not load leaves the editor to say it could not open.
  function editMeetingSummary(summary, rows, proposed, draftId, proposedSources) {
    const open = () => openMeetingSummaryEditor(summary, rows, proposed, draftId, proposedSources);
    if (app.summaryEditor) {
      open();
      return;
    }
    const id = state.openSession;
    const openIfStillShown = () => {
      if (state.openSession === id) open();
    };
    app.loadPart('summaryEditor').then(openIfStillShown, openIfStillShown);
  }

  function openMeetingSummaryEditor(summary, rows, proposed, draftId, proposedSources) {
    const panel = byId('meeting-panel-summary');
    const section = panel ? panel.querySelector('section.saved-session-summary') : null;
    if (!section) return;
    const id = state.openSession;
    const view = summary && typeof summary === 'object' ? summary : {};
    // Without rows of its own the editor names sources from the open meeting's displayed rows.
    if (!Array.isArray(rows)) rows = open && open.id === id && Array.isArray(open.rows) ? open.rows : [];
    let draft = meetingSummaryDrafts.get(id);
    if (!draft) {
      draft = { text: typeof proposed === 'string' ? proposed : textOf(view.text), revision: view.revision, saving: false, changed: false };
      meetingSummaryDrafts.set(id, draft);
    }
    if (Number.isSafeInteger(draftId)) {
      draft.text = typeof proposed === 'string' ? proposed : draft.text;
      draft.draftId = draftId;
      draft.sources = Array.isArray(proposedSources) ? proposedSources : [];
    }
    const applying = Number.isSafeInteger(draft.draftId);
    if (editor && !editor.isDestroyed) editor.destroy();
    editor = null;
    const label = el('label', applying ? t('Proposed summary') : t('Edit summary'), 'summary-editor-label');
    label.htmlFor = 'meeting-summary-editor';
    const toolbar = el('div', null, 'summary-editor-toolbar');
    toolbar.setAttribute('role', 'toolbar');
    toolbar.setAttribute('aria-label', t('Formatting'));
    const host = el('div', null, 'rich-markdown-editor');
    host.id = 'meeting-summary-editor';
    const side = el('aside', null, 'summary-editor-source');
    side.hidden = true;
    const actions = el('div', null, 'meeting-edit-actions');
    const save = button(applying ? t('Apply changes') : t('Save summary'), 'primary-action summary-save');
    const cancel = button(applying ? t('Keep current') : t('Cancel'), 'ghost summary-cancel');
    actions.append(save, cancel);
    const status = el('p', '', 'hit-time summary-editor-status');
    status.setAttribute('role', 'status');
    const parts = [label];
    if (applying) {
      const comparison = el('details', null, 'summary-current-comparison');
      comparison.append(el('summary', t('Compare with current summary')), el('pre', withoutSummaryReferences(textOf(view.text))));
      parts.push(comparison);
    }
    section.replaceChildren(...parts, toolbar, host, side, actions, status);

    const setSaving = (saving) => {
      draft.saving = saving;
      save.disabled = saving || !editor;
      cancel.disabled = saving;
      for (const control of toolbar.querySelectorAll('button')) control.disabled = saving;
      if (editor && !editor.isDestroyed) editor.setEditable(!saving);
    };
    const describe = (raw) => {
      const moments = (raw.match(/#(\d+)/g) || []).map((part) => Number(part.slice(1)));
      const names = moments.map((ms) => {
        const row = rowAt(rows, ms);
        return row ? `${speakerOf(row)} · ${app.elapsedText(ms)}` : t('Source unavailable');
      });
      return names.join(' · ') || t('Source unavailable');
    };
    try {
      editor = app.summaryEditor.createSummaryEditor({
        element: host,
        text: draft.text,
        label: t('Edit summary'),
        describeSource: describe,
        openSource: () => {},
        onChange: (markdown) => {
          draft.text = markdown;
          draft.changed = true;
        },
      });
    } catch (error) {
      editor = null;
    }
    if (!editor) {
      status.textContent = t('The editor could not open. Your summary is unchanged.');
      save.disabled = true;
    } else {
      fillSummaryEditorToolbar(toolbar, editor, false);
      setSaving(draft.saving);
    }

    const doSave = () => {
      if (save.disabled) return;
      status.textContent = t('Saving…');
      setSaving(true);
      const applied = applying ? draft.draftId : null;
      invoke('save_meeting_summary', { sessionId: id, expectedRevision: draft.revision, text: draft.text, draftId: applied })
        .then((answer) => {
          meetingSummaryDrafts.delete(id);
          if (editor && !editor.isDestroyed) editor.destroy();
          editor = null;
          if (state.openSession === id) {
            if (applied !== null) settleDraftCards(applied, t('Summary changes applied.'));
            renderSavedSessionSummary(answer, null, rows);
            if (app.meetingChat) app.meetingChat.composerStatus(t('Summary saved'));
          }
        }, (error) => {
          status.textContent = hostErrorText(error);
          setSaving(false);
        });
    };
    save.addEventListener('click', doSave);
    host.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && (event.metaKey || event.ctrlKey)) {
        event.preventDefault();
        doSave();
      }
    });
    const close = () => {
      meetingSummaryDrafts.delete(id);
      if (editor && !editor.isDestroyed) editor.destroy();
      editor = null;
      renderSavedSessionSummary(summary, null, rows);
    };
    cancel.addEventListener('click', () => {
      if (!applying) {
        close();
        return;
      }
      // Keeping the current summary declines the proposal on the host first.
      cancel.disabled = true;
      const declined = draft.draftId;
      invoke('dismiss_meeting_draft', { sessionId: id, draftId: declined }).then(() => {
        settleDraftCards(declined, t('Kept the current summary.'));
        close();
        if (app.meetingChat) app.meetingChat.loadMeetingTurns(id);
      }, () => {
        cancel.disabled = false;
        status.textContent = t('Could not dismiss this proposal. Your summary is unchanged. Try again.');
      });
    });
    if (editor) {
      editor.commands.focus('start', { scrollIntoView: false });
      host.scrollIntoView({ block: 'nearest' });
    }
  }

  // The meeting's summary is open in the editor (a chat request waits until it is saved or cancelled).
  function isEditingSummary(id) {
    return meetingSummaryDrafts.has(id);
  }

  function onRecordingSummary(event) {
    const id = event ? event.payload : null;
    if (!tabActive('history') || id === null || id !== state.openSession) return;
    // The meeting is still loading: its summary may have been read before this change, so read it
    // again once the page shows it.
    if (!open || open.id !== id) {
      refreshWhenShown = id;
      return;
    }
    invoke('saved_session_summary', { sessionId: id }).then((view) => {
      if (state.openSession === id && open) renderSavedSessionSummary(view, null, open.rows);
    }, commandError('Saved summary loading'));
  }

  function start() {
    document.addEventListener('click', (event) => {
      if (!event.target.closest('.summary-template-picker')) closeSummaryTemplateMenus();
    });
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') closeSummaryTemplateMenus();
    });
    return listen('corvalune://recording-summary', onRecordingSummary).catch(commandError('Saved summary loading'));
  }

  app.define('savedSummary', {
    start, renderSavedSessionSummary, editMeetingSummary, withoutSummaryReferences, summaryDisplayLine,
    summarySectionLabels, summaryTemplateName, summaryTemplatePurpose, summaryTemplateOriginLabel,
    bindSummaryReferences, markSummarySpeakers, bindMeetingContextReferences, meetingDraftSources,
    previewMeetingSource, fillSummaryEditorToolbar, closeSummaryTemplateMenus, isEditingSummary,
  });
})();
