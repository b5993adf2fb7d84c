#pragma once
// The executable as the browser's messaging host. Started by the browser with the extension's origin as
// an argument, it finds the running application through the endpoint file, connects to its loopback
// listener, authenticates, and copies frames both ways until either side ends. The install mode writes
// the host manifests that let the browsers find it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment_fwd.h"
#include "base/result.h"

namespace corvalune::native_messaging {

inline constexpr std::string_view kInstallHostFlag = "--install-native-messaging-host";
inline constexpr std::string_view kOriginPrefix = "chrome-extension://";
inline constexpr std::string_view kHostName = "digital.yorv.corvalune";

// The manifest text for an executable: pretty-printed, keys in byte order, no final line break.
std::string host_manifest_text(const std::filesystem::path& executable);
// The per-user folders the browsers read manifests from, in the order they are written: Chrome's,
// Chromium's, Brave's and Edge's below the configuration folder `config` (XDG_CONFIG_HOME, as those
// browsers read it), Firefox's below `home`.
std::vector<std::filesystem::path> manifest_folders(const std::filesystem::path& config,
                                                    const std::filesystem::path& home);
// Writes the manifest into every folder; succeeds when at least one was written (the others are warned
// about on standard error), else the first folder's error. HOME unset or empty fails.
Result<void> install_host_manifests(const std::filesystem::path& executable,
                                    const base::Environment& environment);

// The path of the running executable.
Result<std::filesystem::path> current_executable();

// Runs the install or the relay mode when the arguments ask for one; nothing when they do not.
std::optional<int> run_messaging_host_modes(const std::vector<std::string>& args,
                                            const base::Environment& environment);

}  // namespace corvalune::native_messaging
