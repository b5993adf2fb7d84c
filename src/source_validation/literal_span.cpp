/*
 * Both texts are folded by the same function before the search, so a hit at any place in the
 * folded source is a candidate, and a candidate counts only if neither end falls strictly inside a
 * word segment. The check works throughout on byte offsets into the folded source, never into the
 * caller's original text. No state outlives a call.
 */
#include "source_validation/literal_span.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

#include "base/text.h"

namespace corvalune::source_validation {
namespace {

bool is_word_scalar(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0 ||
         u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY_MASK) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK);
}

}  // namespace

std::string normalize_text(std::string_view text) {
  return base::lower_case(base::collapse_white_space(text));
}

std::vector<std::pair<std::size_t, std::size_t>> word_ranges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  if (text.empty()) return words;
  // UTF-16 for the break iterator, with the byte offset of each UTF-16 unit to map boundaries back.
  icu::UnicodeString units;
  std::vector<std::size_t> byte_of_unit;
  std::vector<bool> word_unit;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // An ill-formed byte sequence becomes the replacement character, which is no word character,
    // while its offset still points at the original bytes.
    if (c < 0) c = 0xFFFD;
    const std::int32_t before = units.length();
    units.append(c);
    // A character outside the basic plane takes two UTF-16 units. Both record its first byte,
    // keeping the arrays aligned with the iterator's indices.
    for (std::int32_t u = before; u < units.length(); ++u) {
      byte_of_unit.push_back(static_cast<std::size_t>(start));
      word_unit.push_back(is_word_scalar(c));
    }
  }
  // The last boundary equals the number of units, so the table needs this extra entry for the end
  // of the text.
  byte_of_unit.push_back(text.size());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) return words;
  breaks->setText(units);
  std::int32_t from = breaks->first();
  for (std::int32_t to = breaks->next(); to != icu::BreakIterator::DONE; from = to, to = breaks->next()) {
    bool holds_word = false;
    for (std::int32_t u = from; u < to && !holds_word; ++u) holds_word = word_unit[static_cast<std::size_t>(u)];
    if (holds_word)
      words.emplace_back(byte_of_unit[static_cast<std::size_t>(from)], byte_of_unit[static_cast<std::size_t>(to)]);
  }
  return words;
}

bool quote_matches_source(std::string_view quote, std::string_view source) {
  const std::string needle = normalize_text(quote);
  if (needle.empty()) return false;
  const std::string haystack = normalize_text(source);
  auto at = haystack.find(needle);
  if (at == std::string::npos) return false;
  // Punctuation alone, such as "--", is refused even where it occurs in the source.
  if (word_ranges(needle).empty()) return false;
  const auto words = word_ranges(haystack);
  const auto cuts = [&](std::size_t offset) {
    for (const auto& [start, end] : words) {
      // Both comparisons are strict: with "1,000" at [0, 5), offsets 0 and 5 are allowed and 2 is
      // a cut, so "000" does not match there.
      if (start < offset && offset < end) return true;
    }
    return false;
  };
  // One refused occurrence does not settle it. For "art" in "start art", offset 2 lies inside
  // "start", but the search goes on and accepts offset 6.
  for (; at != std::string::npos; at = haystack.find(needle, at + 1)) {
    if (!cuts(at) && !cuts(at + needle.size())) return true;
  }
  return false;
}

}  // namespace corvalune::source_validation
