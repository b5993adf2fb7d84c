// The desktop calendar for browser tests: the real calendar service on a session bus of its own, with a
// temporary home whose system calendar holds the test's events.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { endLeftovers, spawnTracked, withDeadline } from './harness.mjs';

const SYSTEM_SERVICES = '/usr/share/dbus-1/services';

// An iCalendar UTC time ("20270115T090500Z").
export function icsTime(ms) {
  return new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
}

// A session bus of its own whose calendar service lives in a temporary home holding `ics` as the
// system calendar. Resolves with {address, pid, stop()}, or null when the service is not installed. With
// `identity`, the home also holds a mail identity of that address, which makes it the user's own.
// The bus and the calendar services it starts are one process group the harness tracks: whatever path
// the test file takes, they end with it, and stop() ends the whole group.
export async function privateCalendarBus(ics, { identity } = {}) {
  if (!fs.existsSync(path.join(SYSTEM_SERVICES, 'org.gnome.evolution.dataserver.Sources5.service'))) return null;
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-eds-e2e-'));
  for (const dir of ['home', 'config', 'data', 'cache', 'run', 'services']) fs.mkdirSync(path.join(root, dir));
  fs.chmodSync(path.join(root, 'run'), 0o700);
  for (const name of ['Sources5', 'Calendar8', 'AddressBook10', 'UserPrompter0']) {
    const file = `org.gnome.evolution.dataserver.${name}.service`;
    if (fs.existsSync(path.join(SYSTEM_SERVICES, file))) fs.copyFileSync(path.join(SYSTEM_SERVICES, file), path.join(root, 'services', file));
  }
  const calendarDir = path.join(root, 'data', 'evolution', 'calendar', 'system');
  fs.mkdirSync(calendarDir, { recursive: true });
  fs.writeFileSync(path.join(calendarDir, 'calendar.ics'), ics);
  if (identity) {
    const sources = path.join(root, 'config', 'evolution', 'sources');
    fs.mkdirSync(sources, { recursive: true });
    fs.writeFileSync(path.join(sources, 'corvalune-identity.source'),
      `[Data Source]\nDisplayName=${identity}\nEnabled=true\nParent=\n\n[Mail Identity]\nAddress=${identity}\nName=Me\n`);
  }
  fs.writeFileSync(path.join(root, 'bus.conf'),
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" ' +
    '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig><type>session</type>' +
    `<listen>unix:tmpdir=${root}</listen><servicedir>${path.join(root, 'services')}</servicedir>` +
    '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>' +
    '<allow own="*"/></policy></busconfig>\n');
  const env = { ...process.env, HOME: path.join(root, 'home'), XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'), XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: path.join(root, 'run'), GSETTINGS_BACKEND: 'memory' };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const daemon = spawnTracked('dbus-daemon', [`--config-file=${path.join(root, 'bus.conf')}`, '--nofork', '--print-address=1'],
    { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => daemon.once('exit', resolve));
  const remove = () => fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  // A file that never reached stop() still leaves no home behind once the harness has ended the bus.
  process.once('exit', () => fs.rmSync(root, { recursive: true, force: true }));
  let address;
  try {
    address = await withDeadline(new Promise((resolve) => {
      readline.createInterface({ input: daemon.stdout }).once('line', resolve);
    }), 'the private session bus');
  } catch (error) {
    await endLeftovers(daemon);
    remove();
    throw error;
  }
  return {
    address,
    // The environment of an application that reads the desktop calendar on this bus. A sanitized build then
    // records its allocations' stacks with the slow unwinder, through the frames of the system libraries
    // (which keep no frame pointers), so that the calendar library's leak suppression (tools/lsan.supp)
    // matches; it costs the application about twice its processor time, so it is asked for here only.
    appEnv: { DBUS_SESSION_BUS_ADDRESS: address, ASAN_OPTIONS: 'fast_unwind_on_malloc=0' },
    pid: daemon.pid,
    async stop() {
      daemon.kill('SIGTERM');
      try {
        await withDeadline(exited, 'the private session bus to stop');
      } finally {
        // The calendar services the bus started are in its group and may outlive it for a moment.
        await endLeftovers(daemon);
        remove();
      }
    },
  };
}
