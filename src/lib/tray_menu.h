#pragma once
// The tray menu's clicks: show the window, open the update, quit, and the listen item.

#include <string_view>

namespace corvalune::lib {

struct Services;

// A click on one of the menu's items; unknown items are ignored.
void handle_tray_item(Services& services, std::string_view item_id);

// The listen item: stops a recording, or starts one (after pausing a phone import being transcribed);
// nothing while the last recording is being finalized. Then publishes the recording state.
void toggle_listening(Services& services);

}  // namespace corvalune::lib
