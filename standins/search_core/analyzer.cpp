#include "analyzer.h"

#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "hashed_embedding.h"

namespace corvalune::search_standin {
namespace {

constexpr std::uint32_t kEndId = 1;
constexpr std::uint32_t kBeginId = 2;
constexpr std::uint32_t kQueryPromptId = 3;
constexpr std::uint32_t kDocumentPromptId = 4;
// A prime below 2^18: the stand-in vocabulary of term ids above the fixed ones.
constexpr std::uint64_t kVocabulary = 262141;

struct CodePoint {
  UChar32 value;
  std::uint32_t start;
  std::uint32_t end;
};

bool is_mark(UChar32 c) {
  return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

bool starts_word(UChar32 c) {
  return c == '_' || u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

bool is_cjk(UChar32 c) {
  return uscript_hasScript(c, USCRIPT_HAN) || uscript_hasScript(c, USCRIPT_HIRAGANA) ||
         uscript_hasScript(c, USCRIPT_KATAKANA) || uscript_hasScript(c, USCRIPT_HANGUL);
}

// The combining diacritical marks that accent folding drops. Other marks (the kana voicing marks, the vowel
// signs of Indic scripts) are part of the letter and stay.
bool is_diacritic(UChar32 c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

Result<std::vector<CodePoint>> decode(std::string_view text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("text is too long to analyze (4 GiB or more)");
  }
  std::vector<CodePoint> out;
  out.reserve(text.size());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    const auto start = static_cast<std::uint32_t>(i);
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) return std::unexpected("text is not valid UTF-8");
    out.push_back({c, start, static_cast<std::uint32_t>(i)});
  }
  return out;
}

// NFC, full lower-casing, then the accents dropped from the canonical decomposition and NFC again.
Result<std::string> fold(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status))
    return std::unexpected(std::string("Unicode normalisation is unavailable: ") + u_errorName(status));
  icu::UnicodeString text = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size()))),
      status);
  text.toLower(icu::Locale::getRoot());
  const icu::UnicodeString decomposed = nfd->normalize(text, status);
  icu::UnicodeString kept;
  for (std::int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (!is_diacritic(c)) kept.append(c);
    i += U16_LENGTH(c);
  }
  const icu::UnicodeString composed = nfc->normalize(kept, status);
  if (U_FAILURE(status))
    return std::unexpected(std::string("Unicode normalisation failed: ") + u_errorName(status));
  std::string out;
  composed.toUTF8String(out);
  return out;
}

// The folded form of ASCII text, which has no accents and no other composition: only its capitals change.
// Most words of a transcript are ASCII, and folding them through ICU is most of the cost of analysis.
std::optional<std::string> fold_ascii(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Adds the term of text[start, end) unless folding leaves nothing.
Result<void> add_term(std::string_view text, std::uint32_t start, std::uint32_t end,
                      std::vector<Token>& out) {
  if (auto ascii = fold_ascii(text.substr(start, end - start))) {
    if (!ascii->empty()) out.push_back({std::move(*ascii), start, end});
    return {};
  }
  auto term = fold(text.substr(start, end - start));
  if (!term) return std::unexpected(std::move(term).error());
  if (!term->empty()) out.push_back({std::move(*term), start, end});
  return {};
}

// One word: its CJK runs as bigrams (a lone character as itself), everything else as one term per run.
Result<void> analyze_word(std::string_view text, std::span<const CodePoint> word, std::vector<Token>& out) {
  // A character and the marks that follow it form one unit; units are classified by their first code point.
  struct Unit {
    std::uint32_t start;
    std::uint32_t end;
    bool cjk;
  };
  std::vector<Unit> units;
  for (const CodePoint& point : word) {
    if (is_mark(point.value) && !units.empty()) {
      units.back().end = point.end;
    } else {
      units.push_back({point.start, point.end, is_cjk(point.value)});
    }
  }
  for (std::size_t begin = 0; begin < units.size();) {
    std::size_t end = begin;
    while (end < units.size() && units[end].cjk == units[begin].cjk) ++end;
    if (!units[begin].cjk || end - begin == 1) {
      if (auto added = add_term(text, units[begin].start, units[end - 1].end, out); !added) return added;
    } else {
      for (std::size_t i = begin; i + 1 < end; ++i) {
        if (auto added = add_term(text, units[i].start, units[i + 1].end, out); !added) return added;
      }
    }
    begin = end;
  }
  return {};
}

// 64-bit FNV-1a.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

bool is_utf8(std::string_view text) {
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

namespace {

// Text that is all ASCII, as most transcript rows are: words are the runs of letters, digits and "_" (no
// marks, no CJK), each folded by lower-casing alone. The same tokens as the general path, without decoding
// every code point and classifying its script.
std::optional<std::vector<Token>> analyze_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  const auto is_word = [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  std::vector<Token> out;
  const auto length = static_cast<std::uint32_t>(text.size());
  for (std::uint32_t i = 0; i < length;) {
    if (!is_word(text[i])) {
      ++i;
      continue;
    }
    std::uint32_t end = i + 1;
    while (end < length && is_word(text[end])) ++end;
    std::string term(text.substr(i, end - i));
    for (char& c : term) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back({std::move(term), i, end});
    i = end;
  }
  return out;
}

}  // namespace

Result<std::vector<Token>> analyze(std::string_view text) {
  if (text.size() < std::numeric_limits<std::uint32_t>::max()) {
    if (auto ascii = analyze_ascii(text)) return std::move(*ascii);
  }
  auto points = decode(text);
  if (!points) return std::unexpected(std::move(points).error());
  std::vector<Token> out;
  for (std::size_t i = 0; i < points->size();) {
    if (!starts_word((*points)[i].value)) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < points->size() && (starts_word((*points)[end].value) || is_mark((*points)[end].value)))
      ++end;
    if (auto done = analyze_word(text, std::span(*points).subspan(i, end - i), out); !done) {
      return std::unexpected(std::move(done).error());
    }
    i = end;
  }
  return out;
}

Result<std::vector<std::string>> analyze_terms(std::string_view text) {
  auto tokens = analyze(text);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  std::vector<std::string> terms;
  terms.reserve(tokens->size());
  for (auto& token : *tokens) terms.push_back(std::move(token.term));
  return terms;
}

std::vector<std::uint32_t> frame_token_ids(const std::vector<std::string>& terms, bool is_query) {
  std::vector<std::uint32_t> ids = {kBeginId, is_query ? kQueryPromptId : kDocumentPromptId};
  const std::size_t room = kMaxTokenIds - ids.size() - 1;
  for (std::size_t i = 0; i < terms.size() && i < room; ++i) {
    ids.push_back(static_cast<std::uint32_t>(kFirstTermId + fnv1a(terms[i]) % kVocabulary));
  }
  ids.push_back(kEndId);
  return ids;
}

}  // namespace corvalune::search_standin
