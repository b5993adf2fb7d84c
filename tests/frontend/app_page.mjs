// The real application in the web shell with a Chromium page on its main window, for the browser
// tests of the frontend: a fresh data folder and home per application, a way to make the store refuse
// a settings write (so a command fails for real), and waits on what the page shows.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { DEADLINE_MS, revealed, startAppInBrowser } from '../e2e/harness.mjs';

export { DEADLINE_MS, scaled, TEST_TIMEOUT_MS } from '../e2e/harness.mjs';

export function startApp() {
  return startAppInBrowser({ prefix: 'corvalune-frontend-', permissions: ['clipboard-read', 'clipboard-write'] });
}

export { revealed };

// Calls a command through the page's bridge, as the page's own scripts do.
export function invoke(page, name, args) {
  return page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a).then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error: String(error) }),
  ), [name, args]);
}

// Makes the store refuse every write of one settings key with `message`, until the returned function
// is called. The command then fails through its real path with the store's own error text.
export function refuseSetting(database, key, message) {
  const name = `refuse_${key.replace(/\W/g, '_')}`;
  const quoted = (text) => `'${text.replace(/'/g, "''")}'`;
  const run = (sql) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', database, sql]);
  run(`CREATE TRIGGER ${name}_insert BEFORE INSERT ON settings WHEN NEW.key = ${quoted(key)}
         BEGIN SELECT RAISE(ABORT, ${quoted(message)}); END;
       CREATE TRIGGER ${name}_update BEFORE UPDATE ON settings WHEN NEW.key = ${quoted(key)}
         BEGIN SELECT RAISE(ABORT, ${quoted(message)}); END;`);
  return () => run(`DROP TRIGGER ${name}_insert; DROP TRIGGER ${name}_update;`);
}

export const text = (page, selector) => page.locator(selector).textContent();

// Polls `read` until it returns `expected` (deep equality) or the deadline passes.
export async function until(read, expected, what) {
  const deadline = Date.now() + DEADLINE_MS;
  let last;
  for (;;) {
    last = await read();
    try {
      assert.deepEqual(last, expected);
      return;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(last)}, wanted ${JSON.stringify(expected)}`);
    }
    await new Promise((resolve) => setImmediate(resolve));
  }
}
