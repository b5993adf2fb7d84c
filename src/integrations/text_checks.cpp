/*
 * Checks text, digits and https addresses, shortens summaries and converts between key/value pairs
 * and form encoding. Text limits count decoded characters or UTF-16 units, while the address check
 * and the encoder work on raw bytes. Encoding and decoding each pass single keys and values
 * through a helper, so separators inside a value stay distinct from those between pairs. Nothing
 * here holds state.
 */
#include "integrations/text_checks.h"

#include <algorithm>

#include "base/text.h"
#include "integrations/errors.h"

namespace corvalune::integrations {
namespace {

constexpr std::size_t kSummaryLimit = 120;

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '*';
}

// Works byte by byte, so "é" (C3 A9) becomes "%C3%A9". The unsigned type matters: a negative char
// would index outside kHex.
void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string decode_component(std::string_view text) {
  std::string spaced(text);
  for (auto& c : spaced) {
    // Plus signs are turned before the percent escapes, so an escaped plus survives: "a+b%2Bc"
    // gives "a b+c".
    if (c == '+') c = ' ';
  }
  return base::percent_decode(spaced);
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  // Code points above U+FFFF need a surrogate pair, so "a" followed by one emoji counts 3.
  for (char32_t c : base::decode_utf8(utf8)) units += c > 0xFFFF ? 2 : 1;
  return units;
}

Result<void> checked_text(std::string_view text, std::size_t limit, bool multiline) {
  const auto invalid = [] { return errors::failed(errors::kInvalidInput); };
  if (base::is_blank(text) || utf16_length(text) > limit) return invalid();
  for (char32_t c : base::decode_utf8(text)) {
    if (!is_control(c)) continue;
    if (multiline && (c == '\t' || c == '\n' || c == '\r')) continue;
    return invalid();
  }
  return ok();
}

bool ascii_digits(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return base::is_ascii_digit(c); });
}

bool url_is_https(std::string_view text) {
  if (text.size() > 256 || !text.starts_with("https://")) return false;
  std::string_view rest = text.substr(8);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  const std::string_view authority = rest.substr(0, rest.find('/'));
  // An empty authority has to be refused here because host.front() below needs at least one
  // character.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || c == '\\') return false;
  }
  std::string_view host = authority;
  if (host.front() == '[') {
    if (host.find(']') == std::string_view::npos) return false;
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  return !host.empty();
}

std::string collapse_whitespace(std::string_view text) {
  std::u32string joined;
  bool pending_space = false;
  for (char32_t c : base::decode_utf8(text)) {
    if (base::is_white_space(c)) {
      // A space is only remembered here and written before the next visible character, so leading
      // and trailing runs vanish: "  a \n b " becomes "a b".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  if (joined.empty()) return "Online meeting";
  if (joined.size() <= kSummaryLimit) return base::encode_utf8(joined);
  return base::encode_utf8(std::u32string_view(joined).substr(0, kSummaryLimit)) + "\u2026";
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Every pair writes at least "=", so a non-empty `out` reliably means that a pair came before.
    if (!out.empty()) out.push_back('&');
    append_encoded(out, key);
    out.push_back('=');
    append_encoded(out, value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Splitting comes before decoding, so "%26" and "%3D" stay part of their value. Only the first
    // "=" divides: "a=b=c" gives "a" and "b=c".
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(decode_component(piece), "");
    } else {
      pairs.emplace_back(decode_component(piece.substr(0, equals)),
                         decode_component(piece.substr(equals + 1)));
    }
  }
  return pairs;
}

}  // namespace corvalune::integrations
