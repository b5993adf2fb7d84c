#pragma once
// The frontend asset table: every page, script, style sheet, locale table and image of the user
// interface, compiled into the program Brotli-compressed (each file on its own), together with the CSP
// hash sources of each page's inline scripts and the shell's start-up scripts. Read-only for the life of
// the process; nothing of the interface is read from disk at run time.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/shell.h"

namespace corvalune::app_config {

using ShellScript = shell::ShellScript;

struct AssetEntry {
  std::string_view path;  // URL path under the application's origin, always beginning with "/"
  std::span<const unsigned char> compressed;
  std::span<const std::string_view> script_hashes;  // pages only: one per inline script, in page order
};

class AssetTable {
 public:
  // The table compiled into the program.
  static const AssetTable& builtin();

  // A table over caller-owned data, which must outlive it (tests build corrupt entries this way).
  AssetTable(std::span<const AssetEntry> entries, std::span<const ShellScript> shell_scripts);

  // The file's plain bytes; nothing when `path` (a key such as "/index.html") is not in the table or its
  // data does not decompress.
  std::optional<std::string> get(std::string_view path) const;
  // The shell's start-up-script hashes followed by the page's own inline-script hashes (only the
  // shell's for a path that is not a page of the table).
  std::vector<std::string> hashes(std::string_view page_path) const;
  // Visits every (path, compressed data) pair in table order (path order for the built-in table); for
  // tests that read every entry back.
  void iterate(const std::function<void(std::string_view path, std::span<const unsigned char> compressed)>&
                   visit) const;
  std::span<const ShellScript> shell_scripts() const { return shell_scripts_; }

 private:
  const AssetEntry* find(std::string_view path) const;

  std::span<const AssetEntry> entries_;
  std::span<const ShellScript> shell_scripts_;
  std::unordered_map<std::string_view, const AssetEntry*> by_path_;
};

// The same operations on the built-in table.
std::optional<std::string> get(std::string_view path);
std::vector<std::string> hashes(std::string_view page_path);
void iterate(
    const std::function<void(std::string_view path, std::span<const unsigned char> compressed)>& visit);
std::span<const ShellScript> shell_scripts();

}  // namespace corvalune::app_config
