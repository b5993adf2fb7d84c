#pragma once
// A reply book's text, filled in from the request it answers. A scripted reply cannot read, but it can
// name a passage's evidence key by the words the passage opens with: "{{key opening: WORDS}}" becomes the
// key (E1, E2 …) of the first passage in the request's user text whose first line holds WORDS, or failing
// that, of the first passage with any line holding them (a recording read in full is one passage that
// opens at its first line). Passages show there as lines "[E<n>] speaker: text"; a passage's first line
// is the first line tagged with its key. Without such a passage the placeholder stays as written, as a
// reply citing nothing usable would.
// Header-only, so a test can answer requests exactly as the stand-in does.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalune::capture_standin {

inline constexpr std::string_view kKeyOpeningStart = "{{key opening: ";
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

inline std::string fill_reply_text(std::string_view text, std::string_view user) {
  const auto lines = passage_lines(user);
  const auto openings = passage_openings(user);
  std::string filled;
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = text.find(kKeyOpeningStart, at);
    if (start == std::string_view::npos) break;
    const std::size_t words_at = start + kKeyOpeningStart.size();
    const std::size_t stop = text.find(kPlaceholderEnd, words_at);
    if (stop == std::string_view::npos) break;
    const std::string_view words = text.substr(words_at, stop - words_at);
    filled.append(text.substr(at, start - at));
    const auto holds_words = [&](const auto& line) {
      return !words.empty() && line.second.find(words) != std::string_view::npos;
    };
    const std::string* key = nullptr;
    for (const auto* tagged : {&openings, &lines}) {
      if (key) break;
      const auto found = std::find_if(tagged->begin(), tagged->end(), holds_words);
      if (found != tagged->end()) key = &found->first;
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
