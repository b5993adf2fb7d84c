#pragma once
// Qualifying one branch of a research run after a retrieval step: what the candidate passages establish
// for it (supported, partial, missing or conflicting), which evidence keys it keeps and why. Recording-
// level and list branches go to their own procedures; an ordinary branch is judged by the "qualify"
// stage, competing values are handed to the independent state review, every dropped candidate is
// recorded, the survivors go to the answer-span review, and the branch is saved.
//
// Model trouble never fails qualification: two failed attempts leave the branch partial with all its
// candidates, so the controller can still act on it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

// What qualification asks of the retrieval and answer-writing steps that own it.
struct QualificationHooks {
  // The search-term text of a branch query (empty when the query holds no search term). Unset: the
  // trimmed query, as while the store's own search is not ready.
  std::function<std::string(RunContext&, std::string_view query)> prepare_search_query;
  // Takes the branch's pending multi-recording briefing entry, when it has one, and maps it: the
  // branch's evidence keys or an error. None when the branch has no pending entry (or unset).
  std::function<std::optional<Result<std::vector<std::string>>>(RunContext&, std::uint64_t branch)> briefing;
};

// `keys` are the candidate evidence keys, in order. Errors of the called procedures (recording subject,
// recording coverage, list answers, the metadata note, reconciliation, the answer-span review, the save)
// are returned unchanged; the branch is then not saved by this call.
Result<void> qualify_branch(RunContext& run, std::uint64_t branch, std::span<const std::string> keys,
                            const QualificationHooks& hooks = {});

}  // namespace corvalune::discover
