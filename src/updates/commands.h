#pragma once
// The update commands: `update_state`, `dismiss_update` and `open_download_page`.

#include "base/result.h"
#include "command/handler.h"
#include "updates/update_manager.h"

namespace corvalune::updates {

inline constexpr std::string_view kDownloadPath = "/download";
inline constexpr std::string_view kNoDownloadPageText = "The download page is not configured in this build.";

// The download page this build opens: the release service's base address and "/download".
std::string download_page_url(const base::Environment& environment);

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"update_state", 1, command::kSync},
    {"dismiss_update", 1, command::kSync},
    {"open_download_page", 1, command::kTask},
};

Result<void> install_update_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::updates
