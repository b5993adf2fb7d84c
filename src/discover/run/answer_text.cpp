/*
 * Splits, cleans and counts answer text, reads short model replies, and finds which evidence
 * passages contain a quote. Work that classifies letters or white space first decodes UTF-8 to
 * code points, so that a character of several bytes is judged as a whole. Removing citations comes
 * before counting words. Both quote filters take the same path: key to entry, entry to plain text,
 * plain text to normalised text, then a substring test.
 */
#include "discover/run/answer_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "discover/words/words.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover {
namespace {

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}
// Numeric type covers more than decimal digits, for example "½", so such characters belong to a
// word as well.
bool is_alphanumeric(char32_t c) {
  return is_alphabetic(c) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) !=
                                 U_NT_NONE;
}
bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}
bool is_terminator(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\n';
}

// One piece of a bracket group: zero or more of E, e, Е, е, then one or more ASCII digits.
bool is_citation_piece(std::u32string_view piece) {
  std::size_t at = 0;
  while (at < piece.size() &&
         (piece[at] == U'E' || piece[at] == U'e' || piece[at] == U'\u0415' || piece[at] == U'\u0435'))
    ++at;
  // Letters alone are no citation, so "[E]" stays in the text, and so does "[E1a]", which fails in
  // the loop below.
  if (at == piece.size()) return false;
  for (; at < piece.size(); ++at) {
    if (piece[at] < U'0' || piece[at] > U'9') return false;
  }
  return true;
}
// Commas and white space both end a piece, and empty pieces pass: "E1, e2" is read as "E1", "" and
// "e2". One bad piece rejects the whole group, so "[1, see 2]" is kept as text.
bool is_citation_group(std::u32string_view inner) {
  if (inner.empty()) return false;
  std::u32string piece;
  auto finish = [&] {
    const bool ok = piece.empty() || is_citation_piece(piece);
    piece.clear();
    return ok;
  };
  for (char32_t c : inner) {
    if (c == U',' || base::is_white_space(c)) {
      if (!finish()) return false;
    } else {
      piece += c;
    }
  }
  // The last piece has no separator after it and is checked here.
  return finish();
}

// The first white-space separated word of the trimmed text, with ASCII punctuation taken off its ends.
std::u32string first_word_stripped(std::string_view text) {
  const std::u32string scalars = base::decode_utf8(base::trim(text));
  std::size_t end = 0;
  while (end < scalars.size() && !base::is_white_space(scalars[end])) ++end;
  // Only the first word is stripped: "(B). Because" gives "B". A word made of punctuation alone
  // ends up empty.
  std::size_t first = 0;
  while (first < end && is_ascii_punctuation(scalars[first])) ++first;
  while (end > first && is_ascii_punctuation(scalars[end - 1])) --end;
  return scalars.substr(first, end - first);
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
  const std::u32string scalars = base::decode_utf8(text);
  std::vector<std::string> out;
  std::u32string buffer;
  auto finish = [&] {
    std::string sentence(base::trim(base::encode_utf8(buffer)));
    if (!sentence.empty()) out.push_back(std::move(sentence));
    buffer.clear();
  };
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    buffer += scalars[i];
    if (!is_terminator(scalars[i])) continue;
    // Looking at the next character keeps "3.5" whole and cuts "Wait... what" only after the third
    // dot. In "Done.[E1] Next." the cut falls before the bracket, so the citation opens the second
    // sentence.
    if (i + 1 == scalars.size() || base::is_white_space(scalars[i + 1]) || scalars[i + 1] == U'[') finish();
  }
  // Takes the text after the last cut. If the text ended with a terminator the buffer is already
  // empty and nothing is added.
  finish();
  return out;
}

std::string tidy_punctuation_spacing(std::string_view text) {
  constexpr std::string_view kClosing = "!),.:;?";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Working on bytes is enough, because space and these marks are ASCII and do not occur inside
    // a longer UTF-8 sequence. Only the last space of a run is dropped, so
    // strip_evidence_citations collapses white space first.
    if (text[i] == ' ' && i + 1 < text.size() && kClosing.find(text[i + 1]) != std::string_view::npos)
      continue;
    out += text[i];
  }
  return out;
}

std::string strip_evidence_citations(std::string_view text) {
  const std::u32string scalars = base::decode_utf8(text);
  std::u32string kept;
  std::size_t scan = 0;
  while (scan < scalars.size()) {
    const auto open = scalars.find(U'[', scan);
    if (open == std::u32string::npos) {
      kept.append(scalars, scan);
      break;
    }
    const auto close = scalars.find(U']', open + 1);
    // An opening bracket that is not closed is ordinary text, and the rest is kept as it stands.
    if (close == std::u32string::npos) {
      kept.append(scalars, scan);
      break;
    }
    kept.append(scalars, scan, open - scan);
    const std::u32string_view inner(scalars.data() + open + 1, close - open - 1);
    if (!is_citation_group(inner)) kept.append(scalars, open, close - open + 1);
    scan = close + 1;
  }
  // Taking a group out leaves its surrounding spaces behind: "The plan [E1, E2]." becomes "The
  // plan ." and then "The plan.", while "cost [E1] rose" needs the collapse to lose its double
  // space.
  const std::string tidied = tidy_punctuation_spacing(base::collapse_white_space(base::encode_utf8(kept)));
  std::string out;
  out.reserve(tidied.size());
  for (std::size_t i = 0; i < tidied.size(); ++i) {
    // Only the backslash is dropped; the underscore is copied on the next round, so "a\_b" becomes
    // "a_b".
    if (tidied[i] == '\\' && i + 1 < tidied.size() && tidied[i + 1] == '_') continue;
    out += tidied[i];
  }
  return out;
}

std::uint64_t count_words_without_citations(std::string_view text) {
  std::uint64_t count = 0;
  bool inside = false;
  // Citations go first because the letter in "[E1]" would count as a word. A word starts wherever
  // a letter follows a non-letter, so "don't" counts as two and "2024" as none.
  for (char32_t c : base::decode_utf8(strip_evidence_citations(text))) {
    const bool alphabetic = is_alphabetic(c);
    if (alphabetic && !inside) ++count;
    inside = alphabetic;
  }
  return count;
}

std::optional<bool> read_letter_choice(std::string_view reply) {
  // The whole first word must be the letter: "A." is yes, but "Answer: A" gives no verdict,
  // because its first word is "Answer".
  const std::u32string word = first_word_stripped(reply);
  if (word == U"A" || word == U"a") return true;
  if (word == U"B" || word == U"b") return false;
  return std::nullopt;
}

bool mentions_approximation(std::string_view text) {
  static const std::array<std::u32string_view, 16> kWords = {
      U"about",         U"circa",           U"around",         U"roughly",
      U"environ",       U"ungefähr",        U"около",          U"approximate",
      U"approximately", U"aproximadamente", U"примерно",       U"приблизительно",
      U"约",            U"約",              U"大约",           U"大約"};
  const std::u32string scalars = base::decode_utf8(text);
  std::size_t at = 0;
  while (at < scalars.size()) {
    if (!is_alphanumeric(scalars[at])) {
      ++at;
      continue;
    }
    // The run is taken to its full length before comparing, so "roundabout" does not count as
    // "about".
    std::size_t end = at;
    while (end < scalars.size() && is_alphanumeric(scalars[end])) ++end;
    // Lower-casing lets "About" match, and it means that new entries in kWords must be in lower
    // case.
    const std::u32string word =
        base::decode_utf8(base::lower_case(base::encode_utf8(scalars.substr(at, end - at))));
    if (std::find(kWords.begin(), kWords.end(), std::u32string_view(word)) != kWords.end()) return true;
    at = end;
  }
  return false;
}

std::vector<std::string> deserialize_string_list(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& item : value) {
      // Blank strings inside an array are kept, unlike a blank string on its own: ["a", 3, ""]
      // gives "a" and "", while " " gives an empty list.
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  } else if (value.is_string()) {
    auto text = value.get<std::string>();
    if (!base::is_blank(text)) out.push_back(std::move(text));
  }
  return out;
}

bool token_sequence_within(std::string_view needle, std::string_view haystack) {
  const auto wanted = word_tokens(needle);
  const auto tokens = word_tokens(haystack);
  // An empty needle would be found at the start of any text, so it is refused here.
  if (wanted.empty() || tokens.size() < wanted.size()) return false;
  return std::search(tokens.begin(), tokens.end(), wanted.begin(), wanted.end()) != tokens.end();
}

std::string passage_plain_text(std::span<const EvidencePassage* const> passages,
                               std::span<const std::string> terms) {
  std::string out;
  for (const auto* passage : passages) {
    for (const auto& row : passage->rows) {
      std::string text = match_terms_in_text(row.text, terms);
      // Skipping empty texts before the separator is written means that no blank lines arise, and
      // the result neither starts nor ends with a separator.
      if (text.empty()) continue;
      if (!out.empty()) out += '\n';
      out += text;
    }
  }
  return out;
}

namespace {

// Returns a pointer into the caller's span, valid only while those entries stay in place, or null
// for an unknown key.
const EvidenceEntry* entry_of(std::span<const EvidenceEntry> passages, std::string_view key) {
  auto found = std::find_if(passages.begin(), passages.end(), [&](const auto& e) { return e.key == key; });
  return found == passages.end() ? nullptr : &*found;
}

// `normalised_quote` must already have gone through normalize_text, as the passage does here, or
// the two would not compare. One passage is searched at a time: a quote may run over several of
// its rows but not into another passage.
bool entry_contains(const EvidenceEntry& entry, std::span<const std::string> terms,
                    const std::string& normalised_quote) {
  const EvidencePassage* one[] = {&entry.passage};
  return source_validation::normalize_text(passage_plain_text(one, terms)).find(normalised_quote) !=
         std::string::npos;
}

}  // namespace

std::vector<std::string> keys_containing_quote(std::span<const std::string> keys,
                                               std::span<const EvidenceEntry> passages,
                                               std::span<const std::string> terms, std::string_view quote) {
  const std::string wanted = source_validation::normalize_text(quote);
  std::vector<std::string> out;
  // Tested after normalising, because a quote can become empty there, and find reports an empty
  // string as present in every text.
  if (wanted.empty()) return out;
  for (const auto& key : keys) {
    const auto* entry = entry_of(passages, key);
    if (entry && entry_contains(*entry, terms, wanted)) out.push_back(key);
  }
  return out;
}

std::vector<std::string> new_keys_containing_quote(std::span<const std::string> keys,
                                                   std::span<const std::string> skip,
                                                   std::span<const EvidenceEntry> passages,
                                                   std::string_view quote) {
  const std::string wanted = source_validation::normalize_text(quote);
  std::vector<std::string> out;
  if (wanted.empty()) return out;
  for (const auto& key : keys) {
    // Only `skip` is consulted, not the output, so a key that is repeated in `keys` can come out
    // repeated.
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    const auto* entry = entry_of(passages, key);
    if (entry && entry_contains(*entry, {}, wanted)) out.push_back(key);
  }
  return out;
}

std::set<std::int64_t> distinct_recordings_of_keys(std::span<const EvidenceEntry> passages,
                                                   std::span<const std::string> keys) {
  std::set<std::int64_t> out;
  for (const auto& key : keys) {
    // The set counts a recording once however many keys point to it.
    if (const auto* entry = entry_of(passages, key)) out.insert(entry->passage.recording_id);
  }
  return out;
}

}  // namespace corvalune::discover
