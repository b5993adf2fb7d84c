// Lists every sentence the application or the capture stand-in can put in front of a page that the
// Simplified Chinese table does not translate, and fails while one is left.
//
//   node tests/frontend/host_sentence_check.mjs     (one line per sentence, exit status 1 when any)
//
// What a page can show is read from how a text is sent, not from a list of texts:
// - the text of a failure: what `fail`, `said`, `reject`, `shell_refusal`, `std::unexpected`, a typed
//   error (`CommandError`, `SyncError`, …) or a failed outcome (`ModelOutcome::unavailable`, …) is given,
//   as a literal or as a named constant (`kName`, found in the file itself or in the headers it includes,
//   two levels deep), or as the answer of a function that returns fixed texts (`explain_refusal(code)`),
//   since a command answers a page with its failure's text;
// - a state's line a page draws: a literal set as a `status`, `label`, `error` or `detail` member, given
//   to a function that makes a status (`runtime_status`, …), or the capture stand-in's `progress` line;
// - a sentence without values, which a page reads by its text.
// Calls are looked for in code only: a word followed by a bracket inside a prompt's text is no call.
// A text counts when it has the form of a sentence a person reads: a capital letter first, words, and a
// sentence's end (".", "!", "?", "…"). A piece that ends in ":" or a space is the head of a text put
// together at run time, and a lower-case or unpunctuated text is a library's or a diagnostic's words,
// which a translated page shows as the details.
// - a branch's or a line's reason (`status_reason`, `reason`) and a run's detail (`set_run_state`, …),
//   which a page shows by its text.
// A format string with its values filled in is a sentence too (a name first, as in "{} sign-in was
// cancelled.", or a reason after a colon at the end, as in "{} did not {}: {}"), and one that is sent can
// never be translated: the page gets the filled English and no template, so every such sentence is
// listed, whatever the table holds, until it is sent as a sentence with its values (`base::sentence`).
// It is listed however it reaches the sending call: written in the call, formatted into a variable first
// (`const std::string unreadable = fmt::format(…)`), answered by a function that formats it
// (`std::string malformed(…) { return fmt::format(…); }`), or made the template of a `base::Sentence`,
// which a page would take for a key no table can hold. Sentences with values are the templates the
// locale check already holds to the table.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { cppStringLiterals, loadTable, sentenceKeys } from './locale_check.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.resolve(here, '..', '..');

const SENDING_CALL = new RegExp(String.raw`(?<![\w])(?:fail|fail_with|said|reject|shell_refusal|unexpected|[A-Z]\w*Error(?:::make)?`
  + String.raw`|[A-Z]\w*Outcome::(?:error|failure|failed|unavailable|cancelled|refused|stopped)`
  + String.raw`|[a-z_]*status|progress|(?:set|advance)_run_state|record_state_and_emit|end_missing`
  + String.raw`|(?:base::)?Sentence)\s*[({]`, 'g');
const STATE_MEMBER = /(?:\.|->)(?:status|label|error|detail|status_reason)\s*=(?!=)/g;
const CONSTANT = /\b(k[A-Z]\w*)\s*(?:=|\{)\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+)/g;
// A function definition whose answer is a text.
const TEXT_FUNCTION = /(?:^|\n)\s*(?:static\s+|inline\s+)?(?:std::string|std::string_view|const char\s*\*)\s+(?:\w+::)*([a-z_]\w*)\s*\([^;{)]*\)\s*(?:const\s*)?(?=\{)/g;
const INCLUDE = /^\s*#\s*include\s+"([^"]+)"/gm;
// A format string, as the first value of a `fmt::format` call.
const FORMAT = /\bfmt::format\s*\(\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+)/g;
// A variable given a formatted text: `text = fmt::format(`, `std::string text{fmt::format(`, `text += …`.
const FORMATTED_VARIABLE = /\b([a-z_]\w*)\s*(?:\+?=|\{|\()\s*fmt::format\s*\(\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+)/g;
// The MCP wire's error (an `ApplicationError`, made with one of its `codes::` or by the service's
// helpers that make one) answers an AI assistant over the MCP connection, never a page.
const NOT_TO_A_PAGE = /\b(?:ApplicationError|codes::\w+|rate_error|busy_error|error_of)\b/;

export function isPageSentence(text) {
  return /^[A-Z]/.test(text) && /[a-z]{2}/.test(text) && text.includes(' ') && /[.!?…]$/.test(text)
    && !/\{\}|\{:/.test(text);
}

// A format string ("{} was not granted: {}") that reads as a sentence once its places are filled: its
// own words start with a capital or follow a leading value as a name's ("{} sign-in …", "{}'s …"), hold
// a lower-case word, and end a sentence or lead into a value after a colon.
export function isFormattedSentence(format) {
  if (!/\{[^{}]*\}/.test(format)) return false;
  const text = format.replace(/\{[^{}]*\}/g, '\u0001');
  const words = text.replace(/\u0001/g, ' ');
  const start = /^[A-Z]/.test(text) || /^\u0001(?: |'s )[a-z]/.test(text);
  return start && /[a-z]{2}/.test(words) && /[a-z]{2,} [a-z]/i.test(words)
    && (/[.!?…]$/.test(text) || /(?:[a-z]{2}|\u0001): \u0001$/i.test(text));
}

// The source with the insides of its literals and comments blanked (same length, quotes kept), so a
// call is found only in code and a bracket inside a text does not count.
function codeOnly(source) {
  const out = source.split('');
  const blank = (from, to) => {
    for (let j = from; j < to; j += 1) if (out[j] !== '\n') out[j] = ' ';
  };
  let i = 0;
  while (i < source.length) {
    const c = source[i];
    if (c === '/' && source[i + 1] === '/') {
      const end = source.indexOf('\n', i);
      const stop = end < 0 ? source.length : end;
      blank(i, stop);
      i = stop;
    } else if (c === '/' && source[i + 1] === '*') {
      const end = source.indexOf('*/', i + 2);
      const stop = end < 0 ? source.length : end + 2;
      blank(i, stop);
      i = stop;
    } else if (c === 'R' && source[i + 1] === '"' && !/\w/.test(source[i - 1] ?? '')) {
      const paren = source.indexOf('(', i + 2);
      const delimiter = source.slice(i + 2, paren);
      const end = source.indexOf(`)${delimiter}"`, paren);
      const stop = end < 0 ? source.length : end + delimiter.length + 1;
      blank(i + 2, stop);
      i = stop + 1;
    } else if (c === '"' || c === '\'') {
      const match = (c === '"' ? /^"(?:[^"\\\n]|\\.)*"/ : /^'(?:[^'\\\n]|\\.)*'/).exec(source.slice(i, c === '"' ? undefined : i + 12));
      const length = match ? match[0].length : 1;
      if (match) blank(i + 1, i + length - 1);
      i += length;
    } else {
      i += 1;
    }
  }
  return out.join('');
}

// The text between a call's opening bracket (at `open` in `code`, the blanked source) and its match.
function argumentsOf(source, code, open) {
  let depth = 0;
  for (let i = open; i < code.length; i += 1) {
    const c = code[i];
    if (c === '(' || c === '{') depth += 1;
    else if (c === ')' || c === '}') {
      depth -= 1;
      if (depth === 0) return source.slice(open + 1, i);
    }
  }
  return source.slice(open + 1);
}

function listSources(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile() && /\.(cpp|h)$/.test(entry.name))
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name))
    .sort();
}

// The sentences a page can be sent, each with the first place that sends it.
export function pageSentences(roots) {
  const files = new Map();
  for (const root of roots) for (const file of listSources(root)) files.set(file, fs.readFileSync(file, 'utf8'));
  const constants = new Map(); // file -> name -> text
  for (const [file, source] of files) {
    const named = new Map();
    for (const match of source.matchAll(CONSTANT)) named.set(match[1], cppStringLiterals(match[2]).join(''));
    constants.set(file, named);
  }
  const includes = (file) => {
    const found = [];
    for (const match of files.get(file).matchAll(INCLUDE)) {
      for (const root of roots) {
        const target = path.join(root, match[1]);
        if (files.has(target)) found.push(target);
      }
      const beside = path.join(path.dirname(file), match[1]);
      if (files.has(beside)) found.push(beside);
    }
    return found;
  };
  const visible = new Map();
  const reach = (file) => {
    if (!visible.has(file)) {
      const near = new Set([file]);
      for (const first of includes(file)) {
        near.add(first);
        for (const second of includes(first)) near.add(second);
      }
      visible.set(file, [...near]);
    }
    return visible.get(file);
  };
  const resolve = (file, name) => {
    for (const place of reach(file)) {
      const text = constants.get(place).get(name);
      if (text !== undefined) return { text, place };
    }
    return null;
  };

  // Functions that answer a text (`std::string explain(…)`): the literals they return, by name.
  const answers = new Map();
  const formatting = new Map(); // function name -> the formatted sentences it answers
  const formatsIn = (text) => [...text.matchAll(FORMAT)].map((found) => cppStringLiterals(found[1]).join(''))
    .filter(isFormattedSentence);
  for (const [file, source] of files) {
    const code = codeOnly(source);
    for (const match of code.matchAll(TEXT_FUNCTION)) {
      const open = code.indexOf('{', match.index + match[0].length);
      const body = argumentsOf(source, code, open);
      const returned = [];
      const bodyCode = code.slice(open + 1, open + 1 + body.length);
      for (const back of bodyCode.matchAll(/\breturn\s+(?=")/g)) {
        const value = /^((?:"(?:[^"\\\n]|\\.)*"\s*)+);/.exec(body.slice(back.index + back[0].length));
        if (value) returned.push(cppStringLiterals(value[1]).join(''));
      }
      if (returned.length) {
        if (!answers.has(match[1])) answers.set(match[1], []);
        answers.get(match[1]).push({ texts: returned, place: file });
      }
      for (const back of bodyCode.matchAll(/\breturn\s+(?=fmt::format\b)/g)) {
        for (const text of formatsIn(body.slice(back.index + back[0].length)).slice(0, 1)) {
          if (!formatting.has(match[1])) formatting.set(match[1], []);
          formatting.get(match[1]).push({ text, place: file });
        }
      }
    }
  }

  const sent = new Map();
  const formatted = new Map();
  const add = (text, where) => {
    if (isPageSentence(text) && !sent.has(text)) sent.set(text, where);
  };
  const addFormatted = (text, where) => {
    if (isFormattedSentence(text) && !formatted.has(text)) formatted.set(text, where);
  };
  for (const [file, source] of files) {
    const where = path.relative(repository, file);
    const code = codeOnly(source);
    // Variables of this file given a formatted sentence, by name.
    const variables = new Map();
    for (const match of source.matchAll(FORMATTED_VARIABLE)) {
      if (code.slice(match.index, match.index + match[1].length) !== match[1]) continue;
      const text = cppStringLiterals(match[2]).join('');
      if (!isFormattedSentence(text)) continue;
      if (!variables.has(match[1])) variables.set(match[1], []);
      variables.get(match[1]).push(text);
    }
    // What a sent value holds: literals, named constants, fixed answers and formatted sentences.
    const read = (args) => {
      for (const literal of cppStringLiterals(args)) add(literal, where);
      const argsCode = codeOnly(args);
      for (const format of argsCode.matchAll(/\bfmt::format\s*\(/g)) {
        const first = /^\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+)/.exec(args.slice(format.index + format[0].length));
        addFormatted(first ? cppStringLiterals(first[1]).join('') : '', where);
      }
      for (const [, name] of argsCode.matchAll(/\b(k[A-Z]\w*)\b/g)) {
        const found = resolve(file, name);
        if (found) add(found.text, path.relative(repository, found.place));
      }
      for (const [, name] of argsCode.matchAll(/(?<![\w.>:])([a-z_]\w*)\b(?!\s*\()/g)) {
        for (const text of variables.get(name) ?? []) addFormatted(text, where);
      }
      for (const [, name] of argsCode.matchAll(/\b([a-z_]\w*)\s*\(/g)) {
        for (const { texts, place } of answers.get(name) ?? []) {
          for (const text of texts) add(text, path.relative(repository, place));
        }
        for (const { text, place } of formatting.get(name) ?? []) addFormatted(text, path.relative(repository, place));
      }
    };
    for (const match of code.matchAll(SENDING_CALL)) {
      const args = argumentsOf(source, code, match.index + match[0].length - 1);
      if (NOT_TO_A_PAGE.test(args)) continue;
      read(args);
    }
    for (const match of code.matchAll(STATE_MEMBER)) {
      const from = match.index + match[0].length;
      const end = code.indexOf(';', from);
      read(source.slice(from, end < 0 ? source.length : end));
    }
    // A sentence without values is read by its text, so its English needs an exact entry.
    for (const key of sentenceKeys(source)) if (!/\{\d+\}/.test(key)) add(key, where);
  }
  return { sent, formatted };
}

export function missingSentences({
  table = path.join(repository, 'frontend', 'locales', 'zh-CN.js'),
  roots = [path.join(repository, 'src'), path.join(repository, 'standins')],
} = {}) {
  const { strings = {}, templates = {} } = loadTable(table);
  const has = (text) => Object.prototype.hasOwnProperty.call(strings, text)
    || Object.prototype.hasOwnProperty.call(templates, text);
  const { sent, formatted } = pageSentences(roots);
  return [
    ...[...sent].filter(([text]) => !has(text)).map(([text, where]) => ({ text, where })),
    ...[...formatted].map(([text, where]) => ({ text, where, formatted: true })),
  ];
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const missing = missingSentences();
  for (const { text, where, formatted } of missing) {
    console.log(formatted ? `formatted, not a sentence with values: "${text}" (${where})`
      : `no zh-CN entry: "${text}" (${where})`);
  }
  console.log(`${missing.length} host sentence${missing.length === 1 ? '' : 's'} without a zh-CN entry`);
  process.exitCode = missing.length ? 1 : 0;
}
