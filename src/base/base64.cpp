/*
 * Turns bytes into Base64 text and back, in a padded standard form and an unpadded URL-safe one.
 * One encoder and one decoder serve both forms: the public functions pick the alphabet, and on
 * decoding they check the length and strip padding before the symbols are read. The lookup tables
 * are computed from the same alphabet strings the encoder indexes, so the two directions agree.
 * Decoding stops at the first fault and returns it instead of partial output.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace corvalune::base {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol value of each byte, -1 for bytes outside the alphabet.
using Values = std::array<std::int8_t, 256>;

constexpr Values values_of(std::string_view alphabet) {
  Values values{};
  // Zero is the value of 'A', so a zero-filled table would accept every foreign byte as that
  // symbol.
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}

constexpr Values kStandardValues = values_of(kStandard);
constexpr Values kUrlSafeValues = values_of(kUrlSafe);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto byte = [&](std::size_t at) {
    // Going through unsigned char keeps a byte such as 0xFF from sign-extending over its
    // neighbours in the group.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (const int shift : {18, 12, 6, 0}) out += alphabet[(group >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // Absent bytes count as zero, which leaves the unused low bits clear as decode_symbols requires.
  // The single byte 0x4D gives 0x4D0000, so symbols 19 and 16: "TQ", then "==" if padded.
  const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[(group >> 18) & 63];
  out += alphabet[(group >> 12) & 63];
  if (rest == 2) out += alphabet[(group >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// The bytes of `symbols` (no padding among them); `symbols.size() % 4` is never 1 here.
Base64Result<std::string> decode_symbols(std::string_view symbols, const Values& values) {
  std::string out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int held = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const auto character = static_cast<unsigned char>(symbols[i]);
    const int value = values[character];
    if (value < 0) return std::unexpected(Base64Fault{Base64Fault::Kind::symbol, i, character});
    // Old bits may shift out at the top: at most 6 are still pending before a symbol joins, 12
    // after.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((buffer >> held) & 0xFF));
    }
  }
  // Two final symbols leave 4 spare bits, three leave 2. "TQ" leaves 0000 and passes; "TR" leaves
  // 0001 and is refused, since it would decode to the same byte.
  if (held > 0 && (buffer & ((1u << held) - 1)) != 0) {
    const std::size_t last = symbols.size() - 1;
    return std::unexpected(
        Base64Fault{Base64Fault::Kind::trailing_bits, last, static_cast<unsigned char>(symbols[last])});
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, kStandard, true);
}

Base64Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Fault{Base64Fault::Kind::length, text.size(), 0});
  // At most two "="; a third, or one before the last group's end, is reported as a foreign symbol.
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  // Only the end is cut off, so fault offsets still index the caller's text.
  return decode_symbols(text.substr(0, text.size() - padding), kStandardValues);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, kUrlSafe, false);
}

Base64Result<std::string> base64url_decode(std::string_view text) {
  // A lone last symbol holds 6 bits, too few for a byte; remainders of 2 and 3 yield one and two
  // bytes.
  if (text.size() % 4 == 1) return std::unexpected(Base64Fault{Base64Fault::Kind::length, text.size(), 0});
  return decode_symbols(text, kUrlSafeValues);
}

}  // namespace corvalune::base
