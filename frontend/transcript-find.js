// Find in one saved transcript: literal, case-insensitive matching over the paragraphs on screen, with
// the matches marked in place and stepped through. Independent of the search index and of any model,
// so it works on every recording the moment it is painted. Installs `CorvaluneTranscriptFind`.
(function (root) {
  'use strict';

  // Characters with a meaning in a pattern; with the "u" flag nothing else may be escaped.
  const PATTERN_SYNTAX = /[\\^$.*+?()[\]{}|/]/g;

  // Every non-overlapping occurrence of the trimmed query, taken literally and ignoring case (Unicode
  // case folding, so "марина" finds "МАРИНА"), as UTF-16 offsets {start, end}.
  function ranges(text, query) {
    const needle = String(query === undefined || query === null ? '' : query).trim();
    const haystack = text === undefined || text === null ? '' : String(text);
    if (!needle || !haystack) return [];
    const pattern = new RegExp(needle.replace(PATTERN_SYNTAX, '\\$&'), 'giu');
    const found = [];
    for (let match = pattern.exec(haystack); match; match = pattern.exec(haystack)) {
      found.push({ start: match.index, end: match.index + match[0].length });
    }
    return found;
  }

  function plainT(key, params) {
    if (!params) return key;
    return String(key).replace(/\{(\w+)\}/g, (whole, name) => (params[name] === undefined ? whole : String(params[name])));
  }

  function el(tag, text, className) {
    const element = document.createElement(tag);
    if (text !== undefined && text !== null) element.textContent = text;
    if (className) element.className = className;
    return element;
  }

  // Builds the find bar at the end of `host` for the paragraph text elements given. Their texts are
  // captured once here; every query rebuilds them from those texts, so marks never nest.
  function mount(options) {
    const given = options || {};
    const t = typeof given.t === 'function' ? given.t : plainT;
    const onChange = typeof given.onChange === 'function' ? given.onChange : () => {};
    const paragraphs = Array.from(given.paragraphs || []);
    const texts = paragraphs.map((paragraph) => paragraph.textContent);

    const bar = el('div', null, 'transcript-find');
    bar.setAttribute('role', 'search');
    const input = el('input');
    input.id = 'transcript-find-input';
    input.type = 'search';
    input.placeholder = t('Find in this transcript…');
    input.setAttribute('aria-label', t('Find in this transcript'));
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.value = typeof given.initialQuery === 'string' ? given.initialQuery : '';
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
    if (given.host) given.host.append(bar);

    let marks = [];
    let selected = -1;

    function renderCount() {
      const blank = !input.value.trim();
      if (blank) count.textContent = '';
      else if (!marks.length) count.textContent = t('No matches');
      else count.textContent = t('{current} of {total}', { current: selected + 1, total: marks.length });
      previous.disabled = !marks.length;
      next.disabled = !marks.length;
    }

    function select(index, scroll) {
      if (selected >= 0 && marks[selected]) marks[selected].classList.remove('current-match');
      selected = marks.length ? ((index % marks.length) + marks.length) % marks.length : -1;
      if (selected >= 0) {
        const mark = marks[selected];
        mark.classList.add('current-match');
        if (scroll && typeof mark.scrollIntoView === 'function') mark.scrollIntoView({ block: 'center' });
      }
      renderCount();
    }

    function apply(scroll) {
      const query = input.value;
      marks = [];
      selected = -1;
      paragraphs.forEach((paragraph, at) => {
        const text = texts[at];
        const found = ranges(text, query);
        const pieces = [];
        let copied = 0;
        for (const range of found) {
          if (range.start > copied) pieces.push(document.createTextNode(text.slice(copied, range.start)));
          const mark = el('mark', text.slice(range.start, range.end), 'search-match');
          pieces.push(mark);
          marks.push(mark);
          copied = range.end;
        }
        if (copied < text.length || !pieces.length) pieces.push(document.createTextNode(text.slice(copied)));
        paragraph.replaceChildren(...pieces);
      });
      onChange({ query, count: marks.length });
      select(0, scroll);
    }

    input.addEventListener('input', (event) => {
      if (event.isComposing) return;
      apply(true);
    });
    input.addEventListener('compositionend', () => apply(true));
    input.addEventListener('keydown', (event) => {
      if (event.isComposing) return;
      if (event.key === 'Enter') {
        event.preventDefault();
        select(selected + (event.shiftKey ? -1 : 1), true);
      } else if (event.key === 'Escape') {
        input.value = '';
        apply(false);
      }
    });
    previous.addEventListener('click', () => select(selected - 1, true));
    next.addEventListener('click', () => select(selected + 1, true));

    // A reopened recording keeps its query; a blank one leaves any marks an incoming search placed.
    if (input.value.trim()) apply(false);
    else renderCount();
    return { input };
  }

  root.CorvaluneTranscriptFind = Object.freeze({ ranges, mount });
})(typeof window !== 'undefined' ? window : globalThis);
