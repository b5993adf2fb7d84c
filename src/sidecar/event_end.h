#pragma once
// The common end of every capture-service event, after the state lock is released: store what the
// event produced, finish a recording that has just stopped, end an import, and publish the state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace corvalune::base {
class NamedThread;
}
namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::sidecar {

struct Services;

inline constexpr std::string_view kRecordingSavedEvent = "corvalune://recording-saved";

// finish_event (declared with the dispatcher's hand-off in sidecar/event_outcome.h) runs these steps in
// order:
//   1. the live row or final transcript into the store (a row refused while capture goes on only shows
//      the error, which the next stored row clears; a refused final transcript after a stop is reported
//      and closes the recording with what the store holds);
//   2. a recording that stopped: finished in the store, announced as saved when the store closed it;
//   3. the import's transcript and outcome;
//   4. a saved recording's live transcript cleared from the state;
//   5. the state published.

// Finishes the recording in progress, with the recordings that meeting splits closed during the
// listening session, and announces them: the page hears that the recording in progress was saved, the
// followers (summaries, calendars, workflows) hear of every saved recording. Returns the recording that
// was in progress.
std::optional<std::int64_t> finish_and_announce(Services& services, store::StoreHandle& store);

// A recording whose end the store could not write at its Stop (a full disk) stays open; this thread looks
// every `period` and finishes it, at the Stop's moment, as soon as the store takes the write, and
// announces it as finish_and_announce does. Without it the end would wait for the next recording or the
// exit, and a kill before then would leave the recording to end at its last stored row.
std::unique_ptr<base::NamedThread> start_unwritten_end_watch(Services& services, std::chrono::milliseconds period);

}  // namespace corvalune::sidecar
