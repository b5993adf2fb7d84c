#pragma once
// The reply records of the controller's three stages ("controller", "controller-route",
// "controller-target") with their readers, and the small checks that action validation, route repair
// and target choice share: branch ids, content-word counts, the ending-tolerant anchor match, the
// repetition test, the anchor reference text, the card index and the target card search.
//
// The readers forgive value types (a one-element array for a text, null for a list) but not shape: a key
// given twice, text after the value, a list member of the wrong kind, and unknown keys of the target
// records fail the read.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/controller_state.h"
#include "discover/run/evidence.h"
#include "discover/words/dialogue_words.h"

namespace corvalune::discover {

struct RunContext;

struct ControllerChoiceReply {
  std::vector<std::string> recordings;
  bool operator==(const ControllerChoiceReply&) const = default;
};

struct ControllerReply {
  std::string action, branch, missing, query, prompt;
  std::vector<std::string> anchors, recordings;
  std::vector<ControllerChoiceReply> choices;
  bool operator==(const ControllerReply&) const = default;
};

struct ControllerRouteReply {
  std::vector<std::string> query_terms;
  std::string query;
  std::vector<std::string> anchors, recordings;
  bool operator==(const ControllerRouteReply&) const = default;
};

struct ControllerTargetDecisionReply {
  std::string id;
  ReplyWord<kTargetActionWords> action;
  ReplyWord<kTargetRelationshipWords> relationship;
  bool operator==(const ControllerTargetDecisionReply&) const = default;
};

struct ControllerTargetReply {
  std::vector<ControllerTargetDecisionReply> decisions;
  bool operator==(const ControllerTargetReply&) const = default;
};

// Each reads one JSON value (an object, or an array of the fields in order) with only white space after.
Result<ControllerReply> read_controller_reply(std::string_view text);
Result<ControllerRouteReply> read_route_reply(std::string_view text);
Result<ControllerTargetReply> read_target_reply(std::string_view text);

// "B2", " b+2 " → index 1; none for B, B0, B-1, 2, B2x or an overflowing number.
std::optional<std::uint64_t> parse_branch_id(std::string_view text);
// The question-content words of a text, each occurrence kept.
std::vector<std::string> content_words(std::string_view text);
// How many of `words` equal none of `others` (byte for byte).
std::size_t count_words_outside(std::span<const std::string> words, std::span<const std::string> others);
// The anchor's tokens in a row in the query, a token of 6+ characters also matching a longer or shorter
// form of it (at most 4 characters apart, one a prefix of the other).
bool matches_anchor_with_endings(std::string_view query, std::string_view anchor);
// Some text has exactly this word normal form.
bool any_text_with_word_form(std::span<const std::string> texts, std::string_view form);
// The (resolved) question, the branches' labels, queries and accepted passages' rows, then the rows of
// the passages of `keys`, separated by single spaces.
std::string anchor_reference_text(const RunContext& run, std::span<const std::string> keys);
std::set<std::int64_t> passage_recording_ids(std::span<const EvidenceEntry* const> passages);
bool all_recordings_in(std::span<const std::int64_t> ids, const std::set<std::int64_t>& set);
// White space collapsed, cut to 160 characters with an ellipsis.
std::string missing_fact_text(std::string_view text);
// Card id with ASCII letters upper-cased → card (a later card with the same key wins).
std::map<std::string, const ControllerCard*> cards_by_upper_id(std::span<const ControllerCard> cards);
std::map<std::string, std::string> index_by_upper_text(std::span<const std::string> texts);
std::vector<std::string> recording_id_texts(std::span<const std::int64_t> ids);
// The UTC date "YYYY-MM-DD" of Unix seconds (days by floor division).
std::string utc_date_text(std::int64_t seconds);
std::string_view clarify_absent_recording_error();
// The card text's content words: title, summary, voices and invited names.
std::vector<std::string> card_words(const ControllerCard& card);
// The first card outside both sets that has no retrieved keys or whose words hold one of `terms`.
const ControllerCard* find_target_card(std::span<const ControllerCard> cards,
                                       const std::set<std::int64_t>& excluded_a,
                                       const std::set<std::int64_t>& excluded_b,
                                       std::span<const std::string> terms);

}  // namespace corvalune::discover
