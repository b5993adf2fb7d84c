#pragma once
// The stand-in's text analysis. One analyzer serves indexing, querying, term counting, highlighting and
// token framing, so a word matches itself wherever it appears.
//
// A text is cut into words: runs of letters, numbers and "_" (combining marks stay with the character
// before them). Each word is normalised: NFC, full lower-casing, accents folded (the combining diacritical
// marks dropped after canonical decomposition, so "Café" and "cafe" meet). Runs of Han, Hiragana, Katakana
// or Hangul inside a word become overlapping two-character terms ("会议室" gives "会议" and "议室"); a run of
// one such character stays one term. There is no stemming.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::search_standin {

template <class T>
using Result = std::expected<T, std::string>;

// One analyzed term with the byte range of the text it came from.
struct Token {
  std::string term;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

bool is_utf8(std::string_view text);

// The terms of a text in text order. Fails for text that is not UTF-8 or is 4 GiB or longer (the byte
// offsets are 32-bit).
Result<std::vector<Token>> analyze(std::string_view text);

// Only the terms of `analyze`.
Result<std::vector<std::string>> analyze_terms(std::string_view text);

// Token framing: begin (2), the prompt marker (3 for a query, 4 for a document), one id per term, end (1);
// at most kMaxTokenIds ids, so a longer text loses its tail.
inline constexpr std::size_t kMaxTokenIds = 512;
std::vector<std::uint32_t> frame_token_ids(const std::vector<std::string>& terms, bool is_query);

}  // namespace corvalune::search_standin
