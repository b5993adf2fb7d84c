#pragma once
// Encodings and randomness of the phone link: the reading of stored Base64 in its own words, SHA-256 as
// lowercase hex, and random bytes whose failure ends the process. Base64 itself is base/base64.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::phone_link {

// base::base64_decode (canonical standard Base64, padding required) with the failure in the phone link's
// words.
Result<std::string> base64_decode(std::string_view text);

// `count` random bytes; a failing random source ends the process with its fatal message.
std::string random_bytes(std::size_t count);

// The raw 32-byte SHA-256 of `bytes`.
std::string sha256_raw(std::string_view bytes);

// A 36-character lowercase UUID text: hyphens at 8, 13, 18 and 23, digits or a to f elsewhere.
bool is_lower_uuid(std::string_view text);

// Whole Unix seconds of the process clock (0 before 1970).
std::int64_t now_seconds();

}  // namespace corvalune::phone_link
