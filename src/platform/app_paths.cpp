#include "platform/app_paths.h"

#include <cstdlib>
#include <string>

namespace corvalune::platform {
namespace {

constexpr const char* kAppFolder = "digital.yorv.corvalune";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Result<std::filesystem::path> resolve(const char* override_variable, const char* xdg_variable,
                                      const char* home_relative) {
  if (auto chosen = environment(override_variable); !chosen.empty()) return std::filesystem::path(chosen);
  if (auto xdg = environment(xdg_variable); !xdg.empty() && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / kAppFolder;
  }
  auto home = environment("HOME");
  if (home.empty()) return fail("The home folder is unknown: HOME is not set.");
  return std::filesystem::path(home) / home_relative / kAppFolder;
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
  return resolve("CORVALUNE_DATA_DIR", "XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> model_dir() {
  return resolve("CORVALUNE_MODEL_DIR", "XDG_CACHE_HOME", ".cache");
}

}  // namespace corvalune::platform
