/*
 * Looks up compressed frontend files by path and decompresses them on request. The table keeps
 * only views and pointers into the packed data, with a hash index over the entries, and the free
 * functions at the end pass each call to the one built-in table. Nothing decompressed is kept, so
 * each get does the work again.
 */
#include "app_config/assets/asset_table.h"

#include <array>
#include <cstdint>
#include <memory>

#include <brotli/decode.h>

#include "app_config/assets/asset_data.h"

namespace corvalune::app_config {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Decodes one Brotli stream through a 4 KiB output window into a buffer that starts at the compressed
// size and grows as needed. Any decoding error, a truncated stream or bytes after its end count as a
// corrupt entry.
std::optional<std::string> decompress(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // Creating the decoder can fail for lack of memory, which callers see as the same empty result
  // as a corrupt entry.
  if (!state) return std::nullopt;
  std::string plain;
  plain.reserve(data.size());
  const std::uint8_t* next_in = data.data();
  std::size_t available_in = data.size();
  std::array<std::uint8_t, 4096> window{};
  // The decoder advances next_in and available_in itself, while the output window starts afresh on
  // each pass. A file of 10000 bytes comes out as 4096, 4096 and 1808.
  for (;;) {
    std::uint8_t* next_out = window.data();
    std::size_t available_out = window.size();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    // Appended before the result is examined, because the last piece arrives together with the
    // success code.
    plain.append(reinterpret_cast<const char*>(window.data()), window.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) return plain;
    // All input was offered at once, so a request for more means a truncated stream. Success with
    // input left over means trailing bytes and ends here too.
    return std::nullopt;
  }
}

}  // namespace

const AssetTable& AssetTable::builtin() {
  // Built on the first call, and the language makes that initialization happen once even when
  // threads race for it.
  static const AssetTable table(packed::entries(), packed::shell_scripts());
  return table;
}

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const ShellScript> shell_scripts)
    : entries_(entries), shell_scripts_(shell_scripts) {
  by_path_.reserve(entries.size());
  // Keys and pointers refer to the caller's entries, so those must not move. If a path occurs
  // twice the first entry wins the lookup, though iterate still visits both.
  for (const AssetEntry& entry : entries) by_path_.try_emplace(entry.path, &entry);
}

const AssetEntry* AssetTable::find(std::string_view path) const {
  // The match is exact: "index.html" without its leading slash finds nothing.
  auto found = by_path_.find(path);
  return found == by_path_.end() ? nullptr : found->second;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  return decompress(entry->compressed);
}

std::vector<std::string> AssetTable::hashes(std::string_view page_path) const {
  std::vector<std::string> sources;
  // The hashes are copied into strings, so the caller may change or keep the list independently of
  // the table.
  for (const ShellScript& script : shell_scripts_) sources.emplace_back(script.hash);
  if (const AssetEntry* entry = find(page_path)) {
    for (std::string_view hash : entry->script_hashes) sources.emplace_back(hash);
  }
  return sources;
}

void AssetTable::iterate(const std::function<void(std::string_view path,
                                                  std::span<const unsigned char> compressed)>& visit) const {
  // Walks the span and not the index, since an unordered map would lose the table order.
  for (const AssetEntry& entry : entries_) visit(entry.path, entry.compressed);
}

std::optional<std::string> get(std::string_view path) {
  return AssetTable::builtin().get(path);
}

std::vector<std::string> hashes(std::string_view page_path) {
  return AssetTable::builtin().hashes(page_path);
}

void iterate(
    const std::function<void(std::string_view path, std::span<const unsigned char> compressed)>& visit) {
  AssetTable::builtin().iterate(visit);
}

std::span<const ShellScript> shell_scripts() {
  return AssetTable::builtin().shell_scripts();
}

}  // namespace corvalune::app_config
