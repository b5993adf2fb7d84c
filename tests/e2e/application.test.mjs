// The real application without a display: corvalune serves its pages in the web shell, and Chromium
// calls its commands through window.__CORVALUNE__ as the frontend does.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { buildDir, freshHome, openBrowser, openMainPage, spawnTracked, startServing, stopServing, TEST_TIMEOUT_MS, withDeadline } from './harness.mjs';

const appPath = path.join(buildDir, 'corvalune');

let home;
let env;
let app;
let browser;
let page;

const invoke = (name, args) =>
  page.evaluate(([n, a]) => window.__CORVALUNE__.invoke(n, a).then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error: String(error) }),
  ), [name, args]);

before(async () => {
  ({ home, env } = freshHome('corvalune-app-'));
  app = await startServing(appPath, { env });
  browser = await openBrowser();
  page = browser.page;
  await openMainPage(page, app.address);
});

after(async () => {
  await browser?.close();
  if (app && app.child.exitCode === null) app.child.kill('SIGKILL');
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('build_info answers the version and build time in that order', { timeout: TEST_TIMEOUT_MS }, async () => {
  const answer = await invoke('build_info');
  assert.equal(answer.ok, true, answer.error);
  assert.deepEqual(Object.keys(answer.value), ['version', 'builtAt']);
  assert.match(answer.value.version, /^0\.1\.4\+[0-9a-f]{12}$/);
  assert.match(answer.value.builtAt, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
});

test('commands pass the permission table and the guard', { timeout: TEST_TIMEOUT_MS }, async () => {
  assert.deepEqual(await invoke('meeting_reminder_ready'),
    { ok: false, error: 'Command meeting_reminder_ready not allowed by ACL' });
  assert.deepEqual(await invoke('no_such_command'), { ok: false, error: 'Command no_such_command not allowed by ACL' });
  // A registered command reaches its handler, which answers for itself.
  assert.deepEqual(await invoke('remove_meeting_document', { sessionId: 1, documentId: 1 }),
    { ok: false, error: 'This meeting is no longer available.' });
  assert.deepEqual(await invoke('discover_threads'), { ok: true, value: [] });
});

test('file dialogs left open or abandoned by their page hold no task back', { timeout: TEST_TIMEOUT_MS }, async () => {
  const address = new URL(app.address);
  const dialogs = async () => (await (await fetch(`${address.origin}/shell/dialogs?token=${address.searchParams.get('token')}`)).json()).length;
  const waitDialogs = (count, what) => withDeadline((async () => {
    while ((await dialogs()) !== count) await new Promise((resolve) => setTimeout(resolve, 50));
  })(), what);
  // More file dialogs than the application runs tasks at once, none answered.
  const opened = 20;
  await page.evaluate((count) => {
    for (let i = 0; i < count; i += 1) window.__CORVALUNE__.invoke('choose_agenda', { eventKey: `meeting-${i}` }).catch(() => {});
  }, opened);
  await waitDialogs(opened, 'the open dialogs');
  // While they wait for a person, a task command answers.
  assert.deepEqual(await withDeadline(invoke('recent_sessions'), 'a task beside open dialogs'), { ok: true, value: [] });
  // The page goes: its dialogs end, and the page that comes next shows none of them.
  await page.reload();
  await page.waitForURL(/\/w\/[0-9a-f]+\/index\.html/);
  await waitDialogs(0, 'the end of the abandoned dialogs');
  assert.deepEqual(await withDeadline(invoke('recent_sessions'), 'a task after abandoned dialogs'), { ok: true, value: [] });
  assert.equal(await page.locator('[data-corvalune-dialog]').count(), 0);
});

test('settings commands reach the store', { timeout: TEST_TIMEOUT_MS }, async () => {
  // The first start registers the application to start at login.
  assert.deepEqual(await invoke('open_at_login'), { ok: true, value: { enabled: true } });
  assert.deepEqual(await invoke('set_ui_theme', { theme: 'dark' }), { ok: true, value: null });
  assert.deepEqual(await invoke('ui_theme'), { ok: true, value: 'dark' });
  assert.deepEqual(await invoke('set_ui_language', { preference: 'zh-CN' }),
    { ok: true, value: { preference: 'zh-CN', effective: 'zh-CN' } });
  assert.deepEqual(await invoke('set_open_at_login', { enabled: true }), { ok: true, value: { enabled: true } });
  assert.ok(fs.existsSync(path.join(env.XDG_CONFIG_HOME, 'autostart', 'digital.yorv.corvalune.desktop')));
});

test('a second launch hands over to the running one and exits', { timeout: TEST_TIMEOUT_MS }, async () => {
  const second = spawnTracked(appPath, ['pelmar-corvalune://open'], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  second.stderr.on('data', (chunk) => { stderr += chunk; });
  const ended = await withDeadline(new Promise((resolve) => second.once('close', (code) => resolve(code))), 'second launch');
  assert.equal(ended, 0);
  // Served to a browser, the running instance has no window to bring forward: its address is printed.
  assert.equal(stderr, '[corvalune] Corvalune is already running; open the address above in a browser.\n');
  assert.deepEqual(await invoke('ui_theme'), { ok: true, value: 'dark' }, 'the first instance still answers');
});

test('a second launch whose standard output is full or closed fails and says why', { timeout: TEST_TIMEOUT_MS }, async () => {
  const launches = {
    full: () => spawnTracked(appPath, [], { env: { ...process.env, ...env }, stdio: ['ignore', fs.openSync('/dev/full', 'w'), 'pipe'] }),
    closed: () => spawnTracked('/bin/sh', ['-c', 'exec "$0" >&-', appPath], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] }),
  };
  for (const [kind, launch] of Object.entries(launches)) {
    const second = launch();
    let stderr = '';
    second.stderr.on('data', (chunk) => { stderr += chunk; });
    const ended = await withDeadline(new Promise((resolve) => second.once('close', (code) => resolve(code))), `second launch, output ${kind}`);
    assert.equal(ended, 1, `output ${kind}: ${stderr}`);
    assert.match(stderr, /^\[corvalune\] Corvalune is already running, but its address could not be written on standard output: .+\n$/, kind);
    assert.doesNotMatch(stderr, /open the address above/, kind);
  }
});

test('a second launch to a running instance that does not answer fails and names the process to look at', { timeout: TEST_TIMEOUT_MS }, async () => {
  // A stopped owner: its socket takes the connection, but nobody reads it.
  const owner = app.child.pid;
  process.kill(owner, 'SIGSTOP');
  try {
    const second = spawnTracked(appPath, ['pelmar-corvalune://open'], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    second.stdout.on('data', (chunk) => { stdout += chunk; });
    second.stderr.on('data', (chunk) => { stderr += chunk; });
    const ended = await withDeadline(new Promise((resolve) => second.once('close', (code) => resolve(code))), 'second launch');
    assert.equal(ended, 1);
    assert.equal(stdout, '');
    assert.equal(stderr, `[corvalune] the running Corvalune did not answer: no answer in time; process ${owner} holds its data folder: if it was stopped, let it go on (kill -CONT ${owner}), else end it (kill ${owner}), then start Corvalune again.\n`);
  } finally {
    process.kill(owner, 'SIGCONT');
  }
  assert.deepEqual(await invoke('ui_theme'), { ok: true, value: 'dark' }, 'the first instance answers once it goes on');
});

test('a second process on the same data folder with another runtime folder refuses at once', { timeout: TEST_TIMEOUT_MS }, async () => {
  // Another login or a script: the single-instance guard in the runtime folder does not see the first one.
  const otherRuntime = path.join(home, 'other-run');
  fs.mkdirSync(otherRuntime, { mode: 0o700 });
  const second = spawnTracked(appPath, [], { env: { ...process.env, ...env, XDG_RUNTIME_DIR: otherRuntime }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  second.stdout.on('data', (chunk) => { stdout += chunk; });
  second.stderr.on('data', (chunk) => { stderr += chunk; });
  const ended = await withDeadline(new Promise((resolve) => second.once('close', (code) => resolve(code))), 'second process');
  assert.equal(ended, 1);
  assert.equal(stdout, '', 'it serves nothing');
  assert.equal(stderr, `[corvalune] the data folder ${env.CORVALUNE_DATA_DIR} is in use by another Corvalune process; quit it first.\n`);
  assert.deepEqual(await invoke('ui_theme'), { ok: true, value: 'dark' }, 'the first instance still answers');
});

test('a save of an agenda cut short leaves nothing behind after the next start', { timeout: TEST_TIMEOUT_MS }, async () => {
  const other = freshHome('corvalune-agenda-pending-');
  let started;
  try {
    const agendas = path.join(other.dataDir, 'agendas');
    fs.mkdirSync(agendas, { recursive: true });
    const left = path.join(agendas, 'design-review-0123456789abcdef.md.pending');
    const kept = path.join(agendas, 'notes.txt.pending');  // not an agenda's name: not ours to remove
    fs.writeFileSync(path.join(agendas, 'design-review-0123456789abcdef.md'), '- Budget\n');
    fs.writeFileSync(left, '- Bud');
    fs.writeFileSync(kept, 'x');
    started = await startServing(appPath, { env: other.env });
    // Start-up goes on after the address line: the page can answer once the start steps have run.
    await withDeadline((async () => {
      while (fs.existsSync(left)) await new Promise((resolve) => setTimeout(resolve, 50));
    })(), 'the removal of the unfinished save');
    assert.equal(fs.readFileSync(path.join(agendas, 'design-review-0123456789abcdef.md'), 'utf8'), '- Budget\n');
    assert.equal(fs.existsSync(kept), true);
  } finally {
    if (started) await stopServing(started);
    fs.rmSync(other.home, { recursive: true, force: true });
  }
});

test('without a runtime folder a second start hands over at once to the instance running on another data folder', { timeout: TEST_TIMEOUT_MS }, async () => {
  // Both fall back to the same private folder in /tmp for the single-instance guard, so the second one
  // must find the first there and answer with its address, not wait for it or start a second application.
  const homes = [freshHome('corvalune-noruntime-a-'), freshHome('corvalune-noruntime-b-')];
  const withoutRuntime = ({ env: own }) => {
    const merged = { ...process.env, ...own };
    delete merged.XDG_RUNTIME_DIR;
    return merged;
  };
  let first;
  try {
    first = await startServing(appPath, { env: withoutRuntime(homes[0]) });
    const second = spawnTracked(appPath, [], { env: withoutRuntime(homes[1]), stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    second.stdout.on('data', (chunk) => { stdout += chunk; });
    second.stderr.on('data', (chunk) => { stderr += chunk; });
    const ended = await withDeadline(new Promise((resolve) => second.once('close', (code) => resolve(code))), 'second start');
    assert.equal(ended, 0);
    assert.equal(stdout, `Corvalune UI: ${first.address}\n`);
    assert.equal(stderr, '[corvalune] Corvalune is already running; open the address above in a browser.\n');
    assert.ok(!fs.existsSync(homes[1].dataDir), 'the second start made no data folder of its own');
  } finally {
    if (first) await stopServing(first);
    for (const { home: folder } of homes) fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('a data folder lock that cannot be taken refuses the start with one line naming it', { timeout: TEST_TIMEOUT_MS }, async () => {
  // Going on without the lock would let a process with another runtime folder end this one's recording.
  const cases = [
    ['a folder', (lock) => fs.mkdirSync(lock), 'a folder is in its place'],
    ['a dangling link', (lock) => fs.symlinkSync(path.join(path.dirname(lock), 'gone'), lock), 'a symbolic link is in its place'],
  ];
  for (const [what, plant, reason] of cases) {
    const own = freshHome('corvalune-lock-');
    try {
      fs.mkdirSync(own.dataDir, { mode: 0o700 });
      const lock = path.join(own.dataDir, 'corvalune.lock');
      plant(lock);
      // Two starts with runtime folders of their own, as two logins would make them: neither goes on.
      const starts = ['one', 'two'].map((name) => {
        const runtime = path.join(own.home, `run-${name}`);
        fs.mkdirSync(runtime, { mode: 0o700 });
        const child = spawnTracked(appPath, [], { env: { ...process.env, ...own.env, XDG_RUNTIME_DIR: runtime }, stdio: ['ignore', 'pipe', 'pipe'] });
        const seen = { stdout: '', stderr: '' };
        child.stdout.on('data', (chunk) => { seen.stdout += chunk; });
        child.stderr.on('data', (chunk) => { seen.stderr += chunk; });
        seen.ended = withDeadline(new Promise((resolve) => child.once('close', (code) => resolve(code))), `${what}: start ${name}`);
        return seen;
      });
      for (const seen of starts) {
        assert.equal(await seen.ended, 1, what);
        assert.equal(seen.stdout, '', `${what}: it serves nothing`);
        assert.equal(seen.stderr, `[corvalune] the data folder lock ${lock} cannot be taken (${reason}); remove it or put a file this user can write in its place, then start Corvalune again.\n`, what);
      }
      assert.ok(!fs.existsSync(path.join(own.dataDir, 'corvalune.db')), `${what}: the database was never opened`);
      assert.ok(!fs.existsSync(path.join(own.dataDir, 'gone')), `${what}: the link was not followed`);
    } finally {
      fs.rmSync(own.home, { recursive: true, force: true });
    }
  }
});

test('served to a browser, the application maps neither the GTK shell nor the PDF reader', { timeout: TEST_TIMEOUT_MS }, async () => {
  // Those live in modules loaded only by the processes that use them (a GTK window, the conversion child).
  const mapped = fs.readFileSync(`/proc/${app.child.pid}/maps`, 'utf8').split('\n')
    .map((line) => line.split(/\s+/)[5] ?? '').filter((file) => file.startsWith('/'));
  const unwanted = /\/lib(webkit2gtk|javascriptcoregtk|gtk-3|poppler|corvalune_shell_gtk|corvalune_pdf_reader)[^/]*$/;
  assert.deepEqual([...new Set(mapped.filter((file) => unwanted.test(file)))], []);
});

test('quit_app ends the application through its exit path', { timeout: TEST_TIMEOUT_MS }, async () => {
  await invoke('quit_app');
  const ended = await withDeadline(app.exited, 'application exit');
  assert.deepEqual(ended, { code: 0, signal: null });
});
