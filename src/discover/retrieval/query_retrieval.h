#pragma once
// The small shared steps of retrieval: preparing a search query, the passages of several queries taken
// in turn, topping a branch up from the scope's recordings, passages of recordings nominated by name, the
// briefing passages of a chosen scope, and dropping a branch's evidence from outside its period.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/passage_drops.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover {

struct RunContext;

// The text a query is searched with: trimmed, and rewritten to its search words while transcript search
// is available (possibly empty).
std::string prepare_search_query(store::StoreHandle& store, std::string_view query);

// How each query of interleave_query_passages is searched.
struct PassageSearch {
  std::optional<std::string> similarity_text;  // also find similar wording (and bridge from it)
  std::size_t limit = 6;                       // passages per query
};

// The queries' passages taken one from each in turn and admitted, until `maximum` keys; a cancelled run
// gives an empty list.
Result<std::vector<std::string>> interleave_query_passages(RunContext& run, std::span<const std::string> queries,
                                                           const PassageSearch& search, std::size_t maximum);
// With a scope of chosen recordings, `keys` topped up to `wanted` from them.
Result<std::vector<std::string>> fill_from_scope(RunContext& run, std::vector<std::string> keys, std::size_t wanted);
// Passages of the recordings the question's and extra texts' words nominate: by entity words
// (`skip_question`), by metadata match of unspoken words (`whole_question`), else by title, summary and
// attendee; nothing for a run limited to chosen recordings.
Result<std::vector<std::string>> nominate_entity_passages(RunContext& run, std::string_view question,
                                                          std::span<const std::string> extras,
                                                          std::vector<std::string> keys, std::size_t maximum,
                                                          bool skip_question, bool whole_question);
// The briefing passages of the recordings of an about or selected scope (6 at most).
Result<std::vector<std::string>> scope_briefing_passages(RunContext& run);
// The keys whose recording started inside the branch's period; the others are dropped. When a bounded
// period kept none, the branch's scope notice says so.
Result<std::vector<std::string>> enforce_branch_timeframe(RunContext& run, std::uint64_t branch,
                                                          std::vector<std::string> keys, const DropPassage& drop);

}  // namespace corvalune::discover
