// Wake-ups of the real application at rest, for comparison between changes. Not a test: it asserts
// nothing and CI does not run it.
//
//   CORVALUNE_BUILD_DIR=build/release node bench/idle/idle_wakeups_bench.mjs [seconds]
//
// The application starts headless in a fresh home (web shell, no page open, the capture stand-in beside
// it), is left 10 s to settle, and then every thread's voluntary context switches (each one a sleep the
// thread woke from: a timer, a poll's time-out, a notification) are read from /proc/<pid>/task/*/status
// at the start and the end of `seconds` (default 60). Printed: the wake-ups a second of each thread that
// woke, by its name, the sum for the application against the goal, and beside it the sum of the
// processes the application started (the capture stand-in), which are not ours to count.

import fs from 'node:fs';
import path from 'node:path';

import { buildDir, freshHome, startServing, stopServing } from '../../tests/e2e/harness.mjs';

const SECONDS = Number(process.argv[2] ?? 60);
const SETTLE_MS = 10_000;
const GOAL_PER_SECOND = 1;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Thread id → { name, voluntary, involuntary } for every thread of `pid`; a thread that ends while it is
// read is left out.
function threads(pid) {
  const found = new Map();
  let entries;
  try { entries = fs.readdirSync(`/proc/${pid}/task`); } catch { return found; }
  for (const tid of entries) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? NaN);
      found.set(tid, {
        name: /^Name:\s+(.*)$/m.exec(text)?.[1] ?? '?',
        voluntary: field('voluntary_ctxt_switches'),
        involuntary: field('nonvoluntary_ctxt_switches'),
      });
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// Every process below `pid` (the capture stand-in and what it starts).
function descendants(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // ended meanwhile
    }
  }
  const found = [];
  const queue = [pid];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [child, of] of parents) {
      if (of === parent) {
        found.push(child);
        queue.push(child);
      }
    }
  }
  return found;
}

// Wake-ups per thread name between two readings; threads that started or ended in between count from
// zero or are left out.
function wakeups(before, after) {
  const byName = new Map();
  for (const [tid, now] of after) {
    const was = before.get(tid) ?? { voluntary: 0 };
    const woke = now.voluntary - was.voluntary;
    const entry = byName.get(now.name) ?? { threads: 0, woke: 0 };
    entry.threads += 1;
    entry.woke += woke;
    byName.set(now.name, entry);
  }
  return [...byName].sort((a, b) => b[1].woke - a[1].woke);
}

const { home, env } = freshHome('corvalune-idle-');
const app = await startServing(path.join(buildDir, 'corvalune'), { env });
try {
  await sleep(SETTLE_MS);
  const pid = app.child.pid;
  const children = descendants(pid);
  const readAll = () => ({ own: threads(pid), children: children.map((child) => threads(child)) });
  const before = readAll();
  const started = process.hrtime.bigint();
  await sleep(SECONDS * 1000);
  const after = readAll();
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const rate = (count) => (count / elapsed).toFixed(2).padStart(7);

  const own = wakeups(before.own, after.own);
  const total = own.reduce((sum, [, entry]) => sum + entry.woke, 0);
  console.log(`idle application, ${after.own.size} threads, over ${elapsed.toFixed(1)} s `
    + `(${SETTLE_MS / 1000} s after a headless start):`);
  console.log('  wake-ups a second per thread name (threads of that name):');
  for (const [name, entry] of own) {
    if (entry.woke === 0) continue;
    console.log(`  ${rate(entry.woke)}  ${name} (${entry.threads})`);
  }
  const asleep = own.filter(([, entry]) => entry.woke === 0).map(([name]) => name);
  if (asleep.length > 0) console.log(`  asleep throughout: ${asleep.join(', ')}`);
  let childTotal = 0;
  after.children.forEach((now, i) => {
    childTotal += wakeups(before.children[i], now).reduce((sum, [, entry]) => sum + entry.woke, 0);
  });
  console.log(`  (the ${children.length} process(es) it started: ${rate(childTotal).trim()} a second, not counted)`);

  const perSecond = total / elapsed;
  console.log('\nfigure                                         value        goal');
  console.log(`${'wake-ups a second of the idle application'.padEnd(46)} ${perSecond.toFixed(2).padStart(6)}   <= ${GOAL_PER_SECOND}  `
    + `${perSecond <= GOAL_PER_SECOND ? 'MET' : 'MISSED'}`);
} finally {
  await stopServing(app);
  fs.rmSync(home, { recursive: true, force: true });
}
process.exit(0);
