// Wake-ups of the real application at rest, for comparison between changes. Not a test: it asserts
// nothing and CI does not run it.
//
//   CORVALUNE_BUILD_DIR=build/release node bench/idle/idle_wakeups_bench.mjs [--window] [--no-bus]
//     [--calendar-not-connected] [seconds]
//
// As on a desktop, the application runs with a session bus and the desktop calendar service (a private bus
// with the real service, as the tests start it; --no-bus leaves them out), its calendar holding a meeting
// and connected to the application (--calendar-not-connected leaves it as a new user finds it). The
// application starts in a fresh home, is left 10 s to settle, and then every thread's voluntary context
// switches (each one a sleep the thread woke from: a timer, a poll's time-out, a notification) are read
// from /proc/<pid>/task/*/status at the start and the end of `seconds` (default 60). Headless by default
// (web shell, no page open); with --window, the desktop window on its own Xvfb display with its main page
// open, and the window's processes (the application and WebKit's web and network processes) are counted
// together, as the goal names them. Printed: the wake-ups a second of each thread that woke, by its name,
// the sum for what is counted against the goal, and beside it the sum of the other processes the
// application started (the capture stand-in), which are not ours to count, and the bus's (the bus and
// the calendar services), neither. The processor time our processes spent over the same span is
// printed beside (the machine may be shared: a busy machine moves wake-ups less than it moves wall time).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { buildDir, freshHome, spawnTracked, startServing, startXvfb, stopServing, withDeadline } from '../../tests/e2e/harness.mjs';
import { icsTime, privateCalendarBus } from '../../tests/e2e/private_calendar_bus.mjs';

const WINDOW = process.argv.includes('--window');
const BUS = !process.argv.includes('--no-bus');
const CONNECTED = !process.argv.includes('--calendar-not-connected');
const SECONDS = Number(process.argv.filter((arg) => !arg.startsWith('--'))[2] ?? 60);
const WINDOW_TITLE = 'Corvalune — Private on-device AI meeting assistant';
const WINDOW_WAIT_MS = 60_000;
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
const app = await start({ ...env, ...bus?.appEnv });
try {
  await sleep(SETTLE_MS);
  const pid = app.pid;
  const started_children = descendants(pid);
  // The window's own processes count with the application; the others (the capture stand-in) beside it.
  const windowProcesses = started_children.filter((child) => commOf(child).startsWith('WebKit'));
  const children = started_children.filter((child) => !windowProcesses.includes(child));
  const readOwn = () => {
    const own = threads(pid);
    for (const child of windowProcesses) {
      const name = commOf(child);
      for (const [tid, entry] of threads(child)) own.set(tid, { ...entry, name: `${name}: ${entry.name}` });
    }
    return own;
  };
  const busProcesses = bus ? [bus.pid, ...descendants(bus.pid)] : [];
  const readAll = () => ({
    own: readOwn(), children: children.map((child) => threads(child)), bus: busProcesses.map((child) => threads(child)),
    cpu: [pid, ...windowProcesses].reduce((sum, child) => sum + cpuSeconds(child), 0),
  });
  const before = readAll();
  const started = process.hrtime.bigint();
  await sleep(SECONDS * 1000);
  const after = readAll();
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const rate = (count) => (count / elapsed).toFixed(2).padStart(7);

  const own = wakeups(before.own, after.own);
  const total = own.reduce((sum, [, entry]) => sum + entry.woke, 0);
  console.log(`idle application${WINDOW ? ` with its window and page (${windowProcesses.length} WebKit process(es))` : ''}, `
    + `${after.own.size} threads, over ${elapsed.toFixed(1)} s `
    + `(${SETTLE_MS / 1000} s after ${WINDOW ? 'the window showed' : 'a headless start'}):`);
  console.log('  wake-ups a second per thread name (threads of that name):');
  for (const [name, entry] of own) {
    if (entry.woke === 0) continue;
    console.log(`  ${rate(entry.woke)}  ${name} (${entry.threads})`);
  }
  // Each of the window's processes alone (which page a web process holds shows in its command line).
  for (const child of windowProcesses) {
    const woke = [...after.own].filter(([tid]) => fs.existsSync(`/proc/${child}/task/${tid}`))
      .reduce((sum, [tid, now]) => sum + now.voluntary - (before.own.get(tid)?.voluntary ?? 0), 0);
    console.log(`  ${rate(woke)}  in all, process ${child} (${commOf(child)})`);
  }
  const asleep = own.filter(([, entry]) => entry.woke === 0).map(([name]) => name);
  if (asleep.length > 0) console.log(`  asleep throughout: ${asleep.join(', ')}`);
  let childTotal = 0;
  after.children.forEach((now, i) => {
    childTotal += wakeups(before.children[i], now).reduce((sum, [, entry]) => sum + entry.woke, 0);
  });
  console.log(`  (the ${children.length} process(es) it started: ${rate(childTotal).trim()} a second, not counted)`);
  if (bus) {
    let busTotal = 0;
    after.bus.forEach((now, i) => {
      busTotal += wakeups(before.bus[i], now).reduce((sum, [, entry]) => sum + entry.woke, 0);
    });
    console.log(`  (the session bus and its ${busProcesses.length - 1} calendar service process(es): `
      + `${rate(busTotal).trim()} a second, not counted)`);
  }
  const cpuMs = (after.cpu - before.cpu) * 1000;
  console.log(`  processor time of the counted processes: ${cpuMs.toFixed(0)} ms over the span `
    + `(${(cpuMs / elapsed).toFixed(2)} ms a second)`);

  const perSecond = total / elapsed;
  console.log('\nfigure                                         value        goal');
  const figure = `${WINDOW ? 'wake-ups a second of the idle window' : 'wake-ups a second of the idle application'}`
    + `${bus ? ' (bus)' : ' (no bus)'}`;
  console.log(`${figure.padEnd(46)} ${perSecond.toFixed(2).padStart(6)}   <= ${GOAL_PER_SECOND}  `
    + `${perSecond <= GOAL_PER_SECOND ? 'MET' : 'MISSED'}`);
} finally {
  await app.stop();
  await bus?.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
process.exit(0);
