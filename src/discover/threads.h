#pragma once
// Discover threads: a first question and its follow-ups (runs linked by parent_run_id), and the meeting
// conversations (a recording's meeting chat turns with the Discover chain asked about exactly that
// recording). How threads are found, listed, walked and resolved for deletion; the deletion itself is
// the command's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover {

struct RunView;

// One entry of the thread rail.
struct ThreadSummary {
  std::int64_t root_id = 0;  // root run id, or minus the recording id of a meeting conversation
  std::int64_t newest_run_id = 0;
  std::string question;
  std::int64_t last_discovered_at = 0;
  std::uint64_t runs = 0;
  std::string last_state;
  std::optional<std::int64_t> meeting_session_id;
  bool operator==(const ThreadSummary&) const = default;
};

// Views of one thread walked up from a run: at most this many.
inline constexpr std::size_t kThreadViewLimit = 20;

Result<std::vector<ThreadSummary>> list_threads(store::StoreHandle& store);
// The list as the commands answer it: a JSON array, keys in the summary's order.
std::string threads_json(const std::vector<ThreadSummary>& threads);

// Every run (of any origin) whose root is `root_id`, ascending; empty when it is not a root.
Result<std::vector<std::int64_t>> thread_member_run_ids(store::StoreHandle& store, std::int64_t root_id);
// The smallest id of the run's chain of parents.
Result<std::int64_t> thread_root_a(store::StoreHandle& store, std::int64_t run_id);
// The newest chat run of the chain asked about exactly this recording, or none.
Result<std::optional<std::int64_t>> meeting_conversation_newest_run(store::StoreHandle& store,
                                                                    std::int64_t recording_id);
// The runs of a thread named by its root id, or by minus a recording id for a meeting conversation.
Result<std::vector<std::int64_t>> resolve_thread_runs(store::StoreHandle& store, std::int64_t thread_id);
// The run and the runs it follows, oldest first, at most kThreadViewLimit.
Result<std::vector<RunView>> thread_views_up_to(store::StoreHandle& store, std::int64_t run_id);

}  // namespace corvalune::discover
