/*
 * Turns evidence entries into the text block that a stage prompt shows. render_passages gathers
 * the distinct recordings as headings, sorts them, then goes through the entries again for each
 * heading and collects its utterance lines before sorting those by time. Each line gets its note
 * from note_of and its visible stretch of words from shown_text. Nothing is kept between calls, so
 * the same input gives the same block.
 */
#include "discover/run/render_passages.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/words/texts.h"
#include "discover/words/words.h"
#include "store/search_words.h"

namespace corvalune::discover {
namespace {

// Compared by all three values when duplicates are dropped; session_id holds the passage's
// recording_id.
struct Heading {
  std::int64_t started_at = 0;
  std::int64_t session_id = 0;
  std::string title;
  bool operator==(const Heading&) const = default;
};

// The note is printed straight after the speaker with no space between, so any spacing has to be
// part of the note text. A direct hit adds nothing.
std::string_view note_of(FoundBy kind) {
  switch (kind) {
    case FoundBy::direct:
      return "";
    case FoundBy::word_form:
      return kVariantNote;
    case FoundBy::bridge:
      return kBridgedNote;
    case FoundBy::similar:
      return kSimilarNote;
    case FoundBy::recording:
      return kRecordingNote;
  }
  return "";
}

// Up to 144 words the text comes back unchanged, white space included. A longer one is rebuilt
// from its words, starting at the first window that contains the focus, or at word 0 when there is
// no focus or no match. With 200 words and a focus found only at words 150 and 151 (from 0), the
// first fitting start is 8, so words 8 to 151 show with an ellipsis on both sides.
std::string shown_text(const std::string& text, const std::optional<std::string>& focus) {
  const auto words = store::split_white_space(text);
  if (words.size() <= kShownWords) return text;
  std::size_t start = 0;
  if (focus && !base::is_blank(*focus)) {
    const std::string wanted = normalize_text(*focus);
    // Adding on the left avoids an unsigned subtraction; the last start tried is size - 144, so
    // each window is full.
    for (std::size_t at = 0; at + kShownWords <= words.size(); ++at) {
      const auto window = store::join_words(std::span(words).subspan(at, kShownWords));
      if (base::lower_case(window).find(wanted) != std::string::npos) {
        start = at;
        break;
      }
    }
  }
  std::string shown = store::join_words(std::span(words).subspan(start, kShownWords));
  if (start > 0) shown = "\u2026 " + shown;
  if (start + kShownWords < words.size()) shown += " \u2026";
  return shown;
}

}  // namespace

std::string local_date(std::int64_t unix_seconds, std::int32_t utc_offset_seconds) {
  using namespace std::chrono;
  // The offset is added before the cut to whole days, so the date is the local one: 1700000000 is
  // 22:13 UTC on 2023-11-14, and with an offset of 7200 it gives 2023-11-15. floor also rounds
  // times before 1970 down to their own day.
  const sys_seconds at{seconds(unix_seconds + utc_offset_seconds)};
  const year_month_day day{floor<days>(at)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::string render_passages(std::span<const EvidenceEntry* const> entries, std::span<const std::string> terms,
                            const std::optional<std::string>& focus, std::int32_t utc_offset_seconds) {
  std::vector<Heading> headings;
  for (const auto* entry : entries) {
    const auto& passage = entry->passage;
    Heading heading{passage.started_at, passage.recording_id,
                    passage.title ? *passage.title : std::string(kUntitledRecording)};
    if (std::find(headings.begin(), headings.end(), heading) == headings.end())
      headings.push_back(std::move(heading));
  }
  // Id and title break ties between equal starts, so the order of headings does not depend on the
  // order of the entries.
  std::stable_sort(headings.begin(), headings.end(), [](const Heading& a, const Heading& b) {
    return std::tie(a.started_at, a.session_id, a.title) < std::tie(b.started_at, b.session_id, b.title);
  });

  std::string block;
  for (const auto& heading : headings) {
    block +=
        fmt::format("--- {} ({}) ---\n", heading.title, local_date(heading.started_at, utc_offset_seconds));
    std::vector<std::pair<std::int64_t, std::string>> lines;
    for (const auto* entry : entries) {
      const auto& passage = entry->passage;
      if (passage.recording_id != heading.session_id) continue;
      for (const auto& row : passage.rows) {
        // Terms are stripped before the window is chosen, so the word limit and the focus search
        // apply to what is left of the utterance.
        const std::string text = match_terms_in_text(row.text, terms);
        if (text.empty()) continue;
        const std::string speaker = row.speaker                  ? *row.speaker
                                    : row.source == "microphone" ? "Me"
                                                                 : "Unknown";
        lines.emplace_back(row.ts, fmt::format("[{}] {}{}: {}\n", entry->key, speaker,
                                               note_of(passage.match_kind), shown_text(text, focus)));
      }
    }
    // Rows of different passages are merged by ts. Being stable, the sort leaves rows with the
    // same ts in entry order, then row order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& line : lines) block += line.second;
  }
  return block;
}

}  // namespace corvalune::discover
