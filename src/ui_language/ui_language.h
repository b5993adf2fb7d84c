#pragma once
// The interface language: the user's preference ("system", "en" or "zh-CN"), the effective language
// (English or Simplified Chinese), the system language, and the table that turns the backend's own
// English texts (window title, tray, panels, dialogs) into Chinese.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/sentence.h"
#include "base/slot.h"
#include "shell/shell.h"

namespace corvalune::ui_language {

enum class UiLanguagePreference { system, english, chinese };

// Accepts exactly "system", "en" and "zh-CN" (case-sensitive, no trimming).
Result<UiLanguagePreference> parse_preference(std::string_view text);
std::string_view preference_text(UiLanguagePreference preference);
// The stored setting at start-up: trimmed; "en" and "zh-CN" select those, anything else "system".
UiLanguagePreference preference_from_setting(const std::optional<std::string>& stored);

class UiLanguageState {
 public:
  explicit UiLanguageState(UiLanguagePreference preference) : preference_(preference) {}

  UiLanguagePreference preference() const;
  void set_preference(UiLanguagePreference preference);
  bool system_is_chinese() const { return system_is_chinese_.load(std::memory_order_acquire); }
  // Returns the previous value.
  bool set_system_is_chinese(bool chinese) {
    return system_is_chinese_.exchange(chinese, std::memory_order_acq_rel);
  }

  // The effective language is Chinese: preference zh-CN, or system with a Chinese system language.
  bool is_chinese() const;
  // {"preference": ..., "effective": ...} in this order, as JSON text.
  std::string serialize() const;

 private:
  base::Guarded<UiLanguagePreference> preference_;
  std::atomic<bool> system_is_chinese_{false};
};

// True when the language state exists and its effective language is Chinese.
bool is_chinese(const base::Slot<UiLanguageState>& state);

// The backend's English text in the effective language: unchanged in English; in Chinese an exact
// table entry is translated.
std::string localize_host_text(bool chinese, std::string_view english);
// A sentence in the effective language: one with values by its template (the values filled in after),
// one without by its text as localize_host_text reads it.
std::string localize_host_sentence(bool chinese, const base::Sentence& sentence);

// The system's preferred language tag (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG), if any.
std::optional<std::string> system_language_tag(const base::Environment& environment);
// Chinese in any variant: the tag, trimmed and lower-cased, up to the first "-", "_", "." or "@", is "zh".
bool is_chinese_tag(const std::optional<std::string>& tag);

// What follows the effective language: the main window's title through the shell, and what other modules
// draw (the tray's texts) through `relabel`.
struct Surfaces {
  const shell::ShellRef& shell;
  const base::Slot<UiLanguageState>& state;
  const base::Environment& environment;  // the system language's variables
  std::function<void(bool chinese)> relabel;
};

// Relabels what the backend draws (main window title, tray texts) in the effective language.
void apply(const Surfaces& surfaces);
// Reads the system language once; relabels when it changed the effective language.
void refresh_system_language(const Surfaces& surfaces);

}  // namespace corvalune::ui_language
