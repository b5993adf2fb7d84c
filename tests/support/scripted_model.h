#pragma once
// A scripted model at the language model bridge's interface, for tests of the bridge's consumers. It
// installs itself as the bridge's capture service link (selecting the built-in model), answers every
// llm_generate through the bridge's event handler the way the capture service would, and records every
// request and command it saw. Replies are chosen by consumer, stage (the request id's prefix: ids carry
// their stage, e.g. "summary-final-3"), instruction prefix (the system prompt's start) or user prefix;
// the first reply whose conditions all hold answers. A reply is a text (optionally streamed in pieces),
// an error (retryable or not), or no answer until the request is cancelled; each may come after a delay.
// Without a matching reply the request fails with kNoScriptedReply.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/thread.h"

namespace corvalune::language_model {
class LanguageModelBridge;
}

namespace corvalune::testing {

inline constexpr std::string_view kNoScriptedReply = "The scripted model has no reply for this request.";

class ScriptedModel {
 public:
  struct Reply {
    // Conditions; an absent one matches everything.
    std::optional<std::string> consumer = {};
    std::optional<std::string> stage = {};
    std::optional<std::string> system_prefix = {};
    std::optional<std::string> user_prefix = {};
    // The answer: `text` (streamed as `deltas` when the request streams and pieces are given), or `error`
    // with `retryable` (or reported as a cancellation, `cancelled`), or nothing until cancelled (`hang`).
    std::string text = {};
    std::vector<std::string> deltas = {};
    std::optional<std::string> error = {};
    bool retryable = false;
    bool cancelled = false;
    bool hang = false;
    std::chrono::milliseconds delay{0};
    // Answers at most this many requests, then is passed over (none: every request).
    std::optional<int> times = {};
    // Runs on the requesting thread while the request is out, before it is answered (e.g. to change the
    // store under a caller that waits for the model).
    std::function<void()> while_out = {};
  };

  // One llm_generate as the model saw it.
  struct Request {
    std::string id;
    std::string consumer;
    std::string priority;
    std::string system;
    std::string user;
    std::uint64_t max_tokens = 0;
    nlohmann::json temperature;
    nlohmann::json output_schema;
    bool stream = false;
  };

  // Selects the built-in model on `bridge` and becomes its capture service link.
  explicit ScriptedModel(std::shared_ptr<language_model::LanguageModelBridge> bridge);
  // Removes the link and joins the delayed answers.
  ~ScriptedModel();
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  ScriptedModel& add(Reply reply);

  std::vector<Request> requests() const;
  // Every command line written to the model, llm_generate included, in order.
  std::vector<nlohmann::json> commands() const;

 private:
  struct State {
    std::vector<Reply> replies;
    std::vector<Request> requests;
    std::vector<nlohmann::json> commands;
    std::vector<std::string> hanging;  // ids answered only by a cancellation
  };

  void on_command(const nlohmann::json& command);
  void answer(const Request& request, const Reply& reply);

  std::shared_ptr<language_model::LanguageModelBridge> bridge_;
  // Commands the bridge is delivering right now: the bridge calls its link outside its own lock, so a
  // command may still be on its way in while the link is cleared.
  struct Calls {
    std::atomic<int> running{0};
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::shared_ptr<base::Guarded<State>> state_ = std::make_shared<base::Guarded<State>>();
  base::Guarded<std::vector<std::unique_ptr<base::NamedThread>>> delayed_;
};

}  // namespace corvalune::testing
