/*
 * Labels are compared by folded word keys, not by their spelling. Resolving a transcript adds up
 * speaking time per label, visits the labels from longest to shortest, puts each into a group of
 * compatible names or a new one, and finally rewrites the rows with the first label of their
 * group. The visiting order matters twice: it decides which label represents a group and which
 * groups exist when a shorter-spoken label is placed.
 */
#include "speaker_names/speaker_names.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/text.h"
#include "store/speaker_label.h"

namespace corvalune::speaker_names {
namespace {

// What each non-ASCII letter becomes once lower-cased; letters not listed are dropped.
const std::map<char32_t, std::string_view>& transliteration() {
  // Built once, on first use. The keys are lower-case letters only, so callers must lower a
  // character before looking it up. The views point at string literals and stay valid.
  static const std::map<char32_t, std::string_view> table = [] {
    std::map<char32_t, std::string_view> out;
    const std::pair<std::string_view, std::u32string_view> rows[] = {
        {"a", U"àáâãäåąа"}, {"b", U"б"},          {"c", U"çćč"},  {"ch", U"ч"},  {"d", U"д"},
        {"e", U"èéêëęěеэёє"}, {"f", U"ф"},        {"g", U"гґ"},   {"h", U"х"},   {"i", U"ìíîïýийыії"},
        {"ia", U"я"},       {"iu", U"ю"},         {"k", U"к"},    {"l", U"łл"},  {"m", U"м"},
        {"n", U"ñńňн"},     {"o", U"òóôõöøо"},    {"p", U"п"},    {"r", U"řр"},  {"s", U"śšс"},
        {"sh", U"шщ"},      {"ss", U"ß"},         {"t", U"т"},    {"ts", U"ц"},  {"u", U"ùúûüůу"},
        {"v", U"в"},        {"z", U"źżžз"},       {"zh", U"ж"},   {"", U"ъь"},
    };
    for (const auto& [becomes, letters] : rows)
      for (char32_t letter : letters) out.emplace(letter, becomes);
    return out;
  }();
  return table;
}

// One character's lower case; a character whose lower case is several characters becomes "i".
char32_t lower_one(char32_t scalar) {
  if (scalar >= U'A' && scalar <= U'Z') return scalar + (U'a' - U'A');
  if (scalar < 0x80) return scalar;
  const std::u32string lowered = base::decode_utf8(base::lower_case(base::encode_utf8(std::u32string(1, scalar))));
  return lowered.size() == 1 ? lowered.front() : U'i';
}

// Replaced text is not scanned again within one call. `from` must not be empty, since an empty
// match would never advance `at`.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, from.size(), from) == 0) {
      out += to;
      at += from.size();
    } else {
      out += text[at++];
    }
  }
  text = std::move(out);
}

bool is_alphanumeric(char32_t scalar) {
  const auto c = static_cast<UChar32>(scalar);
  return u_isUAlphabetic(c) || u_isdigit(c) || u_charType(c) == U_LETTER_NUMBER ||
         u_charType(c) == U_OTHER_NUMBER;
}

// Any character that is neither letter nor number separates words, so "Anna-Maria Berg" gives
// "ana", "maria", "berg". A word whose key comes out empty, as in a script the table does not
// cover, is left out.
std::vector<std::string> name_tokens(std::string_view label) {
  std::vector<std::string> tokens;
  std::u32string run;
  auto flush = [&] {
    if (run.empty()) return;
    std::string key = match_key(base::encode_utf8(run));
    if (!key.empty()) tokens.push_back(std::move(key));
    run.clear();
  };
  for (char32_t scalar : base::decode_utf8(label)) {
    if (is_alphanumeric(scalar)) {
      run.push_back(scalar);
    } else {
      flush();
    }
  }
  flush();
  return tokens;
}

bool is_placeholder(std::string_view label) {
  const std::string_view trimmed = base::trim(label);
  if (trimmed.empty() || base::equals_ignoring_ascii_case(trimmed, "me") || base::equals_ignoring_ascii_case(trimmed, "speaker"))
    return true;
  return store::is_generic_speaker_label(trimmed);
}

struct Label {
  std::string text;
  bool placeholder = false;
  std::vector<std::string> tokens;
};

// The shorter token list is the beginning of the longer one.
bool same_person(const Label& a, const Label& b) {
  // A label without tokens must be excluded here, because an empty list is the beginning of every
  // other list and would match everyone.
  if (a.placeholder || b.placeholder || a.tokens.empty() || b.tokens.empty()) return false;
  const auto& shorter = a.tokens.size() <= b.tokens.size() ? a.tokens : b.tokens;
  const auto& longer = a.tokens.size() <= b.tokens.size() ? b.tokens : a.tokens;
  // The comparison starts at the first token: "Anna" matches "Anna Berg", but "Berg" does not.
  return std::equal(shorter.begin(), shorter.end(), longer.begin());
}

}  // namespace

std::string working_label(const Line& line) {
  if (line.speaker && !line.speaker->empty()) return *line.speaker;
  return line.source == "microphone" ? "Me" : "Speaker";
}

std::string match_key(std::string_view word) {
  const auto& table = transliteration();
  std::string out;
  for (char32_t scalar : base::decode_utf8(word)) {
    const char32_t lower = lower_one(scalar);
    if ((lower >= U'a' && lower <= U'z') || (lower >= U'0' && lower <= U'9')) {
      out.push_back(static_cast<char>(lower));
    } else if (auto found = table.find(lower); found != table.end()) {
      out += found->second;
    }
  }
  // The replacements run in this order, each on the result of the one before. They bring Latin
  // spellings to the form the table gives: "Sergey" and its Cyrillic form both end as "sergei",
  // and a written "shch" meets the table's "sh". "Max" and "Maks" both become "maks".
  for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"shch", "sh"},
                                 {"sch", "sh"},
                                 {"kh", "h"},
                                 {"ck", "k"},
                                 {"ph", "f"},
                                 {"x", "ks"},
                                 {"w", "v"},
                                 {"y", "i"},
                                 {"j", "i"}}) {
    replace_all(out, from, to);
  }
  // Collapsing comes last so that it also catches repeats made by the replacements, such as "ij"
  // turning into "ii" and then "i". It applies to digits as well.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Line> resolve_labels(const std::vector<Line>& lines) {
  // Speaking time per working label.
  std::map<std::string, std::int64_t> totals;
  for (const Line& line : lines) {
    // A row that ends before it starts adds nothing, but its label still gets an entry, which the
    // lookup at the end relies on.
    totals[working_label(line)] += std::max<std::int64_t>(0, line.end_ms - line.start_ms);
  }
  std::vector<std::pair<std::string, std::int64_t>> ordered(totals.begin(), totals.end());
  // Longest first; the map's byte order breaks ties.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  std::vector<std::vector<Label>> groups;
  std::map<std::string, std::size_t> group_of;
  for (const auto& [text, total] : ordered) {
    Label label{text, is_placeholder(text), name_tokens(text)};
    std::optional<std::size_t> fits;
    std::size_t fitting = 0;
    if (!label.placeholder) {
      for (std::size_t g = 0; g < groups.size(); ++g) {
        // The label must agree with every member, not just one. If "Anna" leads and "Anna Berg"
        // has joined, "Anna Holm" matches the first but not the second and starts its own group.
        if (std::all_of(groups[g].begin(), groups[g].end(), [&](const Label& m) { return same_person(label, m); })) {
          ++fitting;
          fits = g;
        }
      }
    }
    // Two fitting groups are as good as none: when "Anna Berg" and "Anna Holm" each have a group,
    // a later "Anna" could be either and stays separate.
    if (fitting == 1) {
      groups[*fits].push_back(std::move(label));
      group_of[text] = *fits;
    } else {
      // The index is taken before the push, while the size is still the position the new group
      // will get.
      group_of[text] = groups.size();
      groups.push_back({std::move(label)});
    }
  }

  std::vector<Line> out = lines;
  for (Line& line : out) {
    const std::string label = working_label(line);
    const std::string& canonical = groups[group_of.at(label)].front().text;
    // Rows already carrying the chosen label are left untouched, so a row without a speaker keeps
    // it absent instead of receiving "Me" or "Speaker" as text.
    if (canonical != label) line.speaker = canonical;
  }
  return out;
}

}  // namespace corvalune::speaker_names
