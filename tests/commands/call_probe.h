#pragma once
// A page's side of one command call for tests: makes the call and records every answer the sink sees,
// from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command/call.h"
#include "support/wait.h"

namespace corvalune::lib::testing {

using namespace std::chrono_literals;
using command::CommandCall;
using command::Reply;

// `code`: the code of a failure a page acts on (empty when it has none, and for a value).
struct Answer {
  bool ok = false;
  std::string text;
  std::string code = {};
  bool operator==(const Answer&) const = default;
};

// GoogleTest shows a failed comparison with this instead of the object's bytes.
inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.ok ? "resolved " : "rejected ") << answer.text;
  if (!answer.code.empty()) *out << " (code " << answer.code << ")";
}

inline Answer resolved(std::string json) {
  return {true, std::move(json)};
}
inline Answer rejected(std::string_view message) {
  return {false, std::string(message)};
}
// A refusal whose code is apart from its message.
inline Answer rejected(std::string_view message, std::string_view code) {
  return {false, std::string(message), std::string(code)};
}
// A failure that carries its code as its message too.
inline Answer refused(std::string_view code) {
  return {false, std::string(code), std::string(code)};
}

class CallProbe {
 public:
  CallProbe() : state_(std::make_shared<State>()) {}

  CommandCall call(std::string name, std::string window_label = "main", std::string args_json = "{}") const {
    auto reply = std::make_shared<Reply>([state = state_](Reply::Answer given) {
      {
        std::lock_guard lock(state->mutex);
        state->answers.push_back({given.ok, std::move(given.text), std::move(given.error.code)});
      }
      state->changed.notify_all();
    });
    return CommandCall{std::move(name), std::move(window_label), std::move(args_json), std::move(reply)};
  }

  std::vector<Answer> answers() const {
    std::lock_guard lock(state_->mutex);
    return state_->answers;
  }

  // Waits until at least one answer arrived or the deadline passed; the answers so far.
  std::vector<Answer> wait_answers(std::chrono::milliseconds deadline = 10s) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, deadline, [&] { return !state_->answers.empty(); });
    return state_->answers;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> answers;
  };
  std::shared_ptr<State> state_;
};

// Makes one call through `handler` (whatever takes a command call: a command handler, a dispatcher's
// entry) and waits for its one answer; an empty answer, with the failure recorded, when none came.
template <class Handler>
Answer one_answer(Handler&& handler, std::string name, std::string window_label = "main",
                  std::string args_json = "{}") {
  CallProbe probe;
  const std::string shown = name;
  handler(probe.call(std::move(name), std::move(window_label), std::move(args_json)));
  auto answers = probe.wait_answers();
  EXPECT_EQ(answers.size(), 1u) << shown;
  return answers.empty() ? Answer{} : answers.front();
}

using corvalune::testing::eventually;

}  // namespace corvalune::lib::testing
