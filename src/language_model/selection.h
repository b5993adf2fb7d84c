#pragma once
// The provider and Ollama model selection: model name checks, the restore from the settings rows at
// start-up, and the status event the frontend listens to.

#include <string>
#include <string_view>

#include "base/result.h"
#include "language_model/status.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::shell {
class ShellRef;
}

namespace corvalune::language_model {

class LanguageModelBridge;

inline constexpr std::string_view kProviderSetting = "llm.provider";
inline constexpr std::string_view kOllamaModelSetting = "llm.ollama_model";
inline constexpr std::string_view kStatusEvent = "corvalune://language-model";
// Names longer than this many bytes are refused.
inline constexpr std::size_t kOllamaModelNameLimit = 200;

// The name without white space at either end, when it is 1 to 200 bytes of ASCII letters, digits, '.',
// '_', '-', '/', ':' and '+', with no empty, "." or ".." piece between slashes.
Result<std::string> validate_ollama_model_name(std::string_view text);

// Whether the listed Ollama model is the selected one: equal names, or the listed one is the selected
// one with ":latest" added when the selected name's last piece carries no tag.
bool same_ollama_model(std::string_view selected, std::string_view listed);

// Reads the stored selection (deriving and storing a provider when none was stored) and applies it.
// Problems are written to standard error; start-up goes on.
void restore_selection(store::StoreHandle& store, LanguageModelBridge& bridge);

// "corvalune://language-model" with the record's JSON, to the main window. Callers ignore a failure.
Result<void> emit_status(const shell::ShellRef& shell, const LanguageModelStatus& status);

}  // namespace corvalune::language_model
