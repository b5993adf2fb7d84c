// Sections are ranked by what they are about before what they mention: each term scores 3 in the section's
// heading, else 2 in its guide's title, else 1 in its body; then by the number of hits, keeping guide order
// on ties. So "delete a meeting" finds the section headed so, not one that only says "deleted" under a
// heading with "meeting" in it. A term counts where a word begins
// with it, so "connect" finds "Connect" and "connected" but not "Disconnect"; in scripts written
// without spaces between words (Han, Kana, Thai) it counts anywhere.
//
// Lower-casing can change byte lengths (and is context-sensitive), so a match position found in the
// lower-cased body is mapped back to the original body through ICU's edit record before the excerpt is cut
// from the original.

#include "mcp_protocol/help_search.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "base/text.h"

namespace corvalune::mcp_protocol {
namespace {

constexpr std::array<std::string_view, 30> kStopWords = {
    "a",  "an", "and", "are", "as", "at", "be", "can", "do", "does", "for",   "from", "how",  "i",    "in",
    "is", "it", "me",  "my",  "of", "on", "or", "the", "to", "use",  "using", "want", "what", "with", "you"};

constexpr std::size_t kExcerptCharacters = 400;
constexpr std::string_view kEllipsis = "\u2026";

// Text in full Unicode lower case, with the record of what changed where.
struct Lowered {
  std::string text;
  icu::Edits edits;
  bool mapped = false;  // edits describe text; otherwise offsets are taken as they are
};

Lowered lower(std::string_view text) {
  Lowered lowered;
  icu::StringByteSink<std::string> sink(&lowered.text);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            &lowered.edits, status);
  if (U_FAILURE(status)) {
    lowered.text = std::string(text);
    return lowered;
  }
  lowered.mapped = true;
  return lowered;
}

// The offset in the original text of byte `at` of the lower-cased text (always a character boundary).
std::size_t original_offset(const Lowered& lowered, std::size_t at) {
  if (!lowered.mapped) return at;
  UErrorCode status = U_ZERO_ERROR;
  icu::Edits::Iterator edits = lowered.edits.getFineIterator();
  const int32_t source = edits.sourceIndexFromDestinationIndex(static_cast<int32_t>(at), status);
  return U_FAILURE(status) || source < 0 ? 0 : static_cast<std::size_t>(source);
}

// Calls visit(offset, size, code_point) for each character of UTF-8 `text` (ill-formed bytes come as
// negative code points).
template <class Visit>
void for_each_character(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < length;) {
    const int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    visit(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start), c);
  }
}

bool is_alphanumeric(UChar32 c) {
  return c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c));
}

struct Section {
  std::string heading;
  std::string body;
};

std::vector<Section> sections_of(const HelpGuide& guide) {
  std::vector<Section> sections;
  Section current{guide_title(guide), {}};
  const auto close = [&] {
    if (!base::is_blank(current.body)) sections.push_back(std::move(current));
  };
  std::string_view text = guide.markdown;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("# ")) continue;
    if (line.starts_with("## ")) {
      close();
      current = Section{std::string(base::trim(line.substr(3))), {}};
      continue;
    }
    current.body.append(line);
    current.body.push_back('\n');
  }
  close();
  return sections;
}

// The code point of UTF-8 `text` that starts at `at`, or ends right before it.
UChar32 code_point_at(std::string_view text, std::size_t at) {
  UChar32 c = -1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto offset = static_cast<int32_t>(at);
  U8_NEXT(bytes, offset, static_cast<int32_t>(text.size()), c);
  return c;
}
UChar32 code_point_before(std::string_view text, std::size_t at) {
  if (at == 0) return -1;
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return code_point_at(text.substr(0, at), start);
}

bool written_without_spaces(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  return U_SUCCESS(status) && (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || script == USCRIPT_THAI);
}

// Where `term` next occurs at the start of a word of `text`, from `from` on.
std::size_t find_term(std::string_view text, std::string_view term, std::size_t from = 0) {
  if (term.empty()) return std::string_view::npos;
  const bool anywhere = written_without_spaces(code_point_at(term, 0));
  for (std::size_t at = text.find(term, from); at != std::string_view::npos; at = text.find(term, at + 1)) {
    if (anywhere || at == 0 || !is_alphanumeric(code_point_before(text, at))) return at;
  }
  return std::string_view::npos;
}

std::size_t count_occurrences(std::string_view text, std::string_view term) {
  std::size_t count = 0;
  for (std::size_t at = find_term(text, term); at != std::string_view::npos;
       at = find_term(text, term, at + term.size())) {
    ++count;
  }
  return count;
}

// The first `count` characters of `text`.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  std::size_t cut = text.size();
  for_each_character(text, [&](std::size_t offset, std::size_t, UChar32) {
    if (seen++ == count && cut == text.size()) cut = offset;
  });
  return text.substr(0, cut);
}

// The body from the start of the sentence before the first match (or from its start), white space
// collapsed, cut at 400 characters.
std::string excerpt(const std::string& body, const Lowered& lowered_body,
                    const std::vector<std::string>& terms) {
  std::optional<std::size_t> first_match;
  for (const std::string& term : terms) {
    const std::size_t at = find_term(lowered_body.text, term);
    if (at != std::string::npos && (!first_match || at < *first_match)) first_match = at;
  }
  const std::size_t cut = first_match ? original_offset(lowered_body, *first_match) : 0;
  const std::string before = base::collapse_white_space(std::string_view(body).substr(0, cut));
  const std::size_t full_stop = before.rfind(". ");
  const std::size_t start = full_stop == std::string::npos ? 0 : full_stop + 2;
  // The collapsed prefix is a prefix of the collapsed body, so `start` is a position in it too.
  const std::string collapsed = base::collapse_white_space(body);
  const std::string_view from = std::string_view(collapsed).substr(std::min(start, collapsed.size()));
  const std::string_view kept = first_characters(from, kExcerptCharacters);
  if (kept.size() == from.size()) return std::string(from);
  return std::string(kept) + std::string(kEllipsis);
}

struct Candidate {
  const HelpGuide* guide;
  std::string title;
  Section section;
  int score = 0;
  std::size_t hits = 0;
};

}  // namespace

std::vector<std::string> help_query_terms(std::string_view query) {
  const std::string lowered = lower(query).text;
  std::vector<std::string> terms;
  std::string run;
  std::size_t run_characters = 0;
  const auto finish_run = [&] {
    const bool stop_word = std::find(kStopWords.begin(), kStopWords.end(), run) != kStopWords.end();
    if (run_characters >= 2 && !stop_word) {
      // A plural: at least four characters before the final "s".
      if (run.ends_with('s') && run_characters - 1 >= 4) run.pop_back();
      terms.push_back(run);
    }
    run.clear();
    run_characters = 0;
  };
  for_each_character(lowered, [&](std::size_t offset, std::size_t size, UChar32 c) {
    if (is_alphanumeric(c)) {
      run.append(lowered, offset, size);
      ++run_characters;
    } else if (!run.empty()) {
      finish_run();
    }
  });
  if (!run.empty()) finish_run();
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

nlohmann::json search_guides(std::span<const HelpGuide> guides, std::string_view query, std::uint64_t limit) {
  nlohmann::json results = nlohmann::json::array();
  const std::vector<std::string> terms = help_query_terms(query);
  if (terms.empty()) return {{"results", results}};

  std::vector<Candidate> candidates;
  for (const HelpGuide& guide : guides) {
    const std::string title = guide_title(guide);
    const std::string lowered_title = lower(title).text;
    for (Section& section : sections_of(guide)) {
      const std::string heading = lower(section.heading).text;
      const Lowered body = lower(section.body);
      Candidate candidate{&guide, title, {}};
      int matched = 0;
      for (const std::string& term : terms) {
        const bool in_heading = find_term(heading, term) != std::string::npos;
        const bool in_title = find_term(lowered_title, term) != std::string::npos;
        const std::size_t in_body = count_occurrences(body.text, term);
        if (in_heading || in_body > 0) ++matched;
        candidate.score += in_heading ? 3 : in_title ? 2 : (in_body > 0 ? 1 : 0);
        candidate.hits += in_body + (in_heading ? 1 : 0);
      }
      // A guide's title alone does not make each of its sections a result.
      if (matched == 0) continue;
      section.body = excerpt(section.body, body, terms);  // only the excerpt is needed from here on
      candidate.section = std::move(section);
      candidates.push_back(std::move(candidate));
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.hits > b.hits;
  });

  const std::size_t count = std::min<std::size_t>(candidates.size(), std::clamp<std::uint64_t>(limit, 1, 10));
  for (std::size_t i = 0; i < count; ++i) {
    const Candidate& candidate = candidates[i];
    results.push_back({{"guide", candidate.guide->key},
                       {"title", candidate.title},
                       {"uri", std::string(kHelpUriPrefix) + std::string(candidate.guide->key)},
                       {"heading", candidate.section.heading},
                       {"excerpt", candidate.section.body}});
  }
  return {{"results", results}};
}

nlohmann::json search_help(std::string_view query, std::uint64_t limit) {
  return search_guides(help_guides(), query, limit);
}

}  // namespace corvalune::mcp_protocol
