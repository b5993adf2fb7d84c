#pragma once
// Read-only access to the parts of a docx or xlsx archive held in memory. The archive is outside input:
// the uncompressed sizes in its directory are summed and refused above kMaxUncompressedTotal when it is
// opened, and every byte actually inflated counts against the same total, so an entry that inflates
// past what its directory entry declares is stopped at the limit rather than trusted.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::document_conversion {

class ZipArchive {
 public:
  static constexpr std::uint64_t kMaxUncompressedTotal = 104'857'600;  // 100 MiB
  static constexpr std::string_view kTooLarge = "the archive expands beyond the uncompressed size limit";

  // `bytes` must outlive the archive: the entries are read from it in place.
  static Result<ZipArchive> open(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  bool contains(std::string_view name) const;
  // The whole uncompressed entry `name`; fails when it is missing, unreadable, or when the bytes inflated
  // so far from this archive would pass kMaxUncompressedTotal.
  Result<std::string> read(std::string_view name);

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvalune::document_conversion
