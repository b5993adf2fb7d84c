/*
 * Decides whether the interface is Chinese and passes that on to the window title and the relabel
 * callback. An explicit preference settles it; the system preference defers to a flag that
 * refresh_system_language sets from the environment. apply reads the decision afresh, so a new
 * preference or flag must be stored before it is called.
 */
#include "ui_language/ui_language.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/text.h"
#include "shell/shell.h"

namespace corvalune::ui_language {

// Strict, unlike preference_from_setting: surrounding spaces or an unknown text give an error, not
// the system preference.
Result<UiLanguagePreference> parse_preference(std::string_view text) {
  if (text == "system") return UiLanguagePreference::system;
  if (text == "en") return UiLanguagePreference::english;
  if (text == "zh-CN") return UiLanguagePreference::chinese;
  return fail(
      fmt::format("unknown interface language \"{}\": expected one of \"system\", \"en\", \"zh-CN\"", text));
}

std::string_view preference_text(UiLanguagePreference preference) {
  switch (preference) {
    case UiLanguagePreference::english:
      return "en";
    case UiLanguagePreference::chinese:
      return "zh-CN";
    case UiLanguagePreference::system:
      break;
  }
  return "system";
}

// Never fails: "zh-CN" with spaces around it still counts, while a missing value or an unknown one
// such as "zh" means system.
UiLanguagePreference preference_from_setting(const std::optional<std::string>& stored) {
  if (!stored) return UiLanguagePreference::system;
  std::string_view trimmed = base::trim(*stored);
  if (trimmed == "en") return UiLanguagePreference::english;
  if (trimmed == "zh-CN") return UiLanguagePreference::chinese;
  return UiLanguagePreference::system;
}

UiLanguagePreference UiLanguageState::preference() const {
  return preference_.with_locked_const([](UiLanguagePreference held) { return held; });
}

void UiLanguageState::set_preference(UiLanguagePreference preference) {
  preference_.with_locked([&](UiLanguagePreference& held) { held = preference; });
}

bool UiLanguageState::is_chinese() const {
  switch (preference()) {
    case UiLanguagePreference::chinese:
      return true;
    case UiLanguagePreference::english:
      return false;
    case UiLanguagePreference::system:
      break;
  }
  return system_is_chinese();
}

std::string UiLanguageState::serialize() const {
  nlohmann::ordered_json reply;
  reply["preference"] = preference_text(preference());
  reply["effective"] = is_chinese() ? "zh-CN" : "en";
  return reply.dump();
}

// While the slot is empty the answer is English.
bool is_chinese(const base::Slot<UiLanguageState>& slot) {
  auto state = slot.get();
  return state && state->is_chinese();
}

std::optional<std::string> system_language_tag(const base::Environment& environment) {
  // LANGUAGE lists preferences separated by ':'; the first one wins.
  if (const auto language = environment.find("LANGUAGE"); base::is_set(language)) {
    std::string first = language->substr(0, language->find(':'));
    // An empty first part, as in ":zh", falls through to the locale variables below.
    if (!first.empty()) return first;
  }
  // The order matters: LC_ALL overrides LC_MESSAGES, which overrides LANG.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = environment.find(name); base::is_set(value)) return value;
  }
  return std::nullopt;
}

bool is_chinese_tag(const std::optional<std::string>& tag) {
  if (!tag) return false;
  std::string lowered = base::ascii_lower(base::trim(*tag));
  // Keeps only the part before the first separator: "zh_CN.UTF-8" and "zh-Hant" both become "zh".
  // A tag without a separator stays whole.
  lowered = lowered.substr(0, lowered.find_first_of("-_.@"));
  return lowered == "zh";
}

void apply(const Surfaces& surfaces) {
  const bool chinese = is_chinese(surfaces.state);
  // Without a shell or main window the title is skipped, but the relabelling below still runs.
  if (surfaces.shell.has() && surfaces.shell().has_window("main")) {
    base::ignore_failure(
        surfaces.shell().set_window_title(
            "main", localize_host_text(chinese, "Corvalune — Private on-device AI meeting assistant")),
        "a title that cannot be set keeps the old one");
  }
  if (surfaces.relabel) surfaces.relabel(chinese);
}

void refresh_system_language(const Surfaces& surfaces) {
  auto state = surfaces.state.get();
  if (!state) return;
  const bool chinese = is_chinese_tag(system_language_tag(surfaces.environment));
  // Stored before apply, which reads it back through is_chinese. Under an explicit preference the
  // value is kept for a later switch to system, and nothing is relabelled now.
  const bool previous = state->set_system_is_chinese(chinese);
  if (previous != chinese && state->preference() == UiLanguagePreference::system) apply(surfaces);
}

}  // namespace corvalune::ui_language
