// The meeting reminder under the desktop (gtk) shell on a display of its own (Xvfb): the desktop calendar,
// already consented to, lists a meeting that started a minute ago, and the reminder appears as a real
// top-level window of its own, titled "Meeting starting now", beside the main window, drawn by the main
// window's web process rather than one more of its own.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { buildDir, endLeftovers, freshHome, spawnTracked, startXvfb, withDeadline, scaled } from './harness.mjs';
import { icsTime, privateCalendarBus } from './private_calendar_bus.mjs';
import { waitFor } from './recording_app.mjs';

const MINUTE = 60_000;
const tools = ['/usr/bin/Xvfb', '/usr/bin/xdotool'];
const missing = tools.filter((tool) => !fs.existsSync(tool));

let xvfb;
let display;
let bus;
let app;
let home;

// The top-level windows (the visible ones unless `all`) whose title is `name`.
function windowsNamed(name, all = false) {
  try {
    return execFileSync('/usr/bin/xdotool', ['search', ...(all ? [] : ['--onlyvisible']), '--name', `^${name}$`],
      { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim().split('\n').filter(Boolean);
  } catch {
    // xdotool answers 1 when no window matches.
    return [];
  }
}

// The web processes WebKit started for the application `pid`.
function webProcessesOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === pid && fs.readFileSync(`/proc/${entry}/comm`, 'utf8').startsWith('WebKitWebProces')) found.push(entry);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

before(async () => {
  if (missing.length) return;
  const start = Date.now() - MINUTE;
  const stamp = icsTime(Date.now());
  bus = await privateCalendarBus(['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Corvalune tests//EN', 'BEGIN:VEVENT',
    'UID:gtk-reminder@example.com', `DTSTAMP:${stamp}`, `DTSTART:${icsTime(start)}`, `DTEND:${icsTime(start + 30 * MINUTE)}`,
    'SUMMARY:Panel check', 'LOCATION:https://zoom.us/j/5550003', 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n'));
  if (!bus) return;
  ({ child: xvfb, display } = await startXvfb());
  const fresh = freshHome('corvalune-gtk-reminder-');
  home = fresh.home;
  fs.mkdirSync(fresh.dataDir, { recursive: true });
  fs.writeFileSync(path.join(fresh.dataDir, 'mac-calendar-consent.json'), '{"version":1}');
  app = spawnTracked(path.join(buildDir, 'corvalune'), [], {
    // GTK, WebKit and fontconfig keep process-lifetime allocations that the leak checker would report.
    env: { ...process.env, ...fresh.env, CORVALUNE_SHELL: 'gtk', DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus.address,
      ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
});

after(async () => {
  // The bus stops whatever the application's stop did.
  try {
    if (app && app.exitCode === null) {
      const exited = new Promise((resolve) => app.once('exit', resolve));
      app.kill('SIGTERM');
      await withDeadline(exited, 'the application to stop');
    }
    // WebKit's helper processes may still be writing their shader cache into the home after the program
    // exits: they are ended first, and removal still retries rather than failing on a folder not yet empty.
    await endLeftovers(app);
  } finally {
    await bus?.stop();
  }
  xvfb?.kill('SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

test('the meeting reminder is a window of its own beside the main window, in its web process', { timeout: scaled(120_000) }, async (t) => {
  if (missing.length || !bus) {
    t.skip(missing.length ? `missing ${missing.join(', ')}` : 'the desktop calendar service is not installed');
    return;
  }
  const panels = await waitFor(async () => windowsNamed('Meeting starting now'), (list) => list.length === 1,
    'the reminder window', scaled(90_000));
  const main = windowsNamed('Corvalune — Private on-device AI meeting assistant', true);
  assert.equal(main.length, 1);
  assert.notEqual(panels[0], main[0]);
  // The panel's page is loading by the time its window shows, so a process of its own would be running.
  assert.equal(webProcessesOf(app.pid).length, 1, 'both windows in one web process');
});
