/*
 * Wraps a libzip archive over bytes in memory and limits how much can be unpacked from it. open()
 * adds up the declared sizes before inflating anything; read() then counts the bytes that really
 * come out. That running count lives in Impl and is shared by all reads of one archive, so a part
 * read twice is charged twice.
 */
#include "document_conversion/zip_archive.h"

#include <algorithm>
#include <array>

#include <zip.h>

namespace corvalune::document_conversion {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Also releases `error`, so the caller must not use or finalize it afterwards.
std::string archive_error(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return "the archive could not be read: " + text;
}

}  // namespace

struct ZipArchive::Impl {
  zip_t* archive = nullptr;
  std::uint64_t inflated = 0;  // bytes actually read from every entry so far

  ~Impl() {
    // Discarding closes the archive without writing changes and frees the source it took over.
    if (archive) zip_discard(archive);
  }
};

// The special members are defined here because the unique_ptr can destroy Impl only where that
// type is complete.
ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the buffer with the caller; libzip will not free it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return fail(uncoded, archive_error(&error));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // The archive owns the source only once opening succeeds, so on failure it must be freed here.
    zip_source_free(source);
    return fail(uncoded, archive_error(&error));
  }
  zip_error_fini(&error);
  // From here on Impl owns the archive, so the early returns below close it.
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;

  // The sizes the directory declares, before anything is inflated.
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  if (entries < 0) return fail(uncoded, "the archive could not be read: no entry count");
  std::uint64_t declared = 0;
  for (zip_int64_t index = 0; index < entries; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_SIZE)) {
      return fail(uncoded, "the archive could not be read: an entry without a size");
    }
    // Comparing with what is left avoids overflow in the sum, as `declared` never exceeds the
    // limit. With 100,000,000 already declared, 4,857,600 remain and an entry of 5,000,000 is
    // refused.
    if (stat.size > kMaxUncompressedTotal - declared) return fail(uncoded, std::string(kTooLarge));
    declared += stat.size;
  }
  return ZipArchive(std::move(impl));
}

bool ZipArchive::contains(std::string_view name) const {
  return zip_name_locate(impl_->archive, std::string(name).c_str(), 0) >= 0;
}

Result<std::string> ZipArchive::read(std::string_view name) {
  // libzip expects a terminated string, which a string_view does not guarantee.
  const std::string wanted(name);
  const zip_int64_t index = zip_name_locate(impl_->archive, wanted.c_str(), 0);
  if (index < 0) return fail(uncoded, "the archive has no part " + wanted);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(impl_->archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    return fail(uncoded, "the archive could not be read: " + wanted);
  }
  zip_file_t* file = zip_fopen_index(impl_->archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) return fail(uncoded, "the archive could not be read: " + wanted);

  std::string content;
  // The declared size sizes the buffer only as far as the budget allows; the reads below decide.
  const std::uint64_t budget = kMaxUncompressedTotal - impl_->inflated;
  content.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>((stat.valid & ZIP_STAT_SIZE) ? stat.size : 0, budget)));
  std::array<char, kReadChunk> chunk;
  // Starts as a failure, so a read error only has to leave the loop. Every exit is a break, so
  // that the entry is closed below.
  Result<std::string> outcome = fail(uncoded, "the archive could not be read: " + wanted);
  for (;;) {
    const zip_int64_t got = zip_fread(file, chunk.data(), chunk.size());
    if (got < 0) break;
    if (got == 0) {
      outcome = std::move(content);
      break;
    }
    const auto count = static_cast<std::uint64_t>(got);
    // Tested before the chunk is appended, so `content` never grows past the budget.
    if (count > kMaxUncompressedTotal - impl_->inflated) {
      outcome = fail(uncoded, std::string(kTooLarge));
      break;
    }
    impl_->inflated += count;
    content.append(chunk.data(), static_cast<std::size_t>(count));
  }
  zip_fclose(file);
  return outcome;
}

}  // namespace corvalune::document_conversion
