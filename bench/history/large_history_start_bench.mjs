// The storage report of the real application just after it starts on a large history, for comparison
// between changes. Not a test: it asserts nothing and CI does not run it.
//
//   CORVALUNE_BUILD_DIR=build/release node bench/history/large_history_start_bench.mjs [recordings] [seconds]
//
// A store of `recordings` finished recordings (default 40,000) of five rows each, summarized and never
// enriched, every one queued for the search index (as after a first start with the index rebuilt); the
// built-in model of the capture stand-in answers every request with a sentence that is of no use to any of
// them. The summary backlog starts once search has the words of every recording. From the start, for
// `seconds` (default 180), the main page asks for storage_state four times a second
// and, beside it, for dictation_state (a command that reads nothing from the store: the bridge's own round
// trip, the reference). Printed: p50 and p95 of both, as the page measures them, and the processor time of
// the application's threads by name over each 10 s, the summary backlog's among them, until it is at rest;
// last, what the start cost: the processor time of the whole span by thread, the busiest thread's per
// 1,000 recordings (the catch-up is one thread, so its time grows with the history and is the wall time
// the start keeps a core busy), and when the application came to rest.

import fs from 'node:fs';
import path from 'node:path';

import { buildDir, freshHome, startServing, stopServing } from '../../tests/e2e/harness.mjs';
import { sql, startRecordingApp } from '../../tests/e2e/recording_app.mjs';

const args = process.argv.slice(2).filter((arg) => !arg.startsWith('--'));
const RECORDINGS = Number(args[0] ?? 40000);
const SECONDS = Number(args[1] ?? 180);
const ROWS = 5;
const CALL_EVERY_MS = 250;
const WINDOW_S = 10;
const GOAL_P95_MS = 1;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// CPU milliseconds of each thread of `pid`, summed by thread name (from schedstat, to the nanosecond).
function threadCpu(pid) {
  const byName = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      const ms = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
      byName.set(name, (byName.get(name) ?? 0) + ms);
    } catch {
      // ended meanwhile
    }
  }
  return byName;
}

function percentile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN;
}

// The schema of the current build, made by one start of the application on the data folder.
async function createStore(home) {
  const app = await startServing(path.join(buildDir, 'corvalune'), { env: home.env });
  await stopServing(app);
}

function seed(database) {
  sql(database, `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${RECORDINGS})
INSERT INTO sessions(id, started_at, ended_at, title, summary, summary_version)
SELECT i, 1600000000 + i * 7200, 1600003600 + i * 7200, 'Meeting ' || i, 'Seeded summary.', 4 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${RECORDINGS * ROWS - 1})
INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text)
SELECT i / ${ROWS} + 1, i % ${ROWS}, 'u' || (i % ${ROWS}), 'system', (i % ${ROWS}) * 7000, (i % ${ROWS}) * 7000 + 6000,
       1600000000 + (i / ${ROWS} + 1) * 7200 + (i % ${ROWS}) * 7, 'Ana',
       'Line ' || (i % ${ROWS}) || ' of meeting ' || (i / ${ROWS} + 1) || ' about the quarterly plan.' FROM n;
COMMIT;`);
}

// The seeded store, made once in a scratch home and copied into the application's own before it starts.
const scratch = freshHome('corvalune-large-history-seed-');
const seeded = path.join(scratch.dataDir, 'corvalune.db');
const replies = { llm: { text: 'Built-in model ready.', replies: [{ text: 'Nothing of use here.' }] } };
let app = null;
try {
  console.log(`${RECORDINGS} recordings of ${ROWS} rows, a model that answers nothing useful, ${SECONDS} s`);
  await createStore(scratch);
  const seedingFrom = Date.now();
  seed(seeded);
  console.log(`seeded in ${((Date.now() - seedingFrom) / 1000).toFixed(1)} s`);
  const startedAt = Date.now();
  app = await startRecordingApp({
    replies,
    prepare: (dataDir) => {
      fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
      fs.copyFileSync(seeded, path.join(dataDir, 'corvalune.db'));
    },
  });
  console.log(`page open ${((Date.now() - startedAt) / 1000).toFixed(1)} s after the start`);

  const storage = [];
  const reference = [];
  const windows = [];
  let before = threadCpu(app.pid);
  let windowStart = Date.now();
  const end = startedAt + SECONDS * 1000;
  while (Date.now() < end) {
    const [state, bare] = await app.page.evaluate(async () => {
      const timed = async (name) => {
        const from = performance.now();
        await window.__CORVALUNE__.invoke(name);
        return performance.now() - from;
      };
      return [await timed('storage_state'), await timed('dictation_state')];
    });
    storage.push(state);
    reference.push(bare);
    if (Date.now() - windowStart >= WINDOW_S * 1000) {
      const now = threadCpu(app.pid);
      const spent = [...now].map(([name, ms]) => [name, ms - (before.get(name) ?? 0)]).filter(([, ms]) => ms > 1);
      windows.push({ seconds: (Date.now() - windowStart) / 1000, spent });
      before = now;
      windowStart = Date.now();
    }
    await sleep(CALL_EVERY_MS);
  }
  const status = await app.page.evaluate(() => window.__CORVALUNE__.invoke('storage_state'));
  const p95 = percentile(storage, 0.95);
  console.log(`storage_state: p50 ${percentile(storage, 0.5).toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max `
    + `${Math.max(...storage).toFixed(2)} ms over ${storage.length} calls (goal p95 <= ${GOAL_P95_MS} ms over the `
    + `reference's): ${p95 - percentile(reference, 0.95) <= GOAL_P95_MS ? 'ok' : 'MISSED'}`);
  console.log(`dictation_state (reference, the bridge's round trip): p50 ${percentile(reference, 0.5).toFixed(2)} ms, `
    + `p95 ${percentile(reference, 0.95).toFixed(2)} ms`);
  console.log(`search queue at the end: ${status.search_pending_sessions} of ${status.search_total_sessions}`);
  try {
    const queue = sql(app.database, 'SELECT COUNT(*), COUNT(waiting_for) FROM memory_enrichment_queue;').trim();
    console.log(`enrichment queue at the end (queued|waiting): ${queue}`);
  } catch {
    // A build without the queue.
  }
  console.log(`recordings with enrichment windows: ${sql(app.database,
    'SELECT COUNT(DISTINCT session_id) FROM memory_enrichment_windows;').trim()}`);
  windows.forEach(({ seconds, spent }, index) => {
    const total = spent.reduce((sum, [, ms]) => sum + ms, 0);
    const top = spent.sort((a, b) => b[1] - a[1]).slice(0, 5)
      .map(([name, ms]) => `${name} ${((ms / (seconds * 1000)) * 100).toFixed(1)}%`).join(', ');
    console.log(`  ${(index + 1) * WINDOW_S} s: CPU ${((total / (seconds * 1000)) * 100).toFixed(1)}% of a core (${top})`);
  });
  // What the start cost over the span: every thread's time summed, the busiest named, and the first window
  // after which every window stays under a hundredth of a core (at rest).
  const totals = new Map();
  for (const { spent } of windows) for (const [name, ms] of spent) totals.set(name, (totals.get(name) ?? 0) + ms);
  const ranked = [...totals].sort((a, b) => b[1] - a[1]);
  const allMs = ranked.reduce((sum, [, ms]) => sum + ms, 0);
  const busy = windows.map(({ seconds, spent }) => spent.reduce((sum, [, ms]) => sum + ms, 0) / (seconds * 1000) >= 0.01);
  const lastBusy = busy.lastIndexOf(true);
  console.log(`start cost over ${windows.length * WINDOW_S} s: ${(allMs / 1000).toFixed(1)} s of CPU in all`
    + `${ranked.length ? `, ${(ranked[0][1] / 1000).toFixed(1)} s of it in ${ranked[0][0]} `
      + `(${(ranked[0][1] / RECORDINGS).toFixed(2)} s per 1,000 recordings)` : ''}; `
    + `${lastBusy < windows.length - 1 ? `at rest after ${(lastBusy + 1) * WINDOW_S} s` : 'not at rest by the end'}`);
  console.log(`  by thread: ${ranked.slice(0, 6).map(([name, ms]) => `${name} ${(ms / 1000).toFixed(1)} s`).join(', ')}`);
} finally {
  await app?.close();
  fs.rmSync(scratch.home, { recursive: true, force: true });
}
