/*
 * Turns a transcript into the wording a summary prompt needs, and turns the answer back into a
 * tidy, rendered summary. render_part merges speaker runs, labels them T1, T2 and so on, and
 * returns one reference per label; parse_reply must be given that same list, since
 * rewrite_references resolves a label by its position in it. parse_reply sorts the answer's
 * bullets into SummaryPoints, which check_language compares with the expected script and language
 * and render_summary writes out as headings and bullets. The functions share no changing state:
 * what one learns reaches the next only through arguments and results.
 */
#include "summary/final_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>

#include "base/text.h"
#include "speaker_names/speaker_names.h"

namespace corvalune::summary_final {
namespace {

// The values index the counts array in dominant_script_of_texts, so kClasses must stay last. Their
// order also settles ties there, where the later class wins.
enum ScriptClass { kLatin, kCyrillic, kGreek, kArabic, kHebrew, kDevanagari, kHan, kKana, kHangul, kClasses };

// ASCII digits, spaces and punctuation belong to no class, so numbers and markup do not weigh on
// which script dominates a text.
std::optional<ScriptClass> script_class(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0x24F)) return kLatin;
  if (c >= 0x400 && c <= 0x4FF) return kCyrillic;
  if (c >= 0x370 && c <= 0x3FF) return kGreek;
  if (c >= 0x600 && c <= 0x6FF) return kArabic;
  if (c >= 0x590 && c <= 0x5FF) return kHebrew;
  if (c >= 0x900 && c <= 0x97F) return kDevanagari;
  if (c >= 0x4E00 && c <= 0x9FFF) return kHan;
  if (c >= 0x3040 && c <= 0x30FF) return kKana;
  if (c >= 0xAC00 && c <= 0xD7AF) return kHangul;
  return std::nullopt;
}

std::vector<std::string> texts_of(const std::vector<Turn>& turns) {
  std::vector<std::string> texts;
  texts.reserve(turns.size());
  for (const auto& turn : turns) texts.push_back(turn.text);
  return texts;
}

// Decides where for_each_word cuts. ASCII is answered without ICU, and an apostrophe, hyphen or
// underscore ends a word: "O'Neil" is read as "O" and "Neil".
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  const auto u = static_cast<UChar32>(c);
  const auto type = u_charType(u);
  return u_isUAlphabetic(u) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool has_cyrillic(std::string_view word) {
  for (char32_t c : base::decode_utf8(word))
    if (c >= 0x400 && c <= 0x4FF) return true;
  return false;
}

// A member of a bracket group: a turn label ("T3", "T+3") or a reference ("#123", "#-5").
struct Member {
  // True for a T label, whose value is a position counted from 1; false for a # reference, whose
  // value is the reference itself.
  bool turn = false;
  std::int64_t value = 0;
  bool turn_in_range = false;  // the turn label's number fits
};

// Returns none for anything that is not wholly a label or a reference, which makes
// rewrite_references keep the whole bracket group as ordinary text.
std::optional<Member> read_member(std::string_view member) {
  if (member.starts_with('T')) {
    std::string_view digits = member.substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!base::is_ascii_digits(digits)) return std::nullopt;
    Member out{true, 0, false};
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error == std::errc() && end == digits.data() + digits.size() && number <= INT64_MAX) {
      out.value = static_cast<std::int64_t>(number);
      out.turn_in_range = true;
    }
    // A label too large for the value is still a member, with turn_in_range false: the group
    // counts as references, but this label adds nothing to it.
    return out;
  }
  if (member.starts_with('#')) {
    std::string_view digits = member.substr(1);
    bool negative = false;
    if (digits.starts_with('+') || digits.starts_with('-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!base::is_ascii_digits(digits)) return std::nullopt;
    // std::from_chars accepts a leading minus but no plus, so the sign is taken off, the digits
    // are checked, and only a minus is put back. Unlike a T label, a number that does not fit
    // gives none here.
    std::string number = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return Member{false, value, false};
  }
  return std::nullopt;
}

// Runs of separators yield no empty members: "T1,, T2" gives T1 and T2. The loop goes one step
// past the end so that the last member is closed too. The views point into content and are valid
// only as long as its text is.
std::vector<std::string_view> split_members(std::string_view content) {
  std::vector<std::string_view> members;
  std::size_t start = 0;
  auto separator = [](char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  for (std::size_t i = 0; i <= content.size(); ++i) {
    if (i == content.size() || separator(content[i])) {
      if (i > start) members.push_back(content.substr(start, i - start));
      start = i + 1;
    }
  }
  return members;
}

// A heading line's text, cleaned; none when the line is not a heading.
std::optional<std::string> heading_of(std::string_view line) {
  std::string_view inner;
  if (line.starts_with('#')) {
    inner = line.substr(line.find_first_not_of('#') == std::string_view::npos ? line.size() : line.find_first_not_of('#'));
  } else if (line.size() >= 5 && line.starts_with("**") && line.ends_with("**")) {
    // The minimum of five characters guarantees at least one between the two markers, so "****" is
    // not taken for a heading.
    inner = line.substr(2, line.size() - 4);
  } else {
    return std::nullopt;
  }
  // Markers are peeled from the outside in: " **Decisions:**" is trimmed, loses its stars, then
  // its colon, and becomes "Decisions". The result may be empty, as for a line of # alone, and
  // parse_reply then does not treat the line as a heading.
  std::string_view text = base::trim(inner);
  while (!text.empty() && text.front() == '*') text.remove_prefix(1);
  while (!text.empty() && text.back() == '*') text.remove_suffix(1);
  text = base::trim(text);
  while (!text.empty() && text.back() == ':') text.remove_suffix(1);
  return std::string(base::trim(text));
}

// The endings are compared as strings because "»" takes more than one byte in UTF-8.
bool ends_finished(std::string_view point) {
  for (std::string_view end : {".", "!", "?", "»", "\"", ")", "]"})
    if (point.ends_with(end)) return true;
  return false;
}

// One word of a speaker's name under its match key. An empty spelling marks a key that the
// speakers spell in more than one way, so no replacement can be chosen.
struct NameRecord {
  std::string key;
  std::string spelling;
};

std::string respell_word(const std::string& word, const std::vector<NameRecord>& records) {
  const std::string key = speaker_names::match_key(word);
  for (const auto& record : records) {
    if (record.key != key || record.spelling.empty()) continue;
    // A word is replaced only when exactly one of the two spellings contains Cyrillic, that is,
    // when a name was carried over into another script. Differences within the same script leave
    // the word as written.
    if (!base::equals_ignoring_ascii_case(word, record.spelling) && has_cyrillic(word) != has_cyrillic(record.spelling))
      return record.spelling;
    return word;
  }
  return word;
}

// Hands over words and the single characters between them in text order, so a caller that appends
// both rebuilds the text. Without on_other the characters between words are dropped.
template <class F>
void for_each_word(std::string_view text, F&& on_word, std::function<void(std::string_view)> on_other = {}) {
  std::u32string word;
  for (char32_t c : base::decode_utf8(text)) {
    if (is_word_char(c)) {
      word.push_back(c);
      continue;
    }
    // The finished word must go out before the character that ended it, or the two would change
    // places in the rebuilt text.
    if (!word.empty()) on_word(base::encode_utf8(word));
    word.clear();
    if (on_other) on_other(base::encode_utf8(std::u32string(1, c)));
  }
  if (!word.empty()) on_word(base::encode_utf8(word));
}

}  // namespace

// An unreliable reading keeps its name but gets confidence 0.0, which cannot pass the threshold in
// detect_language_of_texts. A reliable reading of 95 percent becomes 0.95.
std::optional<DetectedLanguage> read_text_language(std::string_view text) {
  auto reading = language_detection::read_language(text);
  if (!reading) return std::nullopt;
  return DetectedLanguage{std::move(reading->name), std::move(reading->script),
                          reading->reliable ? reading->percent / 100.0 : 0.0};
}

std::string label_of(const Turn& turn) {
  return speaker_names::working_label(turn);
}

// Has words for 2 to 6 only; any other number gives an empty string. count_text falls back to
// digits instead, so 1 gives "1" and 7 gives "7".
std::string number_word(std::size_t n) {
  static constexpr std::array<std::string_view, 5> kWords = {"two", "three", "four", "five", "six"};
  return n >= 2 && n <= 6 ? std::string(kWords[n - 2]) : std::string();
}

std::string count_text(std::size_t n) {
  return n >= 2 && n <= 6 ? number_word(n) : std::to_string(n);
}

// Counts the characters of each script over all texts and names the largest; none when no
// character belongs to a known script.
std::optional<std::string> dominant_script_of_texts(const std::vector<std::string>& texts) {
  std::array<std::size_t, kClasses> counts{};
  for (const auto& text : texts)
    for (char32_t c : base::decode_utf8(text))
      if (auto cls = script_class(c)) ++counts[*cls];
  std::optional<int> best;
  for (int cls = 0; cls < kClasses; ++cls) {
    if (counts[cls] == 0) continue;
    // With >= a tie goes to the later class: five Latin and five Cyrillic letters give Cyrillic.
    if (!best || counts[cls] >= counts[*best]) best = cls;
  }
  if (!best) return std::nullopt;
  switch (*best) {
    case kLatin: return "Latin";
    case kCyrillic: return "Cyrillic";
    case kGreek: return "Greek";
    case kArabic: return "Arabic";
    case kHebrew: return "Hebrew";
    case kDevanagari: return "Devanagari";
    // Japanese mixes Han characters with kana, so a single kana character anywhere in the texts is
    // enough to turn a Han majority into Japanese.
    case kHan: return counts[kKana] != 0 ? "Japanese" : "Chinese";
    case kKana: return "Japanese";
    default: return "Korean";
  }
}

std::optional<std::string> dominant_script(const std::vector<Turn>& turns) {
  return dominant_script_of_texts(texts_of(turns));
}

// Drops bracketed passages, nested ones included: "a [b [c] d] e" keeps "a " and " e". An unclosed
// bracket drops everything after it, while a closing bracket without an opening one is kept. Going
// byte by byte does not split UTF-8, whose longer sequences contain no ASCII bytes.
std::string strip_bracketed(std::string_view text) {
  std::string out;
  int depth = 0;
  for (char c : text) {
    if (c == '[') {
      ++depth;
    } else if (c == ']' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return out;
}

// Names a language only when the detector is more than 90 percent confident and its script agrees
// with the one counted over the full texts; in doubt it returns none, and callers word their text
// without a language name.
std::optional<std::string> detect_language_of_texts(const std::vector<std::string>& texts,
                                                    const LanguageDetector& detector) {
  if (texts.empty() || !detector) return std::nullopt;
  std::size_t total = 0;
  for (const auto& text : texts) total += text.size();
  // Spreads the sample over the whole transcript: 100000 bytes give a step of 5, so every fifth
  // text is taken. Short transcripts give a step of 1 and are read in full.
  const std::size_t step = std::max<std::size_t>(1, total / 20000);
  // The first text is always taken. The added space keeps the sample from being empty, so the
  // subtraction in the loop condition cannot wrap. The limit is tested before each addition, so
  // the last text may run past it.
  std::string sample = strip_bracketed(texts.front()) + " ";
  for (std::size_t i = step; i < texts.size() && sample.size() - 1 <= 19998; i += step) {
    sample += strip_bracketed(texts[i]) + " ";
  }
  const auto detected = detector(sample);
  if (!detected) return std::nullopt;
  const auto script = dominant_script_of_texts(texts);
  if (!script || detected->confidence <= 0.9) return std::nullopt;
  std::string named;
  const std::string& s = detected->script;
  // The detector's script names are mapped to those of dominant_script_of_texts so that the two
  // can be compared. A script outside this list gives no language.
  if (s == "Hangul") named = "Korean";
  else if (s == "Hiragana" || s == "Katakana") named = "Japanese";
  else if (s == "Mandarin") named = "Chinese";
  else if (s == "Arabic" || s == "Cyrillic" || s == "Devanagari" || s == "Greek" || s == "Hebrew" || s == "Latin") named = s;
  else return std::nullopt;
  if (named != *script) return std::nullopt;
  return detected->name;
}

std::optional<std::string> detect_language(const std::vector<Turn>& turns, const LanguageDetector& detector) {
  return detect_language_of_texts(texts_of(turns), detector);
}

// Gives an empty string when no known script occurs. The script is named only when it is not
// Latin, and the language only when it was detected, which makes four wordings; each ends with a
// blank line so that text can follow directly.
std::string language_line(const std::vector<Turn>& turns, std::size_t sections, bool custom,
                          const LanguageDetector& detector) {
  const std::string sc = number_word(sections);
  const std::string hl = custom ? "written as given" : "English";
  const auto script = dominant_script(turns);
  if (!script) return {};
  const auto language = detect_language(turns, detector);
  if (!language) {
    if (*script == "Latin")
      return fmt::format("Language: every bullet is written in the transcript's own language; only the {} heading lines are {}.\n\n", sc, hl);
    return fmt::format("Language: the transcript is written in {} script. Every bullet is written in the transcript's own language and script; only the {} heading lines are {}.\n\n", *script, sc, hl);
  }
  if (*script == "Latin")
    return fmt::format("Language: the transcript is in {0}. Every bullet is written in {0}; only the {1} heading lines are {2}.\n\n", *language, sc, hl);
  return fmt::format("Language: the transcript is in {0}, written in {1} script. Every bullet is written in {0} and {1} script; only the {2} heading lines are {3}.\n\n", *language, *script, sc, hl);
}

// A missing script is treated like Latin, so the script is dereferenced only where it is known to
// be set.
std::string language_phrase(const std::optional<std::string>& script, const std::optional<std::string>& language) {
  const bool latin = !script || *script == "Latin";
  if (!language) return latin ? "the transcript's own language" : fmt::format("the transcript's own language and {} script", *script);
  return latin ? *language : fmt::format("{} and {} script", *language, *script);
}

// Lists each label once, in order of first appearance. The ", " separator is the one respell_names
// splits its speakers argument at.
std::string speaker_list(const std::vector<Turn>& turns) {
  std::vector<std::string> labels;
  for (const auto& turn : turns) {
    std::string label = label_of(turn);
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
  }
  return fmt::format("{}", fmt::join(labels, ", "));
}

std::string heading_lines(const std::vector<Section>& sections) {
  std::vector<std::string> lines;
  for (const auto& section : sections) lines.push_back("## " + section.heading);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Headings with the same cap are gathered even when they are not neighbours. Caps of 6, 4 and 4
// for A, B and C give "At most six bullets under A and four under B and C."; a single shared cap
// gives the short form for each heading.
std::string cap_sentence(const std::vector<Section>& sections) {
  std::vector<std::pair<std::uint8_t, std::vector<std::string>>> groups;
  for (const auto& section : sections) {
    auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == section.cap; });
    if (found == groups.end()) groups.push_back({section.cap, {section.heading}});
    else found->second.push_back(section.heading);
  }
  if (groups.size() <= 1) {
    return fmt::format("At most {} bullets under each heading.", groups.empty() ? std::string() : number_word(groups[0].first));
  }
  std::string out = fmt::format("At most {} bullets under {}", number_word(groups[0].first), fmt::join(groups[0].second, " and "));
  for (std::size_t g = 1; g < groups.size(); ++g)
    out += fmt::format(" and {} under {}", number_word(groups[g].first), fmt::join(groups[g].second, " and "));
  return out + ".";
}

std::string rule_lines(const summary_templates::Template& chosen) {
  std::string out;
  for (const auto& section : chosen.sections) out += "- " + section.rule + "\n";
  if (!chosen.shape_rule.empty()) out += "- " + chosen.shape_rule + "\n";
  return out;
}

// Turns at 0 and 4000 ms by one speaker, then one at 9000 ms by another, become T1 and T2 with
// references 0 and 9000. Label Tn belongs to references[n - 1], so the lines and the references
// must stay in step.
RenderedPart render_part(const std::vector<Turn>& turns) {
  struct Group {
    std::string label;
    std::int64_t reference;
    std::vector<std::string> texts;
  };
  std::vector<Group> groups;
  for (const auto& turn : turns) {
    std::string label = label_of(turn);
    // Only neighbouring turns merge: a speaker who returns after someone else gets a new label.
    // The group keeps the start of its first turn as its reference.
    if (groups.empty() || groups.back().label != label) groups.push_back({std::move(label), turn.start_ms, {}});
    groups.back().texts.push_back(turn.text);
  }
  RenderedPart out;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    lines.push_back(fmt::format("<turn id=\"T{}\" speaker=\"{}\">{}</turn>", i + 1, groups[i].label, fmt::join(groups[i].texts, " ")));
    out.references.push_back(groups[i].reference);
  }
  out.text = fmt::format("{}", fmt::join(lines, "\n"));
  return out;
}

// With turn_references {0, 9000}, "Ship it [T2, T1]." becomes "Ship it [#9000, #0]." and "Ship it
// [T9]." becomes "Ship it.", because no ninth turn exists. A # reference survives only if it is in
// accepted.
std::string rewrite_references(std::string_view line, const std::vector<std::int64_t>& turn_references,
                               const std::vector<std::int64_t>& accepted) {
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t open = line.find('[', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) break;
    out.append(line.substr(at, open - at));
    const auto members = split_members(line.substr(open + 1, close - open - 1));
    std::vector<Member> parsed;
    // An empty pair of brackets is not a reference group, so "[]" stays in the text.
    bool reference_group = !members.empty();
    for (auto member : members) {
      auto read = read_member(member);
      if (!read) {
        reference_group = false;
        break;
      }
      parsed.push_back(*read);
    }
    if (!reference_group) {
      // One member that is neither label nor reference keeps the whole group word for word, so
      // bracketed remarks such as "[draft T2]" survive.
      out.append(line.substr(open, close - open + 1));
    } else {
      std::vector<std::int64_t> values;
      for (const auto& member : parsed) {
        std::optional<std::int64_t> value;
        if (member.turn) {
          // Labels count from 1, so T0 is dropped as well as any label beyond the last turn.
          if (member.turn_in_range && member.value >= 1 && static_cast<std::size_t>(member.value) <= turn_references.size())
            value = turn_references[static_cast<std::size_t>(member.value - 1)];
        } else if (std::find(accepted.begin(), accepted.end(), member.value) != accepted.end()) {
          value = member.value;
        }
        // Two members that lead to the same reference, such as "[T1, T1]", are written once; the
        // order of first mention is kept.
        if (value && std::find(values.begin(), values.end(), *value) == values.end()) values.push_back(*value);
      }
      if (values.empty()) {
        // The white space before an emptied group goes with it.
        std::u32string scalars = base::decode_utf8(out);
        while (!scalars.empty() && base::is_white_space(scalars.back())) scalars.pop_back();
        out = base::encode_utf8(scalars);
      } else {
        std::vector<std::string> written;
        for (auto value : values) written.push_back(fmt::format("#{}", value));
        out += fmt::format("[{}]", fmt::join(written, ", "));
      }
    }
    at = close + 1;
  }
  // Copies what follows the last group, including an opening bracket that is never closed.
  out.append(line.substr(std::min(at, line.size())));
  return out;
}

// The space after the marker is required, so "-5 degrees" or "3.5 million" is not taken for a
// bullet. None means the line is not a point, and parse_reply skips it.
std::optional<std::string> strip_bullet(std::string_view line) {
  for (std::string_view marker : {"- ", "* ", "• ", "– "}) {
    if (line.starts_with(marker)) return std::string(base::trim(line.substr(marker.size())));
  }
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits > 0 && (line.substr(digits).starts_with(". ") || line.substr(digits).starts_with(") ")))
    return std::string(base::trim(line.substr(digits + 2)));
  return std::nullopt;
}

// Gives at least one line, even for empty text, and an empty last line after a trailing newline. A
// carriage return before the newline is removed. The views point into text.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Reads the answer line by line, with headings switching the target and bullets going to the
// current one. Points before the first heading are loose; text that is neither heading nor bullet
// is dropped.
SummaryPoints parse_reply(std::string_view answer, const std::vector<Section>& sections,
                          const std::vector<std::int64_t>& turn_references, const std::vector<std::int64_t>& accepted) {
  SummaryPoints points;
  points.sections.resize(sections.size());
  std::vector<std::string> section_keys;
  // Headings are compared in lower case, so a section is found however the answer capitalises it.
  for (const auto& section : sections) section_keys.push_back(base::lower_case(section.heading));
  // Where points go: the loose list (-1), a section (its index) or an extra heading (kExtra + index).
  constexpr std::ptrdiff_t kExtra = 1 << 20;
  // Looks the list up afresh for each use. Targets are kept as indexes because adding an extra
  // heading may move the vector's elements and would leave a stored reference dangling.
  auto list_at = [&](std::ptrdiff_t where) -> std::vector<std::string>& {
    if (where < 0) return points.loose;
    if (where >= kExtra) return points.extra[static_cast<std::size_t>(where - kExtra)].points;
    return points.sections[static_cast<std::size_t>(where)];
  };
  std::ptrdiff_t target = -1;
  std::optional<std::ptrdiff_t> last;
  for (std::string_view raw : split_lines(answer)) {
    const std::string_view line = base::trim(raw);
    if (line.empty()) continue;
    if (auto heading = heading_of(line); heading && !heading->empty()) {
      const std::string key = base::lower_case(*heading);
      auto section = std::find(section_keys.begin(), section_keys.end(), key);
      if (section != section_keys.end()) {
        target = section - section_keys.begin();
        continue;
      }
      // An extra heading that comes up again continues its earlier list instead of opening a
      // second one.
      auto extra = std::find_if(points.extra.begin(), points.extra.end(),
                                [&](const ExtraHeading& e) { return base::lower_case(e.heading) == key; });
      if (extra == points.extra.end()) {
        points.extra.push_back({*heading, {}});
        extra = points.extra.end() - 1;
      }
      target = kExtra + (extra - points.extra.begin());
      continue;
    }
    auto point = strip_bullet(line);
    if (!point) continue;
    std::string rewritten = std::string(base::trim(rewrite_references(*point, turn_references, accepted)));
    // A bullet made up only of references that were all dropped leaves nothing and is not stored.
    if (rewritten.empty()) continue;
    list_at(target).push_back(std::move(rewritten));
    last = target;
  }
  // An answer cut off by the token limit: its unfinished last point goes.
  if (last) {
    // The list cannot be empty, since last is set only after a push and nothing has been removed
    // since. This must come before the caps below: after trimming, the last element could be an
    // earlier, complete point.
    auto& list = list_at(*last);
    const std::string& point = list.back();
    // A point counts as finished when it carries a reference or ends in closing punctuation;
    // otherwise it is taken as cut off.
    if (point.find("[#") == std::string::npos && !ends_finished(point)) list.pop_back();
  }
  // Surplus points are cut from the end, so the first ones in each section stay. Loose points have
  // their own limit of six; points under extra headings are not capped.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (points.sections[i].size() > sections[i].cap) points.sections[i].resize(sections[i].cap);
  }
  if (points.loose.size() > 6) points.loose.resize(6);
  return points;
}

// Returns the references of all points without repeats, in order of first mention: "[#120, #45]"
// followed by "[#45]" gives 120 and 45. Members that are not whole numbers are skipped.
std::vector<std::int64_t> collect_references(const std::vector<std::string>& points) {
  std::vector<std::int64_t> out;
  for (const auto& point : points) {
    for (std::size_t at = point.find("[#"); at != std::string::npos; at = point.find("[#", at + 1)) {
      const std::size_t close = point.find(']', at);
      // Starts just after the opening bracket and runs to the closing one, or to the end of the
      // point when there is none.
      const std::string_view inside = std::string_view(point).substr(at + 1, close == std::string::npos ? std::string::npos : close - at - 1);
      std::size_t start = 0;
      while (start <= inside.size()) {
        const std::size_t comma = inside.find(',', start);
        std::string_view member = base::trim(inside.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        while (member.starts_with('#')) member.remove_prefix(1);
        std::string number(member);
        if (number.starts_with('+')) number.erase(0, 1);
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (!number.empty() && error == std::errc() && end == number.data() + number.size() &&
            std::find(out.begin(), out.end(), value) == out.end())
          out.push_back(value);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  return out;
}

// None means that no mismatch was found, which includes an answer without points and one whose
// script or language cannot be told. Otherwise the result is the phrase for the expected language,
// not for the one found.
std::optional<std::string> check_language(const SummaryPoints& points, const std::optional<std::string>& script,
                                          const std::optional<std::string>& language) {
  std::vector<std::string> texts = points.loose;
  for (const auto& list : points.sections) texts.insert(texts.end(), list.begin(), list.end());
  for (const auto& extra : points.extra) texts.insert(texts.end(), extra.points.begin(), extra.points.end());
  if (texts.empty()) return std::nullopt;
  // For a Latin or unknown script only the language comparison below can report a mismatch.
  if (script && *script != "Latin") {
    const auto written = dominant_script_of_texts(texts);
    if (written && *written != *script) return language_phrase(script, language);
  }
  if (language) {
    const auto written = detect_language_of_texts(texts);
    if (written && *written != *language) return language_phrase(script, language);
  }
  return std::nullopt;
}

// Loose points come first without a heading, then the sections in template order, then the extra
// headings. A heading without points is left out, and a blank line separates the blocks.
std::string render_summary(const SummaryPoints& points, const std::vector<Section>& sections) {
  std::string out;
  for (const auto& point : points.loose) out += "- " + point + "\n";
  auto block = [&](const std::string& heading, const std::vector<std::string>& list) {
    if (list.empty()) return;
    if (!out.empty()) out += "\n";
    out += "## " + heading + "\n";
    for (const auto& point : list) out += "- " + point + "\n";
  };
  for (std::size_t i = 0; i < sections.size() && i < points.sections.size(); ++i) block(sections[i].heading, points.sections[i]);
  for (const auto& extra : points.extra) block(extra.heading, extra.points);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\r')) out.pop_back();
  return out;
}

// Takes the first point of each list, then the second of each, so a long list cannot crowd out the
// others. Lists {a1, a2} and {b1} with limit 3 give a1, b1, a2.
std::vector<std::string> interleave_points(const std::vector<std::vector<std::string>>& lists, std::size_t limit) {
  std::vector<std::string> out;
  for (std::size_t round = 0; out.size() < limit; ++round) {
    bool any = false;
    for (const auto& list : lists) {
      if (round >= list.size()) continue;
      any = true;
      if (out.size() == limit) break;
      out.push_back(list[round]);
    }
    // A round in which no list had a point left means all are used up; without this exit the loop
    // would not end when there are fewer points than the limit.
    if (!any) break;
  }
  return out;
}

// Puts names in text back into the spelling the speakers' labels use. Records are built per word,
// so a first name standing alone is matched too, and characters between words are copied through.
std::string respell_names(std::string_view text, std::string_view speakers) {
  std::vector<NameRecord> records;
  std::size_t start = 0;
  while (start <= speakers.size()) {
    const std::size_t end = speakers.find(", ", start);
    const std::string_view name = speakers.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    for_each_word(name, [&](const std::string& word) {
      const std::string key = speaker_names::match_key(word);
      if (key.empty()) return;
      // When a key comes back with a different spelling, its record is emptied rather than
      // removed: it stays as a block, so a later speaker cannot bring in a spelling for an
      // ambiguous name.
      auto found = std::find_if(records.begin(), records.end(), [&](const NameRecord& r) { return r.key == key; });
      if (found == records.end()) records.push_back({key, word});
      else if (found->spelling != word) found->spelling.clear();
    });
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  std::string out;
  for_each_word(
      text, [&](const std::string& word) { out += respell_word(word, records); },
      [&](std::string_view other) { out += other; });
  return out;
}

}  // namespace corvalune::summary_final

namespace corvalune::summary {

// Turns a rendered summary into plain lines without references and heading marks. Bullet markers
// and blank lines inside the text stay; white space around the whole is trimmed.
std::string summary_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view raw : summary_final::split_lines(text)) {
    // With both lists empty no label or reference can be resolved, so each reference group is
    // removed together with the white space before it.
    std::string line(base::trim(summary_final::rewrite_references(raw, {}, {})));
    if (line.starts_with('#')) {
      line.erase(0, line.find_first_not_of('#') == std::string::npos ? line.size() : line.find_first_not_of('#'));
      line = std::string(base::trim(line));
    }
    lines.push_back(std::move(line));
  }
  return std::string(base::trim(fmt::format("{}", fmt::join(lines, "\n"))));
}

}  // namespace corvalune::summary
