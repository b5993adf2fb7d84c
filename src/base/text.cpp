/*
 * Checks, repairs, measures and rewrites UTF-8 text, with ICU supplying character properties and
 * case mapping. Most scans walk the text through one decoder that always advances by at least a
 * byte, so malformed input is stepped over and cannot stall a loop. Conversions to and from UTF-32
 * and the repair of bad bytes use ICU's macros instead. The remaining helpers work on single
 * bytes, which is sound for UTF-8 because they look for ASCII characters and no byte of a longer
 * sequence is ASCII.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvalune::base {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

struct Decoded {
  char32_t scalar;   // meaningful only when valid
  std::size_t size;  // bytes taken: the sequence, or 1 for a byte that starts none
  bool valid;
};

// The default range is that of any continuation byte; decode narrows it for the second byte after
// certain leads.
bool is_continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// Decodes the well-formed sequence at text[at] (Unicode table 3-7), or reports one invalid byte.
Decoded decode(std::string_view text, std::size_t at) {
  // Reads relative to `at`, which must lie inside the text; bytes after the first are read only
  // once `left` has shown they exist.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const std::size_t left = text.size() - at;
  const unsigned char lead = byte(0);
  constexpr Decoded kInvalid{0, 1, false};
  if (lead < 0x80) return {lead, 1, true};
  // C0 and C1 are left out because they could only start overlong forms of ASCII. For C3 A9 the
  // result is (3 << 6) | 0x29 = 0xE9, two bytes long.
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (left < 2 || !is_continuation(byte(1))) return kInvalid;
    return {static_cast<char32_t>(((lead & 0x1Fu) << 6) | (byte(1) & 0x3Fu)), 2, true};
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate; both are refused.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    if (left < 3 || !is_continuation(byte(1), low, high) || !is_continuation(byte(2))) return kInvalid;
    return {static_cast<char32_t>(((lead & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu)), 3,
            true};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF, the last code point.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || !is_continuation(byte(1), low, high) || !is_continuation(byte(2)) ||
        !is_continuation(byte(3))) {
      return kInvalid;
    }
    return {static_cast<char32_t>(((lead & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) |
                                  ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu)),
            4, true};
  }
  return kInvalid;
}

// An invalid byte is never white, so trimming keeps it and a blank check fails on it.
bool is_white(const Decoded& unit) {
  return unit.valid && is_white_space(unit.scalar);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // Eight bytes at a time while they are all ASCII, which most text is: an import checks every row.
    std::uint64_t word = 0;
    if (at + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + at, sizeof word);
      // The mask picks the top bit of each byte, so zero means eight ASCII bytes. Otherwise one
      // sequence is decoded below and the fast path is tried again right after it.
      if ((word & 0x8080808080808080ULL) == 0) {
        at += sizeof word;
        continue;
      }
    }
    const Decoded unit = decode(text, at);
    if (!unit.valid) return false;
    at += unit.size;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) { return to_valid_utf8(text, U'\uFFFD'); }

// `replacement` must itself be a scalar value, since it is encoded without a check. Text that is
// already valid comes back unchanged.
std::string to_valid_utf8(std::string_view text, char32_t replacement) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 scalar = 0;
    U8_NEXT(data, at, length, scalar);
    // U8_NEXT reports an ill-formed sequence as a negative number and has already moved `at` past
    // it.
    if (scalar < 0) scalar = static_cast<UChar32>(replacement);
    std::uint8_t encoded[U8_MAX_LENGTH];
    std::int32_t size = 0;
    U8_APPEND_UNSAFE(encoded, size, scalar);  // a scalar value always fits in U8_MAX_LENGTH bytes
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
  }
  return out;
}

// Each byte that belongs to no well-formed sequence counts as one, so the count never exceeds the
// size in bytes.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < utf8.size(); ++count) at += decode(utf8, at).size;
  return count;
}

bool is_white_space(char32_t scalar) {
  // Values past the last code point are turned away before the cast to ICU's signed type.
  if (scalar > 0x10FFFF) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(scalar)) != 0;
}

// One forward pass notes where the first non-white unit starts and where the last one ends. The
// result is a view into `text` and lives no longer than its bytes.
std::string_view trim(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded unit = decode(text, at);
    if (!is_white(unit)) {
      if (begin == text.size()) begin = at;
      end = at + unit.size;
    }
    at += unit.size;
  }
  // `begin` never moved, so the text is empty or all white; the result is an empty view at its
  // end.
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

bool has_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded unit = decode(text, at);
    if (is_white(unit)) return true;
    at += unit.size;
  }
  return false;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// `max` is in scalars, not bytes, and white space around the content counts towards it.
bool filled_within(std::string_view text, std::size_t max) {
  return !is_blank(text) && scalar_count(text) <= max;
}

// Empty text is refused explicitly, because all_of holds for an empty range.
bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// Empty text is blank too.
bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded unit = decode(text, at);
    if (!is_white(unit)) return false;
    at += unit.size;
  }
  return true;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded unit = decode(text, at);
    if (is_white(unit)) {
      // A run of white space is only remembered here and written before the next unit. Leading
      // runs are dropped because `out` is still empty, trailing ones because nothing follows: " a
      // b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(at, unit.size));
    }
    at += unit.size;
  }
  return out;
}

bool has_control_characters(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded unit = decode(text, at);
    // The control category includes tab and line breaks, so text of several lines is reported as
    // well.
    if (unit.valid && u_charType(static_cast<UChar32>(unit.scalar)) == U_CONTROL_CHAR) return true;
    at += unit.size;
  }
  return false;
}

std::u32string decode_utf8(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 scalar = 0;
    // Ill-formed input becomes U+FFFD, so the result holds scalar values only.
    U8_NEXT_OR_FFFD(data, at, length, scalar);
    out.push_back(static_cast<char32_t>(scalar));
  }
  return out;
}

std::string encode_utf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t scalar : scalars) {
    std::uint8_t encoded[U8_MAX_LENGTH];
    std::int32_t size = 0;
    UBool error = false;
    U8_APPEND(encoded, size, U8_MAX_LENGTH, static_cast<UChar32>(scalar), error);
    // Surrogates and values above U+10FFFF have no UTF-8 form and are left out without a
    // replacement.
    if (error) continue;
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
  }
  return out;
}

std::string lower_case(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules (no Turkish dotless i), as for text of any language.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  // Lower-casing never reports failure: here and below, the text comes back as it was given.
  if (!map) return std::string(text);
  // Lower-casing can lengthen text, hence the spare bytes. If they are not enough, ICU returns the
  // full length needed and the second attempt runs with exactly that.
  std::string lowered(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const std::int32_t length =
        ucasemap_utf8ToLower(map.get(), lowered.data(), static_cast<std::int32_t>(lowered.size()),
                             text.data(), static_cast<std::int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    lowered.resize(static_cast<std::size_t>(length));
    return lowered;
  }
  return std::string(text);
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded unit = decode(text, at);
    at += unit.size;
    const bool white = is_white(unit);
    // A word is counted at its first unit, where white space or the start of the text came before.
    if (!white && !in_word) ++words;
    in_word = !white;
  }
  return words;
}

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 15];
          out += '}';
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string shorten_with_ellipsis(std::string_view text, std::size_t limit) {
  const std::u32string scalars = decode_utf8(text);
  if (scalars.size() <= limit) return std::string(text);
  // The ellipsis comes on top of `limit`, so a shortened text has limit + 1 scalars: "abcd" with
  // limit 3 becomes "abc" and the ellipsis.
  return encode_utf8(std::u32string_view(scalars).substr(0, limit)) + "\u2026";
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the sign; an incomplete or malformed one is copied as
    // it stands. Decoded output is not read again, so "%2541" gives "%41", not "A". The result may
    // be any bytes, not necessarily valid UTF-8.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Both kinds of quote are replaced, so the result also fits inside a quoted attribute. Text that
// is already escaped gets escaped a second time.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace corvalune::base
