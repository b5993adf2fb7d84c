// The desktop (gtk) window on a machine with no graphics processor (Xvfb, no render node): the pages are
// drawn by the software rasterizer in WebKit's web process, while the window's own process loads no GL
// driver at all (the driver and its compiler cost it about a quarter of its memory), and the web process
// still gets one: without it, it aborts and the page is reloaded.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { buildDir, endLeftovers, freshHome, scaled, spawnTracked, startXvfb, withDeadline } from './harness.mjs';
import { waitFor } from './recording_app.mjs';

// GL drivers and the parts that come with them (the software rasterizer links the compiler library).
const GL_DRIVER = /\/(libEGL_mesa|libGLX_mesa|[a-z0-9_]+_dri|libgallium[^/]*|libLLVM[^/]*)\.so[^/]*$/;

const renderNode = fs.existsSync('/dev/dri') && fs.readdirSync('/dev/dri').some((name) => name.startsWith('renderD'));
const tools = ['/usr/bin/Xvfb', '/usr/bin/xdotool'];
const missing = tools.filter((tool) => !fs.existsSync(tool));
const skipReason = missing.length ? `missing ${missing.join(', ')}`
  : renderNode ? 'this machine has a graphics processor' : null;

let xvfb;
let app;
let home;
let display;
let stderr = '';

// Whether a visible top-level window is titled `name`.
function windowShown(name) {
  try {
    return execFileSync('/usr/bin/xdotool', ['search', '--onlyvisible', '--name', `^${name}$`],
      { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim() !== '';
  } catch {
    // xdotool answers 1 when no window matches.
    return false;
  }
}

// The GL driver files `pid` maps.
function glDrivers(pid) {
  const found = new Set();
  for (const line of fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const file = line.slice(line.indexOf('/'));
    if (line.includes('/') && GL_DRIVER.test(file)) found.add(path.basename(file));
  }
  return [...found].sort();
}

// The web process among the children of `pid`: the one WebKit names so.
function webProcessOf(pid) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === pid && fs.readFileSync(`/proc/${entry}/comm`, 'utf8').startsWith('WebKitWebProces')) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

before(async () => {
  if (skipReason) return;
  ({ child: xvfb, display } = await startXvfb());
  const fresh = freshHome('corvalune-gtk-gl-');
  home = fresh.home;
  // GTK, WebKit and fontconfig keep process-lifetime allocations that the leak checker would report.
  const env = { ...process.env, ...fresh.env, CORVALUNE_SHELL: 'gtk', DISPLAY: display,
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };
  // No session bus: the desktop of a plain X session or a container.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  app = spawnTracked(path.join(buildDir, 'corvalune'), [], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  app.stderr.on('data', (chunk) => {
    stderr += chunk;
    process.stderr.write(chunk);
  });
});

after(async () => {
  try {
    if (app && app.exitCode === null) {
      const exited = new Promise((resolve) => app.once('exit', resolve));
      app.kill('SIGTERM');
      await withDeadline(exited, 'the application to stop');
    }
    await endLeftovers(app);
  } finally {
    xvfb?.kill('SIGTERM');
    if (home) fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
});

test('only the web process loads a GL driver, and its page is not lost', { timeout: scaled(120_000) }, async (t) => {
  if (skipReason) {
    t.skip(skipReason);
    return;
  }
  await waitFor(() => windowShown('Corvalune — Private on-device AI meeting assistant'), Boolean, 'the main window',
    scaled(60_000));
  // The web process draws through the software rasterizer once its page is up.
  const web = await waitFor(() => {
    const pid = webProcessOf(app.pid);
    return pid && glDrivers(pid).some((name) => name.startsWith('swrast_dri')) ? pid : null;
  }, Boolean, 'a web process drawing with the software rasterizer', scaled(60_000));
  assert.deepEqual(glDrivers(app.pid), []);
  // A web process that found no driver would have aborted and been replaced.
  assert.equal(webProcessOf(app.pid), web);
  assert.doesNotMatch(stderr, /stopped; reloading it|Could not create default EGL display/);
});

test('without a session bus the window shows no tray icon and says so in one plain line', { timeout: scaled(120_000) }, async (t) => {
  if (skipReason) {
    t.skip(skipReason);
    return;
  }
  // The fresh home's runtime folder holds no bus socket and no address is given: GLib would try to launch one.
  await waitFor(() => stderr.includes('[corvalune] no session bus: the tray icon is not shown\n'), Boolean,
    'the line about the tray', scaled(60_000));
  assert.equal(stderr.split('\n').filter((line) => line.includes('session bus')).length, 1);
  assert.doesNotMatch(stderr, /dbus-launch|GLib-GIO-WARNING|libayatana|libdbusmenu/);
});
