/*
 * Decodes the text to code points, gathers runs of letters, digits and apostrophes, and sends each
 * finished run through one flush step, with stop words dropped at the end.
 */
#include "discover/words/content_words.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "base/text.h"
#include "discover/words/words.h"

namespace corvalune::discover {

std::vector<std::string> distinct_content_words(std::string_view text) {
  std::vector<std::string> words;
  std::u32string current;
  auto flush = [&] {
    if (current.empty()) return;
    std::string word = base::lower_case(base::encode_utf8(current));
    current.clear();
    // Size counts UTF-8 bytes, so "a" is dropped while a lone "é", two bytes long, stays.
    if (word.size() <= 1) return;
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(std::move(word));
  };
  for (char32_t c : base::decode_utf8(text)) {
    if (c == U'\'' || u_isalnum(static_cast<UChar32>(c))) {
      current.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  return drop_stop_words(words);
}

}  // namespace corvalune::discover
