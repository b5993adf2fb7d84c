// The Workflows page: a library of saved recipes (small graphs of steps over one completed meeting), the
// template packs, the recipe editor with its canvas and step inspector, and the runs of a recipe shown on
// the same canvas with their results, approvals, retry and cancel, plus the list of recent runs. Every
// check and every run belongs to the application's workflow service; this page edits, starts and polls.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, el, button, t, translateHostText, hostErrorText, invoke, asList, elapsedText } = app;
  const section = byId('role-workflows');
  if (!section) return;

  // --- Constants ---

  const CARD_W = 200;
  const CARD_H = 106;
  const FIT_H = 108;
  const PORT_GAP = 28;
  const ARROW_GAP = 9;
  // The spacing of steps placed for the user, and the room a line needs between two of them.
  const COLUMN = 300;
  const ROW = 180;
  const LANE_ROOM = 30;
  const LIMIT = 19000;
  const MIN_ZOOM = 0.2;
  const MAX_ZOOM = 1.8;
  const UNDO_LIMIT = 50;
  const POLL_MS = 1400;
  const RECIPE_LIMIT = 128000;

  const KIND_NAMES = {
    meeting: () => t('Meeting'), analyze: () => t('Analyze transcript'), condition: () => t('Branch'),
    draft: () => t('Compose draft'), approval: () => t('Review and approve'), output: () => t('Result'),
    action_item: () => t('Create action item'), service_action: () => t('External integration'),
  };
  const ADDABLE = ['analyze', 'condition', 'draft', 'approval', 'action_item', 'service_action', 'output'];
  const PORT_NAMES = { next: () => t('Next'), true: () => t('Matches'), false: () => t('Does not match') };
  const STATUS_NAMES = {
    queued: () => t('Queued'), running: () => t('Running'), starting: () => t('Starting'), completed: () => t('Completed'),
    skipped: () => t('Skipped'), failed: () => t('Failed'), awaiting_approval: () => t('Awaiting approval'),
    awaiting_action: () => t('Awaiting service review'), rejected: () => t('Rejected'), cancelled: () => t('Cancelled'),
    interrupted: () => t('Interrupted'),
  };
  const kindName = (kind) => (KIND_NAMES[kind] ? KIND_NAMES[kind]() : String(kind));
  const statusName = (status) => (STATUS_NAMES[status] ? STATUS_NAMES[status]() : String(status));
  const portsOf = (node) => {
    const kind = node.operation.kind;
    if (kind === 'output') return [];
    return kind === 'condition' ? ['true', 'false'] : ['next'];
  };

  const PLACEHOLDERS = () => t('Use {{text}}, {{role}}, and {{meeting}}. Drafts arrange findings without generating additional claims.');
  const REPORT_QUESTION = () => t('Prepare a concise meeting report covering decisions, commitments, risks, and unresolved questions.');
  const MANAGER_QUESTION = () => t('Prepare a concise manager brief covering decisions, owners of agreed actions, and unresolved questions.');
  const DECISION_QUESTION = () => t('Prepare a concise decision brief covering decisions made in this meeting.');
  // Texts in the interface language at the moment a recipe is made from a pack.
  const packs = () => [
    { name: t('Meeting report'), role: t('General'), description: t('Report decisions, commitments, risks, and open questions across new meetings.'),
      kinds: ['decision', 'commitment', 'risk', 'question'], question: REPORT_QUESTION(),
      template: [t('Meeting report: {{meeting}}'), '{{text}}', t('Prepared for review.')] },
    { name: t('Manager decision brief'), role: t('Manager'), description: t('Review decisions, ownership, and unresolved questions.'),
      kinds: ['decision', 'commitment', 'question'], question: MANAGER_QUESTION(),
      template: [t('Decision brief: {{meeting}}'), '{{text}}', t('Prepared for review.')] },
    { name: t('Sales follow-up'), role: t('Salesperson'), description: t('Find customer needs, objections, and agreed next steps.'),
      kinds: ['requirement', 'problem', 'objection', 'risk', 'commitment', 'decision'],
      question: t('Prepare a concise sales brief covering explicitly stated customer needs, objections, and next steps.'),
      template: [t('Follow-up draft: {{meeting}}'), t('Thank you for the conversation. Here are the points to review:'), '{{text}}'] },
    { name: t('Research findings'), role: t('Researcher'), description: t('Collect participant findings and unanswered research questions.'),
      kinds: ['requirement', 'problem', 'question'],
      question: t('Prepare a concise research brief covering participant needs, difficulties, and unanswered research questions.'),
      template: [t('Research notes: {{meeting}}'), '{{text}}', t('Review the source passages before sharing.')] },
    { name: t('Share decisions in Slack'), role: t('General'), description: t('Prepare a Slack message for review in Follow-ups.'),
      kinds: ['decision'], question: DECISION_QUESTION(), template: ['{{text}}'], service: 'slack_message' },
    { name: t('Track work in Jira'), role: t('Manager'), description: t('Prepare a Jira issue for review in Follow-ups.'),
      kinds: ['decision', 'commitment', 'question'], question: MANAGER_QUESTION(), template: ['{{text}}'], service: 'jira_create' },
    { name: t('Record a decision'), role: t('General'), description: t('Save meeting decisions as a local follow-up.'),
      kinds: ['decision'], question: DECISION_QUESTION(), template: ['{{text}}'], itemType: 'decision' },
  ];

  // A pack's draft template as written in the code (English) and in the interface language.
  const PACK_TEMPLATES = () => [
    ['Meeting report: {{meeting}}', '{{text}}', 'Prepared for review.'],
    ['Decision brief: {{meeting}}', '{{text}}', 'Prepared for review.'],
    ['Follow-up draft: {{meeting}}', 'Thank you for the conversation. Here are the points to review:', '{{text}}'],
    ['Research notes: {{meeting}}', '{{text}}', 'Review the source passages before sharing.'],
  ].map((parts) => [parts.join('\n\n'), parts.map((part) => (part === '{{text}}' ? part : t(part))).join('\n\n')]);

  // A draft template is the application's text, not the person's, while it is a pack's template as made:
  // a recipe made from a pack in English drafts in the language the interface has when it runs.
  // Returns whether a template changed.
  function localizeBuiltInTemplates(graph) {
    let changed = false;
    for (const node of asList(graph && graph.nodes)) {
      const operation = node && node.operation;
      if (!operation || operation.kind !== 'draft' || typeof operation.template !== 'string') continue;
      const found = PACK_TEMPLATES().find(([english]) => english === operation.template);
      if (found && found[1] !== operation.template) {
        operation.template = found[1];
        changed = true;
      }
    }
    return changed;
  }

  // A recipe keeps the names it was made with; the names the templates and the built-in runs give read in
  // the interface language, however it was set when the recipe was made. Names a person wrote stay theirs.
  const shown = (text) => (typeof text === 'string' && text ? t(text) : '');

  // --- State ---

  const state = {
    definitions: [], meetings: [], current: null, dirty: false, selected: null, selectedEdge: null, pending: null,
    run: null, view: 'library', zoom: 1, undo: [], redo: [], active: false, busy: false,
    pollTimer: null, runs: [], built: false, failedShown: null,
    meetingChosen: '', // the meeting chosen beside Run workflow, kept while the editor is drawn again
  };
  const frame = {};

  const clone = (value) => JSON.parse(JSON.stringify(value));
  const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
  const graphShown = () => (state.run ? state.run.graph : state.current && state.current.graph);
  const editing = () => Boolean(state.current) && !state.run;

  // --- Tasks and the alert ---

  function showError(error) {
    frame.error.textContent = `${t('Workflow could not continue.')} ${hostErrorText(error)}`;
    frame.error.hidden = false;
  }

  function clearError() {
    frame.error.textContent = '';
    frame.error.hidden = true;
  }

  // One task at a time; a second press while one runs does nothing.
  function task(body) {
    if (state.busy) return Promise.resolve();
    state.busy = true;
    clearError();
    return Promise.resolve().then(body).catch(showError).finally(() => { state.busy = false; });
  }

  // --- Loading and saving ---

  function loadDefinitions() {
    return invoke('workflow_definitions').then((list) => { state.definitions = asList(list); });
  }

  function loadMeetings() {
    return invoke('recent_sessions', { limit: 200 }).then((list) => {
      state.meetings = asList(list).filter((meeting) => meeting.ended_at && Number(meeting.utterances) > 0);
    });
  }

  function saveCurrent() {
    const sent = clone(state.current);
    const snapshot = JSON.stringify(sent.graph);
    return invoke('workflow_save', { definition: sent }).then((saved) => {
      state.current.id = saved.id;
      state.current.revision = saved.revision;
      state.dirty = JSON.stringify(state.current.graph) !== snapshot;
      return loadDefinitions();
    });
  }

  // Unsaved changes are saved before any move inside the page.
  function leaveDraft() {
    if (state.current && !state.run && (state.dirty || !state.current.id)) return saveCurrent();
    return Promise.resolve();
  }

  // --- Edits and undo ---

  function edit(change) {
    if (!editing()) return;
    state.undo.push(JSON.stringify(state.current.graph));
    if (state.undo.length > UNDO_LIMIT) state.undo.shift();
    state.redo = [];
    change(state.current.graph);
    markChanged();
  }

  function markChanged() {
    state.dirty = true;
    const saveState = section.querySelector('.wf-save-state');
    if (saveState) saveState.textContent = t('Unsaved changes');
    const trigger = section.querySelector('.wf-trigger-area');
    if (trigger) trigger.replaceChildren(el('p', t('Save your workflow to configure automatic starts and scheduled reports.'), 'wf-muted'));
  }

  function swapHistory(from, to) {
    if (!editing() || from.length === 0) return;
    to.push(JSON.stringify(state.current.graph));
    state.current.graph = JSON.parse(from.pop());
    state.selected = null;
    state.selectedEdge = null;
    markChanged();
    drawEditor();
  }

  // --- The frame ---

  function buildFrame() {
    if (state.built) return;
    state.built = true;
    const nav = el('div', null, 'wf-nav');
    nav.setAttribute('aria-label', t('Workflow views'));
    frame.library = button(t('My workflows'), 'ghost');
    frame.history = button(t('Run history'), 'ghost');
    frame.library.addEventListener('click', () => task(() => leaveDraft().then(() => { state.run = null; show('library'); })));
    frame.history.addEventListener('click', () => task(() => leaveDraft().then(loadRuns).then(() => { show('history'); })));
    nav.append(frame.library, frame.history);
    frame.error = el('p', '', 'wf-error');
    frame.error.setAttribute('role', 'alert');
    frame.error.hidden = true;
    frame.content = el('div', null, 'wf-content');
    section.append(nav, frame.error, frame.content);
    section.addEventListener('keydown', onKey);
    window.addEventListener('corvalune:integrations-changed', () => {
      if (editing() && selectedNode() && selectedNode().operation.kind === 'service_action') drawInspector();
    });
  }

  function show(view) {
    state.view = view;
    draw();
  }

  function draw() {
    if (!state.built) return;
    const inEditor = ['library', 'templates', 'editor'].includes(state.view);
    frame.library.setAttribute('aria-pressed', inEditor ? 'true' : 'false');
    frame.history.setAttribute('aria-pressed', state.view === 'history' ? 'true' : 'false');
    if (state.view === 'library') drawLibrary();
    else if (state.view === 'templates') drawTemplates();
    else if (state.view === 'history') drawHistory();
    else drawEditor();
  }

  // --- Library and templates ---

  function armed(control, label, confirmLabel, action) {
    control.addEventListener('click', () => {
      if (control.dataset.armed !== 'true') {
        control.dataset.armed = 'true';
        control.textContent = confirmLabel;
        return;
      }
      delete control.dataset.armed;
      control.textContent = label;
      action();
    });
  }

  function drawLibrary() {
    const head = el('div', null, 'wf-head');
    const create = button(t('New workflow'), 'primary');
    create.addEventListener('click', () => show('templates'));
    head.append(el('h2', t('My workflows')), create);
    const children = [head];
    if (state.definitions.length === 0) children.push(el('p', t('Your saved workflows will appear here.'), 'settings-copy'));
    for (const definition of state.definitions) {
      const row = el('div', null, 'wf-library-row');
      const text = el('div');
      text.append(el('h3', shown(definition.graph.name), 'wf-name'), el('p', shown(definition.graph.role), 'settings-copy wf-name'));
      const open = button(t('Open'), 'ghost');
      open.addEventListener('click', () => task(() => openDefinition(definition)));
      const remove = button(t('Delete'), 'ghost');
      armed(remove, t('Delete'), t('Confirm delete'), () => task(() => invoke('workflow_delete', { id: definition.id, revision: definition.revision })
        .then(() => {
          state.definitions = state.definitions.filter((entry) => entry.id !== definition.id);
          if (state.current && state.current.id === definition.id) {
            state.current = null;
            state.dirty = false;
          }
          drawLibrary();
        })));
      row.append(text, open, remove);
      children.push(row);
    }
    frame.content.replaceChildren(...children);
  }

  function packRecipe(pack) {
    const graph = {
      version: 1,
      name: pack.name,
      role: pack.role,
      nodes: [
        { id: 'meeting', label: t('Saved meeting'), x: 50, y: 50, operation: { kind: 'meeting' } },
        { id: 'analyze', label: t('Find role-specific insights'), x: 350, y: 50, operation: { kind: 'analyze', question: pack.question, kinds: pack.kinds.slice() } },
        { id: 'draft', label: t('Prepare a draft'), x: 350, y: 230, operation: { kind: 'draft', template: pack.template.join('\n\n') } },
        { id: 'review', label: t('Check findings and sources'), x: 50, y: 230, operation: { kind: 'approval' } },
        { id: 'result', label: t('Keep the reviewed result'), x: 50, y: 410, operation: { kind: 'output' } },
      ],
      edges: [['meeting', 'analyze'], ['analyze', 'draft'], ['draft', 'review'], ['review', 'result']]
        .map(([from, to]) => ({ from, to, port: 'next' })),
    };
    const review = graph.nodes[3];
    if (pack.service) {
      review.label = pack.name;
      review.operation = { kind: 'service_action', service: pack.service, title: '{{meeting}}', template: '{{text}}' };
    } else if (pack.itemType) {
      review.label = pack.name;
      review.operation = { kind: 'action_item', item_type: pack.itemType, title: '{{meeting}}' };
    }
    return graph;
  }

  function startNew(graph) {
    state.current = { id: 0, revision: 0, graph };
    state.run = null;
    state.selected = null;
    state.selectedEdge = null;
    state.undo = [];
    state.redo = [];
    state.dirty = true;
    show('editor');
    requestAnimationFrame(fit);
  }

  function drawTemplates() {
    const scratch = button(t('Create from scratch'), 'ghost');
    scratch.addEventListener('click', () => startNew({
      version: 1, name: t('New workflow'), role: t('General'),
      nodes: [
        { id: 'meeting', label: t('Saved meeting'), x: 50, y: 50, operation: { kind: 'meeting' } },
        { id: 'result', label: t('Result'), x: 350, y: 50, operation: { kind: 'output' } },
      ],
      edges: [{ from: 'meeting', to: 'result', port: 'next' }],
    }));
    const importButton = button(t('Import recipe'), 'ghost');
    importButton.addEventListener('click', importRecipe);
    const row = el('div', null, 'button-row');
    row.append(scratch, importButton);
    const children = [el('h2', t('New workflow')), el('p', t('Start from a template or build your own workflow.'), 'settings-copy'), row];
    for (const pack of packs()) {
      const entry = el('div', null, 'wf-library-row');
      const text = el('div');
      text.append(el('h3', pack.name), el('p', pack.description, 'settings-copy'));
      const use = button(t('Use template'), 'ghost');
      use.addEventListener('click', () => startNew(packRecipe(pack)));
      entry.append(text, use);
      children.push(entry);
    }
    frame.content.replaceChildren(...children);
  }

  function openDefinition(definition) {
    return leaveDraft().then(() => {
      state.current = clone(definition);
      state.dirty = false;
      state.run = null;
      state.selected = null;
      state.selectedEdge = null;
      state.undo = [];
      state.redo = [];
      show('editor');
      requestAnimationFrame(fit);
    });
  }

  // --- Import and export ---

  function importRecipe() {
    const input = el('input');
    input.type = 'file';
    input.accept = 'application/json,.json';
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      if (!file) return;
      task(() => {
        if (file.size > RECIPE_LIMIT) throw new Error(t('Recipe files must be smaller than 128 KB.'));
        return file.text().then((text) => {
          const graph = JSON.parse(text);
          return leaveDraft()
            .then(() => invoke('workflow_save', { definition: { id: 0, revision: 0, graph } }))
            .then((saved) => loadDefinitions().then(() => openDefinition(saved)));
        });
      });
    });
    input.click();
  }

  function exportRecipe() {
    if (!state.current) return;
    const blob = new Blob([JSON.stringify(state.current.graph, null, 2)], { type: 'application/json' });
    const link = el('a');
    link.href = URL.createObjectURL(blob);
    link.download = 'corvalune-role-recipe.json';
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }

  // --- The editor ---

  function selectedNode() {
    const graph = graphShown();
    return graph && state.selected ? graph.nodes.find((node) => node.id === state.selected) || null : null;
  }

  function meetingLabel(meeting) {
    // Named as the Meetings list names it; the date tells apart recordings with no title.
    if (meeting.title) return meeting.title;
    return `${t('Untitled recording')} · ${app.dateTimeText(Number(meeting.started_at) * 1000)}`;
  }

  function drawEditor() {
    if (!state.current) {
      const create = button(t('New workflow'), 'primary');
      create.addEventListener('click', () => show('templates'));
      frame.content.replaceChildren(el('p', t('Create a workflow or open one from My workflows.'), 'settings-copy'), create);
      return;
    }
    const toolbar = el('div', null, 'wf-toolbar');
    if (state.run) {
      const back = button(t('Back to editing'), 'ghost');
      back.addEventListener('click', () => { state.run = null; state.selected = null; drawEditor(); });
      toolbar.append(back, el('strong', shown(state.run.graph.name), 'wf-name'));
    } else {
      const back = button(t('Back to My workflows'), 'ghost');
      back.addEventListener('click', () => task(() => leaveDraft().then(() => show('library'))));
      const saveState = el('span', state.dirty ? t('Unsaved changes') : t('Saved'), 'wf-save-state');
      const save = button(t('Save'), 'ghost');
      save.addEventListener('click', () => task(() => saveCurrent().then(drawEditor)));
      const exportButton = button(t('Export recipe'), 'ghost');
      exportButton.addEventListener('click', exportRecipe);
      const meetings = el('select', null, 'wf-meeting');
      meetings.setAttribute('aria-label', t('Choose a meeting'));
      const none = el('option', t('Choose a meeting'));
      none.value = '';
      meetings.append(none);
      for (const meeting of state.meetings) {
        const option = el('option', meetingLabel(meeting));
        option.value = String(meeting.id);
        meetings.append(option);
      }
      if (state.meetings.some((meeting) => String(meeting.id) === state.meetingChosen)) meetings.value = state.meetingChosen;
      const run = button(t('Run workflow'), 'primary');
      // It waits for a meeting: with none chosen there is nothing to run yet, which is no failure.
      const waitForMeeting = () => { run.disabled = !meetings.value; };
      meetings.addEventListener('change', () => {
        state.meetingChosen = meetings.value;
        waitForMeeting();
      });
      waitForMeeting();
      // Read again once started: a run that ended before the reply came (no model, say) told so already.
      run.addEventListener('click', () => task(() => startRun(meetings.value)).then(refreshRun));
      toolbar.append(back, el('strong', shown(state.current.graph.name), 'wf-name'), saveState, save, exportButton, meetings, run);
    }
    const trigger = el('div', null, 'wf-trigger-area');
    if (!state.run) {
      if (state.current.id && !state.dirty && app.workflowAutomation) {
        app.workflowAutomation.renderTrigger(trigger, state.current);
      } else {
        trigger.append(el('p', t('Save your workflow to configure automatic starts and scheduled reports.'), 'wf-muted'));
      }
    }
    const runStatus = el('div', null, 'wf-run-status');
    runStatus.hidden = !state.run;
    const tools = el('div', null, 'wf-tools');
    if (!state.run) {
      const kind = el('select');
      kind.setAttribute('aria-label', t('Step type'));
      for (const name of ADDABLE) {
        const option = el('option', kindName(name));
        option.value = name;
        kind.append(option);
      }
      const add = button(t('Add step'), 'ghost');
      add.addEventListener('click', () => addStep(kind.value));
      const undo = button(t('Undo'), 'ghost');
      undo.addEventListener('click', () => swapHistory(state.undo, state.redo));
      const redo = button(t('Redo'), 'ghost');
      redo.addEventListener('click', () => swapHistory(state.redo, state.undo));
      tools.append(kind, add, undo, redo);
    }
    const zoomOut = button('−', 'ghost');
    zoomOut.setAttribute('aria-label', t('Zoom out'));
    zoomOut.addEventListener('click', () => zoomAt(state.zoom * 0.8));
    const zoomIn = button('+', 'ghost');
    zoomIn.setAttribute('aria-label', t('Zoom in'));
    zoomIn.addEventListener('click', () => zoomAt(state.zoom * 1.25));
    const fitButton = button(t('Fit'), 'ghost');
    fitButton.addEventListener('click', fit);
    tools.append(zoomOut, zoomIn, fitButton);
    // A run is shown read-only: nothing there can be connected.
    if (!state.run) tools.append(el('span', t('Connect an output dot to an input dot.'), 'wf-hint'));

    const area = el('div', null, 'wf-editor');
    const canvas = el('div', null, 'wf-canvas');
    canvas.setAttribute('aria-label', t('Workflow canvas'));
    const world = el('div', null, 'wf-world');
    canvas.append(world);
    const inspector = el('div', null, 'wf-inspector');
    inspector.setAttribute('aria-label', t('Step settings'));
    area.append(canvas, inspector);
    frame.content.replaceChildren(toolbar, trigger, runStatus, tools, area);
    frame.canvas = canvas;
    frame.sizer = null;
    frame.offset = null;
    frame.room = NO_ROOM;
    frame.world = world;
    frame.inspector = inspector;
    frame.runStatus = runStatus;
    wireCanvas(canvas);
    drawCanvas();
    drawInspector();
    drawRunStatus();
  }

  function startRun(meetingId) {
    if (!meetingId) throw new Error(t('Choose a completed meeting first.'));
    if (localizeBuiltInTemplates(state.current.graph)) state.dirty = true;
    return Promise.resolve()
      .then(() => ((state.dirty || !state.current.id) ? saveCurrent() : null))
      .then(() => invoke('workflow_start', { id: state.current.id, revision: state.current.revision, sessionId: Number(meetingId) }))
      .then((run) => {
        state.run = run;
        state.selected = null;
        state.failedShown = null;
        drawEditor();
        startPoll();
      });
  }

  // --- Adding, connecting and removing steps ---

  function randomId() {
    const uuid = (crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2) + Date.now());
    return `step_${uuid.replace(/-/g, '')}`;
  }

  function addStep(kind) {
    edit((graph) => {
      const operation = { kind };
      if (kind === 'analyze') operation.question = t('What decisions were made in this meeting?');
      if (kind === 'condition') operation.contains = 'decision';
      if (kind === 'draft') operation.template = '{{text}}';
      if (kind === 'action_item') Object.assign(operation, { item_type: 'decision', title: '{{meeting}}' });
      if (kind === 'service_action') Object.assign(operation, { service: 'slack_message', title: '{{meeting}}', template: '{{text}}' });
      const selected = graph.nodes.find((entry) => entry.id === state.selected) || null;
      const node = { id: randomId(), label: kindName(kind), ...freeSpot(graph, selected), operation };
      if (kind === 'action_item' || kind === 'service_action') {
        let target = null;
        if (selected && selected.operation.kind === 'output') target = selected;
        else if (!selected || selected.operation.kind === 'condition') target = graph.nodes.find((entry) => entry.operation.kind === 'output') || null;
        const edge = target ? graph.edges.find((entry) => entry.to === target.id)
          : (selected ? graph.edges.find((entry) => entry.from === selected.id && entry.port === 'next') : null);
        if (edge) {
          const destination = graph.nodes.find((entry) => entry.id === edge.to);
          node.x = destination.x;
          node.y = destination.y;
          for (const other of graph.nodes) if (other.y >= destination.y) other.y = clamp(other.y + 180, -LIMIT, LIMIT);
          const oldTo = edge.to;
          edge.to = node.id;
          graph.edges.push({ from: node.id, to: oldTo, port: 'next' });
        } else if (selected && selected.operation.kind !== 'output' && selected.operation.kind !== 'condition') {
          graph.edges = graph.edges.filter((entry) => !(entry.from === selected.id && entry.port === 'next'));
          graph.edges.push({ from: selected.id, to: node.id, port: 'next' });
        }
      }
      graph.nodes.push(node);
      state.selected = node.id;
      state.selectedEdge = null;
    });
    drawCanvas();
    drawInspector();
    const card = frame.world && frame.world.querySelector(`[data-node-id="${CSS.escape(state.selected)}"]`);
    if (card) card.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  // A new step goes into a free place of the columns and rows the recipe's steps stand in, nearest the
  // chosen step (or the first one), so it covers no step and lines can pass between the steps; only when
  // none is free does it open a column or row beside them.
  function freeSpot(graph, beside) {
    if (graph.nodes.length === 0) return { x: 50, y: 50 };
    const base = beside || graph.nodes[0];
    const columns = [...new Set(graph.nodes.map((node) => node.x))];
    const rows = [...new Set(graph.nodes.map((node) => node.y))];
    columns.push(clamp(Math.max(...columns) + COLUMN, -LIMIT, LIMIT));
    rows.push(clamp(Math.max(...rows) + ROW, -LIMIT, LIMIT));
    const free = (x, y) => graph.nodes.every((other) => Math.abs(other.x - x) >= CARD_W + 2 * LANE_ROOM
      || Math.abs(other.y - y) >= CARD_H + 2 * LANE_ROOM);
    let best = null;
    for (const x of columns) {
      for (const y of rows) {
        if (!free(x, y)) continue;
        const outside = x === columns[columns.length - 1] || y === rows[rows.length - 1];
        const score = (outside ? 1000 : 0) + Math.abs(x - base.x) / COLUMN + Math.abs(y - base.y) / ROW;
        if (!best || score < best.score) best = { x, y, score };
      }
    }
    return best ? { x: best.x, y: best.y } : { x: columns[columns.length - 1], y: base.y };
  }

  function connect(from, port, to) {
    const graph = state.current.graph;
    const target = graph.nodes.find((node) => node.id === to);
    if (!target || to === from || target.operation.kind === 'meeting') return;
    edit((changed) => {
      changed.edges = changed.edges.filter((edge) => !(edge.from === from && edge.port === port) && edge.to !== to);
      changed.edges.push({ from, to, port });
    });
    state.pending = null;
    drawCanvas();
    drawInspector();
  }

  function disconnect(from, port) {
    edit((graph) => { graph.edges = graph.edges.filter((edge) => !(edge.from === from && edge.port === port)); });
    drawCanvas();
    drawInspector();
  }

  function deleteNode(id) {
    edit((graph) => {
      graph.nodes = graph.nodes.filter((node) => node.id !== id);
      graph.edges = graph.edges.filter((edge) => edge.from !== id && edge.to !== id);
    });
    state.selected = null;
    drawCanvas();
    drawInspector();
  }

  // --- Canvas geometry ---

  // Connections run in horizontal and vertical stretches through the space between the cards: a shortest
  // path with few turns over the lanes that pass beside each card, none of them entering a card.
  const CLEAR = 10;
  const LANE = 18;
  const STUB = 22;
  const BEND = 40;
  const SHARED = 60;
  // Facing sides need room for both ends' stubs and arrow gaps, so a line enters as straight as it leaves.
  const SIDE_ROOM = 2 * (STUB + ARROW_GAP);

  // A connected dot sits on the side of its step that faces the step at the line's other end, so a line
  // leaves one step and enters the next across the room between them instead of running back around either;
  // a dot with no line keeps the usual side (the input on the left, the outputs on the right). Dots
  // sharing a side are spread around its middle.
  function facingSides(from, to) {
    const dx = to.x - from.x;
    const dy = to.y - from.y;
    const gapX = Math.abs(dx) - CARD_W;
    const gapY = Math.abs(dy) - CARD_H;
    const roomX = gapX >= SIDE_ROOM;
    const roomY = gapY >= SIDE_ROOM;
    // Side by side or above one another; diagonally, along the longer way; overlapping, the wider gap.
    const across = roomX && roomY ? Math.abs(dx) >= Math.abs(dy) : roomX || (!roomY && gapX >= gapY);
    if (across) return dx >= 0 ? ['right', 'left'] : ['left', 'right'];
    return dy >= 0 ? ['bottom', 'top'] : ['top', 'bottom'];
  }

  function portSides(graph) {
    const sides = new Map();
    for (const node of graph.nodes) {
      if (node.operation.kind !== 'meeting') sides.set(`${node.id}:in`, 'left');
      for (const port of portsOf(node)) sides.set(`${node.id}:${port}`, 'right');
    }
    for (const edge of graph.edges) {
      const from = graph.nodes.find((node) => node.id === edge.from);
      const to = graph.nodes.find((node) => node.id === edge.to);
      if (!from || !to || !sides.has(`${edge.from}:${edge.port}`) || !sides.has(`${edge.to}:in`)) continue;
      const [out, into] = facingSides(from, to);
      sides.set(`${edge.from}:${edge.port}`, out);
      sides.set(`${edge.to}:in`, into);
    }
    const points = new Map();
    for (const node of graph.nodes) {
      const keys = [`${node.id}:in`, ...portsOf(node).map((port) => `${node.id}:${port}`)].filter((key) => sides.has(key));
      const bySide = {};
      for (const key of keys) (bySide[sides.get(key)] = bySide[sides.get(key)] || []).push(key);
      for (const [side, list] of Object.entries(bySide)) {
        list.forEach((key, i) => {
          const offset = (i - (list.length - 1) / 2) * PORT_GAP;
          const [rx, ry] = {
            right: [CARD_W, CARD_H / 2 + offset], left: [0, CARD_H / 2 + offset],
            top: [CARD_W / 2 + offset, 0], bottom: [CARD_W / 2 + offset, CARD_H],
          }[side];
          points.set(key, { side, x: node.x + rx, y: node.y + ry, rx, ry });
        });
      }
    }
    return points;
  }

  // `taken` holds the stretches earlier connections run along; sharing one costs extra, so lines keep apart.
  const stretch = (x1, y1, x2, y2) => (x1 < x2 || (x1 === x2 && y1 < y2) ? `${x1},${y1},${x2},${y2}` : `${x2},${y2},${x1},${y1}`);

  // Headings 0..3 are right, left, down, up; a side's heading points out of the card.
  const STEPS = [[1, 0], [-1, 0], [0, 1], [0, -1]];
  const SIDE_HEADINGS = { right: 0, left: 1, bottom: 2, top: 3 };
  const outward = (point, length) => {
    const [dx, dy] = STEPS[SIDE_HEADINGS[point.side]];
    return { x: point.x + dx * length, y: point.y + dy * length };
  };

  // A line leaves its start straight out of the start's side and enters its end straight into the end's.
  function routeEdge(start, end, boxes, taken = new Set()) {
    const a = outward(start, STUB);
    const b = outward(end, STUB);
    const leave = SIDE_HEADINGS[start.side];
    // Heading into the end: the opposite of its side's outward heading.
    const arrive = SIDE_HEADINGS[end.side] ^ 1;
    const inflated = boxes.map((box) => ({ l: box.x - CLEAR, t: box.y - CLEAR, r: box.x + CARD_W + CLEAR, b: box.y + CARD_H + CLEAR }));
    const crosses = (x1, y1, x2, y2) => inflated.some((box) => Math.max(x1, x2) > box.l && Math.min(x1, x2) < box.r
      && Math.max(y1, y2) > box.t && Math.min(y1, y2) < box.b);
    const lanes = (values) => {
      const sorted = [...new Set(values.map((value) => Math.round(value)))].sort((p, q) => p - q);
      const withMiddles = [];
      sorted.forEach((value, i) => {
        withMiddles.push(value);
        if (i + 1 < sorted.length && sorted[i + 1] - value > 2 * LANE) withMiddles.push(Math.round((value + sorted[i + 1]) / 2));
      });
      return withMiddles;
    };
    const xs = lanes([a.x, b.x, ...boxes.flatMap((box) => [box.x - LANE, box.x + CARD_W + LANE])]);
    const ys = lanes([a.y, b.y, ...boxes.flatMap((box) => [box.y - LANE, box.y + CARD_H + LANE])]);
    const fallback = [start, a, { x: (a.x + b.x) / 2, y: a.y }, { x: (a.x + b.x) / 2, y: b.y }, b, end];
    const ia = xs.indexOf(Math.round(a.x));
    const ja = ys.indexOf(Math.round(a.y));
    const ib = xs.indexOf(Math.round(b.x));
    const jb = ys.indexOf(Math.round(b.y));
    // Dijkstra over (lane crossing, heading).
    const key = (i, j, d) => (j * xs.length + i) * 4 + d;
    const cost = new Map();
    const from = new Map();
    const open = [];
    // A binary heap on cost: the route is found again on every move of a dragged card.
    const push = (entry) => {
      open.push(entry);
      for (let k = open.length - 1; k > 0;) {
        const up = (k - 1) >> 1;
        if (open[up][0] <= open[k][0]) break;
        [open[up], open[k]] = [open[k], open[up]];
        k = up;
      }
    };
    const pop = () => {
      const top = open[0];
      const last = open.pop();
      if (open.length) {
        open[0] = last;
        for (let k = 0; ;) {
          const l = 2 * k + 1;
          const r = l + 1;
          let m = k;
          if (l < open.length && open[l][0] < open[m][0]) m = l;
          if (r < open.length && open[r][0] < open[m][0]) m = r;
          if (m === k) break;
          [open[m], open[k]] = [open[k], open[m]];
          k = m;
        }
      }
      return top;
    };
    push([0, ia, ja, leave]);
    cost.set(key(ia, ja, leave), 0);
    let found = null;
    while (open.length) {
      const [c, i, j, d] = pop();
      if (c > cost.get(key(i, j, d))) continue;
      if (i === ib && j === jb && d === arrive) { found = key(i, j, d); break; }
      STEPS.forEach(([di, dj], nd) => {
        const ni = i + di;
        const nj = j + dj;
        if (ni < 0 || nj < 0 || ni >= xs.length || nj >= ys.length) return;
        if (crosses(xs[i], ys[j], xs[ni], ys[nj])) return;
        // Arriving beside the input heading anywhere but into it costs the turn into it.
        const extra = (ni === ib && nj === jb && nd !== arrive) ? BEND : 0;
        const shared = taken.has(stretch(xs[i], ys[j], xs[ni], ys[nj])) ? SHARED : 0;
        const next = c + Math.abs(xs[ni] - xs[i]) + Math.abs(ys[nj] - ys[j]) + (nd === d ? 0 : BEND) + extra + shared;
        const k = key(ni, nj, nd);
        if (next < (cost.has(k) ? cost.get(k) : Infinity)) {
          cost.set(k, next);
          from.set(k, key(i, j, d));
          push([next, ni, nj, nd]);
        }
      });
      if (i === ib && j === jb && d !== arrive) {
        const k = key(i, j, arrive);
        if (c + BEND < (cost.has(k) ? cost.get(k) : Infinity)) {
          cost.set(k, c + BEND);
          from.set(k, key(i, j, d));
          push([c + BEND, i, j, arrive]);
        }
      }
    }
    if (found === null) return fallback;
    const cells = [];
    for (let k = found; k !== undefined; k = from.get(k)) cells.push(k);
    cells.reverse();
    const route = [start];
    for (const k of cells) {
      const cell = Math.floor(k / 4);
      const point = { x: xs[cell % xs.length], y: ys[Math.floor(cell / xs.length)] };
      const last = route[route.length - 1];
      if (last.x !== point.x || last.y !== point.y) route.push(point);
    }
    for (let i = 1; i < cells.length; i++) {
      const [p, q] = [cells[i - 1], cells[i]].map((k) => Math.floor(k / 4));
      taken.add(stretch(xs[p % xs.length], ys[Math.floor(p / xs.length)], xs[q % xs.length], ys[Math.floor(q / xs.length)]));
    }
    route.push(end);
    // Points on a straight run add nothing.
    return route.filter((point, i) => i === 0 || i === route.length - 1
      || !((route[i - 1].x === point.x && point.x === route[i + 1].x) || (route[i - 1].y === point.y && point.y === route[i + 1].y)));
  }

  // The route's corners are rounded.
  function roundedPath(route) {
    let d = `M ${route[0].x} ${route[0].y}`;
    for (let i = 1; i < route.length - 1; i++) {
      const [p, c, n] = [route[i - 1], route[i], route[i + 1]];
      const r = Math.min(8, Math.hypot(c.x - p.x, c.y - p.y) / 2, Math.hypot(n.x - c.x, n.y - c.y) / 2);
      const toward = (q, length) => {
        const span = Math.hypot(q.x - c.x, q.y - c.y) || 1;
        return { x: c.x + ((q.x - c.x) / span) * length, y: c.y + ((q.y - c.y) / span) * length };
      };
      const inPoint = toward(p, r);
      const outPoint = toward(n, r);
      d += ` L ${inPoint.x} ${inPoint.y} Q ${c.x} ${c.y} ${outPoint.x} ${outPoint.y}`;
    }
    const last = route[route.length - 1];
    return `${d} L ${last.x} ${last.y}`;
  }

  function edgePath(start, end, boxes, taken) {
    const from = { ...outward(start, ARROW_GAP), side: start.side };
    const to = { ...outward(end, ARROW_GAP), side: end.side };
    return roundedPath(routeEdge(from, to, boxes, taken));
  }

  function svgEl(tag, attributes) {
    const made = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const [name, value] of Object.entries(attributes || {})) made.setAttribute(name, value);
    return made;
  }

  // The canvas scrolls over the whole recipe: the world is placed so its leftmost and topmost card sit a
  // margin inside the scrolled area (centred while it all fits), and a sizer stretches that area past the
  // rightmost and lowest, so no card is ever out of reach. A zoom around the pointer may need room beyond
  // those margins to keep the point under the pointer where it is: `frame.room` holds it (screen pixels
  // before, above, after and below the recipe) until the recipe is fitted again.
  const MARGIN = 40;
  const NO_ROOM = { left: 0, top: 0, right: 0, bottom: 0 };

  function worldBounds() {
    const graph = graphShown();
    const nodes = graph ? graph.nodes : [];
    if (nodes.length === 0) return { left: 0, top: 0, width: CARD_W, height: CARD_H };
    const left = Math.min(...nodes.map((node) => node.x));
    const top = Math.min(...nodes.map((node) => node.y));
    return { left, top, width: Math.max(...nodes.map((node) => node.x)) + CARD_W - left, height: Math.max(...nodes.map((node) => node.y)) + FIT_H - top };
  }

  function applyTransform() {
    const { canvas, world } = frame;
    if (!world || !canvas) return;
    const bounds = worldBounds();
    const zoom = state.zoom;
    const room = frame.room || NO_ROOM;
    const width = bounds.width * zoom;
    const height = bounds.height * zoom;
    const lead = {
      x: Math.max(MARGIN, (canvas.clientWidth - width) / 2) + room.left,
      y: Math.max(MARGIN, (canvas.clientHeight - height) / 2) + room.top,
    };
    const offset = { x: lead.x - bounds.left * zoom, y: lead.y - bounds.top * zoom };
    // What was in view stays in view when the world's origin moves.
    const before = frame.offset;
    world.style.transform = `translate(${offset.x}px, ${offset.y}px) scale(${zoom})`;
    if (!frame.sizer || frame.sizer.parentNode !== canvas) {
      frame.sizer = el('div', null, 'wf-sizer');
      canvas.append(frame.sizer);
    }
    frame.sizer.style.left = `${Math.max(0, lead.x + width + MARGIN + room.right - 1)}px`;
    frame.sizer.style.top = `${Math.max(0, lead.y + height + MARGIN + room.bottom - 1)}px`;
    if (before) {
      canvas.scrollLeft += offset.x - before.x;
      canvas.scrollTop += offset.y - before.y;
    }
    frame.offset = offset;
  }

  // How much a wheel's turn zooms: a mouse wheel's notch (100 pixels) about a fifth.
  const WHEEL_ZOOM = 0.002;
  const WHEEL_LINE = 16;

  // Zooms so that the point of the recipe at (clientX, clientY) stays there; without a point, the middle
  // of the canvas's view stays.
  function zoomAt(zoom, clientX, clientY) {
    const { canvas } = frame;
    if (!canvas || !frame.offset) return;
    const box = canvas.getBoundingClientRect();
    const inside = clientX === undefined
      ? { x: canvas.clientWidth / 2, y: canvas.clientHeight / 2 }
      : { x: clientX - box.left - canvas.clientLeft, y: clientY - box.top - canvas.clientTop };
    const held = {
      x: (inside.x + canvas.scrollLeft - frame.offset.x) / state.zoom,
      y: (inside.y + canvas.scrollTop - frame.offset.y) / state.zoom,
    };
    state.zoom = clamp(zoom, MIN_ZOOM, MAX_ZOOM);
    // Placed without room first: the scroll that would hold the point there says what room it needs.
    frame.room = NO_ROOM;
    frame.offset = null;
    applyTransform();
    const want = { x: held.x * state.zoom + frame.offset.x - inside.x, y: held.y * state.zoom + frame.offset.y - inside.y };
    const most = { x: canvas.scrollWidth - canvas.clientWidth, y: canvas.scrollHeight - canvas.clientHeight };
    frame.room = {
      left: Math.max(0, -want.x), top: Math.max(0, -want.y),
      right: Math.max(0, want.x - most.x), bottom: Math.max(0, want.y - most.y),
    };
    frame.offset = null;
    applyTransform();
    canvas.scrollLeft = Math.max(0, want.x);
    canvas.scrollTop = Math.max(0, want.y);
  }

  function fit() {
    const graph = graphShown();
    if (!graph || !frame.canvas || graph.nodes.length === 0) return;
    const bounds = worldBounds();
    const canvas = frame.canvas;
    state.zoom = clamp(Math.min((canvas.clientWidth - 2 * MARGIN) / bounds.width, (canvas.clientHeight - 2 * MARGIN) / bounds.height), MIN_ZOOM, 1);
    frame.room = NO_ROOM;
    frame.offset = null;
    applyTransform();
    canvas.scrollLeft = 0;
    canvas.scrollTop = 0;
  }

  function drawConnections(layer, graph, points) {
    layer.replaceChildren();
    const defs = svgEl('defs');
    const marker = svgEl('marker', { id: 'wf-arrow', viewBox: '0 0 8 8', refX: '7', refY: '4', markerWidth: '8', markerHeight: '8', markerUnits: 'userSpaceOnUse', orient: 'auto' });
    marker.append(svgEl('polyline', { points: '1,1 7,4 1,7', fill: 'none', stroke: 'currentColor' }));
    defs.append(marker);
    layer.append(defs);
    const taken = new Set();
    graph.edges.forEach((edge, index) => {
      const start = points.get(`${edge.from}:${edge.port}`);
      const end = points.get(`${edge.to}:in`);
      if (!start || !end) return;
      const d = edgePath(start, end, graph.nodes, taken);
      const path = svgEl('path', { d, class: `wf-edge${state.selectedEdge === index ? ' selected' : ''}`, 'marker-end': 'url(#wf-arrow)' });
      const hit = svgEl('path', { d, class: 'wf-edge-hit' });
      hit.addEventListener('click', () => {
        if (state.run) return;
        state.selectedEdge = index;
        state.selected = null;
        drawCanvas();
        drawInspector();
      });
      layer.append(path, hit);
    });
  }

  function drawCanvas() {
    const world = frame.world;
    if (!world) return;
    const graph = graphShown();
    const points = portSides(graph);
    const layer = svgEl('svg', { class: 'wf-connections', width: '1', height: '1' });
    drawConnections(layer, graph, points);
    const cards = graph.nodes.map((node) => nodeCard(node, points));
    world.replaceChildren(layer, ...cards);
    frame.layer = layer;
    applyTransform();
  }

  function nodeCard(node, points) {
    const card = el('div', null, `wf-node${state.selected === node.id ? ' selected' : ''}`);
    card.dataset.nodeId = node.id;
    card.style.left = `${node.x}px`;
    card.style.top = `${node.y}px`;
    const step = state.run && state.run.steps ? state.run.steps[node.id] : null;
    if (state.run) card.dataset.status = step ? step.status : '';
    const main = button('', 'wf-node-select');
    let stateLine = t('Configure step');
    if (state.run) stateLine = step ? statusName(step.status) : t('Not run');
    const label = el('span', shown(node.label), 'wf-node-label');
    label.title = shown(node.label);
    main.append(el('span', kindName(node.operation.kind), 'wf-node-kind'), label, el('span', stateLine, 'wf-node-state'));
    const failure = step && step.status === 'failed' ? stepFailure(step, state.run) : null;
    main.title = failure ? `${shown(node.label)}: ${translateHostText(failure.text, failure.sentence)}` : shown(node.label);
    main.addEventListener('click', () => {
      state.selected = node.id;
      state.selectedEdge = null;
      drawCanvas();
      drawInspector();
    });
    main.addEventListener('keydown', (event) => {
      if (!editing()) return;
      const moves = { ArrowLeft: [-10, 0], ArrowRight: [10, 0], ArrowUp: [0, -10], ArrowDown: [0, 10] };
      if (!moves[event.key]) return;
      event.preventDefault();
      edit(() => {
        node.x = clamp(node.x + moves[event.key][0], -LIMIT, LIMIT);
        node.y = clamp(node.y + moves[event.key][1], -LIMIT, LIMIT);
      });
      drawCanvas();
      const again = frame.world.querySelector(`[data-node-id="${CSS.escape(node.id)}"] .wf-node-select`);
      if (again) again.focus();
    });
    card.append(main);
    const live = editing();
    if (node.operation.kind !== 'meeting') {
      const input = button('', 'wf-port wf-input');
      input.setAttribute('aria-label', `${t('Connect to')} ${node.label}`);
      input.dataset.port = `${node.id}:in`;
      placePort(input, points.get(`${node.id}:in`));
      input.disabled = !live;
      input.addEventListener('click', () => { if (state.pending) connect(state.pending.from, state.pending.port, node.id); });
      card.append(input);
    }
    for (const port of portsOf(node)) {
      const output = button('', `wf-port wf-output wf-port-${port}${state.pending && state.pending.from === node.id && state.pending.port === port ? ' armed' : ''}`);
      output.setAttribute('aria-label', `${node.label}: ${PORT_NAMES[port]()}`);
      output.title = PORT_NAMES[port]();
      output.disabled = !live;
      output.dataset.port = `${node.id}:${port}`;
      placePort(output, points.get(`${node.id}:${port}`));
      output.addEventListener('click', () => {
        state.pending = { from: node.id, port };
        state.selected = node.id;
        drawCanvas();
        drawInspector();
      });
      if (live) wirePortDrag(output, node.id, port, points.get(`${node.id}:${port}`));
      card.append(output);
      if (port !== 'next') {
        const name = el('span', PORT_NAMES[port](), `wf-port-label wf-port-label-${port}`);
        name.dataset.port = `${node.id}:${port}`;
        placePort(name, points.get(`${node.id}:${port}`));
        card.append(name);
      }
    }
    if (live) wireDrag(card, node);
    return card;
  }

  // A dot, or a branch's name inside the card beside its dot.
  function placePort(control, point) {
    if (!point) return;
    if (!control.classList.contains('wf-port-label')) {
      control.style.left = `${point.rx}px`;
      control.style.top = `${point.ry}px`;
      return;
    }
    const inside = { right: [-10, 0, '-100%', '-50%'], left: [10, 0, '0', '-50%'], top: [0, 10, '-50%', '0'], bottom: [0, -10, '-50%', '-100%'] }[point.side];
    control.style.left = `${point.rx + inside[0]}px`;
    control.style.top = `${point.ry + inside[1]}px`;
    control.style.transform = `translate(${inside[2]}, ${inside[3]})`;
  }

  // While a card is dragged its dots turn to face the steps they lead to, as its lines do.
  function placePorts(points) {
    for (const control of frame.world.querySelectorAll('[data-port]')) placePort(control, points.get(control.dataset.port));
  }

  // A dot dragged onto another step connects to it, as a click on the dot and then on the step's input
  // does; a line follows the pointer meanwhile.
  function wirePortDrag(output, from, port, start) {
    output.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || !start) return;
      const origin = { x: event.clientX, y: event.clientY };
      let line = null;
      const worldPoint = (moveEvent) => {
        const box = frame.world.getBoundingClientRect();
        return { x: (moveEvent.clientX - box.left) / state.zoom, y: (moveEvent.clientY - box.top) / state.zoom };
      };
      const move = (moveEvent) => {
        if (!line && Math.hypot(moveEvent.clientX - origin.x, moveEvent.clientY - origin.y) < 4) return;
        if (!line) {
          line = svgEl('path', { class: 'wf-edge wf-edge-drawing' });
          frame.layer.append(line);
        }
        const at = worldPoint(moveEvent);
        line.setAttribute('d', `M ${start.x} ${start.y} L ${at.x} ${at.y}`);
      };
      const up = (upEvent) => {
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', up);
        if (!line) return;
        line.remove();
        const under = document.elementFromPoint(upEvent.clientX, upEvent.clientY);
        const target = under && under.closest ? under.closest('.wf-node') : null;
        if (target && target.dataset.nodeId && target.dataset.nodeId !== from) connect(from, port, target.dataset.nodeId);
      };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', up);
    });
  }

  function wireDrag(card, node) {
    card.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || event.target.classList.contains('wf-port')) return;
      const start = { x: event.clientX, y: event.clientY, nx: node.x, ny: node.y };
      let moving = false;
      const move = (moveEvent) => {
        const dx = moveEvent.clientX - start.x;
        const dy = moveEvent.clientY - start.y;
        if (!moving && Math.hypot(dx, dy) < 4) return;
        if (!moving) {
          moving = true;
          edit(() => {});
        }
        node.x = clamp(start.nx + dx / state.zoom, -LIMIT, LIMIT);
        node.y = clamp(start.ny + dy / state.zoom, -LIMIT, LIMIT);
        card.style.left = `${node.x}px`;
        card.style.top = `${node.y}px`;
        const points = portSides(state.current.graph);
        drawConnections(frame.layer, state.current.graph, points);
        placePorts(points);
      };
      const up = () => {
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', up);
        if (moving) drawCanvas();
      };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', up);
    });
  }

  function wireCanvas(canvas) {
    canvas.addEventListener('pointerdown', (event) => {
      if (event.target !== canvas && event.target !== frame.world && !(event.target instanceof SVGSVGElement)) return;
      const start = { x: event.clientX, y: event.clientY, left: canvas.scrollLeft, top: canvas.scrollTop };
      const move = (moveEvent) => {
        canvas.scrollLeft = start.left - (moveEvent.clientX - start.x);
        canvas.scrollTop = start.top - (moveEvent.clientY - start.y);
      };
      const up = () => {
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', up);
      };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', up);
    });
    // Ctrl+wheel, which is also what a trackpad pinch sends, zooms around the pointer by as much as the
    // wheel turned; a plain wheel scrolls the canvas as any scrolled area.
    canvas.addEventListener('wheel', (event) => {
      if (!(event.ctrlKey || event.metaKey)) return;
      event.preventDefault();
      const unit = [1, WHEEL_LINE, canvas.clientHeight][event.deltaMode] || 1;
      zoomAt(state.zoom * Math.exp(-event.deltaY * unit * WHEEL_ZOOM), event.clientX, event.clientY);
    }, { passive: false });
  }

  function onKey(event) {
    const command = event.ctrlKey || event.metaKey;
    const inField = event.target && ['INPUT', 'TEXTAREA', 'SELECT'].includes(event.target.tagName);
    if (command && event.key.toLowerCase() === 's' && editing()) {
      event.preventDefault();
      task(() => saveCurrent().then(drawEditor));
    } else if (command && event.key.toLowerCase() === 'z' && !inField) {
      event.preventDefault();
      if (event.shiftKey) swapHistory(state.redo, state.undo);
      else swapHistory(state.undo, state.redo);
    } else if (event.key === 'Escape') {
      state.pending = null;
      state.selectedEdge = null;
      if (frame.world) drawCanvas();
    }
  }

  // --- The inspector ---

  // A text field that records one undo snapshot at its first focus and applies each keystroke at once.
  function textField(labelText, value, apply, { area = false, max } = {}) {
    const label = el('label', null, 'wf-field');
    const control = el(area ? 'textarea' : 'input');
    // A typed text field, so it is drawn like every other text field of the window.
    if (!area) control.type = 'text';
    control.value = value || '';
    if (max) control.maxLength = max;
    let recorded = false;
    control.addEventListener('focus', () => {
      if (recorded || !editing()) return;
      recorded = true;
      state.undo.push(JSON.stringify(state.current.graph));
      if (state.undo.length > UNDO_LIMIT) state.undo.shift();
      state.redo = [];
    });
    control.addEventListener('input', () => {
      apply(control.value);
      markChanged();
      drawCanvas();
    });
    label.append(el('span', labelText), control);
    return label;
  }

  function choiceField(labelText, choices, value, apply) {
    const label = el('label', null, 'wf-field');
    const list = el('select');
    const known = choices.some(([choice]) => choice === value);
    if (!known) {
      const missing = el('option', t('Service unavailable'));
      missing.value = value;
      missing.disabled = true;
      list.append(missing);
    }
    for (const [choice, text] of choices) {
      const option = el('option', text);
      option.value = choice;
      list.append(option);
    }
    list.value = value;
    list.disabled = choices.length === 0;
    list.addEventListener('change', () => {
      edit(() => apply(list.value));
      drawCanvas();
      drawInspector();
    });
    label.append(el('span', labelText), list);
    return label;
  }

  function drawInspector() {
    const inspector = frame.inspector;
    if (!inspector) return;
    if (state.run) {
      drawRunInspector(inspector);
      return;
    }
    const graph = state.current.graph;
    if (state.selectedEdge !== null && graph.edges[state.selectedEdge]) {
      const remove = button(t('Delete connection'), 'ghost');
      remove.addEventListener('click', () => {
        const index = state.selectedEdge;
        edit((changed) => { changed.edges.splice(index, 1); });
        state.selectedEdge = null;
        drawCanvas();
        drawInspector();
      });
      inspector.replaceChildren(el('h3', t('Connection')), remove);
      return;
    }
    const node = selectedNode();
    if (!node) {
      inspector.replaceChildren(el('h3', t('Workflow settings')),
        textField(t('Workflow name'), graph.name, (value) => { graph.name = value; }),
        textField(t('Role perspective'), graph.role, (value) => { graph.role = value; }),
        el('p', t('Roles guide the questions you configure. They do not grant access or identify a speaker.'), 'wf-muted'));
      return;
    }
    const back = button(t('Workflow settings'), 'ghost');
    back.addEventListener('click', () => { state.selected = null; drawCanvas(); drawInspector(); });
    const children = [back, el('h3', kindName(node.operation.kind)), textField(t('Step name'), node.label, (value) => { node.label = value; })];
    const operation = node.operation;
    const kind = operation.kind;
    if (kind === 'analyze') {
      children.push(textField(t('Question for this role'), operation.question, (value) => { operation.question = value; delete operation.kinds; }, { area: true, max: 500 }),
        el('p', t('Checks each statement memory read from the selected meeting and keeps its source.'), 'wf-muted'));
    } else if (kind === 'condition') {
      children.push(textField(t('Finding contains'), operation.contains, (value) => { operation.contains = value; }),
        el('p', t('Matches text without regard to case. Connect both paths.'), 'wf-muted'));
    } else if (kind === 'draft') {
      children.push(textField(t('Draft template'), operation.template, (value) => { operation.template = value; }, { area: true }), el('p', PLACEHOLDERS(), 'wf-muted'));
    } else if (kind === 'action_item' || kind === 'service_action') {
      children.push(textField(t('Item title'), operation.title, (value) => { operation.title = value; }));
      if (kind === 'service_action') {
        const integrations = app.integrations;
        const choices = integrations ? asList(integrations.workflowOperations()) : [];
        children.push(choiceField(t('Service operation'), choices, operation.service, (value) => { operation.service = value; }),
          textField(t('Draft template'), operation.template, (value) => { operation.template = value; }, { area: true }));
        const connected = integrations && asList(integrations.allowed()).some((id) => operation.service.startsWith(id));
        children.push(el('p', connected ? t('Connected') : t('Connect this service in Settings → External integrations first.'), 'wf-muted'));
        const services = button(t('External integrations'), 'ghost');
        services.addEventListener('click', () => window.dispatchEvent(new CustomEvent('corvalune:show-action-services')));
        children.push(services, el('p', t('Creates an Action item. Choose its destination, edit the draft, and confirm the complete outgoing content there. The workflow waits for the service result.'), 'wf-muted'));
      } else {
        children.push(choiceField(t('Item type'), [['decision', t('Decision')], ['task', t('Task')], ['note', t('Note')]], operation.item_type, (value) => { operation.item_type = value; }),
          el('p', t('Creates a local decision, task, or note in Follow-ups, linked to the source meeting. Nothing is sent.'), 'wf-muted'));
      }
      children.push(el('p', PLACEHOLDERS(), 'wf-muted'));
    } else if (kind === 'meeting') {
      children.push(el('p', t('Choose one completed recording when you run this workflow.'), 'wf-muted'));
    } else if (kind === 'approval') {
      children.push(el('p', t('Pause here until you review the findings and approve or reject them. You can close the app and return later.'), 'wf-muted'));
    } else if (kind === 'output') {
      children.push(el('p', t('Keep the result in local run history. Nothing is sent to another app.'), 'wf-muted'));
    }
    for (const port of portsOf(node)) {
      const current = graph.edges.find((edge) => edge.from === node.id && edge.port === port);
      const label = el('label', null, 'wf-field');
      const list = el('select');
      const none = el('option', t('Not connected'));
      none.value = '';
      list.append(none);
      for (const other of graph.nodes) {
        if (other.id === node.id || other.operation.kind === 'meeting') continue;
        const option = el('option', other.label);
        option.value = other.id;
        list.append(option);
      }
      list.value = current ? current.to : '';
      list.addEventListener('change', () => {
        if (list.value) connect(node.id, port, list.value);
        else disconnect(node.id, port);
      });
      label.append(el('span', PORT_NAMES[port]()), list);
      children.push(label);
    }
    if (kind !== 'meeting') {
      const remove = button(t('Delete step'), 'ghost');
      remove.addEventListener('click', () => deleteNode(node.id));
      children.push(remove);
    }
    inspector.replaceChildren(...children);
  }

  // --- Runs ---

  // A failed step's saved failure (its words and the sentence saved beside them), else the run's.
  function stepFailure(step, run) {
    const output = step && step.output;
    if (output && output.error) return { text: output.error, sentence: output.error_sentence };
    return run && run.error ? { text: run.error, sentence: run.error_sentence } : null;
  }

  function failureBox(failure) {
    const box = el('div', null, 'wf-failure');
    box.setAttribute('role', 'alert');
    box.append(el('strong', t('Why this run stopped')), el('p', failure ? translateHostText(failure.text, failure.sentence) : t('No error details were saved for this run.')));
    return box;
  }

  function openPassage(sessionId, startMs, title) {
    window.dispatchEvent(new CustomEvent('corvalune:open-recording', { detail: { sessionId: Number(sessionId), startMs: Number(startMs) || 0, title: title || '' } }));
  }

  function drawOutput(output) {
    const parts = [];
    if (!output || typeof output !== 'object') return parts;
    const trigger = output.trigger;
    if (trigger && trigger.evidence) {
      const open = button(t('Open this passage'), 'link-button');
      open.addEventListener('click', () => openPassage(trigger.session_id, trigger.evidence.start_ms, trigger.recording_title));
      parts.push(el('p', t('Started by a detected intent'), 'wf-muted'), el('blockquote', trigger.evidence.quote || ''), open);
    }
    if (output.draft === true) parts.push(el('p', t('Draft — review before using'), 'wf-muted'));
    const analysis = output.analysis;
    if (analysis && typeof analysis === 'object') {
      if (analysis.outcome !== undefined) {
        const unchecked = asList(analysis.unchecked);
        parts.push(el('p', t('{verified} verified, {unchecked} not checked', { verified: asList(analysis.findings).length, unchecked: unchecked.length })));
        if (unchecked.length) {
          const fold = el('details');
          fold.open = true;
          fold.append(el('summary', t('Not checked')));
          for (const entry of unchecked) {
            if (entry.kind === 'window') {
              fold.append(el('p', t('A part of the meeting could not be read.')));
              continue;
            }
            const line = el('p');
            line.append(el('strong', entry.speaker || t('Speaker')), document.createTextNode(` ${entry.quote || ''} `));
            if (entry.start_ms !== undefined && entry.start_ms !== null) {
              const open = button(t('Open this passage'), 'link-button');
              open.addEventListener('click', () => openPassage(entry.session_id || state.run.session_id, entry.start_ms, output.meeting));
              line.append(open);
            }
            fold.append(line);
          }
          parts.push(fold);
        }
      } else {
        const sufficiency = analysis.evidence_sufficiency;
        const evidence = (sufficiency && typeof sufficiency === 'object' ? sufficiency.state : sufficiency) || analysis.state;
        if (evidence) parts.push(el('p', `${t('Evidence coverage')}: ${translateHostText(evidence)}`));
        if (analysis.detail && analysis.detail !== output.error) parts.push(el('p', translateHostText(analysis.detail), 'wf-muted'));
      }
    }
    if (output.text) parts.push(el('p', output.text, 'wf-result-text'));
    const unsupported = analysis && asList(analysis.sentences).filter((sentence) => sentence && sentence.supported === false);
    if (unsupported && unsupported.length) {
      const fold = el('details');
      fold.append(el('summary', t('Answer limitations')));
      for (const sentence of unsupported) fold.append(el('p', sentence.text || ''));
      parts.push(fold);
    }
    const citations = asList(output.citations);
    if (citations.length) {
      const fold = el('details');
      fold.append(el('summary', t('Source passages')));
      for (const citation of citations) {
        const entry = el('div', null, 'wf-citation');
        entry.append(el('p', [citation.session_title, citation.speaker || t('Speaker'), elapsedText(citation.start_ms)].filter(Boolean).join(' · '), 'wf-muted'));
        entry.append(el('p', citation.text || ''));
        const open = button(t('Open this passage'), 'link-button');
        open.addEventListener('click', () => openPassage(citation.session_id || state.run.session_id, citation.start_ms, citation.session_title || output.meeting));
        entry.append(open);
        fold.append(entry);
      }
      parts.push(fold);
    }
    return parts;
  }

  function drawRunInspector(inspector) {
    const node = selectedNode();
    const children = [el('h3', node ? shown(node.label) : t('Run details'))];
    if (!node) children.push(el('p', t('Select a step to inspect its result and source passages.'), 'wf-muted'));
    else {
      const step = state.run.steps ? state.run.steps[node.id] : null;
      if (!step) children.push(el('p', t('This step has not run yet.'), 'wf-muted'));
      else {
        children.push(el('p', statusName(step.status), 'wf-step-status'));
        if (step.status === 'failed') children.push(failureBox(stepFailure(step, state.run)));
        children.push(...drawOutput(step.output));
        if (step.output && step.output.action_item && app.workflowActions) {
          const item = el('div', null, 'wf-action-item');
          app.workflowActions.render(item, state.run, node.id);
          children.push(item);
        }
      }
    }
    inspector.replaceChildren(...children);
  }

  // A run's answers and polls can come back out of order (an event polls again while a poll is out);
  // the host numbers each run's state, and an older one gives way to the newest seen.
  const runStates = app.newestStates();
  function showRun(answered) {
    const run = runStates.newest(answered, answered && answered.id);
    state.run = run;
    drawCanvas();
    drawInspector();
    drawRunStatus();
  }

  function runButton(label, className, body) {
    const control = button(label, className);
    control.addEventListener('click', () => task(body));
    return control;
  }

  function drawRunStatus() {
    const area = frame.runStatus;
    if (!area) return;
    area.hidden = !state.run;
    if (!state.run) {
      area.replaceChildren();
      return;
    }
    const run = state.run;
    const children = [el('strong', statusName(run.status))];
    const steps = run.steps || {};
    const failedNode = Object.keys(steps).sort().find((id) => steps[id].status === 'failed');
    const waitingNode = Object.keys(steps).sort().find((id) => steps[id].status === 'awaiting_approval');
    if (run.status === 'failed') {
      children.push(failureBox(stepFailure(null, run)));
      if (failedNode) {
        const inspect = button(t('Inspect failed step'), 'ghost');
        inspect.addEventListener('click', () => { state.selected = failedNode; drawCanvas(); drawInspector(); });
        children.push(inspect);
      }
    } else if (run.error) {
      children.push(el('p', translateHostText(run.error, run.error_sentence)));
    }
    if (run.status === 'queued') children.push(el('p', t('Starts once no other workflow run and no Chats answer is in progress.'), 'settings-copy'));
    if (run.status === 'interrupted') children.push(el('p', t('The app closed during this run. Start a new run to try again.')));
    if (run.status === 'awaiting_action') {
      const review = button(t('Review in Follow-ups'), 'ghost');
      review.addEventListener('click', () => window.dispatchEvent(new CustomEvent('corvalune:show-follow-ups')));
      children.push(review);
    }
    if (run.status === 'awaiting_approval') {
      const review = button(t('Review result'), 'ghost');
      review.addEventListener('click', () => { state.selected = waitingNode || null; drawCanvas(); drawInspector(); });
      const fold = el('details', null, 'wf-approval');
      fold.append(el('summary', t('Review and decide')));
      if (waitingNode) fold.append(...drawOutput(steps[waitingNode].output));
      const decide = (accept) => () => invoke('workflow_approve', { id: run.id, revision: run.revision, accept })
        .then((changed) => { showRun(changed); startPoll(); });
      const choices = el('div', null, 'wf-approval-actions');
      choices.append(runButton(t('Approve and continue'), 'primary', decide(true)), runButton(t('Reject'), 'ghost', decide(false)));
      fold.append(choices);
      children.push(review, fold);
    }
    if (run.status === 'failed' || run.status === 'interrupted') {
      children.push(runButton(t('Retry run'), 'ghost', () => invoke('workflow_retry', { id: run.id, revision: run.revision })
        .then((changed) => { showRun(changed); startPoll(); })));
    }
    if (['queued', 'running', 'starting', 'awaiting_approval', 'awaiting_action'].includes(run.status)) {
      children.push(runButton(t('Cancel run'), 'ghost', () => invoke('workflow_cancel', { id: run.id })
        .then(() => invoke('workflow_run', { id: run.id })).then(showRun)));
    }
    area.replaceChildren(...children);
  }

  function stopPoll() {
    if (state.pollTimer) clearTimeout(state.pollTimer);
    state.pollTimer = null;
  }

  // The shown run read now instead of at the next poll (a run started or ended its stretch).
  function refreshRun() {
    if (!state.active || !state.run) return;
    stopPoll();
    pollOnce();
  }

  function startPoll() {
    stopPoll();
    if (!state.active || !state.run) return;
    state.pollTimer = setTimeout(pollOnce, POLL_MS);
  }

  function pollOnce() {
    state.pollTimer = null;
    if (!state.active || !state.run) return;
    if (state.busy) {
      startPoll();
      return;
    }
    const shown = state.run;
    invoke('workflow_run', { id: shown.id }).then((run) => {
      if (!state.run || state.run.id !== shown.id) return;
      if (runStates.take(run, run.id) && run.revision !== state.run.revision) {
        if (run.status === 'failed' && state.failedShown !== run.id) {
          state.failedShown = run.id;
          const steps = run.steps || {};
          const failed = Object.keys(steps).sort().find((id) => steps[id].status === 'failed');
          if (failed) state.selected = failed;
        }
        showRun(run);
      }
      startPoll();
    }).catch((error) => {
      if (!state.run || state.run.id !== shown.id) return;
      state.run = null;
      state.current = null;
      state.view = 'history';
      frame.content.replaceChildren();
      showError(error);
    });
  }

  function definitionOfRun(run) {
    const saved = state.definitions.find((definition) => definition.id === run.workflow_id);
    return saved ? clone(saved) : { id: 0, revision: 0, graph: clone(run.graph) };
  }

  function inspectRun(id) {
    return leaveDraft().then(() => invoke('workflow_run', { id })).then((run) => {
      state.current = definitionOfRun(run);
      state.dirty = false;
      state.run = run;
      const steps = run.steps || {};
      state.selected = Object.keys(steps).sort().find((node) => steps[node].status === 'awaiting_approval') || null;
      state.selectedEdge = null;
      state.failedShown = run.status === 'failed' ? run.id : null;
      show('editor');
      requestAnimationFrame(fit);
      startPoll();
    });
  }

  // From the review inbox: the builder page is brought forward, and the run opened once no task runs.
  function openRun(id) {
    window.dispatchEvent(new CustomEvent('corvalune:show-builder'));
    const attempt = () => {
      if (state.busy) {
        setTimeout(attempt, 20);
        return;
      }
      task(() => inspectRun(id));
    };
    attempt();
  }

  function loadRuns() {
    return invoke('workflow_runs').then((list) => { state.runs = asList(list); });
  }

  function drawHistory() {
    const children = [el('h2', t('Recent runs')), el('p', t('Run results are removed when their source meeting is edited or deleted.'), 'settings-copy')];
    if (state.runs.length === 0) children.push(el('p', t('Run a role workflow on a saved meeting to see its results here.'), 'settings-copy'));
    for (const run of state.runs) {
      const row = el('div', null, 'wf-library-row wf-run-row');
      const text = el('div');
      const created = app.dateTimeText(Number(run.created_at) * 1000);
      text.append(el('h3', shown(run.graph && run.graph.name), 'wf-name'), el('p', `${statusName(run.status)} · ${created}`, 'settings-copy'));
      // The meetings the run read, by their names now: a renamed meeting's run says which it was.
      const meetings = run.meeting_titles && typeof run.meeting_titles === 'object' ? Object.values(run.meeting_titles) : [];
      if (meetings.length) {
        const names = meetings.map((title) => (typeof title === 'string' && title.trim() ? title : t('Untitled recording')));
        text.append(el('p', names.join(', '), 'settings-copy wf-run-meetings'));
      }
      const inspect = button(t('Inspect run'), 'ghost');
      inspect.addEventListener('click', () => task(() => inspectRun(run.id)));
      const remove = button(t('Delete'), 'ghost');
      armed(remove, t('Delete'), t('Confirm delete'), () => task(() => invoke('workflow_remove_run', { id: run.id }).then(() => {
        state.runs = state.runs.filter((entry) => entry.id !== run.id);
        if (state.run && state.run.id === run.id) state.run = null;
        drawHistory();
      })));
      row.append(text, inspect, remove);
      children.push(row);
    }
    frame.content.replaceChildren(...children);
  }

  // --- The page's life ---

  function refresh() {
    state.active = true;
    buildFrame();
    return task(() => Promise.all([loadDefinitions(), loadMeetings()]).then(() => {
      draw();
      startPoll();
    }));
  }

  function deactivate() {
    state.active = false;
    stopPoll();
  }

  // A run that started or ended its stretch is read at once rather than at the next poll.
  app.listen('corvalune://workflows', refreshRun).catch(() => {});

  app.define('roleWorkflows', { refresh, deactivate, openRun });
})();
