#pragma once
// The order of the Ollama job channel: interactive and background jobs wait in two first-in first-out
// queues, at most the channel's capacity (32) together (the running job is not counted). While both hold
// jobs, three interactive jobs run for every background job. A duplicate of a waiting pull or preload is
// dropped, and a generation cancelled while it waits never runs.

#include <cstddef>
#include <deque>
#include <optional>

#include "base/channel.h"
#include "language_model/jobs.h"

namespace corvalune::language_model {

inline constexpr std::size_t kQueueLimit = 32;

// A job with the queue it waits in.
struct QueuedJob {
  ModelJob job;
  bool interactive = false;
};

class ExecutorOrder {
 public:
  // Adds `queued` unless it is a duplicate or cancelled (then it is dropped and the add succeeds); false
  // when `capacity` jobs wait already.
  bool push(QueuedJob& queued, std::size_t capacity);
  // The next job to run, or none when both queues are empty (cancelled generations are dropped first).
  std::optional<QueuedJob> pop();
  bool empty() const { return size() == 0; }
  std::size_t size() const { return interactive_.size() + background_.size(); }
  // Every waiting job, interactive ones first.
  std::deque<ModelJob> take_all();

 private:
  // Drops every generation whose request was cancelled.
  void prune_cancelled();

  std::deque<ModelJob> interactive_;
  std::deque<ModelJob> background_;
  unsigned streak_ = 0;  // interactive jobs taken in a row while a background job waited
};

using ExecutorChannel = base::Channel<QueuedJob, ExecutorOrder>;

}  // namespace corvalune::language_model
