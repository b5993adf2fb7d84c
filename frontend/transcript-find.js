// Find in one saved transcript: literal, case-insensitive matching over the paragraphs on screen, with
// the matches marked in place and stepped through. Independent of the search index and of any model,
// so it works on every recording the moment it is painted. Adds its part as CorvaluneApp.transcriptFind.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { el } = app;

  // Characters with a meaning in a pattern; with the "u" flag nothing else may be escaped.
  const PATTERN_SYNTAX = /[\\^$.*+?()[\]{}|/]/g;

  // A function answering every non-overlapping occurrence of the trimmed query in a text, taken
  // literally and ignoring case (Unicode case folding, so "марина" finds "МАРИНА"), as UTF-16 offsets
  // {start, end}; the pattern is compiled once for however many texts it is asked about.
  function matcher(query) {
    const needle = String(query === undefined || query === null ? '' : query).trim();
    if (!needle) return () => [];
    const pattern = new RegExp(needle.replace(PATTERN_SYNTAX, '\\$&'), 'giu');
    return (text) => {
      const haystack = text === undefined || text === null ? '' : String(text);
      const found = [];
      if (!haystack) return found;
      pattern.lastIndex = 0;
      for (let match = pattern.exec(haystack); match; match = pattern.exec(haystack)) {
        found.push({ start: match.index, end: match.index + match[0].length });
      }
      return found;
    };
  }

  function ranges(text, query) {
    return matcher(query)(text);
  }

  // The find bar: the field, the count of matches and the previous and next buttons.
  function buildBar(t, initialQuery) {
    const bar = el('div', null, 'transcript-find');
    bar.setAttribute('role', 'search');
    const input = el('input');
    input.id = 'transcript-find-input';
    input.type = 'search';
    input.placeholder = t('Find in this transcript…');
    input.setAttribute('aria-label', t('Find in this transcript'));
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.value = typeof initialQuery === 'string' ? initialQuery : '';
    const count = el('span', '', 'transcript-find-count');
    count.setAttribute('role', 'status');
    count.setAttribute('aria-live', 'polite');
    const previous = el('button', '↑', 'icon-button transcript-find-previous');
    previous.type = 'button';
    previous.title = t('Previous match');
    previous.setAttribute('aria-label', previous.title);
    const next = el('button', '↓', 'icon-button transcript-find-next');
    next.type = 'button';
    next.title = t('Next match');
    next.setAttribute('aria-label', next.title);
    bar.append(input, count, previous, next);
    return { bar, input, count, previous, next };
  }

  // Every match of the query over every text, in document order, as {paragraph, start, end}; and per
  // paragraph, the numbers of its matches.
  function collectMatches(texts, query) {
    const find = matcher(query);
    const matches = [];
    const byParagraph = new Map();
    texts.forEach((text, paragraph) => {
      const found = find(text);
      if (!found.length) return;
      const numbers = [];
      for (const range of found) {
        numbers.push(matches.length);
        matches.push({ paragraph, start: range.start, end: range.end });
      }
      byParagraph.set(paragraph, numbers);
    });
    return { matches, byParagraph };
  }

  // `text` as the pieces of a text element: the matches numbered `numbers` marked, `selected` as the
  // current one.
  function markedPieces(text, numbers, matches, selected) {
    const pieces = [];
    let copied = 0;
    for (const number of numbers) {
      const range = matches[number];
      if (range.start > copied) pieces.push(document.createTextNode(text.slice(copied, range.start)));
      pieces.push(el('mark', text.slice(range.start, range.end), number === selected ? 'search-match current-match' : 'search-match'));
      copied = range.end;
    }
    if (copied < text.length || !pieces.length) pieces.push(document.createTextNode(text.slice(copied)));
    return pieces;
  }

  // Typing (once a composition ends), Enter and Shift+Enter, Escape and the two buttons.
  function wireBar({ input, previous, next }, { apply, step }) {
    input.addEventListener('input', (event) => {
      if (event.isComposing) return;
      apply(true);
    });
    input.addEventListener('compositionend', () => apply(true));
    input.addEventListener('keydown', (event) => {
      if (event.isComposing) return;
      if (event.key === 'Enter') {
        event.preventDefault();
        step(event.shiftKey ? -1 : 1);
      } else if (event.key === 'Escape') {
        input.value = '';
        apply(false);
      }
    });
    previous.addEventListener('click', () => step(-1));
    next.addEventListener('click', () => step(1));
  }

  // Builds the find bar at the end of `host`. The paragraphs are given either as their text elements
  // (`paragraphs`), or, for a list that keeps only part of itself in the document, as their texts
  // (`texts`) with `shown()` answering the [index, text element] pairs in the document now and
  // `reveal(index)` bringing one in and answering its text element. Texts are captured once here; each
  // query rebuilds a shown text from its captured text, so marks never nest, and a text element that
  // enters the document later is brought up to date through the returned `paint(index, element)`.
  function mount(options) {
    const given = options || {};
    const t = typeof given.t === 'function' ? given.t : app.t;
    const onChange = typeof given.onChange === 'function' ? given.onChange : () => {};
    const elements = Array.from(given.paragraphs || []);
    const windowed = Array.isArray(given.texts);
    let texts = windowed ? given.texts.map((text) => String(text ?? '')) : elements.map((paragraph) => paragraph.textContent);
    const shown = windowed && typeof given.shown === 'function'
      ? given.shown
      : () => elements.map((element, index) => [index, element]);
    const reveal = windowed && typeof given.reveal === 'function' ? given.reveal : (index) => elements[index] || null;

    const parts = buildBar(t, given.initialQuery);
    const { input, count, previous, next } = parts;
    if (given.host) given.host.append(parts.bar);

    let found = { matches: [], byParagraph: new Map() };
    let selected = -1;
    // Until the field is first applied, the texts keep whatever marks they were built with.
    let applied = false;
    let version = 0;
    const paintedVersion = new WeakMap();

    function renderCount() {
      const blank = !input.value.trim();
      if (blank) count.textContent = '';
      else if (!found.matches.length) count.textContent = t('No matches');
      else count.textContent = t('{current} of {total}', { current: selected + 1, total: found.matches.length });
      previous.disabled = !found.matches.length;
      next.disabled = !found.matches.length;
    }

    // Rebuilds one text element from its captured text with the current marks, unless it is up to date.
    function paint(index, element) {
      if (!applied || !element || paintedVersion.get(element) === version) return;
      paintedVersion.set(element, version);
      element.replaceChildren(...markedPieces(texts[index], found.byParagraph.get(index) || [], found.matches, selected));
    }

    function paintShown() {
      for (const [index, element] of shown()) paint(index, element);
    }

    function select(index, scroll) {
      const { matches } = found;
      const before = selected >= 0 ? matches[selected].paragraph : -1;
      selected = matches.length ? ((index % matches.length) + matches.length) % matches.length : -1;
      version += 1;
      // Only the paragraphs that lose or gain the current match change.
      for (const [at, element] of shown()) {
        if (at === before || (selected >= 0 && at === matches[selected].paragraph)) paint(at, element);
      }
      if (selected >= 0 && scroll) {
        const element = reveal(matches[selected].paragraph);
        paint(matches[selected].paragraph, element);
        const mark = element && element.querySelector('mark.current-match');
        if (mark && typeof mark.scrollIntoView === 'function') mark.scrollIntoView({ block: 'center' });
      }
      renderCount();
    }

    function apply(scroll) {
      const query = input.value;
      applied = true;
      selected = -1;
      found = collectMatches(texts, query);
      version += 1;
      paintShown();
      onChange({ query, count: found.matches.length });
      select(0, scroll);
    }

    wireBar(parts, { apply, step: (by) => select(selected + by, true) });

    // A reopened recording keeps its query; a blank one leaves any marks an incoming search placed.
    // More paragraphs than at mount (the rest of a long recording has been read): the marks follow,
    // the current match stays the same one, and nothing scrolls.
    function setTexts(list) {
      texts = Array.from(list || [], (text) => String(text ?? ''));
      if (!applied) return;
      const keep = selected;
      const query = input.value;
      found = collectMatches(texts, query);
      selected = found.matches.length ? Math.max(0, Math.min(keep, found.matches.length - 1)) : -1;
      version += 1;
      paintShown();
      onChange({ query, count: found.matches.length });
      renderCount();
    }

    if (input.value.trim()) apply(false);
    else renderCount();
    return { input, paint, setTexts };
  }

  app.define('transcriptFind', { ranges, mount });
})();
