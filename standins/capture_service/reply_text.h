#pragma once
// A reply book's text, filled in from the request it answers. A scripted reply cannot read, but it can
// name a passage's evidence key by the words the passage opens with: "{{key opening: WORDS}}" becomes the
// key (E1, E2 …) of the first passage in the request's user text whose first line holds WORDS, or failing
// that, of the first passage with any line holding them (a recording read in full is one passage that
// opens at its first line). Passages show there as lines "[E<n>] speaker: text"; a passage's first line
// is the first line tagged with its key. Without such a passage the placeholder stays as written, as a
// reply citing nothing usable would.
// A request that lists its sources as JSON objects ({"key":"T12:0",…,"text":"…"}) is named the same way:
// "{{source key: WORDS}}" becomes the "key" of the first source object whose text holds WORDS, so a book
// answers the same words of a meeting whatever row numbers the meeting was saved under. "{{item id: WORDS}}"
// becomes the "id" of the first such object whose text holds WORDS (an existing follow-up to be changed).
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
inline constexpr std::string_view kItemIdStart = "{{item id: ";
inline constexpr std::string_view kPlaceholderEnd = "}}";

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

// The string member `name` of the first object of `user` whose text holds `words`: the last such member
// before the words inside the same object (these objects hold no nested objects), or none.
inline std::string_view member_before(std::string_view user, std::string_view name, std::string_view words) {
  std::string opening = "\"";
  opening.append(name).append("\":\"");
  if (words.empty()) return {};
  for (std::size_t found = user.find(words); found != std::string_view::npos; found = user.find(words, found + 1)) {
    const std::size_t member = user.rfind(opening, found);
    if (member == std::string_view::npos) continue;
    const std::size_t value = member + opening.size();
    const std::size_t end = user.find('"', value);
    if (end == std::string_view::npos || end > found) continue;
    if (user.substr(end, found - end).find_first_of("{}") != std::string_view::npos) continue;
    return user.substr(value, end - value);
  }
  return {};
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

inline std::string fill_reply_text(std::string_view text, std::string_view user) {
  // The request's passages are read once, the first time a placeholder needs them.
  std::optional<std::pair<std::vector<std::pair<std::string, std::string_view>>,
                          std::vector<std::pair<std::string, std::string_view>>>>
      passages;
  std::string filled;
  std::size_t at = 0;
  for (;;) {
    const std::size_t opening = text.find(kKeyOpeningStart, at);
    const std::size_t source = text.find(kSourceKeyStart, at);
    const std::size_t item = text.find(kItemIdStart, at);
    const std::size_t start = std::min({opening, source, item});
    if (start == std::string_view::npos) break;
    const std::size_t words_at =
        start + (start == opening ? kKeyOpeningStart : start == source ? kSourceKeyStart : kItemIdStart).size();
    const std::size_t stop = text.find(kPlaceholderEnd, words_at);
    if (stop == std::string_view::npos) break;
    const std::string_view words = text.substr(words_at, stop - words_at);
    filled.append(text.substr(at, start - at));
    std::optional<std::string> key;
    if (start == opening) {
      if (!passages) passages.emplace(passage_lines(user), passage_openings(user));
      key = opening_key(words, passages->first, passages->second);
    } else if (const std::string_view named = member_before(user, start == source ? "key" : "id", words);
               !named.empty()) {
      key = std::string(named);
    }
    if (key) {
      filled += *key;
    } else {
      filled.append(text.substr(start, stop + kPlaceholderEnd.size() - start));
    }
    at = stop + kPlaceholderEnd.size();
  }
  filled.append(text.substr(at));
  return filled;
}

}  // namespace corvalune::capture_standin
