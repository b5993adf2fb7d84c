#pragma once
// The one evidence layout of every stage prompt: one heading per recording in time order, then one line
// per utterance that starts with the evidence key the model must cite, with a short note when the
// passage was not a plain search hit.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "discover/run/evidence.h"

namespace corvalune::discover {

// Most words an utterance shows; a longer one shows a window of this many words.
inline constexpr std::size_t kShownWords = 144;

// "YYYY-MM-DD" of `unix_seconds` at `utc_offset_seconds` from UTC.
std::string local_date(std::int64_t unix_seconds, std::int32_t utc_offset_seconds);

// The passages block. `terms` are stripped from every utterance (a row left empty shows no line);
// `focus` chooses the window shown of a long utterance. Dates are local at the run's offset.
std::string render_passages(std::span<const EvidenceEntry* const> entries, std::span<const std::string> terms,
                            const std::optional<std::string>& focus, std::int32_t utc_offset_seconds);

}  // namespace corvalune::discover
