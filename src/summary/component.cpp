#include "summary/component.h"

#include <chrono>

namespace corvalune::summary {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  return std::unique_ptr<Lifecycle>(new Lifecycle{.summaries = *TRY(shared.find<Summaries>())});
}

// Once transcript search has caught up with the words of every recording (checked every 10 seconds), and
// again each time it catches up after it had not, the summaries of recordings still
// without one are caught up too; and again whenever a local model becomes ready after it was not (chosen,
// downloaded or started later), so recordings that waited for a model are written then, without retrying
// them while none can answer.
Result<void> start_summary_backlog_watcher(Lifecycle& lifecycle, const base::StartContext&) {
  lifecycle.backlog_watch = std::make_unique<base::NamedThread>(
      "summary-watch",
      [&summaries = lifecycle.summaries](std::stop_token stop) {
        bool due = true;
        bool was_ready = summaries.model_ready();
        bool search_was_ready = true;
        while (base::sleep_unless_stopped(stop, std::chrono::seconds(10))) {
          const bool ready = summaries.model_ready();
          if (ready && !was_ready) due = true;
          was_ready = ready;
          // A recording saved while search was still indexing it found the backlog waiting: once search
          // has caught up again, the backlog is looked at again.
          const bool caught_up = summaries.search_ready();
          if (caught_up && !search_was_ready) due = true;
          search_was_ready = caught_up;
          if (due && caught_up) {
            summaries.start_summary_backlog();
            due = false;
          }
        }
      });
  return ok();
}

void request_summaries_stop(Lifecycle& lifecycle) {
  if (lifecycle.backlog_watch) {
    lifecycle.backlog_watch->request_stop();
    lifecycle.backlog_watch.reset();  // joins
  }
  lifecycle.summaries.request_stop();
}

void stop_summaries(Lifecycle& lifecycle) {
  lifecycle.summaries.stop();
}

}  // namespace corvalune::summary
