/*
 * Builds an asset table from files given by a test. The constructor fills the vectors that own the
 * data, then points the entries into them and makes the table last, so the object must outlive
 * whatever uses table().
 */
#include "app_config/fake_assets.h"

#include <cstdint>
#include <span>
#include <stdexcept>

#include <brotli/encode.h>

namespace corvalune::app_config::testing {

std::string brotli_compress(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  // The encoder reads size as the room in out and overwrites it with the length written, hence the
  // resize below.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

FakeAssets::FakeAssets(std::vector<FakeFile> files, std::vector<ShellScript> shell_scripts)
    : files_(std::move(files)), shell_scripts_(std::move(shell_scripts)) {
  // Every vector is filled completely before views into it are taken.
  for (const FakeFile& file : files_) {
    stored_.push_back(file.stored_raw ? file.data : brotli_compress(file.data));
    // These are views of the strings in files_, which must not change from here on.
    hashes_.emplace_back(file.script_hashes.begin(), file.script_hashes.end());
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    // A short string keeps its bytes inside the string object, so if stored_ still grew, this span
    // would dangle.
    auto bytes = std::span(reinterpret_cast<const unsigned char*>(stored_[i].data()), stored_[i].size());
    entries_.push_back({.path = files_[i].path, .compressed = bytes, .script_hashes = hashes_[i]});
  }
  table_.emplace(entries_, shell_scripts_);
}

}  // namespace corvalune::app_config::testing
