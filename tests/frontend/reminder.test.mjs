// The reminder pages: each page's own markup with the shared script, as the panel window loads it, and
// the line it ends up showing.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { frontend, loadScripts } from './load.mjs';

// The page's markup read for its kind and its script, then the script run on a document of one line.
function show(page, search = '') {
  const html = fs.readFileSync(path.join(frontend, page), 'utf8');
  assert.match(html, /<script src="reminder.js"><\/script>/, `${page} loads the shared script`);
  const kind = html.match(/<html [^>]*data-reminder="([^"]*)"/)?.[1] ?? null;
  const panel = { textContent: '' };
  loadScripts(['reminder.js'], {
    document: {
      documentElement: { getAttribute: (name) => (name === 'data-reminder' ? kind : null) },
      getElementById: (id) => (id === 'panel' ? panel : null),
    },
    location: { search },
  });
  return panel.textContent;
}

test('each reminder page shows its own line', () => {
  const cases = [
    ['reminder.html', '?key=k1&title=Stand%20up&when=11%3A00', 'Stand up'],
    ['reminder.html', '?key=k1', 'Meeting reminder'],
    ['reminder.html', '?title=', 'Meeting reminder'],
    ['recording-stop-reminder.html', '?title=ignored', 'Still recording?'],
  ];
  for (const [page, search, expected] of cases) assert.equal(show(page, search), expected, `${page}${search}`);
});
