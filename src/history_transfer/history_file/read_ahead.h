#pragma once
// Reading ahead on a thread of its own: a producer fills a short queue while the consumer works on
// what was read before, so reading a history file and writing the store overlap. The producer runs
// only on the read-ahead thread and the consumer's work only on its own thread, so each side keeps
// its SQLite connection to itself.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/thread.h"
#include "history_transfer/history_file/transfer_error.h"

namespace corvalune::store::transfer {

template <class T>
class ReadAhead {
 public:
  // Gives the next item, none at the end, or the failure that ends the reading.
  using Producer = std::function<Result<std::optional<T>>()>;

  // Starts reading at once; at most `depth` items wait for the consumer.
  ReadAhead(std::string thread_name, std::size_t depth, Producer produce)
      : items_(depth < 1 ? 1 : depth),
        produce_(std::move(produce)),
        thread_(std::move(thread_name), [this](std::stop_token) { run(); }) {}

  // Stops the producer at its next item and waits for it.
  ~ReadAhead() {
    items_.close();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next item in the producer's order; none once everything was taken. A failure comes in its
  // place in that order, after the items read before it.
  Result<std::optional<T>> next() {
    Result<std::optional<T>> item = std::optional<T>();
    if (items_.receive(item) != Channel::Wait::item) return std::optional<T>();  // the end
    return item;
  }

 private:
  // Items, then at most one failure; closed by the producer at the end (and by the consumer when it
  // takes nothing more).
  using Channel = base::Channel<Result<std::optional<T>>>;

  void run() {
    for (;;) {
      auto item = produce_();
      const bool last = !item || !*item;
      // The end is the channel's close, not an item of its own.
      if (item && !*item) break;
      if (!items_.send(std::move(item)) || last) break;
    }
    items_.close();
  }

  Channel items_;
  Producer produce_;
  base::NamedThread thread_;  // last: starts once everything it uses exists, joined first
};

}  // namespace corvalune::store::transfer
