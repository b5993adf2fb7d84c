#pragma once
// The generations callers wait for, by request id. Each has a one-shot channel for its outcome, a list of
// streamed text pieces and a cancelled flag shared with the job that answers it. A request is completed
// at most once: completing removes it and sends the outcome; later completions find nothing.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "language_model/outcome.h"

namespace corvalune::language_model {

// The streamed pieces received so far, in arrival order.
using DeltaList = base::Guarded<std::vector<std::string>>;
using CancelFlag = std::atomic<bool>;

namespace detail {
// The channel's one cell: the outcome once sent, or closed when the sender went without sending.
struct OutcomeCell {
  std::optional<ModelOutcome> outcome;
  bool closed = false;
};
using OutcomeChannel = base::Guarded<OutcomeCell>;
}  // namespace detail

// The sending end: sends at most once; dropped unsent, the receiver sees the channel disconnected.
class OutcomeSender {
 public:
  explicit OutcomeSender(std::shared_ptr<detail::OutcomeChannel> channel) : channel_(std::move(channel)) {}
  OutcomeSender(OutcomeSender&&) noexcept = default;
  OutcomeSender& operator=(OutcomeSender&&) noexcept = default;
  OutcomeSender(const OutcomeSender&) = delete;
  OutcomeSender& operator=(const OutcomeSender&) = delete;
  ~OutcomeSender();

  void send(ModelOutcome outcome);

 private:
  std::shared_ptr<detail::OutcomeChannel> channel_;
};

// The receiving end, held by the waiting caller.
class OutcomeReceiver {
 public:
  enum class Wait : unsigned char { received, timed_out, disconnected };
  struct Waited {
    Wait state = Wait::timed_out;
    std::optional<ModelOutcome> outcome;
  };

  explicit OutcomeReceiver(std::shared_ptr<detail::OutcomeChannel> channel) : channel_(std::move(channel)) {}
  // Waits at most `slice` for the outcome.
  Waited wait(std::chrono::milliseconds slice) const;

 private:
  std::shared_ptr<detail::OutcomeChannel> channel_;
};

struct PendingRequest {
  std::string id;
  OutcomeSender sender;
  std::shared_ptr<DeltaList> deltas;
  std::shared_ptr<CancelFlag> cancelled;
  bool stream = false;
};

// What registering gives the waiting caller.
struct Registration {
  OutcomeReceiver receiver;
  std::shared_ptr<DeltaList> deltas;
};

class PendingTable {
 public:
  // Creates the entry; "A local model request with id {id} is already active." when the id is pending.
  Result<Registration> add(const std::string& id, bool stream);
  // The entry's cancelled flag, or null.
  std::shared_ptr<CancelFlag> lookup(const std::string& id);
  // Removes the entry and sends `outcome`; without an entry the outcome is dropped.
  void complete(const std::string& id, ModelOutcome outcome);
  // Removes the entry without sending; its receiver sees the channel disconnected.
  void remove(const std::string& id);
  // Removes every entry without sending; their receivers see their channels disconnected.
  void remove_all();
  // Appends a streamed piece when the entry exists and streams; drops it otherwise.
  void append_delta(const std::string& id, std::string text);
  // Takes every entry out, sets its cancelled flag and sends `outcome`; runs `then` while the table is
  // still locked. Nothing at all happens when the table's lock is poisoned.
  template <class F>
  void fail_all(const ModelOutcome& outcome, F&& then);
  // True when any request waits, or when the table's lock is poisoned.
  bool busy_or_poisoned();

 private:
  base::Guarded<std::unordered_map<std::string, PendingRequest>> entries_;
};

template <class F>
void PendingTable::fail_all(const ModelOutcome& outcome, F&& then) {
  auto locked = entries_.lock();
  if (!locked) return;
  auto taken = std::move(**locked);
  (*locked)->clear();
  for (auto& [id, entry] : taken) {
    entry.cancelled->store(true, std::memory_order_release);
    entry.sender.send(outcome);
  }
  then();
}

}  // namespace corvalune::language_model
