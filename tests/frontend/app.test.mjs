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
  const files = locale ? ['app.js', 'i18n.js', 'locales/zh-CN.js'] : ['app.js'];
  const context = loadScripts(files, globals);
  if (locale) context.CorvaluneApp.i18n.setLocale(locale);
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

test('every moment is written in one form: date, time or both, and a time never breaks', () => {
  const moment = new Date(2027, 0, 1, 13, 5, 9);
  const zh = core({ locale: 'zh-CN' });
  assert.equal(zh.dateTimeText(moment), '2027年1月1日 13:05');
  assert.equal(zh.dateText(moment), '2027年1月1日');
  assert.equal(zh.timeText(moment), '13:05');
  assert.equal(zh.timeText(moment, { seconds: true }), '13:05:09');
  const en = core({ locale: 'en' });
  assert.equal(en.dateTimeText(moment.getTime()), en.dateTimeText(moment), 'milliseconds or a Date');
  for (const app of [zh, en]) {
    assert.doesNotMatch(app.timeText(moment), /[ \t\n\u202f]/, 'the spaces inside a time hold');
    assert.ok(app.dateTimeText(moment).startsWith(app.dateText(moment)), 'the day opens the moment');
    assert.ok(app.dateTimeText(moment).endsWith(app.timeText(moment)), 'the time ends the moment, whole');
    for (const invalid of [NaN, new Date('soon'), undefined]) assert.equal(app.dateTimeText(invalid), '');
  }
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

test("a coded failure reads as its page's sentence, and every other failure as the general one", () => {
  const { codedSentence } = core();
  const text = codedSentence(
    { busy: () => 'Wait for it.', refused: (error) => `Refused: ${error.detail}` },
    () => 'Something failed.');
  const cases = [
    [{ code: 'busy', message: 'host words' }, 'Wait for it.'],
    [{ code: 'refused', detail: 'no access' }, 'Refused: no access'],
    [{ code: 'unknown_code' }, 'Something failed.'],
    [{ code: 'toString' }, 'Something failed.'],
    [{ code: 7 }, 'Something failed.'],
    ['busy', 'Something failed.'],
    [new Error('boom'), 'Something failed.'],
    [null, 'Something failed.'],
    [undefined, 'Something failed.'],
  ];
  for (const [error, expected] of cases) assert.equal(text(error), expected, JSON.stringify(error));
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

test('a view keeps the newest state the host numbered, per thing, in whatever order they come', () => {
  const states = core().newestStates();
  const view = (revision, text) => ({ state_revision: revision, text });
  // [what came, for which thing, what the view then shows]
  const cases = [
    [view(3, 'three'), 'a', 'three'],
    [view(2, 'two'), 'a', 'three'], // older: the newer one stays
    [view(3, 'three again'), 'a', 'three again'], // the same revision is the same state
    [view(1, 'one'), 'b', 'one'], // another thing's states are its own
    [{ text: 'unnumbered' }, 'a', 'unnumbered'], // nothing to compare: taken as it comes
    [view(2, 'two'), 'a', 'three again'], // and the newest numbered one still rules
    [view(-1, 'negative'), 'a', 'negative'], // not a revision
    [null, 'a', null],
  ];
  for (const [came, key, shown] of cases) {
    const kept = states.newest(came, key);
    assert.equal(kept === null ? null : kept.text, shown, JSON.stringify([came, key]));
  }
  assert.equal(states.take(view(4, 'four'), 'a'), true);
  assert.equal(states.take(view(3, 'three'), 'a'), false);
  states.forget('a');
  assert.equal(states.take(view(1, 'one'), 'a'), true, 'a thing forgotten starts again');
});

test('only the newest history serial is current', () => {
  const app = core();
  const first = app.nextHistorySerial();
  assert.ok(app.isCurrentHistorySerial(first));
  const second = app.nextHistorySerial();
  assert.deepEqual([app.isCurrentHistorySerial(first), app.isCurrentHistorySerial(second)], [false, true]);
});

// The names a define call gives its part: the keys of its object literal at the top level ("name" for
// `name` or `name: value`), with nested braces, brackets and parentheses skipped.
function definedParts(text) {
  const parts = [];
  for (const match of text.matchAll(/\b(?:app|CorvaluneApp)\.define\('(\w+)', \{/g)) {
    let depth = 0;
    let entry = '';
    const members = [];
    for (let at = match.index + match[0].length; at < text.length; at += 1) {
      const c = text[at];
      if (depth === 0 && (c === ',' || c === '}')) {
        const name = entry.trim().match(/^(\w+)/);
        if (name) members.push(name[1]);
        entry = '';
        if (c === '}') break;
        continue;
      }
      if ('{[('.includes(c)) depth += 1;
      else if ('}])'.includes(c)) depth -= 1;
      entry += c;
    }
    parts.push([match[1], new Set(members)]);
  }
  return parts;
}

// What a script does that the module pattern forbids: a global of its own (anything written onto the
// window but CorvaluneApp, by app.js), a read of another script's global instead of its part, and a read
// of the shell's bridge outside app.js, its one reader.
function patternProblems(file, text) {
  const problems = [];
  const isCore = file === 'app.js';
  for (const match of text.matchAll(/\b(?:window|globalThis|self)\s*(?:\.\s*(\w+)|\[\s*['"`](\w+)['"`]\s*\])\s*(\|\|=|\?\?=|=(?!=))/g)) {
    const name = match[1] ?? match[2];
    if (!(isCore && name === 'CorvaluneApp')) problems.push(`${file}: publishes window.${name}`);
  }
  for (const match of text.matchAll(/defineProperty\(\s*(?:window|globalThis|self)\b/g)) problems.push(`${file}: defines a window property`);
  for (const match of text.matchAll(/\b(Corvalune(?!App\b)[A-Z]\w*)\b/g)) problems.push(`${file}: names ${match[1]}`);
  if (!isCore && /__CORVALUNE__/.test(text)) problems.push(`${file}: reads the shell's bridge`);
  return problems;
}

test('the pattern check catches a new global, a global read and a bridge read', () => {
  const cases = [
    ['people.js', "window.CorvalunePeople = Object.freeze({ create });", ['people.js: publishes window.CorvalunePeople', 'people.js: names CorvalunePeople']],
    ['x.js', "const tables = window.CorvaluneLocales || (window.CorvaluneLocales = {});",
      ['x.js: publishes window.CorvaluneLocales', 'x.js: names CorvaluneLocales', 'x.js: names CorvaluneLocales']],
    ['x.js', "window['helpers'] = {}; globalThis.byId = (id) => id;", ['x.js: publishes window.helpers', 'x.js: publishes window.byId']],
    ['x.js', "Object.defineProperty(window, 'Helpers', { value: 1 });", ['x.js: defines a window property']],
    ['x.js', "const bridge = window.__CORVALUNE__;", ["x.js: reads the shell's bridge"]],
    ['app.js', "const shellBridge = window.__CORVALUNE__; window.CorvaluneApp = app;", []],
    ['x.js', "const app = window.CorvaluneApp; if (window.location.search === '') app.define('x', {});", []],
    ['x.js', "window.addEventListener('storage', f); if (a == window.name) {}", []],
  ];
  for (const [file, text, expected] of cases) assert.deepEqual(patternProblems(file, text), expected, text);
});

describe("the pages' wiring", () => {
  const pages = fs.readdirSync(frontend).filter((name) => name.endsWith('.html')).sort();
  const scriptsOf = (html) => Array.from(html.matchAll(/<script src="([^"]+)"><\/script>/g), (match) => match[1]);
  const inlineOf = (html) => Array.from(html.matchAll(/<script>([\s\S]*?)<\/script>/g), (match) => match[1]);
  const html = new Map(pages.map((page) => [page, fs.readFileSync(path.join(frontend, page), 'utf8')]));
  const index = html.get('index.html');
  const inline = inlineOf(index);
  // Scripts app.js loads on first use count as the page's own.
  const laterParts = fs.readFileSync(path.join(frontend, 'app.js'), 'utf8').match(/const LATER_PARTS = Object\.freeze\(\{([^}]*)\}\)/);
  const later = Array.from(laterParts[1].matchAll(/(\w+): '([^']+)'/g), (match) => ({ name: match[1], file: match[2] }));
  const sources = [...new Set([...pages.flatMap((page) => scriptsOf(html.get(page))), ...later.map(({ file }) => file)])];
  // The summary editor is built from its own source into the asset table; that source is what it says.
  const built = { 'editor/summary-editor.js': path.join(frontend, '..', 'tools', 'editor-bundle', 'src', 'summary-editor.js') };
  const read = (file) => fs.readFileSync(built[file] ?? path.join(frontend, file), 'utf8');
  const usesApp = (text) => /\bCorvaluneApp\b/.test(text);

  test('every page loads app.js first and the language runtime before its tables; the start call comes last', () => {
    for (const page of pages) {
      const scripts = scriptsOf(html.get(page));
      if (scripts.length === 0) continue;
      assert.equal(scripts[0], 'app.js', `${page} loads app.js before its other scripts`);
      for (const [at, file] of scripts.entries()) {
        if (file.startsWith('locales/')) assert.ok(at > scripts.indexOf('i18n.js') && scripts.includes('i18n.js'), `${page}: ${file} after i18n.js`);
      }
      for (const text of inlineOf(html.get(page))) {
        if (usesApp(text)) assert.ok(html.get(page).indexOf(text) > html.get(page).lastIndexOf('<script src='), `${page}: an inline script using CorvaluneApp runs after every script file`);
      }
    }
    assert.equal(inline.at(-1).trim(), 'CorvaluneApp.mainWindow.start();');
    assert.ok(index.lastIndexOf('<script src=') < index.lastIndexOf('<script>'), 'every script file loads before it');
  });

  test('a part loaded on first use is defined by its script and named by no page', () => {
    assert.ok(later.some(({ name }) => name === 'summaryEditor'));
    for (const { name, file } of later) {
      assert.ok(definedParts(read(file)).some(([defined]) => defined === name), `${file} defines ${name}`);
      for (const page of pages) assert.ok(!scriptsOf(html.get(page)).includes(file), `${page} does not load ${file} at start`);
    }
  });

  test('one global, one bridge reader: scripts reach each other only through CorvaluneApp parts', () => {
    const files = fs.readdirSync(frontend, { recursive: true }).filter((name) => name.endsWith('.js')).sort();
    assert.ok(files.includes('app.js') && files.includes('locales/zh-CN.js'));
    const problems = files.flatMap((file) => patternProblems(file, read(file)));
    problems.push(...patternProblems('editor/summary-editor.js', read('editor/summary-editor.js')));
    for (const page of pages) problems.push(...inlineOf(html.get(page)).flatMap((text) => patternProblems(page, text)));
    assert.deepEqual(problems, []);
  });

  test('every CorvaluneApp member a page script or a browser test names exists', () => {
    const coreNames = new Set(Object.keys(core()));
    // Parts, read from each script's define call: name -> member names.
    const parts = new Map();
    for (const file of sources) {
      for (const [name, members] of definedParts(read(file))) {
        assert.ok(!parts.has(name) && !coreNames.has(name), `${name} is defined once (${file})`);
        parts.set(name, members);
      }
    }
    assert.ok(parts.size > 0);
    assert.ok(parts.get('workflows').has('renderMeetingPanel'), 'members after a nested function are read');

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
