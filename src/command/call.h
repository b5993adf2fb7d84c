#pragma once
// One call of an application command from a page, as the shell hands it to the application: the
// command name, the label of the calling window (assigned by the shell, never taken from the page),
// the argument object as JSON text, and a one-shot reply channel back to the page.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace corvalune::command {

// Answers a page's pending call exactly once; later answers are ignored. Thread-safe, so an
// asynchronous command can answer from a worker thread.
class Reply {
 public:
  // `ok` true: `text` is the JSON value that resolves the call. `ok` false: `text` is the error
  // message (plain text) that rejects it.
  using Sink = std::function<void(bool ok, std::string text)>;

  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Resolves with a JSON value given as text ("null" when there is nothing to return).
  void resolve_json(std::string json_text) { answer(true, std::move(json_text)); }
  // Rejects with an error message; the page's promise rejects with exactly this text.
  void reject(std::string message) { answer(false, std::move(message)); }
  bool answered() const { return answered_.load(std::memory_order_acquire); }

 private:
  void answer(bool ok, std::string text) {
    if (answered_.exchange(true, std::memory_order_acq_rel)) return;
    if (sink_) sink_(ok, std::move(text));
  }

  Sink sink_;
  std::atomic<bool> answered_{false};
};

struct CommandCall {
  std::string name;
  std::string window_label;
  std::string args_json = "{}";
  std::shared_ptr<Reply> reply;
};

// What the shell calls for every call that passed its permission check: the application's command
// guard in front of the dispatcher. Returns true when the call has been (or will be) answered.
using CommandHandler = std::function<bool(CommandCall call)>;

}  // namespace corvalune::command
