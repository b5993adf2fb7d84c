/*
 * Turns a transcript into a digest that can be compared, and rewrites lists of recording ids for
 * the store. Cells of a file row pass through digest_input, and utterance_digest then sorts and
 * hashes the collected values. The merge builds the same inputs from saved rows, so equal
 * transcripts on both sides meet in one digest.
 */
#include "history_transfer/history_file/merge_keys.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sha256.h"

namespace corvalune::store::transfer {
namespace {

// Feeds a length or a time as its eight little-endian bytes.
void update_u64(base::Sha256& hash, std::uint64_t value) {
  std::array<char, 8> bytes{};
  // Shifting fixes the byte order whatever the machine's own: 258 gives 2, 1 and six zero bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  hash.update(std::string_view(bytes.data(), bytes.size()));
}

std::string text_or_empty(const Value& value) {
  const auto* text = as_text(value);
  return text ? *text : std::string();
}

}  // namespace

DigestInput digest_input(const Value& stable_id, const Value& text, const Value& start_ms,
                         const Value& end_ms) {
  return {text_or_empty(stable_id), text_or_empty(text), as_integer(start_ms).value_or(0),
          as_integer(end_ms).value_or(0)};
}

std::string utterance_digest(std::vector<DigestInput> utterances) {
  // std::string compares bytes as unsigned char, the shorter of two texts with a common prefix first.
  std::stable_sort(utterances.begin(), utterances.end(),
                   [](const DigestInput& a, const DigestInput& b) { return a.stable_id < b.stable_id; });
  base::Sha256 hash;
  for (const auto& utterance : utterances) {
    // The length goes first to keep neighbouring texts apart: "ab" with "c" would otherwise feed
    // the same bytes as "a" with "bc".
    update_u64(hash, utterance.stable_id.size());
    hash.update(utterance.stable_id);
    update_u64(hash, utterance.text.size());
    hash.update(utterance.text);
    update_u64(hash, static_cast<std::uint64_t>(utterance.start_ms));
    update_u64(hash, static_cast<std::uint64_t>(utterance.end_ms));
  }
  return base::to_hex(hash.finish());
}

std::string remap_id_list(const Value& value, const IdRemap& recording_map) {
  nlohmann::json remapped = nlohmann::json::array();
  const auto* text = as_text(value);
  if (text) {
    auto parsed = base::json::parse(*text);
    if (parsed && parsed->is_array()) {
      std::vector<std::int64_t> ids;
      bool all_integers = true;
      for (const auto& element : *parsed) {
        // is_number_integer() also holds for unsigned numbers, so those go to the next branch,
        // where one above the signed maximum is refused instead of wrapping negative.
        if (element.is_number_integer() && !element.is_number_unsigned()) {
          ids.push_back(element.get<std::int64_t>());
        } else if (element.is_number_unsigned() &&
                   element.get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          ids.push_back(static_cast<std::int64_t>(element.get<std::uint64_t>()));
        } else {
          // One unusable element empties the whole list: [3, "x"] gives [].
          all_integers = false;
          break;
        }
      }
      if (all_integers) {
        for (auto id : ids) {
          // With 3 mapped to 12 and 4 to 7, [3, 9, 4] becomes [12, 7].
          if (auto found = recording_map.find(id); found != recording_map.end())
            remapped.push_back(found->second);
        }
      }
    }
  }
  return base::json::to_compact_string(remapped);
}

}  // namespace corvalune::store::transfer
