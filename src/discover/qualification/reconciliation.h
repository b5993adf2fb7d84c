#pragma once
// Reconciling competing values of a single-fact branch across recordings: whether time and an explicit
// revision change which evidence stands for the requested fact, whether the values stand per recording,
// or whether the recordings really disagree. A later passage replaces an earlier value only when the
// revision check finds literal words that state the change; recency, repetition or other wording never
// do. Runs on the research run's worker thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/verification_state.h"

namespace corvalune::discover {

struct RunContext;

// Nothing (the branch stays as qualification left it), an outcome, or the store's error from the
// recording note.
Result<std::optional<ReconciliationOutcome>> reconcile_competing_states(RunContext& run, std::uint64_t branch,
                                                                        std::span<const std::string> candidates,
                                                                        std::span<const std::string> selected);

// The later keys (at most three new recordings, later than every earlier passage) whose passage
// explicitly revises the earlier passages, as the revision check and its literal tests accept them.
std::vector<std::string> verify_revision_pair(RunContext& run, std::span<const std::string> earlier,
                                              std::span<const std::string> later, bool allow_equal_time);
// Older candidates of other recordings that the selected evidence explicitly revises (at most three
// examined); they are added to the branch's superseded set.
std::vector<std::string> find_superseded_candidates(RunContext& run, std::uint64_t branch,
                                                    std::span<const std::string> selected,
                                                    std::span<const std::string> candidates);
// The supersession words lie within a replacing passage of another recording than the replaced ones.
bool supersession_quote_supported(RunContext& run, std::span<const std::string> selected,
                                  std::span<const std::string> chosen, std::string_view quote);

// Every key of `keys` is in `other` (true for none).
bool all_keys_in(std::span<const std::string> keys, std::span<const std::string> other);
// `key` is selected and not chosen.
bool key_dropped_from_selection(std::string_view key, std::span<const std::string> selected,
                                std::span<const std::string> chosen);

}  // namespace corvalune::discover
