// Resident memory of the real application in the web shell, for comparison between changes. Not a test:
// it asserts nothing and CI does not run it.
//
//   CORVALUNE_BUILD_DIR=build/release node bench/memory/memory_bench.mjs [rows] [--gtk]
//
// With --gtk only the GTK window is measured.
// Idle: the resident set 5 s after a headless start with no page open, split into private memory and
// mapped files, with the shared libraries that hold most of it; beside it the same 5 s figure of the GTK
// shell's window on an Xvfb display of its own (when Xvfb is installed), that of the web-view processes
// WebKit starts for it, and the proportional set size of the window with all its processes together,
// split into the parts that make it up; then the same window with a meeting reminder panel beside it
// (when the desktop calendar service is installed), which shares the window's web process.
// After a recording: the main page is open in Chromium, a recording is made through the page's own record
// button with the capture stand-in, and the resident set is read before it, once the search index has
// taken it in, and 30 s after that. Twice, each in a fresh application: the stand-in's own demo meeting,
// then a two-hour meeting of `rows` lines (default 1,800, one every 4 s).
// Each figure that has a goal is printed beside it, with "MET" or "MISSED".

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { buildDir, freshHome, startServing, startXvfb, stopServing } from '../../tests/e2e/harness.mjs';
import { icsTime, privateCalendarBus } from '../../tests/e2e/private_calendar_bus.mjs';
import { sql, startRecordingApp, textOf, waitFor } from '../../tests/e2e/recording_app.mjs';

const ONLY_GTK = process.argv.includes('--gtk');
const ROWS = Number(process.argv.slice(2).find((arg) => !arg.startsWith('--')) ?? 1800);
const DEMO_ROWS = 6; // the utterances of the capture stand-in's demo meeting
const IDLE_GOAL_MB = 50;
// The GTK window with every process it runs (WebKit's web and network processes), by proportional set
// size: shared libraries and shared memory count once across them, split between the processes that map
// them, so the sum is what the window costs the machine.
const GTK_WINDOW_PSS_GOAL_MB = 200;
const AFTER_RECORDING_GOAL_MB = 5;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const mb = (kb) => Math.round((kb / 1024) * 10) / 10;

// VmRSS, RssAnon, RssFile and RssShmem of `pid`, in kB.
function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? NaN);
  return { rss: field('VmRSS'), anon: field('RssAnon'), file: field('RssFile'), shmem: field('RssShmem') };
}

// Resident kB per mapped file of `pid`, largest first.
function residentFiles(pid) {
  const totals = new Map();
  let current = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (mapping) {
      current = mapping[1].startsWith('/') ? mapping[1] : null;
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss && current) totals.set(current, (totals.get(current) ?? 0) + Number(rss[1]));
  }
  return [...totals].sort((a, b) => b[1] - a[1]);
}

// Every mapping of `pid` with its resident, anonymous and private-dirty kB, keyed by its start address
// and name (a thread's stack and the heap keep their addresses while the process lives).
function mappings(pid) {
  const found = new Map();
  let current = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const mapping = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (mapping) {
      const name = mapping[4] || '[anonymous]';
      const size = (parseInt(mapping[2], 16) - parseInt(mapping[1], 16)) / 1024;
      current = { name, perms: mapping[3], size, rss: 0, anon: 0 };
      found.set(`${mapping[1]} ${name}`, current);
      continue;
    }
    const field = /^(Rss|Anonymous):\s+(\d+) kB/.exec(line);
    if (field && current) current[field[1] === 'Rss' ? 'rss' : 'anon'] += Number(field[2]);
  }
  return found;
}

// What grew between two readings of `mappings`, summed per kind of mapping (the heap, anonymous maps,
// each mapped file), largest first, and the anonymous maps that grew most (arenas, thread stacks, blocks
// mapped on their own).
function printGrowth(before, after) {
  const kinds = new Map();
  const anonymous = [];
  for (const [key, now] of after) {
    const was = before.get(key) ?? { rss: 0, anon: 0 };
    const grown = now.rss - was.rss;
    if (grown === 0) continue;
    const kind = now.name.startsWith('/') ? path.basename(now.name) : now.name;
    const sum = kinds.get(kind) ?? { rss: 0, anon: 0, count: 0 };
    sum.rss += grown;
    sum.anon += now.anon - was.anon;
    sum.count += 1;
    kinds.set(kind, sum);
    if (now.name === '[anonymous]') anonymous.push({ key, size: now.size, perms: now.perms, grown, isNew: !before.has(key) });
  }
  for (const [key, was] of before) {
    if (after.has(key)) continue;
    const kind = was.name.startsWith('/') ? path.basename(was.name) : was.name;
    const sum = kinds.get(kind) ?? { rss: 0, anon: 0, count: 0 };
    sum.rss -= was.rss;
    sum.anon -= was.anon;
    sum.count += 1;
    kinds.set(kind, sum);
  }
  console.log('  resident growth per kind of mapping (anonymous part), from before the recording to 30 s after:');
  for (const [kind, sum] of [...kinds].sort((a, b) => Math.abs(b[1].rss) - Math.abs(a[1].rss)).slice(0, 12)) {
    if (Math.abs(sum.rss) < 64) continue;
    console.log(`    ${String(mb(sum.rss)).padStart(6)} MB (${String(mb(sum.anon)).padStart(5)} MB)  ${kind}, ${sum.count} mapping(s)`);
  }
  const largest = anonymous.sort((a, b) => b.grown - a.grown).slice(0, 8).filter((entry) => entry.grown >= 256);
  if (largest.length > 0) console.log('  anonymous maps that grew most:');
  for (const entry of largest) {
    console.log(`    ${String(mb(entry.grown)).padStart(6)} MB of ${mb(entry.size)} MB ${entry.perms}${entry.isNew ? ', new' : ''}`);
  }
}

const goals = [];
function goal(name, valueMb, limitMb) {
  goals.push({ name, valueMb, limitMb });
}

async function idle() {
  const { home, env } = freshHome('corvalune-memory-');
  const app = await startServing(path.join(buildDir, 'corvalune'), { env });
  try {
    await sleep(5000);
    const figures = status(app.child.pid);
    console.log(`idle, 5 s after a headless start: ${mb(figures.rss)} MB resident `
      + `(private ${mb(figures.anon)} MB, mapped files ${mb(figures.file)} MB, shared memory ${mb(figures.shmem)} MB)`);
    console.log('  largest mapped files:');
    for (const [file, kb] of residentFiles(app.child.pid).slice(0, 10)) {
      console.log(`    ${String(mb(kb)).padStart(6)} MB  ${path.basename(file)}`);
    }
    goal('idle resident set, headless', mb(figures.rss), IDLE_GOAL_MB);
  } finally {
    await stopServing(app);
    fs.rmSync(home, { recursive: true, force: true });
  }
}

// Pss of `pid` in kB, from smaps_rollup.
function pss(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return Number(/^Pss:\s+(\d+) kB/m.exec(text)?.[1] ?? NaN);
}

// `pid` and every process below it.
function processTree(pid) {
  const found = [pid];
  for (let i = 0; i < found.length; i += 1) found.push(...childrenOf(found[i]));
  return found;
}

// The command name of `pid`, for the per-process lines.
function commandName(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; }
}

// The direct children of `pid` (WebKit's web and network processes, for the GTK window).
function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// Processes outside `excluded` that map a file whose name contains `library`.
function processesMapping(library, excluded) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || excluded.has(Number(entry))) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/maps`, 'utf8').includes(library)) found.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// What the window's processes are made of, by kind of mapping: the GL driver with the compiler library it
// links, WebKit's speech voices (linked by WebKit itself, so loaded in each of its processes), WebKit and
// its script engine, private memory, and the rest.
const PARTS = [
  ['GL driver and compiler', /^(libLLVM|libz3|libGLX_mesa|libEGL_mesa|libgallium|libglapi|[a-z0-9_]+_dri\.so)/],
  ['speech voices', /^libflite/],
  ['WebKit', /^libwebkit2gtk/],
  ['script engine', /^libjavascriptcoregtk/],
  ['private memory', /^\[(anonymous|heap|stack)/],
];

// Pss and private dirty kB of `pid` per part.
function partsOf(pid) {
  const sums = new Map();
  let current = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (mapping) {
      const name = mapping[1] ? path.basename(mapping[1]) : '[anonymous]';
      const part = PARTS.find(([, pattern]) => pattern.test(name))?.[0] ?? 'other';
      current = sums.get(part) ?? { pss: 0, dirty: 0 };
      sums.set(part, current);
      continue;
    }
    const field = /^(Pss|Private_Dirty):\s+(\d+) kB/.exec(line);
    if (field && current) current[field[1] === 'Pss' ? 'pss' : 'dirty'] += Number(field[2]);
  }
  return sums;
}

// Processes outside the window that map WebKit, whose pages a reading of the window would split with
// them. (The display server maps the GL driver too, as it does on a desktop.)
function sharingProcesses(pid) {
  return new Set(processesMapping('libwebkit2gtk', new Set(processTree(pid))));
}

// Prints the proportional set size of `pid` and every process below it, each with its parts, then the
// sum, its private dirty part (which no other process shares, so it reads the same beside other windows)
// and the number of web processes; returns the sum in kB.
function printWindowProcesses(pid) {
  let totalPss = 0;
  let totalDirty = 0;
  let webProcesses = 0;
  const sharingBefore = sharingProcesses(pid);
  console.log('  proportional set size per process of the window (private dirty), by part:');
  for (const member of processTree(pid)) {
    let kb;
    let parts;
    try {
      kb = pss(member);
      parts = partsOf(member);
    } catch {
      continue;  // gone meanwhile
    }
    totalPss += kb;
    totalDirty += [...parts.values()].reduce((sum, part) => sum + part.dirty, 0);
    if (commandName(member).startsWith('WebKitWebProces')) webProcesses += 1;
    const loaded = residentFiles(member).map(([file]) => path.basename(file));
    const gl = loaded.filter((name) => /^libLLVM|_dri\.so|^libgallium|^libEGL_mesa|^libGLX_mesa/.test(name));
    console.log(`    ${String(mb(kb)).padStart(6)} MB  ${commandName(member)}${gl.length ? ` (loads ${gl.join(', ')})` : ''}`);
    const shown = [...PARTS.map(([name]) => name), 'other'].filter((name) => parts.has(name) && parts.get(name).pss >= 100);
    console.log(`      ${shown.map((name) => `${name} ${mb(parts.get(name).pss)} (${mb(parts.get(name).dirty)})`).join(', ')}`);
  }
  // Pages of a library that processes outside the window map too are split with them, which makes the
  // window's share smaller than it is alone on the machine. Asked before and after the reading, since such
  // a process may come or go meanwhile; its private dirty memory is the window's own either way.
  const others = [...new Set([...sharingBefore, ...sharingProcesses(pid)])];
  if (others.length > 0) {
    console.log(`  (${others.length} other process(es) map WebKit too, so the sum is lower than alone: `
      + `${others.slice(0, 5).map(commandName).join(', ')})`);
  }
  console.log(`  ${mb(totalPss)} MB proportional set size in all, ${mb(totalDirty)} MB of it private dirty, `
    + `${webProcesses} web process(es)`);
  return totalPss;
}

// Whether a visible top-level window on `display` is titled `name`.
function windowShown(display, name) {
  try {
    return execFileSync('/usr/bin/xdotool', ['search', '--onlyvisible', '--name', `^${name}$`],
      { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim() !== '';
  } catch {
    return false;  // xdotool answers 1 when no window matches
  }
}

// The GTK shell on a display of its own: `prepare(home, env)` may add to its data folder and environment
// before it starts, `ready(display)` says when to start the 5 s wait, and `measure(pid)` reads it then.
async function withGtkWindow(prefix, prepare, ready, measure) {
  if (!fs.existsSync('/usr/bin/Xvfb')) throw new Error('Xvfb is not installed');
  const xvfb = await startXvfb();
  try {
    const { home, dataDir, env } = freshHome(prefix);
    const app = spawn(path.join(buildDir, 'corvalune'), [], {
      stdio: ['ignore', 'ignore', 'inherit'],
      env: { ...process.env, HF_ENDPOINT: 'http://127.0.0.1:9', ...env, ...prepare(dataDir), CORVALUNE_SHELL: 'gtk',
        DISPLAY: xvfb.display },
    });
    try {
      const deadline = Date.now() + 60_000;
      while (!ready(xvfb.display)) {
        if (app.exitCode !== null) throw new Error(`the GTK shell ended early (code ${app.exitCode})`);
        if (Date.now() > deadline) throw new Error('the window did not show within 60 s');
        await sleep(200);
      }
      await sleep(5000);
      if (app.exitCode !== null) throw new Error(`the GTK shell ended early (code ${app.exitCode})`);
      measure(app.pid);
    } finally {
      app.kill('SIGTERM');
      const ended = new Promise((resolve) => (app.exitCode !== null ? resolve(true) : app.once('exit', () => resolve(true))));
      if (!await Promise.race([ended, sleep(20_000).then(() => false)])) app.kill('SIGKILL');
      // WebKit's own processes may still be writing their shader cache into the home while they end.
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }
  } finally {
    xvfb.child.kill();
  }
}

async function gtkWindow() {
  let measured = false;
  try {
    await withGtkWindow('corvalune-memory-gtk-', () => ({}), () => true, (pid) => {
      const figures = status(pid);
      const webkit = childrenOf(pid).map((child) => {
        try { return status(child).rss; } catch { return 0; }
      }).reduce((sum, kb) => sum + kb, 0);
      console.log(`GTK window, 5 s after a start on Xvfb: ${mb(figures.rss)} MB resident `
        + `(private ${mb(figures.anon)} MB, mapped files ${mb(figures.file)} MB), `
        + `and ${mb(webkit)} MB in WebKit's own processes`);
      goal('idle resident set, GTK window (WebKit processes apart)', mb(figures.rss), IDLE_GOAL_MB);
      const totalPss = printWindowProcesses(pid);
      goal('idle proportional set size, GTK window with all its processes', mb(totalPss), GTK_WINDOW_PSS_GOAL_MB);
      measured = true;
    });
  } catch (error) {
    if (measured) {
      console.log(`GTK window: measured, but its home could not be removed (${error.message})`);
    } else {
      console.log(`GTK window: not measured (${error.message})`);
      goals.push({ name: 'idle resident set, GTK window (WebKit processes apart)', valueMb: null, limitMb: IDLE_GOAL_MB });
      goals.push({ name: 'idle proportional set size, GTK window with all its processes', valueMb: null, limitMb: GTK_WINDOW_PSS_GOAL_MB });
    }
  }
}

// The window with the reminder of a meeting that started a minute ago beside it, from the desktop
// calendar on a bus of its own. Informational: the panel has no goal of its own.
async function gtkWindowWithPanel() {
  const start = Date.now() - 60_000;
  const bus = await privateCalendarBus(['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune bench//EN',
    'BEGIN:VEVENT', 'UID:memory-bench@example.com', `DTSTAMP:${icsTime(Date.now())}`, `DTSTART:${icsTime(start)}`,
    `DTEND:${icsTime(start + 30 * 60_000)}`, 'SUMMARY:Memory check', 'LOCATION:https://zoom.us/j/5550003',
    'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n'));
  if (!bus) {
    console.log('GTK window with a reminder panel: not measured (the desktop calendar service is not installed)');
    return;
  }
  try {
    await withGtkWindow('corvalune-memory-panel-', (dataDir) => {
      fs.mkdirSync(dataDir, { recursive: true });
      fs.writeFileSync(path.join(dataDir, 'mac-calendar-consent.json'), '{"version":1}');
      return { DBUS_SESSION_BUS_ADDRESS: bus.address };
    }, (display) => windowShown(display, 'Meeting starting now'), (pid) => {
      console.log('GTK window with a meeting reminder panel beside it, 5 s after the panel showed:');
      printWindowProcesses(pid);
    });
  } catch (error) {
    console.log(`GTK window with a reminder panel: not measured (${error.message})`);
  } finally {
    await bus.stop();
  }
}

// A scenario of `rows` lines from four speakers, played at the stand-in's test speed.
function writeScenario(file, rows) {
  const lines = [];
  for (let i = 0; i < rows; i += 1) {
    const microphone = i % 4 === 3;
    lines.push(JSON.stringify({
      after_ms: 2000,
      event: {
        event: 'utterance', id: `m-${i}`, index: i, source: microphone ? 'microphone' : 'system',
        speaker: microphone ? 'Me' : `Speaker ${(i % 4) + 1}`, start_ms: i * 4000, end_ms: i * 4000 + 3500,
        text: `Line ${i}: we went through the quarterly plan, the budget for item ${i % 97} and who follows up on it.`,
      },
    }));
  }
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
}

// One recording of `rows` lines in a fresh application: the stand-in's demo meeting without `scenarioRows`,
// else a generated meeting of that many lines.
async function afterRecording(name, rows, scenarioRows) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-memory-scenario-'));
  const env = { CORVALUNE_CAPTURE_SPEED: '1000' };
  if (scenarioRows !== undefined) {
    env.CORVALUNE_CAPTURE_SCENARIO = path.join(folder, 'meeting.jsonl');
    writeScenario(env.CORVALUNE_CAPTURE_SCENARIO, scenarioRows);
  }
  const app = await startRecordingApp({ env });
  try {
    const { page } = app;
    await waitFor(() => textOf(page, '#toggle-text'), (text) => text === 'Record meeting', 'the toggle when ready');
    await sleep(5000);
    const before = status(app.pid);
    const mappedBefore = mappings(app.pid);
    await page.click('#toggle');
    const rowCount = () => Number(sql(app.database, 'SELECT COUNT(*) FROM utterances;').trim());
    await waitFor(rowCount, (count) => count >= rows, `${rows} live rows`, 120_000);
    await page.click('#toggle');
    const indexed = () => sql(app.database,
      'SELECT (SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL) + (SELECT COUNT(*) FROM index_outbox);').trim();
    await waitFor(indexed, (left) => left === '0', 'the recording saved and indexed', 300_000);
    const caughtUp = status(app.pid);
    await sleep(30_000);
    const settled = status(app.pid);
    const mappedSettled = mappings(app.pid);
    console.log(`${name} (${rows} lines): ${mb(before.rss)} MB before, ${mb(caughtUp.rss)} MB once indexed, `
      + `${mb(settled.rss)} MB 30 s later (private ${mb(before.anon)} → ${mb(settled.anon)} MB)`);
    printGrowth(mappedBefore, mappedSettled);
    goal(`resident set added by ${name}, 30 s after indexing`, mb(settled.rss - before.rss), AFTER_RECORDING_GOAL_MB);
  } finally {
    await app.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

if (ONLY_GTK) {
  await gtkWindow();
  await gtkWindowWithPanel();
} else {
  await idle();
  await gtkWindow();
  await gtkWindowWithPanel();
  await afterRecording('the demo meeting', DEMO_ROWS);
  await afterRecording('a two-hour meeting', ROWS, ROWS);
}
console.log('\nfigure                                                             value      goal');
for (const { name, valueMb, limitMb } of goals) {
  // A figure that could not be taken says so instead of passing.
  const verdict = valueMb === null ? 'not measured' : valueMb <= limitMb ? 'MET' : 'MISSED';
  console.log(`${name.padEnd(66)} ${String(valueMb ?? '-').padStart(6)} MB  <= ${limitMb} MB  ${verdict}`);
}
process.exit(0);
