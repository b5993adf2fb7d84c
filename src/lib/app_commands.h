#pragma once
// The shell's small commands: window mode, theme, accent colour, legal pages, quit.

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::lib {

struct Services;

// The maker's website, which serves the help, terms and privacy pages.
inline constexpr std::string_view kMakerWebsite = "https://pelmar.audio";

Result<void> set_window_mode(Services& services, bool compact);

// The stored theme ("system", "light" or "dark"); "system" for anything else or any failure.
std::string ui_theme(Services& services);
Result<void> set_ui_theme(Services& services, std::string_view theme);

// The stored accent ("orange", "violet", "orchid", "blue", "teal" or "rose"); "orange" otherwise.
std::string accent_color(Services& services);
Result<void> set_accent_color(Services& services, std::string_view accent);

// Opens "help", "terms", "privacy" or "apple-eula" in the default browser.
Result<void> open_legal_page(Services& services, std::string_view page);

// Asks the event loop to exit with status 0 through the ordinary exit path.
void quit_app(Services& services);

}  // namespace corvalune::lib
