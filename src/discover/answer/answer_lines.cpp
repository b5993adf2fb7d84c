/*
 * Reads a model's reply into answer lines and edits or prints those lines by plain text and word
 * comparison. A reply normally passes strip_finding_ids first, which takes out the finding
 * markers, and then parse_answer_draft, which cuts it into sentences and settles which evidence
 * keys each one may keep. The clean-up functions then work in place on the line vector, with
 * word_tokens deciding what counts as the same wording. No state is kept between calls; evidence
 * and recording facts come from the RunContext. The in-place functions do not touch
 * AnswerDraft::text, so a caller that edits lines has to rebuild the text with sentence_texts.
 */
#include "discover/answer/answer_lines.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/text.h"
#include "discover/answer/answer_facts.h"
#include "discover/run/answer_text.h"
#include "discover/run/exhaustive_common.h"
#include "discover/run/run_context.h"
#include "discover/words/words.h"

namespace corvalune::discover {
namespace {

// Accepts the Cyrillic look-alikes U+0415 and U+0435 beside the Latin letters, so a reference
// written with one of them is still recognised as an evidence key.
bool is_reference_letter(char32_t c) {
  return c == U'E' || c == U'e' || c == U'\u0415' || c == U'\u0435';
}
bool is_ascii_digit32(char32_t c) {
  return c >= U'0' && c <= U'9';
}
// Asks word_tokens about the single character, so the boundary test in evidence_refs_in_text
// follows the tokenizer's idea of a word and not an ASCII test.
bool is_reference_word_scalar(char32_t c) {
  return !word_tokens(base::encode_utf8(std::u32string(1, c))).empty();
}

bool contains_key(std::span<const std::string> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// `needle` occurs in `haystack` as an unbroken run (an empty needle never does).
bool has_word_run(std::span<const std::string> haystack, std::span<const std::string> needle) {
  // std::search reports an empty needle as found at the start, so without this test a line or fact
  // without words would match any passage that has words.
  if (needle.empty() || needle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Bullet markers in the order they are tested.
constexpr std::string_view kBulletMarkers[] = {"-", "*", "\u2022", "\u2013", "\u2014"};

// Takes a bullet marker off the front of a trimmed text line; true when the line is a bullet.
bool take_bullet(std::string& line) {
  for (std::string_view marker : kBulletMarkers) {
    // A marker with nothing behind it stays ordinary text; the size test also keeps the read of
    // the next character inside the line.
    if (!line.starts_with(marker) || line.size() == marker.size()) continue;
    const char next = line[marker.size()];
    // A blank must follow the marker, so "-5 degrees" and "**bold**" keep their first character.
    if (next != ' ' && next != '\t') continue;
    line = std::string(base::trim(std::string_view(line).substr(marker.size())));
    return true;
  }
  return false;
}

// The line quotes a turn of exactly one allowed passage word for word: that key.
std::optional<std::string> quoted_key(const RunContext& run, const std::vector<std::string>& words,
                                      std::span<const std::string> allowed) {
  // Lines under four words are not matched, since so short a phrase can occur in a passage by
  // chance and would earn a citation it does not deserve.
  if (words.size() < 4 || allowed.empty()) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& key : allowed) {
    const auto* passage = passage_of(run, key);
    if (!passage) continue;
    // Rows are tested one at a time, so wording that runs over from one turn into the next does
    // not count as a quotation.
    const bool quotes = std::any_of(passage->rows.begin(), passage->rows.end(), [&](const PassageRow& row) {
      return has_word_run(word_tokens(row.text), words);
    });
    if (!quotes) continue;
    if (found) return std::nullopt;  // two passages say it: no single citation
    found = key;
  }
  return found;
}

void add_key(AnswerLine& line, const std::string& key) {
  if (!contains_key(line.evidence_keys, key)) line.evidence_keys.push_back(key);
}

// One bracket group's finding numbers when every token in it is "F" and digits with a number from 1 to
// `findings`; none otherwise.
std::optional<std::vector<std::size_t>> finding_group(std::string_view inner, std::size_t findings) {
  // One bad token rejects the whole group, which keeps ordinary bracketed text intact. With three
  // findings "F1, F3" gives 1 and 3, while "F1 and F3" fails at "and" and "F4" fails the range
  // test.
  std::vector<std::size_t> numbers;
  std::size_t at = 0;
  while (at < inner.size()) {
    if (inner[at] == ',' || inner[at] == ' ' || inner[at] == '\t') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < inner.size() && inner[end] != ',' && inner[end] != ' ' && inner[end] != '\t') ++end;
    const std::string_view token = inner.substr(at, end - at);
    if (token.size() < 2 || token[0] != 'F') return std::nullopt;
    const std::string_view digits = token.substr(1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return base::is_ascii_digit(c); }))
      return std::nullopt;
    std::uint64_t value = 0;
    // Leading zeros are accepted, so "F01" reads as 1; a number too large for 64 bits sets ec and
    // rejects the group.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    if (value < 1 || value > findings) return std::nullopt;
    numbers.push_back(static_cast<std::size_t>(value));
    at = end;
  }
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

// Removes every group opened by `open` + "F" and closed by the next `close` that holds only valid finding
// ids; other text stays verbatim (a group that is not one is searched again from its next character, so
// "[F[F1]" loses its inner marker).
std::string remove_finding_groups(std::string_view line, char open, char close, std::size_t findings,
                                  std::set<std::size_t>& covered) {
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find(std::string{open, 'F'}, at);
    if (start == std::string_view::npos) break;
    const std::size_t end = line.find(close, start + 2);
    if (end == std::string_view::npos) break;
    out.append(line.substr(at, start - at));
    if (auto numbers = finding_group(line.substr(start + 1, end - start - 1), findings)) {
      covered.insert(numbers->begin(), numbers->end());
      at = end + 1;
    } else {
      out += line[start];
      at = start + 1;
    }
  }
  // Both breaks leave `at` where the unread text begins, so the rest is copied as it stands,
  // including an opening marker that is never closed.
  out.append(line.substr(at));
  return out;
}

// Splits at "\n" and drops one "\r" before it. The empty piece after a final newline is not a
// line, so "a\n" gives one line and "a\n\n" gives two; an empty text gives one empty line. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> reply_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!(last && line.empty() && at == text.size() && at != 0)) lines.push_back(line);
    if (last) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace

// Leaves the evidence keys out, so text made here cannot be parsed back into cited lines;
// render_answer_lines is the form that writes them.
std::string sentence_texts(std::span<const AnswerLine> lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    if (lines[i].bullet) out += "- ";
    out += lines[i].text;
  }
  return out;
}

AnswerDraft make_draft(std::vector<AnswerLine> lines) {
  AnswerDraft draft;
  // Built before the move below, which takes the lines out of the parameter.
  draft.text = sentence_texts(lines);
  draft.lines = std::move(lines);
  return draft;
}

std::vector<std::string> answer_line_texts(std::span<const AnswerLine> lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

std::vector<std::string> evidence_refs_in_text(std::string_view text) {
  // Works on whole characters, so a Cyrillic letter or an accented neighbour is compared as one
  // unit and not byte by byte.
  const std::u32string scalars = base::decode_utf8(text);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    if (!is_reference_letter(scalars[i])) continue;
    // A letter inside a word starts no reference, so the last part of "THE2" is not read as "E2".
    if (i > 0 && is_reference_word_scalar(scalars[i - 1])) continue;
    std::size_t end = i + 1;
    while (end < scalars.size() && is_ascii_digit32(scalars[end])) ++end;
    if (end == i + 1) continue;
    if (end < scalars.size() && is_reference_word_scalar(scalars[end]) && !is_ascii_digit32(scalars[end]))
      continue;
    // The key is rebuilt with a Latin "E", so "e4" becomes "E4" and can equal an allowed key. The
    // digits are kept as written: "E04" stays different from "E4".
    std::string key = "E";
    key += base::encode_utf8(std::u32string_view(scalars).substr(i + 1, end - i - 1));
    if (!contains_key(keys, key)) keys.push_back(std::move(key));
    // The loop's own increment then lands on the first character after the digits.
    i = end - 1;
  }
  return keys;
}

// Works in two passes. The first makes one line per sentence with the allowed keys found in it;
// the second corrects those keys against the recording facts and, for a line left without any,
// looks for a passage it quotes. A line therefore ends up supported exactly when it holds a key.
AnswerDraft parse_answer_draft(const RunContext& run, std::string_view text,
                               std::span<const std::string> allowed_keys) {
  std::vector<AnswerLine> lines;
  for (std::string_view raw : reply_lines(text)) {
    std::string line(base::trim(raw));
    const bool bullet = take_bullet(line);
    if (line.empty()) continue;
    // Tracks whether this row has made a line yet. A piece that is nothing but citations, such as
    // "[E2]" split off after a full stop, gives its keys to the sentence before it; at the start
    // of a row there is none, and its keys are dropped.
    bool produced = false;
    for (const auto& sentence : split_sentences(line)) {
      std::vector<std::string> kept;
      for (auto& key : evidence_refs_in_text(sentence)) {
        if (contains_key(allowed_keys, key)) kept.push_back(std::move(key));
      }
      std::string stripped = strip_evidence_citations(sentence);
      if (!stripped.empty()) {
        // The bullet flag belongs to the row, so a bullet holding two sentences becomes two bullet
        // lines.
        AnswerLine made{std::move(stripped), kept, !kept.empty(), bullet};
        lines.push_back(std::move(made));
        produced = true;
      } else if (produced) {
        for (const auto& key : kept) add_key(lines.back(), key);
        lines.back().supported = !lines.back().evidence_keys.empty();
      }
    }
  }

  // A key that stands for a whole recording stays only on a line naming one of that recording's facts.
  const auto recording_keys = whole_recording_keys(run);
  // Keys that also have a finding row can be cited for what was said, so the removal below leaves
  // them alone.
  std::vector<std::string> member_keys;
  for (const auto& row : exhaustive_member_rows(run)) member_keys.push_back(row.evidence_key);
  for (auto& line : lines) {
    const auto words = word_tokens(line.text);
    std::vector<std::string> matched;
    if (!words.empty()) {
      for (const auto& key : recording_keys) {
        for (const auto& fact : recording_facts(run, key)) {
          // One fact appearing as an unbroken word run is enough; the break then moves on to the
          // next recording key.
          if (has_word_run(words, word_tokens(fact))) {
            matched.push_back(key);
            break;
          }
        }
      }
    }
    // Naming a fact earns the recording's key even when the writer did not cite it, provided the
    // key is allowed.
    if (!matched.empty() && !allowed_keys.empty()) {
      for (const auto& key : matched) {
        if (contains_key(allowed_keys, key)) add_key(line, key);
      }
    }
    if (!line.evidence_keys.empty()) {
      if (recording_keys.empty()) {
        line.supported = true;
      } else {
        // Suppose a line cites E1 and E3, and E1 stands for a whole recording with no finding row.
        // If the line names none of its facts, E1 goes and E3 stays. Had E1 been its sole key, the
        // line would lose its support and go on to the quotation test below.
        std::erase_if(line.evidence_keys, [&](const std::string& key) {
          return contains_key(recording_keys, key) && !contains_key(member_keys, key) &&
                 !contains_key(matched, key);
        });
        line.supported = !line.evidence_keys.empty();
      }
    }
    if (line.evidence_keys.empty()) {
      line.supported = false;
      if (auto key = quoted_key(run, words, allowed_keys)) {
        line.evidence_keys = {*key};
        line.supported = true;
      }
    }
  }
  return make_draft(std::move(lines));
}

std::pair<std::string, std::set<std::size_t>> strip_finding_ids(std::string_view reply,
                                                                std::size_t findings) {
  std::set<std::size_t> covered;
  if (findings == 0) return {std::string(reply), covered};
  std::string out;
  for (std::string_view line : reply_lines(reply)) {
    // Until nothing changes: taking one marker out may close another around it ("[[F1]F2]").
    std::string cleaned(line);
    // Ends because each pass that changes the line also shortens it.
    for (std::string previous; previous != cleaned;) {
      previous = cleaned;
      cleaned = remove_finding_groups(cleaned, '[', ']', findings, covered);
      cleaned = remove_finding_groups(cleaned, '{', '}', findings, covered);
    }
    // Taking a marker out of the middle of a sentence leaves two spaces behind, which this closes
    // up.
    cleaned = tidy_punctuation_spacing(base::collapse_white_space(cleaned));
    if (cleaned.empty()) continue;
    if (!out.empty()) out += '\n';
    out += cleaned;
  }
  return {out, covered};
}

// Greedy match from left to right. For the words "ship on friday" against "we ship it friday",
// "ship" and "friday" match and "on" does not, which gives 2/3. A word that is not found leaves
// the position alone, so later words can still match.
float ordered_word_coverage(std::string_view part, std::string_view whole) {
  const auto part_words = word_tokens(part);
  if (part_words.empty()) return 0.0f;
  const auto whole_words = word_tokens(whole);
  std::size_t position = 0, matches = 0;
  for (const auto& word : part_words) {
    for (std::size_t at = position; at < whole_words.size(); ++at) {
      if (whole_words[at] == word) {
        ++matches;
        position = at + 1;
        break;
      }
    }
  }
  return static_cast<float>(matches) / static_cast<float>(part_words.size());
}

std::vector<MemberRow> uncarried_findings(std::span<const MemberRow> rows,
                                          std::span<const AnswerLine> lines) {
  std::vector<MemberRow> out;
  for (const auto& row : rows) {
    // A full match divides equal counts and gives exactly 1.0, so the comparison is exact. A row
    // without words scores 0 and is therefore reported as uncarried.
    const bool carried = std::any_of(lines.begin(), lines.end(), [&](const AnswerLine& line) {
      return line.supported && contains_key(line.evidence_keys, row.evidence_key) &&
             ordered_word_coverage(row.text, line.text) >= 1.0f;
    });
    if (!carried) out.push_back(row);
  }
  return out;
}

// Needed after removals, because the first line left may have been a bullet.
void renumber_bullets(std::vector<AnswerLine>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].bullet = i > 0;
}

void drop_redundant_lines(std::vector<AnswerLine>& lines, std::span<const MemberRow> rows) {
  if (rows.empty() || lines.size() < 2) return;
  std::set<std::size_t> carried;
  std::vector<AnswerLine> kept;
  for (auto& line : lines) {
    if (!line.supported || line.evidence_keys.empty()) {
      kept.push_back(std::move(line));
      continue;
    }
    std::vector<std::size_t> covered;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (contains_key(line.evidence_keys, rows[i].evidence_key) &&
          ordered_word_coverage(rows[i].text, line.text) >= 0.8f)
        covered.push_back(i);
    }
    // A line that covers no finding is kept, as it says something else. If the first line covers
    // rows 0 and 1, a later one covering row 1 is dropped, while one covering rows 1 and 2 stays
    // for row 2.
    const bool redundant =
        !covered.empty() &&
        std::all_of(covered.begin(), covered.end(), [&](std::size_t i) { return carried.contains(i); });
    if (redundant) continue;
    carried.insert(covered.begin(), covered.end());
    kept.push_back(std::move(line));
  }
  lines = std::move(kept);
  renumber_bullets(lines);
}

void drop_contained_lines(std::vector<AnswerLine>& lines) {
  std::vector<std::vector<std::string>> words;
  for (const auto& line : lines) words.push_back(word_tokens(line.text));
  std::vector<bool> contained(lines.size(), false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].supported || words[i].empty()) continue;
    for (std::size_t j = 0; j < lines.size() && !contained[i]; ++j) {
      if (j == i || !lines[j].supported) continue;
      // The index breaks ties, so of two equal lines the earlier stays and they cannot remove each
      // other. A container that is itself dropped still counts, since its own container holds the
      // same words and keys.
      const bool longer = words[j].size() > words[i].size() || (words[j].size() == words[i].size() && j < i);
      if (!longer) continue;
      const bool keys_within =
          std::all_of(lines[i].evidence_keys.begin(), lines[i].evidence_keys.end(),
                      [&](const std::string& key) { return contains_key(lines[j].evidence_keys, key); });
      if (keys_within && has_word_run(words[j], words[i])) contained[i] = true;
    }
  }
  std::vector<AnswerLine> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!contained[i]) kept.push_back(std::move(lines[i]));
  }
  lines = std::move(kept);
  renumber_bullets(lines);
}

// Leaves the bullet flags as they were and may empty the list.
void retain_supported_lines(std::vector<AnswerLine>& lines) {
  std::erase_if(lines, [](const AnswerLine& line) { return !line.supported; });
}

std::vector<AnswerLine> quote_answer_lines(std::span<const MemberRow> pairs) {
  std::vector<AnswerLine> out;
  for (const auto& pair : pairs) {
    const std::string_view quote = base::trim(pair.text);
    if (quote.empty()) continue;
    // The last two flags make the first quotation the direct line and mark the text as taken from
    // accepted facts.
    out.push_back({"\u201C" + std::string(quote) + "\u201D", {pair.evidence_key}, true, !out.empty(), true});
  }
  return out;
}

std::string render_answer_lines(std::span<const AnswerLine> lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    if (lines[i].bullet) out += "- ";
    out += lines[i].text;
    if (!lines[i].evidence_keys.empty()) {
      out += ' ';
      for (const auto& key : lines[i].evidence_keys) out += "[" + key + "]";
    }
  }
  return out;
}

// "1,250.5 kg in 2024." gives "1,250.5" and "2024": a separator joins when a digit follows it, so
// the closing full stop stays out.
std::vector<std::string> number_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!base::is_ascii_digit(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size()) {
      if (base::is_ascii_digit(text[end])) {
        ++end;
      } else if ((text[end] == '.' || text[end] == ',') && end + 1 < text.size() &&
                 base::is_ascii_digit(text[end + 1])) {
        end += 2;
      } else {
        break;
      }
    }
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace corvalune::discover
