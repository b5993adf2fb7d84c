#pragma once
// The recording cards a Discover run offers the model: which recordings (those that gave evidence, the
// scope's recordings, or the twelve newest of the history), what each card shows (title, voices,
// invitees, retrieved keys, a short saved summary), how they are ordered by relevance to the question and
// cut to twelve, and their short ids R1, R2 …. Scope resolution and the controller show the same cards.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover {

struct RunContext;
struct ResearchBranch;

inline constexpr std::size_t kMostRecordingCards = 12;
inline constexpr std::size_t kCardSummaryWords = 72;

struct RecordingCard {
  std::string id;  // "R1" … once ordered
  std::string title;
  std::vector<std::string> voices;
  std::vector<std::string> invited;
  std::vector<std::string> retrieved;  // evidence keys, ascending byte order
  std::vector<std::string> found_by;   // found-by words, ascending
  std::optional<std::string> summary;  // cleaned, at most kCardSummaryWords words
  std::optional<std::string> origin;
  std::int64_t session_id = 0;
  std::int64_t started_at = 0;
  bool operator==(const RecordingCard&) const = default;
};

// One row of the card reader (also the saved-recordings listing's shape).
struct RecordingCardRow {
  std::int64_t id = 0;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> title;
  std::int64_t utterance_count = 0;
  std::string first_line;
  std::vector<std::string> calendar_participants;
  std::optional<std::string> calendar_agenda;
  std::vector<std::string> speakers;  // named speakers only
  std::optional<std::string> origin;
  std::vector<std::string> labels;
  bool operator==(const RecordingCardRow&) const = default;
};

// The title a card shows: the stored one, or "Untitled recording" when absent or blank.
std::string recording_card_title(const std::optional<std::string>& title);

// Recordings with at least one utterance, newest first, at most `limit`, optionally with a label and
// within [from, until) and before `before`.
Result<std::vector<RecordingCardRow>> read_recording_cards(store::StoreHandle& store, std::int64_t limit,
                                                           const std::optional<std::string>& label,
                                                           std::optional<std::int64_t> before,
                                                           std::optional<std::int64_t> from,
                                                           std::optional<std::int64_t> until);

// The run's cards, ordered and numbered.
Result<std::vector<RecordingCard>> recording_cards(RunContext& run);

// How many of the question words the card's title, summary, voices and invitees hold.
std::size_t card_relevance(const RecordingCard& card, std::span<const std::string> question_words);

// The next key of the cursor that the branch has not accepted and that names an admitted passage; the
// cursor (the keys still to walk) moves past it.
std::optional<std::string> next_visible_candidate(const ResearchBranch& branch, const RunContext& run,
                                                  std::vector<std::string>& cursor);

}  // namespace corvalune::discover
