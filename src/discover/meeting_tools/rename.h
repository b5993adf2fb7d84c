#pragma once
// Renaming a person of a saved recording: in the summary's free text (whole words, outside citations,
// saved as a summary edit) or as a meeting-side speaker label of the transcript, and the proposal that
// says which labels a name can mean.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover::meeting_tools {

inline constexpr std::string_view kNameNotInSummary =
    "That exact name is not in the current summary. Your summary is unchanged.";

struct RenameRequest {
  std::string from;
  std::string to;
  std::vector<std::string> speakers;  // byte order, no duplicates
  bool summary_available = false;
  bool operator==(const RenameRequest&) const = default;

  // {"from", "to", "speakers", "summary_available"}.
  nlohmann::ordered_json to_value() const;
  // All four members, each of its type.
  static Result<RenameRequest> from_value(const nlohmann::json& value);
};

// Saves the summary with `from` replaced by `to` against `expected_revision`.
Result<RenameRequest> rename_in_summary(store::StoreHandle& store, std::int64_t recording,
                                        std::string_view expected_revision, std::string_view from, std::string_view to);

// The meeting-side labels `from` can mean (a label or its display name, ignoring case) and whether the
// summary holds `from`.
Result<RenameRequest> rename_candidates(store::StoreHandle& store, std::int64_t recording, std::string_view from,
                                        std::string_view to);

}  // namespace corvalune::discover::meeting_tools
