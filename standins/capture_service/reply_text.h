#pragma once
// A reply book's text, filled in from the request it answers. A scripted reply cannot read, but it can
// name a passage's evidence key by the words the passage opens with: "{{key opening: WORDS}}" becomes the
// key (E1, E2 …) of the first passage in the request's user text whose first line holds WORDS, or failing
// that, of the first passage with any line holding them (a recording read in full is one passage that
// opens at its first line). Passages show there as lines "[E<n>] speaker: text"; a passage's first line
// is the first line tagged with its key. A placeholder that names nothing in the request makes the reply no
// reply: its text would show the book's own words to the user.
// A request that lists its sources as JSON objects ({"key":"T12:0",…,"text":"…"}) is named the same way:
// "{{source key: WORDS}}" becomes the "key" of the first source object whose text holds WORDS, so a book
// answers the same words of a meeting whatever row numbers the meeting was saved under; "{{turn id: WORDS}}"
// likewise becomes the "id" of the first object ({"id":"T4",…,"text":"…"}) whose text holds WORDS, or
// its "turn_id" when that follows the text ({"text":"…","turn_id":"T4"}).
// Other numbered items of a request (spans S1, candidates C1, turns T1 …, shown as lines that open with
// "[S1]", "S1:" or "- S1:", or as "Label: S1 = …") are named alike: "{{id of: WORDS}}" becomes the id of
// the first such line holding WORDS (evidence keys, which "key opening" names, are passed over). A request
// that asks for a verdict on each passage of a roster ("Required reviewed roster: [\"E1\",…]") is answered
// by "{{screen roster: WORDS}}": the roster copied as "reviewed", with YES for each passage of it that has a
// line holding WORDS and NO for the others (a word test, not a judgement); "{{roster}}" becomes the roster
// itself, as the request wrote it. "{{item id: WORDS}}" becomes the "id" of the first object whose text
// holds WORDS (an existing follow-up a request changes).
// Header-only, so a test can answer requests exactly as the stand-in does.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalune::capture_standin {

inline constexpr std::string_view kKeyOpeningStart = "{{key opening: ";
inline constexpr std::string_view kSourceKeyStart = "{{source key: ";
inline constexpr std::string_view kIdOfStart = "{{id of: ";
inline constexpr std::string_view kTurnIdStart = "{{turn id: ";
inline constexpr std::string_view kScreenRosterStart = "{{screen roster: ";
inline constexpr std::string_view kRosterStart = "{{roster";
inline constexpr std::string_view kItemIdStart = "{{item id: ";
inline constexpr std::string_view kPlaceholderEnd = "}}";
inline constexpr std::string_view kRosterLine = "Required reviewed roster: ";

// Each line of `user` tagged with an evidence key, with its key, in order.
inline std::vector<std::pair<std::string, std::string_view>> passage_lines(std::string_view user) {
  std::vector<std::pair<std::string, std::string_view>> lines;
  std::size_t at = 0;
  while (at < user.size()) {
    std::size_t end = user.find('\n', at);
    if (end == std::string_view::npos) end = user.size();
    const std::string_view line = user.substr(at, end - at);
    at = end + 1;
    const std::size_t close = line.find(']');
    if (line.size() < 4 || line[0] != '[' || line[1] != 'E' || close == std::string_view::npos || close < 3)
      continue;
    const std::string_view number = line.substr(2, close - 2);
    if (!std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    lines.emplace_back(std::string(line.substr(1, close - 1)), line);
  }
  return lines;
}

// Each evidence key of `user` with the first line tagged with it, in order of first appearance.
inline std::vector<std::pair<std::string, std::string_view>> passage_openings(std::string_view user) {
  std::vector<std::pair<std::string, std::string_view>> openings;
  for (auto& [key, line] : passage_lines(user)) {
    if (std::none_of(openings.begin(), openings.end(), [&](const auto& opening) { return opening.first == key; }))
      openings.emplace_back(std::move(key), line);
  }
  return openings;
}

// The "key" member of the first source object of `user` whose text holds `words`: the last "key" before
// the words inside the same object (sources hold no nested objects), or none.
inline std::string_view source_key_of(std::string_view user, std::string_view words,
                                      std::string_view key_member = "\"key\":\"") {
  if (words.empty()) return {};
  for (std::size_t found = user.find(words); found != std::string_view::npos; found = user.find(words, found + 1)) {
    const std::size_t member = user.rfind(key_member, found);
    if (member == std::string_view::npos) continue;
    const std::size_t value = member + key_member.size();
    const std::size_t end = user.find('"', value);
    if (end == std::string_view::npos || end > found) continue;
    if (user.substr(end, found - end).find_first_of("{}") != std::string_view::npos) continue;
    return user.substr(value, end - value);
  }
  return {};
}

// The "turn_id" that follows `words` inside the same object of `user`, or none.
inline std::string_view turn_id_after(std::string_view user, std::string_view words) {
  static constexpr std::string_view kTurnMember = "\"turn_id\":\"";
  if (words.empty()) return {};
  const std::size_t found = user.find(words);
  if (found == std::string_view::npos) return {};
  const std::size_t member = user.find(kTurnMember, found);
  if (member == std::string_view::npos ||
      user.substr(found, member - found).find_first_of("{}") != std::string_view::npos)
    return {};
  const std::size_t value = member + kTurnMember.size();
  const std::size_t end = user.find('"', value);
  return end == std::string_view::npos ? std::string_view() : user.substr(value, end - value);
}

// The key an opening placeholder names among `user`'s tagged lines and passage openings, or none.
inline std::optional<std::string> opening_key(
    std::string_view words, const std::vector<std::pair<std::string, std::string_view>>& lines,
    const std::vector<std::pair<std::string, std::string_view>>& openings) {
  const auto holds_words = [&](const auto& line) {
    return !words.empty() && line.second.find(words) != std::string_view::npos;
  };
  for (const auto* tagged : {&openings, &lines}) {
    const auto found = std::find_if(tagged->begin(), tagged->end(), holds_words);
    if (found != tagged->end()) return found->first;
  }
  return std::nullopt;
}

// A reply's text filled in from its request, or the first placeholder, as written, that named nothing.
struct FilledReply {
  std::string text;
  std::optional<std::string> unmatched;
};

// The id that opens a line ("[S1] …", "S1: …", "- S1: …", "T1 [speaker]: …", "T1 speaker: …", or after a label
// "Span: S1 = …": capital letters then digits), or none.
inline std::optional<std::string_view> line_id(std::string_view line) {
  if (line.starts_with("- ")) line.remove_prefix(2);
  if (const std::size_t label = line.find(": "); label != std::string_view::npos && !line.starts_with('[')) {
    std::string_view after = line.substr(label + 2);
    const std::size_t equals = after.find(" = ");
    if (equals != std::string_view::npos && equals > 1 && after[0] >= 'A' && after[0] <= 'Z' &&
        std::all_of(after.begin() + 1, after.begin() + static_cast<std::ptrdiff_t>(equals), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z');
        }) && std::isdigit(static_cast<unsigned char>(after[equals - 1])))
      return after.substr(0, equals);
  }
  const bool bracketed = line.starts_with('[');
  if (bracketed) line.remove_prefix(1);
  std::size_t letters = 0;
  while (letters < line.size() && line[letters] >= 'A' && line[letters] <= 'Z') ++letters;
  std::size_t end = letters;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  if (letters == 0 || end == letters || end >= line.size()) return std::nullopt;
  const bool closed = bracketed ? line[end] == ']' : line[end] == ':' || line.substr(end).starts_with(" [");
  if (closed) return line.substr(0, end);
  // "T1 Priya: …": a speaker's name, plain words, between the id and its colon.
  if (bracketed || line[end] != ' ') return std::nullopt;
  const std::size_t colon = line.find(": ", end);
  if (colon == std::string_view::npos || colon == end + 1) return std::nullopt;
  const std::string_view name = line.substr(end + 1, colon - end - 1);
  if (name.size() > 60 || name.find_first_of(":|()[]\"") != std::string_view::npos) return std::nullopt;
  return line.substr(0, end);
}

// The id of the first line of `user` that opens with an id other than an evidence key and holds `words`,
// or none.
inline std::optional<std::string> id_of_line_with(std::string_view user, std::string_view words) {
  if (words.empty()) return std::nullopt;
  std::size_t at = 0;
  while (at < user.size()) {
    std::size_t end = user.find('\n', at);
    if (end == std::string_view::npos) end = user.size();
    const std::string_view line = user.substr(at, end - at);
    at = end + 1;
    const auto id = line_id(line);
    if (id && !(id->size() > 1 && (*id)[0] == 'E' && std::isdigit(static_cast<unsigned char>((*id)[1]))) &&
        line.find(words) != std::string_view::npos)
      return std::string(*id);
  }
  return std::nullopt;
}

// The roster line's JSON array as written, or none.
inline std::optional<std::string_view> roster_text(std::string_view user) {
  const std::size_t at = user.find(kRosterLine);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view roster = user.substr(at + kRosterLine.size());
  roster = roster.substr(0, roster.find('\n'));
  if (!roster.starts_with('[') || !roster.ends_with(']')) return std::nullopt;
  return roster;
}

// The screening verdict over the request's roster: every key of it in order, YES where a line tagged with
// the key holds `words`. None without a roster line of keys.
inline std::optional<std::string> screen_roster(std::string_view user, std::string_view words) {
  const auto written = roster_text(user);
  if (!written || words.empty()) return std::nullopt;
  const std::string_view roster = *written;
  std::vector<std::string> keys;
  for (std::size_t quote = roster.find('"'); quote != std::string_view::npos;) {
    const std::size_t close = roster.find('"', quote + 1);
    if (close == std::string_view::npos) return std::nullopt;
    keys.emplace_back(roster.substr(quote + 1, close - quote - 1));
    quote = roster.find('"', close + 1);
  }
  if (keys.empty()) return std::nullopt;
  const auto lines = passage_lines(user);
  std::string reviewed, decisions;
  for (const auto& key : keys) {
    const bool holds = std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
      return line.first == key && line.second.find(words) != std::string_view::npos;
    });
    reviewed += (reviewed.empty() ? "\"" : ",\"") + key + "\"";
    decisions += std::string(decisions.empty() ? "" : ",") + "{\"id\":\"" + key + "\",\"decision\":\"" +
                 (holds ? "YES" : "NO") + "\"}";
  }
  return "{\"reviewed\":[" + reviewed + "],\"decisions\":[" + decisions + "]}";
}

inline FilledReply fill_reply_text(std::string_view text, std::string_view user) {
  // The request's passages are read once, the first time a placeholder needs them.
  std::optional<std::pair<std::vector<std::pair<std::string, std::string_view>>,
                          std::vector<std::pair<std::string, std::string_view>>>>
      passages;
  std::string filled;
  std::size_t at = 0;
  for (;;) {
    const std::size_t opening = text.find(kKeyOpeningStart, at);
    const std::size_t source = text.find(kSourceKeyStart, at);
    const std::size_t id_of = text.find(kIdOfStart, at);
    const std::size_t turn = text.find(kTurnIdStart, at);
    const std::size_t screen = text.find(kScreenRosterStart, at);
    std::size_t roster = text.find(kRosterStart, at);
    const bool bare_roster =
        roster != std::string_view::npos &&
        text.substr(roster + kRosterStart.size(), kPlaceholderEnd.size()) == kPlaceholderEnd;
    if (!bare_roster) roster = std::string_view::npos;
    const std::size_t item = text.find(kItemIdStart, at);
    const std::size_t start = std::min({opening, source, id_of, turn, screen, roster, item});
    if (start == std::string_view::npos) break;
    const std::string_view marker = start == opening  ? kKeyOpeningStart
                                    : start == source ? kSourceKeyStart
                                    : start == id_of  ? kIdOfStart
                                    : start == turn   ? kTurnIdStart
                                    : start == roster ? kRosterStart
                                    : start == item   ? kItemIdStart
                                                      : kScreenRosterStart;
    const std::size_t words_at = start + marker.size();
    const std::size_t stop = text.find(kPlaceholderEnd, words_at);
    if (stop == std::string_view::npos) break;
    const std::string_view words = text.substr(words_at, stop - words_at);
    filled.append(text.substr(at, start - at));
    std::optional<std::string> key;
    if (start == opening) {
      if (!passages) passages.emplace(passage_lines(user), passage_openings(user));
      key = opening_key(words, passages->first, passages->second);
    } else if (start == id_of) {
      key = id_of_line_with(user, words);
    } else if (start == turn) {
      std::string_view named = source_key_of(user, words, "\"id\":\"");
      if (named.empty()) named = turn_id_after(user, words);
      if (!named.empty()) key = std::string(named);
    } else if (start == item) {
      if (const std::string_view named = source_key_of(user, words, "\"id\":\""); !named.empty()) key = std::string(named);
    } else if (start == screen) {
      key = screen_roster(user, words);
    } else if (start == roster) {
      if (const auto written = roster_text(user)) key = std::string(*written);
    } else if (const std::string_view named = source_key_of(user, words); !named.empty()) {
      key = std::string(named);
    }
    if (!key) return {std::string(), std::string(text.substr(start, stop + kPlaceholderEnd.size() - start))};
    filled += *key;
    at = stop + kPlaceholderEnd.size();
  }
  filled.append(text.substr(at));
  return {std::move(filled), std::nullopt};
}

}  // namespace corvalune::capture_standin
