/*
 * Checks whether a finished answer is in another language than the question and, if so, has a
 * model rewrite it once. The pass first draws an anchor from the question (its script and, when
 * settled, its language) and compares the answer with it. Branch statuses then decide whether a
 * rewrite may be tried, and the rewritten lines are checked against the lines they replace before
 * a second model call compares the meaning. Failing a gate ends the pass with the draft untouched;
 * the draft is replaced in one assignment near the end. Languages are compared by name, so the
 * table, the detector and the anchor must spell them alike.
 */
#include "discover/answer/answer_language.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.h"
#include "discover/answer/answer_checks.h"
#include "discover/answer/answer_lines.h"
#include "discover/answer/answer_replies.h"
#include "discover/answer/line_support.h"
#include "discover/answer/rewrite_reading.h"
#include "discover/run/answer_text.h"
#include "discover/run/model_call.h"
#include "discover/run/run_context.h"
#include "store/search_words.h"

namespace corvalune::discover {
namespace {

// The code selects the stop word list in the store; the name is what gets compared, shown in the
// prompt and kept in the anchor.
struct StopWordLanguage {
  std::string_view code, name;
};
// Row order does not decide a result, since tied counts settle nothing. stop_word_language reads
// the two best counts unconditionally, so the table needs at least two rows.
constexpr std::array<StopWordLanguage, 16> kStopWordTable = {{{"en", "English"},
                                                              {"de", "German"},
                                                              {"fr", "French"},
                                                              {"es", "Spanish"},
                                                              {"it", "Italian"},
                                                              {"pt", "Portuguese"},
                                                              {"ru", "Russian"},
                                                              {"uk", "Ukrainian"},
                                                              {"pl", "Polish"},
                                                              {"nl", "Dutch"},
                                                              {"zh", "Mandarin"},
                                                              {"ja", "Japanese"},
                                                              {"ko", "Korean"},
                                                              {"ar", "Arabic"},
                                                              {"hi", "Hindi"},
                                                              {"tr", "Turkish"}}};

// Uses the Unicode Alphabetic property, so Han, Arabic or Cyrillic letters count as well as Latin
// ones, while digits, hyphens and apostrophes end a word.
bool is_letter_scalar(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}
// Scripts without case never pass this test, so the steps that look for capitalised names find
// none in them.
bool is_upper_scalar(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

// Maximal runs of letters, as written.
std::vector<std::u32string> letter_words(std::string_view text) {
  // Decoding first makes positions and lengths count code points rather than bytes;
  // dominant_script and content_word_set rely on that when they use a word's size.
  const std::u32string scalars = base::decode_utf8(text);
  std::vector<std::u32string> words;
  std::size_t at = 0;
  while (at < scalars.size()) {
    if (!is_letter_scalar(scalars[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < scalars.size() && is_letter_scalar(scalars[end])) ++end;
    // The run holds at least the letter that started it, so no empty word is stored. "Q3-plan"
    // gives "Q" and "plan".
    words.push_back(scalars.substr(at, end - at));
    at = end;
  }
  return words;
}

// The words differs_from_anchor compares to see whether question and answer share vocabulary. Text
// written without spaces, such as Chinese, comes out as one long word per unbroken run, so two
// such texts rarely share any.
std::set<std::string> content_word_set(std::string_view text) {
  std::set<std::string> out;
  for (const auto& word : letter_words(text)) {
    // The length is in code points, so "für" is kept at three although it takes four bytes in
    // UTF-8.
    if (word.size() > 2) out.insert(base::lower_case(base::encode_utf8(word)));
  }
  return out;
}

void diagnostic(const std::string& line) {
  std::fprintf(stderr, "[corvalune] Discover language: %s\n", line.c_str());
}

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

// Goes into the system prompt through language_rewrite_note. The line count, bullet shape and
// evidence IDs it asks for are what rewrite_keeps_roster then compares, so the two have to change
// together.
constexpr std::string_view kRewriteHostNote =
    "The host detected that the finished draft was written in a different language from the user's question. "
    "This is one translation-and-presentation retry over an answer whose evidence decisions are already "
    "frozen.\n\nRewrite every line in the requested language. Keep exactly the same number and order of "
    "lines, "
    "the same direct-line versus bullet shape, and the same evidence IDs on the corresponding lines. "
    "Preserve "
    "every fact, name, number, unit, technical term, scheduling modality, negation and uncertainty. Do not "
    "add, "
    "remove, merge, split, strengthen or weaken a claim. Exact names and technical terms may remain in their "
    "original form; explain the surrounding answer in the requested language. Return only the rewritten "
    "answer.";

// The reply it asks for is read by parse_equivalence_reply and judged by
// audit_language_equivalence. The field names, the same/changed words and the "line-1" form of the
// IDs must stay in step with that code and with equivalence_audit_message.
constexpr std::string_view kEquivalenceInstruction =
    "You independently compare a frozen meeting answer with a proposed translation. The task is semantic "
    "equivalence, not answer quality and not translation style. Read each numbered line pair. KEEP only when "
    "every proposed line makes exactly the same claim as its frozen line.\n\nCheck these dimensions "
    "separately:\n- subject_actor: the same person, group, event or item owns the claim;\n- predicate_value: "
    "the "
    "same action, state, date, quantity, unit and direction;\n- modality_uncertainty: the same certainty, "
    "proposal, target, plan, estimate or qualification. `aiming for next week` is changed by `is scheduled "
    "for "
    "next week`;\n- negation: no negative is added, removed or inverted;\n- scope: no fact is added, "
    "omitted, "
    "merged, split, generalized or narrowed.\n\nTranslation may change word order and ordinary wording. "
    "Citation "
    "IDs are shown only to align pairs; the host validates them separately. Copy every supplied line ID into "
    "reviewed exactly once in order. Set each dimension to exactly `same` or `changed`. REJECT if any "
    "dimension "
    "changed or if you are unsure.\n\nWhen the input includes frozen semantic constraints from the completed "
    "judgement ledger, they are authoritative. A proposal that contradicts one is changed even if its "
    "surface "
    "wording looks like a plausible translation.\n\nReply with only this JSON object:\n"
    R"({"decision":"KEEP|REJECT","reviewed":["line-1"],"subject_actor":"same|changed","predicate_value":"same|changed","modality_uncertainty":"same|changed","negation":"same|changed","scope":"same|changed","reason":"one short sentence"})";

// The people the run's passages name: their speakers' names and the capitalised Latin words inside their
// rows (not a sentence's opening word, which any word may be).
std::vector<std::string> run_people(const RunContext& run) {
  std::set<std::string> names;
  // With skip_opening the first word of the text and each word after one ending in a full stop,
  // question mark, exclamation mark or colon is passed over. "We met Anna. Then Bob left" skips
  // "We" and "Then" and leaves "Anna" and "Bob" as candidates.
  const auto hold = [&](std::string_view text, bool skip_opening) {
    bool opening = true;
    for (const auto word : store::split_white_space(text)) {
      const bool skipped = skip_opening && std::exchange(opening, false);
      opening = word.ends_with('.') || word.ends_with('?') || word.ends_with('!') || word.ends_with(':');
      const std::u32string scalars = base::decode_utf8(word);
      std::u32string letters;
      for (const char32_t c : scalars) {
        // Takes the leading letters only, so "Anna's" gives "Anna", and a word that begins with a
        // quote or bracket gives nothing.
        if (!is_letter_scalar(c)) break;
        letters += c;
      }
      if (skipped || letters.size() < 2 || !is_upper_scalar(letters[0])) continue;
      const std::string name = base::encode_utf8(letters);
      // Capitalised English stop words and the bare word "Speaker" would otherwise be taken for
      // people.
      if (name != "Speaker" && !store::is_language_stop_word("en", base::lower_case(name))) names.insert(name);
    }
  };
  for (const auto& entry : run.evidence.entries()) {
    for (const auto& row : entry.passage.rows) {
      // A speaker's name is no sentence, so its first word counts too; "Anna Berg" adds both
      // parts.
      if (row.speaker) hold(*row.speaker, false);
      hold(row.text, true);
    }
  }
  // Added directly, past the filters above, so it is in the list even when the run has no
  // passages.
  names.insert("Me");
  return {names.begin(), names.end()};
}

// A rewritten line that no check reads in the language of its rows was judged by the checked line it
// rewrites: it keeps that line's support only when the question's language reads it as saying the same,
// and is otherwise shown unverified beside that line. True when the line was so shown.
bool hold_to_checked_line(const RunContext& run, const AnswerLine& checked, AnswerLine& line,
                          RewriteLanguage language, std::span<const std::string> people) {
  // Nothing to withdraw when either line already lacks support, and a rewrite in the language of
  // its cited rows can be read by the ordinary checks.
  if (!checked.supported || !line.supported || in_cited_language(run, line)) return false;
  base::Sentence why;
  // With no reader for the language the two texts cannot be compared, so the line loses its
  // support without a comparison.
  if (language == RewriteLanguage::unread) {
    why.key = std::string(kRewriteUnreadNote);
  } else if (auto difference = rewrite_difference(strip_evidence_citations(checked.text),
                                                  strip_evidence_citations(line.text), language, people)) {
    why = rewrite_reason(*difference);
  } else {
    return false;
  }
  // The reason text is taken before the sentence is moved into the line; the other order would
  // read a moved-from value. The checked text is kept in the line so that both can be shown
  // together.
  line.supported = false;
  line.reason = why.text();
  line.reason_sentence = std::move(why);
  line.rewrites = checked.text;
  return true;
}

}  // namespace

const LanguageDetection& answer_language_detection() {
  // Built once, on the first call, and shared by reference afterwards; it captures nothing.
  static const LanguageDetection detection = [](std::string_view text) -> std::optional<DetectedLanguage> {
    auto reading = language_detection::read_language(text);
    if (!reading) return std::nullopt;
    std::string name = reading->name;
    // Renames the detector's language to the table's spelling by code, so "zh" becomes "Mandarin"
    // whatever name the detector gave. Codes outside the table keep the detector's name.
    for (const auto& row : kStopWordTable) {
      if (row.code == reading->code) name = std::string(row.name);
    }
    // The confidence is the share of the text in the language; an unreliable reading counts half, so it
    // never passes the 0.9 threshold of the anchor.
    const double share = reading->percent / 100.0;
    return DetectedLanguage{std::move(name), language_detection::main_script(text).value_or(""),
                            reading->reliable ? share : share / 2};
  };
  return detection;
}

std::optional<std::string> dominant_script(std::string_view text) {
  std::vector<std::pair<std::string, std::size_t>> totals;
  std::size_t all = 0;
  // Citations are removed first so that the letters in evidence keys do not count towards a
  // script.
  for (const auto& word : letter_words(strip_evidence_citations(text))) {
    const auto script = word_script(base::encode_utf8(word));
    if (!script) continue;
    auto found =
        std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == *script; });
    if (found == totals.end()) {
      totals.emplace_back(*script, 0);
      found = std::prev(totals.end());
    }
    found->second += word.size();
    all += word.size();
  }
  const std::pair<std::string, std::size_t>* best = nullptr;
  for (const auto& total : totals) {
    // A tie goes to the script met later, which has no effect: tied scripts hold at most half the
    // letters each and fail the share test below.
    if (!best || total.second >= best->second) best = &total;
  }
  // Needs two letters and at least 60 percent of all letters with a known script, in whole
  // numbers. With 6 of 10, 30 is not below 30 and the script stands; with 5 of 9, 25 is below 27
  // and there is none.
  if (!best || best->second < 2 || 5 * best->second < 3 * all) return std::nullopt;
  return best->first;
}

std::optional<std::string> stop_word_language(std::string_view text, bool single_anchor,
                                              const LanguageDetection& detect) {
  // A set, so a word repeated through the text counts as one hit.
  std::set<std::string> words;
  for (const auto& word : letter_words(text)) words.insert(base::lower_case(base::encode_utf8(word)));
  std::vector<std::pair<std::size_t, std::size_t>> counts;  // (hits, table row)
  for (std::size_t row = 0; row < kStopWordTable.size(); ++row) {
    std::size_t hits = 0;
    for (const auto& word : words) hits += store::is_language_stop_word(kStopWordTable[row].code, word) ? 1 : 0;
    counts.emplace_back(hits, row);
  }
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const auto [top, row] = counts[0];
  const std::size_t second = counts[1].first;
  const std::string name(kStopWordTable[row].name);
  // Two hits and a strict lead are needed: counts of 3 and 2 settle the language, 2 and 2 do not.
  // A lone hit is accepted only with single_anchor, when no other language has one and the
  // detector names the same language.
  if (top >= 2 && top > second) return name;
  if (top == 1 && second == 0 && single_anchor) {
    const auto detected = detect(text);
    if (detected && detected->name == name) return name;
  }
  return std::nullopt;
}

std::optional<LanguageAnchor> question_language_anchor(std::string_view question, bool single_anchor,
                                                       const LanguageDetection& detect) {
  // Without a dominant script there is no anchor and the language pass does nothing. With one
  // there is an anchor, even if its language stays unset.
  const auto script = dominant_script(question);
  if (!script) return std::nullopt;

  std::string filtered;
  bool first = true;
  for (std::string_view token : store::split_white_space(question)) {
    // The opening word is kept whatever its case; later words whose first letter is a capital are
    // dropped, as names would be, and tokens without letters stay. "What did Anna say in Berlin?"
    // becomes "What did say in". German nouns go as well.
    bool keep = first;
    if (!first) {
      const std::u32string scalars = base::decode_utf8(token);
      const auto letter = std::find_if(scalars.begin(), scalars.end(), is_letter_scalar);
      keep = letter == scalars.end() || !is_upper_scalar(*letter);
    }
    first = false;
    if (!keep) continue;
    if (!filtered.empty()) filtered += ' ';
    filtered += token;
  }
  // Fewer than three words are too little to read, so the whole question is used again. "Did Anna
  // call Bob?" filters down to "Did call" and is restored.
  if (letter_words(filtered).size() < 3) filtered = std::string(question);

  const auto whole = detect(question);
  const auto part = detect(filtered);
  std::optional<std::string> language = stop_word_language(question, single_anchor, detect);
  // The detector decides only when stop words did not, and only if the full and the filtered
  // question agree on language and script, both above 0.9. A reading that rests on the dropped
  // words alone therefore settles nothing.
  if (!language && whole && part && whole->script == *script && part->script == *script &&
      whole->confidence > 0.9 && part->confidence > 0.9 && whole->name == part->name)
    language = whole->name;

  LanguageAnchor anchor;
  // The label is copied before the language is moved into the anchor, so the order of these lines
  // matters.
  anchor.label = language ? *language : std::string(kUnsettledLanguageLabel);
  anchor.filtered_question = std::move(filtered);
  anchor.script = *script;
  anchor.language = std::move(language);
  return anchor;
}

bool differs_from_anchor(const LanguageAnchor& anchor, std::string_view text, bool single_anchor,
                         const LanguageDetection& detect) {
  // Doubt counts as no difference throughout: text without a dominant script is left alone.
  const auto script = dominant_script(text);
  if (!script) return false;
  // Another script settles it at once, even for a very short text or an anchor whose language is
  // unset. Within the same script a known language is needed.
  if (*script != anchor.script) return true;
  if (!anchor.language) return false;
  const std::string stripped = strip_evidence_citations(text);
  const auto question_words = content_word_set(anchor.filtered_question);
  std::size_t shared = 0;
  for (const auto& word : content_word_set(stripped)) shared += question_words.contains(word) ? 1 : 0;
  // Three shared words of three or more letters are taken as the same language, and a text under
  // four words is too short to judge.
  if (shared >= 3) return false;
  if (count_words_without_citations(text) < 4) return false;
  if (single_anchor) {
    // When stop words settle the answer's language the result is final either way, and the
    // detector below is not asked.
    if (auto language = stop_word_language(stripped, single_anchor, detect))
      return *language != *anchor.language;
  }
  const auto detected = detect(stripped);
  if (!detected || detected->script != *script || detected->name == *anchor.language) return false;
  // Question and answer are read together as a last test. If the combined text still reads as the
  // question's language in this script, the earlier reading is overruled; if it cannot be read,
  // the difference stands.
  const auto joined = detect(anchor.filtered_question + " " + stripped);
  return !(joined && joined->script == *script && joined->name == *anchor.language);
}

bool language_rewrite_allowed(const RunContext& run, std::span<const AnswerLine> lines) {
  // One cited key in a branch is enough to make that branch count, and a single such branch with
  // an unsuitable status refuses the whole rewrite. An answer with no citations, or whose keys no
  // branch lists, is refused too.
  std::set<std::string> cited;
  for (const auto& line : lines) cited.insert(line.evidence_keys.begin(), line.evidence_keys.end());
  if (cited.empty()) return false;
  bool any = false;
  for (const auto& branch : run.branches) {
    const bool is_cited = std::any_of(branch.evidence_keys.begin(), branch.evidence_keys.end(),
                                      [&](const std::string& key) { return cited.contains(key); });
    if (!is_cited) continue;
    any = true;
    if (branch.status == BranchStatus::supported) continue;
    if (branch.status == BranchStatus::partial && branch.coverage_all &&
        run.switches.partial_language_rewrite_enabled())
      continue;
    return false;
  }
  return any;
}

std::string judgement_constraints(const RunContext& run) {
  std::string out;
  for (std::size_t b = 0; b < run.branches.size(); ++b) {
    const auto& reason = run.branches[b].status_reason;
    if (!reason || base::is_blank(*reason)) continue;
    // answer_kinds is looked up by the zero-based branch index, while the printed label starts at
    // B1.
    const auto kind = run.contracts.answer_kinds.find(b);
    if (!out.empty()) out += '\n';
    // White space in the reason is collapsed to keep each branch on one line. Both the rewrite
    // prompt and the audit message carry this text.
    out += fmt::format("- B{} status={}; answer_kind={}; judgement constraint: {}", b + 1,
                       to_text(run.branches[b].status),
                       kind == run.contracts.answer_kinds.end() ? std::string("other") : kind->second,
                       base::collapse_white_space(*reason));
  }
  return out;
}

std::pair<std::string, std::string> language_rewrite_note(const LanguageAnchor& anchor,
                                                          std::string_view question,
                                                          std::string_view frozen_answer,
                                                          std::string_view constraints) {
  std::size_t lines = 0;
  std::size_t at = 0;
  // Counts non-blank lines, the number the prompt then demands back: "a\n\nb" gives 2 and an empty
  // answer 0. The <= lets the last stretch be read; stepping past the end afterwards stops the
  // loop.
  while (at <= frozen_answer.size()) {
    std::size_t end = frozen_answer.find('\n', at);
    if (end == std::string_view::npos) end = frozen_answer.size();
    lines += base::is_blank(frozen_answer.substr(at, end - at)) ? 0 : 1;
    at = end + 1;
  }
  std::string system = fmt::format(
      "You perform one presentation-only language rewrite of a frozen answer. The frozen answer is your only "
      "factual source; do not research or answer the question again.\n\n{}\n\nRequested answer language: {}. "
      "Use "
      "that language, and no other language, for all grammar and ordinary prose. The exact user question "
      "below is "
      "the authoritative language example. The frozen answer has {} non-empty line(s); return exactly {} "
      "non-empty line(s).",
      kRewriteHostNote, anchor.label, lines, lines);
  std::string block;
  if (!base::is_blank(constraints))
    block = fmt::format(
        "\n\nFrozen semantic constraints from the completed judgement ledger (not prose to repeat):\n{}",
        constraints);
  std::string user = fmt::format(
      "The user's exact question (language example only):\n{}\n\nFrozen answer to "
      "rewrite:\n{}{}",
      question, frozen_answer, block);
  return {std::move(system), std::move(user)};
}

bool rewrite_keeps_roster(std::span<const AnswerLine> frozen, std::span<const AnswerLine> rewritten) {
  // Equal sizes come first because the loop indexes both lists, and callers that go on to pair the
  // lines depend on it.
  if (frozen.size() != rewritten.size()) return false;
  for (std::size_t i = 0; i < frozen.size(); ++i) {
    const auto& a = frozen[i];
    const auto& b = rewritten[i];
    // The supported flag is compared too, so this has to run before hold_to_checked_line, which
    // clears it on some rewritten lines.
    if (a.bullet != b.bullet || a.supported != b.supported || a.evidence_keys != b.evidence_keys)
      return false;
    // Citations are stripped so that digits inside evidence keys are not compared as numbers of
    // the claim.
    if (number_tokens(strip_evidence_citations(a.text)) != number_tokens(strip_evidence_citations(b.text)))
      return false;
  }
  return true;
}

std::string equivalence_audit_message(std::span<const AnswerLine> frozen,
                                      std::span<const AnswerLine> rewritten, std::string_view constraints) {
  std::string roster = "[";
  // For two lines the roster is ["line-1","line-2"]. audit_language_equivalence builds the same
  // IDs to check the reply.
  for (std::size_t i = 0; i < frozen.size(); ++i) roster += fmt::format("{}\"line-{}\"", i ? "," : "", i + 1);
  roster += "]";
  std::string out = fmt::format("Required reviewed roster: {}\n\n", roster);
  for (std::size_t i = 0; i < std::min(frozen.size(), rewritten.size()); ++i) {
    out +=
        fmt::format("line-{}\nFrozen: {}\nProposed: {}\n\n", i + 1, render_answer_lines(frozen.subspan(i, 1)),
                    render_answer_lines(rewritten.subspan(i, 1)));
  }
  if (!base::is_blank(constraints))
    out += fmt::format("Frozen semantic constraints from the completed judgement ledger:\n{}\n", constraints);
  return out;
}

Result<void> audit_language_equivalence(std::size_t frozen_lines, std::string_view reply) {
  const auto read = TRY(parse_equivalence_reply(reply));
  // The IDs must all be there, once and in order. For two frozen lines, a reply listing line-2
  // before line-1 fails, whatever its decision.
  bool exact = read.reviewed.size() == frozen_lines;
  for (std::size_t i = 0; exact && i < frozen_lines; ++i)
    exact = read.reviewed[i] == fmt::format("line-{}", i + 1);
  if (!exact) return fail(uncoded, "language equivalence audit did not review the exact line roster");
  if (read.decision != RewriteReview::keep)
    return fail(uncoded, "language equivalence audit rejected the rewrite: " +
                base::collapse_white_space(read.reason));
  const std::pair<const ReplyWord<kDimensionWords>*, std::string_view> dimensions[] = {
      {&read.subject_actor, "subject/actor"},
      {&read.predicate_value, "predicate/value"},
      {&read.modality_uncertainty, "modality/uncertainty"},
      {&read.negation, "negation"},
      {&read.scope, "scope"}};
  // KEEP is not enough on its own: one dimension other than same still fails the audit, and the
  // first one found is named.
  for (const auto& [value, name] : dimensions) {
    if (*value != DimensionWord::same)
      return fail(uncoded, "language equivalence audit marked " + std::string(name) + " as changed");
  }
  return {};
}

void run_language_pass(RunContext& run, AnswerDraft& answer, std::size_t finding_count,
                       std::span<const std::string> allowed_keys, std::span<const MemberRow> finding_rows,
                       const LanguageDetection& detect) {
  // Expects the draft's lines to have been checked already, since their support flags, keys and
  // numbers are the measure for the rewrite.
  const bool single = run.switches.language_single_anchor_enabled();
  const auto anchor = question_language_anchor(run.question, single, detect);
  if (!anchor) return;
  if (!differs_from_anchor(*anchor, answer.text, single, detect)) return;
  const bool allowed = language_rewrite_allowed(run, answer.lines);
  diagnostic(fmt::format("answer does not match {} (branches allow rewrite: {}, passes {})", anchor->label,
                         bool_text(allowed), run.model_passes));
  // A rewrite still starts at 41 counted passes and not at 42. The second limit, before the audit,
  // is tested afresh because the rewrite call lies between them.
  if (!allowed || run.model_passes > 41) return;

  const std::string frozen = render_answer_lines(answer.lines);
  const std::string constraints = judgement_constraints(run);
  auto [system, user] = language_rewrite_note(*anchor, run.question, frozen, constraints);
  const auto outcome =
      call_model(run, "synthesis-language-retry", system, std::move(user), 640, 0.2f, std::nullopt);
  if (outcome.kind != StageOutcome::Kind::reply) return;
  // Finding IDs are taken out of the reply before it is parsed into lines, so they do not end up
  // in the answer's text.
  const auto [stripped, covered] = strip_finding_ids(outcome.text, finding_count);
  AnswerDraft rewrite = parse_answer_draft(run, stripped, allowed_keys);

  // The rewrite goes through the same test as the first answer, so a reply still in the wrong
  // language is refused.
  const bool mismatched = differs_from_anchor(*anchor, rewrite.text, single, detect);
  // The answer was checked before it was rewritten: every rewritten line must pass the host's checks
  // against the same passages again (a translation that turns Friday into Tuesday does not), or the
  // checked answer stays.
  bool preserved = rewrite_keeps_roster(answer.lines, rewrite.lines);
  // Starts only if the roster matched, which makes indexing answer.lines by the rewrite's
  // positions valid, and stops at the first line that fails.
  for (std::size_t i = 0; preserved && i < rewrite.lines.size(); ++i)
    preserved = passes_host_checks(run, rewrite.lines[i], answer.lines[i]);
  // Compares how many findings each version leaves uncarried: a rewrite missing as many as the
  // checked answer passes, one missing more does not.
  const bool people_kept = uncarried_findings(finding_rows, rewrite.lines).size() <=
                           uncarried_findings(finding_rows, answer.lines).size();
  const bool accepted = !mismatched && preserved && people_kept;
  diagnostic(fmt::format(
      "rewrite {} (still mismatched: {}, frozen answer preserved: {}, people kept: {}, passes {})",
      accepted ? "accepted for audit" : "refused", bool_text(mismatched), bool_text(preserved),
      bool_text(people_kept), run.model_passes));
  if (!accepted || run.model_passes >= 43) return;

  // Each line as the question's language reads it, against the checked line it rewrites.
  const auto people = run_people(run);
  RewriteLanguage language = rewrite_language(anchor->language);
  // A question in Han characters whose words settled no language is Chinese to the readers.
  if (language == RewriteLanguage::unread && (anchor->script == "Mandarin" || anchor->script == "Han"))
    language = RewriteLanguage::chinese;
  std::size_t unverified = 0;
  // Runs after the roster and host checks, which need the support flags as parsed. A line that
  // fails here loses its support but stays in the rewrite, and the audit still follows.
  for (std::size_t i = 0; i < rewrite.lines.size(); ++i)
    unverified += hold_to_checked_line(run, answer.lines[i], rewrite.lines[i], language, people) ? 1 : 0;
  if (unverified > 0)
    diagnostic(fmt::format("{} rewritten line(s) shown unverified beside the lines they rewrite", unverified));

  const auto audit = call_model(run, "synthesis-language-equivalence", kEquivalenceInstruction,
                                equivalence_audit_message(answer.lines, rewrite.lines, constraints), 224,
                                0.1f, std::nullopt);
  if (audit.kind != StageOutcome::Kind::reply) return;
  if (!audit_language_equivalence(answer.lines.size(), audit.text)) return;
  // Reached only when the audit reply passed, so a rewrite refused earlier leaves neither its
  // lines nor a note in the run.
  answer = std::move(rewrite);
  for (const auto& line : answer.lines) {
    // The first line shown beside its original supplies the note for the answer; a note already
    // set is kept.
    if (!line.reason.empty() && !line.rewrites.empty() && !run.answer.unchecked_note)
      run.answer.unchecked_note = line.reason;
  }
}

}  // namespace corvalune::discover
