// Loads frontend scripts into a fresh context with only the platform pieces a test hands in, so the
// pure parts of each script run under Node exactly as they ship.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

export const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'frontend');

// Runs the named frontend files in order in one context whose global object is also `window`.
export function loadScripts(files, globals = {}) {
  const context = vm.createContext({ console, URLSearchParams, ...globals });
  context.window = context;
  for (const file of files) {
    const full = path.join(frontend, file);
    vm.runInContext(fs.readFileSync(full, 'utf8'), context, { filename: full });
  }
  return context;
}

// Page storage backed by a Map; `failing` makes every call throw, as a blocked storage does.
export function memoryStorage(entries = {}, { failing = false } = {}) {
  const map = new Map(Object.entries(entries));
  const guard = () => {
    if (failing) throw new Error('SecurityError: storage is disabled');
  };
  return {
    map,
    getItem: (key) => (guard(), map.has(key) ? map.get(key) : null),
    setItem: (key, value) => (guard(), map.set(key, String(value))),
    removeItem: (key) => (guard(), map.delete(key)),
  };
}
