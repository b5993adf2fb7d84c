#include "platform/app_paths.h"

#include <string>

#include <fmt/format.h>

#include "base/environment.h"

namespace corvalune::platform {
namespace {

constexpr const char* kAppFolder = "digital.yorv.corvalune";

Result<std::filesystem::path> resolve(const base::Variable& chosen, const base::Variable& xdg,
                                      const base::Variable& home, const char* home_relative) {
  if (base::is_set(chosen)) return std::filesystem::path(*chosen);
  if (base::is_set(xdg) && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / kAppFolder;
  }
  if (!base::is_set(home)) return fail(uncoded, "The home folder is unknown: HOME is not set.");
  return std::filesystem::path(*home) / home_relative / kAppFolder;
}

}  // namespace

Result<std::filesystem::path> app_data_dir(const base::Environment& environment) {
  return resolve(environment.find("CORVALUNE_DATA_DIR"), environment.find("XDG_DATA_HOME"), environment.find("HOME"), ".local/share");
}

Result<std::filesystem::path> model_dir(const base::Environment& environment) {
  return resolve(environment.find("CORVALUNE_MODEL_DIR"), environment.find("XDG_CACHE_HOME"), environment.find("HOME"), ".cache");
}

namespace {

namespace fs = std::filesystem;

constexpr auto kPrivateFolder = fs::perms::owner_all;
constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

Result<void> set_mode(const fs::path& path, fs::perms mode) {
  std::error_code error;
  fs::permissions(path, mode, fs::perm_options::replace, error);
  if (error) return fail(uncoded, fmt::format("protect {}: {}", path.string(), error.message()));
  return ok();
}

}  // namespace

Result<void> make_private_folder(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(uncoded, fmt::format("create {}: {}", dir.string(), error.message()));
  return set_mode(dir, kPrivateFolder);
}

Result<void> tighten_private_tree(const fs::path& dir) {
  std::error_code error;
  const auto status = fs::symlink_status(dir, error);
  if (error || status.type() != fs::file_type::directory) return ok();
  TRY(set_mode(dir, kPrivateFolder));
  fs::recursive_directory_iterator entries(dir, fs::directory_options::none, error);
  if (error) return fail(uncoded, fmt::format("read {}: {}", dir.string(), error.message()));
  for (; entries != fs::recursive_directory_iterator(); entries.increment(error)) {
    if (error) return fail(uncoded, fmt::format("read {}: {}", dir.string(), error.message()));
    const auto type = entries->symlink_status(error).type();
    if (error) return fail(uncoded, fmt::format("read {}: {}", entries->path().string(), error.message()));
    if (type == fs::file_type::directory) {
      TRY(set_mode(entries->path(), kPrivateFolder));
    } else if (type == fs::file_type::regular) {
      TRY(set_mode(entries->path(), kPrivateFile));
    }
  }
  if (error) return fail(uncoded, fmt::format("read {}: {}", dir.string(), error.message()));
  return ok();
}

}  // namespace corvalune::platform
