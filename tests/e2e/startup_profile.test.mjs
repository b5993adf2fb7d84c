// The real application started with "--corvalune-startup-profile": once its start-up steps have run it
// prints the derived start order on standard error, each component with its create and start time and
// the exit hooks that run the same list backward.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { buildDir, freshHome, startServing, stopServing, TEST_TIMEOUT_MS, withDeadline } from './harness.mjs';

const appPath = path.join(buildDir, 'corvalune');
const time = String.raw`(?:\d+\.\d{3} ms|-|not run)`;
const row = new RegExp(String.raw`^\[corvalune\] +(\d+) (\S+) +create +(${time}) +start +(${time})(?: +exit: ([a-z ]+))?$`);

test('the start-up profile lists every component once, in an order that respects what each takes', { timeout: TEST_TIMEOUT_MS }, async () => {
  const { home, env } = freshHome('corvalune-profile-');
  let app;
  try {
    app = await startServing(appPath, { env, args: ['--corvalune-startup-profile'] });
    let stderr = '';
    const printed = new Promise((resolve) => {
      app.child.stderr.on('data', (chunk) => {
        stderr += chunk;
        if (/\[corvalune\] start-up: created in \d+\.\d{3} ms, started in \d+\.\d{3} ms\n/.test(stderr)) resolve();
      });
    });
    await withDeadline(printed, 'the start-up profile');

    const lines = stderr.split('\n');
    const header = lines.findIndex((line) => /^\[corvalune\] start order \(\d+ components; exit runs it backward\):$/.test(line));
    assert.ok(header >= 0, stderr);
    const count = Number(/\((\d+) components/.exec(lines[header])[1]);
    const rows = lines.slice(header + 1, header + 1 + count).map((line) => {
      const match = row.exec(line);
      assert.ok(match, `not a profile row: ${JSON.stringify(line)}`);
      return { position: Number(match[1]), name: match[2], create: match[3], start: match[4], exit: match[5] ?? '' };
    });
    assert.deepEqual(rows.map((r) => r.position), rows.map((_, i) => i + 1));
    const names = rows.map((r) => r.name);
    assert.equal(new Set(names).size, names.length, 'each component is listed once');

    // A fresh start runs every step: no component shows a step start-up did not reach.
    assert.deepEqual(rows.filter((r) => r.start === 'not run').map((r) => r.name), []);
    // What the storage phase and the capture state provide orders what takes it; the capture service is
    // launched last.
    const at = (name) => {
      assert.ok(names.includes(name), `${name} is listed`);
      return names.indexOf(name);
    };
    for (const [first, then] of [['storage_failure', 'data_folder'], ['data_folder', 'search_index'],
      ['search_index', 'store'], ['store', 'settings'], ['data_folder', 'recording_privacy'],
      ['settings', 'tray'], ['tray', 'updates'], ['settings', 'ui_language'], ['tray', 'ui_language'],
      ['settings', 'capture_state'], ['data_folder', 'calendar'], ['data_folder', 'phone_link'],
      ['data_folder', 'connected_import'], ['data_folder', 'capture_services'], ['data_folder', 'search_model'],
      ['capture_state', 'meeting_reminders'], ['capture_state', 'mcp']]) {
      assert.ok(at(first) < at(then), `${first} starts before ${then}`);
    }
    assert.equal(names.at(-1), 'sidecar');
    // The rows show the hooks each has: the store is stopped at exit, the tray has no exit hook.
    assert.equal(rows[at('store')].exit, 'stop');
    assert.equal(rows[at('store')].create, '-', 'the store is opened by a step, not created');
    assert.match(rows[at('store')].start, /ms$/);
    assert.equal(rows[at('tray')].exit, '');

    // Below the rows, each component with the components it starts after and the type of each edge: the
    // marker types that only order show what they order.
    const edgesHeader = lines.indexOf('[corvalune] what each starts after (the type that made each edge):');
    assert.equal(edgesHeader, header + 1 + count, stderr);
    const edges = new Map(lines.slice(edgesHeader + 1, edgesHeader + 1 + count).map((line) => {
      const match = /^\[corvalune\] +(\S+) +(after .*)$/.exec(line);
      assert.ok(match, `not an edge row: ${JSON.stringify(line)}`);
      return [match[1], match[2]];
    }));
    assert.deepEqual([...edges.keys()], names);
    assert.equal(edges.get('storage_failure'), 'after no other');
    assert.match(edges.get('startup_window'), /\bui_language \(ui_language::LanguageApplied\)/);
    assert.match(edges.get('store'), /\bsearch_index \(lib::ProbedSearchIndex\)/);
    assert.match(edges.get('sidecar'), /\(told [^)]+\)/, 'the capture service tells what follows a recording');
  } finally {
    await stopServing(app);
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test('with "=dot" the profile is followed by the start graph in Graphviz form, one edge for each edge of the order', { timeout: TEST_TIMEOUT_MS }, async () => {
  const { home, env } = freshHome('corvalune-profile-dot-');
  let app;
  try {
    app = await startServing(appPath, { env, args: ['--corvalune-startup-profile=dot'] });
    let stderr = '';
    const printed = new Promise((resolve) => {
      app.child.stderr.on('data', (chunk) => {
        stderr += chunk;
        if (/\ndigraph startup \{\n[\s\S]*?\n\}\n/.test(stderr)) resolve();
      });
    });
    await withDeadline(printed, 'the start graph');
    const lines = stderr.split('\n');
    // The rows of "what each starts after", read as edges, are exactly the graph's edges.
    const header = lines.indexOf('[corvalune] what each starts after (the type that made each edge):');
    assert.ok(header >= 0, stderr);
    const expected = [];
    for (const line of lines.slice(header + 1)) {
      const match = /^\[corvalune\] +(\S+) +after (.*)$/.exec(line);
      if (!match) break;
      if (match[2] === 'no other') continue;
      for (const part of match[2].split(', ')) {
        const edge = /^(\S+) \((told )?([^)]+)\)$/.exec(part);
        assert.ok(edge, part);
        expected.push(`${edge[1]} -> ${match[1]} ${edge[3]}${edge[2] ? ' dashed' : ''}`);
      }
    }
    const begin = lines.indexOf('digraph startup {');
    const end = lines.indexOf('}', begin);
    const graph = lines.slice(begin + 1, end);
    const nodes = graph.filter((line) => /^ {2}"[^"]+" \[label="\d+ [^"]+"\];$/.test(line));
    const edges = graph.map((line) => /^ {2}"([^"]+)" -> "([^"]+)" \[label="([^"]+)"(, style=dashed)?\];$/.exec(line))
      .filter(Boolean).map((m) => `${m[1]} -> ${m[2]} ${m[3]}${m[4] ? ' dashed' : ''}`);
    const count = Number(/start order \((\d+) components/.exec(stderr)[1]);
    assert.equal(nodes.length, count, 'every component is a node');
    assert.ok(expected.length > 0);
    assert.deepEqual(edges.sort(), expected.sort());
  } finally {
    await stopServing(app);
    fs.rmSync(home, { recursive: true, force: true });
  }
});
