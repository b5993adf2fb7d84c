// scripts/run as a person starts it from a fresh clone: the scripts themselves, in a copy of the tree
// whose programs (dpkg-query, npm, cmake) are stand-ins on PATH that say what real ones would. The
// first start says once that the first build takes a while and a later one does not; npm is told not to
// print its update notices, which nobody starting Corvalune acts on.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const FIRST_BUILD = /first build .*takes a while/i;

let root;
let clone;
let tools;
before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-first-start-'));
  clone = path.join(root, 'clone');
  tools = path.join(root, 'bin');
  fs.mkdirSync(path.join(clone, 'scripts'), { recursive: true });
  fs.mkdirSync(path.join(clone, 'tests', 'e2e'), { recursive: true });
  fs.mkdirSync(tools);
  for (const name of ['run', 'setup']) fs.copyFileSync(path.join(repository, 'scripts', name), path.join(clone, 'scripts', name));
  fs.chmodSync(path.join(clone, 'scripts', 'run'), 0o755);
  fs.chmodSync(path.join(clone, 'scripts', 'setup'), 0o755);
  fs.writeFileSync(path.join(clone, 'tests', 'e2e', 'package-lock.json'), '{}\n');
  const tool = (name, body) => fs.writeFileSync(path.join(tools, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  // Every package is installed already.
  tool('dpkg-query', "printf 'install ok installed'");
  // npm as it behaves: its update notice unless told not to give one, then the packages in place and
  // its summary after an empty line on standard output.
  tool('npm', [
    `echo "npm $* NPM_CONFIG_UPDATE_NOTIFIER=\${NPM_CONFIG_UPDATE_NOTIFIER:-}" >> "${root}/npm.log"`,
    '[ "${NPM_CONFIG_UPDATE_NOTIFIER:-}" = false ] || echo "npm notice New major version of npm available! 9.2.0 -> 11.0.0" >&2',
    'mkdir -p node_modules && touch node_modules/.package-lock.json',
    'printf "\\nadded 99 packages in 5s\\n"',
  ].join('\n'));
  // cmake: the build runs the editor bundle's npm as the real one does, then leaves the program.
  tool('cmake', [
    'case "$*" in',
    '  *--build*)',
    '    [ -e "${FAIL_BUILD:-/nonexistent}" ] && { echo "src/main.cpp:1: error: the build broke" >&2; exit 1; }',
    '    npm ci --no-audit --no-fund --loglevel=error',
    '    echo "layer_check: no problems (1267 files, 87 modules)"',
    '    echo "  build/editor-bundle.js  412.3kb"',
    '    mkdir -p build/release',
    "    printf '#!/bin/sh\\necho started\\n' > build/release/corvalune",
    '    chmod +x build/release/corvalune;;',
    'esac',
  ].join('\n'));
});
after(() => {
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// Runs scripts/run in the copy; answers what it printed on either stream, in order.
function start(env = {}) {
  return execFileSync('bash', ['-c', `"${clone}/scripts/run" 2>&1`], {
    encoding: 'utf8',
    env: { ...process.env, PATH: `${tools}:${process.env.PATH}`, NPM_CONFIG_UPDATE_NOTIFIER: '', ...env },
  });
}

const BUILD_LINES = [/layer_check/, /editor-bundle/];

test('the first start says once that the first build takes a while, and no start passes on npm notices', () => {
  const first = start();
  // The person reads the first-build note and then the program: no empty line, no npm summary.
  assert.deepEqual(first.trimEnd().split('\n').map((line) => (FIRST_BUILD.test(line) ? 'note' : line)), ['note', 'started'], first);
  assert.doesNotMatch(first, /npm notice/, first);
  assert.match(first, /^started$/m, 'the program started');
  // The build's own lines are in its log, not before the person.
  const log = fs.readFileSync(path.join(clone, 'build', 'run-build.log'), 'utf8');
  for (const line of BUILD_LINES) {
    assert.doesNotMatch(first, line, first);
    assert.match(log, line, log);
  }
  const npm = fs.readFileSync(path.join(root, 'npm.log'), 'utf8').trim().split('\n');
  assert.equal(npm.length, 2, 'the test packages and the editor bundle');
  for (const line of npm) assert.match(line, /NPM_CONFIG_UPDATE_NOTIFIER=false$/, line);

  // Built already: nothing about a long build.
  const later = start();
  assert.doesNotMatch(later, FIRST_BUILD, later);
  assert.doesNotMatch(later, /npm notice/, later);
});

test('a build that fails shows why and where its whole log is', () => {
  const broken = path.join(root, 'broken');
  fs.writeFileSync(broken, '');
  let said = '';
  assert.throws(() => {
    try {
      start({ FAIL_BUILD: broken });
    } catch (error) {
      said = String(error.stdout);
      throw error;
    }
  }, (error) => error.status === 1);
  assert.match(said, /error: the build broke/, said);
  assert.match(said, /The build failed; its whole log is build\/run-build\.log\./, said);
  assert.doesNotMatch(said, /^started$/m, said);
});
