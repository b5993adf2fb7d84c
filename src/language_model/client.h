#pragma once
// How model users run generations: a `ModelClient` names the bridge, the consumer and whether its work is
// background work; `generate` registers the request, submits it and waits for its outcome.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "language_model/outcome.h"
#include "language_model/pending.h"

namespace corvalune::language_model {

class LanguageModelBridge;

struct ModelClient {
  std::shared_ptr<LanguageModelBridge> bridge;
  std::string_view consumer;  // one of the consumer names
  bool background = false;    // every generation of this client is background work
};

using DeltaCallback = std::function<void(const std::string& text)>;

// Runs one generation and waits for its outcome, at most the bridge's limit (180 s) counted from the
// submission. With `prompt.stream`, streamed text reaches `on_delta` in arrival order; the callback runs
// while the piece list is locked, so it must return quickly. Blocks the calling thread: never call it on
// the main thread.
// `claim`, when given, runs once the request is registered and before it is submitted: a cancel of `id`
// from then on reaches the request, so a caller that publishes the id to cancellers inside `claim` loses
// no cancel. A claim that answers false abandons the request as cancelled.
ModelOutcome generate(const ModelClient& client, const std::string& id, const ModelPrompt& prompt,
                      const DeltaCallback& on_delta = {}, const std::function<bool()>& claim = {});

// Tells the provider this client's consumer needs the model no longer; the result is ignored.
void release_consumer(const ModelClient& client);

// Asks the provider to get the model ready for this client's consumer ("preload-{n}"), as interactive
// work unless the client is background work.
Result<void> preload_consumer(const ModelClient& client);

// The client of follow-up detection and workflow analysis.
ModelClient bridge_from_state(std::shared_ptr<LanguageModelBridge> bridge);

// The waiting caller's side of a pending request, for callers that wait on their own terms.
Result<Registration> register_pending(LanguageModelBridge& bridge, const std::string& id, bool stream);
void remove_pending(LanguageModelBridge& bridge, const std::string& id);

}  // namespace corvalune::language_model
