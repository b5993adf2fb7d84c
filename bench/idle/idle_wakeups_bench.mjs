// Wake-ups of the real application at rest, for comparison between changes. Not a test: it asserts
// nothing and CI does not run it.
//
//   CORVALUNE_BUILD_DIR=build/release node bench/idle/idle_wakeups_bench.mjs [--window] [--mcp] [--no-bus]
//     [--calendar-not-connected] [seconds]
//
// As on a desktop, the application runs with a session bus and the desktop calendar service (a private bus
// with the real service, as the tests start it; --no-bus leaves them out), its calendar holding a meeting
// and connected to the application (--calendar-not-connected leaves it as a new user finds it); --mcp
// turns MCP access on first, so start-up starts its listener. The application starts in a fresh home, is
// left 10 s to settle (IDLE_SETTLE_SECONDS), and then its switches are counted over `seconds` (default 60), two ways:
// - every context switch of every thread, those that start and end within the span too, by the kernel's
//   own counter (`perf stat -e context-switches` on the processes, which follows the threads they start):
//   the figure set against the goal. It also counts a thread taken off the processor while running, which
//   at rest is rare: each switch is close to one wake-up.
// - each thread's voluntary switches (each one a sleep the thread woke from: a timer, a poll's time-out, a
//   notification), read from /proc/<pid>/task/*/status every READ_EVERY_MS while the span lasts, so a
//   thread that ends keeps what it had at its last reading: the wake-ups by thread name. A thread that
//   starts and ends between two readings is missing here only.
// Without perf the second is the figure, and the output says so. Headless by default
// (web shell, no page open); with --window, the desktop window on its own Xvfb display with its main page
// open: the application is set against its goal alone, and with WebKit's web and network processes
// against theirs together. Printed: the wake-ups a second of each thread that woke, by its name,
// the sum for what is counted against the goal, and beside it the sum of the other processes the
// application started (the capture stand-in), which are not ours to count, and the bus's (the bus and
// the calendar services), neither. The processor time the counted processes spent over the same span (by
// perf, threads that ended too) is printed beside the wall time (the machine may be shared: a busy machine
// moves wake-ups less than it moves wall time).

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { buildDir, freshHome, spawnTracked, startServing, startXvfb, stopServing, withDeadline } from '../../tests/e2e/harness.mjs';
import { icsTime, privateCalendarBus } from '../../tests/e2e/private_calendar_bus.mjs';

const WINDOW = process.argv.includes('--window');
const MCP = process.argv.includes('--mcp');
const BUS = !process.argv.includes('--no-bus');
const CONNECTED = !process.argv.includes('--calendar-not-connected');
const SECONDS = Number(process.argv.filter((arg) => !arg.startsWith('--'))[2] ?? 60);
const WINDOW_TITLE = 'Corvalune — Private on-device AI meeting assistant';
const WINDOW_WAIT_MS = 60_000;
// How long the application is left before the count (IDLE_SETTLE_SECONDS, default 10).
const SETTLE_MS = Number(process.env.IDLE_SETTLE_SECONDS ?? 10) * 1000;
const GOAL_PER_SECOND = 1;
// With the window, the goal for our processes and, beside it, for those and WebKit's together.
const WINDOW_GOAL_PER_SECOND = 2;
const READ_EVERY_MS = 200;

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

// Wake-ups per thread name between two readings; threads that started in between count from zero.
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

// Processor time (user and system) of `pid` so far, in seconds.
function cpuSeconds(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return 0;
  }
}

// Every context switch of every thread of `pids` over `seconds`, those started meanwhile too (perf follows
// the threads a counted one starts), and their processor time in ms: { switches, cpuMs }, or null without
// perf, or when it may not count them.
function countSwitches(pids, seconds) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn('perf', ['stat', '-x,', '-e', 'context-switches,task-clock', '-p', pids.join(','), '--', 'sleep',
        String(seconds)], { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch {
      resolve(null);
      return;
    }
    let text = '';
    child.stderr.on('data', (chunk) => { text += chunk; });
    child.on('error', () => resolve(null));
    child.on('close', (code) => {
      const value = (event) => Number(text.split('\n').find((entry) => entry.includes(`,${event}`))?.split(',')[0] ?? NaN);
      const switches = value('context-switches');
      const cpuMs = value('task-clock');
      resolve(code === 0 && Number.isFinite(switches) ? { switches, cpuMs } : null);
    });
  });
}

// The process's name as the kernel keeps it.
function commOf(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; }
}

// Waits until the main window is shown on `display` (xdotool answers 1 while none is).
async function windowShown(display) {
  const deadline = Date.now() + WINDOW_WAIT_MS;
  for (;;) {
    try {
      const found = execFileSync('/usr/bin/xdotool', ['search', '--onlyvisible', '--name', `^${WINDOW_TITLE}$`],
        { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim();
      if (found) return;
    } catch {
      // none yet
    }
    if (Date.now() > deadline) throw new Error('the main window did not show');
    await sleep(200);
  }
}

// Starts the application: headless, or its desktop window on an Xvfb display of its own with the page open.
async function start(env) {
  if (!WINDOW) {
    const served = await startServing(path.join(buildDir, 'corvalune'), { env });
    return { pid: served.child.pid, stop: () => stopServing(served) };
  }
  const { child: xvfb, display } = await startXvfb();
  const child = spawnTracked(path.join(buildDir, 'corvalune'), [], {
    env: { ...process.env, ...env, CORVALUNE_SHELL: 'gtk', DISPLAY: display }, stdio: ['ignore', 'ignore', 'ignore'],
  });
  await windowShown(display);
  return {
    pid: child.pid,
    stop: async () => {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await withDeadline(exited, 'the application to stop');
      xvfb.kill('SIGTERM');
    },
  };
}

const { home, dataDir, env } = freshHome('corvalune-idle-');
// The desktop calendar with a meeting tomorrow, connected (the choice the application remembers).
const tomorrow = Date.now() + 24 * 3600_000;
const bus = BUS ? await privateCalendarBus(['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune bench//EN',
  'BEGIN:VEVENT', 'UID:idle-bench@example.com', `DTSTAMP:${icsTime(Date.now())}`, `DTSTART:${icsTime(tomorrow)}`,
  `DTEND:${icsTime(tomorrow + 1800_000)}`, 'SUMMARY:Planning', 'LOCATION:https://zoom.us/j/5550001', 'END:VEVENT',
  'END:VCALENDAR', ''].join('\r\n')) : null;
if (BUS && !bus) throw new Error('the desktop calendar service is not installed (run with --no-bus to leave it out)');
if (bus && CONNECTED) {
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'mac-calendar-consent.json'), '{"version":1}');
}
// MCP access on, as the settings switch leaves it: the helper beside corvalune writes the setting (every
// build with the benchmarks has it, the release build too).
if (MCP) {
  const helper = path.join(buildDir, 'mcp_client_helper');
  if (!fs.existsSync(helper)) throw new Error(`--mcp needs ${helper}: build the benchmarks of this build`);
  execFileSync(helper, [dataDir, 'enable']);
}
const app = await start({ ...env, ...bus?.appEnv });
try {
  await sleep(SETTLE_MS);
  const pid = app.pid;
  const started_children = descendants(pid);
  // The window's own processes are counted beside the application; the others (the capture stand-in) not.
  const windowProcesses = started_children.filter((child) => commOf(child).startsWith('WebKit'));
  const children = started_children.filter((child) => !windowProcesses.includes(child));
  const readOwn = () => {
    const own = threads(pid);
    for (const [tid, entry] of own) own.set(tid, { ...entry, ours: true });
    for (const child of windowProcesses) {
      const name = commOf(child);
      for (const [tid, entry] of threads(child)) own.set(tid, { ...entry, name: `${name}: ${entry.name}`, process: child });
    }
    return own;
  };
  const busProcesses = bus ? [bus.pid, ...descendants(bus.pid)] : [];
  const readAll = () => ({
    own: readOwn(), children: children.map((child) => threads(child)), bus: busProcesses.map((child) => threads(child)),
  });
  const cpuOf = (pids) => pids.reduce((sum, child) => sum + cpuSeconds(child), 0);
  const before = readAll();
  const cpuBefore = { ours: cpuOf([pid]), webkit: cpuOf(windowProcesses) };
  // The last reading of every thread seen, those that ended too.
  const last = readAll();
  const keep = (into, from) => { for (const [tid, entry] of from) into.set(tid, entry); };
  const fold = () => {
    const now = readAll();
    keep(last.own, now.own);
    now.children.forEach((read, i) => keep(last.children[i], read));
    now.bus.forEach((read, i) => keep(last.bus[i], read));
    return now;
  };
  const reading = setInterval(fold, READ_EVERY_MS);
  const started = process.hrtime.bigint();
  // The span lasts its seconds with perf or without.
  const [oursCounted, webkitCounted] = await Promise.all([
    countSwitches([pid], SECONDS),
    windowProcesses.length > 0 ? countSwitches(windowProcesses, SECONDS) : Promise.resolve({ switches: 0, cpuMs: 0 }),
    sleep(SECONDS * 1000),
  ]);
  clearInterval(reading);
  const live = fold().own;
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const cpuAfter = { ours: cpuOf([pid]), webkit: cpuOf(windowProcesses) };
  const rate = (count) => (count / elapsed).toFixed(2).padStart(7);

  const own = wakeups(before.own, last.own);
  const endedNames = [...last.own].filter(([tid]) => !live.has(tid)).map(([, entry]) => entry.name);
  const ended = endedNames.length;
  const voluntaryOf = (filter) => [...last.own].filter(([, entry]) => filter(entry))
    .reduce((sum, [tid, entry]) => sum + entry.voluntary - (before.own.get(tid)?.voluntary ?? 0), 0);
  console.log(`idle application${WINDOW ? ` with its window and page (${windowProcesses.length} WebKit process(es))` : ''}`
    + `${MCP ? ', MCP on' : ''}, ${live.size} threads (${ended} ended within the span), over ${elapsed.toFixed(1)} s `
    + `(${SETTLE_MS / 1000} s after ${WINDOW ? 'the window showed' : 'a headless start'}):`);
  console.log('  voluntary switches a second per thread name (threads of that name):');
  for (const [name, entry] of own) {
    if (entry.woke === 0) continue;
    console.log(`  ${rate(entry.woke)}  ${name} (${entry.threads})`);
  }
  for (const child of windowProcesses)
    console.log(`  ${rate(voluntaryOf((entry) => entry.process === child))}  in all, process ${child} (${commOf(child)})`);
  const asleep = own.filter(([, entry]) => entry.woke === 0).map(([name]) => name);
  if (asleep.length > 0) console.log(`  asleep throughout: ${asleep.join(', ')}`);
  if (ended > 0) console.log(`  ended within the span: ${endedNames.join(', ')}`);
  let childTotal = 0;
  last.children.forEach((now, i) => {
    childTotal += wakeups(before.children[i], now).reduce((sum, [, entry]) => sum + entry.woke, 0);
  });
  console.log(`  (the ${children.length} process(es) it started: ${rate(childTotal).trim()} a second, not counted)`);
  if (bus) {
    let busTotal = 0;
    last.bus.forEach((now, i) => {
      busTotal += wakeups(before.bus[i], now).reduce((sum, [, entry]) => sum + entry.woke, 0);
    });
    console.log(`  (the session bus and its ${busProcesses.length - 1} calendar service process(es): `
      + `${rate(busTotal).trim()} a second, not counted)`);
  }
  // Processor time as perf measured it (threads that ended too), else from /proc/<pid>/stat (in ticks).
  const cpu = (key) => {
    const measured = key === 'ours' ? oursCounted?.cpuMs : webkitCounted?.cpuMs;
    return Number.isFinite(measured) ? measured : (cpuAfter[key] - cpuBefore[key]) * 1000;
  };
  console.log(`  processor time: ${cpu('ours').toFixed(1)} ms of the application`
    + `${WINDOW ? `, ${cpu('webkit').toFixed(1)} ms of WebKit's processes` : ''} over ${elapsed.toFixed(1)} s of wall time `
    + `(${(cpu('ours') / elapsed).toFixed(2)} ms a second${WINDOW ? `, ${((cpu('ours') + cpu('webkit')) / elapsed).toFixed(2)} with WebKit's` : ''})`);

  const counted = oursCounted !== null && webkitCounted !== null;
  if (!counted) console.log('  (perf could not count the switches: the figures below are the voluntary switches read from /proc)');
  const oursFigure = counted ? oursCounted.switches : voluntaryOf((entry) => entry.ours);
  const allFigure = counted ? oursCounted.switches + webkitCounted.switches : voluntaryOf(() => true);
  const what = counted ? 'switches' : 'voluntary switches';
  console.log(`  ${what} a second, every thread: ${(oursFigure / elapsed).toFixed(2)} of the application`
    + `${WINDOW ? `, ${(allFigure / elapsed).toFixed(2)} with WebKit's` : ''}; voluntary ones read from /proc: `
    + `${(voluntaryOf((entry) => entry.ours) / elapsed).toFixed(2)}${WINDOW ? `, ${(voluntaryOf(() => true) / elapsed).toFixed(2)}` : ''}`);

  console.log('\nfigure                                                 value        goal');
  const line = (figure, value, goal) => console.log(`${figure.padEnd(54)} ${value.toFixed(2).padStart(6)}   <= ${goal}  `
    + `${value <= goal ? 'MET' : 'MISSED'}`);
  const setting = `${bus ? 'bus' : 'no bus'}${MCP ? ', MCP on' : ''}`;
  line(`wake-ups a second of the idle ${WINDOW ? 'window' : 'application'} (${setting})`, oursFigure / elapsed, GOAL_PER_SECOND);
  if (WINDOW) line(`  with WebKit's processes (${setting})`, allFigure / elapsed, WINDOW_GOAL_PER_SECOND);
} finally {
  await app.stop();
  await bus?.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
process.exit(0);
