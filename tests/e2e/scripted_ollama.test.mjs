// The scripted Ollama process answers like Ollama and records what it was asked.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startScriptedOllama } from './scripted_ollama.mjs';

test('the scripted Ollama process serves its script and records the requests', async () => {
  const ollama = await startScriptedOllama({
    models: ['llama3:latest'],
    replies: [{ path: '/api/chat', system: 'translation', chunks: ['Hallo ', 'Welt'] }],
  });
  try {
    assert.match(ollama.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.deepEqual(await (await fetch(`${ollama.url}/api/version`)).json(), { version: '0.12.6' });
    const tags = await (await fetch(`${ollama.url}/api/tags`)).json();
    assert.deepEqual(tags.models.map((model) => model.name), ['llama3:latest']);

    const chat = await fetch(`${ollama.url}/api/chat`, {
      method: 'POST',
      body: JSON.stringify({ model: 'llama3', messages: [{ role: 'system', content: 'translation' }, { role: 'user', content: 'Hello world' }] }),
    });
    const lines = (await chat.text()).trim().split('\n').map((line) => JSON.parse(line));
    assert.deepEqual(lines.map((line) => line.message.content), ['Hallo ', 'Welt', '']);
    assert.equal(lines.at(-1).done, true);

    assert.deepEqual(ollama.requests().map((request) => `${request.method} ${request.path}`),
      ['GET /api/version', 'GET /api/tags', 'POST /api/chat']);
    assert.equal(ollama.requests()[2].body.model, 'llama3');
  } finally {
    await ollama.stop();
  }
});
