/*
 * Turns the bridge's requests, which never wait, into a blocking call. An id enters the bridge's
 * pending table, the prompt goes out as a JSON command, and the caller polls its receiver until an
 * outcome, a disconnect or the deadline ends the wait. Registration has to come before submission,
 * so that an early answer or cancel finds a receiver. Release and preload go through the same
 * bridge but register nothing and wait for nothing.
 */
#include "language_model/client.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "language_model/bridge.h"
#include "language_model/texts.h"

namespace corvalune::language_model {
namespace {

// Hands every piece after the ones already relayed to the callback.
void relay(DeltaList& deltas, std::size_t& relayed, const DeltaCallback& on_delta) {
  deltas.with_locked([&](std::vector<std::string>& pieces) {
    // `relayed` lives in the waiting loop across calls: with 3 pieces relayed and 5 in the list,
    // this passes indexes 3 and 4 and leaves it at 5.
    for (; relayed < pieces.size(); ++relayed) {
      if (on_delta) on_delta(pieces[relayed]);
    }
  });
}

}  // namespace

ModelOutcome generate(const ModelClient& client, const std::string& id, const ModelPrompt& prompt,
                      const DeltaCallback& on_delta, const std::function<bool()>& claim) {
  LanguageModelBridge& bridge = *client.bridge;
  auto registration = bridge.pending().add(id, prompt.stream);
  if (!registration) return ModelOutcome::failed(registration.error().text());
  if (claim && !claim()) {
    // Without this the table would keep an id that nobody waits for.
    bridge.pending().remove(id);
    return ModelOutcome::cancelled();
  }

  // The temperature travels as the float widened to a double, so 0.1 arrives as 0.10000000149011612.
  const double temperature = static_cast<double>(prompt.temperature);
  // JSON has no NaN or infinity, so such a temperature goes as null. A background client overrides
  // an interactive prompt: its priority is still "background".
  const nlohmann::json request{
      {"command", "generate"},
      {"id", id},
      {"system", prompt.system},
      {"user", prompt.user},
      {"max_tokens", prompt.max_tokens},
      {"temperature", std::isfinite(temperature) ? nlohmann::json(temperature) : nlohmann::json(nullptr)},
      {"output_schema", prompt.output_schema ? *prompt.output_schema : nlohmann::json(nullptr)},
      {"stream", prompt.stream},
      {"consumer", client.consumer},
      {"priority", client.background || !prompt.interactive ? "background" : "interactive"}};
  if (auto submitted = bridge.request(request); !submitted) {
    bridge.pending().remove(id);
    // A cancel that came before the submission is the outcome, not the refusal the submission met.
    if (auto waited = registration->receiver.wait(std::chrono::milliseconds(0));
        waited.state == OutcomeReceiver::Wait::received)
      return std::move(*waited.outcome);
    return ModelOutcome::unavailable(submitted.error().text());
  }

  // The deadline is looked at only after an empty slice, so with the defaults the call can run
  // about 50 ms past 180 s, and an outcome that arrives in the last slice still wins.
  const auto deadline = base::clock().monotonic_now() + bridge.timings().generate_limit;
  std::size_t relayed = 0;
  for (;;) {
    auto waited = registration->receiver.wait(bridge.timings().poll_slice);
    switch (waited.state) {
      case OutcomeReceiver::Wait::received:
        // Pieces that came since the last slice must be handed over before returning, or the end
        // of the text would be lost.
        if (prompt.stream) relay(*registration->deltas, relayed, on_delta);
        return std::move(*waited.outcome);
      case OutcomeReceiver::Wait::disconnected:
        bridge.pending().remove(id);
        return ModelOutcome::unavailable(std::string(kRuntimeStoppedText));
      case OutcomeReceiver::Wait::timed_out:
        if (prompt.stream) relay(*registration->deltas, relayed, on_delta);
        if (base::clock().monotonic_now() >= deadline) {
          // This also completes the pending entry, so no removal follows; the caller gets the
          // timeout text instead of that cancelled outcome.
          bridge.cancel_request(id);
          return ModelOutcome::failed(std::string(kNoAnswerInTimeText));
        }
        break;
    }
  }
}

void release_consumer(const ModelClient& client) {
  base::ignore_failure(
      client.bridge->request(nlohmann::json{{"command", "release"}, {"consumer", client.consumer}}),
      "a release that fails leaves nothing to undo");
}

Result<void> preload_consumer(const ModelClient& client) {
  // The shared counter keeps two preloads from using the same id. Success means only that the
  // request was accepted, not that the model is ready.
  return client.bridge->request(nlohmann::json{
      {"command", "preload"},
      {"id", "preload-" + std::to_string(client.bridge->next_request_number())},
      {"consumer", client.consumer},
      {"priority", client.background ? "background" : "interactive"}});
}

ModelClient bridge_from_state(std::shared_ptr<LanguageModelBridge> bridge) {
  return ModelClient{std::move(bridge), kConsumerWorkflowIntents, true};
}

Result<Registration> register_pending(LanguageModelBridge& bridge, const std::string& id, bool stream) {
  return bridge.pending().add(id, stream);
}

void remove_pending(LanguageModelBridge& bridge, const std::string& id) {
  bridge.pending().remove(id);
}

}  // namespace corvalune::language_model
