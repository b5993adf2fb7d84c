#pragma once
// Every sentence and fixed name of dictation, as the application says it.

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sentence.h"

namespace corvalune::dictation {

inline constexpr std::string_view kUnavailable = "Dictation is unavailable.";
inline constexpr std::string_view kAlreadyActive = "Dictation is already active.";
inline constexpr std::string_view kSwitchedOff = "Dictation is switched off in Settings.";
inline constexpr std::string_view kNeedsAccessibility =
    "Dictation needs the X display. Start Corvalune from your desktop session.";
inline constexpr std::string_view kInvalidRequest = "Invalid dictation request.";
// The codes a page reads beside the refusals of a start.
inline constexpr std::string_view kSwitchedOffCode = "dictation_switched_off";
inline constexpr std::string_view kNeedsDisplayCode = "dictation_needs_display";
inline constexpr std::string_view kInvalidRequestCode = "dictation_invalid_request";

// A refusal: its sentence, with the code a page acts on.
inline Failure refusal(std::string_view text, std::string_view code) {
  return Failure(base::Sentence{std::string(text), {}}, std::string(code));
}
inline constexpr std::string_view kCannotDictateSuffix = " cannot be used to dictate.";
inline constexpr base::SentenceKey kPrivacySettingsFailed = "Privacy settings could not be opened: {0}";
// Why the privacy settings cannot open here: this desktop grants keyboard access with the display itself.
inline constexpr std::string_view kNoPrivacyPane =
    "this desktop has no privacy settings for keyboard access; dictation works on an X display";

// The key watch.
inline constexpr std::string_view kNeedsInputMonitoring =
    "Dictation needs the X display to watch its key. Start Corvalune from your desktop session.";
inline constexpr std::string_view kHotkeyPoisoned = "hotkey state poisoned";
inline constexpr std::string_view kWatchCouldNotStartPrefix = "The dictation key watch could not start: ";
inline constexpr std::string_view kWatchRefused =
    "The X display could not be opened to watch the dictation key.";
inline constexpr std::string_view kWatchDidNotStart = "The dictation key watch did not start.";

// Typing the final text.
inline constexpr std::string_view kClipboardRefused = "The desktop refused to write the clipboard.";
inline constexpr std::string_view kNoEventSource = "The X display refused to create an event source.";
inline constexpr std::string_view kNoKeyboardEvent = "The X display refused to send the paste keys.";

// The log line, once per run, when no accessibility bus tells what has the focus.
inline constexpr std::string_view kNoAccessibilityBus =
    "no accessibility bus answers, so a password field cannot be told from other fields and dictated text "
    "is pasted into whatever has the keyboard";

// The route of a system dictation cancelled while it decoded.
inline constexpr std::string_view kCancelledSystemRoute = "cancelled-system-dictation";

// Settings rows.
inline constexpr std::string_view kEnabledSetting = "dictation_enabled";
inline constexpr std::string_view kHotkeySetting = "dictation_hotkey";
inline constexpr std::string_view kLanguageSetting = "dictation_language";
inline constexpr std::string_view kPermissionSetting = "dictation_permission_requested";

// Events.
inline constexpr std::string_view kDictationEvent = "corvalune://dictation";
inline constexpr std::string_view kComposerEvent = "corvalune://composer-dictation";
inline constexpr std::string_view kPreviewEvent = "corvalune://dictation-preview";

// The panel.
inline constexpr std::string_view kPanelLabel = "dictation";
inline constexpr std::string_view kPanelTitle = "Dictation";
inline constexpr int kPanelWidth = 460;
inline constexpr int kPanelHeight = 104;
inline constexpr int kPanelBottomGap = 96;

// The languages dictation accepts and learns (two-letter codes).
inline constexpr std::array<std::string_view, 16> kLanguages = {
    "en", "ru", "uk", "de", "fr", "es", "it", "pt", "pl", "nl", "zh", "ja", "ko", "ar", "hi", "tr"};

// The dictation keys, in the order of the choices. An X keyboard sends no event for its Fn key (the
// keyboard handles it itself), so it is not offered.
inline constexpr std::array<std::string_view, 4> kHotkeys = {"right-option", "right-command", "right-control",
                                                             "right-shift"};

}  // namespace corvalune::dictation
