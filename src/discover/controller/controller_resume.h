#pragma once
// Continuing an exhausted research run from what its first attempt saved. The run's branches with their
// frozen contracts, the accepted evidence, the evidence passages and the controller's steps are read back
// and replace the run context's state; nothing accepted before is trusted for having been accepted:
// every saved quotation must still be part of the stored transcript, a saved disagreement must still be
// an independently verified one across two recordings, and a saved answer span must still be confirmed
// by a claim relation. What no longer holds is downgraded with its reason or verified again.

#include <string_view>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

inline constexpr std::string_view kNoSavedPlan = "The exhausted run has no saved evidence plan to continue.";
inline constexpr std::string_view kEvidenceGone =
    "Previously accepted evidence is no longer present in the transcript.";
inline constexpr std::string_view kDisagreementUnverified =
    "The saved disagreement needs independent conflict verification before it can answer.";
inline constexpr std::string_view kAtomicUnverified =
    "The saved atomic evidence needs final verification before it can answer.";
inline constexpr std::string_view kQuotationUnresolved =
    "The saved atomic quotation no longer resolves to one canonical passage.";
inline constexpr std::string_view kQuotationNotEstablished = "The saved quotation does not establish the frozen claim.";
inline constexpr std::string_view kRelationNotRevalidated =
    "The saved quotation's atomic relation could not be revalidated.";
// The need of the step a controller saves when it repeated an invalid action after its validation error.
inline constexpr std::string_view kRepeatedInvalidNeed =
    "the controller repeated the same invalid action after receiving its validation error";

// Rebuilds the run context of a continued run from the store and re-checks it; on success the context is
// ready for the controller. A reader's failure or a run without saved branches changes nothing.
Result<void> resume_controller(RunContext& run);

}  // namespace corvalune::discover
