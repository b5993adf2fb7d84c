#include "search/embedding/replies.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace corvalune::search::embedding::replies {
namespace {

// One map behind one lock, with one condition that every waiter watches.
class ReplyTable {
 public:
  bool register_request(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = entries_.try_emplace(id, std::nullopt);
    entry->second.reset();
    return inserted;
  }

  Waited wait_for_answer(const std::string& id, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    auto settled = [&] {
      auto found = entries_.find(id);
      return found == entries_.end() || found->second.has_value();
    };
    changed_.wait_until(lock, deadline, settled);
    auto found = entries_.find(id);
    if (found == entries_.end()) return {};
    Waited waited;
    if (found->second) {
      waited.end = Waited::End::answered;
      waited.reply = std::move(*found->second);
    } else {
      waited.end = Waited::End::deadline;
    }
    entries_.erase(found);
    return waited;
  }

  void forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }

  bool answer(const std::string& id, Reply reply) {
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(id);
      if (found == entries_.end()) return false;
      found->second = std::move(reply);
    }
    changed_.notify_all();
    return true;
  }

  void fail_waiting(const std::string& text) {
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, entry] : entries_) {
        if (!entry) entry = Reply(fail(text));
      }
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::optional<Reply>> entries_;  // none: still waiting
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
