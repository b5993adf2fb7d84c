#pragma once
// Reading ahead on a thread of its own: a producer fills a short queue while the consumer works on
// what was read before, so reading a history file and writing the store overlap. The producer runs
// only on the read-ahead thread and the consumer's work only on its own thread, so each side keeps
// its SQLite connection to itself.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread.h"

namespace corvalune::store::transfer {

template <class T>
class ReadAhead {
 public:
  // Gives the next item, none at the end, or the failure that ends the reading.
  using Producer = std::function<Result<std::optional<T>>()>;

  // Starts reading at once; at most `depth` items wait for the consumer.
  ReadAhead(std::string thread_name, std::size_t depth, Producer produce)
      : depth_(depth < 1 ? 1 : depth),
        produce_(std::move(produce)),
        thread_(std::move(thread_name), [this](std::stop_token) { run(); }) {}

  // Stops the producer at its next item and waits for it.
  ~ReadAhead() {
    base::ignore_failure(queue_.with_locked([](Queue& queue) { queue.abandoned = true; }),
                         "the producer's lock fails only when the producer failed, and it stops then");
    queue_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next item in the producer's order; none once everything was taken. A failure comes in its
  // place in that order, after the items read before it.
  Result<std::optional<T>> next() {
    auto taken = queue_.wait(
        [](const Queue& queue) { return !queue.items.empty() || queue.finished; },
        [](Queue& queue) -> Result<std::optional<T>> {
          if (!queue.items.empty()) {
            std::optional<T> item(std::move(queue.items.front()));
            queue.items.pop_front();
            return item;
          }
          if (queue.failure) return fail(*queue.failure);
          return std::optional<T>();
        });
    queue_.notify_all();
    if (!taken) return fail(taken.error());
    return std::move(*taken);
  }

 private:
  struct Queue {
    std::deque<T> items;
    bool finished = false;  // nothing more comes: the end, or a failure
    std::optional<std::string> failure;
    bool abandoned = false;  // the consumer takes nothing more
  };

  void run() {
    for (;;) {
      auto item = produce_();
      auto delivered = queue_.wait(
          [this](const Queue& queue) { return queue.items.size() < depth_ || queue.abandoned; },
          [&](Queue& queue) {
            if (queue.abandoned) return false;
            if (!item) {
              queue.failure = item.error();
              queue.finished = true;
            } else if (!*item) {
              queue.finished = true;
            } else {
              queue.items.push_back(std::move(**item));
            }
            return !queue.finished;
          });
      queue_.notify_all();
      if (!delivered || !*delivered) return;
    }
  }

  const std::size_t depth_;
  Producer produce_;
  base::Guarded<Queue> queue_;
  base::NamedThread thread_;  // last: starts once everything it uses exists, joined first
};

}  // namespace corvalune::store::transfer
