/*
 * Translates the provider and runtime state enums to their fixed texts, builds the built-in
 * model's two basic records and writes a record as JSON. The texts leave the program through
 * settings and JSON, so changing one breaks stored rows and readers that compare them.
 */
#include "language_model/status.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/state_revision.h"

namespace corvalune::language_model {

std::string_view provider_text(LocalProvider provider) {
  switch (provider) {
    case LocalProvider::off: return "off";
    case LocalProvider::built_in: return "built_in";
    case LocalProvider::ollama: return "ollama";
  }
  // Reached only for a value outside the enumerators, for example one made by a cast.
  return "off";
}

std::optional<LocalProvider> parse_provider(std::string_view text) {
  for (auto provider : {LocalProvider::off, LocalProvider::built_in, LocalProvider::ollama}) {
    // Comparing with provider_text keeps reading and writing in step: a text changed there is
    // accepted here at once. "Ollama" with a capital gives none.
    if (text == provider_text(provider)) return provider;
  }
  return std::nullopt;
}

std::string_view runtime_state_text(RuntimeState state) {
  switch (state) {
    case RuntimeState::checking: return "checking";
    case RuntimeState::running: return "running";
    case RuntimeState::stopped: return "stopped";
    case RuntimeState::missing: return "missing";
    case RuntimeState::endpoint_conflict: return "endpoint_conflict";
  }
  return "checking";
}

// Running describes the runtime, not the model: available stays false until a caller sets it.
LanguageModelStatus LanguageModelStatus::built_in(std::string text) {
  LanguageModelStatus status;
  status.provider = "built_in";
  status.model = std::string(kBuiltInModelId);
  status.text = std::move(text);
  status.runtime_state = RuntimeState::running;
  return status;
}

LanguageModelStatus LanguageModelStatus::built_in_stopped(std::string text) {
  auto status = built_in(std::move(text));
  // Both fields change together. restore_selection reads runtime_required, not the state, when it
  // decides whether a provider is ready.
  status.runtime_required = true;
  status.runtime_state = RuntimeState::stopped;
  return status;
}

nlohmann::ordered_json LanguageModelStatus::serialize() const {
  // An ordered object keeps insertion order, so the order of these assignments is the order of the
  // keys in the output.
  nlohmann::ordered_json out;
  out["provider"] = provider;
  out["model"] = model;
  out["installed_models"] = installed_models;
  out["available"] = available;
  out["loading"] = loading;
  // JSON has no notation for NaN or infinity, so readers must accept null as well as a number
  // here.
  out["progress"] = std::isfinite(progress) ? nlohmann::ordered_json(progress) : nlohmann::ordered_json(nullptr);
  out["download_required"] = download_required;
  out["local_only_required"] = local_only_required;
  out["repair_required"] = repair_required;
  out["runtime_required"] = runtime_required;
  out["runtime_state"] = std::string(runtime_state_text(runtime_state));
  out["runtime_can_open"] = runtime_can_open;
  out["built_in_supported"] = built_in_supported;
  base::put_text(out, "text", text, text_sentence);
  out[base::kStateRevisionMember] = state_revision.value;
  return out;
}

}  // namespace corvalune::language_model
