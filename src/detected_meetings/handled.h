#pragma once
// What the detected-meeting flow remembers and says: the detections already answered (a ring of the
// last 256) and the title given to the recording before or while it runs. The message shown when
// listening could not start is in start_refusal.h.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::detected_meetings {

inline constexpr std::size_t kHandledRingSize = 256;

// Each part under its own lock; taken in the order ring, snoozes. A snooze holds the detection back until
// its time (milliseconds since the epoch).
struct HandledDetections {
  base::Guarded<std::deque<std::string>> ring;
  base::Guarded<std::map<std::string, std::uint64_t>> snoozed_until;
};

// Remembers an answered detection once: its snooze goes.
void remember_handled(HandledDetections& detections, const std::string& identifier);

// Gives the running recording the title, or keeps it for the recording about to start; the title as
// stored, or the title or store error.
Result<std::string> queue_pending(store::StoreHandle& store, std::string_view title);

}  // namespace corvalune::detected_meetings
