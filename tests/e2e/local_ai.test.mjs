// The Local AI settings in the real application: the provider card through the real provider commands,
// with the stand-in capture service as the built-in model (its reply book) and no Ollama server on the
// loopback address the application is pointed at. Opening addresses and starting Ollama go to recording
// stand-ins on PATH and in the home folder, so nothing leaves the machine.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { refuseSetting, until } from '../frontend/app_page.mjs';
import { DEADLINE_MS, startAppInBrowser, TEST_TIMEOUT_MS, waitInPage } from './harness.mjs';
import { chooseProvider } from './recording_app.mjs';
import { startScriptedOllama } from './scripted_ollama.mjs';

// A closed loopback port: an Ollama server that is not running.
const NO_OLLAMA = 'http://127.0.0.1:9';
const OFF_TEXT = 'Local AI is off. Choose Built-in or Ollama in Settings to use Discover, summaries, translation, and Live Assistance.';

// Writes an executable shell script that appends its arguments, one line per call, to `record`.
function recorder(file, record) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `#!/bin/sh\necho "$@" >> '${record}'\n`, { mode: 0o755 });
}

const lines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

// The application with a reply book for the built-in model, a home of the test's own (where an `ollama`
// program can be put later), an `xdg-open` that only records what it was asked to open, and Ollama's
// address at `ollamaUrl`.
async function startLocalAi(book, ollamaUrl = NO_OLLAMA, language = 'en') {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-local-ai-'));
  const home = path.join(root, 'home');
  const bin = path.join(root, 'bin');
  fs.mkdirSync(home);
  recorder(path.join(bin, 'xdg-open'), path.join(root, 'opened'));
  const replies = path.join(root, 'replies.json');
  fs.writeFileSync(replies, JSON.stringify(book));
  const session = await startAppInBrowser({
    prefix: 'corvalune-local-ai-app-',
    language,
    env: {
      HOME: home,
      PATH: `${bin}:${process.env.PATH}`,
      CORVALUNE_CAPTURE_REPLIES: replies,
      CORVALUNE_OLLAMA_URL: ollamaUrl,
    },
  });
  const { page } = session;
  return {
    page,
    database: session.database,
    opened: () => lines(path.join(root, 'opened')),
    // Puts an `ollama` program where the application looks for one; it records how it was started.
    installOllama() {
      recorder(path.join(home, '.local', 'bin', 'ollama'), path.join(root, 'ollama-started'));
      return () => lines(path.join(root, 'ollama-started'));
    },
    // Selects an Ollama model through the page's bridge (the command answers; the card is not told).
    async selectModel(model) {
      const answer = await page.evaluate((name) => window.__CORVALUNE__.invoke('set_llm_model', { model: name }), model);
      assert.equal(answer.model, model);
    },
    async openLocalAi() {
      if (!(await page.evaluate(() => document.body.classList.contains('tab-settings')))) {
        await page.click('#tabs [data-tab="settings"]');
      }
      await page.click('[data-settings-group="local-ai"]');
    },
    // The provider card as a person sees it.
    card: () => page.evaluate(() => {
      const byId = (id) => document.getElementById(id);
      const shown = (id) => byId(id).getClientRects().length > 0;
      return {
        provider: byId('llm-provider-name').value,
        field: shown('llm-model-field') ? byId('llm-model-name').value : null,
        buttons: ['llm-model-prepare', 'llm-open-ollama', 'llm-install-ollama', 'llm-provider-refresh']
          .filter(shown).map((id) => (id === 'llm-model-prepare' ? `[${byId(id).textContent}]` : id.replace('llm-', ''))),
        status: byId('llm-provider-status').textContent,
        error: byId('llm-provider-status').classList.contains('error'),
      };
    }),
    async close() {
      await session.close();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

describe('the built-in model and Off', () => {
  let app;
  before(async () => {
    app = await startLocalAi({ llm: { available: false, download_required: true, replies: [] } });
  });
  after(async () => app?.close());

  test('download needed, then downloading with progress, then ready', { timeout: TEST_TIMEOUT_MS }, async () => {
    // The stand-in reports its model only when asked, and the start-up selection asks before it runs.
    await chooseProvider(app.page, 'built_in');
    await app.openLocalAi();
    await until(app.card, {
      provider: 'built_in', field: null, buttons: ['[Download model]', 'provider-refresh'],
      status: 'The built-in model needs a download (capture stand-in).', error: false,
    }, 'the built-in model before its download');

    await app.page.click('#llm-model-prepare');
    // The download's progress arrives as events: the button reads "Preparing…" and the line a percentage.
    await waitInPage(app.page, () => {
      const line = document.getElementById('llm-provider-status').textContent;
      return document.getElementById('llm-model-prepare').textContent === 'Preparing…' && / · \d+%$/.test(line);
    }, null, { timeout: DEADLINE_MS });
    await until(app.card, {
      provider: 'built_in', field: null, buttons: ['provider-refresh'],
      status: 'Built-in model ready (capture stand-in reply book).', error: false,
    }, 'the built-in model after its download');
  });

  test('Off is a choice, not a failure; the built-in model comes back', { timeout: TEST_TIMEOUT_MS }, async () => {
    await app.openLocalAi();
    await app.page.selectOption('#llm-provider-name', 'off');
    await until(app.card, { provider: 'off', field: null, buttons: [], status: OFF_TEXT, error: false }, 'Off');
    await app.page.selectOption('#llm-provider-name', 'built_in');
    await until(app.card, {
      provider: 'built_in', field: null, buttons: ['provider-refresh'],
      status: 'Built-in model ready (capture stand-in reply book).', error: false,
    }, 'back to the built-in model');
  });

  test('a provider change the host refuses puts the previous provider back', { timeout: TEST_TIMEOUT_MS }, async () => {
    await app.openLocalAi();
    const allow = refuseSetting(app.database, 'llm.provider', 'the disk is full');
    try {
      await app.page.selectOption('#llm-provider-name', 'off');
      await waitInPage(app.page, () => document.getElementById('llm-provider-status').classList.contains('error'),
        null, { timeout: DEADLINE_MS });
      const card = await app.card();
      assert.equal(card.provider, 'built_in');
      assert.match(card.status, /the disk is full/);
      assert.equal(await app.page.isDisabled('#llm-provider-name'), false);
    } finally {
      allow();
    }
    await app.page.click('#llm-provider-refresh');
    await until(app.card, {
      provider: 'built_in', field: null, buttons: ['provider-refresh'],
      status: 'Built-in model ready (capture stand-in reply book).', error: false,
    }, '"Check again" after the refusal');
  });
});

describe('Ollama that is missing or stopped', () => {
  let app;
  before(async () => {
    app = await startLocalAi({});
  });
  after(async () => app?.close());

  test('missing: "Download Ollama" opens the download page; installed: "Open Ollama" starts it', { timeout: TEST_TIMEOUT_MS }, async () => {
    await app.openLocalAi();
    await app.page.selectOption('#llm-provider-name', 'ollama');
    await waitInPage(app.page, () => !document.getElementById('llm-install-ollama').hidden, null, { timeout: DEADLINE_MS });
    const missing = await app.card();
    assert.deepEqual({ ...missing, status: undefined }, {
      provider: 'ollama', field: 'gemma4:e4b-it-q4_K_M', buttons: ['install-ollama', 'provider-refresh'], status: undefined, error: true,
    });
    assert.ok(missing.status.length > 0);

    // The download page opens in a tab of this browser, as every address does under the web shell.
    const context = app.page.context();
    await context.route(/^https:\/\/ollama\.com\//, (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'download' }));
    const tab = context.waitForEvent('page', { timeout: DEADLINE_MS });
    await app.page.click('#llm-install-ollama');
    const opened = await tab;
    await opened.waitForURL(/^https:\/\/ollama\.com\//, { timeout: DEADLINE_MS });
    await opened.close();
    await context.unroute(/^https:\/\/ollama\.com\//);
    assert.deepEqual(app.opened(), [], 'nothing handed to the opener of the computer the application runs on');

    const started = app.installOllama();
    await app.page.click('#llm-provider-refresh');
    await waitInPage(app.page, () => !document.getElementById('llm-open-ollama').hidden, null, { timeout: DEADLINE_MS });
    assert.deepEqual((await app.card()).buttons, ['open-ollama', 'install-ollama', 'provider-refresh']);
    await app.page.click('#llm-open-ollama');
    await until(async () => started().length, 1, 'Ollama started');
    assert.equal(started()[0], 'serve');
  });
});

describe('the model download source', () => {
  let app;
  before(async () => {
    app = await startLocalAi({});
  });
  after(async () => app?.close());

  const source = () => app.page.evaluate(() => ({
    shown: document.getElementById('model-download-card').getClientRects().length > 0,
    value: document.getElementById('model-download-source').value,
    mirror: document.getElementById('model-download-mirror').textContent,
    current: document.getElementById('model-download-current').textContent,
    disabled: document.getElementById('model-download-source').disabled,
  }));

  test('the mirror is chosen through the host, and a refused change shows the source in force', { timeout: TEST_TIMEOUT_MS }, async () => {
    await app.page.click('#tabs [data-tab="settings"]');
    await app.page.click('[data-settings-group="account"]');
    assert.deepEqual(await source(), {
      shown: true, value: 'hugging-face', mirror: 'China mirror (hf-mirror.com)', current: 'Hugging Face', disabled: false,
    });
    await app.page.click('#model-download-card summary');
    await app.page.selectOption('#model-download-source', 'china-mirror');
    await until(source, {
      shown: true, value: 'china-mirror', mirror: 'China mirror (hf-mirror.com)', current: 'China mirror (hf-mirror.com)', disabled: false,
    }, 'the mirror chosen');
    assert.deepEqual(await app.page.evaluate(() => window.__CORVALUNE__.invoke('model_download_source')),
      { source: 'china-mirror', chinaMirrorAvailable: true });

    // The saved change set the audio service up again, and its status takes the status line until it is
    // ready; the refusal below is reported on that line, so it waits for the service first.
    await waitInPage(app.page, () => document.getElementById('label').textContent === 'Ready', null, { timeout: DEADLINE_MS });
    const allow = refuseSetting(app.database, 'model_download_source', 'the disk is full');
    try {
      await app.page.selectOption('#model-download-source', 'hugging-face');
      await waitInPage(app.page, () => /^Model downloads failed · /.test(document.getElementById('label').textContent),
        null, { timeout: DEADLINE_MS });
      await until(source, {
        shown: true, value: 'china-mirror', mirror: 'China mirror (hf-mirror.com)', current: 'China mirror (hf-mirror.com)', disabled: false,
      }, 'the source in force after the refusal');
    } finally {
      allow();
    }
  });
});

describe('Ollama statuses from the scripted Ollama server', () => {
  const DEFAULT = 'gemma4:e4b-it-q4_K_M';
  let ollama;
  let app;
  before(async () => {
    ollama = await startScriptedOllama({
      models: [DEFAULT, 'ready:1b', { name: 'cloudy:1b', remote_host: 'https://ollama.com:443' }, 'broken:1b'],
      loaded: ['ready:1b'],
      replies: [{ method: 'POST', path: '/api/show', model: 'broken:1b', status: 500, json: { error: 'blob sha256 digest mismatch' } }],
    });
    app = await startLocalAi({}, ollama.url);
  });
  after(async () => {
    await app?.close();
    await ollama?.stop();
  });

  const card = (field, buttons, status, error) => ({ provider: 'ollama', field, buttons, status, error });

  test('an installed model found at start-up selects Ollama, and "Load model" makes it ready', { timeout: TEST_TIMEOUT_MS }, async () => {
    await app.openLocalAi();
    await until(app.card, card(DEFAULT, ['[Load model]', 'provider-refresh'], `${DEFAULT} is installed and will load when needed.`, false),
      'installed, not loaded');
    await app.page.click('#llm-model-prepare');
    await until(app.card, card(DEFAULT, ['provider-refresh'], `Ollama is ready with ${DEFAULT}.`, false), 'loaded');
    assert.ok(ollama.requests().some((request) => request.path === '/api/generate' && request.body?.model === DEFAULT),
      'the model was loaded on the server');
  });

  test('each model status after "Check again"', { timeout: TEST_TIMEOUT_MS }, async () => {
    const cases = [
      // [model, card]
      ['cloudy:1b', card('cloudy:1b', ['provider-refresh'],
        'Choose a model stored on this computer. Cloud-backed Ollama models are not allowed because Corvalune processes private transcript text.', true)],
      ['broken:1b', null],
      ['absent:1b', card('absent:1b', ['[Set up model]', 'provider-refresh'], 'absent:1b is not installed. Pulling starts only when you choose it.', false)],
      ['ready:1b', card('ready:1b', ['provider-refresh'], 'Ollama is ready with ready:1b.', false)],
    ];
    await app.openLocalAi();
    for (const [model, expected] of cases) {
      await app.selectModel(model);
      await app.page.click('#llm-provider-refresh');
      if (expected) {
        await until(app.card, expected, model);
      } else {
        await waitInPage(app.page, () => document.getElementById('llm-model-prepare').textContent === 'Repair model',
          null, { timeout: DEADLINE_MS });
        const shown = await app.card();
        assert.deepEqual({ ...shown, status: undefined }, card(model, ['[Repair model]', 'provider-refresh'], undefined, true));
        assert.match(shown.status, /^broken:1b is incomplete or damaged\. Choose Repair model/);
      }
    }
  });

  test('an edited model is saved, then pulled until it is installed', { timeout: TEST_TIMEOUT_MS }, async () => {
    await app.openLocalAi();
    await app.page.fill('#llm-model-name', 'fresh:2b');
    assert.deepEqual((await app.card()).buttons, ['[Use model]', 'provider-refresh']);
    await app.page.click('#llm-model-prepare');
    await waitInPage(app.page, () => {
      const line = document.getElementById('llm-provider-status');
      return /fresh:2b/.test(line.textContent) && !/not installed/.test(line.textContent)
        && !line.classList.contains('error') && document.getElementById('llm-model-prepare').textContent !== 'Preparing…';
    }, null, { timeout: DEADLINE_MS });
    const paths = ollama.requests().map((request) => `${request.method} ${request.path} ${request.body?.model ?? request.body?.name ?? ''}`.trim());
    assert.ok(paths.includes('POST /api/pull fresh:2b'), paths.join('\n'));
  });
});

describe('another program on Ollama\'s address', () => {
  let impostor;
  let app;
  before(async () => {
    impostor = await startScriptedOllama({ replies: [{ path: '/api/version', content_type: 'text/html', body: '<html>router</html>' }] });
    app = await startLocalAi({}, impostor.url);
  });
  after(async () => {
    await app?.close();
    await impostor?.stop();
  });

  test('shows the endpoint conflict, and nothing but the check is offered', { timeout: TEST_TIMEOUT_MS }, async () => {
    await app.openLocalAi();
    await app.page.selectOption('#llm-provider-name', 'ollama');
    await until(app.card, {
      provider: 'ollama', field: 'gemma4:e4b-it-q4_K_M', buttons: ['provider-refresh'],
      status: "Another service is using Ollama's local address. Stop it before using local AI features.", error: true,
    }, 'the conflict');
    assert.deepEqual(impostor.requests().map((request) => request.path).filter((p) => p !== '/api/version'), [],
      'nothing past the version check was asked of it');
  });
});

// A fresh Ollama that holds no model and is slow to list its models, as a busy one is: the person switches
// to it, types another model and presses the button, then looks at Chats and comes back while the model
// is being set up. The status reads each of those looks asked for were still waiting for Ollama when the
// download began; what they found before it must not take the card back to "not installed".
const SET_UP = {
  en: {
    missing: (model) => `${model} is not installed. Pulling starts only when you choose it.`,
    ready: (model) => `Ollama is ready with ${model}.`,
    setUp: 'Set up model',
  },
  'zh-CN': {
    missing: (model) => `${model} 尚未安装。只有在你选择后才会开始拉取。`,
    ready: (model) => `Ollama 已就绪，使用 ${model}。`,
    setUp: '设置模型',
  },
};
for (const [language, text] of Object.entries(SET_UP)) {
  describe(`another model set up on a slow Ollama, in ${language}`, () => {
    const DEFAULT = 'gemma4:e4b-it-q4_K_M';
    const OTHER = 'llama3.2';
    let ollama;
    let app;
    before(async () => {
      ollama = await startScriptedOllama({
        models: [],
        replies: [{ method: 'GET', path: '/api/tags', as_usual: true, head_delay_ms: 1500 }],
      });
      app = await startLocalAi({}, ollama.url, language);
    });
    after(async () => {
      await app?.close();
      await ollama?.stop();
    });

    test('the card follows the download to the ready model, whatever the looks in between found', { timeout: TEST_TIMEOUT_MS }, async () => {
      const { page } = app;
      await app.openLocalAi();
      await page.selectOption('#llm-provider-name', 'ollama');
      await until(app.card, {
        provider: 'ollama', field: DEFAULT, buttons: [`[${text.setUp}]`, 'provider-refresh'], status: text.missing(DEFAULT), error: false,
      }, 'Ollama without the default model');

      await page.fill('#llm-model-name', OTHER);
      await page.click('#llm-model-prepare');
      // The new model is saved; its preparation now asks Ollama about it before the download.
      await waitInPage(page, (line) => document.getElementById('llm-provider-status').textContent === line
        && document.getElementById('llm-model-prepare').disabled, text.missing(OTHER), { timeout: DEADLINE_MS });
      await page.click('[data-settings-back]');
      await page.click('#tabs [data-tab="discover"]');
      await app.openLocalAi();

      await until(app.card, { provider: 'ollama', field: OTHER, buttons: ['provider-refresh'], status: text.ready(OTHER), error: false },
        'the other model ready');
      const pulls = ollama.requests().filter((request) => request.path === '/api/pull').map((request) => request.body.model);
      assert.deepEqual(pulls, [OTHER]);
    });
  });
}
