#pragma once
// The records of failed and cancelled generations, and the provider identity they carry.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace corvalune::language_model {

class LanguageModelBridge;

// Text values of a record keep this many characters (not bytes).
inline constexpr std::size_t kRecordTextLimit = 4096;
// The tag before the model name in the identity of an Ollama model.
inline constexpr std::string_view kOllamaProviderTag = "ollama";

// "off", "builtin:" and the built-in model's identifier, or the Ollama tag, ":" and the selected model.
std::string provider_id(const LanguageModelBridge& bridge);

// The first 4096 characters of `text`.
std::string cut_record_text(std::string_view text);
// {kind "model_generation_failed", requestId, model, retryable, error}
nlohmann::ordered_json failure_record(std::string_view id, std::string_view model, bool retryable,
                                      std::string_view error);
// {kind "model_generation_cancelled", requestId}
nlohmann::ordered_json cancellation_record(std::string_view id);

}  // namespace corvalune::language_model
