/*
 * Passes replies from the thread that receives them to the threads waiting for them, through a
 * locked map from request id to an optional reply. An id has to be registered before answer can
 * fill it, and wait_for_answer takes the entry out together with its reply.
 */
#include "search/embedding/replies.h"

#include <utility>

namespace corvalune::search::embedding {

bool ReplyTable::register_request(const std::string& id) {
  auto registered = entries_.with_locked([&](Entries& entries) {
    auto [entry, inserted] = entries.try_emplace(id, std::nullopt);
    // try_emplace leaves an existing entry untouched, so an old answer has to be cleared
    // separately.
    entry->second.reset();
    return inserted;
  });
  return registered;
}

Waited ReplyTable::wait_for_answer(const std::string& id, std::chrono::steady_clock::time_point deadline) {
  auto settled = [&](Entries& entries) {
    auto found = entries.find(id);
    return found == entries.end() || found->second.has_value();
  };
  auto ended = entries_.wait_until(settled, deadline, [&](Entries& entries, bool) {
    auto found = entries.find(id);
    if (found == entries.end()) return Waited{};
    Waited waited;
    if (found->second) {
      waited.end = Waited::End::answered;
      waited.reply = std::move(*found->second);
    } else {
      waited.end = Waited::End::deadline;
    }
    entries.erase(found);
    return waited;
  });
  // A failure of the guarded wait itself is returned as an answered failure, so callers treat it
  // like any failed reply.
  if (!ended) return Waited{.end = Waited::End::answered, .reply = fail(ended.error())};
  return std::move(*ended);
}

void ReplyTable::forget(const std::string& id) {
  entries_.with_locked([&](Entries& entries) { entries.erase(id); });
}

bool ReplyTable::answer(const std::string& id, Reply reply) {
  auto answered = entries_.with_locked([&](Entries& entries) {
    auto found = entries.find(id);
    if (found == entries.end()) return false;
    found->second = std::move(reply);
    return true;
  });
  if (!answered) return false;
  entries_.notify_all();
  return true;
}

void ReplyTable::fail_waiting(const std::string& text) {
  entries_.with_locked([&](Entries& entries) {
    for (auto& [id, entry] : entries) {
      // An entry that already holds a reply keeps it, even if its waiter has not collected it yet.
      if (!entry) entry = Reply(fail(uncoded, text));
    }
  });
  entries_.notify_all();
}

}  // namespace corvalune::search::embedding
