// The scripted Ollama server (tests/support/scripted_ollama) as a child process for the browser suite:
// start it with a script, give the application its address through CORVALUNE_OLLAMA_URL, and read back
// what the application asked of it.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { buildDir, spawnTracked, withDeadline } from './harness.mjs';

export const scriptedOllamaBinary = path.join(buildDir, 'tests', 'scripted_ollama');

// Resolves with {url, env, requests(), stop()} once the server listens. `script` is the JSON script of
// ScriptedOllama::apply_script (version, models, loaded, replies).
export async function startScriptedOllama(script = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-ollama-'));
  const scriptFile = path.join(dir, 'script.json');
  const recordFile = path.join(dir, 'requests.ndjson');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawnTracked(scriptedOllamaBinary, [scriptFile, '--record', recordFile], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const announced = new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      const match = /^Scripted Ollama: (\S+)$/.exec(line);
      if (match) resolve(match[1]);
    });
    exited.then(({ code, signal }) => reject(new Error(`scripted_ollama ended early (code ${code}, signal ${signal})`)));
  });
  const url = await withDeadline(announced, 'the address line of scripted_ollama');
  return {
    url,
    env: { CORVALUNE_OLLAMA_URL: url },
    // Every request so far: {method, path, body (JSON or null)}.
    requests() {
      if (!fs.existsSync(recordFile)) return [];
      return fs.readFileSync(recordFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
    },
    async stop() {
      child.kill('SIGTERM');
      await withDeadline(exited, 'scripted_ollama to stop');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
