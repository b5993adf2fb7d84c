// The Local AI cards under Node: what each model status shows on the provider card, the shared model
// controls and the translation line (case tables over the pure view functions), the storage folding and
// sizes, and the card's command rules driven through a fake bridge on a small fake document: one command
// at a time, events ignored while it runs, the previous provider back after a refusal, the save before a
// preparation, and the reads that follow "Open Ollama" or a load on the Settings tab.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { loadScripts } from './load.mjs';

const SCRIPTS = ['app.js', 'timeline.js', 'model-storage.js', 'local-ai.js'];

// --- A document just large enough for the cards ---

class FakeElement {
  constructor(tag, id = '') {
    this.tagName = tag.toUpperCase();
    this.id = id;
    this.hidden = false;
    this.disabled = false;
    this.textContent = '';
    this.value = '';
    this.title = '';
    this.className = '';
    this.children = [];
    this.dataset = {};
    this.isConnected = true;
    this.valid = true;
    this.listeners = new Map();
    const element = this;
    this.classList = {
      contains: (name) => element.className.split(/\s+/).includes(name),
      add: (name) => { if (!element.classList.contains(name)) element.className = `${element.className} ${name}`.trim(); },
      remove: (name) => { element.className = element.className.split(/\s+/).filter((n) => n && n !== name).join(' '); },
      toggle: (name, on) => (on ? element.classList.add(name) : element.classList.remove(name)),
    };
  }
  addEventListener(type, handler) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(handler);
  }
  fire(type) {
    const event = { type, target: this, preventDefault() {} };
    return (this.listeners.get(type) ?? []).map((handler) => handler(event));
  }
  append(...nodes) { this.children.push(...nodes); }
  replaceChildren(...nodes) { this.children = nodes; }
  setAttribute() {}
  removeAttribute() {}
  checkValidity() { return this.valid; }
  reportValidity() { return this.valid; }
}

function fakeDocument() {
  const elements = new Map();
  const body = new FakeElement('body');
  return {
    body,
    activeElement: null,
    elements,
    getElementById(id) {
      if (!elements.has(id)) elements.set(id, new FakeElement('div', id));
      return elements.get(id);
    },
    createElement: (tag) => new FakeElement(tag),
    querySelectorAll: () => [],
  };
}

// Timers that run only when the test says so.
function fakeTimers() {
  let next = 1;
  const pending = new Map();
  return {
    setTimeout: (fn, ms) => (pending.set(next, { fn, ms }), next++),
    clearTimeout: (id) => pending.delete(id),
    delays: () => Array.from(pending.values(), (timer) => timer.ms),
    // Runs every timer due now, as the clock reaching them would.
    runAll() {
      const due = Array.from(pending.entries());
      pending.clear();
      for (const [, timer] of due) timer.fn();
      return due.length;
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// The page's scripts on a fake document and bridge. `answers` maps a command to a function of its
// arguments (returning a value or a promise; throwing rejects the call with that text).
function startCards({ answers = {}, locale = null, settingsOpen = true } = {}) {
  const document = fakeDocument();
  const timers = fakeTimers();
  const calls = [];
  const handlers = new Map();
  const bridge = {
    invoke(name, args) {
      calls.push(args === undefined ? name : `${name} ${JSON.stringify(args)}`);
      const answer = answers[name];
      if (!answer) return Promise.reject(`the handler of command \`${name}\` is empty`);
      try {
        return Promise.resolve(answer(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      handlers.set(event, handler);
      return Promise.resolve(() => {});
    },
  };
  const files = locale ? ['app.js', 'i18n.js', 'locales/zh-CN.js', ...SCRIPTS.slice(1)] : SCRIPTS;
  const context = loadScripts(files, {
    document, __CORVALUNE__: bridge, setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout,
  });
  if (locale) context.CorvaluneApp.i18n.setLocale(locale);
  document.body.className = settingsOpen ? 'tab-settings' : 'tab-history';
  // Hidden in the markup until the host answers for them.
  for (const id of ['translation-card', 'storage-card', 'model-download-card']) document.getElementById(id).hidden = true;
  const localAi = context.CorvaluneApp.localAi;
  const started = localAi.start();
  const byId = (id) => document.getElementById(id);
  return {
    localAi, document, timers, calls, started, byId,
    emit: (event, payload) => handlers.get(event)({ event, payload }),
    // The parts of the provider card a person sees.
    card() {
      const shown = (id) => !byId(id).hidden;
      return {
        provider: byId('llm-provider-name').value,
        field: shown('llm-model-field') ? byId('llm-model-name').value : null,
        buttons: ['llm-model-prepare', 'llm-open-ollama', 'llm-install-ollama', 'llm-provider-refresh']
          .filter(shown).map((id) => (id === 'llm-model-prepare' ? `[${byId(id).textContent}]` : id.replace('llm-', ''))),
        status: byId('llm-provider-status').textContent,
        error: byId('llm-provider-status').classList.contains('error'),
      };
    },
    controlsDisabled: () => ['llm-provider-name', 'llm-model-name', 'llm-model-prepare', 'llm-provider-refresh']
      .filter((id) => byId(id).disabled),
  };
}

// A status as the host sends it, every flag off unless given.
function status(fields) {
  return {
    provider: 'ollama', model: 'gemma4:e4b-it-q4_K_M', installed_models: [], available: false, loading: false,
    progress: 0, download_required: false, local_only_required: false, repair_required: false,
    runtime_required: false, runtime_state: 'running', runtime_can_open: false, built_in_supported: true, text: '',
    ...fields,
  };
}

const pure = loadScripts(SCRIPTS, { document: fakeDocument() }).CorvaluneApp.localAi;

describe('the provider card', () => {
  test('each status of the record: what is shown, which buttons, and whether it reads as a failure', () => {
    const view = (s, options) => {
      const v = pure.providerCardView(s, options);
      const buttons = [];
      if (!v.prepareHidden) buttons.push(`[${v.prepareLabel}${v.prepareDisabled ? ', disabled' : ''}]`);
      if (!v.openHidden) buttons.push('open-ollama');
      if (!v.installHidden) buttons.push('install-ollama');
      if (!v.refreshHidden) buttons.push('provider-refresh');
      return { field: !v.fieldHidden, buttons, status: v.statusText, error: v.statusError };
    };
    const cases = [
      // [case, status, options, expected]
      ['checking, before any status, with Built-in in the select', null, { selectValue: 'built_in' },
        { field: false, buttons: ['provider-refresh'], status: 'Checking the built-in model…', error: false }],
      ['checking, before any status, with Ollama in the select', null, { selectValue: 'ollama' },
        { field: true, buttons: ['[Load model]', 'provider-refresh'], status: 'Checking local Ollama…', error: false }],
      ['Ollama ready', status({ available: true, text: 'Ollama is ready with gemma4:e4b-it-q4_K_M.' }), {},
        { field: true, buttons: ['provider-refresh'], status: 'Ollama is ready with gemma4:e4b-it-q4_K_M.', error: false }],
      ['Ollama ready, field edited', status({ available: true, text: 'Ready.' }), { dirty: true },
        { field: true, buttons: ['[Use model]', 'provider-refresh'], status: 'Ready.', error: false }],
      ['Ollama installed but not resident', status({ installed_models: ['gemma4:e4b-it-q4_K_M'], text: 'Installed.' }), {},
        { field: true, buttons: ['[Load model]', 'provider-refresh'], status: 'Installed.', error: false }],
      ['loading with progress', status({ loading: true, progress: 0.426, text: 'Downloading gemma4 with Ollama…' }), {},
        { field: true, buttons: ['[Preparing…, disabled]', 'provider-refresh'], status: 'Downloading gemma4 with Ollama… · 43%', error: false }],
      ['loading without progress', status({ loading: true, progress: 0, text: 'Preparing the selected Ollama model…' }), {},
        { field: true, buttons: ['[Preparing…, disabled]', 'provider-refresh'], status: 'Preparing the selected Ollama model…', error: false }],
      ['Ollama pull needed', status({ download_required: true, text: 'gemma4 is not installed. Pulling starts only when you choose it.' }), {},
        { field: true, buttons: ['[Set up model]', 'provider-refresh'], status: 'gemma4 is not installed. Pulling starts only when you choose it.', error: false }],
      ['built-in download needed', status({ provider: 'built_in', model: 'gemma-4-e4b-it-mlx-4bit', download_required: true, text: 'Download needed.' }), {},
        { field: false, buttons: ['[Download model]', 'provider-refresh'], status: 'Download needed.', error: false }],
      ['built-in settled (weights on disk)', status({ provider: 'built_in', model: 'gemma-4-e4b-it-mlx-4bit', text: 'Ready when needed.' }), {},
        { field: false, buttons: ['provider-refresh'], status: 'Ready when needed.', error: false }],
      ['built-in loading', status({ provider: 'built_in', loading: true, progress: 0.5, text: 'Preparing the built-in model…' }), {},
        { field: false, buttons: ['[Preparing…, disabled]', 'provider-refresh'], status: 'Preparing the built-in model… · 50%', error: false }],
      ['built-in capture service stopped', status({ provider: 'built_in', runtime_required: true, runtime_state: 'stopped', text: 'The capture service is not running.' }), {},
        { field: false, buttons: ['provider-refresh'], status: 'The capture service is not running.', error: true }],
      ['cloud-backed model chosen', status({ local_only_required: true, text: 'Cloud model.' }), {},
        { field: true, buttons: ['provider-refresh'], status: 'Cloud model.', error: true }],
      ['cloud-backed model chosen, field edited', status({ local_only_required: true, text: 'Cloud model.' }), { dirty: true },
        { field: true, buttons: ['[Use model]', 'provider-refresh'], status: 'Cloud model.', error: true }],
      ['repair needed', status({ repair_required: true, text: 'Damaged.' }), {},
        { field: true, buttons: ['[Repair model]', 'provider-refresh'], status: 'Damaged.', error: true }],
      ['runtime stopped, can open', status({ runtime_required: true, runtime_state: 'stopped', runtime_can_open: true, text: 'Stopped.' }), {},
        { field: true, buttons: ['open-ollama', 'install-ollama', 'provider-refresh'], status: 'Stopped.', error: true }],
      ['runtime stopped, cannot open', status({ runtime_required: true, runtime_state: 'stopped', text: 'Stopped.' }), {},
        { field: true, buttons: ['install-ollama', 'provider-refresh'], status: 'Stopped.', error: true }],
      ['runtime missing', status({ runtime_required: true, runtime_state: 'missing', text: 'Missing.' }), {},
        { field: true, buttons: ['install-ollama', 'provider-refresh'], status: 'Missing.', error: true }],
      ['endpoint conflict', status({ runtime_required: true, runtime_state: 'endpoint_conflict', text: 'Another program.' }), {},
        { field: true, buttons: ['provider-refresh'], status: 'Another program.', error: true }],
      ['off (runtime_required is set, yet off is a choice)', status({ provider: 'off', model: '', runtime_required: true, runtime_state: 'missing', text: 'Local AI is off.' }), {},
        { field: false, buttons: [], status: 'Local AI is off.', error: false }],
      ['a command failed', status({ available: true, text: 'Ready.' }), { error: 'Choose Off, the built-in model, or Ollama.' },
        { field: true, buttons: ['provider-refresh'], status: 'Choose Off, the built-in model, or Ollama.', error: true }],
    ];
    for (const [name, s, options, expected] of cases) assert.deepEqual(view(s, options), expected, name);
  });

  test('busy rules: a running command or a load disables the select, the field and the primary button', () => {
    const cases = [
      // [status, pending, [select, field, primary] disabled]
      [status({ download_required: true }), false, [false, false, false]],
      [status({ download_required: true }), true, [true, true, true]],
      [status({ loading: true }), false, [true, true, true]],
      [status({ available: true }), false, [false, false, true]],
    ];
    for (const [s, pending, expected] of cases) {
      const v = pure.providerCardView(s, { pending });
      assert.deepEqual([v.selectDisabled, v.fieldDisabled, v.prepareDisabled], expected, JSON.stringify({ s, pending }));
    }
    assert.equal(pure.providerCardView(status({ built_in_supported: false })).builtInDisabled, true);
    assert.equal(pure.providerCardView(null).builtInDisabled, false);
  });

  test('the host texts and the card are shown in Chinese', async () => {
    const cards = startCards({
      locale: 'zh-CN',
      answers: { llm_provider_state: () => status({ provider: 'built_in', loading: true, progress: 0.07, text: 'Checking the built-in model…' }) },
    });
    await settle();
    assert.deepEqual(cards.card(), { provider: 'built_in', field: null, buttons: ['[正在准备…]', 'provider-refresh'], status: '正在检查内置模型… · 7%', error: false });
  });
});

describe('readiness and the controls that follow it', () => {
  test('ready means nothing stands in the way and the model is resident, built-in, or installed', () => {
    const cases = [
      // [status, ready]
      [status({ available: true }), true],
      [status({ provider: 'built_in', model: 'gemma-4-e4b-it-mlx-4bit' }), true],
      [status({ provider: 'built_in', download_required: true }), false],
      [status({ model: 'gemma4', installed_models: ['gemma4:latest'] }), true],
      [status({ model: 'library/gemma4', installed_models: ['library/gemma4:latest'] }), true],
      [status({ model: 'gemma4:e4b', installed_models: ['gemma4:e4b:latest', 'gemma4'] }), false],
      [status({ model: 'gemma4:e4b', installed_models: ['gemma4:e4b'] }), true],
      [status({ model: '', installed_models: [''] }), false],
      [status({ available: true, local_only_required: true }), false],
      [status({ available: true, repair_required: true }), false],
      [status({ provider: 'off', model: '', runtime_required: true }), false],
    ];
    for (const [s, ready] of cases) assert.equal(pure.sharedControlsView(s).ready, ready, JSON.stringify(s));
  });

  test('the translation select, the Live Assistance choices and "Set up Local AI" follow readiness', () => {
    const cases = [
      // [status, translation pending, expected]
      [null, false, { translation: [true, 'Set up the local language model above to enable translation.'], agenda: true, off: false, setupHidden: true, live: '' }],
      [status({ provider: 'off', runtime_required: true }), false, { translation: [true, 'Local AI is off. Choose Built-in or Ollama above to enable translation.'], agenda: true, off: false, setupHidden: false, live: 'Local AI is off. Set it up to enable live assistance.' }],
      [status({ download_required: true }), false, { translation: [true, 'Set up the local language model above to enable translation.'], agenda: true, off: false, setupHidden: false, live: 'Set up Local AI to enable live assistance.' }],
      [status({ available: true }), false, { translation: [false, ''], agenda: false, off: false, setupHidden: true, live: '' }],
      [status({ available: true }), true, { translation: [true, ''], agenda: false, off: false, setupHidden: true, live: '' }],
    ];
    for (const [s, translationPending, expected] of cases) {
      const v = pure.sharedControlsView(s, { translationPending });
      assert.deepEqual({
        translation: [v.translationDisabled, v.translationTitle],
        agenda: v.liveAssistanceDisabled('agenda'),
        off: v.liveAssistanceDisabled('off'),
        setupHidden: v.setupHidden,
        live: v.liveStatus.text,
      }, expected, JSON.stringify(s));
    }
    assert.equal(pure.sharedControlsView(status({ available: true }), { liveAssistancePending: true }).liveAssistanceDisabled('off'), true);
  });

  test('the translation line: a model that is not ready first, then by translation status', () => {
    const ready = status({ available: true });
    const german = { target: 'german', target_label: 'German', pending: 0 };
    const cases = [
      // [translation state, model status, line]
      [null, ready, null],
      [{ ...german, status: 'running' }, status({ provider: 'off' }), 'Local AI is off. Choose Built-in or Ollama above to enable translation.'],
      [{ ...german, status: 'setup', detail: null }, ready, 'The selected local language model is not ready yet.'],
      [{ ...german, status: 'setup', detail: 'Preparing.' }, ready, 'Preparing.'],
      [{ ...german, status: 'error', detail: null }, ready, 'Local translation is paused.'],
      [{ ...german, status: 'translating', pending: 1 }, ready, 'Translating 1 final paragraph into German…'],
      [{ ...german, status: 'translating', pending: 3 }, ready, 'Translating 3 final paragraphs into German…'],
      [{ ...german, status: 'translating', pending: 0 }, ready, 'Preparing local translation into German…'],
      [{ ...german, status: 'waiting' }, ready, 'German selected · final speech will be translated locally'],
      [{ ...german, status: 'something new' }, ready, 'Live translation into German · original transcript remains saved'],
      [{ target: 'klingon', status: 'running' }, ready, 'Live translation into klingon · original transcript remains saved'],
      [{ target: null, status: 'off' }, null, null],
    ];
    for (const [translation, s, line] of cases) {
      assert.equal(pure.translationView(translation, s).line, line, JSON.stringify(translation));
    }
  });
});

describe('provider commands through the bridge', () => {
  test('a provider change: pending while it runs, events and further changes dropped, then the answer', async () => {
    const answer = deferred();
    let current = status({ provider: 'built_in', model: 'gemma-4-e4b-it-mlx-4bit', text: 'Built-in ready.' });
    const cards = startCards({
      answers: {
        llm_provider_state: () => current,
        set_llm_provider: () => answer.promise,
      },
    });
    await settle();
    assert.deepEqual(cards.card(), { provider: 'built_in', field: null, buttons: ['provider-refresh'], status: 'Built-in ready.', error: false });

    const select = cards.byId('llm-provider-name');
    cards.document.activeElement = select;
    select.value = 'ollama';
    select.fire('change');
    assert.deepEqual(cards.controlsDisabled(), ['llm-provider-name', 'llm-model-name', 'llm-model-prepare', 'llm-provider-refresh']);
    cards.emit('corvalune://language-model', status({ provider: 'built_in', text: 'An event meanwhile.' }));
    select.value = 'off';
    select.fire('change');
    assert.equal(cards.card().status, 'Built-in ready.', 'the event is ignored while the command runs');

    // The answer was taken before the host applied what the ignored event said: the status is read again.
    current = status({ model: 'llama3', runtime_required: true, runtime_state: 'missing', text: 'Ollama is not installed.' });
    answer.resolve(status({ model: 'llama3', text: 'Checking local Ollama…' }));
    await settle();
    assert.deepEqual(cards.calls.slice(-2), ['set_llm_provider {"provider":"ollama"}', 'llm_provider_state']);
    assert.deepEqual(cards.card(), { provider: 'built_in', field: 'llama3', buttons: ['install-ollama', 'provider-refresh'], status: 'Ollama is not installed.', error: true },
      'the focused select keeps what the person chose');
    cards.document.activeElement = null;
    cards.localAi.renderLlmProviderState();
    assert.equal(cards.card().provider, 'ollama');
    assert.deepEqual(cards.controlsDisabled(), []);

    cards.emit('corvalune://language-model', status({ model: 'llama3', available: true, text: 'Ollama is ready with llama3.' }));
    assert.deepEqual(cards.card().buttons, ['provider-refresh'], 'events are painted once the command has settled');
  });

  test('a refused provider change puts the previous provider back and shows the reason as an error', async () => {
    for (const [known, previous] of [[status({ provider: 'off', model: '' }), 'off'], [null, 'built_in']]) {
      const cards = startCards({
        locale: 'zh-CN',
        answers: {
          llm_provider_state: () => (known ? known : new Promise(() => {})),
          set_llm_provider: () => {
            throw Object.assign(new Error('Transcript storage is unavailable: disk full'),
              { sentence: { key: 'Transcript storage is unavailable: {0}', args: ['disk full'] } });
          },
        },
      });
      await settle();
      const select = cards.byId('llm-provider-name');
      cards.document.activeElement = select;
      select.value = 'ollama';
      select.fire('change');
      await settle();
      assert.equal(select.value, previous);
      assert.equal(cards.card().status, '转写存储不可用：disk full');
      assert.equal(cards.card().error, true);
      assert.deepEqual(cards.controlsDisabled(), [], 'the card is usable again');
    }
  });

  test('the Ollama field: a built-in status never writes into it, an edit is saved before preparing', async () => {
    let current = status({ provider: 'built_in', model: 'gemma-4-e4b-it-mlx-4bit', text: 'Built-in.' });
    const cards = startCards({
      answers: {
        llm_provider_state: () => current,
        set_llm_provider: ({ provider }) => (current = status({ provider, model: 'gemma4:e4b-it-q4_K_M', download_required: true, text: 'Not installed.' })),
        set_llm_model: ({ model }) => (current = status({ model, download_required: true, text: `${model} is not installed.` })),
        prepare_llm_provider: () => { current = status({ model: current.model, loading: true, text: 'Pulling.' }); return null; },
      },
    });
    await settle();
    const field = cards.byId('llm-model-name');
    assert.notEqual(field.value, 'gemma-4-e4b-it-mlx-4bit');

    const select = cards.byId('llm-provider-name');
    select.value = 'ollama';
    select.fire('change');
    await settle();
    assert.equal(field.value, 'gemma4:e4b-it-q4_K_M');

    field.value = '  llama3:8b ';
    field.fire('input');
    assert.deepEqual(cards.card().buttons, ['[Use model]', 'provider-refresh']);
    // A status arriving meanwhile does not overwrite the edit.
    cards.emit('corvalune://language-model', status({ download_required: true, text: 'Still not installed.' }));
    assert.equal(field.value, '  llama3:8b ');

    cards.byId('llm-model-form').fire('submit');
    await settle();
    const afterSubmit = cards.calls.slice(cards.calls.indexOf('set_llm_model {"model":"llama3:8b"}'));
    assert.deepEqual(afterSubmit, ['set_llm_model {"model":"llama3:8b"}', 'prepare_llm_provider', 'llm_provider_state']);
    assert.deepEqual(cards.card(), { provider: 'ollama', field: 'llama3:8b', buttons: ['[Preparing…]', 'provider-refresh'], status: 'Pulling.', error: false });
  });

  test('a failed save stops the preparation; an empty or invalid edit sends nothing', async () => {
    const cards = startCards({
      answers: {
        llm_provider_state: () => status({ download_required: true, text: 'Not installed.' }),
        set_llm_model: () => { throw "Use an Ollama model name containing letters, numbers, '.', '_', '-', '/', ':', or '+'."; },
        prepare_llm_provider: () => null,
      },
    });
    await settle();
    const field = cards.byId('llm-model-name');
    const before = cards.calls.length;
    for (const [text, valid] of [['   ', true], ['x'.repeat(10), false]]) {
      field.value = text;
      cards.byId('llm-model-form').valid = valid;
      field.fire('input');
      cards.byId('llm-model-form').fire('submit');
      await settle();
    }
    assert.equal(cards.calls.length, before, 'nothing was sent');

    cards.byId('llm-model-form').valid = true;
    field.value = 'bad name';
    field.fire('input');
    cards.byId('llm-model-form').fire('submit');
    await settle();
    assert.deepEqual(cards.calls.slice(before), ['set_llm_model {"model":"bad name"}']);
    assert.equal(cards.card().error, true);
    assert.match(cards.card().status, /^Use an Ollama model name/);
  });

  test('"Open Ollama" reads the status every 500 ms until the server runs, at most 30 times', async () => {
    for (const [runningAt, expectedReads] of [[3, 3], [null, 30]]) {
      let reads = 0;
      const stopped = status({ runtime_required: true, runtime_state: 'stopped', runtime_can_open: true, text: 'Stopped.' });
      const cards = startCards({
        answers: {
          llm_provider_state: () => {
            reads += 1;
            return reads === runningAt ? status({ available: true, text: 'Running.' }) : stopped;
          },
          open_ollama: () => null,
        },
      });
      await settle();
      reads = 0;
      cards.byId('llm-open-ollama').fire('click');
      await settle();
      let rounds = 0;
      while (rounds < 100) {
        const delays = cards.timers.delays();
        if (!delays.includes(500)) break;
        cards.timers.runAll();
        await settle();
        rounds += 1;
      }
      assert.equal(reads, expectedReads, `running at read ${runningAt}`);
    }
  });

  test('a load is re-read every 900 ms while the Settings tab is open, and not otherwise', async () => {
    for (const [settingsOpen, expected] of [[true, [900]], [false, []]]) {
      const cards = startCards({
        settingsOpen,
        answers: { llm_provider_state: () => status({ provider: 'built_in', loading: true, progress: 0.2, text: 'Preparing the built-in model…' }) },
      });
      await settle();
      assert.deepEqual(cards.timers.delays(), expected, `settings open: ${settingsOpen}`);
      if (settingsOpen) {
        const before = cards.calls.length;
        cards.timers.runAll();
        await settle();
        assert.deepEqual(cards.calls.slice(before), ['llm_provider_state']);
        cards.emit('corvalune://language-model', status({ provider: 'built_in', text: 'Ready.' }));
        assert.deepEqual(cards.timers.delays(), [], 'the load ended: nothing polls');
      }
    }
  });

  test('"Download Ollama" opens the page; a failure is on the card and on the shared line under "Ollama setup"', async () => {
    const cards = startCards({
      answers: {
        llm_provider_state: () => status({ runtime_required: true, runtime_state: 'missing', text: 'Missing.' }),
        open_ollama_download: () => { throw 'No opener.'; },
      },
    });
    await settle();
    cards.byId('llm-install-ollama').fire('click');
    await settle();
    assert.equal(cards.byId('label').textContent, 'Ollama setup failed · No opener.');
    assert.equal(cards.card().status, 'No opener.');
  });
});

describe('translation and download source cards', () => {
  test('a host without live translation keeps the card hidden; a translation change while not ready does nothing', async () => {
    const cards = startCards({ answers: { llm_provider_state: () => status({ download_required: true }) } });
    await cards.started;
    await settle();
    assert.equal(cards.byId('translation-card').hidden, true);
    const select = cards.byId('translation-language');
    assert.equal(select.disabled, true);
    assert.equal(select.title, 'Set up the local language model above to enable translation.');
    select.value = 'german';
    select.fire('change');
    await settle();
    assert.equal(select.value, '');
    assert.equal(cards.calls.some((call) => call.startsWith('set_translation_language')), false);
  });

  test('a translation change sends the language, paints the answer and reads the model again', async () => {
    const cards = startCards({
      answers: {
        llm_provider_state: () => status({ available: true }),
        translation_state: () => ({ target: null, status: 'off', pending: 0 }),
        set_translation_language: ({ language }) => ({ target: language, target_label: 'German', status: 'waiting', pending: 0 }),
      },
    });
    await cards.started;
    await settle();
    assert.equal(cards.byId('translation-card').hidden, false);
    const select = cards.byId('translation-language');
    select.value = 'german';
    select.fire('change');
    await settle();
    assert.deepEqual(cards.calls.slice(-2), ['set_translation_language {"language":"german"}', 'llm_provider_state']);
    assert.equal(cards.byId('translation-status').textContent, 'German selected · final speech will be translated locally');
    select.value = '';
    select.fire('change');
    await settle();
    assert.deepEqual(cards.calls.slice(-2), ['set_translation_language {"language":null}', 'llm_provider_state']);
  });

  test('download source: shown only with the mirror offered, an unknown source shows as Hugging Face, a refusal re-reads', async () => {
    let source = { source: 'somewhere-else', chinaMirrorAvailable: true };
    const cards = startCards({
      answers: {
        model_download_source: () => source,
        set_model_download_source: () => { throw 'Stop listening before changing the model download source.'; },
      },
    });
    await cards.started;
    const select = cards.byId('model-download-source');
    assert.deepEqual([cards.byId('model-download-card').hidden, select.value], [false, 'hugging-face']);
    assert.equal(cards.byId('model-download-mirror').textContent, 'China mirror (hf-mirror.com)');

    select.value = 'china-mirror';
    const change = select.fire('change')[0];
    assert.equal(select.disabled, true);
    source = { source: 'hugging-face', chinaMirrorAvailable: true };
    await change;
    assert.deepEqual([select.value, select.disabled], ['hugging-face', false]);
    assert.deepEqual(cards.calls.slice(-2), ['set_model_download_source {"source":"china-mirror"}', 'model_download_source']);
    assert.equal(cards.byId('label').textContent, 'Model downloads failed · Stop listening before changing the model download source.');

    const hidden = startCards({ answers: { model_download_source: () => ({ source: 'hugging-face', chinaMirrorAvailable: false }) } });
    await hidden.started;
    assert.equal(hidden.byId('model-download-card').hidden, true);
  });
});

describe('model storage', () => {
  const storage = loadScripts(['app.js', 'model-storage.js']).CorvaluneApp.modelStorage;
  const rows = (folders) => JSON.parse(JSON.stringify(storage.storageRows(folders)));

  test('folding the download folders into the speech and built-in rows', () => {
    const cases = [
      // [folders, rows]
      [[
        { kind: 'models', bytes: 100 }, { kind: 'speaker-separation', bytes: 80, removable: true },
        { kind: 'final-transcription', bytes: 50, removable: true }, { kind: 'gpu-runtime', bytes: 60 },
        { kind: 'search-model', bytes: 30 }, { kind: 'language-model', bytes: 200, removable: true },
      ], [
        { kind: 'models', bytes: 320, cleanupKind: 'final-transcription' },
        { kind: 'language-model', bytes: 200, removable: true },
      ]],
      [[{ kind: 'final-transcription', bytes: 50, removable: false }, { kind: 'language-model', bytes: 200, removable: false }],
        [{ kind: 'models', bytes: 50, cleanupKind: null }, { kind: 'language-model', bytes: 200, removable: false }]],
      [[{ kind: 'models', bytes: 0 }],
        [{ kind: 'models', bytes: 0, cleanupKind: null }, { kind: 'language-model', bytes: 0, removable: false }]],
      [[
        { kind: 'final-transcription', bytes: -100, removable: true }, { kind: 'language-model', bytes: Infinity, removable: true },
        { kind: 'language-model', bytes: 0, removable: true }, { kind: 'final-transcription', bytes: 'invalid', removable: true }, null,
      ], [{ kind: 'models', bytes: 0, cleanupKind: null }, { kind: 'language-model', bytes: 0, removable: false }]],
      [[], []],
      [undefined, []],
      [[{ kind: 'voice-profiles', bytes: 10 }], []],
    ];
    for (const [folders, expected] of cases) assert.deepEqual(rows(folders), expected, JSON.stringify(folders));
  });

  test('sizes in 1000s or 1024s up to terabytes, one decimal from gigabytes on', () => {
    const cases = [
      // [bytes, binary units, text]
      [0, false, '0 bytes'],
      [undefined, false, '0 bytes'],
      [-5, true, '0 bytes'],
      [1, false, '1 byte'],
      [999, false, '999 bytes'],
      [1500, false, '2 kB'],
      [1536, true, '2 kB'],
      [520e6, false, '520 MB'],
      [4.26e9, false, '4.3 GB'],
      [4.26e9, true, '4 GB'],
      [3e15, false, '3,000 TB'],
    ];
    for (const [bytes, binary, expected] of cases) assert.equal(storage.formatStorageSize(bytes, binary, 'en'), expected, `${bytes} ${binary}`);
    assert.equal(storage.formatStorageSize(4.26e9, false, 'zh-CN'), '4.3 GB');
    assert.equal(storage.formatStorageSize(0, false, 'zh-CN'), '0字节');
  });
});
