#pragma once
// Encodings and randomness of the phone link: Base64 (standard, canonical), URL-safe Base64 without
// padding, SHA-256 as lowercase hex, and bytes from the operating system's random source.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::phone_link {

std::string base64_encode(std::string_view bytes);
// Refuses anything but the canonical form: padding as needed, no line breaks or other characters.
Result<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
// None when the text holds padding or any character outside the URL-safe alphabet, or has an impossible
// length or non-zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

// `count` random bytes; a failing random source ends the process with its fatal message.
std::string random_bytes(std::size_t count);

// 64 lowercase hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// The raw 32-byte SHA-256 of `bytes`.
std::string sha256_raw(std::string_view bytes);

// A 36-character lowercase UUID text: hyphens at 8, 13, 18 and 23, digits or a to f elsewhere.
bool is_lower_uuid(std::string_view text);

// Whole Unix seconds of the process clock (0 before 1970).
std::int64_t now_seconds();

}  // namespace corvalune::phone_link
