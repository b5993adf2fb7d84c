// The interface language runtime. English is both the source text and the dictionary key: every
// string is written in English where it is used, and the locale table maps that exact English to its
// translation. Three doors lead to the screen: static markup (translateDocument, once at start-up),
// text a script writes (t, with {name} placeholders) and text the application sends
// (translateHostText: a sentence that carries a number or a name by its template, others by exact
// entry; a text with neither stays English). The application keeps speaking English; a change of
// language reloads the window.
(function () {
  'use strict';

  const { hasOwn, interpolate, readStored, writeStored } = window.CorvaluneApp;
  const DEFAULT_LOCALE = 'en';
  const SUPPORTED = Object.freeze(['en', 'zh-CN']);
  const PREFERENCE_KEY = 'corvalune.ui-language';
  const PREFERENCES = ['system', 'en', 'zh-CN'];
  const RELOAD_PARAMETER = 'lang';
  const TRANSLATED_ATTRIBUTES = ['title', 'aria-label', 'placeholder', 'alt'];
  const SKIPPED_PARENTS = new Set(['SCRIPT', 'STYLE', 'TEXTAREA']);

  let locale = DEFAULT_LOCALE;
  let strings = new Map();
  let templates = new Map();

  const isSupported = (value) => SUPPORTED.includes(value);
  const isPreference = (value) => PREFERENCES.includes(value);

  function resolve(preference, systemLanguages) {
    if (isSupported(preference)) return preference;
    for (const tag of Array.isArray(systemLanguages) ? systemLanguages : []) {
      const lower = String(tag).toLowerCase();
      if (lower === 'zh' || lower.startsWith('zh-')) return 'zh-CN';
      if (lower === 'en' || lower.startsWith('en-')) return 'en';
    }
    return DEFAULT_LOCALE;
  }

  // The translation tables, one per locale file; each file loads after this script and adds its own.
  const tables = new Map();

  function addLocale(name, table) {
    if (table && typeof table === 'object') tables.set(name, table);
  }

  function tableFor(name) {
    return tables.has(name) ? tables.get(name) : null;
  }

  function setLocale(requested) {
    locale = isSupported(requested) ? requested : DEFAULT_LOCALE;
    strings = new Map();
    templates = new Map();
    const table = locale === DEFAULT_LOCALE ? null : tableFor(locale);
    if (table) {
      for (const [key, value] of Object.entries(table.strings || {})) {
        if (typeof value === 'string' && value) strings.set(key, value);
      }
      for (const [key, value] of Object.entries(table.templates || {})) {
        if (typeof value === 'string' && value) templates.set(key, value);
      }
    }
    return locale;
  }

  function currentLocale() {
    return locale;
  }

  // Absent for English, so dates and numbers keep the platform's own regional formatting.
  function dateLocale() {
    return locale === DEFAULT_LOCALE ? undefined : locale;
  }

  // `context` names where a short English word stands when it means something else elsewhere ("From" over
  // an answer's sources, "From" of a date range): the table holds it as "<context>\u0004<English>", and a
  // table without that entry reads the English alone.
  function t(key, params, context) {
    const keyed = context ? `${context}\u0004${key}` : null;
    if (keyed !== null && strings.has(keyed)) return interpolate(strings.get(keyed), params);
    const text = strings.has(key) ? strings.get(key) : key;
    return interpolate(text, params);
  }

  // A template's numbered places ({0}, {1}, …) filled with its values in one pass: a value is never read
  // as a template, and a place with no value stays as written.
  function fillSentence(template, args) {
    const values = Array.isArray(args) ? args : [];
    return String(template).replace(/\{(\d{1,3})\}/g, (whole, index) =>
      Number(index) < values.length && values[Number(index)] !== undefined && values[Number(index)] !== null
        ? String(values[Number(index)]) : whole);
  }

  function isSentence(sentence) {
    return Boolean(sentence) && typeof sentence === 'object' && typeof sentence.key === 'string'
      && (sentence.args === undefined || Array.isArray(sentence.args));
  }

  // The application's text with, where it carries a number or a name, its sentence ({key, args}: the
  // English template and its values) sent beside it. A sentence whose template the locale translates is
  // rebuilt from that translation; each value is itself host text (a reason the host put in its sentence),
  // translated too so no English is left inside a translated sentence: by its own template when the host
  // sent it as a sentence, else by exact entry. Anything else reads by exact entry.
  function translateHostText(text, sentence) {
    if (locale !== DEFAULT_LOCALE && isSentence(sentence) && templates.has(sentence.key)) {
      return fromTemplate(sentence, 0);
    }
    return translateHost(text);
  }

  const MOST_NESTED = 4;

  function fromTemplate(sentence, depth) {
    const args = (sentence.args || []).map((value) => {
      if (!isSentence(value)) return translateHost(value);
      if (depth < MOST_NESTED && templates.has(value.key)) return fromTemplate(value, depth + 1);
      return translateHost(englishOf(value, depth + 1));
    });
    return fillSentence(templates.get(sentence.key), args);
  }

  // A sentence's English: its template filled with its values, a value that is a sentence by its own.
  function englishOf(sentence, depth) {
    const values = (sentence.args || []).map((value) => {
      if (!isSentence(value)) return value;
      return depth < MOST_NESTED ? englishOf(value, depth + 1) : value.key;
    });
    return fillSentence(sentence.key, values);
  }

  // A host text by its exact entry; one the table does not hold stays as the host wrote it.
  function translateHost(text) {
    if (text === null || text === undefined) return text;
    const value = String(text);
    return strings.has(value) ? strings.get(value) : value;
  }

  function markupKey(text) {
    return text.replace(/\s+/g, ' ').trim();
  }

  function translateDocument(root) {
    if (locale === DEFAULT_LOCALE) return;
    const start = root || document;
    const nodes = [];
    const walker = document.createTreeWalker(start, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      // A language's own name ("English" in the interface language list) reads the same in every language.
      if (parent && !SKIPPED_PARENTS.has(parent.tagName) && !parent.closest('[translate="no"]')) nodes.push(node);
    }
    for (const node of nodes) {
      const text = node.nodeValue;
      const word = markupKey(text);
      // A word that reads differently where it stands ("Done" on a button, "Done" as a status) names its
      // context on its element, data-i18n-context, as t() takes it.
      const context = node.parentElement && node.parentElement.getAttribute('data-i18n-context');
      const key = context && word ? `${context}\u0004${word}` : word;
      if (!key || !strings.has(key)) continue;
      const leading = /^\s*/.exec(text)[0];
      const trailing = /\s*$/.exec(text)[0];
      node.nodeValue = leading + strings.get(key) + trailing;
    }
    const selector = TRANSLATED_ATTRIBUTES.map((name) => `[${name}]`).join(',');
    const elements = Array.from(start.querySelectorAll ? start.querySelectorAll(selector) : []);
    if (start.nodeType === Node.ELEMENT_NODE && start.matches(selector)) elements.unshift(start);
    for (const element of elements) {
      for (const name of TRANSLATED_ATTRIBUTES) {
        const value = element.getAttribute(name);
        if (value !== null && strings.has(value)) element.setAttribute(name, strings.get(value));
      }
    }
    document.documentElement.lang = locale;
    if (document.title) document.title = t(document.title);
  }

  function urlPreference(query) {
    try {
      const search = query === undefined ? window.location.search : query;
      const value = new URLSearchParams(search || '').get(RELOAD_PARAMETER);
      return isPreference(value) ? value : undefined;
    } catch (error) {
      return undefined;
    }
  }

  function readPreference() {
    const fromUrl = urlPreference();
    if (fromUrl) return fromUrl;
    const stored = readStored(PREFERENCE_KEY);
    return isPreference(stored) ? stored : 'system';
  }

  // The application keeps the preference; without page storage the window asks it again at the next start.
  function writePreference(preference) {
    writeStored(PREFERENCE_KEY, preference);
  }

  // The address with its "lang" parameter set, other parameters and the fragment kept byte for byte.
  function languageUrl(preference, address) {
    const target = address === undefined ? window.location.href : String(address);
    const hashAt = target.indexOf('#');
    const fragment = hashAt < 0 ? '' : target.slice(hashAt);
    const beforeHash = hashAt < 0 ? target : target.slice(0, hashAt);
    const queryAt = beforeHash.indexOf('?');
    const base = queryAt < 0 ? beforeHash : beforeHash.slice(0, queryAt);
    const query = queryAt < 0 ? '' : beforeHash.slice(queryAt + 1);
    const entry = `${RELOAD_PARAMETER}=${encodeURIComponent(preference)}`;
    let placed = false;
    const parts = [];
    for (const part of query ? query.split('&') : []) {
      const rawName = part.split('=')[0];
      let name = rawName;
      try {
        name = decodeURIComponent(rawName.replace(/\+/g, ' '));
      } catch (error) {
        // A malformed name is kept as it stands.
      }
      if (name !== RELOAD_PARAMETER) {
        parts.push(part);
      } else if (!placed) {
        parts.push(entry);
        placed = true;
      }
    }
    if (!placed) parts.push(entry);
    return `${base}?${parts.join('&')}${fragment}`;
  }

  function systemLanguages() {
    const platform = typeof navigator === 'undefined' ? null : navigator;
    if (!platform) return [];
    const listed = Array.isArray(platform.languages) ? platform.languages.filter((tag) => tag) : [];
    if (listed.length) return listed.slice();
    return platform.language ? [platform.language] : [];
  }

  // A name from outside (a recording or meeting title, a phone's name, a participant) for use inside a
  // longer text: wrapped in a first-strong isolate, so a direction control in it (U+202E and the like)
  // reorders only the name, never the text around it. Isolate controls of its own are dropped first: a
  // stray U+2069 would end the isolation early.
  function isolate(name) {
    return `\u2068${String(name).replace(/[\u2066-\u2069]/g, '')}\u2069`;
  }

  window.CorvaluneApp.define('i18n', {
    DEFAULT_LOCALE,
    SUPPORTED,
    PREFERENCE_KEY,
    resolve,
    setLocale,
    currentLocale,
    dateLocale,
    interpolate,
    isolate,
    t,
    fillSentence,
    translateHostText,
    translateDocument,
    urlPreference,
    readPreference,
    writePreference,
    languageUrl,
    systemLanguages,
    addLocale,
  });

  // A locale's table takes megabytes once loaded and a window needs it only when it shows that locale, so
  // it is written into the page here, while the page is still being read: it then runs before the scripts
  // after this one, as a tag of its own would.
  const wanted = resolve(readPreference(), systemLanguages());
  if (wanted !== DEFAULT_LOCALE && typeof document !== 'undefined' && typeof document.write === 'function'
    && document.readyState === 'loading') {
    document.write(`<script src="locales/${wanted}.js"></script>`);
  }
})();
