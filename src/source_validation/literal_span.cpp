#include "source_validation/literal_span.h"

#include <unicode/uchar.h>

#include "base/text.h"

namespace corvalune::source_validation {
namespace {

bool is_word_scalar(char32_t c) {
  return u_isalnum(static_cast<UChar32>(c)) != 0;
}

}  // namespace

std::string normalize_text(std::string_view text) {
  return base::lower_case(base::collapse_white_space(text));
}

bool quote_matches_source(std::string_view quote, std::string_view source) {
  const std::u32string needle = base::decode_utf8(normalize_text(quote));
  if (needle.empty()) return false;
  const std::u32string haystack = base::decode_utf8(normalize_text(source));
  for (auto at = haystack.find(needle); at != std::u32string::npos; at = haystack.find(needle, at + 1)) {
    const bool starts = at == 0 || !is_word_scalar(haystack[at - 1]) || !is_word_scalar(needle.front());
    const std::size_t end = at + needle.size();
    const bool ends =
        end == haystack.size() || !is_word_scalar(haystack[end]) || !is_word_scalar(needle.back());
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace corvalune::source_validation
