/*
 * Sends a prompt to the language model over its bridge and waits for the outcome, relaying
 * streamed text on the way. The gate wraps another client and hands its own admission test down as
 * the start check, so the wrapped client asks it right before submitting. Admission and cancelling
 * meet in one locked slot that holds the tag in flight and is freed once the wrapped call returns.
 * The bridge client registers the tag, asks the check, submits a JSON command, then waits in
 * slices until an outcome, a lost runtime or the deadline. A plain generation takes the same
 * virtual path, so behind a gate it is gated too.
 */
#include "discover/model/model_client.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/clock.h"
#include "base/guarded.h"
#include "discover/words/texts.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "language_model/texts.h"

namespace corvalune::discover {
namespace {

// The wrapped client and the cancel flag must not be null, as both are dereferenced unchecked; a
// null slot is replaced by a fresh one in the constructor.
class RequestGate final : public StageClient {
 public:
  RequestGate(std::shared_ptr<StageClient> inner, std::shared_ptr<std::atomic<bool>> cancel_flag,
              std::shared_ptr<InFlightSlot> in_flight)
      : inner_(std::move(inner)),
        cancel_flag_(std::move(cancel_flag)),
        in_flight_(in_flight ? std::move(in_flight) : std::make_shared<InFlightSlot>()) {}

  language_model::LanguageModelStatus status() const override { return inner_->status(); }
  Result<void> preload() override { return inner_->preload(); }
  void release() override { inner_->release(); }
  std::uint32_t context_size() const override { return 8192; }
  void cancel(const std::string& tag) override { inner_->cancel(tag); }

  StageOutcome complete(const std::string& tag, StagePrompt request,
                        const TextCallback& on_text) override {
    // The lambda borrows `tag` and this gate, which is sound because the wrapped call runs to its
    // end before this method returns. When admit answers, that answer becomes the outcome and
    // nothing is sent.
    auto outcome =
        inner_->complete_with_start_check(tag, std::move(request), on_text, [&] { return admit(tag); });
    // Frees the slot only when it names this request. If "a" is in flight and "b" is refused, "b"
    // also passes here, and clearing without the comparison would let a third request start beside
    // "a".
    in_flight_->with_locked([&](std::optional<std::string>& held) {
      if (held == tag) held.reset();
    });
    // Read again after the wait: a reply that arrives while the run is being cancelled is dropped,
    // so the caller sees cancelled and does not go on with it.
    if (cancelled()) return StageOutcome::cancelled();
    return outcome;
  }

  StageOutcome complete_with_start_check(const std::string& tag, StagePrompt request,
                                         const TextCallback& on_text, const StartCheck& check) override {
    // The caller's check comes ahead of the gate's own. When it answers, the slot stays untouched
    // and the wrapped client is not called.
    if (auto answer = check()) return std::move(*answer);
    return complete(tag, std::move(request), on_text);
  }

 private:
  bool cancelled() const { return cancel_flag_->load(std::memory_order_acquire); }

  // Under the gate's lock: records `tag` as the one request in flight, or says why it may not start.
  std::optional<StageOutcome> admit(const std::string& tag) {
    auto answer =
        in_flight_->with_locked([&](std::optional<std::string>& held) -> std::optional<StageOutcome> {
          // The flag is read under the same lock that records the tag. A canceller that sets the
          // flag and then locks the slot therefore either finds this tag to cancel or has this
          // request see the flag. It is tested before the slot so that a cancelled run reports
          // cancelled, not the two-requests refusal.
          if (cancelled()) return StageOutcome::cancelled();
          if (held) return StageOutcome::refused(std::string(kTwoRequestsText));
          held = tag;
          return std::nullopt;
        });
    return answer;
  }

  std::shared_ptr<StageClient> inner_;
  std::shared_ptr<std::atomic<bool>> cancel_flag_;
  std::shared_ptr<InFlightSlot> in_flight_;
};

class BridgeClient final : public StageClient {
 public:
  explicit BridgeClient(std::shared_ptr<language_model::LanguageModelBridge> bridge)
      : bridge_(std::move(bridge)) {}

  language_model::LanguageModelStatus status() const override { return bridge_->status(); }
  Result<void> preload() override { return language_model::preload_consumer(client()); }
  void release() override { language_model::release_consumer(client()); }
  void cancel(const std::string& tag) override { bridge_->cancel_request(tag); }

  StageOutcome complete_with_start_check(const std::string& tag, StagePrompt request,
                                         const TextCallback& on_text, const StartCheck& check) override {
    using language_model::OutcomeReceiver;
    // Registered before the command goes out, so that a receiver is already waiting when the
    // outcome comes. Failing here means neither the check nor the submission happens.
    auto registration = language_model::register_pending(*bridge_, tag, request.stream);
    if (!registration) return StageOutcome::failed(registration.error().text());
    // Nothing has been submitted yet, so an answer from the check only has to undo the
    // registration made above.
    if (auto answer = check()) {
      bridge_->cancel_request(tag);
      language_model::remove_pending(*bridge_, tag);
      return std::move(*answer);
    }

    const double temperature = static_cast<double>(request.temperature);
    const bool interactive = request.interactive;
    nlohmann::json command{
        {"command", "generate"},
        {"id", tag},
        {"system", std::move(request.system)},
        {"user", std::move(request.user)},
        {"max_tokens", request.max_tokens},
        {"temperature", std::isfinite(temperature) ? nlohmann::json(temperature) : nlohmann::json(nullptr)},
        {"output_schema",
         request.output_schema ? std::move(*request.output_schema) : nlohmann::json(nullptr)},
        {"stream", request.stream},
        {"consumer", language_model::kConsumerDiscover},
        {"priority", interactive ? "interactive" : "background"}};
    if (auto submitted = bridge_->request(command); !submitted) {
      language_model::remove_pending(*bridge_, tag);
      return StageOutcome::failed(submitted.error().text());
    }

    // Counted from after the submission on the monotonic clock, so a change of the wall clock does
    // not move it.
    const auto deadline = base::clock().monotonic_now() + bridge_->timings().generate_limit;
    std::size_t relayed = 0;
    for (;;) {
      auto waited = registration->receiver.wait(bridge_->timings().poll_slice);
      // Relayed before the outcome is looked at, so the pieces that came with the last slice reach
      // the caller ahead of the final result.
      if (request.stream && on_text) relay(*registration->deltas, relayed, on_text);
      switch (waited.state) {
        case OutcomeReceiver::Wait::received:
          return translate(std::move(*waited.outcome));
        case OutcomeReceiver::Wait::disconnected:
          language_model::remove_pending(*bridge_, tag);
          return StageOutcome::stopped(StageOutcome::Kind::failed, std::string(language_model::kRuntimeStoppedText));
        case OutcomeReceiver::Wait::timed_out:
          // The limit is tested only when a slice runs out, so a wait may overrun it by part of a
          // slice. With a limit of 180 s, a request submitted at 10 s is given up at the first
          // empty slice ending at 190 s or later.
          if (base::clock().monotonic_now() >= deadline) {
            bridge_->cancel_request(tag);
            return StageOutcome::stopped(StageOutcome::Kind::refused,
                                         std::string(language_model::kNoAnswerInTimeText));
          }
          break;
      }
    }
  }

 private:
  language_model::ModelClient client() const {
    return language_model::ModelClient{bridge_, language_model::kConsumerDiscover, false};
  }

  // `relayed` counts the pieces already passed on and survives between calls: with 1 relayed and 3
  // in the list, pieces 1 and 2 go out and it becomes 3. The callback runs while the list is
  // locked, so a slow one holds up whoever adds pieces.
  static void relay(language_model::DeltaList& deltas, std::size_t& relayed, const TextCallback& on_text) {
    deltas.with_locked([&](std::vector<std::string>& pieces) {
          for (; relayed < pieces.size(); ++relayed) on_text(pieces[relayed]);
        });
  }

  static StageOutcome translate(language_model::ModelOutcome outcome) {
    using Kind = language_model::ModelOutcome::Kind;
    switch (outcome.kind) {
      case Kind::completed:
        return StageOutcome::reply(std::move(outcome.text));
      case Kind::cancelled:
        return StageOutcome::cancelled();
      case Kind::unavailable:
        // The bridge has no model to answer (its runtime stopped, the model changed or is not ready):
        // further requests of the run would meet the same.
        return StageOutcome::stopped(StageOutcome::Kind::failed, std::move(outcome.text));
      case Kind::failed:
        break;
    }
    // An ordinary failure leaves model_stopped unset: it concerns this request alone, and the run
    // may ask again.
    return StageOutcome::failed(std::move(outcome.text));
  }

  std::shared_ptr<language_model::LanguageModelBridge> bridge_;
};

}  // namespace

language_model::ModelOutcome StageClient::generate(std::string_view label,
                                                   const language_model::ModelPrompt& prompt) {
  // An empty callback means no text is relayed. The outcome keeps its message, but model_stopped
  // has no counterpart in the result and is lost here.
  auto outcome = complete(std::string(label), prompt, {});
  switch (outcome.kind) {
    case StageOutcome::Kind::reply:
      return language_model::ModelOutcome::completed(std::move(outcome.text));
    case StageOutcome::Kind::cancelled:
      return language_model::ModelOutcome::cancelled();
    case StageOutcome::Kind::failed:
    case StageOutcome::Kind::refused:
      break;
  }
  return language_model::ModelOutcome::failed(std::move(outcome.text));
}

std::shared_ptr<StageClient> make_request_gate(std::shared_ptr<StageClient> inner,
                                               std::shared_ptr<std::atomic<bool>> cancel_flag,
                                               std::shared_ptr<InFlightSlot> in_flight) {
  return std::make_shared<RequestGate>(std::move(inner), std::move(cancel_flag), std::move(in_flight));
}

std::shared_ptr<StageClient> make_bridge_client(std::shared_ptr<language_model::LanguageModelBridge> bridge) {
  return std::make_shared<BridgeClient>(std::move(bridge));
}

}  // namespace corvalune::discover
