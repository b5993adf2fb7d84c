#include "search/embedding/replies.h"

#include <map>
#include <utility>

#include "base/guarded.h"

namespace corvalune::search::embedding::replies {
namespace {

// One map behind one lock, with one wake-up that every waiter watches.
class ReplyTable {
 public:
  bool register_request(const std::string& id) {
    auto registered = entries_.with_locked([&](Entries& entries) {
      auto [entry, inserted] = entries.try_emplace(id, std::nullopt);
      entry->second.reset();
      return inserted;
    });
    return registered.value_or(false);
  }

  Waited wait_for_answer(const std::string& id, std::chrono::steady_clock::time_point deadline) {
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
    if (!ended) return Waited{.end = Waited::End::answered, .reply = fail(ended.error())};
    return std::move(*ended);
  }

  void forget(const std::string& id) {
    base::ignore_failure(entries_.with_locked([&](Entries& entries) { entries.erase(id); }),
                         "with the lock poisoned nobody can wait on the entry either");
  }

  bool answer(const std::string& id, Reply reply) {
    auto answered = entries_.with_locked([&](Entries& entries) {
      auto found = entries.find(id);
      if (found == entries.end()) return false;
      found->second = std::move(reply);
      return true;
    });
    if (!answered || !*answered) return false;
    entries_.notify_all();
    return true;
  }

  void fail_waiting(const std::string& text) {
    base::ignore_failure(entries_.with_locked([&](Entries& entries) {
      for (auto& [id, entry] : entries) {
        if (!entry) entry = Reply(fail(text));
      }
    }),
                         "with the lock poisoned the waiters see the poisoned text themselves");
    entries_.notify_all();
  }

 private:
  using Entries = std::map<std::string, std::optional<Reply>>;  // none: still waiting
  base::Guarded<Entries> entries_;
};

ReplyTable& table() {
  static ReplyTable replies;
  return replies;
}

}  // namespace

bool register_request(const std::string& id) {
  return table().register_request(id);
}
std::optional<Reply> wait(const std::string& id, std::chrono::steady_clock::time_point deadline) {
  Waited waited = table().wait_for_answer(id, deadline);
  if (waited.end != Waited::End::answered) return std::nullopt;
  return std::move(waited.reply);
}
Waited wait_for_answer(const std::string& id, std::chrono::steady_clock::time_point deadline) {
  return table().wait_for_answer(id, deadline);
}
void forget(const std::string& id) {
  table().forget(id);
}
bool answer(const std::string& id, Reply reply) {
  return table().answer(id, std::move(reply));
}
void fail_waiting(const std::string& text) {
  table().fail_waiting(text);
}

}  // namespace corvalune::search::embedding::replies
