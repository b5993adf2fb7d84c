#pragma once
// Screening retrieved passages before a branch's qualification reads them. Passages found by wording
// similarity (not by the question's own words) must be judged worth reading: one alone by a one-word
// screen, two or more at once by the batch screen, which judges a whole packet in one model call. A
// recording-level branch ("which meetings covered X") also has recordings that were only read whole
// checked for naming the question's subject. A dropped passage is recorded on the branch and forgotten
// by the run and its stored rows.
//
// Every screen fails open: a failed model call, an unreadable reply or a reply that does not judge
// exactly the passages shown drops nothing.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

// The reply of the recording-subject screen: the named subject copied from the question and from the
// recording (each empty when missing).
struct RecordingSubjectReply {
  std::string question_subject;
  std::string recording_subject;
  bool operator==(const RecordingSubjectReply&) const = default;
  static Result<RecordingSubjectReply> deserialize(std::string_view reply);
};

// "ordinary" or "exhaustive".
enum class ScreeningMode : std::uint8_t { ordinary, exhaustive };

// The keys of `packet` the "screen-batch" stage judged "NO". Nothing for a packet of fewer than two keys
// or a cancelled run (no model call), and for any reply that is not a complete, exact verdict over the
// packet. The only error is writing the roster ("serialize screening roster: …").
Result<std::set<std::string>> screen_batch(RunContext& run, std::span<const std::string> packet,
                                           std::string_view looking_for,
                                           const std::optional<std::string>& what_counts, ScreeningMode mode);

// Removes the key's passage from the run and deletes its research_evidence row. Forgetting a key the run
// does not hold, or whose row is gone, is no error.
Result<void> forget_evidence(RunContext& run, std::string_view key);

// The branch's candidate keys that survive the recording-subject check (recording-level branches with
// coverage all) and the similarity screen, in input order with repeats kept. Errors: the recording note's,
// forgetting a passage's and the batch screen's.
Result<std::vector<std::string>> screen_passages(RunContext& run, std::uint64_t branch,
                                                 std::vector<std::string> candidates, std::string_view looking_for,
                                                 const std::optional<std::string>& requirement);

}  // namespace corvalune::discover
