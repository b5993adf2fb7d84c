// Case tables for the transcript timeline script. The page loads it as a plain
// script after app.js, so both are run here the same way (module syntax would fail to compile), in this
// context, so a test can take the platform segmenter away from the script.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

globalThis.window = globalThis;
for (const file of ["app.js", "timeline.js"]) {
  const scriptPath = fileURLToPath(new URL(`../../frontend/${file}`, import.meta.url));
  vm.runInThisContext(readFileSync(scriptPath, "utf8"), { filename: scriptPath });
}
const T = globalThis.CorvaluneApp.timeline;

// The language part the page's i18n.js adds, standing in for the runtime a test hands in; English
// (placeholders filled, host text and dates as they are) when none is.
let languageRuntime = null;
globalThis.CorvaluneApp.define("i18n", {
  t: (key, params) => (languageRuntime ? languageRuntime.t(key, params)
    : String(key).replace(/\{(\w+)\}/g, (written, name) => (params && params[name] !== undefined ? String(params[name]) : written))),
  translateHostText: (text) => (languageRuntime ? languageRuntime.translateHostText(text) : text),
  dateLocale: () => (languageRuntime ? languageRuntime.dateLocale() : undefined),
});

// Runs `body` with the platform segmenter removed, as on an engine without one.
function withoutSegmenter(body) {
  const saved = Intl.Segmenter;
  Intl.Segmenter = undefined;
  try {
    return body();
  } finally {
    Intl.Segmenter = saved;
  }
}

function withLanguageRuntime(runtime, body) {
  languageRuntime = runtime;
  try {
    return body();
  } finally {
    languageRuntime = null;
  }
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
const sliceOf = (text, range) => text.slice(range.start, range.end);
const minutes = (n) => n * 60 * 1000;

test("installs one frozen global holding every function", () => {
  const names = [
    "transcriptSpeakerName", "hasTranscriptSpeakerLabel", "isUnlabelledSystem", "renderedPartials",
    "recordingProcessingState", "transcriptClipboardText", "finalizationProgress", "translationForUtterance",
    "highlightRangesForHit", "searchHighlightRanges", "prioritizeExactSearchHits", "searchResultGroups",
    "searchResultExcerpt", "sentenceSegments", "plainTranscriptUtterances", "coalescedUtterances",
    "withCrossSourceOverlap", "shouldShowLiveAgenda", "citationLabel", "citationSpeakerName", "meetingCitationSpeakerName",
    "discoverCitationsForKeys", "discoverAnswerSegments", "discoverUnsupportedCount", "discoverIsRunning",
    "llmSetupReady", "discoverAvailability",
  ];
  assert.ok(Object.isFrozen(T));
  assert.deepEqual(Object.keys(T).sort(), [...names].sort());
  for (const name of names) assert.equal(typeof T[name], "function", name);
});

describe("speaker labels", () => {
  const cases = [
    // source, speaker, name, has label, unlabelled system
    ["microphone", "Ignored", "Me", true, false],
    ["microphone", null, "Me", true, false],
    ["system", "Ana", "Ana", true, false],
    ["system", null, "", false, true],
    [undefined, "", "", false, true],
    [undefined, "S2", "S2", true, false],
  ];
  for (const [source, speaker, name, hasLabel, unlabelled] of cases) {
    test(`${source} / ${JSON.stringify(speaker)}`, () => {
      assert.equal(T.transcriptSpeakerName(source, speaker), name);
      assert.equal(T.hasTranscriptSpeakerLabel(source, speaker), hasLabel);
      assert.equal(T.isUnlabelledSystem(source, speaker), unlabelled);
    });
  }
});

describe("recording state", () => {
  test("processing state", () => {
    const cases = [
      [{ phase: "ready" }, { visible: false, transcription: "idle", speakers: "idle" }],
      [null, { visible: false, transcription: "idle", speakers: "idle" }],
      [{ phase: "listening", transcription_pipeline: "full" }, { visible: true, transcription: "live", speakers: "joint-live" }],
      [{ phase: "listening", transcription_pipeline: "nemotron-light", speakers_pending: true }, { visible: true, transcription: "live", speakers: "catching-up" }],
      [{ phase: "listening", transcription_pipeline: "NemotronLight", speakers_pending: true }, { visible: true, transcription: "live", speakers: "catching-up" }],
      [{ phase: "listening", transcription_pipeline: "nemotron-light" }, { visible: true, transcription: "live", speakers: "live" }],
      [{ phase: "listening", finalizing: true, transcription_pipeline: "nemotron-light", speakers_pending: true }, { visible: true, transcription: "finishing", speakers: "finishing" }],
      [{ phase: "ready", finalizing: true }, { visible: true, transcription: "finishing", speakers: "finishing" }],
    ];
    for (const [state, expected] of cases) assert.deepEqual(T.recordingProcessingState(state), expected, JSON.stringify(state));
  });

  test("finalization progress", () => {
    const cases = [
      [0, "Finalizing · 0s", "Stop accepted · finalizing transcript · 0s"],
      [9999, "Finalizing · 9s", "Stop accepted · finalizing transcript · 9s"],
      [10900, "Finalizing · 10s", "Stop accepted · on-device transcription is still finishing · 10s"],
      [59999, "Finalizing · 59s", "Stop accepted · on-device transcription is still finishing · 59s"],
      [65900, "Finalizing · 1m 5s", "Stop accepted · on-device transcription is still finishing · 1m 5s"],
      [-5000, "Finalizing · 0s", "Stop accepted · finalizing transcript · 0s"],
      [NaN, "Finalizing · 0s", "Stop accepted · finalizing transcript · 0s"],
      ["15000", "Finalizing · 0s", "Stop accepted · finalizing transcript · 0s"],
      [undefined, "Finalizing · 0s", "Stop accepted · finalizing transcript · 0s"],
    ];
    for (const [ms, button, status] of cases) assert.deepEqual(T.finalizationProgress(ms), { button, status }, String(ms));
  });

  test("live draft", () => {
    const cases = [
      [{ partials: { microphone: "my words", system: "playback words" } }, "… playback words\nMe — … my words"],
      [{ partials: { zoom: " z ", system: "  ", browser: "b", microphone: "m" } }, "Me — … m\n… b\n… z"],
      [{ partials: {}, partial: " older ", partial_source: "microphone" }, "Me — … older"],
      [{ partial: "older" }, "… older"],
      [{ partials: { system: "" } }, ""],
      [{}, ""],
      [null, ""],
    ];
    for (const [state, expected] of cases) assert.equal(T.renderedPartials(state), expected, JSON.stringify(state));
  });

  test("live agenda only in agenda mode with text", () => {
    assert.equal(T.shouldShowLiveAgenda("agenda", "1. Budget"), true);
    assert.equal(T.shouldShowLiveAgenda("agenda", "  \n \n"), false);
    assert.equal(T.shouldShowLiveAgenda("agenda", null), false);
    assert.equal(T.shouldShowLiveAgenda("summary", "1. Budget"), false);
    assert.equal(T.shouldShowLiveAgenda("off", "1. Budget"), false);
  });
});

describe("clipboard text", () => {
  const rows = [
    { source: "microphone", speaker: "S1", text: "  local words  " },
    { source: "system", speaker: "Speaker 1", text: "remote words" },
    { source: "system", speaker: null, text: "   " },
    { source: "system", speaker: null, text: "unlabelled words", _crossSourceOverlap: true },
  ];

  test("default labels, blank rows skipped, no badges", () => {
    assert.equal(
      T.transcriptClipboardText(rows),
      "Me\nlocal words\n\nSpeaker 1\nremote words\n\nunlabelled words",
    );
    assert.equal(T.transcriptClipboardText(null), "");
  });

  test("label function receives source and speaker; its label is trimmed", () => {
    const label = (source, speaker) => (speaker ? `  ${source}/${speaker} ` : "   ");
    assert.equal(
      T.transcriptClipboardText(rows, label),
      "microphone/S1\nlocal words\n\nsystem/Speaker 1\nremote words\n\nunlabelled words",
    );
  });
});

test("translation for a row", () => {
  const row = { id: 4, text: "Hola a todos" };
  const entry = { source_text: "Hola a todos", text: "  Hello everyone ", language: "en" };
  const state = (translations, target = "en") => ({ target, translations });
  assert.deepEqual(T.translationForUtterance(state({ 4: entry }), row), { ...entry, text: "Hello everyone" });
  const hidden = [
    [state({ 4: entry }, null), row, "no target"],
    [state({ 4: entry }), null, "no row"],
    [state({ 4: { ...entry, source_text: "Hola a todo" } }), row, "row was revised"],
    [state({ 4: { ...entry, text: "   " } }), row, "blank translation"],
    [state({ 5: entry }), row, "other row"],
    [state(undefined), row, "no translations"],
    [null, row, "no state"],
  ];
  for (const [translationState, r, why] of hidden) assert.equal(T.translationForUtterance(translationState, r), null, why);
});

describe("search highlights", () => {
  const sample = "Battery cells differ from batteries; Бюджет matters.";

  test("whole words, case folded across scripts", () => {
    assert.deepEqual(T.searchHighlightRanges(sample, "BATTERY БЮДЖЕТ"), [
      { start: 0, end: 7 },
      { start: 37, end: 43 },
    ]);
  });

  test("same ranges without a platform word segmenter", () => {
    withoutSegmenter(() =>
      assert.deepEqual(T.searchHighlightRanges(sample, "BATTERY БЮДЖЕТ"), [
        { start: 0, end: 7 },
        { start: 37, end: 43 },
      ]),
    );
  });

  test("no ranges", () => {
    const cases = [
      ["The mechanic recommended servicing the car.", "automobile maintenance schedule"],
      ["", "battery"],
      [sample, " \n "],
      [sample, "…;"],
      [null, "battery"],
    ];
    for (const [text, query] of cases) assert.deepEqual(T.searchHighlightRanges(text, query), [], `${text} / ${query}`);
  });

  test("NFKC folding matches compatibility forms", () => {
    // Full-width Latin letters fold to their ASCII forms.
    assert.deepEqual(T.searchHighlightRanges("ＡＢＣ plan", "abc"), [{ start: 0, end: 3 }]);
  });

  test("host ranges win over literal matching", () => {
    const cases = [
      [{ text: "short", highlights: [[2, 99], [4, 2], [1, 3]] }, "short", [{ start: 1, end: 3 }]],
      [{ text: "short", highlights: [[0, 2, 4], [-1, 2], [0.5, 2], ["0", 2]] }, "short", []],
      [{ text: sample, highlights: [[26, 35]] }, "battery", [{ start: 26, end: 35 }]],
      [{ text: sample, highlights: [] }, "battery", [{ start: 0, end: 7 }]],
      [{ text: sample }, "battery", [{ start: 0, end: 7 }]],
    ];
    for (const [hit, query, expected] of cases) assert.deepEqual(T.highlightRangesForHit(hit, query), expected, JSON.stringify(hit.highlights));
    assert.equal(sliceOf(sample, { start: 26, end: 35 }), "batteries");
  });
});

describe("search result order and groups", () => {
  const query = "autonomous vehicles";
  const context = { id: "context", text: "We went over the roadmap." };
  const exact1 = { id: "exact-1", text: "Autonomous vehicles need maps." };
  const exact2 = { id: "exact-2", text: "More fleets arrive.", highlights: [[5, 11]] };
  const semantic = { id: "semantic", text: "Self-driving cars were discussed.", match_kind: "semantic" };
  const ids = (hits) => hits.map((hit) => hit.id);

  test("exact hits first without passage ranks", () => {
    assert.deepEqual(ids(T.prioritizeExactSearchHits([context, exact1, semantic, exact2], query)), [
      "exact-1", "exact-2", "context", "semantic",
    ]);
    assert.deepEqual(ids(T.prioritizeExactSearchHits([semantic, context], query)), ["semantic", "context"]);
    assert.deepEqual(T.prioritizeExactSearchHits(null, query), []);
  });

  test("exact hits move only inside their ranked passage", () => {
    const hits = [
      { ...context, search_passage_rank: 0 },
      { ...exact1, search_passage_rank: 0 },
      { ...context, id: "later", search_passage_rank: 1 },
      { ...exact2, search_passage_rank: 1 },
    ];
    assert.deepEqual(ids(T.prioritizeExactSearchHits(hits, query)), ["exact-1", "context", "exact-2", "later"]);
  });

  test("groups are runs of one kind", () => {
    const a = { id: "a", match_kind: "lexical" };
    const b = { id: "b" };
    const c = { id: "c", match_kind: "semantic" };
    const d = { id: "d", match_kind: "semantic" };
    assert.deepEqual(T.searchResultGroups([a, b, c, d]), [
      { kind: "lexical", hits: [a, b] },
      { kind: "semantic", hits: [c, d] },
    ]);
    assert.deepEqual(T.searchResultGroups([]), []);
    assert.deepEqual(T.searchResultGroups(undefined), []);
  });
});

describe("search excerpt", () => {
  const vocabulary = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"];
  const wordsText = (count, matchAt = []) =>
    Array.from({ length: count }, (_, i) => (matchAt.includes(i) ? "battery" : vocabulary[i % vocabulary.length])).join(" ");

  // The excerpt body must be a run of whole words of the original text.
  function assertCutBetweenWords(text, body) {
    const at = text.indexOf(body);
    assert.ok(at >= 0, "body comes from the text");
    assert.ok(at === 0 || text[at - 1] === " ", "starts at a word");
    assert.ok(at + body.length === text.length || text[at + body.length] === " ", "ends at a word");
  }

  test("a match in the middle of a long row", () => {
    const text = wordsText(120, [60]);
    const excerpt = T.searchResultExcerpt(text, T.searchHighlightRanges(text, "battery"));
    assert.ok(excerpt.text.startsWith("… ") && excerpt.text.endsWith(" …"), excerpt.text);
    assert.ok(excerpt.text.length < 220, `${excerpt.text.length}`);
    assertCutBetweenWords(text, excerpt.text.slice(2, -2));
    assert.equal(excerpt.ranges.length, 1);
    assert.equal(sliceOf(excerpt.text, excerpt.ranges[0]), "battery");
  });

  test("a short row comes back unchanged with its valid marks sorted", () => {
    const text = "Battery talk and battery plans";
    const ranges = [{ start: 17, end: 24 }, { start: 5, end: 2 }, { start: 3, end: 99 }, { start: 1.5, end: 3 }, null, { start: 0, end: 7 }];
    assert.deepEqual(T.searchResultExcerpt(text, ranges), {
      text,
      ranges: [{ start: 0, end: 7 }, { start: 17, end: 24 }],
    });
    assert.deepEqual(T.searchResultExcerpt(text, null), { text, ranges: [] });
  });

  test("a similarity row keeps its opening words", () => {
    const text = wordsText(120);
    const excerpt = T.searchResultExcerpt(text, []);
    assert.ok(excerpt.text.endsWith(" …"));
    assert.ok(excerpt.text.length <= 180 + 23 + 2);
    assertCutBetweenWords(text, excerpt.text.slice(0, -2));
    assert.ok(text.startsWith(excerpt.text.slice(0, -2)));
    assert.deepEqual(excerpt.ranges, []);
  });

  test("three far-apart matches show two stretches", () => {
    const text = wordsText(300, [30, 150, 280]);
    const excerpt = T.searchResultExcerpt(text, T.searchHighlightRanges(text, "battery"));
    assert.ok(excerpt.text.startsWith("… ") && excerpt.text.endsWith(" …"));
    const stretches = excerpt.text.slice(2, -2).split(" … ");
    assert.equal(stretches.length, 2);
    for (const stretch of stretches) assertCutBetweenWords(text, stretch);
    assert.equal(excerpt.ranges.length, 2);
    for (const range of excerpt.ranges) assert.equal(sliceOf(excerpt.text, range), "battery");
  });

  test("nearby matches merge into one stretch", () => {
    const text = wordsText(120, [58, 62]);
    const excerpt = T.searchResultExcerpt(text, T.searchHighlightRanges(text, "battery"));
    assert.equal(excerpt.text.slice(2, -2).split(" … ").length, 1);
    assert.deepEqual(excerpt.ranges.map((range) => sliceOf(excerpt.text, range)), ["battery", "battery"]);
  });

  test("text without spaces is cut", () => {
    const text = "x".repeat(400);
    const opening = T.searchResultExcerpt(text, []);
    assert.ok(opening.text.length < 200 && opening.text.endsWith(" …"));
    const middle = T.searchResultExcerpt(text, [{ start: 200, end: 205 }]);
    assert.ok(middle.text.length < 200 && middle.text.startsWith("… ") && middle.text.endsWith(" …"));
    assert.deepEqual(middle.ranges, [{ start: 82, end: 87 }]);
  });

  test("a cut never splits a character outside the basic plane", () => {
    for (const pad of ["", "a"]) {
      const text = pad + "😀".repeat(100) + "zqz" + "😀".repeat(100);
      const q = text.indexOf("q");
      for (const ranges of [[], [{ start: q, end: q + 1 }]]) {
        const excerpt = T.searchResultExcerpt(text, ranges);
        assert.doesNotMatch(excerpt.text, LONE_SURROGATE, `pad ${JSON.stringify(pad)}, ${ranges.length} marks`);
        assert.ok(excerpt.text.length < text.length);
        if (ranges.length) assert.equal(sliceOf(excerpt.text, excerpt.ranges[0]), "q");
      }
    }
  });
});

describe("plain transcript", () => {
  test("sentence segments", () => {
    const cases = [
      ["  One.\n\nTwo!   Three?  ", ["One.", "Two!", "Three?"]],
      ["Привет всем. Начнём встречу!", ["Привет всем.", "Начнём встречу!"]],
      ["   \n ", []],
      [null, []],
    ];
    for (const [text, expected] of cases) {
      assert.deepEqual(T.sentenceSegments(text), expected, String(text));
      withoutSegmenter(() => assert.deepEqual(T.sentenceSegments(text), expected, `fallback: ${text}`));
    }
    withoutSegmenter(() => assert.deepEqual(T.sentenceSegments("Wait… what? No"), ["Wait…", "what?", "No"]));
  });

  test("sentences across speaker boundaries, sources kept apart", () => {
    const rows = [
      { id: "system:1", source: "system", speaker: "Ana", text: "I'm the worst", start_ms: 0, end_ms: 900 },
      { id: "system:2", source: "system", speaker: null, text: "person to be an explainer.", start_ms: 1000, end_ms: 2000 },
      { id: "microphone:3", source: "microphone", speaker: "S1", text: "Привет всем. Начнём встречу!", start_ms: 2100, end_ms: 4000 },
      { id: "system:4", source: "system", speaker: "Ana", text: "   ", start_ms: 4100, end_ms: 4200 },
      { id: "system:5", speaker: "Ana", text: "Much later.", start_ms: 2000 + minutes(30), end_ms: 3000 + minutes(30) },
    ];
    const before = structuredClone(rows);
    const entries = T.plainTranscriptUtterances(rows);
    assert.deepEqual(rows, before, "input rows unchanged");
    assert.deepEqual(
      entries.map(({ id, text, speaker, _showTime, _plainTranscript, _crossSourceOverlap }) => ({ id, text, speaker, _showTime, _plainTranscript, _crossSourceOverlap })),
      [
        { id: "system:1:sentence:1", text: "I'm the worst person to be an explainer.", speaker: null, _showTime: true, _plainTranscript: true, _crossSourceOverlap: false },
        { id: "microphone:3:sentence:1", text: "Привет всем.", speaker: "Me", _showTime: true, _plainTranscript: true, _crossSourceOverlap: false },
        { id: "microphone:3:sentence:2", text: "Начнём встречу!", speaker: "Me", _showTime: false, _plainTranscript: true, _crossSourceOverlap: false },
        { id: "system:5:sentence:1", text: "Much later.", speaker: null, _showTime: true, _plainTranscript: true, _crossSourceOverlap: false },
      ],
    );
    assert.equal(entries[0].end_ms, 2000, "the run's end covers its rows");
  });

  test("entry ids fall back to index, then source", () => {
    const entries = T.plainTranscriptUtterances([
      { index: 0, source: "microphone", text: "One." },
      { source: "system", text: "Two." },
    ]);
    assert.deepEqual(entries.map((entry) => entry.id), ["0:sentence:1", "system:sentence:1"]);
  });
});

describe("paragraph joining", () => {
  const texts = (paragraphs) => paragraphs.map((paragraph) => paragraph.text);

  test("joins one speaker's rows, keeping stored row ids and the overlap flag", () => {
    const rows = [
      { stable_id: "system:1", source: "system", speaker: "S1", text: "one", start_ms: 0, end_ms: 100 },
      { stable_id: "system:2", source: "system", speaker: "S1", text: "two ", start_ms: 100, end_ms: 250, _crossSourceOverlap: true },
      { stable_id: "microphone:3", source: "microphone", speaker: "S1", text: "three", start_ms: 260, end_ms: 300 },
    ];
    const before = structuredClone(rows);
    const paragraphs = T.coalescedUtterances(rows);
    assert.deepEqual(rows, before, "input rows unchanged");
    assert.equal(paragraphs.length, 2);
    assert.deepEqual(paragraphs[0], {
      stable_id: "system:1", source: "system", speaker: "S1", text: "one two", start_ms: 0, end_ms: 250,
      _speakerKey: "system:S1", _rowIds: ["system:1", "system:2"], _crossSourceOverlap: true,
    });
    assert.equal(paragraphs[1]._speakerKey, "microphone:S1");
    assert.equal(paragraphs[1]._crossSourceOverlap, false);
  });

  test("join and split cases", () => {
    const row = (speaker, start_ms, end_ms, extra = {}) => ({ source: "system", speaker, text: "w", start_ms, end_ms, ...extra });
    const cases = [
      ["null speakers never join", [row(null, 0, 100), row(null, 100, 200)], 2],
      ["absent speakers never join", [{ text: "a" }, { text: "b" }], 2],
      ["paragraph-local labels never join", [row("S01", 0, 100), row("S01", 100, 200)], 2],
      ["S10 is a recording label", [row("S10", 0, 100), row("S10", 100, 200)], 1],
      ["30 minutes apart", [row("S1", 0, 100), row("S1", 100 + minutes(30), minutes(31))], 2],
      ["2.4 s pause", [row("S1", 0, 100), row("S1", 2500, 2600)], 1],
      ["exactly 3 s", [row("S1", 0, 100), row("S1", 3100, 3200)], 1],
      ["just over 3 s", [row("S1", 0, 100), row("S1", 3101, 3200)], 2],
      ["without times", [row("S1"), row("S1")], 1],
      ["other speaker", [row("S1", 0, 100), row("S2", 100, 200)], 2],
      ["other source", [row("S1", 0, 100), row("S1", 100, 200, { source: "microphone" })], 2],
      ["absent source is system", [row("S1", 0, 100), row("S1", 100, 200, { source: undefined })], 1],
      // An id-less row takes the paragraph count as its key; a later row whose
      // index equals that count must still stand alone.
      ["row-scoped keys that collide", [{ text: "a", speaker: null }, { index: 0, text: "b", speaker: null }], 2],
    ];
    for (const [why, rows, count] of cases) assert.equal(T.coalescedUtterances(rows).length, count, why);
  });

  test("row-scoped keys and stored row ids", () => {
    const paragraphs = T.coalescedUtterances([
      { id: "system:4", speaker: null, text: "a" },
      { index: 7, source: "microphone", speaker: "S02", text: "b" },
      { speaker: null, text: "c" },
      { speaker: "S1", text: "d", start_ms: 0 },
      { speaker: "S1", text: "e", stable_id: "system:9", end_ms: 50 },
    ]);
    assert.deepEqual(
      paragraphs.map(({ _speakerKey, _rowIds, end_ms }) => ({ _speakerKey, _rowIds, end_ms })),
      [
        { _speakerKey: "system:row-scoped:system:4", _rowIds: [], end_ms: undefined },
        { _speakerKey: "microphone:row-scoped:7", _rowIds: [], end_ms: undefined },
        { _speakerKey: "system:row-scoped:2", _rowIds: [], end_ms: undefined },
        { _speakerKey: "system:S1", _rowIds: ["system:9"], end_ms: 50 },
      ],
    );
  });

  test("a key function joins different labels given one name", () => {
    const names = { S1: "Ana", S3: "Ana" };
    const key = (row) => `${row.source || "system"}:${names[row.speaker] || row.speaker}`;
    const rows = [
      { speaker: "S1", text: "hello", start_ms: 0, end_ms: 100 },
      { speaker: "S3", text: "again", start_ms: 200, end_ms: 300 },
      { speaker: null, text: "unknown", start_ms: 300, end_ms: 400 },
    ];
    assert.deepEqual(texts(T.coalescedUtterances(rows, key)), ["hello again", "unknown"]);
  });

  test("cross-source overlap", () => {
    const rows = [
      { source: "system", start_ms: 0, end_ms: 400 },
      { source: "microphone", start_ms: 300, end_ms: 500 },
      { start_ms: 400, end_ms: 800 },
      { source: "microphone", start_ms: 800, end_ms: 900 },
    ];
    const before = structuredClone(rows);
    const marked = T.withCrossSourceOverlap(rows);
    assert.deepEqual(marked.map((row) => row._crossSourceOverlap), [true, true, true, false]);
    assert.deepEqual(rows, before);
    assert.deepEqual(marked[2], { start_ms: 400, end_ms: 800, _crossSourceOverlap: true });
    const edge = [
      ["same source never overlaps", [{ source: "system", start_ms: 0, end_ms: 500 }, { source: "system", start_ms: 100, end_ms: 200 }], [false, false]],
      ["empty intervals never overlap", [{ source: "system", start_ms: 100 }, { source: "microphone", start_ms: 0, end_ms: 500 }], [false, false]],
      ["missing start counts as 0", [{ source: "system", end_ms: 100 }, { source: "microphone", start_ms: 50, end_ms: 150 }], [true, true]],
    ];
    for (const [why, input, expected] of edge) assert.deepEqual(T.withCrossSourceOverlap(input).map((row) => row._crossSourceOverlap), expected, why);
  });

  test("cross-source overlap agrees with the pairwise definition on unsorted rows of three sources", () => {
    // A fixed pseudo-random sequence: spans out of order, touching ends, empty spans, missing times.
    let seed = 7;
    const next = (n) => {
      seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
      return (seed >>> 16) % n;
    };
    const sources = ["system", "microphone", "phone", undefined];
    const rows = Array.from({ length: 400 }, () => {
      const start = next(300) * 50;
      const row = { source: sources[next(4)], start_ms: start, end_ms: start + next(4) * 50 };
      if (next(10) === 0) delete row.end_ms;
      return row;
    });
    const span = (row) => ({ source: row.source || "system", start: row.start_ms ?? 0, end: row.end_ms ?? row.start_ms ?? 0 });
    const pairwise = rows.map((row, i) => {
      const own = span(row);
      return own.end > own.start && rows.some((other, j) => {
        const them = span(other);
        return j !== i && them.source !== own.source && them.end > them.start && own.start < them.end && them.start < own.end;
      });
    });
    assert.deepEqual(T.withCrossSourceOverlap(rows).map((row) => row._crossSourceOverlap), pairwise);
    assert.ok(pairwise.includes(true) && pairwise.includes(false));
  });
});

describe("Discover", () => {
  const midYear2023 = Date.UTC(2023, 5, 15, 12, 0) / 1000;

  test("citation label", () => {
    // The recording's title and its moment in the one form every screen writes, whatever year it is.
    const blank = T.citationLabel({ session_title: "   ", ts: midYear2023 });
    assert.equal(blank, T.citationLabel({ session_title: "Untitled recording", ts: midYear2023 }));
    assert.equal(blank, `Untitled recording · ${globalThis.CorvaluneApp.dateTimeText(midYear2023 * 1000)}`);
    assert.ok(blank.includes("2023"));
    assert.ok(T.citationLabel({ session_title: " Budget ", ts: midYear2023 }).startsWith("Budget · "));
    assert.equal(T.citationLabel({ session_title: "Budget", ts: "soon" }), "Budget");
    assert.equal(T.citationLabel(null), "missing");
    assert.equal(T.citationLabel(undefined), "missing");
  });

  test("citation speaker name", () => {
    const cases = [
      [{ speaker: "S01" }, "Unnamed speaker"],
      [{ speaker: "S3" }, "Unnamed speaker"],
      [{ speaker: "Speaker 2" }, "Unnamed speaker"],
      [{ speaker: "" }, "Unnamed speaker"],
      [{ speaker: null }, "Unnamed speaker"],
      [null, "Unnamed speaker"],
      [{ source: "microphone", speaker: "Ana" }, "Me"],
      [{ source: "system", speaker: "Ana Lima" }, "Ana Lima"],
    ];
    for (const [citation, expected] of cases) assert.equal(T.citationSpeakerName(citation), expected, JSON.stringify(citation));
  });

  test("citation speaker name in one meeting's chat, as its transcript names the voice", () => {
    const cases = [
      [{ speaker: "S01" }, "Speaker 1"],
      [{ speaker: "S3" }, "Speaker 3"],
      [{ speaker: "Speaker 2" }, "Speaker 2"],
      [{ speaker: "" }, "Unnamed speaker"],
      [null, "Unnamed speaker"],
      [{ source: "microphone", speaker: "Speaker 1" }, "Me"],
      [{ source: "system", speaker: "Ana Lima" }, "Ana Lima"],
    ];
    for (const [citation, expected] of cases) assert.equal(T.meetingCitationSpeakerName(citation), expected, JSON.stringify(citation));
  });

  test("answer segments and citations", () => {
    const first = { key: "E1", stable_id: "a" };
    const second = { key: "E1", stable_id: "b" };
    const view = {
      state: "answered",
      citations: [first, second, { key: "E2", stable_id: "c" }],
      sentences: [
        { text: "Budget grew.", evidence: ["E1", "E9"], supported: true, bullet: false, reason: "Stale." },
        { text: "Maybe more.", evidence: [], supported: false, bullet: true },
        { text: "Less.", evidence: ["E2"], supported: false, bullet: true, reason: "Its own reason." },
        // An unverified rewrite keeps its reason's sentence and the checked line beside it; a checked one
        // keeps neither.
        { text: "周二。", evidence: ["E2"], supported: false, bullet: true, reason: "Another day: “周二”.",
          reason_sentence: { key: "Another day: {0}.", args: ["“周二”"] }, rewrites: "Friday." },
        { text: "周五。", evidence: ["E2"], supported: true, bullet: true, rewrites: "Friday.",
          reason_sentence: { key: "Another day: {0}.", args: ["“周五”"] } },
      ],
    };
    assert.deepEqual(T.discoverAnswerSegments(view), [
      {
        // A checked line gives no reason, whatever the view holds.
        text: "Budget grew.", supported: true, bullet: false, reason: null, reasonSentence: null, rewrites: null,
        citations: [
          { key: "E1", citation: first, available: true },
          { key: "E9", citation: null, available: false },
        ],
      },
      { text: "Maybe more.", supported: false, bullet: true, reason: null, reasonSentence: null, rewrites: null, citations: [] },
      {
        text: "Less.", supported: false, bullet: true, reason: "Its own reason.", reasonSentence: null, rewrites: null,
        citations: [{ key: "E2", citation: { key: "E2", stable_id: "c" }, available: true }],
      },
      {
        text: "周二。", supported: false, bullet: true, reason: "Another day: “周二”.",
        reasonSentence: { key: "Another day: {0}.", args: ["“周二”"] }, rewrites: "Friday.",
        citations: [{ key: "E2", citation: { key: "E2", stable_id: "c" }, available: true }],
      },
      {
        text: "周五。", supported: true, bullet: true, reason: null, reasonSentence: null, rewrites: null,
        citations: [{ key: "E2", citation: { key: "E2", stable_id: "c" }, available: true }],
      },
    ]);
    assert.equal(T.discoverUnsupportedCount(view), 3);
    assert.equal(T.discoverUnsupportedCount(null), 0);
    // The host's abstention is no unbacked claim; the same words citing a passage are one.
    const abstention = "This search could not establish the answer from the passages checked.";
    assert.equal(T.discoverUnsupportedCount({ sentences: [{ text: abstention, evidence: [], supported: false }] }), 0);
    assert.equal(T.discoverUnsupportedCount({ sentences: [{ text: abstention, evidence: ["E1"], supported: false }] }), 1);
    assert.deepEqual(T.discoverAnswerSegments(null), []);
    assert.deepEqual(T.discoverCitationsForKeys(["E2"], null), [{ key: "E2", citation: null, available: false }]);
  });

  test("running", () => {
    const cases = [
      [{ state: "planning" }, true],
      [{ state: "qualifying" }, true],
      [{ state: "answered" }, false],
      [{ state: "clarifying" }, false],
      [{ state: "exhausted" }, false],
      [{ state: "cancelled" }, false],
      [{ state: "failed" }, false],
      [null, false],
      [{ state: "answered", selected_context: { documents: [{ name: "a.md" }], state: "reading" } }, true],
      [{ state: "answered", selected_context: { documents: [{ name: "a.md" }], state: "pending" } }, true],
      [{ state: "exhausted", selected_context: { documents: [{ name: "a.md" }], state: "partial" } }, false],
      [{ state: "failed", selected_context: { documents: [{ name: "a.md" }], state: "pending" } }, false],
      [{ state: "cancelled", selected_context: { documents: [{ name: "a.md" }], state: "reading" } }, false],
      // A chat without documents keeps its ledger "pending": nothing is left to read.
      [{ state: "answered", selected_context: { documents: [], state: "pending" } }, false],
      [{ state: "retrieving", selected_context: { documents: [], state: "pending" } }, true],
      [{ state: "planning", selected_context: null }, true],
    ];
    for (const [view, expected] of cases) assert.equal(T.discoverIsRunning(view), expected, JSON.stringify(view));
  });
});

describe("local language model", () => {
  test("setup ready", () => {
    const ollama = (extra) => ({ provider: "ollama", model: "qwen3.5:9b", installed_models: [], ...extra });
    const cases = [
      [null, false],
      [ollama({ available: true, runtime_required: true }), false],
      [ollama({ available: true, download_required: true }), false],
      [ollama({ available: true, local_only_required: true }), false],
      [ollama({ available: true, repair_required: true }), false],
      [ollama({ available: true }), true],
      [ollama({ installed_models: ["qwen3.5:9b"] }), true],
      [ollama({ model: "qwen3.5", installed_models: ["qwen3.5:latest"] }), true],
      [ollama({ model: "library/qwen3.5", installed_models: ["library/qwen3.5:latest"] }), true],
      [ollama({ model: "qwen3.5:9b", installed_models: ["qwen3.5:9b:latest", "qwen3.5"] }), false],
      [ollama({ model: "host:11434/qwen3.5", installed_models: ["host:11434/qwen3.5:latest"] }), true],
      [ollama({ model: "", installed_models: [""] }), false],
      [ollama({ loading: true, installed_models: ["gemma4:e4b"] }), false],
      [{ provider: "built_in", installed_models: [] }, true],
      [{ provider: "built_in", loading: true }, true],
      [{ provider: "built_in", download_required: true }, false],
      [{ provider: "built_in", runtime_required: true }, false],
      [{ provider: "off" }, false],
    ];
    for (const [status, expected] of cases) assert.equal(T.llmSetupReady(status), expected, JSON.stringify(status));
  });

  test("Discover availability", () => {
    const ready = (model) => ({ search_ready: true, model });
    const cases = [
      [null, { ready: false, needsModel: false, needsDownload: false, text: "Checking what is available…" }],
      [{ search_ready: false, search_detail: "Indexing 3 of 9 recordings", model: { available: true } },
        { ready: false, needsModel: false, text: "Indexing 3 of 9 recordings" }],
      [{ search_ready: false }, { ready: false, needsModel: false, text: "Saved transcripts are not searchable yet." }],
      [ready({ available: true, text: "Ready" }), { ready: true, needsModel: false, text: "Answers come only from your saved transcripts." }],
      [ready({ runtime_required: true, text: "Ollama is not running." }), { ready: false, needsModel: false, needsDownload: false, text: "Ollama is not running." }],
      [ready({ runtime_required: true }), { ready: false, needsModel: false, needsDownload: false, text: "The local language model is not running. Check Settings." }],
      [ready({ local_only_required: true }), { ready: false, needsModel: false, needsDownload: false, text: "Choose an Ollama model stored on this computer." }],
      [ready({ loading: true, progress: 0.42 }), { ready: true, needsModel: false, text: "Preparing the on-device model · 42%" }],
      [ready({ loading: true, progress: 0.5, text: "Loading Gemma" }), { ready: true, needsModel: false, text: "Loading Gemma · 50%" }],
      [ready({ download_required: true }), { ready: false, needsModel: true, needsDownload: true, text: "Discover needs the local language model downloaded. Nothing downloads until you choose to." }],
      [ready({ repair_required: true }), { ready: false, needsModel: true, needsDownload: true, needsRepair: true, text: "The selected Ollama model needs repair." }],
      [ready({}), { ready: true, needsModel: false, needsDownload: false, text: "Answers come only from your saved transcripts. The first question loads the local language model." }],
      [{ search_ready: true }, { ready: true, needsModel: false, needsDownload: false, text: "Answers come only from your saved transcripts. The first question loads the local language model." }],
    ];
    for (const [state, expected] of cases) assert.deepEqual(T.discoverAvailability(state), expected, JSON.stringify(state));
    assert.doesNotMatch(T.discoverAvailability(ready({})).text, /download/i);
  });

  test("a loading model without a progress figure shows no percentage", () => {
    assert.equal(T.discoverAvailability({ search_ready: true, model: { loading: true } }).text, "Preparing the on-device model");
  });
});

test("texts go through the interface language at call time; people's words do not", () => {
  const table = { Me: "我", "Unnamed speaker": "未命名说话人", Delete: "删除", "Finalizing · {elapsed}": "正在完成 · {elapsed}",
    "Speaker {number}": "说话人 {number}" };
  const runtime = {
    t: (key, params) => (table[key] ?? key).replace(/\{(\w+)\}/g, (written, name) => (params && name in params ? String(params[name]) : written)),
    translateHostText: (text) => (text === "Indexing" ? "正在索引" : text),
    dateLocale: () => "zh-CN",
  };
  withLanguageRuntime(runtime, () => {
    assert.equal(T.transcriptSpeakerName("microphone", "Ana"), "我");
    assert.equal(T.renderedPartials({ partials: { microphone: "hi" } }), "我 — … hi");
    assert.equal(T.finalizationProgress(3000).button, "正在完成 · 3s");
    assert.equal(T.citationSpeakerName({ speaker: "S2" }), "未命名说话人");
    assert.equal(T.meetingCitationSpeakerName({ speaker: "Speaker 2" }), "说话人 2");
    assert.equal(T.citationSpeakerName({ speaker: "Delete" }), "Delete");
    assert.equal(T.transcriptSpeakerName("system", "Delete"), "Delete");
    assert.equal(T.discoverAvailability({ search_ready: false, search_detail: "Indexing" }).text, "正在索引");
    assert.match(T.citationLabel({ session_title: "Delete", ts: Date.UTC(2023, 5, 15, 12) / 1000 }), /^Delete · 2023年6月1[56]日 \d{1,2}:\d{2}$/);
  });
  assert.equal(T.transcriptSpeakerName("microphone", "Ana"), "Me");
});
