#pragma once
// Opening a web address for a person, one way for every address the application opens: a tab of the
// page under the web shell, the desktop's browser in a window, and, when nothing opens it, the address
// offered in the main window (a link to click, with Copy) so the person can still get there.

#include <string_view>

namespace corvalune::shell {

class Shell;

// The main window's link offer: {"brand"?, "url", "offered"}; a sign-in names its brand.
inline constexpr std::string_view kBrowserLinkEvent = "corvalune://browser-link";

// Sends the offer (or its withdrawal, `offered` false) to the main window; a window that is gone misses it.
void emit_link_offer(Shell& shell, std::string_view url, bool offered, std::string_view brand = {});

enum class LinkOutcome { opened, offered };

// Opens `url` and, when nothing opened it, offers it in the main window. The desktop's opener is given
// its short look, so call it from a worker thread (a task command).
LinkOutcome open_link(Shell& shell, std::string_view url);

}  // namespace corvalune::shell
