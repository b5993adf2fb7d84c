#pragma once
// Before a briefing over several meetings is written, the model groups its findings into a few threads
// (one piece of work, decision or problem followed across meetings) so the answer is organised by thread
// rather than by meeting. The host reads the reply strictly: unknown or repeated finding ids are skipped,
// at most six threads stay, findings no thread took form a last unnamed thread.

#include <span>

#include "discover/run/exhaustive_state.h"

namespace corvalune::discover {

struct RunContext;

// Replaces the run's briefing threads with the reply's (none when fewer than two threads survive); a
// failed call or an unreadable reply leaves them as they were. Prints counts only.
void reduce_threads(RunContext& run, std::span<const MemberRow> findings);

}  // namespace corvalune::discover
