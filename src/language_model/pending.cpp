/*
 * Tracks running requests by id and hands the single outcome of each to whoever waits for it. add
 * keeps the sending end in the table and returns the receiving end; both share one cell, and
 * partial text travels beside it in a shared list. Erasing an entry that has no outcome closes its
 * cell, which the waiter sees as disconnected. The table's lock is taken before a cell's or a
 * list's, so code holding one of those must not call the table.
 */
#include "language_model/pending.h"

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "language_model/texts.h"

namespace corvalune::language_model {

OutcomeSender::~OutcomeSender() {
  if (!channel_) return;
  // send lets go of the channel, so getting here means no outcome was sent. Closing the cell wakes
  // the waiter now instead of leaving it to time out.
  base::ignore_failure(channel_->try_with_locked([](detail::OutcomeCell& cell) {
    if (!cell.outcome) cell.closed = true;
  }),
                       "a poisoned cell reads as disconnected");
  channel_->notify_all();
}

void OutcomeSender::send(ModelOutcome outcome) {
  if (!channel_) return;
  channel_->with_locked([&](detail::OutcomeCell& cell) {
    if (!cell.outcome && !cell.closed) cell.outcome = std::move(outcome);
  });
  channel_->notify_all();
  // Sent once: the channel is this request's alone, so the sender lets go of it.
  channel_.reset();
}

OutcomeReceiver::Waited OutcomeReceiver::wait(std::chrono::milliseconds slice) const {
  auto waited =
      channel_->wait_until([](detail::OutcomeCell& cell) { return cell.outcome.has_value() || cell.closed; },
                           std::chrono::steady_clock::now() + slice,
                           [](detail::OutcomeCell& cell, bool settled) -> Waited {
                             if (!settled) return {Wait::timed_out, std::nullopt};
                             if (cell.outcome) {
                               // The outcome is moved out and the cell closed, so a second wait
                               // returns disconnected at once instead of timing out.
                               Waited out{Wait::received, std::move(cell.outcome)};
                               cell.outcome.reset();
                               cell.closed = true;
                               return out;
                             }
                             return {Wait::disconnected, std::nullopt};
                           });
  return waited ? std::move(*waited) : Waited{Wait::disconnected, std::nullopt};
}

Result<Registration> PendingTable::add(const std::string& id, bool stream) {
  auto added = entries_.with_locked([&](auto& entries) -> Result<Registration> {
    if (entries.contains(id)) return fail(uncoded, fmt::format(fmt::runtime(kAlreadyActiveFormat), id));
    auto channel = std::make_shared<detail::OutcomeChannel>();
    auto deltas = std::make_shared<DeltaList>();
    entries.emplace(
        id, PendingRequest{id, OutcomeSender(channel), deltas, std::make_shared<CancelFlag>(false), stream});
    return Registration{OutcomeReceiver(channel), deltas};
  });
  return added;
}

std::shared_ptr<CancelFlag> PendingTable::lookup(const std::string& id) {
  auto found = entries_.with_locked([&](auto& entries) -> std::shared_ptr<CancelFlag> {
    auto it = entries.find(id);
    // The flag is shared, so a caller can keep using it after the entry is erased.
    return it == entries.end() ? nullptr : it->second.cancelled;
  });
  return found;
}

void PendingTable::complete(const std::string& id, ModelOutcome outcome) {
  entries_.with_locked([&](auto& entries) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    // Sent before the erase, because destroying an unsent sender closes the cell without an
    // outcome. A completion for an id already erased is dropped above.
    it->second.sender.send(std::move(outcome));
    entries.erase(it);
  });
}

void PendingTable::remove(const std::string& id) {
  entries_.with_locked([&](auto& entries) { entries.erase(id); });
}

void PendingTable::remove_all() {
  entries_.with_locked([](auto& entries) { entries.clear(); });
}

void PendingTable::append_delta(const std::string& id, std::string text) {
  entries_.with_locked([&](auto& entries) {
    auto it = entries.find(id);
    // Text for an erased or non-streaming request is dropped.
    if (it == entries.end() || !it->second.stream) return;
    it->second.deltas->with_locked(
                             [&](std::vector<std::string>& list) { list.push_back(std::move(text)); });
  });
}

bool PendingTable::busy_or_poisoned() {
  // An entry counts until it is completed or removed, even when its receiver has stopped waiting.
  auto busy = entries_.with_locked([](auto& entries) { return !entries.empty(); });
  return busy;
}

}  // namespace corvalune::language_model
