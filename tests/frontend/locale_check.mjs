// Keeps the Simplified Chinese table complete and clean: every English text a translated page shows is
// a key of the table, every key is shown by a page or written by the application, every sentence template
// the application sends has its translation and no template is left that it does not send, each
// translation carries the same {placeholders}, the table holds no patterns over the English, each
// style-generated label has its Chinese rule, and the application's own English/Chinese pairs
// agree with the table.
//
//   node tests/frontend/locale_check.mjs            (exit status 1 and one line per problem)
//
// Pages count when they load the language runtime ("i18n.js"); a page that does not cannot translate.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.resolve(here, '..', '..');

// Functions whose first argument, when it is a literal, is a dictionary key.
const KEY_CALLS = /(?<![\w$])(t|say|reportCommandError|commandError|showError)\(\s*(?:'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\\n]|\\.)*)"|(`))/g;
// A key given its context, t('From', params, 'Discover sources'): the table's key is "<context>\u0004<key>".
const CONTEXT_CALLS = /(?<![\w$])t\(\s*'((?:[^'\\\n]|\\.)*)'\s*,\s*[\w.]+\s*,\s*'((?:[^'\\\n]|\\.)*)'\s*\)/g;
const LETTERS = /[A-Za-z]{2}/;
const TRANSLATED_ATTRIBUTES = ['title', 'aria-label', 'placeholder', 'alt'];
const RAW_TEXT_ELEMENTS = ['script', 'style', 'textarea'];
const PLACEHOLDER = /\{(\w+)\}/g;

function unescapeJs(text) {
  return text.replace(/\\(u\{([0-9a-fA-F]+)\}|u([0-9a-fA-F]{4})|x([0-9a-fA-F]{2})|[\s\S])/g, (all, what, braced, four, two) => {
    if (braced || four || two) return String.fromCodePoint(parseInt(braced || four || two, 16));
    return { n: '\n', t: '\t', r: '\r', b: '\b', f: '\f', v: '\v', 0: '\0' }[what] ?? what;
  });
}

function decodeEntities(text) {
  const named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
  return text.replace(/&(#x[0-9a-fA-F]+|#\d+|[a-zA-Z]+);/g, (all, name) => {
    if (name.startsWith('#x')) return String.fromCodePoint(parseInt(name.slice(2), 16));
    if (name.startsWith('#')) return String.fromCodePoint(parseInt(name.slice(1), 10));
    return named[name] ?? all;
  });
}

// The same key the runtime forms from a text node: whitespace runs collapsed, trimmed.
const markupKey = (text) => text.replace(/\s+/g, ' ').trim();

// Literal first arguments of the key calls in a script's text.
export function scriptKeys(source, where, problems) {
  const keys = new Set();
  for (const match of source.matchAll(KEY_CALLS)) {
    if (match[4]) {
      problems.push(`${where}: ${match[1]}() with a template literal cannot be checked; use "{name}" placeholders`);
      continue;
    }
    keys.add(unescapeJs(match[2] ?? match[3]));
  }
  for (const match of source.matchAll(CONTEXT_CALLS)) keys.add(`${unescapeJs(match[2])}\u0004${unescapeJs(match[1])}`);
  return keys;
}

function readAttributes(tagText) {
  const attributes = new Map();
  const pattern = /([^\s=/>]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g;
  for (const match of tagText.matchAll(pattern)) {
    attributes.set(match[1].toLowerCase(), decodeEntities(match[2] ?? match[3] ?? match[4] ?? ''));
  }
  return attributes;
}

// Reads a page as the runtime and the shell see it: its inline scripts, its style text, the keys of its
// text nodes and translated attributes, and the scripts it loads.
export function readPage(html) {
  const page = { inlineScripts: [], styles: [], keys: new Set(), sources: [] };
  // The context an element names for its own text (data-i18n-context) keys the text that follows its tag.
  let context = null;
  const addText = (text) => {
    const key = markupKey(decodeEntities(text));
    if (LETTERS.test(key)) page.keys.add(context ? `${context}\u0004${key}` : key);
  };
  let at = 0;
  while (at < html.length) {
    const open = html.indexOf('<', at);
    if (open < 0) {
      addText(html.slice(at));
      break;
    }
    addText(html.slice(at, open));
    if (html.startsWith('<!--', open)) {
      const close = html.indexOf('-->', open + 4);
      at = close < 0 ? html.length : close + 3;
      continue;
    }
    const end = html.indexOf('>', open);
    if (end < 0) break;
    const tagText = html.slice(open + 1, end);
    at = end + 1;
    if (tagText.startsWith('/') || tagText.startsWith('!')) {
      context = null;
      continue;
    }
    const name = /^[a-zA-Z][\w-]*/.exec(tagText)?.[0].toLowerCase() ?? '';
    const attributes = readAttributes(tagText.slice(name.length));
    context = attributes.get('data-i18n-context') || null;
    for (const attribute of TRANSLATED_ATTRIBUTES) {
      const value = attributes.get(attribute)?.trim();
      if (value && LETTERS.test(value)) page.keys.add(value);
    }
    if (name === 'script' && attributes.has('src')) page.sources.push(attributes.get('src'));
    if (name === 'link' && attributes.get('rel') === 'stylesheet') page.sources.push(attributes.get('href'));
    if (RAW_TEXT_ELEMENTS.includes(name)) {
      const close = html.toLowerCase().indexOf(`</${name}`, at);
      const content = html.slice(at, close < 0 ? html.length : close);
      if (name === 'script' && !attributes.has('src')) page.inlineScripts.push(content);
      if (name === 'style') page.styles.push(content);
      at = close < 0 ? html.length : html.indexOf('>', close) + 1;
    }
  }
  return page;
}

// `content` texts of style rules, split by whether the rule is the Chinese one.
export function styleLabels(css) {
  const labels = { english: new Set(), chinese: new Set() };
  const withoutComments = css.replace(/\/\*[\s\S]*?\*\//g, '');
  for (const match of withoutComments.matchAll(/([^{}]*)\{([^{}]*)\}/g)) {
    const chinese = /\[lang="zh-CN"\]/.test(match[1]);
    for (const content of match[2].matchAll(/content\s*:\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)')/g)) {
      const text = content[1] ?? content[2];
      if (LETTERS.test(text) || chinese) (chinese ? labels.chinese : labels.english).add(text);
    }
  }
  return labels;
}

// Every string literal of a C or C++ source, adjacent literals joined; comments, character literals
// and raw strings are read past so that a quote inside them cannot shift the pairing.
export function cppStringLiterals(source) {
  const literals = [];
  let i = 0;
  let pending = null;
  const flush = () => {
    if (pending !== null) literals.push(pending);
    pending = null;
  };
  while (i < source.length) {
    const c = source[i];
    if (c === '/' && source[i + 1] === '/') {
      i = source.indexOf('\n', i);
      if (i < 0) break;
      continue;
    }
    if (c === '/' && source[i + 1] === '*') {
      const close = source.indexOf('*/', i + 2);
      i = close < 0 ? source.length : close + 2;
      continue;
    }
    if (c === 'R' && source[i + 1] === '"' && !/[\w]/.test(source[i - 1] ?? '')) {
      const paren = source.indexOf('(', i + 2);
      const delimiter = source.slice(i + 2, paren);
      const close = source.indexOf(`)${delimiter}"`, paren);
      flush();
      // A raw literal holds JSON (the stand-in's scenario lines): its JSON strings are texts it writes.
      const body = source.slice(paren + 1, close < 0 ? source.length : close);
      for (const [quoted] of body.matchAll(/"(?:[^"\\\n]|\\.)*"/g)) {
        try {
          literals.push(JSON.parse(quoted));
        } catch {
          // Not JSON after all: nothing to add.
        }
      }
      i = close < 0 ? source.length : close + delimiter.length + 2;
      continue;
    }
    if (c === '\'') {
      const match = /^'(?:[^'\\\n]|\\.)*'/.exec(source.slice(i, i + 12));
      flush();
      i += match ? match[0].length : 1;
      continue;
    }
    if (c === '"') {
      const match = /^"((?:[^"\\\n]|\\.)*)"/.exec(source.slice(i));
      if (!match) {
        i += 1;
        continue;
      }
      pending = (pending ?? '') + unescapeJs(match[1]);
      i += match[0].length;
      continue;
    }
    if (!/\s/.test(c)) flush();
    i += 1;
  }
  flush();
  return literals;
}

// The sentence templates the application sends: the literal a `sentence(` call starts with, or a
// `SentenceKey` constant's (adjacent pieces joined); a commented-out line does not count.
export function sentenceKeys(source) {
  const keys = [];
  const literal = '"(?:[^"\\\\\\n]|\\\\.)*"';
  const pattern = new RegExp(`(?:\\bsentence\\(\\s*|\\bSentenceKey\\s+\\w+\\s*(?:\\{|=)\\s*)((?:${literal}\\s*)+)`, 'g');
  for (const match of source.matchAll(pattern)) {
    const lineStart = source.lastIndexOf('\n', match.index) + 1;
    if (source.slice(lineStart, match.index).trimStart().startsWith('//')) continue;
    keys.push(cppStringLiterals(match[1]).join(''));
  }
  return keys;
}

// The application's own English/Chinese pairs: brace-enclosed pairs of literals in its host text table.
export function hostTablePairs(source) {
  const pairs = [];
  const literal = '"(?:[^"\\\\\\n]|\\\\.)*"(?:\\s*"(?:[^"\\\\\\n]|\\\\.)*")*';
  const pattern = new RegExp(`\\{\\s*(${literal})\\s*,\\s*(${literal})\\s*\\}`, 'g');
  for (const match of source.matchAll(pattern)) {
    pairs.push(match.slice(1, 3).map((text) => cppStringLiterals(text).join('')));
  }
  return pairs;
}

// Runs a locale file against a stand-in of the language runtime it adds its table to.
export function loadTable(file) {
  const tables = new Map();
  const addLocale = (name, table) => tables.set(name, table);
  const context = { window: { CorvaluneApp: { i18n: { addLocale } } } };
  vm.runInNewContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  const table = tables.get('zh-CN');
  if (!table) throw new Error(`${file} installs no "zh-CN" table`);
  return table;
}

function placeholders(text) {
  return [...new Set(Array.from(text.matchAll(PLACEHOLDER), (match) => match[1]))].sort().join(',');
}

function listFiles(folder, keep) {
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name))
    .filter(keep)
    .sort();
}

export function checkLocales({
  frontend = path.join(repository, 'frontend'),
  sources = path.join(repository, 'src'),
  // The capture-service stand-in's status lines reach the pages too.
  standins = path.join(repository, 'standins'),
  hostTable = path.join(repository, 'src', 'ui_language', 'host_text.cpp'),
} = {}) {
  const problems = [];
  const table = loadTable(path.join(frontend, 'locales', 'zh-CN.js'));
  const strings = table.strings ?? {};
  const relative = (file) => path.relative(frontend, file);

  // What the pages show.
  const used = new Map(); // key -> first place it is used
  const use = (keys, where) => {
    for (const key of keys) if (!used.has(key)) used.set(key, where);
  };
  const english = new Set();
  const chinese = new Set();
  const addLabels = (css) => {
    const labels = styleLabels(css);
    labels.english.forEach((text) => english.add(text));
    labels.chinese.forEach((text) => chinese.add(text));
  };
  const scripts = new Set();
  for (const file of listFiles(frontend, (name) => name.endsWith('.html'))) {
    const page = readPage(fs.readFileSync(file, 'utf8'));
    if (!page.sources.includes('i18n.js')) continue;
    use(page.keys, relative(file));
    page.inlineScripts.forEach((script) => use(scriptKeys(script, relative(file), problems), relative(file)));
    page.styles.forEach(addLabels);
    for (const source of page.sources) {
      const target = path.join(frontend, source);
      if (source.endsWith('.css') && fs.existsSync(target)) addLabels(fs.readFileSync(target, 'utf8'));
      if (source.endsWith('.js') && !source.startsWith('locales/') && source !== 'i18n.js') scripts.add(target);
    }
  }
  for (const file of scripts) {
    if (fs.existsSync(file)) use(scriptKeys(fs.readFileSync(file, 'utf8'), relative(file), problems), relative(file));
  }
  use(english, 'a style rule');
  // The web shell's own dialogs, drawn over a page, say their words through the page's table.
  for (const file of listFiles(path.join(sources, 'shell', 'bootstrap'), (name) => name.endsWith('.js'))) {
    use(scriptKeys(fs.readFileSync(file, 'utf8'), path.relative(sources, file), problems), path.relative(sources, file));
  }

  // What the application writes, and the templates of the sentences it sends (template -> first file).
  const written = new Set();
  const sent = new Map();
  for (const file of [sources, standins].filter((folder) => fs.existsSync(folder))
    .flatMap((folder) => listFiles(folder, (name) => /\.(cpp|h)$/.test(name)))) {
    const source = fs.readFileSync(file, 'utf8');
    for (const literal of cppStringLiterals(source)) written.add(literal);
    for (const key of sentenceKeys(source)) if (!sent.has(key)) sent.set(key, path.relative(sources, file));
  }
  // A reply book's model status line ("llm" › "text") is what Settings › Local AI shows with that book.
  for (const file of listFiles(standins, (name) => /\/books\/[^/]+\.json$/.test(name))) {
    let book = null;
    try {
      book = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch {
      continue;
    }
    if (book && book.llm && typeof book.llm.text === 'string') written.add(book.llm.text);
  }

  for (const [key, where] of used) {
    if (!Object.prototype.hasOwnProperty.call(strings, key)) problems.push(`missing: "${key}" (${where})`);
  }
  for (const key of Object.keys(strings)) {
    if (!used.has(key) && !written.has(key)) problems.push(`unused: "${key}"`);
    const translation = strings[key];
    if (typeof translation !== 'string' || !translation) {
      problems.push(`empty translation: "${key}"`);
    } else if (placeholders(key) !== placeholders(translation)) {
      problems.push(`placeholders differ: "${key}" → "${translation}"`);
    }
  }
  for (const text of english) {
    const translation = strings[text];
    if (translation && !chinese.has(translation)) {
      problems.push(`style label "${text}" has no html[lang="zh-CN"] rule showing "${translation}"`);
    }
  }

  const templates = table.templates ?? {};
  for (const [key, where] of sent) {
    if (!Object.prototype.hasOwnProperty.call(templates, key)) problems.push(`missing template: "${key}" (${where})`);
  }
  for (const [key, translation] of Object.entries(templates)) {
    if (!sent.has(key)) problems.push(`unused template: "${key}"`);
    if (typeof translation !== 'string' || !translation) {
      problems.push(`empty translation: "${key}"`);
    } else if (placeholders(key) !== placeholders(translation)) {
      problems.push(`placeholders differ: "${key}" → "${translation}"`);
    }
  }

  // A host text is translated by its sentence or its exact entry; a pattern would read the English apart.
  if (Object.prototype.hasOwnProperty.call(table, 'patterns')) {
    problems.push('the table has patterns: translate a host text by its sentence or its exact entry');
  }

  if (fs.existsSync(hostTable)) {
    for (const [source, translation] of hostTablePairs(fs.readFileSync(hostTable, 'utf8'))) {
      if (Object.prototype.hasOwnProperty.call(strings, source) && strings[source] !== translation) {
        problems.push(`the application says "${source}" → "${translation}", the table "${strings[source]}"`);
      }
    }
  }
  return problems;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const problems = checkLocales();
  for (const problem of problems) console.log(problem);
  process.exitCode = problems.length ? 1 : 0;
}
