#pragma once
// Which local model provider is selected and the one status record that says whether it can answer
// now and, if not, why and what the user can do. The record is the payload of the
// "corvalune://language-model" event and the reply of the provider commands.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sentence.h"

namespace corvalune::language_model {

// The model identifier reported for the built-in model.
inline constexpr std::string_view kBuiltInModelId = "gemma-4-e4b-it-mlx-4bit";
// The Ollama model used when none is stored or the stored one is invalid.
inline constexpr std::string_view kDefaultOllamaModel = "gemma4:e4b-it-q4_K_M";

enum class LocalProvider : unsigned char { off = 0, built_in = 1, ollama = 2 };

// "off", "built_in" or "ollama": the settings value and the status's provider text.
std::string_view provider_text(LocalProvider provider);
// Exactly one of the three texts (case-sensitive, no trimming); anything else is none.
std::optional<LocalProvider> parse_provider(std::string_view text);

// The state of the runtime the selected provider needs (the capture service or the Ollama server).
enum class RuntimeState : unsigned char { checking = 0, running = 1, stopped = 2, missing = 3, endpoint_conflict = 4 };

std::string_view runtime_state_text(RuntimeState state);

struct LanguageModelStatus {
  std::string provider;
  std::string model;
  std::vector<std::string> installed_models;
  std::string text;
  double progress = 0;
  bool available = false;
  bool loading = false;
  bool download_required = false;
  bool local_only_required = false;
  bool repair_required = false;
  bool runtime_required = false;
  bool runtime_can_open = false;
  bool built_in_supported = false;
  RuntimeState runtime_state = RuntimeState::checking;
  base::Sentence text_sentence = {};  // what `text` says, when it carries a model's name
  // No model can come: asked to hold the model, the runtime answered that it is neither ready, loading
  // nor to be downloaded. Not part of the JSON record; whoever waits for the model stops at once.
  bool cannot_come = false;

  // Sets `text` to the sentence.
  void say(base::Sentence said) {
    text = said.text();
    text_sentence = std::move(said);
  }

  // The built-in model's record: runtime running, every flag false.
  static LanguageModelStatus built_in(std::string text);
  // The record written when the built-in model's runtime is gone: runtime required, runtime stopped.
  static LanguageModelStatus built_in_stopped(std::string text);

  // The record as JSON, keys in the order the page and the commands read them; a non-finite progress is
  // written as null.
  nlohmann::ordered_json serialize() const;

  bool operator==(const LanguageModelStatus&) const = default;
};

}  // namespace corvalune::language_model
