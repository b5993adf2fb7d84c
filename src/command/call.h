#pragma once
// One call of an application command from a page, as the shell hands it to the application: the
// command name, the label of the calling window (assigned by the shell, never taken from the page),
// the argument object as JSON text, and a one-shot reply channel back to the page.

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/sentence.h"

namespace corvalune::command {

// A command's failure as the page receives it: `message` is the sentence a person reads (the text the
// page's promise rejects with), `code` the kind a page acts on (empty when the failure has none), and
// `detail` an outside service's own words about the refusal, when it gave them, and `sentence` the
// message's template and values when it carries a number or a name (empty key otherwise), by which the
// page translates it.
struct CommandError {
  std::string code;
  std::string message;
  std::string detail;
  base::Sentence sentence = {};

  CommandError() = default;
  // A failure with no kind a page acts on.
  CommandError(Uncoded, std::string text) : message(std::move(text)) {}
  CommandError(Uncoded, base::Sentence said) : message(said.text()), sentence(std::move(said)) {}
  // A failure passed up from the work the command did, with its code and sentence (a template, so a text
  // takes the constructor above).
  template <std::same_as<Failure> F>
  CommandError(const F& failure)
      : code(failure.code()),
        message(failure.text()),
        detail(failure.detail()),
        sentence(failure.sentence().has_values() ? failure.sentence() : base::Sentence{}) {}
  CommandError(std::string kind, std::string text, std::string words = {})
      : code(std::move(kind)), message(std::move(text)), detail(std::move(words)) {}
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// Answers a page's pending call exactly once; later answers are ignored. Thread-safe, so an
// asynchronous command can answer from a worker thread.
class Reply {
 public:
  // `ok` true: `text` is the JSON value that resolves the call and `error` is empty. `ok` false:
  // `error` rejects it (`text` is its message).
  struct Answer {
    bool ok = false;
    std::string text;
    CommandError error;
  };
  using Sink = std::function<void(Answer answer)>;

  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Resolves with a JSON value given as text ("null" when there is nothing to return).
  void resolve_json(std::string json_text) { answer({.ok = true, .text = std::move(json_text), .error = {}}); }
  // Rejects with an error message and no code.
  void reject(Uncoded, std::string message) { reject(CommandError(uncoded, std::move(message))); }
  // Rejects with a failure; the page's promise rejects with its message and code.
  void reject(CommandError error) {
    std::string text = error.message;
    answer({.ok = false, .text = std::move(text), .error = std::move(error)});
  }
  bool answered() const { return answered_.load(std::memory_order_acquire); }

 private:
  void answer(Answer given) {
    if (answered_.exchange(true, std::memory_order_acq_rel)) return;
    if (sink_) sink_(std::move(given));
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
