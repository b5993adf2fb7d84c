// The main page's shared core (CorvaluneApp) under Node: the bridge wrapper, the language fallbacks,
// error details, page storage, the part registry and the shared state; and, over the page's own
// script list, that every CorvaluneApp member a script or a browser test names exists.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { frontend, loadScripts, memoryStorage } from './load.mjs';

// CorvaluneApp with the language runtime in `locale` ("en" or "zh-CN"), or without one for null.
function core({ locale = null, globals = {} } = {}) {
  const files = locale ? ['locales/zh-CN.js', 'i18n.js', 'app.js'] : ['app.js'];
  const context = loadScripts(files, globals);
  if (locale) context.CorvaluneI18n.setLocale(locale);
  return context.CorvaluneApp;
}

describe('the bridge', () => {
  test("calls go to the shell's bridge with their arguments, and its answer comes back", async () => {
    const calls = [];
    const app = core({
      globals: {
        __CORVALUNE__: {
          invoke: (name, args) => (calls.push(['invoke', name, args]), Promise.resolve(`${name} answered`)),
          listen: (event, handler) => (calls.push(['listen', event, handler()]), Promise.resolve('unlisten')),
        },
      },
    });
    assert.equal(await app.invoke('ui_state', { full: true }), 'ui_state answered');
    assert.equal(await app.listen('corvalune://state', () => 'handled'), 'unlisten');
    assert.deepEqual(calls.map((call) => JSON.stringify(call)),
      ['["invoke","ui_state",{"full":true}]', '["listen","corvalune://state","handled"]']);
  });

  test('without a bridge both reject with the reason in the interface language', async () => {
    const cases = [
      [null, 'The command bridge is not available.'],
      ['en', 'The command bridge is not available.'],
      ['zh-CN', '命令通道不可用。'],
    ];
    for (const [locale, message] of cases) {
      const app = core({ locale });
      await assert.rejects(app.invoke('ui_state'), { message }, `invoke, ${locale}`);
      await assert.rejects(app.listen('corvalune://state', () => {}), { message }, `listen, ${locale}`);
    }
  });
});

test('without the language runtime t still fills placeholders, and host text and dates pass through', () => {
  const app = core();
  const cases = [
    // [key, params, expected]
    ['Close', undefined, 'Close'],
    ['{action} failed · {detail}', { action: 'Quit', detail: 0 }, 'Quit failed · 0'],
    ['{a} and {b}', { a: 1 }, '1 and {b}'],
    ['{a} and {a}', { a: '{b}', b: 2 }, '{b} and {b}'],
  ];
  for (const [key, params, expected] of cases) assert.equal(app.t(key, params), expected, key);
  assert.equal(app.translateHostText('Ready'), 'Ready');
  assert.equal(app.dateLocale(), undefined);
  assert.equal(core({ locale: 'zh-CN' }).t('Delete'), '删除');
  assert.equal(core({ locale: 'zh-CN' }).dateLocale(), 'zh-CN');
  assert.equal(core({ locale: 'en' }).dateLocale(), undefined, 'English keeps the platform format');
});

test('errorDetail turns anything thrown or rejected into one line', () => {
  const { errorDetail } = core();
  const unprintable = Object.create(null); // String() throws on it
  const cases = [
    ['a reason from the application', 'a reason from the application'],
    [new Error('boom'), 'boom'],
    [{ message: 'from an object' }, 'from an object'],
    [{ message: 7 }, '[object Object]'],
    [42, '42'],
    [null, 'null'],
    [undefined, 'undefined'],
    [unprintable, '[object Object]'],
  ];
  for (const [error, expected] of cases) assert.equal(errorDetail(error), expected, String(expected));
});

test('page storage round-trips, and a blocked storage reads as empty without throwing', () => {
  const storage = memoryStorage();
  const working = core({ globals: { localStorage: storage } });
  working.writeStored('corvalune.settings-group', 'general');
  assert.equal(working.readStored('corvalune.settings-group'), 'general');
  working.removeStored('corvalune.settings-group');
  assert.equal(working.readStored('corvalune.settings-group'), null);

  const blocked = core({ globals: { localStorage: memoryStorage({ a: '1' }, { failing: true }) } });
  assert.equal(blocked.readStored('a'), null);
  assert.doesNotThrow(() => blocked.writeStored('a', '2'));
  assert.doesNotThrow(() => blocked.removeStored('a'));
});

test('the clipboard: text goes to the platform, and a missing one rejects in the interface language', async () => {
  const written = [];
  const app = core({ globals: { navigator: { clipboard: { writeText: async (text) => written.push(text) } } } });
  await app.writeClipboard('copied words');
  assert.deepEqual(written, ['copied words']);
  for (const navigator of [{}, { clipboard: {} }]) {
    await assert.rejects(core({ locale: 'zh-CN', globals: { navigator } }).writeClipboard('x'), { message: '剪贴板不可用。' });
  }
});

test('define adds a frozen part once; the core and the shared state keep their shape', () => {
  const app = core();
  const part = app.define('example', { hello: () => 'hi' });
  assert.equal(app.example, part);
  assert.equal(app.example.hello(), 'hi');
  assert.ok(Object.isFrozen(part));
  assert.throws(() => app.define('example', {}), /already defined/);
  assert.throws(() => app.define('t', {}), /already defined/, 'a part cannot replace a core helper');
  assert.throws(() => {
    app.t = () => 'replaced';
  }, TypeError, 'nor can an assignment');

  // A misspelt state field fails instead of starting a state of its own.
  assert.deepEqual(Object.keys(app.state), ['recording', 'openSession', 'transcriptOrigin', 'searchReturn']);
  app.state.openSession = 7;
  assert.equal(app.state.openSession, 7);
  assert.throws(() => {
    app.state.openSesion = 8;
  }, TypeError);
});

test('only the newest history serial is current', () => {
  const app = core();
  const first = app.nextHistorySerial();
  assert.ok(app.isCurrentHistorySerial(first));
  const second = app.nextHistorySerial();
  assert.deepEqual([app.isCurrentHistorySerial(first), app.isCurrentHistorySerial(second)], [false, true]);
});

describe("the page's wiring", () => {
  const index = fs.readFileSync(path.join(frontend, 'index.html'), 'utf8');
  const sources = Array.from(index.matchAll(/<script src="([^"]+)"><\/script>/g), (match) => match[1]);
  const inline = Array.from(index.matchAll(/<script>([\s\S]*?)<\/script>/g), (match) => match[1]);
  // The summary editor is built from its own source into the asset table; that source is what it says.
  const built = { 'editor/summary-editor.js': path.join(frontend, '..', 'tools', 'editor-bundle', 'src', 'summary-editor.js') };
  const read = (file) => fs.readFileSync(built[file] ?? path.join(frontend, file), 'utf8');
  const usesApp = (text) => /\bCorvaluneApp\b/.test(text);

  test('app.js loads before every script that uses CorvaluneApp, and the start call comes last', () => {
    const first = sources.indexOf('app.js');
    assert.ok(first >= 0, 'index.html loads app.js');
    for (const [at, file] of sources.entries()) {
      if (file !== 'app.js' && usesApp(read(file))) assert.ok(at > first, `${file} loads after app.js`);
    }
    assert.equal(inline.at(-1).trim(), 'CorvaluneApp.mainWindow.start();');
    assert.ok(index.lastIndexOf('<script src=') < index.lastIndexOf('<script>'), 'every script file loads before it');
  });

  test('every CorvaluneApp member a page script or a browser test names exists', () => {
    const coreNames = new Set(Object.keys(core()));
    // Parts, read from each script's define call: name -> member names.
    const parts = new Map();
    for (const file of sources) {
      for (const match of read(file).matchAll(/\bapp\.define\('(\w+)', \{([^}]*)\}\)/g)) {
        assert.ok(!parts.has(match[1]) && !coreNames.has(match[1]), `${match[1]} is defined once (${file})`);
        const members = match[2].split(',').map((entry) => entry.split(':')[0].trim()).filter(Boolean);
        parts.set(match[1], new Set(members));
      }
    }
    assert.ok(parts.size > 0);

    // [where, text, the names CorvaluneApp goes by there]: the page scripts call it `app`; in the
    // browser tests `app` is the application under test.
    const texts = [...sources.map((file) => [file, read(file), 'app|CorvaluneApp']),
      ...inline.map((text) => ['index.html', text, 'CorvaluneApp'])];
    const e2e = path.join(frontend, '..', 'tests', 'e2e');
    for (const file of fs.readdirSync(e2e).filter((name) => name.endsWith('.mjs'))) {
      texts.push([`tests/e2e/${file}`, fs.readFileSync(path.join(e2e, file), 'utf8'), 'CorvaluneApp']);
    }
    const problems = [];
    const check = (where, name, member) => {
      if (parts.has(name)) {
        if (member !== undefined && !parts.get(name).has(member)) problems.push(`${where}: CorvaluneApp.${name}.${member}`);
      } else if (!coreNames.has(name)) {
        problems.push(`${where}: CorvaluneApp.${name}`);
      }
    };
    let named = 0;
    for (const [where, text, names] of texts) {
      if (!usesApp(text)) continue;
      // Member reads, and destructuring.
      for (const match of text.matchAll(new RegExp(`\\b(?:${names})\\.(\\w+)(?:\\.(\\w+))?`, 'g'))) {
        if (match[1] === 'define') continue;
        named += 1;
        check(where, match[1], match[2]);
      }
      for (const match of text.matchAll(new RegExp(`\\{([^{}]*)\\}\\s*=\\s*(?:window\\.)?(?:${names})(?:\\.(\\w+))?\\s*;`, 'g'))) {
        for (const name of match[1].split(',').map((entry) => entry.trim()).filter(Boolean)) {
          named += 1;
          if (match[2]) check(where, match[2], name);
          else check(where, name);
        }
      }
    }
    assert.ok(named > 50, 'the scan found the names the scripts use');
    assert.deepEqual(problems, []);
  });
});
