#pragma once
// How a Discover run asks the model: the request and outcome of one stage step, the run's model client,
// the gate that lets one request of a run be out at a time, and the client over the language
// model bridge.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "language_model/model.h"
#include "language_model/status.h"

namespace corvalune::language_model {
class LanguageModelBridge;
}

namespace corvalune::discover {

// One stage step's request: the bridge's prompt.
using StagePrompt = language_model::ModelPrompt;

// How one stage step ended.
struct StageOutcome {
  enum class Kind : std::uint8_t {
    failed,     // no reply was produced; `text` says why
    cancelled,  // the run was cancelled
    refused,    // no reply for a reason outside the model (budget, one-request guard, wait limit)
    reply,      // `text` is the model's reply exactly as received
  };
  Kind kind = Kind::cancelled;
  std::string text;
  // Set where the outcome is made when the model itself stopped answering (no answer within the wait
  // limit, its runtime gone or unavailable): a run asks it nothing more, as each request would fail the
  // same way, and ends saying so with the way to the model's settings.
  bool model_stopped = false;

  static StageOutcome failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static StageOutcome cancelled() { return {Kind::cancelled, {}}; }
  static StageOutcome refused(std::string message) { return {Kind::refused, std::move(message)}; }
  static StageOutcome reply(std::string text) { return {Kind::reply, std::move(text)}; }
  // No reply because the model stopped answering; `kind` is failed or refused, `message` says why.
  static StageOutcome stopped(Kind kind, std::string message) { return {kind, std::move(message), true}; }
  bool operator==(const StageOutcome&) const = default;
};

using TextCallback = std::function<void(std::string_view piece)>;
// Asked when a request is about to start: none to start it, or the outcome to return instead
// (cancelled, or refused with a message).
using StartCheck = std::function<std::optional<StageOutcome>()>;

// The identifier of the one model request of a run now in flight; shared by the run's gate (which fills
// and clears it) and the run's registration (which cancels what it names).
using InFlightSlot = base::Guarded<std::optional<std::string>>;

// The model as a Discover run asks it. Beyond a plain generation a run streams replies, checks at the
// last moment whether a request may start (the run's gate), cancels a request by its tag and holds the
// model while it works; an analysis handed this client asks it as a plain model.
class StageClient : public language_model::Model {
 public:
  // The model's status record; a client that does not follow a model reports it available.
  virtual language_model::LanguageModelStatus status() const {
    language_model::LanguageModelStatus ready;
    ready.available = true;
    return ready;
  }
  // Holds and lets go of the model for this client's consumer.
  virtual Result<void> preload() { return {}; }
  virtual void release() {}
  // Sends the request under `tag` and waits for its outcome.
  virtual StageOutcome complete(const std::string& tag, StagePrompt request,
                                const TextCallback& on_text) {
    return complete_with_start_check(tag, std::move(request), on_text,
                                     [] { return std::optional<StageOutcome>(); });
  }
  // Context window in tokens.
  virtual std::uint32_t context_size() const { return 8192; }
  virtual StageOutcome complete_with_start_check(const std::string& tag, StagePrompt request,
                                                 const TextCallback& on_text, const StartCheck& check) = 0;
  // Cancels the outstanding request with that tag.
  virtual void cancel(const std::string& tag) = 0;

  // A plain generation under the tag `label`, waited for with no text relayed: a reply is the
  // completion, and a refusal (budget, one-request guard, wait limit) a failure with its message.
  language_model::ModelOutcome generate(std::string_view label,
                                        const language_model::ModelPrompt& prompt) final;
};

// The run's client: lets one request be out at a time and answers cancelled once the run's cancel flag
// is set, whatever the wrapped client answered.
// `in_flight` is the slot the run's registration reads to cancel the request in flight (a fresh one
// when none is given).
std::shared_ptr<StageClient> make_request_gate(std::shared_ptr<StageClient> inner,
                                               std::shared_ptr<std::atomic<bool>> cancel_flag,
                                               std::shared_ptr<InFlightSlot> in_flight = nullptr);

// The client over the language model bridge, as consumer "discover". The wait limit is the bridge's
// (180 s, counted on base::clock()'s monotonic time).
std::shared_ptr<StageClient> make_bridge_client(std::shared_ptr<language_model::LanguageModelBridge> bridge);

}  // namespace corvalune::discover
