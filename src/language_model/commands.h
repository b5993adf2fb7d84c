#pragma once
// The settings view's commands for the local model: llm_provider_state, set_llm_provider, set_llm_model,
// prepare_llm_provider (each answered with the status record, or null for the last), open_ollama and
// open_ollama_download; and the watcher that follows a preparation until the model is ready.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "language_model/discover_probe.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::platform {
class Opener;
}

namespace corvalune::shell {
class ShellRef;
}

namespace corvalune::language_model {

class LanguageModelBridge;

// What the preparation watcher tells live translation once the model is ready or cannot get ready. Both
// do nothing while translation has no target; empty members do nothing at all.
struct PreparationHooks {
  std::function<void()> resume_when_model_ready;
  std::function<void(const std::string& message)> show_setup_message;
  // A preparation was requested and is about to be watched: translation shows that it waits for it.
  std::function<void()> preparation_started = {};
};

// How long a watcher follows a preparation; it looks again at each change of the status record.
struct PreparationTimings {
  std::chrono::milliseconds deadline{std::chrono::hours(2)};
};

struct Services {
  base::Slot<LanguageModelBridge>& bridge;
  base::Slot<store::StoreHandle>& store;
  // Starts Ollama's server.
  platform::Opener& opener;
  // Opens Ollama's download page as every address is opened; none when there is no shell.
  const shell::ShellRef* shell = nullptr;
  // The Discover run a change waits for; none without Discover, and then nothing is asked.
  const DiscoverProbe* discover = nullptr;
  PreparationHooks preparation = {};
  PreparationTimings preparation_timings = {};
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"llm_provider_state", 4, command::kTask},
    {"set_llm_provider", 4, command::kTask},
    {"set_llm_model", 4, command::kTask},
    {"prepare_llm_provider", 4, command::kTask},
    {"open_ollama", 4, command::kSync},
    {"open_ollama_download", 4, command::kTask},  // waits for the opener's first answer
};

Result<void> install_language_model_commands(command::Registrar& registrar, Services& services);

// Follows the selected model's status after a preparation until it is ready, cannot get ready, or the
// deadline passes, and tells translation which. Ends early when `stop` is requested.
void watch_preparation(LanguageModelBridge& bridge, const PreparationHooks& hooks,
                       const PreparationTimings& timings, std::stop_token stop);

}  // namespace corvalune::language_model
