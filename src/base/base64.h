#pragma once
// Base64 in its two alphabets. Both decoders take only the one canonical text of each byte string: no
// white space, no line breaks, no foreign characters and no stray bits in the last symbol, so a text
// that decodes always encodes back to itself (tokens, fingerprints and signed cursors compare as text).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvalune::base {

// Why a text is not canonical Base64, with where, so that each caller can word it its own way.
struct Base64Fault {
  enum class Kind {
    length,         // padded: not a multiple of 4; unpadded: one symbol over a multiple of 4
    symbol,         // a character outside the alphabet (padding where it may not stand counts as one)
    trailing_bits,  // the last symbol carries bits that no byte uses
  };
  Kind kind;
  std::size_t offset = 0;  // of the offending character (symbol, trailing_bits)
  unsigned char character = 0;
};

template <class T>
using Base64Result = std::expected<T, Base64Fault>;

// Standard alphabet ("+", "/") with "=" padding to a multiple of 4 characters.
std::string base64_encode(std::string_view bytes);
// The bytes of a standard, padded text; the padding is required.
Base64Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding.
std::string base64url_encode(std::string_view bytes);
// The bytes of a URL-safe text; padding is refused.
Base64Result<std::string> base64url_decode(std::string_view text);

}  // namespace corvalune::base
