#include "model_storage/model_storage.h"

#include "base/result.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

namespace corvalune::model_storage {
namespace fs = std::filesystem;
namespace {

std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

bool has_parent_component(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The path with every link resolved; the errno text when that fails.
Result<fs::path> resolved(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail(uncoded, fmt::format("resolve {}: {}", path.string(), base::errno_text(errno)));
  return fs::path(real.get());
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

bool is_inside(const fs::path& path, const fs::path& root) {
  const auto inner = components(path);
  const auto outer = components(root);
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::optional<fs::path> removable_folder(const std::vector<StorageFolder>& folders, std::string_view kind) {
  const auto find = [&](std::string_view wanted) -> const StorageFolder* {
    auto it = std::ranges::find_if(folders, [&](const StorageFolder& f) { return f.kind == wanted; });
    return it == folders.end() ? nullptr : &*it;
  };
  const StorageFolder* root = find(kModelsKind);
  const StorageFolder* entry = find(kind);
  if (!root || !entry) return std::nullopt;
  const fs::path path(entry->path);
  if (has_parent_component(path) || same_path(path, root->path) || !is_inside(path, root->path))
    return std::nullopt;
  return path;
}

std::uint64_t folder_size(const fs::path& path, const std::vector<fs::path>& excluded, int depth) {
  if (depth > kMaxDepth) return 0;
  std::error_code error;
  fs::directory_iterator entries(path, error);
  if (error) return 0;
  std::uint64_t total = 0;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error) break;
    const fs::path child = it->path();
    std::error_code examined;
    const auto status = fs::symlink_status(child, examined);
    if (examined) continue;
    if (fs::is_regular_file(status)) {
      const auto size = fs::file_size(child, examined);
      if (!examined) total = saturating_add(total, size);
    } else if (fs::is_directory(status)) {
      const bool skip =
          std::ranges::any_of(excluded, [&](const fs::path& other) { return same_path(child, other); });
      if (!skip) total = saturating_add(total, folder_size(child, excluded, depth + 1));
    }
  }
  return total;
}

std::vector<StorageFolderUsage> measure_folders(const std::vector<StorageFolder>& folders) {
  std::vector<StorageFolderUsage> out;
  out.reserve(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::vector<fs::path> others;
    for (std::size_t j = 0; j < folders.size(); ++j) {
      if (j != i) others.emplace_back(folders[j].path);
    }
    out.push_back({folders[i].kind, folders[i].path, folder_size(folders[i].path, others), false});
  }
  return out;
}

Result<void> remove_folder(const fs::path& path, const fs::path& models_root) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return ok();
    return fail(uncoded, fmt::format("examine {}: {}", path.string(), base::errno_text(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return fail(uncoded, fmt::format("{} is not a downloaded folder", path.string()));
  fs::path normal = path.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  if (normal.filename().empty() || normal.filename() == "." || normal.filename() == "..")
    return fail(uncoded, std::string("no folder name"));

  // Confined by where the folders really are, not by how the service spelled them: a link anywhere on
  // the way (the models root itself included) is resolved before the comparison.
  const fs::path root = TRY(resolved(models_root));
  const fs::path target = TRY(resolved(path));
  if (!is_inside(target, root))
    return fail(uncoded, fmt::format("{} is not inside the models folder {}", path.string(), root.string()));

  const fs::path side = target.parent_path() / (target.filename().string() + ".removing");
  std::error_code error;
  const auto leftover = fs::symlink_status(side, error).type();
  error.clear();
  if (leftover != fs::file_type::not_found) {
    // remove_all deletes a link itself, never what it points to.
    fs::remove_all(side, error);
    if (error) return fail(uncoded, fmt::format("remove {}: {}", side.string(), error.message()));
  }
  fs::rename(target, side, error);
  if (error) return fail(uncoded, fmt::format("rename {}: {}", target.string(), error.message()));
  fs::remove_all(side, error);
  if (error) return fail(uncoded, fmt::format("remove {}: {}", side.string(), error.message()));
  return ok();
}

std::mutex& removal_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace corvalune::model_storage
