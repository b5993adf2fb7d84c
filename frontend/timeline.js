// Pure functions that turn host data (recording state, transcript rows, search
// hits, Discover run views, model status) into what the main window shows.
// Nothing here touches an element or calls the host, so every function can be
// tested in node. Loaded as a plain script after the shared core; adds its part
// as CorvaluneApp.timeline.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { hasOwn, t, translateHostText, asList, GENERIC_SPEAKER_LABEL, PARAGRAPH_LOCAL_LABEL } = app;

  // The host closes a recording with the same bound; one speaker's pauses
  // between fragments stay below it (99th percentile about 2.4 s).
  const MAX_JOIN_GAP_MS = 3000;

  const EXCERPT_CONTEXT = 80;
  const EXCERPT_OPENING = 180;
  const EXCERPT_MAX_STRETCHES = 2;
  const EXCERPT_SNAP = 24;

  const TERMINAL_DISCOVER_STATES = new Set(['answered', 'clarifying', 'exhausted', 'cancelled', 'failed']);
  const WHITESPACE = /\s/;

  // ---- small helpers ----

  // Any value as the text it shows: '' for none, anything else as String gives it.
  function shownText(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  function present(value) {
    return value !== undefined && value !== null && value !== '';
  }

  function sourceOf(row) {
    return (row && row.source) || 'system';
  }

  function isFiniteNumber(value) {
    return typeof value === 'number' && Number.isFinite(value);
  }

  // Gap between a paragraph (or run) and the next row; 0 when either time is unknown.
  function gapBetween(previous, row) {
    return isFiniteNumber(row.start_ms) && isFiniteNumber(previous.end_ms) ? row.start_ms - previous.end_ms : 0;
  }

  function extendedEnd(previousEnd, rowEnd) {
    if (!isFiniteNumber(rowEnd)) return previousEnd;
    if (!isFiniteNumber(previousEnd)) return rowEnd;
    return Math.max(previousEnd, rowEnd);
  }

  function segmenter(granularity) {
    const Segmenter = window.Intl && window.Intl.Segmenter;
    return typeof Segmenter === 'function' ? new Segmenter(undefined, { granularity }) : null;
  }

  // ---- speakers ----

  function transcriptSpeakerName(source, speakerName) {
    if (source === 'microphone') return t('Me');
    return shownText(speakerName);
  }

  function hasTranscriptSpeakerLabel(source, speaker) {
    return source === 'microphone' || shownText(speaker) !== '';
  }

  function isUnlabelledSystem(source, speaker) {
    return (source || 'system') === 'system' && shownText(speaker) === '';
  }

  // ---- live recording ----

  function renderedPartials(state) {
    const snapshot = state || {};
    const partials = snapshot.partials;
    const drafts =
      partials && typeof partials === 'object' && !Array.isArray(partials) && Object.keys(partials).length > 0
        ? partials
        : { [snapshot.partial_source || 'system']: shownText(snapshot.partial) };
    const draft = (source) => shownText(drafts[source]).trim();
    const lines = [];
    if (draft('system')) lines.push(`… ${draft('system')}`);
    if (draft('microphone')) lines.push(`${t('Me')} — … ${draft('microphone')}`);
    for (const source of Object.keys(drafts).sort()) {
      if (source === 'system' || source === 'microphone' || !draft(source)) continue;
      lines.push(`… ${draft(source)}`);
    }
    return lines.join('\n');
  }

  function recordingProcessingState(state) {
    const snapshot = state || {};
    if (snapshot.finalizing) return { visible: true, transcription: 'finishing', speakers: 'finishing' };
    if (snapshot.phase !== 'listening') return { visible: false, transcription: 'idle', speakers: 'idle' };
    const pipeline = snapshot.transcription_pipeline;
    if (pipeline !== 'nemotron-light' && pipeline !== 'NemotronLight') {
      // Words and speakers come out of one decode.
      return { visible: true, transcription: 'live', speakers: 'joint-live' };
    }
    return { visible: true, transcription: 'live', speakers: snapshot.speakers_pending ? 'catching-up' : 'live' };
  }

  function finalizationProgress(elapsedMs) {
    const seconds = isFiniteNumber(elapsedMs) && elapsedMs >= 0 ? Math.floor(elapsedMs / 1000) : 0;
    const elapsed =
      seconds < 60
        ? t('{seconds}s', { seconds })
        : t('{minutes}m {seconds}s', { minutes: Math.floor(seconds / 60), seconds: seconds % 60 });
    return {
      button: t('Finalizing · {elapsed}', { elapsed }),
      status:
        seconds < 10
          ? t('Stop accepted · finalizing transcript · {elapsed}', { elapsed })
          : t('Stop accepted · on-device transcription is still finishing · {elapsed}', { elapsed }),
    };
  }

  // ---- transcript ----

  function transcriptClipboardText(rows, labelFor) {
    const label = typeof labelFor === 'function' ? labelFor : transcriptSpeakerName;
    const blocks = [];
    for (const row of asList(rows)) {
      const text = shownText(row && row.text).trim();
      if (!text) continue;
      const name = shownText(label(row.source, row.speaker)).trim();
      blocks.push(name ? `${name}\n${text}` : text);
    }
    return blocks.join('\n\n');
  }

  function translationForUtterance(translationState, row) {
    if (!translationState || !translationState.target || !row) return null;
    const translations = translationState.translations;
    const id = String(row.id);
    if (!translations || typeof translations !== 'object' || !hasOwn(translations, id)) {
      return null;
    }
    const entry = translations[id];
    // A revised row hides its old translation until the new one arrives.
    if (!entry || entry.source_text !== row.text) return null;
    const text = shownText(entry.text).trim();
    return text ? { ...entry, text } : null;
  }

  function sentenceSegments(text) {
    const collapsed = shownText(text).replace(/\s+/g, ' ').trim();
    if (!collapsed) return [];
    const sentences = segmenter('sentence');
    const pieces = sentences
      ? Array.from(sentences.segment(collapsed), (piece) => piece.segment)
      : collapsed.replace(/([.!?…]) /g, '$1\n').split('\n');
    return pieces.map((piece) => piece.trim()).filter(Boolean);
  }

  function plainTranscriptUtterances(rows) {
    const runs = [];
    for (const row of asList(rows)) {
      if (!row || !shownText(row.text).trim()) continue;
      const source = sourceOf(row);
      const last = runs[runs.length - 1];
      // Separately captured sources never share a run.
      if (last && last.source === source && gapBetween(last.row, row) <= MAX_JOIN_GAP_MS) {
        last.row.text = `${last.row.text} ${shownText(row.text)}`.trim();
        last.row.end_ms = extendedEnd(last.row.end_ms, row.end_ms);
      } else {
        runs.push({ source, row: { ...row, text: shownText(row.text) } });
      }
    }
    const entries = [];
    for (const { source, row } of runs) {
      const base = present(row.id) ? row.id : present(row.index) ? row.index : source;
      const speaker = source === 'microphone' ? t('Me') : null;
      sentenceSegments(row.text).forEach((sentence, number) => {
        entries.push({
          ...row,
          id: `${base}:sentence:${number + 1}`,
          text: sentence,
          speaker,
          _crossSourceOverlap: false,
          _plainTranscript: true,
          _showTime: number === 0,
        });
      });
    }
    return entries;
  }

  function defaultSpeakerKey(row) {
    return `${sourceOf(row)}:${row.speaker || 'unknown'}`;
  }

  function coalescedUtterances(rows, keyFor) {
    const key = typeof keyFor === 'function' ? keyFor : defaultSpeakerKey;
    const paragraphs = [];
    for (const row of asList(rows)) {
      if (!row) continue;
      // An abstention is not an identity, and a paragraph-local label names
      // one completed paragraph only: neither may join a neighbour.
      const rowScoped =
        row.speaker === undefined || row.speaker === null || PARAGRAPH_LOCAL_LABEL.test(String(row.speaker));
      const rowKey = rowScoped
        ? `${sourceOf(row)}:row-scoped:${present(row.id) ? row.id : present(row.index) ? row.index : paragraphs.length}`
        : key(row);
      const last = paragraphs[paragraphs.length - 1];
      if (
        last &&
        !rowScoped &&
        last._speakerKey === rowKey &&
        gapBetween(last, row) <= MAX_JOIN_GAP_MS
      ) {
        last.text = `${shownText(last.text)} ${shownText(row.text)}`.trim();
        if (present(row.stable_id)) last._rowIds.push(row.stable_id);
        last.end_ms = extendedEnd(last.end_ms, row.end_ms);
        last._crossSourceOverlap = Boolean(last._crossSourceOverlap || row._crossSourceOverlap);
      } else {
        paragraphs.push({
          ...row,
          _speakerKey: rowKey,
          _rowIds: present(row.stable_id) ? [row.stable_id] : [],
          _crossSourceOverlap: Boolean(row._crossSourceOverlap),
        });
      }
    }
    return paragraphs;
  }

  // Each row marked with whether its span overlaps a row of another source (both spans non-empty).
  // Per source, the spans sorted by start with a running maximum of their ends answer "does any span
  // starting before my end reach past my start" by one binary search, so a long recording costs
  // n log n rather than n squared.
  function withCrossSourceOverlap(rows) {
    const list = asList(rows).filter(Boolean);
    const intervals = list.map((row) => {
      const start = isFiniteNumber(row.start_ms) ? row.start_ms : 0;
      const end = isFiniteNumber(row.end_ms) ? row.end_ms : start;
      return { source: sourceOf(row), start, end };
    });
    const bySource = new Map();
    for (const own of intervals) {
      if (!(own.end > own.start)) continue;
      if (!bySource.has(own.source)) bySource.set(own.source, []);
      bySource.get(own.source).push(own);
    }
    const groups = [];
    for (const [source, spans] of bySource) {
      spans.sort((a, b) => a.start - b.start);
      const starts = new Float64Array(spans.length);
      const reach = new Float64Array(spans.length);
      let furthest = -Infinity;
      spans.forEach((span, i) => {
        starts[i] = span.start;
        furthest = Math.max(furthest, span.end);
        reach[i] = furthest;
      });
      groups.push({ source, starts, reach });
    }
    const overlapsGroup = (group, own) => {
      // The last span that starts before this one ends.
      let low = 0;
      let high = group.starts.length;
      while (low < high) {
        const middle = (low + high) >> 1;
        if (group.starts[middle] < own.end) low = middle + 1;
        else high = middle;
      }
      return low > 0 && group.reach[low - 1] > own.start;
    };
    return list.map((row, i) => {
      const own = intervals[i];
      const overlaps = own.end > own.start
        && groups.some((group) => group.source !== own.source && overlapsGroup(group, own));
      return { ...row, _crossSourceOverlap: overlaps };
    });
  }

  // ---- transcript search ----

  function wordsOf(text) {
    const words = segmenter('word');
    if (words) {
      const found = [];
      for (const piece of words.segment(text)) {
        if (piece.isWordLike) found.push({ word: piece.segment, start: piece.index });
      }
      return found;
    }
    return Array.from(text.matchAll(/[\p{L}\p{N}_]+/gu), (match) => ({ word: match[0], start: match.index }));
  }

  function fold(word) {
    return word.normalize('NFKC').toLocaleLowerCase();
  }

  function searchHighlightRanges(text, query) {
    const source = shownText(text);
    const wanted = shownText(query);
    if (!source || !wanted.trim()) return [];
    const queryWords = new Set(wordsOf(wanted).map(({ word }) => fold(word)));
    if (queryWords.size === 0) return [];
    return wordsOf(source)
      .filter(({ word }) => queryWords.has(fold(word)))
      .map(({ word, start }) => ({ start, end: start + word.length }));
  }

  // Host ranges win: the index's analyser also matches inflections and bigrams.
  function highlightRangesForHit(hit, query) {
    const text = shownText(hit && hit.text);
    const highlights = hit && hit.highlights;
    if (!Array.isArray(highlights) || highlights.length === 0) return searchHighlightRanges(text, query);
    return highlights
      .filter(
        (pair) =>
          Array.isArray(pair) &&
          pair.length === 2 &&
          Number.isInteger(pair[0]) &&
          Number.isInteger(pair[1]) &&
          pair[0] >= 0 &&
          pair[0] < pair[1] &&
          pair[1] <= text.length,
      )
      .map(([start, end]) => ({ start, end }));
  }

  function prioritizeExactSearchHits(hits, query) {
    const list = asList(hits);
    const rankOf = (hit) => (hit && Number.isInteger(hit.search_passage_rank) ? hit.search_passage_rank : null);
    const ranked = list.some((hit) => rankOf(hit) !== null);
    const groups = [];
    for (const hit of list) {
      const last = groups[groups.length - 1];
      if (last && (!ranked || last.rank === rankOf(hit))) last.hits.push(hit);
      else groups.push({ rank: rankOf(hit), hits: [hit] });
    }
    const ordered = [];
    for (const group of groups) {
      const exact = group.hits.map((hit) => highlightRangesForHit(hit, query).length > 0);
      ordered.push(...group.hits.filter((_, i) => exact[i]), ...group.hits.filter((_, i) => !exact[i]));
    }
    return ordered;
  }

  function searchResultGroups(hits) {
    const groups = [];
    for (const hit of asList(hits)) {
      // A hit of unknown kind is never announced as a similarity match.
      const kind = hit && hit.match_kind === 'semantic' ? 'semantic' : 'lexical';
      const last = groups[groups.length - 1];
      if (last && last.kind === kind) last.hits.push(hit);
      else groups.push({ kind, hits: [hit] });
    }
    return groups;
  }

  function isHighSurrogate(code) {
    return code >= 0xd800 && code <= 0xdbff;
  }

  function isLowSurrogate(code) {
    return code >= 0xdc00 && code <= 0xdfff;
  }

  // Offsets are UTF-16 code units so that text without spaces is cut too; the
  // cuts prefer whitespace nearby and never split a surrogate pair.
  function searchResultExcerpt(text, ranges) {
    const source = shownText(text);
    const length = source.length;
    const marks = asList(ranges)
      .filter(
        (range) =>
          range &&
          Number.isInteger(range.start) &&
          Number.isInteger(range.end) &&
          range.start >= 0 &&
          range.end <= length &&
          range.start < range.end,
      )
      .map(({ start, end }) => ({ start, end }))
      .sort((a, b) => a.start - b.start);

    const cutBefore = (p) => {
      if (p <= EXCERPT_SNAP) return 0;
      for (let c = p; c >= p - (EXCERPT_SNAP - 1); c--) {
        if (WHITESPACE.test(source[c - 1])) return c;
      }
      return isLowSurrogate(source.charCodeAt(p)) && isHighSurrogate(source.charCodeAt(p - 1)) ? p - 1 : p;
    };
    const cutAfter = (p) => {
      if (p >= length - EXCERPT_SNAP) return length;
      for (let c = p; c <= p + (EXCERPT_SNAP - 1); c++) {
        if (WHITESPACE.test(source[c])) return c;
      }
      return isHighSurrogate(source.charCodeAt(p - 1)) && isLowSurrogate(source.charCodeAt(p)) ? p + 1 : p;
    };

    const stretches = [];
    if (marks.length === 0) {
      if (length > EXCERPT_OPENING) stretches.push({ from: 0, to: cutAfter(EXCERPT_OPENING) });
    } else {
      for (const mark of marks) {
        const from = cutBefore(mark.start - EXCERPT_CONTEXT);
        const to = cutAfter(mark.end + EXCERPT_CONTEXT);
        const last = stretches[stretches.length - 1];
        if (last && from <= last.to) last.to = Math.max(last.to, to);
        else stretches.push({ from, to });
      }
    }
    if (stretches.length === 0 || (stretches.length === 1 && stretches[0].from === 0 && stretches[0].to === length)) {
      return { text: source, ranges: marks };
    }

    const shown = stretches.slice(0, EXCERPT_MAX_STRETCHES).map(({ from, to }) => {
      while (from < to && WHITESPACE.test(source[from])) from++;
      while (to > from && WHITESPACE.test(source[to - 1])) to--;
      return { from, to };
    });
    let excerpt = source.slice(0, shown[0].from).trim() ? '… ' : '';
    const moved = [];
    shown.forEach(({ from, to }, i) => {
      if (i > 0) excerpt += ' … ';
      const offset = excerpt.length - from;
      for (const mark of marks) {
        if (mark.start >= from && mark.end <= to) moved.push({ start: mark.start + offset, end: mark.end + offset });
      }
      excerpt += source.slice(from, to);
    });
    if (stretches.length > shown.length || source.slice(shown[shown.length - 1].to).trim()) excerpt += ' …';
    return { text: excerpt, ranges: moved };
  }

  // ---- live assistance ----

  function shouldShowLiveAgenda(mode, agendaText) {
    return mode === 'agenda' && shownText(agendaText).trim() !== '';
  }

  // ---- Discover ----

  function citationLabel(citation) {
    if (!citation) return t('missing');
    const title = shownText(citation.session_title).trim() || t('Untitled recording');
    const seconds = citation.ts === undefined || citation.ts === null ? 0 : Number(citation.ts);
    const when = app.dateTimeText(seconds * 1000);
    return when ? `${title} · ${when}` : title;
  }

  function citationSpeakerName(citation) {
    if (!citation) return t('Unnamed speaker');
    if (citation.source === 'microphone') return t('Me');
    const speaker = shownText(citation.speaker);
    const trimmed = speaker.trim();
    if (!trimmed || GENERIC_SPEAKER_LABEL.test(trimmed)) return t('Unnamed speaker');
    return speaker;
  }

  // A passage's speaker in one meeting's own chat, named as that meeting's transcript names it: a position
  // label ("S1", "Speaker 1") means one voice there, unlike across meetings.
  function meetingCitationSpeakerName(citation) {
    const speaker = citation ? shownText(citation.speaker).trim() : '';
    if (!speaker || citation.source === 'microphone') return citationSpeakerName(citation);
    const position = /^(?:S|Speaker )0*(\d+)$/.exec(speaker);
    return position ? t('Speaker {number}', { number: position[1] }) : citationSpeakerName(citation);
  }

  // A key without a citation stays in the list, marked unavailable: a citation
  // that silently vanished would read as if the sentence never had one.
  function discoverCitationsForKeys(keys, citations) {
    const available = asList(citations);
    return asList(keys).map((key) => {
      const citation = available.find((candidate) => candidate && candidate.key === key) || null;
      return { key, citation, available: citation !== null };
    });
  }

  function discoverAnswerSegments(runView) {
    if (!runView) return [];
    return asList(runView.sentences).map((sentence) => {
      const entry = sentence || {};
      return {
        text: shownText(entry.text),
        supported: Boolean(entry.supported),
        bullet: Boolean(entry.bullet),
        // Why this unverified line could not be checked, as the host wrote it; null when it gives none.
        reason: !entry.supported && typeof entry.reason === 'string' && entry.reason.trim() ? entry.reason : null,
        // The reason's template and the words it quotes, by which a page translates it.
        reasonSentence: !entry.supported && entry.reason_sentence && typeof entry.reason_sentence === 'object' ? entry.reason_sentence : null,
        // The checked line an unverified rewrite into the question's language rewrites, shown beside it.
        rewrites: !entry.supported && typeof entry.rewrites === 'string' && entry.rewrites.trim() ? entry.rewrites : null,
        citations: discoverCitationsForKeys(entry.evidence, runView.citations),
      };
    });
  }

  // The host's own line for an answer its passages did not establish is an abstention, not an unbacked
  // claim: it is not counted.
  const DISCOVER_ABSTENTION = 'This search could not establish the answer from the passages checked.';
  function discoverUnsupportedCount(runView) {
    if (!runView) return 0;
    return asList(runView.sentences).filter((sentence) => !(sentence && sentence.supported)
      && !(asList(sentence && sentence.evidence).length === 0 && shownText(sentence && sentence.text).trim() === DISCOVER_ABSTENTION)).length;
  }

  function discoverIsRunning(runView) {
    if (!runView) return false;
    // Every chat run carries a ledger, which stays "pending" when the chat has no documents: only
    // documents still to be read keep a finished run going.
    const context = runView.selected_context;
    const reading = Boolean(context) && asList(context.documents).length > 0
      && (context.state === 'pending' || context.state === 'reading');
    if (reading && runView.state !== 'failed' && runView.state !== 'cancelled') return true;
    return !TERMINAL_DISCOVER_STATES.has(runView.state);
  }

  // ---- local language model ----

  function llmSetupReady(status) {
    if (!status) return false;
    if (status.runtime_required || status.download_required || status.local_only_required || status.repair_required) {
      return false;
    }
    // Weights on disk count as set up; the model need not be resident.
    if (status.available || status.provider === 'built_in') return true;
    const model = status.model;
    if (typeof model !== 'string' || model === '') return false;
    const installed = asList(status.installed_models);
    if (installed.includes(model)) return true;
    const lastPart = model.split('/').pop();
    return !lastPart.includes(':') && installed.includes(`${model}:latest`);
  }

  function discoverAvailability(state) {
    if (!state) {
      return { ready: false, needsModel: false, needsDownload: false, text: t('Checking what is available…') };
    }
    if (!state.search_ready) {
      return {
        ready: false,
        needsModel: false,
        text: state.search_detail
          ? translateHostText(state.search_detail, state.search_detail_sentence)
          : t('Saved transcripts are not searchable yet.'),
      };
    }
    const model = state.model || {};
    const hostText = (fallback) => (model.text ? translateHostText(model.text, model.text_sentence) : t(fallback));
    if (model.available) {
      return { ready: true, needsModel: false, text: t('Answers come only from your saved transcripts.') };
    }
    if (model.runtime_required) {
      return {
        ready: false,
        needsModel: false,
        needsDownload: false,
        text: hostText('The local language model is not running. Check Settings.'),
      };
    }
    if (model.local_only_required) {
      return {
        ready: false,
        needsModel: false,
        needsDownload: false,
        text: hostText('Choose an Ollama model stored on this computer.'),
      };
    }
    if (model.loading) {
      const base = hostText('Preparing the on-device model');
      // Without a progress figure there is no percentage to show.
      const text = isFiniteNumber(model.progress) ? `${base} · ${Math.round(model.progress * 100)}%` : base;
      return { ready: true, needsModel: false, text };
    }
    if (model.download_required) {
      return {
        ready: false,
        needsModel: true,
        needsDownload: true,
        text: hostText(
          'Discover needs the local language model downloaded. Nothing downloads until you choose to.',
        ),
      };
    }
    if (model.repair_required) {
      return {
        ready: false,
        needsModel: true,
        needsDownload: true,
        needsRepair: true,
        text: hostText('The selected Ollama model needs repair.'),
      };
    }
    return {
      ready: true,
      needsModel: false,
      needsDownload: false,
      text: t('Answers come only from your saved transcripts. The first question loads the local language model.'),
    };
  }

  app.define('timeline', {
    transcriptSpeakerName,
    hasTranscriptSpeakerLabel,
    isUnlabelledSystem,
    renderedPartials,
    recordingProcessingState,
    transcriptClipboardText,
    finalizationProgress,
    translationForUtterance,
    highlightRangesForHit,
    searchHighlightRanges,
    prioritizeExactSearchHits,
    searchResultGroups,
    searchResultExcerpt,
    sentenceSegments,
    plainTranscriptUtterances,
    coalescedUtterances,
    withCrossSourceOverlap,
    shouldShowLiveAgenda,
    citationLabel,
    citationSpeakerName,
    meetingCitationSpeakerName,
    discoverCitationsForKeys,
    discoverAnswerSegments,
    discoverUnsupportedCount,
    discoverIsRunning,
    llmSetupReady,
    discoverAvailability,
  });
})();
