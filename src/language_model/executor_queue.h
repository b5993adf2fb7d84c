#pragma once
// The Ollama job queue: interactive and background jobs wait in two first-in first-out queues, at most 32
// together (the running job is not counted). While both hold jobs, three interactive jobs run for every
// background job.

#include <cstddef>
#include <deque>

#include "base/result.h"
#include "language_model/jobs.h"

namespace corvalune::language_model {

inline constexpr std::size_t kQueueLimit = 32;

struct ExecutorQueue {
  std::deque<ModelJob> interactive;
  std::deque<ModelJob> background;
  unsigned streak = 0;  // interactive jobs taken in a row
  bool stopping = false;

  std::size_t waiting() const { return interactive.size() + background.size(); }
  // Drops every generation whose request was cancelled.
  void prune_cancelled();
  // Adds `job` unless it is a duplicate or cancelled (then it is dropped and the add succeeds); refuses it
  // when the queue is full.
  Result<void> add(ModelJob job, bool interactive_job);
  // The next job to run, or none when both queues are empty.
  std::optional<ModelJob> take();
};

}  // namespace corvalune::language_model
