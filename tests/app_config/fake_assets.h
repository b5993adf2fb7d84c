#pragma once
// A small asset table over test-owned data, for corrupt entries and files the real frontend lacks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/assets/asset_table.h"

namespace corvalune::app_config::testing {

std::string brotli_compress(std::string_view plain);

struct FakeFile {
  std::string path = {};
  std::string data = {};    // plain bytes, or the stored bytes as they are when `stored_raw`
  bool stored_raw = false;  // store `data` without compressing (to fake a corrupt entry)
  std::vector<std::string> script_hashes = {};
};

class FakeAssets {
 public:
  explicit FakeAssets(std::vector<FakeFile> files, std::vector<ShellScript> shell_scripts = {});
  FakeAssets(const FakeAssets&) = delete;
  FakeAssets& operator=(const FakeAssets&) = delete;

  const AssetTable& table() const { return *table_; }

 private:
  std::vector<FakeFile> files_;
  std::vector<std::string> stored_;
  std::vector<std::vector<std::string_view>> hashes_;
  std::vector<AssetEntry> entries_;
  std::vector<ShellScript> shell_scripts_;
  std::optional<AssetTable> table_;
};

}  // namespace corvalune::app_config::testing
