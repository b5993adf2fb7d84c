#pragma once
// The shell's small commands: window mode, theme, accent colour, start at login, legal pages, quit.

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::lib {

class App;

// The maker's website, which serves the help, terms and privacy pages.
inline constexpr std::string_view kMakerWebsite = "https://pelmar.audio";

Result<void> set_window_mode(App& app, bool compact);

// The stored theme ("system", "light" or "dark"); "system" for anything else or any failure.
std::string ui_theme(App& app);
Result<void> set_ui_theme(App& app, std::string_view theme);

// The stored accent ("orange", "violet", "orchid", "blue", "teal" or "rose"); "orange" otherwise.
std::string accent_color(App& app);
Result<void> set_accent_color(App& app, std::string_view accent);

// Whether the application is registered to start at login (false when that cannot be asked).
bool open_at_login(App& app);
// Registers or removes the start at login, stores the choice and answers what the system now reports.
Result<bool> set_open_at_login(App& app, bool enabled);

// Opens "help", "terms", "privacy" or "apple-eula" in the default browser.
Result<void> open_legal_page(App& app, std::string_view page);

// Asks the event loop to exit with status 0 through the ordinary exit path.
void quit_app(App& app);

}  // namespace corvalune::lib
