#pragma once
// The comparisons every Discover stage makes between model output and stored transcript text: the same
// normalised text, containment, word tokens (the store's one word segmenter, through words.h), phrases
// in a question, generic speaker labels, who said a quotation, and whether a claim relation's factors
// agree with its verdict.
//
// The run-dependent helpers take a MatchingRun: the slice of a run's in-memory state they read, so they
// stay pure functions of their arguments (the run context fills one).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "discover/run/branch_evidence.h"
#include "discover/run/switches.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover {

// Normalised (white space collapsed, trimmed, full lower case) a is non-empty and equals normalised b.
bool same_normalized_text(std::string_view a, std::string_view b);
// Normalised needle is non-empty and a byte substring of normalised haystack.
bool normalized_contains(std::string_view needle, std::string_view haystack);
// The word tokens joined by single spaces.
std::string token_key(std::string_view text);
// Both have tokens and the shorter token list occurs contiguously in the longer.
bool token_runs_overlap(std::string_view a, std::string_view b);
// Every occurrence of every phrase removed (the text lower-cased once a phrase matched), trimmed.
std::string remove_phrases(std::string_view text, std::span<const std::string> phrases);

// A letter whose lower and upper case forms are the same (Chinese, Japanese, Thai, Arabic …).
bool is_caseless_letter(char32_t scalar);
bool phrase_boundary_ok(std::optional<char32_t> outside, char32_t inside);
// The phrase (white space collapsed) when it occurs in the text as a token run, or as a bounded
// substring for caseless scripts; none otherwise or when longer than 180 characters.
std::optional<std::string> find_phrase_in_text(std::string_view text, std::string_view phrase);
// The found phrase when it has 1 to 6 tokens and is not the one excluded word.
std::optional<std::string> subject_anchor_from_question(std::string_view question, std::string_view phrase,
                                                        std::optional<std::string_view> excluded);

struct RecordingProfile {
  std::optional<std::string> title;
  std::int64_t started_at = 0;
  std::vector<std::string> calendar_participants;
  std::vector<std::string> speakers;  // distinct named speakers, ascending, as stored
  std::optional<std::string> origin;
};
// None when the recording does not exist.
Result<std::optional<RecordingProfile>> read_recording_profile(store::StoreHandle& store,
                                                               std::int64_t recording_id);
std::vector<std::string> participant_identity_names(const RecordingProfile& profile,
                                                    const std::optional<std::string>& asker);

// Whether the relation's factors agree with its verdict.
bool is_coherent(const ClaimEvidenceRelationView& view);
// Coherent, or (with `relation_quote_support`, the run's switch) a support view for a confirmation or a
// date whose counterfactual is "possible" but whose other factors hold.
bool confirms_kind(const ClaimEvidenceRelationView& view, std::optional<std::string_view> kind,
                   bool relation_quote_support);

// The run's speaker-binding decisions, keyed by (anchor, evidence key, token key of the quotation).
using SpeakerDecisionCache = std::map<std::tuple<std::string, std::string, std::string>, bool>;
std::optional<bool> find_by_text_triple(const SpeakerDecisionCache& cache, std::string_view a,
                                        std::string_view b, std::string_view c);

// The slice of a run's state the run-dependent helpers read.
struct MatchingUtterance {
  std::string text;
  std::optional<std::string> speaker;
};
struct MatchingPassage {
  std::int64_t recording_id = 0;
  std::vector<MatchingUtterance> utterances;
};
struct MatchingRun {
  std::string question;
  std::optional<std::string> resolved_question;
  std::optional<std::string> asker_name;
  std::unordered_map<std::string, MatchingPassage> passages;  // by evidence key
  std::unordered_map<std::uint64_t, std::string> checked_answer_spans;
  std::unordered_map<std::uint64_t, std::vector<ClaimEvidenceRelationView>> claim_relations;
  std::unordered_map<std::uint64_t, std::string> answer_kinds;
  std::unordered_map<std::uint64_t, std::string> speaker_anchors;
  SpeakerDecisionCache speaker_decisions;
  // Reads a recording's profile; an error or none counts as a missing recording.
  std::function<Result<std::optional<RecordingProfile>>(std::int64_t)> read_profile;
  // The run's switches (speaker binding and relation-quote support are read at each check).
  Switches switches;
};

// The passage's trimmed utterance texts with the phrases removed, non-empty ones joined by line feeds.
std::string passage_text_without_terms(std::span<const MatchingPassage> passages,
                                       std::span<const std::string> phrases);
bool question_contains_anchor(const MatchingRun& run, std::optional<std::string_view> excluded,
                              std::string_view phrase);
std::optional<std::string> quotation_speaker(const MatchingRun& run, const std::string& key,
                                             std::string_view quotation);
bool speaker_binding_holds(const MatchingRun& run, std::uint64_t branch, std::span<const std::string> keys,
                           std::string_view quotation);
std::optional<std::string> branch_checked_answer_span(const MatchingRun& run, std::uint64_t branch,
                                                      std::span<const std::string> keys);
bool checked_span_confirmed(const MatchingRun& run, std::uint64_t branch, std::span<const std::string> keys);

}  // namespace corvalune::discover
