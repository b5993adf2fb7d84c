/*
 * Computes a SHA-256 digest over a set of utterances and translates JSON lists of recording ids
 * through an id map. For the digest, digest_input() reduces database values to plain fields, then
 * utterance_digest() sorts them and feeds them to Sha256 in a fixed byte layout. Digests compare
 * meaningfully only when both sides took this path.
 */
#include "store/transfer/merge_keys.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include "base/json.h"
#include "base/sha256.h"

namespace corvalune::store::transfer {
namespace {

// Fixed byte order, so the digest is the same on every machine: 258 becomes 02 01 and six zero
// bytes.
std::array<unsigned char, 8> little_endian(std::uint64_t value) {
  std::array<unsigned char, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return bytes;
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  void update_u64(std::uint64_t value) {
    const auto bytes = little_endian(value);
    update(bytes.data(), bytes.size());
  }
  // Finalises the context, so call it once and add nothing afterwards.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &size);
    return base::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

std::string text_or_empty(const Value& value) {
  const auto* text = as_text(value);
  return text ? *text : std::string();
}

}  // namespace

// Values without text or an integer become "" or 0, so NULL and empty text hash alike.
DigestInput digest_input(const Value& stable_id, const Value& text, const Value& start_ms,
                         const Value& end_ms) {
  return {text_or_empty(stable_id), text_or_empty(text), as_integer(start_ms).value_or(0),
          as_integer(end_ms).value_or(0)};
}

// Input order matters only among rows sharing a stable id, which the stable sort leaves as given.
std::string utterance_digest(std::vector<DigestInput> utterances) {
  // std::string compares bytes as unsigned char, the shorter of two texts with a common prefix first.
  std::stable_sort(utterances.begin(), utterances.end(),
                   [](const DigestInput& a, const DigestInput& b) { return a.stable_id < b.stable_id; });
  Sha256 hash;
  for (const auto& utterance : utterances) {
    // The length prefix marks where a field ends; without it "ab", "c" and "a", "bc" would hash
    // alike.
    hash.update_u64(utterance.stable_id.size());
    hash.update(utterance.stable_id.data(), utterance.stable_id.size());
    hash.update_u64(utterance.text.size());
    hash.update(utterance.text.data(), utterance.text.size());
    hash.update_u64(static_cast<std::uint64_t>(utterance.start_ms));
    hash.update_u64(static_cast<std::uint64_t>(utterance.end_ms));
  }
  return hash.hex();
}

// Ids absent from the map are dropped, order and repeats stay: with 3 mapped to 7, [3,9,3] gives
// [7,7]. One element that is no 64-bit signed integer empties the whole list, as does text that is
// no JSON array.
std::string remap_id_list(const Value& value, const IdRemap& recording_map) {
  nlohmann::json remapped = nlohmann::json::array();
  const auto* text = as_text(value);
  if (text) {
    auto parsed = base::json::parse(*text);
    if (parsed && parsed->is_array()) {
      std::vector<std::int64_t> ids;
      bool all_integers = true;
      for (const auto& element : *parsed) {
        // is_number_integer() is also true for unsigned values, which need the range check below
        // before the cast.
        if (element.is_number_integer() && !element.is_number_unsigned()) {
          ids.push_back(element.get<std::int64_t>());
        } else if (element.is_number_unsigned() &&
                   element.get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          ids.push_back(static_cast<std::int64_t>(element.get<std::uint64_t>()));
        } else {
          all_integers = false;
          break;
        }
      }
      if (all_integers) {
        for (auto id : ids) {
          if (auto found = recording_map.find(id); found != recording_map.end())
            remapped.push_back(found->second);
        }
      }
    }
  }
  return base::json::to_compact_string(remapped);
}

}  // namespace corvalune::store::transfer
