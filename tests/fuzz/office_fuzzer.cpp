// The docx and xlsx readers and their Markdown writer. An input that starts with "PK" is taken as a
// whole archive; any other input is a list of parts, "<name>\n<content>" separated by NUL bytes, that
// the target packs into a stored (uncompressed) ZIP first, so the fuzzer works on the XML rather than
// on checksums. Every archive is read both as a docx and as an xlsx.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document_conversion/conversion.h"

namespace {

void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// A ZIP of stored entries: local headers with their data, then the central directory and its end.
std::string stored_zip(const std::vector<std::pair<std::string_view, std::string_view>>& parts) {
  std::string zip;
  std::string directory;
  for (const auto& [name, content] : parts) {
    const auto offset = static_cast<std::uint32_t>(zip.size());
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    const auto size = static_cast<std::uint32_t>(content.size());
    const auto name_size = static_cast<std::uint32_t>(name.size());
    put32(zip, 0x04034b50);
    for (std::uint32_t field : {20u, 0x0800u, 0u, 0u, 0u}) put16(zip, field);  // version, UTF-8, stored, time, date
    put32(zip, crc);
    put32(zip, size);
    put32(zip, size);
    put16(zip, name_size);
    put16(zip, 0);
    zip += name;
    zip += content;
    put32(directory, 0x02014b50);
    for (std::uint32_t field : {20u, 20u, 0x0800u, 0u, 0u, 0u}) put16(directory, field);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, name_size);
    for (int i = 0; i < 4; ++i) put16(directory, 0);  // extra, comment, disk, internal attributes
    put32(directory, 0);                              // external attributes
    put32(directory, offset);
    directory += name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(zip.size());
  zip += directory;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, static_cast<std::uint32_t>(parts.size()));
  put16(zip, static_cast<std::uint32_t>(parts.size()));
  put32(zip, static_cast<std::uint32_t>(directory.size()));
  put32(zip, directory_offset);
  put16(zip, 0);
  return zip;
}

std::vector<std::pair<std::string_view, std::string_view>> split_parts(std::string_view input) {
  std::vector<std::pair<std::string_view, std::string_view>> parts;
  while (!input.empty() && parts.size() < 64) {
    const std::size_t end = input.find('\0');
    const std::string_view part = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    const std::size_t newline = part.find('\n');
    if (newline == std::string_view::npos || newline == 0 || newline > 0xFFFF) continue;
    parts.emplace_back(part.substr(0, newline), part.substr(newline + 1));
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace conversion = corvalune::document_conversion;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string zip = input.starts_with("PK") ? std::string(input) : stored_zip(split_parts(input));
  // Through the conversion mode's own entry point, which also checks what the readers wrote.
  (void)conversion::convert_bytes("docx", zip);
  (void)conversion::convert_bytes("xlsx", zip);
  return 0;
}
