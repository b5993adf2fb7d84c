#pragma once
// Finding the candidates of a list branch. Every candidate passage is read two at a time by an extractor
// that must list each passage it looked at and copy, for each direct finding, the shortest literal quote
// (one retry). After a clean batch, passages that gave nothing are re-read by a recovery reader, and the
// batch's passages are read once more with every quote already found masked, so a finding the first
// reader skipped is still found; a batch is complete only when nothing was left unread and the masked
// reading found nothing new. Findings are cached per branch and key, so a later qualification reads only
// new passages.
//
// When the masked reading finds nothing and the batch holds exactly one finding, the residual spans are
// offered by opaque ID (the model may not write transcript words) for one more closed look.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/evidence.h"
#include "discover/run/exhaustive_state.h"
#include "discover/run/exhaustive_work.h"

namespace corvalune::discover {

struct RunContext;

// Fills work.candidates, work.last_reason, work.late_finding_keys and work.coverage_complete and writes
// the run's extraction cache. Errors: the recording note's, residual span recovery's.
Result<void> extract_exhaustive_candidates(RunContext& run, ExhaustiveWork& work);

// Every occurrence of `quote` in `text`, matched as normalised text (white space runs and letter case do
// not matter), replaced by `marker`; the rest of the text unchanged.
std::string mask_normalized(std::string_view text, std::string_view quote, std::string_view marker);

// A host-cut span of a passage offered to the model by ID.
struct SpanRosterEntry {
  std::string id, text;
  bool operator==(const SpanRosterEntry&) const = default;
};
// The passages' utterances cut into sentences and windows of at most 32 words (windows of 32 advance by
// 24), duplicates (same words ignoring case) and empty windows skipped, at most 12, numbered S1 ….
std::vector<SpanRosterEntry> overview_span_roster(std::span<const EvidencePassage* const> passages);

struct ResidualSpanFindings {
  std::vector<ExhaustiveCandidate> findings;
  std::optional<std::string> reason;
};
// The closed look at the residual spans of the roster's passages (the one finding's own span left out):
// none when a batch got no valid reply twice, else the MEMBER spans as findings.
Result<std::optional<ResidualSpanFindings>> recover_residual_spans(
    RunContext& run, std::span<const std::string> roster, const ExhaustiveCandidate& finding, std::string_view label,
    std::string_view requirement, std::string_view hint, std::string_view metadata_note);

}  // namespace corvalune::discover
