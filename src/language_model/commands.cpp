// The provider commands. Each change is checked (provider text, Discover run, busy bridge) before the
// setting is written, and the setting is written before the bridge switches. Provider changes, model
// changes and preparation pass one gate, so two of them never interleave.

#include "language_model/commands.h"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "command/args.h"
#include "language_model/bridge.h"
#include "language_model/selection.h"
#include "language_model/texts.h"
#include "platform/opener.h"
#include "shell/open_link.h"
#include "shell/shell.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::language_model {
namespace {

using command::CommandCall;
using command::CommandValue;

CommandValue status_value(const LanguageModelStatus& status) {
  return CommandValue{base::json::to_compact_string(status.serialize())};
}

// Runs `work` the way a blocking worker would: a failure that escapes it becomes `prefix` and its text.
template <class F>
auto on_worker(std::string_view prefix, F&& work) -> Result<std::invoke_result_t<F&>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
      return ok();
    } else {
      return work();
    }
  } catch (const std::exception& error) {
    return fail(std::string(prefix) + error.what());
  }
}

// The refusals every change makes before it writes anything.
Result<void> check_change_allowed(Services& services, LanguageModelBridge& bridge) {
  if (services.discover && services.discover->run_holding()) return fail(std::string(kDiscoverRunActiveText));
  if (bridge.is_busy()) return fail(std::string(kBusyText));
  return ok();
}

// Asks Ollama to drop `model` from memory; a failure only leaves a line on standard error. An Ollama
// that the status before the change (`runtime`) found not running holds no model, so it is not asked
// (nor complained about).
void unload_previous(LanguageModelBridge& bridge, const std::string& model, RuntimeState runtime) {
  if (runtime == RuntimeState::stopped || runtime == RuntimeState::missing) return;
  auto unloaded = on_worker("", [&]() -> Result<void> {
    return bridge.ollama().unload_model ? bridge.ollama().unload_model(model) : Result<void>(ok());
  });
  if (!unloaded) {
    fmt::print(stderr, "[corvalune] previous Ollama model cleanup did not complete: {}\n",
               unloaded.error().text());
  } else if (!*unloaded) {
    fmt::print(stderr, "[corvalune] could not unload the previously selected Ollama model: {}\n",
               unloaded->error().text());
  }
}

Result<CommandValue> llm_provider_state(Services& services, const CommandCall& call) {
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  return status_value(TRY(on_worker(kCheckProviderPrefix, [&] { return bridge->refresh_status(); })));
}

Result<CommandValue> set_llm_provider(Services& services, const CommandCall& call) {
  const command::Args args(call);
  const std::string text = TRY(args.string("provider"));
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  const auto provider = parse_provider(base::trim(text));
  if (!provider) return fail(std::string(kChooseProviderText));
  auto change = TRY(bridge->change_gate().hold());
  TRY(check_change_allowed(services, *bridge));
  const LocalProvider old = bridge->provider();
  const RuntimeState runtime = bridge->status().runtime_state;
  const auto store = TRY(store::require_open(services.store));
  TRY(store::save_setting(*store, kProviderSetting, provider_text(*provider)));

  if (old != *provider) {
    if (old == LocalProvider::ollama) unload_previous(*bridge, bridge->ollama_model(), runtime);
    if (old == LocalProvider::built_in) bridge->release_built_in_now();
  }
  {
    // Used all the same when a holder failed: the switch must not be refused for that.
    auto files = model_files_lock().hold();
    TRY(bridge->set_provider(*provider));
  }
  const auto refreshed = TRY(on_worker(kCheckSelectedModelPrefix, [&] { return bridge->refresh_status(); }));
  // Translation picks the recording up again on the new provider.
  if (services.preparation.resume_when_model_ready) services.preparation.resume_when_model_ready();
  return status_value(refreshed);
}

Result<CommandValue> set_llm_model(Services& services, const CommandCall& call) {
  const command::Args args(call);
  const std::string text = TRY(args.string("model"));
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  auto change = TRY(bridge->change_gate().hold());
  TRY(check_change_allowed(services, *bridge));
  const std::string name = TRY(validate_ollama_model_name(text));
  const std::string old = bridge->ollama_model();
  const RuntimeState runtime = bridge->status().runtime_state;
  // gemma4 and gemma4:latest are one model: switching between them unloads nothing.
  const bool unload_old = bridge->provider() == LocalProvider::ollama && !same_ollama_model(name, old) &&
                          !same_ollama_model(old, name);
  const auto store = TRY(store::require_open(services.store));
  TRY(store::save_setting(*store, kOllamaModelSetting, name));
  TRY(bridge->set_ollama_model(name));
  if (unload_old) unload_previous(*bridge, old, runtime);
  return status_value(TRY(on_worker(kCheckSelectedOllamaPrefix, [&] { return bridge->refresh_status(); })));
}

Result<CommandValue> prepare_llm_provider(Services& services, const CommandCall& call) {
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  {
    auto change = TRY(bridge->change_gate().hold());
    auto prepared = TRY(on_worker(kPreparePrefix, [&] { return bridge->prepare(); }));
    TRY(prepared);
  }
  if (services.preparation.preparation_started) services.preparation.preparation_started();
  LanguageModelBridge& held = *bridge;
  if (auto started = bridge->start_watcher([&held, hooks = services.preparation,
                                            timings = services.preparation_timings](std::stop_token stop) {
        watch_preparation(held, hooks, timings, stop);
      });
      !started) {
    // The preparation itself runs on; only the translation hand-over is lost.
    fmt::print(stderr, "[corvalune] could not follow the local model preparation: {}\n",
               started.error().text());
  }
  return CommandValue{};
}

Result<CommandValue> open_ollama(Services& services, const CommandCall& call) {
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  const auto app = bridge->ollama().find_app ? bridge->ollama().find_app() : std::nullopt;
  if (!app) return fail(std::string(kOllamaNotInstalledText));
  // A server that answers (Ollama, or whatever holds its address) is left alone.
  const LanguageModelStatus current =
      bridge->ollama().inspect ? bridge->ollama().inspect(bridge->ollama_model()) : LanguageModelStatus{};
  const bool answers =
      current.runtime_state != RuntimeState::stopped && current.runtime_state != RuntimeState::missing;
  if (answers) return CommandValue{};
  if (auto started = services.opener.start_detached(*app, {"serve"}); !started) {
    return fail(std::string(kOpenOllamaPrefix) + started.error().text());
  }
  return CommandValue{};
}

command::CommandResult open_ollama_download(Services& services, const CommandCall&) {
  if (!services.shell || !services.shell->has()) return fail(std::string(shell::kNoOpenerText));
  shell::open_link((*services.shell)(), kOllamaDownloadUrl);
  return CommandValue{};
}

}  // namespace

Result<void> install_language_model_commands(command::Registrar& registrar, Services& services) {
  TRY(command::install(registrar, services, {{"open_ollama_download", open_ollama_download}}));
  return command::install(registrar, services,
                          {{"llm_provider_state", llm_provider_state},
                           {"set_llm_provider", set_llm_provider},
                           {"set_llm_model", set_llm_model},
                           {"prepare_llm_provider", prepare_llm_provider},
                           {"open_ollama", open_ollama}});
}

void watch_preparation(LanguageModelBridge& bridge, const PreparationHooks& hooks,
                       const PreparationTimings& timings, std::stop_token stop) {
  const auto resume = [&] {
    if (hooks.resume_when_model_ready) hooks.resume_when_model_ready();
  };
  const auto show = [&](const std::string& message) {
    if (hooks.show_setup_message) hooks.show_setup_message(message);
  };
  const auto deadline = base::clock().monotonic_now() + timings.deadline;
  for (;;) {
    if (base::clock().monotonic_now() >= deadline) return show(std::string(kPreparationTimeoutText));
    const std::uint64_t seen = bridge.status_changes();
    const LanguageModelStatus status = bridge.status();
    if (status.runtime_required || status.download_required || status.local_only_required) {
      return status.available ? resume() : show(status.text);
    }
    if (status.available) return resume();
    if (!status.repair_required && !status.loading) return resume();
    if (status.repair_required) return show(status.text);
    // Asleep until the status record changes (or the deadline, or a stop).
    base::sleep_until(stop, deadline, [&] { return bridge.status_changes() != seen; });
    if (stop.stop_requested()) return;
  }
}

}  // namespace corvalune::language_model
