#pragma once
// The texts of the browser bridge and the detected-meeting commands, and the companion's browsers.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::native_messaging {

namespace text {
inline constexpr std::string_view kStartNotConfirmed =
    "Corvalune didn't confirm listening in time. Open the app to check capture, then try again.";
inline constexpr std::string_view kIntegrationUnavailable = "Google Meet integration is unavailable";
inline constexpr std::string_view kPromptsFirst = "Turn on Google Meet meeting prompts first.";
inline constexpr std::string_view kBrowserGone = "That browser is no longer installed.";
inline constexpr std::string_view kOpenStorePrefix = "Open the Chrome Web Store: ";
inline constexpr std::string_view kNoLongerActive = "This detected meeting is no longer active.";
inline constexpr std::string_view kAlreadyStarting = "Corvalune is already starting this recording.";
inline constexpr std::string_view kAlreadyListening = "Corvalune is already listening.";
}  // namespace text

// The companion's store page (a build setting).
std::string_view extension_store_url();

struct BrowserTarget {
  std::string_view id;
  std::string_view label;
  std::filesystem::path executable;
};
// The supported browsers installed on this computer, in the fixed order (chrome, edge, brave, chromium).
std::vector<BrowserTarget> browser_install_targets();

}  // namespace corvalune::native_messaging
