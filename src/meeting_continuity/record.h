#pragma once
// The briefing's records: the result every answer about a briefing carries (command reply and event), the
// smaller saved form kept in `meeting_briefings`, and the cited sources behind each point. Also the
// sources themselves: the excerpt around a cited utterance, one source checked against the stored
// transcript, a point built from a statement, the saved briefing written and restored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "meeting_continuity/candidates.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::meeting_continuity {

struct Previous {
  std::vector<std::int64_t> session_ids = {};
  std::string title = {};
  std::int64_t started_at = 0;
  std::uint64_t shared_participants = 0;
  std::uint64_t current_participants = 0;
  std::uint64_t previous_participants = 0;
  bool operator==(const Previous&) const = default;

  static Previous of(const ContinuityGroup& group);
};

struct BriefingSource {
  std::string stable_id = {};
  std::string text = {};
  std::optional<std::string> session_title = {};
  std::optional<std::string> speaker = {};
  std::int64_t session_id = 0;
  std::int64_t started_at = 0;
  std::int64_t start_ms = 0;
  bool operator==(const BriefingSource&) const = default;
};

struct Point {
  std::string text = {};
  std::vector<BriefingSource> sources = {};
  bool operator==(const Point&) const = default;
};

struct Saved {
  std::string status = {};
  std::optional<Previous> previous = {};
  std::optional<std::int64_t> discussion_run = {};
  std::vector<Point> agreed = {};
  std::vector<Point> deferred = {};
  bool partial = false;
  bool operator==(const Saved&) const = default;

  std::string to_json() const;
  static Result<Saved> read(std::string_view text);
};

struct BriefingResult {
  std::string event_key = {};
  std::string context_stamp = {};
  std::string status = {};
  std::optional<Previous> previous = {};
  std::optional<std::string> discussion = {};  // the run view's JSON object text
  std::vector<Point> agreed = {};
  std::vector<Point> deferred = {};
  bool partial = false;
  // Why a "no_match" is not the ordinary "no earlier meeting": something the user can change on the
  // invitation (kOwnerUnknown, kAttendeeWithoutEmail); written only when set.
  std::optional<std::string> reason = {};

  std::string to_json() const;
  static BriefingResult with_status(std::string event_key, std::string_view status);
};

// One analysed statement as points are built from it.
struct BriefingStatement {
  std::string kind = {};
  std::string status = {};
  std::int64_t session_id = 0;
  std::string stable_id = {};
  std::string quote = {};
  bool include_further = false;
  std::vector<std::pair<std::string, std::string>> further = {};  // (stable id, quote)
};

struct ExcerptRow {
  std::string stable_id = {};
  std::string source = {};
  std::optional<std::string> speaker = {};
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t ts = 0;
  std::string text = {};
};

struct DialogueExcerpt {
  std::string key = {};
  std::vector<ExcerptRow> rows = {};
  std::optional<std::string> title = {};
  std::int64_t started_at = 0;
};

// Two utterances before, the anchor and two after, in transcript order; none when there is no such utterance.
Result<std::optional<DialogueExcerpt>> load_dialogue_excerpt(store::StoreHandle& store, std::int64_t recording,
                                                             std::string_view stable_id);
Result<BriefingSource> load_briefing_source(store::StoreHandle& store, std::int64_t recording,
                                            std::string_view stable_id, std::string_view quote);
Result<Point> load_briefing_sources(store::StoreHandle& store, const BriefingStatement& statement);
// "speaker: quote" pieces joined by " — ".
std::string format_source_labels(const std::vector<BriefingSource>& sources);

// Upserts the briefing of `event_key`, then purges briefings older than seven days.
Result<void> save_briefing(store::StoreHandle& store, std::string_view event_key, std::string_view fingerprint,
                           const Saved& saved);
// The saved briefing of (key, fingerprint), when there is one.
Result<std::optional<Saved>> load_saved_briefing(store::StoreHandle& store, std::string_view event_key,
                                                 std::string_view fingerprint);
// Every source resolved again and every point's text rebuilt; the discussion run's view loaded.
Result<BriefingResult> restore_saved_briefing(store::StoreHandle& store, std::string_view event_key,
                                              const Saved& saved);

}  // namespace corvalune::meeting_continuity
