/*
 * Checks Ollama model names, matches them against listed ones, and turns the two stored settings
 * into a provider and a model for the bridge. A stored value that fails its check is replaced for
 * this run only, by the default model or a derived provider, and its row stays as it is. A
 * provider is written back only when none was stored. Failures to save or apply are printed and
 * the steps after them still run.
 */
#include "language_model/selection.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "language_model/bridge.h"
#include "language_model/texts.h"
#include "shell/shell.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::language_model {
namespace {

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/' || c == ':' || c == '+';
}

}  // namespace

Result<std::string> validate_ollama_model_name(std::string_view text) {
  const std::string_view name = base::trim(text);
  // The limit counts bytes after trimming, so blanks around the name neither use it up nor reach
  // the result.
  if (name.empty() || name.size() > kOllamaModelNameLimit) return fail(uncoded, std::string(kModelNameLengthText));
  if (!std::ranges::all_of(name, is_name_character)) return fail(uncoded, std::string(kModelNameCharactersText));
  std::size_t start = 0;
  // Each round cuts out one piece between slashes. In "a//b" the second round starts at 2, finds
  // the slash right there and gets an empty piece, so the name is refused. In "a/" the last round
  // starts at the end of the name, where substr still gives an empty view, so a trailing slash is
  // refused too.
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view piece = name.substr(start, slash == std::string_view::npos ? name.size() - start
                                                                                      : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return fail(uncoded, std::string(kModelNameCharactersText));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(name);
}

bool same_ollama_model(std::string_view selected, std::string_view listed) {
  if (selected == listed) return true;
  // A tag is looked for only after the last slash, since an earlier colon can belong to a host and
  // port: "host:5000/gemma" has no tag and matches "host:5000/gemma:latest".
  const std::size_t slash = selected.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? selected : selected.substr(slash + 1);
  if (last.find(':') != std::string_view::npos) return false;
  // 7 is the length of ":latest". The size test keeps "gemma" from matching "gemma-small:latest",
  // which passes the other two tests.
  return listed.size() == selected.size() + 7 && listed.starts_with(selected) && listed.ends_with(":latest");
}

void restore_selection(store::StoreHandle& store, LanguageModelBridge& bridge) {
  // The model: a stored name that passes the checks, else the default (nothing is written back).
  const auto stored_model = store::setting_or_none(store, kOllamaModelSetting);
  std::string model(kDefaultOllamaModel);
  if (stored_model) {
    if (auto valid = validate_ollama_model_name(*stored_model)) model = std::move(*valid);
  }

  // The provider: the stored one, else derived from what is there.
  const auto stored_provider = store::setting_or_none(store, kProviderSetting);
  std::optional<LocalProvider> provider;
  if (stored_provider) provider = parse_provider(base::trim(*stored_provider));
  if (!provider) {
    // The presence of a model row decides here, even when its name failed the check and the
    // default model is used.
    if (stored_model) {
      provider = LocalProvider::ollama;
    } else {
      // Only whether a ready Ollama is there: nobody chose it, so its absence is not reported.
      const auto& look = bridge.ollama().probe ? bridge.ollama().probe : bridge.ollama().inspect;
      // With neither callback set, the stopped record stands for the answer: its runtime_required
      // is true, so ready is false and the built-in provider is chosen.
      const LanguageModelStatus inspected = look ? look(model) : LanguageModelStatus::built_in_stopped({});
      const bool ready = !inspected.download_required && !inspected.local_only_required &&
                         !inspected.repair_required && !inspected.runtime_required;
      provider = ready ? LocalProvider::ollama : LocalProvider::built_in;
    }
  }
  // A stored text that is none of the three is left for the user to see in the settings row.
  if (!stored_provider) {
    // A closed store yields its own failure as the error, so both cases end in the print below.
    // The derived provider is applied either way.
    if (auto saved = store.is_open() ? store::save_setting(store, kProviderSetting, provider_text(*provider))
                                     : Result<void>(fail(uncoded, *store.failure()));
        !saved) {
      fmt::print(stderr, "[corvalune] persist local model executor: {}\n", saved.error().text());
    }
  }
  if (auto set = bridge.set_provider(*provider); !set) {
    fmt::print(stderr, "[corvalune] restore local model executor: {}\n", set.error().text());
  }
  if (auto set = bridge.set_ollama_model(model); !set) {
    fmt::print(stderr, "[corvalune] restore Ollama model selection: {}\n", set.error().text());
  }
}

Result<void> emit_status(const shell::ShellRef& shell, const LanguageModelStatus& status) {
  if (!shell.has()) return fail(uncoded, "the shell is not running");
  return shell().emit(kStatusEvent, base::json::to_compact_string(status.serialize()), "main");
}

}  // namespace corvalune::language_model
