/*
 * Finds and replaces people's names as whole words, ignoring letter case. replace_exact_name
 * rewrites a text outside its square brackets, while name_spellings reports how a request itself
 * writes a given name, using the patterns built by name_pattern. Both decode UTF-8 to UTF-32
 * first, so positions count code points and a slice cannot split a character, and encode again on
 * the way out. No state is shared between calls.
 */
#include "discover/meeting_tools/name_matching.h"

#include <unicode/uchar.h>

#include <vector>

#include "base/text.h"

namespace corvalune::discover::meeting_tools {
namespace {

// A letter, a number or "_": what the names' word boundaries are made of.
bool is_word(char32_t c) {
  if (c == U'_') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Simple folding maps one code point to one code point, which is what lets same_folded compare
// index by index and callers advance by the word's own length. The price is that "ß" does not
// match "ss".
char32_t fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

bool same_folded(std::u32string_view text, std::size_t at, std::u32string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (fold(text[at + i]) != fold(word[i])) return false;
  }
  return true;
}

// Exactly one neighbour must be a word character, and both ends of the text count as non-word.
// "Ann" is therefore found in "Ann, hi" but not in "Anna".
bool boundary(std::u32string_view text, std::size_t at) {
  const bool before = at > 0 && is_word(text[at - 1]);
  const bool after = at < text.size() && is_word(text[at]);
  return before != after;
}

// Replaces whole-word matches of `from` in one stretch; true when one was found.
bool replace_in_stretch(std::u32string_view stretch, std::u32string_view from, std::u32string_view to,
                        std::u32string& out) {
  bool found = false;
  std::size_t i = 0;
  while (i < stretch.size()) {
    // same_folded has to come before the second boundary test: it proves that the match ends
    // inside the stretch, so boundary does not read past it.
    if (boundary(stretch, i) && same_folded(stretch, i, from) && boundary(stretch, i + from.size())) {
      // Scanning continues after the match in the source, so the inserted name is not searched
      // again, even if it contains the old one.
      out += to;
      i += from.size();
      found = true;
    } else {
      out.push_back(stretch[i]);
      ++i;
    }
  }
  return found;
}

// One piece of a name pattern: a literal word, or a run of white space (at least one, or any).
struct Piece {
  std::u32string literal;
  enum class Space { none, some, any } space = Space::none;
};
using Alternative = std::vector<Piece>;

bool is_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }

// The end of the alternative matched at `at`, or none.
std::optional<std::size_t> match_alternative(std::u32string_view text, std::size_t at, const Alternative& pieces) {
  std::size_t pos = at;
  for (const auto& piece : pieces) {
    // White space is taken greedily with no backtracking. Nothing is lost by that, because no
    // literal in a pattern starts with white space.
    if (piece.space != Piece::Space::none) {
      const std::size_t start = pos;
      while (pos < text.size() && base::is_white_space(text[pos])) ++pos;
      if (piece.space == Piece::Space::some && pos == start) return std::nullopt;
      continue;
    }
    if (!same_folded(text, pos, piece.literal)) return std::nullopt;
    pos += piece.literal.size();
  }
  return pos;
}

// Returns the alternative patterns for a name, tried in order; an empty list means the name held
// nothing but white space. For an old name, "Speaker 2", "speaker2" and "S2" all give the same
// pair, "speaker" with optional space and "2", or "s2".
std::vector<Alternative> name_pattern(std::u32string_view name, bool old_name) {
  if (old_name) {
    // "speaker", optional white space, digits; or "s" and digits (any letter case).
    std::size_t digits_at = std::u32string_view::npos;
    if (same_folded(name, 0, U"speaker")) {
      std::size_t pos = 7;
      while (pos < name.size() && base::is_white_space(name[pos])) ++pos;
      digits_at = pos;
    } else if (!name.empty() && fold(name[0]) == U's') {
      digits_at = 1;
    }
    // A bare "Speaker" has no digits left and "Sam" fails the digit test, so both fall through to
    // the ordinary word pattern.
    if (digits_at != std::u32string_view::npos && digits_at < name.size()) {
      bool all_digits = true;
      for (std::size_t i = digits_at; i < name.size(); ++i) all_digits = all_digits && is_digit(name[i]);
      if (all_digits) {
        const std::u32string number(name.substr(digits_at));
        return {Alternative{Piece{U"speaker"}, Piece{{}, Piece::Space::any}, Piece{number}},
                Alternative{Piece{U"s" + number}}};
      }
    }
  }
  // Ordinary names match word by word with any run of white space between, so "Mary Ann" also
  // finds "mary   ann".
  Alternative words;
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && base::is_white_space(name[i])) ++i;
    std::size_t end = i;
    while (end < name.size() && !base::is_white_space(name[end])) ++end;
    if (end == i) break;
    if (!words.empty()) words.push_back(Piece{{}, Piece::Space::some});
    words.push_back(Piece{std::u32string(name.substr(i, end - i))});
    i = end;
  }
  if (words.empty()) return {};
  return {words};
}

}  // namespace

std::optional<std::string> replace_exact_name(std::string_view text, std::string_view from, std::string_view to) {
  const std::u32string subject = base::decode_utf8(text);
  const std::u32string old_name = base::decode_utf8(from);
  const std::u32string new_name = base::decode_utf8(to);
  // An empty name would match at a word boundary and advance by zero, and the loop in
  // replace_in_stretch would not end.
  if (old_name.empty()) return std::nullopt;
  std::u32string out;
  bool found = false;
  std::size_t stretch_start = 0;
  std::size_t i = 0;
  while (i < subject.size()) {
    if (subject[i] == U'[') {
      std::size_t end = i + 1;
      while (end < subject.size() && subject[end] != U']' && subject[end] != U'\r' && subject[end] != U'\n') ++end;
      // Only a bracket closed on the same line is protected; an unclosed "[" is ordinary text.
      // Replacing Ann with Bea in "Ann [Ann] Ann" gives "Bea [Ann] Bea".
      if (end < subject.size() && subject[end] == U']') {
        found |= replace_in_stretch(std::u32string_view(subject).substr(stretch_start, i - stretch_start), old_name,
                                    new_name, out);
        out.append(subject, i, end + 1 - i);
        i = stretch_start = end + 1;
        continue;
      }
    }
    ++i;
  }
  found |= replace_in_stretch(std::u32string_view(subject).substr(stretch_start), old_name, new_name, out);
  // No match is reported as none rather than as the unchanged text, so a caller can tell the two
  // apart.
  if (!found) return std::nullopt;
  return base::encode_utf8(out);
}

std::set<std::string> name_spellings(std::string_view request, std::string_view name, bool old_name) {
  const std::u32string text = base::decode_utf8(request);
  const auto alternatives = name_pattern(base::decode_utf8(name), old_name);
  std::set<std::string> spellings;
  if (alternatives.empty()) return spellings;
  std::size_t search = 0;
  while (search < text.size()) {
    std::optional<std::pair<std::size_t, std::size_t>> found;  // capture start, match end
    for (std::size_t at = search; at < text.size() && !found; ++at) {
      // The word boundary before the name is either the text's start or one consumed non-word character.
      std::vector<std::size_t> starts;
      if (at == 0) starts.push_back(0);
      if (!is_word(text[at])) starts.push_back(at + 1);
      for (const std::size_t start : starts) {
        for (const auto& alternative : alternatives) {
          const auto end = match_alternative(text, start, alternative);
          if (!end || *end == start) continue;
          if (*end == text.size()) {
            found = std::pair{start, *end};
          } else if (!is_word(text[*end])) {
            // The non-word character after the name is consumed too. In "Bob, bob" the first match
            // ends at 3 and search resumes at 4, where the space opens the second match, giving
            // both spellings.
            found = std::pair{start, *end + 1};
          } else {
            continue;
          }
          // The slice comes from the request, not from the name passed in, so the owner's letter
          // case and spacing survive.
          spellings.insert(base::encode_utf8(std::u32string_view(text).substr(start, *end - start)));
          break;
        }
        if (found) break;
      }
    }
    if (!found) break;
    search = found->second;
  }
  return spellings;
}

}  // namespace corvalune::discover::meeting_tools
