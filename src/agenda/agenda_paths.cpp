/*
 * Decides which names in the agendas folder count as agenda files and clears away interrupted
 * saves. The sweep accepts a pending name only if is_agenda_file_name accepts what precedes its
 * suffix, so other files in the folder are left alone.
 */
#include "agenda/agenda_paths.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace corvalune::agenda {

std::filesystem::path directory_path(const std::filesystem::path& data_dir) {
  return data_dir / "agendas";
}

bool is_agenda_file_name(std::string_view name) {
  constexpr std::string_view kExtension = ".md";
  constexpr std::size_t kMaxStem = 80;
  if (!name.ends_with(kExtension)) return false;
  const std::string_view stem = name.substr(0, name.size() - kExtension.size());
  if (stem.empty() || stem.size() > kMaxStem) return false;
  return std::all_of(stem.begin(), stem.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

void remove_unfinished_saves(const std::filesystem::path& data_dir) {
  constexpr std::string_view kPending = ".pending";
  std::error_code error;
  std::filesystem::directory_iterator entries(directory_path(data_dir), error);
  if (error) return;  // no agendas folder yet, or one this start cannot list: nothing of ours to tidy
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // For "sync-12.md.pending" the part tested is "sync-12.md"; a file named just ".pending"
    // leaves an empty name and is kept.
    if (!name.ends_with(kPending) ||
        !is_agenda_file_name(std::string_view(name).substr(0, name.size() - kPending.size())))
      continue;
    std::error_code kind_error;
    // Directories are skipped. A symbolic link qualifies even when its target is gone, and remove
    // deletes the link itself, not the target.
    if (!entry.is_regular_file(kind_error) && !entry.is_symlink(kind_error)) continue;
    std::error_code removed;
    // remove also returns false when the entry has already vanished, so only a set error code is
    // reported.
    if (!std::filesystem::remove(entry.path(), removed) && removed)
      fmt::print(stderr, "agenda: an unfinished save {} could not be removed: {}\n", entry.path().string(),
                 removed.message());
  }
}

}  // namespace corvalune::agenda
