#pragma once
// Speaker labels as the summaries see them: the folded key under which differently written forms of
// one name compare equal ("Sergei" and its Cyrillic spelling, "Schmidt" and "Shmidt"), and the merging
// of the labels of one transcript that name the same person under the label with the most speaking time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::speaker_names {

// One transcript row as the summaries read it.
struct Line {
  std::string source;  // "microphone" is the user's side
  std::string text;
  std::optional<std::string> speaker;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  bool operator==(const Line&) const = default;
};

// The label a row is known by: its speaker, else "Me" for the microphone and "Speaker" otherwise.
std::string working_label(const Line& line);

// Lower case, Latin transliteration of the common Cyrillic and accented letters, a few spelling
// equivalences, repeated letters collapsed; everything but ASCII letters and digits dropped.
std::string match_key(std::string_view word);

// The same rows with the labels that name one person replaced by that person's label with the most
// speaking time. Placeholders ("Me", "Speaker", "Speaker 3", blank) are never merged.
std::vector<Line> resolve_labels(const std::vector<Line>& lines);

}  // namespace corvalune::speaker_names
