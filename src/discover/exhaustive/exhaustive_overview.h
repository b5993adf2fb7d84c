#pragma once
// Overview, overall-status and named-entity branches: no single quote answers them, so every candidate
// passage may contribute one point. Per passage a reviewer picks at most one span from a host-cut roster,
// an independent reviewer confirms it as a point of the requested briefing kind, the host checks that the
// span is bound to the branch's subject, and each accepted span becomes one member row of the branch.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "discover/exhaustive/exhaustive_replies.h"

namespace corvalune::discover {

struct RunContext;

// Passage outcome codes of an overview branch.
inline constexpr int kOutcomeOverviewIncomplete = 8;    // "overview judgement incomplete"
inline constexpr int kOutcomeOverviewRejected = 9;      // "overview passage judged non-substantive"

enum class RowVerdict : std::uint8_t { confirmed, rejected, invalid };
// The confirmation's verdict on a span (with its roster ID, or none for a span that came as a quote).
RowVerdict overview_row_verdict(const ExhaustiveMemberReply& reply, std::string_view span,
                                std::optional<std::string_view> span_id);

// Reviews the overview rows of the branch's passages and settles the branch in the run (not saved).
// Errors: the recording note's and the scoped read's.
Result<void> settle_overview_rows(RunContext& run, std::uint64_t branch, std::span<const std::string> keys);

}  // namespace corvalune::discover
