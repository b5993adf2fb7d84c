/*
 * Decides whether phrases, quotations and speaker names match, and from that whether a branch has
 * a checked answer. The lower layer compares normalized text or token lists. Above it, recording
 * profiles read from the store supply the speakers and participants from which quotation_speaker
 * derives one name. speaker_binding_holds compares that name with the branch's anchor, preferring
 * an already cached decision. branch_checked_answer_span then picks a span that passes the
 * binding, and checked_span_confirmed asks for a supporting relation that quotes the same span.
 * MatchingRun is taken by const reference throughout, so its caches are read here and not filled.
 */
#include "discover/run/text_matching.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <unicode/uchar.h>

#include "base/json.h"
#include "base/text.h"
#include "discover/run/run_texts.h"
#include "discover/run/switches.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/words/words.h"
#include "store/search_words.h"
#include "store/speaker_label.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

// Counted in Unicode scalars after white space is collapsed, not in bytes, so a Cyrillic phrase
// has the same limit as a Latin one.
constexpr std::size_t kMostPhraseCharacters = 180;
constexpr std::size_t kMostAnchorTokens = 6;

bool contains_run(const std::vector<std::string>& longer, const std::vector<std::string>& shorter) {
  // An empty sequence would be found at the start of any non-empty one, so it is refused here. The
  // match must be contiguous: "b c" lies in "a b c", but "a c" does not.
  if (shorter.empty() || shorter.size() > longer.size()) return false;
  return std::search(longer.begin(), longer.end(), shorter.begin(), shorter.end()) != longer.end();
}

bool is_alphanumeric(char32_t c) {
  return store::is_word_character(static_cast<std::int32_t>(c));
}
// True for everything except a caseless letter, punctuation included; phrase_boundary_ok rules out
// non-word characters before calling it.
bool is_cased_or_digit(char32_t c) {
  return !is_caseless_letter(c);
}

// The result points into the run's map, so it is valid only while that entry stays there; null
// means the key is unknown.
const MatchingPassage* passage_of(const MatchingRun& run, const std::string& key) {
  auto it = run.passages.find(key);
  return it == run.passages.end() ? nullptr : &it->second;
}

}  // namespace

bool same_normalized_text(std::string_view a, std::string_view b) {
  const auto na = normalize_text(a);
  // Two texts that both normalize to nothing are not treated as the same, so a blank quote cannot
  // confirm a blank span.
  return !na.empty() && na == normalize_text(b);
}

// The needle comes first. This is a substring test on normalized text, so a needle can match
// inside a longer word; use token_runs_overlap where whole words matter.
bool normalized_contains(std::string_view needle, std::string_view haystack) {
  const auto n = normalize_text(needle);
  return !n.empty() && normalize_text(haystack).find(n) != std::string::npos;
}

std::string token_key(std::string_view text) {
  return word_normal_form(text);
}

// The shorter token list must occur whole and in order in the longer one: "team north" overlaps
// "sales team north", but "sales north" does not. With equal lengths the lists must be identical.
bool token_runs_overlap(std::string_view a, std::string_view b) {
  const auto ta = word_tokens(a);
  const auto tb = word_tokens(b);
  if (ta.empty() || tb.empty()) return false;
  return ta.size() >= tb.size() ? contains_run(ta, tb) : contains_run(tb, ta);
}

// Without phrases the text is only trimmed and its inner white space stays. Otherwise white space
// is collapsed, and once a phrase has matched the result is in normalized form; a text in which
// nothing matched keeps its spelling.
std::string remove_phrases(std::string_view text, std::span<const std::string> phrases) {
  if (phrases.empty()) return std::string(base::trim(text));
  std::string current = base::collapse_white_space(text);
  for (const auto& phrase : phrases) {
    const std::string needle = normalize_text(phrase);
    if (needle.empty()) continue;
    std::string lowered = normalize_text(current);
    bool matched = false;
    // Searches from the start again after each removal because joining the two sides can form a
    // new occurrence. With the phrase "a b", the text "a a b b" first becomes "a b", which is then
    // removed as well.
    for (auto at = lowered.find(needle); at != std::string::npos; at = lowered.find(needle)) {
      matched = true;
      // A space takes the phrase's place so that its neighbours do not fuse into one word; the
      // collapse that follows removes any doubled space.
      lowered.replace(at, needle.size(), 1, ' ');
      lowered = base::collapse_white_space(lowered);
    }
    if (matched) current = std::move(lowered);
  }
  return std::string(base::trim(current));
}

std::string passage_text_without_terms(std::span<const MatchingPassage> passages,
                                       std::span<const std::string> phrases) {
  std::string out;
  for (const auto& passage : passages) {
    for (const auto& utterance : passage.utterances) {
      auto text = remove_phrases(utterance.text, phrases);
      // An utterance made up entirely of removed phrases adds neither text nor an empty line.
      if (text.empty()) continue;
      if (!out.empty()) out += '\n';
      out += text;
    }
  }
  return out;
}

// True for letters without case forms, such as Chinese characters. The letter "a" fails because
// its upper case differs, and "7" fails because it is not alphabetic.
bool is_caseless_letter(char32_t scalar) {
  const auto c = static_cast<UChar32>(scalar);
  return u_isalpha(c) && u_tolower(c) == c && u_toupper(c) == c;
}

// Says whether a phrase may begin or end between two neighbouring characters. The edge of the text
// or a non-word character on either side is enough. Two caseless letters may also touch, since
// such scripts can be written without spaces.
bool phrase_boundary_ok(std::optional<char32_t> outside, char32_t inside) {
  if (!outside) return true;
  if (!is_alphanumeric(*outside) || !is_alphanumeric(inside)) return true;
  if (is_caseless_letter(*outside) && is_caseless_letter(inside)) return true;
  // Both characters are word characters by now and at least one is cased or a digit, so the
  // boundary is refused: a Latin letter directly beside a Chinese one does not end a phrase.
  return !(is_cased_or_digit(*outside) || is_cased_or_digit(inside));
}

// Returns the phrase with its white space collapsed, not the spelling found in the text.
// Whole-token matching is tried first, and the exact search below serves phrases that the
// tokenizer does not separate from their surroundings.
std::optional<std::string> find_phrase_in_text(std::string_view text, std::string_view phrase) {
  const std::string collapsed = base::collapse_white_space(phrase);
  if (collapsed.empty() || base::scalar_count(collapsed) > kMostPhraseCharacters) return std::nullopt;
  const auto phrase_tokens = word_tokens(collapsed);
  const auto text_tokens = word_tokens(text);
  // Also ends the search for a phrase with more tokens than the text, before the exact search is
  // reached.
  if (phrase_tokens.empty() || phrase_tokens.size() > text_tokens.size()) return std::nullopt;
  if (contains_run(text_tokens, phrase_tokens)) return collapsed;
  // Scripts without spaces between words: an exact occurrence bounded by non-word characters.
  const auto at = text.find(collapsed);
  if (at == std::string_view::npos) return std::nullopt;
  const std::u32string scalars = base::decode_utf8(collapsed);
  // A phrase without any caseless letter is decided by its tokens alone; otherwise "art" could be
  // accepted inside "party" if only its presence were tested.
  if (std::none_of(scalars.begin(), scalars.end(), is_caseless_letter)) return std::nullopt;
  // The position is a byte offset, so both sides are decoded to get whole characters as neighbours
  // rather than single UTF-8 bytes.
  const std::u32string before = base::decode_utf8(text.substr(0, at));
  const std::u32string after = base::decode_utf8(text.substr(at + collapsed.size()));
  const std::optional<char32_t> left = before.empty() ? std::nullopt : std::optional(before.back());
  const std::optional<char32_t> right = after.empty() ? std::nullopt : std::optional(after.front());
  if (phrase_boundary_ok(left, scalars.front()) && phrase_boundary_ok(right, scalars.back()))
    return collapsed;
  return std::nullopt;
}

std::optional<std::string> subject_anchor_from_question(std::string_view question, std::string_view phrase,
                                                        std::optional<std::string_view> excluded) {
  auto found = find_phrase_in_text(question, phrase);
  if (!found) return std::nullopt;
  const auto tokens = word_tokens(*found);
  if (tokens.empty() || tokens.size() > kMostAnchorTokens) return std::nullopt;
  // The exclusion applies to one-token phrases alone: the excluded word by itself is refused, but
  // a longer phrase containing it can still be an anchor.
  if (tokens.size() == 1 && excluded &&
      base::equals_ignoring_ascii_case(tokens.front(), base::trim(*excluded)))
    return std::nullopt;
  return found;
}

bool question_contains_anchor(const MatchingRun& run, std::optional<std::string_view> excluded,
                              std::string_view phrase) {
  // A resolved question replaces the original completely; a phrase found only in the original
  // wording does not count.
  const std::string& question = run.resolved_question ? *run.resolved_question : run.question;
  return subject_anchor_from_question(question, phrase, excluded).has_value();
}

// Has three outcomes: an error when the store fails, an empty optional when no session has this
// id, and otherwise a profile. Callers must test both levels before using it.
Result<std::optional<RecordingProfile>> read_recording_profile(store::StoreHandle& store,
                                                               std::int64_t recording_id) {
  auto db = store.connection();
  if (!db) return std::unexpected(std::move(db.error()));  // the poisoned-lock text
  const auto failed = [](const std::string& error) {
    return fail(uncoded, std::string(kReadRecordingFactsPrefix) + error);
  };
  // Speakers arrive as one string joined by the unit separator, character 31, which the loop below
  // splits on. The coalesce matters because group_concat over no rows is null, while that column
  // is read as required text.
  auto statement = (*db)->prepare(
      "SELECT s.title, s.started_at, s.calendar_participants,"
      " coalesce((SELECT group_concat(speaker, char(31)) FROM (SELECT DISTINCT speaker FROM utterances"
      "   WHERE session_id = s.id AND speaker IS NOT NULL AND trim(speaker) <> '' ORDER BY speaker)), ''),"
      " s.origin FROM sessions s WHERE s.id = ?1");
  if (!statement) return failed(statement.error().text());
  if (auto bound = statement->bind(1, recording_id); !bound) return failed(bound.error().text());
  auto row = statement->step();
  if (!row) return failed(row.error().text());
  if (!*row) return std::optional<RecordingProfile>();
  RecordingProfile profile;
  auto title = statement->column_strict_optional_text(0);
  auto started = statement->column_strict_int64(1);
  auto participants = statement->column_strict_optional_text(2);
  auto speakers = statement->column_strict_text(3);
  auto origin = statement->column_strict_optional_text(4);
  if (!title) return failed(title.error().text());
  if (!started) return failed(started.error().text());
  if (!participants) return failed(participants.error().text());
  if (!speakers) return failed(speakers.error().text());
  if (!origin) return failed(origin.error().text());
  profile.title = *title;
  profile.started_at = *started;
  profile.origin = *origin;
  if (*participants) {
    // Text that is not a JSON array of strings leaves the participant list empty instead of
    // failing the read; a single non-string element discards the whole list.
    auto list = base::json::parse(**participants);
    if (list && list->is_array() &&
        std::all_of(list->begin(), list->end(), [](const nlohmann::json& v) { return v.is_string(); }))
      profile.calendar_participants = list->get<std::vector<std::string>>();
  }
  std::string_view rest = *speakers;
  // An empty string skips the loop, and otherwise the break after the last piece ends it. Two
  // names around one separator give two pieces. The view points into the speakers result, which
  // must stay alive until the loop is done.
  while (!rest.empty() || !speakers->empty()) {
    const auto cut = rest.find('\x1f');
    const std::string_view piece = rest.substr(0, cut);
    // Trimming serves the tests only; the stored name keeps its outer spaces, which is why
    // quotation_speaker trims it again.
    if (!base::is_blank(piece) && !store::is_generic_speaker_label(base::trim(piece)))
      profile.speakers.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return std::optional(std::move(profile));
}

std::vector<std::string> participant_identity_names(const RecordingProfile& profile,
                                                    const std::optional<std::string>& asker) {
  std::vector<std::string> names;
  for (const auto& entry : profile.calendar_participants) {
    std::string_view name = entry;
    // Keeps the part before the spaced middle dot, and does so before the test for "@", so an
    // address after the dot does not cost the entry its name.
    if (const auto dot = name.find(" \u00b7 "); dot != std::string_view::npos) name = name.substr(0, dot);
    name = base::trim(name);
    if (name.empty() || name.find('@') != std::string_view::npos ||
        base::equals_ignoring_ascii_case(name, "me"))
      continue;
    // Leaves out the asker, as "me" is left out above, so that neither can lend a name to another
    // speaker.
    if (asker && base::equals_ignoring_ascii_case(name, *asker)) continue;
    names.emplace_back(name);
  }
  return names;
}

// Checks that the separate judgements of a relation fit together. Evidence and a non-blank quote
// are required whatever the relation is, even for an unresolved one.
bool is_coherent(const ClaimEvidenceRelationView& view) {
  if (view.evidence.empty() || base::trim(view.quote).empty()) return false;
  const auto relationship = view.relationship.value();
  const bool has_claim = !base::trim(view.evidence_claim).empty();
  switch (view.relation) {
    case ClaimRelation::support:
      return supports(relationship) && view.counterfactual == Counterfactual::impossible &&
             (view.subject_alignment == SubjectAlignment::not_applicable ||
              view.subject_alignment == SubjectAlignment::same) &&
             (view.predicate_alignment == PredicateAlignment::entailed ||
              view.predicate_alignment == PredicateAlignment::same) &&
             view.value_role == ValueRole::requested_slot && has_claim;
    case ClaimRelation::refute:
      // Refuting needs the counterfactual to be possible, the reverse of support, and looks at
      // neither the alignments nor the value role.
      return relationship == Relationship::opposite && view.counterfactual == Counterfactual::possible && has_claim;
    case ClaimRelation::neutral:
      return falls_short(relationship);
    case ClaimRelation::unresolved:
      return true;
  }
  // Reached only if the relation holds a value outside the enumerators handled above.
  return false;
}

// Accepts what is_coherent accepts and, with the switch on, one further case: support for a
// confirmation or date whose counterfactual is possible. The remaining support conditions are
// repeated in full, so a change to them in is_coherent has to be considered here as well.
bool confirms_kind(const ClaimEvidenceRelationView& view, std::optional<std::string_view> kind,
                   bool relation_quote_support) {
  if (is_coherent(view)) return true;
  if (!relation_quote_support || !kind || view.relation != ClaimRelation::support) return false;
  const auto answer_kind = kAnswerKindWords.parse(*kind);
  if (answer_kind != AnswerKind::confirmation && answer_kind != AnswerKind::date) return false;
  return !view.evidence.empty() && !base::trim(view.quote).empty() && supports(view.relationship.value()) &&
         view.counterfactual == Counterfactual::possible &&
         (view.subject_alignment == SubjectAlignment::not_applicable ||
          view.subject_alignment == SubjectAlignment::same) &&
         (view.predicate_alignment == PredicateAlignment::entailed ||
          view.predicate_alignment == PredicateAlignment::same) &&
         view.value_role == ValueRole::requested_slot && !base::trim(view.evidence_claim).empty();
}

// An empty result means that no decision is stored, which differs from a stored false. The order
// of the three texts is part of the key; speaker_binding_holds passes anchor, passage key and
// token key of the quotation.
std::optional<bool> find_by_text_triple(const SpeakerDecisionCache& cache, std::string_view a,
                                        std::string_view b, std::string_view c) {
  auto it = cache.find({std::string(a), std::string(b), std::string(c)});
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

// Gives a name only if the utterances containing the quotation lead to exactly one distinct
// speaker. An unknown passage, an unreadable profile and an ambiguous quotation all give no name.
std::optional<std::string> quotation_speaker(const MatchingRun& run, const std::string& key,
                                             std::string_view quotation) {
  const MatchingPassage* passage = passage_of(run, key);
  if (!passage || !run.read_profile) return std::nullopt;
  auto profile = run.read_profile(passage->recording_id);
  if (!profile || !*profile) return std::nullopt;
  const auto participants = participant_identity_names(**profile, run.asker_name);
  std::vector<std::string> names;
  for (const auto& utterance : passage->utterances) {
    if (!normalized_contains(quotation, utterance.text) || !utterance.speaker) continue;
    const auto spoken = base::trim(*utterance.speaker);
    auto known = std::find_if(
        (*profile)->speakers.begin(), (*profile)->speakers.end(),
        [&](const std::string& s) { return base::equals_ignoring_ascii_case(base::trim(s), spoken); });
    // The label must also be among the profile's speakers, from which generic labels were already
    // dropped, so a quotation under such a label yields no name.
    if (known == (*profile)->speakers.end()) continue;
    const std::string profile_speaker(base::trim(*known));
    if (base::equals_ignoring_ascii_case(profile_speaker, "me") ||
        (run.asker_name && base::equals_ignoring_ascii_case(profile_speaker, *run.asker_name)))
      continue;
    std::vector<const std::string*> overlapping;
    for (const auto& participant : participants)
      if (token_runs_overlap(participant, profile_speaker)) overlapping.push_back(&participant);
    std::string name = profile_speaker;
    // Replaces a short label with a fuller calendar name only when one participant alone overlaps
    // it. If two participants share a first name used as the label, the label stays as it is.
    if (overlapping.size() == 1 &&
        word_tokens(*overlapping.front()).size() > word_tokens(profile_speaker).size())
      name = *overlapping.front();
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& n) { return base::equals_ignoring_ascii_case(n, name); }))
      names.push_back(std::move(name));
  }
  if (names.size() != 1) return std::nullopt;
  return names.front();
}

// Passes outright when the switch is off or the branch has no speaker anchor. Otherwise at least
// one passage must contain the quotation, and every passage that does must agree with the anchor.
bool speaker_binding_holds(const MatchingRun& run, std::uint64_t branch, std::span<const std::string> keys,
                           std::string_view quotation) {
  if (!run.switches.speaker_binding_enabled()) return true;
  const auto anchor = run.speaker_anchors.find(branch);
  if (anchor == run.speaker_anchors.end()) return true;
  if (keys.empty()) return false;
  const std::string quote_key = token_key(quotation);
  bool matched = false;
  for (const auto& key : keys) {
    const MatchingPassage* passage = passage_of(run, key);
    if (!passage) continue;
    const std::span<const MatchingPassage> one(passage, 1);
    // A passage without the quotation is skipped and counts neither way; if all are skipped,
    // matched stays false and the binding fails.
    if (!normalized_contains(quotation, passage_text_without_terms(one, {}))) continue;
    // The cached decision comes first because deriving the speaker requires reading the
    // recording's profile. A cached refusal rejects the whole binding, whatever other passages
    // say.
    if (auto cached = find_by_text_triple(run.speaker_decisions, anchor->second, key, quote_key)) {
      if (!*cached) return false;
      matched = true;
      continue;
    }
    auto speaker = quotation_speaker(run, key, quotation);
    if (!speaker || !token_runs_overlap(*speaker, anchor->second)) return false;
    matched = true;
  }
  return matched;
}

// Prefers the stored span and turns to the quotes of supporting relations only if that span is
// missing, blank or fails the speaker binding. The fallback also needs its switch, and takes the
// first quote that qualifies.
std::optional<std::string> branch_checked_answer_span(const MatchingRun& run, std::uint64_t branch,
                                                      std::span<const std::string> keys) {
  if (auto span = run.checked_answer_spans.find(branch); span != run.checked_answer_spans.end()) {
    const std::string text(base::trim(span->second));
    if (!text.empty() && speaker_binding_holds(run, branch, keys, text)) return text;
  }
  if (!run.switches.relation_quote_support_enabled()) return std::nullopt;
  auto views = run.claim_relations.find(branch);
  if (views == run.claim_relations.end()) return std::nullopt;
  for (const auto& view : views->second) {
    const std::string quote(base::trim(view.quote));
    if (view.relation != ClaimRelation::support || quote.empty()) continue;
    if (!speaker_binding_holds(run, branch, keys, quote)) continue;
    // One shared key is enough here, while checked_span_confirmed requires all the evidence to be
    // among the keys. With keys p1 and p2, evidence p1 and p3 can supply a span but cannot confirm
    // it.
    const bool names_accepted = std::any_of(
        view.evidence.begin(), view.evidence.end(),
        [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); });
    if (names_accepted) return quote;
  }
  return std::nullopt;
}

bool checked_span_confirmed(const MatchingRun& run, std::uint64_t branch, std::span<const std::string> keys) {
  const auto span = branch_checked_answer_span(run, branch, keys);
  if (!span) return false;
  auto views = run.claim_relations.find(branch);
  if (views == run.claim_relations.end()) return false;
  std::optional<std::string_view> kind;
  if (auto found = run.answer_kinds.find(branch); found != run.answer_kinds.end()) kind = found->second;
  // One and the same relation has to meet all the conditions; a match spread over two relations
  // does not confirm the span.
  return std::any_of(views->second.begin(), views->second.end(), [&](const ClaimEvidenceRelationView& view) {
    return view.relation == ClaimRelation::support &&
           confirms_kind(view, kind, run.switches.relation_quote_support_enabled()) &&
           same_normalized_text(view.quote, *span) && !view.evidence.empty() &&
           std::all_of(view.evidence.begin(), view.evidence.end(), [&](const std::string& k) {
             // The emptiness test before this check is needed because all_of is true for an empty
             // range, which would let a relation without evidence pass this step.
             return std::find(keys.begin(), keys.end(), k) != keys.end();
           });
  });
}

}  // namespace corvalune::discover
